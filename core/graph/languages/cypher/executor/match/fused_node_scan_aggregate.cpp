#include "graph/languages/cypher/executor/match/fused_node_scan.h"

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <deque>
#include <limits>
#include <set>
#include <span>
#include <string>

#include "datatypes/unicode_chars.h"
#include "geometry/spatial_relations.h"
#include "graph/languages/cypher/executor/aggregation/group_evaluation.h"
#include "graph/languages/cypher/executor/aggregation/integer_sum.h"
#include "graph/languages/cypher/executor/aggregation/sort_keys.h"
#include "graph/languages/cypher/executor/execution_support.h"
#include "graph/languages/cypher/executor/expression/evaluate.h"
#include "graph/languages/cypher/executor/expression/spatial_operand.h"
#include "graph/languages/cypher/executor/match/column_group_scan.h"
#include "graph/languages/cypher/executor/match/column_reads.h"
#include "graph/languages/cypher/executor/match/constant_folding.h"
#include "graph/languages/cypher/executor/match/dir_graph_reader.h"
#include "graph/languages/cypher/executor/match/exists_route.h"
#include "graph/languages/cypher/executor/match/fused_scan_support.h"
#include "graph/languages/cypher/executor/match/node_rows.h"
#include "graph/languages/cypher/executor/match/node_scan.h"
#include "graph/languages/cypher/executor/match/scan_accumulators.h"
#include "graph/languages/cypher/executor/match/scan_eval.h"
#include "graph/languages/cypher/executor/match/scan_evaluator.h"
#include "graph/languages/cypher/executor/match/scan_lowering.h"
#include "graph/languages/cypher/executor/match/scan_where_batches.h"
#include "graph/languages/cypher/executor/match/vector_threshold_filter.h"
#include "graph/languages/cypher/executor/pipeline/clauses.h"
#include "graph/languages/cypher/executor/pipeline/row_set.h"
#include "graph/languages/cypher/parser/function_id.h"
#include "graph/languages/cypher/planner/conditions.h"
#include "graph/languages/cypher/planner/tree_walks.h"
#include "graph/parallel/parallel_routines.h"
#include "graph/parallel/query_pool.h"
#include "graph/storage/backend/graph_backend.h"
#include "platform/fast_routes.h"

namespace tessel::cypher::exec {
namespace fused_scan {
namespace {

struct Group {
  std::vector<Value> keys;
  NodeIdx first = 0;
  std::vector<AggState> states;
};

// A group's keys are kept once, in its Group; the index holds their address
// (a deque never moves its elements, nor does moving the deque) and is
// probed with a key list directly.
struct GroupKeysHash {
  using is_transparent = void;
  std::size_t operator()(const std::vector<Value>& keys) const { return ValueListHash{}(keys); }
  std::size_t operator()(const std::vector<Value>* keys) const { return ValueListHash{}(*keys); }
};
struct GroupKeysEq {
  using is_transparent = void;
  static const std::vector<Value>& of(const std::vector<Value>& keys) { return keys; }
  static const std::vector<Value>& of(const std::vector<Value>* keys) { return *keys; }
  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    return ValueListEq{}(of(a), of(b));
  }
};

struct GroupTable {
  GroupTable() = default;
  // A vector of tables moves them on growth rather than copying.
  GroupTable(GroupTable&&) noexcept = default;
  GroupTable& operator=(GroupTable&&) noexcept = default;
  GroupTable(const GroupTable&) = delete;
  GroupTable& operator=(const GroupTable&) = delete;
  ~GroupTable() = default;

  std::deque<Group> groups;
  // Groups keyed by one integer or one node id are found by it: such a key
  // equals only a key of its own kind, so they never meet the others in
  // `index`.
  absl::flat_hash_map<std::int64_t, std::size_t> int_index, id_index;
  absl::flat_hash_map<const std::vector<Value>*, std::size_t, GroupKeysHash, GroupKeysEq> index;
  // The groups before this one are in `int_index` or `index`; the block
  // scan opens groups it knows to be new without them, and they are indexed
  // when a key is next looked up.
  std::size_t indexed = 0;
  // Whether some group was opened by its value rather than by its cells.
  bool by_value = false;

