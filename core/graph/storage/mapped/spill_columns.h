// Spill columns: the arrays of a column read from a graph file are kept on
// the heap when they are small, and written once into a file of their own in
// a spill directory and memory-mapped from there when they are large, so that
// a large graph loads without holding its columns in anonymous memory.
//
// A spill file is "column_{n}.{suffix}" inside the spill directory: n is taken
// from one process-wide counter (from 0, one per file, shared by every kind of
// array), so no two spills of the process share a name; the suffix names the
// array ("i64", "f64", "ts", "u32", "i32", "bool", "null", "off", "str"). The
// file holds exactly the array's bytes. The directory is made on the first
// spill into it (with its missing parents) and belongs to the caller, who
// removes it with its files; a spill file of a failed load stays there until
// then.
//
// Beside them: the scratch paths of independent graph copies,
// "tessel_copy_{pid}_{n}" in the temporary directory, numbered by a second
// process-wide counter of their own.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "datatypes/result.h"
#include "graph/storage/mapped/mmap_vec.h"
#include "graph/storage/mapped/scratch_dir.h"
#include "platform/file_system.h"

namespace tessel::storage {

// An array of fewer bytes is always copied onto the heap; one of at least
// this many is spilled when a spill directory was given.
inline constexpr std::uint64_t kSpillThresholdBytes = 262144;

// Whether an array of `bytes` bytes goes to a file of `dir` (an empty dir
// means no spill directory).
inline bool spills(std::uint64_t bytes, const std::string& dir) {
  return !dir.empty() && bytes >= kSpillThresholdBytes;
}

// Numbers the spill files of the process.
inline std::atomic<std::uint64_t> spill_file_counter{0};

// The path of the next spill file of `dir` for an array named by `suffix`
// (the counter moved on by one).
inline std::string next_spill_file(const std::string& dir, std::string_view suffix) {
  return platform::path_join(
      dir, fmt::format("column_{}.{}", spill_file_counter.fetch_add(1, std::memory_order_relaxed), suffix));
}

// Creates the spill directory with its missing parents; an existing one is
// fine. Failure: "creating the spill directory '{dir}': …".
inline Result<void> create_spill_dir(const std::string& dir) {
  return platform::with_io_context(create_dir_all(dir, 0777), "creating the spill directory", dir);
}

inline std::string spill_write_action(std::uint64_t bytes) {
  return fmt::format("writing a {}-byte spill column", bytes);
}

// Writes the spill file of `count` elements of `width` bytes, made a chunk at
// a time by `fill(out, first, n)` (false when the source does not read
// cleanly), into `dir` and returns its path; none, with the file removed,
// when `fill` refuses. Errors keep their kind and say what was being done:
// "creating the spill directory '{dir}': …" or "writing a {bytes}-byte spill
// column '{path}': …" (the file is then removed).
template <class Fill>
Result<std::optional<std::string>> write_spill_file(const std::string& dir, std::string_view suffix,
                                                    std::uint64_t count, std::size_t width, Fill&& fill) {
  TESSEL_TRY(create_spill_dir(dir));
  const std::string path = next_spill_file(dir, suffix);
  const std::uint64_t bytes = count * width;
  const std::string action = spill_write_action(bytes);
  platform::FileSystem& fs = platform::file_system();
  // The number is the process's own, so the name is new: an existing file or
  // a link there is refused rather than written through.
  const int fd = TESSEL_TRY(platform::with_io_context(
      fs.open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600), action, path));
  platform::File file(fd);
  bool refused = false;
  auto written = [&]() -> Result<void> {
    // Elements go out to the file about 256 KiB at a time.
    const std::size_t chunk_elements = std::max<std::size_t>(1, (std::size_t{256} << 10) / width);
    auto chunk = std::make_unique<std::byte[]>(chunk_elements * width);
    for (std::uint64_t first = 0; first < count;) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk_elements, count - first));
      if (!fill(static_cast<void*>(chunk.get()), first, n)) {
        refused = true;
        return ok();
      }
      TESSEL_TRY(fs.write_all(file.fd(), chunk.get(), n * width));
      first += n;
    }
#ifdef __linux__
    // Clean once written back, so the system can drop the pages when memory
    // is short. Only a hint.
    if (bytes > 0) (void)::sync_file_range(file.fd(), 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
    return file.close();
  }();
  if (refused || !written.ok()) {
    file = platform::File();
    (void)fs.unlink(path);
  }
  if (!written.ok()) return platform::io_context(std::move(written).error(), action, path);
  if (refused) return std::optional<std::string>();
  return std::optional<std::string>(path);
}

// A failure to map a written spill file: "memory-mapping the spill column
// '{path}': …" (a file too small for its elements, or the mapping itself).
inline GraphError spill_map_error(GraphError error, const std::string& path) {
  return platform::io_context(std::move(error), "memory-mapping the spill column", path);
}

// A spilled array of `count` elements: the file written by write_spill_file,
// mapped whole (capacity = file size / element width); none when `fill`
// refuses.
template <class E, class Fill>
Result<std::optional<MmapOrVec<E>>> spill_array(const std::string& dir, std::string_view suffix, std::uint64_t count,
                                                Fill&& fill) {
  auto typed = [&](void* out, std::uint64_t first, std::size_t n) { return fill(static_cast<E*>(out), first, n); };
  std::optional<std::string> path = TESSEL_TRY(write_spill_file(dir, suffix, count, sizeof(E), typed));
  if (!path) return std::optional<MmapOrVec<E>>();
  auto mapped = MmapOrVec<E>::open(*path, count);
  if (!mapped.ok()) return spill_map_error(std::move(mapped).error(), *path);
  return std::optional<MmapOrVec<E>>(std::move(mapped).value());
}

// The text bytes of a string column in a spill file ("str"), written from
// where they lie and mapped back: no heap copy is made on the way.
inline Result<MappedBytes> spill_text(const std::string& dir, std::string_view text) {
  std::optional<std::string> path =
      TESSEL_TRY(write_spill_file(dir, "str", text.size(), 1, [&](void* out, std::uint64_t first, std::size_t n) {
        std::memcpy(out, text.data() + first, n);
        return true;
      }));
  TESSEL_CHECK(path.has_value(), "text is never refused");
  auto mapped = MappedBytes::open(*path, text.size());
  if (!mapped.ok()) return spill_map_error(std::move(mapped).error(), *path);
  return std::move(mapped).value();
}

// Numbers the scratch copy paths of the process.
inline std::atomic<std::uint64_t> copy_dir_counter{0};

// A scratch path for an independent copy of a graph, with the shared
// handles the copy keeps alive for as long as it uses the path.
struct ScratchCopyPath {
  std::string path;
  std::vector<std::shared_ptr<const void>> handles;
};

// "tessel_copy_{pid}_{n}" in the process's temporary directory, n taken
// from copy_dir_counter (from 0, one per path). Nothing is created.
inline ScratchCopyPath unique_temp_name(std::vector<std::shared_ptr<const void>> handles) {
  const std::uint64_t n = copy_dir_counter.fetch_add(1, std::memory_order_relaxed);
  return ScratchCopyPath{platform::path_join(temp_dir(), fmt::format("tessel_copy_{}_{}", ::getpid(), n)),
                         std::move(handles)};
}

}  // namespace tessel::storage
