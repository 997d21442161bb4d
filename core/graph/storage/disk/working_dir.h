// The private working directory of a disk graph that writes: files the graph
// makes before a save publishes them (persisted property index builds) go to
// ROOT/.working-<pid>-<n>/seg_000, never into a published generation. The
// directory is made under the directory's writer lock, is removed when its
// last holder goes (a rebase onto a published generation, the graph dropped),
// and one left by a process that was killed is removed by the next writer.
//
// <n> comes from one process-wide counter (first value 1), which also names
// the scratch roots of graphs detached from a closed owner
// ("tessel_copy_<pid>_<n>" under the temporary base), so no two names made in
// one process share a number.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "datatypes/result.h"

namespace tessel::disk {

inline constexpr std::string_view kWorkingDirPrefix = ".working-";
inline constexpr std::string_view kCopyScratchPrefix = "tessel_copy_";
// The working directory earlier builds made for index builds (ROOT/working).
inline constexpr std::string_view kLegacyWorkingDir = "working";

// The next value of the process-wide counter (1, 2, ...).
std::uint64_t next_workspace_counter();

struct WorkingDir {
  std::string dir;          // ROOT/.working-<pid>-<n>
  std::string segment_dir;  // dir/seg_000

  WorkingDir(std::string d, std::string s) : dir(std::move(d)), segment_dir(std::move(s)) {}
  WorkingDir(const WorkingDir&) = delete;
  WorkingDir& operator=(const WorkingDir&) = delete;
  // Removes dir recursively; a failure is ignored.
  ~WorkingDir();
};

// Makes ROOT/.working-<pid>-<next counter>/seg_000 (missing parents too).
// On failure nothing is recorded and the directories made so far stay; the
// next call tries the next counter value. REQUIRES: the caller holds the
// writer lock of `root`.
Result<std::shared_ptr<WorkingDir>> make_working_dir(const std::string& root);

// The pid in a working directory's name, when the name is one.
std::optional<std::uint32_t> working_dir_pid(std::string_view name);

// Removes the working directories in `root` of processes that are gone, and
// the legacy "working" directory; leaves those of this process and of live
// processes (and entries that are not directories) alone. Never fails.
// REQUIRES: the caller holds the writer lock of `root`.
void sweep_dead_working_dirs(const std::string& root);

// A scratch root a graph moved its writes to after its owner closed: a path
// under the temporary base, made by the first writer lock taken there, and
// removed with everything in it when the last holder goes. It keeps the
// scratch root before it alive, so older ones outlive their successors.
struct ScratchRoot {
  std::string path;
  std::shared_ptr<ScratchRoot> previous;

  ScratchRoot(std::string p, std::shared_ptr<ScratchRoot> prev) : path(std::move(p)), previous(std::move(prev)) {}
  ScratchRoot(const ScratchRoot&) = delete;
  ScratchRoot& operator=(const ScratchRoot&) = delete;
  ~ScratchRoot();
};

// A scratch copy path, "tessel_copy_<pid>_<n>" in the temporary directory of
// the process environment, numbered by the scratch copy counter (not the
// working directories'); creates nothing. The first call of the process
// removes the scratch roots that processes which are gone left there.
std::string unique_temp_name();

// Removes the directories "tessel_copy_<pid>_<n>" under `base` whose
// process is gone and which were last modified an hour ago or earlier;
// never this process's, never a link or a file. Never fails.
void sweep_dead_copy_scratch_roots(const std::string& base);

}  // namespace tessel::disk
