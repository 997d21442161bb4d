/*
 * Answers a MATCH followed by counts with finished rows, adding up path counts per start node. The
 * two match entry points insist on single-chain patterns, pass them to the grouped count or, for a
 * RETURN without a key, to the single total, and then apply DISTINCT, the condition and the cut by
 * count, in that order. Totals stay in 128 bits until a row is built, where they must fit an
 * Int64. The counts by node or relationship type stream their rows through a hash table instead,
 * and a label union counts the candidates of one scan.
 */
#include "graph/languages/cypher/executor/aggregation/match_aggregates.h"

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <memory>
#include <set>
#include <span>

#include "graph/languages/cypher/executor/aggregation/accumulator.h"
#include "graph/languages/cypher/executor/aggregation/aggregate.h"
#include "graph/languages/cypher/executor/aggregation/chain_walks.h"
#include "graph/languages/cypher/executor/aggregation/group_keys.h"
#include "graph/languages/cypher/executor/aggregation/match_aggregate_parts.h"
#include "graph/languages/cypher/executor/execution_support.h"
#include "graph/languages/cypher/executor/expression/evaluate.h"
#include "graph/languages/cypher/executor/expression/format.h"
#include "graph/languages/cypher/executor/match/constant_folding.h"
#include "graph/languages/cypher/executor/match/dir_graph_reader.h"
#include "graph/languages/cypher/executor/match/match_clause.h"
#include "graph/languages/cypher/executor/match/node_scan.h"
#include "graph/languages/cypher/executor/pipeline/clauses.h"
#include "graph/languages/cypher/executor/pipeline/dir_graph_view.h"
#include "graph/languages/cypher/executor/pipeline/match_seam.h"
#include "graph/languages/cypher/planner/variable_collectors.h"
#include "graph/parallel/parallel_routines.h"
#include "graph/storage/backend/graph_backend.h"

