#include "graph/features/graph_extend.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <map>
#include <set>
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
#include "graph/mutation/connection_admission.h"
#include "graph/mutation/connection_batch_staging.h"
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

// Gives the secondary labels; their intervals were judged before any write.
Result<void> union_labels(DirGraph& target, const std::vector<LabelledNode>& labelled, ExtendReport& report) {
  for (const LabelledNode& node : labelled) {
    std::optional<NodeIndex> found = indexes::lookup_node_by_id(target, node.node_type, node.id);
    if (!found) continue;
    const std::uint32_t one[] = {static_cast<std::uint32_t>(*found)};
    for (const std::string& label : node.labels) {
      const InternedKey key = TESSEL_TRY(intern_name(target.interner, label));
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

// One node bucket as it will be written, with the interval warning of its
// rows.
struct NodeWrite {
  NodeLoadSpec spec;
  ColumnFrame frame;
  std::optional<std::string> empty_rows;
};
struct ConnectionWrite {
  ConnectionLoadSpec spec;
  ColumnFrame frame;
  std::optional<std::string> empty_rows;
};

// The rows of one node bucket by id, built on first use.
using RowsById = absl::flat_hash_map<Value, std::size_t, ValueHash, ValueEq>;

// The value a name of a row of the bucket brings; none when the row has no
// cell for it.
std::optional<Value> incoming_value(const NodeWrite& w, std::size_t row, std::string_view name) {
  std::optional<std::size_t> column;
  if (name == "id")
    column = w.frame.position(w.spec.id_field);
  else if (name == "title")
    column = w.frame.position(*w.spec.title_field);
  else
    column = w.frame.position(name);
  if (!column) return std::nullopt;
  const Value* cell = w.frame.cell(*column, row);
  return cell == nullptr ? std::nullopt : std::optional<Value>(*cell);
}

// The bound a node holds after the merge: the incoming value for a new node
// or under replace, the stored one under skip, the stored one first under
// preserve, the incoming one first under update and sum.
Value merged_bound(const DirGraph& target, std::optional<std::uint32_t> existing, ConflictHandling mode,
                   const std::optional<Value>& incoming, std::string_view name) {
  const Value in = incoming.value_or(Value());
  if (!existing || mode == ConflictHandling::Replace) return in;
  const Value stored = temporal::stored_property_by_name(target, *existing, name);
  switch (mode) {
    case ConflictHandling::Skip: return stored;
    case ConflictHandling::Preserve: return stored.is_null() ? in : stored;
    default: return in.is_null() ? stored : in;
  }
}

// Each declared label a labelled node will gain, judged on the bounds the
// merge leaves it with, before anything is written; one warning counts the
// nodes left with an empty interval.
Result<void> judge_label_intervals(const DirGraph& target, const std::vector<LabelledNode>& labelled,
                                   const std::map<std::string, NodeWrite>& nodes, ConflictHandling mode,
                                   ExtendReport& report) {
  if (target.validity.node_configs.empty()) return {};
  std::map<std::string, RowsById> rows_by_type;
  temporal::EmptyRowsSummary summary;
  for (const LabelledNode& node : labelled) {
    std::optional<std::uint32_t> existing;
    if (auto found = indexes::lookup_node_by_id(target, node.node_type, node.id))
      existing = static_cast<std::uint32_t>(*found);
    const NodeWrite* bucket = nullptr;
    std::optional<std::size_t> row;
    bool checked = false;
    std::optional<temporal::EmptyIntervalKind> empty;
    for (const std::string& label : node.labels) {
      auto declared = target.validity.node_configs.find(label);
      if (declared == target.validity.node_configs.end()) continue;
      // Every name of the merge was interned before this check.
      if (existing && node_has_label(target, *existing, name_key(label))) continue;
      if (bucket == nullptr) {
        auto w = nodes.find(node.node_type);
        if (w != nodes.end()) {
          bucket = &w->second;
          auto [index, fresh] = rows_by_type.try_emplace(node.node_type);
          if (fresh) {
            if (auto id_col = bucket->frame.position(bucket->spec.id_field))
              for (std::size_t r = 0; r < bucket->frame.row_count(); ++r)
                if (const Value* id = bucket->frame.cell(*id_col, r)) index->second.try_emplace(*id, r);
          }
          if (auto hit = index->second.find(node.id); hit != index->second.end()) row = hit->second;
        }
      }
      const temporal::TemporalConfig& config = declared->second;
      auto incoming = [&](const std::string& name) -> std::optional<Value> {
        return bucket != nullptr && row ? incoming_value(*bucket, *row, name) : std::nullopt;
      };
      const Value from = merged_bound(target, existing, mode, incoming(config.valid_from), config.valid_from);
      const Value to = merged_bound(target, existing, mode, incoming(config.valid_to), config.valid_to);
      auto bounds = temporal::check_interval_bounds(from, to, config);
      if (!bounds.ok())
        return GraphError::argument(fmt::format(
            "extend: {}",
            fmt::format("{}, {}", fmt::format("node '{}'", value_display_string(node.id)), bounds.message())));
      checked = true;
      if (!empty) empty = temporal::empty_interval_kind(*bounds, config);
    }
    if (!checked) continue;
    ++summary.total;
    if (!empty) continue;
    if (summary.empty++ == 0) {
      summary.first = fmt::format("node '{}'", value_display_string(node.id));
      summary.kind = *empty;
    }
  }
  if (std::optional<temporal::Diagnostic> warning = temporal::empty_interval_message(summary))
    report.warnings.push_back(std::move(warning->message));
  return {};
}

Result<void> transfer(DirGraph& target, const DirGraph& source, SourceContent& content,
                      const std::optional<std::string>& conflict_handling, ExtendReport& report) {
  const ConflictHandling mode = TESSEL_TRY(parse_conflict_word(conflict_handling));
  // Which (connection type, source type) pairs are first loads is settled
  // on the graph as it was: a bucket written earlier does not change it.
  std::set<std::pair<std::string, std::string>> first_loads;
  for (const auto& [key, bucket] : content.connections)
    if (is_first_load_for_source_type(target, std::get<0>(key), std::get<1>(key)))
      first_loads.emplace(std::get<0>(key), std::get<1>(key));
  // An abstract class among the node types refuses the merge before any type
  // is written, as the node batch would refuse it at its own turn.
  for (const auto& [type, bucket] : content.nodes)
    if (std::optional<std::string> abstract = check_abstract_class(target.ontology.ontology.get(), type))
      return GraphError::argument("add_nodes: " + *abstract);
  // Every bucket is judged before the first is written: the node batch's
  // own checks and the rows' intervals under the declarations.
  std::map<std::string, NodeWrite> nodes;
  for (auto& [type, bucket] : content.nodes) {
    NodeWrite w;
    w.spec.node_type = type;
    w.spec.id_field = field_name(target, *source.id_field_aliases, type, bucket, "id");
    w.spec.title_field = field_name(target, *source.title_field_aliases, type, bucket, "title");
    w.spec.conflict_handling = conflict_handling;
    w.frame = bucket_frame(bucket, w.spec.id_field, *w.spec.title_field);
    TESSEL_TRY(check_nodes_batch(target, w.frame, w.spec));
    auto judged = temporal::check_node_load_intervals(target, w.frame, type, w.spec.id_field, conflict_handling, {});
    if (!judged.ok()) return extend_refusal(std::move(judged).error(), w.frame, w.spec.id_field);
    w.empty_rows = std::move(*judged);
    nodes.emplace(type, std::move(w));
  }
  std::vector<ConnectionWrite> connections;
  connections.reserve(content.connections.size());
  const AdmissionRules rules{&target.constraint_registries, target.ontology.ontology.get(),
                             target.ontology.edge_gate_active};
  for (auto& [key, bucket] : content.connections) {
    ConnectionWrite w;
    w.spec.connection_type = std::get<0>(key);
    w.spec.source_type = std::get<1>(key);
    w.spec.source_id_field = "src_id";
    w.spec.target_type = std::get<2>(key);
    w.spec.target_id_field = "tgt_id";
    w.spec.conflict_handling = conflict_handling;
    w.spec.append = first_loads.contains({w.spec.connection_type, w.spec.source_type});
    w.spec.count_identical = false;
    w.frame = bucket_frame(bucket, "src_id", "tgt_id");
    // Endpoints are resolved in the graph as it is: rows whose nodes come
    // with this merge are judged as rows still to be resolved.
    if (connection_batch_is_judged(w.spec.connection_type, rules))
      TESSEL_TRY(check_connections(target, w.frame, w.spec));
    auto judged =
        temporal::check_relationship_interval_on_create(target, w.spec.connection_type, w.spec.source_type, w.frame);
    if (!judged.ok()) return GraphError::argument(fmt::format("extend: {}", judged.message()));
    if (judged->has_value())
      if (std::optional<temporal::Diagnostic> empty = temporal::empty_interval_message(**judged))
        w.empty_rows = std::move(empty->message);
    connections.push_back(std::move(w));
  }
  TESSEL_TRY(judge_label_intervals(target, content.labelled, nodes, mode, report));

  for (auto& [type, w] : nodes) {
    if (w.empty_rows) report.warnings.push_back(std::move(*w.empty_rows));
    NodeAddReport written = TESSEL_TRY(add_nodes_batch(target, std::move(w.frame), w.spec));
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
  for (ConnectionWrite& w : connections) {
    if (w.empty_rows) report.warnings.push_back(std::move(*w.empty_rows));
    ConnectionAddReport written = TESSEL_TRY(add_connections_batch(target, w.frame, w.spec));
    w.frame = ColumnFrame{};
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
