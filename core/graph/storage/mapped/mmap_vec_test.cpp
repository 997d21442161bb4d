/*
 * Exercises arrays that live on the heap or in a shared file mapping, checking lengths, capacities
 * and, from outside, the size and allocated blocks of the backing files. Tests build an array by
 * creating, opening or filling from values, push it through growth, then trim, save, spill, clone
 * or detach it and compare both the contents and the file. Failure tests swap in a fault-injecting
 * file system for a scope and expect the array to keep its old state. One test runs a child
 * process on a tiny tmpfs, since a store into an unbacked page would end the process with a
 * signal.
 */
#include "graph/storage/mapped/mmap_vec.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "graph/storage/mapped/file_room.h"
#include "graph/storage/mapped/scratch_dir.h"
#include "platform/fault_injection.h"

namespace tessel::storage {
namespace {

// A 16-byte element, so that file lengths such as 40 and 47 bytes are not whole multiples of the
// element size.
struct Rec16 {
  std::uint64_t a;
  std::uint64_t b;
};

// Gives each test a fresh scratch directory; paths from file() lie inside it, so tests can reuse
// names such as text.bin without meeting each other's files.
class MmapOrVecTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_.emplace(ScratchDir::create("tessel_mmap_test_").value()); }
  std::string file(std::string_view name) { return dir_->file(name); }
  // Asks the current platform file system, so inside a ScopedFileSystem the call goes through the
  // injected one. A missing file makes value() fail, which is why absence is tested with
  // stat(...).ok() instead.
  static std::uint64_t file_size(const std::string& path) { return platform::file_system().stat(path).value().size; }
  // Replaces the file with n zero bytes. A failed ASSERT leaves only this helper, not the test
  // that called it.
  static void write_bytes(const std::string& path, std::size_t n) {
    auto f = platform::File::open(path, O_WRONLY | O_CREAT | O_TRUNC).value();
    std::string zeros(n, '\0');
    ASSERT_TRUE(platform::file_system().write_all(f.fd(), zeros.data(), zeros.size()).ok());
  }
  // The error must hold a FileIo; other kinds would be dereferenced as null here.
  static std::string io_message(const GraphError& e) { return e.as<GraphError::FileIo>()->error.message; }

  std::optional<ScratchDir> dir_;
};

// A request for 0 elements still gets room for 64, which is 512 bytes of file. The 65th push
// doubles this to 128 elements and 1024 bytes.
TEST_F(MmapOrVecTest, CreateGrowsByDoublingWithFloorOf64) {
  auto a = MmapOrVec<std::uint64_t>::create(file("a.bin"), 0).value();
  EXPECT_EQ(a.len(), 0u);
  EXPECT_EQ(a.capacity(), 64u);
  EXPECT_EQ(file_size(file("a.bin")), 64u * 8);
  for (std::uint64_t i = 0; i < 64; ++i) ASSERT_TRUE(a.push(i * 3).ok());
  EXPECT_EQ(file_size(file("a.bin")), 64u * 8);
  ASSERT_TRUE(a.push(999).ok());
  EXPECT_EQ(a.capacity(), 128u);
  EXPECT_EQ(file_size(file("a.bin")), 128u * 8);
  EXPECT_EQ(a.get(10).value(), 30u);
  EXPECT_EQ(a.get(64).value(), 999u);
  // Index 65 equals the length after 65 pushes. It lies within the capacity of 128 and must still
  // be refused, since bounds follow the length.
  auto oob = a.get(65);
  ASSERT_FALSE(oob.ok());
  EXPECT_EQ(oob.error().as<GraphError::Internal>()->message, "MmapOrVec index out of bounds");
  EXPECT_FALSE(a.set(65, 1).ok());
}

// The length given to open is checked in whole elements: 40 / 16 = 2, which is less than the 3
// asked for.
TEST_F(MmapOrVecTest, OpenChecksLengthAndGrowsFromOddCapacity) {
  write_bytes(file("r.bin"), 40);
  auto small = MmapOrVec<Rec16>::open(file("r.bin"), 3);
  ASSERT_FALSE(small.ok());
  EXPECT_EQ(io_message(small.error()), "File too small: 40 bytes for 3 elements of size 16");
  EXPECT_EQ(small.error().as<GraphError::FileIo>()->error.kind, IoErrorKind::InvalidData);
  auto r = MmapOrVec<Rec16>::open(file("r.bin"), 2).value();
  EXPECT_EQ(r.capacity(), 2u);
  // 47 / 16 = 2 with 15 bytes over; the tail adds nothing to the capacity.
  write_bytes(file("r47.bin"), 47);
  EXPECT_EQ(MmapOrVec<Rec16>::open(file("r47.bin"), 2).value().capacity(), 2u);

  // 800 bytes hold exactly 100 elements, so the next push has to grow. It doubles from 100 to 200
  // and does not round to a power of two.
  write_bytes(file("h.bin"), 800);
  auto h = MmapOrVec<std::uint64_t>::open(file("h.bin"), 100).value();
  EXPECT_EQ(h.capacity(), 100u);
  ASSERT_TRUE(h.push(1).ok());
  EXPECT_EQ(h.capacity(), 200u);

  // mmap refuses a length of zero, so an empty file opens in mapped form without a mapping. The
  // first push then makes one of 64 elements, 256 bytes.
  write_bytes(file("e.bin"), 0);
  auto e = MmapOrVec<std::uint32_t>::open(file("e.bin"), 0).value();
  EXPECT_FALSE(e.has_mapping());
  EXPECT_EQ(e.capacity(), 0u);
  EXPECT_TRUE(e.as_slice().value().empty());
  ASSERT_TRUE(e.push(5).ok());
  EXPECT_EQ(file_size(file("e.bin")), 64u * 4);
  EXPECT_EQ(e.get(0).value(), 5u);
}

