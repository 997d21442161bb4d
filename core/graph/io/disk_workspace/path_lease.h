// The path lease: at most one process writes a graph at a time, whatever
// name it reaches the graph by.
//
// The lease is keyed by the graph's canonical path K (lease_key_path: every
// symbolic link, "." and ".." resolved; for a graph not yet written, the
// canonical directory and the name as spelled). Files beside K (names made by
// appending to K's text):
//   "K.lock"        the lock file: created empty (mode 0666 before the umask),
//                   never written or truncated. The lease is an exclusive BSD
//                   flock on an open file description of it, so the kernel
//                   drops it when the holder exits, however it exits; a second
//                   open inside the holding process is refused like any other.
//   "K.lock-owner"  who holds it, UTF-8 lines "key=value\n":
//                     pid=<decimal>
//                     since=<UTC, RFC 3339, whole seconds, "Z">
//                     host=<the holder's host name>
//                     label=<cleaned label>        (only when a label was given)
//                     released=<same time format>  (appended on release)
//                   Written whole right after locking (through a temporary
//                   name and a rename) and never deleted. Only the lock
//                   decides; the owner file may be missing or stale.
// A hard link gives one file two canonical paths, so the holder also locks
// the graph file itself (a regular file at K, when there is one) with the
// same kind of flock: the kernel keys that lock by device and inode, and a
// second writer through another link finds it held. A save replaces the
// file by a rename; the holder moves that lock to the new file afterwards
// (PathLock::follow_replaced_file).
//
// The lock-file names are predictable, so they are opened without following
// symbolic links and must be regular files.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "datatypes/result.h"
#include "platform/file_system.h"

namespace tessel::disk_workspace {

// What a waiting process learned from the owner file.
struct LeaseOwnerRecord {
  std::optional<std::uint32_t> pid;
  std::optional<std::string> since;
  std::optional<std::string> label;
  std::optional<std::string> host;
};

// The path a graph path leads to through the symbolic links of its last
// part, followed whether or not the file at their end exists yet (a durable
// graph with no checkpoint has only its log "<path>-wal"): each link's text,
// read against the link's directory when relative, until a name that is no
// link. The path itself when it is none; at most 40 links are followed.
// Opening a graph reads, logs and saves through this path, so that its file
// and its log are those of the graph the link names, and a save replaces
// that file instead of the link.
std::string graph_path_through_links(const std::string& path);

// The canonical path the lease of `path` is keyed by (see above), the links
// of its last part followed as graph_path_through_links follows them; the
// path as given when not even its directory resolves.
std::string lease_key_path(const std::string& path);

// A held lease. Dropping it releases the lease.
class PathLock {
 public:
  PathLock(std::string key_path, platform::File lock_file, platform::File graph_file);
  PathLock(PathLock&&) noexcept = default;
  PathLock& operator=(PathLock&& other) noexcept;
  ~PathLock() { release(); }

  // The canonical graph path the lease is keyed by, and the names beside it.
  const std::string& key_path() const { return key_path_; }
  std::string lock_path() const { return key_path_ + ".lock"; }
  std::string owner_path() const { return key_path_ + ".lock-owner"; }
  bool held() const { return lock_file_.is_open(); }
  // After a save replaced the graph file: locks the file now at the key path
  // and lets the replaced one go (so its space is freed). Never fails; a file
  // that cannot be locked keeps the earlier lock.
  void follow_replaced_file();
  // Appends "released=" to the owner file and unlocks; never fails.
  // Idempotent. In a process forked from the holder the lock is shared with
  // the holder, so there the descriptors are only closed: the holder keeps
  // its lease.
  void release();

 private:
  std::string key_path_;
  platform::File lock_file_;
  platform::File graph_file_;  // the locked graph file, when one existed
  std::uint32_t holder_pid_ = 0;
};

// The lease is held elsewhere: who holds it and the refusal text.
struct LeaseHeld {
  LeaseOwnerRecord holder;
  std::string message;
};

// The held lease, the holder of a lease held elsewhere, or an I/O failure
// (opening the lock file, or taking the lock for another reason than "held").
using LeaseAcquisition = std::variant<PathLock, LeaseHeld, GraphError>;

// Tries to take the lease on `path`, polling every 50 ms until `timeout`
// (0: one attempt). `label` tells waiters who holds it.
LeaseAcquisition acquire_path_lock(const std::string& path, std::chrono::nanoseconds timeout,
                                   std::optional<std::string> label = std::nullopt);

// Same, for callers that only want a value or an error (path_lock_error).
Result<PathLock> acquire_path_lock_or_error(const std::string& path, std::chrono::nanoseconds timeout,
                                            std::optional<std::string> label = std::nullopt);

void release_path_lock(PathLock& lock);

// A failed acquisition as a GraphError: LeaseHeld becomes WriterLeaseHeld
// (an absent pid is 0, an absent since or label the empty text); an I/O error
// stays an I/O error, except kind "out of memory", which becomes the memory
// limit variant.
GraphError path_lock_error(LeaseHeld held);
GraphError graph_error_from_io(GraphError error);

// The current UTC time as "YYYY-MM-DDTHH:MM:SSZ".
std::string lease_timestamp();

// Control characters (U+0000..U+001F, U+007F..U+009F) become spaces, then
// white space is trimmed at both ends.
std::string clean_lease_label(std::string_view label);

// Parses owner-file text: "key=value" lines, later lines overriding earlier.
LeaseOwnerRecord parse_lease_owner(std::string_view text);

// This machine's host name as the owner file records it ("" when unknown).
std::string lease_host_name();

// The holder as the refusal message names it.
std::string describe_lease_holder(const LeaseOwnerRecord& holder);

}  // namespace tessel::disk_workspace
