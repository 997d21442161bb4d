#include "graph/storage/disk/record_arena.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "graph/parallel/query_pool.h"

namespace tessel::storage {
namespace {

NodeRecord node_of(std::uint64_t type, std::uint32_t row) {
  return NodeRecord{Value::null(), Value::null(), InternedKey{type}, ColumnarRow{row}};
}

EdgeRecord edge_of(std::uint64_t type) { return EdgeRecord{{}, InternedKey{type}}; }

void place(RecordArena& arena, int count) {
  for (int i = 0; i < count; ++i) {
    pin_materialized_node(arena, node_of(7, static_cast<std::uint32_t>(i)));
    locked_arena_push(arena, edge_of(9));
  }
}

TEST(RecordArena, GuardsReclaimWhatNoRemainingGuardCanUse) {
  auto arena = new_record_arena(1024);
  {  // One guard: its end frees what it placed.
    ArenaGuard g = begin_arena_guard(arena);
    EXPECT_EQ(g.epoch(), 1u);
    place(*arena, 10);
    EXPECT_EQ(arena->nodes.size(), 10u);
  }
  EXPECT_EQ(arena->nodes.size(), 0u);
  EXPECT_EQ(arena->edges.size(), 0u);

  {  // The older guard ends first: what was placed before the younger began goes.
    ArenaGuard a = begin_arena_guard(arena);
    place(*arena, 2);
    ArenaGuard b = begin_arena_guard(arena);
    EXPECT_EQ(b.epoch(), a.epoch() + 1);
    place(*arena, 3);
    end_arena_guard(a);
    EXPECT_EQ(arena->nodes.size(), 3u);
    EXPECT_EQ(arena->edges.size(), 3u);
    end_arena_guard(b);
    EXPECT_EQ(arena->nodes.size(), 0u);
    end_arena_guard(b);  // ending twice does nothing
  }

  {  // The younger guard ends first: the older may still use everything.
    ArenaGuard a = begin_arena_guard(arena);
    place(*arena, 2);
    ArenaGuard b = begin_arena_guard(arena);
    place(*arena, 3);
    end_arena_guard(b);
    EXPECT_EQ(arena->nodes.size(), 5u);
    end_arena_guard(a);
    EXPECT_EQ(arena->nodes.size(), 0u);
  }

  // Placed with no guard active: freed when the next guard begins.
  place(*arena, 4);
  EXPECT_EQ(arena->nodes.size(), 4u);
  ArenaGuard g = begin_arena_guard(arena);
  EXPECT_EQ(arena->nodes.size(), 0u);
  EXPECT_EQ(arena->edges.size(), 0u);

  ArenaGuard none = begin_arena_guard(nullptr);
  EXPECT_TRUE(none.empty());
  end_arena_guard(none);
}

TEST(RecordArena, GuardHeldAcrossAReclaimKeepsItsRecords) {
  auto arena = new_record_arena(4);
  ArenaGuard first = begin_arena_guard(arena);
  ArenaGuard held = begin_arena_guard(arena);
  const NodeRecord& kept = pin_materialized_node(*arena, node_of(3, 41));
  // Younger guards come and go, the oldest ends: the record the held guard
  // placed stays readable through every reclaim.
  for (int round = 0; round < 50; ++round) {
    ArenaGuard young = begin_arena_guard(arena);
    place(*arena, 3);
  }
  end_arena_guard(first);
  EXPECT_EQ(kept.node_type.value, 3u);
  EXPECT_EQ(kept.row(), std::optional<std::uint32_t>(41));
  // Reclaim stopped at the first entry stamped after the held guard.
  EXPECT_GE(arena->nodes.size(), 1u);
  end_arena_guard(held);
  EXPECT_EQ(arena->nodes.size(), 0u);
}

TEST(RecordArena, GrowingKeepsEveryReferenceAndClearEmptiesUnderAGuard) {
  auto arena = new_record_arena(1024);
  ArenaGuard g = begin_arena_guard(arena);
  std::vector<const NodeRecord*> refs;
  for (std::uint32_t i = 0; i < 1025; ++i) refs.push_back(&pin_materialized_node(*arena, node_of(1, i)));
  EXPECT_EQ(arena->nodes.capacity(), 2048u);
  for (std::uint32_t i = 0; i < refs.size(); ++i) ASSERT_EQ(refs[i]->row(), std::optional<std::uint32_t>(i));

  // Wrapped buffer: reclaim from the front, then place past the end.
  auto small = new_record_arena(0);
  {
    ArenaGuard a = begin_arena_guard(small);
    place(*small, 3);
    ArenaGuard b = begin_arena_guard(small);
    place(*small, 5);
    end_arena_guard(a);
    const NodeRecord& late = pin_materialized_node(*small, node_of(2, 99));
    EXPECT_EQ(small->nodes.size(), 6u);
    EXPECT_EQ(late.row(), std::optional<std::uint32_t>(99));
  }
  EXPECT_EQ(small->nodes.size(), 0u);

  clear_record_arena(*arena);
  EXPECT_EQ(arena->nodes.size(), 0u);
  EXPECT_EQ(arena->nodes.capacity(), 2048u);
  end_arena_guard(g);
  EXPECT_EQ(arena->nodes.size(), 0u);
  // The epochs go on after a clear.
  ArenaGuard next = begin_arena_guard(arena);
  EXPECT_EQ(next.epoch(), 2u);
}

TEST(RecordArena, AQueueEmptiedAfterALongReadGivesItsBufferBack) {
  constexpr std::size_t kMany = ArenaQueue<EdgeRecord>::kKeptEntries + 1;
  auto arena = new_record_arena(1024);
  auto fill = [&] {
    for (std::size_t i = 0; i < kMany; ++i) locked_arena_push(*arena, edge_of(9));
    EXPECT_GT(arena->edges.capacity(), ArenaQueue<EdgeRecord>::kKeptEntries);
  };
  {  // The last guard's end empties the queue.
    ArenaGuard g = begin_arena_guard(arena);
    fill();
  }
  EXPECT_EQ(arena->edges.capacity(), 1024u);
  {  // So does reclaiming behind the oldest guard, while a later one goes on.
    ArenaGuard a = begin_arena_guard(arena);
    fill();
    ArenaGuard b = begin_arena_guard(arena);
    end_arena_guard(a);
    EXPECT_EQ(arena->edges.size(), 0u);
    EXPECT_EQ(arena->edges.capacity(), 1024u);
    const EdgeRecord& late = locked_arena_push(*arena, edge_of(11));
    EXPECT_EQ(late.connection_type.value, 11u);
  }
  {  // And a clear under a guard.
    ArenaGuard g = begin_arena_guard(arena);
    fill();
    clear_record_arena(*arena);
    EXPECT_EQ(arena->edges.capacity(), 1024u);
    EXPECT_EQ(locked_arena_push(*arena, edge_of(12)).connection_type.value, 12u);
  }
}

TEST(RecordArena, ThreadsPlaceAndReadUnderTheirOwnGuards) {
  auto arena = new_record_arena(16);
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 200; ++round) {
        ArenaGuard g = begin_arena_guard(arena);
        EXPECT_TRUE(arena_guard_held_here(*arena));
        std::vector<const NodeRecord*> mine;
        std::vector<const EdgeRecord*> edges;
        for (std::uint32_t i = 0; i < 20; ++i) {
          mine.push_back(&pin_materialized_node(*arena, node_of(static_cast<std::uint64_t>(t), i)));
          edges.push_back(&locked_arena_push(*arena, edge_of(static_cast<std::uint64_t>(t))));
        }
        std::this_thread::yield();
        for (std::uint32_t i = 0; i < mine.size(); ++i)
          if (mine[i]->node_type.value != static_cast<std::uint64_t>(t) || mine[i]->row() != i ||
              edges[i]->connection_type.value != static_cast<std::uint64_t>(t))
            ++bad;
      }
      EXPECT_FALSE(arena_guard_held_here(*arena));
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(arena->nodes.size(), 0u);
  EXPECT_EQ(arena->edges.size(), 0u);

  // The ranges of a pool region run under the guards of the thread that opened it.
  {
    ArenaGuard g = begin_arena_guard(arena);
    std::atomic<int> unguarded{0};
    for_each_index(4096, [&](std::size_t i) {
      if (!arena_guard_held_here(*arena)) ++unguarded;
      pin_materialized_node(*arena, node_of(1, static_cast<std::uint32_t>(i)));
    });
    EXPECT_EQ(unguarded.load(), 0);
    EXPECT_EQ(arena->nodes.size(), 4096u);
  }
  EXPECT_EQ(arena->nodes.size(), 0u);
  std::atomic<int> guarded{0};
  for_each_index(4096, [&](std::size_t) {
    if (arena_guard_held_here(*arena)) ++guarded;
  });
  EXPECT_EQ(guarded.load(), 0);
}

}  // namespace
}  // namespace tessel::storage