  // The map of `keys` when they are one integer or one id, with the number
  // it is filed under there; null for any other keys.
  absl::flat_hash_map<std::int64_t, std::size_t>* scalar_index(const std::vector<Value>& keys, std::int64_t& key) {
    if (keys.size() != 1) return nullptr;
    if (const std::int64_t* i = keys[0].as_int()) {
      key = *i;
      return &int_index;
    }
    if (const auto* id = std::get_if<UniqueId>(&keys[0].data())) {
      key = id->value;
      return &id_index;
    }
    return nullptr;
  }
  std::optional<std::size_t> find(const std::vector<Value>& keys) {
    std::int64_t key = 0;
    for (; indexed < groups.size(); ++indexed) {
      if (auto* map = scalar_index(groups[indexed].keys, key)) {
        map->emplace(key, indexed);
      } else {
        index.emplace(&groups[indexed].keys, indexed);
      }
    }
    if (auto* map = scalar_index(keys, key)) {
      if (auto it = map->find(key); it != map->end()) return it->second;
      return std::nullopt;
    }
    if (auto it = index.find(keys); it != index.end()) return it->second;
    return std::nullopt;
  }
  // Files `group` (whose keys no group has) as the last group.
  std::size_t add(Group group) {
    groups.push_back(std::move(group));
    return groups.size() - 1;
  }
  // False when some sum was folded together from parts whose float sums may
  // differ in their last bits from a walk in order: the scan is then taken
  // again in order.
  bool sums_in_order = true;
};

struct AggregatePlan {
  std::string node_var;
  std::vector<Expression> keys;
  std::vector<AggItem> aggregates;
  std::optional<Predicate> where;
  std::optional<VectorThresholdFilter> threshold;  // reads `where`
  // The keys, the arguments (none: count-every-node) and the WHERE lowered
  // into one slot list; they read the fields above.
  ScanLowering lowering;
  std::vector<ScanExpr> lowered_keys;
  std::vector<std::optional<ScanExpr>> lowered_arguments;
  std::optional<ScanPredicate> lowered_where;
  // Whether every lowered form compiled completely.
  bool compiled() const {
    if (lowered_where && !scan_predicate_is_compiled(*lowered_where)) return false;
    for (const ScanExpr& k : lowered_keys)
      if (!scan_expression_is_compiled(k)) return false;
    for (const std::optional<ScanExpr>& a : lowered_arguments)
      if (a && !scan_expression_is_compiled(*a)) return false;
    return true;
  }
};

// Appends a raw group key cell's kind and bytes; false for a cell that must
// go through values (none, or a NaN, which groups by the value rules).
bool append_raw_key(std::string& out, const RawCell& cell) {
  auto append_word = [&](std::uint64_t w) { out.append(reinterpret_cast<const char*>(&w), sizeof w); };
  switch (cell.kind) {
    case RawCell::Kind::Int:
    case RawCell::Kind::UniqueId:
      out.push_back(cell.kind == RawCell::Kind::Int ? 'i' : 'u');
      append_word(static_cast<std::uint64_t>(cell.i));
      return true;
    case RawCell::Kind::Float: {
      if (std::isnan(cell.f)) return false;
      std::uint64_t bits = 0;
      std::memcpy(&bits, &cell.f, sizeof bits);
      out.push_back('f');
      append_word(bits);
      return true;
    }
    case RawCell::Kind::Text:
      out.push_back('t');
      append_word(cell.text.size());
      out.append(cell.text);
      return true;
    case RawCell::Kind::None: break;
  }
  return false;
}

// Whether two values that order as equals are the same value, so that
// which of them came first does not matter.
bool same_value(const Value& a, const Value& b) {
  if (a.tag() != b.tag()) return false;
  if (const double* x = a.as_float()) {
    const double* y = b.as_float();
    return std::memcmp(x, y, sizeof(double)) == 0;
  }
  return compare_values_total(a, b) == std::weak_ordering::equivalent;
}

// Folds the block scan's bounds (and float sum) of aggregate `a` over
// group g's `added` rows into `st`, which holds what the general route
// added to the group. False when the answer may depend on the order in
// which the two parts' rows came (a float sum both parts added to, or bounds
// that tie on different values): the walk is then taken again in order.
bool join_lane(AggState& st, const AggItem& item, BlockGroupScan& scan, std::uint32_t g, std::size_t a,
               std::uint64_t added, bool floats) {
  AggState part;
  part.count = added;
  part.numeric_count = added;
  if (floats) {
    const FloatLane& lane = scan.float_lane(g, a);
    part.all_integers = false;
    part.float_terms = true;
    part.float_sum = lane.sum;
    part.min = Value(lane.min);
    part.max = Value(lane.max);
    if (st.terms) part.terms = std::make_unique<std::vector<double>>(scan.take_float_terms(g, a));
  } else {
    const IntBounds& bounds = scan.int_bounds(g, a);
    part.min = Value(bounds.min);
    part.max = Value(bounds.max);
  }
  bool in_order = true;
  if (sums_floats(item) && st.numeric_count > 0) in_order = false;
  if (item.kind == AggKind::Min && st.min &&
      compare_values_total(*part.min, *st.min) == std::weak_ordering::equivalent && !same_value(*part.min, *st.min))
    in_order = false;
  if (item.kind == AggKind::Max && st.max &&
      compare_values_total(*part.max, *st.max) == std::weak_ordering::equivalent && !same_value(*part.max, *st.max))
    in_order = false;
  merge(st, part);
  return in_order;
}

// The groups of `nodes`. With `by_blocks`, nodes the one-lane shape fits
// are judged a block at a time (BlockGroupScan); the table then says whether
// its sums equal those of a walk in order. With `keep_terms` (a chunk after
// the first), each float sum keeps its terms, to be joined in order.
Result<GroupTable> scan_chunk(const ExecutionContext& ctx, const AggregatePlan& plan, const ScanCandidates& cands,
                              const std::shared_ptr<const NodeRowMap>& rows, std::span<const NodeIdx> nodes,
                              bool by_blocks, bool keep_terms = false) {
  GroupTable table;
  auto new_states = [&] {
    std::vector<AggState> states(plan.aggregates.size());
    if (keep_terms)
      for (std::size_t a = 0; a < states.size(); ++a)
        if (sums_floats(plan.aggregates[a])) states[a].terms = std::make_unique<std::vector<double>>();
    return states;
  };
  std::optional<NodePatternFilter> filter = cands.filter();
  BindingRow row;
  row.nodes.emplace_back(plan.node_var, 0);
  const DirGraphReader* reader = reader_of(ctx);
  TESSEL_CHECK(reader != nullptr, "a node scan needs a graph-backed reader");
  ScanEvaluator eval{ctx, *reader, plan.node_var, {}};
  eval.bind_slots(plan.lowering.slots);
  // Keys and arguments that are properties of the scanned node are read as
  // raw cells; a node whose cells all answer finds its group by their bytes
  // and adds to its sums without building a value.
  const std::vector<const E::PropertyAccess*> key_props = scanned_properties(eval, plan.keys);
  const bool raw_keys =
      std::all_of(key_props.begin(), key_props.end(), [](const E::PropertyAccess* p) { return p != nullptr; });
  std::vector<const E::PropertyAccess*> arg_props;
  for (const AggItem& a : plan.aggregates)
    arg_props.push_back(a.every_node ? nullptr : eval.scanned_property(a.argument));
  const std::vector<NodeColumnRead*> key_reads = column_reads_of(eval, key_props);
  const std::vector<NodeColumnRead*> arg_reads = column_reads_of(eval, arg_props);
  // Arguments such as size(n.name) or abs(n.age - 50), computed from the
  // node's cell.
  std::vector<RawArgument> arg_routes(plan.aggregates.size());
  std::vector<NodeColumnRead*> arg_route_reads(plan.aggregates.size(), nullptr);
  for (std::size_t a = 0; a < plan.aggregates.size(); ++a)
    if (!plan.aggregates[a].every_node && arg_props[a] == nullptr) {
      arg_routes[a] = eval.recognise_argument(plan.aggregates[a].argument);
      if (arg_routes[a].kind != RawArgument::Kind::None) arg_route_reads[a] = &eval.read_of(*arg_routes[a].subject);
    }
  // One key that maps a scanned text alone, such as toUpper(n.city): its
  // group is found by the cell's text, the key evaluated once per text.
  NodeColumnRead* text_key_read = nullptr;
  if (!raw_keys && plan.keys.size() == 1)
    if (const E::PropertyAccess* p = text_mapping_subject(eval, plan.keys[0])) text_key_read = &eval.read_of(*p);
  absl::flat_hash_map<std::string, std::size_t> mapped_groups;
  absl::flat_hash_map<std::string, std::size_t> raw_groups;
  absl::flat_hash_map<std::string, std::size_t> text_groups;
  absl::flat_hash_map<std::int64_t, std::size_t> int_groups, id_groups;
  std::string raw_key;
  std::vector<RawCell> key_cells(plan.keys.size());
  std::vector<Value> keys(plan.keys.size());
  auto group_of = [&](NodeIdx node) {
    if (const std::optional<std::size_t> g = table.find(keys)) return *g;
    table.by_value = true;
    return table.add(Group{keys, node, new_states()});
  };
  // With the rows known, the tests integer and float comparisons, at most one key
  // (an integer or text column) and every aggregate a count of the nodes, a
  // count, sum or average of an integer column, a min or max of an integer
  // column or any of them of a float column, a node whose cells all read is
  // tested, grouped and added from its column cells alone; any other node
  // takes the general path below.
  std::vector<IntRowTest> lane_tests;
  std::vector<FloatRowTest> lane_floats;
  std::vector<MemberRowTest> lane_members;
  std::optional<IntColumnRows> lane_int_key;
  std::optional<TextColumnRows> lane_text_key;
  std::vector<std::optional<IntColumnRows>> lane_args(plan.aggregates.size());
  std::vector<std::optional<IntColumnRows>> lane_bounds(plan.aggregates.size());
  std::vector<std::optional<FloatColumnRows>> lane_float_args(plan.aggregates.size());
  bool lane = rows != nullptr && !plan.threshold && key_props.size() <= 1 && raw_keys;
  if (lane && filter) lane = filter->number_row_tests(rows->type, lane_tests, lane_floats, &lane_members);
  if (lane && plan.where)
    lane = where_lane_row_tests(eval, *plan.where, rows->type, lane_tests, lane_floats, lane_members);
  if (lane && key_props.size() == 1) {
    lane_int_key = key_reads[0]->int_rows(rows->type);
    if (!lane_int_key) lane_text_key = key_reads[0]->text_rows(rows->type);
    lane = lane_int_key || lane_text_key;
  }
  for (std::size_t a = 0; a < plan.aggregates.size() && lane; ++a) {
    const AggItem& item = plan.aggregates[a];
    if (item.distinct || (item.every_node && item.kind != AggKind::Count)) {
      lane = false;
    } else if (!item.every_node) {
      // A column of one kind only: one whose cells are of several kinds
      // gives neither rows.
      std::optional<IntColumnRows> ints = arg_reads[a] ? arg_reads[a]->int_rows(rows->type) : std::nullopt;
      if (ints && ints->kind == RawCell::Kind::Int) {
        if (item.kind == AggKind::Min || item.kind == AggKind::Max)
          lane_bounds[a] = ints;
        else
          lane_args[a] = ints;
      } else if (!ints && arg_reads[a]) {
        lane_float_args[a] = arg_reads[a]->float_rows(rows->type);
      }
      lane = lane_args[a] || lane_bounds[a] || lane_float_args[a];
    }
  }
  std::vector<std::int64_t> lane_values(plan.aggregates.size());
  std::vector<double> lane_float_values(plan.aggregates.size());
  const NodeRowMap no_rows;
  const NodeRowMap& row_map = rows ? *rows : no_rows;
  // Otherwise, with the rows known and the WHERE number comparisons and
  // text tests of the scanned node's columns, a node's WHERE is decided from
  // its row's cells where they answer: -1 fails, 1 passes, 0 takes the full
  // test. A conjunct that fails rejects the node whatever the others read.
  std::vector<IntRowTest> where_ints;
  std::vector<FloatRowTest> where_floats;
  std::vector<TextRowTest> where_texts;
  const bool where_by_rows = !lane && rows != nullptr && plan.where && !plan.threshold &&
                             where_row_tests(eval, *plan.where, rows->type, where_ints, where_floats, where_texts);
  // A WHERE neither the lanes nor the row tests take is tested a batch of
  // nodes at a time on the node's columns where the batch evaluator answers
  // it whole.
  std::unique_ptr<ScanWhereBatches> where_batches =
      !lane && !where_by_rows && plan.where && !plan.threshold
          ? ScanWhereBatches::make(ctx, *plan.where, plan.node_var, rows, nodes.size())
          : nullptr;
  if (lane) count_row_tests(lane_tests.size() + lane_floats.size(), lane_members.size());
  if (where_by_rows) count_row_tests(where_ints.size() + where_floats.size(), where_texts.size());
  std::string row_text;
  auto where_verdict = [&](NodeIdx node) -> int {
    const std::uint32_t r = row_map.plain_row(node);
    if (r == kNoNodeRow) return 0;
    return where_row_verdict(where_ints, where_floats, where_texts, r, row_text);
  };
  // The node's lane verdict: -1 rejected by a test, 1 added, 0 take the
  // general path (a cell did not read; nothing was changed).
  auto by_rows = [&](NodeIdx node) -> int {
    const std::uint32_t r = row_map.plain_row(node);
    if (r == kNoNodeRow) return 0;
    const int numbers = number_row_verdict(lane_tests, lane_floats, r);
    if (numbers < 0) return -1;
    const int members = member_row_verdict(lane_members, r);
    if (members <= 0 || numbers == 0) return members < 0 ? -1 : 0;
    std::int64_t int_key = 0;
    std::string_view text_key;
    if (lane_int_key && !lane_int_key->read(r, int_key)) return 0;
    if (lane_text_key && !lane_text_key->read(r, text_key)) return 0;
    for (std::size_t a = 0; a < lane_args.size(); ++a) {
      if (lane_args[a] && !lane_args[a]->read(r, lane_values[a])) return 0;
      if (lane_bounds[a] && !lane_bounds[a]->read(r, lane_values[a])) return 0;
      if (lane_float_args[a] && !lane_float_args[a]->read(r, lane_float_values[a])) return 0;
    }
    std::size_t group = 0;
    if (lane_text_key) {
      if (auto it = text_groups.find(absl::string_view(text_key.data(), text_key.size())); it != text_groups.end()) {
        group = it->second;
      } else {
        keys[0] = Value(std::string(text_key));
        group = group_of(node);
        text_groups.emplace(std::string(text_key), group);
      }
    } else if (lane_int_key) {
      auto& groups = lane_int_key->kind == RawCell::Kind::Int ? int_groups : id_groups;
      if (auto it = groups.find(int_key); it != groups.end()) {
        group = it->second;
      } else {
        keys[0] = lane_int_key->kind == RawCell::Kind::Int ? Value(int_key)
                                                           : Value(UniqueId{static_cast<std::uint32_t>(int_key)});
        group = group_of(node);
        groups.emplace(int_key, group);
      }
    } else {
      group = group_of(node);
    }
    std::vector<AggState>& states = table.groups[group].states;
    for (std::size_t a = 0; a < lane_args.size(); ++a) {
      AggState& st = states[a];
      if (lane_args[a]) {
        st.count += 1;
        st.numeric_count += 1;
        add_term(st, static_cast<double>(lane_values[a]));
        st.integer_sum.add(lane_values[a]);
      } else if (lane_bounds[a]) {
        accumulate(st, Value(lane_values[a]), false);
      } else if (lane_float_args[a]) {
        accumulate(st, Value(lane_float_values[a]), false);
      } else {
        st.count += 1;
      }
    }
    return 1;
  };
  // A node past its tests: its group and its aggregates through the full
  // rules. REQUIRES: the node is placed in `eval` and bound in `row`.
  auto add_node = [&](NodeIdx node) -> Result<void> {
    std::optional<std::size_t> group;
    if (raw_keys && key_props.size() == 1) {
      // One key: the group of its text or integer, without a key built.
      const RawCell cell = eval.raw(*key_reads[0], node);
      if (cell.kind == RawCell::Kind::Text) {
        if (auto it = text_groups.find(absl::string_view(cell.text.data(), cell.text.size()));
            it != text_groups.end()) {
          group = it->second;
        } else {
          keys[0] = value_of_raw(cell);
          group = group_of(node);
          text_groups.emplace(std::string(cell.text), *group);
        }
      } else if (cell.kind == RawCell::Kind::Int || cell.kind == RawCell::Kind::UniqueId) {
        auto& groups = cell.kind == RawCell::Kind::Int ? int_groups : id_groups;
        if (auto it = groups.find(cell.i); it != groups.end()) {
          group = it->second;
        } else {
          keys[0] = value_of_raw(cell);
          group = group_of(node);
          groups.emplace(cell.i, *group);
        }
      }
    } else if (raw_keys) {
      raw_key.clear();
      bool answered = true;
      for (std::size_t k = 0; k < key_props.size() && answered; ++k) {
        key_cells[k] = eval.raw(*key_reads[k], node);
        answered = append_raw_key(raw_key, key_cells[k]);
      }
      if (answered) {
        if (auto it = raw_groups.find(raw_key); it != raw_groups.end()) {
          group = it->second;
        } else {
          for (std::size_t k = 0; k < keys.size(); ++k) keys[k] = value_of_raw(key_cells[k]);
          group = group_of(node);
          raw_groups.emplace(raw_key, *group);
        }
      }
    }
    if (text_key_read != nullptr) {
      const RawCell cell = eval.raw(*text_key_read, node);
      if (cell.kind == RawCell::Kind::Text) {
        const absl::string_view text(cell.text.data(), cell.text.size());
        if (auto it = mapped_groups.find(text); it != mapped_groups.end()) {
          group = it->second;
        } else {
          keys[0] = TESSEL_TRY(evaluate_scan_expression(eval, plan.lowered_keys[0], row));
          group = group_of(node);
          mapped_groups.emplace(std::string(text), *group);
        }
      }
    }
    if (!group) {
      for (std::size_t k = 0; k < plan.keys.size(); ++k)
        keys[k] = TESSEL_TRY(evaluate_scan_expression(eval, plan.lowered_keys[k], row));
      group = group_of(node);
    }
    std::vector<AggState>& states = table.groups[*group].states;
    for (std::size_t a = 0; a < plan.aggregates.size(); ++a) {
      const AggItem& item = plan.aggregates[a];
      if (item.every_node && item.kind == AggKind::Count && !item.distinct) {
        states[a].count += 1;
        continue;
      }
      if (arg_reads[a] != nullptr) {
        const RawCell cell = eval.raw(*arg_reads[a], node);
        if (cell.kind != RawCell::Kind::None) {
          accumulate_raw(states[a], cell, item.kind, item.distinct);
          continue;
        }
      }
      if (arg_route_reads[a] != nullptr)
        if (RawCell cell; eval.raw_argument(arg_routes[a], *arg_route_reads[a], node, cell)) {
          accumulate_raw(states[a], cell, item.kind, item.distinct);
          continue;
        }
      Value arg =
          item.every_node ? Value(true) : TESSEL_TRY(evaluate_scan_expression(eval, *plan.lowered_arguments[a], row));
      accumulate(states[a], std::move(arg), item.distinct);
    }
    return {};
  };
  // A node the lanes do not answer: its tests, then add_node.
  auto visit = [&](NodeIdx node) -> Result<void> {
    const NodeRow at = rows ? rows->at(node) : NodeRow{};
    if (filter && !filter->passes(node, at)) return {};
    eval.place(node, at);
    row.nodes[0].second = node;
    if (plan.where) {
      const int verdict = where_by_rows ? where_verdict(node) : 0;
      if (verdict < 0) return {};
      if (verdict == 0) {
        const Tri t = TESSEL_TRY(test_scan_where(eval, *plan.lowered_where, plan.threshold, row));
        if (t != Tri::True) return {};
      }
    }
    return add_node(node);
  };
  if (where_batches) {
    // The pattern's own tests node by node, then the WHERE over a batch of
    // the nodes that passed them; a batch the columns refuse is taken again
    // node by node, which raises its first node's failure in scan order.
    std::vector<NodeIdx> block, kept;
    block.reserve(kRowBatchSize);
    // Counts of the nodes with no key fold a batch's kept nodes at once.
    const bool counts_only =
        plan.keys.empty() && std::all_of(plan.aggregates.begin(), plan.aggregates.end(), [](const AggItem& a) {
          return a.every_node && a.kind == AggKind::Count && !a.distinct;
        });
    for (std::size_t from = 0; from < nodes.size();) {
      TESSEL_TRY(check_deadline_and_cancel(ctx));
      block.clear();
      for (; from < nodes.size() && block.size() < kRowBatchSize; ++from)
        if (!filter || filter->passes(nodes[from], rows ? rows->at(nodes[from]) : NodeRow{}))
          block.push_back(nodes[from]);
      if (!where_batches->keep(block, kept)) {
        for (const NodeIdx node : block) TESSEL_TRY(visit(node));
        continue;
      }
      if (counts_only && !kept.empty()) {
        for (AggState& st : table.groups[group_of(kept[0])].states) st.count += kept.size();
        continue;
      }
      for (const NodeIdx node : kept) {
        eval.place(node, rows ? rows->at(node) : NodeRow{});
        row.nodes[0].second = node;
        TESSEL_TRY(add_node(node));
      }
    }
    return table;
  }
  if (lane && by_blocks) {
    fast_routes::taken(fast_routes::Route::BlockGroupScan);
    BlockGroupColumns columns;
    columns.tests = lane_tests;
    columns.float_tests = lane_floats;
    columns.members = lane_members;
    columns.int_key = lane_int_key;
    columns.text_key = lane_text_key;
    columns.args = lane_args;
    columns.int_bounds = lane_bounds;
    columns.float_args = lane_float_args;
    columns.keep_float_terms = keep_terms;
    BlockGroupScan scan(columns, row_map);
    auto open_group = [&](const RawCell& key, NodeIdx node) -> Result<std::uint32_t> {
      if (!keys.empty()) keys[0] = value_of_raw(key);
      // The scan opens each distinct cell once, and distinct cells of one
      // column are distinct values: only a group some node opened by its
      // value may already hold the key.
      if (!table.by_value) return static_cast<std::uint32_t>(table.add(Group{keys, node, new_states()}));
      return static_cast<std::uint32_t>(group_of(node));
    };
    TESSEL_TRY(scan.run(ctx, nodes, open_group, visit));
    // The block sums join each group's state as the sum of rows taken
    // after its own.
    for (std::size_t g = 0; g < table.groups.size(); ++g) {
      const std::uint64_t added = scan.group_rows(static_cast<std::uint32_t>(g));
      if (added == 0) continue;
      std::vector<AggState>& states = table.groups[g].states;
      for (std::size_t a = 0; a < states.size(); ++a) {
        if (lane_bounds[a] || lane_float_args[a]) {
          if (!join_lane(states[a], plan.aggregates[a], scan, static_cast<std::uint32_t>(g), a, added,
                         lane_float_args[a].has_value()))
            table.sums_in_order = false;
          continue;
        }
        if (!lane_args[a]) {
          states[a].count += added;
          continue;
        }
        const std::int64_t sum = scan.group_sum(static_cast<std::uint32_t>(g), a);
        AggState part;
        part.count = added;
        part.numeric_count = added;
        part.integer_sum.add(sum);
        part.float_sum = static_cast<double>(sum);
        part.int_bound = scan.value_bound();
        const bool exact = integer_terms_add_exactly(added, part.int_bound);
        const bool in_order = merge(states[a], part);
        if (!(exact && in_order) && sums_floats(plan.aggregates[a])) table.sums_in_order = false;
      }
    }
    return table;
  }
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (i % kAggregateCheckEvery == 0) TESSEL_TRY(check_deadline_and_cancel(ctx));
    const NodeIdx node = nodes[i];
    if (lane)
      if (const int verdict = by_rows(node); verdict != 0) continue;
    TESSEL_TRY(visit(node));
  }
  return table;
}

}  // namespace
}  // namespace fused_scan

