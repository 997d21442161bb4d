// KnowledgeGraph.to_networkx(): the whole graph as a networkx MultiDiGraph,
// nodes keyed by id or by (type, id), parallel relationships of one type
// under collision-safe edge keys.
#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>

#include <optional>
#include <string>
#include <vector>

#include "bridge/bridge.h"
#include "bridge/collector_pause.h"
#include "datatypes/py_out.h"
#include "errors/error_py.h"
#include "graph/dir_graph/graph_reads.h"
#include "graph/dir_graph/key_names.h"
#include "pyapi/knowledge_graph.h"

namespace tessel::py::networkx_methods {
namespace {

// A relationship type between two nodes: the first such edge is keyed by
// the type alone.
struct EdgeEnds {
  storage::NodeIndex from, to;
  InternedKey type;
  bool operator==(const EdgeEnds&) const = default;
  template <class H>
  friend H AbslHashValue(H h, const EdgeEnds& e) {
    return H::combine(std::move(h), e.from, e.to, e.type.value);
  }
};

constexpr KeywordParam kNetworkxKw[] = {{"node_key", false}};
constexpr ArgSpec kNetworkxSpec{"KnowledgeGraph", "to_networkx", {}, 0, 0, kNetworkxKw};

std::string repr_text(PyObject* o) {
  Ref r = Ref::steal(PyObject_Repr(o));
  if (!r) {
    PyErr_Clear();
    return "<unrepresentable>";
  }
  Py_ssize_t n = 0;
  const char* text = PyUnicode_AsUTF8AndSize(r.get(), &n);
  if (text == nullptr) {
    PyErr_Clear();
    return "<unrepresentable>";
  }
  return std::string(text, static_cast<std::size_t>(n));
}

// Calls `method(*args, **kwargs)`; false with the error set.
bool call(PyObject* method, std::initializer_list<PyObject*> args, PyObject* kwargs) {
  Ref tuple = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(args.size())));
  if (!tuple) return false;
  Py_ssize_t i = 0;
  for (PyObject* a : args)
    if (PyTuple_SetItem(tuple.get(), i++, Py_NewRef(a)) < 0) return false;
  Ref out = Ref::steal(PyObject_Call(method, tuple.get(), kwargs));
  return static_cast<bool>(out);
}

// The containers of a plain MultiDiGraph: the node attribute dict and the
// successor and predecessor dicts of dicts. Filled here directly they hold
// what add_nodes_from and add_edges_from would have built, without a Python
// call per element. Only for a fresh graph whose container factories are
// all dict and whose successor dict is its adjacency dict; any other graph
// is filled through its public methods.
struct DirectFill {
  Ref nodes, succ, pred;
};

std::optional<DirectFill> direct_fill_of(PyObject* graph) {
  static constexpr const char* kFactories[] = {"node_dict_factory",          "node_attr_dict_factory",
                                               "adjlist_outer_dict_factory", "adjlist_inner_dict_factory",
                                               "edge_key_dict_factory",      "edge_attr_dict_factory"};
  auto attribute = [&](const char* name) {
    Ref value = Ref::steal(PyObject_GetAttrString(graph, name));
    if (!value) PyErr_Clear();
    return value;
  };
  for (const char* name : kFactories)
    if (attribute(name).get() != reinterpret_cast<PyObject*>(&PyDict_Type)) return std::nullopt;
  DirectFill fill{attribute("_node"), attribute("_succ"), attribute("_pred")};
  Ref adj = attribute("_adj");
  for (const Ref* r : {&fill.nodes, &fill.succ, &fill.pred})
    if (!*r || !PyDict_CheckExact(r->get()) || PyDict_Size(r->get()) != 0) return std::nullopt;
  if (adj.get() != fill.succ.get()) return std::nullopt;
  return fill;
}

// One node: its attributes and empty adjacency dicts of its own.
bool direct_add_node(const DirectFill& fill, PyObject* key, PyObject* attributes) {
  Ref out = Ref::steal(PyDict_New());
  Ref in = Ref::steal(PyDict_New());
  return out && in && PyDict_SetItem(fill.nodes.get(), key, attributes) == 0 &&
         PyDict_SetItem(fill.succ.get(), key, out.get()) == 0 && PyDict_SetItem(fill.pred.get(), key, in.get()) == 0;
}

