/*
 * Keeps a run of fixed-size elements as raw bytes, either in heap room or in a mapping of a file,
 * and moves it between the two forms. The flag mapped_ decides which fields count: the heap form
 * takes its length from heap_, the mapped form uses len_, cap_ and the mapping. An append takes
 * spare room if it can, otherwise grows the heap or remaps the file, and then copies. Before a
 * writable mapping covers new file room, that room is given disk blocks, because a store into a
 * hole on a full disk ends the process. Replacement mappings are made before the old one is
 * dropped, so a failed growth or trim leaves the array readable.
 */
#include "graph/storage/mapped/raw_array.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

#include <fmt/format.h>

#include "graph/storage/mapped/file_room.h"

namespace tessel::storage {
namespace {

// Bounds file and mapping lengths. A capacity up to this value can also be doubled without
// wrapping in 64 bits.
constexpr std::uint64_t kI64Max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

GraphError io(IoErrorKind kind, std::string message) {
  return GraphError::file_io(IoError::with_kind(kind, std::move(message)));
}

// Keeps the kind of an I/O error and puts a new message around its text.
GraphError rewrap(const GraphError& inner, std::string message) {
  if (auto* f = inner.as<GraphError::FileIo>()) {
    IoError e = f->error;
    e.message = std::move(message);
    return GraphError::file_io(std::move(e));
  }
  // An error that is not an I/O error goes through unchanged, and the new message is dropped.
  return inner;
}

// Takes the bare message of an I/O error, so that rewrapped texts can nest it after their own
// words.
std::string inner_text(const GraphError& e) {
  if (auto* f = e.as<GraphError::FileIo>()) return f->error.message;
  return e.to_string();
}

Result<std::uint64_t> file_len_checked(std::uint64_t bytes) {
  if (bytes > kI64Max)
    return io(IoErrorKind::InvalidInput, fmt::format("file length {} exceeds the largest file offset", bytes));
  return bytes;
}

// The check comes before the cast, and the limit is the signed maximum because sizes and pointer
// differences inside one mapping must fit a signed type.
Result<std::size_t> map_len_checked(std::uint64_t bytes) {
  if (bytes > kI64Max) return io(IoErrorKind::InvalidData, "memory map length overflows isize");
  return static_cast<std::size_t>(bytes);
}

Result<void*> map_rw(int fd, std::size_t bytes) {
  return platform::file_system().map(fd, bytes, platform::MapAccess::ReadWrite);
}

// The failure of making room in an array file, naming it and keeping the
// system's code ("No space left on device").
GraphError room_error(const GraphError& inner, const std::string& path, std::uint64_t bytes) {
  return rewrap(inner, fmt::format("making room for {} bytes in {} failed: {}", bytes, path, inner_text(inner)));
}

// The limit for offsets handed to the system as off_t; the casts in allocate_file_room rely on it.
constexpr std::uint64_t kMaxFileOffset = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());

}  // namespace

// Grows the room to n bytes and never shrinks it. Members change after the new room has been
// obtained, so an exception leaves the old bytes and capacity in place. Callers turn the exception
// into an error result.
void HeapBytes::reserve(std::size_t n) {
  if (n <= capacity_) return;
  if (n > static_cast<std::size_t>(std::numeric_limits<std::ptrdiff_t>::max()))
    throw std::length_error("room past the largest allocation");
  // The choice depends on the old capacity, not on n: room that is already large is handed to
  // grow_table_bytes, while small room is copied, even when the new room will be large.
  if (capacity_ >= kLargeTableBytes) {
    data_ = static_cast<std::byte*>(grow_table_bytes(data_, capacity_, n));
  } else {
    auto* fresh = static_cast<std::byte*>(table_bytes(n));
    if (size_ > 0) std::memcpy(fresh, data_, size_);
    // Freeing needs the capacity the room was obtained with, so this has to come before capacity_
    // is set to n.
    if (data_ != nullptr) free_table_bytes(data_, capacity_);
    data_ = fresh;
  }
  capacity_ = n;
}

// Leaves an empty object that can be reserved again, and a second call does nothing.
void HeapBytes::release() {
  if (data_ != nullptr) free_table_bytes(data_, capacity_);
  data_ = nullptr;
  size_ = capacity_ = 0;
}

