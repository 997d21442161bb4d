// The durable side of a KnowledgeGraph handle opened with a write-ahead log:
// the open log writer, the sequence counter, the poisoned state, and the
// automatic checkpoint that runs on its own thread.
//
// The write gate: a logged method checks that the handle may write
// (`check_handle_can_write`), changes the graph, then publishes the changes
// (`publish_write_to_wal`), which appends them to the log as one frame. A
// Cypher statement and a transaction commit append before their changes
// stand (`log_captured_changes`): a failed append takes them back, so memory
// never holds what the log does not, and the handle stays usable while the
// log still ends at a complete frame. Elsewhere a failed append, and any
// append that may leave a partial frame on disk, poisons the handle for
// good: every later logged write, save and sync is refused.
//
// The checkpoint thread works on its own pointer to the graph and its own
// copy of the paths; the writer, the counters and the thread handle are
// touched only by the handle's owner thread. The thread is always joined
// (with the interpreter lock released) before the log is closed or the
// writer lease is released.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "graph/dir_graph/dir_graph.h"
#include "graph/languages/cypher/executor/pipeline/query_result.h"
#include "graph/wal/wal_writer.h"
#include "module/python.h"

namespace tessel::py {

struct KgHandle;

// One automatic checkpoint: the job captured on the owner's thread, and what
// the checkpoint thread leaves for its owner (the size written, or why it
// failed). Shared by the two threads; `done` publishes the outcome.
struct CheckpointOutcome {
  wal::CheckpointJob job;
  std::optional<std::uint64_t> size;
  std::string failure;
  std::atomic<bool> done{false};
};

struct RunningCheckpoint {
  std::thread thread;
  std::shared_ptr<CheckpointOutcome> outcome;
};

// How the test hook makes appends fail: before a byte is written (the log
// stays intact), or as if part of the frame reached the disk.
enum class InjectedAppendFailure : std::uint8_t { None, BeforeWriting, PartialFrame };

struct DurableState {
  wal::WalWriter writer;
  std::uint32_t owner_pid = 0;  // the process that attached the log
  std::uint64_t next_lsn = 1;
  int level = 2;  // 1 "normal", 2 "full"
  bool poisoned = false;
  const char* poison_text = nullptr;  // why, when poisoned
  InjectedAppendFailure inject_failure = InjectedAppendFailure::None;
  std::optional<std::uint64_t> threshold;  // bytes; none: no automatic checkpoints
  std::optional<std::uint64_t> checkpoint_size;
  std::uint64_t next_trigger = 0;
  std::optional<RunningCheckpoint> running;
  std::uint64_t checkpoints_applied = 0;  // automatic checkpoints that replaced the file

  DurableState() = default;
  DurableState(const DurableState&) = delete;
  DurableState& operator=(const DurableState&) = delete;
  // Joins a checkpoint still running (the thread never touches Python, so
  // this cannot deadlock; owners join it with the lock released first). In
  // a forked child the thread does not exist: it is let go, never joined.
  ~DurableState();
};

// ---- The write gate ----

// Refuses a handle that only shares another handle's data, and a handle
// owning a log or a lease used in a process forked from the one that opened
// it (ReadOnlyError naming the fork); false with the Python error set.
bool check_handle_can_write(const KgHandle& h);
// True in a process forked from the one that opened this log- or
// lease-owning handle.
bool used_after_fork(const KgHandle& h);
// After a save or checkpoint replaced the graph file: the lease moves its
// lock to the new file.
void follow_replaced_checkpoint(KgHandle& h);
// Refuses a poisoned durable handle (FileIoError, code "DurabilityFailed").
bool check_not_poisoned(const KgHandle& h);
// Both refusals a logged write, save or sync passes: the poisoned log first,
// then a handle that only shares another handle's data. A write of a
// disk-mode graph takes the directory's mutation lease in the engine, once
// its own checks passed.
bool check_write_allowed(const KgHandle& h);
// Appends the changes `g` captured since the last publication as one frame
// and lets them go; nothing happens without changes or a log. A failed
// append keeps them (the caller rolls its change back) and returns the
// append's error; when a partial frame may be on disk it also poisons the
// handle (reopening recovers the frames before it). A failed allocation
// propagates as std::bad_alloc with the log intact. Touches no Python
// object. REQUIRES: the handle's exclusive use.
Result<void> log_captured_changes(KgHandle& h, DirGraph& g);
// Publishes the changes captured since the last publication (after
// check_write_allowed); on a durable handle appends them as one frame and may
// start an automatic checkpoint.
// REQUIRES: the interpreter lock and the handle's exclusive use are held.
bool publish_write_to_wal(KgHandle& h);
// The Cypher write road's publication: the above, then the version raise and
// the last write statistics.
bool publish_cypher_write(KgHandle& h, const std::optional<cypher::exec::MutationStats>& stats);

// Waits for a running checkpoint with the interpreter lock released and
// applies its outcome (trim, or a raised trigger); the warning text of a
// failure, if any. REQUIRES: the interpreter lock is held.
std::optional<std::string> collect_checkpoint(DurableState& d);

// ---- Persistence ownership ----

// Saves the handle's graph to its save target: for a durable handle a
// checkpoint stamped with the last logged sequence number, after which the
// log is cut back to its header. False with the Python error set.
// REQUIRES: the interpreter lock and the handle's exclusive use are held.
bool save_to_target(KgHandle& h);

// KnowledgeGraph.save on a durable handle: `fsync` False is overruled with a
// warning; a save to another path than the save target is refused.
bool save_durable(KgHandle& h, const std::optional<std::string>& path, bool fsync);

// Ends persistence ownership: joins the checkpoint thread, replaces the graph
// by an independent copy, closes the log, releases the lease and forgets the
// save target. The data stays usable.
void end_ownership(KgHandle& h);

// Joins a running checkpoint with the interpreter lock released before the
// handle goes away. REQUIRES: the interpreter lock is held.
void retire_durable_state(KgHandle& h);

// Attaches the write-ahead log to a graph `open` has just made (the hook of
// persistence.h); 0, or -1 with the Python error set.
int attach_durable_log(PyObject* graph, int level, std::uint64_t auto_checkpoint_bytes);

// The module functions `_fail_wal_append` and `_wal_next_lsn`.
extern PyMethodDef fail_wal_append_def;
extern PyMethodDef wal_next_lsn_def;

}  // namespace tessel::py
