/*
 * Exercises the array loaders, the zstd expansion beneath them and the private directory helpers
 * against real files. Each test gets its own scratch directory, writes raw or compressed arrays
 * into it, loads them by base path and checks the elements, the error or what is left on disk.
 * Steps within a test share that directory and its expansion directory, so some rely on what
 * earlier ones created or removed.
 */
#include "graph/storage/mapped/array_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <gtest/gtest.h>

#include "graph/storage/mapped/scratch_dir.h"

namespace tessel::storage {
namespace {

class ArrayFilesTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_.emplace(ScratchDir::create("tessel_array_files_test_").value()); }
  std::string file(std::string_view name) const { return dir_->file(name); }

  // A failed assertion here returns from this helper only; the calling test carries on.
  static void write(const std::string& path, std::string_view bytes) {
    auto f = platform::File::open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600).value();
    ASSERT_TRUE(platform::file_system().write_all(f.fd(), bytes.data(), bytes.size()).ok());
  }
  // Lays the values out in the host's byte order, the form in which a mapped array of uint64_t
  // reads them back.
  static std::string u64s(std::initializer_list<std::uint64_t> values) {
    std::string out;
    for (std::uint64_t v : values) out.append(reinterpret_cast<const char*>(&v), sizeof v);
    return out;
  }
  // Sized for the worst case first, then cut to the length ZSTD_compress returns, so no padding
  // follows the frame.
  static std::string compress(std::string_view bytes) {
    std::string out(ZSTD_compressBound(bytes.size()), '\0');
    out.resize(ZSTD_compress(out.data(), out.size(), bytes.data(), bytes.size(), 3));
    return out;
  }
  // Both accessors need an error that holds a FileIo.
  static std::string io_message(const GraphError& e) { return e.as<GraphError::FileIo>()->error.message; }
  static IoErrorKind io_kind(const GraphError& e) { return e.as<GraphError::FileIo>()->error.kind; }

  std::optional<ScratchDir> dir_;
};

