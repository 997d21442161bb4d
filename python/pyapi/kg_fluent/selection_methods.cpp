// KnowledgeGraph methods that start, narrow, order and page a fluent
// selection: select, where, where_any, where_orphans, where_connected, sort,
// limit, offset; and explain(), the text of the chain's log. Also the dates:
// date() sets the date a handle's reads see, valid_at and valid_during keep
// the nodes valid at a day or over a range, and set_valid_time_default /
// get_valid_time_default move the graph's default for undated reads.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "bridge/bridge.h"
#include "datatypes/date.h"
#include "datatypes/debug_quoted.h"
#include "datatypes/py_in.h"
#include "errors/error_py.h"
#include "graph/dir_graph/graph_reads.h"
#include "graph/features/temporal/validity_persistence.h"
#include "graph/features/temporal/validity_queries.h"
#include "graph/fluent/selection_ops.h"
#include "graph/fluent/valid_time_filters.h"
#include "pyapi/durable_state.h"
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
  // A false return leaves the exception raised by the parse in place; the callers then return
  // nullptr at once, without setting one of their own.
  if (!spec) return false;
  out = std::move(*spec);
  return true;
}

// The engine calls take an optional sort as a nullable pointer. The pointer looks into the
// caller's optional, so that optional has to outlive the call it is passed to.
const fluent::SortSpec* ptr(const std::optional<fluent::SortSpec>& spec) { return spec ? &*spec : nullptr; }

// Runs one engine operation on a working copy and returns it as a new handle;
// the calling handle keeps its selection whatever happens.
template <class Op>
Ref run_on_copy(PyObject* self, Op&& op) {
  // The reference is into the calling object, so the caller must hold its borrow until this
  // returns. What the operation changes is the local `selection`, while the graph is passed to it
  // as const by the lambdas below.
  const KgHandle& h = kg(self)->value;
  KgHandle copy = fluent_working_copy(h);
  Selection selection = selection_of(h);
  Result<void> done = op(*h.graph, selection);
  // A failed operation may have left the local selection half changed. Returning here drops it
  // together with the handle copy, and the empty Ref becomes nullptr when the caller releases it.
  if (!done.ok()) return raise_error(std::move(done).error());
  return wrap_fluent_handle(std::move(copy), std::move(selection));
}

// ---- select ----
constexpr const char* kSelectPos[] = {"node_type", "sort", "limit", "temporal", "include_secondary"};
// The position of a name in the array is the slot number the implementation reads, so reordering
// the names means changing the `args` calls too. The last count before the braces is the number of
// required arguments: here 1, node_type.
constexpr ArgSpec kSelectSpec{"KnowledgeGraph", "select", kSelectPos, 0, 1, {}};

// Counts the nodes of the type, works out a date filter, lets select_nodes fill a copy of the
// selection and logs the step. The order of the argument checks decides which error a call with
// several bad arguments reports: limit and temporal come before sort.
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
  // An absent argument leaves the flag false. temporal differs: it is kept as an optional because
  // unset has a meaning of its own further down.
  if (args.given(4) && !args.to_bool(4, include_secondary)) return nullptr;
  const KgHandle& h = kg(self)->value;
  const DirGraph& g = *h.graph;
  // The number of candidates before dates and limit are applied. It has to be counted the same way
  // as the selection is made, so nodes that carry the type as a secondary one are included just
  // when include_secondary asks for them.
  const std::uint64_t input =
      include_secondary ? fluent::node_indices_of_type(g, node_type).size() : fluent::type_node_count(g, node_type);
  std::optional<fluent::SortSpec> sort;
  if (!optional_sort(args, 1, sort)) return nullptr;
  // temporal has three states. True demands a validity declaration and raises ValueError without
  // one; False skips the date filter; unset goes on to the date context without demanding a
  // declaration. An empty optional equals neither true nor false, so unset fails this test and
  // passes the `!= false` test below.
  if (temporal == true && !temporal::has_validity_declaration(g, node_type)) {
    const std::string message = "select('" + node_type + "', temporal=True): '" + node_type +
                                "' has no temporal configuration; call set_temporal('" + node_type +
                                "', valid_from, valid_to) first";
    PyErr_SetString(PyExc_ValueError, message.c_str());
    return nullptr;
  }
  // With temporal=False this stays as default-built and is still handed to select_nodes, so the
  // call below has one form for all three states.
  fluent::FluentFilter dates;
  if (temporal != false) {
    auto context = fluent::select_date_context(g, h.dates, node_type, "select()");
    // A refused context is raised as an argument error before any copy of the handle or selection
    // is made.
    if (!context.ok()) return raise_argument(context.message());
    dates = std::move(*context);
  }
  KgHandle copy = fluent_working_copy(h);
  Selection selection = selection_of(h);
  // select starts a new log: the steps copied from the calling handle are dropped, so explain() on
  // the result begins with the SELECT step recorded below.
  selection.operations.clear();
  Result<void> done = fluent::select_nodes(g, selection, node_type, include_secondary, ptr(sort), limit, &dates);
  if (!done.ok()) return raise_error(std::move(done).error());
  // Recorded after select_nodes, because the first count is read from the finished selection. For
  // a type with 500 nodes and a selection that ends up with 10, the step holds 10 as its count and
  // 500 as its input.
  fluent::record_selection_step(
      selection, fluent::SelectionStep{fluent::last_level_node_count(selection), "SELECT", node_type, input});
  return wrap_fluent_handle(std::move(copy), std::move(selection)).release();
}

