// LayeredIndex: the in-memory equality index of a graph (one per
// (node type, property), keyed by a single Value, or per node type and
// property list, keyed by the list of values). Its levels are hash maps
// stacked copy-on-write (layer_stack.h).
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "datatypes/value.h"
#include "graph/dir_graph/index_layers/layer_stack.h"
#include "graph/dir_graph/index_layers/value_key.h"

namespace tessel {

template <class K, class Hash, class Eq>
class LayeredIndex : public LayerStack<absl::flat_hash_map<K, PostingEntry, Hash, Eq>> {
  using Base = LayerStack<absl::flat_hash_map<K, PostingEntry, Hash, Eq>>;

 public:
  using Key = K;
  using Entry = std::pair<const K*, const PostingList*>;

  // Number of present keys.
  std::size_t visible_len() const {
    if (this->levels_.empty()) return 0;
    if (this->levels_.size() == 1) return this->levels_[0]->size();
    return visible_entries().size();
  }

  // Every present key once with its visible list; pairs of higher levels come
  // first, the order within a level is the level's own.
  std::vector<Entry> visible_entries() const {
    std::vector<Entry> out;
    if (this->levels_.empty()) return out;
    if (this->levels_.size() == 1) {
      for (const auto& [k, e] : *this->levels_[0]) {
        if (!e.tombstone) out.emplace_back(&k, &e.list);
      }
      return out;
    }
    absl::flat_hash_set<const K*, DerefHash, DerefEq> seen;
    for (auto level = this->levels_.rbegin(); level != this->levels_.rend(); ++level) {
      for (const auto& [k, e] : **level) {
        if (!seen.insert(&k).second) continue;
        if (!e.tombstone) out.emplace_back(&k, &e.list);
      }
    }
    return out;
  }

 private:
  struct DerefHash {
    std::size_t operator()(const K* k) const { return Hash{}(*k); }
  };
  struct DerefEq {
    bool operator()(const K* a, const K* b) const { return Eq{}(*a, *b); }
  };
};

// The property index of one (node type, property).
using PropertyIndex = LayeredIndex<Value, ValueKeyHash, ValueKeyEq>;
// The composite index of one node type over a property list.
using CompositeIndex = LayeredIndex<ValueList, ValueListKeyHash, ValueListKeyEq>;

}  // namespace tessel
