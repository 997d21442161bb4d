// The per-user cache of retained agent results on disk.
//
// Layout inside the cache directory (created on first use, never removed):
//
//   (the directory)                       0700, missing parents too
//   lock                                  0600, target of the exclusive advisory lock; never written
//   entries/                              0700, the entry files and nothing else
//   entries/<handle>.json                 0600, one RetainedRecord (retained_record.h)
//   entries/.<handle>.tmp-<pid>           0600, a publication in progress
//
// Nothing in it may grant a permission to group or others, and no path is
// followed through a symbolic link: the cache refuses to work otherwise. An
// entry file comes into being only by renaming a fully written and flushed
// temporary file, so a reader never sees a partial entry. Several processes
// share one cache; everything that lists, reads, removes or publishes entries
// runs under the lock. The cache holds at most 32 entries and 32 MiB of entry
// files; an entry lives 600 seconds. Junk in "entries" (foreign names,
// leftover temporaries, unreadable records) is deleted by the next sweep.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/agent_response/retained_record.h"
#include "cli/main/cli_error.h"

namespace tessel::cli {

inline constexpr std::uint64_t kCacheMaxEntries = 32;
inline constexpr std::uint64_t kCacheMaxBytes = 33554432;  // 32 MiB
inline constexpr std::uint64_t kCacheTtlSeconds = 600;

struct RetainedResultCache {
  std::filesystem::path directory;
  std::uint64_t max_entries = kCacheMaxEntries;
  std::uint64_t max_bytes = kCacheMaxBytes;
  std::uint64_t ttl_seconds = kCacheTtlSeconds;
  std::filesystem::path entries() const { return directory / "entries"; }
};

struct EntryListing {
  std::filesystem::path path;
  std::uint64_t creation_sequence = 0;
  std::uint64_t size = 0;
};

// The open lock file while it carries the exclusive lock; closing releases it.
class CacheLock {
 public:
  CacheLock() = default;
  explicit CacheLock(int fd) : fd_(fd) {}
  CacheLock(CacheLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  CacheLock& operator=(CacheLock&& other) noexcept;
  CacheLock(const CacheLock&) = delete;
  CacheLock& operator=(const CacheLock&) = delete;
  ~CacheLock() { release(); }
  void release();
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// TESSEL_AGENT_CACHE_DIR as given (even empty or relative); else the user's
// cache directory joined with "tessel/agent-responses": on macOS under
// $HOME/Library/Caches, elsewhere under $XDG_CACHE_HOME (when absolute) or
// $HOME/.cache.
CliStatus resolve_cache_dir(std::filesystem::path& out);

// Creates the directory (and missing parents) 0700 when absent; refuses a
// non-directory (a symbolic link included) and one open to group or others.
CliStatus ensure_private_dir(const std::filesystem::path& dir);
// Vets the directory, "entries" and "lock", then blocks until the exclusive
// lock is granted.
CliStatus lock_cache(const std::filesystem::path& dir, CacheLock& out);
// "invalid result handle" unless the text is a handle.
CliStatus validate_handle(std::string_view text);

std::filesystem::path entry_path(const std::filesystem::path& dir, std::string_view handle);
std::filesystem::path temp_entry_path(const std::filesystem::path& dir, std::string_view handle);

// The functions below expect the caller to hold the lock.

// None when no file is there.
CliStatus read_entry(const std::filesystem::path& path, std::optional<RetainedRecord>& out);
// Every readable entry of the "entries" directory, in listing order.
CliStatus list_entries(const std::filesystem::path& entries, std::vector<EntryListing>& out);
// Unlinks a regular file; anything else is refused.
CliStatus remove_entry_file(const std::filesystem::path& path);
// Unlinks a regular file or a symbolic link (never its target).
CliStatus remove_cache_object(const std::filesystem::path& path);
// Evicts the oldest entries (lowest creation sequence) until the incoming
// bytes and count fit the limits.
CliStatus enforce_cache_limits(const RetainedResultCache& cache, std::uint64_t incoming_bytes,
                               std::uint64_t incoming_count);
// Deletes junk and expired entries, then brings the cache within its limits;
// `remaining`, when given, receives the entries left (sorted oldest first),
// which is what a listing under the same lock would find.
CliStatus sweep_cache(const RetainedResultCache& cache, std::uint64_t now_unix_seconds,
                      std::vector<EntryListing>* remaining = nullptr);
// enforce_cache_limits on a listing already taken under the lock; the
// listing is left holding the entries that stay.
CliStatus evict_to_admit(const RetainedResultCache& cache, std::vector<EntryListing>& listed,
                         std::uint64_t incoming_bytes, std::uint64_t incoming_count);
// Writes the bytes to a new temporary file, flushes it to stable storage and
// renames it over the entry path.
CliStatus publish_atomically(const std::filesystem::path& temp, const std::filesystem::path& entry,
                             std::string_view bytes);

// The operating system's error for errno, as a message.
CliError system_error(int error_number);

}  // namespace tessel::cli
