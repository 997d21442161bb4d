// Online backup: a consistent single graph file of a live graph, written to a
// path of the caller's choice while the graph stays in use. The graph's save
// target, write-ahead log and lease are left alone; the destination is
// refused when it is, or links to, the live graph's own file or one of its
// sidecars (log, lease files, temporary files).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "datatypes/result.h"
#include "graph/dir_graph/dir_graph.h"

namespace tessel::graph_file {

struct BackupReport {
  std::string path;  // as the caller passed it
  std::uint64_t bytes = 0;
  std::uint64_t nodes = 0;
  std::uint64_t relationships = 0;
  std::uint64_t graph_version = 0;
  std::optional<std::uint64_t> lsn;  // last logged commit of a graph with a log
  double lock_hold_ms = 0.0;
  double elapsed_ms = 0.0;
  bool prepared_copy = false;
};

// Refusals are GraphError::Argument with their text: the live graph's own
// file, log, lease files or temporary files (by name or by link), and a
// destination that is not a regular file. I/O failures are file I/O errors. `live_path` is the graph's remembered save
// target, when it has one; `lsn`, for a graph with a log, is recorded as the file's checkpoint.
Result<BackupReport> backup_graph(SharedDirGraph graph, std::optional<std::uint64_t> lsn,
                                  const std::string& destination, const std::optional<std::string>& live_path);

// Refuses a destination that is a symbolic link or a hard link to the live
// path's file.
Result<void> check_link_to_live(const std::string& live_path, const std::string& destination);

// The graph to write: the live graph when it needs no preparation, else a
// private copy stamped and sorted as a save would (second: true).
std::pair<SharedDirGraph, bool> prepare_graph_for_write(const SharedDirGraph& graph);

}  // namespace tessel::graph_file