// ---- where, where_any ----
constexpr const char* kWherePos[] = {"conditions", "sort", "limit"};
// where and where_any share the array of names, so a change to it alters both signatures. What
// differs is the type of conditions: a dict for where, a list of dicts for where_any.
constexpr ArgSpec kWhereSpec{"KnowledgeGraph", "where", kWherePos, 0, 1, {}};
constexpr ArgSpec kWhereAnySpec{"KnowledgeGraph", "where_any", kWherePos, 0, 1, {}};

// Does not go through run_on_copy: filtered_selection_copy reads the handle's selection by const
// reference and returns the narrowed one, so the full selection is not copied here first. The
// WHERE step is logged here as well.
PyObject* where_impl(PyObject* self, const BoundArgs& args) {
  // Declared before the read guard and therefore destroyed after it, so the graph read ends while
  // the handle is still borrowed. The other methods that hold both keep the same order.
  Borrow use(kg(self)->borrow, Borrow::Mode::Shared);
  if (!use.ok()) return Borrow::raise_refusal(Borrow::Mode::Shared);
  // The records the lookups below read from a disk graph's maps live until it returns.
  const GraphReadGuard reading = begin_graph_read(*kg(self)->value.graph);
  PyObject* conditions = args.get(0);
  // Dict subclasses pass this check. The note names the argument on the exception that is already
  // pending, so raise_not_instance has to come first.
  if (!PyDict_Check(conditions)) {
    raise_not_instance(conditions, "dict");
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
  // A reference, not a copy: it stays valid because the borrow is held until return. The input
  // count is taken from it, since the new selection holds just the nodes that passed.
  const Selection& source = selection_of(h);
  const std::uint64_t input = fluent::last_level_node_count(source);
  Result<Selection> done = fluent::filtered_selection_copy(*h.graph, source, std::move(*map), ptr(sort), limit);
  if (!done.ok()) return raise_error(std::move(done).error());
  // From here the selection belongs to this call, so the step can be added without showing up in
  // the log of the calling handle.
  Selection selection = std::move(done).value();
  fluent::record_selection_step(
      selection, fluent::SelectionStep{fluent::last_level_node_count(selection), "WHERE", std::nullopt, input});
  return wrap_fluent_handle(std::move(copy), std::move(selection)).release();
}

// Keeps nodes that match at least one condition set by running filter_selection_any on a copy. All
// the arguments are converted before the copy is made, so a bad one costs no copying.
PyObject* where_any_impl(PyObject* self, const BoundArgs& args) {
  Borrow use(kg(self)->borrow, Borrow::Mode::Shared);
  if (!use.ok()) return Borrow::raise_refusal(Borrow::Mode::Shared);
  // The records the lookups below read from a disk graph's maps live until it returns.
  const GraphReadGuard reading = begin_graph_read(*kg(self)->value.graph);
  PyObject* conditions = args.get(0);
  if (!PyList_Check(conditions)) {
    raise_not_instance(conditions, "list");
    args.fail_with_note(0);
    return nullptr;
  }
  std::optional<std::uint64_t> limit;
  if (!optional_count(args, 2, limit)) return nullptr;
  auto maps = condition_dict_items(conditions);
  if (!maps) return nullptr;
  // With no condition set there is nothing a node could match, so an empty list is refused instead
  // of giving an empty selection.
  if (maps->empty()) return raise_argument("where_any requires at least one condition set");
  std::optional<fluent::SortSpec> sort;
  if (!optional_sort(args, 1, sort)) return nullptr;
  // Captures by reference are fine here because run_on_copy calls the operation before it returns,
  // while maps, sort and limit are still in scope.
  const auto op = [&](const DirGraph& g, Selection& s) {
    return fluent::filter_selection_any(g, s, *maps, ptr(sort), limit);
  };
  return run_on_copy(self, op).release();
}

// ---- where_orphans, where_connected ----
constexpr const char* kOrphansPos[] = {"include_orphans", "sort", "limit"};
constexpr ArgSpec kOrphansSpec{"KnowledgeGraph", "where_orphans", kOrphansPos, 0, 0, {}};

// Filters by whether a node has connections, as seen at the handle's dates. All three arguments
// are optional, and the date context is settled before the selection is copied.
PyObject* where_orphans_impl(PyObject* self, const BoundArgs& args) {
  Borrow use(kg(self)->borrow, Borrow::Mode::Shared);
  if (!use.ok()) return Borrow::raise_refusal(Borrow::Mode::Shared);
  // The records the lookups below read from a disk graph's maps live until it returns.
  const GraphReadGuard reading = begin_graph_read(*kg(self)->value.graph);
  std::optional<bool> include;
  std::optional<std::uint64_t> limit;
  if (!optional_flag(args, 0, include) || !optional_count(args, 2, limit)) return nullptr;
  std::optional<fluent::SortSpec> sort;
  if (!optional_sort(args, 1, sort)) return nullptr;
  // The empty list means no connection type is named; where_connected passes its one type in this
  // place. The last argument is the method name to be used for messages.
  auto dates = fluent::active_date_context(*kg(self)->value.graph, kg(self)->value.dates, {}, "where_orphans()");
  if (!dates.ok()) return raise_argument(dates.message());
  const auto op = [&](const DirGraph& g, Selection& s) {
    // An absent include_orphans counts as true, so where_orphans() and
    // where_orphans(include_orphans=True) give the same result.
    return fluent::filter_orphans(g, s, include.value_or(true), ptr(sort), limit, &*dates);
  };
  return run_on_copy(self, op).release();
}

constexpr const char* kConnectedPos[] = {"connection_type", "direction"};
constexpr ArgSpec kConnectedSpec{"KnowledgeGraph", "where_connected", kConnectedPos, 0, 1, {}};

// Turns the direction word into the engine's enum, settles the dates for the one connection type
// and filters a copy of the selection.
PyObject* where_connected_impl(PyObject* self, const BoundArgs& args) {
  Borrow use(kg(self)->borrow, Borrow::Mode::Shared);
  if (!use.ok()) return Borrow::raise_refusal(Borrow::Mode::Shared);
  // The records the lookups below read from a disk graph's maps live until it returns.
  const GraphReadGuard reading = begin_graph_read(*kg(self)->value.graph);
  std::string connection_type;
  std::string word = "any";
  if (!args.to_string(0, connection_type)) return nullptr;
  // None is filtered out first, so both an absent direction and an explicit None leave the word at
  // "any".
  if (args.get_unless_none(1) != nullptr && !args.to_string(1, word)) return nullptr;
  fluent::ConnectionDirection direction = fluent::ConnectionDirection::Both;
  // The words are compared exactly, with case: "in" gives Incoming, while "IN" falls through to
  // the error. "any" and "both" need no branch of their own because direction already starts as
  // Both.
  if (word == "outgoing" || word == "out") {
    direction = fluent::ConnectionDirection::Outgoing;
  } else if (word == "incoming" || word == "in") {
    direction = fluent::ConnectionDirection::Incoming;
  } else if (word != "any" && word != "both") {
    return raise_argument("Invalid direction '" + word + "'. Use 'outgoing', 'incoming', or 'any'");
  }
  auto dates = fluent::active_date_context(*kg(self)->value.graph, kg(self)->value.dates, {connection_type},
                                           "where_connected()");
  if (!dates.ok()) return raise_argument(dates.message());
  const auto op = [&](const DirGraph& g, Selection& s) {
    return fluent::filter_connected(g, s, connection_type, direction, &*dates);
  };
  return run_on_copy(self, op).release();
}

// ---- sort, limit, offset ----
constexpr const char* kSortPos[] = {"sort", "ascending"};
constexpr ArgSpec kSortSpec{"KnowledgeGraph", "sort", kSortPos, 0, 1, {}};

// Sorts a copy of the selection. The direction is read before the sort argument because parsing
// the latter needs it.
PyObject* sort_impl(PyObject* self, const BoundArgs& args) {
  Borrow use(kg(self)->borrow, Borrow::Mode::Shared);
  if (!use.ok()) return Borrow::raise_refusal(Borrow::Mode::Shared);
  // The records the lookups below read from a disk graph's maps live until it returns.
  const GraphReadGuard reading = begin_graph_read(*kg(self)->value.graph);
  std::optional<bool> ascending;
  if (!optional_flag(args, 1, ascending)) return nullptr;
  // The one place in these methods where a separate direction reaches the parser; optional_sort
  // passes none. When ascending is absent the optional stays empty, which leaves the direction to
  // the sort argument and the parser.
  auto spec = parse_sort_spec(args.get(0), ascending);
  if (!spec) return nullptr;
  const auto op = [&](const DirGraph& g, Selection& s) { return fluent::sort_selection(g, s, *spec); };
  return run_on_copy(self, op).release();
}

constexpr const char* kLimitPos[] = {"max_per_group"};
constexpr ArgSpec kLimitSpec{"KnowledgeGraph", "limit", kLimitPos, 0, 1, {}};
constexpr const char* kOffsetPos[] = {"n"};
constexpr ArgSpec kOffsetSpec{"KnowledgeGraph", "offset", kOffsetPos, 0, 1, {}};

// Caps the groups of a copy of the selection at n nodes. The number is required and is handed to
// limit_selection unchanged, 0 included.
PyObject* limit_impl(PyObject* self, const BoundArgs& args) {
  Borrow use(kg(self)->borrow, Borrow::Mode::Shared);
  if (!use.ok()) return Borrow::raise_refusal(Borrow::Mode::Shared);
  // The records the lookups below read from a disk graph's maps live until it returns.
  const GraphReadGuard reading = begin_graph_read(*kg(self)->value.graph);
  std::uint64_t n = 0;
  if (!args.to_u64(0, n)) return nullptr;
  const auto op = [&](const DirGraph& g, Selection& s) { return fluent::limit_selection(g, s, n); };
  return run_on_copy(self, op).release();
}

// Same shape as limit_impl, with nodes skipped instead of kept. The order in a chain matters,
// since each call works on the selection the previous one returned: offset(20).limit(10) keeps
// nodes 21 to 30 of a group, while limit(10).offset(20) skips past the 10 that were left and keeps
// none.
PyObject* offset_impl(PyObject* self, const BoundArgs& args) {
  Borrow use(kg(self)->borrow, Borrow::Mode::Shared);
  if (!use.ok()) return Borrow::raise_refusal(Borrow::Mode::Shared);
  // The records the lookups below read from a disk graph's maps live until it returns.
  const GraphReadGuard reading = begin_graph_read(*kg(self)->value.graph);
  std::uint64_t n = 0;
  if (!args.to_u64(0, n)) return nullptr;
  const auto op = [&](const DirGraph& g, Selection& s) { return fluent::offset_selection(g, s, n); };
  return run_on_copy(self, op).release();
}

// Takes no BoundArgs because it is registered with METH_NOARGS. It reads the selection in place
// and returns a str, so no handle or selection is copied.
PyObject* explain_impl(PyObject* self) {
  Borrow use(kg(self)->borrow, Borrow::Mode::Shared);
  if (!use.ok()) return Borrow::raise_refusal(Borrow::Mode::Shared);
  // The records the lookups below read from a disk graph's maps live until it returns.
  const GraphReadGuard reading = begin_graph_read(*kg(self)->value.graph);
  return new_str(fluent::explain_text(selection_of(kg(self)->value))).release();
}

// These flags tell CPython to call the entry with an argument array plus a tuple of keyword names,
// the form vector_entry is used for here. An entry with another signature must not use them.
constexpr auto kSelectionMethodFlags = METH_FASTCALL | METH_KEYWORDS;

// CPython reads the docstring's first part, up to the "--" and the blank line, as the signature
// that inspect and help() show. It is plain text, so names and defaults have to be kept in step by
// hand with the name arrays and the implementations above.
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

// Defined before its registrar on purpose: static objects in one source file are initialised in
// order of definition, and the registrar's constructor is given this block.
MethodBlock kSelectionBlock{kKnowledgeGraphClass, kSelectionMethods, {}, {}};
const BlockRegistrar kSelectionRegistrar(kSelectionBlock);

}  // namespace
// ---- dates: date, valid_at, valid_during, the valid-time default ----

