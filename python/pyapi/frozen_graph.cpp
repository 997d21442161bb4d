// FrozenGraph: an immutable read snapshot of a graph that any number of
// threads may query at once. It shares the graph with its source (a pointer
// copy); writes to the source copy on write and never reach the snapshot.
// It has no mutable state, so it takes no use of itself and needs no lock.
#include <optional>
#include <string>
#include <vector>

#include "bridge/bridge.h"
#include "errors/error_py.h"
#include "graph/cdc/cdc_log.h"
#include "graph/dir_graph/graph_reads.h"
#include "graph/features/temporal/valid_slice.h"
#include "graph/features/temporal/valid_time_masks.h"
#include "graph/features/temporal/valid_time_view.h"
#include "graph/languages/cypher/executor/pipeline/dir_graph_view.h"
#include "graph/languages/cypher/planner/parse_cache.h"
#include "graph/languages/cypher/planner/query_inspection.h"
#include "graph/session/transaction.h"
#include "pyapi/cypher_entry.h"
#include "pyapi/kg_fluent/fluent_handle.h"
#include "pyapi/knowledge_graph.h"
#include "pyapi/query_params.h"

namespace tessel::py {
namespace {

struct FrozenHandle {
  SharedDirGraph graph;
  // Used by frozen_cypher for the limits of a query, and copied into the handle of the graph that
  // frozen_valid_time_slice returns.
  QueryLimits defaults;
  EmbedderBinding embedder;  // the source's binding when the snapshot was taken
  // Present on a snapshot as of one valid time: every query, count and type
  // listing answers as of that instant.
  std::optional<ValidAtChoice> view;
};

using FrozenInstance = Instance<FrozenHandle, false>;

// Hands out a const reference, so the methods below cannot reassign the snapshot's fields. That is
// what lets them run without the Borrow that the KnowledgeGraph methods take.
const FrozenHandle& frozen(PyObject* self) { return instance_of<FrozenHandle, false>(self)->value; }

constexpr std::string_view kReadOnlyText =
    "FrozenGraph is an immutable snapshot \u2014 CREATE/SET/DELETE/REMOVE/MERGE are not allowed. Mutate the source "
    "KnowledgeGraph, then take a fresh freeze().";

}  // namespace

// Stores the instant as given, without the checks that build_frozen_graph makes. A caller has to
// pass a choice whose instant is set, or the counts and the slice raise an internal error later.
PyObject* new_frozen_view(SharedDirGraph graph, QueryLimits defaults, EmbedderBinding embedder, ValidAtChoice instant) {
  return new_instance<FrozenHandle, false>(
             kFrozenGraphClass, FrozenHandle{std::move(graph), defaults, std::move(embedder), std::move(instant)})
      .release();
}

// A null valid_at gives a plain snapshot with an empty view. Otherwise the value is read, checked
// for a single instant and checked against the graph, and only then are the arguments moved into
// the new object. Each failure returns nullptr with a Python error set.
PyObject* build_frozen_graph(SharedDirGraph graph, QueryLimits defaults, EmbedderBinding embedder, PyObject* valid_at) {
  if (valid_at == nullptr)
    return new_instance<FrozenHandle, false>(kFrozenGraphClass,
                                             FrozenHandle{std::move(graph), defaults, std::move(embedder), {}})
        .release();
  auto choice = read_valid_at(valid_at);
  if (!choice) return nullptr;
  // A choice without an instant is the "all" form. It means something for one statement, but a
  // view needs one point in time to answer from.
  if (!choice->instant) {
    PyErr_SetString(PyExc_ValueError,
                    "valid_at: a snapshot is as of one instant; give a date or a datetime, not "
                    "\"all\"");
    return nullptr;
  }
  // The view answers through the graph's validity declarations.
  if (const auto refusal = temporal::valid_time_view_refusal(*graph)) {
    PyErr_SetString(PyExc_ValueError, std::string(*refusal).c_str());
    return nullptr;
  }
  return new_frozen_view(std::move(graph), defaults, std::move(embedder), std::move(*choice));
}

namespace {

// ---- KnowledgeGraph.freeze ----

constexpr KeywordParam kFreezeKw[] = {{"valid_at", false}};
// valid_at can be passed by keyword only. With no positional names before it, it is slot 0, which
// kg_freeze reads.
constexpr ArgSpec kFreezeSpec{"KnowledgeGraph", "freeze", {}, 0, 0, kFreezeKw};

// The shared use covers the reading of the handle's fields while the snapshot is built. After the
// return the snapshot has its own graph pointer, limits and embedder binding, so it does not
// depend on this object any longer.
PyObject* kg_freeze(PyObject* self, const BoundArgs& args) {
  auto* inst = instance_of<KgHandle, true>(self);
  Borrow use(inst->borrow, Borrow::Mode::Shared);
  if (!use.ok()) return Borrow::raise_refusal(Borrow::Mode::Shared);
  const KgHandle& h = inst->value;
  // The inner braces fill QueryLimits by position, so their order has to follow its fields:
  // timeout, work units, row limit. An explicit None for valid_at counts as not given.
  return build_frozen_graph(h.graph, {h.default_timeout_ms, h.default_max_work_units, h.default_row_limit}, h.embedder,
                            args.get_unless_none(0));
}

PyMethodDef kFreezeMethods[] = {
    {"freeze", as_pycfunction(&vector_entry<kFreezeSpec, &kg_freeze>), METH_FASTCALL | METH_KEYWORDS,
     "freeze($self, *, valid_at=None)\n--\n\nTake an immutable, concurrently-readable snapshot of the graph.\n\n"
     "The snapshot shares the data (no copy); later writes to this graph copy on write and leave the snapshot "
     "as it was, so the model is build \u2192 freeze \u2192 share \u2192 swap: build a graph, freeze it, serve "
     "concurrent readers, and take a new freeze() when the data changes. The query defaults (timeout, work "
     "budget, row limit) are copied. The current embedder binding is captured with the snapshot."},
};

// This block adds freeze to the KnowledgeGraph class from here, so the method sits next to the
// type it creates. A class can get its methods from several such blocks.
MethodBlock kFreezeBlock{kKnowledgeGraphClass, kFreezeMethods, {}, {}};
const BlockRegistrar kFreezeRegistrar(kFreezeBlock);

// ---- FrozenGraph methods ----

struct FrozenCypherArg {
  // The values are positions in kFrozenCypherPos below, so both lists must keep the same order. A
  // name added in the middle of one of them alone would make later arguments read the wrong slot.
  enum Slot : std::size_t { kQuery, kToDf, kParams, kTimeout, kWork, kRowLimit, kValidAt };
};
constexpr const char* kFrozenCypherPos[] = {"query",          "to_df",     "params",  "timeout_ms",
                                            "max_work_units", "row_limit", "valid_at"};
constexpr ArgSpec kFrozenCypherSpec{"FrozenGraph", "cypher", kFrozenCypherPos, 0, 1, {}};

// The statement passes through in a fixed order: its arguments are read, the valid time is worked
// into its text, that text is parsed, writes are refused, and the rest goes to run_read. Reading
// the final text, not the caller's, keeps the parse and the run on the same statement.
PyObject* frozen_cypher(PyObject* self, const BoundArgs& args) {
  using enum FrozenCypherArg::Slot;
  const FrozenHandle& snapshot = frozen(self);
  StatementArgs read;
  if (!read_statement_args(args, {kQuery, kToDf, kParams, kTimeout, kWork, kRowLimit}, read)) return nullptr;
  const std::string_view query = read.query;
  std::optional<std::string> text;
  // On a view even valid_at="all" is refused, and so is a FOR context written in the query itself.
  // On a plain snapshot the valid_at argument may differ from call to call.
  if (snapshot.view) {
    // A view is as of its instant; a second instant is refused, not merged.
    if (args.get_unless_none(kValidAt) != nullptr || cypher::query_has_for_context(query)) {
      PyErr_SetString(PyExc_ValueError, view_refusal(snapshot.view->text).c_str());
      return nullptr;
    }
    // The instant goes in front as query text, so the parser and the engine treat it like a
    // context the caller had written. No separate option has to carry it.
    text = valid_at_prefix(*snapshot.view) + std::string(query);
  } else {
    // An empty result means that the valid_at value was refused with a Python error already set,
    // hence the bare nullptr.
    text = apply_valid_at(query, args.get_unless_none(kValidAt));
    if (!text) return nullptr;
  }
  auto parsed = cypher::parse_query_shared(*text);
  if (!parsed.ok()) return raise_error(std::move(parsed).error());
  // Decided on the parsed statement, not by searching the text, so a word such as CREATE inside a
  // string literal does not count as a write. It comes before run_read, so a refused statement
  // does not start.
  if (cypher::query_writes(**parsed)) return raise_error(GraphError::ReadOnly{std::string(kReadOnlyText)});

  cypher::exec::QueryOptions options;
  if (!params_arg(args, kParams, options.params)) return nullptr;
  const auto timeout = apply_limits(options, read.given, snapshot.defaults);
  // Snapshot reads always hold every row: no lazy results, no parallel scan.
  options.streaming = false;
  options.parallel = false;
  options.embedder = engine_embedder(snapshot.embedder);
  // The echo of a view's read says the view set its instant.
  return run_read(snapshot.graph, *text, std::move(options), timeout, read.to_df,
                  snapshot.view ? std::string_view("view") : std::string_view());
}

// What a view shows: the guard plan at its instant, whose mask hides the
// nodes not valid then (no mask: nothing is hidden). Nullopt with the error
// raised.
std::optional<std::shared_ptr<const temporal::GuardPlan>> view_plan(const FrozenHandle& snapshot) {
  // Callers must have checked that snapshot.view is set, as it is dereferenced here. The
  // conditional turns a missing instant into the internal error below instead of reading an empty
  // optional.
  const auto at = snapshot.view->instant ? temporal::instant_from_value(*snapshot.view->instant) : std::nullopt;
  if (!at) {
    raise_error(GraphError::internal("internal: a valid-at view without its instant", TESSEL_HERE));
    return std::nullopt;
  }
  // The outer optional lets the result be made inside the unlocked block and looked at after it.
  // Raising an error needs the interpreter lock, so that has to wait until ReleasedLock has gone
  // out of scope.
  std::optional<Result<std::shared_ptr<const temporal::GuardPlan>>> plan;
  {
    ReleasedLock unlocked;
    plan.emplace(temporal::plan_valid_time_view(*snapshot.graph, *at));
  }
  if (!plan->ok()) {
    raise_error(std::move(*plan).error());
    return std::nullopt;
  }
  // The first star opens the optional and the second the Result, which leaves the shared pointer
  // to the plan.
  return std::move(**plan);
}

// A plain snapshot is counted directly, without a plan. On a view the count can fail, for example
// when a relationship type has several declarations with no source type; view_plan has then raised
// the error.
PyObject* frozen_node_count(PyObject* self) {
  const FrozenHandle& snapshot = frozen(self);
  if (!snapshot.view) return PyLong_FromUnsignedLongLong(graph_node_count(*snapshot.graph));
  auto plan = view_plan(snapshot);
  if (!plan) return nullptr;
  return PyLong_FromUnsignedLongLong(temporal::visible_node_count(*snapshot.graph, **plan));
}

PyObject* frozen_node_types(PyObject* self) {
  const FrozenHandle& snapshot = frozen(self);
  const DirGraph& g = *snapshot.graph;
  auto names = cypher::exec::DirGraphPlannerView(g).node_type_names();
  if (!snapshot.view) return new_str_list(names).release();
  auto plan = view_plan(snapshot);
  if (!plan) return nullptr;
  // The snapshot's types, in its order, that have a node visible at the instant.
  return new_str_list(temporal::visible_node_types(g, **plan, std::move(names))).release();
}

// Builds a KnowledgeGraph that can be written to from what the view shows. It checks that there is
// a view and that the graph can be sliced, makes the slice and its copy unlocked, and then wraps
// the copy in a new handle.
PyObject* frozen_valid_time_slice(PyObject* self) {
  const FrozenHandle& snapshot = frozen(self);
  if (!snapshot.view) {
    PyErr_SetString(PyExc_ValueError, "this FrozenGraph has no valid_at");
    return nullptr;
  }
  if (auto refused = temporal::valid_time_slice_refusal(*snapshot.graph))
    return raise_error(GraphError::argument(std::string(*refused)));
  const auto at = snapshot.view->instant ? temporal::instant_from_value(*snapshot.view->instant) : std::nullopt;
  if (!at) return raise_error(GraphError::internal("internal: a valid-at view without its instant", TESSEL_HERE));
  // The slice is cached with the snapshot's graph state; the new graph is a
  // copy of it with a change stream of its own.
  std::optional<Result<DirGraph>> built;
  {
    ReleasedLock unlocked;
    // The slice is shared and const, so the new graph needs a copy of its own: writes to it must
    // not reach the cached slice, which a later call may use again. The lookup and the copy both
    // run unlocked.
    Result<std::shared_ptr<const DirGraph>> slice = temporal::valid_slice(*snapshot.graph, *at);
    if (slice.ok())
      built.emplace(session::independent_graph_copy(**slice));
    else
      built.emplace(std::move(slice).error());
  }
  if (!built->ok()) return raise_error(std::move(*built).error());
  DirGraph graph = std::move(*built).value();
  // Has to happen before the graph is moved into the handle, while it is still a local value that
  // nothing else refers to.
  cdc::give_own_cdc_log(graph);
  KgHandle handle;
  handle.graph = make_cow<DirGraph>(std::move(graph));
  // The snapshot's limits and embedder go along, so queries on the new graph start from the same
  // defaults as those on the snapshot.
  handle.default_timeout_ms = snapshot.defaults.timeout_ms;
  handle.default_max_work_units = snapshot.defaults.max_work_units;
  handle.default_row_limit = snapshot.defaults.row_limit;
  handle.embedder = snapshot.embedder;
  return wrap_fluent_handle(std::move(handle)).release();
}

// For a view this prints the number of nodes stored, hence the label snapshot_nodes, not the
// number visible at the instant. No plan is needed, so the repr still works on a graph whose
// declarations make node_count raise.
PyObject* frozen_repr(PyObject* self) {
  const FrozenHandle& snapshot = frozen(self);
  const DirGraph& g = *snapshot.graph;
  const std::string nodes = std::to_string(graph_node_count(g));
  if (snapshot.view)
    return new_str("FrozenGraph(valid_at=" + snapshot.view->text + ", snapshot_nodes=" + nodes + ")").release();
  const auto types = cypher::exec::DirGraphPlannerView(g).node_type_names().size();
  return new_str("FrozenGraph(nodes=" + nodes + ", types=" + std::to_string(types) + ")").release();
}

PyMethodDef kFrozenMethods[] = {
    {"cypher", as_pycfunction(&vector_entry<kFrozenCypherSpec, &frozen_cypher>), METH_FASTCALL | METH_KEYWORDS,
     "cypher($self, query, to_df=False, params=None, timeout_ms=None, max_work_units=None, row_limit=None, "
     "valid_at=None)\n--\n\nRun a **read-only** Cypher query against the snapshot.\n\nWriting clauses raise "
     "ReadOnlyError. Returns a ResultView, a pandas DataFrame with to_df=True, or CSV text for FORMAT CSV. Safe "
     "to call from many threads on the same `FrozenGraph` at once."},
    {"node_count", as_pycfunction(&receiver_entry<&frozen_node_count>), METH_NOARGS,
     "node_count($self)\n--\n\nNumber of nodes in the snapshot; on a valid_at handle, those visible at its "
     "instant."},
    {"_valid_time_slice", as_pycfunction(&receiver_entry<&frozen_valid_time_slice>), METH_NOARGS,
     "_valid_time_slice($self)\n--\n\nThe snapshot's materialised valid slice as a new KnowledgeGraph; a hook "
     "for comparing the valid-time answers of the storage tiers."},
};

// The null in the setter position makes node_types a read-only attribute: assigning to it raises
// AttributeError.
PyGetSetDef kFrozenGetters[] = {
    {"node_types", &getter_entry<&frozen_node_types>, nullptr,
     "Node type names in the snapshot; on a valid_at handle, those with a node visible at its instant.", nullptr},
};

PyType_Slot kFrozenSlots[] = {
    {Py_tp_repr, reinterpret_cast<void*>(&receiver_entry<&frozen_repr>)},
};

}  // namespace

// constinit has the object ready before any dynamic initialiser runs, so registrars in other
// source files can refer to it whatever their start-up order. The size and the dealloc function
// must use the same Instance arguments as new_instance, here FrozenHandle and false.
constinit ClassDef kFrozenGraphClass{
    "tessel.FrozenGraph",
    "An immutable read snapshot of a graph, made by KnowledgeGraph.freeze(), that may be handed to other "
    "threads: every method may run in many threads at once.",
    sizeof(FrozenInstance),
    &dealloc_instance<FrozenHandle, false>,
    nullptr,
    cell_of(ClassSlot::FrozenGraph),
};

namespace {
MethodBlock kFrozenBlock{kFrozenGraphClass, kFrozenMethods, kFrozenGetters, kFrozenSlots};
// Kept below kFrozenBlock for the same reason of initialisation order as the freeze registrar
// above.
const BlockRegistrar kFrozenRegistrar(kFrozenBlock);
}  // namespace

}  // namespace tessel::py
