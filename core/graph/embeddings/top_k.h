// The bounded top-k buffer every ranked search uses (BM25 retrieval, exact and
// HNSW vector scoring): at most k (score, id) pairs, the worst at the root of
// a binary min-heap. Scores compare in the IEEE-754 total order, so NaN has a
// fixed place (a positive NaN above +inf) and the order is strict.
//
// A full buffer takes a new pair only when its score is strictly greater than
// the worst one's: among equal scores the pairs pushed first stay. Pushed in
// ascending id order, that keeps the lowest ids among equal scores.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tessel::embeddings {

// A signed key whose order is the IEEE-754 total order of the value.
inline std::int64_t total_order_key(double x) {
  const auto bits = std::bit_cast<std::int64_t>(x);
  return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}
inline std::int32_t total_order_key(float x) {
  const auto bits = std::bit_cast<std::int32_t>(x);
  return bits ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(bits >> 31) >> 1);
}

template <class Score, class Id>
struct Ranked {
  Score score{};
  Id id{};
  friend bool operator==(const Ranked&, const Ranked&) = default;
};

// True when `a` ranks before `b`: higher score, then lower id.
template <class Score, class Id>
bool ranks_before(const Ranked<Score, Id>& a, const Ranked<Score, Id>& b) {
  const auto ka = total_order_key(a.score);
  const auto kb = total_order_key(b.score);
  return ka != kb ? ka > kb : a.id < b.id;
}

template <class Score, class Id>
class TopK {
 public:
  using Entry = Ranked<Score, Id>;

  explicit TopK(std::size_t k) : k_(k) { heap_.reserve(std::min<std::size_t>(k, 1u << 16)); }

  void push(Score score, Id id) {
    if (k_ == 0) return;
    if (heap_.size() < k_) {
      heap_.push_back(Entry{score, id});
      std::push_heap(heap_.begin(), heap_.end(), worse_last);
      return;
    }
    if (total_order_key(score) <= total_order_key(heap_.front().score)) return;
    std::pop_heap(heap_.begin(), heap_.end(), worse_last);
    heap_.back() = Entry{score, id};
    std::push_heap(heap_.begin(), heap_.end(), worse_last);
  }

  std::size_t size() const { return heap_.size(); }
  std::size_t capacity() const { return k_; }
  bool full() const { return heap_.size() >= k_; }
  // The worst score kept; REQUIRES: size() > 0.
  Score worst() const { return heap_.front().score; }

  // The pairs, best first (score descending, then id ascending).
  std::vector<Entry> take_sorted() && {
    std::sort(heap_.begin(), heap_.end(), ranks_before<Score, Id>);
    return std::move(heap_);
  }

 private:
  // The heap's comparator: the root is the pair that ranks last.
  static bool worse_last(const Entry& a, const Entry& b) { return ranks_before(a, b); }

  std::size_t k_;
  std::vector<Entry> heap_;
};

}  // namespace tessel::embeddings