// Ten pushes leave a file of 512 bytes; trimming cuts file, capacity and mapping alike to 10 * 8 =
// 80 bytes, and the values stay readable through the new mapping.
TEST_F(MmapOrVecTest, FlushTrimCutsTheFile) {
  auto a = MmapOrVec<std::uint64_t>::create(file("t.bin"), 0).value();
  for (std::uint64_t i = 0; i < 10; ++i) ASSERT_TRUE(a.push(i).ok());
  ASSERT_TRUE(a.flush_trim().ok());
  EXPECT_EQ(file_size(file("t.bin")), 80u);
  EXPECT_EQ(a.capacity(), 10u);
  EXPECT_EQ(a.raw().mapping_bytes(), 80u);
  EXPECT_EQ(a.get(9).value(), 9u);
  // Reopening reads back what was written.
  auto b = MmapOrVec<std::uint64_t>::open(file("t.bin"), 10).value();
  EXPECT_EQ(b.to_vec().value(), (std::vector<std::uint64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));

  // Trimming an array of length 0 drops the mapping altogether. A later push must be able to start
  // again from capacity 0 and reach the floor of 64.
  auto z = MmapOrVec<std::uint64_t>::create(file("z.bin"), 0).value();
  ASSERT_TRUE(z.flush_trim().ok());
  EXPECT_EQ(file_size(file("z.bin")), 0u);
  EXPECT_FALSE(z.has_mapping());
  ASSERT_TRUE(z.push(7).ok());
  EXPECT_EQ(z.capacity(), 64u);
}

// Saving to another path writes just the 3 live elements, 24 bytes, and leaves the source file at
// its grown 512 bytes.
TEST_F(MmapOrVecTest, SaveToOwnPathTrimsOtherPathCopies) {
  auto a = MmapOrVec<std::uint64_t>::create(file("s.bin"), 0).value();
  for (std::uint64_t i = 0; i < 3; ++i) ASSERT_TRUE(a.push(i).ok());
  ASSERT_TRUE(a.save_to(file("copy.bin")).ok());
  EXPECT_EQ(file_size(file("copy.bin")), 24u);
  EXPECT_EQ(file_size(file("s.bin")), 512u);
  // The same file spelled with an extra slash and a dot. It must be recognized as the array's own
  // path and trimmed in place, because the copying route opens its target with O_TRUNC and would
  // wipe the bytes it is about to read.
  ASSERT_TRUE(a.save_to(dir_->path() + "//./s.bin").ok());
  EXPECT_EQ(file_size(file("s.bin")), 24u);
  EXPECT_EQ(a.capacity(), 3u);

  auto heap = MmapOrVec<std::uint64_t>::from_values(std::vector<std::uint64_t>{4, 5}).value();
  ASSERT_TRUE(heap.save_to(file("heap.bin")).ok());
  EXPECT_EQ(file_size(file("heap.bin")), 16u);
  // Empty and "." components are dropped, while ".." is kept as an ordinary name: behind a
  // symbolic link, b/.. need not lead back to a. A relative path never equals an absolute one.
  EXPECT_TRUE(same_path_components("/a//b/./c", "/a/b/c"));
  EXPECT_FALSE(same_path_components("/a/b/../c", "/a/c"));
  EXPECT_FALSE(same_path_components("a/b", "/a/b"));
}

