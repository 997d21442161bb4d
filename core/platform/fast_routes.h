// The routes that answer a query in place of the general one (fused
// operators, shortcuts over the typed columns or the storage's counters,
// caches), each named once in the table below, with a process-wide count of
// the times each one answered. The verification run compares every route
// with the general evaluator and reads these counts to show it reached them.
//
// A route counts once per operator it runs (a scan, a group, a cache hit),
// never per row: one relaxed increment.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace tessel::fast_routes {

// X(id, name, what): the enumerator, the name reports print, and what the
// route answers in place of the general one.
#define TESSEL_FAST_ROUTES(X)                                                                                          \
  X(FusedNodeScanAggregate, "fused_node_scan_aggregate",                                                               \
    "an aggregation over one node scan, read from the typed columns")                                                  \
  X(FusedNodeScanTopK, "fused_node_scan_top_k",                                                                        \
    "ORDER BY ... LIMIT k over one node scan, read from the typed columns")                                            \
  X(FusedOrderByTopK, "fused_order_by_top_k",                                                                          \
    "RETURN ... ORDER BY ... LIMIT k as a bounded heap: items projected for the k rows kept")                          \
  X(BoundedOrderBy, "bounded_order_by",                                                                                \
    "ORDER BY then SKIP and LIMIT over held rows: the rows kept picked by a bounded heap, not a full sort")            \
  X(FusedVectorScoreTopK, "fused_vector_score_top_k",                                                                  \
    "ORDER BY a vector score LIMIT k: the rows scored and ranked in one step")                                         \
  X(FusedTextBm25TopK, "fused_text_bm25_top_k",                                                                        \
    "ORDER BY a BM25 text score LIMIT k: the rows scored and ranked in one step")                                      \
  X(FusedMatchReturnAggregate, "fused_match_return_aggregate",                                                         \
    "MATCH of one or two hops and a grouped count, counted per group without the rows")                                \
  X(FusedMatchWithAggregate, "fused_match_with_aggregate",                                                             \
    "MATCH ... WITH grouped count (and a second MATCH at the shared node), counted without the rows")                  \
  X(FusedOptionalMatchAggregate, "fused_optional_match_aggregate",                                                     \
    "OPTIONAL MATCH ... WITH count per incoming row, counted without the rows")                                        \
  X(FusedNodeCount, "fused_node_count", "count(*) of all nodes or of one node type, read from the storage's counters") \
  X(FusedEdgeCount, "fused_edge_count",                                                                                \
    "count(*) of all relationships or of one type, read from the storage's counters")                                  \
  X(FusedAnchoredEdgeCount, "fused_anchored_edge_count",                                                               \
    "count of one anchored node's relationships, read from its adjacency")                                             \
  X(FusedCountByType, "fused_count_by_type",                                                                           \
    "counts per node type, per relationship type or over several labels, from the storage's counters")                 \
  X(FusedChainPathCount, "fused_chain_path_count", "count(*) of a chain's matches, from per-node path counts")         \
  X(FusedChainDistinctCount, "fused_chain_distinct_count",                                                             \
    "count(DISTINCT ...) of a chain's nodes (also per key), walking node sets")                                        \
  X(FusedChainGroupedPathCount, "fused_chain_grouped_path_count",                                                      \
    "a chain's path counts grouped by a key, from per-node path counts")                                               \
  X(SpatialJoin, "spatial_join",                                                                                       \
    "MATCH of two node types with contains or intersects, joined through the containers' bounds")                      \
  X(ValidAtJoin, "valid_at_join", "UNWIND of instants and valid_at tests, joined through the validity intervals")      \
  X(FastVarLengthPaths, "fast_var_length_paths",                                                                       \
    "a variable-length hop whose paths no clause reads: its ends walked without path bookkeeping")                     \
  X(DisjointFixedTrails, "disjoint_fixed_trails",                                                                      \
    "fixed hops of disjoint types: matched without the relationship-uniqueness record")                                \
  X(SkipTargetTypeCheck, "skip_target_type_check",                                                                     \
    "a hop whose relationship type fixes its end's type: the end's type test left out")                                \
  X(ParallelMatchStarts, "parallel_match_starts",                                                                      \
    "a MATCH of many starts expanded a chunk of starts per worker, the chunks' matches joined in start order")         \
  X(ParallelSlotStarts, "parallel_slot_starts",                                                                        \
    "an opening MATCH handed on as slot batches, chunks of its starts expanded on the worker pool")                    \
  X(ExpansionTopK, "expansion_top_k",                                                                                  \
    "ORDER BY ... LIMIT over an opening MATCH: the sort keys read by slot, rows built for the kept matches alone")     \
  X(BatchedMatchWhere, "batched_match_where",                                                                          \
    "an opening MATCH's WHERE tested on the typed columns a batch of matched rows at a time")                          \
  X(BatchedScanWhere, "batched_scan_where",                                                                            \
    "a node scan's WHERE tested on the scanned node's typed columns a batch of nodes at a time")                       \
  X(StreamingAggregate, "streaming_aggregate",                                                                         \
    "a grouping right after the opening MATCH, folded as rows are matched instead of collected")                       \
  X(SlotGroups, "slot_groups",                                                                                         \
    "an opening MATCH of single hops grouped by one node: matches as slot batches, groups kept by node slot")          \
  X(SlotGroupTopK, "slot_group_top_k",                                                                                 \
    "slot groups under an ORDER BY before a literal LIMIT: output rows built only for the groups the top-k keeps")     \
  X(SlotGroupSums, "slot_group_sums",                                                                                  \
    "slot groups of one node each whose counts and sums fold into plain per-slot sums, keys read only for output")     \
  X(SlotGroupSumsTopK, "slot_group_sums_top_k",                                                                        \
    "slot group sums under a top-k led by an aggregate: only groups reaching the k-th best number are finished")       \
  X(SlotBatchHops, "slot_batch_hops",                                                                                  \
    "slot batches whose last hop reads each start's relationships into the batch's columns and tests them there")      \
  X(FarNodeVerdicts, "far_node_verdicts",                                                                              \
    "an opening MATCH's tests and WHERE of its far node decided once for every node of its type, shared by the walks") \
  X(SlotTypedFolds, "slot_typed_folds",                                                                                \
    "slot groups folding the numbers of a typed relationship column into their aggregates without a Value per cell")   \
  X(StreamedGroupTopK, "streamed_group_top_k",                                                                         \
    "a streamed grouping's ORDER BY before a literal LIMIT kept as a top-k of the groups, not a sort of them all")     \
  X(MaterializedStream, "materialized_stream",                                                                         \
    "a grouping over the rows the clauses before it made, folded a row at a time instead of grouped at once")          \
  X(MatchChainAggregate, "match_chain_aggregate",                                                                      \
    "MATCH clauses one after another and a grouping, their rows folded a chunk at a time instead of collected")        \
  X(JoinedPatternsAggregate, "joined_patterns_aggregate",                                                              \
    "an opening MATCH of comma patterns and a grouping, the joined rows folded as they are made instead of collected") \
  X(JoinedPatternsWhere, "joined_patterns_where",                                                                      \
    "an opening MATCH of comma patterns and its WHERE, the joined rows filtered a chunk at a time as they are made")   \
  X(ValueJoin, "value_join",                                                                                           \
    "a WHERE equality between comma patterns answered from a table of one side's values, not tested on every pair")    \
  X(ProductCount, "product_count",                                                                                     \
    "a count over comma patterns that share no variable, multiplied from each pattern's own count instead of joined")  \
  X(ParallelKnownStarts, "parallel_known_starts",                                                                      \
    "a MATCH from incoming rows' known starts expanded a wave of starts at a time on the worker pool, in start order") \
  X(ParallelStreamedExpansion, "parallel_streamed_expansion",                                                          \
    "an opening MATCH's streamed expansion run a chunk of starts at a time on the worker pool, folded in start order") \
  X(ParallelGroupFold, "parallel_group_fold",                                                                          \
    "a streamed grouping folded a chunk of rows per worker into partial groups, merged in row order")                  \
  X(StreamedValues, "streamed_values",                                                                                 \
    "a streamed grouping's statistic, percentile or mode, folded keeping only the values it reads")                    \
  X(StreamedCaseOrList, "streamed_case_or_list",                                                                       \
    "a streamed grouping's aggregates in the results of a CASE or inside a list literal, folded as rows come")         \
  X(RowPathAggregate, "row_path_aggregate",                                                                            \
    "a MATCH of one pattern bound to a path, extending incoming rows, its rows folded into the grouping as made")      \
  X(RowMatchStream, "row_match_stream",                                                                                \
    "a MATCH extending incoming rows, each row's matches handed on in batches as they are found instead of collected") \
  X(LimitStream, "limit_stream",                                                                                       \
    "a LIMIT without ORDER BY after MATCH clauses: rows pulled through the clauses until the limit is met")            \
  X(AdjacencyCounts, "adjacency_counts", "counts of a chain's matches or ends, read from the relationship lists")      \
  X(CountedUnwind, "counted_unwind",                                                                                   \
    "UNWIND of start ids into a counted MATCH: the values counted without a row each")                                 \
  X(ScannedOptionalCount, "scanned_optional_count",                                                                    \
    "an opening MATCH's nodes counted straight into the OPTIONAL MATCH count after it")                                \
  X(StoreRetrieval, "store_retrieval",                                                                                 \
    "an opening MATCH ranked by vector or BM25 top-k, answered from the embedding store or text index")                \
  X(PointLookup, "point_lookup",                                                                                       \
    "MATCH of one node by id returning its properties, the node found by the id probe alone")                          \
  X(DeferredRows, "deferred_rows", "RETURN rows kept as node references and projected when read")                      \
  X(PlanCache, "plan_cache", "the planner, by a plan cached for the same text, graph state and options")               \
  X(ParseCache, "parse_cache", "the parser, by a parse cached for the same text")                                      \
  X(WarmLookup, "warm_lookup",                                                                                         \
    "the binding's call of a repeated point lookup or anchored count, by the id-index probe of the lookup its last "   \
    "call kept")                                                                                                       \
  X(AnchoredCountRoad, "anchored_count_road",                                                                          \
    "an anchored relationship count, counted from the id index's start without an execution context")                  \
  X(LiteralReturn, "literal_return", "a RETURN of literals alone, its one row made without the clause pipeline")       \
  X(NodePropertyRead, "node_property_read",                                                                            \
    "MATCH of one node returning its properties, read without the clause pipeline")                                    \
  X(StreamedReturn, "streamed_return",                                                                                 \
    "a plain MATCH ... RETURN read through a row stream, each row handed on as it is matched")                         \
  X(HashJoin, "hash_join", "a per-row MATCH, by one probe of a hash table built over the pattern's matches")           \
  X(IdIndex, "id_index", "a node scan, by the id index for an id in the pattern's map")                                \
  X(PropertyIndex, "property_index", "a node scan, by an equality index for a property in the pattern's map")          \
  X(RangeIndex, "range_index", "a node scan, by a range index for an ordering test in the pattern's map")              \
  X(IdRoute, "id_route", "a scan of every node type, by each type's id index for an id without a label")               \
  X(IdProbes, "id_probes", "per-value id lookups, by one pass over the id index for many values")                      \
  X(KnownStarts, "known_starts", "a MATCH per incoming row, by its starts found by id for every row at once")          \
  X(WhereEqualityIndex, "where_equality_index", "a node scan, by an equality index for a WHERE's equality test")       \
  X(GlobalIndex, "global_index",                                                                                       \
    "a disk graph's node scan, by a global bundle for a text or a prefix in the pattern's map")                        \
  X(HierarchyIndex, "hierarchy_index",                                                                                 \
    "a node scan of a managed label, by the indexes of the node types of its closure")                                 \
  X(PersistedWhereBundle, "persisted_where_bundle",                                                                    \
    "a disk graph's node scan, by a persisted bundle for a WHERE's text tests")                                        \
  X(DistinctNodes, "distinct_nodes", "a MATCH feeding DISTINCT of one node, each node found once")                     \
  X(MatchLimit, "match_limit", "a MATCH whose rows a LIMIT cuts: the matcher stops at the limit")                      \
  X(ExistsAdjacency, "exists_adjacency", "EXISTS of one typed hop, read from the node's adjacency")                    \
  X(CountAdjacency, "count_adjacency", "COUNT { } of one typed hop, read from the node's adjacency")                   \
  X(RelationshipCountsPass, "relationship_counts_pass",                                                                \
    "a per-row COUNT { } after its first rows, by every node's count from one pass")                                   \
  X(ScanHopCount, "scan_hop_count",                                                                                    \
    "a fused scan's COUNT { } of its node, prepared once and read per node from the adjacency")                        \
  X(KeptDegrees, "kept_degrees",                                                                                       \
    "a node's one-hop relationship count, read from the degrees the heap graph keeps instead of walking its lists")    \
  X(NodeRowMap, "node_row_map",                                                                                        \
    "the node records of a long scan, by a row map of the unchanged graph state an earlier scan made")                 \
  X(ColumnTextTests, "column_text_tests",                                                                              \
    "a scan's text tests (=, STARTS WITH, ENDS WITH, CONTAINS, case mapped), decided from the column cells")           \
  X(ColumnNumericTests, "column_numeric_tests", "a scan's integer comparisons, decided from the column cells")         \
  X(ExpandColumnTests, "expand_column_tests",                                                                          \
    "an expansion's tests of the node it reaches, decided from the column cells before a row is made")                 \
  X(RelationshipColumns, "relationship_columns",                                                                       \
    "relationship properties read by filters and expressions from typed columns per relationship type and key")        \
  X(TypeEdgeLists, "type_edge_lists",                                                                                  \
    "a hop's relationships of one type read by node from flat lists made of the unchanged graph state's slots")        \
  X(BlockGroupScan, "block_group_scan",                                                                                \
    "a grouped count, sum, average, min or max over a long scan, taken a block of cells at a time")                    \
  X(ColumnTopKPrune, "column_top_k_prune",                                                                             \
    "a full top-k heap's candidates, pruned by blocks of their first key's cells")                                     \
  X(TimestampTopKPrune, "timestamp_top_k_prune",                                                                       \
    "a full top-k heap's candidates whose first key is a stored timestamp beyond the worst row's, skipped unread")     \
  X(ScanRows, "scan_rows", "an opening MATCH of one node pattern and its WHERE, as rows from the fused scan")          \
  X(SpatialRowFilter, "spatial_row_filter",                                                                            \
    "a WHERE of contains or distance, decided from the spatial data where it settles the test")                        \
  X(VectorThresholdFilter, "vector_threshold_filter",                                                                  \
    "a WHERE of a vector score against a threshold, scored from the embedding store")                                  \
  X(VectorIndex, "vector_index", "exact vector scoring, by the embedding store's HNSW index")                          \
  X(GroupLimit, "group_limit", "a grouping whose rows a LIMIT cuts: rows of groups past the limit not folded")         \
  X(ElementIdAnchor, "element_id_anchor",                                                                              \
    "a pattern node tested by elementId(n) = ..., bound to the node the id names")                                     \
  X(PrunedTextTopK, "pruned_text_top_k",                                                                               \
    "a BM25 top-k, documents passed over where their terms' block bounds cannot beat the k-th score")                  \
  X(UnwindCreate, "unwind_create",                                                                                     \
    "UNWIND $rows AS r CREATE (:T {...}): the nodes stored as one run, without a row per element")                     \
  X(UnwindMerge, "unwind_merge",                                                                                       \
    "UNWIND $rows AS r MERGE (t:T {id: r}) and its count: the ids merged as one batch, without a row per element")     \
  X(SlotListSearch, "slot_list_search",                                                                                \
    "hop distances from one node or for many pairs, searched over lists made in one pass over the edge slots")         \
  X(TwoEndedLeastWeight, "two_ended_least_weight",                                                                     \
    "an undirected least-weight length over whole-number weights, searched from both ends of the slot lists")          \
  X(BucketLeastWeight, "bucket_least_weight",                                                                          \
    "a least-weight search over slot lists of small whole-number weights, its unsettled nodes kept in cost buckets")   \
  X(KeptCandidates, "kept_candidates",                                                                                 \
    "a Louvain or Leiden vertex judged from the candidates its last walk left, no neighbour having moved since")       \
  X(KeptMargins, "kept_margins",                                                                                       \
    "a Louvain or Leiden vertex left in place unjudged: its candidates hold and its stay margin exceeds the most "     \
    "the community strengths moved since could change its gains")                                                      \
  X(MappedTextIds, "mapped_text_ids",                                                                                  \
    "a lookup by text id read in place from an id index file's payload, without decoding it into a map")

