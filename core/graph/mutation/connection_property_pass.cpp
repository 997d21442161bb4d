/*
 * Works out, before anything is written, which values each connection row would leave in the
 * constrained properties, and checks them against the registries. Rows that append or carry
 * validity are judged on their own values. Other rows are combined by the conflict mode with what
 * their endpoint pair already holds, taken from earlier rows of the batch or, in merge mode, from
 * stored edges. The graph is only read, and the first violation or failed sum ends the pass; an
 * empty result means that every row was accepted.
 */
#include "graph/mutation/connection_property_pass.h"

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "graph/dir_graph/index_layers/value_key.h"
#include "graph/storage/backend/backend_iter.h"
#include "graph/storage/backend/graph_backend.h"

namespace tessel::mutation {

namespace {

using Pair = std::pair<storage::NodeIndex, storage::NodeIndex>;

// Turns a null into an empty slot, so a null cell is treated like an absent column and Update
// falls back to the previous value.
std::optional<Value> present(std::optional<Value> v) {
  if (v && v->tag() == ValueTag::Null) return std::nullopt;
  return v;
}

// A type given in the spec wins over the node's own. The result is an empty string when neither
// can be found, which for id rows means whenever the spec names no type.
std::string source_type_of(const ConnectionBatchSpec& spec, const DirGraph& g, std::optional<storage::NodeIndex> n) {
  if (spec.source_type) return *spec.source_type;
  if (!n) return {};
  auto key = storage::backend_node_type(g.backend, *n);
  if (!key) return {};
  const std::string* name = g.interner->find(*key);
  return name ? *name : std::string();
}

}  // namespace

// Slot i belongs to column_index[i], so the slot lists of one pass share an order and can be
// merged by position.
ValueSlots connection_row_values(const ConnectionBatchSpec& spec, std::size_t row,
                                 const std::vector<std::optional<std::size_t>>& column_index) {
  ValueSlots out(column_index.size());
  for (std::size_t i = 0; i < column_index.size(); ++i)
    if (column_index[i] && spec.row_source) out[i] = present(spec.row_source(row, *column_index[i]));
  return out;
}

Result<ValueSlots> effective_connection_values(const ConnectionBatchSpec& spec, std::size_t row,
                                               const std::vector<std::optional<std::size_t>>& column_index,
                                               const ValueSlots& previous, bool has_previous,
                                               const std::vector<std::string>& names) {
  ValueSlots values = connection_row_values(spec, row, column_index);
  if (!has_previous) return values;
  // With previous {5, "x"} and row {7, empty}, Replace gives {7, empty}, Skip and Preserve give
  // {5, "x"}, Update gives {7, "x"} and Sum gives {12, "x"}.
  switch (spec.conflict_handling) {
    case ConflictHandling::Replace: return values;
    case ConflictHandling::Skip: return previous;
    case ConflictHandling::Update:
      for (std::size_t i = 0; i < values.size(); ++i)
        if (!values[i] && i < previous.size()) values[i] = previous[i];
      return values;
    case ConflictHandling::Preserve:
      for (std::size_t i = 0; i < values.size(); ++i)
        if (i < previous.size() && previous[i]) values[i] = previous[i];
      return values;
    case ConflictHandling::Sum:
      // Summed by the write's own rule, so an Int64 overflow that would
      // fail the write fails the admission before anything is written.
      for (std::size_t i = 0; i < values.size() && i < previous.size(); ++i) {
        if (!previous[i]) continue;
        if (!values[i]) {
          values[i] = previous[i];
          continue;
        }
        const std::string_view name = i < names.size() ? std::string_view(names[i]) : std::string_view();
        values[i] = TESSEL_TRY(sum_property_values(*previous[i], *values[i], name));
      }
      return values;
  }
  return values;
}

std::optional<GraphError> connection_property_pass(const ConnectionBatchSpec& spec, const DirGraph& g,
                                                   const GateContext& ctx, const ConstraintRegistries& registries) {
  // Maps each constrained name to the first column of that name; a name without one stays
  // unmapped, and its slot is then empty in the row's values.
  std::vector<std::optional<std::size_t>> column_index(ctx.constrained_names.size());
  for (std::size_t i = 0; i < ctx.constrained_names.size(); ++i)
    for (std::size_t c = 0; c < spec.property_columns.size(); ++c)
      if (spec.property_columns[c] == ctx.constrained_names[i]) {
        column_index[i] = c;
        break;
      }

  if (spec.edge_write_mode == EdgeWriteMode::Append || spec.has_validity) {
    for (const auto& [row, source, target] : spec.index_rows) {
      if (auto m = check_connection_row(ctx, registries, connection_row_values(spec, row, column_index),
                                        source_type_of(spec, g, source)))
        return m;
    }
    for (const auto& [sid, row, tid] : spec.id_rows) {
      if (auto m = check_connection_row(ctx, registries, connection_row_values(spec, row, column_index),
                                        source_type_of(spec, g, std::nullopt)))
        return m;
    }
    return std::nullopt;
  }

  absl::flat_hash_map<Pair, ValueSlots> stored;
  if (spec.edge_write_mode == EdgeWriteMode::Merge) {
    const InternedKey type_key = name_key(spec.connection_type);
    absl::flat_hash_set<storage::NodeIndex> sources;
    for (const auto& [row, source, target] : spec.index_rows) sources.insert(source);
    // The sources are distinct, so a node's outgoing edges are walked once however many rows start
    // from it.
    for (storage::NodeIndex s : sources) {
      auto it = storage::backend_edges_directed(g.backend, s, storage::Direction::Outgoing);
      while (auto e = it.next()) {
        if (e->record->connection_type != type_key) continue;
        ValueSlots slots(ctx.constrained_names.size());
        for (std::size_t i = 0; i < slots.size(); ++i) {
          InternedKey k = name_key(ctx.constrained_names[i]);
          for (const auto& [pk, pv] : e->record->properties)
            if (pk == k) slots[i] = present(pv);
        }
        stored.insert_or_assign(Pair{s, e->target}, std::move(slots));
      }
    }
  }
  absl::flat_hash_map<Pair, ValueSlots> memory;
  for (const auto& [row, source, target] : spec.index_rows) {
    const ValueSlots* previous = nullptr;
    // Earlier rows come before stored edges because their result already carries the stored
    // values: under Sum, stored 1 and rows 2 and 3 give 3 and then 6, where going back to the
    // stored value would give 4.
    if (auto m = memory.find(Pair{source, target}); m != memory.end()) {
      previous = &m->second;
    } else if (auto s = stored.find(Pair{source, target}); s != stored.end()) {
      previous = &s->second;
    }
    auto values = effective_connection_values(spec, row, column_index, previous ? *previous : ValueSlots{},
                                              previous != nullptr, ctx.constrained_names);
    if (!values.ok()) return std::move(values).error();
    if (auto m = check_connection_row(ctx, registries, *values, source_type_of(spec, g, source))) return m;
    // Done only after previous has been read, since inserting may rehash the map and leave that
    // pointer dangling.
    memory.insert_or_assign(Pair{source, target}, std::move(values).value());
  }
  // Rows named by id are matched only with each other, by id pair; the stored edges, keyed by node
  // index, are not consulted for them.
  absl::flat_hash_map<ValueList, ValueSlots, ValueListKeyHash, ValueListKeyEq> id_memory;
  for (const auto& [sid, row, tid] : spec.id_rows) {
    ValueList key{sid, tid};
    auto m = id_memory.find(key);
    const bool has = m != id_memory.end();
    auto values = effective_connection_values(spec, row, column_index, has ? m->second : ValueSlots{}, has,
                                              ctx.constrained_names);
    if (!values.ok()) return std::move(values).error();
    if (auto msg = check_connection_row(ctx, registries, *values, source_type_of(spec, g, std::nullopt))) return msg;
    id_memory.insert_or_assign(std::move(key), std::move(values).value());
  }
  return std::nullopt;
}

}  // namespace tessel::mutation
