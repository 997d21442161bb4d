// SharedRef<T>: a reference-counted pointer whose count lives in the same
// allocation as the object, with copy-on-write helpers.
//
// Index levels are shared between graph copies; a writer may change a level
// only when its handle is the sole holder. `is_unique()` answers that from the
// atomic count, and `make_mut()` copies the object first when others hold it.
//
// Invariant: a SharedRef is either empty or points at a block whose count
// includes this handle.
#pragma once

#include <atomic>
#include <cstdint>
#include <type_traits>
#include <utility>

namespace tessel {

template <class T>
class SharedRef {
  struct Block {
    template <class... Args>
    explicit Block(Args&&... args) : value(std::forward<Args>(args)...) {}
    std::atomic<std::uint32_t> refs{1};
    T value;
  };

 public:
  SharedRef() = default;

  template <class... Args>
  static SharedRef make(Args&&... args) {
    SharedRef out;
    out.block_ = new Block(std::forward<Args>(args)...);  // owned by `out` from here on
    return out;
  }

  SharedRef(const SharedRef& other) noexcept : block_(other.block_) {
    if (block_) block_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  SharedRef(SharedRef&& other) noexcept : block_(std::exchange(other.block_, nullptr)) {}
  SharedRef& operator=(const SharedRef& other) noexcept {
    if (this != &other) {
      SharedRef copy(other);
      swap(copy);
    }
    return *this;
  }
  SharedRef& operator=(SharedRef&& other) noexcept {
    if (this != &other) {
      release();
      block_ = std::exchange(other.block_, nullptr);
    }
    return *this;
  }
  ~SharedRef() { release(); }

  void swap(SharedRef& other) noexcept { std::swap(block_, other.block_); }
  void reset() noexcept { release(); }

  explicit operator bool() const { return block_ != nullptr; }
  const T& operator*() const { return block_->value; }
  const T* operator->() const { return &block_->value; }
  const T* get() const { return block_ ? &block_->value : nullptr; }

  // Number of handles sharing the object (0 for an empty handle).
  std::uint32_t use_count() const { return block_ ? block_->refs.load(std::memory_order_acquire) : 0; }

  // True when this handle is the only holder. The acquire load pairs with the
  // release decrement of other holders, so their reads happen before our write.
  bool is_unique() const { return block_ && block_->refs.load(std::memory_order_acquire) == 1; }

  // The object for writing when this handle is its sole holder, else nullptr.
  T* get_mut() { return is_unique() ? &block_->value : nullptr; }

  // The object for writing, copying it first when it is shared (the other
  // holders keep the original). REQUIRES: the handle is not empty.
  T& make_mut() requires std::is_copy_constructible_v<T> {
    if (!is_unique()) *this = make(block_->value);
    return block_->value;
  }

  // Takes the object out when this handle is the sole holder (moving, not
  // copying), else copies it; the handle is empty afterwards.
  T take_or_clone() requires std::is_copy_constructible_v<T> {
    T out = is_unique() ? std::move(block_->value) : T(block_->value);
    release();
    return out;
  }

  friend bool operator==(const SharedRef& a, const SharedRef& b) { return a.block_ == b.block_; }

 private:
  void release() noexcept {
    Block* b = std::exchange(block_, nullptr);
    if (b && b->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete b;
  }

  Block* block_ = nullptr;
};

}  // namespace tessel
