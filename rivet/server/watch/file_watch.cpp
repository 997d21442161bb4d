/*
 * Turns inotify events below a root into debounced batches of changed paths. start_watch opens the
 * descriptors and sets the first watches on the caller's thread, then starts a thread that polls,
 * collects paths and, once events have stopped for the interval, filters the batch through
 * is_watch_ignored and gives what remains to the hook. The directory map is filled before that
 * thread starts and is used by it alone afterwards, so it has no lock. Destroying the handle wakes
 * the thread and joins it before the descriptors close.
 */
#include "rivet/server/watch/file_watch.h"

#include <poll.h>
#include <spdlog/spdlog.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <thread>

namespace tessel::rivet {

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kEvents =
    IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_ATTRIB;

// The lead byte gives the sequence length, and the bytes after it must have the form 10xxxxxx.
// 0xC3 0xA9 passes, as 0xC3 >> 5 is 6 (two bytes); a lone 0xC3 at the end fails because i + n
// exceeds the size.
bool valid_utf8_text(const std::string& text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    const std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > text.size()) return false;
    for (std::size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    }
    i += n;
  }
  return true;
}

}  // namespace

struct WatchHandle::State {
  int inotify_fd = -1;
  int wake_fd = -1;
  std::atomic<bool> stopping{false};
  std::thread thread;
  fs::path root;
  std::map<int, fs::path> directories;  // watch descriptor -> directory (watcher thread only)

  ~State() {
    if (inotify_fd >= 0) ::close(inotify_fd);
    if (wake_fd >= 0) ::close(wake_fd);
  }

  // An inotify watch does not reach into subdirectories, so each real one gets its own; symbolic
  // links are not followed. A directory that cannot be watched is passed over. Adding one already
  // watched returns the same descriptor, which just rewrites its map entry.
  void add_tree(const fs::path& dir) {
    const int wd = ::inotify_add_watch(inotify_fd, dir.c_str(), kEvents);
    if (wd >= 0) directories[wd] = dir;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) {
        const int sub = ::inotify_add_watch(inotify_fd, it->path().c_str(), kEvents);
        if (sub >= 0) directories[sub] = it->path();
      }
    }
  }
};

const WatchIgnores& default_watch_ignores() {
  // The slashes make a fragment match a whole directory name: "/build/" matches "/src/build/a.o"
  // but neither "/src/build" nor "/src/rebuild/a.o".
  static const WatchIgnores ignores{
      {"/.git/", "/target/", "/node_modules/", "/__pycache__/", "/.venv/", "/build/", "/dist/", "/.DS_Store"},
      {"pyc", "pyo", "swp", "swo", "tmp"}};
  return ignores;
}

bool is_watch_ignored(const WatchIgnores& ignores, const fs::path& path) {
  const std::string text = path.string();
  if (valid_utf8_text(text)) {
    for (const std::string& fragment : ignores.path_fragments) {
      if (text.find(fragment) != std::string::npos) return true;
    }
  }
  // The extension is what follows the last dot, compared with case: "a.tar.pyc" gives "pyc", while
  // ".swp" has none because its only dot comes first. This test also runs for paths that failed
  // the UTF-8 check above.
  const std::string name = path.filename().string();
  if (name.empty() || name == "..") return false;
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  const std::string extension = name.substr(dot + 1);
  if (!valid_utf8_text(extension)) return false;
  for (const std::string& ignored : ignores.extensions) {
    if (extension == ignored) return true;
  }
  return false;
}

WatchHandle::WatchHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}
WatchHandle::WatchHandle(WatchHandle&&) noexcept = default;
WatchHandle& WatchHandle::operator=(WatchHandle&&) noexcept = default;

// A moved-from handle has no state and nothing to stop. The flag is set before the write so that
// the thread, woken from a poll that may have no timeout, finds it set. The join also waits for a
// hook call in progress.
WatchHandle::~WatchHandle() {
  if (!state_) return;
  state_->stopping = true;
  const std::uint64_t one = 1;
  (void)!::write(state_->wake_fd, &one, sizeof one);
  if (state_->thread.joinable()) state_->thread.join();
}

