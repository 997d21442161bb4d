// MmapOrVec<T>: a growable array of plain fixed-size elements that lives on
// the heap or in a file mapped shared read-write, read and written the same
// way in both forms. Only trivially copyable elements without owned data are
// stored (integers, floats, small records of integers). See raw_array.h for
// the file format and the invariants.
//
// MappedBytes: the text buffer of a string column, the same two forms over
// single bytes with the text buffer's own growth (max(2 * needed, 2 *
// capacity)) and a 4096-byte floor when moved into a file.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "graph/storage/mapped/raw_array.h"

namespace tessel::storage {

inline constexpr std::uint64_t kMinMappedBytes = 4096;

template <class T>
class MmapOrVec {
  static_assert(std::is_trivially_copyable_v<T>, "MmapOrVec stores plain fixed-size elements only");

 public:
  MmapOrVec() = default;
  MmapOrVec(MmapOrVec&&) noexcept = default;
  MmapOrVec& operator=(MmapOrVec&&) noexcept = default;

  static Result<MmapOrVec> with_capacity(std::uint64_t n) {
    MmapOrVec out;
    TESSEL_TRY(out.raw_.reserve_heap(n));
    return out;
  }
  static Result<MmapOrVec> create(const std::string& path, std::uint64_t n) {
    return MmapOrVec(TESSEL_TRY(RawArray::create(path, n, sizeof(T))));
  }
  static Result<MmapOrVec> open(const std::string& path, std::uint64_t len) {
    return MmapOrVec(TESSEL_TRY(RawArray::open(path, len, sizeof(T))));
  }
  static Result<MmapOrVec> from_values(std::span<const T> values) {
    MmapOrVec out;
    TESSEL_TRY(out.raw_.append(values.data(), values.size()));
    return out;
  }
  // A heap array of `count` elements copied from bytes laid out as the
  // elements are in memory (a file's little-endian values on this host);
  // the bytes need no alignment.
  static Result<MmapOrVec> from_bytes(const void* bytes, std::uint64_t count) {
    MmapOrVec out;
    TESSEL_TRY(out.raw_.append(bytes, count));
    return out;
  }

  std::uint64_t len() const { return raw_.len(); }
  bool empty() const { return len() == 0; }
  std::uint64_t capacity() const { return raw_.capacity(); }
  bool is_mapped() const { return raw_.is_mapped(); }
  bool has_mapping() const { return raw_.has_mapping(); }
  const std::string& path() const { return raw_.path(); }
  const RawArray& raw() const { return raw_; }

  // Checked element access: an index at or beyond len is an internal error.
  Result<T> get(std::uint64_t i) const {
    TESSEL_TRY(raw_.check_index(i));
    return at(i);
  }
  Result<void> set(std::uint64_t i, const T& value) {
    TESSEL_TRY(raw_.check_index(i));
    std::byte* at = TESSEL_TRY(raw_.writable_data());
    std::memcpy(at + i * sizeof(T), &value, sizeof(T));
    return ok();
  }
  // Unchecked read. REQUIRES: i < len().
  T at(std::uint64_t i) const {
    T out;
    std::memcpy(&out, raw_.data() + i * sizeof(T), sizeof(T));
    return out;
  }

  // Heap form only: room for n elements (a mapped array keeps its own growth).
  Result<void> reserve(std::uint64_t n) { return raw_.reserve_heap(n); }
  Result<void> push(const T& value) { return raw_.append(&value, 1); }
  Result<void> extend(std::span<const T> values) { return raw_.append(values.data(), values.size()); }
  void truncate(std::uint64_t n) { raw_.truncate(n); }

  Result<std::span<const T>> as_slice() const {
    std::span<const std::byte> b = TESSEL_TRY(raw_.bytes());
    return view_of(b);
  }
  // The live elements; empty when the array is. Valid while the array is not grown.
  std::span<const T> view() const {
    std::uint64_t n = len();
    if (n == 0 || raw_.data() == nullptr) return {};
    return {reinterpret_cast<const T*>(raw_.data()), static_cast<std::size_t>(n)};
  }
  Result<std::span<const std::byte>> as_bytes() const { return raw_.bytes(); }
  Result<std::vector<T>> to_vec() const {
    std::span<const T> s = TESSEL_TRY(as_slice());
    return std::vector<T>(s.begin(), s.end());
  }

