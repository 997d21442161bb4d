/*
 * Turns a graph's nodes, relationships and relationship properties into a directory of raw array
 * files with a manifest and a header, and reads such a directory back. build_disk_arrays fills a
 * DiskArrays in memory and write_disk_arrays stores it, linking a published file where the bytes
 * are the same; write_disk_arrays_through_files does both steps at once and keeps the edge-sized
 * arrays in mapped files. The array files carry no length of their own, so the counts in the
 * header decide how much is read from them. write_new_file refuses a path that exists, so a name
 * can be written once per directory, and the header follows the arrays it counts. Relationships
 * outside the CSR arrays go to a separate compressed file with its own encoder and decoder.
 */
#include "graph/storage/disk/element_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <absl/container/flat_hash_map.h>
#include <fmt/format.h>
#include <zstd.h>

#include "datatypes/postcard.h"
#include "datatypes/value_binary.h"
#include "graph/storage/disk/csr_build.h"
#include "graph/storage/disk/csr_merge.h"
#include "graph/storage/disk/disk_adjacency.h"
#include "graph/storage/disk/disk_error.h"
#include "graph/storage/disk/file_checksums.h"
#include "graph/storage/disk/overflow_edges.h"
#include "graph/storage/disk/property_record_codec.h"
#include "graph/storage/disk/segment_dirs.h"
#include "graph/storage/mapped/array_files.h"
#include "graph/storage/mapped/file_room.h"
#include "graph/storage/mapped/mapped_file.h"
#include "graph/storage/mapped/mmap_vec.h"
#include "platform/file_system.h"

namespace tessel::disk {
namespace {

using platform::file_system;
using platform::path_join;

// Files from this size on are handed to writeback as soon as they are written.
constexpr std::size_t kEarlyWritebackBytes = std::size_t{1} << 20;

// The elements go out as their in-memory bytes with no count in front, so T must be trivially
// copyable and its layout is part of the file format.
template <class T>
Result<void> write_array(const std::string& dir, std::string_view name, const std::vector<T>& values) {
  return write_new_file(path_join(dir, std::string(name) + ".bin"), values.data(), values.size() * sizeof(T));
}

// Whether `path` is a regular file holding exactly `size` bytes equal to `data`.
bool file_holds(const std::string& path, const void* data, std::size_t size) {
  // O_NOFOLLOW makes the open fail on a symbolic link. Any failure in here just answers false, and
  // the caller then writes its own copy.
  auto opened = platform::File::open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (!opened.ok()) return false;
  platform::File f = std::move(opened).value();
  auto st = file_system().fstat(f.fd());
  if (!st.ok() || !st->is_regular || st->size != size) return false;
  // A zero-length mapping is an error on POSIX systems, so two empty files are declared equal
  // before the map.
  if (size == 0) return true;
  auto mapped = indexes::MappedFile::map(std::move(f), size);
  if (!mapped.ok()) return false;
  return std::memcmp((*mapped)->bytes().data(), data, size) == 0;
}

// Writes one array file, or links the published file of the same name when
// it holds the same bytes. True when it linked.
Result<bool> place_bytes(const std::string& seg, const std::string& published, std::string_view file, const void* data,
                         std::size_t size) {
  const std::string to = path_join(seg, file);
  if (!published.empty()) {
    const std::string from = path_join(published, file);
    // A failed link, for instance across file systems, is not an error: control falls through to
    // an ordinary write. If the link failed because the target exists, that write fails too, since
    // it creates its file exclusively.
    if (file_holds(from, data, size) && ::link(from.c_str(), to.c_str()) == 0) return true;
  }
  TESSEL_TRY(write_new_file(to, data, size));
  return false;
}

template <class T>
Result<bool> place_array(const std::string& seg, const std::string& published, std::string_view name,
                         const std::vector<T>& values) {
  return place_bytes(seg, published, std::string(name) + ".bin", values.data(), values.size() * sizeof(T));
}

// The order matters to write_disk_arrays: it links these names from the front and, after a
// failure, removes exactly the first ones it had linked.
constexpr std::string_view kPeerCountFiles[] = {"peer_count_types.bin", "peer_count_offsets.bin",
                                                "peer_count_entries.bin"};
// The arrays built with the CSR: the CSR itself and its connection-type index.
constexpr std::string_view kCsrArrayNames[] = {"out_offsets",
                                               "out_edges",
                                               "in_offsets",
                                               "in_edges",
                                               "conn_type_index_types",
                                               "conn_type_index_offsets",
                                               "conn_type_index_sources"};

// Sends `bytes` to the file through a staging buffer: short pieces are
// gathered into it, long ones written straight from where they lie. What
// is written goes to writeback every few megabytes, while the rest is
// still being written.
class StagedWriter {
 public:
  // The path is kept by reference and the descriptor is borrowed, so both must outlive the writer.
  // There is no destructor that flushes: bytes still staged are lost unless flush() is called
  // before the file is closed.
  StagedWriter(int fd, const std::string& path) : fd_(fd), path_(path) { buffer_.reserve(kStaged); }
  Result<void> put(const void* bytes, std::size_t size) {
    // Pieces of 256 KiB or more (a quarter of the 1 MiB stage) skip the buffer. What is staged
    // must go out first, or the long piece would land in the file ahead of bytes put before it.
    if (size >= kStaged / 4) {
      TESSEL_TRY(flush());
      return write(bytes, size);
    }
    // A piece that reaches this point is below a quarter of the stage, so after the flush it fits,
    // and the string never grows past the capacity reserved in the constructor.
    if (buffer_.size() + size > kStaged) TESSEL_TRY(flush());
    buffer_.append(static_cast<const char*>(bytes), size);
    return ok();
  }
  Result<void> flush() {
    if (buffer_.empty()) return ok();
    TESSEL_TRY(write(buffer_.data(), buffer_.size()));
    buffer_.clear();
    return ok();
  }
  // `size` bytes were put into the file past this writer (by the file
  // system's copy). REQUIRES: nothing staged.
  void skip(std::uint64_t size) { written_ = sent_ = written_ + size; }

