// KnowledgeGraph methods that read the selection group by group (titles,
// get_properties, unique_values, statistics) and combine two selections as
// sets (union, difference, intersection, symmetric_difference).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "bridge/bridge.h"
#include "datatypes/grouped_output.h"
#include "datatypes/output_keys.h"
#include "datatypes/py_out.h"
#include "datatypes/value_text.h"
#include "errors/error_py.h"
#include "graph/cdc/cdc_log.h"
#include "graph/dir_graph/graph_reads.h"
#include "graph/dir_graph/key_names.h"
#include "graph/fluent/calculate.h"
#include "graph/fluent/node_reads.h"
#include "graph/fluent/property_updates.h"
#include "graph/fluent/selection_set_ops.h"
#include "graph/session/transaction.h"
#include "pyapi/durable_state.h"
#include "pyapi/kg_fluent/fluent_handle.h"
#include "pyapi/knowledge_graph.h"

namespace tessel::py {
namespace {

// One group of a level with the label the grouped outputs key it by: "Root"
// without a parent, the parent's title when it is a text, else "Unknown".
struct LabelledGroup {
  // Labels are not unique, since two parents can share a title or both fall back to "Unknown".
  // That is why callers pass them through unique_output_keys before using them as dict keys.
  std::string label;
  // Empty for a root group and for the merged "All" group of unique_values. A group without a
  // parent has no node that unique_values could store its result on.
  std::optional<NodeIndex> parent;
  // Kept in the selection's order. An index here may fail to resolve to a node, so readers resolve
  // each one and skip those that fail.
  std::vector<NodeIndex> nodes;
};

// A title that is not text, for example the number 42, gives "Unknown", just like a parent that no
// longer resolves. A title that is an empty text is returned as it is, and collect_grouped later
// turns it into "no_title".
std::string parent_label(const DirGraph& g, std::optional<NodeIndex> parent) {
  if (!parent) return "Root";
  auto node = fluent::resolve_fluent_node(g, *parent);
  if (!node) return "Unknown";
  const Value title = fluent::node_title_value(*node);
  return title.as_string() != nullptr ? *title.as_string() : "Unknown";
}

// With no level_index the last level is taken: for three levels that is index 2. An index past the
// end, such as 3 in that case, gives an empty result rather than an error, so callers must cope
// with zero groups.
std::vector<LabelledGroup> labelled_groups(const DirGraph& g, const fluent::Selection& s,
                                           std::optional<std::uint64_t> level_index) {
  std::vector<LabelledGroup> out;
  // Must come before the next line, because size() - 1 is unsigned and would wrap to a huge index
  // on an empty selection.
  if (s.levels.empty()) return out;
  const std::uint64_t level = level_index.value_or(s.levels.size() - 1);
  if (level >= s.levels.size()) return out;
  // The node lists are copied, so the result stays usable even if the selection changes or is
  // reset afterwards.
  for (const fluent::SelectionGroup& group : s.levels[level].groups.entries())
    out.push_back({parent_label(g, group.parent), group.parent, group.nodes});
  return out;
}

// The node indices a call is narrowed to, as a set.
bool optional_indices(const BoundArgs& args, std::size_t slot, std::optional<absl::flat_hash_set<NodeIndex>>& out) {
  // An out that stays empty means no narrowing at all, while a set that is present but has no
  // members lets no node through. Callers therefore test the optional first and the membership
  // second.
  std::optional<std::vector<NodeIndex>> listed;
  if (!optional_node_indices(args, slot, listed)) return false;
  if (listed) out.emplace(listed->begin(), listed->end());
  return true;
}

// {key: value} in order; empty with the error set, also when a value is
// empty (its maker left the error pending).
Ref keyed_dict(const std::vector<std::string>& keys, const std::vector<Ref>& values) {
  // The loop runs over keys, so values must hold at least as many entries. Values are only
  // borrowed here and remain owned by the caller's vector.
  return new_dict([&](PyObject* dict) {
    for (std::size_t i = 0; i < keys.size(); ++i)
      if (!set_item(dict, keys[i].c_str(), values[i])) return false;
    return true;
  });
}

// ---- titles, get_properties ----

Ref property_rows(PyObject* self, const std::vector<std::string>& names, bool as_tuples, const BoundArgs& args,
                  std::size_t first_slot) {
  // Shared by titles and get_properties. limit, indices and flatten_single_parent must sit in
  // three consecutive slots starting at first_slot, which is 0 for titles and 1 for
  // get_properties.
  std::optional<std::uint64_t> limit;
  std::optional<absl::flat_hash_set<NodeIndex>> indices;
  std::optional<bool> flatten;
  if (!optional_count(args, first_slot, limit) || !optional_indices(args, first_slot + 1, indices) ||
      !optional_flag(args, first_slot + 2, flatten)) {
    return nullptr;
  }
  // The borrow comes before the read guard and the graph reference, because both reach into the
  // handle that it protects.
  Borrow use(kg(self)->borrow, Borrow::Mode::Shared);
  if (!use.ok()) return Borrow::raise_refusal(Borrow::Mode::Shared);
  // The records the lookups below read from a disk graph's maps live until it returns.
  const GraphReadGuard reading = begin_graph_read(*kg(self)->value.graph);
  const DirGraph& g = *kg(self)->value.graph;
  std::vector<LabelledGroup> groups = labelled_groups(g, selection_of(kg(self)->value), std::nullopt);
  // rows[i] belongs to groups[i]. All rows are gathered before any Python object is built, because
  // the key making further down looks at the rows of every group.
  std::vector<std::vector<std::vector<Value>>> rows(groups.size());
  for (std::size_t i = 0; i < groups.size(); ++i) {
    for (NodeIndex n : groups[i].nodes) {
      // The limit applies to each group separately and counts rows kept, not nodes visited. With
      // limit 2, indices {5, 9, 11} and nodes 3, 5, 7, 9, 11, the rows come from 5 and 9. A limit
      // of 0 gives an empty list.
      if (limit && rows[i].size() >= *limit) break;
      if (indices && !indices->contains(n)) continue;
      auto node = fluent::resolve_fluent_node(g, n);
      if (!node) continue;
      std::vector<Value> row;
      for (const std::string& name : names) row.push_back(fluent::read_property_value(*node, name));
      rows[i].push_back(std::move(row));
    }
  }
  const auto group_list = [&](std::size_t i) {
    return new_list_of(rows[i], [&](const std::vector<Value>& row) -> Ref {
      // Reading row[0] relies on at least one requested name. titles passes exactly one, whereas
      // get_properties may pass none but always asks for tuples, which are then empty.
      if (!as_tuples) return value_to_py(row[0]);
      Ref tuple = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(row.size())));
      if (!tuple) return nullptr;
      for (std::size_t c = 0; c < row.size(); ++c) {
        Ref v = value_to_py(row[c]);
        if (!v) return nullptr;
        // PyTuple_SetItem takes over the reference, hence the release. If a later cell fails,
        // dropping the partly filled tuple also frees the cells already placed in it.
        PyTuple_SetItem(tuple.get(), static_cast<Py_ssize_t>(c), v.release());
      }
      return tuple;
    });
  };
  // A lone group comes back as a bare list unless the caller passes flatten_single_parent=False.
  // With no groups the result is an empty dict, not an empty list.
  if (groups.size() == 1 && flatten.value_or(true)) return group_list(0);
  std::vector<std::string> labels;
  for (const LabelledGroup& group : groups) labels.push_back(group.label);
  const std::vector<std::string> keys = unique_output_keys(std::move(labels), group_rows_tie(rows));
  std::vector<Ref> values;
  // A list that fails to build leaves an empty Ref in values, which keyed_dict turns into a
  // failure of the whole call.
  for (std::size_t i = 0; i < groups.size(); ++i) values.push_back(group_list(i));
  return keyed_dict(keys, values);
}

