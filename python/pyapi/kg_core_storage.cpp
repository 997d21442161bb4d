// KnowledgeGraph storage switches and upkeep: read_only(), set_memory_limit(),
// build_id_indices(), rebuild_caches() and clear().
#include "pyapi/kg_core_storage.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bridge/bridge.h"
#include "errors/error_py.h"
#include "graph/dir_graph/graph_reads.h"
#include "graph/dir_graph/graph_statistics.h"
#include "graph/dir_graph/id_probe.h"
#include "graph/dir_graph/key_names.h"
#include "graph/dir_graph/type_id_index_entries.h"
#include "graph/fluent/selection.h"
#include "graph/io/disk_workspace/memory_limit.h"
#include "pyapi/kg_fluent/fluent_handle.h"

namespace tessel::py {

// Controls how a handle's graph is stored and cached, and resets the fluent selection. The memory
// limit works in two steps: `set_memory_limit` only records the limit and the directory on the
// graph, and `apply_memory_limit` later does the spilling with the handle's scratch registry.
// Methods that change graph fields or replace caches take an exclusive borrow and go through
// `graph_mut`, while building id indexes needs a shared borrow only. Long scans run with the
// interpreter lock released. None of the methods here appends to the log.
void apply_memory_limit(KgHandle& h, DirGraph& g) { disk_workspace::apply_memory_limit(g, h.scratch); }

namespace {

constexpr const char* kReadOnlyPos[] = {"enabled"};
constexpr ArgSpec kReadOnlySpec{"KnowledgeGraph", "read_only", kReadOnlyPos, 0, 0, {}};

// Read or set the switch; setting gives the handle its own copy of a shared
// graph, so other handles keep their mode. Not logged: the mode belongs to
// this process's handles, not to the stored graph.
PyObject* read_only_impl(PyObject* self, const BoundArgs& args) {
  // Left empty, this means "only report the mode", which is what both a missing argument and None
  // lead to. False has to be passed explicitly to allow writes again.
  std::optional<bool> enabled;
  if (args.get_unless_none(0) != nullptr) {
    bool flag = false;
    if (!args.to_bool(0, flag)) return nullptr;
    enabled = flag;
  }
  Borrow use(kg(self)->borrow, Borrow::Mode::Exclusive);
  if (!use.ok()) return Borrow::raise_refusal(Borrow::Mode::Exclusive);
  KgHandle& h = kg(self)->value;
  // The query returns before `graph_mut`, so asking for the mode never copies a shared graph.
  if (!enabled) return PyBool_FromLong(h.graph->read_only ? 1 : 0);
  auto writable = graph_mut(h.graph);
  if (!writable.ok()) return raise_error(std::move(writable).error());
  (*writable)->read_only = *enabled;
  return PyBool_FromLong(*enabled ? 1 : 0);
}

constexpr const char* kMemoryLimitPos[] = {"limit_bytes", "spill_dir"};
constexpr ArgSpec kMemoryLimitSpec{"KnowledgeGraph", "set_memory_limit", kMemoryLimitPos, 0, 1, {}};

PyObject* set_memory_limit_impl(PyObject* self, const BoundArgs& args) {
  // None leaves the limit empty, which switches it off. Zero is different: it is stored as a real
  // limit of 0 bytes.
  std::optional<std::uint64_t> limit;
  if (args.get_unless_none(0) != nullptr) {
    std::uint64_t bytes = 0;
    if (!args.to_u64(0, bytes)) return nullptr;
    limit = bytes;
  }
  // Both settings are assigned on each call, so leaving this out clears an earlier directory.
  // After a call with 1000 and a directory, a second call with just 2000 leaves a limit of 2000
  // and no directory.
  std::optional<std::string> spill_dir;
  if (args.get_unless_none(1) != nullptr) {
    std::string path;
    if (!args.to_path(1, path, true)) return nullptr;
    spill_dir = std::move(path);
  }
  Borrow use(kg(self)->borrow, Borrow::Mode::Exclusive);
  if (!use.ok()) return Borrow::raise_refusal(Borrow::Mode::Exclusive);
  // A shared graph is copied at this point, so the limit applies to this handle's graph and not to
  // the other handles that shared it.
  auto writable = graph_mut(kg(self)->value.graph);
  if (!writable.ok()) return raise_error(std::move(writable).error());
  // Only stored: the next write statement or vacuum() spills.
  (*writable)->memory_limit = limit;
  (*writable)->spill_dir = std::move(spill_dir);
  Py_RETURN_NONE;
}

constexpr const char* kIdIndicesPos[] = {"node_types"};
constexpr ArgSpec kIdIndicesSpec{"KnowledgeGraph", "build_id_indices", kIdIndicesPos, 0, 0, {}};

// Fills the graph's shared id-index cache, so a handle held only for
// reading can do it; a type already indexed is left as it is.
PyObject* build_id_indices_impl(PyObject* self, const BoundArgs& args) {
  // Empty stands for every node type. An empty list from the caller becomes a present but empty
  // vector, which stays distinct from None.
  std::optional<std::vector<std::string>> types;
  if (PyObject* list = args.get_unless_none(0)) {
    // Only lists and tuples are let through because a str is a sequence too: "Person" would
    // otherwise be split into "P", "e", "r" and so on, each taken for a type name.
    if (!PyList_Check(list) && !PyTuple_Check(list)) {
      raise_not_instance(list, "list");
      args.fail_with_note(0);
      return nullptr;
    }
    // Copying into a new list gives lists and tuples one path through `str_list_items`, and keeps
    // the items referenced while they are converted.
    Ref as_list = Ref::steal(PySequence_List(list));
    if (!as_list) return nullptr;
    types.emplace();
    if (!str_list_items(args, 0, as_list.get(), *types)) return nullptr;
  }
  Borrow use(kg(self)->borrow, Borrow::Mode::Shared);
  if (!use.ok()) return Borrow::raise_refusal(Borrow::Mode::Shared);
  // This local copy of the shared pointer keeps the graph alive for the whole build, during which
  // other Python threads may run.
  SharedDirGraph graph = kg(self)->value.graph;
  {
    // No Python object may be touched inside this block. The read guard is declared after
    // `unlocked`, so it is released first and the interpreter lock is retaken last.
    ReleasedLock unlocked;
    const DirGraph& g = *graph;
    const GraphReadGuard reading = begin_graph_read(g);
    indexes::build_missing_id_indexes(g, types);
  }
  Py_RETURN_NONE;
}

// The connectivity triples recomputed in one edge pass and the connection
// types' endpoint types derived from them, replacing the cached ones.
PyObject* rebuild_caches_impl(PyObject* self) {
  Borrow use(kg(self)->borrow, Borrow::Mode::Exclusive);
  if (!use.ok()) return Borrow::raise_refusal(Borrow::Mode::Exclusive);
  KgHandle& h = kg(self)->value;
  // Declared outside the block so that the answer outlives it. An error can only be raised once
  // the interpreter lock is held again, which is why it is checked below the block.
  std::optional<Result<std::vector<ConnectivityTriple>>> computed;
  {
    ReleasedLock unlocked;
    const GraphReadGuard reading = begin_graph_read(*h.graph);
    // The pass runs over the current graph before `graph_mut` is called, so a failure leaves the
    // cached triples in place and causes no copy.
    computed.emplace(compute_type_connectivity(*h.graph));
  }
  if (!computed->ok()) return raise_error(std::move(*computed).error());
  auto writable = graph_mut(h.graph);
  if (!writable.ok()) return raise_error(std::move(writable).error());
  // A second guard is needed because `graph_mut` may have replaced the graph that the first one
  // covered.
  const GraphReadGuard writing = begin_graph_read(**writable);
  DirGraph& g = **writable;
  // The first star opens the optional and the second the Result. The triples are moved out, so
  // `computed` must not be read afterwards.
  install_type_connectivity(g, std::move(**computed));
  Py_RETURN_NONE;
}

// The fluent selection back to a fresh one; the graph is untouched.
PyObject* clear_impl(PyObject* self) {
  Borrow use(kg(self)->borrow, Borrow::Mode::Exclusive);
  if (!use.ok()) return Borrow::raise_refusal(Borrow::Mode::Exclusive);
  // A new object replaces the pointer instead of being written into the old one, so anything else
  // still holding the previous selection keeps it unchanged.
  kg(self)->value.selection = std::make_shared<const fluent::Selection>(fluent::new_selection());
  Py_RETURN_NONE;
}

PyMethodDef kStorageMethods[] = {
    {"read_only", as_pycfunction(&vector_entry<kReadOnlySpec, &read_only_impl>), METH_FASTCALL | METH_KEYWORDS,
     "read_only($self, enabled=None)\n--\n\nSet or query read-only mode for the Cypher layer.\n\nWith True, Cypher "
     "writes (CREATE, SET, DELETE, REMOVE, MERGE, schema DDL) and the skill and recipe writers are refused with "
     "ReadOnlyError; False allows them again; without an argument the mode is only read. Returns the mode."},
    {"set_memory_limit", as_pycfunction(&vector_entry<kMemoryLimitSpec, &set_memory_limit_impl>),
     METH_FASTCALL | METH_KEYWORDS,
     "set_memory_limit($self, limit_bytes, spill_dir=None)\n--\n\nBound the heap used by property columns: after "
     "each write statement and in vacuum(), the largest column stores move to files under spill_dir (a private "
     "temporary directory when None) while their heap use is above limit_bytes. None switches the limit off. "
     "Nothing is spilled by this call."},
    {"build_id_indices", as_pycfunction(&vector_entry<kIdIndicesSpec, &build_id_indices_impl>),
     METH_FASTCALL | METH_KEYWORDS,
     "build_id_indices($self, node_types=None)\n--\n\nBuild the id lookup index of each named node type (every "
     "node type when None) now rather than at its first lookup. Types already indexed are skipped."},
    {"rebuild_caches", as_pycfunction(&receiver_entry<&rebuild_caches_impl>), METH_NOARGS,
     "rebuild_caches($self)\n--\n\nRecompute the (source type, relationship type, target type) counts and each "
     "relationship type's endpoint node types in one pass over the relationships."},
    {"clear", as_pycfunction(&receiver_entry<&clear_impl>), METH_NOARGS,
     "clear($self)\n--\n\nReset the current selection; the graph itself is unchanged."},
};

MethodBlock kStorageBlock{kKnowledgeGraphClass, kStorageMethods, {}, {}};
// Placed after the method table and the block, since both must be initialised before the registrar
// receives them.
const BlockRegistrar kStorageRegistrar(kStorageBlock);

}  // namespace
}  // namespace tessel::py
