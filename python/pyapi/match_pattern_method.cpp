// KnowledgeGraph.match_pattern(): a Cypher-like path pattern matched against
// the whole graph without Cypher, each match a dict of its named variables.
#include <optional>
#include <string>

#include "bridge/bridge.h"
#include "datatypes/py_out.h"
#include "errors/error_py.h"
#include "graph/dir_graph/graph_reads.h"
#include "graph/dir_graph/key_names.h"
#include "graph/fluent/pattern_matches.h"
#include "pyapi/knowledge_graph.h"

namespace tessel::py::match_pattern_method {
namespace {

// Runs a text pattern against the graph and hands back a Python list with one dict per match. The
// entry checks its arguments, takes a shared borrow and a read guard, and searches with the
// interpreter lock released. With the lock held again, it passes each named binding to the
// converter, which picks a dict shape by the kind of binding. A match holds indices and interned
// keys more than finished values, so conversion goes back to the same graph and must finish while
// the borrow and the guard are still held.
constexpr const char* kMatchPos[] = {"pattern", "max_matches"};
// The order of the names above gives the slots: pattern is 0 and max_matches is 1.
// kg_match_pattern reads its arguments by these numbers, so reordering the names means changing it
// too.
constexpr ArgSpec kMatchSpec{"KnowledgeGraph", "match_pattern", kMatchPos, 0, 1, {}};

// A key without a stored name gives an empty str, so connection_type is still present in the dict.
Ref type_name(const DirGraph& g, InternedKey key) {
  const std::string* name = find_key_name(g, key);
  return new_str(name != nullptr ? *name : std::string());
}

// An edge binding carries only indices and its type key, so the properties are read here from the
// live record.
Ref edge_properties(const DirGraph& g, EdgeIndex e) {
  return new_dict([&](PyObject* d) {
    const storage::EdgeRecord* record = relationship_record_at(g, e);
    if (record == nullptr) return true;  // no longer a live relationship
    // Unlike type_name, a property whose key has no name is left out, since there is nothing to
    // file it under.
    for (const auto& [key, value] : record->properties)
      if (const std::string* name = find_key_name(g, key))
        if (!set_item(d, name->c_str(), value_to_py(value))) return false;
    return true;
  });
}

// Tests the alternatives one by one and treats whatever remains as a variable-length path. A new
// kind of binding needs its own branch before that point.
Ref binding_dict(const DirGraph& g, const matching::MatchBinding& binding) {
  if (const auto* n = std::get_if<matching::NodeBinding>(&binding)) {
    return new_dict([&](PyObject* d) {
      Ref properties = new_dict([&](PyObject* p) {
        // Node properties come with the binding, names included, so no record or key lookup is
        // needed as it is for edges.
        for (const auto& [name, value] : n->properties)
          if (!set_item(p, name.c_str(), value_to_py(value))) return false;
        return true;
      });
      // The id is not part of the binding: it is looked up by index, and a node without one gets a
      // null value. The chain stops at the first entry that fails.
      return set_item(d, "type", new_str(n->node_type)) && set_item(d, "title", value_to_py(n->title)) &&
             set_item(d, "id", value_to_py(node_id_at(g, n->index).value_or(Value::null()))) &&
             set_item(d, "properties", properties);
    });
  }
  // This kind holds just a node index, so its dict has the single key index and none of the node's
  // details.
  if (const auto* r = std::get_if<matching::NodeRefBinding>(&binding))
    return new_dict([&](PyObject* d) { return set_item(d, "index", Ref::steal(PyLong_FromUnsignedLong(r->index))); });
  if (const auto* e = std::get_if<matching::EdgeRef>(&binding)) {
    return new_dict([&](PyObject* d) {
      return set_item(d, "source_idx", Ref::steal(PyLong_FromUnsignedLong(e->source))) &&
             set_item(d, "target_idx", Ref::steal(PyLong_FromUnsignedLong(e->target))) &&
             set_item(d, "edge_index", Ref::steal(PyLong_FromUnsignedLong(e->edge))) &&
             set_item(d, "connection_type", type_name(g, e->connection_type)) &&
             set_item(d, "properties", edge_properties(g, e->edge));
    });
  }
  // std::get throws when the variant holds something else, so this line relies on the three tests
  // above having ruled out the other kinds.
  const auto& path = std::get<matching::VariableLengthPath>(binding);
  return new_dict([&](PyObject* d) {
    Ref steps = Ref::steal(PyList_New(0));
    if (!steps) return false;
    // Steps keep their order along the path. A path without steps gives an empty list under path.
    for (const matching::PathStep& step : path.steps) {
      Ref item = new_dict([&](PyObject* s) {
        return set_item(s, "node_idx", Ref::steal(PyLong_FromUnsignedLong(step.node))) &&
               set_item(s, "edge_index", Ref::steal(PyLong_FromUnsignedLong(step.edge))) &&
               set_item(s, "connection_type", type_name(g, step.connection_type));
      });
      if (!append(steps.get(), item)) return false;
    }
    return set_item(d, "source_idx", Ref::steal(PyLong_FromUnsignedLong(path.start))) &&
           set_item(d, "target_idx", Ref::steal(PyLong_FromUnsignedLong(path.end))) &&
           set_item(d, "hops", Ref::steal(PyLong_FromUnsignedLong(path.hops))) && set_item(d, "path", steps);
  });
}

PyObject* kg_match_pattern(PyObject* self, const BoundArgs& args) {
  std::string pattern;
  if (!args.to_string(0, pattern)) return nullptr;
  std::optional<std::size_t> limit;
  // Omitted and None both leave the limit unset. An explicit 0 is different: it sets a limit of 0.
  if (args.get_unless_none(1) != nullptr) {
    std::uint64_t n = 0;
    if (!args.to_u64(1, n)) return nullptr;
    limit = static_cast<std::size_t>(n);
  }
  Borrow use(kg(self)->borrow, Borrow::Mode::Shared);
  if (!use.ok()) return Borrow::raise_refusal(Borrow::Mode::Shared);
  // The records the lookups below read from a disk graph's maps live until it returns.
  const GraphReadGuard reading = begin_graph_read(*kg(self)->value.graph);
  const DirGraph& g = *kg(self)->value.graph;

  // Declared outside the block so that the result outlives the unlocked section, and optional so
  // that it can be filled inside it.
  std::optional<fluent::PatternMatches> found;
  {
    ReleasedLock unlocked;  // the shared borrow keeps the graph
    // Works on C++ values alone, the pattern having been copied out of its Python str, because no
    // Python object may be touched here.
    found.emplace(fluent::match_pattern(g, pattern, limit));
  }
  // Failures come back as values and are raised only now, since setting a Python error needs the
  // interpreter lock. Bad pattern text becomes ValueError, a failed search RuntimeError.
  if (found->failure == fluent::PatternMatches::Failure::Syntax) {
    PyErr_SetString(PyExc_ValueError, ("Pattern syntax error: " + found->message).c_str());
    return nullptr;
  }
  if (found->failure == fluent::PatternMatches::Failure::Execution) {
    PyErr_SetString(PyExc_RuntimeError, ("Pattern execution error: " + found->message).c_str());
    return nullptr;
  }
  Ref out = Ref::steal(PyList_New(0));
  if (!out) return nullptr;
  for (const matching::PatternMatch& match : found->matches) {
    Ref row = new_dict([&](PyObject* d) {
      // A match without bindings still gives an empty dict, so the list is as long as the number
      // of matches.
      for (const auto& [name, binding] : match.bindings)
        if (!set_item(d, name.c_str(), binding_dict(g, binding))) return false;
      return true;
    });
    if (!append(out.get(), row)) return nullptr;
  }
  return out.release();
}

PyMethodDef kMatchPatternMethods[] = {
    {"match_pattern", as_pycfunction(&vector_entry<kMatchSpec, &kg_match_pattern>), METH_FASTCALL | METH_KEYWORDS,
     "match_pattern($self, pattern, max_matches=None)\n--\n\nMatch a Cypher-like pattern against the graph.\n\n"
     "Pattern forms:\n    Nodes: (), (:Type), (var), (p:Person), (p:Person {name: \"Alice\"})\n"
     "    Relationships: -[:KNOWS]-> (outgoing), <-[:KNOWS]- (incoming), -[:KNOWS]- (either direction), "
     "-[:KNOWS {since: 2020}]->\n"
     "    Chains of any length: (p:Portfolio)-[:HAS_PROPOSAL]->(pr:Proposal)-[:BECAME_INITIATIVE]->(d:Initiative)\n\n"
     "Args:\n    pattern: The pattern text.\n    max_matches: Maximum number of matches to return (default: "
     "unlimited)\n\n"
     "Returns:\n    A list of match dictionaries, each holding one binding per named variable of the pattern: a "
     "node as {type, title, id, properties}, a relationship as {source_idx, target_idx, edge_index, "
     "connection_type, properties}, a variable-length path as {source_idx, target_idx, hops, path}.\n\n"
     "Examples:\n    >>> for m in g.match_pattern('(a:Person)-[:KNOWS]->(b:Person)'):\n"
     "    ...     print(m['a']['title'], 'knows', m['b']['title'])\n"
     "    >>> g.match_pattern('(a:Person {name: \"Alice\"})-[:KNOWS]->(b)')\n"
     "    >>> g.match_pattern('(a)-[:KNOWS]->(b)', max_matches=10)"},
};

MethodBlock kMatchPatternBlock{kKnowledgeGraphClass, kMatchPatternMethods, {}, {}};
// Its constructor runs during static initialisation. Objects in one source file are initialised in
// order of definition, so the block must stay above it.
const BlockRegistrar kMatchPatternRegistrar(kMatchPatternBlock);

}  // namespace
}  // namespace tessel::py::match_pattern_method
