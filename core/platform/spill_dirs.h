// Process-owned scratch directories outside any graph directory: spill
// directories ("tessel_spill_"), into which column stores move when a graph
// exceeds its column memory limit, and portable-load directories
// ("tessel_portable_"), into which the packed columns of a graph file are
// unpacked for mapping.
//
// Name: <prefix><pid>_<clock ns since the epoch, lowercase hex, no leading
// zeros><counter as exactly 16 lowercase hex digits>, e.g.
// tessel_spill_42_ff0000000000000003. The first path made in a process sweeps
// the temporary base once for such directories of dead processes that are
// more than an hour old.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/mutex.h"

namespace tessel::disk_workspace {

inline constexpr std::string_view kSpillPrefix = "tessel_spill_";
inline constexpr std::string_view kPortablePrefix = "tessel_portable_";

// TESSEL_TMPDIR when set and not empty, else the system temporary directory
// (TMPDIR when set and not empty, else the per-user one the system reports,
// else "/tmp"). Read again at every call.
std::string temp_base_dir();

// The scratch directory name for the given parts.
std::string scratch_dir_name(std::string_view prefix, std::uint32_t pid, std::uint64_t clock_ns, std::uint64_t counter);

// A fresh scratch path under the temporary base. Creates nothing; runs the
// stale sweep once per process first.
std::string temp_dir_path(std::string_view prefix);

// Removes scratch directories of dead processes under the temporary base.
// Never fails. Exposed for tests; temp_dir_path runs it once per process.
void sweep_stale_temp_dirs();

// True when two paths have the same components ("a//b/" equals "a/b", "./"
// parts in the middle are dropped).
bool same_path_components(std::string_view a, std::string_view b);

// Scratch directories shared by all copies of a graph; each listed directory
// is removed recursively (failures ignored) when the last holder drops it --
// in the process that made the registry only: a process forked from it holds
// a copy whose directories are still its parent's.
class ScratchDirRegistry {
 public:
  ScratchDirRegistry();
  ScratchDirRegistry(const ScratchDirRegistry&) = delete;
  ScratchDirRegistry& operator=(const ScratchDirRegistry&) = delete;
  ~ScratchDirRegistry();

  // Lists the directory unless an equal path is already listed.
  void add(const std::string& dir);
  std::vector<std::string> dirs() const;

 private:
  mutable Mutex mu_;
  std::vector<std::string> dirs_ ABSL_GUARDED_BY(mu_);
  std::uint32_t owner_pid_;
};

}  // namespace tessel::disk_workspace
