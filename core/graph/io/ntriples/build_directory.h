// The private directory of one bulk load: a fresh name made with mkdtemp
// (mode 0700) under $TESSEL_TMPDIR, else $TMPDIR, else /tmp, holding an
// owner lock (an flock held for the load's life) and the load's files, each
// created exclusively without following links. Removed with what it holds
// when the load ends.
#pragma once

#include <string>
#include <string_view>

#include "datatypes/message_or.h"

namespace tessel::ntriples {

inline constexpr std::string_view kBuildDirPrefix = "tessel_build_";
inline constexpr std::string_view kOwnerLockFile = ".owner.lock";

class BuildDirectory {
 public:
  // Errors: "{what}: {reason}".
  static MessageOr<BuildDirectory> create(std::string_view what);
  BuildDirectory(BuildDirectory&& other) noexcept;
  BuildDirectory& operator=(BuildDirectory&&) = delete;
  ~BuildDirectory();

  const std::string& path() const { return path_; }
  std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  BuildDirectory() = default;
  std::string path_;
  int lock_fd_ = -1;
};

// The directory build directories are made in.
std::string build_directory_base();

// Removes the build directories under base that this user owns and whose
// owner lock can be taken (their load no longer runs); leaves every other
// entry, links included, as it is. Failures are ignored.
void sweep_dead_build_directories(const std::string& base);

}  // namespace tessel::ntriples
