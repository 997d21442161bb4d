#include "graph/languages/cypher/executor/aggregation/slot_groups.h"

#include <algorithm>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "graph/languages/cypher/executor/aggregation/accumulator.h"
#include "graph/languages/cypher/executor/aggregation/slot_group_parts.h"
#include "graph/languages/cypher/executor/aggregation/sort_keys.h"
#include "graph/languages/cypher/executor/execution_support.h"
#include "graph/languages/cypher/executor/expression/evaluate.h"
#include "graph/languages/cypher/executor/expression/format.h"
#include "graph/languages/cypher/executor/match/column_reads.h"
#include "graph/languages/cypher/executor/match/constant_folding.h"
#include "graph/languages/cypher/executor/match/dir_graph_reader.h"
#include "graph/languages/cypher/executor/match/match_clause.h"
#include "graph/languages/cypher/executor/match/node_rows.h"
#include "graph/languages/cypher/executor/match/path_binding.h"
#include "graph/languages/cypher/executor/match/relationship_columns.h"
#include "graph/languages/cypher/executor/match/row.h"
#include "graph/languages/cypher/executor/pipeline/row_set.h"
#include "graph/languages/cypher/parser/display_text.h"
#include "graph/languages/cypher/planner/relationship_reserved_keys.h"
#include "graph/languages/cypher/planner/variable_collectors.h"
#include "graph/storage/backend/graph_backend.h"
#include "platform/fast_routes.h"

