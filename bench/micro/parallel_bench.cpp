// Cost of the query worker pool: the hand-over of one job, and parallel map
// and node scan against the same work done serially on one thread. Compare
// the ratios of each pair, not absolute times.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <numeric>
#include <vector>

#include "datatypes/result.h"
#include "graph/parallel/deadline_node_scan.h"
#include "graph/parallel/parallel_routines.h"

namespace {

// Sets the query worker pool against plain loops. BM_PoolHandOver runs a job with next to no work
// to show the fixed cost, and the map and node-scan pairs give both sides equal input and the same
// arithmetic per item. Every benchmark is measured in wall time, because work done on other
// threads would not show in the calling thread's CPU time.
template <class T>
using Result = tessel::Result<T>;
using tessel::NodeIndex;

// A few hundred nanoseconds of arithmetic per item, like evaluating a small
// expression against a row.
std::uint64_t mix(std::uint64_t x) {
  // Each round needs the result of the one before, so the rounds cannot be run side by side.
  // Overflow simply wraps, as the type is unsigned.
  for (int round = 0; round < 64; ++round) x = x * 6364136223846793005ULL + 1442695040888963407ULL;
  return x;
}

std::vector<std::uint64_t> items(std::size_t n) {
  std::vector<std::uint64_t> out(n);
  std::iota(out.begin(), out.end(), 0);
  return out;
}

void BM_PoolHandOver(benchmark::State& state) {
  for (auto _ : state) {
    int r = tessel::run_in_query_pool([] { return 1; });
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_PoolHandOver)->UseRealTime();

void BM_MapSerial(benchmark::State& state) {
  std::vector<std::uint64_t> in = items(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    std::vector<std::uint64_t> out;
    // Reserved up front so that no regrowth is timed along with the arithmetic.
    out.reserve(in.size());
    for (std::uint64_t x : in) out.push_back(mix(x));
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_MapSerial)->Arg(4096)->Arg(1 << 20)->UseRealTime();

void BM_MapParallel(benchmark::State& state) {
  std::vector<std::uint64_t> in = items(static_cast<std::size_t>(state.range(0)));
  // An hour ahead, so the deadline is there to be checked but does not cut the work short.
  tessel::QueryDeadline deadline{tessel::QueryDeadline::Clock::now() + std::chrono::hours(1), nullptr};
  for (auto _ : state) {
    // A new one for each map, so no iteration starts with the state of the last.
    tessel::ParallelFailure failure(deadline);
    auto out = tessel::parallel_try_map(in, failure,
                                        [](const std::uint64_t& x) -> Result<std::uint64_t> { return mix(x); });
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_MapParallel)->Arg(4096)->Arg(1 << 20)->UseRealTime();

void node_scan(benchmark::State& state, bool parallel) {
  // The candidates are just 0 to n - 1; no graph stands behind them.
  std::vector<NodeIndex> candidates(static_cast<std::size_t>(state.range(0)));
  std::iota(candidates.begin(), candidates.end(), 0);
  tessel::QueryDeadline deadline{tessel::QueryDeadline::Clock::now() + std::chrono::hours(1), nullptr};
  for (auto _ : state) {
    // The last argument is a factory: calling it returns the node test. The test keeps nodes whose
    // mixed value divides by 3, about a third.
    auto out = tessel::filter_scan_nodes(
        deadline, parallel, candidates, [] { return tessel::NodeScanCost::NoPredicates; },
        [] { return [](NodeIndex n) { return mix(n) % 3 == 0; }; });
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_NodeScanSerial(benchmark::State& state) { node_scan(state, false); }
void BM_NodeScanParallel(benchmark::State& state) { node_scan(state, true); }
// Both scans take the same sizes, 20,000 and 1,048,576, so the results can be paired.
BENCHMARK(BM_NodeScanSerial)->Arg(20000)->Arg(1 << 20)->UseRealTime();
BENCHMARK(BM_NodeScanParallel)->Arg(20000)->Arg(1 << 20)->UseRealTime();

}  // namespace
