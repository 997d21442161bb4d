/*
 * Drives the cache with small integer keys, so a hash collision is simply the same key used with
 * another text. The single-threaded tests pin down what counts as a hit, the two policies for an
 * occupied key and the order of eviction. The last one lets four threads look up and insert in one
 * shared cache and checks the bound on its size.
 */
#include "graph/languages/cypher/planner/keyed_text_cache.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace tessel::cypher {
namespace {

TEST(KeyedTextCache, HitNeedsTheSameText) {
  KeyedTextCache<int, int> cache(4, ExistingEntry::Replace);
  cache.insert(1, "MATCH (a) RETURN a", 10);
  EXPECT_EQ(cache.find(1, "MATCH (a) RETURN a"), 10);
  // Same key, another text: a colliding hash never shares the entry.
  EXPECT_EQ(cache.find(1, "MATCH (b) RETURN b"), std::nullopt);
  EXPECT_EQ(cache.find(2, "MATCH (a) RETURN a"), std::nullopt);
}

TEST(KeyedTextCache, ExistingEntryPolicies) {
  KeyedTextCache<int, int> replace(4, ExistingEntry::Replace);
  replace.insert(1, "a", 1);
  replace.insert(1, "b", 2);
  EXPECT_EQ(replace.find(1, "a"), std::nullopt);
  EXPECT_EQ(replace.find(1, "b"), 2);
  EXPECT_EQ(replace.size(), 1u);

  KeyedTextCache<int, int> keep(4, ExistingEntry::KeepFirst);
  keep.insert(1, "a", 1);
  keep.insert(1, "a", 2);
  // KeepFirst does not compare texts on insertion, so a colliding text is dropped too and stays a
  // miss while the first entry lives.
  keep.insert(1, "b", 3);
  EXPECT_EQ(keep.find(1, "a"), 1);
  EXPECT_EQ(keep.find(1, "b"), std::nullopt);
}

TEST(KeyedTextCache, EvictsOldestInsertedEvenWhenRecentlyHit) {
  KeyedTextCache<int, int> cache(3, ExistingEntry::Replace);
  cache.insert(1, "1", 1);
  cache.insert(2, "2", 2);
  cache.insert(3, "3", 3);
  EXPECT_EQ(cache.find(1, "1"), 1);  // a hit does not refresh
  cache.insert(2, "2", 22);          // a replacement keeps its place
  cache.insert(4, "4", 4);
  EXPECT_EQ(cache.size(), 3u);
  EXPECT_FALSE(cache.contains(1));
  EXPECT_EQ(cache.find(2, "2"), 22);
  // Key 2 kept its place at the front of the queue when its value was replaced, so it goes before
  // 3.
  cache.insert(5, "5", 5);
  EXPECT_FALSE(cache.contains(2));
  EXPECT_TRUE(cache.contains(3) && cache.contains(4) && cache.contains(5));
}

TEST(KeyedTextCache, ConcurrentReadersAndWritersStayBounded) {
  KeyedTextCache<int, int> cache(64, ExistingEntry::KeepFirst);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&cache, t] {
      for (int i = 0; i < 2000; ++i) {
        // Each thread passes through all 200 keys, far more than the 64 slots, so evictions and
        // inserts of the same key keep overlapping.
        const int key = (i * 7 + t) % 200;
        const std::string text = std::to_string(key);
        if (auto v = cache.find(key, text)) {
          ASSERT_EQ(*v, key);
        } else {
          cache.insert(key, text, key);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_LE(cache.size(), 64u);
}

}  // namespace
}  // namespace tessel::cypher
