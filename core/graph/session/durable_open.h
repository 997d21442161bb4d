// Opening a durable graph: attaching "<graph path>-wal" to a loaded
// checkpoint.
//
// In order: refuse a graph another durable owner holds; check one node per
// (type, id); read the log and stage every intact frame past the checkpoint;
// report a damaged tail; check the log did not change while it was read;
// replay on a copy; check identities again; open the log for appending
// (cutting a torn tail, quarantining damage with data after it); install the
// replayed graph; record what the append open set aside as graph
// diagnostics; wrap the storage for durable write capture.
//
// At durability "off" only one thing is checked: that the log holds no
// commit the checkpoint lacks, since nothing would replay or keep it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "datatypes/result.h"
#include "graph/dir_graph/dir_graph.h"
#include "graph/session/session.h"
#include "graph/wal/wal_writer.h"

namespace tessel::session {

// How a failed open is raised: Io as an OS error, Runtime for a refused or
// failed replay, Value for a refusal of the caller's request.
enum class OpenFailureKind : std::uint8_t { Io, Runtime, Value };
struct OpenFailure {
  OpenFailureKind kind = OpenFailureKind::Io;
  std::string message;
};

struct AttachedLog {
  wal::WalWriter writer;
  std::uint64_t next_lsn = 1;
};

// Nothing (level "off"), the log to keep, or the failure. On failure the slot
// still holds the loaded graph and every handle opened here is closed.
using DurableOpenOutcome = std::variant<std::monostate, AttachedLog, OpenFailure>;
DurableOpenOutcome open_durable(SharedDirGraph& slot, const std::string& graph_path, Durability level);

// Refuses two live nodes of one primary type whose ids are one number.
std::optional<OpenFailure> check_logical_node_identities(const DirGraph& g);

// The GraphError an open failure becomes for engine callers.
GraphError open_failure_error(OpenFailure failure);

// Loads the graph file at `path` (a new empty graph when there is none) and
// opens a session over it: durable at "full" and "normal", plain at "off".
Result<std::unique_ptr<Session>> open_session(const std::string& path, Durability level);

}  // namespace tessel::session