 private:
  static constexpr std::size_t kStaged = std::size_t{1} << 20;
  static constexpr std::uint64_t kWritebackStep = std::uint64_t{8} << 20;
  // Writes at the descriptor's current position, so the order of calls is the order of bytes in
  // the file. written_ counts from the start of the file, which is why bytes added by other means
  // must be reported through skip().
  Result<void> write(const void* bytes, std::size_t size) {
    TESSEL_TRY(platform::with_io_context(file_system().write_all(fd_, bytes, size), "writing", path_));
    written_ += size;
#ifdef __linux__
    // Only a hint: the publication's flush is what makes the file durable.
    if (written_ - sent_ >= kWritebackStep) {
      (void)::sync_file_range(fd_, static_cast<off_t>(sent_), static_cast<off_t>(written_ - sent_),
                              SYNC_FILE_RANGE_WRITE);
      // The mark moves even when the hint failed, so the same range is not offered again on the
      // next write.
      sent_ = written_;
    }
#endif
    return ok();
  }
  int fd_;
  const std::string& path_;
  std::string buffer_;
  std::uint64_t written_ = 0, sent_ = 0;  // bytes written, and sent to writeback
};

// Copies the first `size` bytes of the file open at `from` to the current
// position of `to` inside the kernel (a clone of the blocks on a file system
// that shares them), and returns how many it copied: fewer, down to none,
// when the file systems cannot copy between the two, and the caller writes
// the rest itself. An error of the write itself is returned.
Result<std::uint64_t> copy_leading_bytes(int from, int to, std::uint64_t size, const std::string& path) {
  std::uint64_t copied = 0;
#ifdef __linux__
  // The source offset is passed explicitly and leaves the source descriptor's own position alone.
  // The target gets a null offset, so its position advances and later writes continue right behind
  // the copied bytes.
  loff_t at = 0;
  while (copied < size) {
    // One call asks for at most 1 GiB and may copy less, so the loop goes on from `copied` until
    // the requested size is reached or the kernel stops.
    const ssize_t n =
        ::copy_file_range(from, &at, to, nullptr,
                          static_cast<std::size_t>(std::min<std::uint64_t>(size - copied, std::uint64_t{1} << 30)), 0);
    if (n > 0) {
      copied += static_cast<std::uint64_t>(n);
      continue;
    }
    if (n == 0) break;  // the source ended early: the rest is written
    const int err = errno;
    if (err == EINTR) continue;
    // These errors concern the target's space or the device, and an ordinary write would meet them
    // as well, so they are returned instead of being taken as a sign that the copy is not
    // supported.
    if (err == ENOSPC || err == EIO || err == EDQUOT || err == EFBIG)
      return platform::with_io_context(Result<std::uint64_t>(GraphError::file_io(IoError::from_errno(err))), "writing",
                                       path);
    break;  // no copy between these files (EXDEV, ENOSYS, EINVAL, ...): written instead
  }
#else
  (void)from;
  (void)to;
  (void)size;
  (void)path;
#endif
  // On other platforms this is 0, which the caller handles like a copy that stopped at once: it
  // writes the whole range itself.
  return copied;
}

// Creates the endpoint file of patched records: runs of unchanged records
// from the map, the replaced ones between them.

// The bytes of one counted array, copied out of its read-only map.
Result<std::string> read_counted_bytes(const std::string& dir, std::string_view name, std::uint64_t n,
                                       std::size_t width, const std::string& expand_dir) {
  // An array counted as empty needs no file, and map_counted_array returns a null pointer for it
  // that must not be dereferenced.
  if (n == 0) return std::string();
  auto mapped = TESSEL_TRY(map_counted_array(dir, name, n, width, expand_dir));
  // The map covers the whole file, which may be longer than the array; the copy takes the first n
  // * width bytes. That product cannot overflow here, because the map was refused unless n
  // elements fit in the file.
  const auto bytes = mapped->bytes();
  return std::string(reinterpret_cast<const char*>(bytes.data()), static_cast<std::size_t>(n * width));
}

// The bytes pass through a string before they reach the vector, so for a moment memory holds the
// array twice.
template <class T>
Result<std::vector<T>> read_counted(const std::string& dir, std::string_view name, std::uint64_t n,
                                    const std::string& expand_dir) {
  const std::string bytes = TESSEL_TRY(read_counted_bytes(dir, name, n, sizeof(T), expand_dir));
  std::vector<T> out(static_cast<std::size_t>(n));
  // An empty vector may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!bytes.empty()) std::memcpy(out.data(), bytes.data(), bytes.size());
  return out;
}

// The steady clock does not jump when the system time is set, so differences between two readings
// are true durations.
std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// Merges two sources by record index: the mapped base and the patches, which must be strictly
// ascending and below p.count. Records past the base have to be patched, since no other bytes
// exist for them. With 5 base records, a count of 7 and patches at 2, 5 and 6, records 0 and 1 are
// copied, 2 comes from its patch, 3 and 4 from the map, 5 and 6 from their patches.
Result<void> write_patched_endpoints(const std::string& path, const PatchedEndpoints& p) {
  platform::File f = TESSEL_TRY(platform::with_io_context(
      platform::File::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644), "creating", path));
  StagedWriter out(f.fd(), path);
  // A stage file's checksum is computed as it is written, for its record.
  std::optional<BlockChecksummer> sum;
  if (in_generation_stage(path)) sum.emplace();
  // Checksum and writer are fed the same bytes in the same order. Bytes that bypass this lambda
  // have to be added to `sum` separately, as the kernel copy below does.
  auto put = [&](const void* bytes, std::size_t size) -> Result<void> {
    if (sum) sum->add(std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(bytes), size));
    return out.put(bytes, size);
  };
  // When the new count is smaller than the base, the surplus base records are dropped here.
  const std::uint64_t base = std::min(p.base_count(), p.count);
  std::uint64_t next = 0;  // the first record not written yet
  // The records before the first patch are the mapped file's leading bytes:
  // copied by the file system (cloned where it can), their recorded block
  // checksums taken as they are.
  const std::uint64_t unchanged = std::min<std::uint64_t>(p.patches.empty() ? p.count : p.patches.front().first, base);
  // Without a base file there is no descriptor to copy from; `next` then stays 0 and the loop
  // below writes the leading records from the map.
  if (p.base_file != nullptr && unchanged > 0) {
    const std::uint64_t want = unchanged * sizeof(EdgeEndpoints);
    const std::uint64_t copied = TESSEL_TRY(copy_leading_bytes(p.base_file->fd(), f.fd(), want, path));
    // Keeps the writer's count in step with the file. Its precondition holds because nothing has
    // been put yet.
    out.skip(copied);
    if (sum) {
      std::uint64_t taken = 0;
      // Recorded checksums can be reused only if they were taken over blocks of the size used
      // here; otherwise `taken` stays 0 and the whole copied range is summed from the map.
      if (const indexes::BlockCheck* check = p.base_file->block_check();
          check != nullptr && check->block_bytes() == kChecksumBlockBytes) {
        // Rounds down to whole blocks, since a recorded checksum says nothing about part of its
        // block. If two and a half blocks were copied, two checksums are taken over and the last
        // half block is summed from the map.
        const std::size_t blocks =
            static_cast<std::size_t>(std::min<std::uint64_t>(copied / kChecksumBlockBytes, check->block_count()));
        sum->take_blocks(std::span<const std::uint32_t>(check->recorded()).first(blocks));
        taken = blocks * kChecksumBlockBytes;
      }
      sum->add(p.base.subspan(static_cast<std::size_t>(taken), static_cast<std::size_t>(copied - taken)));
    }
    // What the copy left is written from the map.
    if (copied < want) TESSEL_TRY(put(p.base.data() + copied, static_cast<std::size_t>(want - copied)));
    next = unchanged;
  }
  for (const auto& [e, record] : p.patches) {
    // `next` is one past the last record written, so this refuses a repeated index as well as a
    // descending one.
    if (e >= p.count || e < next) return GraphError::internal("endpoint patches out of order", TESSEL_HERE);
    if (e > next) {
      // Being here means records from `next` up to e come from the map, and the map ends at
      // `base`. With base 5, next 5 and e 6, record 5 has neither a patch nor mapped bytes. An e
      // equal to base is fine, as the gap then ends where the map does.
      if (e > base) return GraphError::internal("an endpoint record past the map is not patched", TESSEL_HERE);
      TESSEL_TRY(put(p.base.data() + next * sizeof(EdgeEndpoints), (e - next) * sizeof(EdgeEndpoints)));
    }
    TESSEL_TRY(put(&record, sizeof(EdgeEndpoints)));
    next = std::uint64_t{e} + 1;
  }
  // The records behind the last patch, or all of them when nothing is patched and no copy was
  // made. They must lie inside the map, which the next check enforces through the count.
  if (next < p.count) {
    if (p.count > base) return GraphError::internal("an endpoint record past the map is not patched", TESSEL_HERE);
    TESSEL_TRY(put(p.base.data() + next * sizeof(EdgeEndpoints), (p.count - next) * sizeof(EdgeEndpoints)));
  }
  TESSEL_TRY(out.flush());
#ifdef __linux__
  // A length of 0 tells sync_file_range to cover everything up to the end of the file.
  if (p.count * sizeof(EdgeEndpoints) >= kEarlyWritebackBytes)
    (void)::sync_file_range(f.fd(), 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
  // Closed explicitly so that an error surfacing at close is returned; the checksum is noted only
  // once the close succeeded.
  TESSEL_TRY(platform::with_io_context(f.close(), "closing", path));
  if (sum) note_written_checksum(path, std::move(*sum).finish());
  return ok();
}

// Returns the array's whole file as a map, or a null pointer when n is 0. The plain file is
// preferred; a compressed one is expanded into expand_dir and its expansion mapped. Callers must
// limit themselves to n * width bytes, since a longer file is accepted.
Result<std::shared_ptr<const indexes::MappedFile>> map_counted_array(
    const std::string& dir, std::string_view name, std::uint64_t n, std::size_t width, const std::string& expand_dir,
    const std::shared_ptr<indexes::StorageDamage>& damage, indexes::BlockRule rule) {
  if (n == 0) return std::shared_ptr<const indexes::MappedFile>();
  const std::string base = path_join(dir, name);
  std::string path = base + ".bin";
  if (!file_system().stat(path).ok()) {
    const std::string zst = base + ".bin.zst";
    if (!file_system().stat(zst).ok()) {
      // Asked first so that the loss of a file the generation has on record is reported as such;
      // the general message below follows when that check has no objection.
      TESSEL_TRY(check_generation_file_absent(path));
      return disk_error(IoErrorKind::InvalidData,
                        fmt::format("element file '{}' is missing, but the header counts {} elements", path, n));
    }
    // The compressed file is the generation's: it is checked, its expansion
    // (a private copy) is not.
    TESSEL_TRY(check_generation_file(zst));
    // The expansion is given the byte length that the header's count implies.
    const std::uint64_t bytes = TESSEL_TRY(storage::checked_byte_len(n, width));
    path = TESSEL_TRY(storage::expand_compressed_array(zst, expand_dir, bytes));
  }
  platform::File f = TESSEL_TRY(
      platform::with_io_context(platform::File::open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW), "opening", path));
  platform::FileStat st = TESSEL_TRY(platform::with_io_context(file_system().fstat(f.fd()), "reading", path));
  if (!st.is_regular) return disk_error(IoErrorKind::InvalidData, fmt::format("'{}' is not a regular file", path));
  // Divides instead of multiplying, so a huge count from a damaged header cannot overflow and
  // pass. With 100 bytes and a width of 8, 100 / 8 is 12: a count of 12 is accepted with 4 bytes
  // to spare, and 13 is refused.
  if (n > st.size / width)
    return disk_error(IoErrorKind::InvalidData,
                      fmt::format("File too small: {} bytes for {} elements of size {}", st.size, n, width));
  // The whole file is mapped and checked against its generation's record
  // (when it has one), now or block by block as it is read; readers use
  // the first n records.
  std::shared_ptr<const indexes::BlockCheck> lazy =
      TESSEL_TRY(generation_block_check(path, st.size, damage, std::move(rule)));
  // A non-null check means the blocks are verified as they are read, so the map is returned
  // without touching its contents. Otherwise the bytes are checked as a whole below, before any
  // caller sees them.
  if (lazy != nullptr)
    return platform::with_io_context(
        indexes::MappedFile::map_checked_lazily(std::move(f), static_cast<std::size_t>(st.size), std::move(lazy)),
        "memory-mapping", path);
  auto mapped = TESSEL_TRY(platform::with_io_context(
      indexes::MappedFile::map(std::move(f), static_cast<std::size_t>(st.size)), "memory-mapping", path));
  TESSEL_TRY(check_generation_bytes(path, mapped->bytes()));
  return mapped;
}

