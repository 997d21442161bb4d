// The plan of a bulk build's column file that its writer (column_file.cpp)
// and the log's replay (column_builder.cpp) share: each type's planned
// regions, the writable file and the replay's clock and progress lines.
#pragma once

#include "graph/io/ntriples/label_journal.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <optional>

#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>
#include <zstd.h>

#include "datatypes/binary_codec.h"
#include "datatypes/byte_order.h"
#include "datatypes/postcard.h"
#include "datatypes/utf8.h"
#include "datatypes/value_binary.h"
#include "graph/io/file/column_metadata.h"
#include "graph/io/ntriples/column_builder.h"
#include "graph/io/ntriples/column_file.h"
#include "graph/io/ntriples/property_log.h"
#include "graph/storage/mapped/file_room.h"
#include "graph/storage/overflow/overflow_record.h"

namespace tessel::ntriples::column_plan {

// The column build (column_builder.h): layout, replay of the property log
// into the mapped column file, overflow bags, metadata.
using ReplayClock = std::chrono::steady_clock;

inline constexpr std::uint64_t kReplayDefaultFlushBytes = 2147483648ULL;

inline constexpr std::uint64_t kReplayProgressEvery = 250000;

std::uint64_t column_align8(std::uint64_t x);

void phase1b_debug_line(std::string_view text);

std::string phase1b_humanised(std::uint64_t n);

struct PlannedDenseColumn {
  // The kind code as parse_column_type_tag numbers it, 0 to 6. The default 6 is string, whose
  // column sits in texts; the other codes sit in fixed.
  std::uint8_t code = 6;
  std::uint32_t index = 0;  // into fixed or text columns
};

struct PlannedTextColumn {
  // The offsets are END offsets, so a row begins where the one before it ends: texts of 3, 0 and 5
  // bytes give 3, 3 and 8, and the row without a text takes no data.
  RegionMeta data, offsets, nulls;
  std::uint64_t cursor = 0;
};

struct PlannedTypeLayout {
  std::string name;
  std::uint32_t rows_planned = 0;
  bool id_is_string = false;
  RegionMeta id_data, id_nulls;
  PlannedTextColumn id_text;
  PlannedTextColumn title;
  std::vector<FixedColMeta> fixed;
  std::vector<std::uint8_t> fixed_codes;
  std::vector<PlannedTextColumn> texts;
  std::vector<InternedKey> dense_order;
  absl::flat_hash_map<InternedKey, PlannedDenseColumn, InternedKeyHash> dense;
  absl::flat_hash_set<InternedKey, InternedKeyHash> sparse;
  bool bags = false;  // sparse keys, or values that did not fit their column
  // One entry more than the rows, each the START of a row's bag: bags of 10 and 4 bytes give 0, 10
  // and 14. Both these and the bags' bytes are held on the heap, outside the mapping.
  std::vector<std::uint64_t> overflow_offsets;
  std::string overflow_data;
  RegionMeta overflow_offsets_region, overflow_data_region;
  std::uint32_t row_cursor = 0;
};

struct ReplayedRow {
  std::uint32_t node = 0;
  Value id, title;
  std::vector<std::pair<InternedKey, Value>> properties;
};

std::uint64_t replayed_row_estimate(const ReplayedRow& r);

// The writable mapping of the column file.
class WritableColumnFile {
 public:
  ~WritableColumnFile() { release(); }
  MessageOr<void> create(const std::string& path, std::uint64_t length) {
    path_ = path;
    // O_EXCL refuses a path that already exists, so the file starts empty, which is what resize()
    // assumes when it grows from a length_ of 0.
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0) return fail_text(fmt::format("create {}: {}", path, std::strerror(errno)));
    return resize(length);
  }
  // Unmaps, changes the file's length, then maps the whole file again. The new mapping may lie at
  // another address, so callers address the file by offset and keep no pointer into it.
  MessageOr<void> resize(std::uint64_t length) {
    // off_t is signed. The test comes before the unmapping, so a refused length leaves the present
    // mapping usable.
    if (length > static_cast<std::uint64_t>(INT64_MAX)) return fail_text("memory map length is too large");
    if (base_ != nullptr) {
      ::msync(base_, length_, MS_SYNC);
      ::munmap(base_, length_);
      // Cleared at once, so that release() does not unmap the same range a second time when a step
      // below fails.
      base_ = nullptr;
    }
    // New room gets its blocks before it is mapped: a full disk fails here
    // instead of faulting a later store through the mapping.
    if (length > length_) {
      auto r = storage::grow_file_with_blocks(fd_, length_, length);
      if (!r.ok()) return fail_text(fmt::format("set the length of {}: {}", path_, r.error().to_string()));
    } else {
      int r;
      do {
        // Cuts the file, or leaves it as it is at an equal length; a call interrupted by a signal
        // is made again.
        r = ::ftruncate(fd_, static_cast<off_t>(length));
      } while (r != 0 && errno == EINTR);
      if (r != 0) return fail_text(fmt::format("set the length of {}: {}", path_, std::strerror(errno)));
    }
    length_ = length;
    // MAP_SHARED carries the stores into the file itself. A length of 0 ends in the error below,
    // since mmap refuses an empty mapping.
    void* p = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    if (p == MAP_FAILED) return fail_text(fmt::format("mmap {}: {}", path_, std::strerror(errno)));
    base_ = static_cast<char*>(p);
    return {};
  }
  // Writes the mapped pages back, then has fsync settle the file with its length, and only then
  // lets go of both. The destructor alone reports no failed write. length() still answers
  // afterwards, but no read or write through the mapping may follow.
  MessageOr<void> seal() {
    if (base_ != nullptr && ::msync(base_, length_, MS_SYNC) != 0)
      return fail_text(fmt::format("flush {}: {}", path_, std::strerror(errno)));
    if (::fsync(fd_) != 0) return fail_text(fmt::format("flush {}: {}", path_, std::strerror(errno)));
    release();
    return {};
  }
  std::uint64_t length() const { return length_; }
  // Writes inside the mapping only.
  void put(std::uint64_t at, const void* data, std::uint64_t size) {
    // The subtraction comes after the test of at, so nothing wraps round as at + size could. With
    // a length of 100, 8 bytes at 92 fit; at 96 they are dropped whole, without an error.
    if (size == 0 || at > length_ || size > length_ - at) return;
    std::memcpy(base_ + at, data, size);
  }
  void fill(const RegionMeta& r, std::uint8_t byte) {
    // A region reaching past the end is skipped whole, not filled up to the end.
    if (r.len == 0 || r.offset > length_ || r.len > length_ - r.offset) return;
    std::memset(base_ + r.offset, byte, r.len);
  }
  std::uint64_t u64_at(std::uint64_t at) const {
    // Past the end the answer is 0, which a caller cannot tell from a stored 0.
    if (at > length_ || 8 > length_ - at) return 0;
    return load_le<std::uint64_t>(base_ + at);
  }
  void put_u64(std::uint64_t at, std::uint64_t v) {
    char b[8];
    // Lowest byte first whatever the machine's own order, as load_le in u64_at() reads it back:
    // 0x0102 is stored as 02 01 and six zero bytes.
    for (int i = 0; i < 8; ++i) b[i] = static_cast<char>(v >> (8 * i));
    put(at, b, 8);
  }
  void put_byte(std::uint64_t at, std::uint8_t v) { put(at, &v, 1); }

 private:
  // May run twice, from seal() and again from the destructor: the cleared members make the second
  // run do nothing.
  void release() {
    if (base_ != nullptr) ::munmap(base_, length_);
    base_ = nullptr;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  std::string path_;
  int fd_ = -1;
  char* base_ = nullptr;
  std::uint64_t length_ = 0;
};

std::vector<PlannedTypeLayout> plan_type_layouts(const TypeStatsMap& stats, std::uint64_t& file_length,
                                                 std::vector<RegionMeta>& null_regions);

MessageOr<std::uint64_t> write_type_rows(PlannedTypeLayout& l, std::vector<ReplayedRow>& rows, WritableColumnFile& file,
                                         std::vector<std::pair<std::uint32_t, std::uint32_t>>& pairs);

}  // namespace tessel::ntriples::column_plan
