#include "platform/fault_injection.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace tessel::platform {
namespace {

class PowerLossTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tessel-power-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fs_.track_durability();
  }
  void TearDown() override { (void)std::system(("rm -rf '" + dir_ + "'").c_str()); }

  std::string at(std::string_view name) const { return path_join(dir_, name); }
  // Writes `text` to `name` (created or truncated), optionally flushed.
  void write(std::string_view name, std::string_view text, bool flush, int extra_flags = O_TRUNC) {
    File f = File::open(at(name), O_WRONLY | O_CREAT | extra_flags).value();
    ASSERT_TRUE(fs_.write_all(f.fd(), text.data(), text.size()).ok());
    if (flush) {
      ASSERT_TRUE(fs_.fsync(f.fd()).ok());
    }
  }
  std::string read(std::string_view name) const {
    auto r = read_file(at(name));
    return r.ok() ? *r : std::string("<missing>");
  }

  FaultInjectingFileSystem fs_;
  ScopedFileSystem scoped_{fs_};
  std::string dir_;
};

TEST_F(PowerLossTest, OnlyFlushedBytesAndFlushedNamesSurvive) {
  write("durable", "kept", true);
  write("synced-name", "lost", false);
  ASSERT_TRUE(fs_.sync_dir(dir_).ok());
  // After the directory flush: appended bytes without a flush, a new file
  // flushed but not named durably, a removal and a rename never flushed.
  write("durable", "+more", false, O_APPEND);
  write("fresh", "data", true);
  write("moved", "m", true);
  ASSERT_TRUE(fs_.unlink(at("synced-name")).ok());
  ASSERT_TRUE(fs_.rename(at("moved"), at("durable")).ok());
  ASSERT_TRUE(fs_.lose_unsynced_writes().ok());

  EXPECT_EQ(read("durable"), "kept");
  EXPECT_EQ(read("synced-name"), "") << "its name was durable, its bytes never were";
  EXPECT_EQ(read("fresh"), "<missing>");
  EXPECT_EQ(read("moved"), "<missing>");
  EXPECT_EQ(fs_.list_dir(dir_).value(), (std::vector<std::string>{"durable", "synced-name"}));

  // Flushing the file and then its directory makes both stick; the state a
  // loss leaves is durable in turn.
  write("tmp", "new", true);
  ASSERT_TRUE(fs_.rename(at("tmp"), at("durable")).ok());
  ASSERT_TRUE(fs_.sync_dir(dir_).ok());
  ASSERT_TRUE(fs_.lose_unsynced_writes().ok());
  ASSERT_TRUE(fs_.lose_unsynced_writes().ok());
  EXPECT_EQ(read("durable"), "new");
}

// A directory shared with other processes (the temporary directory): a loss
// undoes what went through this file system, never what another writer made
// or changed there meanwhile.
TEST_F(PowerLossTest, AnotherWritersEntriesInASharedDirectoryStayAsTheyAre) {
  // Another process writes past this file system.
  auto other_writes = [&](std::string_view name, std::string_view text) {
    const int fd = ::open(at(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
  };
  other_writes("theirs", "before");
  write("ours", "x", false);  // the directory is seen now, "theirs" in it
  ASSERT_TRUE(fs_.mkdir(at("our-dir"), 0755).ok());
  other_writes("theirs", "after");
  other_writes("theirs-new", "t");
  ASSERT_EQ(::mkdir(at("their-dir").c_str(), 0755), 0);
  ASSERT_TRUE(fs_.lose_unsynced_writes().ok());
  EXPECT_EQ(read("theirs"), "after") << "a file this file system never changed is not rewritten";
  EXPECT_EQ(read("theirs-new"), "t");
  EXPECT_EQ(fs_.list_dir(dir_).value(), (std::vector<std::string>{"their-dir", "theirs", "theirs-new"}));
}

TEST_F(PowerLossTest, TruncationsAndOverwritesRollBackToTheLastFlush) {
  write("log", "0123456789", true);
  ASSERT_TRUE(fs_.sync_dir(dir_).ok());
  {
    File f = File::open(at("log"), O_RDWR).value();
    ASSERT_TRUE(fs_.ftruncate(f.fd(), 4).ok());
    ASSERT_TRUE(fs_.pwrite_all(f.fd(), "AB", 2, 0).ok());
    ASSERT_TRUE(fs_.fdatasync(f.fd()).ok());
    ASSERT_TRUE(fs_.pwrite_all(f.fd(), "zz", 2, 2).ok());
  }
  ASSERT_TRUE(fs_.mkdir(at("sub"), 0755).ok());
  ASSERT_TRUE(fs_.lose_unsynced_writes().ok());
  EXPECT_EQ(read("log"), "AB23");
  EXPECT_EQ(fs_.list_dir(dir_).value(), (std::vector<std::string>{"log"}));
}

TEST_F(PowerLossTest, AHaltStopsEveryLaterCallUntilThePowerComesBack) {
  fs_.halt_after(2);
  {
    File f = File::open(at("a"), O_WRONLY | O_CREAT).value();  // change 1
    ASSERT_TRUE(fs_.write_all(f.fd(), "x", 1).ok());           // change 2
    auto flushed = fs_.fsync(f.fd());
    ASSERT_FALSE(flushed.ok());
    EXPECT_EQ(flushed.error().as<GraphError::FileIo>()->error.os_code, EIO);
    char c = 0;
    EXPECT_FALSE(fs_.pread(f.fd(), &c, 1, 0).ok()) << "a halted machine reads nothing either";
  }
  EXPECT_TRUE(fs_.halted());
  ASSERT_TRUE(fs_.lose_unsynced_writes().ok());
  EXPECT_FALSE(fs_.halted());
  EXPECT_EQ(read("a"), "<missing>");
}

}  // namespace
}  // namespace tessel::platform
