// Transaction: snapshot isolation over one KnowledgeGraph. begin() copies the
// handle's graph pointer; the first writing statement takes a private working
// copy; commit() checks the version the transaction began at against the
// handle's and swaps the working copy in (logging it on a durable graph).
// The engine record is session::Transaction; this file adds the owner, the
// transaction-wide deadline and the captured query defaults.
#include <algorithm>
#include <chrono>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "bridge/bridge.h"
#include "errors/error_py.h"
#include "errors/warnings.h"
#include "graph/languages/cypher/executor/pipeline/dir_graph_view.h"
#include "graph/languages/cypher/executor/pipeline/mutable_entry.h"
#include "graph/languages/cypher/planner/parse_cache.h"
#include "graph/languages/cypher/planner/query_inspection.h"
#include "graph/mutation/read_only_gate.h"
#include "graph/parallel/parallel_failure.h"
#include "graph/session/session.h"
#include "graph/session/transaction.h"
#include "pyapi/cypher_entry.h"
#include "pyapi/durable_state.h"
#include "pyapi/knowledge_graph.h"
#include "pyapi/py_session.h"

namespace tessel::py {
namespace {

using cypher::exec::Clock;
using cypher::exec::QueryOptions;
using cypher::exec::QueryResult;

// Raised by cypher(), commit() and rollback() once TxHandle::inner is empty. __exit__ accepts a
// finished transaction quietly instead.
constexpr const char* kFinished = "Transaction already committed or rolled back";
constexpr const char* kTxReadOnlyText =
    "Read-only transaction does not support mutations (CREATE, SET, DELETE, REMOVE, MERGE). Use begin() for "
    "read-write.";
constexpr const char* kOwnershipEnded = "Transaction cannot commit: its graph's persistence ownership has ended";

// State behind one Python Transaction. An engaged `inner` is what marks the transaction as open:
// commit, rollback and __exit__ all empty it, and nothing here fills it again.
struct TxHandle {
  std::optional<session::Transaction> inner;                                // none once finished
  // Both ends are kept, because the expiry message reports elapsed time and limit measured from
  // begin(). Unset means the transaction has no time limit of its own.
  std::optional<std::pair<Clock::time_point, Clock::time_point>> deadline;  // (begin, begin + timeout_ms)
  Ref owner;  // the KnowledgeGraph; dropped by the deallocation, which holds the lock
  // The graph's ownership counter as read at begin(). A commit with writes compares it with the
  // current value and refuses when they differ.
  std::uint64_t owner_epoch = 0;
  // Copied at begin(), so changing the graph's defaults later does not alter the limits of an open
  // transaction.
  QueryLimits defaults;
  EmbedderBinding embedder;  // captured at begin()
};

using TxInstance = Instance<TxHandle, true>;

TxInstance* tx_of(PyObject* self) { return instance_of<TxHandle, true>(self); }

// ---- KnowledgeGraph.begin / begin_read ----

constexpr const char* kBeginPos[] = {"timeout_ms"};
constexpr ArgSpec kBeginSpec{"KnowledgeGraph", "begin", kBeginPos, 0, 0, {}};
constexpr ArgSpec kBeginReadSpec{"KnowledgeGraph", "begin_read", kBeginPos, 0, 0, {}};

// Shared body of begin() and begin_read(), which differ only in `read_only`. The whole state is
// built in a local TxHandle and moved into the Python object last, so a failure on the way leaves
// nothing behind.
PyObject* begin_transaction(PyObject* self, const BoundArgs& args, bool read_only) {
  std::optional<std::uint64_t> timeout_ms;
  if (!optional_u64_arg(args, 0, timeout_ms)) return nullptr;
  TxHandle tx;
  {
    // The shared borrow covers just the reads of the handle and ends with this block. The open
    // transaction therefore does not hold the graph; commit_inner borrows it again.
    Borrow use(kg(self)->borrow, Borrow::Mode::Shared);
    if (!use.ok()) return raise_single_owner();
    const KgHandle& h = kg(self)->value;
    tx.inner.emplace(session::begin_transaction(h.graph, read_only));
    tx.owner_epoch = h.ownership->load();
    tx.defaults = {h.default_timeout_ms, h.default_max_work_units, h.default_row_limit};
    tx.embedder = h.embedder;
  }
  if (timeout_ms) {
    const auto now = Clock::now();
    // An empty result leaves tx.deadline unset and the transaction unbounded. With timeout_ms=500
    // the pair is (now, now + 500 ms).
    if (auto deadline = cypher::exec::deadline_after(now, *timeout_ms)) tx.deadline.emplace(now, *deadline);
  }
  // A strong reference: commit_inner reaches the graph's handle through it, even if the caller has
  // dropped the graph by then.
  tx.owner = Ref::borrow(self);
  return new_instance<TxHandle, true>(kTransactionClass, std::move(tx)).release();
}

PyObject* kg_begin(PyObject* self, const BoundArgs& args) { return begin_transaction(self, args, false); }
PyObject* kg_begin_read(PyObject* self, const BoundArgs& args) { return begin_transaction(self, args, true); }

PyMethodDef kBeginMethods[] = {
    {"begin", as_pycfunction(&vector_entry<kBeginSpec, &kg_begin>), METH_FASTCALL | METH_KEYWORDS,
     "begin($self, timeout_ms=None)\n--\n\nBegin a transaction \u2014 returns a Transaction object with a working "
     "copy of the graph.\n\n    with graph.begin() as tx:\n        tx.cypher(\"CREATE (:Person {name: 'A'})\")\n"
     "    # auto-commits on success, auto-rollbacks on exception\n\nThe snapshot is taken in constant time; the "
     "working copy is made at the first writing statement. `timeout_ms` bounds the whole transaction: a "
     "statement started after it has passed raises CypherTimeoutError (0, or a value past the largest deadline "
     "the clock holds, about 292 years, means no deadline)."},
    {"begin_read", as_pycfunction(&vector_entry<kBeginReadSpec, &kg_begin_read>), METH_FASTCALL | METH_KEYWORDS,
     "begin_read($self, timeout_ms=None)\n--\n\nBegin a read-only transaction \u2014 O(1) cost, zero memory "
     "overhead.\n\n    with graph.begin_read() as tx:\n        tx.cypher('MATCH (n) RETURN count(n)')\n"
     "    # auto-closes on exit (no commit needed)\n\nWriting statements raise ReadOnlyError."},
};

// Adds begin() and begin_read() to the KnowledgeGraph class from here, so the methods sit beside
// the Transaction code they create.
MethodBlock kBeginBlock{kKnowledgeGraphClass, kBeginMethods, {}, {}};
const BlockRegistrar kBeginRegistrar(kBeginBlock);

// ---- Transaction.cypher ----

struct TxCypherArg {
  // Slot numbers are positions in kTxCypherPos. The two lists must keep the same order, or an
  // argument is read under another's name.
  enum Slot : std::size_t {
    kQuery,
    kParams,
    kToDf,
    kTimeout,
    kWork,
    kRowLimit,
    kWriteScope,
    kGitSha,
    kModifiedBy,
    kValidAt,
  };
};
constexpr const char* kTxCypherPos[] = {"query",     "params",      "to_df",   "timeout_ms",  "max_work_units",
                                        "row_limit", "write_scope", "git_sha", "modified_by", "valid_at"};
constexpr ArgSpec kTxCypherSpec{"Transaction", "cypher", kTxCypherPos, 0, 1, {}};

// Truncates toward zero: 1.9 ms counts as 1.
std::int64_t whole_ms(Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

// Runs one statement in the transaction. The order of the checks decides which error wins: bad
// arguments first, then an expired deadline, a syntax error, a finished transaction, and last the
// refusals of writes.
PyObject* tx_cypher(PyObject* self, const BoundArgs& args) {
  using enum TxCypherArg::Slot;
  TxInstance* inst = tx_of(self);
  // Held until the call returns, including the time the interpreter lock is released below, so a
  // second thread cannot use, commit or roll back the transaction while a statement runs.
  Borrow use(inst->borrow, Borrow::Mode::Exclusive);
  if (!use.ok()) return Borrow::raise_refusal(Borrow::Mode::Exclusive);
  TxHandle& tx = inst->value;

  StatementArgs read;
  std::optional<std::vector<std::string>> write_scope;
  std::optional<std::string> git_sha, modified_by;
  if (!read_statement_args(args, {kQuery, kToDf, kParams, kTimeout, kWork, kRowLimit}, read) ||
      !optional_names_arg(args, kWriteScope, write_scope) || !optional_text_arg(args, kGitSha, git_sha) ||
      !optional_text_arg(args, kModifiedBy, modified_by)) {
    return nullptr;
  }
  const bool to_df = read.to_df;
  const QueryLimits& given = read.given;
  // From here on `text` is the statement: both the parse and the execution use it, not read.query.
  auto text = apply_valid_at(read.query, args.get_unless_none(kValidAt));
  if (!text) return nullptr;

  const auto now = Clock::now();
  // Reaching the deadline exactly already counts as expired. A transaction begun with
  // timeout_ms=500 and used 730 ms later reports "elapsed 730ms, limit 500ms".
  if (tx.deadline && now >= tx.deadline->second) {
    const std::string message =
        "Transaction deadline expired before the statement ran. Begin a new transaction, or raise timeout_ms on "
        "begin(). (elapsed " +
        std::to_string(whole_ms(now - tx.deadline->first)) + "ms, limit " +
        std::to_string(whole_ms(tx.deadline->second - tx.deadline->first)) + "ms)";
    return raise_with_class(ExcClass::CypherTimeoutError, message, "CypherTimeout");
  }
  QueryOptions options;
  (void)apply_limits(options, given, tx.defaults);
  // The earlier of the statement's deadline and the transaction's; on a tie
  // the transaction's, which reports its time from begin().
  if (tx.deadline && (!options.deadline || tx.deadline->second <= *options.deadline)) {
    // Start and deadline are replaced together, since the timeout below is their difference. Take
    // a transaction spanning 0 to 1000 ms and a statement started at 900. If the statement's own
    // deadline is 1400, the transaction's wins and the pair becomes (0, 1000). If it is 950, the
    // statement's pair stays.
    options.start = tx.deadline->first;
    options.deadline = tx.deadline->second;
  }
  // The length of the limit that applies, not the time left: in the first case above it is 1000,
  // although only 100 ms remain.
  const std::optional<std::uint64_t> timeout =
      options.deadline && options.start
          ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(whole_ms(*options.deadline - *options.start)))
          : std::nullopt;
  if (!params_arg(args, kParams, options.params)) return nullptr;
  // Parsed ahead of execution to learn whether the statement writes, which picks the executor and
  // decides whether a working copy is needed. The executors are given the text, not this parse.
  auto parsed = cypher::parse_query_shared(*text);
  if (!parsed.ok()) return raise_error(std::move(parsed).error());
  const bool writes = cypher::query_writes(**parsed);
  // Checked after the parse, so a malformed statement on a finished transaction still reports its
  // syntax error.
  if (!tx.inner) return raise_error(GraphError::argument(kFinished));
  if (writes && tx.inner->read_only) return raise_error(GraphError::ReadOnly{kTxReadOnlyText});
  // A graph in read-only mode refuses before a working copy is made.
  if (writes)
    if (auto writable = mutation::check_graph_writable(session::transaction_view(*tx.inner)); !writable.ok())
      return raise_error(std::move(writable).error());
  // For a reading statement these three are checked as arguments and then dropped.
  if (writes) {
    options.write_scope = std::move(write_scope);
    options.git_sha = std::move(git_sha);
    options.modified_by = std::move(modified_by);
  }
  // Transaction statements hold every row: no lazy results, no parallel scan.
  options.streaming = false;
  options.parallel = false;
  options.embedder = engine_embedder(tx.embedder);
  options.text_embedder = text_embedder_source(tx.embedder);
  options.cancel_flag = interrupt_flag();

  // Filled while the interpreter lock is away and turned into a Python error or result only after
  // it is back.
  std::optional<Result<QueryResult>> outcome;
  {
    // The transaction is held exclusively: its graph is touched by this
    // thread only, and no Python object is touched while the lock is away.
    InterruptGuard guard;
    // Declared after the interrupt guard, so it is destroyed first: the lock is held again by the
    // time the guard ends.
    ReleasedLock unlocked;
    if (writes) {
      // A copy that cannot be made becomes the outcome of the statement, and is raised below like
      // an execution error.
      auto working = session::transaction_working_copy(*tx.inner);
      if (!working.ok()) {
        outcome.emplace(std::move(working).error());
      } else {
        outcome.emplace(cypher::exec::execute_mut(**working, *text, options));
      }
    } else {
      // Named rather than temporary, so that it outlives the execute_read call that works on
      // views.query().
      cypher::exec::DirGraphQuery views(session::transaction_view(*tx.inner));
      outcome.emplace(cypher::exec::execute_read(views.query(), *text, options));
    }
  }
  if (!outcome->ok()) return raise_error(std::move(*outcome).error());
  QueryResult result = std::move(**outcome);
  // elapsed_ms counts from the start of this statement even when the transaction's deadline
  // applied, whereas timeout_ms is then the span from begin(). The two need not share a starting
  // point.
  if (!writes && !result.explain) {
    auto& diagnostics = cypher::exec::diagnostics_of(result);
    diagnostics.elapsed_ms = static_cast<std::uint64_t>(whole_ms(Clock::now() - now));
    diagnostics.timeout_ms = timeout;
  }
  return convert_statement_result(std::move(result), SharedDirGraph{}, to_df);
}

// ---- commit, rollback, the context manager ----

// Commits a transaction whose engine record was taken out of it.
PyObject* commit_inner(TxHandle& tx, session::Transaction inner) {
  // Gives up the hold on the graph seen at begin() before the longer steps. What follows needs the
  // working copy and the other fields of `inner`.
  inner.snapshot.reset();
  // Returns ahead of the ownership and version checks, so a transaction that only read commits
  // even when the graph has moved on.
  if (!inner.working) Py_RETURN_NONE;  // nothing was written: a no-op
  DirGraph& working = *inner.working;
  std::optional<Result<std::vector<std::string>>> validated;
  {
    ReleasedLock unlocked;  // the working copy is this transaction's alone
    // Runs before the owner is borrowed, so other threads can keep using the graph during
    // validation. Its warnings are held back until the commit has gone through.
    validated.emplace(session::validate_for_commit(working, inner.pending));
  }
  auto& checked = *validated;
  if (!checked.ok()) return raise_error(std::move(checked).error());
  std::vector<std::string> warnings = std::move(checked).value();

  KgInstance* owner = kg(tx.owner.get());
  // Held to the end of the function. The version checked below is thereby still the current one
  // when the graph is replaced, although the lock is released for logging in between.
  Borrow use(owner->borrow, Borrow::Mode::Exclusive);
  if (!use.ok()) return raise_single_owner();
  KgHandle& h = owner->value;
  if (h.ownership->load() != tx.owner_epoch) return raise_error(GraphError::argument(kOwnershipEnded));
  if (!check_handle_can_write(h)) return nullptr;
  // Two transactions begun at version 7 show the rule: the first commit moves the handle on, so
  // the second, still based on 7, fails here and applies nothing.
  if (Result<void> base = session::check_commit_base(inner, h.graph->version); !base.ok())
    return raise_error(std::move(base).error());
  if (!check_not_poisoned(h)) return nullptr;
  // The commit's changes reach the log before they replace the graph: a
  // failed append leaves the graph as it was.
  std::optional<Result<void>> logged;
  {
    ReleasedLock unlocked;
    try {
      // Running out of memory becomes an ordinary error result, raised once the lock is held
      // again. The graph has not been replaced at that point.
      logged.emplace(log_captured_changes(h, working));
    } catch (const std::bad_alloc&) {
      logged.emplace(statement_out_of_memory());
    }
  }
  if (!logged->ok()) return raise_error(std::move(*logged).error());
  // Only the handle's pointer changes. Other open transactions copied the old pointer at begin()
  // and keep reading the old graph.
  h.graph = make_cow<DirGraph>(session::take_committed_graph(inner, *h.graph));
  if (!publish_write_to_wal(h)) return nullptr;
  // Issued after the swap, so a filter that turns warnings into exceptions cannot stop the commit
  // itself.
  if (emit_user_warnings(warnings) < 0) return nullptr;
  Py_RETURN_NONE;
}

// The record leaves the transaction before commit_inner runs, so a commit that fails, for instance
// on a conflict, also finishes it. A retry needs a new begin().
PyObject* tx_commit(PyObject* self) {
  TxInstance* inst = tx_of(self);
  Borrow use(inst->borrow, Borrow::Mode::Exclusive);
  if (!use.ok()) return Borrow::raise_refusal(Borrow::Mode::Exclusive);
  TxHandle& tx = inst->value;
  if (!tx.inner) return raise_error(GraphError::argument(kFinished));
  session::Transaction inner = std::move(*tx.inner);
  // Moving out of an optional leaves it engaged. Without the reset the transaction would still
  // look open.
  tx.inner.reset();
  return commit_inner(tx, std::move(inner));
}

// Does not borrow the owning graph, so a rollback works while another thread is using it.
PyObject* tx_rollback(PyObject* self) {
  TxInstance* inst = tx_of(self);
  Borrow use(inst->borrow, Borrow::Mode::Exclusive);
  if (!use.ok()) return Borrow::raise_refusal(Borrow::Mode::Exclusive);
  TxHandle& tx = inst->value;
  if (!tx.inner) return raise_error(GraphError::argument(kFinished));
  session::rollback(*tx.inner);
  tx.inner.reset();
  Py_RETURN_NONE;
}

PyObject* tx_enter(PyObject* self) { return Py_NewRef(self); }

constexpr const char* kTxExitPos[] = {"exc_type", "_exc_val", "_exc_tb"};
constexpr ArgSpec kTxExitSpec{"Transaction", "__exit__", kTxExitPos, 0, 3, {}};

// Leaves a `with` block: commits when no exception is passing through and rolls back otherwise. As
// in commit(), the record is taken out first, so the transaction is finished on either path.
PyObject* tx_exit(PyObject* self, const BoundArgs& args) {
  TxInstance* inst = tx_of(self);
  Borrow use(inst->borrow, Borrow::Mode::Exclusive);
  if (!use.ok()) return Borrow::raise_refusal(Borrow::Mode::Exclusive);
  TxHandle& tx = inst->value;
  // Lets the body of a `with` block call commit() or rollback() itself; leaving the block then
  // does nothing more.
  if (!tx.inner) Py_RETURN_FALSE;
  session::Transaction inner = std::move(*tx.inner);
  tx.inner.reset();
  if (args.get(0) == Py_None) {
    // commit_inner returns a new reference to None, which the temporary Ref drops. Null means the
    // Python error is set, and it surfaces from the `with` statement.
    if (!Ref::steal(commit_inner(tx, std::move(inner)))) return nullptr;
  } else {
    session::rollback(inner);
  }
  // False tells Python not to suppress an exception raised in the block.
  Py_RETURN_FALSE;
}

// The flag lives in the engine record, so a finished transaction answers False even if it was
// begun with begin_read().
PyObject* tx_is_read_only(PyObject* self) {
  TxInstance* inst = tx_of(self);
  Borrow use(inst->borrow, Borrow::Mode::Shared);
  if (!use.ok()) return Borrow::raise_refusal(Borrow::Mode::Shared);
  const TxHandle& tx = inst->value;
  return PyBool_FromLong(tx.inner && tx.inner->read_only ? 1 : 0);
}

PyMethodDef kTransactionMethods[] = {
    {"cypher", as_pycfunction(&vector_entry<kTxCypherSpec, &tx_cypher>), METH_FASTCALL | METH_KEYWORDS,
     "cypher($self, query, params=None, to_df=False, timeout_ms=None, max_work_units=None, row_limit=None, "
     "write_scope=None, git_sha=None, modified_by=None, valid_at=None)\n--\n\nExecute a Cypher query \u2014 read "
     "**or write** \u2014 within this transaction.\n\nMutations (CREATE, MERGE, SET, REMOVE, DELETE, DETACH DELETE, "
     "FOREACH, and schema DDL) go to the working copy and become visible to other readers only at commit(); reads "
     "in the transaction also see its uncommitted changes. text_score() uses the embedder captured at begin()."},
    {"commit", as_pycfunction(&receiver_entry<&tx_commit>), METH_NOARGS,
     "commit($self)\n--\n\nCommit the transaction \u2014 apply all changes to the original graph.\n\nA "
     "transaction that wrote nothing (always the case for a read-only one) commits as a no-op. When the graph "
     "moved on since begin(), TransactionConflictError is raised and nothing is applied. After commit, the "
     "transaction cannot be used again."},
    {"rollback", as_pycfunction(&receiver_entry<&tx_rollback>), METH_NOARGS,
     "rollback($self)\n--\n\nRoll back the transaction \u2014 discard all changes.\n\nAfter rollback, the "
     "transaction cannot be used again."},
    {"__enter__", as_pycfunction(&receiver_entry<&tx_enter>), METH_NOARGS,
     "__enter__($self)\n--\n\nContext manager entry \u2014 returns self."},
    {"__exit__", as_pycfunction(&vector_entry<kTxExitSpec, &tx_exit>), METH_FASTCALL | METH_KEYWORDS,
     "__exit__($self, exc_type, _exc_val, _exc_tb)\n--\n\nContext manager exit \u2014 commits on success, rolls "
     "back on exception."},
};

PyGetSetDef kTransactionGetters[] = {
    {"is_read_only", &getter_entry<&tx_is_read_only>, nullptr, "Whether this is a read-only transaction.", nullptr},
};

}  // namespace

// constinit rules out dynamic initialisation, so the class definition is complete before registrar
// constructors run, whatever their order. It stands outside the unnamed namespace to be visible to
// other sources.
constinit ClassDef kTransactionClass{
    "tessel.Transaction",
    "A mutable working copy of a graph during a transaction, created by graph.begin().\n\nSnapshot isolation: "
    "begin() takes a snapshot in constant time and defers the working copy to the first mutation (memory and "
    "mapped storage clone the graph then; a read-only cycle pays no copy). Write isolation: the writes stay on "
    "the working copy. A commit of a transaction that wrote nothing is a no-op (no version bump, no swap); a "
    "commit with writes swaps the owner's graph pointer for the working copy. Two transactions begun on one "
    "graph each get an independent snapshot: the first commit wins and the second fails with a transaction "
    "conflict. Reads through the graph while a transaction is open see the state before it, and after the commit "
    "the state after it. After commit() or rollback() any further use is an error.",
    sizeof(TxInstance),
    &dealloc_instance<TxHandle, true>,
    nullptr,
    cell_of(ClassSlot::Transaction),
};

namespace {
MethodBlock kTransactionBlock{kTransactionClass, kTransactionMethods, kTransactionGetters, {}};
const BlockRegistrar kTransactionRegistrar(kTransactionBlock);
}  // namespace

}  // namespace tessel::py
