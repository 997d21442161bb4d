/*
 * Keeps retained results as private files in a per-user directory, one file per handle under
 * "entries", next to a lock file. A writer is expected to take the lock first, then sweep or make
 * room, and finally publish through a temporary file that is renamed into place. Reading an entry
 * checks file type, permissions, size, format version and that the record names its own file.
 * Listing and sweeping share the directory walk and the reduced decoder, but a listing stops at a
 * bad entry whereas a sweep removes it. Functions report success as an empty status.
 */
#include "cli/agent_response/retained_cache.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "rivet/response_budget/json_measure.h"

namespace tessel::cli {

namespace fs = std::filesystem;

namespace {

// The permission bits of group and others. Mode 0600 gives 0 under this mask and is accepted, 0640
// gives 040 and is refused.
constexpr mode_t kOthersMask = 077;

// Closes a descriptor on every path out.
struct OwnedFd {
  int fd = -1;
  explicit OwnedFd(int f) : fd(f) {}
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd() {
    if (fd >= 0) ::close(fd);
  }
  // Lets the caller see an error reported at close, which the destructor would drop. The
  // descriptor is reset so that the destructor does not close the same number again, which might
  // by then belong to another file.
  int close_now() {
    const int rc = ::close(fd);
    fd = -1;
    return rc;
  }
};

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

CliError shared_with_others(const fs::path& path) {
  return CliError::message(fmt::format("cache path is accessible by another user: {}", path.string()));
}

// mkdir -p with 0700 for every directory it creates.
int make_private_dirs(const fs::path& dir) {
  // Creates the path one component at a time, from the root down. A directory that already exists
  // is accepted with whatever mode it has, so the caller must check the final one itself. Returns
  // 0 or the errno of the step that failed.
  fs::path built;
  for (const auto& part : dir) {
    built /= part;
    if (built == built.root_path()) continue;
    if (::mkdir(built.c_str(), 0700) != 0 && errno != EEXIST) return errno;
  }
  return 0;
}

// The part after the last slash, as a view into the path's own storage, so the path must outlive
// it.
std::string_view display_name(const fs::path& path) {
  const std::string& native = path.native();
  const auto slash = native.rfind('/');
  return slash == std::string::npos ? std::string_view(native) : std::string_view(native).substr(slash + 1);
}

// Walks a directory listing, "." and ".." left out; stops at the first error.
template <class Visit>
CliStatus walk_directory(const fs::path& dir, Visit&& visit) {
  std::unique_ptr<DIR, DirCloser> listing(::opendir(dir.c_str()));
  if (!listing) return system_error(errno);
  while (true) {
    // readdir returns null both at the end and on an error, and it leaves errno alone at the end.
    // Clearing errno first is what tells the two apart.
    errno = 0;
    const dirent* item = ::readdir(listing.get());
    if (item == nullptr) {
      if (errno != 0) return system_error(errno);
      return std::nullopt;
    }
    const std::string_view name(item->d_name);
    if (name == "." || name == "..") continue;
    if (auto failed = visit(dir / item->d_name, name)) return failed;
  }
}

}  // namespace

// Callers pass errno at once or from a saved copy, since any library call in between may change
// it.
CliError system_error(int error_number) { return CliError::message(std::strerror(error_number)); }

// Lets go of the lock held so far before taking over the other one. The source is left without a
// descriptor, so the lock has a single owner.
CacheLock& CacheLock::operator=(CacheLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

// Closing the descriptor is what drops the lock. Calling it again does nothing, because the
// descriptor is then -1.
void CacheLock::release() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Picks the first usable source. The cache's own variable is taken exactly as given, without an
// added subdirectory. XDG_CACHE_HOME, which is not consulted on macOS, counts only when absolute.
// Otherwise a non-empty HOME is used. The directory is neither created nor checked here.
CliStatus resolve_cache_dir(fs::path& out) {
  if (const char* given = std::getenv("TESSEL_AGENT_CACHE_DIR")) {
    out = fs::path(given);
    return std::nullopt;
  }
  const char* home = std::getenv("HOME");
  const bool has_home = home != nullptr && *home != '\0';
#if defined(__APPLE__)
  if (has_home) {
    out = fs::path(home) / "Library/Caches" / "tessel/agent-responses";
    return std::nullopt;
  }
#else
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg != nullptr && fs::path(xdg).is_absolute()) {
    out = fs::path(xdg) / "tessel/agent-responses";
    return std::nullopt;
  }
  if (has_home) {
    out = fs::path(home) / ".cache" / "tessel/agent-responses";
    return std::nullopt;
  }
#endif
  return CliError::message("cannot determine the per-user cache directory");
}

// Uses lstat, so a symbolic link is refused even if it leads to a directory. A directory created
// here is inspected in the same way as an existing one. Wrong permissions are reported and not
// repaired, since others may already have had access.
CliStatus ensure_private_dir(const fs::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) return system_error(errno);
    if (const int failed = make_private_dirs(dir)) return system_error(failed);
    if (::lstat(dir.c_str(), &st) != 0) return system_error(errno);
  }
  if (!S_ISDIR(st.st_mode)) return CliError::message(fmt::format("refusing unsafe cache directory {}", dir.string()));
  if ((st.st_mode & kOthersMask) != 0) return shared_with_others(dir);
  return std::nullopt;
}

