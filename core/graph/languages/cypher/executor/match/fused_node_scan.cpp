#include "graph/languages/cypher/executor/match/fused_node_scan.h"

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <deque>
#include <limits>
#include <set>
#include <span>
#include <string>

#include "datatypes/unicode_chars.h"
#include "geometry/spatial_relations.h"
#include "graph/languages/cypher/executor/aggregation/group_evaluation.h"
#include "graph/languages/cypher/executor/aggregation/integer_sum.h"
#include "graph/languages/cypher/executor/aggregation/sort_keys.h"
#include "graph/languages/cypher/executor/execution_support.h"
#include "graph/languages/cypher/executor/expression/evaluate.h"
#include "graph/languages/cypher/executor/expression/spatial_operand.h"
#include "graph/languages/cypher/executor/match/column_group_scan.h"
#include "graph/languages/cypher/executor/match/column_reads.h"
#include "graph/languages/cypher/executor/match/constant_folding.h"
#include "graph/languages/cypher/executor/match/dir_graph_reader.h"
#include "graph/languages/cypher/executor/match/exists_route.h"
#include "graph/languages/cypher/executor/match/fused_scan_support.h"
#include "graph/languages/cypher/executor/match/node_rows.h"
#include "graph/languages/cypher/executor/match/node_scan.h"
#include "graph/languages/cypher/executor/match/scan_evaluator.h"
#include "graph/languages/cypher/executor/match/scan_where_batches.h"
#include "graph/languages/cypher/executor/match/vector_threshold_filter.h"
#include "graph/languages/cypher/executor/pipeline/clauses.h"
#include "graph/languages/cypher/executor/pipeline/row_set.h"
#include "graph/languages/cypher/parser/function_id.h"
#include "graph/languages/cypher/planner/conditions.h"
#include "graph/languages/cypher/planner/tree_walks.h"
#include "graph/parallel/parallel_routines.h"
#include "graph/parallel/query_pool.h"
#include "graph/storage/backend/graph_backend.h"
#include "platform/fast_routes.h"

namespace tessel::cypher::exec {
namespace fused_scan {
namespace {

// ---- rows of a filtered scan ---------------------------------------------------

// The nodes of one chunk of a scan that pass the pattern's tests and the
// WHERE, in order. A WHERE that fails to evaluate on a node ends the chunk:
// the error is kept beside the nodes before it, so that the scan reports the
// first error in scan order whichever chunk finished first.
struct ScanKeptNodes {
  std::vector<NodeIdx> nodes;
  std::optional<GraphError> error;
};

Result<ScanKeptNodes> keep_scanned_nodes(const ExecutionContext& ctx, const ScanCandidates& cands,
                                         const std::shared_ptr<const NodeRowMap>& rows, const std::string& node_var,
                                         const Predicate* where, std::span<const NodeIdx> nodes) {
  ScanKeptNodes out;
  std::optional<NodePatternFilter> filter = cands.filter();
  const DirGraphReader* reader = reader_of(ctx);
  TESSEL_CHECK(reader != nullptr, "a node scan needs a graph-backed reader");
  ScanEvaluator eval{ctx, *reader, node_var, {}};
  BindingRow row;
  row.nodes.emplace_back(node_var, 0);
  // With the rows known, the pattern's integer tests and the WHERE's number
  // and text tests of the node's columns are decided from the row's cells
  // where they read: -1 fails, 1 passes, 0 takes the full test.
  std::vector<IntRowTest> pattern_ints;
  std::vector<TextEqualsRowTest> pattern_texts;
  const bool pattern_by_rows = rows != nullptr && filter && filter->row_tests(rows->type, pattern_ints, pattern_texts);
  if (pattern_by_rows) count_row_tests(pattern_ints.size(), pattern_texts.size());
  auto pattern_verdict = [&](std::uint32_t r) { return pattern_row_verdict(pattern_ints, pattern_texts, r); };
  std::vector<IntRowTest> where_ints;
  std::vector<FloatRowTest> where_floats;
  std::vector<TextRowTest> where_texts;
  // A WHERE that may fail is judged by the full rules on every node it was
  // written for: they evaluate each operand of AND and OR, which the scan's
  // own tests would skip once one side decides.
  const bool where_cannot_fail = where != nullptr && predicate_cannot_fail(*where);
  const bool where_by_rows = rows != nullptr && where_cannot_fail &&
                             where_row_tests(eval, *where, rows->type, where_ints, where_floats, where_texts);
  // Else, where the batch evaluator answers the WHERE whole, it is tested a
  // batch of nodes at a time on the node's columns.
  std::unique_ptr<ScanWhereBatches> where_batches;
  if (where != nullptr && !where_by_rows)
    where_batches = ScanWhereBatches::make(ctx, *where, node_var, rows, nodes.size());
  if (where_by_rows) count_row_tests(where_ints.size() + where_floats.size(), where_texts.size());
  std::string row_text;
  auto where_verdict = [&](std::uint32_t r) -> int {
    return where_row_verdict(where_ints, where_floats, where_texts, r, row_text);
  };
  out.nodes.reserve(std::min<std::size_t>(nodes.size(), 1024));
  if (where_batches) {
    std::vector<NodeIdx> block, kept;
    block.reserve(kRowBatchSize);
    for (std::size_t from = 0; from < nodes.size();) {
      TESSEL_TRY(check_deadline_and_cancel(ctx));
      block.clear();
      for (; from < nodes.size() && block.size() < kRowBatchSize; ++from) {
        const NodeIdx node = nodes[from];
        const std::uint32_t r = rows != nullptr ? rows->plain_row(node) : kNoNodeRow;
        if (filter) {
          const int verdict = pattern_by_rows && r != kNoNodeRow ? pattern_verdict(r) : 0;
          if (verdict < 0) continue;
          if (verdict == 0 && !filter->passes(node, rows != nullptr ? rows->at(node) : NodeRow{})) continue;
        }
        block.push_back(node);
      }
      if (where_batches->keep(block, kept)) {
        out.nodes.insert(out.nodes.end(), kept.begin(), kept.end());
        continue;
      }
      // The nodes one by one: the first failure ends the chunk.
      for (const NodeIdx node : block) {
        row.nodes[0].second = node;
        Result<Tri> t = evaluate_predicate(ctx, *where, row);
        if (!t.ok()) {
          out.error = std::move(t).error();
          return out;
        }
        if (*t == Tri::True) out.nodes.push_back(node);
      }
    }
    return out;
  }
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (i % kAggregateCheckEvery == 0) TESSEL_TRY(check_deadline_and_cancel(ctx));
    const NodeIdx node = nodes[i];
    const std::uint32_t r = rows != nullptr ? rows->plain_row(node) : kNoNodeRow;
    if (filter) {
      const int verdict = pattern_by_rows && r != kNoNodeRow ? pattern_verdict(r) : 0;
      if (verdict < 0) continue;
      if (verdict == 0 && !filter->passes(node, rows != nullptr ? rows->at(node) : NodeRow{})) continue;
    }
    if (where != nullptr) {
      const int verdict = where_by_rows && r != kNoNodeRow ? where_verdict(r) : 0;
      if (verdict < 0) continue;
      if (verdict == 0) {
        eval.place(node, rows != nullptr ? rows->at(node) : NodeRow{});
        row.nodes[0].second = node;
        Result<Tri> t = where_cannot_fail ? eval.test(*where, row) : evaluate_predicate(ctx, *where, row);
        if (!t.ok()) {
          out.error = std::move(t).error();
          return out;
        }
        if (*t != Tri::True) continue;
      }
    }
    out.nodes.push_back(node);
  }
  return out;
}

}  // namespace
}  // namespace fused_scan

