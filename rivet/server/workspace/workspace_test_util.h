// Test fixture: a scratch directory with git repositories made by the real
// git program, and clone URLs of the code-hosting web host redirected to
// local bare repositories.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "rivet/common/service_hosts.h"

namespace tessel::rivet {

class GitFixture {
 public:
  GitFixture() {
    dir_ = std::filesystem::path(testing::TempDir()) /
           ("rivet_git_" + std::to_string(::getpid()) + "_" + std::to_string(counter()++));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_ / "remote");
    dir_ = std::filesystem::canonical(dir_);
    // Clones of https://<web host>/owner/repo.git read <dir>/remote/owner/repo.git.
    ::setenv("GIT_CONFIG_COUNT", "1", 1);
    const std::string key = "url.file://" + (dir_ / "remote").string() + "/.insteadOf";
    ::setenv("GIT_CONFIG_KEY_0", key.c_str(), 1);
    ::setenv("GIT_CONFIG_VALUE_0", (service_hosts().web + "/").c_str(), 1);
    for (const char* name : {"GIT_AUTHOR_NAME", "GIT_COMMITTER_NAME"}) ::setenv(name, "Test", 1);
    for (const char* name : {"GIT_AUTHOR_EMAIL", "GIT_COMMITTER_EMAIL"}) ::setenv(name, "test@example.invalid", 1);
  }
  ~GitFixture() {
    ::unsetenv("GIT_CONFIG_COUNT");
    std::filesystem::remove_all(dir_);
  }

  const std::filesystem::path& dir() const { return dir_; }

  static void sh(const std::string& command) {
    const int rc = std::system((command + " >/dev/null 2>&1").c_str());
    ASSERT_EQ(rc, 0) << command;
  }
  static std::string q(const std::filesystem::path& p) { return "'" + p.string() + "'"; }

  // A working repository with one commit on main.
  std::filesystem::path work_repo(const std::string& name) {
    const auto path = dir_ / name;
    sh("git init -q -b main " + q(path));
    commit(path, "README.md", "hello\n");
    return path;
  }
  void commit(const std::filesystem::path& repo, const std::string& file, const std::string& text) {
    std::ofstream(repo / file) << text;
    sh("git -C " + q(repo) + " add -A && git -C " + q(repo) + " commit -q -m change");
  }
  void tag(const std::filesystem::path& repo, const std::string& name) { sh("git -C " + q(repo) + " tag " + name); }

  // A bare repository served as owner/repo, and a working copy that pushes to it.
  std::filesystem::path hosted(const std::string& owner_repo) {
    const auto bare = dir_ / "remote" / (owner_repo + ".git");
    const auto work = work_repo("work_" + std::to_string(counter()++));
    std::filesystem::create_directories(bare.parent_path());
    sh("git clone -q --bare " + q(work) + " " + q(bare));
    sh("git -C " + q(work) + " remote add origin " + q(bare));
    return work;
  }
  void push(const std::filesystem::path& work) { sh("git -C " + q(work) + " push -q origin main"); }

 private:
  static int& counter() {
    static int n = 0;
    return n;
  }
  std::filesystem::path dir_;
};

}  // namespace tessel::rivet
