// KnowledgeGraph methods over graphs built from source code: find (entities
// by name), source (where an entity is), context (what surrounds it) and
// toc (what a file defines); and the text summaries schema_text and
// selection. All ignore the handle's selection (except selection) and only
// read the graph.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bridge/bridge.h"
#include "datatypes/grouped_output.h"
#include "datatypes/py_out.h"
#include "errors/error_py.h"
#include "graph/dir_graph/graph_reads.h"
#include "graph/dir_graph/key_names.h"
#include "graph/fluent/code_entities.h"
#include "graph/fluent/node_reads.h"
#include "graph/fluent/state_text.h"
#include "pyapi/kg_fluent/fluent_handle.h"
#include "pyapi/knowledge_graph.h"

namespace tessel::py {
namespace {

// The node as find and context list it; empty with the error set.
Ref node_dict(const DirGraph& g, NodeIndex n) {
  // Yields None instead of an error when the index no longer resolves to a node.
  auto node = fluent::resolve_fluent_node(g, n);
  if (!node) return Ref::borrow(Py_None);
  return collected_node_to_py(MaterializeRefs(), collected_node(g, *node));
}

// Fetches the whole batch through materialize_name_matches and converts each node as node_dict
// does. The loop stops at the first node that cannot be converted or appended, and an empty batch
// gives an empty list.
Ref node_dicts(const DirGraph& g, const std::vector<NodeIndex>& nodes) {
  return new_list([&](PyObject* list) {
    for (const fluent::FluentNode& node : fluent::materialize_name_matches(g, nodes))
      if (!append(list, collected_node_to_py(MaterializeRefs(), collected_node(g, node)))) return false;
    return true;
  });
}

// ---- find ----

constexpr const char* kFindPos[] = {"name", "node_type", "match_type"};
// The position of a name in kFindPos is the slot number find_impl reads it by: 0 is name, 1 is
// node_type, 2 is match_type. Reordering the array means changing those numbers too. The same
// holds for source, context and toc below.
constexpr ArgSpec kFindSpec{"KnowledgeGraph", "find", kFindPos, 0, 1, {}};

// Converts the arguments first, then borrows the handle, then looks up the graph, so a bad
// argument is reported without touching the handle.
PyObject* find_impl(PyObject* self, const BoundArgs& args) {
  std::string name;
  std::optional<std::string> node_type, match_type;
  if (!args.to_string(0, name) || !optional_text(args, 1, node_type) || !optional_text(args, 2, match_type))
    return nullptr;
  // Exact stands when match_type is omitted, because an empty optional compares unequal to both
  // words. It also stands for any other text, including 'exact'.
  fluent::NameMatch match = fluent::NameMatch::Exact;
  if (match_type == "contains") match = fluent::NameMatch::Contains;
  if (match_type == "starts_with") match = fluent::NameMatch::StartsWith;
  // Declared before the read guard so that it is destroyed after it: locals go in reverse order,
  // and the graph stays borrowed until the guard has ended its read. The other methods here keep
  // this order.
  Borrow use(kg(self)->borrow, Borrow::Mode::Shared);
  if (!use.ok()) return Borrow::raise_refusal(Borrow::Mode::Shared);
  // The records the lookups below read from a disk graph's maps live until it returns.
  const GraphReadGuard reading = begin_graph_read(*kg(self)->value.graph);
  const DirGraph& g = *kg(self)->value.graph;
  // The Python list is complete before the guard and the borrow end, so nothing read lazily from
  // the graph escapes. An empty result is an empty list, not an error.
  return node_dicts(g, fluent::find_code_entities(g, name, node_type, match)).release();
}

// ---- source ----

constexpr const char* kSourcePos[] = {"name", "node_type"};
constexpr ArgSpec kSourceSpec{"KnowledgeGraph", "source", kSourcePos, 0, 1, {}};

// Builds the record for one name, which takes one of three shapes: an error entry when nothing
// matches, a list of matches when several nodes do, or the location itself. The first two are
// ordinary return values, so one unknown name in a list passed to source does not spoil the
// answers for the others.
Ref location_dict(const DirGraph& g, const std::string& name, const std::optional<std::string>& node_type) {
  fluent::EntityResolution resolved = fluent::resolve_code_entity(g, name, node_type);
  if (!resolved.found) {
    // No single node and no candidates means the name is unknown; candidates without a single node
    // mean it is ambiguous.
    if (resolved.candidates.empty()) {
      return new_dict([&](PyObject* d) {
        return set_item(d, "name", new_str(name)) && set_item(d, "error", new_str("Node not found: " + name));
      });
    }
    // The candidates are listed in full so that the caller can pick one and ask again, for
    // instance with a node_type.
    return new_dict([&](PyObject* d) {
      return set_item(d, "name", new_str(name)) && set_item(d, "ambiguous", Ref::borrow(Py_True)) &&
             set_item(d, "matches", node_dicts(g, resolved.candidates));
    });
  }
  // The resolution hands back an index, which still has to be turned into a readable node. Failing
  // here is an internal inconsistency, so it raises instead of returning a "not found" record.
  auto node = fluent::resolve_fluent_node(g, *resolved.found);
  if (!node) {
    raise_error(GraphError::internal("resolved code entity disappeared before projection", "graph/mod::source_one"));
    return {};
  }
  // The node stores its type as a key, and turning that key into text can fail, so it is done
  // before the dict is started.
  auto type = key_name(g, node->type);
  if (!type.ok()) {
    raise_error(std::move(type).error());
    return {};
  }
  // qualified_name is the node's id and name is its title. Both go through value_to_py, so they
  // keep whatever type the graph stores.
  return new_dict([&](PyObject* d) {
    if (!set_item(d, "type", new_str(*type)) || !set_item(d, "name", value_to_py(fluent::node_title_value(*node))) ||
        !set_item(d, "qualified_name", value_to_py(fluent::node_id_value(*node))))
      return false;
    // A property the node lacks is left out of the dict rather than set to None, so callers must
    // test for the key.
    for (const char* key : {"file_path", "line_number", "end_line"}) {
      storage::StoreValue v = fluent::read_property(*node, key);
      if (v.get() != nullptr && !set_item(d, key, value_to_py(*v.get()))) return false;
    }
    // Read again as plain Values because the count needs integers, whereas the loop above passes
    // on whatever type is stored.
    const Value first = fluent::read_property_value(*node, "line_number");
    const Value last = fluent::read_property_value(*node, "end_line");
    const auto* a = std::get_if<std::int64_t>(&first.data());
    const auto* b = std::get_if<std::int64_t>(&last.data());
    if (a != nullptr && b != nullptr) {
      // Wrapping arithmetic: stored line numbers are data, not trusted.
      const auto count =
          static_cast<std::int64_t>(static_cast<std::uint64_t>(*b) - static_cast<std::uint64_t>(*a) + 1U);
      if (!set_item(d, "line_count", Ref::steal(PyLong_FromLongLong(count)))) return false;
    }
    // A node without a signature still yields a complete record; the key is just absent.
    storage::StoreValue signature = fluent::read_property(*node, "signature");
    return signature.get() == nullptr || set_item(d, "signature", value_to_py(*signature.get()));
  });
}

// Accepts one name or a list of names and answers in the same shape: a dict for a string, a list
// of dicts for a list.
PyObject* source_impl(PyObject* self, const BoundArgs& args) {
  std::optional<std::string> node_type;
  if (!optional_text(args, 1, node_type)) return nullptr;
  std::vector<std::string> names;
  // Remembered separately from the number of names, because a list of one name must still return a
  // list. The test is for a list, so a tuple takes the string branch.
  const bool many = PyList_Check(args.get(0));
  if (many) {
    if (!str_list_items(args, 0, args.get(0), names)) return nullptr;
  } else {
    // Adds an empty string for to_string to fill in place.
    names.emplace_back();
    if (!args.to_string(0, names.back())) return nullptr;
  }
  Borrow use(kg(self)->borrow, Borrow::Mode::Shared);
  if (!use.ok()) return Borrow::raise_refusal(Borrow::Mode::Shared);
  // The records the lookups below read from a disk graph's maps live until it returns.
  const GraphReadGuard reading = begin_graph_read(*kg(self)->value.graph);
  const DirGraph& g = *kg(self)->value.graph;
  if (!many) return location_dict(g, names.front(), node_type).release();
  // One record per name in the order given; a name listed twice is looked up twice and appears
  // twice.
  return new_list_of(names, [&](const std::string& name) { return location_dict(g, name, node_type); }).release();
}

// ---- context ----

constexpr const char* kContextPos[] = {"name", "node_type", "hops"};
constexpr ArgSpec kContextSpec{"KnowledgeGraph", "context", kContextPos, 0, 1, {}};

// The key incoming neighbours are listed under: a word for the common code
// relationships, "incoming_<type>" for the others and for a type that also
// names an outgoing group.
std::string incoming_key(const std::string& type, const std::vector<fluent::RelatedGroup>& outgoing) {
  // This test comes before the word table, so the key depends on the node. A function that is
  // called but calls nothing lists its callers under "called_by"; one that also has outgoing CALLS
  // lists them under "incoming_CALLS".
  for (const fluent::RelatedGroup& group : outgoing)
    if (group.connection_type == type) return "incoming_" + type;
  // The comparison is exact and case-sensitive, so a type spelled "calls" falls through to
  // "incoming_calls".
  static constexpr std::pair<std::string_view, std::string_view> kWords[] = {
      {"CALLS", "called_by"},   {"DEFINES", "defined_by"},   {"EXTENDS", "extended_by"},
      {"USES_TYPE", "used_by"}, {"HAS_METHOD", "method_of"}, {"IMPLEMENTS", "implemented_by"}};
  for (const auto& [relationship, word] : kWords)
    if (relationship == type) return std::string(word);
  return "incoming_" + type;
}

// Returns one flat dict: the node, where it is defined, and one list of neighbours for each
// relationship and direction.
PyObject* context_impl(PyObject* self, const BoundArgs& args) {
  std::string name;
  std::optional<std::string> node_type;
  std::optional<std::uint64_t> hops;
  if (!args.to_string(0, name) || !optional_text(args, 1, node_type) || !optional_count(args, 2, hops)) return nullptr;
  Borrow use(kg(self)->borrow, Borrow::Mode::Shared);
  if (!use.ok()) return Borrow::raise_refusal(Borrow::Mode::Shared);
  // The records the lookups below read from a disk graph's maps live until it returns.
  const GraphReadGuard reading = begin_graph_read(*kg(self)->value.graph);
  const DirGraph& g = *kg(self)->value.graph;
  // An omitted hops means one hop, the direct neighbours.
  auto context = fluent::code_entity_context(g, name, node_type, hops.value_or(1));
  if (!context.ok()) return raise_error(std::move(context).error());
  using Kind = fluent::EntityContext::Kind;
  // As in source, an unknown or ambiguous name is a returned record rather than an exception, but
  // here the record does not repeat the name.
  if (context->kind == Kind::NotFound)
    return new_dict([&](PyObject* d) { return set_item(d, "error", new_str("Node not found: " + name)); }).release();
  if (context->kind == Kind::Ambiguous) {
    return new_dict([&](PyObject* d) {
             return set_item(d, "ambiguous", Ref::borrow(Py_True)) &&
                    set_item(d, "matches", node_dicts(g, context->candidates));
           })
        .release();
  }
  // Keys are added in a fixed order: node, defined_in, outgoing groups, then incoming groups. The
  // first failure ends the build.
  return new_dict([&](PyObject* d) {
           if (!set_item(d, "node", node_dict(g, context->node))) return false;
           // The key is present only when a defining place is known.
           if (context->defined_in && !set_item(d, "defined_in", new_str(*context->defined_in))) return false;
           // Outgoing groups use the connection type unchanged as the key, which is why
           // incoming_key has to produce something different for the other direction.
           for (const fluent::RelatedGroup& group : context->outgoing)
             if (!set_item(d, group.connection_type.c_str(), node_dicts(g, group.nodes))) return false;
           for (const fluent::RelatedGroup& group : context->incoming)
             if (!set_item(d, incoming_key(group.connection_type, context->outgoing).c_str(),
                           node_dicts(g, group.nodes)))
               return false;
           return true;
         })
      .release();
}

// ---- toc ----

constexpr const char* kTocPos[] = {"file_path"};
constexpr ArgSpec kTocSpec{"KnowledgeGraph", "toc", kTocPos, 0, 1, {}};

// Builds one row of the entities list; toc_impl calls it for each entry while its read guard is
// still held.
Ref toc_entity(const DirGraph& g, const fluent::TocEntry& entry) {
  auto node = fluent::resolve_fluent_node(g, entry.node);
  auto type = key_name(g, node->type);
  if (!type.ok()) {
    raise_error(std::move(type).error());
    return {};
  }
  // A title or id that is not a string becomes an empty string here, unlike in location_dict,
  // which passes on any stored type. Rows therefore have text in both fields.
  const auto text_or_empty = [](const Value& v) {
    const std::string* s = v.as_string();
    return new_str(s != nullptr ? *s : std::string());
  };
  // The line numbers come from the entry, not from the node's properties, so both keys are set in
  // every row.
  return new_dict([&](PyObject* d) {
    if (!set_item(d, "type", new_str(*type)) || !set_item(d, "name", text_or_empty(fluent::node_title_value(*node))) ||
        !set_item(d, "qualified_name", text_or_empty(fluent::node_id_value(*node))) ||
        !set_item(d, "line_number", Ref::steal(PyLong_FromLongLong(entry.line_number))) ||
        !set_item(d, "end_line", Ref::steal(PyLong_FromLongLong(entry.end_line))))
      return false;
    // Kept in a local because as_string returns a pointer into it. A signature that is missing or
    // not text is left out.
    const Value signature = fluent::read_property_value(*node, "signature");
    return signature.as_string() == nullptr || set_item(d, "signature", new_str(*signature.as_string()));
  });
}

// Returns the file's path, its entities in the order file_table_of_contents gives them, and a
// count per type.
PyObject* toc_impl(PyObject* self, const BoundArgs& args) {
  std::string path;
  if (!args.to_string(0, path)) return nullptr;
  Borrow use(kg(self)->borrow, Borrow::Mode::Shared);
  if (!use.ok()) return Borrow::raise_refusal(Borrow::Mode::Shared);
  // The records the lookups below read from a disk graph's maps live until it returns.
  const GraphReadGuard reading = begin_graph_read(*kg(self)->value.graph);
  const DirGraph& g = *kg(self)->value.graph;
  auto entries = fluent::file_table_of_contents(g, path);
  // An empty optional means the file is unknown. A known file that defines nothing takes the
  // normal path and returns an empty list and an empty summary.
  if (!entries)
    return new_dict([&](PyObject* d) { return set_item(d, "error", new_str("File not found: " + path)); }).release();
  // An ordered map, so the summary dict is filled in sorted order of type name whatever the order
  // of the entities. Entries of type Function, Class, Function give Class 1, then Function 2.
  std::map<std::string, std::uint64_t> summary;
  for (const fluent::TocEntry& entry : *entries) {
    auto node = fluent::resolve_fluent_node(g, entry.node);
    auto type = key_name(g, node->type);
    // Raised before any result dict exists, so there is no partial result to drop.
    if (!type.ok()) return raise_error(std::move(type).error());
    ++summary[std::string(*type)];
  }
  return new_dict([&](PyObject* d) {
           return set_item(d, "file", new_str(path)) &&
                  set_item(d, "entities",
                           new_list_of(*entries, [&](const fluent::TocEntry& e) { return toc_entity(g, e); })) &&
                  set_item(d, "summary", new_dict([&](PyObject* s) {
                             for (const auto& [type, count] : summary)
                               if (!set_item(s, type.c_str(), Ref::steal(PyLong_FromUnsignedLongLong(count))))
                                 return false;
                             return true;
                           }));
         })
      .release();
}

// ---- schema_text, selection ----

PyObject* schema_text_impl(PyObject* self) {
  Borrow use(kg(self)->borrow, Borrow::Mode::Shared);
  if (!use.ok()) return Borrow::raise_refusal(Borrow::Mode::Shared);
  // The records the lookups below read from a disk graph's maps live until it returns.
  const GraphReadGuard reading = begin_graph_read(*kg(self)->value.graph);
  // The text is built in full and copied into a Python string while the guard is held.
  return new_str(fluent::schema_text(*kg(self)->value.graph)).release();
}

PyObject* selection_impl(PyObject* self) {
  Borrow use(kg(self)->borrow, Borrow::Mode::Shared);
  if (!use.ok()) return Borrow::raise_refusal(Borrow::Mode::Shared);
  // The records the lookups below read from a disk graph's maps live until it returns.
  const GraphReadGuard reading = begin_graph_read(*kg(self)->value.graph);
  // Unlike the other methods here, this one passes the handle's own selection along with the
  // graph. Building the text can fail, and the failure is raised as a Python exception.
  auto text = fluent::selection_state_text(*kg(self)->value.graph, selection_of(kg(self)->value));
  if (!text.ok()) return raise_error(std::move(text).error());
  return new_str(*text).release();
}

// These flags must agree with vector_entry, which takes its arguments as an array plus keyword
// names. The two methods without arguments go through receiver_entry and use METH_NOARGS instead.
constexpr auto kCodeMethodFlags = METH_FASTCALL | METH_KEYWORDS;

// The part of each docstring before the "--" line is the signature Python's inspect reads, so it
// must be kept in step with the ArgSpec and the defaults used in the code.
PyMethodDef kCodeEntityMethods[] = {
    {"find", as_pycfunction(&vector_entry<kFindSpec, &find_impl>), kCodeMethodFlags,
     "find($self, name, node_type=None, match_type=None)\n--\n\nFind code entities by name, with disambiguation "
     "context.\n\nmatch_type: 'exact' (default, case-sensitive), 'contains' or 'starts_with' (both ignore case)."},
    {"source", as_pycfunction(&vector_entry<kSourceSpec, &source_impl>), kCodeMethodFlags,
     "source($self, name, node_type=None)\n--\n\nGet the source location of one or more code entities."},
    {"context", as_pycfunction(&vector_entry<kContextSpec, &context_impl>), kCodeMethodFlags,
     "context($self, name, node_type=None, hops=None)\n--\n\nGet the full neighborhood of a code entity."},
    {"toc", as_pycfunction(&vector_entry<kTocSpec, &toc_impl>), kCodeMethodFlags,
     "toc($self, file_path)\n--\n\nGet a table of contents for a file — all code entities defined in it."},
    {"schema_text", as_pycfunction(&receiver_entry<&schema_text_impl>), METH_NOARGS,
     "schema_text($self)\n--\n\nReturn a text summary of the graph schema (node types, connections)."},
    {"selection", as_pycfunction(&receiver_entry<&selection_impl>), METH_NOARGS,
     "selection($self)\n--\n\nReturn a text summary of the current selection state."},
};

// Defined before the registrar because objects in one source file are initialised from top to
// bottom, and the registrar's constructor takes this block.
MethodBlock kCodeEntityBlock{kKnowledgeGraphClass, kCodeEntityMethods, {}, {}};
const BlockRegistrar kCodeEntityRegistrar(kCodeEntityBlock);

}  // namespace
}  // namespace tessel::py
