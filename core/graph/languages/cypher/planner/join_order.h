// Join order: where pattern matching starts and in which order MATCH
// clauses and patterns run, chosen on estimates from the graph's counts.
// Reordering never changes which rows a query gives, only their order; a
// pattern whose inline tests read another variable is never moved, since it
// could then be tested before that variable is bound.
//
// The fallback sort key of the join-order pass: within a run of MATCH
// clauses, the clauses whose every pattern is pinned to one node by an `id`
// equality come first, the others keep their written order after them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "datatypes/result.h"
#include "graph/languages/cypher/parser/query.h"
#include "graph/languages/cypher/planner/graph_view.h"

namespace tessel::cypher {

// Compares by `unanchored` (clear first), then by position.
struct JoinOrderKey {
  bool unanchored = false;
  std::size_t position = 0;
  friend auto operator<=>(const JoinOrderKey&, const JoinOrderKey&) = default;
};

// A pattern is anchored when its first node element, or failing that its
// last, tests the property "id" (exactly that spelling) for equality with a
// literal or a parameter. A clause is anchored when it has patterns and all
// of them are. Fails as an internal error for a position that does not hold
// a MATCH clause.
Result<JoinOrderKey> join_order_key(const std::vector<Clause>& clauses, std::size_t position);

struct PassContext;

// The join-order pass over MATCH clauses: every run of two or more adjacent
// MATCH clauses (not OPTIONAL MATCH) without path assignments is sorted by
// (estimated rows, position) when the graph has its per-label statistics
// built and every clause of the run gets an estimate, else put in
// `join_order_key` order, id-anchored clauses first, ties in written order.
// A run is left as written when one of its clauses carries a WHERE or an
// inline property value that reads another variable, since moving it could
// read that variable before it is bound.
void reorder_match_clauses(CypherQuery& query, const PassContext& ctx);

// The estimated rows of the MATCH clause at `position`, from the per-label
// node counts and, for patterns with relationships, the label-pair counts
// (absent: not built). 0 for a MATCH without patterns; nothing when the
// clause is no MATCH or a pattern cannot be estimated (an unlabelled lone
// node, a variable-length relationship, relationships without label-pair
// counts).
std::optional<std::uint64_t> estimate_match_clause_rows(const std::vector<Clause>& clauses, std::size_t position,
                                                        const LabelCounts& label_stats,
                                                        const LabelPairCounts* label_pairs);

class PlannerGraphView;

// Estimates of how many nodes a node pattern matches, from the graph's
// counts (the largest value: unknown, sorted last).
inline constexpr std::uint64_t kUnknownRows = ~std::uint64_t{0};
// `label_counts`, the graph's per-label statistics when built, stand in for
// the type counts of the labels they hold.
std::uint64_t estimate_node_cardinality(const NodePattern& node, const PlannerGraphView& graph,
                                        const LabelCounts* label_counts = nullptr);
// 1 when the node's variable is already bound, else the cardinality.
std::uint64_t estimate_start_cost(const NodePattern& node, const PlannerGraphView& graph,
                                  const std::set<std::string>& bound, const LabelCounts* label_counts = nullptr);
// Bound, or pinned by an equality on "id" or on an indexed property.
bool node_pattern_is_anchored(const NodePattern& node, const PlannerGraphView& graph,
                              const std::set<std::string>& bound);

// A cycle (a)-...->(a) is entered at its cheapest node when that node is
// clearly cheaper than the written start.
void reorder_cyclic_pattern_edges(CypherQuery& query, const PassContext& ctx);
// A path pattern is walked from its end when the end is much cheaper.
void optimize_pattern_start_node(CypherQuery& query, const PassContext& ctx);
// The comma-separated patterns of one MATCH, cheapest start first.
void reorder_match_patterns(CypherQuery& query, const PassContext& ctx);

}  // namespace tessel::cypher
