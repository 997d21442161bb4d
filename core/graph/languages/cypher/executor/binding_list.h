// BindingList: the growable list a row keeps each kind of binding in.
//
// Sixteen bytes (a pointer, a 32-bit size and capacity) instead of a vector's
// twenty-four, with room for `kInline` entries inside the list itself: a row
// that binds no more than that many names of a kind takes no heap block for
// them. Entries keep the order they were added in.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <new>
#include <utility>

namespace tessel::cypher::exec {

template <class T, std::uint32_t kInline>
class BindingList {
 public:
  using value_type = T;
  using iterator = T*;
  using const_iterator = const T*;

  BindingList() noexcept {}
  BindingList(const BindingList& other) {
    reserve(other.size());
    append_copies(other.begin(), other.end());
  }
  BindingList(BindingList&& other) noexcept { take(other); }
  BindingList(std::initializer_list<T> entries) { assign(entries.begin(), entries.end()); }
  BindingList& operator=(const BindingList& other) {
    if (this != &other) {
      clear();
      reserve(other.size());
      append_copies(other.begin(), other.end());
    }
    return *this;
  }
  BindingList& operator=(BindingList&& other) noexcept {
    if (this != &other) {
      release();
      take(other);
    }
    return *this;
  }
  BindingList& operator=(std::initializer_list<T> entries) {
    assign(entries.begin(), entries.end());
    return *this;
  }
  ~BindingList() { release(); }

  T* data() noexcept { return on_heap() ? heap_ : std::launder(reinterpret_cast<T*>(local_)); }
  const T* data() const noexcept { return on_heap() ? heap_ : std::launder(reinterpret_cast<const T*>(local_)); }
  T* begin() noexcept { return data(); }
  T* end() noexcept { return data() + size_; }
  const T* begin() const noexcept { return data(); }
  const T* end() const noexcept { return data() + size_; }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  T& operator[](std::size_t i) noexcept { return data()[i]; }
  const T& operator[](std::size_t i) const noexcept { return data()[i]; }
  T& front() noexcept { return data()[0]; }
  const T& front() const noexcept { return data()[0]; }
  T& back() noexcept { return data()[size_ - 1]; }
  const T& back() const noexcept { return data()[size_ - 1]; }

  void reserve(std::size_t wanted) {
    if (wanted > capacity_) grow_to(static_cast<std::uint32_t>(wanted));
  }
  template <class... Args>
  T& emplace_back(Args&&... args) {
    if (size_ == capacity_) {
      // Built before the move, so an argument that refers into this list stays valid.
      T made(std::forward<Args>(args)...);
      grow_to(capacity_ == 0 ? 1 : capacity_ * 2);
      return *std::construct_at(data() + size_++, std::move(made));
    }
    return *std::construct_at(data() + size_++, std::forward<Args>(args)...);
  }
  void push_back(const T& value) { emplace_back(value); }
  void push_back(T&& value) { emplace_back(std::move(value)); }
  void pop_back() noexcept { std::destroy_at(data() + --size_); }
  template <class It>
  void assign(It first, It last) {
    clear();
    if constexpr (requires { last - first; }) reserve(static_cast<std::size_t>(last - first));
    append_copies(first, last);
  }
  // Removes [first, last), closing the gap in order.
  T* erase(T* first, T* last) {
    T* out = std::move(last, end(), first);
    std::destroy(out, end());
    size_ = static_cast<std::uint32_t>(out - data());
    return first;
  }
  T* erase(T* position) { return erase(position, position + 1); }
  void clear() noexcept {
    std::destroy_n(data(), size_);
    size_ = 0;
  }

  template <class Pred>
  friend std::size_t erase_if(BindingList& list, Pred pred) {
    T* out = std::remove_if(list.begin(), list.end(), pred);
    const std::size_t removed = static_cast<std::size_t>(list.end() - out);
    list.erase(out, list.end());
    return removed;
  }

 private:
  static constexpr std::size_t kLocalBytes = kInline * sizeof(T) > sizeof(T*) ? kInline * sizeof(T) : sizeof(T*);

  bool on_heap() const noexcept { return capacity_ > kInline; }

  template <class It>
  void append_copies(It first, It last) {
    for (; first != last; ++first) emplace_back(*first);
  }
  void grow_to(std::uint32_t capacity) {
    std::allocator<T> alloc;
    T* fresh = alloc.allocate(capacity);
    T* old = data();
    for (std::uint32_t i = 0; i < size_; ++i) {
      std::construct_at(fresh + i, std::move(old[i]));
      std::destroy_at(old + i);
    }
    if (on_heap()) alloc.deallocate(heap_, capacity_);
    heap_ = fresh;
    capacity_ = capacity;
  }
  void release() noexcept {
    clear();
    if (on_heap()) std::allocator<T>().deallocate(heap_, capacity_);
    capacity_ = kInline;
  }
  // Leaves `other` empty; its inline entries move one by one, a heap buffer changes hands.
  void take(BindingList& other) noexcept {
    if (other.on_heap()) {
      heap_ = other.heap_;
      size_ = other.size_;
      capacity_ = other.capacity_;
      other.size_ = 0;
      other.capacity_ = kInline;
      return;
    }
    T* from = other.data();
    for (std::uint32_t i = 0; i < other.size_; ++i) std::construct_at(data() + i, std::move(from[i]));
    size_ = other.size_;
    other.clear();
  }

  union {
    T* heap_;
    alignas(T) unsigned char local_[kLocalBytes];
  };
  std::uint32_t size_ = 0;
  std::uint32_t capacity_ = kInline;
};

}  // namespace tessel::cypher::exec