// The order of these names sets the slot numbers that property_rows reads, so reordering them
// would hand one argument's value to another.
constexpr const char* kTitlesPos[] = {"limit", "indices", "flatten_single_parent"};
constexpr ArgSpec kTitlesSpec{"KnowledgeGraph", "titles", kTitlesPos, 0, 0, {}};
PyObject* titles_impl(PyObject* self, const BoundArgs& args) {
  return property_rows(self, {"title"}, false, args, 0).release();
}

// properties takes slot 0, which moves the three shared arguments to slots 1 to 3.
constexpr const char* kPropsPos[] = {"properties", "limit", "indices", "flatten_single_parent"};
constexpr ArgSpec kPropsSpec{"KnowledgeGraph", "get_properties", kPropsPos, 0, 1, {}};
PyObject* get_properties_impl(PyObject* self, const BoundArgs& args) {
  PyObject* o = args.get(0);
  // A str is itself a Python sequence, so without the first test "name" would be read as the four
  // properties n, a, m and e. Sets and generators are refused too, because they do not pass
  // PySequence_Check.
  if (PyUnicode_Check(o) || !PySequence_Check(o)) {
    raise_not_instance(o, "Sequence");
    args.fail_with_note(0);
    return nullptr;
  }
  // Makes a new list from whatever sequence was given, so tuples work as well and the caller's
  // object is not the one being walked during conversion.
  const Ref items = Ref::steal(PySequence_List(o));
  if (!items) return nullptr;
  std::vector<std::string> names;
  if (!str_list_items(args, 0, items.get(), names)) return nullptr;
  return property_rows(self, names, true, args, 1).release();
}

