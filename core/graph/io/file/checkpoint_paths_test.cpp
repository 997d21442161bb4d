/*
 * Exercises the path comparisons on real directories, hard links and symbolic links, and
 * read_head_prefix on container files both well formed and made by hand. Each test works in its
 * own temporary directory, created before it and removed after it.
 */
#include "graph/io/file/checkpoint_paths.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "graph/io/file/container.h"
#include "graph/io/file/metadata_head.h"

namespace tessel::graph_file {
namespace {

namespace fsys = std::filesystem;

class CheckpointPathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this has to be a writable array.
    char tmpl[] = "/tmp/tessel_ckpt_test_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    // The temporary directory may itself be reached through a link; expected paths are built from
    // dir_ and compared as text with canonical results, so it is resolved first.
    dir_ = fsys::canonical(tmpl).string();
  }
  void TearDown() override { fsys::remove_all(dir_); }
  std::string dir_;
};

TEST_F(CheckpointPathsTest, CanonicalPaths) {
  fsys::create_directory(dir_ + "/real");
  fsys::create_directory_symlink(dir_ + "/real", dir_ + "/alias");
  auto c = canonical_checkpoint_path(dir_ + "/alias/g.tqz");
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->value(), dir_ + "/real/g.tqz");
  EXPECT_EQ(canonical_checkpoint_path(dir_ + "/real//g.tqz/")->value(), dir_ + "/real/g.tqz");
  EXPECT_FALSE(canonical_checkpoint_path(dir_ + "/missing/g.tqz")->has_value());
  for (std::string bad : {"", "/", "a/..", "..", "."}) {
    auto r = canonical_checkpoint_path(bad);
    ASSERT_FALSE(r.ok()) << bad;
    const auto* io = r.error().as<GraphError::FileIo>();
    ASSERT_NE(io, nullptr);
    EXPECT_EQ(io->error.kind, IoErrorKind::InvalidInput);
    EXPECT_EQ(io->error.message, "checkpoint path needs a filename");
  }
}

TEST_F(CheckpointPathsTest, SameGraphTarget) {
  fsys::create_directory(dir_ + "/real");
  fsys::create_directory_symlink(dir_ + "/real", dir_ + "/alias");
  // The message is evaluated only when the expectation fails, so error() is not called on a good
  // result.
  auto same = [](std::string a, std::string b) {
    auto r = same_graph_target(a, b);
    EXPECT_TRUE(r.ok()) << r.error().to_string();
    return r.ok() && *r;
  };
  EXPECT_TRUE(same(dir_ + "/real/g.tqz", dir_ + "/alias/g.tqz"));
  // This has to run before the lock files are linked below, after which the same pair is expected
  // to match.
  EXPECT_FALSE(same(dir_ + "/real/g.tqz", dir_ + "/real/h.tqz"));
  // One lease file (or one log file) beside both: one graph.
  std::ofstream(dir_ + "/real/h.tqz.lock") << "";
  fsys::create_hard_link(dir_ + "/real/h.tqz.lock", dir_ + "/real/g.tqz.lock");
  EXPECT_TRUE(same(dir_ + "/real/g.tqz", dir_ + "/real/h.tqz"));
  std::ofstream(dir_ + "/real/x.tqz-wal") << "TWAL";
  fsys::create_symlink(dir_ + "/real/x.tqz-wal", dir_ + "/real/y.tqz-wal");
  EXPECT_TRUE(same(dir_ + "/real/x.tqz", dir_ + "/real/y.tqz"));
  // Neither the directory nor any sidecar exists, and missing files do not equal each other.
  EXPECT_FALSE(same(dir_ + "/missing/a.tqz", dir_ + "/missing/b.tqz"));

  // The current directory belongs to the whole process, so it is put back; the lambda uses only
  // non-fatal checks, and a failed one still reaches the restore.
  auto cwd = fsys::current_path();
  fsys::current_path(dir_);
  EXPECT_TRUE(same("g.tqz", "./g.tqz"));
  fsys::current_path(cwd);

  auto refused = same_graph_target(dir_ + "/a", "/");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().to_string(), "File I/O error: checkpoint path needs a filename");
}

TEST_F(CheckpointPathsTest, HeadPrefixReadsOnlyTheHeaderAndHead) {
  ContainerPieces p;
  p.head = "{\"k\":1}";
  p.topology = "SECTION";
  std::string path = dir_ + "/g.tqz";
  ASSERT_TRUE(write_container_file(path, p, false).ok());
  auto prefix = read_head_prefix(path);
  ASSERT_TRUE(prefix.ok());
  // The head is 7 bytes long, so the prefix is 13 + 7 = 20 bytes and stops before the topology
  // section.
  EXPECT_EQ(*prefix, assemble_container(p)->substr(0, 13 + p.head.size()));

  // A head length of 0 or above the limit: only the header is read.
  std::string zero = encode_header(3, 0) + "more bytes";
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before it is read.
  std::ofstream(dir_ + "/zero.tqz", std::ios::binary) << zero;
  EXPECT_EQ(read_head_prefix(dir_ + "/zero.tqz").value(), zero.substr(0, 13));
  std::string huge = encode_header(3, kMaxHeadBytes + 1) + "more bytes";
  std::ofstream(dir_ + "/huge.tqz", std::ios::binary) << huge;
  EXPECT_EQ(read_head_prefix(dir_ + "/huge.tqz").value(), huge.substr(0, 13));
  // Five bytes are fewer than the 13 of a header; they come back as they are, without an error.
  std::ofstream(dir_ + "/short.tqz", std::ios::binary) << "RGF\x07\x02";
  EXPECT_EQ(read_head_prefix(dir_ + "/short.tqz").value(), "RGF\x07\x02");

  auto missing = read_head_prefix(dir_ + "/none.tqz");
  ASSERT_FALSE(missing.ok());
  const auto* io = missing.error().as<GraphError::FileIo>();
  EXPECT_EQ(io->error.kind, IoErrorKind::NotFound);
  // Only the start of the message is fixed; what follows the path is left open.
  EXPECT_TRUE(io->error.message.starts_with("opening '" + dir_ + "/none.tqz': ")) << io->error.message;
}

}  // namespace
}  // namespace tessel::graph_file