// Asked of the system once and kept; 4096 stands in if the system gives no answer.
std::size_t page_size() {
  static const std::size_t size = [] {
    long p = ::sysconf(_SC_PAGESIZE);
    return p > 0 ? static_cast<std::size_t>(p) : std::size_t{4096};
  }();
  return size;
}

Result<std::uint64_t> checked_byte_len(std::uint64_t n, std::size_t elem_size) {
  // Dividing tests for overflow without causing it: for 8-byte elements the largest n allowed is
  // 2^61 - 1, since 2^61 * 8 would wrap to 0.
  if (elem_size != 0 && n > std::numeric_limits<std::uint64_t>::max() / elem_size)
    return io(IoErrorKind::InvalidInput, "mmap element count exceeds addressable byte length");
  return n * elem_size;
}

// Cuts or extends the file, retrying when a signal interrupts the call. Extending this way adds a
// hole, not blocks; growth goes through grow_file_with_blocks for that reason.
Result<void> set_file_len(int fd, std::uint64_t bytes) {
  TESSEL_TRY(file_len_checked(bytes));
  for (;;) {
    auto r = platform::file_system().ftruncate(fd, bytes);
    if (r.ok()) return ok();
    auto* f = r.error().as<GraphError::FileIo>();
    if (f == nullptr || f->error.os_code != EINTR) return r;
  }
}

Result<void> allocate_file_room(int fd, std::uint64_t offset, std::uint64_t length) {
  // Subtracting from the limit avoids the sum offset + length, which could wrap and pass the test.
  if (offset > kMaxFileOffset || length > kMaxFileOffset - offset)
    return io(IoErrorKind::InvalidInput,
              fmt::format("file length {} + {} exceeds the largest file offset", offset, length));
  // posix_fallocate rejects a zero length with EINVAL, which would be read below as a file system
  // without support.
  if (length == 0) return ok();
#if defined(__linux__) || defined(__FreeBSD__)
  int rc;
  do {
    // Reports its error as the return value and not in errno. It also extends the file when the
    // range ends past its length.
    rc = ::posix_fallocate(fd, static_cast<off_t>(offset), static_cast<off_t>(length));
  } while (rc == EINTR);
  if (rc == 0) return ok();
  // Any answer but "not supported here" is the real one (ENOSPC above all).
  if (rc != EOPNOTSUPP && rc != ENOSYS && rc != EINVAL) return GraphError::file_io(IoError::from_errno(rc));
#endif
  return allocate_file_room_by_writing(fd, offset, length);
}

// Gives the range blocks in two passes: inside the current file it touches one byte per block, and
// past the end it writes zeros. Other writers must stay out of the range meanwhile, since a byte
// read as zero is written back as zero.
Result<void> allocate_file_room_by_writing(int fd, std::uint64_t offset, std::uint64_t length) {
  if (offset > kMaxFileOffset || length > kMaxFileOffset - offset)
    return io(IoErrorKind::InvalidInput,
              fmt::format("file length {} + {} exceeds the largest file offset", offset, length));
  platform::FileSystem& fs = platform::file_system();
  struct stat st {};
  if (::fstat(fd, &st) != 0) return GraphError::file_io(IoError::from_errno(errno));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  const std::uint64_t end = offset + length;
  const std::uint64_t block = st.st_blksize > 0 ? static_cast<std::uint64_t>(st.st_blksize) : 4096;
  const std::byte zero{0};
  // The step goes to the start of the next block, so an unaligned offset is probed too: with
  // 4096-byte blocks, offset 5000 and size 20000 it visits 5000, 8192, 12288 and 16384.
  for (std::uint64_t at = offset; at < std::min(end, size); at = (at / block + 1) * block) {
    std::byte byte{1};
    const std::size_t n = TESSEL_TRY(fs.pread(fd, &byte, 1, at));
    // A nonzero byte proves that its block exists. A zero may come from a hole or from real data,
    // and writing zero over it is right in both cases: the value stays and the block is there.
    if (n == 1 && byte != zero) continue;
    TESSEL_TRY(fs.pwrite_all(fd, &zero, 1, at));
  }
  // At most 64 KiB of zeros, written repeatedly. With length 0 the buffer is empty, but then the
  // loop below has nothing to do.
  const std::vector<std::byte> zeros(static_cast<std::size_t>(std::min<std::uint64_t>(length, 64 << 10)));
  for (std::uint64_t at = std::max(offset, size); at < end;) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(zeros.size(), end - at));
    TESSEL_TRY(fs.pwrite_all(fd, zeros.data(), n, at));
    at += n;
  }
  return ok();
}

