/*
 * Names scratch directories after the process that makes them, and later uses the process id in
 * the name to decide which leftovers may be deleted. temp_dir_path joins the base directory with a
 * name built from pid, clock and a process-wide counter, after a one-time sweep of that base. The
 * sweep takes names apart again, so a change to the format in scratch_dir_name needs a matching
 * change in sweep_stale_temp_dirs. ScratchDirRegistry handles the orderly end by deleting its
 * directories in the destructor; the sweep picks up what a killed process left.
 */
#include "platform/spill_dirs.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>

#include <fmt/format.h>

#include "datatypes/utf8_text.h"
#include "platform/file_system.h"
#include "platform/process_probe.h"

namespace tessel::disk_workspace {
namespace {

std::atomic<std::uint64_t> g_name_counter{0};

std::string env_or_empty(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::string(value) : std::string();
}

std::string system_temp_dir() {
  std::string tmpdir = env_or_empty("TMPDIR");
  if (!tmpdir.empty()) return tmpdir;
#if defined(__APPLE__)
  char buf[1024];
  std::size_t n = ::confstr(_CS_DARWIN_USER_TEMP_DIR, buf, sizeof buf);
  // confstr returns the length needed, terminator included, so a result above the buffer size
  // means the text was cut and "/tmp" is used instead.
  if (n > 0 && n <= sizeof buf) return std::string(buf);
#endif
  return "/tmp";
}

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool all_of(std::string_view s, bool (*pred)(char)) {
  // An empty part is no match, which rejects both "tessel_spill__ff" and "tessel_spill_42_".
  if (s.empty()) return false;
  for (char c : s) {
    if (!pred(c)) return false;
  }
  return true;
}

// An absolute path yields "/" as its own first component, so "/x" and "x" differ. ".." is kept as
// plain text and not resolved.
std::vector<std::string_view> components(std::string_view p) {
  std::vector<std::string_view> out;
  if (p.starts_with('/')) out.push_back("/");
  bool first = true;
  while (!p.empty()) {
    auto slash = p.find('/');
    std::string_view part = p.substr(0, slash);
    p = slash == std::string_view::npos ? std::string_view() : p.substr(slash + 1);
    if (part.empty()) continue;
    // A leading "." is kept; "." elsewhere is no component.
    if (part == "." && !(first && out.empty())) continue;
    out.push_back(part);
    first = false;
  }
  return out;
}

}  // namespace

std::string temp_base_dir() {
  std::string own = env_or_empty("TESSEL_TMPDIR");
  if (!own.empty()) return own;
  return system_temp_dir();
}

std::string scratch_dir_name(std::string_view prefix, std::uint32_t pid, std::uint64_t clock_ns,
                             std::uint64_t counter) {
  // The counter's fixed width keeps the two hex numbers from running together: the last 16 digits
  // belong to the counter, whatever the clock's length.
  return fmt::format("{}{}_{:x}{:016x}", prefix, pid, clock_ns, counter);
}

std::string temp_dir_path(std::string_view prefix) {
  static std::once_flag swept;
  // Concurrent first callers wait here until the sweep is done.
  std::call_once(swept, sweep_stale_temp_dirs);
  std::string base = temp_base_dir();
  std::int64_t ns = now_ns();
  std::uint64_t counter = g_name_counter.fetch_add(1);
  return platform::path_join(base,
                             scratch_dir_name(prefix, own_pid(), ns > 0 ? static_cast<std::uint64_t>(ns) : 0, counter));
}

void sweep_stale_temp_dirs() {
  auto& fs = platform::file_system();
  const std::string base = temp_base_dir();
  const std::uint32_t self = own_pid();
  const std::int64_t now = now_ns();
  auto names = fs.list_dir(base);
  if (!names.ok()) return;
  for (const std::string& name : *names) {
    if (!graph_file::is_valid_utf8(name)) continue;
    std::string_view rest = name;
    if (rest.size() >= kPortablePrefix.size() && rest.starts_with(kPortablePrefix)) {
      rest.remove_prefix(kPortablePrefix.size());
    } else if (rest.size() >= kSpillPrefix.size() && rest.starts_with(kSpillPrefix)) {
      rest.remove_prefix(kSpillPrefix.size());
    } else {
      continue;
    }
    auto underscore = rest.find('_');
    if (underscore == std::string_view::npos) continue;
    std::string_view pid_text = rest.substr(0, underscore);
    std::string_view hex_text = rest.substr(underscore + 1);
    if (!all_of(pid_text, [](char c) { return c >= '0' && c <= '9'; })) continue;
    if (!all_of(hex_text,
                [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); })) {
      continue;
    }
    std::uint64_t pid = 0;
    bool overflow = false;
    for (char c : pid_text) {
      pid = pid * 10 + static_cast<std::uint64_t>(c - '0');
      // Tested after each digit, so the 64-bit value cannot wrap however long the digit string is.
      if (pid > UINT32_MAX) {
        overflow = true;
        break;
      }
    }
    // Ids from 2147483648 up would turn negative as a signed 32-bit process id. This process's own
    // directories may still be in use.
    if (overflow || pid == 0 || pid == self || pid >= 0x80000000u) continue;
    std::string path = platform::path_join(base, name);
    // lstat does not follow links, so a symlink with a matching name is not a directory here and
    // stays.
    auto st = fs.lstat(path);
    if (!st.ok() || !st->is_directory) continue;
    // A time in the future keeps the entry; an age of exactly 3600 seconds lets it go on to the
    // probe.
    if (st->mtime_ns > now || now - st->mtime_ns < std::int64_t{3600} * 1'000'000'000) continue;
    if (probe_process(static_cast<std::uint32_t>(pid)) != ProcessProbe::Gone) continue;
    (void)fs.remove_tree(path);
  }
}

bool same_path_components(std::string_view a, std::string_view b) { return components(a) == components(b); }

ScratchDirRegistry::ScratchDirRegistry() : owner_pid_(own_pid()) {}

ScratchDirRegistry::~ScratchDirRegistry() {
  if (owner_pid_ != own_pid()) return;
  for (const std::string& dir : dirs_) (void)platform::file_system().remove_tree(dir);
}

void ScratchDirRegistry::add(const std::string& dir) {
  MutexLock lock(mu_);
  // The spelling listed first stays; a later equal path is dropped.
  for (const std::string& listed : dirs_) {
    if (same_path_components(listed, dir)) return;
  }
  dirs_.push_back(dir);
}

std::vector<std::string> ScratchDirRegistry::dirs() const {
  MutexLock lock(mu_);
  return dirs_;
}

}  // namespace tessel::disk_workspace
