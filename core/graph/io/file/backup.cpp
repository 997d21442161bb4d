/*
 * Writes a live graph to a single file at a path the caller names. backup_graph first checks the
 * destination against the live graph's checkpoint, by path, by link and by sidecar name, and then
 * on its own. Only after that does it sweep old temporary files, choose the graph to write and
 * write it. The report is filled from the graph that was written, which may be a prepared copy.
 */
#include "graph/io/file/backup.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "datatypes/utf8_text.h"
#include "graph/io/disk_workspace/path_lease.h"
#include "graph/io/file/checkpoint_paths.h"
#include "graph/io/file/destination_wal.h"
#include "graph/io/file/graph_file_io.h"
#include "graph/storage/backend/graph_backend.h"
#include "platform/file_system.h"
#include "platform/temp_files.h"

namespace tessel::graph_file {

namespace {

// `how` goes between "is" and "the live graph's checkpoint", so it must read as a phrase such as
// "a symlink to".
GraphError refusal_live(const std::string& destination, std::string_view how) {
  return GraphError::argument(fmt::format(
      "backup destination '{}' is {} the live graph's checkpoint; a backup is an independent copy, so choose "
      "another path",
      destination, how));
}

// Strict order rules out duplicates too: 1, 2, 2 fails because 2 < 2 is false. Lists of no or one
// item pass.
template <class List>
bool sorted_unique(const List& list) {
  for (std::size_t i = 1; i < list.size(); ++i)
    if (!(list[i - 1] < list[i])) return false;
  return true;
}

bool index_keys_normalized(const DirGraph& g) {
  return sorted_unique(g.property_index_keys) && sorted_unique(g.range_index_keys) &&
         sorted_unique(g.composite_index_keys) && sorted_unique(g.unique_constraint_keys);
}

double ms_since(std::chrono::steady_clock::time_point start) {
  auto d = std::chrono::steady_clock::now() - start;
  if (d.count() < 0) return 0.0;
  return std::chrono::duration<double, std::milli>(d).count();
}

}  // namespace

Result<void> check_link_to_live(const std::string& live_path, const std::string& destination) {
  auto& fs = platform::file_system();
  bool is_link = false;
  // lstat looks at the link itself, not at what it points to. If it fails, the destination is
  // taken as no link and the identity check below still runs.
  if (auto st = fs.lstat(destination); st.ok() && st->is_symlink) {
    is_link = true;
    // Followed to the name the links end in, so that a link to a checkpoint
    // not written yet is seen too.
    if (disk_workspace::lease_key_path(destination) == disk_workspace::lease_key_path(live_path))
      return refusal_live(destination, "a symlink to");
  }
  auto live = TESSEL_TRY(file_identity(live_path));
  // Without a live file on disk there is nothing a hard link could share.
  if (!live) return {};
  auto dest = TESSEL_TRY(file_identity(destination));
  if (!dest) return {};
  // A symlink can still get this far, for example one that leads to another hard link of the
  // checkpoint: the names differ but the file is the same.
  if (*live == *dest) return refusal_live(destination, is_link ? "a symlink to" : "a hardlink to");
  return {};
}

std::pair<SharedDirGraph, bool> prepare_graph_for_write(const SharedDirGraph& graph) {
  // One list out of order is enough to need a copy; otherwise the same shared graph is handed
  // back.
  if (index_keys_normalized(*graph)) return {graph, false};
  // The copy is made by the first write access; the live graph keeps its
  // lists as they are.
  SharedDirGraph copy = graph;
  stamp_library_version(dir_graph_make_mut(copy));
  return {std::move(copy), true};
}

Result<BackupReport> backup_graph(SharedDirGraph graph, std::optional<std::uint64_t> lsn,
                                  const std::string& destination, const std::optional<std::string>& live_path) {
  // Taken before the checks, so elapsed_ms includes them.
  const auto start = std::chrono::steady_clock::now();
  if (!is_valid_utf8(destination)) {
    return GraphError::argument(fmt::format("backup destination '{}' is not valid UTF-8", utf8_lossy(destination)));
  }
  // A graph with no save target has no checkpoint or sidecars to collide with.
  if (live_path) {
    auto same = same_graph_target(*live_path, destination);
    if (!same.ok()) return std::move(same).error();
    if (*same) {
      return GraphError::argument(fmt::format(
          "backup destination '{}' is the live graph's checkpoint; a backup is an independent copy, so choose "
          "another path",
          destination));
    }
    TESSEL_TRY(check_link_to_live(*live_path, destination));
    auto role = TESSEL_TRY(graph_sidecar_role(*live_path, destination));
    if (role) {
      return GraphError::argument(fmt::format(
          "backup destination '{}' is the live graph's {}; a backup is an independent copy, and writing it there "
          "would destroy that file, so choose another path",
          destination, *role));
    }
  }
  TESSEL_TRY(check_regular_destination(destination, "backup()"));
  TESSEL_TRY(prepare_destination_wal(destination));
  // A disk graph's storage is a directory of generations, not one file:
  // refused once the destination checks have passed.
  if (graph->disk_indexes != nullptr) {
    return GraphError::argument(
        "online backup writes a single .tqz file, which a disk-mode graph cannot be: its storage is a directory "
        "of generations. Save it with save(<directory>) instead, or open a memory or mapped copy to back up.");
  }
  // Comes after the last refusal, so a refused backup sweeps nothing.
  sweep_stale_temp_files(destination);
  // If a copy was made, the live graph is let go on the next line, before the long write; if not,
  // `target` is that same graph and keeps it alive.
  auto [target, prepared] = prepare_graph_for_write(graph);
  graph = SharedDirGraph();  // only the graph being written stays referenced here
  BackupReport report;
  report.bytes = TESSEL_TRY(write_portable_file(*target, destination, true, lsn));
  report.path = destination;
  // Counted on `target`, so the figures describe the graph that was written.
  report.nodes = storage::backend_node_count(target->backend);
  report.relationships = storage::backend_edge_count(target->backend);
  report.graph_version = target->version;
  report.lsn = lsn;
  report.prepared_copy = prepared;
  report.elapsed_ms = ms_since(start);
  return report;
}

}  // namespace tessel::graph_file
