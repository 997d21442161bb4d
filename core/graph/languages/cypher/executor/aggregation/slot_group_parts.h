// The pieces the grouping by node slot shares between its general route
// and the route that folds plain sums by slot: the pattern variables an
// aggregate reads, how it reads them, and the ORDER BY columns a top-k of
// the groups takes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <absl/container/flat_hash_set.h>

#include "datatypes/result.h"
#include "graph/languages/cypher/executor/aggregation/accumulator.h"
#include "graph/languages/cypher/executor/aggregation/aggregate.h"
#include "graph/languages/cypher/executor/aggregation/streaming_aggregate.h"
#include "graph/languages/cypher/executor/execution_context.h"
#include "graph/languages/cypher/executor/match/column_reads.h"
#include "graph/languages/cypher/executor/match/relationship_columns.h"
#include "graph/languages/cypher/parser/clause.h"

namespace tessel::cypher::exec::slot_parts {

// How many matches ahead a fold asks for the relationship cells it reads.
inline constexpr std::size_t kCellsAhead = 16;

using E = Expression;

// A variable of the pattern: the first element that names it.
struct PatternVariable {
  std::size_t element = 0;
  bool node = true;
};

inline std::optional<PatternVariable> pattern_variable(const Pattern& pattern, std::string_view name) {
  for (std::size_t i = 0; i < pattern.elements.size(); ++i) {
    const PatternElement& el = pattern.elements[i];
    if (const NodePattern* n = el.node(); n != nullptr && n->variable == name) return PatternVariable{i, true};
    if (const EdgePattern* e = el.edge(); e != nullptr && e->variable == name) return PatternVariable{i, false};
  }
  return std::nullopt;
}

// What an aggregate reads of each match.
enum class Input : std::uint8_t { Nothing, Identity, NodeProperty, RelationshipProperty };

struct SlotAggregate {
  AccumulatorKind kind = AccumulatorKind::Count;
  bool distinct = false;
  Input input = Input::Nothing;
  PatternVariable variable;
  std::string key;
  std::optional<NodeColumnRead> node_read;
  const RelationshipColumn* column = nullptr;  // refetched for each pass
};

// r.key as a row binding the relationship reads it: the typed column's cell
// when it holds one, else the stored properties (a null for none).
Value relationship_value(const ExecutionContext& ctx, const DirGraph& g, bool columns, SlotAggregate& a,
                         std::uint32_t edge);

// Points the aggregate at the typed column of `edge`'s type for its key, or
// at none (no columns, or no such column).
void refetch_column(const DirGraph& g, bool columns, SlotAggregate& a, std::uint32_t edge);

// The relationship cells of the kept matches, in match order; the cells a
// few matches on are asked for early (they are in no order, so each read
// would wait). A number's cell goes to on_int(i, v) or on_float(i, v)
// without a Value, a null cell adds nothing to any of these aggregates, and
// any other cell (every cell when `typed` is false) goes to on_other(i, edge).
template <class Kept, class OnInt, class OnFloat, class OnOther>
void for_each_relationship_cell(const DirGraph& g, bool columns, SlotAggregate& agg,
                                const std::vector<std::uint32_t>& column, const Kept& kept, bool typed, OnInt&& on_int,
                                OnFloat&& on_float, OnOther&& on_other) {
  agg.column = nullptr;
  if (!kept.empty()) refetch_column(g, columns, agg, column[kept[0]]);
  for (std::size_t i = 0; i < kept.size(); ++i) {
    const std::uint32_t edge = column[kept[i]];
    if (agg.column != nullptr && i + kCellsAhead < kept.size()) agg.column->prefetch(column[kept[i + kCellsAhead]]);
    const RelationshipColumn::Cell cell =
        agg.column != nullptr && typed ? agg.column->cell(edge) : RelationshipColumn::Cell::Other;
    if (cell == RelationshipColumn::Cell::Int)
      on_int(i, agg.column->int_at(edge));
    else if (cell == RelationshipColumn::Cell::Float)
      on_float(i, agg.column->float_at(edge));
    else if (cell != RelationshipColumn::Cell::Null)
      on_other(i, edge);
  }
}

// The projection's column of each key of the ORDER BY when every key is a
// column read by name (not a key variable's own binding), else none.
std::optional<std::vector<std::size_t>> ordered_columns(const OrderByClause& order,
                                                        const std::vector<std::string>& columns,
                                                        const absl::flat_hash_set<std::string>& key_variables);

// What the route by slot needs of the statement, found by group_match_slots.
struct SlotSumQuery {
  const StreamingAggregatePlan& plan;
  const MatchClause& match;
  const Predicate* where;
  const OrderByClause* top;
  const Expression& key_expr;
  const E::PropertyAccess* key_access;  // null when the key is the node
  const std::string& key_variable;
  std::size_t key_element;
  bool columns;
};

// The groups of one key node each, as sums and counts kept by the node's
// slot: no Value per match and no hash of a key per group; the keys are read
// for the groups a top-k keeps. None, with the groups' order and values left
// to the general grouping, when two nodes could share a key or a node lies
// past the slot bound on the worker pool.
Result<std::optional<AggregateOutput>> group_slot_sums(const ExecutionContext& ctx, const DirGraph& g,
                                                       const SlotSumQuery& q,
                                                       const std::vector<SlotAggregate>& aggregates);

}  // namespace tessel::cypher::exec::slot_parts