// Extends the file from its present length to a longer one, blocks included; a smaller target
// changes nothing. The caller must pass the real length as from, because a failure sets the file
// back to exactly that.
Result<void> grow_file_with_blocks(int fd, std::uint64_t from, std::uint64_t to) {
  if (to <= from) return ok();
  auto grown = [&]() -> Result<void> {
    TESSEL_TRY(set_file_len(fd, to));
    return allocate_file_room(fd, from, to - from);
  }();
  // Undoing is best effort: its own result is dropped so that the caller sees the first error,
  // which tells why the room could not be made.
  if (!grown.ok()) (void)set_file_len(fd, from);
  return grown;
}

// Compares the spelling and never asks the file system. "/a//b/./c" splits into a, b and c, the
// same as "/a/b/c"; ".." stays a component and links are not resolved.
bool same_path_components(std::string_view a, std::string_view b) {
  auto parts = [](std::string_view p) {
    std::vector<std::string_view> out;
    // Splitting drops the leading slash, so this flag is what tells "/a/b" from "a/b".
    bool absolute = !p.empty() && p.front() == '/';
    std::size_t i = 0;
    while (i <= p.size()) {
      std::size_t j = p.find('/', i);
      if (j == std::string_view::npos) j = p.size();
      std::string_view c = p.substr(i, j - i);
      if (!c.empty() && c != ".") out.push_back(c);
      i = j + 1;
    }
    return std::pair{absolute, out};
  };
  return parts(a) == parts(b);
}

// The source is left as an unmapped array with no address, so its destructor cannot unmap what now
// belongs to the new object.
RawArray::RawArray(RawArray&& o) noexcept
    : elem_(o.elem_),
      mapped_(std::exchange(o.mapped_, false)),
      writable_(std::exchange(o.writable_, true)),
      heap_(std::move(o.heap_)),
      map_addr_(std::exchange(o.map_addr_, nullptr)),
      map_bytes_(std::exchange(o.map_bytes_, 0)),
      path_(std::move(o.path_)),
      len_(std::exchange(o.len_, 0)),
      cap_(std::exchange(o.cap_, 0)),
      file_(std::move(o.file_)) {}

RawArray& RawArray::operator=(RawArray&& o) noexcept {
  if (this != &o) {
    // The mapping held so far has to go before its address is overwritten, or nothing could unmap
    // it later. The self-assignment test guards this step.
    release_mapping();
    elem_ = o.elem_;
    mapped_ = std::exchange(o.mapped_, false);
    writable_ = std::exchange(o.writable_, true);
    heap_ = std::move(o.heap_);
    map_addr_ = std::exchange(o.map_addr_, nullptr);
    map_bytes_ = std::exchange(o.map_bytes_, 0);
    path_ = std::move(o.path_);
    len_ = std::exchange(o.len_, 0);
    cap_ = std::exchange(o.cap_, 0);
    file_ = std::move(o.file_);
  }
  return *this;
}

RawArray::~RawArray() { release_mapping(); }

// Drops the address range only. mapped_, len_ and cap_ keep their values, so a caller that goes on
// using the array must set a new mapping or adjust them.
void RawArray::release_mapping() {
  if (map_addr_ != nullptr) (void)platform::file_system().unmap(map_addr_, map_bytes_);
  map_addr_ = nullptr;
  map_bytes_ = 0;
}

