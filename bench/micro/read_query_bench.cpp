// Read statements end to end (parse, plan, execute) over a generated graph of
// 1M Person nodes and 10M KNOWS relationships (10 out of every node, to
// pseudo-random targets), built once through the engine's node writes and its
// relationship batch loader.
//
// Run once with TESSEL_QUERY_THREADS=1 and once with the machine's core count:
// the worker pool reads its size when it starts.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <memory>

#include "graph/dir_graph/node_write.h"
#include "graph/languages/cypher/executor/pipeline/dir_graph_view.h"
#include "graph/languages/cypher/executor/pipeline/query_entry.h"
#include "graph/mutation/connection_batch.h"

namespace {

using namespace tessel;
using namespace tessel::mutation;
using cypher::exec::DirGraphQuery;
using cypher::exec::QueryOptions;

constexpr std::uint32_t kNodes = 1'000'000;
constexpr std::uint32_t kDegree = 10;
constexpr std::int64_t kStarts = 1000;

std::uint64_t mix(std::uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  return x ^ (x >> 33);
}

Result<std::unique_ptr<DirGraph>> generate() {
  auto g = std::make_unique<DirGraph>(DirGraph::create());
  const auto t0 = std::chrono::steady_clock::now();
  for (std::uint32_t i = 0; i < kNodes; ++i) {
    NodeProperties props{{"age", Value(static_cast<std::int64_t>(mix(i) % 90))},
                         {"score", Value(static_cast<double>(mix(i + 7) % 1'000'000) / 1000.0)}};
    TESSEL_TRY(write_node_row(*g, Value(static_cast<std::int64_t>(i)), Value("p"), "Person", std::move(props)));
  }
  const auto t1 = std::chrono::steady_clock::now();
  ConnectionBatch batch = new_connection_batch(std::uint64_t{kNodes} * kDegree);
  configure_connection_batch(batch, ConflictHandling::Skip, true);
  for (std::uint32_t i = 0; i < kNodes; ++i)
    for (std::uint32_t k = 0; k < kDegree; ++k) {
      auto target = static_cast<std::uint32_t>(mix((std::uint64_t{i} << 4) | k) % kNodes);
      TESSEL_TRY(push_connection_row(batch, *g, "KNOWS", i, target, {}));
    }
  TESSEL_TRY(finish_connection_batch(std::move(batch), *g, "KNOWS"));
  const auto t2 = std::chrono::steady_clock::now();
  std::fprintf(stderr, "generated %u nodes in %.1f s and %u relationships in %.1f s\n", kNodes,
               std::chrono::duration<double>(t1 - t0).count(), kNodes * kDegree,
               std::chrono::duration<double>(t2 - t1).count());
  return g;
}

const DirGraph& graph() {
  static std::unique_ptr<DirGraph> g = [] {
    auto made = generate();
    if (!made.ok()) {
      std::fprintf(stderr, "graph generation failed: %s\n", made.error().to_string().c_str());
      std::abort();
    }
    return std::move(made).value();
  }();
  return *g;
}

void run_statement(benchmark::State& state, const char* text) {
  const DirGraph& g = graph();
  DirGraphQuery views(g);
  QueryOptions options;
  options.parallel = true;
  options.streaming = false;
  options.max_work_units = std::uint64_t{1} << 40;
  ValueList starts;
  for (std::int64_t i = 0; i < kStarts; ++i) starts.emplace_back(static_cast<std::int64_t>(mix(i) % kNodes));
  options.params = {{"starts", Value(std::move(starts))}};
  std::size_t rows = 0;
  for (auto _ : state) {
    auto result = cypher::exec::execute_read(views.query(), text, options);
    if (!result.ok()) {
      state.SkipWithError(result.error().to_string().c_str());
      return;
    }
    rows = result->rows.size();
    benchmark::DoNotOptimize(result->rows.data());
  }
  state.counters["rows"] = static_cast<double>(rows);
}

void BM_FilteredScanAggregate(benchmark::State& state) {
  run_statement(state,
                "MATCH (n:Person) WHERE n.age > 30 RETURN n.age % 10 AS k, count(*) AS c, avg(n.score) AS s "
                "ORDER BY k");
}
void BM_OneHopCount(benchmark::State& state) {
  run_statement(state, "UNWIND $starts AS i MATCH (a:Person {id: i})-[:KNOWS]->(b) RETURN count(*) AS c");
}
void BM_TwoHopCount(benchmark::State& state) {
  run_statement(state, "UNWIND $starts AS i MATCH (a:Person {id: i})-[:KNOWS]->()-[:KNOWS]->(c) RETURN count(*) AS c");
}
void BM_OrderByLimit(benchmark::State& state) {
  run_statement(state, "MATCH (n:Person) RETURN n.id AS id, n.score AS s ORDER BY s DESC LIMIT 10");
}

BENCHMARK(BM_FilteredScanAggregate)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OneHopCount)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TwoHopCount)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OrderByLimit)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