// ---- unique_values ----

constexpr const char* kUniquePos[] = {"property", "group_by_parent", "level_index",   "indices",
                                      "store_as", "max_length",      "keep_selection"};
constexpr ArgSpec kUniqueSpec{"KnowledgeGraph", "unique_values", kUniquePos, 0, 1, {}};

// Has two outcomes. Without store_as it returns a dict of value lists and changes nothing; with
// store_as it writes one joined text per group onto that group's parent node and returns the
// receiver.
PyObject* unique_values_impl(PyObject* self, const BoundArgs& args) {
  // Exclusive even when the call turns out to be a plain read, because the arguments are not
  // parsed yet and a store changes both the graph and the selection of this handle.
  Borrow use(kg(self)->borrow, Borrow::Mode::Exclusive);
  if (!use.ok()) return Borrow::raise_refusal(Borrow::Mode::Exclusive);
  // The records the lookups below read from a disk graph's maps live until it returns.
  const GraphReadGuard reading = begin_graph_read(*kg(self)->value.graph);
  std::string property;
  std::optional<bool> by_parent, keep_selection;
  std::optional<std::uint64_t> level_index, max_length;
  std::optional<absl::flat_hash_set<NodeIndex>> indices;
  std::optional<std::string> store_as;
  if (!args.to_string(0, property) || !optional_flag(args, 1, by_parent) || !optional_count(args, 2, level_index) ||
      !optional_indices(args, 3, indices) || !optional_text(args, 4, store_as) ||
      !optional_count(args, 5, max_length) || !optional_flag(args, 6, keep_selection)) {
    return nullptr;
  }
  KgHandle& h = kg(self)->value;
  const DirGraph& g = *h.graph;
  std::vector<LabelledGroup> groups = labelled_groups(g, selection_of(h), level_index);
  // Merging drops the parents, so group_by_parent=False together with store_as ends in the error
  // for nothing to store. Without store_as the result has the single key "All", even if the level
  // had no groups.
  if (!by_parent.value_or(true)) {
    LabelledGroup all{"All", std::nullopt, {}};
    for (const LabelledGroup& group : groups) all.nodes.insert(all.nodes.end(), group.nodes.begin(), group.nodes.end());
    groups.assign(1, std::move(all));
  }
  fluent::TypeNameCache types(g);
  std::vector<std::vector<Value>> values(groups.size());
  for (std::size_t i = 0; i < groups.size(); ++i) {
    // Created anew for each group, so a value found under two parents is listed under both. With
    // merged groups it is listed once.
    absl::flat_hash_set<Value, ValueHash, ValueEq> seen;
    for (NodeIndex n : groups[i].nodes) {
      if (indices && !indices->contains(n)) continue;
      if (!fluent::resolve_fluent_node(g, n)) continue;
      Value v = fluent::read_aliased_property(g, types, n, property);
      // The set takes a copy and the original is moved into the list only when it was new, which
      // keeps values in order of first appearance. Null values are not filtered out here, unlike
      // in statistics.
      if (seen.insert(v).second) values[i].push_back(std::move(v));
    }
  }
  if (!store_as) {
    std::vector<std::string> labels;
    std::vector<std::optional<OutputNodeIndex>> parents;
    for (const LabelledGroup& group : groups) {
      labels.push_back(group.label);
      parents.push_back(group.parent);
    }
    // The parent indices go along with the labels, so groups whose parents share a title can still
    // be told apart.
    const std::vector<std::string> keys = unique_output_keys(std::move(labels), parent_slot_tie(parents));
    std::vector<Ref> lists;
    for (const std::vector<Value>& group : values) lists.push_back(new_list_of(group, value_to_py));
    return keyed_dict(keys, lists).release();
  }
  std::vector<fluent::PropertyUpdate> updates;
  for (std::size_t i = 0; i < groups.size(); ++i) {
    std::vector<std::string> texts;
    for (const Value& v : values[i])
      texts.push_back(v.as_string() ? *v.as_string() : format_value(v, kDisplayTimestampPattern));
    // std::unique removes only neighbouring duplicates, so the sort has to come first. The second
    // removal is needed because values that differ, such as a number and a text, can end up as the
    // same text. The order is that of text, so "10" comes before "9".
    std::sort(texts.begin(), texts.end());
    texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
    // max_length counts entries, not characters, and cuts after sorting. With max_length 2, the
    // texts a, b and c are stored as "a, b" and a warning is printed.
    if (max_length && texts.size() > *max_length) {
      std::printf("Warning: Truncating value list from %zu to %llu items for parent: %s\n", texts.size(),
                  static_cast<unsigned long long>(*max_length), groups[i].label.c_str());
      // C stdio keeps its own buffer, apart from Python's sys.stdout, so without the flush the
      // warning could appear much later than the output around it.
      std::fflush(stdout);
      texts.resize(*max_length);
    }
    std::string joined;
    for (const std::string& t : texts) joined += (joined.empty() ? "" : ", ") + t;
    // updates grows only for groups with a parent, so a root group's values are gathered but not
    // stored.
    if (groups[i].parent) updates.push_back({*groups[i].parent, Value(std::move(joined))});
  }
  // Nothing to store (only the root group, or no group) fails as count does
  // rather than reporting a store that wrote nothing.
  if (updates.empty()) return raise_argument("No valid nodes found to store '" + *store_as + "' unique values.");
  // Checked before graph_mut so that a handle that may not write is refused before its graph is
  // prepared for a change.
  if (!check_handle_can_write(h)) return nullptr;
  // graph_mut works on h.graph itself, which is copy-on-write and may point to a different graph
  // afterwards. Do not use g, taken earlier from the old pointer, below this line.
  auto writable = graph_mut(h.graph);
  if (!writable.ok()) return raise_error(std::move(writable).error());
  // Released: a disk-mode graph's lease waits while another handle of its
  // directory saves.
  auto written = [&] {
    // The enclosing lambda limits how long the interpreter lock is released: it is held again
    // before any error is raised. Nothing inside may touch Python objects. The exclusive borrow
    // stays in force meanwhile.
    ReleasedLock unlocked;
    return fluent::apply_property_updates(**writable, *store_as, std::move(updates));
  }();
  if (!written.ok()) return raise_error(std::move(written).error());
  // Runs only after the update succeeded, so a failed store publishes nothing. If publishing
  // fails, the selection is left as it was.
  if (!publish_write_to_wal(h)) return nullptr;
  // The selection is dropped by default after a store; pass keep_selection=True to go on working
  // with the same nodes.
  if (!keep_selection.value_or(false)) h.selection.reset();
  // Returns the same object with a new reference, so calls can be chained. The set operations, by
  // contrast, return a new handle.
  return Py_NewRef(self);
}

