#include "graph/session/session.h"

#include <algorithm>
#include <utility>

#include "datatypes/text_util.h"
#include "graph/dir_graph/vacuum.h"
#include "graph/dir_graph/write_capture.h"
#include "graph/embeddings/relationship_stores.h"
#include "graph/io/file/graph_file_io.h"
#include "graph/mutation/base/violations.h"
#include "graph/mutation/relationship_rules.h"
#include "graph/ontology/derived_checks.h"
#include "graph/wal/commit_encoder.h"

namespace tessel::session {
namespace {

constexpr std::string_view kUnloggedMutation =
    "this durable session was mutated through a direct write (Session::lock_for_write), which the write-ahead log "
    "cannot describe: those mutations are captured but never drained into a frame, so the log no longer describes "
    "the graph. Take a checkpoint (Session::checkpoint) to fold them in and start a fresh log, or run mutations "
    "through Session::begin / Session::commit, which are logged.";
constexpr std::string_view kNoRecordingLayer =
    "durable commit found no recording backend: this session's write-capture layer was replaced, so the commit "
    "cannot be logged and has not been published.";

}  // namespace

Result<std::optional<std::uint64_t>> commit_result(CommitOutcome outcome) {
  using Out = Result<std::optional<std::uint64_t>>;
  return std::visit(
      Overloaded{
          [](NoChange&) -> Out { return std::optional<std::uint64_t>{}; },
          [](Committed& c) -> Out { return std::optional<std::uint64_t>(c.version); },
          [](Conflict& c) -> Out {
            return GraphError(GraphError::TransactionConflict{c.base_version, c.current_version});
          },
          [](Refused& r) -> Out { return GraphError(GraphError::DurabilityFailed{std::move(r.message)}); },
          [](Failed& f) -> Out { return std::move(f.error); },
      },
      outcome);
}

Result<std::vector<std::string>> validate_for_commit(DirGraph& working, mutation::PendingRelationshipChecks& pending) {
  // What the transaction's statements and bulk writes gathered on the
  // working copy is judged with the rest, and the copy judges again from
  // here on (it becomes the graph).
  mutation::PendingRelationshipChecks& gathered = working.relationship_checks;
  pending.added_nodes.insert(pending.added_nodes.end(), gathered.added_nodes.begin(), gathered.added_nodes.end());
  pending.added_edges.insert(pending.added_edges.end(), gathered.added_edges.begin(), gathered.added_edges.end());
  pending.removed_edges.insert(pending.removed_edges.end(), gathered.removed_edges.begin(),
                               gathered.removed_edges.end());
  pending.relationship_rules_active |= gathered.relationship_rules_active;
  gathered.defer_relationship_checks = false;
  gathered.added_nodes.clear();
  gathered.added_edges.clear();
  gathered.removed_edges.clear();
  std::vector<std::string> warnings;
  const std::shared_ptr<const OntologyStore> store = working.ontology.ontology;
  if (store && working.ontology.presence_rules_active) {
    OntologyFindingSink report;
    std::optional<GraphError> refused = mutation::enforce_relationship_requirements(working, pending, *store, report);
    pending = {};
    if (refused) return std::move(*refused);
    warnings = describe_required_relationship(report.warnings);
  }
  pending = {};
  return warnings;
}

DirGraph& SessionWriteGuard::graph_mut() { return dir_graph_make_mut(*slot_); }

Session::Session(SharedDirGraph graph) : durable_(false), slot_(std::move(graph)) {}

Session::Session(SharedDirGraph graph, wal::WalWriter writer, std::uint64_t next_lsn, std::string graph_path)
    : durable_(true),
      graph_path_(std::move(graph_path)),
      writer_(std::move(writer)),
      next_lsn_(next_lsn),
      slot_(std::move(graph)) {}

SharedDirGraph Session::current_snapshot() const {
  MutexLock lock(slot_mu_);
  return slot_;
}

SessionWriteGuard Session::lock_for_write() {
  {
    MutexLock lock(writer_mu_);
    if (durable_) {
      unlogged_mutation_ = true;
      ++direct_writes_;
    }
  }
  return SessionWriteGuard(std::unique_lock<Mutex>(slot_mu_), &slot_);
}

std::optional<std::uint64_t> Session::next_lsn() const {
  MutexLock lock(writer_mu_);
  if (!writer_) return std::nullopt;
  return next_lsn_;
}

std::optional<std::uint64_t> Session::log_length() const {
  MutexLock lock(writer_mu_);
  if (!writer_) return std::nullopt;
  return writer_->length;
}

CommitOutcome Session::commit(Transaction&& tx, bool check_version) {
  CommitOutcome outcome = commit_working_copy(std::move(tx), check_version);
  if (auto* c = std::get_if<Committed>(&outcome)) c->warnings.clear();
  if (auto* n = std::get_if<NoChange>(&outcome)) n->warnings.clear();
  return outcome;
}

CommitOutcome Session::commit_working_copy(Transaction&& tx_in, bool check_version) {
  Transaction tx = std::move(tx_in);
  // A moved-from optional stays engaged: end the caller's transaction for good.
  tx_in.working.reset();
  tx_in.snapshot.reset();
  tx.snapshot.reset();
  if (!tx.working) return NoChange{};
  DirGraph& working = *tx.working;

  auto validated = validate_for_commit(working, tx.pending);
  if (!validated.ok()) return Failed{std::move(validated).error()};
  std::vector<std::string> warnings = std::move(validated).value();

  // Encode now, while the working copy is private and its slots are the ones
  // the changes name. The sequence number is put in front under the lock.
  std::optional<wal::FramePayloadEncoder> frame;
  bool recording_missing = false;
  if (durable_) {
    if (std::optional<std::vector<storage::CapturedChange>> changes = take_captured_changes(working)) {
      if (!changes->empty()) {
        frame.emplace();
        wal::encode_commit_records(*changes, working, *frame, embeddings::relationship_embedding_services());
      }
    } else {
      recording_missing = true;
    }
  } else {
    drop_captured_changes(working);
  }

  // Auto-vacuum: a working copy left with many node tombstones is compacted
  // here, before publication, so readers never see it half-compacted. It
  // runs after the encoding above because it renumbers slots.
  if (commit_wants_vacuum(working)) {
    if (auto compacted = vacuum(working); !compacted.ok()) return Failed{std::move(compacted).error()};
  }

  MutexLock slot_lock(slot_mu_);
  const std::uint64_t current = slot_->version;
  if (check_version && current != tx.base_version) return Conflict{current, tx.base_version};

  {
    MutexLock writer_lock(writer_mu_);
    if (durable_) {
      if (unlogged_mutation_) return Refused{std::string(kUnloggedMutation)};
      if (recording_missing || !writer_) return Refused{std::string(kNoRecordingLayer)};
      if (frame) {
        if (auto appended = wal::append_frame(*writer_, next_lsn_, *frame); !appended.ok()) {
          return Refused{wal::error_message(appended.error())};
        }
        ++next_lsn_;
      }
    }
  }

  // Published versions only rise, and the working copy's own version (raised
  // by its writes) is never set back.
  slot_ = make_cow<DirGraph>(take_committed_graph(tx, *slot_));
  const std::uint64_t published = slot_->version;
  (void)dir_graph_make_mut(slot_);  // sole holder: folds the index levels it owns, copies nothing
  return Committed{published, std::move(warnings)};
}

Result<void> Session::sync() {
  MutexLock lock(writer_mu_);
  if (!writer_) return GraphError(GraphError::NotDurable{"sync() needs a durable session: this one keeps no log"});
  return wal::sync(*writer_);
}

Result<void> Session::checkpoint() {
  if (!durable_) {
    return GraphError(GraphError::NotDurable{"checkpoint() needs a durable session: this one keeps no log"});
  }
  // 1. A snapshot and the log position that matches it: no commit can fall
  //    between the two.
  SharedDirGraph snapshot;
  wal::CheckpointJob job;
  std::uint64_t direct_writes_seen = 0;
  {
    MutexLock slot_lock(slot_mu_);
    MutexLock writer_lock(writer_mu_);
    if (writer_->poison) return wal::wal_io_error(IoErrorKind::Other, *writer_->poison);
    job = TESSEL_TRY(wal::capture_checkpoint_job(*writer_, next_lsn_, graph_path_, true));
    direct_writes_seen = direct_writes_;
    // Direct writes are folded in by this checkpoint, never logged: drop what
    // they captured.
    if (has_captured_changes(*slot_)) drop_captured_changes(dir_graph_make_mut(slot_));
    snapshot = slot_;
  }
  // 2. The checkpoint file, written without the session's locks.
  TESSEL_TRY(wal::barrier(job.log_fd->fd()));
  SharedDirGraph copy = make_cow<DirGraph>(*snapshot);
  snapshot.reset();
  DirGraph& file_graph = dir_graph_make_mut(copy);
  file_graph.checkpoint_lsn = job.lsn;
  graph_file::stamp_library_version(file_graph);
  // The owner writes its own file and trims its own log afterwards.
  TESSEL_TRY(graph_file::write_portable_file(file_graph, graph_path_, true, job.lsn));
  // 3. Once the file and its directory entry are durable, drop the frames it
  //    holds; frames logged meanwhile stay.
  MutexLock writer_lock(writer_mu_);
  TESSEL_TRY(wal::finish_online_checkpoint(*writer_, job));
  if (direct_writes_ == direct_writes_seen) unlogged_mutation_ = false;
  return ok();
}

}  // namespace tessel::session
