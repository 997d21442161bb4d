// The private directory of one bulk load: a fresh name made with mkdtemp
// (mode 0700) under the graph's spill directory when it has one, else
// $TESSEL_TMPDIR, else $TMPDIR, else /tmp, holding an
// owner lock (an flock held for the load's life) and the load's files, each
// created exclusively without following links. Removed with what it holds
// when the load ends.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "datatypes/message_or.h"

namespace tessel::ntriples {

inline constexpr std::string_view kBuildDirPrefix = "tessel_build_";
inline constexpr std::string_view kOwnerLockFile = ".owner.lock";

class BuildDirectory {
 public:
  // Errors: "{what}: {reason}".
  static MessageOr<BuildDirectory> create(const std::string& base, std::string_view what);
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

// The directory build directories are made in: the spill directory when
// given, else the temporary directory of the environment.
std::string build_directory_base(const std::optional<std::string>& spill_dir);

// Removes the build directories under base that this user owns and whose
// owner lock can be taken (their load no longer runs); leaves every other
// entry, links included, as it is. Failures are ignored.
void sweep_dead_build_directories(const std::string& base);

}  // namespace tessel::ntriples