// ---- statistics ----

constexpr const char* kStatsPos[] = {"property", "level_index", "group_by"};
constexpr ArgSpec kStatsSpec{"KnowledgeGraph", "statistics", kStatsPos, 0, 1, {}};

std::optional<double> numeric(const Value& v) { return fluent::statistic_number(v); }

// The tag's integer value is the index, so the table must follow the order of ValueTag exactly. A
// tag added there needs a name here, or the lookup would run past the end.
const char* kind_name(ValueTag tag) {
  static constexpr const char* kNames[] = {"unique_id", "int64", "float64", "string",   "boolean", "datetime",
                                           "point",     "null",  "noderef", "duration", "node",    "relationship",
                                           "path",      "list",  "map",     "timestamp"};
  return kNames[static_cast<int>(tag)];
}

// Returns one of two shapes. With group_by it is a dict from group text to a small summary dict;
// without it, a dict of equally long columns with one entry per group of the level.
PyObject* statistics_impl(PyObject* self, const BoundArgs& args) {
  Borrow use(kg(self)->borrow, Borrow::Mode::Shared);
  if (!use.ok()) return Borrow::raise_refusal(Borrow::Mode::Shared);
  // The records the lookups below read from a disk graph's maps live until it returns.
  const GraphReadGuard reading = begin_graph_read(*kg(self)->value.graph);
  std::string property;
  std::optional<std::uint64_t> level_index;
  std::optional<std::string> group_by;
  if (!args.to_string(0, property) || !optional_count(args, 1, level_index) || !optional_text(args, 2, group_by)) {
    return nullptr;
  }
  const KgHandle& h = kg(self)->value;
  const DirGraph& g = *h.graph;
  const fluent::Selection& s = selection_of(h);
  fluent::TypeNameCache types(g);
  if (group_by) {
    // Groups across the level's groups in order of first appearance.
    fluent::NumbersByGroup by_value;
    // Maps a group text to its index in by_value. Indices stay right while that vector grows,
    // where pointers or references into it would not.
    absl::flat_hash_map<std::string, std::size_t> position;
    const std::vector<fluent::LevelGroup> groups = fluent::level_groups(s, level_index);
    // The interpreter lock is given up for the graph reads. Until PyEval_RestoreThread nothing may
    // touch Python objects, and no return may be added in between, as the thread would leave
    // without the lock.
    PyThreadState* saved = PyEval_SaveThread();
    for (const fluent::LevelGroup& group : groups) {
      for (auto& entry : fluent::numbers_by_group(g, group.nodes, property, *group_by)) {
        // by_value.size() is the index the entry will get from the push_back below. If the first
        // group yields a and b, they get 0 and 1; an a from the second group is not fresh, and its
        // numbers are appended to by_value[0].
        auto [it, fresh] = position.try_emplace(entry.first, by_value.size());
        if (fresh) {
          by_value.push_back(std::move(entry));
          continue;
        }
        std::vector<double>& into = by_value[it->second].second;
        into.insert(into.end(), entry.second.begin(), entry.second.end());
      }
    }
    PyEval_RestoreThread(saved);
    std::vector<std::string> keys;
    std::vector<Ref> summaries;
    for (const auto& [text, xs] : by_value) {
      keys.push_back(text);
      // names and cells grow side by side. Only count is present for every group: sum, mean, min
      // and max need one number and std needs two, so readers of the result must expect missing
      // keys.
      std::vector<std::string> names{"count"};
      std::vector<Ref> cells;
      cells.push_back(Ref::steal(PyLong_FromSize_t(xs.size())));
      if (!xs.empty()) {
        double sum = 0;
        for (double x : xs) sum += x;
        const double mean = sum / static_cast<double>(xs.size());
        names.insert(names.end(), {"sum", "mean", "min", "max"});
        for (double x : {sum, mean, *std::min_element(xs.begin(), xs.end()), *std::max_element(xs.begin(), xs.end())})
          cells.push_back(Ref::steal(PyFloat_FromDouble(x)));
        // Sample deviation, dividing by n - 1, which would be zero for a single number. For 2, 4
        // and 9 the mean is 5, the squares add up to 9 + 1 + 16 = 26, and std is the square root
        // of 13, about 3.61.
        if (xs.size() >= 2) {
          double squares = 0;
          for (double x : xs) squares += (x - mean) * (x - mean);
          names.emplace_back("std");
          cells.push_back(Ref::steal(PyFloat_FromDouble(std::sqrt(squares / static_cast<double>(xs.size() - 1)))));
        }
      }
      summaries.push_back(keyed_dict(names, cells));
    }
    return keyed_dict(keys, summaries).release();
  }
  // The position of each name is the index into cells used below, so a column added or moved here
  // needs the same change in the block of push_back calls.
  static const std::vector<std::string> kColumns = {
      "parent_idx",     "parent_type", "parent_title", "parent_id", "property", "value_type", "children_count",
      "property_count", "valid_count", "sum",          "avg",       "min",      "max"};
  // One vector per column. Each group appends exactly one cell to every column, which keeps row i
  // of all columns about the same parent.
  std::vector<std::vector<Ref>> cells(kColumns.size());
  const auto maybe = [](std::optional<double> x) { return x ? Ref::steal(PyFloat_FromDouble(*x)) : Ref::none(); };
  for (const fluent::LevelGroup& group : fluent::level_groups(s, level_index)) {
    std::optional<fluent::FluentNode> parent;
    // A parent index that does not resolve leaves parent empty. The row is still written, with its
    // parent_idx, an empty parent_type, and None for title and id.
    if (group.parent) parent = fluent::resolve_fluent_node(g, *group.parent);
    std::uint64_t present = 0;
    std::vector<double> xs;
    std::optional<ValueTag> kind;
    bool mixed = false;
    for (NodeIndex n : group.nodes) {
      auto node = fluent::resolve_fluent_node(g, n);
      if (!node) continue;
      const Value v = fluent::read_aliased_property(types, *node, property);
      // Null and empty text both count as missing. Nodes holding 3, 2.5, an empty text and null
      // give children_count 4 and property_count 2.
      if (v.is_null() || (v.as_string() != nullptr && v.as_string()->empty())) continue;
      ++present;
      // Each value is compared with the one before it, and mixed stays set once two differ. The
      // tags must match exactly, so an int64 next to a float64 already makes the column "mixed".
      if (kind && *kind != v.tag()) mixed = true;
      kind = v.tag();
      // A value that is present but has no numeric reading still counts in property_count, but not
      // in valid_count or the figures computed from xs.
      if (auto x = numeric(v)) xs.push_back(*x);
    }
    // These stay empty when the group has no numbers, so the columns show None rather than a
    // misleading 0.
    std::optional<double> sum, avg, lo, hi;
    if (!xs.empty()) {
      sum = 0;
      for (double x : xs) *sum += x;
      avg = *sum / static_cast<double>(xs.size());
      lo = *std::min_element(xs.begin(), xs.end());
      hi = *std::max_element(xs.begin(), xs.end());
    }
    std::string type_name;
    if (parent) {
      if (auto name = key_name(g, parent->type); name.ok()) type_name = std::string(*name);
    }
    cells[0].push_back(group.parent ? Ref::steal(PyLong_FromUnsignedLong(*group.parent)) : Ref::none());
    cells[1].push_back(new_str(type_name));
    cells[2].push_back(parent ? value_to_py(fluent::node_title_value(*parent)) : Ref::none());
    cells[3].push_back(parent ? value_to_py(fluent::node_id_value(*parent)) : Ref::none());
    cells[4].push_back(new_str(property));
    cells[5].push_back(new_str(!kind ? "null" : mixed ? "mixed" : kind_name(*kind)));
    // Counts all node indices in the group, including those that did not resolve and were skipped
    // above.
    cells[6].push_back(Ref::steal(PyLong_FromSize_t(group.nodes.size())));
    cells[7].push_back(Ref::steal(PyLong_FromUnsignedLongLong(present)));
    cells[8].push_back(Ref::steal(PyLong_FromSize_t(xs.size())));
    cells[9].push_back(maybe(sum));
    cells[10].push_back(maybe(avg));
    cells[11].push_back(maybe(lo));
    cells[12].push_back(maybe(hi));
  }
  std::vector<Ref> columns;
  for (const std::vector<Ref>& column : cells)
    columns.push_back(new_list_of(column, [](const Ref& cell) { return cell.new_ref(); }));
  return keyed_dict(kColumns, columns).release();
}