// One edge u -> v of relationship type `type_name`: the pair's key dict
// (shared by both directions, made on the pair's first edge) takes the
// attribute dict. The first edge of a type between two nodes is keyed by the
// type alone, a later parallel one by (type, edge index).
bool direct_add_edge(const DirectFill& fill, PyObject* u, PyObject* v, PyObject* type_name, storage::EdgeIndex e,
                     PyObject* data) {
  PyObject* out = PyDict_GetItemWithError(fill.succ.get(), u);
  if (out == nullptr) {
    if (PyErr_Occurred() == nullptr) PyErr_SetString(PyExc_KeyError, "an edge endpoint is not a node of the graph");
    return false;
  }
  PyObject* keys = PyDict_GetItemWithError(out, v);
  if (keys == nullptr) {
    if (PyErr_Occurred() != nullptr) return false;
    PyObject* in = PyDict_GetItemWithError(fill.pred.get(), v);
    if (in == nullptr) {
      if (PyErr_Occurred() == nullptr) PyErr_SetString(PyExc_KeyError, "an edge endpoint is not a node of the graph");
      return false;
    }
    Ref made = Ref::steal(PyDict_New());
    if (!made || PyDict_SetItem(out, v, made.get()) < 0 || PyDict_SetItem(in, u, made.get()) < 0) return false;
    return PyDict_SetItem(made.get(), type_name, data) == 0;  // held by both adjacency dicts
  }
  const int taken = PyDict_Contains(keys, type_name);
  if (taken < 0) return false;
  if (taken == 0) return PyDict_SetItem(keys, type_name, data) == 0;
  Ref index = Ref::steal(PyLong_FromUnsignedLong(e));
  Ref key = index ? Ref::steal(PyTuple_Pack(2, type_name, index.get())) : Ref();
  return key && PyDict_SetItem(keys, key.get(), data) == 0;
}

