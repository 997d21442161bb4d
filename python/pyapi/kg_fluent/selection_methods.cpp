// KnowledgeGraph methods that start, narrow, order and page a fluent
// selection: select, where, where_any, where_orphans, where_connected, sort,
// limit, offset; and explain(), the text of the chain's log.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "bridge/bridge.h"
#include "errors/error_py.h"
#include "graph/fluent/selection_ops.h"
#include "pyapi/kg_fluent/fluent_handle.h"
#include "pyapi/knowledge_graph.h"

namespace tessel::py {
namespace {

using fluent::Selection;

// The sort argument of select, where, where_any and where_orphans: read
// without a direction; none when absent or None.
bool optional_sort(const BoundArgs& args, std::size_t slot, std::optional<fluent::SortSpec>& out) {
  PyObject* o = args.get_unless_none(slot);
  if (o == nullptr) return true;
  auto spec = parse_sort_spec(o, std::nullopt);
  if (!spec) return false;
  out = std::move(*spec);
  return true;
}

const fluent::SortSpec* ptr(const std::optional<fluent::SortSpec>& spec) { return spec ? &*spec : nullptr; }

// Runs one engine operation on a working copy and returns it as a new handle;
// the calling handle keeps its selection whatever happens.
template <class Op>
Ref run_on_copy(PyObject* self, Op&& op) {
  const KgHandle& h = kg(self)->value;
  KgHandle copy = fluent_working_copy(h);
  Selection selection = selection_of(h);
  Result<void> done = op(*h.graph, selection);
  if (!done.ok()) return raise_error(std::move(done).error());
  return wrap_fluent_handle(std::move(copy), std::move(selection));
}

// ---- select ----
constexpr const char* kSelectPos[] = {"node_type", "sort", "limit", "temporal", "include_secondary"};
constexpr ArgSpec kSelectSpec{"KnowledgeGraph", "select", kSelectPos, 0, 1, {}};

PyObject* select_impl(PyObject* self, const BoundArgs& args) {
  Borrow use(kg(self)->borrow, Borrow::Mode::Exclusive);
  if (!use.ok()) return Borrow::raise_refusal(Borrow::Mode::Exclusive);
  std::string node_type;
  std::optional<std::uint64_t> limit;
  std::optional<bool> temporal;
  bool include_secondary = false;
  if (!args.to_string(0, node_type) || !optional_count(args, 2, limit) || !optional_flag(args, 3, temporal)) {
    return nullptr;
  }
  if (args.given(4) && !args.to_bool(4, include_secondary)) return nullptr;
  const KgHandle& h = kg(self)->value;
  const DirGraph& g = *h.graph;
  const std::uint64_t input =
      include_secondary ? fluent::node_indices_of_type(g, node_type).size() : fluent::type_node_count(g, node_type);
  std::optional<fluent::SortSpec> sort;
  if (!optional_sort(args, 1, sort)) return nullptr;
  // No node type of this graph declares a validity interval.
  if (temporal == true) {
    const std::string message = "select('" + node_type + "', temporal=True): '" + node_type +
                                "' has no temporal configuration; call set_temporal('" + node_type +
                                "', valid_from, valid_to) first";
    PyErr_SetString(PyExc_ValueError, message.c_str());
    return nullptr;
  }
  KgHandle copy = fluent_working_copy(h);
  Selection selection = selection_of(h);
  selection.operations.clear();
  Result<void> done = fluent::select_nodes(g, selection, node_type, include_secondary, ptr(sort), limit, nullptr);
  if (!done.ok()) return raise_error(std::move(done).error());
  fluent::record_query_operation(
      selection, fluent::QueryOperation{fluent::last_level_node_count(selection), "SELECT", node_type, input});
  return wrap_fluent_handle(std::move(copy), std::move(selection)).release();
}

// ---- where, where_any ----
constexpr const char* kWherePos[] = {"conditions", "sort", "limit"};
constexpr ArgSpec kWhereSpec{"KnowledgeGraph", "where", kWherePos, 0, 1, {}};
constexpr ArgSpec kWhereAnySpec{"KnowledgeGraph", "where_any", kWherePos, 0, 1, {}};

PyObject* where_impl(PyObject* self, const BoundArgs& args) {
  Borrow use(kg(self)->borrow, Borrow::Mode::Shared);
  if (!use.ok()) return Borrow::raise_refusal(Borrow::Mode::Shared);
  PyObject* conditions = args.get(0);
  if (!PyDict_Check(conditions)) {
    raise_not_instance(conditions, "PyDict");
    args.fail_with_note(0);
    return nullptr;
  }
  std::optional<std::uint64_t> limit;
  if (!optional_count(args, 2, limit)) return nullptr;
  auto map = parse_condition_dict(conditions);
  if (!map) return nullptr;
  std::optional<fluent::SortSpec> sort;
  if (!optional_sort(args, 1, sort)) return nullptr;
  const KgHandle& h = kg(self)->value;
  KgHandle copy = fluent_working_copy(h);
  Selection selection = selection_of(h);
  const std::uint64_t input = fluent::last_level_node_count(selection);
  Result<void> done = fluent::filter_selection(*h.graph, selection, std::move(*map), ptr(sort), limit);
  if (!done.ok()) return raise_error(std::move(done).error());
  fluent::record_query_operation(
      selection, fluent::QueryOperation{fluent::last_level_node_count(selection), "WHERE", std::nullopt, input});
  return wrap_fluent_handle(std::move(copy), std::move(selection)).release();
}

PyObject* where_any_impl(PyObject* self, const BoundArgs& args) {
  Borrow use(kg(self)->borrow, Borrow::Mode::Shared);
  if (!use.ok()) return Borrow::raise_refusal(Borrow::Mode::Shared);
  PyObject* conditions = args.get(0);
  if (!PyList_Check(conditions)) {
    raise_not_instance(conditions, "PyList");
    args.fail_with_note(0);
    return nullptr;
  }
  std::optional<std::uint64_t> limit;
  if (!optional_count(args, 2, limit)) return nullptr;
  auto maps = condition_dict_items(conditions);
  if (!maps) return nullptr;
  if (maps->empty()) return raise_argument("where_any requires at least one condition set");
  std::optional<fluent::SortSpec> sort;
  if (!optional_sort(args, 1, sort)) return nullptr;
  const auto op = [&](const DirGraph& g, Selection& s) {
    return fluent::filter_selection_any(g, s, *maps, ptr(sort), limit);
  };
  return run_on_copy(self, op).release();
}

// ---- where_orphans, where_connected ----
constexpr const char* kOrphansPos[] = {"include_orphans", "sort", "limit"};
constexpr ArgSpec kOrphansSpec{"KnowledgeGraph", "where_orphans", kOrphansPos, 0, 0, {}};

PyObject* where_orphans_impl(PyObject* self, const BoundArgs& args) {
  Borrow use(kg(self)->borrow, Borrow::Mode::Shared);
  if (!use.ok()) return Borrow::raise_refusal(Borrow::Mode::Shared);
  std::optional<bool> include;
  std::optional<std::uint64_t> limit;
  if (!optional_flag(args, 0, include) || !optional_count(args, 2, limit)) return nullptr;
  std::optional<fluent::SortSpec> sort;
  if (!optional_sort(args, 1, sort)) return nullptr;
  const auto op = [&](const DirGraph& g, Selection& s) {
    return fluent::filter_orphans(g, s, include.value_or(true), ptr(sort), limit, nullptr);
  };
  return run_on_copy(self, op).release();
}

constexpr const char* kConnectedPos[] = {"connection_type", "direction"};
constexpr ArgSpec kConnectedSpec{"KnowledgeGraph", "where_connected", kConnectedPos, 0, 1, {}};

PyObject* where_connected_impl(PyObject* self, const BoundArgs& args) {
  Borrow use(kg(self)->borrow, Borrow::Mode::Shared);
  if (!use.ok()) return Borrow::raise_refusal(Borrow::Mode::Shared);
  std::string connection_type;
  std::string word = "any";
  if (!args.to_string(0, connection_type)) return nullptr;
  if (args.get_unless_none(1) != nullptr && !args.to_string(1, word)) return nullptr;
  fluent::ConnectionDirection direction = fluent::ConnectionDirection::Both;
  if (word == "outgoing" || word == "out") {
    direction = fluent::ConnectionDirection::Outgoing;
  } else if (word == "incoming" || word == "in") {
    direction = fluent::ConnectionDirection::Incoming;
  } else if (word != "any" && word != "both") {
    return raise_argument("Invalid direction '" + word + "'. Use 'outgoing', 'incoming', or 'any'");
  }
  const auto op = [&](const DirGraph& g, Selection& s) {
    return fluent::filter_connected(g, s, connection_type, direction, nullptr);
  };
  return run_on_copy(self, op).release();
}

// ---- sort, limit, offset ----
constexpr const char* kSortPos[] = {"sort", "ascending"};
constexpr ArgSpec kSortSpec{"KnowledgeGraph", "sort", kSortPos, 0, 1, {}};

PyObject* sort_impl(PyObject* self, const BoundArgs& args) {
  Borrow use(kg(self)->borrow, Borrow::Mode::Shared);
  if (!use.ok()) return Borrow::raise_refusal(Borrow::Mode::Shared);
  std::optional<bool> ascending;
  if (!optional_flag(args, 1, ascending)) return nullptr;
  auto spec = parse_sort_spec(args.get(0), ascending);
  if (!spec) return nullptr;
  const auto op = [&](const DirGraph& g, Selection& s) { return fluent::sort_selection(g, s, *spec); };
  return run_on_copy(self, op).release();
}

constexpr const char* kLimitPos[] = {"max_per_group"};
constexpr ArgSpec kLimitSpec{"KnowledgeGraph", "limit", kLimitPos, 0, 1, {}};
constexpr const char* kOffsetPos[] = {"n"};
constexpr ArgSpec kOffsetSpec{"KnowledgeGraph", "offset", kOffsetPos, 0, 1, {}};

PyObject* limit_impl(PyObject* self, const BoundArgs& args) {
  Borrow use(kg(self)->borrow, Borrow::Mode::Shared);
  if (!use.ok()) return Borrow::raise_refusal(Borrow::Mode::Shared);
  std::uint64_t n = 0;
  if (!args.to_u64(0, n)) return nullptr;
  const auto op = [&](const DirGraph& g, Selection& s) { return fluent::limit_selection(g, s, n); };
  return run_on_copy(self, op).release();
}

PyObject* offset_impl(PyObject* self, const BoundArgs& args) {
  Borrow use(kg(self)->borrow, Borrow::Mode::Shared);
  if (!use.ok()) return Borrow::raise_refusal(Borrow::Mode::Shared);
  std::uint64_t n = 0;
  if (!args.to_u64(0, n)) return nullptr;
  const auto op = [&](const DirGraph& g, Selection& s) { return fluent::offset_selection(g, s, n); };
  return run_on_copy(self, op).release();
}

PyObject* explain_impl(PyObject* self) {
  Borrow use(kg(self)->borrow, Borrow::Mode::Shared);
  if (!use.ok()) return Borrow::raise_refusal(Borrow::Mode::Shared);
  return new_str(fluent::explain_text(selection_of(kg(self)->value))).release();
}

constexpr auto kSelectionMethodFlags = METH_FASTCALL | METH_KEYWORDS;

PyMethodDef kSelectionMethods[] = {
    {"select", as_pycfunction(&vector_entry<kSelectSpec, &select_impl>), kSelectionMethodFlags,
     "select($self, node_type, sort=None, limit=None, temporal=None, include_secondary=False)\n--\n\n"
     "Select all nodes of a given type."},
    {"where", as_pycfunction(&vector_entry<kWhereSpec, &where_impl>), kSelectionMethodFlags,
     "where($self, conditions, sort=None, limit=None)\n--\n\nFilter the current selection by property conditions."},
    {"where_any", as_pycfunction(&vector_entry<kWhereAnySpec, &where_any_impl>), kSelectionMethodFlags,
     "where_any($self, conditions, sort=None, limit=None)\n--\n\n"
     "Filter nodes matching ANY of the given condition sets (OR logic).\n\n"
     "Each item in the list is a condition dict (same format as where()).\n"
     "A node is kept if it matches at least one condition set."},
    {"where_orphans", as_pycfunction(&vector_entry<kOrphansSpec, &where_orphans_impl>), kSelectionMethodFlags,
     "where_orphans($self, include_orphans=None, sort=None, limit=None)\n--\n\n"
     "Filter nodes based on whether they have connections."},
    {"where_connected", as_pycfunction(&vector_entry<kConnectedSpec, &where_connected_impl>), kSelectionMethodFlags,
     "where_connected($self, connection_type, direction=None)\n--\n\n"
     "Filter current selection to nodes that have at least one connection\n"
     "of the given type. Equivalent to Cypher's WHERE EXISTS {(n)-[:TYPE]->()}."},
    {"sort", as_pycfunction(&vector_entry<kSortSpec, &sort_impl>), kSelectionMethodFlags,
     "sort($self, sort, ascending=None)\n--\n\nSort the current selection."},
    {"limit", as_pycfunction(&vector_entry<kLimitSpec, &limit_impl>), kSelectionMethodFlags,
     "limit($self, max_per_group)\n--\n\nLimit the number of nodes per parent group."},
    {"offset", as_pycfunction(&vector_entry<kOffsetSpec, &offset_impl>), kSelectionMethodFlags,
     "offset($self, n)\n--\n\nSkip the first N nodes per group (for pagination).\n\n"
     "Use with sort() + limit() for paged results:\n\n    graph.sort('name').offset(20).limit(10)"},
    {"explain", as_pycfunction(&receiver_entry<&explain_impl>), METH_NOARGS,
     "explain($self)\n--\n\nReturns a string representation of the fluent chain's execution plan.\n\nThe "
     "operations since the last select(), each with its node count."},
};

MethodBlock kSelectionBlock{kKnowledgeGraphClass, kSelectionMethods, {}, {}};
const BlockRegistrar kSelectionRegistrar(kSelectionBlock);

}  // namespace
}  // namespace tessel::py
