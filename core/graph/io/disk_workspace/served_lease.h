// The lease bookkeeping of a long-running front end (the interactive shell,
// the MCP server) that serves one graph path: take the lease before a write,
// save under it, give it back, and refuse to write over a graph that another
// process replaced since this front end loaded or saved it.
//
// A ServedLease is used by one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "graph/dir_graph/dir_graph.h"
#include "graph/io/disk_workspace/path_fingerprint.h"
#include "graph/io/disk_workspace/path_lease.h"

namespace tessel::disk_workspace {

// Front ends wait this long for the lease before a write or a save.
inline constexpr std::chrono::milliseconds kServedLeaseTimeout{250};

struct ServedLease {
  std::string path;
  std::optional<PathLock> lease;
  std::optional<std::string> label;  // given at every acquisition
  PathFingerprint fingerprint;       // as last loaded or saved through this record
  std::uint64_t saved_version = 0;
  std::uint64_t highest_version = 0;
  std::optional<SharedDirGraph> rollback_snapshot;
  bool snapshots_enabled = false;
  bool pinned = false;  // the lease stays held after a successful save
};

// The graph at the path is no longer the one the front end loaded; the
// caller words the message.
struct LeaseStale {
  std::string path;
};

// An I/O failure, the lease held elsewhere, or a replaced graph.
using ServedLeaseFailure = std::variant<GraphError, LeaseHeld, LeaseStale>;

// True when the lease was taken now, false when it was already held.
using BeginOutcome = std::variant<bool, ServedLeaseFailure>;
BeginOutcome begin_leased_write(ServedLease& record, const SharedDirGraph& graph);

// Restores the rollback snapshot when there is one (its version set one above
// every version the record saw) and gives the lease back. Returns whether a
// snapshot was restored.
bool abandon_leased_write(ServedLease& record, SharedDirGraph& graph);

// Saves the graph to the record's path with a full flush (the caller's save
// entry, `save`), under the lease.
using SaveFn = std::function<Result<void>(const SharedDirGraph& graph, const std::string& path)>;
std::optional<ServedLeaseFailure> save_with_path_lock(ServedLease& record, const SharedDirGraph& graph,
                                                      const SaveFn& save);

// Points the record at another path (after ".save <path>" or a save-as).
void retarget_served_lease(ServedLease& record, std::string path, PathFingerprint fingerprint);

// Stores the lease a front end took when it opened its graph.
void install_served_lease(ServedLease& record, PathLock lease, bool pinned, const SharedDirGraph& graph);

}  // namespace tessel::disk_workspace