namespace tessel::cypher::exec {
namespace slot_parts {

Value relationship_value(const ExecutionContext& ctx, const DirGraph& g, bool columns, SlotAggregate& a,
                         std::uint32_t edge) {
  if (a.column != nullptr && a.column->cell(edge) != RelationshipColumn::Cell::Other) return *a.column->value(edge);
  std::optional<Value> v = ctx.graph->relationship_property(edge, a.key, nullptr);
  // The read above may have replaced the column this thread keeps.
  refetch_column(g, columns, a, edge);
  return v ? std::move(*v) : Value();
}
void refetch_column(const DirGraph& g, bool columns, SlotAggregate& a, std::uint32_t edge) {
  a.column = nullptr;
  if (!columns) return;
  if (const storage::EdgeRecord* rec = storage::backend_edge_record(g.backend, edge))
    a.column = relationship_column(g, rec->connection_type.value, a.key);
}
std::optional<std::vector<std::size_t>> ordered_columns(const OrderByClause& order,
                                                        const std::vector<std::string>& columns,
                                                        const absl::flat_hash_set<std::string>& key_variables) {
  std::vector<std::size_t> out;
  for (const OrderItem& item : order.items) {
    const auto* v = item.expression->as<E::Variable>();
    if (v == nullptr || key_variables.contains(v->name)) return std::nullopt;
    const auto at = std::find(columns.begin(), columns.end(), v->name);
    if (at == columns.end() || std::find(at + 1, columns.end(), v->name) != columns.end()) return std::nullopt;
    out.push_back(static_cast<std::size_t>(at - columns.begin()));
  }
  return out;
}

}  // namespace slot_parts

namespace {

using namespace slot_parts;

struct SlotState {
  Accumulator plain;
  absl::flat_hash_set<std::uint32_t> nodes, relationships;
  // count(DISTINCT node) of the one group there is without a key, or of a
  // group that `by_bits` marks (one of the first groups, while their bits
  // stay small): the nodes met, marked by slot, and how many.
  bool by_bits = false;
  std::vector<std::uint64_t> node_bits;
  std::uint64_t marked_nodes = 0;
  absl::flat_hash_set<Value, ValueHash, ValueEq> seen;
  std::vector<Value> values;  // distinct values in first-seen order
};

struct SlotGroup {
  Value key;
  std::uint32_t first_node = 0;  // the key node (or relationship) of the group's first match
  std::vector<SlotState> states;
  // Of a grouping by several keys: each key's value, and the node (or
  // relationship) each key read in the group's first match.
  std::vector<Value> keys;
  std::vector<std::uint32_t> firsts;
};

// One key of a grouping by several keys, over a pattern variable: the node
// itself, a node's property or a relationship's. Each distinct key value
// gets a small number (its part), so that a match's group is found by the
// numbers of its keys; values are told apart by the grouping's equality.
struct KeyPart {
  Expression expr;
  std::string variable;
  PatternVariable var;
  const E::PropertyAccess* access = nullptr;
  bool relationship = false;
  std::optional<NodeColumnRead> read;
  SlotAggregate cells;                 // a relationship key's cells
  std::vector<std::uint32_t> of_node;  // a node key: the part by the node's slot
  absl::flat_hash_map<Value, std::uint32_t, ValueHash, ValueEq> of_value;
  absl::flat_hash_map<std::int64_t, std::uint32_t> of_int;  // a relationship's integer cells
  std::vector<Value> values;                                // by part
  std::vector<std::uint32_t> parts;                         // per kept match of a batch
};
constexpr std::uint32_t kNoPart = 0xFFFF'FFFFu;

// The part of a key value, a new one for a value not met before.
std::uint32_t part_of(KeyPart& k, Value v) {
  auto [it, fresh] = k.of_value.try_emplace(v, static_cast<std::uint32_t>(k.values.size()));
  if (fresh) k.values.push_back(std::move(v));
  return it->second;
}

// The parts of several keys as one hash key.
struct PartsHash {
  std::size_t operator()(const std::vector<std::uint32_t>& p) const { return absl::HashOf(absl::MakeConstSpan(p)); }
};

std::optional<AccumulatorKind> accumulated_kind(const E::FunctionCall& f) {
  if (f.args.size() != 1) return std::nullopt;
  const std::string& n = f.name;
  if (n == "count") return f.args[0].kind() == ExprKind::Star ? AccumulatorKind::CountStar : AccumulatorKind::Count;
  if (f.args[0].kind() == ExprKind::Star) return std::nullopt;
  if (n == "sum") return AccumulatorKind::Sum;
  if (n == "avg" || n == "mean" || n == "average") return AccumulatorKind::Avg;
  if (n == "min") return AccumulatorKind::Min;
  if (n == "max") return AccumulatorKind::Max;
  return std::nullopt;
}

// The aggregate of an item, when this route reads its input by slot.
std::optional<SlotAggregate> slot_aggregate(const DirGraph& g, const Pattern& pattern, const Expression& item) {
  const auto* f = item.as<E::FunctionCall>();
  if (f == nullptr) return std::nullopt;
  std::optional<AccumulatorKind> kind = accumulated_kind(*f);
  if (!kind) return std::nullopt;
  SlotAggregate a;
  a.kind = *kind;
  a.distinct = f->distinct;
  if (a.kind == AccumulatorKind::CountStar) return a;
  const Expression& arg = f->args[0];
  if (const auto* v = arg.as<E::Variable>()) {
    std::optional<PatternVariable> var = pattern_variable(pattern, v->name);
    if (!var || a.kind != AccumulatorKind::Count) return std::nullopt;
    a.input = Input::Identity;
    a.variable = *var;
    return a;
  }
  const auto* access = arg.as<E::PropertyAccess>();
  if (access == nullptr) return std::nullopt;
  std::optional<PatternVariable> var = pattern_variable(pattern, access->variable);
  if (!var) return std::nullopt;
  a.variable = *var;
  a.key = access->property;
  if (var->node) {
    a.input = Input::NodeProperty;
    a.node_read.emplace(g, a.key);
  } else {
    // The keys a relationship answers from itself are left to the rows.
    if (relationship_answers_key(a.key)) return std::nullopt;
    a.input = Input::RelationshipProperty;
  }
  return a;
}
void fold(SlotAggregate& a, SlotState& s, Value v) {
  if (!a.distinct) {
    s.plain.add(std::move(v));
    return;
  }
  if (v.is_null()) return;
  if (s.seen.insert(v).second) s.values.push_back(std::move(v));
}

Result<Value> finish(const SlotAggregate& a, SlotState& s) {
  if (s.marked_nodes != 0) return Value(static_cast<std::int64_t>(s.marked_nodes));
  return finish_plain_or_distinct(a.kind, a.distinct, s);
}

// A new group's states, one per aggregate; with `bits` its distinct nodes
// are marked by slot.
void start_states(SlotGroup& group, const std::vector<SlotAggregate>& aggregates, bool bits) {
  group.states.resize(aggregates.size());
  for (std::size_t a = 0; a < aggregates.size(); ++a) {
    group.states[a].plain.kind = aggregates[a].kind;
    group.states[a].by_bits = bits;
  }
}

// The routes a grouping by slots took, once it served.
void note_slot_routes(bool typed) {
  fast_routes::taken(fast_routes::Route::SlotGroups);
  if (typed) fast_routes::taken(fast_routes::Route::SlotTypedFolds);
  fast_routes::taken(fast_routes::Route::StreamingAggregate);
}

// Every group's aggregates finished, group after group, so a failure is the
// one building every group's row gives.
Result<std::vector<Value>> finish_groups(const ExecutionContext& ctx, const std::vector<SlotAggregate>& aggregates,
                                         std::vector<SlotGroup>& groups) {
  std::vector<Value> finished;
  finished.reserve(groups.size() * aggregates.size());
  for (std::size_t gi = 0; gi < groups.size(); ++gi) {
    TESSEL_TRY(check_deadline_sampled(ctx, gi));
    for (std::size_t a = 0; a < aggregates.size(); ++a)
      finished.push_back(TESSEL_TRY(finish(aggregates[a], groups[gi].states[a])));
  }
  return finished;
}

// Every aggregate of the batch's kept matches folded into the groups
// `group_at` gives them, one aggregate at a time.
void fold_aggregates(const ExecutionContext& ctx, const DirGraph& g, bool columns, bool keyed,
                     std::vector<SlotAggregate>& aggregates, std::vector<SlotGroup>& groups,
                     const std::vector<std::uint32_t>& group_at, const MatchSlots& s,
                     std::span<const std::uint32_t> kept, bool& typed) {
  for (std::size_t a = 0; a < aggregates.size(); ++a) {
    SlotAggregate& agg = aggregates[a];
    const std::vector<std::uint32_t>* column = agg.input == Input::Nothing ? nullptr : &s.columns[agg.variable.element];
    switch (agg.input) {
      case Input::Nothing:
        for (std::size_t i = 0; i < kept.size(); ++i) ++groups[group_at[i]].states[a].plain.count;
        break;
      case Input::Identity:
        for (std::size_t i = 0; i < kept.size(); ++i) {
          SlotState& st = groups[group_at[i]].states[a];
          if (!agg.distinct) {
            ++st.plain.count;
          } else if (agg.variable.node && (!keyed || st.by_bits)) {
            const std::uint32_t node = (*column)[kept[i]];
            const std::size_t word = node >> 6;
            if (word >= st.node_bits.size())
              st.node_bits.resize(std::max<std::size_t>(word + 1, 2 * st.node_bits.size()), 0);
            const std::uint64_t bit = std::uint64_t{1} << (node & 63);
            if ((st.node_bits[word] & bit) == 0) {
              st.node_bits[word] |= bit;
              ++st.marked_nodes;
            }
          } else if (agg.variable.node) {
            st.nodes.insert((*column)[kept[i]]);
          } else {
            st.relationships.insert((*column)[kept[i]]);
          }
        }
        break;
      case Input::NodeProperty:
        for (std::size_t i = 0; i < kept.size(); ++i) {
          const std::uint32_t node = (*column)[kept[i]];
          SlotState& st = groups[group_at[i]].states[a];
          // A number's cell folds without a Value, as for a
          // relationship's; any other cell takes the full read.
          const RawCell cell = agg.distinct ? RawCell{} : agg.node_read->raw(node);
          if (cell.kind == RawCell::Kind::Int) {
            st.plain.add_int(cell.i);
            typed = true;
          } else if (cell.kind == RawCell::Kind::Float) {
            st.plain.add_float(cell.f);
            typed = true;
          } else {
            fold(agg, st, agg.node_read->read(node));
          }
        }
        break;
      case Input::RelationshipProperty:
        // A distinct aggregate folds Values, which it compares.
        for_each_relationship_cell(
            g, columns, agg, *column, kept, !agg.distinct,
            [&](std::size_t i, std::int64_t v) {
              groups[group_at[i]].states[a].plain.add_int(v);
              typed = true;
            },
            [&](std::size_t i, double v) {
              groups[group_at[i]].states[a].plain.add_float(v);
              typed = true;
            },
            [&](std::size_t i, std::uint32_t edge) {
              fold(agg, groups[group_at[i]].states[a], relationship_value(ctx, g, columns, agg, edge));
            });
        break;
    }
  }
}

// A grouping by several keys, each a pattern node, a node's property or a
// relationship's property (the keys a relationship answers from itself are
// left to the rows): each match's keys are read as parts (a node's once,
// when the node is first met), and its group found by its parts. Groups,
// accumulators and rows are those of the single-key route.
Result<std::optional<AggregateOutput>> group_match_slots_by_keys(const ExecutionContext& ctx, const DirGraph& g,
                                                                 const StreamingAggregatePlan& plan,
                                                                 const MatchClause& match, const Predicate* where) {
  using None = std::optional<AggregateOutput>;
  const Pattern& pattern = match.patterns[0];
  const std::vector<ReturnItem>& items = plan.projection.items;
  std::vector<KeyPart> keys(plan.key_items.size());
  for (std::size_t j = 0; j < keys.size(); ++j) {
    KeyPart& k = keys[j];
    k.expr = fold_constant_expression(ctx, items[plan.key_items[j]].expression);
    k.access = k.expr.as<E::PropertyAccess>();
    if (k.access != nullptr)
      k.variable = k.access->variable;
    else if (const auto* v = k.expr.as<E::Variable>())
      k.variable = v->name;
    else
      return None();
    const std::optional<PatternVariable> var = pattern_variable(pattern, k.variable);
    if (!var) return None();
    k.var = *var;
    k.relationship = !var->node;
    if (k.relationship) {
      if (k.access == nullptr || relationship_answers_key(k.access->property)) return None();
      k.cells.key = k.access->property;
    } else if (k.access != nullptr) {
      k.read.emplace(g, k.access->property);
      if (const NodePattern* node = pattern.elements[var->element].node();
          node != nullptr && node->node_type && !node->alt_labels)
        k.read->use_rows(
            TESSEL_TRY(node_rows_for_scan(ctx, g, *node->node_type, storage::backend_node_count(g.backend))));
    }
  }
  std::vector<SlotAggregate> aggregates;
  for (std::size_t p : plan.aggregate_items) {
    std::optional<SlotAggregate> a = slot_aggregate(g, pattern, items[p].expression);
    if (!a) return None();
    aggregates.push_back(std::move(*a));
  }
  const bool columns = reads_relationship_columns(ctx);

  std::vector<SlotGroup> groups;
  absl::flat_hash_map<std::vector<std::uint32_t>, std::uint32_t, PartsHash> by_parts;
  std::vector<std::uint32_t> group_at, probe(keys.size());
  bool typed = false;
  constexpr std::uint64_t kBitWords = std::uint64_t{1} << 22;
  const std::uint64_t node_words = storage::backend_node_count(g.backend) / 64 + 1;
  const bool served = TESSEL_TRY(stream_opening_match_slots(
      ctx, match, where, [&](const MatchSlots& s, std::span<const std::uint32_t> kept) -> Result<void> {
        for (KeyPart& k : keys) {
          const std::vector<std::uint32_t>& ids = s.columns[k.var.element];
          k.parts.resize(kept.size());
          if (k.relationship) {
            k.cells.column = nullptr;
            if (!kept.empty()) refetch_column(g, columns, k.cells, ids[kept[0]]);
            for (std::size_t i = 0; i < kept.size(); ++i) {
              const std::uint32_t edge = ids[kept[i]];
              const RelationshipColumn* column = k.cells.column;
              if (column != nullptr && column->cell(edge) == RelationshipColumn::Cell::Int)
                if (auto it = k.of_int.find(column->int_at(edge)); it != k.of_int.end()) {
                  k.parts[i] = it->second;
                  continue;
                }
              Value v = relationship_value(ctx, g, columns, k.cells, edge);
              const bool integer = v.as_int() != nullptr;
              const std::int64_t as_int = integer ? *v.as_int() : 0;
              k.parts[i] = part_of(k, std::move(v));
              if (integer) k.of_int.emplace(as_int, k.parts[i]);
            }
            continue;
          }
          for (std::size_t i = 0; i < kept.size(); ++i) {
            const std::uint32_t node = ids[kept[i]];
            if (node >= k.of_node.size())
              k.of_node.resize(std::max<std::size_t>(node + 1, 2 * k.of_node.size()), kNoPart);
            std::uint32_t& at = k.of_node[node];
            if (at == kNoPart)
              at = part_of(k, k.read ? k.read->read(node) : TESSEL_TRY(evaluate_key_for_node(ctx, node, k.expr)));
            k.parts[i] = at;
          }
        }
        group_at.resize(kept.size());
        for (std::size_t i = 0; i < kept.size(); ++i) {
          for (std::size_t j = 0; j < keys.size(); ++j) probe[j] = keys[j].parts[i];
          auto [it, fresh] = by_parts.try_emplace(probe, static_cast<std::uint32_t>(groups.size()));
          if (fresh) {
            SlotGroup& group = groups.emplace_back();
            for (std::size_t j = 0; j < keys.size(); ++j) {
              group.keys.push_back(keys[j].values[probe[j]]);
              group.firsts.push_back(s.columns[keys[j].var.element][kept[i]]);
            }
            start_states(group, aggregates, groups.size() * node_words <= kBitWords);
          }
          group_at[i] = it->second;
        }
        fold_aggregates(ctx, g, columns, true, aggregates, groups, group_at, s, kept, typed);
        return {};
      }));
  if (!served) return None();
  note_slot_routes(typed);

  if (plan.projection.group_limit_hint && groups.size() > *plan.projection.group_limit_hint)
    groups.resize(*plan.projection.group_limit_hint);
  AggregateOutput out;
  for (const ReturnItem& item : items) out.columns.push_back(item_column_name(item));
  std::vector<std::string> aggregate_keys;
  for (std::size_t p : plan.aggregate_items) aggregate_keys.push_back(canonical_expression_key(items[p].expression));
  absl::flat_hash_set<std::string> key_variables;
  for (std::size_t p : plan.key_items) collect_expression_variables(items[p].expression, key_variables);
  const std::size_t per_group = aggregates.size();
  std::vector<Value> finished = TESSEL_TRY(finish_groups(ctx, aggregates, groups));
  out.rows.reserve(groups.size());
  for (std::size_t gi = 0; gi < groups.size(); ++gi) {
    TESSEL_TRY(check_deadline_sampled(ctx, gi));
    SlotGroup& group = groups[gi];
    BindingRow row;
    for (std::size_t j = 0; j < keys.size(); ++j)
      row_set_value(row, out.columns[plan.key_items[j]], std::move(group.keys[j]));
    for (std::size_t a = 0; a < per_group; ++a) {
      Value& v = finished[gi * per_group + a];
      row_set_value(row, aggregate_keys[a], v);
      row_set_value(row, out.columns[plan.aggregate_items[a]], std::move(v));
    }
    // The key variables bound as the group's first match bound them.
    BindingRow first;
    for (std::size_t j = 0; j < keys.size(); ++j) {
      const KeyPart& k = keys[j];
      if (!k.relationship) {
        row_set_node(first, k.variable, group.firsts[j]);
      } else if (auto ends = storage::edge_endpoints_by_index(g.backend, group.firsts[j])) {
        row_set_edge(
            first, k.variable,
            RelationshipBinding{identity_lookup(ctx, group.firsts[j]), {ends->first, ends->second}, group.firsts[j]});
      }
    }
    group_key_row(key_variables, first, row);
    out.rows.push_back(std::move(row));
  }
  if (plan.projection.distinct) keep_distinct(out.rows, out.columns);
  return std::optional<AggregateOutput>(std::move(out));
}
}  // namespace

Result<std::optional<AggregateOutput>> group_match_slots(const ExecutionContext& ctx,
                                                         const StreamingAggregatePlan& plan, const MatchClause& match,
                                                         const Predicate* where, const OrderByClause* top) {
  using None = std::optional<AggregateOutput>;
  const auto* reader = dynamic_cast<const DirGraphReader*>(ctx.graph);
  // Relationship reads check the incarnation a row saw under a registry.
  if (reader == nullptr || ctx.identity_registry || !streams_match_slots(match)) return None();
  const DirGraph& g = reader->dir_graph();
  const Pattern& pattern = match.patterns[0];
  const std::vector<ReturnItem>& items = plan.projection.items;
  if (plan.key_items.size() > 1) return group_match_slots_by_keys(ctx, g, plan, match, where);
  // Without a key every match is of the one group.
  const bool keyed = plan.key_items.size() == 1;
  const Expression key_expr = keyed ? fold_constant_expression(ctx, items[plan.key_items[0]].expression) : Expression();
  std::string key_variable;
  const E::PropertyAccess* key_access = keyed ? key_expr.as<E::PropertyAccess>() : nullptr;
  if (key_access != nullptr)
    key_variable = key_access->variable;
  else if (const auto* v = keyed ? key_expr.as<E::Variable>() : nullptr)
    key_variable = v->name;
  else if (keyed)
    return None();
  const std::optional<PatternVariable> key_var = keyed ? pattern_variable(pattern, key_variable) : std::nullopt;
  if (keyed && !key_var) return None();
  // A relationship's property as the key, read from its cell; the keys a
  // relationship answers from itself are left to the rows.
  const bool relationship_key = keyed && !key_var->node;
  if (relationship_key && (key_access == nullptr || relationship_answers_key(key_access->property))) return None();
  std::vector<SlotAggregate> aggregates;
  for (std::size_t p : plan.aggregate_items) {
    std::optional<SlotAggregate> a = slot_aggregate(g, pattern, items[p].expression);
    if (!a) return None();
    aggregates.push_back(std::move(*a));
  }
  std::optional<NodeColumnRead> key_read;
  if (key_access != nullptr && !relationship_key) {
    key_read.emplace(g, key_access->property);
    // The key node's cells read by row, without its record, where the rows
    // of its type are known.
    if (const NodePattern* key_node = pattern.elements[key_var->element].node();
        key_node != nullptr && key_node->node_type && !key_node->alt_labels)
      key_read->use_rows(
          TESSEL_TRY(node_rows_for_scan(ctx, g, *key_node->node_type, storage::backend_node_count(g.backend))));
  }
  SlotAggregate key_cells;
  if (relationship_key) key_cells.key = key_access->property;
  const bool columns = reads_relationship_columns(ctx);

  // count, sum and avg grouped by a node, or by its id where each node has
  // its own, fold by the node's slot.
  const bool by_node = keyed && !relationship_key && (key_access == nullptr || key_access->property == "id");
  if (by_node && std::all_of(aggregates.begin(), aggregates.end(), [](const SlotAggregate& a) {
        return !a.distinct && a.kind != AccumulatorKind::Min && a.kind != AccumulatorKind::Max;
      })) {
    const SlotSumQuery q{plan, match, where, top, key_expr, key_access, key_variable, key_var->element, columns};
    std::optional<AggregateOutput> summed = TESSEL_TRY(group_slot_sums(ctx, g, q, aggregates));
    if (summed) return summed;
  }

  std::vector<SlotGroup> groups;
  constexpr std::uint32_t kNoGroup = 0xFFFF'FFFFu;
  std::vector<std::uint32_t> group_of_node;  // by the key node's slot
  // Groups by their key value, with the equality of the grouping's keys.
  absl::flat_hash_map<Value, std::uint32_t, ValueHash, ValueEq> by_key;
  // Relationship keys held as integers, found without a Value; an equal
  // key of another kind still meets its group through by_key.
  absl::flat_hash_map<std::int64_t, std::uint32_t> by_int_key;
  std::vector<std::uint32_t> group_at;  // per kept match of a batch
  bool typed = false;                   // some cell folded without a Value
  // Groups whose distinct nodes are marked by slot, while every group's
  // bits together stay below this many words (32 MiB); later groups keep a
  // set of their nodes.
  constexpr std::uint64_t kBitWords = std::uint64_t{1} << 22;
  const std::uint64_t node_words = storage::backend_node_count(g.backend) / 64 + 1;
  auto new_group = [&](Value key, std::uint32_t node) {
    SlotGroup& group = groups.emplace_back();
    group.key = std::move(key);
    group.first_node = node;
    start_states(group, aggregates, groups.size() * node_words <= kBitWords);
  };
  const bool served = TESSEL_TRY(stream_opening_match_slots(
      ctx, match, where, [&](const MatchSlots& s, std::span<const std::uint32_t> kept) -> Result<void> {
        if (!keyed) {
          if (groups.empty() && !kept.empty()) new_group(Value(), 0);
          group_at.assign(kept.size(), 0);
        }
        const std::vector<std::uint32_t>* key_nodes = keyed ? &s.columns[key_var->element] : nullptr;
        if (keyed) group_at.resize(kept.size());
        if (relationship_key) {
          key_cells.column = nullptr;
          if (!kept.empty()) refetch_column(g, columns, key_cells, (*key_nodes)[kept[0]]);
        }
        for (std::size_t i = 0; relationship_key && i < kept.size(); ++i) {
          const std::uint32_t edge = (*key_nodes)[kept[i]];
          const RelationshipColumn* column = key_cells.column;
          const bool int_cell = column != nullptr && column->cell(edge) == RelationshipColumn::Cell::Int;
          if (int_cell)
            if (auto it = by_int_key.find(column->int_at(edge)); it != by_int_key.end()) {
              group_at[i] = it->second;
              continue;
            }
          Value key = relationship_value(ctx, g, columns, key_cells, edge);
          auto [it, fresh] = by_key.try_emplace(key, static_cast<std::uint32_t>(groups.size()));
          if (fresh) new_group(key, edge);
          if (const std::int64_t* k = key.as_int()) by_int_key.emplace(*k, it->second);
          group_at[i] = it->second;
        }
        for (std::size_t i = 0; keyed && !relationship_key && i < kept.size(); ++i) {
          const std::uint32_t node = (*key_nodes)[kept[i]];
          if (node >= group_of_node.size())
            group_of_node.resize(std::max<std::size_t>(node + 1, 2 * group_of_node.size()), kNoGroup);
          std::uint32_t& at = group_of_node[node];
          if (at == kNoGroup) {
            // A node met for the first time: its key is read once, and
            // nodes of one key value share the group.
            Value key = key_read ? key_read->read(node) : TESSEL_TRY(evaluate_key_for_node(ctx, node, key_expr));
            auto [it, fresh] = by_key.try_emplace(key, static_cast<std::uint32_t>(groups.size()));
            if (fresh) new_group(std::move(key), node);
            at = it->second;
          }
          group_at[i] = at;
        }
        fold_aggregates(ctx, g, columns, keyed, aggregates, groups, group_at, s, kept, typed);
        return {};
      }));
  if (!served) return None();
  note_slot_routes(typed);

  if (plan.projection.group_limit_hint && groups.size() > *plan.projection.group_limit_hint)
    groups.resize(*plan.projection.group_limit_hint);
  // No key and no match: one row of empty aggregates.
  if (!keyed && groups.empty()) new_group(Value(), 0);
  AggregateOutput out;
  for (const ReturnItem& item : items) out.columns.push_back(item_column_name(item));
  std::vector<std::string> aggregate_keys;
  for (std::size_t p : plan.aggregate_items) aggregate_keys.push_back(canonical_expression_key(items[p].expression));
  absl::flat_hash_set<std::string> key_variables;
  if (keyed) collect_expression_variables(items[plan.key_items[0]].expression, key_variables);
  const std::size_t per_group = aggregates.size();
  std::vector<Value> finished = TESSEL_TRY(finish_groups(ctx, aggregates, groups));
  std::vector<std::size_t> order(groups.size());
  for (std::size_t gi = 0; gi < groups.size(); ++gi) order[gi] = gi;
  const std::optional<std::vector<std::size_t>> sort_columns =
      top != nullptr && !plan.projection.distinct && !plan.is_with && key_access != nullptr
          ? ordered_columns(*top, out.columns, key_variables)
          : std::nullopt;
  if (sort_columns) {
    // Only the groups the top-k keeps get an output row, in its order; the
    // top-k after finds them already in place.
    fast_routes::taken(fast_routes::Route::SlotGroupTopK);
    TopKHeap heap(sort_key_specs(top->items), plan.order_limit);
    std::vector<Value> buffer(sort_columns->size());
    for (std::size_t gi = 0; gi < groups.size(); ++gi) {
      TESSEL_TRY(check_deadline_sampled(ctx, gi));
      for (std::size_t j = 0; j < sort_columns->size(); ++j) {
        const std::size_t c = (*sort_columns)[j];
        if (c == plan.key_items[0]) {
          buffer[j] = groups[gi].key;
          continue;
        }
        const auto at = std::find(plan.aggregate_items.begin(), plan.aggregate_items.end(), c);
        buffer[j] = finished[gi * per_group + static_cast<std::size_t>(at - plan.aggregate_items.begin())];
      }
      topk_offer(heap, buffer, gi, gi);
    }
    order.clear();
    for (auto& [values, position] : topk_into_sorted(std::move(heap))) order.push_back(position);
  }
  out.rows.reserve(order.size());
  for (std::size_t n = 0; n < order.size(); ++n) {
    TESSEL_TRY(check_deadline_sampled(ctx, n));
    const std::size_t gi = order[n];
    SlotGroup& group = groups[gi];
    BindingRow row;
    if (keyed) row_set_value(row, out.columns[plan.key_items[0]], std::move(group.key));
    for (std::size_t a = 0; a < per_group; ++a) {
      Value& v = finished[gi * per_group + a];
      const std::string& column = out.columns[plan.aggregate_items[a]];
      row_set_value(row, aggregate_keys[a], v);
      row_set_value(row, column, std::move(v));
    }
    if (keyed) {
      BindingRow first;
      if (!relationship_key) {
        row_set_node(first, key_variable, group.first_node);
      } else if (auto ends = storage::edge_endpoints_by_index(g.backend, group.first_node)) {
        row_set_edge(
            first, key_variable,
            RelationshipBinding{identity_lookup(ctx, group.first_node), {ends->first, ends->second}, group.first_node});
      }
      group_key_row(key_variables, first, row);
    }
    out.rows.push_back(std::move(row));
  }
  if (plan.projection.distinct) keep_distinct(out.rows, out.columns);
  return std::optional<AggregateOutput>(std::move(out));
}

}  // namespace tessel::cypher::exec
