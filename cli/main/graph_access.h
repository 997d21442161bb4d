// How the command line gets, runs statements on and stores graphs: the three
// opens (read-only, leased, plain), the leased save, and the two statement
// runners every command goes through.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cli/args/cli_record.h"
#include "cli/main/cli_error.h"
#include "datatypes/result.h"
#include "graph/dir_graph/dir_graph.h"
#include "graph/io/disk_workspace/served_lease.h"
#include "graph/io/file/container_head.h"
#include "graph/io/file/graph_file_io.h"
#include "graph/languages/cypher/executor/pipeline/query_result.h"
#include "graph/languages/cypher/executor/pipeline/streamed_read.h"
#include "graph/languages/cypher/executor/writes/csv_source.h"
#include "graph/languages/cypher/planner/params.h"
#include "platform/spill_dirs.h"

namespace tessel::cli {

// A graph the command holds, with the scratch directories its mapped columns
// live in, the directory binding of a disk-mode graph, and its association
// with a path (the lease held only after a leased open).
struct HeldGraph {
  SharedDirGraph graph;
  std::shared_ptr<disk_workspace::ScratchDirRegistry> scratch;
  std::shared_ptr<graph_file::DiskBinding> disk;
  disk_workspace::ServedLease lease;
};

// The per-statement settings handed to the runners.
struct QueryDefaults {
  std::optional<std::uint64_t> timeout_ms;
  std::optional<std::string> git_sha;
  std::optional<std::string> modified_by;
  std::optional<ValidTimeDefault> valid_time_default;
  std::shared_ptr<std::atomic<bool>> cancel_flag;
  std::optional<std::set<std::string>> write_scope;
  bool parallel = false;
  // None: the engine's default for in-process callers (any local file).
  std::optional<cypher::exec::CsvImportAccess> load_csv_access;
};

// The LOAD CSV grant of agent-facing runs (the agent format, the session):
// refused, or confined to the configured import directory.
cypher::exec::CsvImportAccess agent_csv_access(const std::optional<std::string>& import_dir);

// The creation mode to open `path` with: `create` only while nothing lies
// there, so that a graph already at the path opens in the mode it records
// (a disk-mode directory stays one) instead of being converted.
std::optional<graph_file::StorageMode> creation_mode_for(const std::string& path,
                                                         std::optional<graph_file::StorageMode> create);

// Loads without a lease and never creates; failures under "failed to open {}".
CliStatus open_read_only(const std::string& path, HeldGraph& out);
// Takes the path's lease (waiting up to 30 s), then opens, or creates an empty
// graph of `create` when nothing is there. Failures after the lease under
// "failed to open or create {}".
CliStatus open_leased(const std::string& path, std::optional<graph_file::StorageMode> create, HeldGraph& out);
// No lease, never creates; failures under "failed to open or create {}".
CliStatus open_plain(const std::string& path, HeldGraph& out);
// Saves under the lease; refuses a file that changed since it was loaded.
CliStatus save_leased(HeldGraph& held);
// The save under the lease itself: a graph opened from a disk-mode directory
// saves as a new generation of the lease's path (and reads it from then on),
// any other graph as one graph file.
std::optional<disk_workspace::ServedLeaseFailure> save_held_graph(HeldGraph& held);
// The save failure worded for `path`.
CliError save_failure_error(const disk_workspace::ServedLeaseFailure& failure, const std::string& path);
// Saves the graph to `path` with a full flush.
Result<void> save_graph_file(const SharedDirGraph& graph, const std::string& path);

// Sets the graph's valid-time default when it differs (copy on write).
void apply_valid_time_default(SharedDirGraph& graph, const ValidTimeDefault& value);

// A read: refuses writing clauses; lazy rows come back evaluated.
Result<cypher::exec::QueryResult> run_read_with_defaults(const SharedDirGraph& graph, std::string_view text,
                                                         cypher::ParamMap params, const QueryDefaults& defaults);
// The same read with its rows handed out in order: `begin` gets the columns
// once, then `sink` the rows a piece at a time. A plain MATCH … RETURN of
// properties streams from the match, and any other deferred projection is
// read a piece at a time, so a large result never exists whole. A failure of
// `begin` or `sink` ends the read and is returned.
using ColumnsSink = std::function<CliStatus(const std::vector<std::string>&)>;
using RowsSink = std::function<CliStatus(const std::vector<std::vector<Value>>&)>;
// A scan of one node pattern hands its pieces to `cells` instead, when given.
using CellsSink = std::function<CliStatus(const cypher::exec::CellPiece&)>;
CliStatus stream_read_rows(const SharedDirGraph& graph, std::string_view text, const QueryDefaults& defaults,
                           const ColumnsSink& begin, const RowsSink& sink, const CellsSink& cells = nullptr);
// A statement on the write path, in place on the handle's graph (copied first
// when shared); all-or-nothing. A statement that writes a disk graph takes
// its disk mutation lease before it writes.
Result<cypher::exec::QueryResult> run_write_with_defaults(HeldGraph& held, std::string_view text,
                                                          cypher::ParamMap params, const QueryDefaults& defaults);

// None for no text; else the trimmed non-empty pieces between commas (present
// even when empty).
std::optional<std::set<std::string>> parse_write_scope(const std::optional<std::string>& text);
// None for no text or no non-empty piece; else the pieces in order.
std::optional<std::vector<std::string>> split_list_option(const std::optional<std::string>& text);

}  // namespace tessel::cli
