// LayerStack<Map>: the copy-on-write stack of index levels shared by the
// equality index (hash levels, index_layer.h) and the range index (ordered
// levels, range_index_layer.h).
//
// A level maps a key to a PostingEntry: a posting list of node indices in
// append order, or a tombstone that hides the key in every level below it.
// Levels sit behind CowRef handles; copying a stack copies only the
// handles, so graph copies share every level. A level is written only when
// this stack is its sole holder; the first write after a copy pushes a new
// private level on top. Reads look from the top down and stop at the first
// level holding the key.
//
// Invariants:
//   - at most kMaxLevels levels;
//   - only a uniquely held top level is ever written;
//   - a merge that produces the bottom level drops every tombstone, and a
//     flat (one private level) stack deletes keys instead of writing
//     tombstones, so a one-level stack holds no tombstones;
//   - a holder of level i also holds every level below it, so when level i is
//     uniquely held, every level above it is too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "datatypes/result.h"
#include "graph/storage/cow_ref.h"

namespace tessel {

// Node indices in the order callers appended them; neither sorted nor
// deduplicated.
using PostingList = std::vector<std::uint32_t>;

// A posting list, or a tombstone saying the key is absent whatever lower
// levels hold.
struct PostingEntry {
  PostingList list;
  bool tombstone = false;

  static PostingEntry dead() { return PostingEntry{{}, true}; }
  const PostingList* present() const { return tombstone ? nullptr : &list; }
};

// Removes repeated node indices in place, keeping the first occurrence of
// each and the order of first occurrences. Does not sort.
void dedup_node_indices(PostingList& list);

inline constexpr std::size_t kMaxIndexLevels = 32;

template <class Map>
class LayerStack {
 public:
  using Key = typename Map::key_type;
  using Level = CowRef<Map>;

  // Bottom level first.
  const std::vector<Level>& levels() const { return levels_; }
  std::size_t level_count() const { return levels_.size(); }
  bool empty() const { return levels_.empty(); }

  // Exactly one level, held by this stack alone.
  bool is_flat() const { return levels_.size() == 1 && levels_[0].is_unique(); }

  // The uniquely held top level: pushes a new private level when the top is
  // shared (or there is none), or flattens a full stack instead.
  Result<Map*> top_level_mut() {
    if (!levels_.empty()) {
      if (Map* top = levels_.back().get_mut_if_unique()) return top;
    }
    if (levels_.size() < kMaxIndexLevels) {
      levels_.push_back(Level::make());
      Map* top = levels_.back().get_mut_if_unique();
      TESSEL_CHECK(top != nullptr, "just ensured a level");
      return top;
    }
    TESSEL_TRY(flatten());
    TESSEL_CHECK(levels_.size() == 1, "just ensured a level");
    Map* top = levels_.back().get_mut_if_unique();
    TESSEL_CHECK(top != nullptr, "just ensured a level");
    return top;
  }

  // The key's list for editing, created empty when absent. A key hidden by a
  // tombstone starts again from an empty list.
  Result<PostingList*> posting_mut(const Key& key) {
    if (is_flat()) {
      Map* level = levels_[0].get_mut_if_unique();
      TESSEL_CHECK(level != nullptr, "is_flat proved sole ownership");
      auto [it, inserted] = level->try_emplace(key);
      if (it->second.tombstone) it->second = PostingEntry{};
      return &it->second.list;
    }
    return posting_mut_layered(key);
  }

  // The key's list for editing when the key is present; nullptr otherwise
  // (nothing changes then).
  Result<PostingList*> existing_posting_mut(const Key& key) {
    if (is_flat()) {
      Map* level = levels_[0].get_mut_if_unique();
      TESSEL_CHECK(level != nullptr, "is_flat proved sole ownership");
      auto it = level->find(key);
      if (it == level->end() || it->second.tombstone) return static_cast<PostingList*>(nullptr);
      return &it->second.list;
    }
    const PostingEntry* visible = visible_entry(key);
    if (!visible || visible->tombstone) return static_cast<PostingList*>(nullptr);
    return posting_mut_layered(key);
  }

