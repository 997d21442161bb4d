#include "graph/storage/memory/load_links.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <utility>
#include <vector>

namespace tessel::storage {
namespace {

// Runs each range on the calling thread, last range first.
void last_range_first(std::size_t n, absl::FunctionRef<void(std::size_t, std::size_t)> body) {
  const std::size_t mid = n / 2;
  body(mid, n);
  body(0, mid);
}

// Notes, links and takes the live edges of runs [run_begin[r],
// run_begin[r + 1]) and checks every link and head against the previous
// live edge of each endpoint, found one edge at a time.
void expect_links_of_previous_edges(std::uint32_t nodes, const std::vector<std::pair<NodeIndex, NodeIndex>>& ends,
                                    const std::vector<bool>& live, const std::vector<EdgeIndex>& run_begin) {
  const auto edges = static_cast<std::uint32_t>(ends.size());
  std::vector<std::size_t> run_slots;
  for (std::size_t r = 0; r + 1 < run_begin.size(); ++r) run_slots.push_back(run_begin[r + 1] - run_begin[r]);
  HeapGraph heap;
  heap.begin_linked_load(nodes, edges, last_range_first);
  for (NodeIndex n = 0; n < nodes; ++n) heap.set_loaded_node(n, NodeRecord{});
  LoadLinks links(nodes, run_slots);
  ASSERT_GT(links.buckets(), 4u);
  for (std::size_t r = links.runs(); r-- > 0;)
    for (EdgeIndex e = run_begin[r]; e < run_begin[r + 1]; ++e)
      if (live[e]) links.run(r).note(e, ends[e].first, ends[e].second);
  links.link(heap, last_range_first);

  std::vector<EdgeIndex> last_out(nodes, kNoIndex), last_in(nodes, kNoIndex);
  for (std::size_t r = 0; r < links.runs(); ++r) {
    LoadLinks::Run& run = links.run(r);
    for (EdgeIndex e = run_begin[r]; e < run_begin[r + 1]; ++e) {
      if (!live[e]) continue;
      const auto [s, t] = ends[e];
      EdgeIndex next_out = 0, next_in = 0;
      run.take(e, s, t, next_out, next_in);
      ASSERT_EQ(next_out, last_out[s]) << e;
      ASSERT_EQ(next_in, last_in[t]) << e;
      last_out[s] = e;
      last_in[t] = e;
      heap.place_linked_edge(e, s, t, next_out, next_in, EdgeRecord{});
    }
    EXPECT_FALSE(run.overrun());
  }
  for (EdgeIndex e = 0; e < edges; ++e)
    if (!live[e]) heap.place_vacant_edge(e);
  heap.placed_edges(edges);
  std::vector<NodeIndex> no_vacant_nodes;
  std::vector<EdgeIndex> vacant_edges;
  for (EdgeIndex e = 0; e < edges; ++e)
    if (!live[e]) vacant_edges.push_back(e);
  heap.finish_linked_load(no_vacant_nodes, vacant_edges);
  for (NodeIndex n = 0; n < nodes; ++n) {
    ASSERT_EQ(heap.first_out(n), last_out[n]) << n;
    ASSERT_EQ(heap.first_in(n), last_in[n]) << n;
  }
}

TEST(LoadLinksTest, LinksMatchThePreviousEdgeOfEachEndpoint) {
  // Nodes over many buckets (the last one part full), runs longer than a
  // block and empty runs, vacant slots skipped; sources at random, in
  // order (a node's edges across a run's end), in order within each run
  // (every run over the same nodes), in order until they fall within a
  // run, and one new source per edge (more stretches than a run keeps).
  constexpr std::uint32_t kNodes = 70000, kEdges = 300000;
  const std::vector<EdgeIndex> run_begin = {0, 2000, 2000, 150000, 299999, kEdges};
  auto run_of = [&](EdgeIndex e) {
    return static_cast<std::size_t>(std::upper_bound(run_begin.begin(), run_begin.end(), e) - run_begin.begin() - 1);
  };
  std::mt19937 rng(11);
  const std::vector<std::pair<const char*, std::function<NodeIndex(EdgeIndex)>>> sources = {
      // One node with every edge of a run (one chain over many blocks).
      {"at random", [&](EdgeIndex e) { return e < 2000 ? 3 : static_cast<NodeIndex>(rng() % kNodes); }},
      {"in order", [&](EdgeIndex e) { return static_cast<NodeIndex>(e / 5); }},
      {"in order per run",
       [&](EdgeIndex e) { return static_cast<NodeIndex>((e - run_begin[run_of(e)]) / 3 % kNodes); }},
      {"falling within a run",
       [&](EdgeIndex e) {
         return e < 100000 ? static_cast<NodeIndex>(e / 4) : static_cast<NodeIndex>(rng() % kNodes);
       }},
      {"one per edge", [&](EdgeIndex e) { return static_cast<NodeIndex>(e % kNodes); }},
  };
  for (const auto& [what, source_of] : sources) {
    SCOPED_TRACE(what);
    std::vector<std::pair<NodeIndex, NodeIndex>> ends(kEdges);
    std::vector<bool> live(kEdges);
    for (std::uint32_t e = 0; e < kEdges; ++e) {
      const NodeIndex s = source_of(e);
      ends[e] = {s, e % 89 == 0 ? s : static_cast<NodeIndex>(rng() % kNodes)};
      live[e] = e % 13 != 5;
    }
    expect_links_of_previous_edges(kNodes, ends, live, run_begin);
  }
}

TEST(LoadLinksTest, RunsPastTheirNotesOrRoomReportIt) {
  HeapGraph heap;
  heap.begin_linked_load(10, 0, last_range_first);
  {
    // Taking one edge more than noted.
    LoadLinks links(10, {4});
    for (EdgeIndex e = 0; e < 3; ++e) links.run(0).note(e, 1, 2);
    links.link(heap, last_range_first);
    EdgeIndex next_out = 0, next_in = 0;
    for (EdgeIndex e = 0; e < 3; ++e) links.run(0).take(e, 1, 2, next_out, next_in);
    EXPECT_FALSE(links.run(0).overrun());
    links.run(0).take(3, 1, 2, next_out, next_in);
    EXPECT_EQ(next_out, kNoIndex);
    EXPECT_TRUE(links.run(0).overrun());
  }
  {
    // Noting far more edges than the run's room: the notes past it are
    // dropped, and the linking still reads only the pool.
    LoadLinks links(10, {1});
    for (EdgeIndex e = 0; e < 5000; ++e) links.run(0).note(e, e % 10, (e * 7) % 10);
    EXPECT_TRUE(links.run(0).overrun());
    links.link(heap, last_range_first);
  }
}

}  // namespace
}  // namespace tessel::storage