// Creates the file exclusively and writes it in one go; an existing path or a symbolic link in its
// place is an error. A size of 0 is allowed with null data and leaves an empty file for which no
// checksum is noted.
Result<void> write_new_file(const std::string& path, const void* data, std::size_t size) {
  platform::File f = TESSEL_TRY(platform::with_io_context(
      platform::File::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644), "creating", path));
  if (size > 0) TESSEL_TRY(platform::with_io_context(file_system().write_all(f.fd(), data, size), "writing", path));
#ifdef __linux__
  // A large file starts on its way to the disk now, while the rest of the
  // generation is built; the publication's flush then waits for less. Only a
  // hint: the flush is what makes the file durable.
  if (size >= kEarlyWritebackBytes) (void)::sync_file_range(f.fd(), 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
  TESSEL_TRY(platform::with_io_context(f.close(), "closing", path));
  // A stage file's record is taken from the bytes written, not read back.
  if (size > 0 && in_generation_stage(path))
    note_written_checksum(path,
                          checksum_bytes(std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(data), size)));
  return ok();
}

// Like write_new_file, but leading zero blocks are left as a hole, so they are neither written
// nor, on file systems with sparse files, stored. Readers see the same bytes either way.
Result<void> write_new_file_after_zeros(const std::string& path, const void* data, std::size_t size) {
  constexpr std::size_t kHoleBlock = 4096;
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  const std::size_t nonzero =
      static_cast<std::size_t>(std::find_if(bytes, bytes + size, [](std::uint8_t b) { return b != 0; }) - bytes);
  // Rounds the first non-zero position down to a block start. With that byte at 10000 the hole is
  // 8192 long and writing starts at 8192, including the zeros before 10000. If the data is zero
  // throughout, `nonzero` equals `size` and at most a partial last block is written.
  const std::size_t hole = nonzero / kHoleBlock * kHoleBlock;
  // Decided before the file is created, because write_new_file creates it itself and would fail on
  // one that is already there.
  if (hole == 0) return write_new_file(path, data, size);
  platform::File f = TESSEL_TRY(platform::with_io_context(
      platform::File::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644), "creating", path));
  // Sets the full length first: the range before `hole` then reads as zeros, and the file has its
  // right size even when nothing is left to write.
  TESSEL_TRY(platform::with_io_context(file_system().ftruncate(f.fd(), size), "writing", path));
  if (size > hole)
    TESSEL_TRY(
        platform::with_io_context(file_system().pwrite_all(f.fd(), bytes + hole, size - hole, hole), "writing", path));
#ifdef __linux__
  if (size - hole >= kEarlyWritebackBytes) (void)::sync_file_range(f.fd(), 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
  TESSEL_TRY(platform::with_io_context(f.close(), "closing", path));
  // Summed over the full buffer, zeros included, because a reader of the file gets the hole back
  // as zero bytes.
  if (in_generation_stage(path))
    note_written_checksum(path, checksum_bytes(std::span<const std::uint8_t>(bytes, size)));
  return ok();
}

// Gives `to` the content of `from`, sharing the same file when a hard link works and copying it
// otherwise. A linked file has one content under two names, so it must not be modified in place
// through either.
Result<void> link_published_file(const std::string& from, const std::string& to) {
  if (::link(from.c_str(), to.c_str()) == 0) return ok();
  const int err = errno;
  // Different file systems, links not permitted, and too many links on the file are the cases in
  // which a copy can still succeed. Others, such as a missing source or an existing target, are
  // returned.
  if (err != EXDEV && err != EPERM && err != EMLINK)
    return platform::with_io_context(Result<void>(GraphError::file_io(IoError::from_errno(err))), "linking", to);
  platform::File f = TESSEL_TRY(
      platform::with_io_context(platform::File::open(from, O_RDONLY | O_CLOEXEC | O_NOFOLLOW), "opening", from));
  platform::FileStat st = TESSEL_TRY(platform::with_io_context(file_system().fstat(f.fd()), "reading", from));
  // An empty file cannot be mapped, so it is created directly.
  if (st.size == 0) return write_new_file(to, nullptr, 0);
  auto mapped = TESSEL_TRY(indexes::MappedFile::map(std::move(f), st.size));
  return write_new_file(to, mapped->bytes().data(), mapped->size());
}

// Binary search, so the patches must be sorted by edge index. A patch wins over the base record;
// an index that is neither patched nor inside the base yields a default record.
EdgeEndpoints PatchedEndpoints::at(std::uint64_t e) const {
  auto it = std::lower_bound(patches.begin(), patches.end(), e,
                             [](const auto& patch, std::uint64_t i) { return patch.first < i; });
  if (it != patches.end() && it->first == e) return it->second;
  EdgeEndpoints out;
  // Copied bytewise because the base is a plain byte span with no promise of alignment.
  if (e < base_count()) std::memcpy(&out, base.data() + e * sizeof(EdgeEndpoints), sizeof(EdgeEndpoints));
  return out;
}

// Counts record slots, including those of removed relationships, so it can exceed edge_count.
std::uint64_t endpoint_count(const DiskArrays& a) {
  return a.patched_endpoints ? a.patched_endpoints->count : a.edge_endpoints.size();
}

// Builds a full copy: base records first, then the patches laid over them. Its size is the record
// count times the record size, also when a single record is patched.
std::vector<EdgeEndpoints> endpoint_records(const DiskArrays& a) {
  if (!a.patched_endpoints) return a.edge_endpoints;
  const PatchedEndpoints& p = *a.patched_endpoints;
  std::vector<EdgeEndpoints> out(static_cast<std::size_t>(p.count));
  const std::uint64_t base = std::min(p.base_count(), p.count);
  if (base > 0) std::memcpy(out.data(), p.base.data(), base * sizeof(EdgeEndpoints));
  // A patch past the count is skipped here, while write_patched_endpoints treats the same patch as
  // an error.
  for (const auto& [e, record] : p.patches)
    if (e < out.size()) out[e] = record;
  return out;
}

// A relationship without properties adds no bytes, so its start and end offsets are equal.
// build_disk_arrays depends on this when it takes an empty heap to mean that no relationship has
// properties.
void encode_edge_property_blob(const storage::EdgeProperties& props, std::string& heap) {
  if (!props.empty()) append_property_record(props, heap);
}

Result<std::vector<storage::KeyValue>> decode_edge_property_blob(std::string_view blob) {
  return decode_property_record(blob);
}

bool edge_properties_hold_node_ref(const storage::EdgeProperties& props) {
  return std::any_of(props.begin(), props.end(), [](const auto& kv) { return value_contains_node_ref(kv.second); });
}

// Works from cheap to costly: a search for the tag byte, a scan over the encoded entries, then a
// full decode. Each stage runs only if the one before could not settle the answer. A blob that
// cannot be decoded counts as holding no reference.
bool blob_holds_node_ref(std::string_view blob) {
  if (blob.find(static_cast<char>(ValueTag::NodeRef)) == std::string_view::npos) return false;
  // The byte may be part of another value: the entries are scanned, and
  // decoded when the scan cannot tell.
  std::span<const std::uint8_t> at(reinterpret_cast<const std::uint8_t*>(blob.data()), blob.size());
  bool undecided = false;
  // The reads advance `at`, which starts behind nothing and should end at the blob's end. A count
  // that cannot be read skips the scan and leads straight to the decode.
  if (const std::optional<std::uint64_t> count = read_varint_u64(at)) {
    for (std::uint64_t i = 0; i < *count && !undecided; ++i) {
      // Each entry is one varint followed by its value; the varint is read here just to get past
      // it.
      if (!read_varint_u64(at)) {
        undecided = true;
        break;
      }
      switch (scan_encoded_value(at)) {
        case ValueScan::HasNodeRef: return true;
        case ValueScan::Clean: break;
        case ValueScan::Undecided: undecided = true; break;
      }
    }
    // Bytes left over after the counted entries mean the scan did not cover the whole blob, so its
    // result is not used and the decode decides.
    if (!undecided && at.empty()) return false;
  }
  auto props = decode_edge_property_blob(blob);
  if (!props.ok()) return false;
  return std::any_of(props->begin(), props->end(), [](const auto& kv) { return value_contains_node_ref(kv.second); });
}

