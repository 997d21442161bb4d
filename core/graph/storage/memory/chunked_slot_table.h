// ChunkedSlotTable<T>: a growable table of slots addressed by index whose
// slots never move once the table is large. It serves the node slots of a
// heap graph, which every statement that creates nodes appends to: a table
// of one array would copy every slot into a larger one now and then, and the
// statement that crosses its room would pay for touching all of that memory
// afresh.
//
// - A small table (under kLargeTableBytes) is one array that doubles as it
//   grows, as a vector does.
// - From kLargeTableBytes on, the slots live in chunks of kChunkSlots each,
//   every chunk an anonymous mapping of its own (address space until its
//   pages are written). Growing adds chunks; no slot is moved. With a slot
//   a multiple of eight bytes wide a chunk is a whole number of huge pages.
//
// Slot i is chunks_[i >> kChunkShift][i & kChunkMask]. Slots [0, size) are
// constructed; [size, capacity) are raw.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "graph/storage/memory/slot_table.h"

namespace tessel::storage {

template <class T>
class ChunkedSlotTable {
 public:
  static constexpr unsigned kChunkShift = 18;
  static constexpr std::size_t kChunkSlots = std::size_t{1} << kChunkShift;
  static constexpr std::size_t kChunkMask = kChunkSlots - 1;

  ChunkedSlotTable() = default;
  ChunkedSlotTable(const ChunkedSlotTable& other) {
    reserve_exact(other.size_);
    // Counted as they are made, so a copy that throws midway destroys the
    // slots it made.
    for_pieces(0, other.size_, [&](T* first, T* last, std::size_t at) {
      std::uninitialized_copy(&other[at], &other[at] + (last - first), first);
      size_ = at + static_cast<std::size_t>(last - first);
    });
  }
  ChunkedSlotTable(ChunkedSlotTable&& other) noexcept
      : chunks_(std::move(other.chunks_)),
        size_(std::exchange(other.size_, 0)),
        capacity_(std::exchange(other.capacity_, 0)) {
    other.chunks_.clear();
  }
  ChunkedSlotTable& operator=(const ChunkedSlotTable& other) {
    if (this != &other) *this = ChunkedSlotTable(other);
    return *this;
  }
  ChunkedSlotTable& operator=(ChunkedSlotTable&& other) noexcept {
    if (this != &other) {
      release();
      chunks_ = std::move(other.chunks_);
      other.chunks_.clear();
      size_ = std::exchange(other.size_, 0);
      capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
  }
  ~ChunkedSlotTable() { release(); }

  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }
  // Whether the slots live in fixed chunks (and so never move again).
  bool chunked() const { return capacity_ >= kChunkSlots; }
  T& operator[](std::size_t i) { return chunks_[i >> kChunkShift][i & kChunkMask]; }
  const T& operator[](std::size_t i) const { return chunks_[i >> kChunkShift][i & kChunkMask]; }

  // Room for at least n slots; a small table doubles, a chunked one adds
  // the chunks n needs.
  void reserve(std::size_t n) {
    if (n <= capacity_) return;
    if (!chunked()) {
      if (const std::size_t doubled = std::max({n, 2 * capacity_, std::size_t{16}}); !large(doubled)) {
        relocate_small(doubled);
        return;
      }
      // A doubling that would make the array large goes to chunks at once.
      n = std::max(n, kChunkSlots);
    }
    reserve_exact(n);
  }
  template <class... Args>
  T& emplace_back(Args&&... args) {
    if (size_ == capacity_) {
      // Made before the table grows: the arguments may refer to a slot,
      // which a small table's growth moves.
      T made(std::forward<Args>(args)...);
      reserve(size_ + 1);
      return *std::construct_at(raw_slot(size_++), std::move(made));
    }
    return *std::construct_at(raw_slot(size_++), std::forward<Args>(args)...);
  }
  void push_back(T slot) { emplace_back(std::move(slot)); }
  // Grows to n slots, each new one default-constructed; never shrinks.
  void resize(std::size_t n) {
    if (n <= size_) return;
    reserve(n);
    for_pieces(size_, n, [&](T* first, T* last, std::size_t at) {
      std::uninitialized_value_construct(first, last);
      size_ = at + static_cast<std::size_t>(last - first);
    });
  }
  // Grows to n slots, the new ones default-constructed range by range
  // through `split` (possibly on several threads).
  void grow_split(std::size_t n, RangeSplitter split) {
    if (n <= size_) return;
    reserve_exact(n);
    const std::size_t base = size_;
    split(n - base, [this, base](std::size_t begin, std::size_t end) {
      for_pieces(base + begin, base + end,
                 [](T* first, T* last, std::size_t) { std::uninitialized_value_construct(first, last); });
    });
    size_ = n;
  }
  // Shrinks to the first n slots: the others are destroyed, the room stays
  // (the pages of the chunks past the slots kept go back to the system).
  void truncate(std::size_t n) {
    if (n >= size_) return;
    for_pieces(n, size_, [](T* first, T* last, std::size_t) { std::destroy(first, last); });
    size_ = n;
    if (!chunked()) return;
    for (std::size_t c = n >> kChunkShift; c < chunks_.size(); ++c) {
      const std::size_t used = c == (n >> kChunkShift) ? (n & kChunkMask) * sizeof(T) : 0;
      release_table_pages(chunks_[c], used, kChunkBytes);
    }
  }
  // Room for at least n slots, the new ones left raw: the caller constructs
  // every slot [size, n) in place at raw_slot(i), from any threads, then
  // declares them made with adopt_constructed(n).
  void reserve_raw(std::size_t n) { reserve_exact(n); }
  T* raw_slot(std::size_t i) { return chunks_[i >> kChunkShift] + (i & kChunkMask); }
  void adopt_constructed(std::size_t n) { size_ = n; }
  // Destroys every slot range by range through `split`, then lets the room
  // go: the table is empty afterwards.
  void clear_split(RangeSplitter split) {
    if constexpr (!std::is_trivially_destructible_v<T>) {
      split(size_, [this](std::size_t begin, std::size_t end) {
        for_pieces(begin, end, [](T* first, T* last, std::size_t) { std::destroy(first, last); });
      });
    }
    size_ = 0;
    release();
  }
  // Lets the room go without destroying the slots, for slots the caller
  // knows hold nothing to release; the table is empty afterwards.
  void clear_unvisited() {
    size_ = 0;
    release();
  }