// The enumerators follow the rows of the table, starting at 0: FusedNodeScanAggregate is 0,
// FusedNodeScanTopK is 1, FusedOrderByTopK is 2. Each value is also the route's index into the
// counters and the name table. A row inserted in the middle shifts every value behind it, so code
// that stores or sends a route should use its printed name and not its number. Adding a row is all
// it takes to get the enumerator, the counter and the report entry; the code that takes the route
// still has to call taken itself.
enum class Route : std::uint16_t {
// Keeps the id of a row and drops its two texts. The name table in fast_routes.cpp expands the
// same rows and does the reverse, and because both read one list in one order, entry i of that
// table describes the enumerator with value i. The macro is needed for this one expansion and is
// undefined right after it, so it does not leak into the files that include this header.
#define TESSEL_FAST_ROUTE_ID(id, name, what) id,
  // Each row becomes "id," with its own comma, which is why Count can follow without one. A
  // repeated id fails to compile here, but a repeated name text would not be noticed. Commas
  // inside a row's texts do no harm, since a string literal is a single token to the preprocessor,
  // and a text split into two adjacent literals, as in WarmLookup, still arrives as one argument.
  // A // comment cannot be put between the rows: the backslash joins the lines before comments are
  // removed, so it would swallow every row after it.
  TESSEL_FAST_ROUTES(TESSEL_FAST_ROUTE_ID)
#undef TESSEL_FAST_ROUTE_ID
      Count
};

