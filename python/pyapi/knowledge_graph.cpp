/*
 * Builds the core of the Python type tessel.KnowledgeGraph: its constructor, destructor, repr,
 * counts and per-handle query defaults, along with two module-level functions. Construction runs
 * from the parsed keywords through make_handle, which picks the storage, to an instance that owns
 * the resulting KgHandle. After that, the accessors take a shared or exclusive Borrow before they
 * touch the handle, and turn a conflict into an exception instead of waiting. The method, getter
 * and slot tables are tied to the class by a block and a registrar object, and other files add
 * their methods to the same class in that way.
 */
#include "pyapi/knowledge_graph.h"

#include <string>

#include "bridge/bridge.h"
#include "errors/error_py.h"
#include "graph/dir_graph/graph_reads.h"
#include "graph/io/file/disk_directory.h"
#include "graph/languages/cypher/planner/pass_table.h"
#include "pyapi/result_view.h"

namespace tessel::py {
namespace {

PyObject* kg_new(PyTypeObject* type, const BoundArgs& args);
// The order fixes the slot numbers: kg_new reads `storage` from slot 0 and `path` from slot 1, so
// a new keyword belongs at the end.
constexpr KeywordParam kNewKw[] = {{"storage", false}, {"path", false}};
constexpr ArgSpec kNewSpec{"KnowledgeGraph", "__new__", {}, 0, 0, kNewKw};

}  // namespace

// Mode names are matched exactly, so 'Disk' is refused. `path` is read in disk mode only. The
// memory and mapped modes fill in just the graph and leave the handle's disk binding and save
// target empty.
Result<KgHandle> make_handle(const std::optional<std::string>& storage, const std::optional<std::string>& path) {
  KgHandle handle;
  if (!storage || *storage == "default" || *storage == "memory") {
    handle.graph = make_cow<DirGraph>(DirGraph::create());
    return handle;
  }
  if (*storage == "mapped") {
    handle.graph = make_cow<DirGraph>(create_mapped_graph());
    return handle;
  }
  if (*storage == "disk") {
    if (!path) return GraphError::argument("storage mode 'disk' requires a directory path");
    std::optional<Result<graph_file::LoadedGraph>> made;
    {
      // Creating the directory is file work, so other Python threads may run meanwhile. No Python
      // object is used inside the block; the result waits in `made` until the lock is held again.
      ReleasedLock unlocked;
      made.emplace(graph_file::create_disk_directory(*path));
    }
    if (!made->ok()) return std::move(*made).error();
    graph_file::LoadedGraph loaded = std::move(**made);
    // The graph, its scratch directories and its disk binding move over together, since the handle
    // has to keep all three alive for as long as it uses the graph.
    handle.graph = std::move(loaded.graph);
    handle.scratch = std::move(loaded.scratch);
    handle.disk = std::move(loaded.disk);
    // A later save() without a path then writes back to the directory the graph was created in.
    handle.save_target = *path;
    return handle;
  }
  return GraphError::argument("Unknown storage mode '" + *storage + "'. Expected 'memory', 'mapped', or 'disk'.");
}

namespace {

// Returns false only when the conversion failed, which the caller passes on as a Python exception.
// An omitted argument or None returns true and leaves `out` empty, so the caller can tell "not
// given" from an empty string.
bool optional_string(const BoundArgs& args, std::size_t slot, std::optional<std::string>& out) {
  PyObject* o = args.get_unless_none(slot);
  if (o == nullptr) return true;
  std::string text;
  if (!args.to_string(slot, text)) return false;
  out = std::move(text);
  return true;
}

PyObject* kg_new(PyTypeObject* /*type*/, const BoundArgs& args) {
  std::optional<std::string> storage, path;
  // The || stops at the first failure, so `path` is not converted while an exception for `storage`
  // is pending.
  if (!optional_string(args, 0, storage) || !optional_string(args, 1, path)) return nullptr;
  auto handle = make_handle(storage, path);
  // Every failure to make the graph (the disk directory's included) is an
  // argument of the constructor that does not work.
  if (!handle.ok()) {
    GraphError e = std::move(handle).error();
    // `io` points into `e`. The new error is built from its message before the assignment replaces
    // `e`, so the pointer is not used after that. File errors pass on their bare message, other
    // kinds their full text, and an Argument error stays as it is.
    if (const auto* io = e.as<GraphError::FileIo>())
      e = GraphError::argument(io->error.message);
    else if (!e.is<GraphError::Argument>())
      e = GraphError::argument(e.to_string());
    return raise_error(std::move(e));
  }
  // The `true` must match the one in KgInstance, kg() and kg_dealloc, because all of them have to
  // agree on the layout of the object.
  return new_instance<KgHandle, true>(kKnowledgeGraphClass, std::move(*handle)).release();
}

PyObject* kg_shape(PyObject* self) {
  Borrow use(kg(self)->borrow, Borrow::Mode::Shared);
  if (!use.ok()) return Borrow::raise_refusal(Borrow::Mode::Shared);
  const DirGraph& g = *kg(self)->value.graph;
  // Py_BuildValue is variadic and reads each K as an unsigned long long, so the casts are needed
  // for the argument types to match on every platform.
  return Py_BuildValue("(KK)", static_cast<unsigned long long>(graph_node_count(g)),
                       static_cast<unsigned long long>(graph_relationship_count(g)));
}

// Reads both counts under one shared borrow, so they belong to the same state of the graph. A
// graph of 1234 nodes and 56 relationships prints as "KnowledgeGraph(1,234 nodes, 56 edges)".
PyObject* kg_repr(PyObject* self) {
  Borrow use(kg(self)->borrow, Borrow::Mode::Shared);
  if (!use.ok()) return Borrow::raise_refusal(Borrow::Mode::Shared);
  const DirGraph& g = *kg(self)->value.graph;
  return new_str("KnowledgeGraph(" + format_thousands(graph_node_count(g)) + " nodes, " +
                 format_thousands(graph_relationship_count(g)) + " edges)")
      .release();
}

// ---- Query defaults ----

using DefaultField = std::optional<std::uint64_t> KgHandle::*;

// Shared by the three setters, which differ only in the member pointer they pass. None clears the
// field, while 0 is stored as a real value, and the two must stay distinct: for the timeout, None
// means the built-in default and 0 means no deadline. The argument is converted before the borrow,
// so a bad value leaves the old setting in place.
PyObject* set_default(PyObject* self, const BoundArgs& args, DefaultField field) {
  std::optional<std::uint64_t> value;
  if (args.get_unless_none(0) != nullptr) {
    std::uint64_t v = 0;
    if (!args.to_u64(0, v)) return nullptr;
    value = v;
  }
  Borrow use(kg(self)->borrow, Borrow::Mode::Exclusive);
  if (!use.ok()) return Borrow::raise_refusal(Borrow::Mode::Exclusive);
  kg(self)->value.*field = value;
  Py_RETURN_NONE;
}

// Counterpart of set_default: an unset field comes back as None and a stored 0 as 0.
PyObject* get_default(PyObject* self, DefaultField field) {
  Borrow use(kg(self)->borrow, Borrow::Mode::Shared);
  if (!use.ok()) return Borrow::raise_refusal(Borrow::Mode::Shared);
  const auto& v = kg(self)->value.*field;
  if (!v) Py_RETURN_NONE;
  return PyLong_FromUnsignedLongLong(*v);
}

constexpr const char* kTimeoutPos[] = {"timeout_ms"};
constexpr const char* kWorkPos[] = {"max_work_units"};
constexpr const char* kRowLimitPos[] = {"row_limit"};
constexpr ArgSpec kSetTimeoutSpec{"KnowledgeGraph", "set_default_timeout", kTimeoutPos, 0, 0, {}};
constexpr ArgSpec kSetWorkSpec{"KnowledgeGraph", "set_default_max_work_units", kWorkPos, 0, 0, {}};
constexpr ArgSpec kSetRowLimitSpec{"KnowledgeGraph", "set_default_row_limit", kRowLimitPos, 0, 0, {}};

PyObject* set_timeout(PyObject* self, const BoundArgs& a) {
  return set_default(self, a, &KgHandle::default_timeout_ms);
}
PyObject* set_work(PyObject* self, const BoundArgs& a) {
  return set_default(self, a, &KgHandle::default_max_work_units);
}
PyObject* set_rows(PyObject* self, const BoundArgs& a) { return set_default(self, a, &KgHandle::default_row_limit); }
PyObject* get_timeout(PyObject* self) { return get_default(self, &KgHandle::default_timeout_ms); }
PyObject* get_work(PyObject* self) { return get_default(self, &KgHandle::default_max_work_units); }
PyObject* get_rows(PyObject* self) { return get_default(self, &KgHandle::default_row_limit); }

// The table has no all-null last entry, so it cannot be handed to CPython as a plain tp_methods
// pointer; it goes through the MethodBlock below.
PyMethodDef kCoreMethods[] = {
    {"set_default_timeout", as_pycfunction(&vector_entry<kSetTimeoutSpec, &set_timeout>), METH_FASTCALL | METH_KEYWORDS,
     "set_default_timeout($self, timeout_ms=None)\n--\n\nSet a default query timeout (milliseconds) applied to all "
     "cypher() calls.\n\nNone falls through to the built-in default of 180000 ms (3 minutes); 0 disables the "
     "deadline for every query unless a per-call `timeout_ms` overrides; any positive value becomes the "
     "default (one past the largest deadline the clock holds, about 292 years, means no deadline).\n\nPer-query "
     "`timeout_ms` always overrides this setting."},
    {"get_default_timeout", as_pycfunction(&receiver_entry<&get_timeout>), METH_NOARGS,
     "get_default_timeout($self)\n--\n\nGet the current default query timeout in milliseconds, or None."},
    {"set_default_max_work_units", as_pycfunction(&vector_entry<kSetWorkSpec, &set_work>),
     METH_FASTCALL | METH_KEYWORDS,
     "set_default_max_work_units($self, max_work_units=None)\n--\n\nSet a default per-query work budget applied to "
     "all cypher() calls."},
    {"get_default_max_work_units", as_pycfunction(&receiver_entry<&get_work>), METH_NOARGS,
     "get_default_max_work_units($self)\n--\n\nGet the current default per-query work budget, or None."},
    {"set_default_row_limit", as_pycfunction(&vector_entry<kSetRowLimitSpec, &set_rows>), METH_FASTCALL | METH_KEYWORDS,
     "set_default_row_limit($self, row_limit=None)\n--\n\nSet a default cap on the result rows every cypher() call "
     "retains."},
    {"get_default_row_limit", as_pycfunction(&receiver_entry<&get_rows>), METH_NOARGS,
     "get_default_row_limit($self)\n--\n\nGet the current default result-row cap, or None."},
};

PyObject* kg_last_mutation_stats(PyObject* self) {
  Borrow use(kg(self)->borrow, Borrow::Mode::Shared);
  if (!use.ok()) return Borrow::raise_refusal(Borrow::Mode::Shared);
  const auto& stats = kg(self)->value.last_mutation_stats;
  // Empty until a statement with writing clauses has run through this handle, so None differs from
  // a statement that ran and changed nothing.
  if (!stats) Py_RETURN_NONE;
  return mutation_stats_to_py(*stats).release();
}

PyGetSetDef kCoreGetters[] = {
    {"shape", &getter_entry<&kg_shape>, nullptr,
     "Total counts of nodes and edges in the graph, pandas-style.\n\nReturns `(node_count, edge_count)` in constant "
     "time from the storage, without per-type breakdowns; `schema()` or `describe()` give those.",
     nullptr},
    {"last_mutation_stats", &getter_entry<&kg_last_mutation_stats>, nullptr,
     "Mutation statistics from the last Cypher mutation query (CREATE/SET/DELETE/REMOVE/MERGE).\n\nReturns None if "
     "no mutation has been executed yet.",
     nullptr},
};

PyType_Slot kCoreSlots[] = {
    {Py_tp_repr, reinterpret_cast<void*>(&receiver_entry<&kg_repr>)},
};

// Asks the planner for the names on each call, so there is no second list here to keep in step
// with it.
PyObject* pass_names_impl(PyObject* /*module*/) {
  const auto names = cypher::cypher_pass_names();
  return new_str_list(names).release();
}

constexpr const char* kForkedPos[] = {"graph"};
constexpr ArgSpec kForkedSpec{nullptr, "_backend_is_forked", kForkedPos, 0, 1, {}};

// Whether the graph's storage, looked at through any recording layers, is
// the copy-on-write overlay a write takes while a reader shares the data.
PyObject* backend_is_forked_impl(PyObject* /*module*/, const BoundArgs& args) {
  PyObject* graph = args.get(0);
  // A module function can be called with any object. The type has to be checked before
  // instance_of, which treats the pointer as a KnowledgeGraph instance.
  if (!check_receiver(graph, kKnowledgeGraphClass)) {
    args.fail_with_note(0);
    return nullptr;
  }
  auto* inst = instance_of<KgHandle, true>(graph);
  Borrow use(inst->borrow, Borrow::Mode::Shared);
  if (!use.ok()) {
    // The exception is raised first and the note added second, because the note goes onto the
    // exception already set.
    Borrow::raise_refusal(Borrow::Mode::Shared);
    args.fail_with_note(0);
    return nullptr;
  }
  return PyBool_FromLong(graph_storage_is_forked(*inst->value.graph) ? 1 : 0);
}

}  // namespace

namespace {
// A checkpoint still running is joined, with the interpreter lock released,
// before the log and the lease go with the handle. Dropping a durable handle
// ends its ownership: sessions it seeded may then write on a detached copy.
void kg_dealloc(PyObject* self) noexcept {
  // This function is noexcept, so an exception leaving it would end the process; the cleanup that
  // may throw runs inside call_guarded. The instance itself is freed after it, outside the guard.
  call_guarded<int>(0, [&] {
    KgHandle& h = instance_of<KgHandle, true>(self)->value;
    retire_durable_state(h);
    // The counter is held by shared_ptr, so whoever else holds it can still read the new value
    // once this handle is gone.
    if (h.durable) h.ownership->fetch_add(1);
    return 0;
  });
  dealloc_instance<KgHandle, true>(self);
}
}  // namespace

// constinit makes the compiler prove that this object needs no run-time initialisation. It is
// therefore ready before any registrar's constructor runs, whatever order the files' global
// objects are set up in.
constinit ClassDef kKnowledgeGraphClass{
    "tessel.KnowledgeGraph",
    "KnowledgeGraph(*, storage=None, path=None)\n--\n\n"
    "The main graph type. The graph is held behind a shared, reference-counted pointer, so copies are cheap "
    "for read-heavy work: reading methods share the data, mutating methods copy it on write when it is shared. "
    "Supports Cypher, property filtering, traversals, graph algorithms and the code-entity methods find, source, "
    "context and toc.",
    sizeof(KgInstance),
    &kg_dealloc,
    &constructor_entry<kNewSpec, &kg_new>,
    cell_of(ClassSlot::KnowledgeGraph),
};

namespace {
MethodBlock kCoreBlock{kKnowledgeGraphClass, kCoreMethods, kCoreGetters, kCoreSlots};
const BlockRegistrar kCoreRegistrar(kCoreBlock);
}  // namespace

// Returning nullptr_t lets a caller write `return raise_single_owner();` in a function of any
// pointer return type.
std::nullptr_t raise_single_owner() {
  PyErr_SetString(PyExc_RuntimeError, kSingleOwnerMessage);
  return nullptr;
}

// `lead` is the length of the short first group, and a comma goes before each later position with
// the same remainder. For 1234567 there are 7 digits and `lead` is 1, so commas precede positions
// 1 and 4: "1,234,567". For 123456 `lead` is 0, and the test on `i` prevents a leading comma.
std::string format_thousands(std::uint64_t n) {
  std::string digits = std::to_string(n);
  std::string out;
  const std::size_t lead = digits.size() % 3;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i != 0 && (i % 3) == lead) out += ',';
    out += digits[i];
  }
  return out;
}

