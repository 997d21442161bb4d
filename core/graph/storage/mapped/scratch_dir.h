// Private scratch directories for spilled columns and test files.
//
// A scratch directory is made with a random name and mode 0700 (the mkdir
// fails if the name exists, so an attacker's directory or link is never
// adopted) and removed with everything in it when its owner goes away.
// Files inside are created with O_EXCL|O_NOFOLLOW.
#pragma once

#include <string>
#include <string_view>

#include "datatypes/result.h"

namespace tessel::storage {

// Makes "{parent}/{prefix}XXXXXX" with a random suffix, mode 0700.
Result<std::string> make_private_dir(std::string_view parent, std::string_view prefix);
// Makes exactly path, mode 0700; anything already there (a directory, a file
// or a link someone planted) is refused with AlreadyExists, never adopted.
Result<void> create_private_dir(const std::string& path);
// The process's temporary directory ($TMPDIR, else /tmp).
std::string temp_dir();
// Creates path and its missing parents with mode; an existing directory is
// accepted only when it is a real directory (not a link).
Result<void> create_dir_all(const std::string& path, unsigned mode);
// Removes a directory tree (no links followed). Errors are ignored.
void remove_tree(const std::string& path);

// Owns a private scratch directory and removes it on destruction.
class ScratchDir {
 public:
  static Result<ScratchDir> create(std::string_view prefix);
  ScratchDir(ScratchDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  ScratchDir& operator=(ScratchDir&&) = delete;
  ScratchDir(const ScratchDir&) = delete;
  ~ScratchDir();
  const std::string& path() const { return path_; }
  std::string file(std::string_view name) const;

 private:
  explicit ScratchDir(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

}  // namespace tessel::storage
