// Parse + plan of typical queries: cold (no cache helps), through the parse
// cache only, and through the plan cache. Compare the ratios within one run.
// The write query (index 5) never takes a plan from the plan cache, which
// keeps plans of read-only queries only.
#include <benchmark/benchmark.h>

#include <array>
#include <string_view>

#include "graph/languages/cypher/parser/parser.h"
#include "graph/languages/cypher/planner/prepare.h"
#include "graph/languages/cypher/planner/query_warnings.h"

namespace {

using namespace tessel::cypher;

// Times how long a query takes to get ready, without running any. The benchmark argument picks the
// text, and graph() supplies a schema without data for the planner. The prepare benchmarks differ
// in which caches they pass and how long these live: a cache made inside the loop starts empty
// each time, one made before it is filled by the first iteration and serves the later ones.
constexpr std::array<std::string_view, 7> kQueries = {
    "MATCH (n:Person) WHERE n.age > 30 RETURN n.name, n.age ORDER BY n.age DESC LIMIT 10",
    "MATCH (a:Person)-[:KNOWS]->(b:Person)-[:WORKS_AT]->(c:Company) WHERE c.name = 'Acme' "
    "RETURN a.name AS who, count(b) AS friends",
    "MATCH (p:Person) OPTIONAL MATCH (p)-[r:WORKS_AT]->(c) WITH p, count(r) AS jobs WHERE jobs > 1 "
    "RETURN p.name, jobs UNION MATCH (c:Company) RETURN c.name, 0",
    "MATCH (n:Person {name: 'Ann'}) CALL (n) { MATCH (n)-[:KNOWS*1..3]->(m) RETURN collect(m.name) AS names } "
    "RETURN n.name, names",
    "MATCH (n:Person) WHERE n.name STARTS WITH 'A' AND EXISTS { MATCH (n)-[:KNOWS]->(:Person {age: 30}) } "
    "RETURN n.name AS name ORDER BY name SKIP 5 LIMIT 20",
    "UNWIND range(1, 100) AS i MERGE (p:Person {name: 'p' + toString(i)}) ON CREATE SET p.age = i "
    "WITH p MATCH (c:Company {name: 'Acme'}) CREATE (p)-[:WORKS_AT {since: 2020}]->(c)",
    "CALL pagerank({damping_factor: 0.85}) YIELD * RETURN node, score ORDER BY score DESC LIMIT 5",
};

StaticGraphView& graph() {
  // Allocated once and never deleted, so it stays valid until the process ends and no destructor
  // runs at exit.
  static StaticGraphView* g = [] {
    auto* v = new StaticGraphView();
    v->node_types["Person"].properties = {"name", "age"};
    v->node_types["Company"].properties = {"name"};
    // Each pair is source type, then target type, and matches the direction of the arrows in the
    // queries above.
    v->rel_types["KNOWS"].endpoints = {{"Person", "Person"}};
    v->rel_types["WORKS_AT"].endpoints = {{"Person", "Company"}};
    return v;
  }();
  return *g;
}

// No cache and no planner take part, so this is the parsing share to hold against the cold prepare
// times.
void BM_ParseOnly(benchmark::State& state) {
  const std::string_view text = kQueries[static_cast<std::size_t>(state.range(0))];
  for (auto _ : state) {
    auto q = parse_query(text);
    benchmark::DoNotOptimize(q);
  }
}
// DenseRange includes its upper end, so size() - 1, here 6, is the last query.
BENCHMARK(BM_ParseOnly)->DenseRange(0, kQueries.size() - 1);

void BM_PrepareCold(benchmark::State& state) {
  // Keeps planner warnings from being printed while the object lives, so output does not enter the
  // timing.
  ScopedWarningPrinting quiet(false);
  const std::string_view text = kQueries[static_cast<std::size_t>(state.range(0))];
  for (auto _ : state) {
    // A new cache per iteration means the text is never found in it. Making and destroying it is
    // timed as well.
    ParseCache fresh;
    PlannerServices services;
    // services holds only a pointer, so the cache must outlive the prepare call.
    services.parse_cache = &fresh;
    auto r = prepare_query(graph(), text, PrepareOptions{}, false, false, services);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_PrepareCold)->DenseRange(0, kQueries.size() - 1);

void BM_PrepareThroughParseCache(benchmark::State& state) {
  ScopedWarningPrinting quiet(false);
  const std::string_view text = kQueries[static_cast<std::size_t>(state.range(0))];
  // Outside the loop: the first iteration parses and fills it, later ones find the same text. No
  // plan cache is set, so planning is repeated every time.
  ParseCache cache;
  PlannerServices services;
  services.parse_cache = &cache;
  for (auto _ : state) {
    auto r = prepare_query(graph(), text, PrepareOptions{}, false, false, services);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_PrepareThroughParseCache)->DenseRange(0, kQueries.size() - 1);

void BM_PrepareThroughPlanCache(benchmark::State& state) {
  ScopedWarningPrinting quiet(false);
  const std::string_view text = kQueries[static_cast<std::size_t>(state.range(0))];
  ParseCache parse_cache;
  PlanCache plan_cache;
  PlannerServices services;
  // Both caches are set, so a query whose plan is not kept, such as index 5, can still reuse its
  // parse while it is planned again.
  services.parse_cache = &parse_cache;
  services.plan_cache = &plan_cache;
  for (auto _ : state) {
    // The graph, text and options stay the same, so every iteration after the first asks for the
    // same plan.
    auto r = prepare_query_cached(graph(), text, PrepareOptions{}, false, services);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_PrepareThroughPlanCache)->DenseRange(0, kQueries.size() - 1);

}  // namespace