  Result<void> flush_trim() { return raw_.flush_trim(); }
  Result<void> save_to(const std::string& target) { return raw_.save_to(target); }
  // Moves a heap array into path (created or truncated), room for max(len, 64).
  Result<void> spill_to_file(const std::string& path) { return raw_.spill_to_file(path, kMinMappedElements, false); }
  // The same into a scratch file that must not exist yet (no links followed).
  Result<void> spill_to_new_file(const std::string& path) { return raw_.spill_to_file(path, kMinMappedElements, true); }
  Result<void> detach_to_heap(std::uint64_t keep) { return raw_.detach_to_heap(keep); }
  Result<MmapOrVec> clone_mapping(std::string_view name) const {
    return MmapOrVec(TESSEL_TRY(raw_.clone_mapping(name)));
  }
  // A heap copy of the live elements, with room for min_capacity elements.
  Result<MmapOrVec> to_heap(std::uint64_t min_capacity = 0) const {
    return MmapOrVec(TESSEL_TRY(raw_.copy_to_heap(min_capacity)));
  }

 private:
  explicit MmapOrVec(RawArray raw) : raw_(std::move(raw)) {}
  static std::span<const T> view_of(std::span<const std::byte> b) {
    if (b.empty()) return {};
    return {reinterpret_cast<const T*>(b.data()), b.size() / sizeof(T)};
  }

  RawArray raw_{sizeof(T)};
};

class MappedBytes {
 public:
  MappedBytes() = default;
  MappedBytes(MappedBytes&&) noexcept = default;
  MappedBytes& operator=(MappedBytes&&) noexcept = default;

  // The first `len` bytes of an existing file, mapped whole (readable and
  // writable, shared with the file): capacity is the file's size. A file
  // shorter than len: "File too small: {size} bytes for {len} elements of
  // size 1".
  static Result<MappedBytes> open(const std::string& path, std::uint64_t len) {
    MappedBytes out;
    out.raw_ = TESSEL_TRY(RawArray::open(path, len, 1));
    return out;
  }

  std::uint64_t len() const { return raw_.len(); }
  std::uint64_t capacity() const { return raw_.capacity(); }
  bool is_mapped() const { return raw_.is_mapped(); }
  const std::string& path() const { return raw_.path(); }

  // The live bytes as text.
  std::string_view view() const {
    std::uint64_t n = len();
    if (n == 0 || raw_.data() == nullptr) return {};
    return {reinterpret_cast<const char*>(raw_.data()), static_cast<std::size_t>(n)};
  }
  // Appends and returns the offset at which the bytes now start.
  Result<std::uint64_t> append(std::string_view bytes) {
    std::uint64_t start = len();
    TESSEL_TRY(raw_.append(bytes.data(), bytes.size(), GrowthPolicy::Bytes));
    return start;
  }
  // Overwrites in place; declines (false) for a mapped buffer or a range past len.
  bool overwrite(std::uint64_t offset, std::string_view bytes) {
    if (raw_.is_mapped() || offset > len() || bytes.size() > len() - offset) return false;
    if (!bytes.empty()) std::memcpy(raw_.data() + offset, bytes.data(), bytes.size());
    return true;
  }
  void truncate(std::uint64_t n) { raw_.truncate(n); }
  Result<void> reserve(std::uint64_t n) { return raw_.reserve_heap(n); }
  Result<void> spill_to_file(const std::string& path) { return raw_.spill_to_file(path, kMinMappedBytes, false); }
  Result<void> spill_to_new_file(const std::string& path) { return raw_.spill_to_file(path, kMinMappedBytes, true); }
  Result<MappedBytes> to_heap(std::uint64_t min_capacity = 0) const {
    MappedBytes out;
    out.raw_ = TESSEL_TRY(raw_.copy_to_heap(min_capacity));
    return out;
  }

 private:
  RawArray raw_{1};
};

// The elements of range [start, end) (or [start, end] when inclusive) as a
// new heap vector; an empty range (end before start) gives an empty vector.
template <class T>
Result<std::vector<T>> mmap_collect_range(const MmapOrVec<T>& array, std::uint64_t start, std::uint64_t end,
                                          bool inclusive) {
  std::vector<T> out;
  if (end < start) return out;
  if (inclusive && start == 0 && end == UINT64_MAX)
    return GraphError::internal("range element count overflows", TESSEL_HERE);
  std::uint64_t count = end - start + (inclusive ? 1 : 0);
  if (count > array.len()) return GraphError::internal("MmapOrVec index out of bounds", TESSEL_HERE);
  out.reserve(static_cast<std::size_t>(count));
  for (std::uint64_t i = start; i < start + count; ++i) out.push_back(TESSEL_TRY(array.get(i)));
  return out;
}

}  // namespace tessel::storage
