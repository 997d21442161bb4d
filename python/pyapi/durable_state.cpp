/*
 * Keeps a graph's write-ahead log and its checkpoint file in step with the graph in memory. A
 * write passes the permission checks, is appended to the log as one frame, and may then collect a
 * finished background checkpoint or start a new one. Saves first wait for a running checkpoint,
 * write the file themselves and then cut the log back or move it to the new path. Slow work runs
 * with the interpreter lock released, which relies on the caller holding the handle exclusively. A
 * refused append that leaves memory and log apart poisons the state, and later logged writes and
 * saves are refused.
 */
#include "pyapi/durable_state.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <new>
#include <utility>
#include <vector>

#include "bridge/bridge.h"
#include "errors/error_py.h"
#include "errors/exception_classes.h"
#include "graph/dir_graph/index_layers/index_build.h"
#include "graph/dir_graph/index_maintenance.h"
#include "graph/dir_graph/labels.h"
#include "graph/dir_graph/wal_checkpoint.h"
#include "graph/dir_graph/write_capture.h"
#include "graph/io/disk_workspace/path_lease.h"
#include "graph/io/file/checkpoint_paths.h"
#include "graph/io/file/destination_wal.h"
#include "graph/io/file/disk_directory.h"
#include "graph/io/file/graph_file_io.h"
#include "graph/session/durable_open.h"
#include "graph/session/transaction.h"
#include "graph/wal/wal_format.h"
#include "graph/wal/wal_open.h"
#include "platform/process_probe.h"
#include "platform/thread_storage.h"
#include "pyapi/knowledge_graph.h"
#include "pyapi/persistence.h"