// Extends an existing property store by the `added` relationships, the first of which has index
// `base`. The blob of edge e lies from offset e to offset e + 1. With base 3, offsets {0, 0, 5, 9}
// and two added edges, a null one and one whose blob is 4 bytes, the new offsets end in 9, 13 and
// the returned meta holds 6 offsets and 13 heap bytes.
Result<EdgePropertyStoreMeta> write_appended_edge_properties(const std::string& dir,
                                                             std::span<const std::uint8_t> offsets,
                                                             std::string_view heap, std::uint64_t base,
                                                             std::span<const storage::EdgeProperties* const> added) {
  // Read through memcpy because the byte span need not be aligned for 64-bit access.
  auto offset_at = [&](std::uint64_t i) {
    std::uint64_t v = 0;
    std::memcpy(&v, offsets.data() + i * sizeof(std::uint64_t), sizeof(v));
    return v;
  };
  const std::uint64_t listed = offsets.size() / sizeof(std::uint64_t);
  // The entries of the earlier edges that the offsets hold, copied as they
  // are; the rest of them, up to entry `base`, end where those end.
  const std::uint64_t kept = std::min(base + 1, listed);
  const std::uint64_t heap_end = kept == 0 ? 0 : offset_at(kept - 1);
  // Must come before the heap is written, where heap_end is used as the number of bytes to read
  // from it.
  if (heap_end > heap.size())
    return disk_error(IoErrorKind::InvalidData, "edge property offsets point past their heap");
  std::string blobs;
  // Fills the missing offsets of earlier edges. With base 3 and no old offsets this makes four
  // zeros, so those edges all have empty blobs and the added ones start at entry 4.
  std::vector<std::uint64_t> ends(static_cast<std::size_t>(base + 1 - kept), heap_end);
  ends.reserve(ends.size() + added.size());
  for (const storage::EdgeProperties* props : added) {
    // A null pointer and an empty property set have the same effect: no bytes, and an end offset
    // equal to the one before.
    if (props != nullptr) encode_edge_property_blob(*props, blobs);
    ends.push_back(heap_end + blobs.size());
  }
  auto write = [&](std::string_view name, auto&& put_all) -> Result<void> {
    const std::string path = path_join(dir, name);
    platform::File f = TESSEL_TRY(platform::with_io_context(
        platform::File::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644), "creating", path));
    StagedWriter out(f.fd(), path);
    // put_all stages its pieces, and the flush behind it is what brings the last of them into the
    // file before the close.
    TESSEL_TRY(put_all(out));
    TESSEL_TRY(out.flush());
    return platform::with_io_context(f.close(), "closing", path);
  };
  TESSEL_TRY(write("edge_prop_offsets.bin", [&](StagedWriter& out) -> Result<void> {
    if (kept > 0) TESSEL_TRY(out.put(offsets.data(), static_cast<std::size_t>(kept * sizeof(std::uint64_t))));
    return out.put(ends.data(), ends.size() * sizeof(std::uint64_t));
  }));
  TESSEL_TRY(write("edge_prop_heap.bin", [&](StagedWriter& out) -> Result<void> {
    // Takes the old heap only up to heap_end. Any bytes behind it are left out, because the new
    // blobs must begin exactly where the offsets say.
    TESSEL_TRY(out.put(heap.data(), static_cast<std::size_t>(heap_end)));
    return out.put(blobs.data(), blobs.size());
  }));
  return EdgePropertyStoreMeta{kept + ends.size(), heap_end + blobs.size()};
}

// The callbacks hold the graph by reference, so it must outlive the returned source.
ArraySource heap_array_source(const storage::HeapGraph& graph) {
  ArraySource source;
  source.node_bound = graph.node_bound();
  source.edge_bound = graph.edge_bound();
  source.node = [&graph](NodeIndex n) { return graph.node(n); };
  source.endpoints = [&graph](EdgeIndex e) { return graph.endpoints(e); };
  source.edge = [&graph](EdgeIndex e) { return graph.edge(e); };
  return source;
}

Result<DiskArrays> build_disk_arrays(const storage::HeapGraph& graph, const std::vector<std::uint32_t>& rows) {
  return build_disk_arrays(heap_array_source(graph), rows);
}

// Builds the complete arrays in memory in index order, then sorts the edges into per-node ranges
// by counting. Removed slots keep their index in both slot arrays, so node and edge indices do not
// shift. A source must return a record from edge() wherever endpoints() has a value, and endpoints
// must be below node_bound; neither is checked.
Result<DiskArrays> build_disk_arrays(const ArraySource& source, const std::vector<std::uint32_t>& rows) {
  DiskArrays a;
  const std::uint32_t nodes = source.node_bound;
  const std::uint32_t edges = source.edge_bound;
  a.node_slots.resize(nodes);
  for (NodeIndex n = 0; n < nodes; ++n) {
    const storage::NodeRecord* rec = source.node(n);
    if (rec == nullptr) {
      a.free_node_slots.push_back(n);
      continue;
    }
    // A node without an entry in `rows` uses its own index as row. With rows {7, 9}, node 1 gets
    // row 9 and node 2 gets row 2.
    a.node_slots[n] = NodeSlot{rec->node_type.value, n < rows.size() ? rows[n] : n, kLiveNode};
    ++a.node_count;
  }
  a.edge_endpoints.resize(edges);
  a.edge_prop_offsets.reserve(static_cast<std::size_t>(edges) + 1);
  // Degrees are counted one place to the right, so that a running sum turns them into start
  // offsets. Out degrees 2, 0, 1 are stored as {0, 2, 0, 1} and become {0, 2, 2, 3}: node 1 has
  // the empty range from 2 to 2, node 2 the range from 2 to 3.
  std::vector<std::uint64_t> out_deg(nodes + std::size_t{1}), in_deg(nodes + std::size_t{1});
  for (EdgeIndex e = 0; e < edges; ++e) {
    // Recorded before the slot is tested, so a removed edge also has an offset and its blob is
    // empty.
    a.edge_prop_offsets.push_back(a.edge_prop_heap.size());
    auto ends = source.endpoints(e);
    if (!ends) {
      a.free_edge_slots.push_back(e);
      continue;
    }
    const storage::EdgeRecord* rec = source.edge(e);
    a.edge_endpoints[e] = EdgeEndpoints{ends->first, ends->second, rec->connection_type.value};
    encode_edge_property_blob(rec->properties, a.edge_prop_heap);
    // Once one reference has been found the flag stays set and later edges are not searched.
    if (!a.edge_prop_node_refs) a.edge_prop_node_refs = edge_properties_hold_node_ref(rec->properties);
    ++out_deg[ends->first + std::size_t{1}];
    ++in_deg[ends->second + std::size_t{1}];
    ++a.edge_count;
  }
  // The closing offset lets the last edge find its end at e + 1 like the others.
  a.edge_prop_offsets.push_back(a.edge_prop_heap.size());
  // No relationship has properties: the store is empty, no offsets either.
  if (a.edge_prop_heap.empty()) a.edge_prop_offsets.clear();
  for (std::size_t i = 1; i < out_deg.size(); ++i) {
    out_deg[i] += out_deg[i - 1];
    in_deg[i] += in_deg[i - 1];
  }
  a.out_offsets = out_deg;
  a.in_offsets = in_deg;
  a.out_edges.resize(a.edge_count);
  a.in_edges.resize(a.edge_count);
  // Edges placed by (connection type, edge index) inside each node's range.
  std::vector<EdgeIndex> order;
  order.reserve(a.edge_count);
  // Skips the slots left at their default record above, which is what removed() has to recognise.
  for (EdgeIndex e = 0; e < edges; ++e)
    if (!a.edge_endpoints[e].removed()) order.push_back(e);
  // `order` starts out ascending by edge index and the sort is stable, so edges of equal type stay
  // in index order. Edges 0, 1, 2 with types 9, 4, 9 end up as 1, 0, 2.
  std::stable_sort(order.begin(), order.end(), [&](EdgeIndex x, EdgeIndex y) {
    return a.edge_endpoints[x].conn_type < a.edge_endpoints[y].conn_type;
  });
  // One write position per node, starting at the beginning of its range. The final offset is the
  // total, not a start, and is left out.
  std::vector<std::uint64_t> out_cur(out_deg.begin(), out_deg.end() - 1), in_cur(in_deg.begin(), in_deg.end() - 1);
  for (EdgeIndex e : order) {
    const EdgeEndpoints& ep = a.edge_endpoints[e];
    // Since edges arrive in the global order, each node's range fills up sorted by type and then
    // by index. write_peer_counts_of_in_ranges needs that order when it counts runs.
    a.out_edges[out_cur[ep.source]++] = CsrEntry{ep.target, e};
    a.in_edges[in_cur[ep.target]++] = CsrEntry{ep.source, e};
  }
  // The inverted index: for each connection type, its source nodes.
  ConnTypeSources sources = TESSEL_TRY(collect_conn_type_sources(a.out_offsets, a.out_edges, a.edge_endpoints, nodes));
  build_conn_type_index(std::move(sources), a.conn_types, a.conn_type_offsets, a.conn_type_sources);
  return a;
}

