// Read statements end to end (parse, plan, execute) over a generated graph of
// 1M Person nodes and 10M KNOWS relationships (10 out of every node, targets
// leaning towards low ids like the social graph of bench/run.py), built once
// through the engine's node writes and its relationship batch loader.
// TESSEL_BENCH_NODES sets another node count (100000 gives the "small" graph);
// TESSEL_BENCH_DISABLE_PASSES names optimizer passes to switch off.
//
// Run once with TESSEL_QUERY_THREADS=1 and once with the machine's core count:
// the worker pool reads its size when it starts.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <set>
#include <string>

#include "graph/dir_graph/node_write.h"
#include "graph/languages/cypher/executor/pipeline/dir_graph_view.h"
#include "graph/languages/cypher/executor/pipeline/query_entry.h"
#include "graph/mutation/connection_batch.h"

namespace {

using namespace tessel;
using namespace tessel::mutation;
using cypher::exec::DirGraphQuery;
using cypher::exec::QueryOptions;

// The environment is read once and the count then stays fixed, because the generator and the drawn
// start ids must agree on it. An unset variable, text that strtol cannot read, zero and negative
// numbers all end up at 1,000,000.
std::uint32_t node_count() {
  static const std::uint32_t n = [] {
    const char* text = std::getenv("TESSEL_BENCH_NODES");
    const long v = text ? std::strtol(text, nullptr, 10) : 0;
    return v > 0 ? static_cast<std::uint32_t>(v) : 1'000'000u;
  }();
  return n;
}

constexpr const char* kCities[] = {
    "Amsterdam", "Athens",      "Barcelona",  "Berlin", "Bogota",    "Boston",    "Brussels", "Budapest",
    "Cairo",     "Chicago",     "Copenhagen", "Delhi",  "Dublin",    "Edinburgh", "Helsinki", "Istanbul",
    "Jakarta",   "Kyoto",       "Lagos",      "Lima",   "Lisbon",    "London",    "Madrid",   "Manila",
    "Melbourne", "Mexico City", "Montreal",   "Mumbai", "Nairobi",   "Osaka",     "Oslo",     "Paris",
    "Prague",    "Rome",        "Santiago",   "Seoul",  "Stockholm", "Sydney",    "Toronto",  "Vienna"};
constexpr std::uint32_t kDegree = 10;
constexpr std::int64_t kStarts = 1000;

// Stateless mixing by shifts and multiplications, so the same input gives the same data on every
// run without a seed to carry around. Zero maps to zero: person 0 has age 0.
std::uint64_t mix(std::uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  return x ^ (x >> 33);
}

// Nodes are written before relationships, and the loop number serves both as a person's id and as
// the endpoint handed to the batch. The first failing write ends generation, and its error reaches
// graph().
Result<std::unique_ptr<DirGraph>> generate() {
  const std::uint32_t kNodes = node_count();
  auto g = std::make_unique<DirGraph>(DirGraph::create());
  const auto t0 = std::chrono::steady_clock::now();
  for (std::uint32_t i = 0; i < kNodes; ++i) {
    // Ages fall in 0 to 89 and scores in 0 to 999.999. The offsets 7 and 13 give one person's age,
    // score and city different hash inputs.
    NodeProperties props{{"age", Value(static_cast<std::int64_t>(mix(i) % 90))},
                         {"score", Value(static_cast<double>(mix(i + 7) % 1'000'000) / 1000.0)},
                         {"name", Value("person" + std::to_string(i))},
                         {"city", Value(kCities[mix(i + 13) % std::size(kCities)])}};
    TESSEL_TRY(write_node_row(*g, Value(static_cast<std::int64_t>(i)), Value("p"), "Person", std::move(props)));
  }
  const auto t1 = std::chrono::steady_clock::now();
  // Widened before multiplying so that the row count is computed in 64 bits.
  ConnectionBatch batch = new_connection_batch(std::uint64_t{kNodes} * kDegree);
  // The ten draws of a person are independent, so a target can come up twice, and a person can
  // also draw itself.
  configure_connection_batch(batch, ConflictHandling::Skip, true);
  // The hash key (i << 4) | k is unique per draw as long as kDegree stays at 16 or below. Its top
  // 53 bits become r in [0, 1), and squaring favours low ids: with 1,000,000 nodes, r = 0.5 gives
  // target 250,000, so about half the targets lie in the first quarter. The min keeps the target a
  // valid node number.
  for (std::uint32_t i = 0; i < kNodes; ++i)
    for (std::uint32_t k = 0; k < kDegree; ++k) {
      // Targets lean towards low ids: a few people are known by many.
      const double r = static_cast<double>(mix((std::uint64_t{i} << 4) | k) >> 11) / 9007199254740992.0;
      auto target = std::min(static_cast<std::uint32_t>(kNodes * r * r), kNodes - 1);
      TESSEL_TRY(push_connection_row(batch, *g, "KNOWS", i, target, {}));
    }
  TESSEL_TRY(finish_connection_batch(std::move(batch), *g, "KNOWS"));
  // The type table a loader keeps: KNOWS runs from Person to Person.
  TESSEL_TRY(upsert_connection_type_metadata(*g, "KNOWS", "Person", "Person", {}));
  const auto t2 = std::chrono::steady_clock::now();
  std::fprintf(stderr, "generated %u nodes in %.1f s and %u relationships in %.1f s\n", kNodes,
               std::chrono::duration<double>(t1 - t0).count(), kNodes * kDegree,
               std::chrono::duration<double>(t2 - t1).count());
  return g;
}

// Built on the first call and shared by all benchmarks of the process. A failed build aborts,
// since no statement could be measured without the graph.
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

// Everything before the loop, including the first build of the graph, stays out of the measured
// time. Each iteration hands over the statement text again.
void run_statement(benchmark::State& state, const char* text) {
  const DirGraph& g = graph();
  DirGraphQuery views(g);
  QueryOptions options;
  options.parallel = true;
  options.streaming = false;
  // The shift needs the 64-bit operand; a plain int could not hold 2^40.
  options.max_work_units = std::uint64_t{1} << 40;
  // TESSEL_BENCH_DISABLE_PASSES: optimizer passes to switch off, comma separated.
  if (const char* off = std::getenv("TESSEL_BENCH_DISABLE_PASSES")) {
    std::set<std::string> names;
    // Hides the parameter of the same name inside this block only; the execute_read call below
    // still gets the statement.
    std::string text(off);
    // Clamping the search result to the size turns "no more commas" into a last piece that ends
    // the loop. "a,,b" yields "a" at 0, skips the empty piece at 2, takes "b" at 3, and stops with
    // from = 5.
    for (std::size_t from = 0; from <= text.size();) {
      const std::size_t comma = std::min(text.find(',', from), text.size());
      if (comma > from) names.insert(text.substr(from, comma - from));
      from = comma + 1;
    }
    options.disabled_passes = std::move(names);
  }
  ValueList starts;
  // The same 1,000 ids for every statement, each below the node count; an id may be drawn more
  // than once.
  for (std::int64_t i = 0; i < kStarts; ++i) starts.emplace_back(static_cast<std::int64_t>(mix(i) % node_count()));
  options.params = {{"starts", Value(std::move(starts))}};
  std::size_t rows = 0;
  for (auto _ : state) {
    auto result = cypher::exec::execute_read(views.query(), text, options);
    // After SkipWithError the loop must be left by hand, and the rows counter is then not
    // reported.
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
  // 59 of the 90 possible ages pass the filter, and they fall into ten groups.
  run_statement(state,
                "MATCH (n:Person) WHERE n.age > 30 RETURN n.age % 10 AS k, count(*) AS c, avg(n.score) AS s "
                "ORDER BY k");
}
void BM_OneHopCount(benchmark::State& state) {
  run_statement(state, "UNWIND $starts AS i MATCH (a:Person {id: i})-[:KNOWS]->(b) RETURN count(*) AS c");
}
void BM_TwoHopCount(benchmark::State& state) {
  // With at most ten relationships out of a node, 1,000 starts reach at most 10,000 first-hop and
  // 100,000 second-hop paths.
  run_statement(state, "UNWIND $starts AS i MATCH (a:Person {id: i})-[:KNOWS]->()-[:KNOWS]->(c) RETURN count(*) AS c");
}
void BM_OrderByLimit(benchmark::State& state) {
  run_statement(state, "MATCH (n:Person) RETURN n.id AS id, n.score AS s ORDER BY s DESC LIMIT 10");
}

// The statements of bench/run.py, word for word.
void BM_PeerFilteredAggregateByCity(benchmark::State& state) {
  // Grouping is by the city string, with at most 40 groups.
  run_statement(state, "MATCH (p:Person) WHERE p.age > 30 RETURN p.city, count(*), avg(p.age)");
}
void BM_PeerOneHop(benchmark::State& state) {
  run_statement(state, "UNWIND $starts AS i MATCH (p:Person {id: i})-[:KNOWS]->(q:Person) RETURN count(q)");
}
void BM_PeerTwoHop(benchmark::State& state) {
  // The WITH removes duplicate endpoints per start before summing, work that BM_TwoHopCount does
  // not ask for. A start drawn twice falls into one group here.
  run_statement(state,
                "UNWIND $starts AS i MATCH (p:Person {id: i})-[:KNOWS]->(:Person)-[:KNOWS]->(q:Person) "
                "WITH p, count(DISTINCT q) AS c RETURN sum(c)");
}
void BM_PeerOrderByLimit(benchmark::State& state) {
  // About one person in 90 shares the top age, so the id key decides which ten rows come out.
  run_statement(state, "MATCH (p:Person) RETURN p.id, p.age ORDER BY p.age DESC, p.id ASC LIMIT 10");
}

// Wall-clock time is used because the main thread's CPU time would miss work done on pool threads.
BENCHMARK(BM_PeerFilteredAggregateByCity)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PeerOneHop)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PeerTwoHop)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PeerOrderByLimit)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FilteredScanAggregate)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OneHopCount)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TwoHopCount)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OrderByLimit)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
