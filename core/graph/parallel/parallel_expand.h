// The pattern matcher's expansion step over many partial matches at once:
// each row is extended through one relationship step from its node, chunk by
// chunk on the query worker pool, and the extended rows come back in input
// order (chunk order, then row order, then the order of a row's candidates).
//
// The step itself belongs to the matcher; this routine only divides the work,
// checks the deadline and the cancel flag before every row, keeps the shared
// rows counter, and optionally emits each reached node once per chunk.
//
// A Step offers, all callable concurrently:
//   expand(const Row&, NodeIndex) -> Result<std::vector<Candidate>>
//       the step from the row's node (restricted to an already bound target);
//   keep(const Row&, const Candidate&) -> bool
//       false when the candidate reuses a relationship of the row or meets a
//       target variable bound to another node;
//   node_of(const Candidate&) -> NodeIndex
//   extend(const Row&, Candidate&&) -> Row
//
// Failures are left in the ParallelFailure: the caller reads failed() after
// the call and, if set, discards the output and fails with into_error(). A
// failed allocation inside a chunk is recorded there as the statement's
// out-of-memory error.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "absl/functional/function_ref.h"
#include "datatypes/result.h"
#include "graph/parallel/deadline_node_scan.h"
#include "graph/parallel/parallel_failure.h"
#include "graph/parallel/query_pool.h"

namespace tessel {

// A ceiling on the rows collected by a query: once the shared rows counter
// passes `limit`, the region fails with error(total).
struct RowsBudget {
  std::uint64_t limit = 0;
  absl::FunctionRef<GraphError(std::uint64_t total)> error;
};

// Output rows are added to the shared counter in batches of at least this many.
inline constexpr std::uint64_t kRowsCounterBatch = 256;

template <class Row, class Step>
std::vector<Row> parallel_expand_chunks(std::span<const Row> rows, std::span<const NodeIndex> nodes,
                                        std::size_t chunk_size, bool dedup, ParallelFailure& failure, const Step& step,
                                        std::atomic<std::uint64_t>& rows_counter,
                                        const std::optional<RowsBudget>& budget = std::nullopt,
                                        std::string_view timeout_message = kQueryTimedOutShortMessage) {
  const std::size_t size = std::max<std::size_t>(chunk_size, 1);
  const auto chunks_of = [size](std::size_t n) { return (n + size - 1) / size; };
  const std::size_t pairs = std::min(chunks_of(rows.size()), chunks_of(nodes.size()));
  std::vector<std::vector<Row>> outputs(pairs);

  // Adds a worker's unreported rows to the counter; false once the budget is exceeded.
  const auto report = [&](std::uint64_t& pending) {
    const std::uint64_t total = rows_counter.fetch_add(pending, std::memory_order_relaxed) + pending;
    pending = 0;
    if (budget && total > budget->limit) {
      failure.record_failure(budget->error(total));
      return false;
    }
    return true;
  };

  // Extends the rows of chunk pair c into outputs[c]; false when the chunk stopped.
  const auto expand_chunk = [&](std::size_t c, std::uint64_t& pending) {
    const std::size_t begin = c * size;
    const std::size_t end = std::min({begin + size, rows.size(), nodes.size()});
    absl::flat_hash_set<NodeIndex> seen;
    std::vector<Row>& out = outputs[c];
    for (std::size_t r = begin; r < end; ++r) {
      if (failure.failed()) return false;
      if (!failure.check_deadline(timeout_message).ok()) return false;
      const Row& row = rows[r];
      auto candidates = step.expand(row, nodes[r]);
      if (!candidates.ok()) {
        failure.record_failure(std::move(candidates).error());
        return false;
      }
      for (auto& candidate : candidates.value()) {
        if (!step.keep(row, candidate)) continue;
        if (dedup && !seen.insert(step.node_of(candidate)).second) continue;
        out.push_back(step.extend(row, std::move(candidate)));
        ++pending;
      }
      if (pending >= kRowsCounterBatch && !report(pending)) return false;
    }
    return true;
  };

  run_in_query_pool([&] {
    parallel_detail::for_each_range(pairs, 1, [&](std::size_t first, std::size_t last) {
      std::uint64_t pending = 0;
      for (std::size_t c = first; c < last; ++c) {
        if (failure.failed()) break;
        bool expanded = false;
        try {
          expanded = expand_chunk(c, pending);
        } catch (const std::bad_alloc&) {
          failure.record_failure(statement_out_of_memory());
        }
        if (!expanded) {
          std::vector<Row>().swap(outputs[c]);
          break;
        }
      }
      // The pool may cut the work into pieces smaller than one batch; report
      // the remainder too, or a ceiling could go unenforced altogether.
      if (pending > 0) report(pending);
    });
  });

  std::size_t total = 0;
  for (const auto& part : outputs) total += part.size();
  std::vector<Row> joined;
  joined.reserve(total);
  for (auto& part : outputs) std::move(part.begin(), part.end(), std::back_inserter(joined));
  return joined;
}

}  // namespace tessel