// ---- collect_grouped ----

constexpr const char* kGroupedPos[] = {"group_by"};
// Slots continue after the positional group_by: parent_info is 1, flatten_single_parent 2 and
// limit 3, as read in collect_grouped_impl.
constexpr KeywordParam kGroupedKw[] = {{"parent_info", false}, {"flatten_single_parent", false}, {"limit", false}};
constexpr ArgSpec kGroupedSpec{"KnowledgeGraph", "collect_grouped", kGroupedPos, 0, 1, kGroupedKw};

// Makes the dict key for group_by "id". Text ids are used exactly as they are, floats have their
// own number formatting, and everything else takes its display form.
std::string id_key(const Value& id) {
  if (const std::string* s = id.as_string()) return *s;
  if (const double* x = id.as_float()) {
    std::string out;
    append_float_shortest(out, *x);
    return out;
  }
  return value_display_string(id);
}

PyObject* collect_grouped_impl(PyObject* self, const BoundArgs& args) {
  std::string group_by;
  std::optional<bool> parent_info, flatten;
  std::optional<std::uint64_t> limit;
  if (!args.to_string(0, group_by) || !optional_flag(args, 1, parent_info) || !optional_flag(args, 2, flatten) ||
      !optional_count(args, 3, limit)) {
    return nullptr;
  }
  Borrow use(kg(self)->borrow, Borrow::Mode::Shared);
  if (!use.ok()) return Borrow::raise_refusal(Borrow::Mode::Shared);
  // The records the lookups below read from a disk graph's maps live until it returns.
  const GraphReadGuard reading = begin_graph_read(*kg(self)->value.graph);
  const DirGraph& g = *kg(self)->value.graph;
  const fluent::Selection& s = selection_of(kg(self)->value);
  // groups and parents run in parallel. The second keeps the raw parent index, which the "idx"
  // keys and the separation of equal labels need later.
  std::vector<NodeGroup> groups;
  std::vector<std::optional<OutputNodeIndex>> parents;
  if (!s.levels.empty()) {
    for (const fluent::SelectionGroup& entry : s.levels.back().groups.entries()) {
      NodeGroup group;
      group.has_parent = entry.parent.has_value();
      group.title = "Root";
      if (entry.parent) {
        // If the parent does not resolve, the title becomes "Unknown" while type and id stay
        // unset, so the same group is keyed "no_id" when grouping by id.
        group.title = parent_label(g, entry.parent);
        if (auto parent = fluent::resolve_fluent_node(g, *entry.parent)) {
          if (auto type = key_name(g, parent->type); type.ok()) group.type = std::string(*type);
          group.id = fluent::node_id_value(*parent);
        }
      }
      // A limit of 0 keeps no node.
      for (NodeIndex n : entry.nodes) {
        if (limit && group.nodes.size() >= *limit) break;
        if (auto node = fluent::resolve_fluent_node(g, n)) group.nodes.push_back(collected_node(g, *node));
      }
      parents.push_back(entry.parent);
      groups.push_back(std::move(group));
    }
  }
  const MaterializeRefs no_refs;
  // The flattened result has no key, so group_by has no effect on it. With zero groups the code
  // goes on and returns an empty dict.
  if (groups.size() == 1 && flatten.value_or(true))
    return group_to_py(no_refs, groups[0], parent_info.value_or(false), true).release();
  std::vector<std::string> labels;
  for (std::size_t i = 0; i < groups.size(); ++i) {
    // Any group_by other than "id" or "idx" falls through to the title; an unknown word is not an
    // error. A root group is thus keyed "no_id", "no_idx" or "Root" respectively.
    if (group_by == "id") {
      labels.push_back(groups[i].id && !groups[i].id->is_null() ? id_key(*groups[i].id) : "no_id");
    } else if (group_by == "idx") {
      labels.push_back(parents[i] ? std::to_string(*parents[i]) : "no_idx");
    } else {
      labels.push_back(groups[i].title.empty() ? "no_title" : groups[i].title);
    }
  }
  const std::vector<std::string> keys = unique_output_keys(std::move(labels), parent_slot_tie(parents));
  std::vector<Ref> values;
  for (const NodeGroup& group : groups)
    values.push_back(group_to_py(no_refs, group, parent_info.value_or(false), false));
  return keyed_dict(keys, values).release();
}