std::optional<DateArgument> read_date_argument(PyObject* o, const char* name) {
  // Reads a date, a datetime or a date string. None means that a Python exception is set, so
  // callers return nullptr without raising anything themselves. `name` is the argument name used
  // in the messages.
  PyObject* datetime_class = datetime_datetime_class();
  PyObject* date_class = datetime_date_class();
  if (datetime_class == nullptr || date_class == nullptr) return std::nullopt;
  // PyObject_IsInstance returns -1 with an exception set when the check itself fails, so negative
  // results are handled before the value is used as a yes or no.
  const int is_datetime = PyObject_IsInstance(o, datetime_class);
  if (is_datetime < 0) return std::nullopt;
  // datetime.datetime is a subclass of datetime.date, so a datetime counts as a date here and the
  // second check can be skipped for it.
  const int is_date = is_datetime != 0 ? 1 : PyObject_IsInstance(o, date_class);
  if (is_date < 0) return std::nullopt;
  if (is_date != 0) {
    auto value = py_to_value_fresh(o);
    if (!value) return std::nullopt;
    // The time of day is dropped: a datetime of 3 May 2024, 17:30 becomes 3 May 2024. Neither date
    // objects nor datetimes set a precision, which keeps its default; only the string branch reads
    // one.
    if (const auto* ts = std::get_if<Timestamp>(&value->data())) return DateArgument{ts->date};
    if (const auto* d = std::get_if<Date>(&value->data())) return DateArgument{*d};
    PyErr_SetString(PyExc_TypeError, fmt::format("{} could not be read as a date", name).c_str());
    return std::nullopt;
  }
  if (PyUnicode_Check(o)) {
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(o, &size);
    if (text == nullptr) return std::nullopt;
    // The result holds either a reading or an error text. The precision is kept with the date so
    // that callers reading an end date can stretch a partial one to the end of its period.
    auto read = cypher::exec::parse_date_key(std::string_view(text, static_cast<std::size_t>(size)));
    if (const auto* reading = std::get_if<cypher::exec::DateReading>(&read))
      return DateArgument{reading->date, reading->precision};
    // The variant does not hold a reading at this point, so std::get takes the error text, which
    // is prefixed with the argument name.
    raise_argument(fmt::format("{}: {}", name, std::get<std::string>(read)));
    return std::nullopt;
  }
  PyErr_SetString(
      PyExc_TypeError,
      fmt::format("{} must be a date string, a datetime.date or a datetime.datetime, not {}", name, type_name_of(o))
          .c_str());
  return std::nullopt;
}