// Makes or empties the file and maps room for at least kMinMappedElements elements. n is a
// capacity; the array starts with length 0.
Result<RawArray> RawArray::create(const std::string& path, std::uint64_t n, std::size_t elem_size) {
  // Checked before the open, because O_TRUNC would already have emptied an existing file when an
  // impossible count is refused.
  TESSEL_TRY(checked_byte_len(n, elem_size));
  // The system reads a path up to its first zero byte and would open a different, shorter name.
  if (path.find('\0') != std::string::npos) return io(IoErrorKind::InvalidInput, "path contains a zero byte");
  platform::File file = TESSEL_TRY(platform::File::open(path, O_RDWR | O_CREAT | O_TRUNC, 0666));
  std::uint64_t cap = std::max(n, kMinMappedElements);
  std::uint64_t bytes = TESSEL_TRY(checked_byte_len(cap, elem_size));
  std::size_t map_bytes = TESSEL_TRY(map_len_checked(bytes));
  // Making room and mapping share one result, so a failure of either goes through the same cleanup
  // below.
  auto addr = [&]() -> Result<void*> {
    if (auto grown = grow_file_with_blocks(file.fd(), 0, bytes); !grown.ok())
      return room_error(grown.error(), path, bytes);
    return map_rw(file.fd(), map_bytes);
  }();
  if (!addr.ok()) {
    (void)set_file_len(file.fd(), 0);  // no room left reserved
    return std::move(addr).error();
  }
  RawArray out(elem_size);
  out.mapped_ = true;
  out.map_addr_ = *addr;
  out.map_bytes_ = map_bytes;
  out.path_ = path;
  out.len_ = 0;
  out.cap_ = cap;
  // The descriptor stays open with the array: growing, trimming and cloning work through it and
  // not through the path.
  out.file_ = std::move(file);
  return out;
}

Result<RawArray> RawArray::open(const std::string& path, std::uint64_t len, std::size_t elem_size) {
  platform::File file = TESSEL_TRY(platform::File::open(path, O_RDWR));
  platform::FileStat st = TESSEL_TRY(platform::file_system().fstat(file.fd()));
  std::uint64_t file_len = st.size;
  // Dividing the file length avoids overflowing len * elem_size and counts whole elements only: 40
  // bytes of 16-byte elements hold 2, so a length of 3 is refused. elem_size must not be zero.
  if (file_len / elem_size < len)
    return io(IoErrorKind::InvalidData,
              fmt::format("File too small: {} bytes for {} elements of size {}", file_len, len, elem_size));
  RawArray out(elem_size);
  // A mapping cannot have length zero, so an empty file leaves the address null. The check above
  // then guarantees that len is 0.
  if (file_len > 0) {
    std::size_t map_bytes = TESSEL_TRY(map_len_checked(file_len));
    // A file made by setting its length has holes; stores through the map
    // into a hole need room the disk may not have.
    if (auto backed = allocate_file_room(file.fd(), 0, file_len); !backed.ok())
      return room_error(backed.error(), path, file_len);
    out.map_addr_ = TESSEL_TRY(map_rw(file.fd(), map_bytes));
    out.map_bytes_ = map_bytes;
  }
  out.mapped_ = true;
  out.path_ = path;
  out.len_ = len;
  // The mapping covers the whole file, but trailing bytes that do not make up an element are left
  // out of the capacity.
  out.cap_ = file_len / elem_size;
  out.file_ = std::move(file);
  return out;
}

// The span points into the heap room or the mapping itself, so it must not be used after a call
// that grows, trims, spills or detaches the array.
Result<std::span<const std::byte>> RawArray::bytes() const {
  std::uint64_t n = len();
  if (n == 0) return std::span<const std::byte>();
  if (mapped_ && map_addr_ == nullptr) return GraphError::internal("non-empty MmapOrVec must be mapped", TESSEL_HERE);
  return std::span<const std::byte>(data(), static_cast<std::size_t>(n * elem_));
}

// Tests against the length, not the capacity, so spare room cannot be read as elements.
Result<void> RawArray::check_index(std::uint64_t i) const {
  if (!mapped_) {
    TESSEL_CHECK(i < len(), fmt::format("index out of bounds: the len is {} but the index is {}", len(), i));
    return ok();
  }
  TESSEL_CHECK(i < len_, "MmapOrVec index out of bounds");
  TESSEL_CHECK(map_addr_ != nullptr, "non-empty MmapOrVec must be mapped");
  return ok();
}