// Three heap values spill into a file with room for 64, so the length stays 3 while the file takes
// 512 bytes.
TEST_F(MmapOrVecTest, SpillDetachAndClone) {
  auto a = MmapOrVec<std::uint64_t>::from_values(std::vector<std::uint64_t>{1, 2, 3}).value();
  ASSERT_TRUE(a.spill_to_file(file("sp.bin")).ok());
  EXPECT_TRUE(a.is_mapped());
  EXPECT_EQ(a.len(), 3u);
  EXPECT_EQ(a.capacity(), 64u);
  EXPECT_EQ(file_size(file("sp.bin")), 512u);
  ASSERT_TRUE(a.spill_to_file(file("other.bin")).ok());  // already mapped: nothing happens
  EXPECT_EQ(a.path(), file("sp.bin"));
  EXPECT_FALSE(platform::file_system().stat(file("other.bin")).ok());

  // A clone sees writes through the source.
  auto c = a.clone_mapping("test").value();
  // Both mappings are shared views of one file, so the store shows up in the clone without any
  // call on it.
  ASSERT_TRUE(a.set(1, 42).ok());
  EXPECT_EQ(c.get(1).value(), 42u);
  // The duplicated descriptor is asked for at 3 or above, which keeps it clear of the standard
  // streams.
  EXPECT_GE(c.raw().fd(), 3);

  ASSERT_TRUE(a.push(4).ok());
  ASSERT_TRUE(a.push(5).ok());
  // The argument counts the elements left in the file, not those kept in memory: the heap copy
  // holds all 5 values while the file is cut to 2 * 8 = 16 bytes.
  ASSERT_TRUE(a.detach_to_heap(2).ok());
  EXPECT_FALSE(a.is_mapped());
  EXPECT_EQ(a.to_vec().value(), (std::vector<std::uint64_t>{1, 42, 3, 4, 5}));
  EXPECT_EQ(file_size(file("sp.bin")), 16u);
}