// Derives the header from the arrays. Callers that do not hold an array in memory must supply its
// length, through carried_csr or built_csr, or correct the field afterwards.
DiskGraphMeta header_for(const DiskArrays& a) {
  DiskGraphMeta m;
  m.serde_codec_version = 2;
  m.node_count = a.node_count;
  m.node_slots_len = a.node_slots.size();
  m.edge_count = a.edge_count;
  m.next_edge_idx = static_cast<std::uint32_t>(endpoint_count(a));
  // Carried lengths come first, then built ones, and the vectors' sizes last: in the first two
  // cases the vectors need not be filled, and their sizes would describe empty arrays.
  const CsrLengths csr = a.carried_csr.value_or(a.built_csr.value_or(
      CsrLengths{a.out_offsets.size(), a.out_edges.size(), a.in_offsets.size(), a.in_edges.size()}));
  m.out_offsets_len = csr[0];
  m.out_edges_len = csr[1];
  m.in_offsets_len = csr[2];
  m.in_edges_len = csr[3];
  m.edge_endpoints_len = endpoint_count(a);
  m.free_node_slots = a.free_node_slots;
  m.free_edge_slots = a.free_edge_slots;
  m.csr_sorted_by_type = true;
  // A free slot of either kind is enough; with none, the slot arrays are dense.
  m.has_tombstones = !a.free_node_slots.empty() || !a.free_edge_slots.empty();
  m.edge_properties_format = 2;
  m.edge_properties_meta = {a.edge_prop_offsets.size(), a.edge_prop_heap.size()};
  m.edge_properties_node_refs = a.edge_prop_node_refs && !a.edge_prop_heap.empty();
  m.csr_layout_version = 1;
  m.sealed_nodes_bound = static_cast<std::uint32_t>(a.node_slots.size());
  m.disk_format = kDiskFormat;
  return m;
}

namespace {

// "seg_manifest.json" and the header of the arrays, into dir; the node
// slots are those of `slots`.
Result<void> write_manifest_and_header(const DiskArrays& a, std::span<const NodeSlot> slots, const std::string& dir,
                                       const DiskGraphMeta& meta) {
  SegmentSummary summary;
  summary.node_id_hi = static_cast<std::uint32_t>(slots.size());
  summary.edge_count = a.edge_count;
  summary.conn_types = a.conn_types;
  // Live slots per type, types ascending; types are few and come in runs.
  absl::flat_hash_map<std::uint64_t, std::uint32_t> counts;
  // Points at the count of the type seen last, so a run of equal types costs one lookup: types 5,
  // 5, 5, 8 cause two. The pointer stays valid because the map is changed only by the lookup that
  // also replaces it; a further insertion in between could move the counts.
  std::uint32_t* count = nullptr;
  std::uint64_t counted = 0;
  for (const NodeSlot& s : slots) {
    if ((s.flags & kLiveNode) == 0) continue;
    if (count == nullptr || counted != s.node_type) {
      count = &counts[s.node_type];
      counted = s.node_type;
    }
    ++*count;
  }
  summary.node_type_counts.assign(counts.begin(), counts.end());
  // The hash map has no fixed order. Sorting makes the manifest text depend on the counts alone.
  std::sort(summary.node_type_counts.begin(), summary.node_type_counts.end());
  const std::string manifest = render_segment_manifest({summary});
  TESSEL_TRY(write_new_file(path_join(dir, kManifestFile), manifest.data(), manifest.size()));
  const std::string header = render_disk_graph_meta(meta);
  return write_new_file(path_join(dir, kHeaderFile), header.data(), header.size());
}

Result<void> write_manifest_and_header(const DiskArrays& a, const std::string& dir, const DiskGraphMeta& meta) {
  return write_manifest_and_header(a, a.node_slots, dir, meta);
}

}  // namespace

// Stores the arrays below `dir` in one of three ways. With built_csr the CSR and endpoint files
// are already in the segment directory; with carried_csr they are linked from the published
// segment; otherwise they are written from memory. An empty published_segment turns linking off,
// which a carried CSR does not allow. The returned meta is what was written to the header.
Result<DiskGraphMeta> write_disk_arrays(const DiskArrays& a, const std::string& dir,
                                        const std::string& published_segment) {
  const std::string seg = path_join(dir, kSegmentDir);
  const std::string& from = published_segment;
  // A CSR built into the stage made its segment directory.
  if (!a.built_csr) TESSEL_TRY(platform::with_io_context(file_system().mkdir(seg, 0777), "creating", seg));
  TESSEL_TRY(place_array(seg, from, "node_slots", a.node_slots));
  if (a.built_csr) {
    if (!a.patched_endpoints)
      return GraphError::internal("CSR arrays built without their endpoint records", TESSEL_HERE);
  } else if (a.carried_csr) {
    if (from.empty()) return GraphError::internal("carried CSR arrays without their segment", TESSEL_HERE);
    // An array the segment holds no file of is empty there (the open checks
    // every counted array).
    for (std::string_view name : kCsrArrayNames) {
      // An array may be stored plain or compressed. It is carried over in the form it has, under
      // the same name, so nothing is expanded here.
      for (std::string_view suffix : {".bin", ".bin.zst"}) {
        const std::string file = fmt::format("{}{}", name, suffix);
        auto st = file_system().lstat(path_join(from, file));
        if (!st.ok()) continue;
        if (!st->is_regular)
          return disk_error(IoErrorKind::InvalidData, fmt::format("'{}' is not a regular file", path_join(from, file)));
        // The bytes are not compared as place_array would do, because a carried CSR is taken over
        // by name and not from the vectors in `a`.
        TESSEL_TRY(link_published_file(path_join(from, file), path_join(seg, file)));
      }
    }
  } else {
    TESSEL_TRY(place_array(seg, from, "out_offsets", a.out_offsets));
    TESSEL_TRY(place_array(seg, from, "out_edges", a.out_edges));
    TESSEL_TRY(place_array(seg, from, "in_offsets", a.in_offsets));
    TESSEL_TRY(place_array(seg, from, "in_edges", a.in_edges));
  }
  // Becomes true only when the endpoint file was linked, which proves its bytes equal to the
  // published ones. The peer counts below may be linked on that ground.
  bool same_endpoints = false;
  if (a.built_csr) {
    // Written with the CSR arrays.
  } else if (a.patched_endpoints) {
    // Unchanged records are the published file's when it holds them all.
    const PatchedEndpoints& p = *a.patched_endpoints;
    // No patch and an unchanged count mean that the base bytes are the complete file, so it can be
    // linked. In the other case a merged file has to be written.
    if (p.patches.empty() && p.count == p.base_count()) {
      same_endpoints = TESSEL_TRY(place_bytes(seg, from, "edge_endpoints.bin", p.base.data(), p.base.size()));
    } else {
      TESSEL_TRY(write_patched_endpoints(path_join(seg, "edge_endpoints.bin"), p));
    }
  } else {
    same_endpoints = TESSEL_TRY(place_array(seg, from, "edge_endpoints", a.edge_endpoints));
  }
  // A carried CSR has already brought its three index arrays along, and creating them a second
  // time would fail on the existing names.
  if (!a.carried_csr) {
    TESSEL_TRY(place_array(seg, from, "conn_type_index_types", a.conn_types));
    TESSEL_TRY(place_array(seg, from, "conn_type_index_offsets", a.conn_type_offsets));
    TESSEL_TRY(place_array(seg, from, "conn_type_index_sources", a.conn_type_sources));
  }
  TESSEL_TRY(place_array(seg, from, "edge_prop_offsets", a.edge_prop_offsets));
  TESSEL_TRY(place_bytes(seg, from, "edge_prop_heap.bin", a.edge_prop_heap.data(), a.edge_prop_heap.size()));
  // The peer counts follow from the endpoint records alone.
  bool peers_linked = false;
  if (same_endpoints) {
    std::size_t linked = 0;
    // The three files are useful only as a set, so the loop stops at the first one that is
    // missing, irregular or cannot be linked.
    for (std::string_view file : kPeerCountFiles) {
      const std::string source = path_join(from, file), target = path_join(seg, file);
      auto st = file_system().lstat(source);
      if (!st.ok() || !st->is_regular || ::link(source.c_str(), target.c_str()) != 0) break;
      ++linked;
    }
    peers_linked = linked == std::size(kPeerCountFiles);
    // Removes the part of the set that was linked, so the names are free for the files created
    // next. If the second link fails, `linked` is 1 and only the types file is removed.
    if (!peers_linked)
      for (std::size_t i = 0; i < linked; ++i) (void)file_system().unlink(path_join(seg, kPeerCountFiles[i]));
  }
  if (!peers_linked && !a.built_csr) {
    // Counts handed over ready are preferred. For patched endpoints the full record list is built
    // in memory just for this step.
    if (a.peer_counts)
      TESSEL_TRY(write_peer_count_arrays(*a.peer_counts, seg));
    else if (a.patched_endpoints)
      TESSEL_TRY(build_peer_count_histogram(endpoint_records(a), endpoint_count(a), seg, false));
    else
      TESSEL_TRY(build_peer_count_histogram(a.edge_endpoints, a.edge_endpoints.size(), seg, false));
  }
  if (a.overflow != nullptr) {
    // Overflow lists hold relationships outside the CSR arrays, so they make sense only beside a
    // CSR that was carried over and not rebuilt.
    if (!a.carried_csr) return GraphError::internal("overflow relationships beside new CSR arrays", TESSEL_HERE);
    TESSEL_TRY(write_overflow_edges_file(dir, *a.overflow));
  }
  DiskGraphMeta meta = header_for(a);
  // Comes last, so an error in any step above returns before a header exists in `dir`.
  TESSEL_TRY(write_manifest_and_header(a, dir, meta));
  return meta;
}

