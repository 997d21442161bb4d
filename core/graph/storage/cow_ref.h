// CowRef<T>: a reference-counted shared pointer with copy-on-write access.
//
// The value and its count live in one allocation. Holders share the value
// freely while they only read it; a writer calls make_mut(), which copies the
// value first when any other holder exists, so no other holder ever sees the
// change. There are no weak references, so "sole holder" is exactly
// use_count() == 1.
//
// Invariant: a CowRef is never empty unless it was default-constructed or
// moved from; operator* on an empty CowRef is a caller bug.
#pragma once

#include <atomic>
#include <cstddef>
#include <utility>

namespace tessel {

template <class T>
class CowRef {
  struct Block {
    template <class... Args>
    explicit Block(Args&&... args) : value(std::forward<Args>(args)...) {}
    std::atomic<std::size_t> refs{1};
    T value;
  };

 public:
  CowRef() = default;
  template <class... Args>
  static CowRef make(Args&&... args) {
    CowRef out;
    out.block_ = new Block(std::forward<Args>(args)...);  // owned by the count below
    return out;
  }

  CowRef(const CowRef& other) noexcept : block_(other.block_) {
    if (block_ != nullptr) block_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  CowRef(CowRef&& other) noexcept : block_(std::exchange(other.block_, nullptr)) {}
  CowRef& operator=(const CowRef& other) noexcept {
    if (this != &other) {
      CowRef copy(other);
      swap(copy);
    }
    return *this;
  }
  CowRef& operator=(CowRef&& other) noexcept {
    if (this != &other) {
      release();
      block_ = std::exchange(other.block_, nullptr);
    }
    return *this;
  }
  ~CowRef() { release(); }

  void swap(CowRef& other) noexcept { std::swap(block_, other.block_); }
  void reset() noexcept { release(); }

  explicit operator bool() const { return block_ != nullptr; }
  const T& operator*() const { return block_->value; }
  const T* operator->() const { return &block_->value; }
  const T* get() const { return block_ != nullptr ? &block_->value : nullptr; }

  std::size_t use_count() const { return block_ != nullptr ? block_->refs.load(std::memory_order_acquire) : 0; }
  bool is_unique() const { return use_count() == 1; }
  // True when both point at the very same value.
  bool same(const CowRef& other) const { return block_ == other.block_; }

  // Exclusive access without copying: the value when this is its only
  // holder, else nullptr (for values that cannot be copied).
  T* get_mut_if_unique() { return is_unique() ? &block_->value : nullptr; }

  // Takes the value out when this is its only holder (moving, not copying),
  // else copies it; the handle is empty afterwards.
  T take_or_clone() {
    T out = is_unique() ? std::move(block_->value) : T(block_->value);
    release();
    return out;
  }

  // Exclusive access: copies the value into a fresh block first when another
  // holder shares it. REQUIRES: not empty.
  T& make_mut() {
    if (!is_unique()) {
      CowRef copy = make(block_->value);
      swap(copy);
    }
    return block_->value;
  }
  // Exclusive access with a caller-chosen copy (for values whose private copy
  // differs from a plain copy, e.g. one with room to grow).
  template <class CopyFn>
  T& make_mut_with(CopyFn&& copy_fn) {
    if (!is_unique()) {
      CowRef copy = make(copy_fn(static_cast<const T&>(block_->value)));
      swap(copy);
    }
    return block_->value;
  }

 private:
  void release() noexcept {
    Block* b = std::exchange(block_, nullptr);
    if (b != nullptr && b->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete b;
  }

  Block* block_ = nullptr;
};

template <class T, class... Args>
CowRef<T> make_cow(Args&&... args) {
  return CowRef<T>::make(std::forward<Args>(args)...);
}

}  // namespace tessel