 private:
  static constexpr std::size_t kChunkBytes = kChunkSlots * sizeof(T);
  // A small array stays under kLargeTableBytes, so under a chunk's slots:
  // a table with a chunk's room is always chunked.
  static_assert(kChunkBytes >= kLargeTableBytes, "a chunk holds at least a large table's bytes");
  static bool large(std::size_t n) { return n * sizeof(T) >= kLargeTableBytes; }

  // Calls f(first, last, at) for each run of consecutive slots in
  // [begin, end) that one chunk holds, `at` the index of `first`.
  template <class F>
  void for_pieces(std::size_t begin, std::size_t end, F&& f) {
    while (begin < end) {
      const std::size_t stop = std::min(end, (begin | kChunkMask) + 1);
      T* first = raw_slot(begin);
      f(first, first + (stop - begin), begin);
      begin = stop;
    }
  }

  // Room for at least n slots: exactly n while the table stays small,
  // else whole chunks.
  void reserve_exact(std::size_t n) {
    if (n <= capacity_) return;
    if (!chunked() && !large(n)) {
      relocate_small(n);
      return;
    }
    if (!chunked()) {
      // The small array's slots move once, into the first chunk.
      T* first = map_chunk();
      if (chunks_.empty()) {
        adopt_chunk(first);
      } else {
        std::uninitialized_move(chunks_[0], chunks_[0] + size_, first);
        std::destroy(chunks_[0], chunks_[0] + size_);
        free_small(chunks_[0], capacity_);
        chunks_[0] = first;
      }
      capacity_ = kChunkSlots;
    }
    const std::size_t wanted = (n + kChunkMask) >> kChunkShift;
    chunks_.reserve(wanted);
    while (chunks_.size() < wanted) {
      chunks_.push_back(map_chunk());  // room reserved above: cannot throw
      capacity_ = chunks_.size() * kChunkSlots;
    }
  }
  void relocate_small(std::size_t n) {
    T* fresh = allocate_small(n);
    if (!chunks_.empty()) {
      std::uninitialized_move(chunks_[0], chunks_[0] + size_, fresh);
      std::destroy(chunks_[0], chunks_[0] + size_);
      free_small(chunks_[0], capacity_);
      chunks_[0] = fresh;
    } else {
      try {
        chunks_.push_back(fresh);
      } catch (...) {
        free_small(fresh, n);
        throw;
      }
    }
    capacity_ = n;
  }
  // The first chunk of an empty table.
  void adopt_chunk(T* chunk) {
    try {
      chunks_.push_back(chunk);
    } catch (...) {
      unmap_table_bytes(chunk, kChunkBytes);
      throw;
    }
  }
  static T* allocate_small(std::size_t n) { return static_cast<T*>(table_bytes(n * sizeof(T))); }
  static void free_small(T* at, std::size_t n) { free_table_bytes(at, n * sizeof(T)); }
  static T* map_chunk() {
    // Address space only: a chunk's pages take memory as its slots are
    // written.
    std::size_t room = kChunkBytes;
    return static_cast<T*>(map_table_bytes_with_room(kChunkBytes, room));
  }
  void release() {
    if (!chunks_.empty()) {
      for_pieces(0, size_, [](T* first, T* last, std::size_t) { std::destroy(first, last); });
      if (chunked()) {
        for (T* chunk : chunks_) unmap_table_bytes(chunk, kChunkBytes);
      } else {
        free_small(chunks_[0], capacity_);
      }
    }
    chunks_.clear();
    size_ = capacity_ = 0;
  }

  std::vector<T*> chunks_;  // one small array, or every chunk in order
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace tessel::storage