namespace {

// A new file at path (none there before, no links followed) mapped
// read-write holding n zeroed elements, every block of it reserved on the
// disk before the mapping is written.
template <class T>
Result<storage::MmapOrVec<T>> new_mapped_array(const std::string& path, std::uint64_t n) {
  // Creating through write_new_file gives the exclusive-create check; the reopen below then needs
  // no create flag and fails if the file has vanished.
  TESSEL_TRY(write_new_file(path, nullptr, 0));
  {
    platform::File f = TESSEL_TRY(
        platform::with_io_context(platform::File::open(path, O_RDWR | O_CLOEXEC | O_NOFOLLOW), "opening", path));
    const std::uint64_t bytes = TESSEL_TRY(storage::checked_byte_len(n, sizeof(T)));
    // Writing to a mapped page that has no disk block can kill the process with SIGBUS when the
    // disk is full. Reserving the blocks first turns a full disk into an ordinary error.
    TESSEL_TRY(platform::with_io_context(storage::grow_file_with_blocks(f.fd(), 0, bytes), "writing", path));
    TESSEL_TRY(platform::with_io_context(f.close(), "closing", path));
  }
  return platform::with_io_context(storage::MmapOrVec<T>::open(path, n), "memory-mapping", path);
}

}  // namespace

// Writes, for each connection type, pairs of a node and the number of its incoming edges of that
// type. Each node's in range must be sorted by type: a type split into two runs would give two
// pairs for the same node. The edges are walked twice, first to size the groups and then to fill
// them.
Result<void> write_peer_counts_of_in_ranges(std::span<const std::uint64_t> in_offsets,
                                            const storage::MmapOrVec<CsrEntry>& in_edges,
                                            const storage::MmapOrVec<EdgeEndpoints>& endpoints,
                                            const std::string& dir) {
  const std::size_t nodes = in_offsets.empty() ? 0 : in_offsets.size() - 1;
  // Calls run(node, type, count) for every run, nodes ascending.
  auto for_each_run = [&](auto&& run) {
    for (std::size_t v = 0; v < nodes; ++v) {
      std::uint64_t i = in_offsets[v];
      const std::uint64_t end = in_offsets[v + 1];
      while (i < end) {
        const std::uint64_t type = endpoints.at(in_edges.at(i).edge).conn_type;
        // j runs to the first entry of another type or to the node's end, so j - i is the run's
        // length, at least 1.
        std::uint64_t j = i + 1;
        while (j < end && endpoints.at(in_edges.at(j).edge).conn_type == type) ++j;
        run(static_cast<std::uint32_t>(v), type, j - i);
        i = j;
      }
    }
  };
  absl::flat_hash_map<std::uint64_t, std::uint64_t> pairs_of_type;
  for_each_run([&](std::uint32_t, std::uint64_t type, std::uint64_t) { ++pairs_of_type[type]; });
  std::vector<std::uint64_t> types;
  types.reserve(pairs_of_type.size());
  for (const auto& entry : pairs_of_type) types.push_back(entry.first);
  std::sort(types.begin(), types.end());
  // Offsets count pairs, not 32-bit values. If type 3 has two runs and type 7 has one, the types
  // are {3, 7}, the offsets {0, 2, 3}, and the entry file holds 6 values.
  std::vector<std::uint64_t> offsets{0};
  absl::flat_hash_map<std::uint64_t, std::uint64_t> cursor;
  for (std::uint64_t type : types) {
    cursor[type] = offsets.back();
    offsets.push_back(offsets.back() + pairs_of_type[type]);
  }
  const std::string entries_path = path_join(dir, "peer_count_entries.bin");
  auto entries = TESSEL_TRY(new_mapped_array<std::uint32_t>(entries_path, 2 * offsets.back()));
  std::optional<GraphError> failure;
  for_each_run([&](std::uint32_t node, std::uint64_t type, std::uint64_t count) {
    if (failure) return;
    // The cursor counts pairs, and each pair takes two values: the first run of type 7 in that
    // example has cursor 2 and fills elements 4 and 5. Nodes come in ascending order, so each
    // type's pairs are ascending too.
    const std::uint64_t at = 2 * cursor[type]++;
    auto set = entries.set(at, node);
    if (set.ok()) set = entries.set(at + 1, static_cast<std::uint32_t>(count));
    // The walk cannot be stopped from inside the callback, so the first error is kept, later runs
    // are ignored, and the error is returned after the loop.
    if (!set.ok()) failure = std::move(set).error();
  });
  if (failure) return std::move(*failure);
  TESSEL_TRY(platform::with_io_context(entries.flush_trim(), "writing", entries_path));
  TESSEL_TRY(write_new_file(path_join(dir, "peer_count_types.bin"), types.data(), types.size() * 8));
  return write_new_file(path_join(dir, "peer_count_offsets.bin"), offsets.data(), offsets.size() * 8);
}

// Chooses where the endpoint file is built: in place when there is no work directory, else under a
// fixed name there. A file left under that name is removed first, because the build creates its
// file exclusively; its absence is no error.
Result<std::string> endpoint_build_path(const std::string& work_dir, const std::string& final_path) {
  if (work_dir.empty()) return final_path;
  const std::string work = path_join(work_dir, kCompactPendingFile);
  if (auto gone = file_system().unlink(work); !gone.ok() && !has_io_kind(gone.error(), IoErrorKind::NotFound))
    return platform::io_context(std::move(gone).error(), "removing", work);
  return work;
}

// The rename needs both directories on one file system. It changes the name and not the file, so a
// map that is still open on the built file stays usable.
Result<void> finish_endpoint_build(const std::string& built, const std::string& final_path) {
  if (built == final_path) return ok();
  return platform::with_io_context(file_system().rename(built, final_path), "renaming", built);
}

