// KnowledgeGraph methods that read the current level of a fluent selection
// without changing anything: len (and the length protocol), ids, indices,
// collect and to_df. Nodes are visited group by group, each group front to
// back.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "bridge/bridge.h"
#include "datatypes/grouped_output.h"
#include "datatypes/py_frame.h"
#include "datatypes/py_in.h"
#include "datatypes/py_out.h"
#include "errors/error_py.h"
#include "graph/dir_graph/graph_reads.h"
#include "graph/dir_graph/key_names.h"
#include "graph/dir_graph/type_id_index_entries.h"
#include "graph/dir_graph/type_records.h"
#include "graph/fluent/node_reads.h"
#include "graph/fluent/selection_text.h"
#include "pyapi/kg_fluent/fluent_handle.h"
#include "pyapi/knowledge_graph.h"
#include "pyapi/result_view.h"

namespace tessel::py {
namespace {

// A node reference becomes the id of the node it names (Null when that node
// is gone); lists are rewritten item by item.
Value materialize_refs(const DirGraph& g, const Value& v) {
  if (const auto* ref = std::get_if<NodeRef>(&v.data())) {
    auto node = fluent::resolve_fluent_node(g, ref->index);
    return node ? fluent::node_id_value(*node) : Value();
  }
  if (const ValueList* list = v.as_list()) {
    ValueList out;
    out.reserve(list->size());
    for (const Value& item : *list) out.push_back(materialize_refs(g, item));
    return Value(std::move(out));
  }
  return v;
}

// The selected nodes that still resolve, with their type names, in level
// order; and the union of their property names without the reserved ones,
// ascending.
struct SelectedRows {
  std::vector<fluent::FluentNode> nodes;
  std::vector<std::string_view> types;
  std::vector<std::string> columns;
};

Result<SelectedRows> selected_rows(const DirGraph& g, const std::vector<NodeIndex>& indices,
                                   const std::set<std::string, std::less<>>& reserved) {
  SelectedRows out;
  std::set<std::string, std::less<>> names;
  for (NodeIndex n : indices) {
    auto node = fluent::resolve_fluent_node(g, n);
    if (!node) continue;
    out.types.push_back(TESSEL_TRY(key_name(g, node->type)));
    for (auto& [name, value] : node_properties_at(g, node->view)) {
      if (!reserved.contains(name)) names.insert(std::move(name));
    }
    out.nodes.push_back(*node);
  }
  out.columns.assign(names.begin(), names.end());
  return out;
}

// More than this many nodes of one type also get a column for every property
// the type's metadata declares, set on any of them or not.
constexpr std::size_t kDeclaredColumnsAbove = 50;

void add_declared_columns(const DirGraph& g, const std::set<std::string, std::less<>>& reserved, SelectedRows& rows) {
  if (rows.nodes.size() <= kDeclaredColumnsAbove) return;
  const std::string_view type = rows.types.front();
  if (std::any_of(rows.types.begin(), rows.types.end(), [&](std::string_view t) { return t != type; })) return;
  const PropertyTypeMap* declared = declared_property_types(g, type);
  if (declared == nullptr) return;
  std::set<std::string, std::less<>> names(rows.columns.begin(), rows.columns.end());
  for (const auto& entry : *declared)
    if (!reserved.contains(entry.first)) names.insert(entry.first);
  rows.columns.assign(names.begin(), names.end());
}

PyObject* len_impl(PyObject* self) {
  Borrow use(kg(self)->borrow, Borrow::Mode::Shared);
  if (!use.ok()) return Borrow::raise_refusal(Borrow::Mode::Shared);
  const KgHandle& h = kg(self)->value;
  const fluent::Selection& s = selection_of(h);
  if (fluent::selection_is_untouched(s)) return PyLong_FromUnsignedLongLong(graph_node_count(*h.graph));
  return PyLong_FromUnsignedLongLong(fluent::last_level_node_count(s));
}

Py_ssize_t length_slot(PyObject* self) {
  const Ref n = Ref::steal(len_impl(self));
  if (!n) return -1;
  return PyLong_AsSsize_t(n.get());
}

PyObject* ids_impl(PyObject* self) {
  Borrow use(kg(self)->borrow, Borrow::Mode::Shared);
  if (!use.ok()) return Borrow::raise_refusal(Borrow::Mode::Shared);
  // The records the lookups below read from a disk graph's maps live until it returns.
  const GraphReadGuard reading = begin_graph_read(*kg(self)->value.graph);
  const KgHandle& h = kg(self)->value;
  Ref ids = new_list([&](PyObject* list) {
    for (NodeIndex n : fluent::last_level_nodes(selection_of(h))) {
      auto node = fluent::resolve_fluent_node(*h.graph, n);
      if (node && !append(list, value_to_py(fluent::node_id_value(*node)))) return false;
    }
    return true;
  });
  return ids.release();
}

PyObject* indices_impl(PyObject* self) {
  Borrow use(kg(self)->borrow, Borrow::Mode::Shared);
  if (!use.ok()) return Borrow::raise_refusal(Borrow::Mode::Shared);
  const std::vector<NodeIndex> nodes = fluent::last_level_nodes(selection_of(kg(self)->value));
  return new_list_of(nodes, [](NodeIndex n) { return Ref::steal(PyLong_FromUnsignedLong(n)); }).release();
}

constexpr const char* kCollectPos[] = {"limit"};
constexpr ArgSpec kCollectSpec{"KnowledgeGraph", "collect", kCollectPos, 0, 0, {}};

PyObject* collect_impl(PyObject* self, const BoundArgs& args) {
  Borrow use(kg(self)->borrow, Borrow::Mode::Shared);
  if (!use.ok()) return Borrow::raise_refusal(Borrow::Mode::Shared);
  // The records the lookups below read from a disk graph's maps live until it returns.
  const GraphReadGuard reading = begin_graph_read(*kg(self)->value.graph);
  std::vector<NodeIndex> indices = fluent::last_level_nodes(selection_of(kg(self)->value));
  if (args.get_unless_none(0) != nullptr) {
    std::uint64_t limit = 0;
    if (!args.to_u64(0, limit)) return nullptr;
    if (limit < indices.size()) indices.resize(limit);
  }
  const DirGraph& g = *kg(self)->value.graph;
  auto rows = selected_rows(g, indices, {"type", "title", "id"});
  if (!rows.ok()) return raise_error(std::move(rows).error());
  ViewContents contents;
  std::vector<std::string> columns{"type", "title", "id"};
  columns.insert(columns.end(), rows->columns.begin(), rows->columns.end());
  contents.columns = std::move(columns);
  for (std::size_t i = 0; i < rows->nodes.size(); ++i) {
    const fluent::FluentNode& node = rows->nodes[i];
    std::vector<Value> row{Value(std::string(rows->types[i])), fluent::node_title_value(node),
                           fluent::node_id_value(node)};
    for (const std::string& name : rows->columns) row.push_back(fluent::read_property_value(node, name));
    contents.rows.push_back(std::move(row));
  }
  return wrap_result_view(std::move(contents)).release();
}

constexpr KeywordParam kToDfKw[] = {{"include_type", false}, {"include_id", false}};
constexpr ArgSpec kToDfSpec{"KnowledgeGraph", "to_df", {}, 0, 0, kToDfKw};

PyObject* to_df_impl(PyObject* self, const BoundArgs& args) {
  Borrow use(kg(self)->borrow, Borrow::Mode::Shared);
  if (!use.ok()) return Borrow::raise_refusal(Borrow::Mode::Shared);
  // The records the lookups below read from a disk graph's maps live until it returns.
  const GraphReadGuard reading = begin_graph_read(*kg(self)->value.graph);
  bool include_type = true, include_id = true;
  if (args.given(0) && !args.to_bool(0, include_type)) return nullptr;
  if (args.given(1) && !args.to_bool(1, include_id)) return nullptr;
  const DirGraph& g = *kg(self)->value.graph;
  std::set<std::string, std::less<>> reserved{"title"};
  if (include_type) reserved.insert("type");
  if (include_id) reserved.insert("id");
  // The columns are the union over the selected nodes, whatever their number,
  // so properties added after the type was first loaded are never lost.
  auto rows = selected_rows(g, fluent::last_level_nodes(selection_of(kg(self)->value)), reserved);
  if (!rows.ok()) return raise_error(std::move(rows).error());
  add_declared_columns(g, reserved, *rows);

  std::vector<std::string> names;
  if (include_type) names.emplace_back("type");
  names.emplace_back("title");
  if (include_id) names.emplace_back("id");
  names.insert(names.end(), rows->columns.begin(), rows->columns.end());
  std::vector<Ref> columns;
  for (std::size_t i = 0; i < names.size(); ++i) {
    columns.push_back(Ref::steal(PyList_New(0)));
    if (!columns.back()) return nullptr;
  }
  for (std::size_t r = 0; r < rows->nodes.size(); ++r) {
    const fluent::FluentNode& node = rows->nodes[r];
    std::size_t c = 0;
    bool ok = true;
    if (include_type) ok = append(columns[c++].get(), new_str(rows->types[r]));
    ok = ok && append(columns[c++].get(), value_to_py(materialize_refs(g, fluent::node_title_value(node))));
    if (include_id) ok = ok && append(columns[c++].get(), value_to_py(fluent::node_id_value(node)));
    for (const std::string& name : rows->columns) {
      ok = ok && append(columns[c++].get(), value_to_py(materialize_refs(g, fluent::read_property_value(node, name))));
    }
    if (!ok) return nullptr;
  }
  const Ref pandas = Ref::steal(PyImport_ImportModule("pandas"));
  if (!pandas) return nullptr;
  if (rows->nodes.empty()) return PyObject_CallMethod(pandas.get(), "DataFrame", nullptr);
  const Ref data = new_dict([&](PyObject* dict) {
    for (std::size_t i = 0; i < names.size(); ++i)
      if (!set_item(dict, names[i].c_str(), columns[i])) return false;
    return true;
  });
  if (!data) return nullptr;
  const Ref column_names = new_str_list(names);
  if (!column_names) return nullptr;
  return build_pandas_dataframe(data.get(), column_names.get(), nullptr, nullptr).release();
}

constexpr const char* kToStrPos[] = {"limit"};
constexpr ArgSpec kToStrSpec{"KnowledgeGraph", "to_str", kToStrPos, 0, 0, {}};

PyObject* to_str_impl(PyObject* self, const BoundArgs& args) {
  std::uint64_t limit = 50;
  if (args.given(0) && !args.to_u64(0, limit)) return nullptr;
  Borrow use(kg(self)->borrow, Borrow::Mode::Shared);
  if (!use.ok()) return Borrow::raise_refusal(Borrow::Mode::Shared);
  // The records the lookups below read from a disk graph's maps live until it returns.
  const GraphReadGuard reading = begin_graph_read(*kg(self)->value.graph);
  auto text = fluent::selection_to_str(*kg(self)->value.graph, selection_of(kg(self)->value), limit);
  if (!text.ok()) return raise_error(std::move(text).error());
  return new_str(*text).release();
}

constexpr const char* kShowPos[] = {"columns", "limit"};
constexpr ArgSpec kShowSpec{"KnowledgeGraph", "show", kShowPos, 0, 0, {}};

PyObject* show_impl(PyObject* self, const BoundArgs& args) {
  std::vector<std::string> columns{"id", "title"};
  if (PyObject* o = args.get_unless_none(0)) {
    if (!PyList_Check(o)) {
      raise_not_instance(o, "list");
      args.fail_with_note(0);
      return nullptr;
    }
    columns.clear();
    if (!str_list_items(args, 0, o, columns)) return nullptr;
  }
  std::uint64_t limit = 200;
  if (args.given(1) && !args.to_u64(1, limit)) return nullptr;
  Borrow use(kg(self)->borrow, Borrow::Mode::Shared);
  if (!use.ok()) return Borrow::raise_refusal(Borrow::Mode::Shared);
  // The records the lookups below read from a disk graph's maps live until it returns.
  const GraphReadGuard reading = begin_graph_read(*kg(self)->value.graph);
  auto text = fluent::selection_show(*kg(self)->value.graph, selection_of(kg(self)->value), columns, limit);
  if (!text.ok()) return raise_error(std::move(text).error());
  return new_str(*text).release();
}

// ---- node, exists: lookups by type and id through the identity index ----

constexpr const char* kNodePos[] = {"node_type", "node_id"};
constexpr ArgSpec kNodeSpec{"KnowledgeGraph", "node", kNodePos, 0, 2, {}};
constexpr const char* kExistsPos[] = {"node_type", "unique_id"};
constexpr ArgSpec kExistsSpec{"KnowledgeGraph", "exists", kExistsPos, 0, 2, {}};

// The node's index, or none; false with the error set when the id does not
// convert.
bool lookup(PyObject* self, const BoundArgs& args, std::optional<NodeIndex>& found) {
  std::string type;
  if (!args.to_string(0, type)) return false;
  auto id = py_to_value_fresh(args.get(1));
  if (!id) return false;
  found = indexes::lookup_node_by_id(*kg(self)->value.graph, type, *id);
  return true;
}

// The node as a dict: "type", "title" and "id", then its properties in
// stored order (any named "type", "title" or "id" left out), built straight
// from the node's entries with the names kept as strs.
Ref node_dict(const DirGraph& g, const fluent::FluentNode& node) {
  const auto type = key_name(g, node.type);
  const std::string_view type_name = type.ok() ? std::string_view(*type) : std::string_view();
  // The three fixed keys, each made once for the process (never released).
  static PyObject* const kTypeKey = kept_name_str("type").release();
  static PyObject* const kTitleKey = kept_name_str("title").release();
  static PyObject* const kIdKey = kept_name_str("id").release();
  if (kTypeKey == nullptr || kTitleKey == nullptr || kIdKey == nullptr) {
    if (!PyErr_Occurred()) PyErr_NoMemory();
    return {};
  }
  return new_dict([&](PyObject* dict) {
    auto put = [dict](std::string_view name, const Ref& value) {
      const Ref key = kept_name_str(name);
      return key && value && set_item(dict, key.get(), value);
    };
    auto put_fixed = [dict](PyObject* key, const Ref& value) { return value && set_item(dict, key, value); };
    // The id and title read where they are stored, without a copy.
    auto field = [](const storage::StoreValue& v) {
      const Value* p = v.get();
      return p != nullptr ? value_to_py(*p) : Ref::none();
    };
    // The type name is one of few: its str is kept like the names.
    if (!put_fixed(kTypeKey, kept_name_str(type_name)) ||
        !put_fixed(kTitleKey, field(node_view_title_field(node.view))) ||
        !put_fixed(kIdKey, field(node_view_id_field(node.view))))
      return false;
    for (const auto& entry : node_property_entries_at(node.view)) {
      const std::string* name = find_key_name(g, entry.first);
      if (name == nullptr || *name == "title" || *name == "id" || *name == "type") continue;
      if (!put(*name, value_to_py(entry.second))) return false;
    }
    return true;
  });
}

PyObject* exists_impl(PyObject* self, const BoundArgs& args) {
  Borrow use(kg(self)->borrow, Borrow::Mode::Shared);
  if (!use.ok()) return Borrow::raise_refusal(Borrow::Mode::Shared);
  // The records the lookups below read from a disk graph's maps live until it returns.
  const GraphReadGuard reading = begin_graph_read(*kg(self)->value.graph);
  std::optional<NodeIndex> found;
  if (!lookup(self, args, found)) return nullptr;
  return PyBool_FromLong(found ? 1 : 0);
}

PyObject* node_impl(PyObject* self, const BoundArgs& args) {
  Borrow use(kg(self)->borrow, Borrow::Mode::Shared);
  if (!use.ok()) return Borrow::raise_refusal(Borrow::Mode::Shared);
  // The records the lookups below read from a disk graph's maps live until it returns.
  const GraphReadGuard reading = begin_graph_read(*kg(self)->value.graph);
  std::optional<NodeIndex> found;
  if (!lookup(self, args, found)) return nullptr;
  const DirGraph& g = *kg(self)->value.graph;
  auto node = found ? fluent::resolve_fluent_node(g, *found) : std::nullopt;
  if (!node) Py_RETURN_NONE;
  return node_dict(g, *node).release();
}

constexpr auto kRetrievalMethodFlags = METH_FASTCALL | METH_KEYWORDS;

PyMethodDef kRetrievalMethods[] = {
    {"len", as_pycfunction(&receiver_entry<&len_impl>), METH_NOARGS,
     "len($self)\n--\n\nReturns the count of nodes in the current selection without materialization.\n\n"
     "If no selection has been applied, returns the total graph node count.\n"
     "Much faster than collect() when you only need the count.\n"
     "Also available via Python's built-in len(): len(graph.select('User'))"},
    {"ids", as_pycfunction(&receiver_entry<&ids_impl>), METH_NOARGS,
     "ids($self)\n--\n\nReturns just the raw ID values from the current selection as a flat list.\n\n"
     "This is the lightest possible output when you only need ID values.\n\n"
     "Returns:\n    List of ID values (int, str, or whatever type the IDs are)"},
    {"indices", as_pycfunction(&receiver_entry<&indices_impl>), METH_NOARGS,
     "indices($self)\n--\n\nReturns the raw node indices in the current selection.\n\n"
     "Much faster than collect() when you only need indices for further processing."},
    {"collect", as_pycfunction(&vector_entry<kCollectSpec, &collect_impl>), kRetrievalMethodFlags,
     "collect($self, limit=None)\n--\n\nMaterialise selected nodes as a flat ``ResultView``."},
    {"to_df", as_pycfunction(&vector_entry<kToDfSpec, &to_df_impl>), kRetrievalMethodFlags,
     "to_df($self, *, include_type=True, include_id=True)\n--\n\nExport the current selection as a pandas DataFrame."},
    {"to_str", as_pycfunction(&vector_entry<kToStrSpec, &to_str_impl>), kRetrievalMethodFlags,
     "to_str($self, limit=50)\n--\n\nFormat the current selection as a human-readable string.\n\n"
     "Each node is printed as a block with type, id, title, and all properties.\n"
     "`limit` caps the number of nodes shown (default 50)."},
    {"show", as_pycfunction(&vector_entry<kShowSpec, &show_impl>), kRetrievalMethodFlags,
     "show($self, columns=None, limit=200)\n--\n\nDisplay selected nodes with specific properties in a compact "
     "format.\n\nA single level (no traversals) gives one node per line: Type(val1, val2). After traverse() it "
     "walks the full chain, the nodes joined by arrows: Type(a) -> Type(b).\n\n"
     "Args:\n    columns: property names to include (default id and title).\n"
     "    limit: the maximum number of output lines (default 200)."},
    {"node", as_pycfunction(&vector_entry<kNodeSpec, &node_impl>), kRetrievalMethodFlags,
     "node($self, node_type, node_id)\n--\n\nLook up a node by type and integer or string ID through the identity "
     "index.\n\nReturns the node as a dict (type, title, id, then its properties), or None."},
    {"exists", as_pycfunction(&vector_entry<kExistsSpec, &exists_impl>), kRetrievalMethodFlags,
     "exists($self, node_type, unique_id)\n--\n\nReturn whether the identity index contains this type and integer "
     "or string ID."},
};

PyType_Slot kRetrievalSlots[] = {
    {Py_sq_length, reinterpret_cast<void*>(&integer_entry<Py_ssize_t, &length_slot>)},
};

MethodBlock kRetrievalBlock{kKnowledgeGraphClass, kRetrievalMethods, {}, kRetrievalSlots};
const BlockRegistrar kRetrievalRegistrar(kRetrievalBlock);

}  // namespace
}  // namespace tessel::py
