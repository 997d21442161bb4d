#include "graph/features/graph_extend.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <map>
#include <tuple>
#include <utility>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>

#include "datatypes/value_text.h"
#include "graph/dir_graph/declaration_log.h"
#include "graph/dir_graph/labels.h"
#include "graph/dir_graph/type_id_index_entries.h"
#include "graph/features/temporal/declare_validity.h"
#include "graph/features/temporal/write_checks.h"
#include "graph/mutation/bulk_connection_write.h"
#include "graph/mutation/bulk_node_write.h"
#include "graph/mutation/subgraph_extract.h"
#include "graph/ontology/node_gate.h"
#include "graph/storage/backend/backend_iter.h"
#include "graph/storage/backend/graph_backend.h"
#include "graph/storage/node_view/node_access.h"

namespace tessel::mutation {
namespace {

// Rows of one type or one relationship triple, with each property name once
// in first-seen order.
struct NamedRow {
  Value first;   // node id, or source id
  Value second;  // title, or target id
  absl::flat_hash_map<std::string, Value> properties;
};
struct RowBucket {
  std::vector<std::string> property_names;
  absl::flat_hash_set<std::string> seen;
  std::vector<NamedRow> rows;

  void add(NamedRow row) {
    for (const auto& [name, value] : row.properties)
      if (seen.insert(name).second) property_names.push_back(name);
    rows.push_back(std::move(row));
  }
};
struct LabelledNode {
  std::string node_type;
  Value id;
  std::vector<std::string> labels;
};
// (connection type, source type, target type)
using TripleKey = std::tuple<std::string, std::string, std::string>;

struct SourceContent {
  std::map<std::string, RowBucket> nodes;
  std::vector<LabelledNode> labelled;
  std::map<TripleKey, RowBucket> connections;
};

// A key the source's interner cannot name is an internal inconsistency.
Result<std::string> key_name(const DirGraph& g, InternedKey key) {
  return std::string(TESSEL_TRY(resolve_key(*g.interner, key)));
}

Result<SourceContent> collect_source(const DirGraph& source) {
  SourceContent out;
  storage::NodeIndexIter nodes = storage::iter_node_indices(source.backend);
  while (auto n = storage::node_indices_next(nodes)) {
    std::optional<storage::NodeView> view = storage::resolve_node_view(source.backend, *n);
    if (!view) continue;
    storage::NodeInfo info = TESSEL_TRY(storage::node_record_from_view(*view, *source.interner));
    NamedRow row{std::move(info.id), std::move(info.title), {}};
    for (auto& [name, value] : info.properties) {
      if (name == "id" || name == "title") continue;
      row.properties.emplace(name, resolve_refs_against(source, std::move(value)));
    }
    const Value id = row.first;
    out.nodes[info.node_type].add(std::move(row));
    if (!source.has_secondary_labels) continue;
    std::vector<InternedKey> labels = TESSEL_TRY(secondary_labels_of(source, static_cast<std::uint32_t>(*n)));
    if (labels.empty()) continue;
    LabelledNode labelled{info.node_type, id, {}};
    for (InternedKey label : labels) labelled.labels.push_back(TESSEL_TRY(key_name(source, label)));
    out.labelled.push_back(std::move(labelled));
  }
  nodes = storage::iter_node_indices(source.backend);
  while (auto n = storage::node_indices_next(nodes)) {
    storage::EdgesIter edges = storage::backend_edges_directed(source.backend, *n, storage::Direction::Outgoing);
    while (auto e = edges.next()) {
      if (e->record == nullptr) continue;
      auto source_type = storage::backend_node_type(source.backend, e->source);
      auto target_type = storage::backend_node_type(source.backend, e->target);
      auto source_id = storage::backend_node_id(source.backend, e->source);
      auto target_id = storage::backend_node_id(source.backend, e->target);
      if (!source_type || !target_type || !source_id || !target_id) continue;
      NamedRow row{std::move(*source_id), std::move(*target_id), {}};
      for (const auto& [key, value] : e->record->properties)
        row.properties.emplace(TESSEL_TRY(key_name(source, key)), resolve_refs_against(source, value));
      TripleKey triple{TESSEL_TRY(key_name(source, e->record->connection_type)),
                       TESSEL_TRY(key_name(source, *source_type)), TESSEL_TRY(key_name(source, *target_type))};
      out.connections[std::move(triple)].add(std::move(row));
    }
  }
  return out;
}

// Every name the merge registers in the target, checked against its
// interner before anything is written.
Result<void> check_names(const DirGraph& target, const SourceContent& content) {
  std::vector<std::string_view> names = {"id", "title", "src_id", "tgt_id", "__provisional__", "updated_at"};
  for (const auto& [type, bucket] : content.nodes) {
    names.push_back(type);
    names.insert(names.end(), bucket.property_names.begin(), bucket.property_names.end());
  }
  for (const LabelledNode& n : content.labelled) names.insert(names.end(), n.labels.begin(), n.labels.end());
  for (const auto& [key, bucket] : content.connections) {
    names.push_back(std::get<0>(key));
    names.insert(names.end(), bucket.property_names.begin(), bucket.property_names.end());
    names.push_back(std::get<1>(key));
    names.push_back(std::get<2>(key));
  }
  TESSEL_TRY(intern_names(*target.interner, names));
  return {};
}

ColumnFrame bucket_frame(RowBucket& bucket, const std::string& first_name, const std::string& second_name) {
  ColumnFrame frame;
  const std::size_t n = bucket.rows.size();
  auto column = [&](std::string name) -> FrameColumn& {
    frame.columns.push_back(FrameColumn{std::move(name), ColumnKind::String, {}});
    frame.columns.back().cells.reserve(n);
    return frame.columns.back();
  };
  FrameColumn& first = column(first_name);
  for (NamedRow& row : bucket.rows) first.cells.push_back(std::move(row.first));
  FrameColumn& second = column(second_name);
  for (NamedRow& row : bucket.rows) second.cells.push_back(std::move(row.second));
  for (const std::string& name : bucket.property_names) {
    FrameColumn& c = column(name);
    for (NamedRow& row : bucket.rows) {
      auto it = row.properties.find(name);
      c.cells.push_back(it == row.properties.end() ? Value() : std::move(it->second));
    }
  }
  for (FrameColumn& c : frame.columns) {
    auto first_value = std::find_if(c.cells.begin(), c.cells.end(), [](const Value& v) { return !v.is_null(); });
    if (first_value != c.cells.end()) c.kind = column_kind_of_value(*first_value);
  }
  bucket = RowBucket{};
  return frame;
}

// The source's id or title field name of a type new to the target, unless a
// property of the bucket has that name.
std::string field_name(const DirGraph& target, const FieldAliases& aliases, const std::string& type,
                       const RowBucket& bucket, const char* fallback) {
  auto alias = aliases.find(type);
  if (alias == aliases.end() || bucket.seen.contains(alias->second)) return fallback;
  if (auto existing = target.type_index.nodes_of_type(type); existing && !existing->empty()) return fallback;
  return alias->second;
}

void take_writer_notes(ExtendReport& report, std::vector<std::string>& errors,
                       const std::vector<WarningRecord>& warnings) {
  report.errors.insert(report.errors.end(), std::make_move_iterator(errors.begin()),
                       std::make_move_iterator(errors.end()));
  for (const WarningRecord& w : warnings) report.warnings.push_back(w.message);
}

// A refusal of a bucket's interval check, named as extend's, with the row
// it names given as the node of the other graph whose row it is.
GraphError extend_refusal(GraphError e, const ColumnFrame& frame, std::string_view id_field) {
  const auto* refused = e.as<GraphError::Argument>();
  if (refused == nullptr) return e;
  std::string_view text = refused->message;
  constexpr std::string_view kRow = "row ", kOfTheLoad = " (0-based) of the load, ";
  const std::size_t end = text.find(kOfTheLoad);
  std::size_t row = 0;
  const auto id_col = frame.position(id_field);
  if (text.starts_with(kRow) && end != std::string_view::npos && id_col &&
      std::from_chars(text.data() + kRow.size(), text.data() + end, row).ec == std::errc()) {
    if (const Value* id = frame.cell(*id_col, row))
      return GraphError::argument(
          fmt::format("extend: node '{}', {}", value_display_string(*id), text.substr(end + kOfTheLoad.size())));
  }
  return GraphError::argument(fmt::format("extend: {}", text));
}

// Gives the secondary labels, each label with a validity declaration only
// to a node whose bounds it accepts.
Result<void> union_labels(DirGraph& target, const std::vector<LabelledNode>& labelled, ExtendReport& report) {
  for (const LabelledNode& node : labelled) {
    std::optional<NodeIndex> found = indexes::lookup_node_by_id(target, node.node_type, node.id);
    if (!found) continue;
    const auto slot = static_cast<std::uint32_t>(*found);
    for (const std::string& label : node.labels) {
      const InternedKey key = TESSEL_TRY(intern_name(target.interner, label));
      const std::uint32_t one[] = {slot};
      // The node's bounds are judged under the label's declaration before
      // it takes the label.
      if (auto declared = target.validity.node_configs.find(label);
          declared != target.validity.node_configs.end() && !node_has_label(target, slot, key)) {
        const temporal::TemporalConfig& config = declared->second;
        const Value from = temporal::stored_property_by_name(target, slot, config.valid_from);
        const Value to = temporal::stored_property_by_name(target, slot, config.valid_to);
        if (auto bounds = temporal::check_interval_bounds(from, to, config); !bounds.ok())
          return GraphError::argument(
              fmt::format("extend: node '{}', {}", value_display_string(node.id), bounds.message()));
      }
      if (set_node_labels(target, one, key).added == 0) continue;
      ++report.labels_unioned;
    }
  }
  return {};
}

// Source declarations the target lacks are installed for the length of the
// transfer (journalled once declared for good); identical ones pass, conflicting ones are
// noted and skipped.
std::vector<temporal::DeclarationRow> install_missing_declarations(DirGraph& target, const DirGraph& source,
                                                                   ExtendReport& report) {
  std::vector<temporal::DeclarationRow> installed;
  for (const temporal::DeclarationRow& row : temporal::list_validity_declarations(source.validity)) {
    const temporal::ExistingDeclaration existing =
        temporal::check_existing_declaration(target.validity, row.target, row.config);
    switch (existing.kind) {
      case temporal::ExistingDeclaration::Kind::Identical: break;
      case temporal::ExistingDeclaration::Kind::Conflict:
        report.errors.push_back(fmt::format("the temporal declaration of {} was not copied: {}",
                                            temporal::describe_target(row.target), existing.message));
        break;
      case temporal::ExistingDeclaration::Kind::NotDeclared:
        temporal::insert_validity_declaration(target, row.target, row.config, std::nullopt);
        installed.push_back(row);
        break;
    }
  }
  return installed;
}

Result<void> transfer(DirGraph& target, const DirGraph& source, SourceContent& content,
                      const std::optional<std::string>& conflict_handling, ExtendReport& report) {
  TESSEL_TRY(parse_conflict_word(conflict_handling));
  // An abstract class among the node types refuses the merge before any type
  // is written, as the node batch would refuse it at its own turn.
  for (const auto& [type, bucket] : content.nodes)
    if (std::optional<std::string> abstract = check_abstract_class(target.ontology.ontology.get(), type))
      return GraphError::argument("add_nodes: " + *abstract);
  for (auto& [type, bucket] : content.nodes) {
    NodeLoadSpec spec;
    spec.node_type = type;
    spec.id_field = field_name(target, *source.id_field_aliases, type, bucket, "id");
    spec.title_field = field_name(target, *source.title_field_aliases, type, bucket, "title");
    spec.conflict_handling = conflict_handling;
    ColumnFrame frame = bucket_frame(bucket, spec.id_field, *spec.title_field);
    // Each bucket's rows are judged under the target's declarations before
    // they are written.
    auto judged = temporal::check_node_load_intervals(target, frame, type, spec.id_field, conflict_handling, {});
    if (!judged.ok()) return extend_refusal(std::move(judged).error(), frame, spec.id_field);
    if (judged->has_value()) report.warnings.push_back(std::move(**judged));
    NodeAddReport written = TESSEL_TRY(add_nodes_batch(target, std::move(frame), spec));
    report.nodes_created += written.nodes_created;
    report.nodes_updated += written.nodes_updated;
    report.nodes_skipped += written.nodes_skipped;
    take_writer_notes(report, written.errors, written.warnings);
  }
  TESSEL_TRY(union_labels(target, content.labelled, report));
  std::vector<std::pair<std::string, SpatialConfig>> spatial;
  for (const auto& [type, config] : source.spatial_configs)
    if (!target.spatial_configs.contains(type)) spatial.emplace_back(type, config);
  std::sort(spatial.begin(), spatial.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [type, config] : spatial) set_spatial_config(target, type, std::move(config));
  for (auto& [key, bucket] : content.connections) {
    ConnectionLoadSpec spec;
    spec.connection_type = std::get<0>(key);
    spec.source_type = std::get<1>(key);
    spec.source_id_field = "src_id";
    spec.target_type = std::get<2>(key);
    spec.target_id_field = "tgt_id";
    spec.conflict_handling = conflict_handling;
    ColumnFrame frame = bucket_frame(bucket, "src_id", "tgt_id");
    auto judged =
        temporal::check_relationship_interval_on_create(target, spec.connection_type, spec.source_type, frame);
    if (!judged.ok()) return GraphError::argument(fmt::format("extend: {}", judged.message()));
    if (judged->has_value())
      if (std::optional<temporal::Diagnostic> empty = temporal::empty_interval_message(**judged))
        report.warnings.push_back(std::move(empty->message));
    ConnectionAddReport written = TESSEL_TRY(add_connections_batch(target, frame, spec));
    report.edges_created += written.connections_created;
    report.edges_updated += written.connections_updated;
    report.edges_skipped += written.connections_skipped;
    take_writer_notes(report, written.errors, written.warnings);
  }
  // A bucket row merged into a stored relationship is judged as written.
  if (!target.validity.edge_configs.empty()) {
    auto merged = temporal::check_statement_intervals(target, {}, false);
    if (!merged.ok()) {
      const auto* refused = merged.error().as<GraphError::Argument>();
      if (refused == nullptr) return std::move(merged).error();
      return GraphError::argument(fmt::format("extend: {}", refused->message));
    }
  }
  return {};
}

// Only memory storage, bare or under a copy-on-write overlay, can be merged
// into or from: mapped and disk-backed graphs are refused.
bool is_mapped(const DirGraph& g) {
  const storage::BackendKind kind = g.backend.innermost().kind();
  return kind != storage::BackendKind::Memory && kind != storage::BackendKind::Forked;
}

}  // namespace

Result<ExtendReport> extend_graph(DirGraph& target, const DirGraph& source,
                                  const std::optional<std::string>& conflict_handling) {
  const auto started = std::chrono::steady_clock::now();
  for (const auto& [side, g] : {std::pair<const char*, const DirGraph*>{"target", &target}, {"source", &source}}) {
    if (!is_mapped(*g)) continue;
    return GraphError::argument(fmt::format(
        "extend() requires both graphs to use in-memory (Default) storage, but the {} graph is mapped/disk-backed. "
        "Merge by exporting one graph and re-importing it into the other (e.g. export to CSV / a blueprint, then "
        "add_nodes / add_connections), or rebuild both in memory before extending.",
        side));
  }
  SourceContent content = TESSEL_TRY(collect_source(source));
  TESSEL_TRY(check_names(target, content));
  ExtendReport report;
  report.node_types_merged = content.nodes.size();
  absl::flat_hash_set<std::string> connection_types;
  for (const auto& [key, bucket] : content.connections) connection_types.insert(std::get<0>(key));
  report.connection_types_merged = connection_types.size();

  const std::vector<temporal::DeclarationRow> installed = install_missing_declarations(target, source, report);
  begin_relationship_guard(target);
  Result<void> moved = transfer(target, source, content, conflict_handling, report);
  if (!moved.ok()) {
    temporal::drop_validity_declarations(target, installed);
    return std::move(moved).error();
  }
  std::vector<WarningRecord> findings;
  if (Result<void> judged = finish_relationship_guard(target, findings); !judged.ok()) {
    temporal::drop_validity_declarations(target, installed);
    return std::move(judged).error();
  }
  for (const WarningRecord& w : findings) report.warnings.push_back(w.message);
  // Each installed declaration is declared for good, which audits the merged
  // rows; a refusal is noted and leaves it undeclared.
  temporal::copy_validity_declarations(target, installed, report.errors);
  const auto elapsed = std::chrono::steady_clock::now() - started;
  report.processing_time_ms = std::chrono::duration<double, std::milli>(elapsed).count();
  return report;
}

}  // namespace tessel::mutation
