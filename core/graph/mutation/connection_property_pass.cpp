#include "graph/mutation/connection_property_pass.h"

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "graph/dir_graph/index_layers/value_key.h"
#include "graph/storage/backend/backend_iter.h"
#include "graph/storage/backend/graph_backend.h"

namespace tessel::mutation {

namespace {

using Pair = std::pair<storage::NodeIndex, storage::NodeIndex>;

std::optional<Value> present(std::optional<Value> v) {
  if (v && v->tag() == ValueTag::Null) return std::nullopt;
  return v;
}

// The "sum" of two present values as the write will store it. An Int64
// overflow is refused by the write itself; here it only needs a value.
Value summed(const Value& previous, const Value& row) {
  const std::int64_t* a = previous.as_int();
  const std::int64_t* b = row.as_int();
  if (a && b) return Value(static_cast<std::int64_t>(static_cast<std::uint64_t>(*a) + static_cast<std::uint64_t>(*b)));
  const double* af = previous.as_float();
  const double* bf = row.as_float();
  if ((a || af) && (b || bf)) return Value((a ? static_cast<double>(*a) : *af) + (b ? static_cast<double>(*b) : *bf));
  return row;
}

std::string source_type_of(const ConnectionBatchSpec& spec, const DirGraph& g, std::optional<storage::NodeIndex> n) {
  if (spec.source_type) return *spec.source_type;
  if (!n) return {};
  auto key = storage::backend_node_type(g.backend, *n);
  if (!key) return {};
  const std::string* name = g.interner->find(*key);
  return name ? *name : std::string();
}

}  // namespace

ValueSlots connection_row_values(const ConnectionBatchSpec& spec, std::size_t row,
                                 const std::vector<std::optional<std::size_t>>& column_index) {
  ValueSlots out(column_index.size());
  for (std::size_t i = 0; i < column_index.size(); ++i)
    if (column_index[i] && spec.row_source) out[i] = present(spec.row_source(row, *column_index[i]));
  return out;
}

ValueSlots effective_connection_values(const ConnectionBatchSpec& spec, std::size_t row,
                                       const std::vector<std::optional<std::size_t>>& column_index,
                                       const ValueSlots& previous, bool has_previous) {
  ValueSlots values = connection_row_values(spec, row, column_index);
  if (!has_previous) return values;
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
      for (std::size_t i = 0; i < values.size() && i < previous.size(); ++i) {
        if (!previous[i]) continue;
        values[i] = values[i] ? summed(*previous[i], *values[i]) : previous[i];
      }
      return values;
  }
  return values;
}

std::optional<GraphError> connection_property_pass(const ConnectionBatchSpec& spec, const DirGraph& g,
                                                   const GateContext& ctx, const ConstraintRegistries& registries) {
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
    if (auto m = memory.find(Pair{source, target}); m != memory.end()) {
      previous = &m->second;
    } else if (auto s = stored.find(Pair{source, target}); s != stored.end()) {
      previous = &s->second;
    }
    ValueSlots values =
        effective_connection_values(spec, row, column_index, previous ? *previous : ValueSlots{}, previous != nullptr);
    if (auto m = check_connection_row(ctx, registries, values, source_type_of(spec, g, source))) return m;
    memory.insert_or_assign(Pair{source, target}, std::move(values));
  }
  absl::flat_hash_map<ValueList, ValueSlots, ValueListKeyHash, ValueListKeyEq> id_memory;
  for (const auto& [sid, row, tid] : spec.id_rows) {
    ValueList key{sid, tid};
    auto m = id_memory.find(key);
    const bool has = m != id_memory.end();
    ValueSlots values = effective_connection_values(spec, row, column_index, has ? m->second : ValueSlots{}, has);
    if (auto msg = check_connection_row(ctx, registries, values, source_type_of(spec, g, std::nullopt))) return msg;
    id_memory.insert_or_assign(std::move(key), std::move(values));
  }
  return std::nullopt;
}

}  // namespace tessel::mutation
