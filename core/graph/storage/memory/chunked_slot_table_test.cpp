#include "graph/storage/memory/chunked_slot_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "graph/storage/memory/heap_graph.h"

namespace tessel::storage {
namespace {

using Strings = ChunkedSlotTable<std::string>;
constexpr std::size_t kChunk = Strings::kChunkSlots;

// Short texts live inside the string itself, which a byte copy of the slot
// would leave pointing into the old slot; long ones on the heap.
std::string text(std::size_t i) {
  return i % 3 == 0 ? "long text past the inline room " + std::to_string(i) : std::to_string(i);
}

void expect_texts(const Strings& table, std::size_t n) {
  ASSERT_EQ(table.size(), n);
  for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(table[i], text(i)) << "slot " << i;
}

// Appends carry a small table into chunks and across chunk boundaries:
// every slot keeps its value, and once chunked no slot moves again.
TEST(ChunkedSlotTableTest, AppendsAcrossChunksKeepEverySlotWhereItIs) {
  Strings table;
  std::size_t i = 0;
  for (; !table.chunked(); ++i) table.emplace_back(text(i));
  expect_texts(table, i);
  const std::string* first = &table[0];
  const std::string* last_of_first = &table[kChunk - 1];
  const std::size_t n = 2 * kChunk + 5;
  for (; i < n; ++i) table.push_back(text(i));
  EXPECT_EQ(&table[0], first);
  EXPECT_EQ(&table[kChunk - 1], last_of_first);
  EXPECT_EQ(table.capacity(), 3 * kChunk);
  expect_texts(table, n);
  // An argument that refers to a slot of the table, at the edge of its room.
  while (table.size() < table.capacity()) table.emplace_back(table[1]);
  table.emplace_back(table[0]);
  EXPECT_EQ(table[table.size() - 1], text(0));
  EXPECT_EQ(table.capacity(), 4 * kChunk);
}

// A copy holds the same slots in room of its own, small or chunked; a move
// takes them and leaves an empty table that takes slots again.
TEST(ChunkedSlotTableTest, CopiesAndMovesAfterGrowth) {
  for (const std::size_t n : {std::size_t{0}, std::size_t{40}, kChunk, kChunk + 1, 2 * kChunk + 7}) {
    SCOPED_TRACE(n);
    Strings table;
    for (std::size_t i = 0; i < n; ++i) table.emplace_back(text(i));
    Strings copy(table);
    expect_texts(copy, n);
    if (n > 0) {
      copy[n - 1] = "changed";
      EXPECT_EQ(table[n - 1], text(n - 1));
      EXPECT_NE(&copy[0], &table[0]);
    }
    Strings assigned;
    assigned.emplace_back("dropped");
    assigned = table;
    expect_texts(assigned, n);
    Strings moved(std::move(table));
    expect_texts(moved, n);
    EXPECT_TRUE(table.empty());
    EXPECT_EQ(table.capacity(), 0u);
    table.emplace_back(text(0));
    expect_texts(table, 1);
    assigned = std::move(moved);
    expect_texts(assigned, n);
  }
}

struct Counted {
  std::vector<int>* destroyed = nullptr;
  std::size_t id = 0;
  Counted() = default;
  ~Counted() {
    if (destroyed != nullptr) ++(*destroyed)[id];
  }
  Counted(Counted&& other) noexcept : destroyed(std::exchange(other.destroyed, nullptr)), id(other.id) {}
  Counted& operator=(Counted&&) = delete;
};

// Slots made range by range through a splitter whose ranges cut across the
// chunks, and raw slots made in place, are each made and destroyed once.
TEST(ChunkedSlotTableTest, RangesAcrossChunksMakeAndDestroyEverySlotOnce) {
  const std::size_t grown = kChunk + kChunk / 2 + 3;
  const std::size_t placed = 3 * kChunk + 11;
  std::vector<int> destroyed(placed, 0);
  ChunkedSlotTable<Counted> table;
  table.emplace_back();
  // The last range first, each cut off its chunk's boundaries.
  auto uneven = [](std::size_t n, absl::FunctionRef<void(std::size_t, std::size_t)> body) {
    const std::size_t cut = n / 3 + 1;
    body(cut, n);
    body(0, cut);
  };
  table.grow_split(grown, uneven);
  ASSERT_EQ(table.size(), grown);
  for (std::size_t i = 0; i < grown; ++i) {
    ASSERT_EQ(table[i].destroyed, nullptr) << "slot " << i << " not value-made";
    table[i].destroyed = &destroyed;
    table[i].id = i;
  }
  table.reserve_raw(placed);
  for (std::size_t i = grown; i < placed; ++i) {
    Counted* slot = std::construct_at(table.raw_slot(i));
    slot->destroyed = &destroyed;
    slot->id = i;
  }
  table.adopt_constructed(placed);
  table.clear_split(uneven);
  EXPECT_TRUE(table.empty());
  EXPECT_EQ(std::count(destroyed.begin(), destroyed.end(), 1), static_cast<std::ptrdiff_t>(placed));
  table.resize(kChunk + 2);
  EXPECT_EQ(table.size(), kChunk + 2);
}

// A heap graph whose node slots span several chunks: nodes past the
// boundaries read back, removed slots are reused most recently vacated
// first, and a copy of the graph holds the same nodes and lists.
TEST(ChunkedSlotTableTest, AHeapGraphAcrossChunksRemovesReusesAndCopies) {
  HeapGraph graph;
  const auto n = static_cast<std::uint32_t>(2 * kChunk + 100);
  ASSERT_EQ(graph.append_row_nodes(InternedKey{4}, 0, 1000).value(), 0u);
  ASSERT_EQ(graph.append_row_nodes(InternedKey{4}, 1000, n - 1000).value(), 1000u);
  for (NodeIndex v : {NodeIndex{0}, NodeIndex(kChunk - 1), NodeIndex(kChunk), NodeIndex(n - 1)})
    ASSERT_EQ(graph.node(v)->row(), std::optional<std::uint32_t>(v));
  const NodeIndex a = kChunk - 1, b = kChunk, c = 2 * kChunk;
  ASSERT_TRUE(graph.add_edge(a, b, EdgeRecord{}).ok());
  ASSERT_TRUE(graph.add_edge(b, c, EdgeRecord{}).ok());
  ASSERT_TRUE(graph.remove_node(a).has_value());
  ASSERT_TRUE(graph.remove_node(c).has_value());
  EXPECT_EQ(graph.node(a), nullptr);
  EXPECT_EQ(graph.first_in(b), kNoIndex);
  EXPECT_EQ(graph.node_count(), n - 2);

  HeapGraph copy(graph);
  EXPECT_EQ(copy.add_node(NodeRecord{Value(1), Value("c"), InternedKey{5}, {}}).value(), c);
  EXPECT_EQ(copy.add_node(NodeRecord{Value(2), Value("a"), InternedKey{5}, {}}).value(), a);
  EXPECT_EQ(copy.add_node(NodeRecord{Value(3), Value("new"), InternedKey{5}, {}}).value(), n);
  EXPECT_EQ(copy.node(c)->id, Value(1));
  EXPECT_EQ(copy.node(n)->title, Value("new"));
  // The original is untouched by the copy's changes.
  EXPECT_EQ(graph.node(a), nullptr);
  EXPECT_EQ(graph.node_bound(), n);
  std::size_t live = 0;
  copy.for_each_node([&](NodeIndex, const NodeRecord&) { ++live; });
  EXPECT_EQ(live, n + 1);
}

}  // namespace
}  // namespace tessel::storage
