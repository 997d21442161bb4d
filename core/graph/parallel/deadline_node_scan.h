// Node scan with deadline: keeps the candidate nodes of a MATCH pattern that
// carry its labels and satisfy its inline property conditions, in candidate
// order. Small lists are scanned on the calling thread; large ones in chunks
// on the query worker pool. Either way the deadline and the cancel flag are
// read every 4096 nodes, counted from the start of the list or chunk.
//
// The scan knows nothing of storage: the caller supplies the per-node test.
// `make_filter()` returns a fresh filter for one list or chunk, which the
// filter may use to cache per-chunk state (such as a predicate plan built for
// the last node type seen); `filter(NodeIndex)` answers whether the node
// matches, skipping absent nodes. make_filter is called concurrently from
// several workers, and each filter is used by one worker only.
//
//   auto matches = filter_scan_nodes(ctx.deadline, parallel_allowed, candidates,
//                                    [&] { return scan_cost_of(candidates.front()); },
//                                    [&] { return LabelAndPredicateFilter(graph, labels, predicates); });
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "datatypes/result.h"
#include "datatypes/slot_index.h"
#include "graph/parallel/parallel_failure.h"
#include "graph/parallel/query_pool.h"

namespace tessel {

inline constexpr std::string_view kNodeScanTimedOutMessage =
    "Query timed out during node scan. Hint: add an index on a predicate property (create_index), anchor with "
    "MATCH (n {id: ...}), or raise timeout_ms.";
inline constexpr ItemCheck kNodeScanCheck{4096, kNodeScanTimedOutMessage};

// What deciding one node costs, judged from the first candidate.
enum class NodeScanCost : std::uint8_t {
  NoPredicates,    // labels only
  ColumnFastPath,  // predicates decided from raw column slices
  FullCheck,       // predicates evaluated on the node's properties, or no plan
};

// The smallest list that is worth scanning in parallel at that cost.
std::size_t node_scan_size_gate(NodeScanCost cost);

// Candidates per chunk: about four chunks per worker, never an empty chunk.
std::size_t node_scan_chunk_size(std::size_t candidates, std::size_t workers);

// Scans one list or chunk on the calling thread: item check at every node,
// then (with a limit) stop once `limit` matches are found, then the filter.
// Positions count from 0 at the start of `chunk`.
template <class Filter>
Result<std::vector<NodeIndex>> scan_node_chunk(ParallelFailure& failure, std::span<const NodeIndex> chunk,
                                               Filter& filter, std::optional<std::size_t> limit = std::nullopt) {
  std::vector<NodeIndex> matches;
  for (std::size_t p = 0; p < chunk.size(); ++p) {
    Result<void> checked = failure.check_parallel_item(p, kNodeScanCheck);
    if (!checked.ok()) return std::move(checked).error();
    if (limit && matches.size() >= *limit) break;
    if (filter(chunk[p])) matches.push_back(chunk[p]);
  }
  return matches;
}

// The serial scan that stops after `limit` matches (0 returns none), with the
// caller's failure cell. Always runs on the calling thread.
template <class Filter>
Result<std::vector<NodeIndex>> filter_scan_nodes_limited(ParallelFailure& failure,
                                                         std::span<const NodeIndex> candidates, std::size_t limit,
                                                         Filter&& filter) {
  return scan_node_chunk(failure, candidates, filter, limit);
}

// The matching candidates in candidate order, or the time-out or the
// cancellation. Runs in parallel only when `parallel_allowed` (the query's
// parallel option is on and the storage is not on disk) and the list reaches
// the size gate of cost_of(); cost_of is asked only when the list is long
// enough for its answer to matter.
template <class CostOf, class MakeFilter>
Result<std::vector<NodeIndex>> filter_scan_nodes(const QueryDeadline& deadline, bool parallel_allowed,
                                                 std::span<const NodeIndex> candidates, CostOf&& cost_of,
                                                 MakeFilter&& make_filter) {
  const std::size_t n = candidates.size();
  if (n == 0) return std::vector<NodeIndex>{};
  ParallelFailure failure(deadline);
  // The full-check gate is the smallest: below it the cost need not be judged.
  const bool parallel =
      parallel_allowed && n >= node_scan_size_gate(NodeScanCost::FullCheck) && n >= node_scan_size_gate(cost_of());
  if (!parallel) {
    auto filter = make_filter();
    return scan_node_chunk(failure, candidates, filter);
  }
  std::vector<std::vector<NodeIndex>> found;
  run_in_query_pool([&] {
    const std::size_t chunk_size = node_scan_chunk_size(n, current_worker_count());
    const std::size_t chunks = (n + chunk_size - 1) / chunk_size;
    found.resize(chunks);
    parallel_detail::for_each_range(chunks, 1, [&](std::size_t begin, std::size_t end) {
      for (std::size_t c = begin; c < end; ++c) {
        if (failure.failed()) return;
        auto chunk = candidates.subspan(c * chunk_size, std::min(chunk_size, n - c * chunk_size));
        try {
          auto filter = make_filter();
          Result<std::vector<NodeIndex>> matches = scan_node_chunk(failure, chunk, filter);
          if (!matches.ok()) return;  // already recorded in `failure`
          found[c] = std::move(matches).value();
        } catch (const std::bad_alloc&) {
          failure.record_failure(statement_out_of_memory());
          return;
        }
      }
    });
  });
  if (failure.failed()) return failure.into_error();
  std::size_t total = 0;
  for (const auto& part : found) total += part.size();
  std::vector<NodeIndex> out;
  out.reserve(total);
  for (const auto& part : found) out.insert(out.end(), part.begin(), part.end());
  return out;
}

}  // namespace tessel
