// RawArray: the untyped core of MmapOrVec and MappedBytes, a growable array of
// fixed-size elements held either on the heap or in a file mapped shared
// read-write from offset 0.
//
// Array file format: no header, trailer or padding; element i occupies bytes
// [i * size, (i + 1) * size), stored as it lies in memory (little-endian on
// every platform we build for). A file left by create() or a growing push()
// is capacity * size bytes long and its tail past len * size is spare room
// with undefined contents; flush_trim() and save_to() cut the tail, so a saved
// array file is exactly len * size bytes.
//
// Invariants of the mapped form: len <= capacity; the file is at least
// capacity * size bytes; the mapping, when present, covers at least that; a
// mapping is absent only while capacity is 0.
//
// Dropping an array unmaps and closes; it never flushes nor deletes the file.
// Pointers into the array are valid until the next operation that may grow,
// trim, spill or detach it. There is no internal lock: readers may share an
// array while nobody mutates it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "datatypes/result.h"
#include "graph/storage/memory/slot_table.h"
#include "platform/file_system.h"

namespace tessel::storage {

// The least capacity, in elements, a mapped array is grown to.
inline constexpr std::uint64_t kMinMappedElements = 64;

// The system page size, read once per process.
std::size_t page_size();

// How a mapped array chooses its new capacity when an append does not fit.
enum class GrowthPolicy : std::uint8_t {
  Elements,  // max(2 * capacity, needed), at least 64 elements
  Bytes,     // max(2 * needed, 2 * capacity) (text buffers)
};

// The bytes of an array in the heap form: room under kLargeTableBytes comes
// from the heap, larger room is a table mapping in huge pages, which grows
// by moving its pages into a larger mapping rather than by copying its
// bytes (grow_table_bytes): an array that doubles as rows are appended
// never writes its old bytes again.
class HeapBytes {
 public:
  HeapBytes() = default;
  HeapBytes(HeapBytes&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        capacity_(std::exchange(other.capacity_, 0)) {}
  HeapBytes& operator=(HeapBytes&& other) noexcept {
    if (this != &other) {
      release();
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
      capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
  }
  HeapBytes(const HeapBytes&) = delete;
  HeapBytes& operator=(const HeapBytes&) = delete;
  ~HeapBytes() { release(); }

  std::byte* data() { return data_; }
  const std::byte* data() const { return data_; }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  // Room for exactly n bytes when there is less; throws std::bad_alloc.
  void reserve(std::size_t n);
  // Appends n bytes. REQUIRES: room for them (reserve).
  void append(const std::byte* from, std::size_t n) {
    if (n == 0) return;
    std::memcpy(data_ + size_, from, n);
    size_ += n;
  }
  // Keeps the first n bytes. REQUIRES: n <= size().
  void shrink_to(std::size_t n) { size_ = n; }
  // The bytes [from, from + n) in room of their own.
  void assign(const std::byte* from, std::size_t n) {
    size_ = 0;
    reserve(n);
    append(from, n);
  }

 private:
  void release();

  std::byte* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

class RawArray {
 public:
  explicit RawArray(std::size_t elem_size) : elem_(elem_size) {}
  RawArray(RawArray&& other) noexcept;
  RawArray& operator=(RawArray&& other) noexcept;
  RawArray(const RawArray&) = delete;
  RawArray& operator=(const RawArray&) = delete;
  ~RawArray();

  // Creates or truncates path and maps it as an empty array of capacity max(n, 64).
  static Result<RawArray> create(const std::string& path, std::uint64_t n, std::size_t elem_size);
  // Opens an existing array file read-write and maps it whole; len is the
  // logical element count, which the file must be able to hold.
  static Result<RawArray> open(const std::string& path, std::uint64_t len, std::size_t elem_size);

  std::size_t elem_size() const { return elem_; }
  bool is_mapped() const { return mapped_; }
  bool has_mapping() const { return map_addr_ != nullptr; }
  std::uint64_t len() const { return mapped_ ? len_ : heap_.size() / elem_; }
  std::uint64_t capacity() const { return mapped_ ? cap_ : heap_.capacity() / elem_; }
  const std::string& path() const { return path_; }
  std::size_t mapping_bytes() const { return map_bytes_; }
  int fd() const { return file_.fd(); }

  // Start of the elements; null only for an empty array. Callers check
  // indices against len() first.
  const std::byte* data() const { return mapped_ ? static_cast<const std::byte*>(map_addr_) : heap_.data(); }
  std::byte* data() { return mapped_ ? static_cast<std::byte*>(map_addr_) : heap_.data(); }
  // The same, for a store: a read-only mapping is made writable first.
  Result<std::byte*> writable_data();

  // The live bytes; an internal error when a non-empty mapped array has no mapping.
  Result<std::span<const std::byte>> bytes() const;
  // Internal error unless i < len (and the mapping exists).
  Result<void> check_index(std::uint64_t i) const;

  // Heap form only: room for n elements.
  Result<void> reserve_heap(std::uint64_t n);
  // Appends count elements copied from src.
  Result<void> append(const void* src, std::uint64_t count, GrowthPolicy policy = GrowthPolicy::Elements);
  // Lowers the live length; a mapped file keeps its size. No effect when n >= len.
  void truncate(std::uint64_t n);

  Result<void> flush_trim();
  Result<void> save_to(const std::string& target);
  // Moves a heap array into a new file with room for max(len, min_capacity)
  // elements, every byte written with write(2) and flushed asynchronously,
  // then mapped read-only until the first change. A mapped array is left
  // as it is; on failure the array stays on the heap.
  // exclusive: refuse an existing file or a link at path (O_EXCL|O_NOFOLLOW),
  // for scratch files; otherwise create or truncate.
  Result<void> spill_to_file(const std::string& path, std::uint64_t min_capacity, bool exclusive);
  // Turns the array into the heap form holding all len elements, and cuts
  // its former file to keep elements.
  Result<void> detach_to_heap(std::uint64_t keep);
  // A second handle with its own descriptor and mapping on the same file.
  Result<RawArray> clone_mapping(std::string_view name) const;
  // A heap copy of the live elements; with extra room for at least min_capacity.
  Result<RawArray> copy_to_heap(std::uint64_t min_capacity = 0) const;

 private:
  // Grows the mapped form to new_cap elements: length first, then a new
  // mapping, then the old one is released. Unchanged on failure.
  Result<void> remap_to(std::uint64_t new_cap);
  Result<void> grow_heap_for(std::uint64_t needed);
  Result<void> flush_mapping(bool synchronous) const;
  void release_mapping();
  // A read-only mapping (a spilled array's) allows stores from here on.
  Result<void> make_writable();

  std::size_t elem_;
  bool mapped_ = false;
  bool writable_ = true;  // false while the mapping is read-only
  // size() = len * elem_ in the heap form.
  HeapBytes heap_;
  void* map_addr_ = nullptr;
  std::size_t map_bytes_ = 0;
  std::string path_;
  std::uint64_t len_ = 0;
  std::uint64_t cap_ = 0;
  platform::File file_;
};

// Byte count of n elements, or the invalid-input error
// "mmap element count exceeds addressable byte length".
Result<std::uint64_t> checked_byte_len(std::uint64_t n, std::size_t elem_size);
// Sets a file's length, retrying while interrupted.
Result<void> set_file_len(int fd, std::uint64_t bytes);
// True when two paths name the same file component by component (repeated
// separators and "." components ignored; ".." and links not resolved).
bool same_path_components(std::string_view a, std::string_view b);

}  // namespace tessel::storage
