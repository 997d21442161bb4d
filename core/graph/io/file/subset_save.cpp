/*
 * Saves an extracted subgraph under the path's writer lease, choosing directory or single file by
 * node count. The lease stays in a local until return, so it covers either write.
 */
#include "graph/io/file/subset_save.h"

#include <chrono>
#include <utility>
#include <variant>

#include "graph/io/disk_workspace/path_lease.h"
#include "graph/io/file/disk_directory.h"
#include "graph/io/file/graph_file_io.h"
#include "graph/storage/backend/graph_backend.h"

namespace tessel::mutation {
namespace {

// Only an I/O error gains the prefix, keeping its kind; others pass through unchanged.
GraphError subset_write_failure(GraphError error) {
  if (const auto* io = error.as<GraphError::FileIo>())
    return GraphError::file_io(
        IoError::with_kind(io->error.kind, "save_subset: write_tqz failed: " + io->error.message));
  return error;
}

}  // namespace

Result<void> write_subset(DirGraph subgraph, const std::string& path, std::uint64_t single_file_limit) {
  auto got = disk_workspace::acquire_path_lock(path, std::chrono::nanoseconds(0));
  if (auto* held = std::get_if<disk_workspace::LeaseHeld>(&got))
    return disk_workspace::path_lock_error(std::move(*held));
  if (auto* err = std::get_if<GraphError>(&got)) return subset_write_failure(std::move(*err));
  // Refers into `got`, which must therefore outlive the write.
  disk_workspace::PathLock& lease = std::get<disk_workspace::PathLock>(got);

  // Strictly greater: at the default limit, 1,000,000 nodes still make one file and 1,000,001 a
  // directory.
  if (storage::backend_node_count(subgraph.backend) > single_file_limit) {
    auto binding = TESSEL_TRY(graph_file::convert_to_disk_directory(subgraph, path));
    graph_file::end_disk_ownership(*binding);
    return {};
  }
  graph_file::stamp_library_version(subgraph);
  auto written = graph_file::write_portable_file(subgraph, path, true);
  if (!written.ok()) return subset_write_failure(std::move(written).error());
  // The rename put a new file at `path`, so the lease is told; failed writes return earlier.
  lease.follow_replaced_file();
  return {};
}

}  // namespace tessel::mutation