PyObject* kg_to_networkx(PyObject* self, const BoundArgs& args) {
  bool by_type = false;
  if (args.given(0)) {
    std::string key;
    if (!args.to_string(0, key)) return nullptr;
    if (key == "type_id") {
      by_type = true;
    } else if (key != "id") {
      return raise_error(GraphError::argument(
          fmt::format("to_networkx() got node_key='{}'; valid values are 'id' (bare node id - refuses a cross-type id "
                      "collision) and 'type_id' (a (node_type, id) tuple key - collision-free).",
                      key)));
    }
  }
  Borrow use(kg(self)->borrow, Borrow::Mode::Shared);
  if (!use.ok()) return Borrow::raise_refusal(Borrow::Mode::Shared);
  // The records the lookups below read from a disk graph's maps live until it returns.
  const GraphReadGuard reading = begin_graph_read(*kg(self)->value.graph);
  const DirGraph& g = *kg(self)->value.graph;

  Ref nx = Ref::steal(PyImport_ImportModule("networkx"));
  if (!nx) {
    PyErr_SetString(PyExc_ImportError,
                    "The 'networkx' package is required for to_networkx(). Install with: pip install networkx");
    return nullptr;
  }
  const CollectorPause no_collections;
  Ref graph = Ref::steal(PyObject_CallMethod(nx.get(), "MultiDiGraph", nullptr));
  if (!graph) return nullptr;
  // Nodes and edges are handed over in two bulk calls (add_nodes_from,
  // add_edges_from) rather than one Python call per element.
  Ref node_items = Ref::steal(PyList_New(0));
  Ref edge_items = Ref::steal(PyList_New(0));
  if (!node_items || !edge_items) return nullptr;

  // Nodes and relationships are read through the storage: a graph kept on
  // disk is exported from its maps without building a whole heap graph.
  // Each exported node's key, by node index.
  std::vector<Ref> keys(graph_node_bound(g));
  // One Python string per attribute word and per type name, shared by every
  // element that carries it.
  Ref node_type_word = new_str("node_type"), title_word = new_str("title");
  Ref connection_type_word = new_str("connection_type");
  if (!node_type_word || !title_word || !connection_type_word) return nullptr;
  absl::flat_hash_map<std::uint64_t, Ref> type_names;
  auto type_name_of = [&](InternedKey key, const std::string& name) -> Ref {
    auto [it, added] = type_names.try_emplace(key.value);
    if (added) it->second = new_str(name);
    return it->second ? it->second.new_ref() : Ref();
  };
  absl::flat_hash_map<std::string, Ref> node_property_names;
  auto property_name_of = [&](const std::string& name) -> PyObject* {
    auto [it, added] = node_property_names.try_emplace(name);
    if (added) it->second = new_str(name);
    return it->second.get();
  };
  const std::optional<DirectFill> direct = direct_fill_of(graph.get());
  // The ids exported so far: the node dict itself when it is filled here.
  Ref seen = direct ? direct->nodes.new_ref() : Ref::steal(PySet_New(nullptr));
  if (!seen) return nullptr;
  bool failed = false;
  auto on_node = [&](storage::NodeIndex n, const storage::NodeRecord& record) {
    if (failed) return;
    const std::string* type = find_key_name(g, record.node_type);
    std::optional<storage::NodeView> view = node_view_at(g, n);
    if (type == nullptr || !view) return;
    Ref id = value_to_py(node_id_at(g, n).value_or(Value::null()));
    if (!id) return void(failed = true);
    Ref key;
    if (by_type) {
      key = Ref::steal(PyTuple_Pack(2, new_str(*type).get(), id.get()));
    } else {
      const int present = direct ? PyDict_Contains(seen.get(), id.get()) : PySet_Contains(seen.get(), id.get());
      if (present < 0) return void(failed = true);
      if (present == 1) {
        raise_error(GraphError::argument(fmt::format(
            "{} found two nodes sharing {} {}; {}, so {}.", "to_networkx()", "id", repr_text(id.get()),
            "ids are unique per type, not across types",
            "give the colliding node types disjoint ids, or export with node_key='type_id' to key nodes by "
            "(node_type, id) - the export always covers the whole graph, so narrowing the selection cannot avoid "
            "this")));
        return void(failed = true);
      }
      if (!direct && PySet_Add(seen.get(), id.get()) < 0) return void(failed = true);
      key = std::move(id);
    }
    if (!key) return void(failed = true);
    Ref attributes = new_dict([&](PyObject* d) {
      for (auto& [name, value] : node_properties_at(g, *view)) {
        PyObject* word = property_name_of(name);
        if (word == nullptr || !set_item(d, word, value_to_py(value))) return false;
      }
      return set_item(d, node_type_word.get(), type_name_of(record.node_type, *type)) &&
             set_item(d, title_word.get(), value_to_py(node_title_at(g, n).value_or(Value::null())));
    });
    if (!attributes) return void(failed = true);
    if (direct) {
      if (!direct_add_node(*direct, key.get(), attributes.get())) return void(failed = true);
    } else {
      Ref item = Ref::steal(PyTuple_Pack(2, key.get(), attributes.get()));
      if (!item || PyList_Append(node_items.get(), item.get()) < 0) return void(failed = true);
    }
    if (n < keys.size()) keys[n] = std::move(key);
  };
  walk_nodes(g, [&](NodeIndex n, const storage::NodeRecord& record) {
    on_node(n, record);
    return !failed;
  });
  if (failed) return nullptr;
  if (!direct && !Ref::steal(PyObject_CallMethod(graph.get(), "add_nodes_from", "O", node_items.get()))) return nullptr;
  node_items = Ref();

  // The first edge of a type between two nodes is keyed by the type; later
  // parallel ones by (type, edge index). Filled directly, the pair's key dict
  // itself tells.
  absl::flat_hash_set<EdgeEnds> keyed_pairs;
  // Relationships without properties go over type by type as (u, v, key)
  // triples, networkx making each one's attribute dict from the type keyword;
  // the others carry dicts of their own.
  struct BareEdges {
    Ref type_name;
    Ref items;
  };
  absl::flat_hash_map<std::uint64_t, BareEdges> bare;
  absl::flat_hash_map<std::uint64_t, Ref> property_names;
  std::vector<std::uint64_t> bare_order;

  auto on_edge = [&](storage::EdgeIndex e, storage::NodeIndex s, storage::NodeIndex t,
                     const storage::EdgeRecord& record) {
    if (failed) return;
    PyObject* from = s < keys.size() ? keys[s].get() : nullptr;
    PyObject* to = t < keys.size() ? keys[t].get() : nullptr;
    if (from == nullptr || to == nullptr) return;
    const std::string* type = find_key_name(g, record.connection_type);
    Ref type_name = type_name_of(record.connection_type, type ? *type : std::string());
    if (!type_name) return void(failed = true);
    auto property_word = [&](InternedKey k) -> PyObject* {
      const std::string* name = find_key_name(g, k);
      if (name == nullptr) return nullptr;
      auto [it, added] = property_names.try_emplace(k.value);
      if (added && !(it->second = new_str(*name))) failed = true;
      return it->second.get();
    };
    if (direct) {
      Ref data = new_dict([&](PyObject* d) {
        if (!set_item(d, connection_type_word.get(), type_name)) return false;
        for (const auto& [k, v] : record.properties) {
          PyObject* word = property_word(k);
          if (failed) return false;
          if (word != nullptr && !set_item(d, word, value_to_py(v))) return false;
        }
        return true;
      });
      if (!data || !direct_add_edge(*direct, from, to, type_name.get(), e, data.get())) failed = true;
      return;
    }
    const bool collides = !keyed_pairs.insert(EdgeEnds{s, t, record.connection_type}).second;
    Ref edge_key = type_name.new_ref();
    if (collides) {
      Ref index = Ref::steal(PyLong_FromUnsignedLong(e));
      edge_key = Ref::steal(PyTuple_Pack(2, type_name.get(), index.get()));
      if (!edge_key) return void(failed = true);
    }
    if (record.properties.empty()) {
      auto [it, added] = bare.try_emplace(record.connection_type.value);
      if (added) {
        it->second = BareEdges{type_name.new_ref(), Ref::steal(PyList_New(0))};
        bare_order.push_back(record.connection_type.value);
      }
      Ref item = Ref::steal(PyTuple_Pack(3, from, to, edge_key.get()));
      if (!it->second.items || !item || PyList_Append(it->second.items.get(), item.get()) < 0) failed = true;
      return;
    }
    Ref attributes = new_dict([&](PyObject* d) {
      if (!set_item(d, connection_type_word.get(), type_name)) return false;
      for (const auto& [k, v] : record.properties) {
        PyObject* word = property_word(k);
        if (failed) return false;
        if (word != nullptr && !set_item(d, word, value_to_py(v))) return false;
      }
      return true;
    });
    if (!attributes) return void(failed = true);
    Ref item = Ref::steal(PyTuple_Pack(4, from, to, edge_key.get(), attributes.get()));
    if (!item || PyList_Append(edge_items.get(), item.get()) < 0) failed = true;
  };
  walk_relationships(g, [&](EdgeIndex e, NodeIndex s, NodeIndex t, const storage::EdgeRecord& record) {
    on_edge(e, s, t, record);
    return !failed;
  });
  if (failed) return nullptr;
  std::vector<Ref>().swap(keys);
  if (direct) return graph.release();
  Ref add_edges = Ref::steal(PyObject_GetAttrString(graph.get(), "add_edges_from"));
  if (!add_edges) return nullptr;
  if (PyList_Size(edge_items.get()) > 0 && !call(add_edges.get(), {edge_items.get()}, nullptr)) return nullptr;
  for (std::uint64_t type : bare_order) {
    BareEdges& batch = bare[type];
    Ref kwargs = new_dict([&](PyObject* d) { return set_item(d, connection_type_word.get(), batch.type_name); });
    if (!kwargs || !call(add_edges.get(), {batch.items.get()}, kwargs.get())) return nullptr;
    batch.items = Ref();
  }
  return graph.release();
}

