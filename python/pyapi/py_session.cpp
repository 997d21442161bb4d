// Session: the thread-safe, shareable handle over one graph. Readers copy the
// committed graph pointer under the slot's mutex and run without any lock;
// writers serialise on the session's writer lock and write in place through
// copy-on-write while they hold the slot (snapshots keep what they saw).
// Session writes are never logged, so a graph a live durable owner is logging
// refuses them.
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "bridge/bridge.h"
#include "errors/error_py.h"
#include "graph/dir_graph/graph_reads.h"
#include "graph/dir_graph/write_capture.h"
#include "graph/io/file/disk_directory.h"
#include "graph/languages/cypher/executor/pipeline/dir_graph_view.h"
#include "graph/languages/cypher/executor/pipeline/mutable_entry.h"
#include "graph/languages/cypher/planner/parse_cache.h"
#include "graph/languages/cypher/planner/query_inspection.h"
#include "graph/mutation/read_only_gate.h"
#include "graph/session/session.h"
#include "graph/session/transaction.h"
#include "pyapi/cypher_entry.h"
#include "pyapi/durable_state.h"
#include "pyapi/knowledge_graph.h"
#include "pyapi/persistence.h"
#include "pyapi/py_session.h"

namespace tessel::py {
namespace {

using cypher::exec::QueryOptions;
using cypher::exec::QueryResult;

// Raised as a ReadOnly error by cypher() as soon as the parsed statement turns out to write,
// before any graph is looked at. The two refusals below are argument errors and are decided in
// execute(), under the write slot.
constexpr const char* kSessionReadOnlyText =
    "Session.cypher() is read-only \u2014 CREATE/SET/DELETE/REMOVE/MERGE are not allowed here. Use "
    "Session.execute() for serialized writes.";
constexpr const char* kChangeCaptureRefusal =
    "A Session cannot execute write queries while change-data capture (CDC) is enabled: its independent data "
    "shares the source graph's change stream. Run the mutation on the graph itself or in its transaction. "
    "Sessions remain available for reads.";
// Used while the graph still captures for a log and the session cannot show that the durable owner
// has let it go: either it holds no ownership token or the token has not moved.
constexpr const char* kDurableRefusal =
    "A Session cannot execute write queries against a graph opened with durable=True: session writes are not "
    "recorded in the write-ahead log, so they would be lost on a crash. Run the mutation on the graph itself "
    "(g.cypher(...)) or in a transaction (with g.begin() as tx: ...), both of which are logged. Sessions remain "
    "available for reads.";

// The source handle's ownership counter and its value when the session was
// made: once it moved, the durable owner has let the graph go.
struct OwnershipToken {
  // Shared with the source handle, so a change made there after the session was created is visible
  // here even if the source handle itself is gone.
  std::shared_ptr<std::atomic<std::uint64_t>> counter;
  std::uint64_t seen = 0;
  // Any difference from the remembered value counts, not just an increase: with seen at 3, a
  // counter of 3 means still owned and 4 means let go.
  bool moved() const { return counter->load() != seen; }
};

// The state that all users of one session share. It contains a mutex, so it can't be copied, and
// handles reach it through a shared_ptr.
struct SessionCore {
  explicit SessionCore(SharedDirGraph graph) : core(std::move(graph)) {}
  session::Session core;
  // Taken before the write slot and released after it. Keeping that order everywhere is what
  // prevents two writers from deadlocking on the pair.
  std::mutex writer;  // held for a whole write
};

// What a Session object holds. Methods reach it through a const reference and change nothing but
// the contents of `shared`, which has its own locks, so the other fields can be read from several
// threads without one.
struct SessionHandle {
  std::shared_ptr<SessionCore> shared;
  QueryLimits defaults;
  EmbedderBinding embedder;  // the source's binding when the session was made
  // Set only when the source was durable or derived from a durable graph. Empty means the session
  // can never prove that a log has let go, so execute() refuses a graph that captures for one.
  std::optional<OwnershipToken> token;
  // The source's save target at creation; backup() passes it along with the destination path.
  std::optional<std::string> source_path;
  // The directory of a disk-mode graph: a write takes its mutation lease.
  std::shared_ptr<graph_file::DiskBinding> disk;
};

using SessionInstance = Instance<SessionHandle, false>;

// The reference points into the Python object and is valid as long as the caller keeps `self`
// alive. The `false` must match SessionInstance: unlike KnowledgeGraph methods, session methods
// take no Borrow and rely on the locks in SessionCore.
const SessionHandle& sess(PyObject* self) { return instance_of<SessionHandle, false>(self)->value; }

// The committed graph, taken with the interpreter lock released (a direct
// write may hold the slot for a moment).
SharedDirGraph current_state(const SessionHandle& s) {
  // Waiting for the slot with the interpreter lock held would stall every Python thread until the
  // writer finished. The returned pointer keeps its graph alive, so the caller can read it after
  // both locks are gone.
  ReleasedLock unlocked;
  return s.shared->core.current_snapshot();
}

PyObject* new_session(SessionHandle handle) {
  return new_instance<SessionHandle, false>(kSessionClass, std::move(handle)).release();
}

// ---- KnowledgeGraph.session ----

PyObject* kg_session(PyObject* self) {
  auto* inst = instance_of<KgHandle, true>(self);
  // A shared borrow stays in force until the return, so the fields copied below belong to one
  // state of the handle. If the borrow is refused, the call raises instead of waiting.
  Borrow use(inst->borrow, Borrow::Mode::Shared);
  if (!use.ok()) return Borrow::raise_refusal(Borrow::Mode::Shared);
  const KgHandle& h = inst->value;
  SessionHandle s;
  // Only the graph pointer is shared here; the limits, embedder, path and disk binding are copied
  // into the session, so later changes to those settings on the source handle don't reach it.
  s.shared = std::make_shared<SessionCore>(h.graph);
  s.defaults = {h.default_timeout_ms, h.default_max_work_units, h.default_row_limit};
  s.embedder = h.embedder;
  s.source_path = h.save_target;
  s.disk = h.disk;
  // The counter's present value is recorded as the baseline. A later moved() therefore reports
  // only changes of ownership after this call.
  if (h.durable || h.derived_from_durable) s.token = OwnershipToken{h.ownership, h.ownership->load()};
  return new_session(std::move(s));
}

PyMethodDef kSessionFactory[] = {
    {"session", as_pycfunction(&receiver_entry<&kg_session>), METH_NOARGS,
     "session($self)\n--\n\nSeed a thread-safe, shareable Session from the graph's current state.\n\nUnlike the "
     "single-owner KnowledgeGraph, a Session has only shared-access methods, synchronised by an internal lock: "
     "concurrent cypher() reads run lock-free, and execute() writes serialise behind the lock with copy-on-write "
     "and an atomic swap. The session is an independent owner: it shares the graph at creation without copying, "
     "and copy-on-write separates the two as soon as either side mutates. Build or load with a KnowledgeGraph, "
     "call .session(), and serve every thread through the session without mutating the source graph afterwards. "
     "The current embedder binding is captured with the session.\n\nThe session is seeded once: it is a snapshot "
     "of the graph taken by this call, not a view of this KnowledgeGraph. Writes made through the KnowledgeGraph "
     "afterwards, including every commit of a graph opened with tessel.open(path), do not reach the session; call "
     "session() again (or tessel.open_session(path) after a save) to see them."},
};

// Adds `session` to the KnowledgeGraph class from this file, which keeps the code that knows both
// handle types in one place. The registrar below refers to this block, so both have static
// lifetime.
MethodBlock kSessionFactoryBlock{kKnowledgeGraphClass, kSessionFactory, {}, {}};
const BlockRegistrar kSessionFactoryRegistrar(kSessionFactoryBlock);

// ---- Arguments shared by cypher and execute ----

struct Statement {
  // The statement as returned by apply_valid_at, which may differ from what the caller typed; this
  // is the text that gets executed.
  std::string text;
  bool to_df = false;
  bool writes = false;
  QueryOptions options;
  std::optional<std::uint64_t> timeout;
  // Kept apart from `options` until the statement is known to write; a reading statement given to
  // execute() drops it.
  std::optional<std::vector<std::string>> write_scope;
};

struct SessionArg {
  // Slots 0 to 5, the same in both argument lists, which is why prepare_statement can read them
  // for either method. They must follow the order of kSessionCypherPos and kExecutePos.
  enum ReadSlot : std::size_t { kQuery, kToDf, kParams, kTimeout, kWork, kRowLimit };
  // Slots 6 to 9 of execute(). Slot 6 is write_scope here but valid_at in cypher(), so these names
  // must not be used on cypher() arguments.
  enum WriteSlot : std::size_t { kWriteScope = 6, kGitSha, kModifiedBy, kValidAt };
};

// Converts the common arguments and parses the statement; false with the
// error set. `valid_at_slot` differs between the two methods.
bool prepare_statement(const SessionHandle& s, const BoundArgs& args, std::size_t valid_at_slot, Statement& out) {
  using enum SessionArg::ReadSlot;
  // Receives the raw arguments together with the limits given on this call, which are merged with
  // the session's defaults further down.
  StatementArgs read;
  if (!read_statement_args(args, {kQuery, kToDf, kParams, kTimeout, kWork, kRowLimit}, read)) return false;
  out.to_df = read.to_df;
  // valid_at is applied before parsing, so the write check below judges exactly the text that will
  // run. An empty result means the Python error is already set.
  auto text = apply_valid_at(read.query, args.get_unless_none(valid_at_slot));
  if (!text) return false;
  // Parsing here reports syntax errors before any session lock is taken, and yields the flag that
  // chooses between the read and write paths. Only that flag is kept; execution is handed the
  // text.
  auto parsed = cypher::parse_query_shared(*text);
  if (!parsed.ok()) {
    raise_error(std::move(parsed).error());
    return false;
  }
  out.writes = cypher::query_writes(**parsed);
  out.text = std::move(*text);
  if (!params_arg(args, kParams, out.options.params)) return false;
  // Combines the limits of this call with the session's defaults. The timeout comes back
  // separately because run_read takes it as its own argument.
  out.timeout = apply_limits(out.options, read.given, s.defaults);
  // Session statements hold every row: no lazy results, no parallel scan.
  out.options.streaming = false;
  out.options.parallel = false;
  out.options.embedder = engine_embedder(s.embedder);
  out.options.text_embedder = text_embedder_source(s.embedder);
  return true;
}

// Shared by cypher() and by execute() for statements that don't write. It takes no writer lock:
// the local pointer pins one committed graph, and a write that commits meanwhile leaves that graph
// as it was.
PyObject* session_read(const SessionHandle& s, Statement st) {
  SharedDirGraph graph = current_state(s);
  return run_read(std::move(graph), st.text, std::move(st.options), st.timeout, st.to_df);
}

// ---- Session.cypher ----

constexpr const char* kSessionCypherPos[] = {"query",          "to_df",     "params",  "timeout_ms",
                                             "max_work_units", "row_limit", "valid_at"};
constexpr ArgSpec kSessionCypherSpec{"Session", "cypher", kSessionCypherPos, 0, 1, {}};

PyObject* session_cypher(PyObject* self, const BoundArgs& args) {
  const SessionHandle& s = sess(self);
  Statement st;
  // The 6 is the position of valid_at in kSessionCypherPos; execute() passes kValidAt, which is 9,
  // for the same argument.
  if (!prepare_statement(s, args, 6, st)) return nullptr;
  if (st.writes) return raise_error(GraphError::ReadOnly{kSessionReadOnlyText});
  return session_read(s, std::move(st));
}

// ---- Session.execute ----

constexpr const char* kExecutePos[] = {"query",     "to_df",       "params",  "timeout_ms",  "max_work_units",
                                       "row_limit", "write_scope", "git_sha", "modified_by", "valid_at"};
constexpr ArgSpec kExecuteSpec{"Session", "execute", kExecutePos, 0, 1, {}};

PyObject* session_execute(PyObject* self, const BoundArgs& args) {
  const SessionHandle& s = sess(self);
  Statement st;
  std::optional<std::string> git_sha, modified_by;
  using enum SessionArg::WriteSlot;
  if (!prepare_statement(s, args, kValidAt, st)) return nullptr;
  // Checked before the statement's kind is considered, so a malformed write_scope, git_sha or
  // modified_by raises even when the query only reads.
  if (!optional_names_arg(args, kWriteScope, st.write_scope) || !optional_text_arg(args, kGitSha, git_sha) ||
      !optional_text_arg(args, kModifiedBy, modified_by)) {
    return nullptr;
  }
  if (!st.writes) return session_read(s, std::move(st));
  st.options.write_scope = std::move(st.write_scope);
  st.options.git_sha = std::move(git_sha);
  st.options.modified_by = std::move(modified_by);
  st.options.cancel_flag = interrupt_flag();
  // Lives outside the block because the interpreter lock is released inside it: errors and results
  // are stored here and turned into Python objects only after the lock is back.
  std::optional<Result<QueryResult>> outcome;
  {
    // The order of these four objects matters, since they are destroyed in reverse: the slot and
    // the writer lock go first, then the interpreter lock is taken back, then the guard ends.
    // Taking the interpreter lock back while still holding the writer lock could deadlock with a
    // thread that holds one and wants the other.
    InterruptGuard guard;
    ReleasedLock unlocked;
    std::lock_guard writer(s.shared->writer);
    // The slot stays held through the checks and the statement, so what the checks found about the
    // graph is still true when the write starts.
    session::SessionWriteGuard slot = s.shared->core.lock_for_write();
    const DirGraph& committed = slot.graph();
    // The three refusals are tried in order and the first that applies wins; each leaves the
    // session's graph untouched.
    if (auto writable = mutation::check_graph_writable(committed); !writable.ok()) {
      outcome.emplace(std::move(writable).error());
    } else if (captures_changes(committed)) {
      outcome.emplace(GraphError::argument(kChangeCaptureRefusal));
    } else if (captures_for_log(committed) && !(s.token && s.token->moved())) {
      outcome.emplace(GraphError::argument(kDurableRefusal));
    } else {
      // Like every other writer of a disk-mode graph, the statement takes its
      // directory's writer lock and working directory before it writes.
      // The durable owner let the graph go: continue on a copy that no log
      // claims.
      if (captures_for_log(committed)) slot.replace(make_cow<DirGraph>(session::independent_graph_copy(committed)));
      // Must follow the replacement, so that the write goes to the unlogged copy and not to the
      // graph the log had claimed.
      DirGraph& g = slot.graph_mut();
      outcome.emplace(cypher::exec::execute_mut(g, st.text, st.options));
      // Session writes are never logged: whatever the write captured goes.
      drop_captured_changes(g);
    }
  }
  if (!outcome->ok()) return raise_error(std::move(*outcome).error());
  // The empty graph pointer is enough because streaming was switched off in prepare_statement: the
  // result already holds its rows and needs no graph to fetch more.
  return convert_statement_result(std::move(**outcome), SharedDirGraph{}, st.to_df);
}

// ---- Snapshots, cursors and facts ----

constexpr KeywordParam kSnapshotKw[] = {{"valid_at", false}};
// No positional parameters, so valid_at is slot 0 in session_snapshot.
constexpr ArgSpec kSnapshotSpec{"Session", "snapshot", {}, 0, 0, kSnapshotKw};

PyObject* session_snapshot(PyObject* self, const BoundArgs& args) {
  const SessionHandle& s = sess(self);
  return build_frozen_graph(current_state(s), s.defaults, s.embedder, args.get_unless_none(0));
}

PyObject* session_cursor(PyObject* self) {
  const SessionHandle& s = sess(self);
  // One snapshot serves the whole function. Taking it again further down could pair capture flags
  // from one commit with the graph of another.
  SharedDirGraph graph = current_state(s);
  KgHandle h;
  h.default_timeout_ms = s.defaults.timeout_ms;
  h.default_max_work_units = s.defaults.max_work_units;
  h.default_row_limit = s.defaults.row_limit;
  h.embedder = s.embedder;
  // A cursor of a disk-mode graph reads and writes over the same directory:
  // its writes take the directory's mutation lease as the session's do.
  h.disk = s.disk;
  // Read from the session's own graph, before the branch below may swap in an independent copy.
  h.shares_change_capture = captures_changes(*graph);
  // For a graph that captures for a log there are two outcomes: if the owner has let go, the
  // cursor gets its own copy; otherwise it shares the graph and is marked as derived from a
  // durable one.
  if (captures_for_log(*graph)) {
    if (s.token && s.token->moved()) {
      // The copy may be large, so it runs without the interpreter lock. Nothing else can change
      // `graph` meanwhile, as it is a local pointer to a committed state.
      ReleasedLock unlocked;
      graph = make_cow<DirGraph>(session::independent_graph_copy(*graph));
    } else {
      h.derived_from_durable = true;
    }
  }
  h.graph = std::move(graph);
  return new_instance<KgHandle, true>(kKnowledgeGraphClass, std::move(h)).release();
}

constexpr const char* kBackupPos[] = {"path"};
constexpr ArgSpec kSessionBackupSpec{"Session", "backup", kBackupPos, 0, 1, {}};

PyObject* session_backup(PyObject* self, const BoundArgs& args) {
  const SessionHandle& s = sess(self);
  std::string path;
  if (!path_like_arg(args, 0, path)) return nullptr;
  // As in execute(), the outcome is kept outside the unlocked block because raising an error or
  // building the dict needs the interpreter lock.
  std::optional<Result<graph_file::BackupReport>> report;
  {
    // The slot is held only for the pointer copy; writers keep committing
    // while the file is written.
    ReleasedLock unlocked;
    report.emplace(graph_file::backup_graph(s.shared->core.current_snapshot(), std::nullopt, path, s.source_path));
  }
  if (!report->ok()) return raise_file_write_error(std::move(*report).error());
  return backup_report_to_py(**report);
}

// Each of these small methods takes its own snapshot, so version() followed by node_count() can
// describe two different commits if a write lands between them. Callers that need matching facts
// should take a snapshot().
PyObject* session_version(PyObject* self) { return PyLong_FromUnsignedLongLong(current_state(sess(self))->version); }

PyObject* session_node_count(PyObject* self) {
  SharedDirGraph g = current_state(sess(self));
  return PyLong_FromUnsignedLongLong(graph_node_count(*g));
}

PyObject* session_node_types(PyObject* self) {
  // The named pointer keeps the graph alive while the planner view, built over a plain reference,
  // reads the type names.
  SharedDirGraph g = current_state(sess(self));
  return new_str_list(cypher::exec::DirGraphPlannerView(*g).node_type_names()).release();
}

PyObject* session_repr(PyObject* self) {
  // All three numbers come from this one snapshot, so they agree with each other: for example
  // Session(nodes=3, types=2, version=5).
  SharedDirGraph g = current_state(sess(self));
  const auto types = cypher::exec::DirGraphPlannerView(*g).node_type_names().size();
  return new_str("Session(nodes=" + std::to_string(graph_node_count(*g)) + ", types=" + std::to_string(types) +
                 ", version=" + std::to_string(g->version) + ")")
      .release();
}

PyMethodDef kSessionMethods[] = {
    {"cypher", as_pycfunction(&vector_entry<kSessionCypherSpec, &session_cypher>), METH_FASTCALL | METH_KEYWORDS,
     "cypher($self, query, to_df=False, params=None, timeout_ms=None, max_work_units=None, row_limit=None, "
     "valid_at=None)\n--\n\nRun a **read-only** Cypher query against a momentary snapshot.\n\nThe call releases "
     "the session lock and the interpreter lock while the statement runs, so many threads can call it at once, "
     "each seeing the graph as of its snapshot. Writing clauses raise ReadOnlyError."},
    {"execute", as_pycfunction(&vector_entry<kExecuteSpec, &session_execute>), METH_FASTCALL | METH_KEYWORDS,
     "execute($self, query, to_df=False, params=None, timeout_ms=None, max_work_units=None, row_limit=None, "
     "write_scope=None, git_sha=None, modified_by=None, valid_at=None)\n--\n\nRun a Cypher **write** against the "
     "shared graph, serialized.\n\nWriters run one at a time behind the session's writer lock, each seeing the "
     "previous writer's committed changes; snapshots taken before keep what they saw. A statement without "
     "writing clauses runs like cypher()."},
    {"snapshot", as_pycfunction(&vector_entry<kSnapshotSpec, &session_snapshot>), METH_FASTCALL | METH_KEYWORDS,
     "snapshot($self, *, valid_at=None)\n--\n\nTake an immutable, concurrently-readable snapshot of the current "
     "state, as a FrozenGraph that later writes leave unchanged."},
    {"cursor", as_pycfunction(&receiver_entry<&session_cursor>), METH_NOARGS,
     "cursor($self)\n--\n\nA per-thread query cursor: a KnowledgeGraph bound to a snapshot of the session's "
     "current state with a fresh fluent cursor and the full fluent surface, isolated by copy-on-write (its writes "
     "never reach the session)."},
    {"backup", as_pycfunction(&vector_entry<kSessionBackupSpec, &session_backup>), METH_FASTCALL | METH_KEYWORDS,
     "backup($self, path)\n--\n\nWrite a consistent single-file backup of the current graph to `path` while "
     "writers keep committing."},
    {"version", as_pycfunction(&receiver_entry<&session_version>), METH_NOARGS,
     "version($self)\n--\n\nThe committed graph's version: monotonic, raised by each committed write, useful for "
     "cheap change checks."},
    {"node_count", as_pycfunction(&receiver_entry<&session_node_count>), METH_NOARGS,
     "node_count($self)\n--\n\nNumber of nodes in the current snapshot."},
};

PyGetSetDef kSessionGetters[] = {
    {"node_types", &getter_entry<&session_node_types>, nullptr, "Node type names present in the current snapshot.",
     nullptr},
};

PyType_Slot kSessionSlots[] = {
    {Py_tp_repr, reinterpret_cast<void*>(&receiver_entry<&session_repr>)},
};

// ---- open_session ----

constexpr const char* kOpenSessionPos[] = {"path"};
// After path in slot 0 these fill slots 1 to 3, the order load_graph_call expects. The arguments
// are passed to it unchanged, so reordering either list would load with the wrong options.
constexpr KeywordParam kOpenSessionKw[] = {{"storage", false}, {"defer_index_rebuild", false}, {"max_load_mb", false}};
constexpr ArgSpec kOpenSessionSpec{nullptr, "open_session", kOpenSessionPos, 0, 1, kOpenSessionKw};

PyObject* open_session_impl(PyObject* module, const BoundArgs& args) {
  // The loaded KnowledgeGraph is only a carrier. When it is null the load has already set the
  // Python error.
  const Ref graph = Ref::steal(load_graph_call(module, args));
  if (!graph) return nullptr;
  // Points into the object owned by `graph`, so it must not be used past this function. The
  // session copies the graph pointer, path and disk binding, and so outlives the temporary handle.
  const KgHandle& h = instance_of<KgHandle, true>(graph.get())->value;
  SessionHandle s;
  s.shared = std::make_shared<SessionCore>(h.graph);
  s.source_path = h.save_target;
  s.disk = h.disk;
  return new_session(std::move(s));
}

}  // namespace

// Declared extern in the header, hence defined outside the unnamed namespace. constinit has it
// initialised before any dynamic initialiser runs, so registrars in any file can refer to it
// regardless of their order.
constinit ClassDef kSessionClass{
    "tessel.Session",
    "Thread-safe, shareable handle over a graph. See module docs.\n\nBuild or load with a KnowledgeGraph, call "
    "session(), and share the Session across threads: concurrent cypher() reads run lock-free; execute() writes "
    "serialise behind the Session's writer lock. The source embedder binding is captured at Session creation.",
    sizeof(SessionInstance),
    &dealloc_instance<SessionHandle, false>,
    nullptr,
    cell_of(ClassSlot::Session),
};

namespace {
MethodBlock kSessionBlock{kSessionClass, kSessionMethods, kSessionGetters, kSessionSlots};
const BlockRegistrar kSessionRegistrar(kSessionBlock);
}  // namespace

PyMethodDef open_session_def = {
    "open_session", as_pycfunction(&vector_entry<kOpenSessionSpec, &open_session_impl>), METH_FASTCALL | METH_KEYWORDS,
    "open_session(path, *, storage=None, defer_index_rebuild=None, max_load_mb=None)\n--\n\n"
    "The one-call shortcut for tessel.load(path).session(): cypher() reads run lock-free while execute() writes "
    "serialise, and cursor() gives each thread its own fluent handle. The file must exist. An embedder must be "
    "registered through the graph first (g = tessel.load(path); g.set_embedder(model); s = g.session())."};

}  // namespace tessel::py
