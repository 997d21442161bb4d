// The mapping of one array file of a generation whose length is its file's
// size, shared by the open (disk_adjacency_open.cpp) and the histogram build
// (disk_adjacency_build.cpp). Internal to storage/disk/.
#pragma once

#include <fcntl.h>

#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "graph/storage/disk/disk_adjacency.h"
#include "graph/storage/disk/disk_error.h"
#include "graph/storage/disk/file_checksums.h"
#include "graph/storage/mapped/array_files.h"
#include "platform/file_system.h"

namespace tessel::disk::adjacency_files {

using platform::file_system;
using platform::path_join;

// A histogram member, or an array of one segment of several: its length
// from the file's size; none when absent. With an expansion directory, an
// array kept only as ".bin.zst" is expanded there and mapped. With `damage`,
// a large file is checked block by block as it is read (block_check.h).
template <class T>
Result<MappedArray<T>> map_sized_array(const std::string& seg, std::string_view name,
                                       const std::string* expand_dir = nullptr,
                                       const std::shared_ptr<indexes::StorageDamage>& damage = nullptr,
                                       indexes::BlockRule rule = {}) {
  std::string path = path_join(seg, std::string(name) + ".bin");
  if (!file_system().stat(path).ok()) {
    const std::string zst = path + ".zst";
    if (expand_dir == nullptr || !file_system().stat(zst).ok()) {
      TESSEL_TRY(check_generation_file_absent(path));
      return MappedArray<T>();
    }
    // The compressed file is the generation's and is checked; its expansion
    // (a private copy) is not, and is named apart from other segments'.
    TESSEL_TRY(check_generation_file(zst));
    const std::size_t slash = seg.find_last_of('/');
    const std::string dir = path_join(*expand_dir, slash == std::string::npos ? seg : seg.substr(slash + 1));
    path = TESSEL_TRY(storage::expand_compressed_array(zst, dir, storage::default_expansion_ceiling()));
  }
  platform::File f = TESSEL_TRY(
      platform::with_io_context(platform::File::open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW), "opening", path));
  platform::FileStat st = TESSEL_TRY(platform::with_io_context(file_system().fstat(f.fd()), "reading", path));
  if (!st.is_regular) return disk_error(IoErrorKind::InvalidData, fmt::format("'{}' is not a regular file", path));
  if (st.size % sizeof(T) != 0)
    return disk_error(
        IoErrorKind::InvalidData,
        fmt::format("'{}' holds {} bytes, not a whole number of {}-byte elements", path, st.size, sizeof(T)));
  const std::uint64_t n = st.size / sizeof(T);
  if (n == 0) {
    TESSEL_TRY(check_generation_bytes(path, std::span<const std::uint8_t>()));
    return MappedArray<T>();
  }
  std::shared_ptr<const indexes::BlockCheck> lazy =
      TESSEL_TRY(generation_block_check(path, st.size, damage, std::move(rule)));
  if (lazy != nullptr) {
    auto file = TESSEL_TRY(platform::with_io_context(
        indexes::MappedFile::map_checked_lazily(std::move(f), static_cast<std::size_t>(st.size), std::move(lazy)),
        "memory-mapping", path));
    return MappedArray<T>(std::move(file), n);
  }
  auto file = TESSEL_TRY(platform::with_io_context(
      indexes::MappedFile::map(std::move(f), static_cast<std::size_t>(st.size)), "memory-mapping", path));
  TESSEL_TRY(check_generation_bytes(path, file->bytes()));
  return MappedArray<T>(std::move(file), n);
}

}  // namespace tessel::disk::adjacency_files