// Takes a count of elements and does nothing in mapped form. Exceptions from the allocation stop
// here and become an I/O error, so callers deal with results alone.
Result<void> RawArray::reserve_heap(std::uint64_t n) {
  if (mapped_) return ok();
  std::uint64_t bytes = TESSEL_TRY(checked_byte_len(n, elem_));
  // Room of a few megabytes and more is a table mapping in huge pages
  // (HeapBytes).
  try {
    heap_.reserve(static_cast<std::size_t>(bytes));
  } catch (const std::exception& e) {
    return io(IoErrorKind::Other, fmt::format("heap reserve failed: {}", e.what()));
  }
  return ok();
}

// Doubles the room so that repeated pushes copy each element a small constant number of times on
// average. An empty array starts at 4 elements, or at 8 for one-byte elements; from 4 it goes to
// 8, then 16.
Result<void> RawArray::grow_heap_for(std::uint64_t needed) {
  std::uint64_t cap = capacity();
  if (needed <= cap) return ok();
  std::uint64_t floor = elem_ == 1 ? 8 : 4;
  // Where doubling would wrap, the exact need is used, and the reservation decides whether that
  // much is possible.
  std::uint64_t doubled = cap > std::numeric_limits<std::uint64_t>::max() / 2 ? needed : 2 * cap;
  return reserve_heap(std::max({doubled, needed, floor}));
}

// Replaces the mapping by one for new_cap elements in the same order each time: blocks, new
// mapping, then release of the old one. Nothing is copied, since both mappings show the same file.
Result<void> RawArray::remap_to(std::uint64_t new_cap) {
  std::uint64_t bytes = TESSEL_TRY(checked_byte_len(new_cap, elem_));
  auto checked = map_len_checked(bytes);
  if (!checked.ok())
    return rewrap(checked.error(), fmt::format("mmap remap failed for {}: {}", path_, inner_text(checked.error())));
  const std::size_t map_bytes = *checked;
  // Read from the file and not computed from cap_, because an opened file can end in bytes that do
  // not fill an element, and cutting back must restore that exact length.
  const std::uint64_t old_len = TESSEL_TRY(platform::file_system().fstat(file_.fd())).size;
  // The new room gets its blocks before anything is stored in it; on any
  // failure the file is cut back to its old length and the old mapping
  // stays in use.
  if (auto grown = grow_file_with_blocks(file_.fd(), old_len, bytes); !grown.ok())
    return room_error(grown.error(), path_, bytes);
  Result<void*> addr = map_rw(file_.fd(), map_bytes);
  if (!addr.ok()) {
    if (bytes > old_len) (void)set_file_len(file_.fd(), old_len);
    return rewrap(addr.error(), fmt::format("mmap remap failed for {}: {}", path_, inner_text(addr.error())));
  }
  // Up to this point the old mapping is still valid, which is what lets each return above leave
  // the array usable.
  release_mapping();
  map_addr_ = *addr;
  map_bytes_ = map_bytes;
  writable_ = true;
  cap_ = new_cap;
  return ok();
}

