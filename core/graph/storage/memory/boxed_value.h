// BoxedValue: a Value kept behind one pointer, 8 bytes where a Value takes
// 40, for fields that are Null almost always (the id and the title of a node
// whose id and title live in its type's column store). An empty box reads as
// Null and holds no heap memory; a non-Null value gets one heap block of its
// own. It reads as a `const Value&` (a shared Null for an empty box) and is
// assigned from a Value; assigning Null gives the block back.
#pragma once

#include <memory>
#include <utility>

#include "datatypes/value.h"

namespace tessel::storage {

class BoxedValue {
 public:
  BoxedValue() noexcept = default;
  BoxedValue(Value value) { set(std::move(value)); }  // NOLINT: implicit, as the Value it holds
  BoxedValue(const BoxedValue& other) : ptr_(other.ptr_ ? std::make_unique<Value>(*other.ptr_) : nullptr) {}
  BoxedValue(BoxedValue&&) noexcept = default;
  BoxedValue& operator=(const BoxedValue& other) {
    if (this != &other) set(other.get());
    return *this;
  }
  BoxedValue& operator=(BoxedValue&&) noexcept = default;
  BoxedValue& operator=(Value value) {
    set(std::move(value));
    return *this;
  }
  ~BoxedValue() = default;

  const Value& get() const& { return ptr_ ? *ptr_ : null_value(); }
  operator const Value&() const& { return get(); }  // NOLINT: reads as the Value it holds
  // A box given up (std::move(record.id)) is emptied with take(), never read
  // as a copy in place of a move.
  const Value& get() && = delete;
  operator const Value&() && = delete;
  // Whether a heap block is held: false exactly when the value is Null.
  bool holds_block() const { return ptr_ != nullptr; }
  // The value, leaving the box empty.
  Value take() {
    if (!ptr_) return Value();
    Value out = std::move(*ptr_);
    ptr_.reset();
    return out;
  }

  // The reading members of Value, so that a field read as `record.id.x()`
  // reads the same whether it is a Value or a box.
  ValueTag tag() const { return get().tag(); }
  bool is_null() const { return ptr_ == nullptr; }
  template <ValueTag T>
  bool is() const {
    return get().template is<T>();
  }
  const Value::Data& data() const { return get().data(); }
  const std::int64_t* as_int() const { return get().as_int(); }
  const double* as_float() const { return get().as_float(); }
  const std::string* as_string() const { return get().as_string(); }
  const bool* as_bool() const { return get().as_bool(); }
  const ValueList* as_list() const { return get().as_list(); }
  const PropMap* as_map() const { return get().as_map(); }
  const NodeValue* as_node() const { return get().as_node(); }
  const RelValue* as_rel() const { return get().as_rel(); }
  const PathValue* as_path() const { return get().as_path(); }

  friend bool operator==(const BoxedValue& a, const BoxedValue& b) { return value_equals(a.get(), b.get()); }
  friend bool operator==(const BoxedValue& a, const Value& b) { return value_equals(a.get(), b); }

 private:
  static const Value& null_value() {
    static const Value null;
    return null;
  }
  void set(Value value) {
    if (value.is_null()) {
      ptr_.reset();
    } else if (ptr_) {
      *ptr_ = std::move(value);
    } else {
      ptr_ = std::make_unique<Value>(std::move(value));
    }
  }

  std::unique_ptr<Value> ptr_;  // null: the value is Null
};

}  // namespace tessel::storage
