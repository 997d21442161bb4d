// What the fused node-scan operators share: their thresholds and check
// intervals, the cut of a candidate list into the chunks of a parallel scan,
// the scanned pattern's candidates and the store rows of its type.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "datatypes/result.h"
#include "graph/languages/cypher/executor/execution_context.h"
#include "graph/languages/cypher/executor/execution_support.h"
#include "graph/languages/cypher/executor/match/column_reads.h"
#include "graph/languages/cypher/executor/match/dir_graph_reader.h"
#include "graph/languages/cypher/executor/match/fused_node_scan.h"
#include "graph/languages/cypher/executor/match/node_rows.h"
#include "graph/languages/cypher/executor/match/node_scan.h"
#include "graph/languages/cypher/executor/match/pattern_matcher.h"
#include "graph/languages/cypher/parser/clause.h"
#include "graph/parallel/query_pool.h"
#include "platform/fast_routes.h"

namespace tessel::cypher::exec::fused_scan {

using E = Expression;

// Scans from this many candidates on run in chunks on the query worker pool.
inline constexpr std::size_t kParallelScanNodes = 5000;
// An aggregate scan whose every expression and WHERE compiled completely
// runs in chunks from this many candidates on.
inline constexpr std::size_t kParallelCompiledScanNodes = 20000;
inline constexpr std::uint64_t kAggregateCheckEvery = 4096;
inline constexpr std::uint64_t kTopKCheckEvery = 10000;

inline Result<void> check_deadline_and_cancel(const ExecutionContext& ctx) { return check_deadline(ctx); }

using KeptRows = std::vector<std::pair<std::vector<Value>, std::uint64_t>>;

// Whether a fused node-scan aggregate over `candidates` nodes runs in chunks
// on the query pool: only when the query allows parallel work, the graph is
// neither on disk storage nor spatially configured (the rule that also
// keeps its expressions whole, scan_lowering_enabled), and the candidates
// reach the threshold: 20000 when the WHERE, every key and every argument
// compiled completely, else 5000.
inline bool aggregate_runs_in_parallel(bool parallel_allowed, bool lowering_enabled, std::size_t candidates,
                                       bool compiled) {
  if (!parallel_allowed || !lowering_enabled) return false;
  return candidates >= (compiled ? kParallelCompiledScanNodes : kParallelScanNodes);
}

// The chunk length of a parallel aggregate scan: about four chunks per
// worker, ceil(candidates / (4 x workers)), at least one node.
inline std::size_t aggregate_chunk_size(std::size_t candidates, std::size_t workers) {
  const std::size_t parts = 4 * std::max<std::size_t>(1, workers);
  return std::max<std::size_t>(1, (candidates + parts - 1) / parts);
}

// The candidates cut into consecutive chunks of `chunk` nodes, in order.
inline std::vector<std::span<const NodeIdx>> chunks_of(std::span<const NodeIdx> candidates, std::size_t chunk) {
  std::vector<std::span<const NodeIdx>> chunks;
  for (std::size_t from = 0; from < candidates.size(); from += chunk)
    chunks.push_back(candidates.subspan(from, std::min(chunk, candidates.size() - from)));
  return chunks;
}

// The candidates of a parallel row scan cut into chunks the pool takes in
// order: about four per worker, ceil(candidates / (4 x workers)), at least
// one node each.
inline std::vector<std::span<const NodeIdx>> scan_chunks(std::span<const NodeIdx> candidates) {
  return chunks_of(candidates, aggregate_chunk_size(candidates.size(), current_worker_count()));
}

inline std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

inline const DirGraphReader* reader_of(const ExecutionContext& ctx) {
  return dynamic_cast<const DirGraphReader*>(ctx.graph);
}

// The store rows of the scanned type's nodes, when the scan is long enough
// and the graph keeps them (null otherwise: every node reads its record).
inline Result<std::shared_ptr<const NodeRowMap>> scan_row_map(const ExecutionContext& ctx, const DirGraphReader& reader,
                                                              const NodePattern& pattern, std::size_t candidates) {
  if (!pattern.node_type || pattern.alt_labels) return std::shared_ptr<const NodeRowMap>();
  return node_rows_for_scan(ctx, reader.dir_graph(), *pattern.node_type, candidates);
}

inline const NodePattern* first_node(const std::vector<Pattern>& patterns) {
  if (patterns.empty() || patterns[0].elements.empty()) return nullptr;
  return patterns[0].elements[0].node();
}

inline Value value_of_raw(const RawCell& cell) {
  switch (cell.kind) {
    case RawCell::Kind::Int: return Value(cell.i);
    case RawCell::Kind::UniqueId: return Value(UniqueId{static_cast<std::uint32_t>(cell.i)});
    case RawCell::Kind::Float: return Value(cell.f);
    case RawCell::Kind::Text: return Value(std::string(cell.text));
    case RawCell::Kind::None: break;
  }
  return Value();
}

// The candidates of the scanned pattern. When `untested` is set, the nodes
// are its type's bucket and each must still pass the pattern's property
// tests (a NodePatternFilter per chunk): the one walk over the nodes then
// tests and reads them together.
struct ScanCandidates {
  std::vector<NodeIdx> owned;
  std::optional<std::span<const NodeIdx>> borrowed;  // a type bucket, valid while the graph is read
  std::optional<PatternMatcher> matcher;
  const NodePattern* untested = nullptr;

  std::span<const NodeIdx> nodes() const { return borrowed ? *borrowed : std::span<const NodeIdx>(owned); }
  std::optional<NodePatternFilter> filter() const {
    if (untested == nullptr) return std::nullopt;
    return NodePatternFilter(*matcher, *untested, false);
  }
};

inline Result<ScanCandidates> scan_candidates(const ExecutionContext& ctx, const NodePattern& pattern) {
  ScanCandidates out;
  Pattern single;
  single.elements.emplace_back(pattern);
  if (pattern_has_row_dependent_tests(single)) {
    out.owned = TESSEL_TRY(collect_node_pattern_candidates(ctx, pattern));
    return out;
  }
  const DirGraph* g = dir_graph_of(ctx);
  TESSEL_CHECK(g != nullptr, "a node scan needs a graph-backed reader");
  out.matcher.emplace(new_pattern_matcher(ctx, *g, std::nullopt));
  NodeScanCandidates found = TESSEL_TRY(scan_nodes_tests_deferred(*out.matcher, pattern));
  out.owned = std::move(found.nodes);
  out.borrowed = found.borrowed;
  if (!found.tested) out.untested = &pattern;
  return out;
}

// Counts the column routes of a scan's tests decided from the cells by row.
inline void count_row_tests(std::size_t integer_tests, std::size_t text_tests) {
  if (integer_tests != 0) fast_routes::taken(fast_routes::Route::ColumnNumericTests);
  if (text_tests != 0) fast_routes::taken(fast_routes::Route::ColumnTextTests);
}

}  // namespace tessel::cypher::exec::fused_scan
