/*
 * Runs the file operations against real temporary directories and checks both results and error
 * details. Most tests use the default file system through file_system(); one installs a fault
 * injector to make chosen calls fail. The path helpers are tested as plain string functions.
 */
#include "platform/file_system.h"

#include <fcntl.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/fault_injection.h"

namespace tessel::platform {
namespace {

// Gives each test its own directory, deleted with its contents afterwards.
class FileSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/tessel-fs-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { (void)std::system(("rm -rf '" + dir_ + "'").c_str()); }
  std::string dir_;
};

// Follows the order for replacing a file durably: write a temporary, flush it, rename it, then
// flush the directory. The inner scope closes the file before the rename.
TEST_F(FileSystemTest, WriteRenameRead) {
  std::string tmp = path_join(dir_, "a.tmp"), dst = path_join(dir_, "a");
  {
    auto f = File::open(tmp, O_WRONLY | O_CREAT | O_EXCL);
    ASSERT_TRUE(f.ok());
    ASSERT_TRUE(file_system().write_all(f->fd(), "hello", 5).ok());
    ASSERT_TRUE(file_system().fsync(f->fd()).ok());
  }
  ASSERT_TRUE(file_system().rename(tmp, dst).ok());
  ASSERT_TRUE(file_system().sync_dir(dir_).ok());
  auto data = read_file(dst);
  ASSERT_TRUE(data.ok());
  EXPECT_EQ(*data, "hello");
  auto names = file_system().list_dir(dir_);
  ASSERT_TRUE(names.ok());
  // The sole entry is the new name, so the rename left no temporary behind.
  EXPECT_EQ(*names, std::vector<std::string>{"a"});
}

// Checks that the context is put in front of the system's message while the error kind survives.
TEST_F(FileSystemTest, MissingFileNamesActionAndPath) {
  auto r = read_file(path_join(dir_, "nope"));
  ASSERT_FALSE(r.ok());
  const auto* io = r.error().as<GraphError::FileIo>();
  ASSERT_NE(io, nullptr);
  EXPECT_EQ(io->error.kind, IoErrorKind::NotFound);
  EXPECT_EQ(r.error().to_string(),
            "File I/O error: opening '" + dir_ + "/nope': No such file or directory (os error 2)");
}

TEST_F(FileSystemTest, InjectedFaultsHitOnlyTheChosenCall) {
  FaultInjectingFileSystem faulty;
  // Declared after faulty, so it is destroyed first and the injector is uninstalled before it
  // dies; f goes earlier still and closes through it.
  ScopedFileSystem scope(faulty);
  // Of the three flushes below, only the second fails, and the count of 3 includes it.
  faulty.fail(FsOp::Fsync, EIO, 2);
  faulty.fail(FsOp::Rename, ENOSPC, 0, "target");

  auto f = File::open(path_join(dir_, "x"), O_WRONLY | O_CREAT);
  ASSERT_TRUE(f.ok());
  EXPECT_TRUE(file_system().fsync(f->fd()).ok());
  auto second = file_system().fsync(f->fd());
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().as<GraphError::FileIo>()->error.os_code, EIO);
  EXPECT_TRUE(file_system().fsync(f->fd()).ok());
  EXPECT_EQ(faulty.calls(FsOp::Fsync), 3u);

  // The injected failure leaves "x" where it was, which lets the next rename move it to "y".
  EXPECT_FALSE(file_system().rename(path_join(dir_, "x"), path_join(dir_, "target")).ok());
  EXPECT_TRUE(file_system().rename(path_join(dir_, "x"), path_join(dir_, "y")).ok());
}

TEST_F(FileSystemTest, APathWithANulByteIsRefusedBeforeTheSystemSeesIt) {
  // The system would read "<dir>/a" and reach that file instead.
  const std::string cut = path_join(dir_, "a");
  { std::ofstream(cut) << "keep"; }
  // The NUL is added as a counted string, since a literal would end at it.
  const std::string bad = cut + std::string(1, '\0') + ".tqz";
  auto& fs = file_system();
  std::vector<GraphError> errors;
  // Generic because the calls return different Result types; only failures are stored, so a call
  // that wrongly succeeds lowers the count.
  auto keep = [&](auto result) {
    if (!result.ok()) errors.push_back(std::move(result).error());
  };
  keep(fs.open(bad, O_WRONLY | O_CREAT | O_TRUNC));
  keep(fs.stat(bad));
  keep(fs.lstat(bad));
  keep(fs.rename(cut, bad));
  keep(fs.rename(bad, cut));
  keep(fs.unlink(bad));
  keep(fs.mkdir(bad));
  keep(fs.rmdir(bad));
  keep(fs.list_dir(bad));
  keep(fs.sync_dir(bad));
  keep(fs.canonical_path(bad));
  keep(fs.remove_tree(bad));
  // Eleven path-taking methods, with rename tried on both sides, make 12.
  ASSERT_EQ(errors.size(), 12u);
  for (const GraphError& e : errors) {
    const auto* io = e.as<GraphError::FileIo>();
    ASSERT_NE(io, nullptr);
    EXPECT_EQ(io->error.kind, IoErrorKind::InvalidInput);
    EXPECT_EQ(io->error.message, "the path contains a NUL byte, which no file name can hold; remove it from the path");
  }
  // A truncating open or an unlink on the shortened path would have emptied or removed this file.
  auto data = read_file(cut);
  ASSERT_TRUE(data.ok());
  EXPECT_EQ(*data, "keep");
}

TEST_F(FileSystemTest, StatTellsTheKindOfFile) {
  auto kind = [](const std::string& p) { return file_system().stat(p).value().kind; };
  EXPECT_EQ(kind(dir_), FileKind::Directory);
  EXPECT_EQ(kind("/dev/null"), FileKind::CharDevice);
  // stat does not open the FIFO, so no writer is needed and the test cannot block.
  ASSERT_EQ(::mkfifo(path_join(dir_, "p").c_str(), 0600), 0);
  EXPECT_EQ(kind(path_join(dir_, "p")), FileKind::Fifo);
  EXPECT_EQ(file_kind_phrase(FileKind::Fifo), "a FIFO (named pipe)");
}

// Covers the edge cases: a base already ending in a slash, an empty base, a name without a slash
// and a file directly under the root.
TEST(PathTest, JoinAndParent) {
  EXPECT_EQ(path_join("a", "b"), "a/b");
  EXPECT_EQ(path_join("a/", "b"), "a/b");
  EXPECT_EQ(path_join("", "b"), "b");
  EXPECT_EQ(parent_dir("a/b/c"), "a/b");
  EXPECT_EQ(parent_dir("c"), ".");
  EXPECT_EQ(parent_dir("/c"), "/");
}

}  // namespace
}  // namespace tessel::platform