// ---- copy ----

PyObject* copy_impl(PyObject* self) {
  Borrow use(kg(self)->borrow, Borrow::Mode::Shared);
  if (!use.ok()) return Borrow::raise_refusal(Borrow::Mode::Shared);
  // The records the lookups below read from a disk graph's maps live until it returns.
  const GraphReadGuard reading = begin_graph_read(*kg(self)->value.graph);
  const KgHandle& h = kg(self)->value;
  // Starts as a fresh handle, so the source's selection is not assigned to it here. Besides the
  // graph, only what copy_query_defaults transfers is taken over.
  KgHandle copy;
  DirGraph independent = session::independent_graph_copy(*h.graph);
  // Done while the copy is still a local object, before any handle can reach it, so that changes
  // to the copy are not logged together with those of the source.
  cdc::give_own_cdc_log(independent);
  copy.graph = make_cow<DirGraph>(std::move(independent));
  copy_query_defaults(h, copy);
  return wrap_fluent_handle(std::move(copy)).release();
}

constexpr const char* kMemoPos[] = {"_memo"};
constexpr ArgSpec kDeepCopySpec{"KnowledgeGraph", "__deepcopy__", kMemoPos, 0, 1, {}};
// The memo can be ignored because Python's copy.deepcopy records the returned object in it by
// itself.
PyObject* deepcopy_impl(PyObject* self, const BoundArgs& /*args*/) { return copy_impl(self); }

