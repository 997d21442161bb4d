// KnowledgeGraph introspection: schema(), relationship_types() (and its
// other spelling connection_types()), properties(), neighbors_schema() and
// sample(). All only read the graph.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bridge/bridge.h"
#include "datatypes/py_out.h"
#include "errors/error_py.h"
#include "graph/dir_graph/graph_reads.h"
#include "graph/dir_graph/key_names.h"
#include "graph/dir_graph/schema_overview.h"
#include "graph/fluent/selection.h"
#include "graph/introspection/node_rows.h"
#include "graph/introspection/property_summaries.h"
#include "pyapi/kg_fluent/fluent_handle.h"
#include "pyapi/knowledge_graph.h"
#include "pyapi/result_view.h"

namespace tessel::py::introspection_methods {
namespace {

namespace in = tessel::introspection;

// PyLong_FromUnsignedLongLong hands back a new reference, which steal takes over. The unsigned
// call keeps counts above the signed 64-bit range positive. If it fails, the Ref is empty and a
// Python error is pending.
Ref number(std::uint64_t n) { return Ref::steal(PyLong_FromUnsignedLongLong(n)); }

// Node types with more nodes than this are sampled by properties().
constexpr std::uint64_t kSampleAbove = 200000;
// Passed to properties_overview on each call, sampled or not; the separate bool computed in
// kg_properties says whether sampling applies.
constexpr std::size_t kSampleSize = 500;

// Works for a range of pairs with a string key, such as the property maps of node and connection
// types. Returning false ends the fill at the first failed insert.
Ref string_map(const auto& entries) {
  return new_dict([&](PyObject* d) {
    for (const auto& [k, v] : entries)
      if (!set_item(d, k.c_str(), new_str(v))) return false;
    return true;
  });
}

// The whole overview is first computed as plain C++ data, then turned into nested dicts. The
// return expression is evaluated before the locals are destroyed, so the conversion still runs
// under both the read guard and the borrow.
PyObject* kg_schema(PyObject* self) {
  // Taken before value.graph is dereferenced, and declared before the read guard so that it is
  // destroyed after it: the guard ends while the graph is still borrowed.
  Borrow use(kg(self)->borrow, Borrow::Mode::Shared);
  if (!use.ok()) return Borrow::raise_refusal(Borrow::Mode::Shared);
  // The records the lookups below read from a disk graph's maps live until it returns.
  const GraphReadGuard reading = begin_graph_read(*kg(self)->value.graph);
  const in::SchemaOverview o = in::schema_overview(*kg(self)->value.graph);
  // The two inner dicts are complete before they are moved into d. The final release() gives the
  // one owned reference to the interpreter.
  return new_dict([&](PyObject* d) {
           Ref node_types = new_dict([&](PyObject* nt) {
             for (const in::NodeTypeOverview& t : o.node_types) {
               Ref entry = new_dict([&](PyObject* e) {
                 return set_item(e, "count", number(t.count)) && set_item(e, "properties", string_map(t.properties));
               });
               if (!set_item(nt, t.name.c_str(), std::move(entry))) return false;
             }
             return true;
           });
           // Keyed by connection type name, and with the properties of each type included;
           // relationship_types() returns a list instead and leaves the properties out.
           Ref connections = new_dict([&](PyObject* ct) {
             for (const in::ConnectionTypeOverview& c : o.connection_types) {
               Ref entry = new_dict([&](PyObject* e) {
                 return set_item(e, "count", number(c.count)) &&
                        set_item(e, "source_types", new_str_list(c.source_types)) &&
                        set_item(e, "target_types", new_str_list(c.target_types)) &&
                        set_item(e, "properties", string_map(c.properties));
               });
               if (!set_item(ct, c.name.c_str(), std::move(entry))) return false;
             }
             return true;
           });
           // The && chain stops at the first failed insert. Python dicts keep insertion order, so
           // the order here is the key order a caller sees when printing or iterating.
           return set_item(d, "node_types", std::move(node_types)) &&
                  set_item(d, "connection_types", std::move(connections)) &&
                  set_item(d, "indexes", new_str_list(o.indexes)) && set_item(d, "node_count", number(o.node_count)) &&
                  set_item(d, "edge_count", number(o.edge_count));
         })
      .release();
}

// Serves both method names in the table below. It builds a list of dicts, with the type name
// stored under "type" instead of being the key.
PyObject* kg_relationship_types(PyObject* self) {
  Borrow use(kg(self)->borrow, Borrow::Mode::Shared);
  if (!use.ok()) return Borrow::raise_refusal(Borrow::Mode::Shared);
  // The records the lookups below read from a disk graph's maps live until it returns.
  const GraphReadGuard reading = begin_graph_read(*kg(self)->value.graph);
  // The overview is a temporary that lives until the end of this full expression, so the
  // references passed to the lambda stay valid while the list is built.
  return new_list_of(in::connection_type_overview(*kg(self)->value.graph),
                     [](const in::ConnectionTypeOverview& c) {
                       return new_dict([&](PyObject* d) {
                         return set_item(d, "type", new_str(c.name)) && set_item(d, "count", number(c.count)) &&
                                set_item(d, "source_types", new_str_list(c.source_types)) &&
                                set_item(d, "target_types", new_str_list(c.target_types));
                       });
                     })
      .release();
}

constexpr const char* kPropertiesPos[] = {"node_type", "max_values"};
constexpr ArgSpec kPropertiesSpec{"KnowledgeGraph", "properties", kPropertiesPos, 0, 1, {}};

// Arguments are converted before the borrow is taken, so a bad argument is reported without
// touching the graph. The sampling decision is made here; the counting itself is left to
// properties_overview.
PyObject* kg_properties(PyObject* self, const BoundArgs& args) {
  std::string type;
  std::uint64_t max_values = 20;
  if (!args.to_string(0, type)) return nullptr;
  // An absent max_values and an explicit None both keep the 20 set above; to_u64 runs just for a
  // real value, and its failure ends the call.
  if (args.get_unless_none(1) != nullptr && !args.to_u64(1, max_values)) return nullptr;
  Borrow use(kg(self)->borrow, Borrow::Mode::Shared);
  if (!use.ok()) return Borrow::raise_refusal(Borrow::Mode::Shared);
  // The records the lookups below read from a disk graph's maps live until it returns.
  const GraphReadGuard reading = begin_graph_read(*kg(self)->value.graph);
  const DirGraph& g = *kg(self)->value.graph;
  // An unknown type gives an empty result here and is not reported at this point: sample becomes
  // false and properties_overview decides how to answer.
  auto nodes = nodes_of_type(g, type);
  // The comparison is strict: a type with exactly 200000 nodes is read in full, one with 200001 is
  // sampled.
  const bool sample = nodes && nodes->size() > kSampleAbove;
  auto rows = in::properties_overview(g, type, max_values, sample, kSampleSize);
  if (!rows.ok()) return raise_error(std::move(rows).error());
  return new_dict([&](PyObject* d) {
           for (const in::PropertySummary& s : *rows) {
             Ref entry = new_dict([&](PyObject* e) {
               // Py_True and Py_False are shared objects rather than new references, hence borrow;
               // steal would later give up a count this code never owned.
               if (!set_item(e, "type", new_str(s.type)) || !set_item(e, "non_null", number(s.non_null)) ||
                   !set_item(e, "unique", number(s.unique)) ||
                   !set_item(e, "approx", Ref::borrow(s.approx ? Py_True : Py_False)))
                 return false;
               // When the summary carries no value list the entry is still a success, but it has
               // no "values" key at all. Python callers have to test for the key rather than
               // compare it with None.
               return !s.values ||
                      set_item(e, "values", new_list_of(*s.values, [](const Value& v) { return value_to_py(v); }));
             });
             if (!set_item(d, s.name.c_str(), std::move(entry))) return false;
           }
           return true;
         })
      .release();
}

constexpr const char* kNeighborsPos[] = {"node_type"};
constexpr ArgSpec kNeighborsSpec{"KnowledgeGraph", "neighbors_schema", kNeighborsPos, 0, 1, {}};

// Both directions come from a single neighbors_schema call, so the two lists describe the same
// state of the graph.
PyObject* kg_neighbors_schema(PyObject* self, const BoundArgs& args) {
  std::string type;
  if (!args.to_string(0, type)) return nullptr;
  Borrow use(kg(self)->borrow, Borrow::Mode::Shared);
  if (!use.ok()) return Borrow::raise_refusal(Borrow::Mode::Shared);
  // The records the lookups below read from a disk graph's maps live until it returns.
  const GraphReadGuard reading = begin_graph_read(*kg(self)->value.graph);
  auto schema = in::neighbors_schema(*kg(self)->value.graph, type);
  if (!schema.ok()) return raise_error(std::move(schema).error());
  // One converter serves both directions; just the key for the far end differs. An outgoing row
  // might read {"connection_type": "KNOWS", "target_type": "Person", "count": 3}, while an
  // incoming one has "source_type" in its place.
  auto rows = [](const std::vector<in::NeighborRow>& list, const char* peer_key) {
    return new_list_of(list, [&](const in::NeighborRow& r) {
      return new_dict([&](PyObject* d) {
        return set_item(d, "connection_type", new_str(r.connection_type)) &&
               set_item(d, peer_key, new_str(r.peer_type)) && set_item(d, "count", number(r.count));
      });
    });
  };
  return new_dict([&](PyObject* d) {
           return set_item(d, "outgoing", rows(schema->outgoing, "target_type")) &&
                  set_item(d, "incoming", rows(schema->incoming, "source_type"));
         })
      .release();
}

constexpr const char* kSamplePos[] = {"node_type", "n"};
// Both arguments may be left out. The first slot is named node_type but also takes a count, which
// kg_sample sorts out by the Python type of the object.
constexpr ArgSpec kSampleSpec{"KnowledgeGraph", "sample", kSamplePos, 0, 0, {}};
constexpr std::int64_t kDefaultSampleCount = 5;

// Returning nullptr_t lets callers write "return raise_sample_refusal(...)" from a function that
// returns PyObject*.
std::nullptr_t raise_sample_refusal(std::string message) {
  return raise_error(GraphError::argument(std::move(message)));
}

// The count given as `n`: 5 when absent or None; a TypeError naming `n` when
// it is no integer.
bool sample_count_from_n(const BoundArgs& args, std::int64_t& count) {
  PyObject* n = args.get_unless_none(1);
  if (n == nullptr) {
    count = kDefaultSampleCount;
    return true;
  }
  // PyNumber_Index accepts ints and objects with __index__, so True counts as 1, while 2.0 and "2"
  // are refused instead of being rounded or parsed.
  Ref index = Ref::steal(PyNumber_Index(n));
  if (!index) return args.fail_with_note(1);
  count = PyLong_AsLongLong(index.get());
  // -1 is both a legal result and the error mark of PyLong_AsLongLong, so the pending error has to
  // be checked too. A plain n=-1 passes here and is refused later as negative; an int beyond 64
  // bits fails here.
  if (count == -1 && PyErr_Occurred()) return args.fail_with_note(1);
  return true;
}

// sample('Person'), sample('Person', 10): the first nodes of the type in the
// type's own order; sample(3), sample(): the first nodes of the current
// selection's innermost level. Never random, so the same graph gives the
// same rows.
PyObject* kg_sample(PyObject* self, const BoundArgs& args) {
  // Unlike in properties(), the borrow comes before the arguments are looked at, so a refused
  // borrow is reported ahead of a bad argument.
  Borrow use(kg(self)->borrow, Borrow::Mode::Shared);
  if (!use.ok()) return Borrow::raise_refusal(Borrow::Mode::Shared);
  // The records the lookups below read from a disk graph's maps live until it returns.
  const GraphReadGuard reading = begin_graph_read(*kg(self)->value.graph);
  const KgHandle& h = kg(self)->value;
  PyObject* first = args.get_unless_none(0);
  // Decides the source of the nodes further down: set means the named type, empty means the
  // current selection.
  std::optional<std::string> type;
  std::int64_t count = kDefaultSampleCount;
  const char* count_name = "n";
  // sample('Person', 10) leaves type "Person" and count 10; sample(3) leaves type empty and count
  // 3; sample(None, 4) goes to the last branch and takes 4 from the selection.
  if (first != nullptr && PyUnicode_Check(first)) {
    type.emplace();
    if (!args.to_string(0, *type) || !sample_count_from_n(args, count)) return nullptr;
  } else if (first != nullptr) {
    Ref index = Ref::steal(PyNumber_Index(first));
    if (index) count = PyLong_AsLongLong(index.get());
    // A wrong type and an int too large for 64 bits both end here. The conversion's own error is
    // cleared so that the caller sees the message naming the two accepted forms.
    if (!index || (count == -1 && PyErr_Occurred())) {
      PyErr_Clear();
      return raise_sample_refusal("sample() first argument must be a node type (str) or count (int)");
    }
    // The count arrived in the first slot, so the message for sample(-2) speaks of node_type=-2,
    // the parameter name Python knows it by.
    count_name = "node_type";
  } else if (!sample_count_from_n(args, count)) {
    return nullptr;
  }
  // Must precede the cast below: -1 would turn into the largest unsigned value and the limit would
  // no longer hold anything back. Zero is allowed and gives no rows.
  if (count < 0)
    return raise_sample_refusal(
        fmt::format("sample() {}={} is negative; a sample count must be 0 or more", count_name, count));
  const auto wanted = static_cast<std::uint64_t>(count);

  const DirGraph& g = *h.graph;
  std::vector<NodeIndex> picked;
  if (type) {
    auto nodes = nodes_of_type(g, *type);
    // An unknown type is an error, whereas a known type without nodes goes on with an empty pick.
    if (!nodes) return raise_sample_refusal(fmt::format("Node type '{}' not found", *type));
    for (NodeIndex n : *nodes) {
      // Tested before the push, so a count of 0 takes nothing; a count above the type's size
      // simply takes all its nodes.
      if (picked.size() >= wanted) break;
      picked.push_back(n);
    }
  } else {
    const fluent::Selection& selection = selection_of(h);
    if (fluent::selection_is_untouched(selection))
      return raise_sample_refusal("sample() requires either a selection or a node_type argument");
    picked = fluent::last_level_nodes(selection);
    // The size test matters because resize also grows: with 3 nodes and a count of 5 it would
    // append two default node indexes that nobody selected.
    if (picked.size() > wanted) picked.resize(wanted);
  }
  // The rows are built while the borrow and the read guard are still held, then moved into the
  // view without copying.
  auto table = in::build_node_rows(g, picked);
  if (!table.ok()) return raise_error(std::move(table).error());
  ViewContents contents;
  contents.columns = std::move(table->columns);
  contents.rows = std::move(table->rows);
  return wrap_result_view(std::move(contents)).release();
}

// The flags must match the wrapper, because CPython calls through the cast pointer with the
// signature the flags promise: receiver_entry goes with METH_NOARGS, vector_entry with the
// fastcall pair. Each docstring starts with a signature closed by "--" and a blank line, which
// CPython splits off as the text signature.
PyMethodDef kIntrospectionMethods[] = {
    {"schema", as_pycfunction(&receiver_entry<&kg_schema>), METH_NOARGS,
     "schema($self)\n--\n\nReturn a full schema overview of the graph."},
    {"relationship_types", as_pycfunction(&receiver_entry<&kg_relationship_types>), METH_NOARGS,
     "relationship_types($self)\n--\n\nEvery relationship type with its count and endpoint node types."},
    {"connection_types", as_pycfunction(&receiver_entry<&kg_relationship_types>), METH_NOARGS,
     "connection_types($self)\n--\n\nPointer to relationship_types(), the primary spelling; a connection is a "
     "relationship."},
    {"properties", as_pycfunction(&vector_entry<kPropertiesSpec, &kg_properties>), METH_FASTCALL | METH_KEYWORDS,
     "properties($self, node_type, max_values=20)\n--\n\nReturn property statistics for a node type.\n\nPer "
     "property of a node type: its type, how many nodes "
     "carry it, its distinct count and, when there are at most max_values, the distinct values. Types of more "
     "than 200,000 nodes are estimated from a sample of 500."},
    {"neighbors_schema", as_pycfunction(&vector_entry<kNeighborsSpec, &kg_neighbors_schema>),
     METH_FASTCALL | METH_KEYWORDS,
     "neighbors_schema($self, node_type)\n--\n\nReturn connection topology for a node type (outgoing and "
     "incoming).\n\nThe connection types leaving and entering a node type, with the "
     "node types at their other end and relationship counts."},
    {"sample", as_pycfunction(&vector_entry<kSampleSpec, &kg_sample>), METH_FASTCALL | METH_KEYWORDS,
     "sample($self, node_type=None, n=None)\n--\n\nReturn a quick sample of nodes.\n\n    sample('Person')      # 5 "
     "nodes of the type\n    sample('Person', 10)  # 10 nodes of the type\n    sample(3)             # 3 nodes from "
     "the current selection\n    sample()              # 5 nodes from the current selection"},
};

MethodBlock kIntrospectionBlock{kKnowledgeGraphClass, kIntrospectionMethods, {}, {}};
// Defined for the effect of its constructor during static initialization. Objects in one source
// file are initialized in order of definition, so it has to stay below the block and the method
// table.
const BlockRegistrar kIntrospectionRegistrar(kIntrospectionBlock);

}  // namespace
}  // namespace tessel::py::introspection_methods
