// The endpoints of a batch of connection rows resolved: ids looked up in the
// id index (side by side on the pool), missing ones counted or vivified,
// rows grouped by source and titled.
#include "graph/mutation/bulk_connection_write.h"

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
#include "graph/mutation/batch_key_check.h"
#include "graph/mutation/bulk_node_write.h"
#include "graph/mutation/connection_admission.h"
#include "graph/mutation/connection_batch.h"
#include "graph/mutation/connection_batch_staging.h"
#include "graph/mutation/connection_stubs.h"
#include "graph/mutation/connection_write_parts.h"
#include "graph/mutation/mutation_batch.h"
#include "graph/mutation/update_check.h"
#include "graph/parallel/query_pool.h"
#include "graph/schema/base/key_constraints.h"
#include "graph/schema/declared_type_check.h"
#include "graph/schema/schema_install.h"
#include "graph/storage/backend/backend_iter.h"
#include "graph/storage/backend/backend_write.h"
#include "graph/storage/undo_journal.h"

namespace tessel::mutation {

using storage::NodeIndex;

namespace connection_write {

namespace {

// Endpoint ids found through the graph's id index, one lookup each (the
// first lookup of a type builds its entry).
struct EndpointIndexLookup {
  const DirGraph* g = nullptr;
  const ConnectionLoadSpec* spec = nullptr;
  std::optional<NodeIndex> source(const Value& id) const {
    return indexes::lookup_node_by_id(*g, spec->source_type, id);
  }
  std::optional<NodeIndex> target(const Value& id) const {
    return indexes::lookup_node_by_id(*g, spec->target_type, id);
  }
};

// Endpoint ids found in the two types' built entries directly, while the
// caller holds the id index's read lock once for all rows.
struct EndpointEntryLookup {
  const indexes::IdIndexEntry* sources = nullptr;
  const indexes::IdIndexEntry* targets = nullptr;
  std::optional<NodeIndex> source(const Value& id) const { return indexes::lookup_in_entry(*sources, id); }
  std::optional<NodeIndex> target(const Value& id) const { return indexes::lookup_in_entry(*targets, id); }
  // Asks for the table slots of a later row's ids ahead of their lookups,
  // where an entry is one integer map, so that the lookups of several rows
  // wait on memory together.
  void prefetch(const Value* source_id, const Value* target_id) const {
    prefetch_id(*sources, source_id);
    prefetch_id(*targets, target_id);
  }
  static void prefetch_id(const indexes::IdIndexEntry& entry, const Value* id) {
    if (id == nullptr || !entry.is_owned()) return;
    const indexes::IntegerIdTable* table = std::get<indexes::IdMap>(entry.form).integer_table();
    if (table == nullptr) return;
    if (const std::optional<std::uint32_t> u = indexes::id_u32_form(*id)) table->prefetch(*u);
  }
};

// True when two ids are the same integer of the same kind, so that one
// lookup answers both.
bool same_integer_id(const Value& a, const Value& b) {
  if (a.tag() != b.tag()) return false;
  if (const auto* x = std::get_if<UniqueId>(&a.data())) return x->value == std::get<UniqueId>(b.data()).value;
  if (const std::int64_t* x = a.as_int()) return *x == *b.as_int();
  return false;
}

// Asks for the dictionary entry of a coded column's cell ahead of its read:
// the ids of a row read through a dictionary lie anywhere in it, and the
// table slot of an id can only be asked for once the id is read.
void prefetch_coded_cell(const FrameColumn& column, std::size_t row) {
  if (!column.coded() || row >= column.row_count()) return;
  const std::uint32_t code = column.code(row);
  if (code != FrameColumn::kEmptyCode) __builtin_prefetch(&column.dictionary[code]);
}

// The rows [begin, end) resolved in row order: each resolved row goes to
// `keep`, the rest are noted in `out`. A source id the row before named too
// (rows grouped by source repeat theirs) is not looked up again.
template <class Lookup, class Keep>
void resolve_endpoint_rows(const ColumnFrame& frame, const Lookup& lookup, std::size_t source_col,
                           std::size_t target_col, std::size_t begin, std::size_t end, EndpointResolution& out,
                           Keep&& keep) {
  constexpr std::size_t kPrefetchRows = 16;
  const Value* last_sid = nullptr;
  std::optional<NodeIndex> last_s;
  for (std::size_t row = begin; row < end; ++row) {
    if constexpr (requires { lookup.prefetch(nullptr, nullptr); }) {
      // The ids twice as far ahead, so that the table slots asked for next
      // are found without waiting on the ids.
      if (row + 2 * kPrefetchRows < end) {
        prefetch_coded_cell(frame.columns[source_col], row + 2 * kPrefetchRows);
        prefetch_coded_cell(frame.columns[target_col], row + 2 * kPrefetchRows);
      }
      if (row + kPrefetchRows < end)
        lookup.prefetch(frame.cell(source_col, row + kPrefetchRows), frame.cell(target_col, row + kPrefetchRows));
    }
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
    if (last_sid == nullptr || !same_integer_id(*sid, *last_sid)) last_s = lookup.source(*sid);
    last_sid = sid;
    const std::optional<NodeIndex> s = last_s;
    auto t = lookup.target(*tid);
    if (s && t) {
      keep(ResolvedRow{static_cast<std::uint32_t>(row), *s, *t});
      continue;
    }
    if (!s) out.missing_sources.add(*sid);
    if (!t) out.missing_targets.add(*tid);
    out.pending.push_back({row, *sid, *tid});
  }
}

// Rows [first, end) resolved after the rows already in `out`: a large frame
// in runs of rows side by side on the query pool (lookups only read the
// graph), the runs joined in row order, so the outcome is the one a single
// pass gives. Every run writes its resolved rows into its own stretch of
// the one array they end in, and the stretches are then closed up in place,
// so the rows are held once.
template <class Lookup>
void resolve_remaining_rows(const ColumnFrame& frame, const Lookup& lookup, std::size_t source_col,
                            std::size_t target_col, std::size_t first, EndpointResolution& out) {
  constexpr std::size_t kRunRows = std::size_t{1} << 16;
  const std::size_t rows = frame.row_count();
  if (rows - first <= kRunRows || current_worker_count() < 2) {
    out.resolved.reserve(out.resolved.size() + (rows - first));
    resolve_endpoint_rows(frame, lookup, source_col, target_col, first, rows, out,
                          [&](const ResolvedRow& r) { out.resolved.push_back(r); });
    return;
  }
  const std::size_t runs = (rows - first + kRunRows - 1) / kRunRows;
  const std::size_t before = out.resolved.size();
  out.resolved.resize(before + (rows - first));
  ResolvedRow* const all = out.resolved.data() + before;
  std::vector<EndpointResolution> parts(runs);
  std::vector<std::size_t> kept(runs, 0);
  run_in_query_pool([&] {
    parallel_detail::for_each_range(runs, 1, [&](std::size_t begin, std::size_t end) {
      for (std::size_t r = begin; r < end; ++r) {
        ResolvedRow* const at = all + r * kRunRows;
        std::size_t& count = kept[r];
        const std::size_t from = first + r * kRunRows;
        resolve_endpoint_rows(frame, lookup, source_col, target_col, from, std::min(rows, from + kRunRows), parts[r],
                              [at, &count](const ResolvedRow& row) { at[count++] = row; });
      }
    });
  });
  std::size_t resolved = 0;
  for (std::size_t r = 0; r < runs; ++r) {
    // A run's stretch starts at or after the rows kept so far.
    if (resolved != r * kRunRows) std::copy(all + r * kRunRows, all + r * kRunRows + kept[r], all + resolved);
    resolved += kept[r];
    EndpointResolution& part = parts[r];
    std::move(part.pending.begin(), part.pending.end(), std::back_inserter(out.pending));
    for (const Value& id : part.missing_sources.ids) out.missing_sources.add(id);
    for (const Value& id : part.missing_targets.ids) out.missing_targets.add(id);
    out.null_sources += part.null_sources;
    out.null_targets += part.null_targets;
    part = EndpointResolution{};
  }
  out.resolved.resize(before + resolved);
}

}  // namespace

EndpointResolution resolve_endpoint_ids(const DirGraph& g, const ColumnFrame& frame, const ConnectionLoadSpec& spec,
                                        std::size_t source_col, std::size_t target_col) {
  const std::size_t rows = frame.row_count();
  EndpointResolution out;
  // The first row builds the id indexes of both types, once.
  const std::size_t first = std::min<std::size_t>(rows, 1);
  const EndpointIndexLookup by_index{&g, &spec};
  resolve_endpoint_rows(frame, by_index, source_col, target_col, 0, first, out,
                        [&](const ResolvedRow& r) { out.resolved.push_back(r); });
  if (first == rows) return out;
  // With both entries built, every further row reads them under one hold of
  // the index's lock instead of taking it twice per row.
  const bool read_entries = g.id_index.with_entries([&](const auto& entries) {
    auto sources = entries.find(spec.source_type);
    auto targets = entries.find(spec.target_type);
    if (sources == entries.end() || targets == entries.end()) return false;
    resolve_remaining_rows(frame, EndpointEntryLookup{&sources->second, &targets->second}, source_col, target_col,
                           first, out);
    return true;
  });
  if (!read_entries) resolve_remaining_rows(frame, by_index, source_col, target_col, first, out);
  return out;
}

// The rows ordered by source node, each source's rows keeping their order:
// a counting sort over the source indexes (a comparison sort for few rows).
void group_by_source(std::vector<ResolvedRow>& rows) {
  if (std::is_sorted(rows.begin(), rows.end(),
                     [](const ResolvedRow& a, const ResolvedRow& b) { return a.source < b.source; }))
    return;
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

namespace {

// Whether a title written onto a node of the type can break a declaration:
// a shape of its title, a PROPERTY TYPE constraint, a UNIQUE or NODE KEY.
bool type_constrains_title_writes(const DirGraph& g, const std::string& type) {
  if (declared_shape(g.schema, type, "title") != nullptr) return true;
  if (g.constraint_registries.ddl_property_type_constraints.contains(type)) return true;
  auto key = g.schema.key_indexes.lower_bound(KeyConstraintId{type, {}});
  return key != g.schema.key_indexes.end() && key->first.node_type == type;
}

// One node's title as the load leaves it: an existing node, or the stub of
// a missing id; the title is the last value a row gives it (none: a stub
// keeps its id as its title, an existing node its title).
struct TitleWrite {
  const std::string* type = nullptr;
  std::optional<NodeIndex> node;
  Value id;
  std::optional<Value> title;
};

}  // namespace

Result<void> check_endpoint_title_writes(const DirGraph& g, const ColumnFrame& frame, const ConnectionLoadSpec& spec,
                                         const EndpointResolution& res, std::optional<std::size_t> source_title,
                                         std::optional<std::size_t> target_title) {
  const bool sources = source_title && type_constrains_title_writes(g, spec.source_type);
  const bool targets = target_title && type_constrains_title_writes(g, spec.target_type);
  if (!sources && !targets) return {};

  // The writes in the order rows first name their nodes (resolved rows,
  // then pending ones; source before target), one per node.
  std::vector<TitleWrite> writes;
  absl::flat_hash_map<NodeIndex, std::size_t> by_node;
  std::map<std::string, absl::flat_hash_map<Value, std::size_t, ValueHash, ValueEq>, std::less<>> by_id;
  auto note = [&](const std::string& type, std::optional<NodeIndex> node, const Value& id, std::size_t column,
                  std::size_t row) {
    const Value* cell = frame.cell(column, row);
    std::optional<Value> title = cell != nullptr && !cell->is_null() ? std::optional<Value>(*cell) : std::nullopt;
    const std::size_t next = writes.size();
    const std::size_t at =
        node ? by_node.try_emplace(*node, next).first->second : by_id[type].try_emplace(id, next).first->second;
    if (at == next)
      writes.push_back(
          TitleWrite{&type, node, node ? storage::backend_node_id(g.backend, *node).value_or(Value()) : id, {}});
    if (title) writes[at].title = std::move(title);
  };
  for (const ResolvedRow& r : res.resolved) {
    if (sources) note(spec.source_type, r.source, Value(), *source_title, r.row);
    if (targets) note(spec.target_type, r.target, Value(), *target_title, r.row);
  }
  for (const PendingRow& p : res.pending) {
    if (sources)
      note(spec.source_type, indexes::lookup_node_by_id(g, spec.source_type, p.source_id), p.source_id, *source_title,
           p.row);
    if (targets)
      note(spec.target_type, indexes::lookup_node_by_id(g, spec.target_type, p.target_id), p.target_id, *target_title,
           p.row);
  }

  // The key check of each type, over every write of the call: a tuple held
  // by a stored node, or by another node this load titles, refuses it.
  std::map<std::string, BatchKeyCheck, std::less<>> keys;
  auto key_check = [&](const std::string& type) -> BatchKeyCheck& {
    if (auto it = keys.find(type); it != keys.end()) return it->second;
    std::vector<std::string> id_names{"id"}, title_names{"title"};
    for (auto it = g.schema.key_indexes.lower_bound(KeyConstraintId{type, {}});
         it != g.schema.key_indexes.end() && it->first.node_type == type; ++it)
      for (const std::string& p : it->first.properties) {
        const std::string_view field = resolve_field_alias(g, type, p);
        if (field == "id") id_names.push_back(p);
        if (field == "title") title_names.push_back(p);
      }
    return keys.try_emplace(type, g, type, std::move(id_names), std::move(title_names)).first->second;
  };
  static const Value kMarked(true);
  for (const TitleWrite& w : writes) {
    const std::string& type = *w.type;
    if (w.title)
      if (const PropertyShape* shape = declared_shape(g.schema, type, "title"))
        if (auto bad = check_value_shape(*shape, "title", *w.title)) return GraphError::argument(*bad);
    // The fields the node holds once titled: a stub only its id, its title
    // and the provisional marker (its required properties are not asked for).
    auto field = [&](std::string_view property) -> const Value* {
      const std::string_view name = resolve_field_alias(g, type, property);
      if (name == "id") return w.id.is_null() ? nullptr : &w.id;
      if (name == "title") return w.title ? &*w.title : nullptr;
      if (!w.node && name == kProvisionalProperty) return &kMarked;
      return nullptr;
    };
    if (w.node) {
      if (!w.title) continue;  // its title stays as it is
      auto checked = check_update_constraints(g, g.constraint_registries, type, *w.node, "title", *w.title);
      if (auto* finding = std::get_if<ConstraintFinding>(&checked)) return constraint_refusal(std::move(*finding));
    } else if (auto declared = g.constraint_registries.ddl_property_type_constraints.find(type);
               declared != g.constraint_registries.ddl_property_type_constraints.end()) {
      for (const auto& [property, word] : declared->second)
        if (const Value* v = field(property))
          if (auto finding = property_type_mismatch(word, type, property, v->tag()))
            return constraint_refusal(std::move(*finding));
    }
    BatchKeyCheck& check = key_check(type);
    if (!check.active() || w.id.is_null()) continue;
    BatchKeyRow row;
    row.id = &w.id;
    row.existing = w.node;
    row.cell = field;
    if (auto finding = check.admit(row)) return constraint_refusal(std::move(*finding));
  }
  return {};
}

// Runs body over [0, n) on the query pool, in ranges sized for its workers.
void split_rows_on_pool(std::size_t n, absl::FunctionRef<void(std::size_t, std::size_t)> body) {
  run_in_query_pool([&] {
    const std::size_t grain = std::max<std::size_t>(1, n / (4 * std::max<std::size_t>(1, current_worker_count())));
    parallel_detail::for_each_range(n, grain, body);
  });
}

}  // namespace connection_write

}  // namespace tessel::mutation
