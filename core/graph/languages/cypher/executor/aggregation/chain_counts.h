// The planner's chain counting operators, answered by the chain walks
// (chain_walks.h) without a row per path:
//
//   FusedChainPathCount         count(*) over a chain: per-node path counts
//                               carried hop by hop, minus the walks that use
//                               one relationship twice when two hops may
//                               share a type;
//   FusedChainDistinctCount     count(DISTINCT x) of a node or relationship
//                               of the chain: node sets carried forward, then
//                               pruned backward to the nodes on a complete
//                               path; with a group key, sorted target lists
//                               per grouping node, merged per key value;
//   FusedChainGroupedPathCount  count(*) per key value of one chain node:
//                               prefix counts times suffix counts at that
//                               node, summed per key value.
//
// Grouped results come one row per key value, in the ascending order of the
// first grouping node of each value; the row binds the key's variable to that
// node. Counts beyond the Int64 range fail with "path count exceeds Cypher
// integer range"; a failing key evaluation (a missing parameter, a time-out)
// fails the query.
#pragma once

#include "datatypes/result.h"
#include "graph/languages/cypher/executor/execution_context.h"
#include "graph/languages/cypher/executor/match/fused_node_scan.h"
#include "graph/languages/cypher/parser/clause.h"

namespace tessel::cypher::exec {

Result<FusedRows> execute_fused_chain_path_count(const ExecutionContext& ctx, const Clause& clause);
Result<FusedRows> execute_fused_chain_distinct_count(const ExecutionContext& ctx, const Clause& clause);
Result<FusedRows> execute_fused_chain_grouped_path_count(const ExecutionContext& ctx, const Clause& clause);

// FusedCountAll (the live node count) and FusedCountTypedNode (the nodes the
// scan of the label finds, secondary labels included).
Result<FusedRows> execute_fused_node_count(const ExecutionContext& ctx, const Clause& clause);
// FusedCountAllEdges and FusedCountTypedEdge: the relationships (of the
// type), walked once from every node; undirected, each counts from both ends
// and a self-loop once.
Result<FusedRows> execute_fused_edge_count(const ExecutionContext& ctx, const Clause& clause);
// FusedCountAnchoredEdges: the relationships of the given types at every
// node whose id is the anchor value, counted by one hop of the chain walk.
Result<FusedRows> execute_fused_anchored_edge_count(const ExecutionContext& ctx, const Clause& clause);

}  // namespace tessel::cypher::exec
