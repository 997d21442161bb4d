/*
 * Each setter works in one order: when the backend logs writes, a record is built from the
 * arguments and captured, and then the graph's own table is replaced under the same key.
 * log_managed_labels instead reads a table that its caller has already changed. None of these
 * functions raises the graph's version.
 */
#include "graph/dir_graph/declaration_log.h"

#include <utility>

#include "graph/dir_graph/spatial_config.h"
#include "graph/storage/recording/capture_state.h"

namespace tessel {

void set_spatial_config(DirGraph& g, const std::string& node_type, SpatialConfig config) {
  if (storage::logs_writes(g.backend)) {
    storage::capture_prepared_record(g.backend,
                                     wal::WalRecord{wal::SpatialDeclaration{node_type, spatial_config_text(config)}});
  }
  // Moving config empties it, so this has to follow the record, whose text is made from config.
  g.spatial_configs.insert_or_assign(node_type, std::move(config));
}

void set_parent_type(DirGraph& g, const std::string& node_type, const std::string& parent_type) {
  if (storage::logs_writes(g.backend))
    storage::capture_prepared_record(g.backend, wal::WalRecord{wal::ParentTypeDeclaration{node_type, parent_type}});
  g.parent_types.insert_or_assign(node_type, parent_type);
}

void set_table_property_meta(DirGraph& g, const std::string& node_type, const std::string& property,
                             TablePropertyMeta shape) {
  if (storage::logs_writes(g.backend)) {
    storage::capture_prepared_record(
        g.backend,
        wal::WalRecord{wal::TablePropertyDeclaration{
            node_type, property, shape.columns, {shape.dtypes.begin(), shape.dtypes.end()}, shape.nullable}});
  }
  g.table_property_meta.insert_or_assign(table_meta_key(node_type, property), std::move(shape));
}

void log_managed_labels(DirGraph& g) {
  if (!storage::logs_writes(g.backend)) return;
  wal::ManagedLabelsDeclaration record;
  // The whole set is sent, so removing the last label still produces a record, with both lists
  // empty.
  for (const auto& [label, mode] : g.managed_labels)
    (mode == ManagedLabelMode::Open ? record.open : record.closed).push_back(label);
  storage::capture_prepared_record(g.backend, wal::WalRecord{std::move(record)});
}

}  // namespace tessel