PyMethodDef kNetworkxMethods[] = {
    {"to_networkx", as_pycfunction(&vector_entry<kNetworkxSpec, &kg_to_networkx>), METH_FASTCALL | METH_KEYWORDS,
     "to_networkx($self, *, node_key='id')\n--\n\nConvert the graph to a :class:`networkx.MultiDiGraph`.\n\n"
     "A directed multigraph with typed nodes and edges maps losslessly onto MultiDiGraph. With node_key='id' "
     "nodes are keyed by their id; with 'type_id' by the tuple (node_type, id). node_type, title and every "
     "property become node attributes, the two identity attributes winning over a property of the same name. "
     "Each edge's connection_type is the first networkx edge key for a node pair; further parallel edges of that "
     "type get the collision-safe key (connection_type, edge index). The type is also stored as the "
     "connection_type edge attribute. Requires networkx (pip install networkx).\n\n"
     "Args:\n    node_key: 'id' or 'type_id'. Ids are unique within a type but reused across types, so 'type_id' "
     "is the collision-free choice for a multi-type graph.\n\n"
     "Returns:\n    A MultiDiGraph mirroring the full graph.\n\n"
     "Raises:\n    ArgumentError: a bad node_key, or with 'id' two nodes of different types sharing an id (give "
     "the colliding types disjoint ids, or export with 'type_id': the export is whole-graph).\n\n"
     "Note:\n    The export always covers the full graph and ignores selections; a later revision may honour "
     "the active selection.\n\n"
     "Example:\n    >>> import networkx as nx\n    >>> ranks = nx.pagerank(g.to_networkx())"},
};

MethodBlock kNetworkxBlock{kKnowledgeGraphClass, kNetworkxMethods, {}, {}};
const BlockRegistrar kNetworkxRegistrar(kNetworkxBlock);

}  // namespace
}  // namespace tessel::py::networkx_methods