TEST_F(ArrayFilesTest, PrefersRawThenCompressedThenEmpty) {
  // Neither level exists yet, so the first expansion has to create the parent as well.
  const std::string expand = file("expand/nested");
  write(file("out_offsets.bin.zst"), compress(u64s({1, 2, 3, 4, 5})));
  auto a = load_array_file<std::uint64_t>(file("out_offsets"), 5, expand).value();
  EXPECT_EQ(a.to_vec().value(), (std::vector<std::uint64_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(a.path(), expand + "/out_offsets.bin");
  struct stat st {};
  ASSERT_EQ(::stat(expand.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Raw beside compressed: the raw file wins and the compressed is not read.
  write(file("both.bin"), u64s({7, 8}));
  // Bytes that cannot be decoded show that the file is left alone: any attempt to expand it would
  // fail the load.
  write(file("both.bin.zst"), "not zstd at all");
  EXPECT_EQ(load_array_file<std::uint64_t>(file("both"), 2, expand).value().to_vec().value(),
            (std::vector<std::uint64_t>{7, 8}));
  // A count of zero passes over the raw file and returns before the undecodable compressed one is
  // expanded.
  EXPECT_EQ(load_array_file<std::uint64_t>(file("both"), 0, expand).value().len(), 0u);
  EXPECT_EQ(load_array_file<std::uint64_t>(file("missing"), 9, expand).value().len(), 0u);
  // Three elements need 24 bytes and the raw file has 16; the load fails rather than turning to
  // the compressed file.
  auto small = load_array_file<std::uint64_t>(file("both"), 3, expand);
  ASSERT_FALSE(small.ok());
  EXPECT_EQ(io_message(small.error()), "File too small: 16 bytes for 3 elements of size 8");

  // Seven bytes hold no whole 8-byte element, so the loader goes on to look for a compressed file,
  // finds none and returns an empty array.
  write(file("seven.bin"), "1234567");
  EXPECT_EQ(load_array_file_sized<std::uint64_t>(file("seven"), expand).value().len(), 0u);
  write(file("three.bin"), u64s({1, 2, 3}));
  EXPECT_EQ(load_array_file_sized<std::uint64_t>(file("three"), expand).value().len(), 3u);
  write(file("packed.bin.zst"), compress(u64s({4, 5})));
  EXPECT_EQ(load_array_file_sized<std::uint64_t>(file("packed"), expand).value().to_vec().value(),
            (std::vector<std::uint64_t>{4, 5}));

  // Ten bytes hold two 4-byte elements; the last two bytes are left out of the count.
  write(file("ten.bin"), "0123456789");
  EXPECT_EQ(load_optional_array_file<std::uint32_t>(file("ten")).len(), 2u);
  EXPECT_EQ(load_optional_array_file<std::uint32_t>(file("absent")).len(), 0u);
  EXPECT_EQ(array_path_with_extension("/a.b/name", "bin"), "/a.b/name.bin");
  EXPECT_EQ(array_path_with_extension("/a/.hidden", "bin"), "/a/.hidden.bin");
  EXPECT_EQ(array_path_with_extension("/a/x.old", "bin.zst"), "/a/x.bin.zst");
}

TEST_F(ArrayFilesTest, RefusesBadStreamsOversizeExpansionAndPlantedFiles) {
  const std::string expand = file("expand");
  const std::string full = compress(u64s({1, 2, 3, 4}));
  // Without its last three bytes the frame never completes: the input runs out while the decoder
  // still expects more, which is reported as an unexpected end rather than invalid data.
  write(file("cut.bin.zst"), full.substr(0, full.size() - 3));
  auto cut = load_array_file<std::uint64_t>(file("cut"), 4, expand);
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(io_kind(cut.error()), IoErrorKind::UnexpectedEof);
  EXPECT_EQ(io_message(cut.error()), "incomplete frame");
  EXPECT_FALSE(array_files_detail::file_length(expand + "/cut.bin")) << "a failed expansion leaves nothing";

  // A stream that expands past the known length is refused, naming the file;
  // so is one past the ceiling when the length is unknown.
  write(file("bomb.bin.zst"), compress(std::string(1 << 20, '\0')));
  // Four elements of 8 bytes set the bound to 32, far below the 1 MiB the stream holds.
  auto bomb = load_array_file<std::uint64_t>(file("bomb"), 4, expand);
  ASSERT_FALSE(bomb.ok());
  EXPECT_EQ(io_message(bomb.error()), "compressed array '" + file("bomb.bin.zst") + "' expands past 32 bytes");
  // Expands to the same name as the attempt before it. The exclusive create gets as far as the
  // ceiling test only because the refused copy was removed.
  auto capped = load_array_file_sized<std::uint64_t>(file("bomb"), expand, 4096);
  ASSERT_FALSE(capped.ok());
  EXPECT_EQ(io_kind(capped.error()), IoErrorKind::InvalidData);

  // A file or link planted at the expanded name is refused, never followed.
  write(file("victim"), "keep");
  // The stream is valid and fits its bound of 8 bytes, so the refusal can only come from the link
  // at the target name.
  write(file("linked.bin.zst"), compress(u64s({9})));
  // The expansion directory already exists here, made by the earlier loads even though they
  // failed.
  ASSERT_EQ(::symlink(file("victim").c_str(), (expand + "/linked.bin").c_str()), 0);
  auto planted = load_array_file<std::uint64_t>(file("linked"), 1, expand);
  ASSERT_FALSE(planted.ok());
  EXPECT_EQ(platform::read_file(file("victim")).value(), "keep");

  // The expansion directory itself must not be a link.
  ASSERT_EQ(::symlink(file("victim").c_str(), file("linkdir").c_str()), 0);
  EXPECT_FALSE(load_array_file<std::uint64_t>(file("linked"), 1, file("linkdir")).ok());

  // Scratch directories are made, never adopted.
  ASSERT_TRUE(create_private_dir(file("fresh")).ok());
  auto again = create_private_dir(file("fresh"));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(io_kind(again.error()), IoErrorKind::AlreadyExists);
  EXPECT_FALSE(create_private_dir(file("linkdir")).ok());

  auto made = make_expansion_dir(dir_->path()).value();
  struct stat st {};
  // lstat describes the entry itself, so a link to a directory would not pass the check below.
  ASSERT_EQ(::lstat(made.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

}  // namespace
}  // namespace tessel::storage
