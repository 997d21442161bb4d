/*
 * Tests the copy-on-write layered index with integer keys: how copies share levels, which level
 * decides a read, and when levels are merged. The usual course is to fill an index, copy it, write
 * through one copy and then read both, because a write must stay invisible to the other holder.
 * Whether a write makes a new level depends on which copies are still alive, so the tests keep
 * copies in vectors or inner scopes and drop them on purpose. The last two tests run the ordered
 * variant, whose scans must also respect bounds and key order.
 */
#include <cstdint>
#include <functional>

#include <gtest/gtest.h>

#include "graph/dir_graph/index_layers/index_layer.h"
#include "graph/dir_graph/index_layers/range_index_layer.h"

namespace tessel {
namespace {

// The layering does not depend on the key type; plain integers keep these
// tests about ownership and visibility alone.
using IntIndex = LayeredIndex<std::int64_t, std::hash<std::int64_t>, std::equal_to<std::int64_t>>;
using IntRange = OrderedLayeredIndex<std::int64_t, std::less<std::int64_t>>;
using Bound = IntRange::Bound;

// A failed ASSERT_TRUE returns from this helper only; the calling test goes on with the key
// unwritten.
template <class Index>
void append(Index& idx, std::int64_t key, std::uint32_t node) {
  auto list = idx.posting_mut(key);
  ASSERT_TRUE(list.ok());
  (*list)->push_back(node);
}

// Gives a copy, with an absent key read as an empty list. A present key with an empty list looks
// the same, so tests about presence call lookup directly.
template <class Index>
PostingList visible(const Index& idx, std::int64_t key) {
  const PostingList* l = idx.lookup(key);
  return l ? *l : PostingList{};
}

TEST(LayeredIndex, EmptyIndexAnswersNothingAndStaysEmpty) {
  IntIndex idx;
  EXPECT_EQ(idx.lookup(1), nullptr);
  // A miss is a success without a value: the Result is ok and the optional or pointer inside it is
  // empty.
  EXPECT_FALSE(idx.remove_key(1)->has_value());
  EXPECT_EQ(*idx.existing_posting_mut(1), nullptr);
  // None of the misses above may create a level.
  EXPECT_EQ(idx.level_count(), 0u);
  EXPECT_EQ(idx.visible_len(), 0u);

  auto list = idx.posting_mut(7);
  ASSERT_TRUE(list.ok());
  EXPECT_TRUE((*list)->empty());
  EXPECT_TRUE(idx.is_flat());
  // Presence is the entry, not its content: key 7 counts although its list is still empty.
  EXPECT_EQ(idx.visible_len(), 1u);
}

TEST(LayeredIndex, CopyWritesGoToAPrivateTopLevel) {
  IntIndex a;
  append(a, 1, 10);
  append(a, 2, 20);
  IntIndex b = a;
  // Sharing alone ends flatness: a still has its one level, but b now holds it too.
  EXPECT_FALSE(a.is_flat());

  auto list = b.posting_mut(1);
  ASSERT_TRUE(list.ok());
  // The private list starts from the visible one, so the push below extends {10} to {10, 11}
  // instead of hiding 10.
  EXPECT_EQ(**list, (PostingList{10}));
  (*list)->push_back(11);
  EXPECT_EQ(visible(a, 1), (PostingList{10}));
  EXPECT_EQ(visible(b, 1), (PostingList{10, 11}));
  EXPECT_EQ(b.level_count(), 2u);

  // remove on the copy: the copy sees nothing, the original keeps its list.
  auto removed = b.remove_key(2);
  ASSERT_TRUE(removed.ok());
  EXPECT_EQ(**removed, (PostingList{20}));
  EXPECT_EQ(b.lookup(2), nullptr);
  EXPECT_EQ(visible(a, 2), (PostingList{20}));
  // The shared bottom holds 1 and 2, b's top holds 1 and a tombstone for 2, so key 1 alone is
  // counted.
  EXPECT_EQ(b.visible_len(), 1u);
  EXPECT_EQ(a.visible_len(), 2u);

  // existing_posting_mut on a hidden key changes nothing.
  EXPECT_EQ(*b.existing_posting_mut(2), nullptr);
  // a key written again after its tombstone starts from an empty list.
  auto again = b.posting_mut(2);
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE((*again)->empty());
}

TEST(LayeredIndex, ExistingPostingCopiesTheVisibleListOnFirstTouch) {
  IntIndex a;
  append(a, 5, 1);
  append(a, 5, 2);
  IntIndex b = a;
  auto list = b.existing_posting_mut(5);
  ASSERT_TRUE(list.ok());
  ASSERT_NE(*list, nullptr);
  // Erases by value, in place. Were the list still the shared one, a would lose node 1 as well.
  std::erase(**list, 1u);
  EXPECT_EQ(visible(b, 5), (PostingList{2}));
  EXPECT_EQ(visible(a, 5), (PostingList{1, 2}));
}

TEST(LayeredIndex, VisibleEntriesCountEachKeyOnceAndSkipTombstones) {
  IntIndex a;
  append(a, 1, 1);
  append(a, 2, 2);
  append(a, 3, 3);
  IntIndex b = a;
  append(b, 1, 9);                    // key 1 in both levels
  ASSERT_TRUE(b.remove_key(3).ok());  // key 3 hidden
  append(b, 4, 4);                    // new key in the top only
  // Two levels hold six entries: 1, 2, 3 below and 1, 4 and the tombstone for 3 above. Key 1
  // counts once and 3 not at all, which leaves 1, 2 and 4.
  EXPECT_EQ(b.visible_len(), 3u);
  auto entries = b.visible_entries();
  ASSERT_EQ(entries.size(), 3u);
  for (auto [k, list] : entries) {
    if (*k == 1) {
      EXPECT_EQ(*list, (PostingList{1, 9}));
    }
    EXPECT_NE(*k, 3);
  }
}

TEST(LayeredIndex, StackIsBoundedAt32LevelsAndFlattensInstead) {
  IntIndex idx;
  append(idx, 0, 0);
  // Without these copies the top level would be unshared after each round, the next append would
  // write into it, and the stack would not grow.
  std::vector<IntIndex> keep;  // every earlier copy stays alive
  for (int i = 1; i <= 31; ++i) {
    keep.push_back(idx);
    append(idx, i, static_cast<std::uint32_t>(i));
    EXPECT_EQ(idx.level_count(), static_cast<std::size_t>(i + 1));
  }
  EXPECT_EQ(idx.level_count(), 32u);
  keep.push_back(idx);
  // The full stack is shared, so this write would need a 33rd level. The index is flattened
  // instead, with keys 0 to 31 and 100 making 33.
  append(idx, 100, 100);
  EXPECT_EQ(idx.level_count(), 1u);
  EXPECT_TRUE(idx.is_flat());
  EXPECT_EQ(idx.visible_len(), 33u);
  EXPECT_EQ(visible(idx, 17), (PostingList{17}));
  // The first copy was taken before key 1 was appended, so it holds key 0 alone.
  EXPECT_EQ(keep.front().visible_len(), 1u);  // the oldest copy is untouched
}

TEST(LayeredIndex, RemoveThatFlattensAFullStackLeavesNoCountedTombstone) {
  IntIndex idx;
  append(idx, 0, 0);
  append(idx, 1, 1);
  std::vector<IntIndex> keep;
  // Keys 0 and 1 share the bottom level; the 31 rounds add one level each, which gives 32 levels
  // and 33 keys.
  for (int i = 2; i <= 32; ++i) {
    keep.push_back(idx);
    append(idx, i, static_cast<std::uint32_t>(i));
  }
  ASSERT_EQ(idx.level_count(), 32u);
  keep.push_back(idx);
  auto removed = idx.remove_key(1);
  ASSERT_TRUE(removed.ok());
  EXPECT_EQ(**removed, (PostingList{1}));
  ASSERT_EQ(idx.level_count(), 1u);
  EXPECT_EQ(idx.lookup(1), nullptr);
  // 33 keys were present, one removed: the count matches the reads.
  EXPECT_EQ(idx.visible_len(), 32u);
  // Walking the entries checks the count independently: a count taken from the level's size, as
  // OrderedLayeredIndex does for one level, would include a leftover tombstone.
  EXPECT_EQ(idx.visible_entries().size(), 32u);
}

TEST(LayeredIndex, FlattenKeepsExactlyTheVisibleEntries) {
  IntIndex a;
  append(a, 1, 1);
  append(a, 2, 2);
  IntIndex b = a;
  ASSERT_TRUE(b.remove_key(1).ok());
  append(b, 2, 3);
  append(b, 4, 4);
  // Merges {1, 2} below with the tombstone for 1, the longer list of 2 and the new key 4, leaving
  // keys 2 and 4.
  ASSERT_TRUE(b.flatten().ok());
  EXPECT_TRUE(b.is_flat());
  EXPECT_EQ(b.levels()[0]->size(), 2u);  // no tombstone left for key 1
  EXPECT_EQ(visible(b, 2), (PostingList{2, 3}));
  EXPECT_EQ(visible(a, 1), (PostingList{1}));
  EXPECT_EQ(visible(a, 2), (PostingList{2}));
}

TEST(LayeredIndex, CompactOwnedTailMergesOnlyUnsharedUpperLevels) {
  IntIndex a;
  append(a, 1, 1);
  append(a, 2, 2);
  IntIndex c;
  {
    // While b lives, it shares the tombstone level with c, which forces c's append into a third
    // level. When the scope ends, c is the sole holder of the upper two.
    IntIndex b = a;
    ASSERT_TRUE(b.remove_key(1).ok());  // tombstone in b's level 1
    c = b;
    append(c, 3, 3);  // c's own level 2
  }
  // c = [shared with a, owned, owned]
  ASSERT_EQ(c.level_count(), 3u);
  ASSERT_TRUE(c.compact_owned_tail().ok());
  ASSERT_EQ(c.level_count(), 2u);
  // The tombstone has to survive this merge, since key 1 is still in the shared bottom level and
  // would show again without it.
  EXPECT_EQ(c.levels()[1]->size(), 2u);  // tombstone for 1 kept, 3 present
  EXPECT_EQ(c.lookup(1), nullptr);
  EXPECT_EQ(visible(a, 1), (PostingList{1}));

  // once nothing else holds the bottom, the merge reaches it and drops tombstones
  a = IntIndex{};
  ASSERT_TRUE(c.compact_owned_tail().ok());
  ASSERT_EQ(c.level_count(), 1u);
  EXPECT_EQ(c.levels()[0]->size(), 2u);  // keys 2 and 3
  EXPECT_EQ(c.lookup(1), nullptr);
  EXPECT_TRUE(c.is_flat());
}

TEST(LayeredIndex, DedupKeepsFirstOccurrences) {
  PostingList list{5, 3, 5, 1, 3};
  dedup_node_indices(list);
  // First occurrences keep their order; sorting before removing duplicates would give {1, 3, 5}.
  EXPECT_EQ(list, (PostingList{5, 3, 1}));
}

TEST(LayeredRangeIndex, RangeEntriesHonourBoundsInAscendingOrder) {
  IntRange idx;
  EXPECT_TRUE(idx.range_entries(Bound::unbounded(), Bound::unbounded()).empty());
  for (std::int64_t k : {3, 1, 2}) append(idx, k, static_cast<std::uint32_t>(k));

  auto keys = [&](const Bound& lo, const Bound& hi) {
    std::vector<std::int64_t> out;
    for (auto [k, list] : idx.range_entries(lo, hi)) out.push_back(*k);
    return out;
  };
  EXPECT_EQ(keys(Bound::unbounded(), Bound::unbounded()), (std::vector<std::int64_t>{1, 2, 3}));
  // The scan starts past 1, at key 2, and still takes 3 because the upper end is included.
  EXPECT_EQ(keys(Bound::excluded(1), Bound::included(3)), (std::vector<std::int64_t>{2, 3}));
  EXPECT_EQ(keys(Bound::included(1), Bound::excluded(3)), (std::vector<std::int64_t>{1, 2}));
  // The scan starts at key 3 and stops at once, as 3 is already above the upper bound 1.
  EXPECT_TRUE(keys(Bound::included(3), Bound::included(1)).empty());
  // Starting past 2 lands on key 3, which is not below the excluded upper bound, so nothing is
  // visited.
  EXPECT_TRUE(keys(Bound::excluded(2), Bound::excluded(2)).empty());
}

TEST(LayeredRangeIndex, LayeredScanLetsTheTopmostLevelDecide) {
  IntRange a;
  for (std::int64_t k : {1, 2, 3}) append(a, k, static_cast<std::uint32_t>(k));
  IntRange b = a;
  ASSERT_TRUE(b.remove_key(2).ok());
  append(b, 3, 30);
  append(b, 0, 0);

  std::vector<std::pair<std::int64_t, PostingList>> got;
  // Keys and lists are copied out because the entries are pointers into the levels. Key 0 comes
  // first though it lives in the top level: the merge orders by key, not by level.
  for (auto [k, list] : b.range_entries(Bound::unbounded(), Bound::included(3))) got.emplace_back(*k, *list);
  std::vector<std::pair<std::int64_t, PostingList>> want{{0, {0}}, {1, {1}}, {3, {3, 30}}};
  EXPECT_EQ(got, want);
  EXPECT_EQ(b.visible_len(), 3u);
  // the other copy still sees key 2
  EXPECT_EQ(a.range_entries(Bound::included(2), Bound::included(2)).size(), 1u);
}

}  // namespace
}  // namespace tessel
