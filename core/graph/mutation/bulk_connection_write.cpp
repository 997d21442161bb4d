#include "graph/mutation/bulk_connection_write.h"
#include "graph/indexes/disk_property_indexes.h"

#include <fmt/format.h>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <absl/hash/hash.h>

#include <algorithm>
#include <iterator>
#include <span>
#include <tuple>
#include <utility>
#include <variant>

#include "graph/dir_graph/node_write.h"
#include "graph/embeddings/relationship_stores.h"
#include "graph/indexes/type_id_index_entries.h"
#include "graph/mutation/bulk_node_write.h"
#include "graph/mutation/connection_admission.h"
#include "graph/mutation/connection_batch.h"
#include "graph/mutation/connection_batch_staging.h"
#include "graph/mutation/connection_stubs.h"
#include "graph/mutation/mutation_batch.h"
#include "graph/mutation/violations.h"
#include "graph/parallel/query_pool.h"
#include "graph/schema/key_constraints.h"
#include "graph/storage/backend/backend_iter.h"
#include "graph/storage/backend/backend_write.h"

namespace tessel::mutation {

namespace {

using storage::NodeIndex;

struct ResolvedRow {
  std::size_t row = 0;
  NodeIndex source = 0;
  NodeIndex target = 0;
};

struct PendingRow {
  std::size_t row = 0;
  Value source_id;
  Value target_id;
};

// Distinct ids in order of first appearance.
struct MissingIds {
  std::vector<Value> ids;
  absl::flat_hash_set<Value, ValueHash, ValueEq> seen;
  void add(const Value& id) {
    if (seen.insert(id).second) ids.push_back(id);
  }
};

struct EndpointResolution {
  std::vector<ResolvedRow> resolved;
  std::vector<PendingRow> pending;
  MissingIds missing_sources, missing_targets;
  std::uint64_t null_sources = 0;
  std::uint64_t null_targets = 0;
};

// The rows [begin, end) resolved into `out`, in row order.
void resolve_endpoint_rows(const DirGraph& g, const ColumnFrame& frame, const ConnectionLoadSpec& spec,
                           std::size_t source_col, std::size_t target_col, std::size_t begin, std::size_t end,
                           EndpointResolution& out) {
  for (std::size_t row = begin; row < end; ++row) {
    const Value* sid = frame.cell(source_col, row);
    if (sid == nullptr) {
      ++out.null_sources;
      continue;
    }
    const Value* tid = frame.cell(target_col, row);
    if (tid == nullptr) {
      ++out.null_targets;
      continue;
    }
    auto s = indexes::lookup_node_by_id(g, spec.source_type, *sid);
    auto t = indexes::lookup_node_by_id(g, spec.target_type, *tid);
    if (s && t) {
      out.resolved.push_back({row, *s, *t});
      continue;
    }
    if (!s) out.missing_sources.add(*sid);
    if (!t) out.missing_targets.add(*tid);
    out.pending.push_back({row, *sid, *tid});
  }
}

// Id lookups only read the graph: a large frame is resolved in runs of rows
// side by side on the query pool, and the runs are joined in row order, so
// the outcome is the one a single pass gives.
EndpointResolution resolve_endpoint_ids(const DirGraph& g, const ColumnFrame& frame, const ConnectionLoadSpec& spec,
                                        std::size_t source_col, std::size_t target_col) {
  constexpr std::size_t kRunRows = std::size_t{1} << 16;
  const std::size_t rows = frame.row_count();
  EndpointResolution out;
  // The first row builds the id indexes of both types, once.
  const std::size_t first = std::min<std::size_t>(rows, 1);
  resolve_endpoint_rows(g, frame, spec, source_col, target_col, 0, first, out);
  if (rows <= kRunRows || current_worker_count() < 2) {
    resolve_endpoint_rows(g, frame, spec, source_col, target_col, first, rows, out);
    return out;
  }
  const std::size_t runs = (rows - first + kRunRows - 1) / kRunRows;
  std::vector<EndpointResolution> parts(runs);
  run_in_query_pool([&] {
    parallel_detail::for_each_range(runs, 1, [&](std::size_t begin, std::size_t end) {
      for (std::size_t r = begin; r < end; ++r) {
        const std::size_t from = first + r * kRunRows;
        resolve_endpoint_rows(g, frame, spec, source_col, target_col, from, std::min(rows, from + kRunRows), parts[r]);
      }
    });
  });
  std::size_t resolved = out.resolved.size();
  for (const EndpointResolution& part : parts) resolved += part.resolved.size();
  out.resolved.reserve(resolved);
  for (EndpointResolution& part : parts) {
    out.resolved.insert(out.resolved.end(), part.resolved.begin(), part.resolved.end());
    std::move(part.pending.begin(), part.pending.end(), std::back_inserter(out.pending));
    for (const Value& id : part.missing_sources.ids) out.missing_sources.add(id);
    for (const Value& id : part.missing_targets.ids) out.missing_targets.add(id);
    out.null_sources += part.null_sources;
    out.null_targets += part.null_targets;
    part = EndpointResolution{};
  }
  return out;
}

// The rows ordered by source node, each source's rows keeping their order:
// a counting sort over the source indexes (a comparison sort for few rows).
void group_by_source(std::vector<ResolvedRow>& rows) {
  if (rows.size() < 4096) {
    std::stable_sort(rows.begin(), rows.end(),
                     [](const ResolvedRow& a, const ResolvedRow& b) { return a.source < b.source; });
    return;
  }
  NodeIndex bound = 0;
  for (const ResolvedRow& r : rows) bound = std::max(bound, r.source);
  std::vector<std::size_t> starts(static_cast<std::size_t>(bound) + 2, 0);
  for (const ResolvedRow& r : rows) ++starts[static_cast<std::size_t>(r.source) + 1];
  for (std::size_t i = 1; i < starts.size(); ++i) starts[i] += starts[i - 1];
  std::vector<ResolvedRow> sorted(rows.size());
  for (const ResolvedRow& r : rows) sorted[starts[r.source]++] = r;
  rows = std::move(sorted);
}

// The title column of one side, when its field is given and names a column.
std::optional<std::size_t> title_column(const ColumnFrame& frame, const std::optional<std::string>& field) {
  return field ? frame.position(*field) : std::nullopt;
}

Result<void> apply_row_titles(DirGraph& g, const ColumnFrame& frame, std::size_t row, NodeIndex source,
                              NodeIndex target, std::optional<std::size_t> source_title,
                              std::optional<std::size_t> target_title) {
  if (source_title) disk::mark_index_node_changed(g, source, std::nullopt, "title");
  if (target_title) disk::mark_index_node_changed(g, target, std::nullopt, "title");
  if (source_title)
    if (const Value* t = frame.cell(*source_title, row))
      TESSEL_TRY(storage::backend_set_node_title(g.backend, source, *t));
  if (target_title)
    if (const Value* t = frame.cell(*target_title, row))
      TESSEL_TRY(storage::backend_set_node_title(g.backend, target, *t));
  return {};
}

// Stub nodes for the distinct missing ids of one side: written by the node
// writer under "preserve", each holding its id and the provisional marker.
Result<std::uint64_t> vivify_side(DirGraph& g, const std::string& node_type, const std::vector<Value>& ids) {
  if (ids.empty()) return std::uint64_t{0};
  ColumnFrame stubs;
  FrameColumn id_column{"id", ColumnKind::String, ids};
  if (std::all_of(ids.begin(), ids.end(), [](const Value& v) { return v.as_int() != nullptr; }))
    id_column.kind = ColumnKind::Int64;
  stubs.columns.push_back(std::move(id_column));
  stubs.columns.push_back(
      FrameColumn{std::string(kProvisionalProperty), ColumnKind::Boolean, std::vector<Value>(ids.size(), Value(true))});
  NodeLoadSpec spec{node_type, "id", std::nullopt, std::string("preserve")};
  NodeAddReport made = TESSEL_TRY(add_nodes_batch(g, std::move(stubs), spec));
  return made.nodes_created;
}

// One row of a first load, as the identical-rows count sees it: its two
// endpoints and its property cells, read from the frame on demand.
struct RowKey {
  NodeIndex source = 0;
  NodeIndex target = 0;
  std::size_t row = 0;
};

struct RowKeyOps {
  const ColumnFrame* frame = nullptr;
  const std::vector<std::size_t>* columns = nullptr;