Result<FusedRows> run_fused_node_scan_aggregate(const ExecutionContext& ctx, const std::vector<Pattern>& patterns,
                                                const std::optional<Predicate>& where,
                                                const ReturnClause& return_clause, bool value_rows) {
  using namespace fused_scan;  // NOLINT(google-build-using-namespace): the operators' own helpers
  const NodePattern* node = first_node(patterns);
  if (node == nullptr) return GraphError::execution("FusedNodeScanAggregate: expected node pattern");
  AggregatePlan plan;
  plan.node_var = node->variable.value_or("_n");
  const ScanCandidates cands = TESSEL_TRY(scan_candidates(ctx, *node));
  const std::span<const NodeIdx> candidates = cands.nodes();

  const std::vector<ReturnItem>& items = return_clause.items;
  FusedRows out;
  std::vector<bool> is_key(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    out.columns.push_back(item_column_name(items[i]));
    is_key[i] = !contains_aggregate(items[i].expression);
    if (is_key[i]) {
      plan.keys.push_back(fold_constant_expression(ctx, items[i].expression));
      continue;
    }
    const auto* call = items[i].expression.as<E::FunctionCall>();
    TESSEL_CHECK(call != nullptr, "a fused node-scan aggregate item is not an aggregate call");
    const std::string name = lower_ascii(call->name);
    AggItem agg;
    if (name == "count")
      agg.kind = AggKind::Count;
    else if (name == "sum")
      agg.kind = AggKind::Sum;
    else if (name == "avg" || name == "mean" || name == "average")
      agg.kind = AggKind::Avg;
    else if (name == "min")
      agg.kind = AggKind::Min;
    else if (name == "max")
      agg.kind = AggKind::Max;
    else
      return GraphError::internal("a fused node-scan aggregate item is not an aggregate call", TESSEL_HERE);
    agg.distinct = agg.kind == AggKind::Count && call->distinct;
    const E::Variable* var = call->args.empty() ? nullptr : call->args[0].as<E::Variable>();
    agg.every_node = call->args.empty() || call->args[0].kind() == ExprKind::Star ||
                     (agg.kind == AggKind::Count && !call->distinct && var && var->name == plan.node_var);
    if (!agg.every_node) agg.argument = fold_constant_expression(ctx, call->args[0]);
    plan.aggregates.push_back(std::move(agg));
  }
  if (where) plan.where = fold_constant_predicate(ctx, *where);
  if (plan.where) plan.threshold = compile_vector_score_threshold(ctx, *plan.where);

  const DirGraphReader* reader = reader_of(ctx);
  TESSEL_CHECK(reader != nullptr, "a node scan needs a graph-backed reader");
  const std::shared_ptr<const NodeRowMap> rows = TESSEL_TRY(scan_row_map(ctx, *reader, *node, candidates.size()));
  // Keys, then arguments, then the WHERE, into one slot list.
  plan.lowering = ScanLowering{{}, plan.node_var, scan_lowering_enabled(reader->dir_graph())};
  for (const Expression& key : plan.keys) plan.lowered_keys.push_back(lower_scan_expression(plan.lowering, key));
  for (const AggItem& a : plan.aggregates)
    plan.lowered_arguments.push_back(a.every_node ? std::nullopt
                                                  : std::optional(lower_scan_expression(plan.lowering, a.argument)));
  if (plan.where) plan.lowered_where = lower_scan_predicate(plan.lowering, *plan.where);
  // A scan whose every form compiled does little per node: the pool pays
  // from more nodes on.
  const bool parallel =
      aggregate_runs_in_parallel(ctx.parallel, plan.lowering.enabled, candidates.size(), plan.compiled());
  // One walk in order; a sum the blocks could not keep in order is taken
  // again node by node.
  auto in_order = [&]() -> Result<GroupTable> {
    GroupTable whole = TESSEL_TRY(scan_chunk(ctx, plan, cands, rows, candidates, true));
    if (whole.sums_in_order) return whole;
    return scan_chunk(ctx, plan, cands, rows, candidates, false);
  };
  GroupTable table;
  if (parallel) {
    const std::vector<std::span<const NodeIdx>> chunks =
        chunks_of(candidates, aggregate_chunk_size(candidates.size(), current_worker_count()));
    QueryDeadline deadline{ctx.deadline, ctx.cancel_flag.get()};
    ParallelFailure failure(deadline);
    // A chunk that fails keeps its error beside it, so that the scan
    // reports the first failure in scan order whichever chunk failed first.
    struct ChunkPart {
      GroupTable table;
      std::optional<GraphError> error;
    };
    std::vector<ChunkPart> chunk_parts =
        TESSEL_TRY(parallel_try_map(chunks, failure, [&](const std::span<const NodeIdx>& c) -> Result<ChunkPart> {
          Result<GroupTable> part = scan_chunk(ctx, plan, cands, rows, c, true, c.data() != chunks.front().data());
          if (!part.ok()) return ChunkPart{GroupTable{}, std::move(part).error()};
          return ChunkPart{std::move(part).value(), std::nullopt};
        }));
    std::vector<GroupTable> parts;
    parts.reserve(chunk_parts.size());
    for (ChunkPart& part : chunk_parts) {
      if (part.error) return std::move(*part.error);
      parts.push_back(std::move(part.table));
    }
    // Chunks merge in order: group order and first nodes are those of one
    // sequential walk, and so are the sums: a later chunk's float terms are
    // added one by one, and integer sums add up exactly in any order (else,
    // as when a block sum was joined whole, the walk is taken again in order).
    for (GroupTable& part : parts) {
      table.sums_in_order = table.sums_in_order && part.sums_in_order;
      for (Group& g : part.groups) {
        const std::optional<std::size_t> at = table.find(g.keys);
        if (!at) {
          // The group's first chunk began its sums: their terms are no
          // longer needed one by one.
          for (AggState& st : g.states) st.terms.reset();
          table.add(std::move(g));
          continue;
        }
        Group& into = table.groups[*at];
        for (std::size_t a = 0; a < into.states.size(); ++a)
          if (!merge(into.states[a], g.states[a]) && sums_floats(plan.aggregates[a])) table.sums_in_order = false;
      }
    }
    if (!table.sums_in_order) table = TESSEL_TRY(in_order());
  } else {
    table = TESSEL_TRY(in_order());
  }

  // HAVING reads an aggregate by its alias or by the call itself: each
  // call's text is rendered once, not once a group.
  std::vector<std::string> call_keys(items.size());
  for (std::size_t i = 0; i < items.size(); ++i)
    if (!is_key[i]) call_keys[i] = canonical_expression_key(items[i].expression);
  auto bind_aggregate_keys = [&](BindingRow& row) {
    for (std::size_t i = 0; i < items.size(); ++i)
      if (!is_key[i])
        if (const Value* v = row_value(row, out.columns[i])) row_set_value(row, call_keys[i], *v);
  };
  if (value_rows && !return_clause.having && !table.groups.empty()) {
    // Each group's keys and results in item order, nothing bound by name.
    out.as_values = true;
    out.value_rows.reserve(table.groups.size());
    for (Group& g : table.groups) {
      if (plan.aggregates.empty()) {
        // Keys alone (a DISTINCT): the group's key list is its row.
        out.value_rows.push_back(std::move(g.keys));
        continue;
      }
      std::vector<Value>& row = out.value_rows.emplace_back();
      row.reserve(items.size());
      std::size_t k = 0, a = 0;
      for (std::size_t i = 0; i < items.size(); ++i) {
        if (is_key[i]) {
          row.push_back(std::move(g.keys[k++]));
          continue;
        }
        row.push_back(TESSEL_TRY(result_of(plan.aggregates[a], g.states[a])));
        ++a;
      }
    }
    return out;
  }
  if (table.groups.empty()) {
    if (!plan.keys.empty()) return out;
    BindingRow row;
    for (std::size_t i = 0; i < items.size(); ++i)
      row_set_value(row, out.columns[i], TESSEL_TRY(evaluate_group_expression(ctx, items[i].expression, {})));
    bind_aggregate_keys(row);
    out.rows.push_back(std::move(row));
  } else {
    out.rows.reserve(table.groups.size());
    const std::size_t aggregates = items.size() - plan.keys.size();
    for (Group& g : table.groups) {
      BindingRow row;
      row.values.reserve(items.size() + aggregates);
      row_set_node(row, plan.node_var, g.first);
      std::size_t k = 0, a = 0;
      for (std::size_t i = 0; i < items.size(); ++i)
        if (is_key[i]) row_set_value(row, out.columns[i], std::move(g.keys[k++]));
      for (std::size_t i = 0; i < items.size(); ++i)
        if (!is_key[i]) {
          Value v = TESSEL_TRY(result_of(plan.aggregates[a], g.states[a]));
          ++a;
          row_set_value(row, out.columns[i], std::move(v));
        }
      bind_aggregate_keys(row);
      out.rows.push_back(std::move(row));
    }
  }
  if (return_clause.having) {
    RowSet filtered =
        TESSEL_TRY(apply_where_to_rows(ctx, *return_clause.having, RowSet{std::move(out.rows), out.columns, {}}));
    out.rows = std::move(filtered.rows);
  }
  // Under DISTINCT the rows are already distinct: each is one group, and
  // groups differ in their keys by the same equality DISTINCT uses.
  return out;
}

}  // namespace tessel::cypher::exec
