// The planner's grouped counting operators over a MATCH or an OPTIONAL
// MATCH, answered without a row per match:
//
//   FusedMatchReturnAggregate    MATCH of one chain of one or two hops and a
//   FusedMatchWithAggregate      RETURN or WITH counting its matches, grouped
//                                by one end node (or a property of it), or
//                                one total; a WITH may count a second MATCH
//                                at the shared node, times the matches of
//                                the first that bind it;
//   FusedOptionalMatchAggregate  OPTIONAL MATCH and a WITH counting, per
//                                incoming row, the row's matches;
//   FusedCountByType             nodes or relationships per type, and the
//   FusedCountEdgesByType        nodes of any of several labels.
//   FusedCountLabelUnion
//
// Every count walks the pattern with the matcher's own hop expansion (the
// chain walks), so a count equals the number of rows the match would give;
// groups form by key value as the grouping of rows forms them, a group
// without a match gives no row, and each output row binds its columns, each
// count under its canonical key and the grouping variables.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "datatypes/result.h"
#include "graph/languages/cypher/executor/aggregation/streaming_aggregate.h"
#include "graph/languages/cypher/executor/execution_context.h"
#include "graph/languages/cypher/executor/match/fused_node_scan.h"
#include "graph/languages/cypher/executor/pipeline/row_set.h"
#include "graph/languages/cypher/parser/clause.h"

namespace tessel::cypher::exec {

// What a budget refusal of a total count (MATCH of one chain RETURN
// count(*)) names. Such a count charges one work unit per start node and one
// per match (a start that the id index answers, and its ways over one hop,
// cost 1 + ways), checked once the count is done.
inline constexpr std::string_view kPatternCountLabel = "fused pattern count";

Result<FusedRows> run_fused_match_return_aggregate(const ExecutionContext& ctx,
                                                   const Clause::FusedMatchReturnAggregate& clause);
// With `keep_node_keys`, as for the OPTIONAL MATCH counts below: the
// grouping node kept under its own name stays its group's node binding.
Result<FusedRows> run_fused_match_with_aggregate(const ExecutionContext& ctx,
                                                 const Clause::FusedMatchWithAggregate& clause,
                                                 bool keep_node_keys = false);
// With `keep_node_keys` (its rows feed a later clause, not the result), a
// key that is a node variable kept under its own name stays the node binding
// of its group's first row, its value built only when a later clause reads
// it (DISTINCT compares values, so it keeps them).
Result<RowSet> run_fused_optional_match_aggregate(const ExecutionContext& ctx,
                                                  const Clause::FusedOptionalMatchAggregate& clause, RowSet input,
                                                  bool keep_node_keys = false);
// The same over the nodes an opening MATCH of one node binds under
// `variable` (in the order of its rows), without a row per node. With
// `visit` (never for a WITH DISTINCT), the rows of the groups are not
// collected: each one that passes the WITH's WHERE is handed to it in turn,
// in group order, valid during the call.
using GroupVisitor = std::function<Result<void>(const BindingRow&)>;
// A closing projection right after the count over scanned nodes, answered
// from the counts alone: when the WITH's one key is the scanned node (each
// node its own group), without WHERE or DISTINCT, and the projection is
// aggregates alone, each count(*) or count, sum, avg, min or max without
// DISTINCT of one of the WITH's counts (count also of the node key). The one
// row the streaming aggregation gives over the groups' rows; none when the
// shapes differ.
Result<std::optional<RowSet>> aggregate_scanned_optional_counts(const ExecutionContext& ctx,
                                                                const Clause::FusedOptionalMatchAggregate& clause,
                                                                const std::string& variable,
                                                                std::span<const std::uint32_t> nodes,
                                                                const ReturnClause& projection);
Result<RowSet> run_fused_optional_match_aggregate_over_nodes(const ExecutionContext& ctx,
                                                             const Clause::FusedOptionalMatchAggregate& clause,
                                                             const std::string& variable,
                                                             std::span<const std::uint32_t> nodes, bool keep_node_keys,
                                                             const GroupVisitor* visit);
// FusedCountByType, FusedCountEdgesByType and FusedCountLabelUnion.
Result<FusedRows> execute_fused_count_by_type(const ExecutionContext& ctx, const Clause& clause);

// A grouping projection right after a MATCH of one chain from starts found
// by id (`UNWIND $ids AS i MATCH (p:T {id: i})-[:R]->(q) RETURN count(q)`),
// answered from the starts' relationship lists without a row per match:
// keyed by nothing or by the start alone, every item a count(*), count(q)
// or count(DISTINCT q) of the chain's end q. The chain is one or more
// single hops, or one variable-length hop; each hop admits what the matcher
// admits (its own hop expansion), a relationship is used once per match,
// and distinct ends are marked in an array stamped afresh for each group.
// The output the streaming aggregation gives over the rows; none, with
// nothing counted, when the shapes differ or when the matches could meet
// the work budget or the safety ceiling (the row route then words the
// refusal).
Result<std::optional<AggregateOutput>> count_chain_ends_over_rows(const ExecutionContext& ctx,
                                                                  const MatchClause& clause,
                                                                  const std::vector<BindingRow>& rows,
                                                                  const StreamingAggregatePlan& plan);

// The same over the rows `UNWIND <list> AS alias` would make from one empty
// row, one per value of the list, without making them.
Result<std::optional<AggregateOutput>> count_chain_ends_over_values(const ExecutionContext& ctx,
                                                                    const MatchClause& clause, const std::string& alias,
                                                                    std::span<const Value> values,
                                                                    const StreamingAggregatePlan& plan);

// The same over an opening MATCH of such a chain whose first node has a
// property map (`MATCH (a:T {id: $id})-[:R*1..3]->(b) ...`), its starts
// found by the matcher's own scan, with the WHERE folded into it when the WHERE reads
// only the start and the end (their properties, literals, parameters):
// then judged once for each end a start reaches.
Result<std::optional<AggregateOutput>> count_chain_ends_of_match(const ExecutionContext& ctx, const MatchClause& clause,
                                                                 const Predicate* where,
                                                                 const StreamingAggregatePlan& plan);

}  // namespace tessel::cypher::exec
