// Session: one graph shared between threads.
//
// Readers take a snapshot (a copy of the pointer to the latest committed
// graph) and then run without any lock. Writers are serialised. A direct
// write (lock_for_write) mutates the committed graph in place through
// copy-on-write and is never logged. A transaction (transaction.h) works on a
// private copy, and commit publishes it: presence rules, version check, log
// append (durable sessions), version raise, pointer swap.
//
// Locks. `slot_mu_` guards the committed pointer; `writer_mu_` guards the log
// state. Whenever both are held, the slot mutex is taken first. Readers hold
// the slot mutex only to copy the pointer; a commit holds it from its version
// check to the swap, so a published version always has its frame in the log
// and frames are written in sequence-number order.
//
// A commit's changes are encoded into log records while the working copy is
// still private and before anything may renumber its slots, so a frame always
// names the entities the commit wrote.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "datatypes/result.h"
#include "graph/dir_graph/dir_graph.h"
#include "graph/session/transaction.h"
#include "graph/wal/wal_writer.h"
#include "platform/mutex.h"

namespace tessel::session {

// How hard a durable commit is flushed: "off" keeps no log, "normal" writes
// each frame without a device barrier, "full" flushes every frame.
enum class Durability : std::uint8_t { Off = 0, Normal = 1, Full = 2 };

// The transaction never took a working copy; nothing moved.
struct NoChange {
  std::vector<std::string> warnings;
};
struct Committed {
  std::uint64_t version = 0;
  std::vector<std::string> warnings;
};
// The version check failed; nothing was published.
struct Conflict {
  std::uint64_t current_version = 0;
  std::uint64_t base_version = 0;
};
// The log could not take the commit; nothing was published.
struct Refused {
  std::string message;
};
// The presence-rule check failed; nothing was published.
struct Failed {
  GraphError error;
};
using CommitOutcome = std::variant<NoChange, Committed, Conflict, Refused, Failed>;

// The error a caller raises for an outcome; the new version for Committed,
// none for NoChange.
Result<std::optional<std::uint64_t>> commit_result(CommitOutcome outcome);

// Warn-level findings of the presence rules as texts, or the refusal of the
// first error-level finding. Clears the working copy's pending checks.
Result<std::vector<std::string>> validate_for_commit(DirGraph& working, mutation::PendingRelationshipChecks& pending);

class Session;

// Holds the slot mutex for a direct write.
class SessionWriteGuard {
 public:
  // The committed graph, for reading.
  const DirGraph& graph() const { return **slot_; }
  // Exclusive access through copy-on-write: in place when the slot holds the
  // only reference, else a copy (new instance) put into the slot.
  DirGraph& graph_mut();
  // Puts another graph into the slot (snapshots keep the one they hold).
  void replace(SharedDirGraph graph) { *slot_ = std::move(graph); }

 private:
  friend class Session;
  SessionWriteGuard(std::unique_lock<Mutex> lock, SharedDirGraph* slot) : lock_(std::move(lock)), slot_(slot) {}
  std::unique_lock<Mutex> lock_;
  SharedDirGraph* slot_;
};

class Session {
 public:
  // A session without a log.
  explicit Session(SharedDirGraph graph);
  // A durable session over the log opened for `graph_path` (durable_open.h).
  Session(SharedDirGraph graph, wal::WalWriter writer, std::uint64_t next_lsn, std::string graph_path);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  SharedDirGraph current_snapshot() const;
  Transaction begin(bool read_only = false) const { return begin_transaction(current_snapshot(), read_only); }

  // Marks a durable session as written outside the log, then waits for the
  // slot. The writer mutex is never held while waiting for the slot.
  SessionWriteGuard lock_for_write();

  CommitOutcome commit_working_copy(Transaction&& tx, bool check_version = true);
  // The same without the warnings.
  CommitOutcome commit(Transaction&& tx, bool check_version = true);

  bool durable() const { return durable_; }
  // The sequence number the next logged commit receives; none without a log.
  std::optional<std::uint64_t> next_lsn() const;
  // The log's repair reports and state, for callers that show them.
  std::optional<std::uint64_t> log_length() const;

  // Flushes the log (full device barrier). A failed flush poisons the log:
  // every later commit and sync fails until the graph is reopened.
  Result<void> sync();

  // Writes the committed graph to the graph file and drops the frames it
  // contains from the log. Readers and writers keep running while the file is
  // written; the log is cut only after the file and its directory entry are
  // durable, and a commit logged meanwhile stays in the log. Folds in direct
  // writes made before it started.
  Result<void> checkpoint();

  // Keeps what the graph's storage rests on (for example the scratch
  // directories of its mapped columns) alive as long as the session.
  void keep_alive(std::shared_ptr<void> resource) { keep_alive_ = std::move(resource); }

 private:
  std::shared_ptr<void> keep_alive_;
  const bool durable_;
  const std::string graph_path_;

  mutable Mutex writer_mu_;
  std::optional<wal::WalWriter> writer_ ABSL_GUARDED_BY(writer_mu_);
  std::uint64_t next_lsn_ ABSL_GUARDED_BY(writer_mu_) = 0;
  bool unlogged_mutation_ ABSL_GUARDED_BY(writer_mu_) = false;
  std::uint64_t direct_writes_ ABSL_GUARDED_BY(writer_mu_) = 0;

  mutable Mutex slot_mu_ ABSL_ACQUIRED_BEFORE(writer_mu_);
  SharedDirGraph slot_ ABSL_GUARDED_BY(slot_mu_);
};

}  // namespace tessel::session
