// IntegerIdTable: a node type's integer ids (32-bit keys) to their nodes.
//
// Two layouts behind one interface. Ids that fill most of a range (the usual
// 0..n-1 or 1..n of a loaded table) are kept as one array indexed by the id
// less the range's low end: a lookup is one read, and an id costs four bytes.
// Ids spread wider than twice their count (or twice the count the caller
// said to expect) move to a hash table, once and for good. Both answer
// alike; only the iteration order differs (the array's is by id).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "datatypes/slot_index.h"

namespace tessel::indexes {

class IntegerIdTable {
 public:
  IntegerIdTable() = default;

  std::optional<NodeIndex> find(std::uint32_t key) const {
    if (const Dense* d = std::get_if<Dense>(&form_)) {
      const std::uint64_t at = std::uint64_t{key} - d->low;
      if (key < d->low || at >= d->nodes.size() || d->nodes[at] == kAbsent) return std::nullopt;
      return d->nodes[at];
    }
    const Hashed& h = std::get<Hashed>(form_);
    auto it = h.find(key);
    if (it == h.end()) return std::nullopt;
    return it->second;
  }
  // Asks the processor for the memory find(key) reads.
  void prefetch(std::uint32_t key) const;
  // Where find(key) reads in the array layout (the keys of one array lie
  // one after another, four bytes apart); null in the hashed layout or
  // for a key outside the array.
  const void* slot_address(std::uint32_t key) const {
    const Dense* d = std::get_if<Dense>(&form_);
    if (d == nullptr || key < d->low || std::uint64_t{key} - d->low >= d->nodes.size()) return nullptr;
    return d->nodes.data() + (key - d->low);
  }

  void insert_or_assign(std::uint32_t key, NodeIndex node);
  // Whether the key was there.
  bool erase(std::uint32_t key);
  std::size_t size() const;
  bool empty() const { return size() == 0; }
  // How many ids the caller expects: the array may then span up to twice
  // that many before the table turns to hashing.
  void reserve(std::size_t n);
  bool is_dense() const { return std::holds_alternative<Dense>(form_); }

  // Every (key, node), by key in the array layout, in table order otherwise.
  template <class F>
  void for_each(F&& f) const {
    if (const Dense* d = std::get_if<Dense>(&form_)) {
      for (std::size_t i = 0; i < d->nodes.size(); ++i)
        if (d->nodes[i] != kAbsent) f(static_cast<std::uint32_t>(d->low + i), d->nodes[i]);
      return;
    }
    for (const auto& [k, n] : std::get<Hashed>(form_)) f(k, n);
  }
  // Every (key, node) by key.
  std::vector<std::pair<std::uint32_t, NodeIndex>> sorted_pairs() const;

 private:
  // The array's empty place. No node slot takes this number; a node value
  // equal to it (a layer's deletion mark) sends the table to hashing.
  static constexpr NodeIndex kAbsent = 0xFFFFFFFFu;
  // Value-initialised: no ids, low end 0.
  struct Dense {
    std::uint32_t low;
    std::vector<NodeIndex> nodes;  // nodes[i] is the node of id low + i, or kAbsent
    std::size_t count;
    // No id lies outside [first, last] (once nodes is not empty).
    std::uint32_t first, last;
  };
  using Hashed = absl::flat_hash_map<std::uint32_t, NodeIndex>;

  // Makes room for `key` in the array; false when the ids would then be too
  // sparse for it.
  bool widen_for(Dense& d, std::uint32_t key) const;
  void turn_to_hashing();

  std::variant<Dense, Hashed> form_{Dense{}};
  std::size_t expected_ = 0;
};

}  // namespace tessel::indexes
