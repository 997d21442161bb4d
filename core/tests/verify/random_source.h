// The seeded source every generator of the verification run draws from: one
// seed gives one graph and one list of statements on every machine (the
// draws use no distribution whose results the standard library leaves to
// the implementation).
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace tessel::verify {

class Random {
 public:
  explicit Random(std::uint64_t seed) : engine_(seed) {}

  // A number in [0, n); n > 0.
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(engine_() % n); }
  // A number in [lo, hi].
  std::int64_t between(std::int64_t lo, std::int64_t hi) {
    return lo + static_cast<std::int64_t>(below(static_cast<std::size_t>(hi - lo + 1)));
  }
  // True with the chance `percent` in a hundred.
  bool chance(unsigned percent) { return below(100) < percent; }
  template <typename T>
  const T& pick(const std::vector<T>& items) {
    return items[below(items.size())];
  }
  // An index into `weights`, each chosen in proportion to its weight.
  std::size_t weighted(const std::vector<unsigned>& weights) {
    unsigned total = 0;
    for (unsigned w : weights) total += w;
    std::size_t roll = below(total);
    for (std::size_t i = 0; i < weights.size(); ++i) {
      if (roll < weights[i]) return i;
      roll -= weights[i];
    }
    return weights.size() - 1;
  }
  std::uint64_t next() { return engine_(); }

 private:
  std::mt19937_64 engine_;
};

}  // namespace tessel::verify