Result<std::vector<NodeIdx>> collect_node_pattern_candidates(const ExecutionContext& ctx, const NodePattern& pattern) {
  using namespace fused_scan;  // NOLINT(google-build-using-namespace): the operators' own helpers
  const DirGraph* g = dir_graph_of(ctx);
  TESSEL_CHECK(g != nullptr, "a node scan needs a graph-backed reader");
  PatternMatcher m = new_pattern_matcher(ctx, *g, std::nullopt);
  Pattern single;
  single.elements.emplace_back(pattern);
  if (pattern_has_row_dependent_tests(single)) {
    Pattern resolved = TESSEL_TRY(resolve_pattern_for_row(ctx, BindingRow{}, single));
    return scan_nodes(m, *resolved.elements[0].node(), false, kNoScanLimit);
  }
  return scan_nodes(m, pattern, false, kNoScanLimit);
}

Result<std::optional<std::vector<BindingRow>>> scan_node_pattern_rows(const ExecutionContext& ctx,
                                                                      const NodePattern& pattern,
                                                                      const Predicate* where) {
  using namespace fused_scan;  // NOLINT(google-build-using-namespace): the operators' own helpers
  using Out = std::optional<std::vector<BindingRow>>;
  const DirGraphReader* reader = reader_of(ctx);
  if (reader == nullptr || !pattern.variable) return Out();
  const ScanCandidates cands = TESSEL_TRY(scan_candidates(ctx, pattern));
  const std::span<const NodeIdx> candidates = cands.nodes();
  // Every candidate that passes the pattern is a match: past the work
  // budget or the ceiling the matcher's route gives the refusal.
  const std::optional<std::uint64_t> budget = ctx.budget->max_work_units;
  if (budget ? candidates.size() > *budget : candidates.size() > kSafetyCeilingRows) return Out();
  const std::string& node_var = *pattern.variable;
  const std::shared_ptr<const NodeRowMap> rows = TESSEL_TRY(scan_row_map(ctx, *reader, pattern, candidates.size()));
  std::vector<ScanKeptNodes> parts;
  if (ctx.parallel && candidates.size() >= kParallelScanNodes) {
    const std::vector<std::span<const NodeIdx>> chunks = scan_chunks(candidates);
    QueryDeadline deadline{ctx.deadline, ctx.cancel_flag.get()};
    ParallelFailure failure(deadline);
    parts = TESSEL_TRY(parallel_try_map(chunks, failure, [&](const std::span<const NodeIdx>& c) {
      return keep_scanned_nodes(ctx, cands, rows, node_var, where, c);
    }));
  } else {
    parts.push_back(TESSEL_TRY(keep_scanned_nodes(ctx, cands, rows, node_var, where, candidates)));
  }
  std::size_t kept = 0;
  for (ScanKeptNodes& part : parts) {
    if (part.error) return std::move(*part.error);
    kept += part.nodes.size();
  }
  TESSEL_TRY(check_row_budget(*ctx.budget, 0, kept, "MATCH"));
  std::vector<BindingRow> out;
  out.reserve(kept);
  for (const ScanKeptNodes& part : parts)
    for (const NodeIdx node : part.nodes) out.emplace_back().nodes.emplace_back(node_var, node);
  return Out(std::move(out));
}

}  // namespace tessel::cypher::exec