namespace {

// The comparison is exact, so "All" does not match "all". It returns false both for objects that
// are no str and for text that cannot be encoded as UTF-8.
bool is_exact_text(PyObject* o, std::string_view word) {
  if (!PyUnicode_Check(o)) return false;
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(o, &size);
  if (text == nullptr) {
    // The encoding error is cleared because this function merely answers a question. The caller
    // goes on to read_date_argument, which meets the same failure and reports it.
    PyErr_Clear();
    return false;
  }
  return std::string_view(text, static_cast<std::size_t>(size)) == word;
}

// ---- date ----
constexpr const char* kDatePos[] = {"date_str", "end_str"};
constexpr ArgSpec kDateSpec{"KnowledgeGraph", "date", kDatePos, 0, 0, {}};

// Returns a handle that differs in its dates; no selection step is logged. Without arguments the
// context stays as default-built, and this is how a date set earlier in the chain is reset.
PyObject* date_impl(PyObject* self, const BoundArgs& args) {
  Borrow use(kg(self)->borrow, Borrow::Mode::Shared);
  if (!use.ok()) return Borrow::raise_refusal(Borrow::Mode::Shared);
  // The records the lookups below read from a disk graph's maps live until it returns.
  const GraphReadGuard reading = begin_graph_read(*kg(self)->value.graph);
  PyObject* start = args.get_unless_none(0);
  PyObject* end = args.get_unless_none(1);
  using Kind = fluent::DateContext::Kind;
  fluent::DateContext context;
  // An end alone gives no range, so it is refused before either date is read.
  if (start == nullptr && end != nullptr) return raise_argument("date() end_str requires a start date_str");
  if (start != nullptr && is_exact_text(start, "all")) {
    context.kind = Kind::All;
  } else if (start != nullptr) {
    auto first = read_date_argument(start, "date_str");
    if (!first) return nullptr;
    // One date means a single day. The kind is raised to During below once an end date has been
    // read as well.
    context.kind = Kind::At;
    context.start = first->date;
    if (end != nullptr) {
      auto last = read_date_argument(end, "end_str");
      if (!last) return nullptr;
      context.kind = Kind::During;
      // The start uses the day as read, and the end is widened to the last day of its period.
      // date("2024-01", "2024-03") thus runs from 1 January 2024 to 31 March 2024.
      context.end = fluent::period_end(last->date, last->precision);
    }
  }
  KgHandle copy = fluent_working_copy(kg(self)->value);
  // Set on the copy, so the handle that date() was called on goes on reading at its own dates.
  copy.dates = context;
  return wrap_fluent_handle(std::move(copy)).release();
}

// ---- valid_at, valid_during ----
// Thins the last level of a copy of the handle's selection by the filter and
// logs `name`.
PyObject* apply_valid_filter(const KgHandle& h, fluent::Selection selection, MessageOr<fluent::FluentFilter> filter,
                             const char* name) {
  // Both callers pass the filter on unchecked, so a message from either builder becomes a
  // ValueError in this one place.
  if (!filter.ok()) {
    PyErr_SetString(PyExc_ValueError, filter.message().c_str());
    return nullptr;
  }
  KgHandle copy = fluent_working_copy(h);
  // Must be counted before the next call, which thins this same selection in place.
  const std::uint64_t input = fluent::last_level_node_count(selection);
  // The optional carries a refusal text: empty means the selection has been thinned, a value means
  // the filter could not be applied. After a refusal the local copies are dropped and the handle
  // is unchanged.
  if (auto refusal = fluent::node_valid_in_context(&*filter, *h.graph, selection)) {
    PyErr_SetString(PyExc_ValueError, refusal->c_str());
    return nullptr;
  }
  fluent::record_selection_step(
      selection, fluent::SelectionStep{fluent::last_level_node_count(selection), name, std::nullopt, input});
  return wrap_fluent_handle(std::move(copy), std::move(selection)).release();
}

constexpr const char* kValidAtPos[] = {"date", "date_from_field", "date_to_field"};
constexpr ArgSpec kValidAtSpec{"KnowledgeGraph", "valid_at", kValidAtPos, 0, 0, {}};

// Keeps the nodes valid on one day. This method just gathers the candidates for that day, an
// explicit date and the handle's dates, and fluent_valid_at builds the filter from them.
PyObject* valid_at_impl(PyObject* self, const BoundArgs& args) {
  Borrow use(kg(self)->borrow, Borrow::Mode::Exclusive);
  if (!use.ok()) return Borrow::raise_refusal(Borrow::Mode::Exclusive);
  std::optional<std::string> from_field, to_field;
  if (!optional_text(args, 1, from_field) || !optional_text(args, 2, to_field)) return nullptr;
  const KgHandle& h = kg(self)->value;
  std::optional<Date> explicit_date;
  if (PyObject* date = args.get_unless_none(0)) {
    auto day = read_date_argument(date, "date");
    if (!day) return nullptr;
    // The precision is dropped here, so a partial date stands for its first day: "2024-03" means 1
    // March 2024. valid_during treats its end date differently.
    explicit_date = day->date;
  }
  fluent::Selection selection = selection_of(h);
  auto filter = fluent::fluent_valid_at(*h.graph, selection, explicit_date, h.dates, from_field, to_field);
  // The filter is built from the selection before the selection is moved away, so these two
  // statements cannot be merged or swapped.
  return apply_valid_filter(h, std::move(selection), std::move(filter), "VALID_AT");
}

constexpr const char* kValidDuringPos[] = {"start_date", "end_date", "date_from_field", "date_to_field"};
constexpr ArgSpec kValidDuringSpec{"KnowledgeGraph", "valid_during", kValidDuringPos, 0, 2, {}};

// Works from its two required dates alone; unlike valid_at it does not pass the handle's own dates
// to the filter.
PyObject* valid_during_impl(PyObject* self, const BoundArgs& args) {
  Borrow use(kg(self)->borrow, Borrow::Mode::Exclusive);
  if (!use.ok()) return Borrow::raise_refusal(Borrow::Mode::Exclusive);
  std::optional<std::string> from_field, to_field;
  if (!optional_text(args, 2, from_field) || !optional_text(args, 3, to_field)) return nullptr;
  auto first = read_date_argument(args.get(0), "start_date");
  if (!first) return nullptr;
  auto last = read_date_argument(args.get(1), "end_date");
  if (!last) return nullptr;
  const KgHandle& h = kg(self)->value;
  // The start stays at the first day and the end is widened by its precision: "2024-01" to
  // "2024-02" covers 1 January to 29 February 2024. Full dates at both ends are used as they
  // stand.
  const auto range = fluent::FluentValidTime::during(first->date, fluent::period_end(last->date, last->precision));
  fluent::Selection selection = selection_of(h);
  auto filter = fluent::fluent_valid_filter(*h.graph, selection, "valid_during", range, from_field, to_field);
  return apply_valid_filter(h, std::move(selection), std::move(filter), "VALID_DURING");
}

// ---- set_valid_time_default, get_valid_time_default ----
// The text in double quotes, quotes, backslashes and control characters

// "ClassName: message" of the pending exception, which is cleared.
std::string pending_exception_summary() {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* trace = nullptr;
  // Fetching clears the pending exception and hands over three references, any of which may be
  // null. The Refs below own them, so they are released on every way out.
  PyErr_Fetch(&type, &value, &trace);
  const Ref owned_type = Ref::steal(type), owned_value = Ref::steal(value), owned_trace = Ref::steal(trace);
  std::string out = value != nullptr ? type_name_of(value) : "Exception";
  if (value != nullptr) {
    // Turning the exception into text can fail in its own right. In that case the summary is just
    // the class name.
    if (const Ref text = Ref::steal(PyObject_Str(value))) {
      Py_ssize_t size = 0;
      if (const char* utf8 = PyUnicode_AsUTF8AndSize(text.get(), &size))
        out += ": " + std::string(utf8, static_cast<std::size_t>(size));
    }
  }
  // Clears what PyObject_Str or the UTF-8 conversion may have raised, so the caller can set its
  // own exception on a clean state.
  PyErr_Clear();
  return out;
}

constexpr const char* kSetDefaultPos[] = {"value", "persist"};
constexpr ArgSpec kSetDefaultSpec{"KnowledgeGraph", "set_valid_time_default", kSetDefaultPos, 0, 1, {}};

// Changes the graph of the calling handle and returns None, unlike the chain methods, which return
// a new handle. The value is first reduced to one text, "today", "all" or a date, and then
// applied; persist decides whether the stored setting changes too.
PyObject* set_valid_time_default_impl(PyObject* self, const BoundArgs& args) {
  Borrow use(kg(self)->borrow, Borrow::Mode::Exclusive);
  if (!use.ok()) return Borrow::raise_refusal(Borrow::Mode::Exclusive);
  bool persist = false;
  if (args.given(1) && !args.to_bool(1, persist)) return nullptr;
  PyObject* value = args.get(0);
  std::string wanted;  // "today", "all" or a date text
  if (PyUnicode_Check(value)) {
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(value, &size);
    if (text == nullptr) return nullptr;
    auto parsed = temporal::parse_valid_time_default(std::string_view(text, static_cast<std::size_t>(size)));
    // A text that parses as a date is left for read_date_argument, so date strings and date
    // objects take the same path and end in the same format.
    if (parsed.ok() && parsed->kind != temporal::ValidTimeDefault::Kind::Date)
      wanted = parsed->kind == temporal::ValidTimeDefault::Kind::All ? "all" : "today";
  }
  if (wanted.empty()) {
    auto day = read_date_argument(value, "value");
    if (!day) {
      // Objects that are no str keep the exception read_date_argument raised. For a str, that
      // exception is folded into a message that also lists the accepted words.
      if (!PyUnicode_Check(value)) return nullptr;
      // Taken before the text is read again, since this call also clears the pending exception and
      // the C API should not be called with one set.
      const std::string reason = pending_exception_summary();
      Py_ssize_t size = 0;
      const char* text = PyUnicode_AsUTF8AndSize(value, &size);
      if (text == nullptr) return nullptr;
      return raise_argument(fmt::format("valid-time default {} is not 'today', 'all' or a date ({})",
                                        debug_quoted(std::string_view(text, static_cast<std::size_t>(size))), reason));
    }
    // Rewritten from the parsed day instead of the caller's text, so a datetime loses its time and
    // a partial date becomes its first day.
    wanted = format_date_text(day->date);
  }
  KgHandle& h = kg(self)->value;
  // The write-ahead log is involved just when the setting is to be kept and the graph is durable.
  // Write permission is checked before the graph is touched.
  const bool logged = persist && h.durable != nullptr;
  if (logged && !check_write_allowed(h)) return nullptr;
  DirGraph& g = dir_graph_make_mut(h.graph);
  // The defaults as they were before the change. Both restore calls below depend on this being
  // read before apply_stored_default_text runs.
  const temporal::ValidTimeDefaults kept = temporal::valid_time_defaults(g);
  if (!temporal::apply_stored_default_text(g, wanted)) return raise_argument("unreadable valid-time default " + wanted);
  if (!persist) {
    // Applying the text also changed the stored setting, so that part is put back. Undated reads
    // use the new value from now on, while a save still writes the old one.
    temporal::restore_stored_valid_time_default(g, kept);
  } else if (logged) {
    // The change has to be journalled before it is published. If publishing fails, all the
    // defaults are put back, so the graph does not keep a setting its log lacks.
    temporal::journal_stored_default(g);
    if (!publish_write_to_wal(h)) {
      temporal::restore_valid_time_defaults(g, kept);
      return nullptr;
    }
  }
  Py_RETURN_NONE;
}

constexpr ArgSpec kGetDefaultSpec{"KnowledgeGraph", "get_valid_time_default", {}, 0, 0, {}};

// Reports the default in effect, not the stored one: after set_valid_time_default('all') without
// persist it returns 'all'. The unnamed BoundArgs is there because vector_entry expects that
// signature.
PyObject* get_valid_time_default_impl(PyObject* self, const BoundArgs&) {
  Borrow use(kg(self)->borrow, Borrow::Mode::Shared);
  if (!use.ok()) return Borrow::raise_refusal(Borrow::Mode::Shared);
  // The records the lookups below read from a disk graph's maps live until it returns.
  const GraphReadGuard reading = begin_graph_read(*kg(self)->value.graph);
  return new_str(temporal::effective_default_text(*kg(self)->value.graph)).release();
}

// The date methods form a block of their own; the class named in the block below is the same one
// the selection methods are added to.
PyMethodDef kDateMethods[] = {
    {"date", as_pycfunction(&vector_entry<kDateSpec, &date_impl>), METH_FASTCALL | METH_KEYWORDS,
     "date($self, date_str=None, end_str=None)\n--\n\n"
     "A new handle whose reads see the graph as of a date: one day (a partial date names its first day), a range "
     "from date_str to the end of the period end_str names, 'all' for every version, or with no argument reset to "
     "today (the graph's valid-time default)."},
    {"valid_at", as_pycfunction(&vector_entry<kValidAtSpec, &valid_at_impl>), METH_FASTCALL | METH_KEYWORDS,
     "valid_at($self, date=None, date_from_field=None, date_to_field=None)\n--\n\n"
     "Keep the nodes valid at a date: each under its type's declared or named bounds. Without a date the "
     "handle's date() applies, else the graph's valid-time default (today for 'all')."},
    {"valid_during", as_pycfunction(&vector_entry<kValidDuringSpec, &valid_during_impl>), METH_FASTCALL | METH_KEYWORDS,
     "valid_during($self, start_date, end_date, date_from_field=None, date_to_field=None)\n--\n\n"
     "Keep the nodes whose validity overlaps a range; a partial end date covers its whole period."},
    {"set_valid_time_default", as_pycfunction(&vector_entry<kSetDefaultSpec, &set_valid_time_default_impl>),
     METH_FASTCALL | METH_KEYWORDS,
     "set_valid_time_default($self, value, persist=False)\n--\n\n"
     "Set the instant undated reads use: 'today', 'all' or a date. With persist=True the graph keeps it when "
     "saved (and a durable graph logs it)."},
    {"get_valid_time_default", as_pycfunction(&vector_entry<kGetDefaultSpec, &get_valid_time_default_impl>),
     METH_FASTCALL | METH_KEYWORDS,
     "get_valid_time_default($self)\n--\n\nThe instant undated reads use: 'today', 'all' or the date."},
};

MethodBlock kDateBlock{kKnowledgeGraphClass, kDateMethods, {}, {}};
const BlockRegistrar kDateRegistrar(kDateBlock);

}  // namespace
}  // namespace tessel::py
