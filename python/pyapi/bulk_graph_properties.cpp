// Read-only KnowledgeGraph properties beside the bulk loaders: `node_types`
// (the primary node types, without the types that carry the graph's recipes
// and skills) and `source_fingerprint` (what the vault build recorded of its
// source directory).
#include "bridge/bridge.h"
#include "graph/dir_graph/graph_settings.h"
#include "graph/dir_graph/type_id_index_entries.h"
#include "pyapi/knowledge_graph.h"

namespace tessel::py {
namespace {

PyObject* kg_node_types(PyObject* self) {
  Borrow use(kg(self)->borrow, Borrow::Mode::Shared);
  if (!use.ok()) return Borrow::raise_refusal(Borrow::Mode::Shared);
  return new_str_list(indexes::node_type_names(*kg(self)->value.graph)).release();
}

PyObject* kg_source_fingerprint(PyObject* self) {
  Borrow use(kg(self)->borrow, Borrow::Mode::Shared);
  if (!use.ok()) return Borrow::raise_refusal(Borrow::Mode::Shared);
  const std::optional<std::uint64_t> fingerprint = graph_source(*kg(self)->value.graph).fingerprint;
  if (!fingerprint) Py_RETURN_NONE;
  return PyLong_FromUnsignedLongLong(*fingerprint);
}

PyGetSetDef kGraphPropertyGetters[] = {
    {"node_types", &getter_entry<&kg_node_types>, nullptr,
     "The primary node type names of the graph, in the graph's type order.", nullptr},
    {"source_fingerprint", &getter_entry<&kg_source_fingerprint>, nullptr,
     "What mdv.fingerprint() said about source_root at build time, or None.", nullptr},
};

MethodBlock kGraphPropertyBlock{kKnowledgeGraphClass, {}, kGraphPropertyGetters, {}};
const BlockRegistrar kGraphPropertyRegistrar(kGraphPropertyBlock);

}  // namespace
}  // namespace tessel::py