namespace tessel::py {
namespace {

constexpr const char* kSharesChangeCapture =
    "A derived graph cannot publish writes while sharing the source graph's change-data capture stream. Write "
    "through the source graph, or use copy() for independent data and an independent change stream.";

constexpr const char* kDerivedFromDurable =
    "this handle was derived from a durable graph (a fluent method such as select() / where() / traverse(), a set "
    "operation, or another call that returns a new graph), so it shares the data but not the write-ahead log \u2014 "
    "the log belongs to the handle tessel.open() returned. A write taken here reaches no log and, because the two "
    "handles fork on the first write, does not reach the original graph either, so it is refused rather than lost "
    "at the next crash. On a durable graph, write through the handle tessel.open() gave you: g.cypher(...) "
    "expresses everything the mutating fluent methods do (SET / CREATE / MERGE / DELETE) and every statement it "
    "runs is logged. If you meant to build a separate graph instead, detach the view first with copy() or "
    "to_subgraph() \u2014 those are independent graphs, not views, and write freely.";

// Used when the failed change remains in memory, as in publish_write. It is also the fallback when
// a poisoned state has no text of its own.
constexpr const char* kPoisonText =
    "this graph's write-ahead log refused an append (e.g. the disk filled), so the log no longer describes the "
    "graph: the statement that failed is still applied in memory but was never logged, and every write after it "
    "would sit on top of an unlogged one. This handle therefore refuses further logged writes, save() and sync(), "
    "so the unlogged state cannot reach disk. Drop it and reopen the path (tessel.open(path, "
    "durable='full'/'normal')) to get a graph built from the checkpoint plus the frames that did reach the log "
    "\u2014 the failed statement, and anything written after it, will not be there.";

// Used by log_captured_changes when the writer itself is poisoned: the statement is rolled back,
// but the end of the log can no longer be built upon.
constexpr const char* kPartialFrameText =
    "this graph's write-ahead log refused an append (e.g. the disk filled) and may now end in part of a frame, so "
    "nothing more may be appended to it. The statement that failed was rolled back and is not in memory either. "
    "This handle refuses further logged writes, save() and sync(); drop it and reopen the path (tessel.open(path, "
    "durable='full'/'normal')), which recovers every frame before the failed one.";

constexpr const char* kInjectedFailure = "injected write-ahead log append failure (tessel._fail_wal_append)";

constexpr const char* kNotDurableSync =
    "sync() needs a graph opened with a write-ahead log. This graph has none (durable='off'), so there is nothing "
    "to flush and no power-safe point to take \u2014 call save() to write a checkpoint instead, or reopen with "
    "tessel.open(path, durable='normal') if you want per-commit logging with on-demand barriers.";

std::string forked_text(const KgHandle& h) {
  return "this graph was opened by process " + std::to_string(h.opener_pid) + " and is being used in process " +
         std::to_string(disk_workspace::own_pid()) +
         ", a copy made by os.fork(): its write-ahead log, writer lease and save target belong to the process that "
         "opened it, so a write or save here would interleave with that process's own commits and lose them. Reads "
         "keep working. To write in this process, open the graph here with tessel.open(path) once the other process "
         "has closed it, or copy() it into an independent graph.";
}

std::string checkpoint_warning(std::string_view cause) {
  return "automatic checkpoint of the write-ahead log failed (" + std::string(cause) +
         "); the commit is in the log, which keeps growing, and the next attempt waits for one more "
         "auto_checkpoint_wal_mib of growth";
}

// Log growth without the file header. A length at or below the header size counts as 0, so the
// unsigned subtraction cannot wrap.
std::uint64_t frame_bytes(const DurableState& d) {
  return d.writer.length > wal::kWalHeaderSize ? d.writer.length - wal::kWalHeaderSize : 0;
}

// Stops at UINT64_MAX instead of wrapping. With a = UINT64_MAX - 2 and b = 5 a plain sum would be
// 2, a trigger so low that a failed checkpoint would be tried again at once.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }

// Puts off the next attempt after a failure by one threshold of further growth: with 70 MiB of
// frames and a threshold of 64 MiB, the next attempt waits for 134 MiB.
void raise_trigger(DurableState& d) { d.next_trigger = saturating_add(frame_bytes(d), d.threshold.value_or(0)); }

}  // namespace

namespace {

// Write access for one publication: a private copy when shared, deferred
// index work run, the version raised.
DirGraph& publication_graph(KgHandle& h) {
  // A running checkpoint shares h.graph, so this write goes to a private copy and the thread keeps
  // writing the state that matches its job's sequence number. The call may replace h.graph, so
  // references taken earlier must not be used afterwards.
  DirGraph& g = dir_graph_make_mut(h.graph);
  // Every declared index is built from the stored nodes, not only the type
  // lists: clearing the flag without the builds would leave a loaded graph's
  // indexes undeclared from here on. The builds read stored data only and
  // fail on internal faults alone.
  (void)run_pending_index_work(g);
  g.bump_version();
  return g;
}

// On the "tessel-checkpoint" thread: the graph file at the save target,
// stamped with the job's sequence number. Touches no Python object.
void run_online_checkpoint(SharedDirGraph graph, std::shared_ptr<CheckpointOutcome> outcome) {
  const wal::CheckpointJob* job = &outcome->job;
  ::pthread_setname_np(::pthread_self(), "tessel-checkpoint");
  [&] {
    // The log is flushed before the checkpoint file is written, and a failed flush stops the job,
    // so the file on disk never gets ahead of a log that is still unflushed.
    if (job->log_fd) {
      if (auto flushed = wal::barrier(job->log_fd->fd()); !flushed.ok()) {
        outcome->failure = wal::error_message(flushed.error());
        return;
      }
    }
    auto written = graph_file::write_portable_file(*graph, job->checkpoint_path, true, job->lsn);
    if (!written.ok()) {
      outcome->failure = written.error().to_string();
      return;
    }
    outcome->size = *written;
  }();
  graph.reset();
  // The release store pairs with the acquire load in reap_finished: whoever sees `done` also sees
  // the size or the failure text written before it. Nothing in the outcome may be written after
  // this point.
  outcome->done.store(true, std::memory_order_release);
}

// Applies a finished checkpoint's outcome; the warning text of a failure.
std::optional<std::string> apply_checkpoint(DurableState& d, RunningCheckpoint done) {
  // Without a size the file was not confirmed as written, so the log is left whole. The remembered
  // file size is dropped too, which makes the next attempt ask the file system again.
  if (!done.outcome->size) {
    d.checkpoint_size.reset();
    raise_trigger(d);
    return checkpoint_warning(done.outcome->failure.empty() ? "the checkpoint thread ended abnormally"
                                                            : done.outcome->failure);
  }
  // The log is trimmed only once the file is written, since until then the frames are the sole
  // durable copy of their commits. Commits may have been logged while the thread ran, so the trim
  // goes by the job and not by the log's present end.
  if (auto trimmed = wal::finish_online_checkpoint(d.writer, done.outcome->job); !trimmed.ok()) {
    d.checkpoint_size.reset();
    raise_trigger(d);
    return checkpoint_warning("trimming the log failed: " + wal::error_message(trimmed.error()));
  }
  // The new file size becomes the floor for the next automatic checkpoint, and any postponement
  // left by an earlier failure is lifted.
  d.checkpoint_size = *done.outcome->size;
  d.next_trigger = 0;
  ++d.checkpoints_applied;
  return std::nullopt;
}

// Collects a finished checkpoint without waiting.
std::optional<std::string> reap_finished(DurableState& d) {
  // Returns at once while the thread is still working. After `done` is set the thread has only its
  // exit left, so the join below is short.
  if (!d.running || !d.running->outcome->done.load(std::memory_order_acquire)) return std::nullopt;
  RunningCheckpoint done = std::move(*d.running);
  d.running.reset();
  done.thread.join();
  return apply_checkpoint(d, std::move(done));
}

// Starts an automatic checkpoint when the log has grown enough; the warning
// text when one could not start.
std::optional<std::string> maybe_start_checkpoint(KgHandle& h) {
  DurableState& d = *h.durable;
  const std::uint64_t bytes = frame_bytes(d);
  // The log must reach both the configured threshold and the trigger raised by an earlier failure.
  // At most one checkpoint runs at a time, and without a threshold none starts automatically.
  if (!d.threshold || d.running || d.poisoned || bytes < *d.threshold || bytes < d.next_trigger || !h.save_target) {
    return std::nullopt;
  }
  const std::string file = graph_file::save_target_file(*h.save_target);
  // The size is looked up only when it is not remembered. A file that cannot be examined counts as
  // 0 and so sets no floor.
  if (!d.checkpoint_size) {
    auto st = platform::file_system().stat(file);
    d.checkpoint_size = st.ok() ? st->size : 0;
  }
  // The log must also be at least as large as the last checkpoint, which keeps a large graph from
  // being rewritten for little growth. With a threshold of 64 MiB and a 200 MiB file, 64 MiB of
  // frames is not enough; 200 MiB is.
  if (bytes < *d.checkpoint_size) return std::nullopt;
  auto job = wal::capture_checkpoint_job(d.writer, d.next_lsn, file, d.level == 1);
  if (!job.ok()) {
    raise_trigger(d);
    return checkpoint_warning(wal::error_message(job.error()));
  }
  RunningCheckpoint running;
  running.outcome = std::make_shared<CheckpointOutcome>();
  running.outcome->job = std::move(*job);
  // Stored before the thread starts because start_thread fills in the thread member of this stored
  // object. If the start fails, the entry is reset, otherwise `running` would block later
  // checkpoints.
  d.running.emplace(std::move(running));
  std::string why;
  // The thread gets its own references to the graph and the outcome, not to the handle or
  // DurableState, so both may change while it runs.
  if (!platform::start_thread(
          d.running->thread, [graph = h.graph, outcome = d.running->outcome] { run_online_checkpoint(graph, outcome); },
          &why)) {
    d.running.reset();
    raise_trigger(d);
    return checkpoint_warning("could not start the thread: " + why);
  }
  return std::nullopt;
}

void issue_warning(const std::optional<std::string>& text) {
  // A warning filter can turn the warning into an exception. It is dropped, because the warnings
  // here accompany work whose success or failure is reported separately; a logged commit must not
  // look like a failed one.
  if (text && warn_user(*text) < 0) PyErr_Clear();
}

// ---- sync, close, the context manager ----

PyObject* sync_impl(PyObject* self) {
  Borrow use(kg(self)->borrow, Borrow::Mode::Exclusive);
  if (!use.ok()) return Borrow::raise_refusal(Borrow::Mode::Exclusive);
  KgHandle& h = kg(self)->value;
  if (!check_handle_can_write(h)) return nullptr;
  if (!h.durable) return raise_error(GraphError(GraphError::NotDurable{kNotDurableSync}));
  // Changes that are captured but not yet logged become a frame first, so that the flush below
  // covers them too.
  if (!publish_write_to_wal(h)) return nullptr;
  if (h.durable->level == 2) Py_RETURN_NONE;  // every frame was flushed as it was written
  // The result is kept in an optional so that it outlives the block: the flush runs without the
  // interpreter lock, while raising its error needs the lock back.
  std::optional<Result<void>> flushed;
  {
    ReleasedLock unlocked;
    flushed.emplace(wal::sync(h.durable->writer));
  }
  if (!flushed->ok()) return raise_error(std::move(*flushed).error());
  Py_RETURN_NONE;
}

PyObject* close_impl(PyObject* self) {
  Borrow use(kg(self)->borrow, Borrow::Mode::Exclusive);
  if (!use.ok()) return Borrow::raise_refusal(Borrow::Mode::Exclusive);
  KgHandle& h = kg(self)->value;
  if (!h.save_target) Py_RETURN_NONE;
  // When the save fails, ownership stays: the log, the lease and the save target remain, and
  // close() can be called again.
  if (!save_to_target(h)) return nullptr;
  end_ownership(h);
  Py_RETURN_NONE;
}

PyObject* enter_impl(PyObject* self) { return Py_NewRef(self); }

constexpr const char* kExitPos[] = {"exc_type", "_exc_value", "_traceback"};
constexpr ArgSpec kExitSpec{"KnowledgeGraph", "__exit__", kExitPos, 0, 3, {}};

PyObject* exit_impl(PyObject* self, const BoundArgs& args) {
  Borrow use(kg(self)->borrow, Borrow::Mode::Exclusive);
  if (!use.ok()) return Borrow::raise_refusal(Borrow::Mode::Exclusive);
  KgHandle& h = kg(self)->value;
  if (!h.save_target) Py_RETURN_FALSE;
  // Leaving by an exception writes no checkpoint: the logged commits stay in
  // the log for the next durable open to replay.
  if (args.get(0) == Py_None && !save_to_target(h)) return nullptr;
  end_ownership(h);
  // False lets an exception from the with block continue to the caller.
  Py_RETURN_FALSE;
}

PyMethodDef kDurableMethods[] = {
    {"sync", as_pycfunction(&receiver_entry<&sync_impl>), METH_NOARGS,
     "sync($self)\n--\n\nTake a power-safe point now: fold any unlogged changes into the write-ahead log and, at "
     "durability 'normal', flush the log with a full device barrier. At 'full' every commit was already flushed, "
     "so nothing more is done. A graph without a log raises NotDurableError."},
    {"close", as_pycfunction(&receiver_entry<&close_impl>), METH_NOARGS,
     "close($self)\n--\n\nSave to the remembered path and end persistence ownership, retaining detached usable "
     "data.\n\nAfterwards the graph is an independent in-memory copy without a save target: the log is closed, "
     "the writer lease released, and transactions begun before refuse to commit. Without a remembered path "
     "nothing happens."},
    {"__enter__", as_pycfunction(&receiver_entry<&enter_impl>), METH_NOARGS,
     "__enter__($self)\n--\n\nContext manager entry: returns the graph itself."},
    {"__exit__", as_pycfunction(&vector_entry<kExitSpec, &exit_impl>), METH_FASTCALL | METH_KEYWORDS,
     "__exit__($self, exc_type, _exc_value, _traceback)\n--\n\nEnd persistence ownership, checkpointing only on "
     "clean exit without undoing committed WAL writes."},
};

MethodBlock kDurableBlock{kKnowledgeGraphClass, kDurableMethods, {}, {}};
const BlockRegistrar kDurableRegistrar(kDurableBlock);

// ---- Test hooks ----

constexpr const char* kHookGraphPos[] = {"graph"};
constexpr const char* kFailPos[] = {"graph", "fail", "partial_frame"};
constexpr ArgSpec kFailSpec{nullptr, "_fail_wal_append", kFailPos, 0, 2, {}};
constexpr ArgSpec kNextLsnSpec{nullptr, "_wal_next_lsn", kHookGraphPos, 0, 1, {}};

bool graph_arg(const BoundArgs& args, KgInstance*& out) {
  // A wrong receiver is reported as a failure of argument 0 of the hook, since these are module
  // functions and have no self.
  if (!check_receiver(args.get(0), kKnowledgeGraphClass)) return args.fail_with_note(0);
  out = kg(args.get(0));
  return true;
}

PyObject* fail_wal_append_impl(PyObject* /*module*/, const BoundArgs& args) {
  KgInstance* inst = nullptr;
  if (!graph_arg(args, inst)) return nullptr;
  Borrow use(inst->borrow, Borrow::Mode::Exclusive);
  if (!use.ok()) {
    Borrow::raise_refusal(Borrow::Mode::Exclusive);
    args.fail_with_note(0);
    return nullptr;
  }
  bool fail = false;
  bool partial_frame = false;
  if (!args.to_bool(1, fail)) return nullptr;
  if (args.given(2) && !args.to_bool(2, partial_frame)) return nullptr;
  if (!inst->value.durable) {
    PyErr_SetString(PyExc_ValueError,
                    "_fail_wal_append needs a graph opened with a write-ahead log (tessel.open(path, "
                    "durable='full'/'normal')); this one has none.");
    return nullptr;
  }
  // fail=False disarms whatever partial_frame says. With fail=True, partial_frame chooses between
  // a failure that leaves the log intact and one that also poisons the writer.
  inst->value.durable->inject_failure = !fail           ? InjectedAppendFailure::None
                                        : partial_frame ? InjectedAppendFailure::PartialFrame
                                                        : InjectedAppendFailure::BeforeWriting;
  Py_RETURN_NONE;
}

PyObject* wal_next_lsn_impl(PyObject* /*module*/, const BoundArgs& args) {
  KgInstance* inst = nullptr;
  if (!graph_arg(args, inst)) return nullptr;
  Borrow use(inst->borrow, Borrow::Mode::Shared);
  if (!use.ok()) {
    Borrow::raise_refusal(Borrow::Mode::Shared);
    args.fail_with_note(0);
    return nullptr;
  }
  if (!inst->value.durable) {
    PyErr_SetString(PyExc_ValueError,
                    "_wal_next_lsn needs a graph opened with a write-ahead log (tessel.open(path, "
                    "durable='full'/'normal')); this one has none.");
    return nullptr;
  }
  return PyLong_FromUnsignedLongLong(inst->value.durable->next_lsn);
}

}  // namespace

// Waits for the checkpoint thread, so that no file is still being written once this state is gone.
// The thread touches no Python object, so the join cannot deadlock on the interpreter lock.
DurableState::~DurableState() {
  if (!running || !running->thread.joinable()) return;
  if (owner_pid == disk_workspace::own_pid()) {
    running->thread.join();
  } else {
    running->thread.detach();  // only its parent process has that thread
  }
}

// Only a handle with a log or a lease is tied to its process. A plain in-memory graph has neither
// and stays writable in a forked child.
bool used_after_fork(const KgHandle& h) { return (h.durable || h.lease) && h.opener_pid != disk_workspace::own_pid(); }

void follow_replaced_checkpoint(KgHandle& h) {
  if (h.lease != nullptr) h.lease->follow_replaced_file();
}

// Refuses handles whose writes would not reach the graph's own log or change stream, setting the
// Python error itself. The fork test comes first, so a derived handle in a child process is told
// about the fork.
bool check_handle_can_write(const KgHandle& h) {
  if (used_after_fork(h)) {
    raise_error(GraphError(GraphError::ReadOnly{forked_text(h)}));
    return false;
  }
  if (h.shares_change_capture) {
    raise_error(GraphError::argument(kSharesChangeCapture));
    return false;
  }
  if (h.derived_from_durable) {
    PyErr_SetString(PyExc_ValueError, kDerivedFromDurable);
    return false;
  }
  return true;
}

bool check_not_poisoned(const KgHandle& h) {
  if (h.durable && h.durable->poisoned) {
    const char* why = h.durable->poison_text != nullptr ? h.durable->poison_text : kPoisonText;
    raise_with_class(ExcClass::FileIoError, why, "DurabilityFailed");
    return false;
  }
  return true;
}

// Poisoning is reported before the other refusals. Both checks set the Python error, so callers
// only return their failure value.
bool check_write_allowed(const KgHandle& h) { return check_not_poisoned(h) && check_handle_can_write(h); }

namespace {

// The append itself: the captured changes as one frame, let go once logged.
Result<void> append_captured(DurableState& d, DirGraph& g) {
  // With nothing captured no frame is written, the sequence number stays as it is, and an armed
  // test failure does not fire.
  if (!has_captured_changes(g)) return ok();
  switch (d.inject_failure) {
    case InjectedAppendFailure::None: break;
    case InjectedAppendFailure::BeforeWriting: return wal::wal_io_error(IoErrorKind::Other, kInjectedFailure);
    case InjectedAppendFailure::PartialFrame:
      // Nothing is written in this case either. Setting the writer's poison is what sends
      // log_captured_changes down its partial-frame branch.
      d.writer.poison = kInjectedFailure;
      return wal::wal_io_error(IoErrorKind::Other, kInjectedFailure);
  }
  return append_captured_frame(d.writer, d.next_lsn, g);
}

}  // namespace

// Logs the changes of a statement that the caller can still roll back, and returns the error
// instead of raising it. On failure the handle is poisoned only if the writer is; otherwise the
// log ends after its last whole frame and later writes may go on. publish_write differs: its
// change is already final in memory, so a refused append poisons the handle there.
Result<void> log_captured_changes(KgHandle& h, DirGraph& g) {
  if (!h.durable) return ok();
  DurableState& d = *h.durable;
  Result<void> appended = append_captured(d, g);
  if (appended.ok()) return appended;
  const std::string why = "write-ahead log append failed: " + wal::error_message(appended.error());
  // The error text alone cannot tell whether part of a frame was left behind; the writer's own
  // poison does.
  if (d.writer.poison) {
    d.poisoned = true;
    d.poison_text = kPartialFrameText;
    return GraphError(GraphError::DurabilityFailed{why + ". " + kPartialFrameText});
  }
  return wal::wal_io_error(wal::error_kind(appended.error()),
                           why + ". The change was rolled back; the log is intact and the graph stays usable.");
}

namespace {

// The write's publication; `published` tells whether it made the graph's
// publication already (change capture alone).
bool publish_write(KgHandle& h, bool& published) {
  published = false;
  if (!check_write_allowed(h)) return false;
  if (!h.durable) {
    // Change capture alone: its events are taken, nothing is logged. The
    // lists are emptied in place, so the next write reuses their room.
    if (captures_changes(*h.graph)) {
      clear_captured_changes(publication_graph(h));
      published = true;
    }
    return true;
  }
  DurableState& d = *h.durable;
  DirGraph& g = publication_graph(h);
  std::optional<Result<void>> appended;
  {
    // The handle is held exclusively: the append runs without the
    // interpreter lock and touches no Python object. An append that cannot
    // allocate is a refused append like any other.
    ReleasedLock unlocked;
    // The exception is turned into an ordinary append error, so that running out of memory also
    // ends in the poisoned state below instead of leaving with an unlogged change in memory.
    try {
      appended.emplace(append_captured(d, g));
    } catch (const std::bad_alloc&) {
      appended.emplace(wal::wal_io_error(IoErrorKind::OutOfMemory, "out of memory while encoding the commit"));
    }
  }
  if (!appended->ok()) {
    // The change stays in memory and is not in the log.
    d.poisoned = true;
    d.poison_text = kPoisonText;
    raise_with_class(ExcClass::FileIoError,
                     "write-ahead log append failed: " + wal::error_message(appended->error()) + ". " + kPoisonText,
                     "DurabilityFailed");
    return false;
  }
  const std::uint64_t applied = d.checkpoints_applied;
  // A finished checkpoint is collected before a new one is considered: it frees the running slot,
  // shortens the log and refreshes the file size that maybe_start_checkpoint compares.
  issue_warning(reap_finished(d));
  if (d.checkpoints_applied != applied) follow_replaced_checkpoint(h);
  issue_warning(maybe_start_checkpoint(h));
  return true;
}

}  // namespace

bool publish_write_to_wal(KgHandle& h) {
  bool published = false;
  return publish_write(h, published);
}

bool publish_cypher_write(KgHandle& h, const std::optional<cypher::exec::MutationStats>& stats) {
  // One publication, one version step.
  bool published = false;
  if (!publish_write(h, published)) return false;
  if (!published) (void)publication_graph(h);
  // Without new statistics those of the previous mutation stay in place.
  if (stats) h.last_mutation_stats = stats;
  return true;
}

// Waits for the running checkpoint, unlike reap_finished, and applies its outcome. Callers do this
// before they write a checkpoint themselves, so that two writers never work on the same target.
// The warning text is returned rather than issued, to be shown once the save has settled.
std::optional<std::string> collect_checkpoint(DurableState& d) {
  if (!d.running) return std::nullopt;
  // Moved out of the state before the interpreter lock is released, so `running` is already empty
  // during the wait.
  RunningCheckpoint done = std::move(*d.running);
  d.running.reset();
  {
    ReleasedLock unlocked;
    done.thread.join();
  }
  return apply_checkpoint(d, std::move(done));
}

namespace {

// Stamps the graph with the log's next sequence number and writes it to
// `file` as a checkpoint; a failed write leaves the graph's stamp as it was.
// Runs with the interpreter lock released.
Result<void> write_checkpoint_file(DurableState& d, DirGraph& g, const std::string& file) {
  // Remembered because the number is stamped on the graph before the file exists. After a failed
  // write, a stamp left standing would claim a checkpoint that is not on disk.
  const std::uint64_t kept_lsn = g.checkpoint_lsn;
  TESSEL_TRY(wal::prepare_checkpoint(d.writer, d.next_lsn, g));
  if (auto judged = graph_file::check_wal_before_save(g, file); !judged.ok()) {
    g.checkpoint_lsn = kept_lsn;
    return std::move(judged).error();
  }
  graph_file::stamp_library_version(g);
  if (auto written = graph_file::write_portable_file(g, file, true, g.checkpoint_lsn); !written.ok()) {
    g.checkpoint_lsn = kept_lsn;
    return std::move(written).error();
  }
  return {};
}

}  // namespace

// The checkpoint of a durable graph is written and the log cut back in one stretch without the
// interpreter lock. A handle without a log goes to save_handle instead. A durable handle has a
// save target, since attach_durable_log refuses to work without one.
bool save_to_target(KgHandle& h) {
  if (!check_write_allowed(h)) return false;
  if (!h.durable) return save_handle(h, std::nullopt, true);
  DurableState& d = *h.durable;
  const std::optional<std::string> warning = collect_checkpoint(d);
  const std::string file = graph_file::save_target_file(*h.save_target);
  DirGraph& g = dir_graph_make_mut(h.graph);
  std::optional<GraphError> failure;
  {
    ReleasedLock unlocked;
    // The lambda lets a failed step leave early, while the error waits in `failure` until the
    // interpreter lock is held again.
    [&] {
      if (auto written = write_checkpoint_file(d, g, file); !written.ok()) {
        failure = std::move(written).error();
        return;
      }
      d.checkpoint_size.reset();
      d.next_trigger = 0;
      // The checkpoint holds every logged commit: what the log still captures
      // for them goes, and the log is cut back to its header.
      drop_captured_changes(g);
      if (auto reset = wal::finish_save(d.writer, file); !reset.ok()) failure = std::move(reset).error();
    }();
  }
  follow_replaced_checkpoint(h);
  // Issued only after the save is done, because a warning can run Python code.
  issue_warning(warning);
  if (failure) {
    // A refusal of the log beside the target is a ValueError.
    raise_file_write_error(std::move(*failure));
    return false;
  }
  return true;
}

namespace {

// A durable save under a new path: the checkpoint is written there, the log
// moves beside it (the sequence numbers continue) and the save target and
// the lease follow.
bool save_durable_elsewhere(KgHandle& h, const std::string& target) {
  const std::string file = graph_file::save_target_file(target);
  std::optional<GraphError> refusal;
  {
    // Judged before the lease, which would create lock files beside it.
    ReleasedLock unlocked;
    if (auto own = graph_file::check_not_graph_sidecar(*h.save_target, file, "save()"); !own.ok()) {
      refusal = std::move(own).error();
    } else if (auto kind = graph_file::check_regular_destination(file, "save()"); !kind.ok()) {
      refusal = std::move(kind).error();
    }
  }
  if (refusal) {
    raise_file_write_error(std::move(*refusal));
    return false;
  }
  std::shared_ptr<disk_workspace::PathLock> new_lease;
  // The new path is locked without waiting while the old lease is still held. If another holder
  // has it, or a later step fails, the local lease is dropped and the handle keeps its old path,
  // log and lease.
  if (h.lease != nullptr) {
    std::optional<disk_workspace::LeaseAcquisition> got;
    {
      ReleasedLock unlocked;
      got.emplace(disk_workspace::acquire_path_lock(target, std::chrono::nanoseconds(0)));
    }
    if (auto* held = std::get_if<disk_workspace::LeaseHeld>(&*got)) {
      raise_error(disk_workspace::path_lock_error(std::move(*held)));
      return false;
    }
    if (auto* failed = std::get_if<GraphError>(&*got)) {
      raise_error(disk_workspace::graph_error_from_io(std::move(*failed)));
      return false;
    }
    new_lease = std::make_shared<disk_workspace::PathLock>(std::move(std::get<disk_workspace::PathLock>(*got)));
  }
  DurableState& d = *h.durable;
  const std::optional<std::string> warning = collect_checkpoint(d);
  DirGraph& g = dir_graph_make_mut(h.graph);
  std::optional<GraphError> failure;
  std::optional<wal::WalWriter> moved;
  {
    ReleasedLock unlocked;
    [&] {
      // The log beside the destination is dealt with before the checkpoint is written, so a
      // refusal leaves the destination's graph file untouched.
      if (auto judged = graph_file::prepare_destination_wal(target); !judged.ok()) {
        failure = std::move(judged).error();
        return;
      }
      if (auto written = write_checkpoint_file(d, g, file); !written.ok()) {
        failure = std::move(written).error();
        return;
      }
      auto opened = wal::open_log_for_append(wal::wal_path_for(target), d.level == 1, wal::CreateIfMissing{});
      if (!opened.ok()) {
        failure = std::move(opened).error();
        return;
      }
      // d.next_lsn carries on after the move instead of starting over, so the log opened at the
      // new path is told which number its checkpoint already covers.
      if (g.checkpoint_lsn > 0) wal::note_logged_lsn(*opened, g.checkpoint_lsn);
      moved.emplace(std::move(opened).value());
    }();
  }
  issue_warning(warning);
  if (failure) {
    raise_file_write_error(std::move(*failure));
    return false;
  }
  // From here on no step reports failure, so the writer, the save target and the lease change
  // together. The old log is closed before the old lease is let go, which keeps another process
  // from taking the path while this one still has the log open.
  drop_captured_changes(g);      // the checkpoint holds every logged commit
  d.writer = std::move(*moved);  // the old log is closed
  d.checkpoint_size.reset();
  d.next_trigger = 0;
  h.save_target = target;
  if (h.lease != nullptr) h.lease = std::move(new_lease);
  follow_replaced_checkpoint(h);
  return true;
}

}  // namespace

bool save_durable(KgHandle& h, const std::optional<std::string>& path, bool fsync) {
  if (!check_write_allowed(h)) return false;
  if (!fsync) {
    issue_warning(std::string(
        "save(fsync=False) is ignored for durable graphs: the checkpoint truncates the write-ahead log, so it must "
        "itself be flushed to disk (fsync forced to True) or a crash would lose both the checkpoint and the log."));
  }
  // A path that names the current target is handled as a plain save; only a different one moves
  // the log.
  if (path) {
    auto same = graph_file::same_graph_target(*h.save_target, *path);
    if (!same.ok()) {
      raise_error(std::move(same).error());
      return false;
    }
    if (!*same) return save_durable_elsewhere(h, *path);
  }
  return save_to_target(h);
}

// Turns the handle into an independent in-memory graph. The order matters: the checkpoint thread
// ends first, then the data is copied, and only then are the directory, the log and the lease
// given up. Nothing is saved here, so callers that want a checkpoint write it beforehand.
void end_ownership(KgHandle& h) {
  retire_durable_state(h);
  {
    ReleasedLock unlocked;  // the caller holds the handle exclusively
    h.graph = make_cow<DirGraph>(session::independent_graph_copy(*h.graph));
  }
  // Transactions begun under the earlier ownership can tell from the changed count that they must
  // refuse to commit.
  h.ownership->fetch_add(1);
  if (h.disk) {
    {
      ReleasedLock unlocked;  // another handle may be waiting for the directory
      graph_file::end_disk_ownership(*h.disk);
    }
    h.disk.reset();
  }
  h.save_target.reset();
  h.durable.reset();  // closes the log before the lease goes
  h.derived_from_durable = false;
  h.lease.reset();
}

// Ends the checkpoint thread without applying its outcome: the log is not trimmed and no warning
// is issued. Leaving a with block by an exception can get here with a checkpoint still running,
// whereas close() has already collected it in save_to_target.
void retire_durable_state(KgHandle& h) {
  if (!h.durable || !h.durable->running) return;
  RunningCheckpoint done = std::move(*h.durable->running);
  h.durable->running.reset();
  if (h.durable->owner_pid != disk_workspace::own_pid()) {
    // A forked child: the checkpoint thread lives on in the parent only.
    if (done.thread.joinable()) done.thread.detach();
    return;
  }
  ReleasedLock unlocked;
  done.thread.join();
}

// Returns 0 on success, also when the open yields no log, in which case h.durable is not set and
// the graph is not durable. Returns -1 with a Python error set otherwise. Level 1 asks for Normal
// durability, any other level for Full.
int attach_durable_log(PyObject* graph, int level, std::uint64_t auto_checkpoint_bytes) {
  KgHandle& h = kg(graph)->value;
  if (!h.save_target) {
    raise_error(GraphError::internal("a durable graph needs its path", "attach_durable_log"));
    return -1;
  }
  std::optional<session::DurableOpenOutcome> outcome;
  {
    ReleasedLock unlocked;
    outcome.emplace(session::open_durable(h.graph, *h.save_target,
                                          level == 1 ? session::Durability::Normal : session::Durability::Full));
  }
  if (auto* failure = std::get_if<session::OpenFailure>(&*outcome)) {
    PyObject* cls = failure->kind == session::OpenFailureKind::Value     ? PyExc_ValueError
                    : failure->kind == session::OpenFailureKind::Runtime ? PyExc_RuntimeError
                                                                         : PyExc_OSError;
    PyErr_SetString(cls, failure->message.c_str());
    return -1;
  }
  auto* attached = std::get_if<session::AttachedLog>(&*outcome);
  if (attached == nullptr) return 0;
  auto state = std::make_unique<DurableState>();
  state->writer = std::move(attached->writer);
  state->next_lsn = attached->next_lsn;
  // Recorded so that a forked child, which inherits this object but not the checkpoint thread,
  // detaches from the thread instead of waiting for it.
  state->owner_pid = disk_workspace::own_pid();
  state->level = level;
  // Zero leaves the threshold unset, which maybe_start_checkpoint reads as no automatic
  // checkpoints.
  if (auto_checkpoint_bytes != 0) state->threshold = auto_checkpoint_bytes;
  h.durable = std::move(state);
  return 0;
}

namespace {
// `open` attaches the log through this layer.
const bool kAttachRegistered = (set_attach_durable_log(&attach_durable_log), true);
}  // namespace

PyMethodDef fail_wal_append_def = {
    "_fail_wal_append", as_pycfunction(&vector_entry<kFailSpec, &fail_wal_append_impl>), METH_FASTCALL | METH_KEYWORDS,
    "_fail_wal_append(graph, fail)\n--\n\nTest hook, not an API: arms (fail=True) or disarms the injected failure "
    "of the graph's next write-ahead log append, which then fails as a full disk would and leaves the graph in its "
    "refused-append state."};

PyMethodDef wal_next_lsn_def = {
    "_wal_next_lsn", as_pycfunction(&vector_entry<kNextLsnSpec, &wal_next_lsn_impl>), METH_FASTCALL | METH_KEYWORDS,
    "_wal_next_lsn(graph)\n--\n\nTest hook, not an API: the log-sequence number the graph's next write-ahead "
    "frame will carry; it advances only when an append succeeds."};

}  // namespace tessel::py
