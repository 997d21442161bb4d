/*
 * Reads node properties as text and does the file work behind exports and imports, using POSIX
 * calls directly. A failed call turns its errno into a FileIo error that carries the action and
 * path, except that a path which cannot be examined for listing is reported as not found. Nothing
 * is cached, so each call looks at the graph or the file system afresh.
 */
#include "graph/recipes/graph_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "datatypes/unicode_text.h"
#include "datatypes/value_text.h"
#include "graph/schema/base/graph_key_reader.h"
#include "graph/storage/backend/graph_backend.h"

namespace tessel::recipes {
namespace {

GraphError io_failure(int err, std::string_view action, const std::string& path) {
  return GraphError(GraphError::FileIo{IoError::from_errno(err).with_context(action, path)});
}

}  // namespace

std::vector<std::uint32_t> nodes_of_reserved_type(const DirGraph& g, std::string_view type) {
  return key_reader_of(g).nodes_of_type(type);
}

std::string node_text_property(const DirGraph& g, std::uint32_t node, std::string_view property) {
  // An absent property and a stored null both end as "", so callers cannot tell them apart from an
  // empty string.
  std::optional<Value> v = storage::node_property_by_index(g.backend, node, name_key(property));
  if (!v || v->is_null()) return {};
  if (const std::string* text = v->as_string()) return *text;
  return value_to_text(*v);
}

// An empty name passes, since there is no character to refuse; callers that need a name must check
// that too.
bool is_path_safe_token(std::string_view name) {
  std::size_t pos = 0;
  while (pos < name.size()) {
    // decode_utf8 moves pos past the character it read, which is what ends the loop.
    const char32_t c = decode_utf8(name, pos);
    if (is_unicode_whitespace(c) || c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == U'/' || c == U'\\' || c == U':')
      return false;
  }
  return true;
}

Result<void> make_directories(const std::string& directory) {
  std::string built;
  std::size_t pos = 0;
  // Each round creates one longer prefix: "a/b" gives "a", then "a/b". The <= lets the last part,
  // which has no slash after it, take its turn.
  while (pos <= directory.size()) {
    std::size_t slash = directory.find('/', pos);
    if (slash == std::string::npos) slash = directory.size();
    built = directory.substr(0, slash);
    pos = slash + 1;
    // A leading '/' gives an empty prefix, which mkdir would refuse.
    if (built.empty()) continue;
    if (::mkdir(built.c_str(), 0777) != 0 && errno != EEXIST) return io_failure(errno, "create directory", built);
  }
  // EEXIST is also what mkdir reports when a plain file has the name, so the final path is
  // examined once more. An empty path fails here as well.
  struct stat st {};
  if (::stat(directory.c_str(), &st) != 0) return io_failure(errno, "create directory", directory);
  if (!S_ISDIR(st.st_mode)) return io_failure(ENOTDIR, "create directory", directory);
  return ok();
}

Result<void> write_new_file(const std::string& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return io_failure(errno, "write", path);
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first because close may overwrite errno.
      const int err = errno;
      ::close(fd);
      return io_failure(err, "write", path);
    }
    // write may accept fewer bytes than asked, so the loop goes on from where it stopped.
    done += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only at close.
  if (::close(fd) != 0) return io_failure(errno, "write", path);
  return ok();
}

Result<std::string> read_text_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return io_failure(errno, "read", path);
  std::string out;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return io_failure(err, "read", path);
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

Result<std::vector<std::string>> markdown_files_at(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return GraphError(GraphError::FileNotFound{path});
  // A single file is taken whatever its extension.
  if (!S_ISDIR(st.st_mode)) return std::vector<std::string>{path};
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(path.c_str()), &::closedir);
  if (!dir) return io_failure(errno, "list directory", path);
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string name = entry->d_name;
    if (name.size() <= 3 || !name.ends_with(".md")) continue;
    const std::string full = path + "/" + name;
    struct stat file {};
    // stat follows symbolic links, so a link to a regular file counts. Entries that cannot be
    // examined are skipped without an error.
    if (::stat(full.c_str(), &file) != 0 || !S_ISREG(file.st_mode)) continue;
    names.push_back(name);
  }
  // readdir promises no order; sorting makes the result the same on each run.
  std::sort(names.begin(), names.end());
  std::vector<std::string> out;
  for (const std::string& name : names) out.push_back(path + "/" + name);
  return out;
}

}  // namespace tessel::recipes
