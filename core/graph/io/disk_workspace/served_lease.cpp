/*
 * Guards writes to one graph path with a lease and a fingerprint of what lies on disk. A write
 * starts in begin_leased_write, which takes the lease and then checks the fingerprint; it ends in
 * save_with_path_lock, which writes the graph out, or in abandon_leased_write, which goes back to
 * the snapshot. The functions share no state but the ServedLease passed in, whose highest_version
 * is raised along the way so that a restored graph gets a version not used before.
 */
#include "graph/io/disk_workspace/served_lease.h"

#include <algorithm>

#include "datatypes/text_util.h"

namespace tessel::disk_workspace {
namespace {

void raise_highest(ServedLease& record, const SharedDirGraph& graph) {
  record.highest_version = std::max(record.highest_version, graph->version);
}

void drop_lease(ServedLease& record) {
  if (record.lease) record.lease->release();
  record.lease.reset();
}

// Takes the lease for the record when it holds none.
std::optional<ServedLeaseFailure> ensure_lease(ServedLease& record) {
  if (record.lease) return std::nullopt;
  LeaseAcquisition outcome = acquire_path_lock(record.path, kServedLeaseTimeout, record.label);
  using Out = std::optional<ServedLeaseFailure>;
  return std::visit(Overloaded{
                        [&](PathLock& lock) -> Out {
                          record.lease.emplace(std::move(lock));
                          return std::nullopt;
                        },
                        [](LeaseHeld& held) -> Out { return ServedLeaseFailure(std::move(held)); },
                        [](GraphError& error) -> Out { return ServedLeaseFailure(std::move(error)); },
                    },
                    outcome);
}

}  // namespace

BeginOutcome begin_leased_write(ServedLease& record, const SharedDirGraph& graph) {
  // A lease already held means the check and the snapshot were dealt with earlier. The snapshot is
  // not renewed, so abandoning undoes the whole run of writes, not just the last one.
  if (record.lease) {
    raise_highest(record, graph);
    return false;
  }
  if (auto failure = ensure_lease(record)) return std::move(*failure);
  // Read only once the lease is held; read earlier, the graph could be replaced between the check
  // and the lease.
  auto fresh = read_current_pointer(record.path);
  if (!fresh.ok()) {
    drop_lease(record);
    return ServedLeaseFailure(std::move(fresh).error());
  }
  if (*fresh != record.fingerprint) {
    drop_lease(record);
    return ServedLeaseFailure(LeaseStale{record.path});
  }
  if (record.snapshots_enabled) record.rollback_snapshot = graph;
  raise_highest(record, graph);
  return true;
}

bool abandon_leased_write(ServedLease& record, SharedDirGraph& graph) {
  // Must come before the graph is overwritten, because the writes since the last call may have
  // raised its version.
  raise_highest(record, graph);
  std::optional<SharedDirGraph> snapshot = std::exchange(record.rollback_snapshot, std::nullopt);
  const bool restored = snapshot.has_value();
  if (restored) {
    graph = std::move(*snapshot);
    // With a snapshot at version 3 and writes up to 5, the restored graph gets 6. At the maximum
    // the version stays there instead of wrapping to 0.
    const std::uint64_t v = record.highest_version == UINT64_MAX ? UINT64_MAX : record.highest_version + 1;
    dir_graph_make_mut(graph).set_version(v);
    record.saved_version = v;
    record.highest_version = v;
  }
  drop_lease(record);
  record.pinned = false;
  return restored;
}

std::optional<ServedLeaseFailure> save_with_path_lock(ServedLease& record, const SharedDirGraph& graph,
                                                      const SaveFn& save) {
  if (auto failure = ensure_lease(record)) return failure;
  auto fresh = read_current_pointer(record.path);
  if (!fresh.ok()) return ServedLeaseFailure(std::move(fresh).error());
  if (*fresh != record.fingerprint) {
    // Nothing unsaved and nothing pinned: no reason to keep others out.
    if (graph->version == record.saved_version && !record.pinned) drop_lease(record);
    return ServedLeaseFailure(LeaseStale{record.path});
  }
  // A failed save returns with the lease and the snapshot untouched, so the caller can save again
  // or abandon.
  if (auto saved = save(graph, record.path); !saved.ok()) {
    const auto* io = saved.error().as<GraphError::FileIo>();
    // The bare message is used for a file error, since to_string() already carries a prefix that
    // file_io would add a second time.
    std::string text = io != nullptr ? io->error.message : saved.error().to_string();
    return ServedLeaseFailure(GraphError::file_io(IoError::with_kind(IoErrorKind::Other, std::move(text))));
  }
  // The save itself changed what is on disk. With the old fingerprint the next write would take
  // our own save for a foreign one.
  auto after = read_current_pointer(record.path);
  if (!after.ok()) return ServedLeaseFailure(std::move(after).error());
  record.fingerprint = std::move(after).value();
  record.saved_version = graph->version;
  raise_highest(record, graph);
  record.rollback_snapshot.reset();
  if (!record.pinned) drop_lease(record);
  return std::nullopt;
}

void retarget_served_lease(ServedLease& record, std::string path, PathFingerprint fingerprint) {
  drop_lease(record);
  record.pinned = false;
  record.path = std::move(path);
  record.fingerprint = std::move(fingerprint);
}

void install_served_lease(ServedLease& record, PathLock lease, bool pinned, const SharedDirGraph& graph) {
  drop_lease(record);
  record.lease.emplace(std::move(lease));
  record.pinned = pinned;
  // An older snapshot wins, as it holds the state before the first unsaved write.
  if (record.snapshots_enabled && !record.rollback_snapshot) record.rollback_snapshot = graph;
  raise_highest(record, graph);
}

}  // namespace tessel::disk_workspace
