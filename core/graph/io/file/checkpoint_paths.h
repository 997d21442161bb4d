// Whether two graph paths name the same graph, and the form of a graph path
// that does not depend on how it was spelled. A save under a new name or a
// backup asks before writing, so that it never treats the graph's own file,
// reached through another path, as a foreign destination.
//
// Sidecars of a graph path P are named by appending to P's text: "P-wal" is
// the write-ahead log, "P.lock" the path lease.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "datatypes/result.h"
#include "platform/file_system.h"

namespace tessel::graph_file {

// What identifies a file (device, inode, size and modification time), read
// with symbolic links followed.
using platform::FileIdentity;

// The identity of the file at `path`; nothing when it does not exist; other
// failures are returned.
Result<std::optional<FileIdentity>> file_identity(const std::string& path);

// The canonical parent (every link resolved) joined with the last component.
// Fails with the "invalid input" error "checkpoint path needs a filename" when
// the path has no final name (empty, a root, ending in ".."); returns nothing
// when the parent cannot be resolved. The file itself need not exist.
Result<std::optional<std::string>> canonical_checkpoint_path(std::string_view path);

// True when the two paths name one graph: the same components, the same
// canonical path, or the same lease file or log file beside them.
Result<bool> same_graph_target(std::string_view a, std::string_view b);

// Which of the graph's own files beside `graph_path` the file a write to
// `destination` would replace: "write-ahead log", "lease lock file", "lease
// owner file" or "temporary file", compared by name (canonical forms) and
// by device and inode (links of any kind); nothing when it is none of them.
// The graph file itself is the callers' to judge (same_graph_target).
Result<std::optional<std::string>> graph_sidecar_role(const std::string& graph_path, const std::string& destination);

// The refusal of a save whose destination is one of the graph's own files
// beside `graph_path` (graph_sidecar_role), as a GraphError::Argument naming
// `method`.
Result<void> check_not_graph_sidecar(const std::string& graph_path, const std::string& destination,
                                     std::string_view method);

// Refuses to write over an existing destination that is not a regular file
// (a directory, a FIFO, a socket, a device): a rename would replace a device
// node or pipe by a graph file. Links are followed. The refusal is a
// GraphError::Argument naming `method`; a missing destination passes.
Result<void> check_regular_destination(const std::string& destination, std::string_view method);

}  // namespace tessel::graph_file
