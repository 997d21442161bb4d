// The private build directories of a bulk load, and the sweep of those
// whose process is gone.
#include "graph/io/ntriples/ntriples_load.h"

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>
#include <utility>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>

#include "graph/cdc/cdc_log.h"
#include "graph/dir_graph/index_layers/index_upkeep.h"
#include "graph/dir_graph/index_maintenance.h"
#include "graph/dir_graph/node_write.h"
#include "graph/dir_graph/statement_snapshot.h"
#include "graph/io/file/column_metadata.h"
#include "graph/io/ntriples/bounded_channel.h"
#include "graph/io/ntriples/build_directory.h"
#include "graph/io/ntriples/column_builder.h"
#include "graph/io/ntriples/columnar_state.h"
#include "graph/io/ntriples/entity_lines.h"
#include "graph/io/ntriples/label_journal.h"
#include "graph/io/ntriples/load_phases.h"
#include "graph/io/ntriples/load_stream.h"
#include "graph/io/ntriples/ntriples_input.h"
#include "graph/io/ntriples/property_log.h"
#include "graph/ontology/base/gate_graph.h"
#include "graph/ontology/edge_gate.h"
#include "graph/ontology/node_gate.h"
#include "graph/parallel/query_pool.h"
#include "graph/parallel/usable_processors.h"
#include "graph/storage/backend/backend_iter.h"
#include "graph/storage/backend/backend_write.h"
#include "graph/storage/column_store/column_store.h"
#include "graph/storage/disk/disk_error.h"
#include "graph/storage/disk/disk_pending_edges.h"
#include "graph/storage/disk/disk_storage_files.h"
#include "graph/storage/interner/string_interner.h"
#include "graph/storage/mapped/mmap_vec.h"

namespace tessel::ntriples {

using namespace load_detail;

// The build directory (build_directory.h).
std::string build_directory_base(const std::optional<std::string>& spill_dir) {
  // An empty configured directory counts as none, so the search goes on to the environment instead
  // of building under "/".
  if (spill_dir && !spill_dir->empty()) return *spill_dir;
  const char* base = std::getenv("TESSEL_TMPDIR");
  // A variable set to the empty string is treated like an unset one: with TESSEL_TMPDIR="" and
  // TMPDIR="/var/tmp" the result is "/var/tmp".
  if (base == nullptr || *base == '\0') base = std::getenv("TMPDIR");
  if (base == nullptr || *base == '\0') base = "/tmp";
  return base;
}

MessageOr<BuildDirectory> BuildDirectory::create(const std::string& base, std::string_view what) {
  // mkdtemp needs the six X's at the very end and overwrites them in place, so afterwards the
  // pattern holds the real path.
  std::string pattern = base + "/" + std::string(kBuildDirPrefix) + "XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) return fail_text(fmt::format("{}: {}", what, std::strerror(errno)));
  BuildDirectory d;
  // The path is set before the lock file is opened, so that a failure below destroys d and takes
  // the new directory with it.
  d.path_ = std::move(pattern);
  // O_CLOEXEC matters for the lock: an flock lives as long as any descriptor of its open file, so
  // a child that inherited it across exec would keep the directory looking alive.
  d.lock_fd_ = ::open(d.file(kOwnerLockFile).c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (d.lock_fd_ < 0 || ::flock(d.lock_fd_, LOCK_EX | LOCK_NB) != 0)
    return fail_text(fmt::format("{}: {}", what, std::strerror(errno)));
  return d;
}

// The source is left with an empty path and -1, so its destructor neither removes the directory
// nor closes the lock.
BuildDirectory::BuildDirectory(BuildDirectory&& other) noexcept
    : path_(std::exchange(other.path_, {})), lock_fd_(std::exchange(other.lock_fd_, -1)) {}

BuildDirectory::~BuildDirectory() {
  // The directory goes first and the lock last, so a sweep cannot take the lock while the removal
  // is still running.
  if (!path_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

void sweep_dead_build_directories(const std::string& base) {
  DIR* dir = ::opendir(base.c_str());
  if (dir == nullptr) return;
  const uid_t me = ::getuid();
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name(entry->d_name);
    if (!name.starts_with(kBuildDirPrefix)) continue;
    const std::string path = base + "/" + std::string(name);
    struct stat st {};
    // lstat does not follow links, so a link bearing the prefix fails the directory test and is
    // left alone.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != me) continue;
    const std::string lock = path + "/" + std::string(kOwnerLockFile);
    // Opened without O_CREAT: a directory that has no owner lock file is skipped, not claimed.
    const int fd = ::open(lock.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    // The kernel drops an flock when its holder dies, so getting it means that no load is running
    // here. LOCK_NB makes a live load a skip rather than a wait, and a load in this same process
    // conflicts too, since this open is separate from its own.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
    ::close(fd);
  }
  ::closedir(dir);
}

}  // namespace tessel::ntriples
