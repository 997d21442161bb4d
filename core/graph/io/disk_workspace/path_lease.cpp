#include "graph/io/disk_workspace/path_lease.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "datatypes/text_util.h"
#include "datatypes/utf8_text.h"
#include "platform/process_probe.h"
#include "platform/replace_file.h"
#include "platform/temp_files.h"

namespace tessel::disk_workspace {
namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(50);
constexpr auto kOwnerRereadInterval = std::chrono::milliseconds(20);
constexpr int kOwnerReads = 10;
// An owner file is a few short lines; anything larger is not ours.
constexpr std::size_t kOwnerFileLimit = 64 * 1024;

std::atomic<std::uint64_t>& owner_temp_counter() {
  static std::atomic<std::uint64_t> counter{0};
  return counter;
}

bool is_would_block(const GraphError& error) {
  const auto* io = error.as<GraphError::FileIo>();
  return io != nullptr && (io->error.os_code == EWOULDBLOCK || io->error.os_code == EAGAIN);
}

// Written through a temporary name and one rename, so a reader sees the old
// record or the new one, never a half-written file, and a link planted at the
// owner name is replaced rather than followed. Failures are ignored: the lock
// alone decides who holds the lease. Nothing is flushed to the disk: the
// record describes a holder only while it lives, a crash ends the lease with
// the process, and a file a crash left empty or cut reads as no record.
void write_owner_file(const std::string& owner_path, const std::optional<std::string>& label) {
  std::string text = fmt::format("pid={}\nsince={}\n", own_pid(), lease_timestamp());
  if (std::string host = lease_host_name(); !host.empty()) text += fmt::format("host={}\n", host);
  if (label.has_value()) text += fmt::format("label={}\n", clean_lease_label(*label));
  std::string_view piece = text;
  graph_file::ReplaceOptions options;
  options.durable = false;
  options.flush_file = false;
  options.counter = &owner_temp_counter();
  (void)graph_file::replace_file(owner_path, std::span<const std::string_view>(&piece, 1), options);
}

// The owner file as text; a missing, unreadable, oversized, non-regular or
// ill-formed file counts as empty.
std::string read_owner_text(const std::string& owner_path) {
  auto file = graph_file::open_regular_file(owner_path, O_RDONLY);
  if (!file.ok()) return {};
  std::string text;
  char buf[4096];
  for (;;) {
    auto n = platform::file_system().read(file->fd(), buf, sizeof buf);
    if (!n.ok()) return {};
    if (*n == 0) break;
    text.append(buf, *n);
    if (text.size() > kOwnerFileLimit) return {};
  }
  if (!graph_file::is_valid_utf8(text)) return {};
  return text;
}

LeaseOwnerRecord read_holder(const std::string& owner_path) {
  for (int attempt = 1;; ++attempt) {
    LeaseOwnerRecord record = parse_lease_owner(read_owner_text(owner_path));
    if (record.pid.has_value()) return record;
    if (attempt == kOwnerReads) return {};
    std::this_thread::sleep_for(kOwnerRereadInterval);
  }
}

// The lease's lock file beside the graph, created when missing. A folder
// that is not there is named as the reason, not the lock file.
Result<platform::File> open_lock_file(const std::string& lock_path, const std::string& graph_path) {
  Result<platform::File> opened = graph_file::open_regular_file(lock_path, O_RDWR | O_CREAT, 0666);
  if (opened.ok()) return opened;
  GraphError error = std::move(opened).error();
  if (auto* io = std::get_if<GraphError::FileIo>(&error.detail); io && io->error.os_code == ENOENT) {
    const std::string folder = std::filesystem::path(lock_path).parent_path().string();
    if (!folder.empty() && !platform::file_system().lstat(folder).ok()) {
      io->error.message =
          fmt::format("the folder '{}' of '{}' does not exist (os error {})", folder, graph_path, ENOENT);
      return error;
    }
  }
  return platform::io_context(std::move(error), "opening", lock_path);
}

// The graph file at the key path, opened and locked: an empty File when
// there is no regular file there (not written yet, a directory, or a link
// swapped in since the key was resolved); "held" when another holder has
// locked it through another name of the same file.
struct GraphFileLock {
  platform::File file;
  bool held_elsewhere = false;
};

Result<GraphFileLock> lock_graph_file(const std::string& key_path) {
  auto& fs = platform::file_system();
  GraphFileLock out;
  // Only a regular file is opened: a FIFO or a device at the name is never
  // touched (an open can block or have side effects there).
  auto st = fs.lstat(key_path);
  if (!st.ok() || !st->is_regular) return out;
  auto opened = graph_file::open_regular_file(key_path, O_RDONLY);
  if (!opened.ok()) return out;
  auto locked = fs.flock(opened->fd(), LOCK_EX | LOCK_NB);
  if (!locked.ok()) {
    if (is_would_block(locked.error())) {
      out.held_elsewhere = true;
      return out;
    }
    return platform::io_context(std::move(locked).error(), "locking", key_path);
  }
  out.file = std::move(opened).value();
  return out;
}

// The last descriptor of a graph file a save replaced: closing it releases
// the old file's pages and blocks, which takes about as long as writing them
// did, so a short-lived thread of its own closes it and the save returns
// first. The lock on the old file is held until then; no name leads to that
// file any more. The thread holds a raw descriptor and calls nothing of this
// library.
void close_replaced_file(platform::File file) {
  const int last = ::fcntl(file.fd(), F_DUPFD_CLOEXEC, 0);
  (void)file.close();
  if (last < 0) return;  // the close above was the last one
  try {
    std::thread([last] { ::close(last); }).detach();
  } catch (const std::system_error&) {
    ::close(last);
  }
}

// The previous holder's temporary files can go at once when it provably
// died: it held this lease on this machine, no such process exists now, and
// this process holds the lease.
std::optional<std::uint32_t> provably_gone_holder(const LeaseOwnerRecord& previous) {
  if (!previous.pid || *previous.pid == own_pid()) return std::nullopt;
  const std::string host = lease_host_name();
  if (host.empty() || !previous.host || *previous.host != host) return std::nullopt;
  if (probe_process(*previous.pid) != ProcessProbe::Gone) return std::nullopt;
  return previous.pid;
}

}  // namespace