MessageOr<WatchHandle> start_watch(const fs::path& root, WatchChangeHook hook,
                                   std::optional<std::chrono::milliseconds> debounce, const WatchIgnores& ignores) {
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return fail_text("--watch path is not a directory: " + root.string());
  const std::chrono::milliseconds interval = debounce.value_or(std::chrono::milliseconds(500));
  auto state = std::make_shared<WatchHandle::State>();
  state->root = root;
  state->inotify_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  state->wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (state->inotify_fd < 0 || state->wake_fd < 0) {
    return fail_text(std::string("failed to construct file-system debouncer: ") + std::strerror(errno));
  }
  // The root is added on its own first because add_tree ignores failures, and an unwatchable root
  // has to be reported.
  if (::inotify_add_watch(state->inotify_fd, root.c_str(), kEvents) < 0) {
    return fail_text("failed to watch " + root.string() + ": " + std::strerror(errno));
  }
  state->add_tree(root);
  // Calling an empty std::function throws, so the thread gets one that does nothing.
  if (!hook) hook = [](const std::vector<fs::path>&) {};
  // A raw pointer is enough for the thread, since the handle joins it before letting go of the
  // state.
  WatchHandle::State* raw = state.get();
  try {
    state->thread = std::thread([raw, hook = std::move(hook), interval, ignores] {
      std::set<fs::path> pending;  // the batch, in path order
      // First-seen order, which is the order the hook receives; the set beside it only rejects
      // duplicates.
      std::vector<fs::path> order;
      auto last_event = std::chrono::steady_clock::now();
      alignas(inotify_event) char buffer[16384];
      while (!raw->stopping) {
        pollfd fds[2] = {{raw->inotify_fd, POLLIN, 0}, {raw->wake_fd, POLLIN, 0}};
        const int timeout = order.empty() ? -1 : static_cast<int>(interval.count());
        const int ready = ::poll(fds, 2, timeout);
        if (raw->stopping) break;
        if (ready < 0) {
          if (errno == EINTR) continue;
          spdlog::warn("watch: error from inotify (error={})", std::strerror(errno));
          break;
        }
        if (fds[0].revents & POLLIN) {
          // The descriptor is non-blocking, so reading goes on until the queue is empty and read
          // fails.
          for (;;) {
            const ssize_t n = ::read(raw->inotify_fd, buffer, sizeof buffer);
            if (n <= 0) break;
            for (char* p = buffer; p < buffer + n;) {
              const auto* event = reinterpret_cast<const inotify_event*>(p);
              p += sizeof(inotify_event) + event->len;
              if (event->mask & IN_Q_OVERFLOW) {
                spdlog::warn("watch: error from inotify (error=event queue overflow)");
                continue;
              }
              const auto dir = raw->directories.find(event->wd);
              if (dir == raw->directories.end()) continue;
              // An event without a name concerns the watched directory itself.
              const fs::path changed = event->len > 0 ? dir->second / event->name : dir->second;
              if ((event->mask & IN_ISDIR) && (event->mask & (IN_CREATE | IN_MOVED_TO))) raw->add_tree(changed);
              if (pending.insert(changed).second) order.push_back(changed);
            }
            last_event = std::chrono::steady_clock::now();
          }
        }
        // With 500 ms, events at 0 and 300 ms give one batch at about 800 ms: each read moves
        // last_event, so a steady stream keeps postponing delivery.
        if (!order.empty() && std::chrono::steady_clock::now() - last_event >= interval) {
          std::vector<fs::path> kept;
          for (const fs::path& path : order) {
            if (!is_watch_ignored(ignores, path)) kept.push_back(path);
          }
          pending.clear();
          order.clear();
          if (kept.empty()) continue;
          spdlog::info("watch: file change debounced (root={}, changed={})", raw->root.string(), kept.size());
          hook(kept);
        }
      }
    });
  } catch (const std::system_error& e) {
    return fail_text(std::string("failed to construct file-system debouncer: ") + e.what());
  }
  spdlog::info("watch: active (root={}, debounce_ms={})", root.string(), interval.count());
  return WatchHandle(std::move(state));
}

MessageOr<std::optional<WatchHandle>> maybe_start_watch(const std::optional<fs::path>& root, WatchChangeHook hook) {
  if (!root) return std::optional<WatchHandle>();
  auto handle = start_watch(*root, std::move(hook), std::nullopt, default_watch_ignores());
  if (!handle.ok()) return fail_text("failed to start file watcher: " + handle.message());
  return std::optional<WatchHandle>(std::move(*handle));
}

}  // namespace tessel::rivet
