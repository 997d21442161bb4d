#include "graph/mutation/bulk_connection_write.h"

#include "graph/dir_graph/disk_mutation_lease.h"
#include "graph/dir_graph/disk_property_indexes.h"

#include <fmt/format.h>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <absl/functional/function_ref.h>
#include <absl/hash/hash.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <iterator>
#include <memory>
#include <span>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "graph/dir_graph/edge_run_journal.h"
#include "graph/dir_graph/node_write.h"
#include "graph/dir_graph/type_id_index_entries.h"
#include "graph/embeddings/relationship_stores.h"
#include "graph/indexes/id_index.h"
#include "graph/mutation/base/violations.h"
#include "graph/mutation/bulk_node_write.h"
#include "graph/mutation/connection_admission.h"
#include "graph/mutation/connection_batch.h"
#include "graph/mutation/connection_batch_staging.h"
#include "graph/mutation/connection_stubs.h"
#include "graph/mutation/connection_write_parts.h"
#include "graph/mutation/mutation_batch.h"
#include "graph/parallel/query_pool.h"
#include "graph/schema/base/key_constraints.h"
#include "graph/storage/backend/backend_iter.h"
#include "graph/storage/backend/backend_write.h"
#include "graph/storage/disk/disk_storage.h"
#include "graph/storage/undo_journal.h"

