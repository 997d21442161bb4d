#include "platform/temp_files.h"

#include <fcntl.h>
#include <sys/file.h>

#include <ctime>

#include <fmt/format.h>

#include "datatypes/utf8_text.h"
#include "platform/file_system.h"
#include "platform/process_probe.h"

namespace tessel::graph_file {

PathParts split_target_path(std::string_view path) {
  std::string_view trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
  PathParts parts;
  auto slash = trimmed.find_last_of('/');
  std::string_view last = slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1);
  if (slash != std::string_view::npos) parts.dir = std::string(slash == 0 ? "/" : trimmed.substr(0, slash));
  if (last.empty() || last == "." || last == "..") {
    // No final name: the temporary file goes into the path itself as a directory.
    if (!trimmed.empty()) parts.dir = std::string(trimmed);
    parts.name = "graph.tqz";
  } else {
    parts.name = utf8_lossy(last);
  }
  return parts;
}

std::string temp_file_prefix(std::string_view path) { return split_target_path(path).name + ".tmp."; }

std::string temp_file_path(std::string_view path, std::uint64_t counter) {
  PathParts parts = split_target_path(path);
  std::string name = fmt::format("{}.tmp.{}.{}", parts.name, disk_workspace::own_pid(), counter);
  return parts.dir.empty() ? name : platform::path_join(parts.dir, name);
}

std::atomic<std::uint64_t>& graph_write_counter() {
  static std::atomic<std::uint64_t> counter{0};
  return counter;
}

bool parse_decimal(std::string_view text, std::uint64_t max, std::uint64_t& out) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (value > (max - digit) / 10) return false;
    value = value * 10 + digit;
  }
  out = value;
  return true;
}

namespace {

// Whether no process writes the temporary file at `path` any more: a writer
// holds an exclusive flock on its temporary file from creation until the
// rename that moves it into place, and the kernel drops that lock however
// the writer ends. False when the lock is held or cannot be tried.
bool temp_file_abandoned(const std::string& path) {
  auto& fs = platform::file_system();
  auto opened = platform::File::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (!opened.ok()) return false;
  auto st = fs.fstat(opened->fd());
  if (!st.ok() || !st->is_regular) return false;
  return fs.flock(opened->fd(), LOCK_EX | LOCK_NB).ok();  // dropped again as the file closes
}

}  // namespace

void sweep_stale_temp_files(std::string_view path, std::optional<std::uint32_t> gone_writer) {
  auto& fs = platform::file_system();
  PathParts parts = split_target_path(path);
  std::string dir = parts.dir.empty() ? "." : parts.dir;
  std::string prefix = parts.name + ".tmp.";
  auto names = fs.list_dir(dir);
  if (!names.ok()) return;
  const std::uint32_t self = disk_workspace::own_pid();
  for (const std::string& name : *names) {
    if (!name.starts_with(prefix) || !is_valid_utf8(name)) continue;
    std::string_view rest = std::string_view(name).substr(prefix.size());
    auto dot = rest.find('.');
    if (dot == std::string_view::npos) continue;
    std::uint64_t pid = 0, counter = 0;
    if (!parse_decimal(rest.substr(0, dot), UINT32_MAX, pid)) continue;
    if (!parse_decimal(rest.substr(dot + 1), UINT64_MAX, counter)) continue;
    if (pid == 0 || pid == self) continue;
    std::string entry = platform::path_join(dir, name);
    const auto probe = disk_workspace::probe_process(static_cast<std::uint32_t>(pid));
    switch (probe) {
      case disk_workspace::ProcessProbe::Alive:
      case disk_workspace::ProcessProbe::NotPermitted: continue;
      case disk_workspace::ProcessProbe::Gone:
      case disk_workspace::ProcessProbe::Unknown: {
        // Process ids are reused: a file is only taken for a dead writer's once
        // it has also aged (an hour when the process is gone, a day when the
        // probe could not tell).
        auto st = fs.lstat(entry);
        if (!st.ok() || !st->is_regular) continue;
        if (probe == disk_workspace::ProcessProbe::Gone && gone_writer == pid) break;
        // A writer that is gone and holds no lock on its file any more
        // provably left it behind (a process killed while saving or
        // backing up): it goes at once.
        if (probe == disk_workspace::ProcessProbe::Gone && temp_file_abandoned(entry)) break;
        const std::int64_t min_age_s = probe == disk_workspace::ProcessProbe::Gone ? 3600 : 86400;
        std::int64_t now_ns = static_cast<std::int64_t>(std::time(nullptr)) * 1'000'000'000;
        if (now_ns - st->mtime_ns <= min_age_s * 1'000'000'000) continue;
        break;
      }
    }
    (void)fs.unlink(entry);
  }
}

}  // namespace tessel::graph_file
