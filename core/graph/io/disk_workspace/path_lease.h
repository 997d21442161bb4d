// The path lease: at most one process writes a graph path at a time.
//
// Files beside the graph path P (names made by appending to P's text):
//   "P.lock"        the lock file: created empty (mode 0666 before the umask),
//                   never written or truncated. The lease is an exclusive BSD
//                   flock on an open file description of it, so the kernel
//                   drops it when the holder exits, however it exits; a second
//                   open inside the holding process is refused like any other.
//   "P.lock-owner"  who holds it, UTF-8 lines "key=value\n":
//                     pid=<decimal>
//                     since=<UTC, RFC 3339, whole seconds, "Z">
//                     label=<cleaned label>        (only when a label was given)
//                     released=<same time format>  (appended on release)
//                   Written whole right after locking (through a temporary
//                   name and a rename) and never deleted. Only the lock
//                   decides; the owner file may be missing or stale.
//
// Both names are predictable, so they are opened without following symbolic
// links and must be regular files.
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
};

// A held lease. Dropping it releases the lease.
class PathLock {
 public:
  PathLock(std::string owner_path, platform::File lock_file)
      : owner_path_(std::move(owner_path)), lock_file_(std::move(lock_file)) {}
  PathLock(PathLock&&) noexcept = default;
  PathLock& operator=(PathLock&& other) noexcept;
  ~PathLock() { release(); }

  const std::string& owner_path() const { return owner_path_; }
  bool held() const { return lock_file_.is_open(); }
  // Appends "released=" to the owner file and unlocks; never fails. Idempotent.
  void release();

 private:
  std::string owner_path_;
  platform::File lock_file_;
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

// The holder as the refusal message names it.
std::string describe_lease_holder(const LeaseOwnerRecord& holder);

}  // namespace tessel::disk_workspace
