// EntitySlots: where each entity's vector lives in its store, entity ->
// row.
//
// Most stores hold entity e on row e for every e below their row count (the
// nodes of a type added together, their vectors set in node order), so the
// map keeps two parts: `identity_`, the count of entities 0 .. identity_ - 1
// that sit on their own row and cost nothing, and `moved_`, a hash map of
// every other pair. A store filled in order never allocates the hash map; the
// first pair out of order (an entity on another row, or a hole below the
// identity run) moves the run into the hash map once, and the map then
// behaves as a plain hash map.
//
// Invariant: no key of `moved_` lies below `identity_`.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>

namespace tessel::embeddings {

class EntitySlots {
 public:
  std::size_t size() const { return static_cast<std::size_t>(identity_) + moved_.size(); }
  bool empty() const { return size() == 0; }
  // Whether every entity sits on its own row (the hash map is empty).
  bool is_identity() const { return moved_.empty(); }

  std::optional<std::uint64_t> slot_of(std::uint64_t entity) const {
    if (entity < identity_) return entity;
    if (moved_.empty()) return std::nullopt;
    auto it = moved_.find(entity);
    if (it == moved_.end()) return std::nullopt;
    return it->second;
  }
  bool contains(std::uint64_t entity) const { return slot_of(entity).has_value(); }

  // Adds the pair unless the entity has a row already; answers whether it
  // was added.
  bool insert(std::uint64_t entity, std::uint64_t slot) {
    if (entity < identity_) return false;
    if (entity == identity_ && slot == entity && !moved_.contains(entity)) {
      ++identity_;
      return true;
    }
    take_room();
    return moved_.emplace(entity, slot).second;
  }
  // Puts the entity on the row, whether it had one or not.
  void assign(std::uint64_t entity, std::uint64_t slot) {
    if (entity < identity_) {
      if (slot == entity) return;
      spill();
    } else if (entity == identity_ && slot == entity) {
      moved_.erase(entity);
      ++identity_;
      return;
    }
    take_room();
    moved_.insert_or_assign(entity, slot);
  }
  // Answers whether the entity had a row.
  bool erase(std::uint64_t entity) {
    if (entity < identity_) {
      if (entity + 1 == identity_) {
        --identity_;
        return true;
      }
      spill();
    }
    return moved_.erase(entity) > 0;
  }
  void clear() {
    identity_ = 0;
    moved_.clear();
  }
  // Room for `n` pairs in the hash map, taken only once a pair is out of
  // order (a store filled in order needs none).
  void reserve(std::size_t n) {
    reserve_ = n;
    if (!moved_.empty()) moved_.reserve(n);
  }

  // Every (entity, row) pair, in the map's own order.
  template <class F>
  void for_each(F&& f) const {
    for (std::uint64_t e = 0; e < identity_; ++e) f(e, e);
    for (const auto& [entity, slot] : moved_) f(entity, slot);
  }
  // Every pair in ascending entity order.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> sorted_pairs() const {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
    out.reserve(size());
    for_each([&](std::uint64_t entity, std::uint64_t slot) { out.emplace_back(entity, slot); });
    std::sort(out.begin() + static_cast<std::ptrdiff_t>(identity_), out.end());
    return out;
  }

  // The same pairs, whatever the form.
  friend bool operator==(const EntitySlots& a, const EntitySlots& b) {
    if (a.size() != b.size()) return false;
    bool same = true;
    a.for_each([&](std::uint64_t entity, std::uint64_t slot) { same = same && b.slot_of(entity) == slot; });
    return same;
  }

 private:
  void take_room() {
    if (moved_.empty() && reserve_ > 0) moved_.reserve(reserve_);
  }
  // Moves the identity run into the hash map.
  void spill() {
    moved_.reserve(std::max<std::size_t>(reserve_, size()));
    for (std::uint64_t e = 0; e < identity_; ++e) moved_.emplace(e, e);
    identity_ = 0;
  }

  std::uint64_t identity_ = 0;
  absl::flat_hash_map<std::uint64_t, std::uint64_t> moved_;
  std::size_t reserve_ = 0;
};

}  // namespace tessel::embeddings