// Copies count elements from src to the end. src must not point into this array, because growth
// can release the old room before the copy is made. The length changes after the copy, so an error
// on the way leaves the contents as they were.
Result<void> RawArray::append(const void* src, std::uint64_t count, GrowthPolicy policy) {
  if (count == 0) return ok();
  if (!mapped_) {
    const auto* p = static_cast<const std::byte*>(src);
    // Room already reserved (the usual case of a push): no growth to
    // decide. count <= spare keeps the product far from overflowing, since
    // spare counts bytes held in memory and elements are a few bytes wide.
    if (const std::size_t spare = heap_.capacity() - heap_.size(); count <= spare && count * elem_ <= spare) {
      heap_.append(p, count * elem_);
      return ok();
    }
    std::uint64_t n = len();
    // The test is needed before the addition: a wrapped sum would look like a small need that
    // already fits.
    if (count > std::numeric_limits<std::uint64_t>::max() - n)
      return io(IoErrorKind::InvalidInput, "mmap length overflow");
    TESSEL_TRY(grow_heap_for(n + count));
    std::uint64_t add = TESSEL_TRY(checked_byte_len(count, elem_));
    heap_.append(p, add);  // capacity already reserved: no allocation
    return ok();
  }
  if (count > std::numeric_limits<std::uint64_t>::max() - len_)
    return io(IoErrorKind::InvalidInput, "mmap length overflow");
  std::uint64_t need = len_ + count;
  if (need > cap_) {
    std::uint64_t new_cap;
    if (policy == GrowthPolicy::Elements) {
      if (cap_ > kI64Max) return io(IoErrorKind::InvalidInput, "mmap capacity overflow");
      // A full array of 64 that gets one more element takes the largest of 128, 65 and 64, so it
      // goes to 128.
      new_cap = std::max({2 * cap_, need, kMinMappedElements});
    } else {
      if (cap_ > kI64Max || need > kI64Max) return io(IoErrorKind::InvalidInput, "mmap capacity overflow");
      // Doubles the need as well as the capacity: with 4096 bytes of room and a need of 4100, the
      // result is 8200.
      new_cap = std::max({2 * need, 2 * cap_, std::uint64_t{1}});
    }
    TESSEL_TRY(remap_to(new_cap));
  }
  TESSEL_CHECK(map_addr_ != nullptr, "positive capacity must be mapped");
  // Does nothing after a remap, which is already writable. It matters for a spilled array whose
  // spare room takes the elements without growth.
  TESSEL_TRY(make_writable());
  std::memcpy(static_cast<std::byte*>(map_addr_) + len_ * elem_, src, static_cast<std::size_t>(count * elem_));
  len_ = need;
  return ok();
}

// Never lengthens the array. In mapped form just the count changes; the file, its mapping and the
// capacity stay until flush_trim.
void RawArray::truncate(std::uint64_t n) {
  if (n >= len()) return;
  if (mapped_) {
    len_ = n;
  } else {
    heap_.shrink_to(static_cast<std::size_t>(n * elem_));
  }
}

Result<void> RawArray::flush_mapping(bool synchronous) const {
  if (map_addr_ == nullptr) return ok();
  // Widen the range to page boundaries (a mapping already starts on one).
  auto start = reinterpret_cast<std::uintptr_t>(map_addr_);
  // The mask rounds down to a page start and relies on the page size being a power of two. msync
  // refuses an address that is not on a page boundary.
  std::uintptr_t aligned = start & ~(static_cast<std::uintptr_t>(page_size()) - 1);
  std::size_t extra = start - aligned;
  return platform::file_system().msync(reinterpret_cast<void*>(aligned), map_bytes_ + extra, synchronous);
}

// Syncs the data, maps the shorter range, drops the old mapping and cuts the file last. Cutting
// first would leave the old mapping reaching past the end of the file, where touching a page
// raises SIGBUS. Ten 8-byte elements in 512 bytes end as a mapping and a file of 80 bytes. The
// heap form has no file and returns at once.
Result<void> RawArray::flush_trim() {
  if (!mapped_) return ok();
  TESSEL_TRY(flush_mapping(true));
  std::uint64_t bytes = TESSEL_TRY(checked_byte_len(len_, elem_));
  if (len_ > 0) {
    auto map_bytes = map_len_checked(bytes);
    Result<void*> addr = map_bytes.ok() ? map_rw(file_.fd(), *map_bytes) : Result<void*>(map_bytes.error());
    if (!addr.ok())
      return rewrap(addr.error(), fmt::format("trim remap failed for {}: {}", path_, inner_text(addr.error())));
    release_mapping();
    map_addr_ = *addr;
    map_bytes_ = *map_bytes;
    writable_ = true;
  } else {
    release_mapping();
  }
  cap_ = len_;
  // If this cut fails, the array still agrees with itself: the file is merely longer than the
  // mapping.
  return set_file_len(file_.fd(), bytes);
}

namespace {
// O_TRUNC empties the target before the bytes are read, so they must not come from a mapping of
// that same file. The result of close is passed on because a delayed write error may appear there.
Result<void> write_whole_file(const std::string& target, std::span<const std::byte> bytes) {
  platform::File out = TESSEL_TRY(platform::File::open(target, O_WRONLY | O_CREAT | O_TRUNC, 0666));
  if (!bytes.empty()) TESSEL_TRY(platform::file_system().write_all(out.fd(), bytes.data(), bytes.size()));
  return out.close();
}
}  // namespace

