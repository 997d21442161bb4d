/*
 * Checks naming, the stale sweep and the registry against real directories. Each test gets its own
 * directory from mkdtemp, and the tests that depend on the temporary base point TESSEL_TMPDIR at
 * it through EnvGuard, so the sweep sees just what the test made. The sweep test calls
 * sweep_stale_temp_dirs directly, because the once-per-process run inside temp_dir_path may
 * already have been spent by another test.
 */
#include "platform/spill_dirs.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>

#include <gtest/gtest.h>

#include "platform/process_probe.h"

namespace tessel::disk_workspace {
namespace {

namespace fsys = std::filesystem;

// Sets an environment variable for the life of the guard.
class EnvGuard {
 public:
  // A null value unsets the variable, which lets a test tell "unset" from "set but empty".
  EnvGuard(const char* name, const char* value) : name_(name) {
    // The old value is copied, since the pointer from getenv may not survive the setenv below.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~EnvGuard() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the guard; the tests pass string literals.
  const char* name_;
  // Empty when the variable was not set before, in which case the destructor unsets it again.
  std::optional<std::string> old_;
};

class SpillDirsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tessel_spill_test_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    base_ = tmpl;
  }
  void TearDown() override { fsys::remove_all(base_); }

  // A directory last modified `age_seconds` ago (negative: in the future).
  void make_dir(const std::string& name, long age_seconds) {
    std::string path = base_ + "/" + name;
    fsys::create_directories(path + "/inner");
    std::ofstream(path + "/inner/col.bin") << "x";
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = std::time(nullptr) - age_seconds;
    times[0].tv_nsec = times[1].tv_nsec = 0;
    // Done last, because creating "inner" updates the directory's own modification time and would
    // make it look fresh.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fsys::directory_iterator(base_)) out.push_back(e.path().filename().string());
    // Directory iteration has no fixed order, and set_difference needs sorted input.
    std::sort(out.begin(), out.end());
    return out;
  }

  std::string base_;
};

TEST_F(SpillDirsTest, BaseDirectoryAndNames) {
  {
    EnvGuard own("TESSEL_TMPDIR", "/data/scratch");
    EXPECT_EQ(temp_base_dir(), "/data/scratch");
  }
  {
    // An empty value counts as unset, so the lookup moves on to TMPDIR.
    EnvGuard own("TESSEL_TMPDIR", "");
    EnvGuard sys("TMPDIR", "/var/tmp/x");
    EXPECT_EQ(temp_base_dir(), "/var/tmp/x");
  }
  {
    EnvGuard own("TESSEL_TMPDIR", nullptr);
    EnvGuard sys("TMPDIR", nullptr);
    EXPECT_EQ(temp_base_dir(), "/tmp");
  }
  EXPECT_EQ(scratch_dir_name("tessel_spill_", 42, 255, 3), "tessel_spill_42_ff0000000000000003");
  // A zero clock still prints one digit, giving 1 + 16 = 17 zeros.
  EXPECT_EQ(scratch_dir_name("tessel_portable_", 7, 0, 0), "tessel_portable_7_00000000000000000");

  EnvGuard own("TESSEL_TMPDIR", base_.c_str());
  std::string a = temp_dir_path(kSpillPrefix);
  std::string b = temp_dir_path(kSpillPrefix);
  // The counter alone keeps these apart, even if both calls read the same clock value.
  EXPECT_NE(a, b);
  std::string expected_start = base_ + "/tessel_spill_" + std::to_string(own_pid()) + "_";
  EXPECT_TRUE(a.starts_with(expected_start)) << a;
  EXPECT_FALSE(fsys::exists(a));  // nothing is created
}

TEST_F(SpillDirsTest, SweepRemovesOnlyOldDirectoriesOfDeadProcesses) {
  EnvGuard own("TESSEL_TMPDIR", base_.c_str());
  const std::string dead = "999999999";  // above any kernel's pid limit
  // The parent serves as a running process other than this one.
  const std::string alive = std::to_string(::getppid());
  const std::string self = std::to_string(own_pid());
  make_dir("tessel_spill_" + dead + "_1a2b", 7200);
  make_dir("tessel_portable_" + dead + "_FF", 7200);
  // One minute short of the limit, and below it one dated ten minutes ahead; both must stay.
  make_dir("tessel_spill_" + dead + "_1a2c", 59 * 60);
  make_dir("tessel_spill_" + dead + "_1a2d", -600);
  make_dir("tessel_spill_" + alive + "_1a2b", 7200);
  make_dir("tessel_spill_" + self + "_1a2b", 7200);
  // Each name has one defect: no hex part, a letter in the pid, pid zero, a pid one above
  // UINT32_MAX, a pid one above INT32_MAX, and letters that are not hex digits.
  for (const std::string& rest :
       std::vector<std::string>{dead + "_", "12a_ff", "0_ff", "4294967296_ff", "2147483648_ff", dead + "_xyz"}) {
    make_dir("tessel_spill_" + rest, 7200);
  }
  make_dir("tessel_other_" + dead + "_ff", 7200);
  // Not directories: a regular file, and a link to an old directory.
  std::ofstream(base_ + "/tessel_spill_" + dead + "_aa") << "x";
  make_dir("target", 7200);
  fsys::create_directory_symlink(base_ + "/target", base_ + "/tessel_spill_" + dead + "_bb");

  std::vector<std::string> before = names();
  sweep_stale_temp_dirs();
  std::vector<std::string> after = names();
  std::vector<std::string> gone;
  std::set_difference(before.begin(), before.end(), after.begin(), after.end(), std::back_inserter(gone));
  // The upper-case "FF" shows that the sweep accepts hex digits in either case, although names are
  // written in lower case.
  EXPECT_EQ(gone, (std::vector<std::string>{"tessel_portable_" + dead + "_FF", "tessel_spill_" + dead + "_1a2b"}));
  EXPECT_TRUE(fsys::exists(base_ + "/target/inner/col.bin"));
}

TEST_F(SpillDirsTest, RegistryListsEachDirectoryOnceAndRemovesThemAtTheEnd) {
  make_dir("a", 0);
  make_dir("b", 0);
  {
    auto registry = std::make_shared<ScratchDirRegistry>();
    auto copy = registry;  // shared by copies of a graph
    registry->add(base_ + "/a");
    copy->add(base_ + "//a/");
    copy->add(base_ + "/./a");
    registry->add(base_ + "/b");
    EXPECT_EQ(registry->dirs().size(), 2u);
    // The second holder keeps the registry alive, so nothing is deleted until the block ends.
    registry.reset();
    EXPECT_TRUE(fsys::exists(base_ + "/a"));
  }
  EXPECT_TRUE(names().empty());
  EXPECT_TRUE(same_path_components("./x", "./x/"));
  // A leading "." is a component of its own, so these two differ.
  EXPECT_FALSE(same_path_components("./x", "x"));
  EXPECT_FALSE(same_path_components("/x", "x"));
}

}  // namespace
}  // namespace tessel::disk_workspace
