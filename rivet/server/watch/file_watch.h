// Watching a directory tree: the kernel's change events below a root,
// gathered until the tree has been quiet for the debounce interval, noise
// (version control, build output, caches, editor swap files) dropped, each
// remaining batch logged and handed to the host's hook on the watcher's
// own thread. Watching lasts as long as the handle.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "datatypes/message_or.h"

namespace tessel::rivet {

struct WatchIgnores {
  std::vector<std::string> path_fragments;
  std::vector<std::string> extensions;  // without the dot
};
const WatchIgnores& default_watch_ignores();
bool is_watch_ignored(const WatchIgnores& ignores, const std::filesystem::path& path);

using WatchChangeHook = std::function<void(const std::vector<std::filesystem::path>& changed)>;

class WatchHandle {
 public:
  struct State;
  explicit WatchHandle(std::shared_ptr<State> state);
  WatchHandle(WatchHandle&&) noexcept;
  WatchHandle& operator=(WatchHandle&&) noexcept;
  ~WatchHandle();  // ends the watch and joins its thread

 private:
  std::shared_ptr<State> state_;
};

MessageOr<WatchHandle> start_watch(const std::filesystem::path& root, WatchChangeHook hook,
                                   std::optional<std::chrono::milliseconds> debounce, const WatchIgnores& ignores);
// None without a root; "failed to start file watcher: …" when it cannot start.
MessageOr<std::optional<WatchHandle>> maybe_start_watch(const std::optional<std::filesystem::path>& root,
                                                        WatchChangeHook hook);

}  // namespace tessel::rivet
