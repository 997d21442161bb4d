// KnowledgeGraph embedding stores from Python: writing supplied vectors
// (set/add), removing a store, reading vectors back and the store's HNSW
// index (has/build/drop/refresh). Node forms and the routers that take
// `entity`. Over 600 lines: thin methods over the row conversions of
// vector_store_rows.cpp, listed in one method table.
#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "bridge/bridge.h"
#include "datatypes/py_in.h"
#include "datatypes/py_out.h"
#include "errors/error_py.h"
#include "graph/dir_graph/graph_reads.h"
#include "graph/dir_graph/key_names.h"
#include "graph/embeddings/embedding_inspection.h"
#include "graph/embeddings/node_stores.h"
#include "graph/embeddings/relationship_keys.h"
#include "graph/embeddings/relationship_stores.h"
#include "graph/embeddings/relationship_vector_search.h"
#include "graph/embeddings/relationship_writes.h"
#include "graph/fluent/node_vector_search.h"
#include "graph/fluent/selection.h"
#include "pyapi/durable_state.h"
#include "pyapi/embedder.h"
#include "pyapi/knowledge_graph.h"
#include "pyapi/vector_common.h"
#include "pyapi/vector_store_rows.h"

namespace tessel::py {

using embeddings::NodeVectorEntry;

namespace vector_rows {

namespace {

// ---- writes ----

constexpr const char* kWritePos[] = {"node_type", "text_column", "embeddings", "metric"};

// Keyword names take the slots after the four positional ones, so entity is slot 4 and
// relationship_keys slot 5, the numbers kg_write_router reads.
constexpr KeywordParam kRouterWriteKw[] = {{"entity", false}, {"relationship_keys", false}};

// Differs from kAddSpec in the method name alone; whether a call replaces or upserts is decided by
// the template argument of kg_write_router.
constexpr ArgSpec kSetSpec{"KnowledgeGraph", "set_embeddings", kWritePos, 0, 3, kRouterWriteKw};

constexpr ArgSpec kAddSpec{"KnowledgeGraph", "add_embeddings", kWritePos, 0, 3, kRouterWriteKw};

// Without keywords the explicit node forms end at slot 3, so kg_write_node must not look beyond
// it.
constexpr ArgSpec kSetNodeSpec{"KnowledgeGraph", "set_node_embeddings", kWritePos, 0, 3, {}};

constexpr ArgSpec kAddNodeSpec{"KnowledgeGraph", "add_node_embeddings", kWritePos, 0, 3, {}};

// Upsert false serves set_embeddings, which replaces a store, and true serves add_embeddings,
// which merges into one. The names and the metric are converted first, then the entity picks the
// writer. The embeddings object is handed on as it came, because each of the two writers does its
// own conversion.
template <bool Upsert>
PyObject* kg_write_router(PyObject* self, const BoundArgs& args) {
  // Used in the routing errors, so it has to agree with the name in the matching spec.
  const char* method = Upsert ? "add_embeddings" : "set_embeddings";
  std::string node_type, column;
  std::optional<std::string> metric;
  if (!args.to_string(0, node_type) || !args.to_string(1, column) || !optional_text_arg(args, 3, metric))
    return nullptr;
  auto entity = entity_arg(args, 4, method);
  if (!entity) return nullptr;
  if (*entity == EntityKind::Relationship)
    return write_relationship_vectors(self, node_type, column, args.get(2), args.get_unless_none(5), metric, Upsert);
  // Keys mean nothing for nodes, so giving them is an error that names the explicit node method,
  // not something to ignore. An explicit None counts as not given.
  if (args.get_unless_none(5) != nullptr)
    return raise_route_error(method, "relationship_keys", "relationship",
                             Upsert ? "add_node_embeddings" : "set_node_embeddings");
  return write_node_vectors(self, node_type, column, args.get(2), metric, Upsert);
}

// The node route of kg_write_router without the entity choice; it ends in the same
// write_node_vectors call, so both spellings behave alike.
template <bool Upsert>
PyObject* kg_write_node(PyObject* self, const BoundArgs& args) {
  std::string node_type, column;
  std::optional<std::string> metric;
  if (!args.to_string(0, node_type) || !args.to_string(1, column) || !optional_text_arg(args, 3, metric))
    return nullptr;
  return write_node_vectors(self, node_type, column, args.get(2), metric, Upsert);
}

// Shared by the methods that address a store by type and column. Their handlers read slots 0 and
// 1, so the order matters to many of them at once.
constexpr const char* kPairPos[] = {"node_type", "text_column"};

// The slot of entity depends on the positional list in front: 2 after kPairPos, 7 after kBuildPos.
constexpr KeywordParam kEntityKw[] = {{"entity", false}};

constexpr ArgSpec kRemoveSpec{"KnowledgeGraph", "remove_embeddings", kPairPos, 0, 2, kEntityKw};

constexpr ArgSpec kRemoveNodeSpec{"KnowledgeGraph", "remove_node_embeddings", kPairPos, 0, 2, {}};

// The first argument is called node_type in the signature, yet on the relationship route it is
// passed on as the relationship type.
PyObject* kg_remove_router(PyObject* self, const BoundArgs& args) {
  std::string node_type, column;
  if (!args.to_string(0, node_type) || !args.to_string(1, column)) return nullptr;
  auto entity = entity_arg(args, 2, "remove_embeddings");
  if (!entity) return nullptr;
  if (*entity == EntityKind::Relationship) return remove_relationship_store(self, node_type, column);
  return remove_node_vectors(self, node_type, column);
}

// Ends in the same remove_node_vectors call as the router's node route.
PyObject* kg_remove_node(PyObject* self, const BoundArgs& args) {
  std::string node_type, column;
  if (!args.to_string(0, node_type) || !args.to_string(1, column)) return nullptr;
  return remove_node_vectors(self, node_type, column);
}

// ---- reads ----

Ref float_list(const std::vector<float>& v) {
  // Widening a float to a double is exact, so Python shows the stored 32-bit value: 0.1f appears
  // as 0.10000000149011612.
  return new_list_of(v, [](float x) { return Ref::steal(PyFloat_FromDouble(static_cast<double>(x))); });
}

// Separates two kinds of absence: a missing store raises, while a store that holds nothing for
// this id gives None. Used by both kg_embedding and kg_node_embedding.
PyObject* read_node_vector(PyObject* self, const std::string& node_type, const std::string& column, PyObject* id) {
  Borrow use(kg(self)->borrow, Borrow::Mode::Shared);
  if (!use.ok()) return Borrow::raise_refusal(Borrow::Mode::Shared);
  // The records the lookups below read from a disk graph's maps live until it returns.
  const GraphReadGuard reading = begin_graph_read(*kg(self)->value.graph);
  const DirGraph& g = *kg(self)->value.graph;
  // The id is converted before the store is looked up, so an unusable id is reported even when the
  // store is missing as well.
  std::optional<Value> key = py_to_value_fresh(id);
  if (!key) return nullptr;
  const embeddings::EmbeddingStore* store = embeddings::find_node_store(g, node_type, column);
  if (store == nullptr) return raise_missing_node_store(g, node_type, column);
  auto vector = embeddings::node_vector_by_id(g, *store, node_type, *key);
  if (!vector) Py_RETURN_NONE;
  return float_list(*vector).release();
}

// "embeddings() found two nodes sharing id {}; ..."
std::nullptr_t raise_duplicate_id(PyObject* key) {
  // This text stands in the message when the key's repr fails or cannot be encoded. The function
  // returns a null pointer constant, so a caller can raise and return in one statement.
  std::string shown = "<unrepresentable>";
  if (const Ref r = Ref::steal(PyObject_Repr(key))) {
    Py_ssize_t n = 0;
    if (const char* s = PyUnicode_AsUTF8AndSize(r.get(), &n); s != nullptr)
      shown.assign(s, static_cast<std::size_t>(n));
  }
  // An error left by repr or by the encoding must go before the real one is raised.
  PyErr_Clear();
  return raise_error(GraphError::argument(fmt::format(
      "embeddings() found two nodes sharing id {}; ids are unique per type, not across types, so call the two-arg "
      "form embeddings(node_type, text_column) once per type, which keys a single type's id namespace.",
      shown)));
}

// Two forms share this body. With `second`, `first` is a node type and its whole store is read;
// without it, `first` is the text column and the nodes of the current selection are read, whatever
// their types. In both forms the result maps node ids to lists of floats.
PyObject* read_node_vectors(PyObject* self, PyObject* first, PyObject* second) {
  Borrow use(kg(self)->borrow, Borrow::Mode::Shared);
  if (!use.ok()) return Borrow::raise_refusal(Borrow::Mode::Shared);
  // The records the lookups below read from a disk graph's maps live until it returns.
  const GraphReadGuard reading = begin_graph_read(*kg(self)->value.graph);
  const KgHandle& h = kg(self)->value;
  const DirGraph& g = *h.graph;
  // The arguments arrive as raw objects because the meaning of the first depends on the second.
  // The caller passes the parameter name so that the error can show it.
  auto text_of = [](PyObject* o, const char* name, std::string& out) {
    Py_ssize_t n = 0;
    const char* s = PyUnicode_Check(o) ? PyUnicode_AsUTF8AndSize(o, &n) : nullptr;
    if (s == nullptr) {
      // A str that cannot be encoded has set its own error already, so the TypeError is raised for
      // a non-str alone.
      if (!PyErr_Occurred())
        PyErr_Format(PyExc_TypeError, "argument '%s': '%s' object is not an instance of 'str'", name,
                     type_name_of(o).c_str());
      return false;
    }
    out.assign(s, static_cast<std::size_t>(n));
    return true;
  };
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return nullptr;
  if (second != nullptr) {
    std::string node_type, column;
    if (!text_of(first, "node_type_or_text_column", node_type) || !text_of(second, "text_column", column))
      return nullptr;
    const embeddings::EmbeddingStore* store = embeddings::find_node_store(g, node_type, column);
    // A named type without a store is an error here, whereas the one-argument form below passes
    // over such types.
    if (store == nullptr) return raise_missing_node_store(g, node_type, column);
    // This form reads one type's store and makes no test for repeated ids; an equal key would
    // replace the earlier entry.
    for (const auto& [id, vector] : embeddings::node_vectors_with_ids(g, *store)) {
      const Ref key = value_to_py(id);
      if (!key || !set_item(dict.get(), key.get(), float_list(vector))) return nullptr;
    }
    return dict.release();
  }
  std::string column;
  if (!text_of(first, "node_type_or_text_column", column)) return nullptr;
  const fluent::Selection* selection = h.selection.get();
  // A selection that has not been narrowed stands for the whole graph. One that was narrowed to
  // nothing is different: it supplies an empty node list and the result is an empty dict.
  const bool fresh = selection == nullptr || fluent::selection_is_untouched(*selection);
  const std::vector<NodeIndex> nodes = fresh ? fluent::all_live_nodes(g) : fluent::last_level_nodes(*selection);
  for (NodeIndex n : nodes) {
    auto type = node_type_at(g, n);
    // A node whose type or type name cannot be resolved is passed over without an error.
    if (!type) continue;
    auto name = key_name(g, *type);
    if (!name.ok()) continue;
    // Looked up per node, because the nodes may have different types and a store belongs to one
    // type and column.
    const embeddings::EmbeddingStore* store = embeddings::find_node_store(g, *name, column);
    // Nodes of a type without such a store are skipped, so a column that no type has embedded
    // gives an empty dict and no error.
    if (store == nullptr) continue;
    auto entry = embeddings::embedding_store_get(*store, n);
    if (!entry) continue;
    const Ref key = value_to_py(node_id_at(g, n).value_or(Value()));
    if (!key) return nullptr;
    // Three outcomes: negative for an error, 1 for present, 0 for absent. Keys compare as Python
    // objects do, so 1 and 1.0 count as the same id.
    const int present = PyDict_Contains(dict.get(), key.get());
    if (present < 0) return nullptr;
    // Two types may use the same id, for example 7 in each, and a plain write would silently drop
    // the first vector. The call fails as a whole, and the partly filled dict is released.
    if (present == 1) return raise_duplicate_id(key.get());
    if (!set_item(dict.get(), key.get(), float_list(entry->vector))) return nullptr;
  }
  return dict.release();
}

// An absent store gives None here, unlike read_node_vector, so a caller can use this to ask
// whether a store exists.
PyObject* node_store_dimension(PyObject* self, const std::string& node_type, const std::string& column) {
  Borrow use(kg(self)->borrow, Borrow::Mode::Shared);
  if (!use.ok()) return Borrow::raise_refusal(Borrow::Mode::Shared);
  // The records the lookups below read from a disk graph's maps live until it returns.
  const GraphReadGuard reading = begin_graph_read(*kg(self)->value.graph);
  const embeddings::EmbeddingStore* store = embeddings::find_node_store(*kg(self)->value.graph, node_type, column);
  if (store == nullptr) Py_RETURN_NONE;
  return u64(store->dimension);
}

// With three positional names the keywords that follow start at slot 3.
constexpr const char* kOnePos[] = {"node_type", "text_column", "node_id"};

// Used after two lists of different length: entity and relationship_keys are slots 3 and 4 for
// embedding(), but 2 and 3 for embeddings().
constexpr KeywordParam kOneKw[] = {{"entity", false}, {"relationship_keys", false}};

constexpr ArgSpec kEmbeddingSpec{"KnowledgeGraph", "embedding", kOnePos, 0, 3, kOneKw};

constexpr ArgSpec kNodeEmbeddingSpec{"KnowledgeGraph", "node_embedding", kOnePos, 0, 3, {}};

// Slot 2 is passed on unconverted because its meaning depends on the entity: an id for a node, an
// endpoint address for a relationship.
PyObject* kg_embedding(PyObject* self, const BoundArgs& args) {
  std::string node_type, column;
  if (!args.to_string(0, node_type) || !args.to_string(1, column)) return nullptr;
  auto entity = entity_arg(args, 3, "embedding");
  if (!entity) return nullptr;
  if (*entity == EntityKind::Relationship)
    return read_relationship_vector(self, node_type, column, args.get(2), args.get_unless_none(4));
  // Reached on the node route alone, where keys cannot apply; the error points to node_embedding.
  if (args.get_unless_none(4) != nullptr)
    return raise_route_error("embedding", "relationship_keys", "relationship", "node_embedding");
  return read_node_vector(self, node_type, column, args.get(2));
}

// Has the slots 0 to 2 and no others, so there is neither an entity to read nor keys to refuse.
PyObject* kg_node_embedding(PyObject* self, const BoundArgs& args) {
  std::string node_type, column;
  if (!args.to_string(0, node_type) || !args.to_string(1, column)) return nullptr;
  return read_node_vector(self, node_type, column, args.get(2));
}

// Slot 0 changes its meaning with slot 1: a node type when a column follows, the text column
// itself when it stands alone.
constexpr const char* kManyPos[] = {"node_type_or_text_column", "text_column"};

// Reuses kOneKw after two positional names, which moves entity to slot 2 and relationship_keys to
// slot 3.
constexpr ArgSpec kEmbeddingsSpec{"KnowledgeGraph", "embeddings", kManyPos, 0, 1, kOneKw};

constexpr ArgSpec kNodeEmbeddingsSpec{"KnowledgeGraph", "node_embeddings", kManyPos, 0, 1, {}};

// The entity is read first because it decides how the positional arguments are understood. A
// relationship call needs both names, while a node call may leave out the second.
PyObject* kg_embeddings(PyObject* self, const BoundArgs& args) {
  auto entity = entity_arg(args, 2, "embeddings");
  if (!entity) return nullptr;
  if (*entity == EntityKind::Relationship) {
    // The spec accepts a call without the second argument for the sake of the node form, so the
    // relationship route has to check for it itself. None is treated as missing.
    if (args.get_unless_none(1) == nullptr) {
      PyErr_SetString(PyExc_TypeError,
                      "embeddings(entity='relationship') takes (relationship_type, text_column); text_column is "
                      "missing");
      return nullptr;
    }
    std::string type, column;
    if (!args.to_string(0, type) || !args.to_string(1, column)) return nullptr;
    return read_relationship_rows(self, type, column, args.get_unless_none(3));
  }
  if (args.get_unless_none(3) != nullptr)
    return raise_route_error("embeddings", "relationship_keys", "relationship", "node_embeddings");
  // A column of None reaches read_node_vectors as null, which selects the form that reads the
  // current selection.
  return read_node_vectors(self, args.get(0), args.get_unless_none(1));
}

// Hands the raw arguments on as the node route of kg_embeddings does; read_node_vectors checks
// that they are strings.
PyObject* kg_node_embeddings(PyObject* self, const BoundArgs& args) {
  return read_node_vectors(self, args.get(0), args.get_unless_none(1));
}

constexpr ArgSpec kDimSpec{"KnowledgeGraph", "embedding_dim", kPairPos, 0, 2, kEntityKw};

constexpr ArgSpec kNodeDimSpec{"KnowledgeGraph", "node_embedding_dim", kPairPos, 0, 2, {}};

// Both routes answer None for an absent store. The relationship lookup is done in place, and the
// node lookup is shared with kg_node_embedding_dim.
PyObject* kg_embedding_dim(PyObject* self, const BoundArgs& args) {
  std::string node_type, column;
  if (!args.to_string(0, node_type) || !args.to_string(1, column)) return nullptr;
  auto entity = entity_arg(args, 2, "embedding_dim");
  if (!entity) return nullptr;
  if (*entity == EntityKind::Relationship) {
    Borrow use(kg(self)->borrow, Borrow::Mode::Shared);
    if (!use.ok()) return Borrow::raise_refusal(Borrow::Mode::Shared);
    const embeddings::EmbeddingStore* store =
        embeddings::find_relationship_store(*kg(self)->value.graph, node_type, column);
    if (store == nullptr) Py_RETURN_NONE;
    return u64(store->dimension);
  }
  return node_store_dimension(self, node_type, column);
}

// The same answer as kg_embedding_dim gives with the default entity.
PyObject* kg_node_embedding_dim(PyObject* self, const BoundArgs& args) {
  std::string node_type, column;
  if (!args.to_string(0, node_type) || !args.to_string(1, column)) return nullptr;
  return node_store_dimension(self, node_type, column);
}

// ---- the HNSW index ----

PyObject* has_index(PyObject* self, const std::string& node_type, const std::string& column, bool relationship) {
  // Shared by the three has_ methods through kg_has_index; the caller has already settled which
  // kind of store is meant.
  Borrow use(kg(self)->borrow, Borrow::Mode::Shared);
  if (!use.ok()) return Borrow::raise_refusal(Borrow::Mode::Shared);
  // The records the lookups below read from a disk graph's maps live until it returns.
  const GraphReadGuard reading = begin_graph_read(*kg(self)->value.graph);
  const DirGraph& g = *kg(self)->value.graph;
  const embeddings::EmbeddingStore* store = relationship ? embeddings::find_relationship_store(g, node_type, column)
                                                         : embeddings::find_node_store(g, node_type, column);
  // A missing store and a store without an index both answer False, so this cannot be used to tell
  // whether the store exists.
  return PyBool_FromLong(store != nullptr && store->index != nullptr);
}

constexpr ArgSpec kHasSpec{"KnowledgeGraph", "has_vector_index", kPairPos, 0, 2, kEntityKw};

constexpr ArgSpec kHasNodeSpec{"KnowledgeGraph", "has_node_vector_index", kPairPos, 0, 2, {}};

// The same two slots as kPairPos under the name that fits relationships, so callers may pass
// relationship_type= while one handler template serves both layouts.
constexpr const char* kRelPairPos[] = {"relationship_type", "text_column"};

constexpr ArgSpec kHasRelSpec{"KnowledgeGraph", "has_relationship_vector_index", kRelPairPos, 0, 2, {}};

// Router: 0 the entity keyword decides; 1 node; 2 relationship.
template <int Form>
PyObject* kg_has_index(PyObject* self, const BoundArgs& args) {
  std::string node_type, column;
  if (!args.to_string(0, node_type) || !args.to_string(1, column)) return nullptr;
  // Settled at compile time for forms 1 and 2; form 0 overwrites it from the keyword.
  bool relationship = Form == 2;
  // The specs behind forms 1 and 2 have no slot 2, so the read of entity must not be compiled in
  // for them.
  if constexpr (Form == 0) {
    auto entity = entity_arg(args, 2, "has_vector_index");
    if (!entity) return nullptr;
    relationship = *entity == EntityKind::Relationship;
  }
  return has_index(self, node_type, column, relationship);
}

// Seven positional names, which puts the entity keyword of the router in slot 7. The handler reads
// the tuning values by position, from m in slot 2 to auto_refresh_limit in slot 6.
constexpr const char* kBuildPos[] = {"node_type", "text_column",       "m", "ef_construction", "ef_search",
                                     "metric",    "auto_refresh_limit"};

constexpr ArgSpec kBuildSpec{"KnowledgeGraph", "build_vector_index", kBuildPos, 0, 2, kEntityKw};

constexpr ArgSpec kBuildNodeSpec{"KnowledgeGraph", "build_node_vector_index", kBuildPos, 0, 2, {}};

// Must keep the order of kBuildPos, since kg_build_index reads both layouts with the same numbers;
// the first name is the one difference.
constexpr const char* kRelBuildPos[] = {
    "relationship_type", "text_column", "m", "ef_construction", "ef_search", "metric", "auto_refresh_limit"};

constexpr ArgSpec kBuildRelSpec{"KnowledgeGraph", "build_relationship_vector_index", kRelBuildPos, 0, 2, {}};

// Form has the same meaning as in kg_has_index. The arguments are converted before the graph is
// borrowed, the write permission is checked before any change, and the build runs inside
// write_stores. The result reports what was built, not what was asked for.
template <int Form>
PyObject* kg_build_index(PyObject* self, const BoundArgs& args) {
  std::string node_type, column;
  // Tuning values that the caller leaves out stay unset in the request, and the builder is left to
  // settle them.
  embeddings::IndexBuildRequest request;
  if (!args.to_string(0, node_type) || !args.to_string(1, column) || !optional_u64_arg(args, 2, request.m) ||
      !optional_u64_arg(args, 3, request.ef_construction) || !optional_u64_arg(args, 4, request.ef_search) ||
      !optional_text_arg(args, 5, request.metric) || !optional_u64_arg(args, 6, request.auto_refresh_limit))
    return nullptr;
  bool relationship = Form == 2;
  if constexpr (Form == 0) {
    auto entity = entity_arg(args, 7, "build_vector_index");
    if (!entity) return nullptr;
    relationship = *entity == EntityKind::Relationship;
  }
  // Exclusive because the index is written into the store. The borrow is held for the whole build,
  // including the time when the interpreter lock is released.
  Borrow use(kg(self)->borrow, Borrow::Mode::Exclusive);
  if (!use.ok()) return Borrow::raise_refusal(Borrow::Mode::Exclusive);
  KgHandle& h = kg(self)->value;
  // A refusal comes with its Python error already set, so returning null is enough.
  if (!check_write_allowed(h)) return nullptr;
  // Filled by the callback on success and read after write_stores has returned, hence declared out
  // here.
  embeddings::NodeIndexBuild built;
  const bool written = write_stores(h, [&](DirGraph& g) {
    MessageOr<embeddings::NodeIndexBuild> out = fail_text("");
    {
      // Building an index can take long, so other Python threads may run meanwhile. The names and
      // the request are plain C++ values and need no lock.
      ReleasedLock unlocked;
      out = relationship ? embeddings::build_relationship_vector_index(g, node_type, column, request, false)
                         : embeddings::build_node_vector_index(g, node_type, column, request);
    }
    // Tested after the inner block so that the interpreter lock is held again when the ValueError
    // is raised.
    if (!out.ok()) {
      raise_value_error(out.message());
      return false;
    }
    built = *out;
    return true;
  });
  // Returning null to Python requires a pending exception, so a callback that returns false must
  // have raised one first, as the branch above does.
  if (!written) return nullptr;
  // The metric and m are taken from the finished build, which lets a caller who left them out see
  // the values used.
  return new_dict([&](PyObject* dict) {
           return set_item(dict, "indexed", Ref::steal(u64(built.indexed))) &&
                  set_item(dict, "metric", new_str(embeddings::metric_name(built.metric))) &&
                  set_item(dict, "m", Ref::steal(u64(built.m)));
         })
      .release();
}

constexpr ArgSpec kDropSpec{"KnowledgeGraph", "drop_vector_index", kPairPos, 0, 2, kEntityKw};

constexpr ArgSpec kDropNodeSpec{"KnowledgeGraph", "drop_node_vector_index", kPairPos, 0, 2, {}};

constexpr ArgSpec kDropRelSpec{"KnowledgeGraph", "drop_relationship_vector_index", kRelPairPos, 0, 2, {}};

// Follows the steps of kg_build_index, but keeps the interpreter lock while it works.
template <int Form>
PyObject* kg_drop_index(PyObject* self, const BoundArgs& args) {
  std::string node_type, column;
  if (!args.to_string(0, node_type) || !args.to_string(1, column)) return nullptr;
  bool relationship = Form == 2;
  if constexpr (Form == 0) {
    auto entity = entity_arg(args, 2, "drop_vector_index");
    if (!entity) return nullptr;
    relationship = *entity == EntityKind::Relationship;
  }
  Borrow use(kg(self)->borrow, Borrow::Mode::Exclusive);
  if (!use.ok()) return Borrow::raise_refusal(Borrow::Mode::Exclusive);
  KgHandle& h = kg(self)->value;
  if (!check_write_allowed(h)) return nullptr;
  // Carries the answer out of the callback, separately from success: finding nothing to drop is an
  // ordinary False and not an error.
  bool dropped = false;
  // The callback returns true even when no index was dropped, so a false from write_stores means a
  // failed write with its error pending.
  if (!write_stores(h, [&](DirGraph& g) {
        dropped = relationship ? embeddings::drop_relationship_vector_index(g, node_type, column)
                               : embeddings::drop_node_vector_index(g, node_type, column);
        return true;
      }))
    return nullptr;
  return PyBool_FromLong(dropped);
}

constexpr ArgSpec kRefreshSpec{"KnowledgeGraph", "refresh_vector_index", kPairPos, 0, 2, kEntityKw};

constexpr ArgSpec kRefreshNodeSpec{"KnowledgeGraph", "refresh_node_vector_index", kPairPos, 0, 2, {}};

constexpr ArgSpec kRefreshRelSpec{"KnowledgeGraph", "refresh_relationship_vector_index", kRelPairPos, 0, 2, {}};

// Unlike the build and drop handlers, this does not go through write_stores; it obtains a writable
// graph and calls the refresh directly. The result is the number that the refresh returns.
template <int Form>
PyObject* kg_refresh_index(PyObject* self, const BoundArgs& args) {
  std::string node_type, column;
  if (!args.to_string(0, node_type) || !args.to_string(1, column)) return nullptr;
  bool relationship = Form == 2;
  if constexpr (Form == 0) {
    auto entity = entity_arg(args, 2, "refresh_vector_index");
    if (!entity) return nullptr;
    relationship = *entity == EntityKind::Relationship;
  }
  Borrow use(kg(self)->borrow, Borrow::Mode::Exclusive);
  if (!use.ok()) return Borrow::raise_refusal(Borrow::Mode::Exclusive);
  KgHandle& h = kg(self)->value;
  // The fold changes no logged content: the index is rebuilt from the store.
  auto writable = graph_mut(h.graph);
  // The error object is moved out and raised as it is, so its own kind decides the Python
  // exception.
  if (!writable.ok()) return raise_error(std::move(writable).error());
  // Taken on the graph that graph_mut returned, since that is the one the refresh reads and
  // changes.
  const GraphReadGuard writing = begin_graph_read(**writable);
  auto out = relationship ? embeddings::refresh_relationship_vector_index(**writable, node_type, column, false)
                          : embeddings::refresh_node_vector_index(**writable, node_type, column);
  // A refusal by the refresh, for instance because no index is built, reaches Python as a
  // ValueError.
  if (!out.ok()) return raise_value_error(out.message());
  return u64(*out);
}

// ---- the explicit relationship forms ----

constexpr const char* kRelWritePos[] = {"relationship_type", "text_column", "embeddings"};

// Three positional names come first, so relationship_keys is slot 3 and metric slot 4. In the node
// and router layouts the metric is positional and sits in slot 3, so the two sets of numbers must
// not be mixed.
constexpr KeywordParam kRelWriteKw[] = {{"relationship_keys", false}, {"metric", false}};

constexpr ArgSpec kSetRelSpec{"KnowledgeGraph", "set_relationship_embeddings", kRelWritePos, 0, 3, kRelWriteKw};

constexpr ArgSpec kAddRelSpec{"KnowledgeGraph", "add_relationship_embeddings", kRelWritePos, 0, 3, kRelWriteKw};

// Upsert has the same meaning as in kg_write_router. Both lead to write_relationship_vectors, but
// this form reads the keys from slot 3 and the metric from slot 4, where the router uses 5 and 3.
template <bool Upsert>
PyObject* kg_write_relationship(PyObject* self, const BoundArgs& args) {
  std::string type, column;
  std::optional<std::string> metric;
  if (!args.to_string(0, type) || !args.to_string(1, column) || !optional_text_arg(args, 4, metric)) return nullptr;
  return write_relationship_vectors(self, type, column, args.get(2), args.get_unless_none(3), metric, Upsert);
}

constexpr ArgSpec kRemoveRelSpec{"KnowledgeGraph", "remove_relationship_embeddings", kRelPairPos, 0, 2, {}};

// Takes no entity keyword, and shares remove_relationship_store with the relationship route of
// kg_remove_router.
PyObject* kg_remove_relationship(PyObject* self, const BoundArgs& args) {
  std::string type, column;
  if (!args.to_string(0, type) || !args.to_string(1, column)) return nullptr;
  return remove_relationship_store(self, type, column);
}

// Slot 2 is an endpoint address here, where kOnePos has a node id.
constexpr const char* kRelOnePos[] = {"relationship_type", "text_column", "address"};

// The keys are slot 3 after kRelOnePos and slot 2 after kRelPairPos, which is why the two readers
// below use different numbers.
constexpr KeywordParam kRelKeysKw[] = {{"relationship_keys", false}};

constexpr ArgSpec kRelEmbeddingSpec{"KnowledgeGraph", "relationship_embedding", kRelOnePos, 0, 3, kRelKeysKw};

constexpr ArgSpec kRelEmbeddingsSpec{"KnowledgeGraph", "relationship_embeddings", kRelPairPos, 0, 2, kRelKeysKw};

constexpr ArgSpec kRelDimSpec{"KnowledgeGraph", "relationship_embedding_dim", kRelPairPos, 0, 2, {}};

// The address and the keys go on as raw objects; read_relationship_vector interprets them
// together, as it does for embedding(entity='relationship').
PyObject* kg_relationship_embedding(PyObject* self, const BoundArgs& args) {
  std::string type, column;
  if (!args.to_string(0, type) || !args.to_string(1, column)) return nullptr;
  return read_relationship_vector(self, type, column, args.get(2), args.get_unless_none(3));
}

// Reads the keys from slot 2, as this layout has no address. The router's relationship route ends
// in the same call with its keys in slot 3.
PyObject* kg_relationship_embeddings(PyObject* self, const BoundArgs& args) {
  std::string type, column;
  if (!args.to_string(0, type) || !args.to_string(1, column)) return nullptr;
  return read_relationship_rows(self, type, column, args.get_unless_none(2));
}

PyObject* kg_relationship_embedding_dim(PyObject* self, const BoundArgs& args) {
  std::string type, column;
  if (!args.to_string(0, type) || !args.to_string(1, column)) return nullptr;
  Borrow use(kg(self)->borrow, Borrow::Mode::Shared);
  if (!use.ok()) return Borrow::raise_refusal(Borrow::Mode::Shared);
  // The records the lookups below read from a disk graph's maps live until it returns.
  const GraphReadGuard reading = begin_graph_read(*kg(self)->value.graph);
  const embeddings::EmbeddingStore* store = embeddings::find_relationship_store(*kg(self)->value.graph, type, column);
  // An absent store is an answer and not an error, as in node_store_dimension.
  if (store == nullptr) Py_RETURN_NONE;
  return u64(store->dimension);
}

// ---- inspection of the stores ----

constexpr const char* kInfoPos[] = {"node_type", "text_column"};

// Its slot is 2, after the two names of kInfoPos.
constexpr KeywordParam kInfoKw[] = {{"entity", false}};

constexpr ArgSpec kInfoSpec{"KnowledgeGraph", "embedding_info", kInfoPos, 0, 2, kInfoKw};

// A store without a recorded metric is reported as "cosine", so the inspection methods show a name
// and not None. The pointer may lead into the store's own string, so it has to be used while the
// graph is still borrowed.
const char* metric_of(const embeddings::EmbeddingStore& store) {
  return store.metric ? store.metric->c_str() : "cosine";
}

// The provenance of one store, or None when (type, column) has none. The
// entity word is exactly "node" or "relationship".
PyObject* kg_embedding_info(PyObject* self, const BoundArgs& args) {
  // The entity starts as "node" and is overwritten when the keyword is given, so leaving it out
  // selects the node store.
  std::string type, column, entity = "node";
  if (!args.to_string(0, type) || !args.to_string(1, column)) return nullptr;
  // Tested with `given`, so an explicit None is not taken as omitted but goes to the string
  // conversion.
  if (args.given(2) && !args.to_string(2, entity)) return nullptr;
  if (entity != "node" && entity != "relationship")
    return raise_with_class(ExcClass::ArgumentError,
                            fmt::format("entity must be 'node' or 'relationship', got '{}'", entity));
  Borrow use(kg(self)->borrow, Borrow::Mode::Shared);
  if (!use.ok()) return Borrow::raise_refusal(Borrow::Mode::Shared);
  // The records the lookups below read from a disk graph's maps live until it returns.
  const GraphReadGuard reading = begin_graph_read(*kg(self)->value.graph);
  const DirGraph& g = *kg(self)->value.graph;
  // Also chooses the name of the first key in the result: "node_type" or "relationship_type".
  const bool node = entity == "node";
  const embeddings::EmbeddingStore* store =
      node ? embeddings::find_node_store(g, type, column) : embeddings::find_relationship_store(g, type, column);
  if (store == nullptr) Py_RETURN_NONE;
  // The writes are chained with &&, so the first failure ends the chain and later values are not
  // built. The count is the number of filled slots, while "hashed" counts the stored text hashes
  // and may differ from it.
  Ref dict = new_dict([&](PyObject* d) {
    // A store that records no model shows None here, whereas a missing metric is replaced by a
    // name in metric_of.
    const Ref model = store->model ? new_str(*store->model) : Ref::borrow(Py_None);
    return set_item(d, node ? "node_type" : "relationship_type", new_str(type)) &&
           set_item(d, "text_column", new_str(column)) && set_item(d, "dimension", new_u64(store->dimension)) &&
           set_item(d, "count", new_u64(store->slot_to_entity.size())) && set_item(d, "model", model) &&
           set_item(d, "metric", new_str(metric_of(*store))) &&
           set_item(d, "hashed", new_u64(store->text_hashes.size()));
  });
  return dict.release();
}

// One row per store: node stores first, then relationship stores, each in
// its map's order.
PyObject* kg_list_embeddings(PyObject* self) {
  // Takes no arguments besides the graph, so it is registered as METH_NOARGS and has no spec.
  Borrow use(kg(self)->borrow, Borrow::Mode::Shared);
  if (!use.ok()) return Borrow::raise_refusal(Borrow::Mode::Shared);
  // The records the lookups below read from a disk graph's maps live until it returns.
  const GraphReadGuard reading = begin_graph_read(*kg(self)->value.graph);
  const DirGraph& g = *kg(self)->value.graph;
  Ref rows = Ref::steal(PyList_New(0));
  if (!rows) return nullptr;
  // The rows are built inside the callback while the stores are being walked. Its return value
  // says whether to go on.
  const bool listed = embeddings::list_embedding_stores(g, [&](const embeddings::ListedStore& listed_store) {
    const bool node = listed_store.entity == embeddings::DiagnosedEntity::Node;
    const embeddings::EmbeddingStore& store = listed_store.store;
    // The type's key depends on the entity, so node and relationship rows do not have the same set
    // of keys; a reader should look at "entity" first.
    Ref row = new_dict([&](PyObject* d) {
      return set_item(d, "entity", new_str(node ? "node" : "relationship")) &&
             set_item(d, node ? "node_type" : "relationship_type", new_str(listed_store.type_name)) &&
             set_item(d, "text_column", new_str(listed_store.text_column)) &&
             set_item(d, "store_name", new_str(listed_store.store_name)) &&
             set_item(d, "dimension", new_u64(store.dimension)) &&
             set_item(d, "count", new_u64(store.slot_to_entity.size())) &&
             set_item(d, "metric", new_str(metric_of(store)));
    });
    // False here stands for a failed dict or append, with the Python error pending.
    return row && PyList_Append(rows.get(), row.get()) == 0;
  });
  // The partly filled list is released by its Ref, so the caller sees the error and no shortened
  // list.
  if (!listed) return nullptr;
  return rows.release();
}

constexpr const char* kDiagnosticsPos[] = {"node_type"};

// The one positional name takes slot 0, which leaves slot 1 for relationship_type. Both are
// filters that may be left out.
constexpr KeywordParam kDiagnosticsKw[] = {{"relationship_type", false}};

constexpr ArgSpec kDiagnosticsSpec{"KnowledgeGraph", "embedding_diagnostics", kDiagnosticsPos, 0, 0, kDiagnosticsKw};

// Per (type, text column): how many entities hold text there, what the
// store holds, and the lengths of the texts; node rows before relationship
// rows. A named type the graph does not have is a ValueError.
PyObject* kg_embedding_diagnostics(PyObject* self, const BoundArgs& args) {
  // Unset filters are passed on as such, so diagnose_embeddings can tell no filter from a named
  // type.
  std::optional<std::string> node_type, relationship_type;
  if (!optional_text_arg(args, 0, node_type) || !optional_text_arg(args, 1, relationship_type)) return nullptr;
  Borrow use(kg(self)->borrow, Borrow::Mode::Shared);
  if (!use.ok()) return Borrow::raise_refusal(Borrow::Mode::Shared);
  // The records the lookups below read from a disk graph's maps live until it returns.
  const GraphReadGuard reading = begin_graph_read(*kg(self)->value.graph);
  // The diagnosis is complete before the first row is built, so a ValueError leaves no partial
  // result behind.
  auto diagnosed = embeddings::diagnose_embeddings(*kg(self)->value.graph, node_type, relationship_type);
  if (!diagnosed) return raise_value_error(diagnosed.message());
  Ref rows = Ref::steal(PyList_New(0));
  if (!rows) return nullptr;
  for (const embeddings::EmbeddingDiagnostic& r : *diagnosed) {
    const bool node = r.entity == embeddings::DiagnosedEntity::Node;
    // The last branch takes whatever is neither Embedded nor Embeddable, so a new status would be
    // shown as "store_orphan" until it gets a case of its own.
    const char* status = r.status == embeddings::CoverageStatus::Embedded     ? "embedded"
                         : r.status == embeddings::CoverageStatus::Embeddable ? "embeddable"
                                                                              : "store_orphan";
    // Built ahead of the row because it is nested in it; the row then holds its own reference to
    // this dict.
    Ref stats = new_dict([&](PyObject* d) {
      return set_item(d, "mean_length", Ref::steal(PyFloat_FromDouble(r.mean_length))) &&
             set_item(d, "max_length", new_u64(r.max_length)) &&
             set_item(d, "distinct_count", new_u64(r.distinct_count)) &&
             set_item(d, "distinct_ratio", Ref::steal(PyFloat_FromDouble(r.distinct_ratio)));
    });
    if (!stats) return nullptr;
    // Several key names depend on the entity: a node row has "nodes_embedded" where a relationship
    // row has "relationships_embedded". The figures behind them come from the same fields.
    Ref row = new_dict([&](PyObject* d) {
      // The dimension and the metric are optional and show None when unset. Unlike the other two
      // inspection methods, this one does not fall back to "cosine".
      const Ref dimension = r.dimension ? new_u64(*r.dimension) : Ref::borrow(Py_None);
      const Ref metric = r.metric ? new_str(*r.metric) : Ref::borrow(Py_None);
      return set_item(d, "entity", new_str(node ? "node" : "relationship")) &&
             set_item(d, node ? "node_type" : "relationship_type", new_str(r.type_name)) &&
             set_item(d, "text_column", new_str(r.text_column)) &&
             set_item(d, "embedding_key", new_str(r.embedding_key)) &&
             set_item(d, node ? "nodes_with_property" : "relationships_with_property", new_u64(r.with_property)) &&
             set_item(d, node ? "nodes_embedded" : "relationships_embedded", new_u64(r.embedded_count)) &&
             set_item(d, "status", new_str(status)) && set_item(d, "dimension", dimension) &&
             set_item(d, "metric", metric) && set_item(d, "length_stats", stats);
    });
    if (!row || PyList_Append(rows.get(), row.get()) < 0) return nullptr;
  }
  return rows.release();
}

// Expands to two fields of a PyMethodDef, the function and its flags, so a row supplies just the
// name, this macro and the doc text. An `impl` with two template arguments would not work here:
// the preprocessor splits at commas inside angle brackets.
#define TESSEL_FAST(spec, impl) as_pycfunction(&vector_entry<spec, impl>), METH_FASTCALL | METH_KEYWORDS
// Each row must pair a spec with the handler written for its slots, because the handlers read by
// number and a wrong pair would still compile. The text before the "--" line is the signature that
// CPython shows; it repeats the names and defaults by hand and has to change along with the spec.
PyMethodDef kVectorStoreMethods[] = {
    {"set_embeddings", TESSEL_FAST(kSetSpec, &kg_write_router<false>),
     "set_embeddings($self, node_type, text_column, embeddings, metric=None, *, entity=\"node\", "
     "relationship_keys=None)\n--\n\nReplace an embedding store: a node type's (default) or, with "
     "entity='relationship', a relationship type's."},
    {"add_embeddings", TESSEL_FAST(kAddSpec, &kg_write_router<true>),
     "add_embeddings($self, node_type, text_column, embeddings, metric=None, *, entity=\"node\", "
     "relationship_keys=None)\n--\n\nUpsert into an embedding store: a node type's (default) or, with "
     "entity='relationship', a relationship type's."},
    {"remove_embeddings", TESSEL_FAST(kRemoveSpec, &kg_remove_router),
     "remove_embeddings($self, node_type, text_column, *, entity=\"node\")\n--\n\nRemove a node embedding store "
     "(default) or, with entity='relationship', a relationship one; refuses a store that does not exist."},
    {"set_node_embeddings", TESSEL_FAST(kSetNodeSpec, &kg_write_node<false>),
     "set_node_embeddings($self, node_type, text_column, embeddings, metric=None)\n--\n\nReplace the embedding "
     "store of a node type with vectors keyed by node id."},
    {"add_node_embeddings", TESSEL_FAST(kAddNodeSpec, &kg_write_node<true>),
     "add_node_embeddings($self, node_type, text_column, embeddings, metric=None)\n--\n\nUpsert node vectors keyed "
     "by id into a node type's embedding store, creating it if absent."},
    {"remove_node_embeddings", TESSEL_FAST(kRemoveNodeSpec, &kg_remove_node),
     "remove_node_embeddings($self, node_type, text_column)\n--\n\nRemove a node type's embedding store for a text "
     "column; refuses a store that does not exist."},
    {"embedding", TESSEL_FAST(kEmbeddingSpec, &kg_embedding),
     "embedding($self, node_type, text_column, node_id, *, entity=\"node\", relationship_keys=None)\n--\n\nRead one "
     "stored vector: a node's by id (default) or, with entity='relationship', a relationship's by endpoint "
     "address."},
    {"node_embedding", TESSEL_FAST(kNodeEmbeddingSpec, &kg_node_embedding),
     "node_embedding($self, node_type, text_column, node_id)\n--\n\nOne node's stored vector by id, or None when "
     "the node or its vector is absent; refuses a store that does not exist."},
    {"embeddings", TESSEL_FAST(kEmbeddingsSpec, &kg_embeddings),
     "embeddings($self, node_type_or_text_column, text_column=None, *, entity=\"node\", "
     "relationship_keys=None)\n--\n\nRead stored vectors: node vectors by id (default) or, with "
     "entity='relationship', relationship rows by endpoints."},
    {"node_embeddings", TESSEL_FAST(kNodeEmbeddingsSpec, &kg_node_embeddings),
     "node_embeddings($self, node_type_or_text_column, text_column=None)\n--\n\nRead node vectors by id: a whole "
     "node type's store, or the current selection's."},
    {"embedding_dim", TESSEL_FAST(kDimSpec, &kg_embedding_dim),
     "embedding_dim($self, node_type, text_column, *, entity=\"node\")\n--\n\nThe vector dimension of a node "
     "embedding store (default) or, with entity='relationship', a relationship one; None when absent."},
    {"embedding_info", TESSEL_FAST(kInfoSpec, &kg_embedding_info),
     "embedding_info($self, node_type, text_column, *, entity=\"node\")\n--\n\nThe provenance of one embedding "
     "store (a node type's by default, a relationship type's with entity='relationship'): dimension, count, "
     "model, metric and how many vectors know their source text; None when there is no such store."},
    {"list_embeddings", as_pycfunction(&receiver_entry<&kg_list_embeddings>), METH_NOARGS,
     "list_embeddings($self)\n--\n\nList every embedding store: node stores, then relationship stores.\n\nEach "
     "row gives the entity, type, text column, store name, dimension, count and metric."},
    {"embedding_diagnostics", TESSEL_FAST(kDiagnosticsSpec, &kg_embedding_diagnostics),
     "embedding_diagnostics($self, node_type=None, *, relationship_type=None)\n--\n\nPer node or relationship "
     "type and text column: how many entities hold text there, how many vectors its store holds, a status "
     "(embedded, embeddable, store_orphan) and the lengths of the texts; node rows first."},
    {"node_embedding_dim", TESSEL_FAST(kNodeDimSpec, &kg_node_embedding_dim),
     "node_embedding_dim($self, node_type, text_column)\n--\n\nThe vector dimension of a node type's embedding "
     "store for a text column, or None when there is no such store."},
    {"has_vector_index", TESSEL_FAST(kHasSpec, &kg_has_index<0>),
     "has_vector_index($self, node_type, text_column, *, entity=\"node\")\n--\n\nWhether an HNSW index is built "
     "over a node embedding store (default) or, with entity='relationship', a relationship one."},
    {"has_node_vector_index", TESSEL_FAST(kHasNodeSpec, &kg_has_index<1>),
     "has_node_vector_index($self, node_type, text_column)\n--\n\nWhether an HNSW index is currently built over a "
     "node embedding store."},
    {"build_vector_index", TESSEL_FAST(kBuildSpec, &kg_build_index<0>),
     "build_vector_index($self, node_type, text_column, m=None, ef_construction=None, ef_search=None, metric=None, "
     "auto_refresh_limit=None, *, entity=\"node\")\n--\n\nBuild an HNSW index over a node embedding store "
     "(default) or, with entity='relationship', a relationship one."},
    {"build_node_vector_index", TESSEL_FAST(kBuildNodeSpec, &kg_build_index<1>),
     "build_node_vector_index($self, node_type, text_column, m=None, ef_construction=None, ef_search=None, "
     "metric=None, auto_refresh_limit=None)\n--\n\nBuild an HNSW index over a node embedding store so vector "
     "search scales on large stores."},
    {"drop_vector_index", TESSEL_FAST(kDropSpec, &kg_drop_index<0>),
     "drop_vector_index($self, node_type, text_column, *, entity=\"node\")\n--\n\nDrop the HNSW index over a node "
     "embedding store (default) or, with entity='relationship', a relationship one."},
    {"drop_node_vector_index", TESSEL_FAST(kDropNodeSpec, &kg_drop_index<1>),
     "drop_node_vector_index($self, node_type, text_column)\n--\n\nDrop the HNSW index over a node embedding store "
     "(the vectors stay); True if one was dropped."},
    {"refresh_vector_index", TESSEL_FAST(kRefreshSpec, &kg_refresh_index<0>),
     "refresh_vector_index($self, node_type, text_column, *, entity=\"node\")\n--\n\nFold outstanding vectors into "
     "a node store's HNSW index (default) or, with entity='relationship', a relationship store's."},
    {"refresh_node_vector_index", TESSEL_FAST(kRefreshNodeSpec, &kg_refresh_index<1>),
     "refresh_node_vector_index($self, node_type, text_column)\n--\n\nFold every outstanding vector into a node "
     "store's HNSW index now; refuses when no index is built."},
    {"set_relationship_embeddings", TESSEL_FAST(kSetRelSpec, &kg_write_relationship<false>),
     "set_relationship_embeddings($self, relationship_type, text_column, embeddings, *, relationship_keys=None, "
     "metric=None)\n--\n\nReplace a relationship store with vectors addressed by endpoint ids — the relationship "
     "twin of set_embeddings."},
    {"add_relationship_embeddings", TESSEL_FAST(kAddRelSpec, &kg_write_relationship<true>),
     "add_relationship_embeddings($self, relationship_type, text_column, embeddings, *, relationship_keys=None, "
     "metric=None)\n--\n\nUpsert relationship vectors addressed by endpoint ids — the relationship twin of "
     "add_embeddings."},
    {"remove_relationship_embeddings", TESSEL_FAST(kRemoveRelSpec, &kg_remove_relationship),
     "remove_relationship_embeddings($self, relationship_type, text_column)\n--\n\nRemove a relationship type's "
     "embedding store for a text column; refuses a store that does not exist."},
    {"relationship_embedding", TESSEL_FAST(kRelEmbeddingSpec, &kg_relationship_embedding),
     "relationship_embedding($self, relationship_type, text_column, address, *, relationship_keys=None)\n--\n\nOne "
     "relationship's stored vector by endpoint address, or None when it has none; refuses a store that does not "
     "exist."},
    {"relationship_embeddings", TESSEL_FAST(kRelEmbeddingsSpec, &kg_relationship_embeddings),
     "relationship_embeddings($self, relationship_type, text_column, *, relationship_keys=None)\n--\n\nEvery vector "
     "in a relationship store, addressed by endpoint ids, as rows for an edge list and edge-feature matrix."},
    {"relationship_embedding_dim", TESSEL_FAST(kRelDimSpec, &kg_relationship_embedding_dim),
     "relationship_embedding_dim($self, relationship_type, text_column)\n--\n\nThe vector dimension of a "
     "relationship type's embedding store for a text column, or None when there is no such store."},
    {"has_relationship_vector_index", TESSEL_FAST(kHasRelSpec, &kg_has_index<2>),
     "has_relationship_vector_index($self, relationship_type, text_column)\n--\n\nWhether an HNSW index is "
     "currently built over a relationship embedding store."},
    {"build_relationship_vector_index", TESSEL_FAST(kBuildRelSpec, &kg_build_index<2>),
     "build_relationship_vector_index($self, relationship_type, text_column, m=None, ef_construction=None, "
     "ef_search=None, metric=None, auto_refresh_limit=None)\n--\n\nBuild an HNSW index over a relationship "
     "embedding store — the relationship twin of build_node_vector_index."},
    {"drop_relationship_vector_index", TESSEL_FAST(kDropRelSpec, &kg_drop_index<2>),
     "drop_relationship_vector_index($self, relationship_type, text_column)\n--\n\nDrop the HNSW index over a "
     "relationship embedding store (the vectors stay); True if one was dropped."},
    {"refresh_relationship_vector_index", TESSEL_FAST(kRefreshRelSpec, &kg_refresh_index<2>),
     "refresh_relationship_vector_index($self, relationship_type, text_column)\n--\n\nFold every outstanding vector "
     "into a relationship store's HNSW index now; refuses when no index is built."},
};

#undef TESSEL_FAST
// Holds the table for the KnowledgeGraph class, in the same way as the search methods' block, so
// both sets of methods go to one class.
MethodBlock kVectorStoreBlock{kKnowledgeGraphClass, kVectorStoreMethods, {}, {}};

// Constructed during static initialisation, with no call to it here. It takes the block defined
// just above, and that order has to stay.
const BlockRegistrar kVectorStoreRegistrar(kVectorStoreBlock);

}  // namespace

}  // namespace vector_rows

}  // namespace tessel::py
