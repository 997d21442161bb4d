/*
 * Joins a loaded graph with its write-ahead log and builds a session over both. open_session loads
 * or creates the graph and passes it as a slot to open_durable, whose outcome decides whether the
 * session gets a log writer. Recovery works in stages: frames are collected while reading,
 * replayed into a separate graph, and put into the slot only after the log is open for appending.
 * Each failure therefore returns while the slot still holds the graph it came with.
 */
#include "graph/session/durable_open.h"

#include <fcntl.h>

#include <cstdio>
#include <utility>

#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>

#include "datatypes/value_format.h"
#include "graph/dir_graph/column_consolidation.h"
#include "graph/dir_graph/index_layers/index_build.h"
#include "graph/dir_graph/index_maintenance.h"
#include "graph/io/disk_workspace/path_lease.h"
#include "graph/io/file/graph_file_io.h"
#include "graph/mutation/wal_replay/install.h"
#include "graph/mutation/wal_replay/plan.h"
#include "graph/storage/backend/backend_iter.h"
#include "graph/storage/recording/capture_state.h"
#include "graph/wal/commit_encoder.h"
#include "graph/wal/wal_open.h"
#include "graph/wal/wal_reader.h"

namespace tessel::session {
namespace {

OpenFailure io_failure(std::string message) { return OpenFailure{OpenFailureKind::Io, std::move(message)}; }

std::string read_failure(const std::string& log_path, const GraphError& error) {
  return fmt::format("failed to read the write-ahead log at '{}': {}", log_path, wal::error_message(error));
}

DurableOpenOutcome open_off(const DirGraph& g, const std::string& log_path) {
  auto summary = wal::read_log_summary(log_path);
  if (!summary.ok()) return io_failure(summary.message());
  // Commits up to the checkpoint's number are already in the graph: a log ending at 7 over
  // checkpoint 7 opens, one ending at 8 is refused.
  if (summary->frames > 0 && summary->highest_lsn > g.checkpoint_lsn) {
    return OpenFailure{
        OpenFailureKind::Value,
        fmt::format("the write-ahead log at '{}' holds commits this checkpoint does not contain, and durability level "
                    "'off' would neither replay them nor keep them \u2014 the next checkpoint would truncate the log "
                    "and the commits would be gone. Open with level 'full' or 'normal' to replay and continue the "
                    "log, {}",
                    log_path, "or move the sidecar aside first to deliberately discard those commits.")};
  }
  // The empty alternative tells open_session to build a session without a writer.
  return std::monostate{};
}

}  // namespace

// One pass over the nodes, with a set of the keys met so far. open_durable runs it on the loaded
// graph and again on the replayed one, because replay may add nodes or change them.
std::optional<OpenFailure> check_logical_node_identities(const DirGraph& g) {
  absl::flat_hash_set<replay::NodeKey> seen;
  auto it = storage::iter_node_indices(g.backend);
  while (auto n = it.next()) {
    auto type = storage::backend_node_type(g.backend, *n);
    auto id = storage::backend_node_id(g.backend, *n);
    // A node without a type or with a missing or null id has no logical identity, so such nodes
    // cannot clash.
    if (!type || !id || id->tag() == ValueTag::Null) continue;
    auto name = interned_name_owned(*g.interner, *type);
    if (!name.ok()) return OpenFailure{OpenFailureKind::Runtime, name.error().to_string()};
    // The key brings numeric spellings together: Int64 7 and Float64 7.0 in one type make the same
    // key, while the string "7" makes another.
    replay::NodeKey key = replay::node_key_of(name.value(), *id);
    if (!seen.insert(key).second) {
      return OpenFailure{
          OpenFailureKind::Value,
          fmt::format("duplicate logical node identity in type '{}' with id {:?}; durability requires one node per "
                      "(primary type, id), counting every numeric spelling of an id as one. Open non-durably and "
                      "assign distinct identities or remove duplicates before enabling durability",
                      name.value(), key.id)};
    }
  }
  return std::nullopt;
}

DurableOpenOutcome open_durable(SharedDirGraph& slot, const std::string& graph_path, Durability level) {
  const std::string log_path = wal::wal_path_for(graph_path);
  if (level == Durability::Off) return open_off(*slot, log_path);

  // The mark sits on the graph in memory and is set at the end of a successful durable open. A
  // snapshot taken from a live durable session carries it too, so passing that snapshot here is
  // refused.
  if (const storage::CaptureState* state = slot->backend.recording(); state != nullptr && state->durable_capture) {
    return OpenFailure{
        OpenFailureKind::Value,
        "this graph is already wrapped for durable capture, which means another durable owner (a durable graph "
        "handle, or a Session) holds it. Two owners over one write-ahead log interleave their log-sequence numbers "
        "and each checkpoint invalidates the other's replay gate, so the second open is refused. Take a non-durable "
        "snapshot for reads, or hand ownership over instead of duplicating it."};
  }
  if (auto dup = check_logical_node_identities(*slot)) return *dup;

  replay::ReplayState state = replay::new_replay_state(slot->checkpoint_lsn);

  // Recovery read: stage every intact frame, classify where reading stopped.
  std::optional<wal::RecoveredScan> recovered;
  // Without O_CREAT a missing log stays missing and shows up as NotFound, the one error that lets
  // the open go on. Treating another error, such as denied access, as "no log" would serve a graph
  // without its logged commits.
  auto opened = platform::File::open(log_path, O_RDONLY | O_CLOEXEC, 0666);
  if (!opened.ok() && wal::error_kind(opened.error()) != IoErrorKind::NotFound) {
    return io_failure(read_failure(log_path, opened.error()));
  }
  if (opened.ok()) {
    platform::File file = std::move(opened).value();
    // The size and modification time are taken before the scan. The size bounds what the scan
    // reads, and both are compared again afterwards.
    auto seen = wal::file_identity(file.fd());
    if (!seen.ok()) return io_failure(read_failure(log_path, seen.error()));
    // An empty or cut header is no log to continue: the open fails before
    // anything rewrites the file.
    if (auto header = wal::check_whole_header(file.fd()); !header.ok()) {
      return io_failure(read_failure(log_path, header.error()));
    }
    wal::BufferedLogReader reader(file.fd());
    auto scan =
        wal::scan_log(reader, seen->size, [&](wal::WalFrame&& frame) { replay::stage_wal_frame(state, frame); });
    if (!scan.ok()) return io_failure(read_failure(log_path, scan.error()));
    // Damage that ends the scan early arrives as a warning, not an error: the frames before it are
    // still replayed.
    if (scan->warning) std::fprintf(stderr, "%s\n", scan->warning->c_str());
    // A writer that appended or rewrote the log while it was read would leave
    // frames the replay never saw.
    auto now = wal::file_identity(file.fd());
    if (!now.ok()) return io_failure(read_failure(log_path, now.error()));
    if (now->size != seen->size || now->mtime_ns != seen->mtime_ns) {
      return io_failure(read_failure(
          log_path, wal::wal_io_error(IoErrorKind::InvalidData,
                                      "WAL identity or contents changed after recovery; refusing to append")));
    }
    // The scan result, the identity and the open file travel together, so the append open can go
    // on from the very file that was read.
    recovered.emplace(wal::AfterRecovery{std::move(scan).value(), seen.value(), std::move(file)});
  }

  auto replayed = replay::replay_staged_frames(slot, state);
  if (!replayed.ok()) return OpenFailure{OpenFailureKind::Runtime, replayed.message()};
  // Empty when the replay made no new graph; the slot then keeps the loaded one.
  std::optional<SharedDirGraph> new_graph = std::move(replayed->graph);
  if (new_graph) {
    if (auto dup = check_logical_node_identities(**new_graph)) return *dup;
    // Replayed writes can leave a column Mixed whose values are all of one
    // type: such stores are rebuilt with narrow columns.
    auto narrowed = narrow_mixed_column_stores(dir_graph_make_mut(*new_graph));
    if (!narrowed.ok()) return OpenFailure{OpenFailureKind::Runtime, narrowed.error().to_string()};
  }

  // This step may cut or set aside part of the log, so it waits until replay and both identity
  // checks have passed. CreateNew stands for the case where no log was found above.
  auto writer = wal::open_log_for_append(log_path, level == Durability::Normal,
                                         recovered ? std::move(*recovered) : wal::RecoveredScan{wal::CreateNew{}});
  if (!writer.ok()) {
    return io_failure(
        fmt::format("failed to open the write-ahead log at '{}': {}", log_path, wal::error_message(writer.error())));
  }
  // Numbering goes on from the highest number replay reports: 4 gives 5 for the next commit, and a
  // new graph with no log gives 1.
  AttachedLog attached{std::move(writer).value(), replayed->highest_lsn + 1};
  if (replayed->highest_lsn > 0) wal::note_logged_lsn(attached.writer, replayed->highest_lsn);

  // From here on nothing can fail.
  if (new_graph) slot = std::move(*new_graph);
  // Taken after the swap, so the index work, the version and the diagnostics below land on the
  // graph that will be served.
  DirGraph& g = dir_graph_make_mut(slot);
  (void)run_pending_index_work(g);
  g.bump_version();
  // Diagnostics travel with the graph, so a caller can learn of the set-aside bytes and the path
  // of their copy without reading stderr.
  if (const auto& q = attached.writer.quarantine) {
    g.diagnostics.push_back(GraphDiagnostic{
        "wal_quarantined",
        std::string(),
        fmt::format("the write-ahead log held damage at byte offset {} with data after it; {} byte(s) (at least {} "
                    "later frame(s)) were set aside, and the log continues from its valid prefix. The original log "
                    "is preserved unchanged at '{}'. Commits in the set-aside bytes are not part of the served "
                    "graph.",
                    q->offset, q->bytes, q->later_frames, q->copy_path),
        {q->copy_path}});
  }
  if (const auto& t = attached.writer.saved_tail) {
    g.diagnostics.push_back(GraphDiagnostic{
        "wal_tail_saved",
        std::string(),
        fmt::format("the write-ahead log ended in {} non-empty byte(s) at offset {} that are not a complete frame; "
                    "they were cut off and saved unchanged at '{}'. A crash mid-append leaves such a tail, and an "
                    "unacknowledged commit is not in the served graph.",
                    t->bytes, t->offset, t->copy_path),
        {t->copy_path}});
  }
  // Changes captured before this point must not stay behind, or the first commit would append them
  // to the log again.
  if (storage::CaptureState* capture = g.backend.recording()) {
    // What the replay wrote is in the log already.
    capture->changes.clear();
    capture->aside.clear();
    capture->node_keys.clear();
    capture->pending_image.reset();
  }
  // Sets the mark that the owner check near the top looks for, as the last step, so a graph whose
  // open failed is never marked as owned.
  storage::wrap_for_capture(g.backend).durable_capture = true;
  return attached;
}

GraphError open_failure_error(OpenFailure failure) {
  switch (failure.kind) {
    // The system error code is 0 and the kind Other, because the cause has already been written
    // into the message.
    case OpenFailureKind::Io: return GraphError::file_io(IoError{IoErrorKind::Other, 0, std::move(failure.message)});
    case OpenFailureKind::Runtime: return GraphError::execution(std::move(failure.message));
    case OpenFailureKind::Value: return GraphError::argument(std::move(failure.message));
  }
  return GraphError::argument(std::move(failure.message));
}

Result<std::unique_ptr<Session>> open_session(const std::string& given, Durability level) {
  // Through a link: the file and the log of the graph the link names.
  const std::string path = disk_workspace::graph_path_through_links(given);
  SharedDirGraph graph;
  // Type-erased owner of whatever the loader wants kept alive. It passes to the session below and
  // stays null for a new graph.
  std::shared_ptr<void> scratch;
  auto exists = platform::file_system().stat(path);
  if (exists.ok()) {
    graph_file::LoadedGraph loaded = TESSEL_TRY(graph_file::load_graph_file(path));
    graph = std::move(loaded.graph);
    scratch = std::move(loaded.scratch);
  } else {
    graph = make_cow<DirGraph>(DirGraph::create());
  }
  DurableOpenOutcome outcome = open_durable(graph, path, level);
  if (auto* failure = std::get_if<OpenFailure>(&outcome)) return open_failure_error(std::move(*failure));
  std::unique_ptr<Session> session;
  // Failure has been ruled out above, so no AttachedLog here means level "off".
  if (auto* attached = std::get_if<AttachedLog>(&outcome)) {
    session = std::make_unique<Session>(std::move(graph), std::move(attached->writer), attached->next_lsn, path);
  } else {
    session = std::make_unique<Session>(std::move(graph));
  }
  session->keep_alive(std::move(scratch));
  return session;
}

}  // namespace tessel::session
