/*
 * Exercises the env-file loader against the real process environment and against files in a
 * per-process temporary directory. Unsetting a variable first matters here, because a value
 * already in the process beats the file and would hide what the loader did. The first two tests
 * feed text straight to apply_env_text; the last goes through find_dotenv and load_env_file, where
 * location and permissions count.
 */
#include "rivet/server/env/env_file.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace tessel::rivet {
namespace {

namespace fs = std::filesystem;

TEST(EnvFile, FirstAssignmentWinsQuotesGoAndTheProcessWins) {
  ::unsetenv("RIVET_T_A");
  ::unsetenv("RIVET_T_B");
  ::unsetenv("RIVET_T_C");
  ::setenv("RIVET_T_SET", "kept", 1);
  // The carriage return must not end up in the value, the commented line must not claim RIVET_T_B,
  // and the # inside a line stays part of the value.
  apply_env_text(
      "RIVET_T_A=1\r\nRIVET_T_A=2\n# RIVET_T_B=x\n RIVET_T_B = 'spaced value' \nRIVET_T_C=a # b\n=v\nnoequals\n"
      "RIVET_T_SET=file\n");
  EXPECT_STREQ(std::getenv("RIVET_T_A"), "1");
  EXPECT_STREQ(std::getenv("RIVET_T_B"), "spaced value");
  EXPECT_STREQ(std::getenv("RIVET_T_C"), "a # b");
  EXPECT_STREQ(std::getenv("RIVET_T_SET"), "kept");
}

TEST(EnvFile, VariablesThatSteerChildProcessesNeverComeFromAFile) {
  for (const char* key :
       {"LD_PRELOAD", "DYLD_INSERT_LIBRARIES", "GIT_SSH_COMMAND", "PYTHONPATH", "TESSEL_GITHUB_API"}) {
    ::unsetenv(key);
  }
  const auto refused = apply_env_text(
      "LD_PRELOAD=/tmp/x.so\nDYLD_INSERT_LIBRARIES=x\nGIT_SSH_COMMAND=evil\nPYTHONPATH=/tmp\nPATH=/tmp\n"
      "TESSEL_GITHUB_API=http://x\nRIVET_T_OK=1\n");
  // Seven assignments less RIVET_T_OK leave six refusals.
  EXPECT_EQ(refused.size(), 6u);
  EXPECT_EQ(std::getenv("LD_PRELOAD"), nullptr);
  EXPECT_EQ(std::getenv("GIT_SSH_COMMAND"), nullptr);
  EXPECT_NE(std::string(std::getenv("PATH")), "/tmp");
  EXPECT_STREQ(std::getenv("RIVET_T_OK"), "1");
}

TEST(EnvFile, OnlyTheServedDirectoryAndOnlyPrivateFilesCount) {
  const fs::path root = fs::temp_directory_path() / ("rivet-env-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "served");
  std::ofstream(root / ".env") << "RIVET_T_PARENT=1\n";
  ::unsetenv("RIVET_T_PARENT");
  EXPECT_EQ(find_dotenv((root / "served").string()), std::nullopt);
  EXPECT_EQ(std::getenv("RIVET_T_PARENT"), nullptr);

  const fs::path env = root / "served" / ".env";
  std::ofstream(env) << "RIVET_T_SHARED=1\n";
  ::chmod(env.c_str(), 0666);
  ::unsetenv("RIVET_T_SHARED");
  EXPECT_EQ(find_dotenv((root / "served").string()), std::nullopt);
  EXPECT_EQ(std::getenv("RIVET_T_SHARED"), nullptr);
  ::chmod(env.c_str(), 0600);
  // The same file is accepted once its mode goes from 0666 to 0600. The expected path is canonical
  // because the temporary directory may be reached through a symlink.
  EXPECT_EQ(find_dotenv((root / "served").string()), fs::canonical(root / "served").string() + "/.env");
  EXPECT_STREQ(std::getenv("RIVET_T_SHARED"), "1");

  EXPECT_EQ(load_env_file((root / "served").string()).message(),
            "env_file does not exist: " + (root / "served").string());
  fs::remove_all(root);
}

}  // namespace
}  // namespace tessel::rivet