namespace tessel::cypher::exec {

// Works from the root down: a count call turns into a literal at once, so its argument is not
// visited, and the arithmetic nodes are rebuilt around the results. With rows 5 and matches 3,
// count(*) - count(n) becomes 5 - 3.
Expression substitute_count_totals(const Expression& e, std::int64_t rows, std::int64_t matches) {
  if (const auto* f = e.as<Expression::FunctionCall>(); f && f->name == "count") {
    const bool of_rows = f->args.empty() || f->args[0].kind() == ExprKind::Star;
    return Expression(Expression::Literal{Value(of_rows ? rows : matches)});
  }
  Expression out = e;
  auto both = [&](auto& node) {
    *node.left = substitute_count_totals(*node.left, rows, matches);
    *node.right = substitute_count_totals(*node.right, rows, matches);
  };
  if (auto* n = out.as<Expression::Add>()) both(*n);
  if (auto* n = out.as<Expression::Subtract>()) both(*n);
  if (auto* n = out.as<Expression::Multiply>()) both(*n);
  if (auto* n = out.as<Expression::Divide>()) both(*n);
  if (auto* n = out.as<Expression::Modulo>()) both(*n);
  if (auto* n = out.as<Expression::Negate>()) *n->operand = substitute_count_totals(*n->operand, rows, matches);
  return out;
}

namespace {

using C = Clause;
using E = Expression;

constexpr std::string_view kMatchAggregateLabel = "fused match aggregate";

// The variable a grouping key reads: the key itself, or the subject of v.p.
const std::string* key_subject(const Expression& key) {
  // The pointer returned leads into the key expression, so it holds only as long as the item it
  // came from.
  if (const auto* v = key.as<E::Variable>()) return &v->name;
  if (const auto* p = key.as<E::PropertyAccess>()) return &p->variable;
  // A key of another shape, such as a function call, has no subject here; the grouped count
  // answers that with an internal error.
  return nullptr;
}

// The items of a match aggregate that counts only: no other aggregate item.
Result<AggregateItems> classify_count_items(const std::vector<ReturnItem>& items) {
  AggregateItems out = TESSEL_TRY(classify_items(items));
  // Items such as count(n) + 1 or sum(n.x) land in `expressions`. Nothing below evaluates an
  // expression over the totals, so they must be refused before any counting starts.
  if (!out.expressions.empty())
    return aggregate_internal("internal: a fused match aggregate holds an aggregate that is not a count");
  return out;
}

// The count is stored under the text of its call as well as its column name, so it can be looked
// up by either.
void bind_count(BindingRow& row, const std::string& call_key, const std::string& column, std::int64_t count) {
  row_set_value(row, call_key, Value(count));
  row_set_value(row, column, Value(count));
}

// Groups of grouping nodes: by node when a key is the node itself, else by
// the key values; first-seen order, the first node kept.
struct NodeGroups {
  // `keys` runs parallel to the key items and `totals` to the count items; both are read by
  // position when the rows are built.
  struct Group {
    std::vector<Value> keys;
    std::uint32_t first = 0;
    std::vector<__int128> totals;
  };
  std::vector<Group> groups;
  // Both maps give a position in `groups`, not a pointer, as the vector may move its groups while
  // it grows. One run fills one of the two maps.
  absl::flat_hash_map<GroupKey, std::size_t, GroupKeyHash, GroupKeyEq> index;
  absl::flat_hash_map<std::uint32_t, std::size_t> node_index;  // grouped by the node itself
};

// The pointers are borrowed from the clause, which must outlive the call. With a second MATCH the
// roles shift: `pattern` is then the second chain and `first_match` the first.
struct MatchAggregateInput {
  const Pattern* pattern = nullptr;  // the chain counted at each grouping node
  const std::vector<ReturnItem>* items = nullptr;
  const Pattern* first_match = nullptr;  // with a second MATCH: the pattern whose matches multiply
  // The grouping node kept as its group's node binding, no value built,
  // where it is a key under its own name (the rows feed a later clause).
  bool keep_node_keys = false;
};

// Rows of a grouped match aggregate: one per group with at least one match.
Result<FusedRows> grouped_match_counts(const ExecutionContext& ctx, const MatchAggregateInput& in) {
  // Works in stages: sort the items into keys and counts, turn the chain so that it starts at the
  // grouping node, count the paths of each start, fold the starts into groups, and build one row
  // per group. A graph without a matching start gives no rows.
  const std::vector<ReturnItem>& items = *in.items;
  const AggregateItems shape = TESSEL_TRY(classify_count_items(items));
  if (shape.keys.empty()) return aggregate_internal("internal: a grouped match aggregate without a key");
  const std::string* group_var = key_subject(items[shape.keys.front()].expression);
  if (group_var == nullptr) return aggregate_internal("internal: a fused match aggregate key reads no variable");
  bool by_node = false;
  for (std::size_t k : shape.keys) {
    const std::string* v = key_subject(items[k].expression);
    if (v == nullptr || *v != *group_var)
      return aggregate_internal("internal: fused match aggregate keys read two variables");
    // One key that is the node itself settles the grouping: with the keys n and n.name, two nodes
    // of the same name stay two groups, and n.name cannot split a group of one node.
    by_node |= items[k].expression.kind() == ExprKind::Variable;
  }

  // The grouping node first: the chain as written or turned around.
  const Pattern& source = in.first_match ? *in.first_match : *in.pattern;
  // An unnamed end has no variable and so equals no grouping variable. When both ends carry the
  // name, the chain is taken as written.
  const auto& els = source.elements;
  Pattern oriented;
  if (element_variable(els.front()) == *group_var)
    oriented = source;
  else if (element_variable(els.back()) == *group_var)
    oriented = reversed_chain(source);
  else
    return aggregate_internal("internal: the fused match aggregate's grouping variable is not an end of its pattern");
  // prepare() must come before any counting: it works out whether two hops may use one
  // relationship, which the path and distinct-end counts rely on.
  AnchoredChainCounter first(ctx, oriented, kMatchAggregateLabel);
  TESSEL_TRY(first.prepare());
  std::unique_ptr<AnchoredChainCounter> second;
  if (in.first_match) {
    // This chain is not turned round as the first one is. Its first element must already be the
    // grouping node, because it is counted from the same start nodes.
    second = std::make_unique<AnchoredChainCounter>(ctx, *in.pattern, kMatchAggregateLabel);
    TESSEL_TRY(second->prepare());
  }
  bool any_distinct = false, any_paths = false;
  // Sets one flag per count item, so that paths and distinct ends are computed only where an item
  // asks for them.
  for (const CountItem& c : shape.counts) (c.distinct ? any_distinct : any_paths) = true;

  const std::vector<std::uint32_t> starts = TESSEL_TRY(first.start_nodes());
  // Counted up front for every start where the hop counts walk the chains;
  // the second pattern only at starts the first one reaches.
  std::optional<std::vector<__int128>> first_paths;
  std::optional<std::vector<__int128>> second_paths;
  // With a second MATCH the path counts are needed even if all items are distinct counts, since
  // the product decides whether a start has a match at all.
  if (any_paths || in.first_match) first_paths = TESSEL_TRY(first.paths_each(starts));
  if (second && first_paths) {
    std::vector<std::uint32_t> reached;
    for (std::size_t i = 0; i < starts.size(); ++i)
      if ((*first_paths)[i] > 0) reached.push_back(starts[i]);
    if (auto at = TESSEL_TRY(second->paths_each(reached))) {
      // Spreads the shorter result back over all starts, so that index i means the same node in
      // both vectors. With first counts {2, 0, 3} two starts are reached; their second counts {5,
      // 1} become {5, 0, 1}. `next` moves only on a reached start.
      second_paths.emplace(starts.size(), 0);
      std::size_t next = 0;
      for (std::size_t i = 0; i < starts.size(); ++i)
        if ((*first_paths)[i] > 0) (*second_paths)[i] = (*at)[next++];
    }
  }
  // Keys read the grouping node through one row, rebound start by start.
  BindingRow key_row;
  key_row.nodes.emplace_back(*group_var, 0);
  auto key_of = [&](std::uint32_t node, const Expression& key) -> Result<Value> {
    key_row.nodes[0].second = node;
    return evaluate_expression(ctx, key, key_row);
  };
  // Which keys stay the node binding: the grouping node under its own name.
  std::vector<bool> node_kept(shape.keys.size(), false);
  for (std::size_t k = 0; k < shape.keys.size(); ++k) {
    const auto* v = items[shape.keys[k]].expression.as<E::Variable>();
    // Three things must hold: the caller wants nodes kept, the key is the bare variable, and the
    // column has the variable's own name. WITH n qualifies; WITH n AS m and WITH n.name need a
    // value under their column.
    node_kept[k] =
        in.keep_node_keys && v != nullptr && v->name == *group_var && shape.columns[shape.keys[k]] == v->name;
  }
  NodeGroups table;
  // Scratch for the key of one start, cleared and refilled in the loop below when grouping goes by
  // value.
  GroupKey slots;
  std::vector<Value> keys;
  for (std::size_t i = 0; i < starts.size(); ++i) {
    TESSEL_TRY(check_deadline_sampled(ctx, i));
    const std::uint32_t u = starts[i];
    __int128 paths = 0, ends = 0;
    // Without counts made up front, the chain is walked here for this one start.
    if (any_paths || in.first_match) paths = first_paths ? (*first_paths)[i] : TESSEL_TRY(first.paths_from({u}));
    // Each match of the first chain pairs with each of the second, so 3 paths and 4 paths make 12.
    // A start the first chain does not match is not walked again, as its product is zero anyway.
    if (second && paths > 0) {
      const __int128 at = second_paths ? (*second_paths)[i] : TESSEL_TRY(second->paths_from({u}));
      if (__builtin_mul_overflow(paths, at, &paths)) return GraphError::execution(std::string(kPathCountOverflow));
    }
    if (any_distinct) ends = TESSEL_TRY(first.distinct_ends_from(u));
    // Stands before the skip below, so that starts without a match are checked as well. The calls
    // after the loop cover the starts since the last check.
    if (i % 1024 == 0) {
      TESSEL_TRY(first.check_budget());
      if (second) TESSEL_TRY(second->check_budget());
    }
    // Skipping before the key is read keeps groups without a match out of the table. With distinct
    // counts alone and no second MATCH, `paths` was not computed, so `ends` decides.
    if ((any_paths || in.first_match ? paths : ends) == 0) continue;

    std::size_t at = 0;
    bool fresh = false;
    if (by_node) {
      // A key that is the node itself: the node alone finds its group.
      auto [it, added] = table.node_index.try_emplace(u, table.groups.size());
      // A new entry holds the size of `groups` before the push below, which is the position the
      // new group will take. The push must therefore follow before the next start is looked up.
      at = it->second;
      fresh = added;
    } else {
      slots.clear();
      keys.clear();
      for (std::size_t k : shape.keys) {
        keys.push_back(TESSEL_TRY(key_of(u, items[k].expression)));
        // Every slot here holds a value, so starts with equal key values meet in one group
        // whichever node they came from.
        slots.emplace_back(keys.back());
      }
      auto [it, added] = table.index.try_emplace(slots, table.groups.size());
      at = it->second;
      fresh = added;
    }
    if (fresh) {
      NodeGroups::Group group;
      if (by_node) {
        // Grouping by node reads the key values once, when the group is new. A key kept as a node
        // gets an empty value that only holds its place, so that positions still agree with the
        // key items.
        for (std::size_t k = 0; k < shape.keys.size(); ++k)
          group.keys.push_back(node_kept[k] ? Value() : TESSEL_TRY(key_of(u, items[shape.keys[k]].expression)));
      } else {
        group.keys = keys;
      }
      group.first = u;
      group.totals.assign(shape.counts.size(), 0);
      table.groups.push_back(std::move(group));
    }
    // Taken after the push, which may move the groups and would leave an earlier reference
    // dangling.
    NodeGroups::Group& group = table.groups[at];
    for (std::size_t c = 0; c < shape.counts.size(); ++c)
      if (__builtin_add_overflow(group.totals[c], shape.counts[c].distinct ? ends : paths, &group.totals[c]))
        return GraphError::execution(std::string(kPathCountOverflow));
  }
  TESSEL_TRY(first.check_budget());
  if (second) TESSEL_TRY(second->check_budget());

  FusedRows out;
  out.columns = shape.columns;
  out.rows.reserve(table.groups.size());
  // Each count's call text, rendered once for all the groups.
  std::vector<std::string> call_keys;
  for (const auto& c : shape.counts) call_keys.push_back(canonical_expression_key(items[c.item].expression));
  for (NodeGroups::Group& group : table.groups) {
    BindingRow row;
    // A kept key gets no value column; the node bound to the grouping variable below supplies it.
    for (std::size_t k = 0; k < shape.keys.size(); ++k)
      if (!by_node || !node_kept[k]) row_set_value(row, shape.columns[shape.keys[k]], std::move(group.keys[k]));
    for (std::size_t c = 0; c < shape.counts.size(); ++c) {
      const std::size_t item = shape.counts[c].item;
      // The 128-bit total is narrowed here, and a count beyond Int64 fails the query instead of
      // wrapping.
      bind_count(row, call_keys[c], shape.columns[item], TESSEL_TRY(count_as_int64(group.totals[c])));
    }
    // For a group formed by value, the first node seen stands for all its nodes. With the key
    // n.city, n is bound to the first node found in that city.
    row_set_node(row, *group_var, group.first);
    out.rows.push_back(std::move(row));
  }
  return out;
}

// A node of a one-hop count that asks nothing but, at most, one label.
bool only_labelled(const NodePattern& node) {
  // Properties and further labels, given outright or as parameters, would select among the nodes
  // of a type, which a count per relationship type cannot reflect.
  return (!node.properties || node.properties->empty()) && node.extra_labels.empty() && !node.alt_labels &&
         node.label_params.empty();
}

// Whether every relationship of the type leaves (or, on the target side,
// reaches) a node of the node's label, as the type's recorded endpoint
// types say: a node without a label takes any end.
bool end_always_matches(const DirGraph& g, const std::string& type, const NodePattern& node, bool target_side) {
  if (!node.node_type) return true;
  // With no single endpoint type on record the answer is no, which costs only the shortcut: the
  // caller then walks the pattern.
  const std::optional<std::string> only = DirGraphPlannerView(g).sole_endpoint_type(type, target_side);
  return only && *only == *node.node_type;
}

// The matches of (a:A)-[:T]->(b:B) without further conditions, when every
// relationship of type T joins an A to a B: the live relationships of the
// type, read from the graph's count per type, without a walk. None when the
// pattern asks more, or the ends' labels are not implied by the type.
Result<std::optional<__int128>> one_hop_total_from_type_counts(const ExecutionContext& ctx, const MatchClause& match,
                                                               const ReturnItem& item) {
  // An empty result at any of these gates means that the walk must count, not that something
  // failed. Each gate rules out a condition that could make the matches differ from the type's
  // relationships, so a new field that narrows a match needs a gate here too.
  const DirGraph* g = dir_graph_of(ctx);
  if (g == nullptr || ctx.valid_mask != nullptr || match.patterns.size() != 1 || !match.path_assignments.empty() ||
      !match.node_anchors.empty() || match.where_clause || match.limit_hint || match.distinct_node_hint)
    return std::optional<__int128>();
  const Pattern& pattern = match.patterns[0];
  if (pattern.elements.size() != 3) return std::optional<__int128>();
  // count(v) over a pattern variable counts each match, just as count(*) does. count(v.p) has to
  // pass over nulls and is left to the walk.
  const auto* f = item.expression.as<E::FunctionCall>();
  if (f == nullptr || f->distinct || f->args.size() != 1 ||
      (f->args[0].kind() != ExprKind::Star && f->args[0].as<E::Variable>() == nullptr))
    return std::optional<__int128>();
  const NodePattern* first = pattern.elements[0].node();
  const EdgePattern* edge = pattern.elements[1].edge();
  const NodePattern* last = pattern.elements[2].node();
  if (first == nullptr || edge == nullptr || last == nullptr || !only_labelled(*first) || !only_labelled(*last))
    return std::optional<__int128>();
  // (a)-[]->(a) counts self-loops only.
  if (first->variable && last->variable && *first->variable == *last->variable) return std::optional<__int128>();
  // Exactly one type, one hop and a fixed direction are required. An undirected hop would find a
  // relationship between two nodes from either end, and so twice.
  if (!edge->connection_type || (edge->connection_types && edge->connection_types->size() > 1) ||
      (edge->properties && !edge->properties->empty()) || edge->var_length || edge->edge_filter ||
      !edge->type_params.empty() || edge->direction == Direction::Both)
    return std::optional<__int128>();
  const std::string& type = *edge->connection_type;
  const bool outgoing = edge->direction == Direction::Outgoing;
  // Source and target follow the relationship, not the text: in (a:A)<-[:T]-(b:B) the source is b,
  // so B is compared with the type's source side.
  const NodePattern& source = outgoing ? *first : *last;
  const NodePattern& target = outgoing ? *last : *first;
  if (!end_always_matches(*g, type, source, false) || !end_always_matches(*g, type, target, true))
    return std::optional<__int128>();
  // Counting them afresh would read every relationship: the walk is as fast.
  if (!has_connection_type_counts(*g) && g->backend.innermost().disk() == nullptr) return std::optional<__int128>();
  const std::shared_ptr<const ConnectionTypeCounts> counts = TESSEL_TRY(connection_type_counts(*g));
  auto it = counts->find(type);
  // A type absent from the counts has no relationships. That is a known total of 0, not a reason
  // to walk.
  const std::uint64_t n = it == counts->end() ? 0 : it->second;
  // One unit a relationship, as the count of a relationship type is charged.
  TESSEL_TRY(check_work_units(*ctx.budget, n, kPatternCountLabel));
  return std::optional<__int128>(static_cast<__int128>(n));
}

// The single total of MATCH ... RETURN count(*).
Result<FusedRows> total_match_count(const ExecutionContext& ctx, const MatchClause& match,
                                    const std::vector<ReturnItem>& items) {
  // One total makes one column, so there is no place for a second item.
  if (items.size() != 1) return aggregate_internal("internal: a fused pattern count with more than one item");
  const Pattern& pattern = match.patterns[0];
  __int128 total = 0;
  // The count per type is tried first, and the chain is walked only if it gives no answer.
  if (std::optional<__int128> counted = TESSEL_TRY(one_hop_total_from_type_counts(ctx, match, items[0]))) {
    total = *counted;
  } else {
    AnchoredChainCounter counter(ctx, pattern, kPatternCountLabel);
    TESSEL_TRY(counter.prepare());
    const std::vector<std::uint32_t> starts = TESSEL_TRY(counter.start_nodes());
    // All starts go in together: when there are several, their counts are carried along the chain
    // as one set, as no total per start is needed here.
    total = TESSEL_TRY(counter.paths_from(starts));
    TESSEL_TRY(counter.check_budget());
  }
  FusedRows out;
  out.columns.push_back(item_column_name(items[0]));
  BindingRow row;
  // A total has its row even when nothing matched, then with the count 0; a grouped count without
  // matches has no rows.
  bind_count(row, canonical_expression_key(items[0].expression), out.columns[0], TESSEL_TRY(count_as_int64(total)));
  out.rows.push_back(std::move(row));
  return out;
}

// A missing or non-integer column reads as 0, so ranking the rows cannot fail.
std::int64_t count_column(const BindingRow& row, const std::string& column) {
  const Value* v = row_value(row, column);
  const std::int64_t* i = v ? v->as_int() : nullptr;
  return i ? *i : 0;
}

// The groups whose count reaches the k-th best count, ties included, in
// their order.
void keep_count_candidates(std::vector<BindingRow>& rows, const std::string& column, bool descending, std::uint64_t k) {
  // Handled apart, because k - 1 below would wrap around for zero.
  if (k == 0) {
    rows.clear();
    return;
  }
  if (rows.size() <= k) return;
  std::vector<std::int64_t> counts;
  counts.reserve(rows.size());
  for (const BindingRow& row : rows) counts.push_back(count_column(row, column));
  // Here k lies between 1 and one less than the number of rows, so `nth` points at an element. The
  // selection reorders this copy of the counts and leaves the rows in place.
  auto nth = counts.begin() + static_cast<std::ptrdiff_t>(k - 1);
  if (descending)
    std::nth_element(counts.begin(), nth, counts.end(), std::greater<>());
  else
    std::nth_element(counts.begin(), nth, counts.end());
  // With the counts 9, 7, 7, 3, k = 2 and descending order the threshold is 7, and 9, 7, 7 stay.
  // Ascending, it is 7 again, and 7, 7, 3 stay. More than k rows can remain, so a later sort and
  // limit must make the exact cut.
  const std::int64_t threshold = *nth;
  std::erase_if(rows, [&](const BindingRow& row) {
    const std::int64_t c = count_column(row, column);
    return descending ? c < threshold : c > threshold;
  });
}

// The first k groups by count, stable among equal counts.
void keep_top_counts(std::vector<BindingRow>& rows, const std::string& column, bool descending, std::uint64_t k) {
  // The stable sort lets the group seen first win a tie at the cut: 9, 7, 7, 3 with k = 2 leaves 9
  // and the earlier 7.
  std::stable_sort(rows.begin(), rows.end(), [&](const BindingRow& a, const BindingRow& b) {
    const std::int64_t x = count_column(a, column), y = count_column(b, column);
    return descending ? x > y : x < y;
  });
  if (rows.size() > k) rows.resize(k);
}

Result<FusedRows> filtered(const ExecutionContext& ctx, FusedRows rows, const std::optional<Predicate>& condition) {
  if (!condition) return rows;
  // Only the rows are moved out; `rows` keeps its column names and takes back the rows that pass.
  RowSet kept = TESSEL_TRY(apply_where_to_rows(ctx, *condition, RowSet{std::move(rows.rows), rows.columns, {}}));
  rows.rows = std::move(kept.rows);
  return rows;
}

}  // namespace

// Cuts the groups only after DISTINCT and HAVING, since a group dropped later would have used up
// one of the k places. The result may already be sorted and limited, depending on the cut the
// clause carries.
Result<FusedRows> run_fused_match_return_aggregate(const ExecutionContext& ctx,
                                                   const Clause::FusedMatchReturnAggregate& clause) {
  if (clause.match_clause.patterns.size() != 1 || !is_chain_pattern(clause.match_clause.patterns[0]))
    return aggregate_internal("internal: FusedMatchReturnAggregate holds a pattern that is not one chain");
  const Pattern& pattern = clause.match_clause.patterns[0];
  const ReturnClause& ret = clause.return_clause;
  bool keyed = false;
  // An item without an aggregate is a grouping key. Without one, all matches form a single group.
  for (const ReturnItem& item : ret.items) keyed |= !has_aggregate_call(item.expression);
  FusedRows out;
  if (!keyed) {
    out = TESSEL_TRY(total_match_count(ctx, clause.match_clause, ret.items));
  } else {
    out = TESSEL_TRY(grouped_match_counts(ctx, MatchAggregateInput{&pattern, &ret.items, nullptr}));
  }
  if (ret.distinct) keep_distinct(out.rows, out.columns);
  out = TESSEL_TRY(filtered(ctx, std::move(out), ret.having));
  // top_k sorts and cuts for good, while candidate_emit keeps the order and the ties for a sort
  // still to come. If both are set, top_k wins; an index outside the columns leaves the rows
  // uncut.
  if (clause.top_k && clause.top_k->item_index < out.columns.size())
    keep_top_counts(out.rows, out.columns[clause.top_k->item_index], clause.top_k->descending, clause.top_k->limit);
  else if (clause.candidate_emit && clause.candidate_emit->item_index < out.columns.size())
    keep_count_candidates(out.rows, out.columns[clause.candidate_emit->item_index], clause.candidate_emit->descending,
                          clause.candidate_emit->limit);
  return out;
}

// Differs from the RETURN form in that it can take a second MATCH, can leave the grouping node as
// a binding for the next clause, and narrows to candidates instead of sorting. WHERE runs before
// that narrowing, so that rejected groups do not raise the threshold.
Result<FusedRows> run_fused_match_with_aggregate(const ExecutionContext& ctx,
                                                 const Clause::FusedMatchWithAggregate& clause, bool keep_node_keys) {
  if (clause.match_clause.patterns.size() != 1 || !is_chain_pattern(clause.match_clause.patterns[0]))
    return aggregate_internal("internal: FusedMatchWithAggregate holds a pattern that is not one chain");
  const WithClause& with = clause.with_clause;
  MatchAggregateInput in{&clause.match_clause.patterns[0], &with.items, nullptr};
  if (clause.secondary_match) {
    if (clause.secondary_match->patterns.size() != 1 || !is_chain_pattern(clause.secondary_match->patterns[0]))
      return aggregate_internal("internal: FusedMatchWithAggregate holds a second pattern that is not one chain");
    in = MatchAggregateInput{&clause.secondary_match->patterns[0], &with.items, &clause.match_clause.patterns[0]};
  }
  // DISTINCT compares the keys' values.
  in.keep_node_keys = keep_node_keys && !with.distinct;
  FusedRows out = TESSEL_TRY(grouped_match_counts(ctx, in));
  if (with.distinct) keep_distinct(out.rows, out.columns);
  if (with.where_clause) out = TESSEL_TRY(filtered(ctx, std::move(out), with.where_clause->predicate));
  if (clause.top_k) {
    // The later ORDER BY and LIMIT stay: every group that can reach them is
    // kept, ties at the cut included.
    for (std::size_t i = 0; i < with.items.size(); ++i)
      if (has_aggregate_call(with.items[i].expression)) {
        // The ranking goes by the first item that holds an aggregate; the loop stops there, so
        // further counts do not narrow the rows again.
        keep_count_candidates(out.rows, out.columns[i], clause.top_k->descending, clause.top_k->limit);
        break;
      }
  }
  return out;
}

namespace {

// Counts per key value over the rows of a one-pattern MATCH, in first-seen
// order; groups without a row give none.
Result<FusedRows> count_rows_by_key(const ExecutionContext& ctx, Pattern pattern, const Expression& key,
                                    const std::string& key_column, const std::string& count_column,
                                    std::string_view label) {
  // Streams the matches and keeps just the distinct keys and their counts, which share positions;
  // `index` maps a key to its position.
  MatchClause match;
  match.patterns.push_back(std::move(pattern));
  std::vector<Value> keys;
  std::vector<std::int64_t> counts;
  absl::flat_hash_map<Value, std::size_t, ValueHash, ValueEq> index;
  std::uint64_t rows = 0;
  TESSEL_TRY(stream_match_clause(ctx, match, nullptr, [&](const BindingRow& row) -> Result<void> {
    // `rows` serves twice: it paces the deadline check and is the amount charged to the budget
    // after the stream.
    TESSEL_TRY(check_deadline_sampled(ctx, rows++));
    Value value = TESSEL_TRY(evaluate_expression(ctx, key, row));
    // The map takes its own copy of the key, which leaves `value` free to be moved into `keys`
    // when it is new.
    auto [it, fresh] = index.try_emplace(value, keys.size());
    if (fresh) {
      keys.push_back(std::move(value));
      counts.push_back(0);
    }
    ++counts[it->second];
    return {};
  }));
  TESSEL_TRY(check_work_units(*ctx.budget, rows, label));
  FusedRows out;
  out.columns = {key_column, count_column};
  for (std::size_t g = 0; g < keys.size(); ++g) {
    BindingRow row;
    row_set_value(row, key_column, std::move(keys[g]));
    row_set_value(row, count_column, Value(counts[g]));
    out.rows.push_back(std::move(row));
  }
  return out;
}

// The leading control byte keeps these names apart from ordinary identifiers in a query.
constexpr std::string_view kCountedNode = "\x01n";
constexpr std::string_view kCountedRelationship = "\x01r";

}  // namespace

// Tries the three clause kinds in turn. The first two build a small pattern and a key expression
// over its one named element and share the streaming count; the last has no key and gives a single
// total.
Result<FusedRows> execute_fused_count_by_type(const ExecutionContext& ctx, const Clause& clause) {
  if (const auto* by_type = clause.as<C::FusedCountByType>()) {
    // labels(n) or the type read as n.node_type, grouped as the rows group them.
    NodePattern node;
    node.variable = std::string(kCountedNode);
    Pattern pattern;
    pattern.elements.emplace_back(std::move(node));
    std::vector<Expression> args;
    args.push_back(Expression(E::Variable{std::string(kCountedNode)}));
    // The two forms group by different values: a list of labels, or the single type as a string.
    Expression key = by_type->type_as_list ? Expression(E::FunctionCall{"labels", std::move(args), false})
                                           : Expression(E::PropertyAccess{std::string(kCountedNode), "node_type"});
    return count_rows_by_key(ctx, std::move(pattern), key, by_type->type_alias, by_type->count_alias,
                             "fused count by node type");
  }
  if (const auto* by_type = clause.as<C::FusedCountEdgesByType>()) {
    EdgePattern rel;
    rel.variable = std::string(kCountedRelationship);
    // A fixed direction lets each relationship match once; with both directions it would be met
    // from either end and counted double.
    rel.direction = Direction::Outgoing;
    Pattern pattern;
    // The end nodes ask for nothing, so relationships are counted whatever they join.
    pattern.elements = {PatternElement(NodePattern{}), PatternElement(std::move(rel)), PatternElement(NodePattern{})};
    std::vector<Expression> args;
    args.push_back(Expression(E::Variable{std::string(kCountedRelationship)}));
    const Expression key(E::FunctionCall{"type", std::move(args), false});
    return count_rows_by_key(ctx, std::move(pattern), key, by_type->type_alias, by_type->count_alias,
                             "fused count by edge type");
  }
  const auto* labels = clause.as<C::FusedCountLabelUnion>();
  if (labels == nullptr) return aggregate_internal("internal: not a fused count by type clause");
  // The nodes the scan of (n:A|B) finds, each once.
  if (labels->labels.empty()) return aggregate_internal("internal: a label-union count without labels");
  NodePattern node;
  node.node_type = labels->labels.front();
  // The alternatives repeat the first label, so this list alone names the whole union.
  node.alt_labels = labels->labels;
  const std::vector<NodeIdx> nodes = TESSEL_TRY(collect_node_pattern_candidates(ctx, node));
  TESSEL_TRY(check_work_units(*ctx.budget, nodes.size(), "fused label-union count"));
  FusedRows out;
  out.columns.push_back(labels->alias);
  BindingRow row;
  // No candidates still give one row, with the count 0.
  row_set_value(row, labels->alias, Value(static_cast<std::int64_t>(nodes.size())));
  out.rows.push_back(std::move(row));
  return out;
}

}  // namespace tessel::cypher::exec