  // Takes the key out of the index and returns its visible list, or nothing
  // when it was absent. A flat stack deletes the entry; a layered one writes a
  // tombstone into its private top level.
  Result<std::optional<PostingList>> remove_key(const Key& key) {
    if (is_flat()) {
      Map* level = levels_[0].get_mut_if_unique();
      TESSEL_CHECK(level != nullptr, "is_flat proved sole ownership");
      auto it = level->find(key);
      if (it == level->end()) return std::optional<PostingList>{};
      std::optional<PostingList> out;
      if (!it->second.tombstone) out = std::move(it->second.list);
      level->erase(it);
      return out;
    }
    const PostingEntry* visible = visible_entry(key);
    if (!visible || visible->tombstone) return std::optional<PostingList>{};
    std::optional<PostingList> out = visible->list;
    Map* top = TESSEL_TRY(top_level_mut());
    if (levels_.size() == 1) {
      // top_level_mut flattened a full stack: the single level is the bottom,
      // where a tombstone would only be counted as a key, so delete instead.
      top->erase(key);
    } else {
      top->insert_or_assign(key, PostingEntry::dead());
    }
    return out;
  }

  // The key's visible list, or nullptr. Nothing is copied or created.
  const PostingList* lookup(const Key& key) const {
    const PostingEntry* e = visible_entry(key);
    return e ? e->present() : nullptr;
  }

  // Merges every level into one private level without tombstones.
  Result<void> flatten() {
    if (levels_.empty()) return ok();
    if (levels_.size() == 1) {
      if (!levels_[0].is_unique()) levels_[0] = Level::make(*levels_[0]);
      return ok();
    }
    std::vector<Level> taken = std::exchange(levels_, {});
    Map merged = taken[0].take_or_clone();
    for (std::size_t i = 1; i < taken.size(); ++i) merge_into(merged, taken[i]);
    drop_tombstones(merged);
    levels_.push_back(Level::make(std::move(merged)));
    TESSEL_CHECK(is_flat(), "a flattened index owns its single level");
    return ok();
  }

  // Merges the uniquely held upper levels into one; the shared levels below
  // them stay as they are. Tombstones are dropped only when the merged level
  // becomes the bottom.
  Result<void> compact_owned_tail() {
    if (levels_.size() < 2) return ok();
    std::size_t j = 0;
    while (j < levels_.size() && !levels_[j].is_unique()) ++j;
    if (j + 1 >= levels_.size()) return ok();  // none owned, or only the top
    std::vector<Level> tail(std::make_move_iterator(levels_.begin() + static_cast<std::ptrdiff_t>(j)),
                            std::make_move_iterator(levels_.end()));
    levels_.resize(j);
    TESSEL_CHECK(tail[0].is_unique(), "position proved sole ownership");
    Map merged = tail[0].take_or_clone();
    for (std::size_t i = 1; i < tail.size(); ++i) {
      TESSEL_CHECK(tail[i].is_unique(), "the tail is owned by construction");
      merge_into(merged, tail[i]);
    }
    if (j == 0) drop_tombstones(merged);
    levels_.push_back(Level::make(std::move(merged)));
    return ok();
  }

  // Flattens, then hands out the single level's map for direct editing (the
  // batch index update). REQUIRES: callers write no tombstones into it.
  Result<Map*> flat_level_mut() {
    TESSEL_TRY(flatten());
    if (levels_.empty()) levels_.push_back(Level::make());
    Map* level = levels_[0].get_mut_if_unique();
    TESSEL_CHECK(level != nullptr, "a flattened index owns its single level");
    return level;
  }

 protected:
  // The entry of the topmost level holding the key, or nullptr.
  const PostingEntry* visible_entry(const Key& key) const {
    for (auto it = levels_.rbegin(); it != levels_.rend(); ++it) {
      auto found = (*it)->find(key);
      if (found != (*it)->end()) return &found->second;
    }
    return nullptr;
  }

  static void merge_into(Map& merged, Level& level) {
    Map upper = level.take_or_clone();  // moves when uniquely held, copies otherwise
    for (auto& [k, e] : upper) merged.insert_or_assign(k, std::move(e));
  }

  static void drop_tombstones(Map& m) {
    for (auto it = m.begin(); it != m.end();) {
      if (it->second.tombstone) {
        m.erase(it++);
      } else {
        ++it;
      }
    }
  }

  std::vector<Level> levels_;

 private:
  Result<PostingList*> posting_mut_layered(const Key& key) {
    if (!levels_.empty()) {
      if (Map* top = levels_.back().get_mut_if_unique()) {
        auto it = top->find(key);
        if (it != top->end()) {
          if (it->second.tombstone) it->second = PostingEntry{};
          return &it->second.list;
        }
      }
    }
    PostingEntry prepared;
    if (const PostingEntry* visible = visible_entry(key); visible && !visible->tombstone) prepared.list = visible->list;
    Map* top = TESSEL_TRY(top_level_mut());
    auto [it, inserted] = top->try_emplace(key, std::move(prepared));
    if (it->second.tombstone) it->second = PostingEntry{};
    return &it->second.list;
  }
};

}  // namespace tessel