std::string graph_path_through_links(const std::string& path) {
  constexpr int kMaxLinks = 40;
  std::string at = path;
  for (int hop = 0; hop < kMaxLinks; ++hop) {
    if (at.empty() || at.back() == '/') return at;
    auto st = platform::file_system().lstat(at);
    if (!st.ok() || !st->is_symlink) return at;
    // The seam has no way to read a link; the system's call reads it here.
    std::string target(4096, '\0');
    const ssize_t n = ::readlink(at.c_str(), target.data(), target.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) return at;
    target.resize(static_cast<std::size_t>(n));
    if (target.front() != '/') {
      const auto slash = at.find_last_of('/');
      if (slash != std::string::npos) target = platform::path_join(at.substr(0, slash + 1), target);
    }
    at = std::move(target);
  }
  return at;
}

std::string lease_key_path(const std::string& given) {
  auto& fs = platform::file_system();
  const std::string path = graph_path_through_links(given);
  // An existing graph: its real path, every link resolved.
  if (!path.empty() && path.back() != '/') {
    if (auto real = fs.canonical_path(path); real.ok()) return std::move(real).value();
  }
  // Not written yet (or a directory named with a trailing separator): the
  // directory's real path and the name as spelled.
  const auto slash = path.find_last_of('/');
  const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name == "." || name == "..") return path;
  auto real_dir = fs.canonical_path(dir);
  if (!real_dir.ok()) return path;
  if (name.empty()) return *real_dir == "/" ? std::string("/") : *real_dir + "/";
  return platform::path_join(*real_dir, name);
}

PathLock::PathLock(std::string key_path, platform::File lock_file, platform::File graph_file)
    : key_path_(std::move(key_path)),
      lock_file_(std::move(lock_file)),
      graph_file_(std::move(graph_file)),
      holder_pid_(own_pid()) {}

PathLock& PathLock::operator=(PathLock&& other) noexcept {
  if (this != &other) {
    release();
    key_path_ = std::move(other.key_path_);
    lock_file_ = std::move(other.lock_file_);
    graph_file_ = std::move(other.graph_file_);
    holder_pid_ = other.holder_pid_;
  }
  return *this;
}