// ---- set operations ----

template <fluent::SetOperation Operation>
PyObject* set_operation_impl(PyObject* self, const BoundArgs& args) {
  PyObject* other = args.get(0);
  // Must precede every kg(other) below, which treats the object as a KnowledgeGraph.
  if (!check_receiver(other, kKnowledgeGraphClass)) return nullptr;
  Borrow use(kg(self)->borrow, Borrow::Mode::Shared);
  if (!use.ok()) return Borrow::raise_refusal(Borrow::Mode::Shared);
  // The records the lookups below read from a disk graph's maps live until it returns.
  const GraphReadGuard reading = begin_graph_read(*kg(self)->value.graph);
  std::optional<Borrow> other_use;
  // In a call such as a.union(a) the borrow already held covers both sides, so no second one is
  // taken on the same object.
  if (other != self) {
    other_use.emplace(kg(other)->borrow, Borrow::Mode::Shared);
    if (!other_use->ok()) return Borrow::raise_refusal(Borrow::Mode::Shared);
  }
  const KgHandle& h = kg(self)->value;
  // Node indices mean something only within one graph, so the two handles must share the very same
  // graph object. The result of copy() is refused even when its contents are equal.
  if (h.graph.get() != kg(other)->value.graph.get()) {
    PyErr_SetString(PyExc_ValueError, "set operations require selections from the same immutable graph view");
    return nullptr;
  }
  // A copy, because combine_selections changes its first argument in place; the receiver's own
  // selection must stay as it is.
  fluent::Selection selection = selection_of(h);
  auto done = fluent::combine_selections(selection, selection_of(kg(other)->value), Operation);
  if (!done.ok()) {
    PyErr_SetString(PyExc_ValueError, done.message().c_str());
    return nullptr;
  }
  return wrap_fluent_handle(fluent_working_copy(h), std::move(selection)).release();
}

constexpr const char* kOtherPos[] = {"other"};
constexpr ArgSpec kUnionSpec{"KnowledgeGraph", "union", kOtherPos, 0, 1, {}};
constexpr ArgSpec kDifferenceSpec{"KnowledgeGraph", "difference", kOtherPos, 0, 1, {}};
constexpr ArgSpec kIntersectionSpec{"KnowledgeGraph", "intersection", kOtherPos, 0, 1, {}};
constexpr ArgSpec kSymmetricSpec{"KnowledgeGraph", "symmetric_difference", kOtherPos, 0, 1, {}};

