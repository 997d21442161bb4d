/*
 * Makes per-process directories, reads the maker's pid back out of their names, and removes those
 * whose maker is gone. In the normal case the destructor of a WorkingDir or ScratchRoot deletes
 * its tree once the last shared holder lets go. The two sweeps deal with what a process left when
 * it ended without running those destructors: they list a base directory, parse each name
 * strictly, probe the pid and delete on a definite Gone. Sweeps are best effort, so a failed
 * listing, stat or removal is not reported.
 */
#include "graph/storage/disk/working_dir.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <mutex>

#include <fmt/format.h>

#include "graph/storage/mapped/scratch_dir.h"
#include "graph/storage/mapped/spill_columns.h"
#include "platform/file_system.h"
#include "platform/process_probe.h"
#include "platform/spill_dirs.h"

namespace tessel::disk {
namespace {

using platform::file_system;
using platform::path_join;

std::atomic<std::uint64_t> g_counter{1};

}  // namespace

// Relaxed order is enough: fetch_add alone keeps the values distinct, and no other memory is
// published through the counter.
std::uint64_t next_workspace_counter() { return g_counter.fetch_add(1, std::memory_order_relaxed); }

WorkingDir::~WorkingDir() {
  if (!dir.empty()) (void)file_system().remove_tree(dir);
}

Result<std::shared_ptr<WorkingDir>> make_working_dir(const std::string& root) {
  const std::string dir =
      path_join(root, fmt::format("{}{}-{}", kWorkingDirPrefix, disk_workspace::own_pid(), next_workspace_counter()));
  const std::string segment = path_join(dir, "seg_000");
  TESSEL_TRY(platform::with_io_context(storage::create_dir_all(segment, 0777), "creating", segment));
  return std::make_shared<WorkingDir>(dir, segment);
}

std::optional<std::uint32_t> working_dir_pid(std::string_view name) {
  if (!name.starts_with(kWorkingDirPrefix)) return std::nullopt;
  name.remove_prefix(kWorkingDirPrefix.size());
  const std::size_t dash = name.find('-');
  // After the prefix, "12-7" has its dash at 2 and passes; "-5", "12" and "12-" are refused here.
  if (dash == 0 || dash == std::string_view::npos || dash + 1 == name.size()) return std::nullopt;
  for (char c : name)
    if (c != '-' && (c < '0' || c > '9')) return std::nullopt;
  // The digit loop lets dashes through, so "12-1-2" gets as far as this test.
  if (name.find('-', dash + 1) != std::string_view::npos) return std::nullopt;
  std::uint32_t pid = 0;
  auto [end, ec] = std::from_chars(name.data(), name.data() + dash, pid);
  // The text is known to be digits, so what can still fail is a pid too large for 32 bits, such as
  // 99999999999.
  if (ec != std::errc() || end != name.data() + dash) return std::nullopt;
  return pid;
}

void sweep_dead_working_dirs(const std::string& root) {
  auto names = file_system().list_dir(root);
  if (!names.ok()) return;
  const std::uint32_t self = disk_workspace::own_pid();
  for (const std::string& name : *names) {
    // The legacy name carries no pid to probe, so the caller's writer lock is what makes its
    // removal possible.
    bool dead = name == kLegacyWorkingDir;
    if (!dead) {
      const std::optional<std::uint32_t> pid = working_dir_pid(name);
      dead = pid && *pid != self && disk_workspace::probe_process(*pid) == disk_workspace::ProcessProbe::Gone;
    }
    if (!dead) continue;
    const std::string path = path_join(root, name);
    // lstat does not follow links, so a symbolic link with a matching name is not seen as a
    // directory and stays.
    auto st = file_system().lstat(path);
    if (st.ok() && st->is_directory) (void)file_system().remove_tree(path);
  }
}

ScratchRoot::~ScratchRoot() {
  // This runs before the member previous is released, so a chain of roots is removed newest first.
  if (!path.empty()) (void)file_system().remove_tree(path);
}

std::string unique_temp_name() {
  static std::once_flag swept;
  // Threads that arrive during the first call wait here until the sweep has ended.
  std::call_once(swept, [] { sweep_dead_copy_scratch_roots(storage::temp_dir()); });
  return storage::unique_temp_name({}).path;
}

void sweep_dead_copy_scratch_roots(const std::string& base) {
  auto names = file_system().list_dir(base);
  if (!names.ok()) return;
  const std::uint32_t self = disk_workspace::own_pid();
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  constexpr std::int64_t kHour = std::int64_t{3600} * 1'000'000'000;
  for (const std::string& name : *names) {
    std::string_view rest = name;
    if (!rest.starts_with(kCopyScratchPrefix)) continue;
    rest.remove_prefix(kCopyScratchPrefix.size());
    const std::size_t underscore = rest.find('_');
    if (underscore == 0 || underscore == std::string_view::npos || underscore + 1 == rest.size()) continue;
    const std::string_view pid_text = rest.substr(0, underscore), counter_text = rest.substr(underscore + 1);
    auto digits = [](std::string_view t) {
      return std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    if (!digits(pid_text) || !digits(counter_text)) continue;
    std::uint32_t pid = 0;
    auto [end, ec] = std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid);
    if (ec != std::errc() || end != pid_text.data() + pid_text.size() || pid == self) continue;
    const std::string path = path_join(base, name);
    auto st = file_system().lstat(path);
    // Exactly 3600 seconds counts as old enough; a modification time in the future leaves the
    // directory alone.
    if (!st.ok() || !st->is_directory || st->mtime_ns > now || now - st->mtime_ns < kHour) continue;
    if (disk_workspace::probe_process(pid) != disk_workspace::ProcessProbe::Gone) continue;
    (void)file_system().remove_tree(path);
  }
}

}  // namespace tessel::disk
