// KnowledgeGraph.count and KnowledgeGraph.calculate: numbers over a level of
// the fluent selection, read back or stored on the nodes as a property.
#include <chrono>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "bridge/bridge.h"
#include "datatypes/date.h"
#include "datatypes/grouped_output.h"
#include "datatypes/output_keys.h"
#include "datatypes/value_text.h"
#include "errors/error_py.h"
#include "errors/warnings.h"
#include "graph/dir_graph/graph_reads.h"
#include "graph/fluent/calculate.h"
#include "graph/fluent/child_values.h"
#include "graph/fluent/node_reads.h"
#include "graph/fluent/property_updates.h"
#include "graph/fluent/selection_ops.h"
#include "pyapi/durable_state.h"
#include "pyapi/kg_fluent/fluent_handle.h"
#include "pyapi/knowledge_graph.h"

namespace tessel::py {
namespace {

// The text a value is counted under by count(group_by=...).
std::string group_text(const Value& v) {
  // Values are grouped by this text alone, without their type. The integer 1, the unique id 1 and
  // the string "1" all count under "1", and a null shares its key with the string "null".
  switch (v.tag()) {
    case ValueTag::Null: return "null";
    case ValueTag::UniqueId: return std::to_string(std::get<UniqueId>(v.data()).value);
    case ValueTag::Int64: return std::to_string(*v.as_int());
    case ValueTag::Float64: {
      const double x = *v.as_float();
      // NaN and the infinities get fixed names before the general float formatting, so all NaN
      // values fall under one key although NaN never compares equal to itself.
      if (std::isnan(x)) return "NaN";
      if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
      std::string out;
      append_float_shortest(out, x);
      return out;
    }
    case ValueTag::String: return *v.as_string();
    case ValueTag::Boolean: return *v.as_bool() ? "true" : "false";
    case ValueTag::Date: {
      std::string out;
      append_date_text(out, std::get<Date>(v.data()));
      return out;
    }
    // Latitude comes first: a point with lat 1.5 and lon 2.5 is counted under "(1.5, 2.5)".
    case ValueTag::Point: {
      const Point& p = std::get<Point>(v.data());
      std::string lat, lon;
      append_float_shortest(lat, p.lat);
      append_float_shortest(lon, p.lon);
      return "(" + lat + ", " + lon + ")";
    }
    case ValueTag::NodeRef: return "node#" + std::to_string(std::get<NodeRef>(v.data()).index);
    // The parts are written as stored, with no carrying between them. 14 months and 3 days give
    // "duration(M=14,D=3,S=0)", and a duration of 1 day is counted apart from one of 86400
    // seconds.
    case ValueTag::Duration: {
      const Duration& d = std::get<Duration>(v.data());
      return "duration(M=" + std::to_string(d.months) + ",D=" + std::to_string(d.days) +
             ",S=" + std::to_string(d.seconds) + ")";
    }
    // Every tag not listed above ends up here, including one added to `ValueTag` later, so a new
    // kind of value needs its own case only if this display text does not suit it as a key.
    default: return format_value(v, kDisplayTimestampPattern);
  }
}

Ref int_dict(const std::vector<std::pair<std::string, std::uint64_t>>& entries) {
  return new_dict([&](PyObject* dict) {
    for (const auto& [key, n] : entries) {
      // The key is made as a Python string from the full text instead of being passed through
      // `c_str()`, which would cut a property value at an embedded zero byte. It goes on as a raw
      // pointer, hence the test for a failed build.
      const Ref k = new_str(key);
      if (!k || !set_item(dict, k.get(), Ref::steal(PyLong_FromUnsignedLongLong(n)))) return false;
    }
    return true;
  });
}

// The write path of the storing modes: the gate, a private graph, the write,
// the log. The write fills the operation's report, which the derived handle
// records. Returns the derived handle, or empty with the error set.
template <class Write>
Ref store_and_derive(KgHandle& h, bool keep_selection, std::string operation, Write&& write) {
  // The gate stands before `graph_mut`, so a refused write does not cost a copy of the graph.
  if (!check_handle_can_write(h)) return nullptr;
  // The clock starts after the gate and is read after the log append, so the reported time covers
  // copying the graph, the write and the log, but not the making of the derived handle.
  const auto started = std::chrono::steady_clock::now();
  mutation::NodeAddReport report;
  report.operation = std::move(operation);
  report.timestamp = std::chrono::system_clock::now();
  auto writable = graph_mut(h.graph);
  if (!writable.ok()) return raise_error(std::move(writable).error());
  const GraphReadGuard writing = begin_graph_read(**writable);
  // `write` must set the Python error itself before it returns false, because nothing is raised
  // here. A false return also skips the log append.
  if (!write(**writable, report)) return nullptr;
  if (!publish_write_to_wal(h)) return nullptr;
  report.processing_time_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  // Derived only now, when `h` already holds the graph that was written to. The report is recorded
  // on the derived handle, and the one the method was called on does not get it.
  KgHandle derived = derive_graph_handle(h, keep_selection);
  derived.reports.record(std::move(report));
  return wrap_fluent_handle(std::move(derived));
}

// The counts of a property write, as its report shows them.
void count_property_write(mutation::NodeAddReport& report, const fluent::PropertyUpdateOutcome& written) {
  report.nodes_updated = written.nodes_updated;
  report.nodes_skipped = written.nodes_skipped;
}

// The position of each name is the index that `count_impl` passes to its argument readers, so a
// reordering has to be made in both places.
constexpr const char* kCountPos[] = {"level_index", "group_by_parent", "store_as", "keep_selection", "group_by"};
constexpr ArgSpec kCountSpec{"KnowledgeGraph", "count", kCountPos, 0, 0, {}};

PyObject* count_impl(PyObject* self, const BoundArgs& args) {
  // Exclusive from the start, since `store_as` may turn this call into a write through the same
  // handle.
  Borrow use(kg(self)->borrow, Borrow::Mode::Exclusive);
  if (!use.ok()) return Borrow::raise_refusal(Borrow::Mode::Exclusive);
  std::optional<std::uint64_t> level_index;
  std::optional<bool> group_by_parent, keep_selection;
  std::optional<std::string> store_as, group_by;
  // Options are kept as optionals instead of being given defaults here, because the defaults for
  // the level and the grouping depend on how many levels the selection has.
  if (!optional_count(args, 0, level_index) || !optional_flag(args, 1, group_by_parent) ||
      !optional_text(args, 2, store_as) || !optional_flag(args, 3, keep_selection) ||
      !optional_text(args, 4, group_by)) {
    return nullptr;
  }
  KgHandle& h = kg(self)->value;
  const fluent::Selection selection = selection_of(h);
  const std::uint64_t levels = selection.levels.size();
  // The default is the deepest level, so 3 levels give index 2. An empty selection is handled
  // apart because 0 - 1 would wrap around to a huge unsigned number.
  const std::uint64_t level = level_index.value_or(levels == 0 ? 0 : levels - 1);
  const DirGraph& g = *h.graph;

  // This mode is tested first and returns, so `store_as`, `group_by_parent` and `keep_selection`
  // have no effect when `group_by` is given.
  if (group_by) {
    std::vector<std::pair<std::string, std::uint64_t>> counts;
    // Maps each text to its place in `counts`, which keeps the order of first appearance that a
    // hash map would lose. Values a, b, a give a place 0 and b place 1, and end as a: 2, b: 1.
    absl::flat_hash_map<std::string, std::size_t> position;
    // A level outside the selection gives an empty dict here, unlike the plain count below, which
    // raises IndexError.
    if (level < levels) {
      fluent::TypeNameCache types(g);
      for (const fluent::SelectionGroup& group : selection.levels[level].groups.entries()) {
        for (NodeIndex n : group.nodes) {
          std::string text = group_text(fluent::read_aliased_property(g, types, n, *group_by));
          // `try_emplace` copies `text` into the map, so it is still intact when the next line
          // moves it. The index stored for a new text is the size before the append, which is
          // exactly where its entry lands.
          auto [it, fresh] = position.try_emplace(text, counts.size());
          if (fresh) counts.emplace_back(std::move(text), 0);
          ++counts[it->second].second;
        }
      }
    }
    return int_dict(counts).release();
  }
  // With one level the answer is a single number by default. From two levels on, it is one count
  // per parent unless the caller passes false.
  const bool grouped = group_by_parent.value_or(levels > 1);
  if (store_as) {
    // Filled inside `write` but needed after it, because the warnings are emitted only once the
    // derived handle exists.
    std::vector<std::string> skipped;
    const auto write = [&](DirGraph& writable, mutation::NodeAddReport& report) {
      // The lambda is called on the spot to limit the released lock to the engine call. Raising
      // the error below needs the interpreter lock back.
      auto stored = [&] {
        ReleasedLock unlocked;  // as for calculate's store below
        return fluent::store_count(writable, selection, level_index, grouped, *store_as);
      }();
      if (!stored.ok()) {
        raise_argument(stored.message());
        return false;
      }
      report.nodes_updated = stored->nodes_updated;
      report.nodes_skipped = stored->nodes_with_errors;
      // The report takes a copy first and the next line moves the original away. Swapping the two
      // would leave the report without its errors.
      report.errors = stored->errors;
      skipped = std::move(stored->errors);
      return true;
    };
    Ref derived = store_and_derive(h, keep_selection.value_or(false), "count", write);
    // Emitting can fail, for instance when a warnings filter turns warnings into exceptions. The
    // derived handle is then dropped and the exception reaches the caller.
    if (!derived || emit_user_warnings(skipped) < 0) return nullptr;
    return derived.release();
  }
  if (grouped) {
    std::vector<GroupResult> results;
    // The caller's `level_index` is passed on as given, so `level_groups` settles the default
    // level itself and `level` is not used in this branch.
    for (const fluent::LevelGroup& group : fluent::level_groups(selection, level_index)) {
      GroupResult r;
      r.parent = group.parent;
      // `name` stays unset for a group without a parent, for a parent that cannot be resolved and
      // for a title that is not a string. The group is counted in each of these cases.
      if (group.parent) {
        if (auto node = fluent::resolve_fluent_node(g, *group.parent)) {
          Value title = fluent::node_title_value(*node);
          if (const std::string* s = title.as_string()) r.name = *s;
        }
      }
      r.value = Value(static_cast<std::int64_t>(group.nodes.size()));
      results.push_back(std::move(r));
    }
    return group_results_to_py(results).release();
  }
  // Has to come before the range check: with no levels the default level is 0, and 0 >= 0 would
  // raise IndexError for a selection that is merely empty.
  if (levels == 0) return PyLong_FromLong(0);
  if (level >= levels) {
    PyErr_SetString(PyExc_IndexError, "Level should exist");
    return nullptr;
  }
  return PyLong_FromUnsignedLongLong(selection.levels[level].groups.node_count());
}

constexpr const char* kCalcPos[] = {"expression", "level_index", "store_as", "keep_selection", "aggregate_connections"};
constexpr ArgSpec kCalcSpec{"KnowledgeGraph", "calculate", kCalcPos, 0, 1, {}};

PyObject* calculate_impl(PyObject* self, const BoundArgs& args) {
  Borrow use(kg(self)->borrow, Borrow::Mode::Exclusive);
  if (!use.ok()) return Borrow::raise_refusal(Borrow::Mode::Exclusive);
  std::string expression;
  std::optional<std::uint64_t> level_index;
  std::optional<std::string> store_as;
  std::optional<bool> keep_selection, aggregate_connections;
  if (!args.to_string(0, expression) || !optional_count(args, 1, level_index) || !optional_text(args, 2, store_as) ||
      !optional_flag(args, 3, keep_selection) || !optional_flag(args, 4, aggregate_connections)) {
    return nullptr;
  }
  KgHandle& h = kg(self)->value;
  // A copy taken before any write, so the expression is evaluated over the same nodes while the
  // interpreter lock is released and the graph is changed.
  const fluent::Selection selection = selection_of(h);
  // Shared by the reading and the storing path so that both report a failed evaluation in the same
  // words. The storing path ignores the returned null and answers false instead.
  const auto evaluation_error = [&](const std::string& message) {
    return raise_argument("Error evaluating expression '" + expression + "': " + message);
  };
  if (!store_as) {
    // The lock is released just for the evaluation, and the exclusive borrow on the handle stays
    // in force meanwhile.
    auto items = [&] {
      ReleasedLock unlocked;
      return fluent::calculate_values(*h.graph, selection, expression, level_index, aggregate_connections);
    }();
    if (!items.ok()) return evaluation_error(items.message());
    std::vector<GroupResult> results;
    const fluent::CalcItem* first_failed = nullptr;
    for (const fluent::CalcItem& item : *items) {
      // One failing item does not end the calculation. If the second of three fails, the other two
      // are returned and its error is not reported. The pointer refers into `items`, which lives
      // until the messages below are built.
      if (item.error) {
        if (first_failed == nullptr) first_failed = &item;
        continue;
      }
      GroupResult r;
      r.name = item.title;
      r.parent = item.parent;
      r.node = item.node;
      r.value = item.value;
      results.push_back(std::move(r));
    }
    // Two empty outcomes are told apart: if items failed and none succeeded, the first failure is
    // shown, and if there were no items at all, the general message on the next lines is used.
    if (results.empty() && first_failed != nullptr) {
      const std::string message = "Error in calculation '" + expression + "': " + *first_failed->error;
      PyErr_SetString(PyExc_ValueError, message.c_str());
      return nullptr;
    }
    if (results.empty()) return raise_argument("No valid results found for expression '" + expression + "'");
    return group_results_to_py(results).release();
  }
  const auto write = [&](DirGraph& writable, mutation::NodeAddReport& report) {
    auto stored = [&] {
      ReleasedLock unlocked;
      return fluent::store_calculation(writable, selection, expression, level_index, *store_as, aggregate_connections);
    }();
    if (!stored.ok()) {
      evaluation_error(stored.message());
      return false;
    }
    // Replaces the plain "calculate" that `store_and_derive` put in the report with the engine's
    // own description. Item errors go into the report, and this path emits no warnings for them as
    // `count` does.
    report.operation = stored->operation;
    report.nodes_updated = stored->nodes_updated;
    report.errors = stored->errors;
    return true;
  };
  return store_and_derive(h, keep_selection.value_or(false), "calculate", write).release();
}

constexpr const char* kChildrenPos[] = {"property", "where",      "sort",          "limit",
                                        "store_as", "max_length", "keep_selection"};
constexpr ArgSpec kChildrenSpec{"KnowledgeGraph", "collect_children", kChildrenPos, 0, 0, {}};

PyObject* collect_children_impl(PyObject* self, const BoundArgs& args) {
  Borrow use(kg(self)->borrow, Borrow::Mode::Exclusive);
  if (!use.ok()) return Borrow::raise_refusal(Borrow::Mode::Exclusive);
  std::optional<std::string> property, store_as;
  std::optional<std::uint64_t> limit, max_length;
  std::optional<bool> keep_selection;
  if (!optional_text(args, 0, property)) return nullptr;
  PyObject* where = args.get_unless_none(1);
  // Checked by hand ahead of the remaining arguments, with the note for argument 1 added to the
  // error. The dict itself is parsed only further down, when it is applied.
  if (where != nullptr && !PyDict_Check(where)) {
    raise_not_instance(where, "dict");
    args.fail_with_note(1);
    return nullptr;
  }
  if (!optional_count(args, 3, limit) || !optional_text(args, 4, store_as) || !optional_count(args, 5, max_length) ||
      !optional_flag(args, 6, keep_selection)) {
    return nullptr;
  }
  KgHandle& h = kg(self)->value;
  const fluent::Selection& original = selection_of(h);
  // Filtering, sorting and limiting work on this copy, so the handle's selection stays as it was.
  // With `keep_selection`, the derived handle is likewise made from the handle and not from this
  // narrowed copy.
  fluent::Selection working = original;
  std::optional<fluent::SortSpec> sort;
  if (PyObject* o = args.get_unless_none(2)) {
    // The assignment inside the condition is intended: an empty result means that parsing failed
    // with the Python error set.
    if (!(sort = parse_sort_spec(o, std::nullopt))) return nullptr;
  }
  const DirGraph& g = *h.graph;
  // Starts out as a success, so the check below also passes when none of `where`, `sort` and
  // `limit` was given.
  Result<void> narrowed;
  if (where != nullptr) {
    auto map = parse_condition_dict(where);
    if (!map) return nullptr;
    // The filter takes the sort and the limit along in one call, with a null pointer standing for
    // no sort. The branches below handle the cases without a condition.
    narrowed = fluent::filter_selection(g, working, std::move(*map), sort ? &*sort : nullptr, limit);
  } else if (sort) {
    narrowed = fluent::sort_selection(g, working, *sort);
    // The limit has to follow the sort. Values 3, 1, 2 sorted upwards and cut to 2 give 1, 2,
    // while cutting first would keep 3 and 1.
    if (narrowed.ok() && limit) narrowed = fluent::limit_selection(g, working, *limit);
  } else if (limit) {
    narrowed = fluent::limit_selection(g, working, *limit);
  }
  if (!narrowed.ok()) return raise_error(std::move(narrowed).error());
  const std::string name = property.value_or("title");
  std::vector<fluent::ChildValues> records = [&] {
    ReleasedLock unlocked;
    return fluent::collect_child_values(g, working, name);
  }();
  if (!store_as) {
    // Both lists are filled in the order of `records`, so that `keys[i]` below belongs to
    // `records[i]`.
    std::vector<std::string> labels;
    std::vector<std::optional<OutputNodeIndex>> keys_by_parent;
    for (const fluent::ChildValues& r : records) {
      labels.push_back(r.label);
      keys_by_parent.emplace_back(r.parent);
    }
    // Parents may share a label, and a dict would keep only the last of them. The keys are
    // therefore made unique first, with the parent's index passed along to tell equal labels
    // apart.
    const std::vector<std::string> keys = unique_output_keys(std::move(labels), parent_slot_tie(keys_by_parent));
    Ref texts = new_dict([&](PyObject* dict) {
      for (std::size_t i = 0; i < records.size(); ++i)
        if (!set_item(dict, keys[i].c_str(), new_str(fluent::join_value_texts(records[i].values, max_length))))
          return false;
      return true;
    });
    return texts.release();
  }
  // Works from `records`, collected before the write began, and from its own `writable` argument.
  // `g` must not be used in here, because `graph_mut` may have replaced the graph it refers to.
  const auto write = [&](DirGraph& writable, mutation::NodeAddReport& report) {
    std::vector<fluent::PropertyUpdate> updates;
    for (const fluent::ChildValues& r : records)
      updates.push_back({r.parent, Value(fluent::join_value_texts(r.values, max_length))});
    auto written = fluent::apply_property_updates(writable, *store_as, std::move(updates));
    if (!written.ok()) {
      raise_error(std::move(written).error());
      return false;
    }
    count_property_write(report, *written);
    return true;
  };
  return store_and_derive(h, keep_selection.value_or(false), "collect_children", write).release();
}

// All three methods go through `vector_entry`, which needs exactly these flags.
constexpr auto kCalcMethodFlags = METH_FASTCALL | METH_KEYWORDS;

PyMethodDef kCalculationMethods[] = {
    {"count", as_pycfunction(&vector_entry<kCountSpec, &count_impl>), kCalcMethodFlags,
     "count($self, level_index=None, group_by_parent=None, store_as=None, keep_selection=None, group_by=None)\n--\n\n"
     "Count nodes, optionally grouped by parent or by a property."},
    {"calculate", as_pycfunction(&vector_entry<kCalcSpec, &calculate_impl>), kCalcMethodFlags,
     "calculate($self, expression, level_index=None, store_as=None, keep_selection=None, "
     "aggregate_connections=None)\n--\n\nEvaluate a mathematical expression on selected nodes."},
    {"collect_children", as_pycfunction(&vector_entry<kChildrenSpec, &collect_children_impl>), kCalcMethodFlags,
     "collect_children($self, property=None, where=None, sort=None, limit=None, store_as=None, max_length=None, "
     "keep_selection=None)\n--\n\nCollect child-node property values into comma-separated lists."},
};

MethodBlock kCalculationBlock{kKnowledgeGraphClass, kCalculationMethods, {}, {}};
// Defined last so that the method table and the block it refers to are initialised before it.
const BlockRegistrar kCalculationRegistrar(kCalculationBlock);

}  // namespace
}  // namespace tessel::py