namespace tessel::mutation {

using storage::NodeIndex;

using namespace connection_write;

namespace connection_write {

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

// `writes`: for a write (not a check), which takes a disk-mode graph's lease.
Result<ConnectionPlan> plan_connections(const DirGraph& g, const ColumnFrame& frame, const ConnectionLoadSpec& spec,
                                        bool writes) {
  std::vector<std::string_view> names = {spec.connection_type, spec.source_type, spec.target_type, kProvisionalProperty,
                                         "updated_at",         "git_sha",        "modified_by"};
  for (const auto& c : frame.columns) names.push_back(c.name);
  TESSEL_TRY(intern_names(*g.interner, names));
  // A write of a disk-mode graph takes its lease before anything else of
  // the batch is read; a check writes nothing and takes none.
  if (writes) TESSEL_TRY(disk::take_disk_mutation_lease(g));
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

  // Ids are looked up per node type: a nameless type has no ids, and the
  // stubs of its missing endpoints would be nodes of no type.
  if (spec.source_type.empty() || spec.target_type.empty()) return GraphError::argument("Node types cannot be empty");
  if (frame.row_count() > kMostLoadRows)
    return GraphError::argument(
        fmt::format("A relationship load takes at most {} rows; this one has {}. Load it in parts.", kMostLoadRows,
                    frame.row_count()));
  plan.res = resolve_endpoint_ids(g, frame, spec, *source_col, *target_col);
  TESSEL_TRY(check_endpoint_title_writes(g, frame, spec, plan.res, plan.source_title, plan.target_title));
  plan.first_load =
      spec.replace || spec.append || is_first_load_for_source_type(g, spec.connection_type, spec.source_type);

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

}  // namespace connection_write

Result<void> check_connections(const DirGraph& g, const ColumnFrame& frame, const ConnectionLoadSpec& spec) {
  TESSEL_TRY(plan_connections(g, frame, spec, /*writes=*/false));
  return {};
}

namespace connection_write {

namespace {

// Frees the cells of the id columns once the plan has found the endpoints,
// keeping a column the load still reads (a title or property column).
void free_id_cells(ColumnFrame& frame, const ConnectionPlan& plan) {
  for (std::size_t c : {plan.source_col, plan.target_col}) {
    if (c == plan.source_title || c == plan.target_title) continue;
    if (std::find(plan.property_cols.begin(), plan.property_cols.end(), c) != plan.property_cols.end()) continue;
    frame.columns[c].release();
  }
}

Result<ConnectionAddReport> write_connections(DirGraph& g, const ColumnFrame& frame, const ConnectionLoadSpec& spec,
                                              ColumnFrame* freeing_ids) {
  const std::size_t frame_rows = frame.row_count();
  ConnectionPlan plan = TESSEL_TRY(plan_connections(g, frame, spec, /*writes=*/true));
  if (freeing_ids != nullptr) free_id_cells(*freeing_ids, plan);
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

  ConnectionBatch batch = new_connection_batch(std::min<std::uint64_t>(frame_rows, kConnectionFlushRows));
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
  const bool track = first_load && (spec.count_identical || spec.distinct);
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
  // A first load into a heap graph keeps its rows and writes them in one
  // pass at the end; any other load goes through the batch's flushes.
  const bool bulk = writes_first_load_in_bulk(g, first_load);
  FirstLoadBatch bulk_rows{&frame, property_cols, column_keys, stamp_keys, &stamps, {}};
  if (bulk && spec.distinct) bulk_rows.rows.reserve(res.resolved.size() + res.pending.size());
  // Counts the row for the identical-rows advisory; false when `distinct`
  // drops it as a copy.
  auto push_tracked = [&](std::size_t row, NodeIndex s, NodeIndex t) -> bool {
    if (track && !spec.distinct && dup_stats.rows_seen == kCountedRows) dup_stats.capped = true;
    if (track && !dup_stats.capped) {
      const std::uint32_t n = copies_of(row, s, t);
      ++dup_stats.rows_seen;
      dup_stats.max_copies = std::max(dup_stats.max_copies, n);
      if (spec.distinct && n > 1) return false;
    }
    return true;
  };
  auto push = [&](std::size_t row, NodeIndex s, NodeIndex t) -> Result<void> {
    if (!push_tracked(row, s, t)) return {};
    if (bulk) {
      bulk_rows.rows.push_back({static_cast<std::uint32_t>(row), s, t});
      ++pushed;
      return {};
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
  if (source_title || target_title)
    for (const auto& r : res.resolved)
      TESSEL_TRY(apply_row_titles(g, frame, r.row, r.source, r.target, source_title, target_title));
  group_by_source(res.resolved);
  // The grouped rows read the property cells out of row order: each row's
  // cells are asked for a few rows ahead, so the reads overlap.
  constexpr std::size_t kPrefetchRows = 16;
  // A first load that drops no row writes every resolved row: the rows are
  // handed over whole, and only those the identical-rows count looks at are
  // visited here.
  const bool hand_over = bulk && !spec.distinct;
  const std::size_t visited =
      hand_over ? std::min<std::size_t>(res.resolved.size(), kCountedRows) : res.resolved.size();
  // The rows come grouped by source, so a pair repeats only inside its
  // source's run: the table of pairs seen is emptied as each run ends.
  NodeIndex run_source = storage::kNoIndex;
  for (std::size_t i = 0; i < visited; ++i) {
    if (!bulk && i + kPrefetchRows < res.resolved.size()) {
      const std::size_t ahead = res.resolved[i + kPrefetchRows].row;
      for (std::size_t c : property_cols) {
        const FrameColumn& column = frame.columns[c];
        if (column.coded()) {
          if (ahead < column.row_count()) __builtin_prefetch(column.code_address(ahead));
        } else if (ahead < column.cells.size()) {
          __builtin_prefetch(&column.cells[ahead]);
        }
      }
    }
    const ResolvedRow& r = res.resolved[i];
    if (track && r.source != run_source) {
      pairs_seen.clear();
      run_source = r.source;
    }
    if (hand_over) {
      (void)push_tracked(r.row, r.source, r.target);
      continue;
    }
    TESSEL_TRY(push(r.row, r.source, r.target));
  }
  // Pending rows name a stub on one side at least, so none repeats a pair
  // of the resolved rows.
  pairs_seen.clear();
  if (hand_over) {
    // The next row would have found the count full.
    if (track && res.resolved.size() > visited) dup_stats.capped = true;
    pushed += res.resolved.size();
    bulk_rows.rows = std::move(res.resolved);
    res.resolved = {};
    bulk_rows.rows.reserve(bulk_rows.rows.size() + res.pending.size());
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

  if (bulk && !bulk_rows.rows.empty()) {
    PendingRelationshipChecks* pending_checks =
        batch.pending != nullptr && batch.pending->relationship_rules_active ? batch.pending : nullptr;
    // The staged names are interned first, as the batch's first flush does.
    TESSEL_TRY(flush_connection_batch(batch, g, spec.connection_type));
    const auto started = std::chrono::steady_clock::now();
    const std::size_t written = bulk_rows.rows.size();
    std::vector<InternedKey> carried = TESSEL_TRY(write_first_load_rows(g, bulk_rows, type_key, pending_checks));
    batch.created += written;
    batch.distinct_keys.insert(carried.begin(), carried.end());
    // The connection-type table lists the (source type, target type) pairs
    // a relationship type joins; the planner trusts it to skip label tests.
    TESSEL_TRY(upsert_connection_type_metadata(g, spec.connection_type, spec.source_type, spec.target_type, {}));
    note_relationships_added(g, spec.connection_type, written);
    batch.elapsed_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  }

  if (res.null_sources != 0)
    report.errors.push_back(fmt::format("Skipped {} rows: null values in {} ID field '{}'", res.null_sources, "source",
                                        spec.source_id_field));
  if (res.null_targets != 0)
    report.errors.push_back(fmt::format("Skipped {} rows: null values in {} ID field '{}'", res.null_targets, "target",
                                        spec.target_id_field));
  // A type is known while the locked schema records it, or while the type
  // index holds it (with or without nodes).
  auto type_known = [&](const std::string& type) {
    return (g.schema_locked && g.node_type_metadata->contains(type)) || g.type_index.has_node_type(type);
  };
  for (const std::string* type : {&spec.source_type, &spec.target_type}) {
    if (!type_known(*type))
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
    report.duplicates = dup_stats;
    if (auto advisory = duplicate_edges_advisory(dup_stats, spec.connection_type))
      report.warnings.push_back(WarningRecord{std::move(advisory->message), std::move(advisory->code), 3});
  }
  for (auto& r : ontology_warning_records(ontology_texts)) report.warnings.push_back(std::move(r));
  report.timestamp = std::chrono::system_clock::now();
  g.bump_version();
  return report;
}

}  // namespace

}  // namespace connection_write

Result<ConnectionAddReport> add_connections_batch(DirGraph& g, const ColumnFrame& frame,
                                                  const ConnectionLoadSpec& spec) {
  // The records it reads from a disk graph's maps live until it returns.
  const storage::ArenaGuard read_guard = storage::begin_arena_guard(g.backend);
  return write_connections(g, frame, spec, nullptr);
}

Result<ConnectionAddReport> add_connections_batch_freeing_ids(DirGraph& g, ColumnFrame& frame,
                                                              const ConnectionLoadSpec& spec) {
  // The records it reads from a disk graph's maps live until it returns.
  const storage::ArenaGuard read_guard = storage::begin_arena_guard(g.backend);
  Result<ConnectionAddReport> report = write_connections(g, frame, spec, &frame);
  // So do the records its reads made from the slot nodes (one for every
  // endpoint it met, else kept until the next save): nothing above this
  // call holds one.
  // A copy of the storage that shares them keeps them for its own readers.
  if (const storage::DiskStorage* disk = g.backend.disk();
      disk != nullptr && disk->nodes.is_unique() && disk->nodes->slot_nodes && disk->nodes->slot_nodes.use_count() == 1)
    storage::disk_storage_drop_slot_records(*disk);
  return report;
}

}  // namespace tessel::mutation
