/*
 * Runs the working directory code against a real file system, each test in a fresh temporary root
 * that TearDown deletes. Ownership is tested by dropping shared holders one at a time and looking
 * at the disk. The two sweep tests share one pattern: a table lists entries with the expected
 * outcome, the entries are created, the sweep runs once, and existence is compared with the table.
 * They need a pid that is certainly unused at that moment, which dead_pid supplies.
 */
#include "graph/storage/disk/working_dir.h"

#include "graph/storage/mapped/spill_columns.h"

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace tessel::disk {
namespace {

namespace fsys = std::filesystem;

class WorkingDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fsys::temp_directory_path() / "tessel_workdir_XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs the string's own writable buffer,
    // and tmpl then holds the real path.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { fsys::remove_all(root_); }
  fsys::path root_;
};

// The id of a process that has ended and been reaped.
std::uint32_t dead_pid() {
  const pid_t child = ::fork();
  // _exit skips the exit handlers and stream flushes the child inherited from the test process.
  if (child == 0) ::_exit(0);
  // Until it is waited for, an ended child remains as a zombie that still holds its pid, and a
  // probe could take it for a live process.
  int status = 0;
  ::waitpid(child, &status, 0);
  return static_cast<std::uint32_t>(child);
}

TEST_F(WorkingDirTest, NamesNeverRepeatAndTheLastHolderRemovesIt) {
  auto first = make_working_dir(root_.string());
  ASSERT_TRUE(first.ok()) << first.error().to_string();
  auto second = make_working_dir(root_.string());
  ASSERT_TRUE(second.ok());
  EXPECT_TRUE(fsys::is_directory((*first)->segment_dir));
  EXPECT_EQ((*first)->segment_dir, (*first)->dir + "/seg_000");
  const std::string prefix = fmt::format("{}/.working-{}-", root_.string(), ::getpid());
  ASSERT_EQ((*first)->dir.rfind(prefix, 0), 0u) << (*first)->dir;
  const auto n1 = std::stoull((*first)->dir.substr(prefix.size()));
  const auto n2 = std::stoull((*second)->dir.substr(prefix.size()));
  // The counter is shared by the whole process, so the test asks for growth and not for particular
  // numbers.
  EXPECT_GT(n2, n1);
  // Scratch names are numbered by the scratch copy counter.
  const std::string scratch = unique_temp_name();
  const std::string scratch_prefix = fmt::format("tessel_copy_{}_", ::getpid());
  const std::string leaf = fsys::path(scratch).filename().string();
  ASSERT_EQ(leaf.rfind(scratch_prefix, 0), 0u) << scratch;
  // The counter holds the next number to hand out, one more than the number in the name just made.
  EXPECT_EQ(std::stoull(leaf.substr(scratch_prefix.size())) + 1, storage::copy_dir_counter.load());
  EXPECT_FALSE(fsys::exists(scratch));

  std::ofstream((*first)->segment_dir + "/bundle.bin") << "x";
  const std::string dir = (*first)->dir;
  // A second holder: resetting the first must leave the directory, and resetting this one must
  // remove it together with bundle.bin.
  std::shared_ptr<WorkingDir> kept = *first;
  first->reset();
  EXPECT_TRUE(fsys::exists(dir));
  kept.reset();
  EXPECT_FALSE(fsys::exists(dir));
}

TEST_F(WorkingDirTest, AFailedCreationRecordsNothingAndTheNextTriesANewName) {
  // A regular file as parent makes creation fail even when the tests run as root, which permission
  // bits would not.
  const fsys::path blocked = root_ / "file";
  std::ofstream(blocked) << "not a directory";
  auto refused = make_working_dir(blocked.string());
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().to_string().find("creating"), std::string::npos) << refused.error().to_string();
  auto made = make_working_dir(root_.string());
  ASSERT_TRUE(made.ok());
  EXPECT_TRUE(fsys::is_directory((*made)->segment_dir));
}

TEST_F(WorkingDirTest, TheSweepRemovesOnlyWhatProcessesThatAreGoneLeft) {
  const std::uint32_t gone = dead_pid();
  const std::uint32_t self = static_cast<std::uint32_t>(::getpid());
  struct Entry {
    std::string name;
    bool directory;
    bool removed;
  };
  // Rows after the init one each break one condition: a plain file, no number, a letter, a second
  // dash, no pid, pid 0, a pid beyond 32 bits, a foreign name. Pid 0 parses, so its row relies on
  // the probe not answering Gone.
  const Entry entries[] = {
      {fmt::format(".working-{}-1", gone), true, true},
      {fmt::format(".working-{}-17", gone), true, true},
      {"working", true, true},  // made by earlier builds for index builds
      {fmt::format(".working-{}-2", self), true, false},
      {".working-1-3", true, false},  // a live process (init)
      {fmt::format(".working-{}-4", gone), false, false},
      {fmt::format(".working-{}-", gone), true, false},
      {fmt::format(".working-{}-x", gone), true, false},
      {fmt::format(".working-{}-1-2", gone), true, false},
      {".working--5", true, false},
      {".working-0-5", true, false},
      {".working-99999999999-5", true, false},
      {"generations", true, false},
  };
  for (const Entry& e : entries) {
    if (e.directory) {
      // The inner directory makes the entry non-empty, so the sweep has to remove it recursively.
      fsys::create_directories(root_ / e.name / "seg_000");
    } else {
      std::ofstream(root_ / e.name) << "file";
    }
  }
  EXPECT_EQ(working_dir_pid(fmt::format(".working-{}-9", gone)), gone);
  sweep_dead_working_dirs(root_.string());
  for (const Entry& e : entries) EXPECT_EQ(fsys::exists(root_ / e.name), !e.removed) << e.name;
  sweep_dead_working_dirs((root_ / "missing").string());  // nothing to list: no failure
}

TEST_F(WorkingDirTest, ScratchRootsOfGoneProcessesGoOnceAnHourOld) {
  const std::uint32_t gone = dead_pid();
  const std::uint32_t self = static_cast<std::uint32_t>(::getpid());
  const auto old_time = fsys::file_time_type::clock::now() - std::chrono::hours(2);
  // One minute short of the hour the sweep asks for, while old_time is well past it.
  const auto recent = fsys::file_time_type::clock::now() - std::chrono::minutes(59);
  struct Entry {
    std::string name;
    bool directory;
    bool old;
    bool removed;
  };
  const Entry entries[] = {
      {fmt::format("tessel_copy_{}_3", gone), true, true, true},
      {fmt::format("tessel_copy_{}_4", gone), true, false, false},  // not an hour old yet
      {fmt::format("tessel_copy_{}_5", self), true, true, false},
      {"tessel_copy_1_6", true, true, false},  // a live process
      {fmt::format("tessel_copy_{}_7", gone), false, true, false},
      {fmt::format("tessel_copy_{}_", gone), true, true, false},
      {fmt::format("tessel_copy_{}_ff", gone), true, true, false},
      {fmt::format("tessel_spill_{}_8", gone), true, true, false},
  };
  for (const Entry& e : entries) {
    const fsys::path p = root_ / e.name;
    if (e.directory) {
      fsys::create_directories(p / ".working-1-1");
    } else {
      std::ofstream(p) << "file";
    }
    // The time is set after the content is made, because creating an entry inside a directory
    // updates that directory's own modification time.
    fsys::last_write_time(p, e.old ? old_time : recent);
  }
  sweep_dead_copy_scratch_roots(root_.string());
  for (const Entry& e : entries) EXPECT_EQ(fsys::exists(root_ / e.name), !e.removed) << e.name;
}

}  // namespace
}  // namespace tessel::disk