// Count stands behind the last row, so its value is the number of rows: a table of three rows
// would give ids 0, 1 and 2 and a Count of 3. The counters and the name table are both sized by
// this constant and grow with the table. Count must stay last in the enum, and it is not a route:
// passing it to taken or route_count would index one past the end of the counters, as neither
// function checks its argument.
inline constexpr std::size_t kRouteCount = static_cast<std::size_t>(Route::Count);

// Counts one answer of the route.
void taken(Route route) noexcept;

// One line of a report, detached from the live counter: the number is a copy taken when
// route_counts read it and does not move afterwards. To see progress, take a second list and
// compare entries at the same index, since the order is the same on every call.
struct RouteCount {
  // Views the string literal in the table, which lives as long as the program, so an entry may be
  // copied or kept without owning any text. It is written out separately from the enumerator, so
  // renaming the enumerator leaves reports unchanged, and changing this text breaks whatever looks
  // a route up by name.
  std::string_view name;
  // Also a view of a literal from the table. It is meant for a reader of the report; the counting
  // never looks at it.
  std::string_view what;
  // Zero means that the route has not answered since the process started or since the last reset,
  // which is how a run can tell that it never reached a route. A larger number counts operators
  // and not queries: one query whose plan runs the same route for two scans adds 2.
  std::uint64_t count = 0;
};

// Every route of the table in table order, with its count since the process
// started or the last reset.
std::vector<RouteCount> route_counts();
// Reads one counter without building the whole list. The count belongs to the process, so a check
// that one query took a route should read before and after and compare, for example 3 and then 4,
// and queries running on other threads at that time are included in the difference. The load is
// relaxed and orders nothing else: to be sure of seeing what a worker counted, the caller must
// already have synchronised with that worker, for instance by joining it.
std::uint64_t route_count(Route route) noexcept;
// Stores zero into the counters one after another, not in one step. An answer counted by another
// thread meanwhile is kept if its counter was already cleared and lost if it was not, so exact
// numbers need a moment when no query runs. The reset applies to the whole process and also moves
// the baseline of any other reader: one that noted 7 before it and reads 2 after it would get a
// wrapped unsigned difference. Where several readers share the counts, comparing two readings
// without a reset in between is the way to measure.
void reset_route_counts() noexcept;

}  // namespace tessel::fast_routes