// Checks the cache directory before "entries", and both before the lock file inside them is
// touched. The call blocks until no other holder remains, and the caller keeps the lock for as
// long as out lives.
CliStatus lock_cache(const fs::path& dir, CacheLock& out) {
  if (auto failed = ensure_private_dir(dir)) return failed;
  if (auto failed = ensure_private_dir(dir / "entries")) return failed;
  const fs::path lock = dir / "lock";
  struct stat st {};
  if (::lstat(lock.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) return CliError::message(fmt::format("refusing unsafe cache lock {}", lock.string()));
    if ((st.st_mode & kOthersMask) != 0) return shared_with_others(lock);
  }
  // No final link is followed even if one appeared since the inspection.
  const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return system_error(errno);
  // Owns the descriptor from here on, so a failing flock below closes it on return.
  CacheLock held(fd);
  int rc = 0;
  // A signal can interrupt the wait, which is no failure, so the call is repeated.
  do {
    rc = ::flock(fd, LOCK_EX);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // Saved first because building the message may overwrite errno.
    const int error = errno;
    return std::move(system_error(error)).context(fmt::format("lock result cache {}", dir.string()));
  }
  out = std::move(held);
  return std::nullopt;
}

CliStatus validate_handle(std::string_view text) {
  if (!is_valid_handle(text)) return CliError::message("invalid result handle");
  return std::nullopt;
}

// The handle goes into the file name unchecked, so it has to be validated beforehand.
fs::path entry_path(const fs::path& dir, std::string_view handle) {
  return dir / "entries" / (std::string(handle) + std::string(kEntrySuffix));
}

// Lies in the same directory as the final entry, so the rename stays within one file system. The
// process id keeps two processes writing the same handle apart.
fs::path temp_entry_path(const fs::path& dir, std::string_view handle) {
  return dir / "entries" / fmt::format(".{}{}{}", handle, kTempMarker, ::getpid());
}

