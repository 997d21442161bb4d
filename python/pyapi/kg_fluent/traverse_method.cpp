// KnowledgeGraph.traverse: follows the connections of one type from a level
// of the selection and returns a new handle whose last level holds the nodes
// reached, grouped by the node they were reached from.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bridge/bridge.h"
#include "errors/error_py.h"
#include "graph/dir_graph/graph_reads.h"
#include "graph/fluent/plan_step.h"
#include "graph/fluent/traverse.h"
#include "pyapi/kg_fluent/fluent_handle.h"
#include "pyapi/knowledge_graph.h"

namespace tessel::py {
namespace {

// The order here fixes the slot numbers, and TraverseSlot repeats it by hand. A name added or
// moved in one must be added or moved in the other, or arguments are read under the wrong name.
constexpr const char* kTraversePos[] = {"connection_type", "level_index", "direction", "sort_target",
                                        "limit",           "new_level",   "at",        "during",
                                        "temporal",        "target_type", "where",     "where_connection"};
constexpr ArgSpec kTraverseSpec{"KnowledgeGraph", "traverse", kTraversePos, 0, 1, {}};
// Counts from 0 in step with kTraversePos: "limit" is the fifth name, so kLimit is 4, and "at" is
// kAt, 6.
enum TraverseSlot : std::size_t {
  kConnectionType,
  kLevelIndex,
  kDirection,
  kSortTarget,
  kLimit,
  kNewLevel,
  kAt,
  kDuring,
  kTemporal,
  kTargetType,
  kWhere,
  kWhereConnection
};

// A dict argument, or none; false with the error set for another type.
bool optional_dict(const BoundArgs& args, std::size_t slot, PyObject*& out) {
  // out is a borrowed reference, or null for absent or None, so true alone does not mean there is
  // a dict.
  out = args.get_unless_none(slot);
  if (out == nullptr || PyDict_Check(out)) return true;
  raise_not_instance(out, "dict");
  return args.fail_with_note(slot);
}

// Reads and checks the arguments, works out the date filter, runs the traversal on a copy of the
// selection and wraps the result in a new handle. The handle it was called on keeps its own
// selection.
PyObject* traverse_impl(PyObject* self, const BoundArgs& args) {
  // Held until return, including while the lock is released below, so no exclusive borrow of this
  // handle can overlap the traversal.
  Borrow use(kg(self)->borrow, Borrow::Mode::Shared);
  if (!use.ok()) return Borrow::raise_refusal(Borrow::Mode::Shared);
  // The records the lookups below read from a disk graph's maps live until it returns.
  const GraphReadGuard reading = begin_graph_read(*kg(self)->value.graph);
  fluent::TraverseRequest request;
  if (!args.to_string(kConnectionType, request.connection_type) ||
      !optional_count(args, kLevelIndex, request.level_index)) {
    return nullptr;
  }
  // Without a direction the request keeps its initial value. The text is not checked here but
  // passed on as given.
  if (args.get_unless_none(kDirection) != nullptr) {
    std::string direction;
    if (!args.to_string(kDirection, direction)) return nullptr;
    request.direction = std::move(direction);
  }
  if (!optional_count(args, kLimit, request.limit)) return nullptr;
  if (args.get_unless_none(kNewLevel) != nullptr) {
    bool new_level = true;
    if (!args.to_bool(kNewLevel, new_level)) return nullptr;
    request.new_level = new_level;
  }
  PyObject* during = args.get_unless_none(kDuring);
  // Only the shape is checked at this point; the two dates are parsed further down, where the
  // fixed size of 2 makes both PyTuple_GetItem calls valid.
  if (during != nullptr && (!PyTuple_Check(during) || PyTuple_Size(during) != 2)) {
    raise_not_instance(during, "a tuple of two dates");
    args.fail_with_note(kDuring);
    return nullptr;
  }
  // An absent or None temporal means True, so only an explicit false value turns date filtering
  // off.
  bool temporal = true;
  if (args.get_unless_none(kTemporal) != nullptr && !args.to_bool(kTemporal, temporal)) return nullptr;
  PyObject* where = nullptr;
  PyObject* where_connection = nullptr;
  if (!optional_dict(args, kWhere, where) || !optional_dict(args, kWhereConnection, where_connection)) return nullptr;

  const KgHandle& h = kg(self)->value;
  KgHandle copy = fluent_working_copy(h);
  fluent::Selection selection = selection_of(h);
  // Counted before the traversal, which changes this selection; the plan step needs the number of
  // nodes that went in.
  const std::uint64_t input = fluent::last_level_node_count(selection);

  auto types = target_type_names(args.get_unless_none(kTargetType));
  if (!types) return nullptr;
  request.target_types = std::move(*types);
  // These optionals own what the request only points to, as do sort and context. They must stay in
  // scope until traverse_connections has returned.
  std::optional<fluent::ConditionMap> where_map, where_connection_map;
  // The assignment inside the condition is deliberate: an empty result means parsing failed with
  // an error set, while an absent dict skips the parse and leaves the map empty.
  if (where != nullptr && !(where_map = parse_condition_dict(where))) return nullptr;
  if (where_connection != nullptr && !(where_connection_map = parse_condition_dict(where_connection))) return nullptr;
  std::optional<fluent::SortSpec> sort;
  if (PyObject* o = args.get_unless_none(kSortTarget)) {
    if (!(sort = parse_sort_spec(o, std::nullopt))) return nullptr;
  }
  request.where = where_map ? &*where_map : nullptr;
  request.where_connection = where_connection_map ? &*where_connection_map : nullptr;
  request.sort_target = sort ? &*sort : nullptr;

  // Dates: `at` wins over `during` (both are read); temporal=False turns
  // validity filtering off; with neither, the handle's date applies.
  PyObject* at = args.get_unless_none(kAt);
  std::optional<DateArgument> at_day, during_start, during_end;
  if (at != nullptr && !(at_day = read_date_argument(at, "at"))) return nullptr;
  if (during != nullptr) {
    if (!(during_start = read_date_argument(PyTuple_GetItem(during, 0), "during")) ||
        !(during_end = read_date_argument(PyTuple_GetItem(during, 1), "during")))
      return nullptr;
  }
  fluent::FluentFilter context;
  const std::string& t = request.connection_type;
  // Testing during_start is enough, because a during whose end could not be read has already
  // returned. With temporal=False the dates are still parsed, so a malformed one raises though it
  // would not be used.
  if (temporal && (at_day || during_start)) {
    fluent::DateContext asked;
    if (at_day) {
      // A single day is expressed as a range with the same date at both ends.
      asked = {fluent::DateContext::Kind::At, at_day->date, at_day->date};
    } else {
      // The start is used as read, while the end goes through period_end with its precision, so a
      // coarse end date is handled by the length of its period.
      asked = {fluent::DateContext::Kind::During, during_start->date,
               fluent::period_end(during_end->date, during_end->precision)};
    }
    auto built =
        fluent::traverse_date_context(*h.graph, asked, t, at_day ? "traverse(at=...)" : "traverse(during=...)");
    if (!built.ok()) return raise_argument(built.message());
    context = std::move(*built);
  } else if (temporal) {
    auto built = fluent::active_date_context(*h.graph, h.dates, {t}, "traverse()");
    if (!built.ok()) return raise_argument(built.message());
    context = std::move(*built);
  }
  // The request gets a filter only when there is something to filter by.
  if (!context.empty()) request.temporal = &context;

  // The lambda limits how long the lock is released: it is held again before raise_error or any
  // other Python call below. Code inside must not touch Python objects, which is why all arguments
  // are parsed beforehand.
  Result<void> done = [&] {
    ReleasedLock unlocked;
    return fluent::traverse_connections(*h.graph, selection, request);
  }();
  if (!done.ok()) return raise_error(std::move(done).error());
  // Recorded only after success. Three selected nodes that lead to seven give a TRAVERSE step with
  // 3 going in and nodes_after 7.
  fluent::SelectionStep step = fluent::plan_step_record("TRAVERSE", request.connection_type, input);
  step.nodes_after = fluent::last_level_node_count(selection);
  fluent::record_selection_step(selection, std::move(step));
  return wrap_fluent_handle(std::move(copy), std::move(selection)).release();
}

PyMethodDef kTraverseMethods[] = {
    {"traverse", as_pycfunction(&vector_entry<kTraverseSpec, &traverse_impl>), METH_FASTCALL | METH_KEYWORDS,
     "traverse($self, connection_type, level_index=None, direction=None, sort_target=None, limit=None, "
     "new_level=None, at=None, during=None, temporal=None, target_type=None, where=None, where_connection=None)\n"
     "--\n\nFollow connections of one type from the selected nodes; the reached nodes form a new level grouped "
     "by the node they were reached from."},
};

MethodBlock kTraverseBlock{kKnowledgeGraphClass, kTraverseMethods, {}, {}};
// Registers the block during static initialisation, so it has to follow kTraverseBlock.
const BlockRegistrar kTraverseRegistrar(kTraverseBlock);

}  // namespace
}  // namespace tessel::py