// CPython keeps a pointer to the definition in the function object it makes, so this must have
// static storage and not be a temporary.
PyMethodDef cypher_pass_names_def = {
    "cypher_pass_names", as_pycfunction(&receiver_entry<&pass_names_impl>), METH_NOARGS,
    "cypher_pass_names()\n--\n\nThe names of every Cypher optimizer pass, in execution order: the vocabulary of "
    "the `disabled_passes` option of `KnowledgeGraph.cypher`, useful for bisection scripts. The list is the "
    "source of truth: names that are not in it are rejected by that option."};

PyMethodDef backend_is_forked_def = {
    "_backend_is_forked", as_pycfunction(&vector_entry<kForkedSpec, &backend_is_forked_impl>),
    METH_FASTCALL | METH_KEYWORDS,
    "_backend_is_forked(graph)\n--\n\nTest hook, not an API: whether the graph's storage is a copy-on-write "
    "overlay. A write taken while a ResultView, freeze(), Session or open transaction is alive forks to an "
    "overlay over the shared data instead of deep-copying the graph, and the overlay folds back once the reader "
    "drops; both halves are invisible through every behavioural surface, so a regression to whole-graph copies "
    "leaves False where a fork is expected and a compaction that stops folding leaves True where flat storage is "
    "expected."};

}  // namespace tessel::py