namespace {

// read_entry with a choice of decoder: the whole record, or only its scalar
// members for listings (the validation is the same).
CliStatus read_entry_with(const fs::path& path, std::optional<RetainedRecord>& out,
                          MessageOr<RetainedRecord> (*decode)(std::string_view)) {
  // Clearing first means a missing file is reported as success with an empty record, which callers
  // must test separately from the status. The record is filled in only after all checks have
  // passed.
  out.reset();
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::nullopt;
    return system_error(errno);
  }
  if (!S_ISREG(st.st_mode)) {
    return CliError::message(fmt::format("refusing non-regular cache entry {}", path.string()));
  }
  if ((st.st_mode & kOthersMask) != 0) return shared_with_others(path);
  // The path may have changed since lstat, so a final link is refused again on opening.
  OwnedFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (file.fd < 0) return system_error(errno);
  // The size is taken from the open descriptor, so it belongs to the file that will be read and
  // not to whatever the path names by now.
  struct stat opened {};
  if (::fstat(file.fd, &opened) != 0) return system_error(errno);
  // No stored record is larger than the whole cache; a bigger file is not read.
  if (static_cast<std::uint64_t>(opened.st_size) > kCacheMaxBytes) {
    return CliError::message("entry is larger than the cache byte limit").context("decode retained result");
  }
  std::string bytes(static_cast<std::size_t>(opened.st_size), '\0');
  std::size_t done = 0;
  // read may deliver less than asked for, so the loop continues where it stopped. If the file ends
  // early, the buffer is cut to what arrived and the decoder judges it.
  while (done < bytes.size()) {
    const ssize_t n = ::read(file.fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return system_error(errno);
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  bytes.resize(done);
  auto decoded = decode(bytes);
  if (!decoded.ok()) return CliError::message(decoded.message()).context("decode retained result");
  RetainedRecord& record = *decoded;
  // The record must carry the handle its file is named after. A file copied or renamed to another
  // handle is thereby rejected, and one handle cannot return the result of another.
  if (record.format_version != 1 || display_name(path) != record.handle + std::string(kEntrySuffix)) {
    return CliError::message(fmt::format("invalid retained-result record {}", path.string()));
  }
  if (auto failed = validate_handle(record.handle)) return failed;
  out = std::move(record);
  return std::nullopt;
}

// Used by listing and sweeping, which need just the sequence number and the creation time, not the
// stored result.
CliStatus read_entry_head(const fs::path& path, std::optional<RetainedRecord>& out) {
  return read_entry_with(path, out, &scan_retained_record);
}

}  // namespace

CliStatus read_entry(const fs::path& path, std::optional<RetainedRecord>& out) {
  return read_entry_with(path, out, &decode_retained_record);
}

// One unreadable entry makes the whole listing fail, and out may then hold the entries found
// before it. Names that are not entry names are passed over.
CliStatus list_entries(const fs::path& entries, std::vector<EntryListing>& out) {
  out.clear();
  return walk_directory(entries, [&](const fs::path& path, std::string_view name) -> CliStatus {
    if (!is_entry_name(name)) return std::nullopt;
    std::optional<RetainedRecord> record;
    if (auto failed = read_entry_head(path, record)) return failed;
    // The file disappeared between the directory read and the inspection, which is not an error
    // for a listing.
    if (!record) return std::nullopt;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return system_error(errno);
    out.push_back(EntryListing{path, record->creation_sequence, static_cast<std::uint64_t>(st.st_size)});
    return std::nullopt;
  });
}

// Refuses anything but a regular file. A file that is already gone is an error here, unlike in
// read_entry.
CliStatus remove_entry_file(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return system_error(errno);
  if (!S_ISREG(st.st_mode)) {
    return CliError::message(fmt::format("refusing to remove non-regular cache entry {}", path.string()));
  }
  if (::unlink(path.c_str()) != 0) return system_error(errno);
  return std::nullopt;
}

// Wider than remove_entry_file, as it also accepts symbolic links. unlink removes the link itself
// and leaves its target alone. Directories and other special files are refused, which ends a sweep
// with an error.
CliStatus remove_cache_object(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return system_error(errno);
  if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
    return CliError::message(fmt::format("refusing unknown cache object {}", path.string()));
  }
  if (::unlink(path.c_str()) != 0) return system_error(errno);
  return std::nullopt;
}

// Deletes the oldest entries, by creation sequence, until the incoming bytes and count fit. With
// max_entries 3, three entries and one incoming, 3 + 1 exceeds 3, so one is deleted and 2 + 1
// fits. Counts and sizes are added with saturation, so huge values stay above the limit instead of
// wrapping round to a small sum.
CliStatus evict_to_admit(const RetainedResultCache& cache, std::vector<EntryListing>& listed,
                         std::uint64_t incoming_bytes, std::uint64_t incoming_count) {
  std::stable_sort(listed.begin(), listed.end(), [](const EntryListing& a, const EntryListing& b) {
    return a.creation_sequence < b.creation_sequence;
  });
  std::uint64_t total = 0;
  for (const auto& item : listed) total = rivet::saturating_add(total, item.size);
  std::size_t first = 0;
  auto over = [&] {
    const std::uint64_t count = rivet::saturating_add(listed.size() - first, incoming_count);
    return count > cache.max_entries || rivet::saturating_add(total, incoming_bytes) > cache.max_bytes;
  };
  CliStatus outcome;
  while (over()) {
    // Nothing is left to delete and the incoming record alone still breaks a limit. By then all
    // listed entries have been removed.
    if (first == listed.size()) {
      outcome = CliError::message("cache limits cannot admit retained result");
      break;
    }
    if (auto failed = remove_entry_file(listed[first].path)) {
      outcome = std::move(failed);
      break;
    }
    // Subtracts no more than is there, so the unsigned total cannot wrap below zero.
    total -= std::min(total, listed[first].size);
    ++first;
  }
  // Runs after a failure too, so the list again matches the files that were not deleted.
  listed.erase(listed.begin(), listed.begin() + static_cast<std::ptrdiff_t>(first));
  return outcome;
}