Result<void> RawArray::save_to(const std::string& target) {
  if (!mapped_) return write_whole_file(target, TESSEL_TRY(bytes()));
  // The array's own file is trimmed in place; copying it onto itself would truncate the source
  // first.
  if (same_path_components(path_, target)) return flush_trim();
  TESSEL_TRY(flush_mapping(true));
  TESSEL_TRY(checked_byte_len(len_, elem_));
  return write_whole_file(target, TESSEL_TRY(bytes()));
}

Result<void> RawArray::spill_to_file(const std::string& path, std::uint64_t min_capacity, bool exclusive) {
  if (mapped_) return ok();
  // The exclusive form fails if the name exists, a link included, and gives access to the owner
  // alone. The other form empties whatever file is there.
  int flags = O_RDWR | O_CREAT | (exclusive ? (O_EXCL | O_NOFOLLOW) : O_TRUNC);
  platform::File file = TESSEL_TRY(platform::File::open(path, flags, exclusive ? 0600 : 0666));
  std::uint64_t n = len();
  // Three 8-byte elements with a minimum of 64 give a file of 512 bytes: 24 with values and 488 of
  // zeros.
  std::uint64_t cap = std::max(n, min_capacity);
  std::uint64_t bytes = TESSEL_TRY(checked_byte_len(cap, elem_));
  std::size_t map_bytes = TESSEL_TRY(map_len_checked(bytes));
  // Every byte of the file, the spare room too, is written with write(2)
  // before it is mapped: a full disk fails the write with an error, where a
  // store through a mapping of a sparse file would kill the process. On
  // failure the array stays on the heap and a file made here is removed.
  auto written = [&]() -> Result<void> {
    platform::FileSystem& fs = platform::file_system();
    const std::size_t live = static_cast<std::size_t>(n * elem_);
    if (live > 0) TESSEL_TRY(fs.write_all(file.fd(), heap_.data(), live));
    if (map_bytes > live) {
      const std::vector<std::byte> room(map_bytes - live);
      TESSEL_TRY(fs.write_all(file.fd(), room.data(), room.size()));
    }
    return ok();
  }();
  void* addr = nullptr;
  if (written.ok() && map_bytes > 0) {
    // Mapped for reading only; make_writable changes the protection when the first store is due.
    auto mapped = platform::file_system().map(file.fd(), map_bytes, platform::MapAccess::ReadOnly);
    if (mapped.ok())
      addr = *mapped;
    else
      written = std::move(mapped).error();
  }
  if (!written.ok()) {
    (void)file.close();
    // Only the exclusive open proves that the file was made by this call. Otherwise it may have
    // been there before, so it stays.
    if (exclusive) (void)platform::file_system().unlink(path);
    return written;
  }
#ifdef __linux__
  // The spilled pages start on their way to the disk now: once written back
  // they are clean, and the system can drop them when memory is short
  // instead of first waiting to write them. Only a hint.
  if (n > 0) (void)::sync_file_range(file.fd(), 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
  // The mapped form is built aside and moved in as the last step, so the heap bytes are given up
  // once nothing can fail any more.
  RawArray next(elem_);
  next.mapped_ = true;
  next.writable_ = false;  // made writable by the first change
  next.map_addr_ = addr;
  next.map_bytes_ = map_bytes;
  next.path_ = path;
  next.len_ = n;
  next.cap_ = cap;
  next.file_ = std::move(file);
  *this = std::move(next);
  return ok();
}

// Must run before each store through the mapping, since a store into a read-only page faults.
// After the first success writable_ makes it a cheap test; with no mapping there is nothing to
// change.
Result<void> RawArray::make_writable() {
  if (writable_ || map_addr_ == nullptr) return ok();
  // Every page of the mapping holds bytes written to the file: stores
  // through it need no new room on the disk.
  if (::mprotect(map_addr_, map_bytes_, PROT_READ | PROT_WRITE) != 0)
    return io(IoErrorKind::Other,
              fmt::format("making the mapping of {} writable failed: {}", path_, std::strerror(errno)));
  writable_ = true;
  return ok();
}

// The pointer stays good until the array next grows, trims, spills or detaches.
Result<std::byte*> RawArray::writable_data() {
  if (mapped_) TESSEL_TRY(make_writable());
  return data();
}

// Moves the contents to the heap and cuts the former file to keep elements; the heap copy holds
// every element whatever keep is. With 5 elements and keep 2, all 5 end up in memory and the file
// has room for 2. In heap form keep is ignored.
Result<void> RawArray::detach_to_heap(std::uint64_t keep) {
  std::span<const std::byte> live = TESSEL_TRY(bytes());
  HeapBytes copy;
  try {
    // The copy has to be complete before the mapping is released, as the source bytes lie inside
    // it. If the allocation fails, the array is still mapped as before.
    copy.assign(live.data(), live.size());
  } catch (const std::exception& e) {
    return io(IoErrorKind::Other, fmt::format("heap reserve failed: {}", e.what()));
  }
  if (!mapped_) {
    heap_ = std::move(copy);
    return ok();
  }
  // path_ is cleared below, and the name is still needed to reopen the file for the cut.
  std::string former = path_;
  release_mapping();
  (void)file_.close();
  mapped_ = false;
  len_ = cap_ = 0;
  path_.clear();
  // From here the array is whole in heap form. An error in the remaining steps concerns the file's
  // length and loses no values.
  heap_ = std::move(copy);
  std::uint64_t bytes = TESSEL_TRY(checked_byte_len(keep, elem_));
  // Without O_CREAT, a file that has been removed meanwhile gives an error and is not made anew.
  platform::File f = TESSEL_TRY(platform::File::open(former, O_WRONLY));
  TESSEL_TRY(set_file_len(f.fd(), bytes));
  return f.close();
}

Result<RawArray> RawArray::copy_to_heap(std::uint64_t min_capacity) const {
  RawArray out(elem_);
  std::span<const std::byte> live = TESSEL_TRY(bytes());
  // Reserves for the larger of the wanted capacity and the length, so the assign below finds its
  // room ready.
  TESSEL_TRY(out.reserve_heap(std::max<std::uint64_t>(min_capacity, len())));
  try {
    out.heap_.assign(live.data(), live.size());
  } catch (const std::exception& e) {
    return io(IoErrorKind::Other, fmt::format("heap reserve failed: {}", e.what()));
  }
  return out;
}

// A heap array is copied. A mapped one gets a second mapping of the same file, so element changes
// show on both sides, while length and capacity are taken as they are now and go separate ways
// afterwards.
Result<RawArray> RawArray::clone_mapping(std::string_view name) const {
  if (!mapped_) return copy_to_heap();
  auto fail = [&](const GraphError& inner) {
    return rewrap(inner, fmt::format("failed to clone disk {} snapshot: {}", name, inner_text(inner)));
  };
  // Asks for a descriptor of 3 or higher, away from the standard streams, and has it closed when
  // another program is executed.
  int dup = ::fcntl(file_.fd(), F_DUPFD_CLOEXEC, 3);
  if (dup < 0) return fail(GraphError::file_io(IoError::from_errno(errno)));
  platform::File file(dup);
  RawArray out(elem_);
  // Maps the full capacity, not just the live length, so the clone has the same spare room. With
  // capacity 0 there is nothing to map.
  if (cap_ > 0) {
    auto bytes = checked_byte_len(cap_, elem_);
    if (!bytes.ok()) return fail(bytes.error());
    auto map_bytes = map_len_checked(*bytes);
    if (!map_bytes.ok()) return fail(map_bytes.error());
    auto addr = map_rw(file.fd(), *map_bytes);
    if (!addr.ok()) return fail(addr.error());
    out.map_addr_ = *addr;
    out.map_bytes_ = *map_bytes;
  }
  out.mapped_ = true;
  out.path_ = path_;
  out.len_ = len_;
  out.cap_ = cap_;
  out.file_ = std::move(file);
  return out;
}

}  // namespace tessel::storage