void PathLock::follow_replaced_file() {
  if (!lock_file_.is_open() || holder_pid_ != own_pid()) return;
  auto& fs = platform::file_system();
  auto now = fs.stat(key_path_);
  if (!now.ok()) return;
  if (graph_file_.is_open()) {
    auto held = fs.fstat(graph_file_.fd());
    if (held.ok() && held->device == now->device && held->inode == now->inode) return;
  }
  auto fresh = lock_graph_file(key_path_);
  if (fresh.ok() && fresh->file.is_open()) close_replaced_file(std::exchange(graph_file_, std::move(fresh->file)));
}

void PathLock::release() {
  if (!lock_file_.is_open()) return;
  auto& fs = platform::file_system();
  if (holder_pid_ != own_pid()) {
    // A forked copy: unlocking would unlock the holder's open file
    // descriptions too. Closing our descriptors leaves its lease alone.
    (void)graph_file_.close();
    (void)lock_file_.close();
    return;
  }
  // Append only to an existing regular file; never create one here.
  if (auto owner = graph_file::open_regular_file(owner_path(), O_WRONLY | O_APPEND); owner.ok()) {
    std::string line = fmt::format("released={}\n", lease_timestamp());
    (void)fs.write_all(owner->fd(), line.data(), line.size());
  }
  if (graph_file_.is_open()) {
    (void)fs.flock(graph_file_.fd(), LOCK_UN);
    (void)graph_file_.close();
  }
  (void)fs.flock(lock_file_.fd(), LOCK_UN);
  (void)lock_file_.close();
}

void release_path_lock(PathLock& lock) { lock.release(); }

LeaseAcquisition acquire_path_lock(const std::string& path, std::chrono::nanoseconds timeout,
                                   std::optional<std::string> label) {
  const std::string key = lease_key_path(path);
  const std::string lock_path = key + ".lock";
  const std::string owner_path = key + ".lock-owner";
  const auto start = std::chrono::steady_clock::now();
  auto& fs = platform::file_system();
  bool held_through_link = false;
  for (;;) {
    auto opened = open_lock_file(lock_path, path);
    if (!opened.ok()) return std::move(opened).error();
    platform::File lock_file = std::move(opened).value();
    auto locked = fs.flock(lock_file.fd(), LOCK_EX | LOCK_NB);
    if (locked.ok()) {
      auto graph_lock = lock_graph_file(key);
      if (!graph_lock.ok()) return std::move(graph_lock).error();
      if (!graph_lock->held_elsewhere) {
        const LeaseOwnerRecord previous = parse_lease_owner(read_owner_text(owner_path));
        write_owner_file(owner_path, label);
        const std::optional<std::uint32_t> gone = provably_gone_holder(previous);
        graph_file::sweep_stale_temp_files(path, gone);
        if (key != path) graph_file::sweep_stale_temp_files(key, gone);
        graph_file::sweep_stale_temp_files(owner_path);
        return PathLock(key, std::move(lock_file), std::move(graph_lock->file));
      }
      // Another name of the same file is leased: not ours to take.
      held_through_link = true;
      (void)fs.flock(lock_file.fd(), LOCK_UN);
    } else if (!is_would_block(locked.error())) {
      return platform::io_context(std::move(locked).error(), "locking", lock_path);
    } else {
      held_through_link = false;
    }
    auto elapsed = std::chrono::steady_clock::now() - start;
    if (elapsed < std::chrono::nanoseconds::zero()) elapsed = std::chrono::nanoseconds::zero();
    if (elapsed >= timeout) break;
    // sleep_for resumes after a signal until the whole interval has passed.
    std::this_thread::sleep_for(kPollInterval);
  }
  LeaseHeld held;
  if (held_through_link) {
    // The holder's owner file lies beside the name it took the lease by,
    // which this name does not tell.
    held.message = fmt::format(
        "{} is open for writing by another process (or an earlier open() in this one) through another name of the same "
        "file (a hard link); only one "
        "process may write a graph at a time, whatever name it uses. The lock is released automatically when that "
        "process exits, even on a crash.",
        path);
    return held;
  }
  held.holder = read_holder(owner_path);
  held.message = fmt::format(
      "{} is open for writing by {}; only one process may write a graph at a time. The lock is released "
      "automatically when that process exits, even on a crash \xe2\x80\x94 deleting {} does not release it.",
      path, describe_lease_holder(held.holder), lock_path);
  return held;
}