// The exclusive spill creates its file or fails. A refused spill leaves the array on the heap with
// its value, so the same array can be spilled again to a free name below.
TEST_F(MmapOrVecTest, ExclusiveSpillRefusesExistingFilesAndLinks) {
  write_bytes(file("taken.bin"), 8);
  auto a = MmapOrVec<std::uint8_t>::from_values(std::vector<std::uint8_t>{1}).value();
  auto r = a.spill_to_new_file(file("taken.bin"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().as<GraphError::FileIo>()->error.kind, IoErrorKind::AlreadyExists);
  EXPECT_FALSE(a.is_mapped());
  // The link points at a name that does not exist. A plain O_CREAT open would follow it and create
  // target.bin, so the later stat of the target shows whether the link was followed.
  ASSERT_EQ(::symlink(file("target.bin").c_str(), file("link.bin").c_str()), 0);
  EXPECT_FALSE(a.spill_to_new_file(file("link.bin")).ok());
  EXPECT_FALSE(platform::file_system().stat(file("target.bin")).ok()) << "the link must not be followed";
  // The floor counts elements and not bytes, so one-byte elements give a file of 64 bytes.
  ASSERT_TRUE(a.spill_to_new_file(file("fresh.bin")).ok());
  EXPECT_EQ(platform::file_system().stat(file("fresh.bin")).value().size, 64u);

  // The scratch directory itself must be closed to group and others.
  struct stat st {};
  ASSERT_EQ(::stat(dir_->path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// With 64 of 64 elements used, the next push has to remap, and the injected Map failure hits that
// step. Length, capacity and the old mapping must come through untouched.
TEST_F(MmapOrVecTest, FailedGrowthLeavesArrayUnchanged) {
  auto a = MmapOrVec<std::uint32_t>::create(file("f.bin"), 0).value();
  for (std::uint32_t i = 0; i < 64; ++i) ASSERT_TRUE(a.push(i).ok());
  platform::FaultInjectingFileSystem fs;
  fs.fail(platform::FsOp::Map, ENOMEM);
  {
    platform::ScopedFileSystem guard(fs);
    auto r = a.push(64);
    ASSERT_FALSE(r.ok());
    // rfind with position 0 tests for a prefix: the text names the operation and the file, and
    // whatever follows is the system's own wording.
    EXPECT_EQ(io_message(r.error()).rfind("mmap remap failed for " + file("f.bin") + ": ", 0), 0u)
        << io_message(r.error());
    EXPECT_EQ(r.error().as<GraphError::FileIo>()->error.kind, IoErrorKind::OutOfMemory);
  }
  EXPECT_EQ(a.len(), 64u);
  EXPECT_EQ(a.capacity(), 64u);
  EXPECT_EQ(a.get(63).value(), 63u);
  // The guard is gone, so the same push now reaches the real file system and grows the array to
  // 128.
  ASSERT_TRUE(a.push(64).ok());

  fs.clear();
  // The sync is the first step of flush_trim. When it fails, neither the capacity of 128 nor the
  // file may have been cut yet.
  fs.fail(platform::FsOp::Msync, EIO);
  platform::ScopedFileSystem guard(fs);
  EXPECT_FALSE(a.flush_trim().ok());
  EXPECT_EQ(a.capacity(), 128u);
  EXPECT_EQ(a.get(64).value(), 64u);
}

// Heap growth has smaller floors than mapped growth: a first push of one-byte elements makes room
// for 8.
TEST_F(MmapOrVecTest, HeapFormAndRanges) {
  MmapOrVec<std::uint8_t> bytes;
  ASSERT_TRUE(bytes.push(1).ok());
  EXPECT_EQ(bytes.capacity(), 8u);
  MmapOrVec<std::uint64_t> v;
  for (std::uint64_t i = 0; i < 5; ++i) ASSERT_TRUE(v.push(i * 10).ok());
  auto oob = v.get(5);
  ASSERT_FALSE(oob.ok());
  EXPECT_EQ(oob.error().kind(), GraphErrorKind::Internal);
  // The last argument says whether the end belongs to the range: 1 to 3 without its end gives
  // elements 1 and 2, and 2 to 2 with its end gives one element. A start past the end gives an
  // empty result, while an inclusive end of UINT64_MAX is an error.
  EXPECT_EQ(mmap_collect_range(v, 1, 3, false).value(), (std::vector<std::uint64_t>{10, 20}));
  EXPECT_EQ(mmap_collect_range(v, 2, 2, true).value(), (std::vector<std::uint64_t>{20}));
  EXPECT_TRUE(mmap_collect_range(v, 3, 1, false).value().empty());
  EXPECT_FALSE(mmap_collect_range(v, 0, UINT64_MAX, true).ok());
  // An explicit capacity is taken as given, without rounding up to a growth step.
  EXPECT_EQ(MmapOrVec<std::uint64_t>::with_capacity(10).value().capacity(), 10u);
  // (2^61 - 1) * 8 still fits in 64 bits, so the multiplication check passes and the heap
  // reservation is what refuses it. The next case, UINT64_MAX / 4 elements, already overflows the
  // multiplication.
  auto huge = MmapOrVec<std::uint64_t>::with_capacity(UINT64_MAX / 8);
  ASSERT_FALSE(huge.ok());
  EXPECT_EQ(io_message(huge.error()).rfind("heap reserve failed: ", 0), 0u);
  EXPECT_EQ(huge.error().as<GraphError::FileIo>()->error.kind, IoErrorKind::Other);
  auto overflow = MmapOrVec<std::uint64_t>::create(file("huge.bin"), UINT64_MAX / 4);
  ASSERT_FALSE(overflow.ok());
  EXPECT_EQ(io_message(overflow.error()), "mmap element count exceeds addressable byte length");
  EXPECT_FALSE(platform::file_system().stat(file("huge.bin")).ok()) << "refused before touching the file";
}

TEST_F(MmapOrVecTest, LargeHeapArraysLiveInTableMappingsThroughTheirGrowth) {
  // Past a few megabytes a heap array's room is a table mapping (whole
  // huge pages); its values stay as they were through each growth, and a
  // dropped array's room serves the next one.
  constexpr std::uint64_t kCount = (std::uint64_t{12} << 20) / sizeof(std::uint64_t);
  // Adding the round number makes the two rounds' values differ, so bytes left over from the first
  // array would show up in the second.
  for (int round = 0; round < 2; ++round) {
    MmapOrVec<std::uint64_t> v;
    for (std::uint64_t i = 0; i < kCount; ++i) ASSERT_TRUE(v.push(i * 3 + round).ok());
    // Room made of whole 2 MiB pages has to start on a 2 MiB boundary.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(v.view().data()) % (std::uintptr_t{2} << 20), 0u);
    const std::span<const std::uint64_t> values = v.view();
    ASSERT_EQ(values.size(), kCount);
    // 4099 is 8 * 512 + 3, so each sample falls three values further into its 4 KiB page than the
    // one before.
    for (std::uint64_t i = 0; i < kCount; i += 4099) ASSERT_EQ(values[i], i * 3 + round) << i;
    EXPECT_EQ(values.back(), (kCount - 1) * 3 + round);
  }
}

// A large heap array grows by moving its pages into a larger mapping: every
// value survives each growth, including one into room a dropped array left
// with other bytes in it, and the copies, cuts and spills made after the
// growth see the values.
TEST_F(MmapOrVecTest, AGrownLargeHeapArrayKeepsEveryValueForItsLaterUsers) {
  constexpr std::uint64_t kCount = (std::uint64_t{20} << 20) / sizeof(std::uint64_t);
  {
    MmapOrVec<std::uint64_t> left;  // its room goes back full of other values
    // ~i differs from i * 7 at every index used here, so a value that was not carried over into
    // reused room cannot pass for a right one.
    for (std::uint64_t i = 0; i < kCount; ++i) ASSERT_TRUE(left.push(~i).ok());
  }
  MmapOrVec<std::uint64_t> v;
  for (std::uint64_t i = 0; i < kCount; ++i) ASSERT_TRUE(v.push(i * 7).ok());
  // The ASSERTs end only this lambda, and checking stops at the first wrong value; the test itself
  // goes on to its next step.
  auto check = [&](std::span<const std::uint64_t> values, std::uint64_t n) {
    ASSERT_EQ(values.size(), n);
    for (std::uint64_t i = 0; i < n; ++i) ASSERT_EQ(values[i], i * 7) << i;
  };
  check(v.view(), kCount);
  // The copy gets twice the room, so the push that follows has a place without another growth. It
  // appends kCount * 7, the value the pattern expects at index kCount.
  MmapOrVec<std::uint64_t> copy = v.to_heap(2 * kCount).value();
  check(copy.view(), kCount);
  ASSERT_TRUE(copy.push(kCount * 7).ok());
  check(copy.view(), kCount + 1);
  // The cut leaves 873813 elements. The spill has to write just those, and the view checked
  // afterwards reads from the file mapping instead of the heap.
  v.truncate(kCount / 3);
  check(v.view(), kCount / 3);
  ASSERT_TRUE(v.spill_to_file(file("grown.bin")).ok());
  check(v.view(), kCount / 3);
}

// append returns the offset at which its bytes begin. overwrite changes existing bytes only: "xx"
// at 4 would end at 6, past the length of 5, and is refused.
TEST_F(MmapOrVecTest, MappedBytesGrowthAndOverwrite) {
  MappedBytes b;
  EXPECT_EQ(b.append("hello").value(), 0u);
  EXPECT_TRUE(b.overwrite(1, "EL"));
  EXPECT_FALSE(b.overwrite(4, "xx"));
  EXPECT_EQ(b.view(), "hELlo");
  ASSERT_TRUE(b.spill_to_file(file("str.bin")).ok());
  EXPECT_EQ(b.capacity(), 4096u);
  EXPECT_EQ(file_size(file("str.bin")), 4096u);
  // Once the bytes are mapped, overwrite returns false even for a range that lies inside the
  // length.
  EXPECT_FALSE(b.overwrite(0, "h"));
  // 5 + 4085 = 4090, and six more bytes fill the 4096 exactly, so neither append grows the file.
  EXPECT_EQ(b.append(std::string(4085, 'x')).value(), 5u);
  EXPECT_EQ(b.len(), 4090u);
  EXPECT_EQ(b.append("123456").value(), 4090u);
  EXPECT_EQ(b.capacity(), 4096u);
  b.truncate(4090);
  // The need is now 4100 bytes, and text growth takes the larger of twice the need and twice the
  // capacity: 8200 against 8192.
  EXPECT_EQ(b.append("0123456789").value(), 4090u);
  EXPECT_EQ(b.capacity(), 8200u);
  EXPECT_EQ(file_size(file("str.bin")), 8200u);
  EXPECT_EQ(b.view().substr(0, 5), "hELlo");

  // Spilling nothing still writes the full spare room, so the first append finds a mapping in
  // place.
  MappedBytes empty;
  ASSERT_TRUE(empty.spill_to_file(file("empty.bin")).ok());
  EXPECT_EQ(file_size(file("empty.bin")), 4096u);
  EXPECT_EQ(empty.len(), 0u);
}

TEST_F(MmapOrVecTest, MappedBytesOpenMapsAWrittenFileWhole) {
  {
    auto f = platform::File::open(file("text.bin"), O_WRONLY | O_CREAT | O_TRUNC).value();
    ASSERT_TRUE(platform::file_system().write_all(f.fd(), "abcdef", 6).ok());
  }
  // The length may be shorter than the file: 4 of 6 bytes are live and the other 2 count as spare
  // room. The append of 3 bytes therefore replaces "ef" and needs 7 bytes, one more than the
  // capacity.
  auto b = MappedBytes::open(file("text.bin"), 4).value();
  EXPECT_TRUE(b.is_mapped());
  EXPECT_EQ(b.view(), "abcd");
  EXPECT_EQ(b.capacity(), 6u);
  EXPECT_EQ(b.append("XYZ").value(), 4u);  // grows in its file
  EXPECT_EQ(b.view(), "abcdXYZ");
  EXPECT_GE(file_size(file("text.bin")), 7u);

  auto whole = MappedBytes::open(file("text.bin"), file_size(file("text.bin"))).value();
  EXPECT_EQ(whole.view().substr(0, 7), "abcdXYZ");
  // One element past the file's length is the smallest length that must be refused.
  auto over = MappedBytes::open(file("text.bin"), file_size(file("text.bin")) + 1);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(io_message(over.error()), fmt::format("File too small: {} bytes for {} elements of size 1",
                                                  file_size(file("text.bin")), file_size(file("text.bin")) + 1));
  EXPECT_EQ(MappedBytes::open(file("absent.bin"), 0).error().as<GraphError::FileIo>()->error.kind,
            IoErrorKind::NotFound);
}

}  // namespace
}  // namespace tessel::storage

namespace tessel::storage {
namespace {

// The permissions of the process's mapping of path ("r--s", "rw-s"), or
// empty when it maps none.
std::string mapping_permissions(const std::string& path) {
  // Each line of the maps file starts with the address range and the permissions and ends with the
  // path, so the path is compared with the end of the line. Of several mappings of one file, the
  // first one listed is reported.
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    // The size test comes first, because the subtraction after it would wrap for a line shorter
    // than the path.
    if (line.size() < path.size() || line.compare(line.size() - path.size(), path.size(), path) != 0) continue;
    std::istringstream fields(line);
    std::string range, perms;
    fields >> range >> perms;
    return perms;
  }
  return {};
}

TEST_F(MmapOrVecTest, FailedSpillKeepsTheHeapForm) {
  auto a = MmapOrVec<std::uint64_t>::from_values(std::vector<std::uint64_t>{1, 2, 3}).value();
  platform::FaultInjectingFileSystem fs;
  // The contents and then the spare room are written: a full disk at either
  // write is an error, and the file made for the spill is removed.
  for (std::uint64_t nth : {1, 2}) {
    fs.clear();
    // nth picks the write that fails: the first carries the 24 live bytes, the second the 488
    // bytes of spare room that fill the file up to 512.
    fs.fail(platform::FsOp::Write, ENOSPC, nth);
    platform::ScopedFileSystem guard(fs);
    // This spill refuses existing files, so the second round would fail with a different error if
    // the first had left its file behind.
    auto r = a.spill_to_new_file(file("nospace.bin"));
    ASSERT_FALSE(r.ok()) << nth;
    EXPECT_EQ(r.error().as<GraphError::FileIo>()->error.os_code, ENOSPC);
    EXPECT_FALSE(a.is_mapped());
    EXPECT_EQ(a.to_vec().value(), (std::vector<std::uint64_t>{1, 2, 3}));
    EXPECT_FALSE(platform::file_system().stat(file("nospace.bin")).ok()) << "the spill's file is removed";
  }
  ASSERT_TRUE(a.spill_to_new_file(file("fine.bin")).ok());
  EXPECT_EQ(a.get(2).value(), 3u);
}

TEST_F(MmapOrVecTest, SpilledArrayIsMappedReadOnlyUntilChanged) {
  auto a = MmapOrVec<std::uint64_t>::from_values(std::vector<std::uint64_t>{1, 2, 3}).value();
  ASSERT_TRUE(a.spill_to_new_file(file("ro.bin")).ok());
  // The "s" marks a shared mapping, and the missing "w" shows that no store has been made through
  // it yet. The first set() must turn the write permission on before it stores.
  EXPECT_EQ(mapping_permissions(file("ro.bin")), "r--s");
  EXPECT_EQ(file_size(file("ro.bin")), 64u * 8) << "the spare room is written, not a hole";
  ASSERT_TRUE(a.set(0, 7).ok());
  EXPECT_EQ(mapping_permissions(file("ro.bin")), "rw-s");
  EXPECT_EQ(a.to_vec().value(), (std::vector<std::uint64_t>{7, 2, 3}));

  // A push into the spare room of a read-only mapping, and text bytes.
  auto b = MmapOrVec<std::uint32_t>::from_values(std::vector<std::uint32_t>{5}).value();
  ASSERT_TRUE(b.spill_to_new_file(file("push.bin")).ok());
  // This push fits the 64-element room, so no remap happens that would bring a writable mapping
  // with it; the append itself has to change the protection or the store would fault.
  ASSERT_TRUE(b.push(6).ok());
  EXPECT_EQ(b.to_vec().value(), (std::vector<std::uint32_t>{5, 6}));
  MappedBytes text;
  ASSERT_TRUE(text.append("abc").ok());
  ASSERT_TRUE(text.spill_to_new_file(file("text.bin")).ok());
  EXPECT_EQ(mapping_permissions(file("text.bin")), "r--s");
  ASSERT_TRUE(text.append("de").ok());
  EXPECT_EQ(text.view(), "abcde");
}

// Bytes of the disk the file holds (a hole holds none).
std::uint64_t allocated_bytes(const std::string& path) {
  struct stat st {};
  // EXPECT and not ASSERT, since ASSERT cannot be used in a function that returns a value.
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  // st_blocks counts units of 512 bytes, whatever block size the file system uses.
  return static_cast<std::uint64_t>(st.st_blocks) * 512;
}

TEST_F(MmapOrVecTest, WritableMappingsCoverNoHoles) {
  // Created, grown by doubling and by the text growth, and an opened file
  // whose length was set without writing it: every byte a store may reach
  // has its block before it is mapped.
  auto a = MmapOrVec<std::uint64_t>::create(file("c.bin"), 0).value();
  EXPECT_GE(allocated_bytes(file("c.bin")), 64u * 8);
  // A thousand pushes pass through the capacities 64, 128, 256 and 512 and end at 1024.
  for (std::uint64_t i = 0; i < 1000; ++i) ASSERT_TRUE(a.push(i).ok());
  EXPECT_EQ(file_size(file("c.bin")), 1024u * 8);
  EXPECT_GE(allocated_bytes(file("c.bin")), 1024u * 8);
  EXPECT_EQ(a.get(999).value(), 999u);

  MappedBytes text;
  ASSERT_TRUE(text.spill_to_new_file(file("t.bin")).ok());
  // From an empty text with 4096 bytes of room, 10000 bytes grow the file to twice the need, 20000
  // bytes.
  ASSERT_TRUE(text.append(std::string(10000, 'x')).ok());
  EXPECT_GE(allocated_bytes(file("t.bin")), file_size(file("t.bin")));

  {
    auto f = platform::File::open(file("sparse.bin"), O_RDWR | O_CREAT | O_TRUNC).value();
    // One written byte, followed by a length of 65536 set without writing, leaves nearly the whole
    // file a hole.
    ASSERT_EQ(::pwrite(f.fd(), "\x07", 1, 0), 1);
    ASSERT_TRUE(set_file_len(f.fd(), 1 << 16).ok());
  }
  ASSERT_LT(allocated_bytes(file("sparse.bin")), 1u << 16) << "the fixture needs a file system with holes";
  auto o = MmapOrVec<std::uint8_t>::open(file("sparse.bin"), 1 << 16).value();
  EXPECT_GE(allocated_bytes(file("sparse.bin")), 1u << 16);
  EXPECT_EQ(o.get(0).value(), 7u) << "bytes already written keep their values";
  EXPECT_EQ(o.get(40000).value(), 0u);
}

TEST_F(MmapOrVecTest, FullDiskIsAnErrorAndLeavesTheArrayAsItWas) {
  platform::FaultInjectingFileSystem fs;
  // The error has to keep the system's code through its rewording, and its text has to name both
  // the file and the cause.
  auto expect_no_space = [&](const Result<void>& r, const std::string& path) {
    ASSERT_FALSE(r.ok());
    const auto* io = r.error().as<GraphError::FileIo>();
    ASSERT_NE(io, nullptr);
    EXPECT_EQ(io->error.os_code, ENOSPC);
    EXPECT_NE(io->error.message.find(path), std::string::npos) << io->error.message;
    EXPECT_NE(io->error.message.find("No space left on device"), std::string::npos) << io->error.message;
  };

  // Growth: the array, its mapping and the file keep their old form, and the
  // same push succeeds once there is room.
  auto a = MmapOrVec<std::uint32_t>::create(file("g.bin"), 0).value();
  for (std::uint32_t i = 0; i < 64; ++i) ASSERT_TRUE(a.push(i).ok());
  // Setting the longer length is the first step of growth, so this failure comes before any block
  // or mapping exists for the new room.
  fs.fail(platform::FsOp::Truncate, ENOSPC);
  {
    platform::ScopedFileSystem guard(fs);
    expect_no_space(a.push(64), file("g.bin"));
  }
  EXPECT_EQ(a.len(), 64u);
  EXPECT_EQ(a.capacity(), 64u);
  EXPECT_EQ(a.raw().mapping_bytes(), 64u * 4);
  EXPECT_EQ(file_size(file("g.bin")), 64u * 4);
  EXPECT_EQ(a.get(63).value(), 63u);
  ASSERT_TRUE(a.push(64).ok());
  EXPECT_EQ(a.capacity(), 128u);

  // A mapping that fails after the room was made cuts the file back.
  fs.clear();
  fs.fail(platform::FsOp::Map, ENOMEM);
  // These pushes fill the 128-element room on the real file system, so the guarded push below is
  // the one that needs a new mapping. It first extends the file to 1024 bytes, then fails to map,
  // and the file must be back at 512.
  for (std::uint32_t i = 65; i < 128; ++i) ASSERT_TRUE(a.push(i).ok());
  {
    platform::ScopedFileSystem guard(fs);
    EXPECT_FALSE(a.push(128).ok());
  }
  EXPECT_EQ(file_size(file("g.bin")), 128u * 4);
  EXPECT_EQ(a.to_vec().value().back(), 127u);

  // Creation refuses before anything is mapped and leaves the file empty.
  fs.clear();
  fs.fail(platform::FsOp::Truncate, ENOSPC);
  platform::ScopedFileSystem guard(fs);
  auto made = MmapOrVec<std::uint64_t>::create(file("n.bin"), 10);
  // The helper takes a Result<void>, so the creation's result is reduced to its error; an
  // unexpected success becomes ok() and fails the helper's first check.
  expect_no_space(made.ok() ? Result<void>(ok()) : Result<void>(made.error()), file("n.bin"));
  EXPECT_EQ(file_size(file("n.bin")), 0u);
}

TEST_F(MmapOrVecTest, RoomIsReservedOrWrittenWithoutChangingWrittenBytes) {
  // Data, a hole, data, then room past the end: both ways of giving the
  // room blocks keep every written byte and read zeros elsewhere.
  using Allocate = Result<void> (*)(int, std::uint64_t, std::uint64_t);
  // Both functions have the same signature and must give the same outcome, so one body checks the
  // pair and the name tells a failure apart.
  const std::pair<const char*, Allocate> ways[] = {{"reserved", &allocate_file_room},
                                                   {"written", &allocate_file_room_by_writing}};
  for (const auto& [name, allocate] : ways) {
    const std::string path = file(name);
    auto f = platform::File::open(path, O_RDWR | O_CREAT | O_TRUNC).value();
    ASSERT_EQ(::pwrite(f.fd(), "abc", 3, 0), 3);
    ASSERT_EQ(::pwrite(f.fd(), "z", 1, 3 * 4096), 1);
    ASSERT_TRUE(allocate(f.fd(), 0, 5 * 4096).ok()) << name;
    // A length of zero is accepted and changes nothing.
    ASSERT_TRUE(allocate(f.fd(), 5 * 4096, 0).ok()) << name;
    EXPECT_EQ(file_size(path), 5u * 4096) << name;
    EXPECT_GE(allocated_bytes(path), 5u * 4096) << name;
    std::string expected(5 * 4096, '\0');
    expected.replace(0, 3, "abc");
    expected[3 * 4096] = 'z';
    EXPECT_EQ(platform::read_file(path).value(), expected) << name;
    // UINT64_MAX / 2 is the largest 64-bit signed offset. The offset alone is still valid; adding
    // the length is what goes past the limit.
    auto huge = allocate(f.fd(), UINT64_MAX / 2, UINT64_MAX / 2);
    ASSERT_FALSE(huge.ok());
    EXPECT_EQ(huge.error().as<GraphError::FileIo>()->error.kind, IoErrorKind::InvalidInput);
  }
  // A full disk met while writing the room is the write's error.
  platform::FaultInjectingFileSystem fs;
  fs.fail(platform::FsOp::Write, ENOSPC);
  platform::ScopedFileSystem guard(fs);
  auto f = platform::File::open(file("w.bin"), O_RDWR | O_CREAT | O_TRUNC).value();
  // The file is new and empty, so there are no blocks to probe and the first write of zeros past
  // the end meets the fault.
  auto r = allocate_file_room_by_writing(f.fd(), 0, 4096);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().as<GraphError::FileIo>()->error.os_code, ENOSPC);
}

// Runs `body` in a child process with a tmpfs of `bytes` mounted at `dir` in
// a mount namespace of its own (gone with the child). The child's exit code,
// 77 when the mount is not allowed here, or 128 + the signal that ended it.
template <class Body>
int in_small_tmpfs(const std::string& dir, std::size_t bytes, Body&& body) {
  pid_t pid = ::fork();
  if (pid == 0) {
    // Making the whole tree private after unshare keeps the mount from spreading back to the
    // parent's namespace. The child leaves through _exit on each path, so it runs none of the test
    // program's exit handlers.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(77);
    const std::string options = "size=" + std::to_string(bytes);
    if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) != 0) ::_exit(77);
    ::_exit(body());
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  // A body must return small codes other than 77, since these share one number with the skip code
  // and the 128 + signal form.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST_F(MmapOrVecTest, RealFullDiskFailsTheGrowthInsteadOfKillingTheProcess) {
  const std::string dir = file("small");
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  // 65536 elements would need 512 KiB, twice the size of the file system, so the growth is sure to
  // fail long before the loop's bound of 2^20. Each nonzero code returned below marks the check
  // that failed.
  const int code = in_small_tmpfs(dir, 256 << 10, [&] {
    auto a = MmapOrVec<std::uint64_t>::create(dir + "/grow.bin", 0);
    if (!a.ok()) return 10;
    // Pushes until the file system is full; the growth that does not fit
    // is refused with ENOSPC and what was stored stays readable.
    std::uint64_t i = 0;
    for (; i < (std::uint64_t{1} << 20); ++i) {
      auto r = a->push(i);
      if (r.ok()) continue;
      const auto* io = r.error().as<GraphError::FileIo>();
      if (io == nullptr || io->error.os_code != ENOSPC) return 11;
      break;
    }
    // i == 0 means that not even the first push was stored, and the full count means that the disk
    // never ran out; either way the case was not tested.
    if (i == 0 || i == (std::uint64_t{1} << 20)) return 12;
    if (a->len() != i || a->get(i - 1).value() != i - 1) return 13;
    // The array stays usable: a shorter array fits, and can be written.
    a->truncate(i / 2);
    if (!a->set(0, 42).ok() || a->get(0).value() != 42) return 14;
    if (!a->flush_trim().ok()) return 15;
    return 0;
  });
  if (code == 77) GTEST_SKIP() << "mounting a tmpfs is not allowed here";
  EXPECT_EQ(code, 0) << "128 + 7 is SIGBUS: a store reached a hole the disk had no room for";
}

}  // namespace
}  // namespace tessel::storage
