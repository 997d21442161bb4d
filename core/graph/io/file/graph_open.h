// Opening a graph path: load what is there, or create an empty graph when
// nothing is, guarding against a save that replaces the path meanwhile and
// against a write-ahead log beside it that holds commits the graph lacks.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "datatypes/result.h"
#include "graph/io/disk_workspace/path_fingerprint.h"
#include "graph/io/file/graph_file_io.h"

namespace tessel::graph_file {

struct OpenedGraph {
  LoadedGraph loaded;
  // The path as read after the load (or creation).
  disk_workspace::PathFingerprint fingerprint;
  bool created = false;
  // Set when the graph was loaded into another storage mode than the one its
  // file records: the recorded mode.
  std::optional<StorageMode> converted_from;
};

// Refuses (kind "invalid data") when the log "<path>-wal" holds commits past
// `checkpoint_lsn` (none: past nothing); a log that cannot be read fails with
// kind "other".
Result<void> check_wal_on_open(const std::string& path, std::optional<std::uint64_t> checkpoint_lsn);

// Loads the graph at `path`, or creates an empty graph of `requested` when
// nothing exists there (no requested mode: "not found"). A requested mode
// other than the recorded one loads the file into that mode. A path whose
// fingerprint changed during the load fails with kind "would block". Unless
// `durable` (the caller deals with the log itself), check_wal_on_open runs
// with the loaded graph's checkpoint.
Result<OpenedGraph> open_graph_path(const std::string& path, std::optional<StorageMode> requested, bool durable);

}  // namespace tessel::graph_file
