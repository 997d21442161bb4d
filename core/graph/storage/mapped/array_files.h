// Array files: one MmapOrVec on disk, its raw elements and nothing else.
//
// An array with base path B (a directory joined with a base name) is stored
// raw as "B.bin" or compressed with zstd as "B.bin.zst". A compressed array
// cannot be mapped, so the loader expands it into a directory the caller owns
// (a private one from make_expansion_dir) and maps the copy. The raw file is
// preferred when both exist; a missing array loads as empty.
//
// Expansion is bounded: by the known length (elements x element size) when
// the caller knows it, else by a load ceiling. A stream that would expand past
// its bound is refused naming the compressed file, so a small hostile file
// cannot fill the disk. The expanded copy is created O_EXCL|O_NOFOLLOW: a file
// or link already at that name is refused, never reused or followed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "datatypes/result.h"
#include "graph/storage/mapped/mmap_vec.h"
#include "platform/file_system.h"

namespace tessel::storage {

// base with its last component's extension set: a final ".x" that is not the
// component's first character is replaced, else "." and ext are appended.
std::string array_path_with_extension(std::string_view base, std::string_view ext);

// A new private directory (mode 0700, random name) under parent for expanded
// copies; its owner removes it.
Result<std::string> make_expansion_dir(std::string_view parent);

// The bound of an expansion whose length is unknown: the load's ceiling, or
// else the machine's memory.
std::uint64_t default_expansion_ceiling();

// Decompresses the ".bin.zst" file zst into dir (made 0700 with missing
// parents; an existing directory must be a real one) as its name without
// ".zst", refusing more than max_bytes of output. Returns the expanded path.
Result<std::string> expand_compressed_array(const std::string& zst, const std::string& dir, std::uint64_t max_bytes);

namespace array_files_detail {
// The file's length when its status can be read.
std::optional<std::uint64_t> file_length(const std::string& path);
// The length of a file written by expand_compressed_array.
Result<std::uint64_t> expanded_length(const std::string& path);
}  // namespace array_files_detail

// An array whose element count n is known: the raw file mapped with length n,
// else the compressed one expanded (at most n elements' bytes) and mapped,
// else empty. n = 0 always gives an empty array.
template <class T>
Result<MmapOrVec<T>> load_array_file(const std::string& base, std::uint64_t n, const std::string& dir) {
  const std::string raw = array_path_with_extension(base, "bin");
  if (array_files_detail::file_length(raw) && n > 0) return MmapOrVec<T>::open(raw, n);
  const std::string zst = array_path_with_extension(base, "bin.zst");
  if (!array_files_detail::file_length(zst) || n == 0) return MmapOrVec<T>();
  const std::uint64_t bytes = TESSEL_TRY(checked_byte_len(n, sizeof(T)));
  const std::string expanded = TESSEL_TRY(expand_compressed_array(zst, dir, bytes));
  return MmapOrVec<T>::open(expanded, n);
}

// An array whose count follows from its size (whole elements only); the
// expansion of a compressed file is bounded by `ceiling`.
template <class T>
Result<MmapOrVec<T>> load_array_file_sized(const std::string& base, const std::string& dir,
                                           std::uint64_t ceiling = default_expansion_ceiling()) {
  const std::string raw = array_path_with_extension(base, "bin");
  if (array_files_detail::file_length(raw)) {
    platform::FileStat st = TESSEL_TRY(platform::file_system().stat(raw));
    if (st.size >= sizeof(T)) return MmapOrVec<T>::open(raw, st.size / sizeof(T));
  }
  const std::string zst = array_path_with_extension(base, "bin.zst");
  if (!array_files_detail::file_length(zst)) return MmapOrVec<T>();
  const std::string expanded = TESSEL_TRY(expand_compressed_array(zst, dir, ceiling));
  const std::uint64_t length = TESSEL_TRY(array_files_detail::expanded_length(expanded));
  if (length < sizeof(T)) return MmapOrVec<T>();
  return MmapOrVec<T>::open(expanded, length / sizeof(T));
}

// An optional raw array: every failure gives an empty array.
template <class T>
MmapOrVec<T> load_optional_array_file(const std::string& base) {
  const std::string raw = array_path_with_extension(base, "bin");
  const auto length = array_files_detail::file_length(raw);
  if (!length || *length == 0) return MmapOrVec<T>();
  auto opened = MmapOrVec<T>::open(raw, *length / sizeof(T));
  if (!opened.ok()) return MmapOrVec<T>();
  return std::move(opened).value();
}

}  // namespace tessel::storage
