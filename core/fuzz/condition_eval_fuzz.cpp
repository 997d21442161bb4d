// libFuzzer target: a stored value, a filter condition and a regular
// expression pattern drawn from the bytes; evaluating the condition must
// never crash, and a hostile pattern must not stall it.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "graph/fluent/conditions.h"

namespace {

using tessel::Value;
using tessel::fluent::FilterCondition;

// Decodes the input front to back through one shared cursor, so the order of the reads decides
// which bytes become what. The buffer is borrowed, not copied, and must outlive the object.
class Bytes {
 public:
  Bytes(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  // Past the end this yields 0 without moving the cursor, so a short input still decodes to a
  // complete condition and value.
  std::uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  std::int64_t int64() {
    // The first byte read is the most significant: seven zero bytes and then 5 give 5.
    std::int64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | byte();
    return v;
  }
  std::string text() {
    const std::size_t n = std::min<std::size_t>(byte() % 24, size_ - std::min(pos_, size_));
    std::string out(reinterpret_cast<const char*>(data_ + pos_), n);
    pos_ += n;
    return out;
  }
  Value value() {
    switch (byte() % 7) {
      case 0: return Value();
      case 1: return Value(int64());
      case 2: {
        // The bits are copied rather than converted, so NaNs, infinities and negative zero can all
        // come up.
        const std::int64_t bits = int64();
        double d = 0;
        std::memcpy(&d, &bits, sizeof d);
        return Value(d);
      }
      case 3: return Value(text());
      case 4: return Value((byte() & 1) != 0);
      case 5: return Value(tessel::UniqueId{static_cast<std::uint32_t>(int64())});
      // Braces evaluate left to right, so the integer's eight bytes are read before the text.
      default: return Value(tessel::ValueList{Value(int64()), Value(text())});
    }
  }
  FilterCondition condition(int depth) {
    using Kind = FilterCondition::Kind;
    const auto kind = static_cast<Kind>(byte() % 16);
    switch (kind) {
      case Kind::In: {
        std::vector<Value> items;
        for (int i = byte() % 4; i > 0; --i) items.push_back(value());
        return FilterCondition::in(std::move(items));
      }
      case Kind::Between: {
        // Read in its own statement because the evaluation order of function arguments is
        // unspecified; the bounds could otherwise swap between compilers.
        Value low = value();
        return FilterCondition::between(std::move(low), value());
      }
      case Kind::Regex: return FilterCondition::of(kind, Value(text()));
      case Kind::Not:
        // Nesting ends at depth 4, where a negation becomes a plain null test.
        return depth > 3 ? FilterCondition::of(Kind::IsNull) : FilterCondition::negate(condition(depth + 1));
      case Kind::All: {
        std::vector<FilterCondition> inner;
        // At depth 4 the list stays empty and no count byte is read.
        if (depth <= 3)
          for (int i = byte() % 3; i > 0; --i) inner.push_back(condition(depth + 1));
        return FilterCondition::all(std::move(inner));
      }
      default: return FilterCondition::of(kind, value());
    }
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Bytes in(data, size);
  const FilterCondition condition = in.condition(0);
  // Takes the bytes the condition left; if none remain, it is the empty Value.
  const Value stored = in.value();
  tessel::fluent::RegexCache cache;
  tessel::fluent::compile_condition_regexes(condition, cache);
  (void)tessel::fluent::filter_condition_matches(stored, condition, cache);
  (void)tessel::fluent::condition_accepts_missing(condition);
  // An empty cache: patterns are compiled at evaluation instead.
  (void)tessel::fluent::filter_condition_matches(stored, condition, tessel::fluent::RegexCache());
  return 0;
}
