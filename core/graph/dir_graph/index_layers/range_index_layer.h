// LayeredRangeIndex: the in-memory range index of one (node type, property).
// Its levels are ordered maps (by the total order of values) stacked
// copy-on-write like the equality index (layer_stack.h); range scans merge
// the levels in key order, the topmost level holding a key deciding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "datatypes/value.h"
#include "graph/dir_graph/index_layers/layer_stack.h"
#include "graph/dir_graph/index_layers/value_key.h"

namespace tessel {

// One end of a range: unbounded, or inclusive or exclusive of a key.
template <class K>
struct RangeBound {
  enum class Kind : std::uint8_t { Unbounded, Included, Excluded };
  Kind kind = Kind::Unbounded;
  K key{};

  static RangeBound unbounded() { return {}; }
  static RangeBound included(K k) { return {Kind::Included, std::move(k)}; }
  static RangeBound excluded(K k) { return {Kind::Excluded, std::move(k)}; }
};

template <class K, class Less>
class OrderedLayeredIndex : public LayerStack<std::map<K, PostingEntry, Less>> {
  using Level = std::map<K, PostingEntry, Less>;

 public:
  using Key = K;
  using Bound = RangeBound<K>;
  using Entry = std::pair<const K*, const PostingList*>;

  // The present keys within the bounds, strictly ascending, each with its
  // visible list. Bounds that admit nothing (lower above upper, or equal and
  // exclusive) give nothing.
  std::vector<Entry> range_entries(const Bound& lower, const Bound& upper) const {
    std::vector<Entry> out;
    if (this->levels_.empty()) return out;
    if (this->levels_.size() == 1) {
      visit_level(*this->levels_[0], lower, upper, [&](const K& k, const PostingEntry& e) {
        if (!e.tombstone) out.emplace_back(&k, &e.list);
      });
      return out;
    }
    // Topmost level first; a key already met is decided.
    std::map<const K*, const PostingEntry*, DerefLess> merged;
    for (auto level = this->levels_.rbegin(); level != this->levels_.rend(); ++level) {
      visit_level(**level, lower, upper, [&](const K& k, const PostingEntry& e) { merged.try_emplace(&k, &e); });
    }
    out.reserve(4);
    for (const auto& [k, e] : merged) {
      if (!e->tombstone) out.emplace_back(k, &e->list);
    }
    return out;
  }

  // Number of present keys.
  std::size_t visible_len() const {
    if (this->levels_.size() == 1) return this->levels_[0]->size();
    return range_entries(Bound::unbounded(), Bound::unbounded()).size();
  }

 private:
  struct DerefLess {
    bool operator()(const K* a, const K* b) const { return Less{}(*a, *b); }
  };

  template <class F>
  static void visit_level(const Level& level, const Bound& lower, const Bound& upper, F&& f) {
    auto it = level.begin();
    switch (lower.kind) {
      case Bound::Kind::Unbounded: break;
      case Bound::Kind::Included: it = level.lower_bound(lower.key); break;
      case Bound::Kind::Excluded: it = level.upper_bound(lower.key); break;
    }
    const Less less{};
    for (; it != level.end(); ++it) {
      if (upper.kind == Bound::Kind::Included && less(upper.key, it->first)) break;
      if (upper.kind == Bound::Kind::Excluded && !less(it->first, upper.key)) break;
      f(it->first, it->second);
    }
  }
};

using LayeredRangeIndex = OrderedLayeredIndex<Value, ValueKeyLess>;

}  // namespace tessel
