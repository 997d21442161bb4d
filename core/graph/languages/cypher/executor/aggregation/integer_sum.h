// The exact sum of Int64 values, as sum() returns it when every input is an
// integer: held in 128 bits so a partial sum may leave the Int64 range and
// come back; the final sum must fit in an Int64. avg() of integers divides
// it, so its answer does not hang on the order the rows came in.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>

#include "datatypes/result.h"
#include "datatypes/value.h"

namespace tessel::cypher::exec {

struct IntegerSum {
  __int128 total = 0;
  bool overflow = false;  // the 128-bit total itself overflowed; sticky

  void add(__int128 v) {
    if (overflow) return;
    __int128 sum = 0;
    if (__builtin_add_overflow(total, v, &sum))
      overflow = true;
    else
      total = sum;
  }
  // Folds in a partial sum taken over other rows.
  void merge(const IntegerSum& other) {
    if (other.overflow)
      overflow = true;
    else
      add(other.total);
  }
  // The mean of the `n` integers summed, rounded once from the exact sum;
  // none when the 128-bit total overflowed.
  std::optional<double> mean(std::uint64_t n) const {
    if (overflow || n == 0) return std::nullopt;
    return static_cast<double>(total) / static_cast<double>(n);
  }
  Result<Value> result() const {
    if (overflow || total > std::numeric_limits<std::int64_t>::max() ||
        total < std::numeric_limits<std::int64_t>::min())
      return GraphError::execution("Integer overflow in sum: result is outside the 64-bit integer range");
    return Value(static_cast<std::int64_t>(total));
  }
};

}  // namespace tessel::cypher::exec
