// A set of node indexes as one bit per node, emptied by clearing only the
// words it set. A million nodes take 125 KB, so marks scattered over the
// whole graph stay in the processor's cache, where a word per node would
// spill it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tessel::matching {

class NodeBits {
 public:
  bool contains(std::uint32_t n) const {
    const std::size_t w = n / 64;
    return w < words_.size() && ((words_[w] >> (n % 64)) & 1) != 0;
  }
  // True when n was not in the set (and adds it).
  bool insert(std::uint32_t n) {
    const std::size_t w = n / 64;
    if (w >= words_.size()) words_.resize(std::max<std::size_t>(w + 1, words_.size() * 2), 0);
    std::uint64_t& word = words_[w];
    const std::uint64_t bit = std::uint64_t{1} << (n % 64);
    if ((word & bit) != 0) return false;
    if (word == 0) touched_.push_back(w);
    word |= bit;
    return true;
  }
  void clear() {
    for (std::size_t w : touched_) words_[w] = 0;
    touched_.clear();
  }

 private:
  // Invariant: every nonzero word's index is in `touched_`, once.
  std::vector<std::uint64_t> words_;
  std::vector<std::size_t> touched_;
};

}  // namespace tessel::matching
