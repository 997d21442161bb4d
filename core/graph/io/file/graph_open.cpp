/*
 * Opens a graph path by reading its fingerprint first and letting that decide between creating an
 * empty graph and loading the stored one. The load branch reads the fingerprint again and gives up
 * if the two differ, so the graph and fingerprint handed back belong together. Callers that are
 * not durable also pass through the log check: before anything is created, but after a load,
 * because the checkpoint it compares against comes from the loaded graph.
 */
#include "graph/io/file/graph_open.h"

#include <fmt/format.h>

#include "graph/io/file/disk_directory.h"
#include "graph/storage/backend/graph_backend.h"
#include "graph/wal/wal_format.h"
#include "graph/wal/wal_reader.h"

namespace tessel::graph_file {

namespace {

GraphError io(IoErrorKind kind, std::string message) {
  return GraphError::file_io(IoError::with_kind(kind, std::move(message)));
}

}  // namespace

Result<void> check_wal_on_open(const std::string& path, std::optional<std::uint64_t> checkpoint_lsn) {
  const std::string log_path = wal::wal_path_for(path);
  auto summary = wal::read_log_summary(log_path);
  if (!summary.ok()) return io(IoErrorKind::Other, summary.message());
  // Without a checkpoint any frame counts as newer. With checkpoint 2, a log ending at 2 passes
  // and one ending at 3 does not; a log without frames passes either way.
  const bool newer = summary->frames > 0 && (!checkpoint_lsn || summary->highest_lsn > *checkpoint_lsn);
  if (!newer) return {};
  return io(IoErrorKind::InvalidData,
            fmt::format("the write-ahead log at '{}' holds commits this checkpoint does not contain, and this open "
                        "attaches no log — it would neither replay them nor keep them, and the first save over this "
                        "path would strand them in front of a newer checkpoint for a later durable open to replay "
                        "back over it. Open the graph through a durable entry point (a durable graph handle, or a "
                        "Session, at level 'full' or 'normal') to replay them first, {}",
                        log_path, "or move the sidecar aside first to deliberately discard those commits."));
}

Result<OpenedGraph> open_graph_path(const std::string& path, std::optional<StorageMode> requested, bool durable) {
  disk_workspace::PathFingerprint before = TESSEL_TRY(disk_workspace::read_current_pointer(path));
  OpenedGraph out;
  if (std::holds_alternative<disk_workspace::FingerprintMissing>(before)) {
    if (!requested) {
      return io(IoErrorKind::NotFound,
                fmt::format("graph path '{}' does not exist and no creation storage mode was provided", path));
    }
    // Runs before create_disk_directory, so a refusal leaves no new directory behind.
    if (!durable) TESSEL_TRY(check_wal_on_open(path, std::nullopt));
    if (*requested == StorageMode::Disk) {
      out.loaded = TESSEL_TRY(create_disk_directory(path));
      // Read again because `before` still says that nothing is there.
      out.fingerprint = TESSEL_TRY(disk_workspace::read_current_pointer(path));
      out.created = true;
      return out;
    }
    DirGraph g = DirGraph::create();
    if (*requested == StorageMode::Mapped) g.backend = storage::GraphBackend::mapped();
    out.loaded.graph = make_cow<DirGraph>(std::move(g));
    out.loaded.scratch = std::make_shared<disk_workspace::ScratchDirRegistry>();
    out.loaded.recorded_mode = *requested;
    out.fingerprint = TESSEL_TRY(disk_workspace::read_current_pointer(path));
    out.created = true;
    return out;
  }

  LoadOptions options = load_options_from_env();
  options.storage_mode = requested;
  out.loaded = TESSEL_TRY(load_graph_file(path, options));
  out.fingerprint = TESSEL_TRY(disk_workspace::read_current_pointer(path));
  // Comes before the log check, so a checkpoint from a replaced file is never weighed against the
  // log.
  if (out.fingerprint != before) {
    return io(IoErrorKind::WouldBlock, fmt::format("graph path {} changed while it was loading", path));
  }
  if (!durable) TESSEL_TRY(check_wal_on_open(path, out.loaded.graph->checkpoint_lsn));
  // Stays empty when no mode was requested or the modes agree.
  if (requested && *requested != out.loaded.recorded_mode) out.converted_from = out.loaded.recorded_mode;
  return out;
}

}  // namespace tessel::graph_file
