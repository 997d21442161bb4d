// FrozenGraph: an immutable read snapshot of a graph that any number of
// threads may query at once. It shares the graph with its source (a pointer
// copy); writes to the source copy on write and never reach the snapshot.
// It has no mutable state, so it takes no use of itself and needs no lock.
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "bridge/bridge.h"
#include "errors/error_py.h"
#include "graph/languages/cypher/executor/pipeline/dir_graph_view.h"
#include "graph/languages/cypher/planner/optimizer.h"
#include "graph/languages/cypher/planner/parse_cache.h"
#include "graph/languages/cypher/planner/query_inspection.h"
#include "graph/storage/backend/graph_backend.h"
#include "pyapi/cypher_entry.h"
#include "pyapi/knowledge_graph.h"
#include "pyapi/query_params.h"

namespace tessel::py {
namespace {

struct FrozenHandle {
  SharedDirGraph graph;
  QueryLimits defaults;
  EmbedderBinding embedder;  // the source's binding when the snapshot was taken
  // Present on a snapshot as of one valid time: every query, count and type
  // listing answers as of that instant.
  std::optional<ValidAtChoice> view;
};

using FrozenInstance = Instance<FrozenHandle, false>;

const FrozenHandle& frozen(PyObject* self) { return instance_of<FrozenHandle, false>(self)->value; }

constexpr std::string_view kReadOnlyText =
    "FrozenGraph is an immutable snapshot \u2014 CREATE/SET/DELETE/REMOVE/MERGE are not allowed. Mutate the source "
    "KnowledgeGraph, then take a fresh freeze().";

}  // namespace

PyObject* new_frozen_view(SharedDirGraph graph, QueryLimits defaults, EmbedderBinding embedder, ValidAtChoice instant) {
  return new_instance<FrozenHandle, false>(
             kFrozenGraphClass, FrozenHandle{std::move(graph), defaults, std::move(embedder), std::move(instant)})
      .release();
}

PyObject* build_frozen_graph(SharedDirGraph graph, QueryLimits defaults, EmbedderBinding embedder, PyObject* valid_at) {
  if (valid_at == nullptr)
    return new_instance<FrozenHandle, false>(kFrozenGraphClass,
                                             FrozenHandle{std::move(graph), defaults, std::move(embedder), {}})
        .release();
  auto choice = read_valid_at(valid_at);
  if (!choice) return nullptr;
  if (!choice->instant) {
    PyErr_SetString(PyExc_ValueError,
                    "valid_at: a snapshot is as of one instant; give a date or a datetime, not "
                    "\"all\"");
    return nullptr;
  }
  // The view answers through the graph's validity declarations.
  if (!cypher::exec::DirGraphPlannerView(*graph).declares_validity()) {
    PyErr_SetString(PyExc_ValueError, std::string(cypher::kValidityUndeclaredRefusal).c_str());
    return nullptr;
  }
  return new_frozen_view(std::move(graph), defaults, std::move(embedder), std::move(*choice));
}

namespace {

// ---- KnowledgeGraph.freeze ----

constexpr KeywordParam kFreezeKw[] = {{"valid_at", false}};
constexpr ArgSpec kFreezeSpec{"KnowledgeGraph", "freeze", {}, 0, 0, kFreezeKw};

PyObject* kg_freeze(PyObject* self, const BoundArgs& args) {
  auto* inst = instance_of<KgHandle, true>(self);
  Borrow use(inst->borrow, Borrow::Mode::Shared);
  if (!use.ok()) return Borrow::raise_refusal(Borrow::Mode::Shared);
  const KgHandle& h = inst->value;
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

MethodBlock kFreezeBlock{kKnowledgeGraphClass, kFreezeMethods, {}, {}};
const BlockRegistrar kFreezeRegistrar(kFreezeBlock);

// ---- FrozenGraph methods ----

struct FrozenCypherArg {
  enum Slot : std::size_t { kQuery, kToDf, kParams, kTimeout, kWork, kRowLimit, kValidAt };
};
constexpr const char* kFrozenCypherPos[] = {"query",          "to_df",     "params",  "timeout_ms",
                                            "max_work_units", "row_limit", "valid_at"};
constexpr ArgSpec kFrozenCypherSpec{"FrozenGraph", "cypher", kFrozenCypherPos, 0, 1, {}};

PyObject* frozen_cypher(PyObject* self, const BoundArgs& args) {
  using enum FrozenCypherArg::Slot;
  const FrozenHandle& snapshot = frozen(self);
  StatementArgs read;
  if (!read_statement_args(args, {kQuery, kToDf, kParams, kTimeout, kWork, kRowLimit}, read)) return nullptr;
  const std::string& query = read.query;
  std::optional<std::string> text;
  if (snapshot.view) {
    // A view is as of its instant; a second instant is refused, not merged.
    if (args.get_unless_none(kValidAt) != nullptr || cypher::query_has_for_context(query)) {
      PyErr_SetString(PyExc_ValueError, view_refusal(snapshot.view->text).c_str());
      return nullptr;
    }
    text = valid_at_prefix(*snapshot.view) + query;
  } else {
    text = apply_valid_at(query, args.get_unless_none(kValidAt));
    if (!text) return nullptr;
  }
  auto parsed = cypher::parse_query_shared(*text);
  if (!parsed.ok()) return raise_error(std::move(parsed).error());
  if (cypher::query_writes(**parsed)) return raise_error(GraphError::ReadOnly{std::string(kReadOnlyText)});

  cypher::exec::QueryOptions options;
  if (!params_arg(args, kParams, options.params)) return nullptr;
  const auto timeout = apply_limits(options, read.given, snapshot.defaults);
  // Snapshot reads always hold every row: no lazy results, no parallel scan.
  options.streaming = false;
  options.parallel = false;
  options.embedder = engine_embedder(snapshot.embedder);
  return run_read(snapshot.graph, *text, std::move(options), timeout, read.to_df);
}

// Runs a counting read as of the view's instant; the rows, or nullopt with the
// error raised.
std::optional<std::vector<std::vector<Value>>> read_in_view(const FrozenHandle& snapshot, const std::string& query) {
  const std::string text = valid_at_prefix(*snapshot.view) + query;
  cypher::exec::QueryOptions options;
  options.streaming = false;
  options.cancel_flag = interrupt_flag();
  std::optional<Result<cypher::exec::QueryResult>> outcome;
  {
    InterruptGuard guard;
    ReleasedLock unlocked;
    cypher::exec::DirGraphQuery views(*snapshot.graph);
    outcome.emplace(cypher::exec::execute_read(views.query(), text, options));
  }
  if (!outcome->ok()) {
    raise_error(std::move(*outcome).error());
    return std::nullopt;
  }
  return std::move((**outcome).rows);
}

PyObject* frozen_node_count(PyObject* self) {
  const FrozenHandle& snapshot = frozen(self);
  if (!snapshot.view) return PyLong_FromUnsignedLongLong(storage::backend_node_count(snapshot.graph->backend));
  auto rows = read_in_view(snapshot, "MATCH (n) RETURN count(n)");
  if (!rows) return nullptr;
  const std::int64_t* n = rows->empty() || rows->front().empty() ? nullptr : rows->front().front().as_int();
  return PyLong_FromLongLong(n != nullptr ? *n : 0);
}

PyObject* frozen_node_types(PyObject* self) {
  const FrozenHandle& snapshot = frozen(self);
  const auto names = cypher::exec::DirGraphPlannerView(*snapshot.graph).node_type_names();
  if (!snapshot.view) return new_str_list(names).release();
  // The snapshot's types, in its order, that have a node visible at the instant.
  auto rows = read_in_view(snapshot, "MATCH (n) RETURN DISTINCT labels(n)[0]");
  if (!rows) return nullptr;
  std::set<std::string> visible;
  for (const auto& row : *rows)
    if (!row.empty())
      if (const std::string* t = row.front().as_string()) visible.insert(*t);
  std::vector<std::string> out;
  for (const auto& name : names)
    if (visible.contains(std::string(name))) out.emplace_back(name);
  return new_str_list(out).release();
}

PyObject* frozen_valid_time_slice(PyObject* self) {
  const FrozenHandle& snapshot = frozen(self);
  if (!snapshot.view) {
    PyErr_SetString(PyExc_ValueError, "this FrozenGraph has no valid_at");
    return nullptr;
  }
  return raise_error(
      GraphError::argument("a valid-time slice needs the graph's validity declarations, and this "
                           "graph has none"));
}

PyObject* frozen_repr(PyObject* self) {
  const FrozenHandle& snapshot = frozen(self);
  const DirGraph& g = *snapshot.graph;
  const std::string nodes = std::to_string(storage::backend_node_count(g.backend));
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

PyGetSetDef kFrozenGetters[] = {
    {"node_types", &getter_entry<&frozen_node_types>, nullptr,
     "Node type names in the snapshot; on a valid_at handle, those with a node visible at its instant.", nullptr},
};

PyType_Slot kFrozenSlots[] = {
    {Py_tp_repr, reinterpret_cast<void*>(&receiver_entry<&frozen_repr>)},
};

}  // namespace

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
const BlockRegistrar kFrozenRegistrar(kFrozenBlock);
}  // namespace

}  // namespace tessel::py
