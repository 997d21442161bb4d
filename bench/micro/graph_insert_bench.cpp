// Node insertion (write_node_row) and property reads through the backend on a
// 1M-node graph, in memory mode and in mapped mode (the type's columns
// spilled into mapped files before the nodes go in). Compare the two modes'
// ratio, not absolute times.
#include <benchmark/benchmark.h>

#include <memory>
#include <optional>
#include <string>

#include "graph/dir_graph/node_write.h"
#include "graph/storage/mapped/scratch_dir.h"
#include "graph/storage/node_view/node_access.h"

namespace {

using namespace tessel;
using storage::GraphBackend;

constexpr std::uint32_t kNodes = 1'000'000;
const InternedKey kAge = name_key("age");
const InternedKey kPerson = name_key("Person");

struct Graph {
  std::unique_ptr<DirGraph> g;
  std::optional<storage::ScratchDir> dir;
};

Result<void> insert(DirGraph& g, std::uint32_t first, std::uint32_t count) {
  for (std::uint32_t i = first; i < first + count; ++i) {
    NodeProperties props{{"age", Value(static_cast<std::int64_t>(i % 90))},
                         {"name", Value(i % 7 == 0 ? std::string("someone") : std::string("else"))},
                         {"score", Value(i * 0.5)}};
    TESSEL_TRY(write_node_row(g, Value(static_cast<std::int64_t>(i)), Value("n"), "Person", std::move(props)));
  }
  return ok();
}

// Moves the type's columns into mapped files.
void spill(Graph& graph) {
  graph.dir.emplace(storage::ScratchDir::create("tessel_bench_").value());
  auto& store = graph.g->backend.heap_mut().column_stores.at(kPerson);
  (void)storage::column_store_spill(store.make_mut(), graph.dir->path());
}

// One node in; in mapped mode the store is then moved into files, so the
// nodes inserted afterwards land in the heap tail of a mapped store.
Graph start(bool mapped) {
  Graph out{
      std::make_unique<DirGraph>(DirGraph::from_backend(mapped ? GraphBackend::mapped() : GraphBackend::memory())),
      std::nullopt};
  (void)insert(*out.g, 0, 1);
  if (mapped) spill(out);
  return out;
}

// The read fixture: every node written first, then (mapped mode) every row
// moved into files, so that the reads below go to mapped columns.
Graph build(bool mapped) {
  Graph out{
      std::make_unique<DirGraph>(DirGraph::from_backend(mapped ? GraphBackend::mapped() : GraphBackend::memory())),
      std::nullopt};
  (void)insert(*out.g, 0, kNodes);
  if (mapped) spill(out);
  return out;
}

void BM_InsertNodes(benchmark::State& state) {
  bool mapped = state.range(0) != 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto graph = std::make_unique<Graph>(start(mapped));
    state.ResumeTiming();
    auto r = insert(*graph->g, 1, kNodes - 1);
    if (!r.ok()) state.SkipWithError(r.error().to_string().c_str());
    benchmark::DoNotOptimize(graph->g->backend.heap().graph.node_count());
    state.PauseTiming();
    graph.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * (kNodes - 1));
}
BENCHMARK(BM_InsertNodes)->Arg(0)->Arg(1)->ArgNames({"mapped"})->Unit(benchmark::kMillisecond)->Iterations(2);

Graph& fixture(bool mapped) {
  static Graph graphs[2] = {build(false), build(true)};
  return graphs[mapped ? 1 : 0];
}

void BM_ReadPropertyByIndex(benchmark::State& state) {
  const GraphBackend& b = fixture(state.range(0) != 0).g->backend;
  storage::NodeIndex n = 0;
  for (auto _ : state) {
    auto v = storage::node_property_by_index(b, n, kAge);
    benchmark::DoNotOptimize(v);
    n = n + 1 == kNodes ? 0 : n + 1;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReadPropertyByIndex)->Arg(0)->Arg(1)->ArgNames({"mapped"});

void BM_ReadPropertyByName(benchmark::State& state) {
  const GraphBackend& b = fixture(state.range(0) != 0).g->backend;
  storage::NodeIndex n = 0;
  for (auto _ : state) {
    auto view = storage::resolve_node_view(b, n);
    storage::StoreValue v = storage::node_property_by_name(*view, "name");
    benchmark::DoNotOptimize(v);
    n = n + 1 == kNodes ? 0 : n + 1;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReadPropertyByName)->Arg(0)->Arg(1)->ArgNames({"mapped"});

void BM_ReadId(benchmark::State& state) {
  const GraphBackend& b = fixture(state.range(0) != 0).g->backend;
  storage::NodeIndex n = 0;
  for (auto _ : state) {
    auto v = storage::backend_node_id(b, n);
    benchmark::DoNotOptimize(v);
    n = n + 1 == kNodes ? 0 : n + 1;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReadId)->Arg(0)->Arg(1)->ArgNames({"mapped"});

}  // namespace
