/*
 * Makes directories and removes whole trees through platform::file_system(). ScratchDir joins the
 * two ends: create() has make_private_dir() pick an unused name under temp_dir() and keeps the
 * path, which the destructor hands to remove_tree(). create_dir_all() accepts a directory that is
 * already there, whereas the private makers need mkdir itself to succeed.
 */
#include "graph/storage/mapped/scratch_dir.h"

#include <cstdlib>
#include <random>

#include "platform/file_system.h"

namespace tessel::storage {

std::string temp_dir() {
  const char* t = std::getenv("TMPDIR");
  if (t != nullptr && *t != '\0') return t;
  return "/tmp";
}

Result<std::string> make_private_dir(std::string_view parent, std::string_view prefix) {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  thread_local std::mt19937_64 rng{std::random_device{}()};
  for (int attempt = 0;; ++attempt) {
    std::string name(prefix);
    // sizeof counts the closing NUL, so one less leaves 62 characters to draw from.
    for (int i = 0; i < 12; ++i) name.push_back(kAlphabet[rng() % (sizeof(kAlphabet) - 1)]);
    std::string path = platform::path_join(parent, name);
    auto made = platform::file_system().mkdir(path, 0700);
    if (made.ok()) return path;
    auto* io = made.error().as<GraphError::FileIo>();
    // Only a name clash earns another draw; other errors return at once, as does the 101st clash
    // (attempt is 100).
    if (io == nullptr || io->error.kind != IoErrorKind::AlreadyExists || attempt >= 100)
      return platform::io_context(std::move(made).error(), "creating the scratch directory", path);
  }
}

Result<void> create_private_dir(const std::string& path) {
  return platform::with_io_context(platform::file_system().mkdir(path, 0700), "creating the scratch directory", path);
}

Result<void> create_dir_all(const std::string& path, unsigned mode) {
  if (path.empty()) return ok();
  auto st = platform::file_system().lstat(path);
  if (st.ok()) {
    if (st->is_directory) return ok();
    return GraphError::file_io(
        IoError::with_kind(IoErrorKind::AlreadyExists, "'" + path + "' exists and is not a directory"));
  }
  std::string parent = platform::parent_dir(path);
  // Parents come first: "a/b/c" makes "a/b" before itself.
  if (parent != path && parent != "." && parent != "/") TESSEL_TRY(create_dir_all(parent, mode));
  auto made = platform::file_system().mkdir(path, static_cast<mode_t>(mode));
  if (!made.ok()) {
    auto* io = made.error().as<GraphError::FileIo>();
    // Another process may have made the directory since the first lstat, so look again before
    // failing.
    if (io != nullptr && io->error.kind == IoErrorKind::AlreadyExists) {
      auto again = platform::file_system().lstat(path);
      if (again.ok() && again->is_directory) return ok();
    }
    return made;
  }
  return ok();
}

void remove_tree(const std::string& path) {
  auto& fs = platform::file_system();
  auto st = fs.lstat(path);
  if (!st.ok()) return;
  // lstat reports a link as itself, so a link to a directory is unlinked here and its target keeps
  // its contents.
  if (!st->is_directory) {
    (void)fs.unlink(path);
    return;
  }
  if (auto names = fs.list_dir(path); names.ok()) {
    for (const auto& n : *names) remove_tree(platform::path_join(path, n));
  }
  (void)fs.rmdir(path);
}

Result<ScratchDir> ScratchDir::create(std::string_view prefix) {
  return ScratchDir(TESSEL_TRY(make_private_dir(temp_dir(), prefix)));
}

ScratchDir::~ScratchDir() {
  // A moved-from owner has an empty path and leaves the tree to the new one.
  if (!path_.empty()) remove_tree(path_);
}

std::string ScratchDir::file(std::string_view name) const { return platform::path_join(path_, name); }

}  // namespace tessel::storage
