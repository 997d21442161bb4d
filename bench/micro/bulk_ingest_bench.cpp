// Bulk batch ingest: nodes through MutationBatch (flushed every 1000 rows)
// and relationships of one type through ConnectionBatch, into an in-memory
// graph. Items per second are nodes or relationships written.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "graph/mutation/connection_batch.h"
#include "graph/mutation/mutation_batch.h"

namespace {

using namespace tessel;
using namespace tessel::mutation;

// Times bulk writes into a new graph for each iteration. ingest_nodes pushes generated rows
// through a node batch and finishes it; the relationship benchmark calls it untimed to seed the
// nodes, then connects them by index through a connection batch. Building and freeing the graph
// happen with the timer paused, and errors travel up as Result values until the benchmark reports
// them.
mutation::NodeRow person(std::int64_t i) {
  return NodeRow{"Person",
                 {{"age", Value(i % 90)},
                  {"name", Value(i % 7 == 0 ? std::string("someone") : std::string("else"))},
                  {"score", Value(static_cast<double>(i) * 0.5)}},
                 Value(i),
                 Value("p")};
}

Result<void> ingest_nodes(DirGraph& g, std::int64_t count) {
  MutationBatch batch = new_mutation_batch(static_cast<std::uint64_t>(count));
  for (std::int64_t i = 0; i < count; ++i) TESSEL_TRY(batch_push_row(batch, person(i), g));
  // Finishing takes the batch by move, so it comes after the last push and ends the batch's use.
  TESSEL_TRY(finish_mutation_batch(std::move(batch), g));
  return ok();
}

void BM_BulkIngestNodes(benchmark::State& state) {
  const std::int64_t count = state.range(0);
  for (auto _ : state) {
    state.PauseTiming();
    auto g = std::make_unique<DirGraph>(DirGraph::create());
    state.ResumeTiming();
    if (Result<void> r = ingest_nodes(*g, count); !r.ok()) state.SkipWithError(r.error().to_string().c_str());
    state.PauseTiming();
    // Freed while the timer is paused, so that tearing down a large graph is not charged to
    // ingest.
    g.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * count);
}
// The count is fixed at three because each iteration builds a whole graph.
BENCHMARK(BM_BulkIngestNodes)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->Iterations(3);

// Relationships between existing nodes: `fresh` loads a type that holds none
// yet; otherwise every row meets an existing relationship under "update".
void BM_BulkIngestRelationships(benchmark::State& state) {
  const std::int64_t count = state.range(0);
  const bool fresh = state.range(1) != 0;
  constexpr std::int64_t kNodes = 100'000;
  // Serves both as untimed seeding and as the timed pass. It generates the same pairs each time,
  // which is why a second pass meets only existing relationships.
  auto run = [&](DirGraph& g) -> Result<void> {
    ConnectionBatch batch = new_connection_batch(static_cast<std::uint64_t>(count));
    configure_connection_batch(batch, ConflictHandling::Update, fresh);
    for (std::int64_t i = 0; i < count; ++i) {
      // Rows name their ends by node index, so the kNodes seeded nodes must be there first.
      const auto source = static_cast<storage::NodeIndex>(i % kNodes);
      // Adding i / kNodes moves the target by one on each pass over the sources, so no pair
      // repeats within a run: row 0 links 0 to 0 and row 100,000 links 0 to 1. A million rows give
      // each source ten targets. The product passes 32 bits, hence the 64-bit i.
      const auto target = static_cast<storage::NodeIndex>((i * 7919 + i / kNodes) % kNodes);
      TESSEL_TRY(push_connection_row(batch, g, "KNOWS", source, target, {{"weight", Value(i % 13)}}));
    }
    TESSEL_TRY(finish_connection_batch(std::move(batch), g, "KNOWS"));
    return ok();
  };
  for (auto _ : state) {
    state.PauseTiming();
    auto g = std::make_unique<DirGraph>(DirGraph::create());
    Result<void> seeded = ingest_nodes(*g, kNodes);
    // With fresh set this step is left out, so KNOWS holds nothing when the timed run tells the
    // batch so.
    if (seeded.ok() && !fresh) seeded = run(*g);
    if (!seeded.ok()) {
      state.SkipWithError(seeded.error().to_string().c_str());
      break;
    }
    state.ResumeTiming();
    if (Result<void> r = run(*g); !r.ok()) state.SkipWithError(r.error().to_string().c_str());
    state.PauseTiming();
    g.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_BulkIngestRelationships)
    ->Args({1'000'000, 1})
    ->Args({1'000'000, 0})
    ->ArgNames({"rows", "fresh"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace
