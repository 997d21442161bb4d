// SlotTable<T>: the growable array behind the node and edge slots of a heap
// graph. It behaves as the std::vector it replaces, with two differences that
// matter for tables of millions of slots:
//
// - A table of at least kLargeTableBytes lives in its own anonymous mapping,
//   marked for transparent huge pages where the system offers them on
//   request, so that filling it takes one page fault per 2 MiB rather than
//   one per 4 KiB.
// - grow_split() constructs the new slots range by range through a caller's
//   splitter, which may run the ranges on several threads: the first touch
//   of every page (and its zeroing by the kernel) is then spread over them.
//
// Invariant: slots [0, size) are constructed; [size, capacity) are raw.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

#include <absl/functional/function_ref.h>

namespace tessel::storage {

inline constexpr std::size_t kLargeTableBytes = std::size_t{4} << 20;

// Raw storage for a large table: an anonymous mapping (huge pages advised),
// or part of one a table let go a short while ago, so its bytes are
// undefined until written. Throws std::bad_alloc when the mapping fails, as
// an allocator would.
void* map_table_bytes(std::size_t bytes);
// The same with address space for `room` bytes (at least `bytes`) where
// the system grants it, else for `bytes`; `room` is set to the bytes the
// mapping holds. Only the pages written take memory.
void* map_table_bytes_with_room(std::size_t bytes, std::size_t& room);
// Lets a mapping go, kept a few seconds for the next table that fits in it.
void unmap_table_bytes(void* at, std::size_t bytes);
// A mapping from map_table_bytes(bytes) grown to new_bytes: its pages are
// moved, not copied, to the head of a larger mapping, which is answered
// (the old one is gone); its first `bytes` bytes are kept. Throws
// std::bad_alloc when the larger mapping fails, the old one left as it was.
void* grow_table_bytes(void* at, std::size_t bytes, std::size_t new_bytes);
// The same, straight back to the system: a table that moves into a larger
// one lets its old mapping go so, as the process then needs more, not less.
void unmap_table_bytes_now(void* at, std::size_t bytes);
// Gives the system back the whole huge pages of a table mapping of
// `table_bytes` that lie past its first `used_bytes`; they read as zero or
// as they were until written again (the slots there are raw).
void release_table_pages(void* at, std::size_t used_bytes, std::size_t table_bytes);
// Raw room for a table's bytes: a mapping as above from kLargeTableBytes
// on, else heap memory aligned for any type; undefined until written.
void* table_bytes(std::size_t bytes);
// Lets room from table_bytes go (a mapping is kept a while, as above).
void free_table_bytes(void* at, std::size_t bytes);

// An allocator over table_bytes, for a container that may hold a large
// array (a loaded column): from kLargeTableBytes on its room is a table
// mapping, in huge pages and taken again by the next load soon after a
// graph is dropped; smaller room comes from the heap.
template <class T>
struct TableAllocator {
  using value_type = T;
  TableAllocator() = default;
  template <class U>
  TableAllocator(const TableAllocator<U>&) noexcept {}  // NOLINT: converts as std::allocator does
  T* allocate(std::size_t n) {
    if (n > std::size_t(-1) / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(table_bytes(n * sizeof(T)));
  }
  void deallocate(T* at, std::size_t n) noexcept { free_table_bytes(at, n * sizeof(T)); }
  template <class U>
  bool operator==(const TableAllocator<U>&) const noexcept {
    return true;
  }
};

// Runs body over ranges [begin, end) that together cover [0, n), possibly on
// several threads, and returns when all have run.
using RangeSplitter = absl::FunctionRef<void(std::size_t n, absl::FunctionRef<void(std::size_t, std::size_t)> body)>;

template <class T>
class SlotTable {
 public:
  SlotTable() = default;
  SlotTable(const SlotTable& other) {
    reserve(other.size_);
    std::uninitialized_copy(other.begin(), other.end(), data_);
    size_ = other.size_;
  }
  SlotTable(SlotTable&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        capacity_(std::exchange(other.capacity_, 0)) {}
  SlotTable& operator=(const SlotTable& other) {
    if (this != &other) *this = SlotTable(other);
    return *this;
  }
  SlotTable& operator=(SlotTable&& other) noexcept {
    if (this != &other) {
      release();
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
      capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
  }
  ~SlotTable() { release(); }

  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }
  T& operator[](std::size_t i) { return data_[i]; }
  const T& operator[](std::size_t i) const { return data_[i]; }
  T* begin() { return data_; }
  T* end() { return data_ + size_; }
  const T* begin() const { return data_; }
  const T* end() const { return data_ + size_; }
  T& back() { return data_[size_ - 1]; }

  void reserve(std::size_t n) {
    if (n > capacity_) relocate(n);
  }
  template <class... Args>
  T& emplace_back(Args&&... args) {
    if (size_ == capacity_) {
      // Made before the move: the arguments may refer to a slot.
      T made(std::forward<Args>(args)...);
      relocate(std::max<std::size_t>(16, 2 * capacity_));
      return *std::construct_at(data_ + size_++, std::move(made));
    }
    return *std::construct_at(data_ + size_++, std::forward<Args>(args)...);
  }
  void push_back(T slot) { emplace_back(std::move(slot)); }
  // Grows to n slots, each new one default-constructed; never shrinks.
  void resize(std::size_t n) {
    if (n <= size_) return;
    if (n > capacity_) reserve(std::max(n, 2 * capacity_));
    std::uninitialized_value_construct(data_ + size_, data_ + n);
    size_ = n;
  }
  // Grows to exactly n slots (room for no more), the new ones
  // default-constructed range by range through `split`.
  void grow_split(std::size_t n, RangeSplitter split) {
    if (n <= size_) return;
    reserve(n);
    T* base = data_ + size_;
    split(n - size_,
          [base](std::size_t begin, std::size_t end) { std::uninitialized_value_construct(base + begin, base + end); });
    size_ = n;
  }
  // Shrinks to the first n slots: the others are destroyed, the room stays
  // (the pages of a large table past the slots kept go back to the system).
  void truncate(std::size_t n) {
    if (n >= size_) return;
    std::destroy(data_ + n, data_ + size_);
    size_ = n;
    if (large(capacity_)) release_table_pages(data_, n * sizeof(T), capacity_ * sizeof(T));
  }
  // Room for exactly n slots (n at least the size), the new ones left raw:
  // the caller constructs every slot [size, n) in place at raw_slot(i),
  // from any threads, then declares them made with adopt_constructed(n).
  void reserve_raw(std::size_t n) { reserve(n); }
  T* raw_slot(std::size_t i) { return data_ + i; }
  void adopt_constructed(std::size_t n) { size_ = n; }
  // Destroys every slot range by range through `split`, then lets the room
  // go: the table is empty afterwards, as after a move from it.
  void clear_split(RangeSplitter split) {
    if constexpr (!std::is_trivially_destructible_v<T>) {
      T* base = data_;
      split(size_, [base](std::size_t begin, std::size_t end) { std::destroy(base + begin, base + end); });
    }
    size_ = 0;
    release();
  }
  // Lets the room go without destroying the slots, for slots the caller
  // knows hold nothing to release (their storage is simply given back); the
  // table is empty afterwards.
  void clear_unvisited() {
    size_ = 0;
    release();
  }

 private:
  static constexpr std::size_t kRoomFactor = 8;
  static bool large(std::size_t n) { return n * sizeof(T) >= kLargeTableBytes; }
  static T* allocate(std::size_t n) {
    if (large(n)) return static_cast<T*>(map_table_bytes(n * sizeof(T)));
    return std::allocator<T>().allocate(n);
  }
  static void deallocate(T* at, std::size_t n, bool moved_to_larger = false) {
    if (at == nullptr) return;
    if (!large(n))
      std::allocator<T>().deallocate(at, n);
    else if (moved_to_larger)
      unmap_table_bytes_now(at, n * sizeof(T));
    else
      unmap_table_bytes(at, n * sizeof(T));
  }
  void relocate(std::size_t n) {
    // A large table that must move takes address space for kRoomFactor
    // times its old room, so that the appends of many later statements fill
    // it in place instead of moving every slot again at each doubling.
    if (capacity_ > 0 && large(n)) {
      std::size_t room = std::max(n, kRoomFactor * capacity_) * sizeof(T);
      T* fresh = static_cast<T*>(map_table_bytes_with_room(n * sizeof(T), room));
      move_into(fresh);
      capacity_ = room / sizeof(T);
      return;
    }
    T* fresh = allocate(n);
    move_into(fresh);
    capacity_ = n;
  }
  // Moves the slots into `fresh` and lets the old room go; the caller sets
  // the new capacity.
  void move_into(T* fresh) {
    std::uninitialized_move(data_, data_ + size_, fresh);
    std::destroy(data_, data_ + size_);
    deallocate(data_, capacity_, /*moved_to_larger=*/true);
    data_ = fresh;
  }
  void release() {
    std::destroy(data_, data_ + size_);
    deallocate(data_, capacity_);
    data_ = nullptr;
    size_ = capacity_ = 0;
  }

  T* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace tessel::storage