// Takes a fresh listing for callers that have none from a sweep. Because it lists first, an
// unreadable entry stops it before anything is deleted.
CliStatus enforce_cache_limits(const RetainedResultCache& cache, std::uint64_t incoming_bytes,
                               std::uint64_t incoming_count) {
  std::vector<EntryListing> listed;
  if (auto failed = list_entries(cache.entries(), listed)) return failed;
  return evict_to_admit(cache, listed, incoming_bytes, incoming_count);
}

// Removes foreign objects, unreadable records and expired entries in one walk, then applies the
// size limits to the rest. The caller must hold the cache lock. The remaining list is filled only
// on success and can be handed to evict_to_admit, which saves reading the directory again.
CliStatus sweep_cache(const RetainedResultCache& cache, std::uint64_t now_unix_seconds,
                      std::vector<EntryListing>* remaining) {
  std::vector<EntryListing> kept;
  auto swept = walk_directory(cache.entries(), [&](const fs::path& path, std::string_view name) -> CliStatus {
    if (!is_entry_name(name)) return remove_cache_object(path);
    std::optional<RetainedRecord> record;
    if (read_entry_head(path, record) || !record) return remove_cache_object(path);
    const std::uint64_t created = record->created_at_unix_seconds;
    // A creation time in the future, for instance after the clock was set back, counts as age 0.
    // Plain unsigned subtraction would give a huge age and delete a new entry.
    const std::uint64_t age = created > now_unix_seconds ? 0 : now_unix_seconds - created;
    // The limit itself counts as expired: with a lifetime of 60 an entry aged 60 goes and one aged
    // 59 stays. A lifetime of 0 expires everything.
    if (age >= cache.ttl_seconds) return remove_entry_file(path);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return system_error(errno);
    kept.push_back(EntryListing{path, record->creation_sequence, static_cast<std::uint64_t>(st.st_size)});
    return std::nullopt;
  });
  if (swept) return swept;
  // Under the lock nothing else changes the directory: what the walk kept is
  // what a fresh listing would find.
  if (auto failed = evict_to_admit(cache, kept, 0, 0)) return failed;
  // After eviction the list may be shorter than what the walk kept, so it is handed over only now.
  if (remaining != nullptr) *remaining = std::move(kept);
  return std::nullopt;
}

// Writes the bytes to a new file, forces them to disk and only then gives them the final name. A
// reader of the entry thus finds either the earlier content or the complete new one. O_EXCL makes
// the open fail if the temporary name already exists.
CliStatus publish_atomically(const fs::path& temp, const fs::path& entry, std::string_view bytes) {
  OwnedFd file(::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (file.fd < 0) return system_error(errno);
  std::size_t done = 0;
  // write may accept just part of the data, so the loop resumes at the first unwritten byte. A
  // result of 0 is treated as an error, since repeating it might go on forever.
  while (done < bytes.size()) {
    const ssize_t n = ::write(file.fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return system_error(errno);
    if (n == 0) return CliError::message("failed to write whole buffer");
    done += static_cast<std::size_t>(n);
  }
  // The data must be on disk before the rename, or a crash could leave the final name on an
  // incomplete file. On macOS fsync does not empty the drive's own cache, so F_FULLFSYNC is used
  // there.
  int rc = 0;
  do {
#if defined(__APPLE__)
    rc = ::fcntl(file.fd, F_FULLFSYNC);
#else
    rc = ::fsync(file.fd);
#endif
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return system_error(errno);
  // Closed before the rename, so that an error reported at close still prevents publication.
  if (file.close_now() != 0) return system_error(errno);
  if (std::rename(temp.c_str(), entry.c_str()) != 0) {
    const int error = errno;
    return std::move(system_error(error)).context(fmt::format("atomically publish retained result {}", entry.string()));
  }
  return std::nullopt;
}

}  // namespace tessel::cli