  std::size_t operator()(const RowKey& k) const {
    std::size_t h = absl::HashOf(k.source, k.target);
    for (std::size_t c : *columns) {
      const Value* v = frame->cell(c, k.row);
      h = absl::HashOf(h, v == nullptr ? std::size_t{0} : value_hash(*v) + 1);
    }
    return h;
  }
  bool operator()(const RowKey& a, const RowKey& b) const {
    if (a.source != b.source || a.target != b.target) return false;
    for (std::size_t c : *columns) {
      const Value* x = frame->cell(c, a.row);
      const Value* y = frame->cell(c, b.row);
      if ((x == nullptr) != (y == nullptr) || (x != nullptr && !value_equals(*x, *y))) return false;
    }
    return true;
  }
};

// Removes the relationships of the type that leave the existing source
// nodes the rows name (the replace load), before any row is written.
Result<void> prune_named_sources(DirGraph& g, const ConnectionLoadSpec& spec, const EndpointResolution& res,
                                 PendingRelationshipChecks* pending) {
  absl::flat_hash_set<NodeIndex> sources;
  for (const auto& r : res.resolved) sources.insert(r.source);
  for (const auto& p : res.pending)
    if (auto s = indexes::lookup_node_by_id(g, spec.source_type, p.source_id)) sources.insert(*s);
  const InternedKey type = name_key(spec.connection_type);
  std::vector<std::tuple<storage::EdgeIndex, NodeIndex, NodeIndex>> doomed;
  for (NodeIndex s : sources) {
    auto it = storage::backend_edges_directed(g.backend, s, storage::Direction::Outgoing);
    while (auto e = it.next())
      if (e->record->connection_type == type) doomed.emplace_back(e->index, s, e->target);
  }
  if (!doomed.empty()) g.bump_version();
  for (const auto& [edge, source, target] : doomed) {
    if (!embeddings::remove_relationship(g, edge)) continue;
    if (pending != nullptr && pending->relationship_rules_active)
      pending->removed_edges.push_back({type, source, target});
  }
  invalidate_edge_caches(g);
  return {};
}

}  // namespace

bool is_first_load_for_source_type(const DirGraph& g, std::string_view connection_type, std::string_view source_type) {
  auto it = g.connection_type_metadata->find(std::string(connection_type));
  if (it == g.connection_type_metadata->end()) return true;
  const auto& sources = it->second.source_types;
  return !sources.empty() && !sources.contains(std::string(source_type));
}

namespace {

// Everything a relationship load decides before its first write: the mode,
// the columns, the endpoints found and missing, whether it is a first load,
// and the batch's admission (whose advisories it keeps).
struct ConnectionPlan {
  ConflictHandling mode = ConflictHandling::Update;
  std::size_t source_col = 0, target_col = 0;
  std::optional<std::size_t> source_title, target_title;
  EndpointResolution res;
  bool first_load = false;
  std::vector<std::size_t> property_cols;
  std::vector<std::string> ontology_texts;
};

Result<ConnectionPlan> plan_connections(const DirGraph& g, const ColumnFrame& frame, const ConnectionLoadSpec& spec) {
  std::vector<std::string_view> names = {spec.connection_type, spec.source_type, spec.target_type, kProvisionalProperty,
                                         "updated_at",         "git_sha",        "modified_by"};
  for (const auto& c : frame.columns) names.push_back(c.name);
  TESSEL_TRY(intern_names(*g.interner, names));
  ConnectionPlan plan;
  plan.mode = TESSEL_TRY(parse_conflict_word(spec.conflict_handling));

  const auto source_col = frame.position(spec.source_id_field);
  if (!source_col)
    return GraphError::argument(fmt::format("Source ID column '{}' not found in DataFrame. Available columns: [{}]",
                                            spec.source_id_field, frame.joined_names()));
  const auto target_col = frame.position(spec.target_id_field);
  if (!target_col)
    return GraphError::argument(fmt::format("Target ID column '{}' not found in DataFrame. Available columns: [{}]",
                                            spec.target_id_field, frame.joined_names()));
  plan.source_col = *source_col;
  plan.target_col = *target_col;
  plan.source_title = title_column(frame, spec.source_title_field);
  plan.target_title = title_column(frame, spec.target_title_field);

  plan.res = resolve_endpoint_ids(g, frame, spec, *source_col, *target_col);
  plan.first_load = spec.replace || is_first_load_for_source_type(g, spec.connection_type, spec.source_type);

  // Property columns: all but the id columns and the given title columns.
  for (std::size_t c = 0; c < frame.columns.size(); ++c) {
    const std::string& name = frame.columns[c].name;
    if (name == spec.source_id_field || name == spec.target_id_field) continue;
    if (spec.source_title_field && name == *spec.source_title_field) continue;
    if (spec.target_title_field && name == *spec.target_title_field) continue;
    plan.property_cols.push_back(c);
  }

  // The batch judged as a whole before anything is written.
  ConnectionBatchSpec judged;
  judged.connection_type = spec.connection_type;
  judged.source_type = spec.source_type;
  judged.target_type = spec.target_type;
  for (std::size_t c : plan.property_cols) judged.property_columns.push_back(frame.columns[c].name);
  judged.row_source = [&](std::size_t row, std::size_t column) -> std::optional<Value> {
    const Value* v = frame.cell(plan.property_cols[column], row);
    return v ? std::optional<Value>(*v) : std::nullopt;
  };
  AdmissionRules rules{&g.constraint_registries, g.ontology.ontology.get(), g.ontology.edge_gate_active};
  if (!connection_batch_is_judged(spec.connection_type, rules)) return plan;
  judged.index_rows.reserve(plan.res.resolved.size());
  for (const auto& r : plan.res.resolved) judged.index_rows.emplace_back(r.row, r.source, r.target);
  for (const auto& p : plan.res.pending) judged.id_rows.emplace_back(p.source_id, p.row, p.target_id);
  judged.edge_write_mode = plan.first_load                          ? EdgeWriteMode::Append
                           : plan.mode == ConflictHandling::Replace ? EdgeWriteMode::Replace
                                                                    : EdgeWriteMode::Merge;
  judged.conflict_handling = plan.mode;
  auto admitted = admit_connection_batch(judged, g, rules);
  if (auto* refusal = std::get_if<AdmissionRefusal>(&admitted)) return std::move(refusal->error);
  plan.ontology_texts = std::move(std::get<std::vector<std::string>>(admitted));
  return plan;
}

}  // namespace

Result<void> check_connections(const DirGraph& g, const ColumnFrame& frame, const ConnectionLoadSpec& spec) {
  TESSEL_TRY(plan_connections(g, frame, spec));
  return {};
}

Result<ConnectionAddReport> add_connections_batch(DirGraph& g, const ColumnFrame& frame,
                                                  const ConnectionLoadSpec& spec) {
  ConnectionPlan plan = TESSEL_TRY(plan_connections(g, frame, spec));
  const ConflictHandling mode = plan.mode;
  const bool first_load = plan.first_load;
  const auto& property_cols = plan.property_cols;
  const auto& source_title = plan.source_title;
  const auto& target_title = plan.target_title;
  EndpointResolution& res = plan.res;

  // Rows that would be duplicates of an earlier identical row of a first load.
  DuplicateEdgeStats dup_stats;
  dup_stats.keyed_by_properties = !property_cols.empty();
  dup_stats.distinct_mode = spec.distinct ? 1 : 0;
  ConnectionAddReport report;
  std::vector<std::string>& ontology_texts = plan.ontology_texts;

  ConnectionBatch batch = new_connection_batch(std::min<std::uint64_t>(frame.row_count(), kConnectionFlushRows));
  configure_connection_batch(batch, mode, first_load);
  batch.pending = &g.relationship_checks;
  std::vector<std::pair<std::string, Value>> stamps;
  if (auto_timestamp_enabled(g.schema, spec.connection_type)) stamps = provenance_fields(g);

  // The type and every property name are staged once for the whole load.
  std::vector<std::string_view> staged_names;
  for (std::size_t c : property_cols) staged_names.push_back(frame.columns[c].name);
  for (const auto& stamp : stamps) staged_names.push_back(stamp.first);
  const std::vector<InternedKey> staged_keys =
      TESSEL_TRY(stage_connection_names(batch, g, spec.connection_type, staged_names));
  const InternedKey type_key = staged_keys[0];
  const std::span<const InternedKey> column_keys(staged_keys.data() + 1, property_cols.size());
  const std::span<const InternedKey> stamp_keys(staged_keys.data() + 1 + property_cols.size(), stamps.size());
  auto row_properties = [&](std::size_t row) {
    std::vector<std::pair<InternedKey, Value>> props;
    props.reserve(property_cols.size() + stamps.size());
    for (std::size_t i = 0; i < property_cols.size(); ++i)
      if (const Value* v = frame.cell(property_cols[i], row)) props.emplace_back(column_keys[i], *v);
    for (std::size_t i = 0; i < stamps.size(); ++i) {
      const InternedKey key = stamp_keys[i];
      std::erase_if(props, [key](const auto& p) { return p.first == key; });
      props.emplace_back(key, stamps[i].second);
    }
    return props;
  };

  // Identical rows of a first load: counted for the advisory, or dropped
  // under `distinct`. Rows are told apart by their endpoints first; only
  // rows of a pair seen before are compared by their property cells.
  const RowKeyOps ops{&frame, &property_cols};
  absl::flat_hash_map<RowKey, std::uint32_t, RowKeyOps, RowKeyOps> copies(0, ops, ops);
  struct PairSeen {
    std::size_t first_row = 0;
    bool repeated = false;
  };
  absl::flat_hash_map<std::pair<NodeIndex, NodeIndex>, PairSeen> pairs_seen;
  std::uint64_t unrepeated_pairs = 0;
  const bool track = first_load;
  // Without `distinct` the count only feeds the advisory: it looks at the
  // first rows alone, so a large load keeps no per-row table.
  constexpr std::uint64_t kCountedRows = 1'000'000;
  auto copies_of = [&](std::size_t row, NodeIndex s, NodeIndex t) -> std::uint32_t {
    auto [it, added] = pairs_seen.try_emplace(std::pair{s, t}, PairSeen{row, false});
    if (added) {
      ++unrepeated_pairs;
      return 1;
    }
    if (!it->second.repeated) {
      it->second.repeated = true;
      --unrepeated_pairs;
      copies[RowKey{s, t, it->second.first_row}] = 1;
    }
    return ++copies[RowKey{s, t, row}];
  };

  std::uint64_t pushed = 0;
  std::uint64_t failed = 0;
  auto push = [&](std::size_t row, NodeIndex s, NodeIndex t) -> Result<void> {
    if (track && !spec.distinct && dup_stats.rows_seen == kCountedRows) dup_stats.capped = true;
    if (track && !dup_stats.capped) {
      const std::uint32_t n = copies_of(row, s, t);
      ++dup_stats.rows_seen;
      dup_stats.max_copies = std::max(dup_stats.max_copies, n);
      if (spec.distinct && n > 1) return {};
    }
    auto outcome = push_staged_connection_row(batch, g, spec.connection_type, type_key, s, t, row_properties(row));
    if (!outcome.ok()) {
      // A refused name or an internal fault is the call's failure; a row the
      // batch cannot take is noted and skipped.
      GraphError e = std::move(outcome).error();
      if (e.kind() != GraphErrorKind::Argument) return e;
      report.errors.push_back(
          fmt::format("Failed to add connection: {}", std::get<GraphError::Argument>(e.detail).message));
      ++failed;
      return {};
    }
    ++pushed;
    return {};
  };

  if (spec.replace) TESSEL_TRY(prune_named_sources(g, spec, res, batch.pending));

  // Titles first (the last row naming a node gives its title), then the
  // rows grouped by source node, each source's rows in row order.
  for (const auto& r : res.resolved)
    TESSEL_TRY(apply_row_titles(g, frame, r.row, r.source, r.target, source_title, target_title));
  group_by_source(res.resolved);
  // The grouped rows read the property cells out of row order: each row's
  // cells are asked for a few rows ahead, so the reads overlap.
  constexpr std::size_t kPrefetchRows = 16;
  for (std::size_t i = 0; i < res.resolved.size(); ++i) {
    if (i + kPrefetchRows < res.resolved.size()) {
      const std::size_t ahead = res.resolved[i + kPrefetchRows].row;
      for (std::size_t c : property_cols)
        if (ahead < frame.columns[c].cells.size()) __builtin_prefetch(&frame.columns[c].cells[ahead]);
    }
    const ResolvedRow& r = res.resolved[i];
    TESSEL_TRY(push(r.row, r.source, r.target));
  }

  // Stubs for the ids no node holds, then the rows that waited for them.
  std::uint64_t stubs_source = TESSEL_TRY(vivify_side(g, spec.source_type, res.missing_sources.ids));
  std::uint64_t stubs_target = TESSEL_TRY(vivify_side(g, spec.target_type, res.missing_targets.ids));
  std::uint64_t still_missing = 0;
  for (const auto& p : res.pending) {
    auto s = indexes::lookup_node_by_id(g, spec.source_type, p.source_id);
    auto t = indexes::lookup_node_by_id(g, spec.target_type, p.target_id);
    if (!s || !t) {
      ++still_missing;
      continue;
    }
    TESSEL_TRY(apply_row_titles(g, frame, p.row, *s, *t, source_title, target_title));
    TESSEL_TRY(push(p.row, *s, *t));
  }

  if (res.null_sources != 0)
    report.errors.push_back(fmt::format("Skipped {} rows: null values in {} ID field '{}'", res.null_sources, "source",
                                        spec.source_id_field));
  if (res.null_targets != 0)
    report.errors.push_back(fmt::format("Skipped {} rows: null values in {} ID field '{}'", res.null_targets, "target",
                                        spec.target_id_field));
  for (const std::string* type : {&spec.source_type, &spec.target_type}) {
    auto nodes = g.type_index.nodes_of_type(*type);
    if (!nodes || nodes->empty())
      return GraphError::argument(
          fmt::format("{} type '{}' does not exist in graph", type == &spec.source_type ? "Source" : "Target", *type));
  }
  if (pushed != 0) {
    PropertyTypeMap words;
    for (std::size_t c : property_cols)
      if (column_has_values(frame.columns[c]))
        words.emplace(frame.columns[c].name, std::string(column_kind_word(frame.columns[c].kind)));
    for (const auto& [name, value] : stamps) words.emplace(name, std::string(builtin_value_type_name(value)));
    TESSEL_TRY(upsert_connection_type_metadata(g, spec.connection_type, spec.source_type, spec.target_type, words));
  }
  ConnectionBatchReport done = TESSEL_TRY(finish_connection_batch(std::move(batch), g, spec.connection_type));

  report.connections_created = done.created;
  report.connections_updated = done.updated;
  report.connections_skipped = res.null_sources + res.null_targets + failed + still_missing;
  report.stubs_vivified = stubs_source + stubs_target;
  report.property_fields_tracked = done.distinct_keys;
  report.processing_time_ms = done.elapsed_seconds * 1000.0;
  // No node label carries a validity declaration yet: only a graph build's
  // own declared labels get the declared-label wording.
  StubCounts stub_counts;
  if (spec.source_type == spec.target_type) {
    stub_counts.emplace_back(spec.source_type, stubs_source + stubs_target);
  } else {
    stub_counts.emplace_back(spec.source_type, stubs_source);
    stub_counts.emplace_back(spec.target_type, stubs_target);
  }
  for (WarningRecord& note : stub_diagnostics(stub_counts, spec.connection_type, {}))
    report.warnings.push_back(std::move(note));
  if (track) {
    dup_stats.distinct_keys = unrepeated_pairs + copies.size();
    if (auto advisory = duplicate_edges_advisory(dup_stats, spec.connection_type))
      report.warnings.push_back(WarningRecord{std::move(advisory->message), std::move(advisory->code), 3});
  }
  for (auto& r : ontology_warning_records(ontology_texts)) report.warnings.push_back(std::move(r));
  report.timestamp = std::chrono::system_clock::now();
  g.bump_version();
  return report;
}

}  // namespace tessel::mutation