// Produces the same kind of directory as build_disk_arrays followed by write_disk_arrays, with
// endpoint records and CSR arrays in mapped files instead of vectors. The order is fixed: node
// slots, endpoints, the CSR from those endpoints, the indexes from the CSR, then manifest and
// header. An empty work_dir builds the endpoints in place, and an empty base_dir builds the CSR
// from scratch.
Result<DiskGraphMeta> write_disk_arrays_through_files(const ArraySource& source, const std::vector<std::uint32_t>& rows,
                                                      const std::string& dir, const std::string& work_dir,
                                                      const std::string& base_dir) {
  const std::string seg = path_join(dir, kSegmentDir);
  TESSEL_TRY(platform::with_io_context(file_system().mkdir(seg, 0777), "creating", seg));
  // Only the node-sized arrays, the property records and the
  // connection-type index are built in memory.
  DiskArrays shell;
  const std::uint32_t nodes = source.node_bound;
  const std::uint32_t edges = source.edge_bound;
  shell.node_slots.resize(nodes);
  for (NodeIndex n = 0; n < nodes; ++n) {
    const storage::NodeRecord* rec = source.node(n);
    if (rec == nullptr) {
      shell.free_node_slots.push_back(n);
      continue;
    }
    shell.node_slots[n] = NodeSlot{rec->node_type.value, n < rows.size() ? rows[n] : n, kLiveNode};
    ++shell.node_count;
  }
  TESSEL_TRY(write_array(seg, "node_slots", shell.node_slots));
  // The slots are read back from their file for the manifest: the CSR
  // build below does not hold them beside its own arrays.
  const std::uint64_t slots_len = shell.node_slots.size();
  shell.node_slots = {};

  const std::string endpoints_path = path_join(seg, "edge_endpoints.bin");
  const std::string built_path = TESSEL_TRY(endpoint_build_path(work_dir, endpoints_path));
  auto endpoints = TESSEL_TRY(new_mapped_array<EdgeEndpoints>(built_path, edges));
  // The property offsets are kept from the first relationship with
  // properties on (every earlier one starts at 0); none without any.
  bool with_properties = false;
  for (EdgeIndex e = 0; e < edges; ++e) {
    auto ends = source.endpoints(e);
    if (!ends) {
      TESSEL_TRY(endpoints.set(e, EdgeEndpoints{}));
      shell.free_edge_slots.push_back(e);
      if (with_properties) shell.edge_prop_offsets.push_back(shell.edge_prop_heap.size());
      continue;
    }
    const storage::EdgeRecord* rec = source.edge(e);
    TESSEL_TRY(endpoints.set(e, EdgeEndpoints{ends->first, ends->second, rec->connection_type.value}));
    if (!rec->properties.empty() && !with_properties) {
      // Catches up for the edges before this one. If edge 4 is the first with properties, four
      // zeros are added here and the next push stores its own start, also 0, at entry 4. With the
      // closing offset the array has edges + 1 entries, as in build_disk_arrays.
      shell.edge_prop_offsets.assign(e, 0);
      with_properties = true;
    }
    // Has to run before the blob is appended, since the heap's current size is where this edge's
    // blob begins.
    if (with_properties) shell.edge_prop_offsets.push_back(shell.edge_prop_heap.size());
    encode_edge_property_blob(rec->properties, shell.edge_prop_heap);
    if (!shell.edge_prop_node_refs) shell.edge_prop_node_refs = edge_properties_hold_node_ref(rec->properties);
    ++shell.edge_count;
  }
  if (with_properties) shell.edge_prop_offsets.push_back(shell.edge_prop_heap.size());
  // The CSR from the endpoint file, by the algorithm the environment names.
  std::uint64_t out_total = 0, in_total = 0, offsets_len = 0;
  {
    const CsrBuildConfig config = csr_build_config_from_env();
    // Arrays built over the first of these records are merged with the
    // rest's, when they still hold.
    std::optional<CsrBase> base;
    if (!base_dir.empty()) base = open_csr_base(base_dir);
    // The earlier CSR is usable only if it agrees with the endpoint records just written; if not,
    // it is dropped and the full build runs.
    if (base && !csr_base_holds(*base, endpoints.view(), nodes)) base.reset();
    CsrBuild csr = TESSEL_TRY(base ? merge_csr_files(endpoints, edges, nodes, *base, seg, config)
                                   : build_csr_files(endpoints, edges, nodes, seg, config));
    base.reset();
    // The lengths are copied out because the CSR maps end with this block, while the header is
    // made after it.
    out_total = csr.out_total();
    in_total = csr.in_total();
    offsets_len = csr.out_offsets.len();
    // Reported with the CSR build's own progress lines.
    const auto index_started = std::chrono::steady_clock::now();
    // Reads the finished out arrays, so it cannot run before the build or merge above.
    ConnTypeSources by_type =
        TESSEL_TRY(collect_conn_type_sources(csr.out_offsets.view(), csr.out_edges.view(), endpoints.view(), nodes));
    build_conn_type_index(std::move(by_type), shell.conn_types, shell.conn_type_offsets, shell.conn_type_sources,
                          config.debug ? std::optional(index_started) : std::nullopt);
    if (edges > 0) TESSEL_TRY(write_peer_counts_of_in_ranges(csr.in_offsets.view(), csr.in_edges, endpoints, seg));
  }
  TESSEL_TRY(finish_endpoint_build(built_path, endpoints_path));
  TESSEL_TRY(write_array(seg, "conn_type_index_types", shell.conn_types));
  TESSEL_TRY(write_array(seg, "conn_type_index_offsets", shell.conn_type_offsets));
  TESSEL_TRY(write_array(seg, "conn_type_index_sources", shell.conn_type_sources));
  TESSEL_TRY(write_array(seg, "edge_prop_offsets", shell.edge_prop_offsets));
  TESSEL_TRY(
      write_new_file(path_join(seg, "edge_prop_heap.bin"), shell.edge_prop_heap.data(), shell.edge_prop_heap.size()));
  // Used here just to hand the lengths to header_for, as the shell's own CSR vectors are empty.
  // One value serves both directions.
  shell.carried_csr = CsrLengths{offsets_len, out_total, offsets_len, in_total};
  DiskGraphMeta meta = header_for(shell);
  // The shell's slot and endpoint vectors are empty, so header_for derived 0 for these four
  // fields; they are set to the real lengths before the header is written.
  meta.node_slots_len = slots_len;
  meta.sealed_nodes_bound = static_cast<std::uint32_t>(slots_len);
  meta.next_edge_idx = edges;
  meta.edge_endpoints_len = edges;
  const std::string slots_path = path_join(seg, "node_slots.bin");
  storage::MmapOrVec<NodeSlot> slots;
  // With no nodes the slot file is empty and cannot be mapped; the default object then stands for
  // zero slots.
  if (slots_len > 0)
    slots = TESSEL_TRY(platform::with_io_context(storage::MmapOrVec<NodeSlot>::open(slots_path, slots_len),
                                                 "memory-mapping", slots_path));
  TESSEL_TRY(write_manifest_and_header(shell, slots.view(), dir, meta));
  return meta;
}

// Reads, checks and parses the header and finds the segment directories. The text is compared with
// the generation's record before it is parsed, and its versions are checked before a field is
// used.
Result<GenerationHeader> read_generation_header(const std::string& generation_dir) {
  const std::string path = path_join(generation_dir, kHeaderFile);
  auto text = platform::read_file(path);
  if (!text.ok()) {
    // A missing header that the generation has on record gets that check's error in place of the
    // plain not-found one.
    if (has_io_kind(text.error(), IoErrorKind::NotFound)) TESSEL_TRY(check_generation_file_absent(path));
    return std::move(text).error();
  }
  TESSEL_TRY(check_generation_bytes(path, *text));
  GenerationHeader out;
  out.meta = TESSEL_TRY(read_disk_graph_meta(*text));
  TESSEL_TRY(check_disk_graph_meta_versions(out.meta));
  // In this layout the arrays lie beside the header and there is no segment directory to look for.
  if (out.meta.csr_layout_version == 0) {
    out.segment_dir = generation_dir;
    return out;
  }
  auto segments = list_segment_dirs(generation_dir);
  if (segments.empty())
    return disk_error(IoErrorKind::InvalidData,
                      fmt::format("csr_layout_version={} but no seg_NNN/ directory found under {}",
                                  out.meta.csr_layout_version, generation_dir));
  // Copied here, because the loop below moves the paths out of the list.
  out.segment_dir = segments.front().second;
  // segment_dirs is filled only for two or more segments, so readers can take an empty list to
  // mean that segment_dir is the one place to read.
  if (segments.size() > 1)
    for (auto& [number, path] : segments) out.segment_dirs.push_back(std::move(path));
  return out;
}

// Loads a generation into vectors, whether it has one segment or several. The connection-type
// index is not read, so those fields of the result stay empty.
Result<DiskArrays> read_disk_arrays(const std::string& generation_dir, const std::string& expand_dir) {
  PhaseTimer timer;
  GenerationHeader header = TESSEL_TRY(read_generation_header(generation_dir));
  DiskGraphMeta& m = header.meta;
  timer.mark("dg.meta_parse");
  const std::string& seg = header.segment_dir;
  DiskArrays a;
  if (!header.segment_dirs.empty()) {
    // Several segments: joined in memory, each node's entries in segment order.
    const MappedDiskGraph g = TESSEL_TRY(open_mapped_disk_graph(header, expand_dir));
    a.node_slots.resize(static_cast<std::size_t>(g.node_slots.size()));
    g.node_slots.copy_to(a.node_slots.data());
    a.edge_endpoints.resize(static_cast<std::size_t>(g.edge_endpoints.size()));
    g.edge_endpoints.copy_to(a.edge_endpoints.data());
    // Offsets start with 0 and gain one entry per node after its entries are added, giving nodes +
    // 1 in total. A node without entries repeats the previous offset.
    auto join = [&](EdgeDirection dir, std::vector<std::uint64_t>& offsets, std::vector<CsrEntry>& entries) {
      offsets.reserve(a.node_slots.size() + 1);
      entries.reserve(static_cast<std::size_t>(csr_entry_total(g, dir)));
      offsets.push_back(0);
      for (std::size_t v = 0; v < a.node_slots.size(); ++v) {
        for_each_csr_entry(g, static_cast<std::uint32_t>(v), dir, [&](const CsrEntry& e) {
          entries.push_back(e);
          return true;
        });
        offsets.push_back(entries.size());
      }
    };
    join(EdgeDirection::Out, a.out_offsets, a.out_edges);
    join(EdgeDirection::In, a.in_offsets, a.in_edges);
  } else {
    a.node_slots = TESSEL_TRY(read_counted<NodeSlot>(seg, "node_slots", m.node_slots_len, expand_dir));
    a.out_offsets = TESSEL_TRY(read_counted<std::uint64_t>(seg, "out_offsets", m.out_offsets_len, expand_dir));
    a.out_edges = TESSEL_TRY(read_counted<CsrEntry>(seg, "out_edges", m.out_edges_len, expand_dir));
    a.in_offsets = TESSEL_TRY(read_counted<std::uint64_t>(seg, "in_offsets", m.in_offsets_len, expand_dir));
    a.in_edges = TESSEL_TRY(read_counted<CsrEntry>(seg, "in_edges", m.in_edges_len, expand_dir));
    a.edge_endpoints = TESSEL_TRY(read_counted<EdgeEndpoints>(seg, "edge_endpoints", m.edge_endpoints_len, expand_dir));
  }
  timer.mark("dg.segment_csr");
  // Read from segment_dir in both cases; with several segments that is the first of them.
  a.edge_prop_offsets =
      TESSEL_TRY(read_counted<std::uint64_t>(seg, "edge_prop_offsets", m.edge_properties_meta.offsets_len, expand_dir));
  a.edge_prop_heap =
      TESSEL_TRY(read_counted_bytes(seg, "edge_prop_heap", m.edge_properties_meta.heap_len, 1, expand_dir));
  // Checks neighbouring pairs, so that each blob is a valid slice of the heap. {0, 5, 3} fails at
  // entry 1. Writing i + 1 < size instead of i < size - 1 keeps the loop from running on an empty
  // array, where the subtraction would wrap.
  for (std::size_t i = 0; i + 1 < a.edge_prop_offsets.size(); ++i) {
    if (a.edge_prop_offsets[i] > a.edge_prop_offsets[i + 1] || a.edge_prop_offsets[i + 1] > a.edge_prop_heap.size())
      return disk_error(IoErrorKind::InvalidData,
                        fmt::format("edge property offsets are not ascending at entry {}", i));
  }
  timer.mark("dg.edge_properties");
  timer.mark("dg.overflow_edges");
  timer.mark("dg.segment_manifest");
  // The lists are moved out of the header, which is local and not used for them again.
  a.free_node_slots = std::move(m.free_node_slots);
  a.free_edge_slots = std::move(m.free_edge_slots);
  a.node_count = m.node_count;
  a.edge_count = m.edge_count;
  return a;
}