Result<PathLock> acquire_path_lock_or_error(const std::string& path, std::chrono::nanoseconds timeout,
                                            std::optional<std::string> label) {
  LeaseAcquisition outcome = acquire_path_lock(path, timeout, std::move(label));
  using Out = Result<PathLock>;
  return std::visit(Overloaded{
                        [](PathLock& lock) -> Out { return std::move(lock); },
                        [](LeaseHeld& held) -> Out { return path_lock_error(std::move(held)); },
                        [](GraphError& error) -> Out { return graph_error_from_io(std::move(error)); },
                    },
                    outcome);
}

GraphError path_lock_error(LeaseHeld held) {
  LeaseHolder holder;
  holder.pid = held.holder.pid.value_or(0);
  holder.since = held.holder.since.value_or(std::string());
  holder.label = held.holder.label.value_or(std::string());
  return GraphError::WriterLeaseHeld{std::move(held.message), std::move(holder)};
}

GraphError graph_error_from_io(GraphError error) {
  if (const auto* io = error.as<GraphError::FileIo>(); io != nullptr && io->error.kind == IoErrorKind::OutOfMemory) {
    return GraphError::LoadMemoryLimit{io->error.message};
  }
  return error;
}

std::string lease_timestamp() {
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                     utc.tm_hour, utc.tm_min, utc.tm_sec);
}

std::string clean_lease_label(std::string_view label) {
  std::string out;
  out.reserve(label.size());
  for (std::size_t i = 0; i < label.size();) {
    char32_t cp = 0;
    std::size_t n = graph_file::decode_utf8(label, i, cp);
    if (n == 0) {
      out.push_back(label[i]);  // keep stray bytes as they are
      ++i;
      continue;
    }
    if (cp <= 0x1f || (cp >= 0x7f && cp <= 0x9f)) {
      out.push_back(' ');
    } else {
      out.append(label.substr(i, n));
    }
    i += n;
  }
  return std::string(graph_file::trim_unicode(out));
}

LeaseOwnerRecord parse_lease_owner(std::string_view text) {
  LeaseOwnerRecord record;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = line.substr(0, eq);
    std::string_view value = graph_file::trim_unicode(line.substr(eq + 1));
    if (key == "pid") {
      std::uint64_t pid = 0;
      if (graph_file::parse_decimal(value, UINT32_MAX, pid)) {
        record.pid = static_cast<std::uint32_t>(pid);
      } else {
        record.pid.reset();
      }
    } else if (key == "since") {
      record.since = std::string(value);
    } else if (key == "label") {
      if (!value.empty()) record.label = std::string(value);
    } else if (key == "host") {
      if (!value.empty()) record.host = std::string(value);
    }
  }
  return record;
}

std::string lease_host_name() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  std::string host(name);
  // One line of the owner file: no control characters, valid UTF-8.
  for (char& c : host)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  if (!graph_file::is_valid_utf8(host)) return {};
  return std::string(graph_file::trim_unicode(host));
}

std::string describe_lease_holder(const LeaseOwnerRecord& h) {
  if (h.pid.has_value()) {
    if (*h.pid == own_pid()) {
      return fmt::format("this same process (pid {}), which has not closed an earlier open() of it", *h.pid);
    }
    if (h.label && h.since) return fmt::format("\"{}\" (pid {}, since {})", *h.label, *h.pid, *h.since);
    if (h.label) return fmt::format("\"{}\" (pid {})", *h.label, *h.pid);
    if (h.since) return fmt::format("pid {} (since {})", *h.pid, *h.since);
    return fmt::format("pid {}", *h.pid);
  }
  if (h.label) return fmt::format("\"{}\"", *h.label);
  return "another process";
}

}  // namespace tessel::disk_workspace
