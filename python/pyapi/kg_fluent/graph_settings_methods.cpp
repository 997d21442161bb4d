// KnowledgeGraph switches, labels and upkeep that belong to the graph rather
// than to a query: the schema lock, the caller's data-model version, the
// source the graph was built from, the automatic vacuum threshold, index
// rebuilding, unspilling property columns, supporting (parent) types, the
// node count per type and the
// edge count per (source type, relationship type, target type).
// Every setter gives the handle its own copy of a shared graph first, so
// other handles keep the old setting.
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bridge/bridge.h"
#include "errors/error_py.h"
#include "graph/dir_graph/declaration_log.h"
#include "graph/dir_graph/graph_info.h"
#include "graph/dir_graph/graph_reads.h"
#include "graph/dir_graph/graph_settings.h"
#include "graph/dir_graph/graph_statistics.h"
#include "graph/dir_graph/key_names.h"
#include "graph/dir_graph/vacuum.h"
#include "graph/dir_graph/write_capture.h"
#include "graph/io/disk_workspace/memory_limit.h"
#include "graph/wal/records/wal_record.h"
#include "pyapi/durable_state.h"
#include "pyapi/kg_fluent/fluent_handle.h"
#include "pyapi/knowledge_graph.h"

namespace tessel::py {
namespace {

// The graph of the handle made private to it; nullptr with the error set.
DirGraph* private_graph(KgHandle& h) {
  // Callers hold the exclusive borrow, since this may replace the graph the handle points to.
  // References taken from h.graph before the call should not be used after it.
  auto writable = graph_mut(h.graph);
  if (!writable.ok()) {
    raise_error(std::move(writable).error());
    return nullptr;
  }
  return *writable;
}

// One body serves both lock_schema and unlock_schema. The choice is a template argument because
// the method table needs a separate function without arguments for each. Returning the receiver
// lets calls be chained.
template <bool Locked>
PyObject* set_schema_lock(PyObject* self) {
  Borrow use(kg(self)->borrow, Borrow::Mode::Exclusive);
  if (!use.ok()) return Borrow::raise_refusal(Borrow::Mode::Exclusive);
  DirGraph* g = private_graph(kg(self)->value);
  if (g == nullptr) return nullptr;
  set_schema_locked(*g, Locked);
  return return_self(self);
}

constexpr const char* kVersionPos[] = {"version"};
constexpr ArgSpec kVersionSpec{"KnowledgeGraph", "set_schema_version", kVersionPos, 0, 1, {}};

// The order of steps matters. The argument is converted before the graph is borrowed, the write
// permission is checked before the graph is made private, and the log is written only after the
// version has been declared.
PyObject* set_schema_version_impl(PyObject* self, const BoundArgs& args) {
  std::uint64_t wide = 0;
  if (!args.to_u64(0, wide)) return nullptr;
  // The version is stored in 32 bits, so 4294967295 is the highest accepted value. Without this
  // check the cast would wrap 4294967296 to 0, which means unversioned.
  if (wide > std::numeric_limits<std::uint32_t>::max()) {
    PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
    args.fail_with_note(0);
    return nullptr;
  }
  const auto version = static_cast<std::uint32_t>(wide);
  Borrow use(kg(self)->borrow, Borrow::Mode::Exclusive);
  if (!use.ok()) return Borrow::raise_refusal(Borrow::Mode::Exclusive);
  KgHandle& h = kg(self)->value;
  // A refused write returns here, before private_graph can copy a shared graph for nothing.
  if (!check_handle_can_write(h)) return nullptr;
  DirGraph* g = private_graph(h);
  if (g == nullptr) return nullptr;
  declare_schema_version(*g, version);
  // Publishing comes last because the log has to see the change that was just made. A false result
  // means the exception is already set.
  if (!publish_write_to_wal(h)) return nullptr;
  return return_self(self);
}

constexpr const char* kThresholdPos[] = {"threshold"};
constexpr ArgSpec kThresholdSpec{"KnowledgeGraph", "set_auto_vacuum", kThresholdPos, 0, 1, {}};

// An absent threshold reaches the graph as an empty optional and turns automatic vacuum off. That
// is different from 0.0, which is a valid fraction.
PyObject* set_auto_vacuum_impl(PyObject* self, const BoundArgs& args) {
  std::optional<double> threshold;
  if (args.get_unless_none(0) != nullptr) {
    double v = 0.0;
    if (!args.to_f64(0, v)) return nullptr;
    // Written as a negated range test so that NaN is refused too: both comparisons are false for
    // it, while `v < 0.0 || v > 1.0` would let it through. Both ends are allowed.
    if (!(v >= 0.0 && v <= 1.0)) {
      PyErr_SetString(PyExc_ValueError, "threshold must be between 0.0 and 1.0, or None to disable");
      return nullptr;
    }
    threshold = v;
  }
  Borrow use(kg(self)->borrow, Borrow::Mode::Exclusive);
  if (!use.ok()) return Borrow::raise_refusal(Borrow::Mode::Exclusive);
  DirGraph* g = private_graph(kg(self)->value);
  if (g == nullptr) return nullptr;
  set_auto_vacuum_threshold(*g, threshold);
  Py_RETURN_NONE;
}

constexpr const char* kParentTypePos[] = {"node_type", "parent_type"};
constexpr ArgSpec kParentTypeSpec{"KnowledgeGraph", "set_parent_type", kParentTypePos, 0, 2, {}};

// Follows the same sequence as set_schema_version: convert, borrow, check, make private, change,
// publish.
PyObject* set_parent_type_impl(PyObject* self, const BoundArgs& args) {
  std::string node_type, parent_type;
  if (!args.to_string(0, node_type) || !args.to_string(1, parent_type)) return nullptr;
  Borrow use(kg(self)->borrow, Borrow::Mode::Exclusive);
  if (!use.ok()) return Borrow::raise_refusal(Borrow::Mode::Exclusive);
  KgHandle& h = kg(self)->value;
  // Both names are looked up in the graph as it stands, before it is made private, so a misspelled
  // type costs no copy and changes nothing. When both are unknown, the error names the child type.
  if (!nodes_of_type(*h.graph, node_type)) return raise_argument("Node type '" + node_type + "' not found");
  if (!nodes_of_type(*h.graph, parent_type)) return raise_argument("Parent type '" + parent_type + "' not found");
  if (!check_handle_can_write(h)) return nullptr;
  DirGraph* g = private_graph(h);
  if (g == nullptr) return nullptr;
  set_parent_type(*g, node_type, parent_type);
  if (!publish_write_to_wal(h)) return nullptr;
  Py_RETURN_NONE;
}

// The registries are rebuilt on the handle's private graph, so handles that shared it keep theirs.
// The exclusive borrow is held for the whole rebuild, and a failure is raised as a Python error.
PyObject* reindex_impl(PyObject* self) {
  Borrow use(kg(self)->borrow, Borrow::Mode::Exclusive);
  if (!use.ok()) return Borrow::raise_refusal(Borrow::Mode::Exclusive);
  DirGraph* g = private_graph(kg(self)->value);
  if (g == nullptr) return nullptr;
  auto done = rebuild_index_registries(*g);
  if (!done.ok()) return raise_error(std::move(done).error());
  Py_RETURN_NONE;
}

PyObject* unspill_impl(PyObject* self) {
  Borrow use(kg(self)->borrow, Borrow::Mode::Exclusive);
  if (!use.ok()) return Borrow::raise_refusal(Borrow::Mode::Exclusive);
  KgHandle& h = kg(self)->value;
  // With no column stores there is nothing to move, so the call ends before a shared graph would
  // be copied.
  if (!graph_has_column_stores(*h.graph)) Py_RETURN_NONE;
  DirGraph* g = private_graph(h);
  if (g == nullptr) return nullptr;
  // No limit while the columns come back, so nothing spills again at once.
  auto done = disk_workspace::unspill_column_stores(*g);
  if (!done.ok()) return raise_error(std::move(done).error());
  Py_RETURN_NONE;
}

// Graph-carried recipes and skills are not the caller's types.
bool is_internal_type(std::string_view type) { return type == "TesselRecipe" || type == "TesselSkill"; }

// Counts come from the size of each type's entry in the type index, so no node is visited.
// Internal types are left out, which means the counts can add up to less than the graph's node
// total.
PyObject* node_type_counts_impl(PyObject* self) {
  Borrow use(kg(self)->borrow, Borrow::Mode::Shared);
  if (!use.ok()) return Borrow::raise_refusal(Borrow::Mode::Shared);
  const DirGraph& g = *kg(self)->value.graph;
  return new_dict([&](PyObject* d) {
           for (const auto& [type, slice] : node_type_entries(g)) {
             if (is_internal_type(type)) continue;
             // set_item takes a C string, so the name is copied into a temporary std::string that
             // lives until the call returns. A false result ends the loop and the dict is given up
             // with the exception set.
             if (!set_item(d, std::string(type).c_str(), Ref::steal(PyLong_FromSize_t(slice.size())))) return false;
           }
           return true;
         })
      .release();
}

// (source type, relationship type, target type, count) per combination: the
// graph's cached rows when it has them, else one pass over the edges, kept
// for later calls and for the join order, which then also gets the nodes
// per label.
PyObject* label_pair_counts_impl(PyObject* self) {
  // A shared borrow is enough although the call may fill caches, because the graph is only reached
  // through a const reference.
  Borrow use(kg(self)->borrow, Borrow::Mode::Shared);
  if (!use.ok()) return Borrow::raise_refusal(Borrow::Mode::Shared);
  const DirGraph& g = *kg(self)->value.graph;
  auto rows = label_pair_counts(g);
  if (!rows.ok()) return raise_error(std::move(rows).error());
  (void)label_statistics(g);
  return new_list_of(*rows,
                     [](const ConnectivityTriple& row) {
                       // Each s# takes a pointer and a Py_ssize_t length, so the names need no
                       // terminator. K takes an unsigned long long. Arguments go through C varargs
                       // without conversion, so the casts must match the format exactly.
                       return Ref::steal(Py_BuildValue(
                           "(s#s#s#K)", row.src.data(), static_cast<Py_ssize_t>(row.src.size()), row.conn.data(),
                           static_cast<Py_ssize_t>(row.conn.size()), row.tgt.data(),
                           static_cast<Py_ssize_t>(row.tgt.size()), static_cast<unsigned long long>(row.count)));
                     })
      .release();
}

// ---- read-only properties ----

PyObject* schema_locked_get(PyObject* self) {
  Borrow use(kg(self)->borrow, Borrow::Mode::Shared);
  if (!use.ok()) return Borrow::raise_refusal(Borrow::Mode::Shared);
  return PyBool_FromLong(schema_is_locked(*kg(self)->value.graph) ? 1 : 0);
}

// Reads back what set_schema_version declared. Its values are limited to 32 bits, which an
// unsigned long holds on every platform, including those where it is no wider than that.
PyObject* schema_version_get(PyObject* self) {
  Borrow use(kg(self)->borrow, Borrow::Mode::Shared);
  if (!use.ok()) return Borrow::raise_refusal(Borrow::Mode::Shared);
  return PyLong_FromUnsignedLong(declared_user_schema_version(*kg(self)->value.graph));
}

// Only an unset text becomes None. A text that is set but empty comes back as an empty str.
PyObject* optional_text_to_py(const std::optional<std::string>& text) {
  if (!text) Py_RETURN_NONE;
  return new_str(*text).release();
}

// The str is built while the shared borrow is still held, so the text cannot change during the
// copy. source_dialect_get works the same way.
PyObject* source_root_get(PyObject* self) {
  Borrow use(kg(self)->borrow, Borrow::Mode::Shared);
  if (!use.ok()) return Borrow::raise_refusal(Borrow::Mode::Shared);
  return optional_text_to_py(graph_source(*kg(self)->value.graph).root);
}

PyObject* source_dialect_get(PyObject* self) {
  Borrow use(kg(self)->borrow, Borrow::Mode::Shared);
  if (!use.ok()) return Borrow::raise_refusal(Borrow::Mode::Shared);
  return optional_text_to_py(graph_source(*kg(self)->value.graph).dialect);
}

// The flags must agree with the wrapper: receiver_entry goes with METH_NOARGS, and vector_entry
// with METH_FASTCALL | METH_KEYWORDS. as_pycfunction hides the real signature from the compiler,
// so a mismatch would show only when Python calls the method with the wrong arguments.
PyMethodDef kSettingsMethods[] = {
    {"lock_schema", as_pycfunction(&receiver_entry<&set_schema_lock<true>>), METH_NOARGS,
     "lock_schema($self)\n--\n\nLock the schema: future Cypher mutations (CREATE, SET, MERGE) must\nconform to the "
     "node types, connection types and properties the graph already knows. Returns the graph."},
    {"unlock_schema", as_pycfunction(&receiver_entry<&set_schema_lock<false>>), METH_NOARGS,
     "unlock_schema($self)\n--\n\nUnlock the schema: allow any Cypher mutations without schema validation,\nas "
     "before lock_schema(). Returns the graph."},
    {"set_parent_type", as_pycfunction(&vector_entry<kParentTypeSpec, &set_parent_type_impl>),
     METH_FASTCALL | METH_KEYWORDS,
     "set_parent_type($self, node_type, parent_type)\n--\n\nMark a node type as a supporting (child) type of a "
     "parent core type.\nBoth types must exist. Returns None."},
    {"set_schema_version", as_pycfunction(&vector_entry<kVersionSpec, &set_schema_version_impl>),
     METH_FASTCALL | METH_KEYWORDS,
     "set_schema_version($self, version)\n--\n\nStamp your data-model revision on the graph. Persisted on the next\n"
     "save; 0 means unversioned. Returns the graph."},
    {"set_auto_vacuum", as_pycfunction(&vector_entry<kThresholdSpec, &set_auto_vacuum_impl>),
     METH_FASTCALL | METH_KEYWORDS,
     "set_auto_vacuum($self, threshold)\n--\n\nConfigure automatic vacuum after DELETE operations.\n\nA fraction "
     "of dead slots from 0.0 to 1.0 above which a DELETE compacts the graph, or None to disable."},
    {"reindex", as_pycfunction(&receiver_entry<&reindex_impl>), METH_NOARGS,
     "reindex($self)\n--\n\nRebuild all indexes from the current graph state."},
    {"unspill", as_pycfunction(&receiver_entry<&unspill_impl>), METH_NOARGS,
     "unspill($self)\n--\n\nMove mmap-backed property columns back to heap memory."},
    {"label_pair_counts", as_pycfunction(&receiver_entry<&label_pair_counts_impl>), METH_NOARGS,
     "label_pair_counts($self)\n--\n\nReturn the label-pair edge-count cardinality cache \u2014 one (source type, "
     "relationship type, target type, count) tuple per combination the relationships form."},
    {"node_type_counts", as_pycfunction(&receiver_entry<&node_type_counts_impl>), METH_NOARGS,
     "node_type_counts($self)\n--\n\nReturns a dict of {node_type: count} using the type index (O(type_count))."},
};

// The null setter makes each property read-only: assigning to it from Python raises
// AttributeError. Changes go through methods such as lock_schema and set_schema_version.
PyGetSetDef kSettingsGetters[] = {
    {"schema_locked", &getter_entry<&schema_locked_get>, nullptr, "Whether the schema is currently locked.", nullptr},
    {"schema_version", &getter_entry<&schema_version_get>, nullptr,
     "The data-model revision stamped by set_schema_version(); 0 when unversioned.", nullptr},
    {"source_root", &getter_entry<&source_root_get>, nullptr, "The directory this graph was built from, or None.",
     nullptr},
    {"source_dialect", &getter_entry<&source_dialect_get>, nullptr,
     "The dialect mdv.build() read source_root with, or None.", nullptr},
};

MethodBlock kSettingsBlock{kKnowledgeGraphClass, kSettingsMethods, kSettingsGetters, {}};
// Constructed during static initialization, which is how the block gets registered, since nothing
// else here refers to it. The block is defined just above because objects in one source file are
// initialized in order.
const BlockRegistrar kSettingsRegistrar(kSettingsBlock);

}  // namespace
}  // namespace tessel::py