// Timing is on whenever the variable exists, whatever its value. When it is off the clock is not
// read, and mark() returns at once.
PhaseTimer::PhaseTimer() : on_(std::getenv("TESSEL_LOAD_TIMING") != nullptr), start_ns_(on_ ? now_ns() : 0) {}

// Reports the time since the previous mark, or since construction for the first one, and restarts
// the measurement. A difference of 2,500,000 ns prints as 2.5.
void PhaseTimer::mark(std::string_view phase) {
  if (!on_) return;
  const std::int64_t now = now_ns();
  const double ms = now > start_ns_ ? static_cast<double>(now - start_ns_) / 1e6 : 0.0;
  // The phase is a string_view without a guaranteed terminator, so its length is passed as the
  // precision.
  std::fprintf(stderr, "[TIMING] stage=%.*s dur_ms=%.1f\n", static_cast<int>(phase.size()), phase.data(), ms);
  start_ns_ = now;
}

// --- "overflow_edges.bin.zst" (layout in overflow_edges.h) ---
namespace {

GraphError codec_error(std::string message) { return disk_error(IoErrorKind::Other, std::move(message)); }

// Nodes are written in ascending order, so equal maps give equal bytes whatever order the map
// iterates in; each list keeps its own order. One node 3 with the entry peer 5, edge 300 is
// encoded as 1, 3, 1, 5, 172, 2, where the last two bytes are the varint of 300.
void encode_map(const OverflowLists& lists, PostcardWriter& w) {
  std::vector<std::uint32_t> nodes;
  nodes.reserve(lists.size());
  for (const auto& entry : lists) nodes.push_back(entry.first);
  std::sort(nodes.begin(), nodes.end());
  w.write_length(nodes.size());
  for (std::uint32_t node : nodes) {
    const std::vector<CsrEntry>& list = lists.at(node);
    w.write_varint_u32(node);
    w.write_length(list.size());
    for (const CsrEntry& e : list) {
      w.write_varint_u32(e.peer);
      w.write_varint_u32(e.edge);
    }
  }
}

// The reverse of encode_map. On failure `out` may hold part of the entries, so the caller must
// discard it.
MessageOr<void> decode_map(PostcardReader& r, OverflowLists& out) {
  // Each entry takes at least two bytes (node, length), each element two.
  auto count = r.read_length(2);
  if (!count.ok()) return fail_text(count.message());
  out.reserve(*count);
  for (std::size_t i = 0; i < *count; ++i) {
    auto node = r.read_varint_u32();
    if (!node.ok()) return fail_text(node.message());
    auto len = r.read_length(2);
    if (!len.ok()) return fail_text(len.message());
    // Appends to whatever list the node has, so a node that occurs twice in the payload ends up
    // with both lists joined.
    std::vector<CsrEntry>& list = out[*node];
    list.reserve(list.size() + *len);
    for (std::size_t j = 0; j < *len; ++j) {
      auto peer = r.read_varint_u32();
      if (!peer.ok()) return fail_text(peer.message());
      auto edge = r.read_varint_u32();
      if (!edge.ok()) return fail_text(edge.message());
      list.push_back(CsrEntry{*peer, *edge});
    }
  }
  return {};
}

struct DCtxFree {
  void operator()(ZSTD_DCtx* c) const { ZSTD_freeDCtx(c); }
};

// Every frame of `stored`, refused once the content passes the limit.
Result<std::vector<std::uint8_t>> decompress_all(const std::string& stored, std::uint64_t limit) {
  std::unique_ptr<ZSTD_DCtx, DCtxFree> dctx(ZSTD_createDCtx());
  if (!dctx) return codec_error("cannot allocate a zstd decompression context");
  std::vector<std::uint8_t> out;
  std::vector<std::uint8_t> chunk(ZSTD_DStreamOutSize());
  ZSTD_inBuffer in{stored.data(), stored.size(), 0};
  std::size_t pending = 0;
  bool filled = false;
  // Input that is used up does not mean the output is complete: the decoder may still hold data
  // when the last chunk was filled to the brim. The loop therefore goes on while a frame is
  // pending and the previous chunk was full, and stops when no progress is possible.
  while (in.pos < in.size || (pending != 0 && filled)) {
    ZSTD_outBuffer ob{chunk.data(), chunk.size(), 0};
    // Zero means the current frame is decoded and flushed. If input remains, the next call begins
    // the next frame, so several frames in a row are joined.
    pending = ZSTD_decompressStream(dctx.get(), &ob, &in);
    if (ZSTD_isError(pending)) return codec_error(ZSTD_getErrorName(pending));
    // Subtracts from the limit so the comparison cannot overflow. With a limit of 100 and 90 bytes
    // collected, a chunk of 10 passes and one of 11 is refused before it is added, so memory
    // exceeds the limit by no more than one chunk.
    if (ob.pos > limit - std::min<std::uint64_t>(limit, out.size()))
      return codec_error(fmt::format("payload is {} bytes; limit is {}", out.size() + ob.pos, limit));
    out.insert(out.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(ob.pos));
    filled = ob.pos == ob.size;
  }
  // A frame that was cut off leaves `pending` non-zero. Empty input never enters the loop and
  // leaves it 0, which is why it is tested separately.
  if (stored.empty() || pending != 0) return codec_error("overflow edges: incomplete zstd frame");
  return out;
}

}  // namespace

// Sums the outgoing lists alone; adding the incoming ones would count a relationship twice when it
// stands in both.
std::uint64_t OverflowEdges::count() const {
  std::uint64_t n = 0;
  for (const auto& entry : out) n += entry.second.size();
  return n;
}

// Writes the outgoing map and then the incoming one, with nothing between them to tell them apart,
// so the decoder must read in the same order. The limit applies to the uncompressed payload.
Result<std::vector<std::uint8_t>> encode_overflow_edges(const OverflowEdges& edges, std::uint64_t limit) {
  std::vector<std::uint8_t> bytes;
  PostcardWriter w(bytes);
  encode_map(edges.out, w);
  encode_map(edges.in, w);
  if (bytes.size() > limit) return codec_error(fmt::format("payload is {} bytes; limit is {}", bytes.size(), limit));
  return bytes;
}

Result<OverflowEdges> decode_overflow_edges(std::span<const std::uint8_t> payload) {
  PostcardReader r(payload);
  OverflowEdges edges;
  for (OverflowLists* lists : {&edges.out, &edges.in}) {
    auto decoded = decode_map(r, *lists);
    if (!decoded.ok()) return codec_error(fmt::format("postcard-v1 decode failed: {}", decoded.message()));
  }
  // Bytes after the second map mean the payload is not what the encoder produces, so it is refused
  // instead of being partly accepted.
  if (!r.at_end()) return codec_error(fmt::format("payload has {} trailing bytes", r.remaining()));
  return edges;
}

Result<void> write_overflow_edges_file(const std::string& dir, const OverflowEdges& edges) {
  // No file is written for empty lists; read_overflow_edges_file turns the absence back into an
  // empty result.
  if (edges.empty()) return ok();
  const std::vector<std::uint8_t> payload = TESSEL_TRY(encode_overflow_edges(edges));
  // ZSTD_compressBound gives the largest size a single pass can need, so the compression cannot
  // fail for lack of room. The string is cut to the real size afterwards.
  std::string stored(ZSTD_compressBound(payload.size()), '\0');
  const std::size_t n = ZSTD_compress(stored.data(), stored.size(), payload.data(), payload.size(), 3);
  if (ZSTD_isError(n)) return codec_error(fmt::format("zstd compression failed: {}", ZSTD_getErrorName(n)));
  stored.resize(n);
  return write_new_file(platform::path_join(dir, kOverflowEdgesFile), stored.data(), stored.size());
}

Result<OverflowEdges> read_overflow_edges_file(const std::string& dir) {
  const std::string path = platform::path_join(dir, kOverflowEdgesFile);
  auto st = platform::file_system().lstat(path);
  if (!st.ok()) {
    // Absent when no relationship lies outside the CSR arrays, unless the
    // generation recorded it: then its relationships were lost.
    TESSEL_TRY(check_generation_file_absent(path));
    return OverflowEdges{};
  }
  // lstat does not follow links, so a symbolic link under this name is refused here and not read
  // through.
  if (!st->is_regular) return disk_error(IoErrorKind::InvalidData, fmt::format("'{}' is not a regular file", path));
  const std::string stored = TESSEL_TRY(platform::with_io_context(platform::read_file(path), "reading", path));
  // The record covers the compressed bytes as stored, so the check comes before decompression and
  // a damaged file is not handed to the decoder.
  TESSEL_TRY(check_generation_bytes(path, stored));
  const std::vector<std::uint8_t> payload = TESSEL_TRY(decompress_all(stored, kOverflowPayloadLimit));
  return decode_overflow_edges(payload);
}

}  // namespace tessel::disk