// These flags must go with vector_entry, which takes an argument array and keywords. The entries
// built with receiver_entry use METH_NOARGS instead, and mixing the two would make Python call
// them with the wrong signature.
constexpr auto kGroupMethodFlags = METH_FASTCALL | METH_KEYWORDS;
using Op = fluent::SetOperation;

// CPython reads the part of each text before the "--" line as the signature shown by help() and
// inspect, so that layout must be kept and updated along with the matching spec.
PyMethodDef kGroupMethods[] = {
    {"titles", as_pycfunction(&vector_entry<kTitlesSpec, &titles_impl>), kGroupMethodFlags,
     "titles($self, limit=None, indices=None, flatten_single_parent=None)\n--\n\nGet titles of selected nodes."},
    {"get_properties", as_pycfunction(&vector_entry<kPropsSpec, &get_properties_impl>), kGroupMethodFlags,
     "get_properties($self, properties, limit=None, indices=None, flatten_single_parent=None)\n--\n\n"
     "Get specific properties for selected nodes."},
    {"unique_values", as_pycfunction(&vector_entry<kUniqueSpec, &unique_values_impl>), kGroupMethodFlags,
     "unique_values($self, property, group_by_parent=None, level_index=None, indices=None, store_as=None, "
     "max_length=None, keep_selection=None)\n--\n\nGet unique values of a property, optionally storing results."},
    {"statistics", as_pycfunction(&vector_entry<kStatsSpec, &statistics_impl>), kGroupMethodFlags,
     "statistics($self, property, level_index=None, group_by=None)\n--\n\n"
     "Compute descriptive statistics for a numeric property."},
    {"collect_grouped", as_pycfunction(&vector_entry<kGroupedSpec, &collect_grouped_impl>), kGroupMethodFlags,
     "collect_grouped($self, group_by, *, parent_info=False, flatten_single_parent=True, limit=None)\n--\n\n"
     "Materialise the selected nodes as dicts grouped by the parent they were reached from."},
    {"copy", as_pycfunction(&receiver_entry<&copy_impl>), METH_NOARGS,
     "copy($self)\n--\n\nCreate an independent deep copy of this graph.\n\nReturns a new KnowledgeGraph that shares "
     "no mutable state with the source graph, for running mutations without affecting the source graph."},
    {"__copy__", as_pycfunction(&receiver_entry<&copy_impl>), METH_NOARGS, "__copy__($self)\n--\n\nAs copy()."},
    {"__deepcopy__", as_pycfunction(&vector_entry<kDeepCopySpec, &deepcopy_impl>), kGroupMethodFlags,
     "__deepcopy__($self, _memo)\n--\n\nAs copy()."},
    {"union", as_pycfunction(&vector_entry<kUnionSpec, &set_operation_impl<Op::Union>>), kGroupMethodFlags,
     "union($self, other)\n--\n\nPerform union of two selections - combines all nodes from both selections\nReturns "
     "a new KnowledgeGraph with the union of both selections"},
    {"difference", as_pycfunction(&vector_entry<kDifferenceSpec, &set_operation_impl<Op::Difference>>),
     kGroupMethodFlags,
     "difference($self, other)\n--\n\nPerform difference of two selections - keeps nodes in self but not in "
     "other\nReturns a new KnowledgeGraph with nodes from self that are not in other"},
    {"intersection", as_pycfunction(&vector_entry<kIntersectionSpec, &set_operation_impl<Op::Intersection>>),
     kGroupMethodFlags,
     "intersection($self, other)\n--\n\nPerform intersection of two selections - keeps only nodes present in "
     "both\nReturns a new KnowledgeGraph with only nodes that exist in both selections"},
    {"symmetric_difference",
     as_pycfunction(&vector_entry<kSymmetricSpec, &set_operation_impl<Op::SymmetricDifference>>), kGroupMethodFlags,

     "symmetric_difference($self, other)\n--\n\nPerform symmetric difference of two selections - keeps nodes in "
     "either but not both\nReturns a new KnowledgeGraph with nodes that are in exactly one of the selections"},
};

MethodBlock kGroupBlock{kKnowledgeGraphClass, kGroupMethods, {}, {}};
// Registration happens in this object's constructor when the module's statics are set up, so
// nothing needs to call it by name. It has to stay below kGroupBlock, because statics in one
// source file are initialised in order.
const BlockRegistrar kGroupRegistrar(kGroupBlock);

}  // namespace
}  // namespace tessel::py
