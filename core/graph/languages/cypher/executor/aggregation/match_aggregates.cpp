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
namespace {

using C = Clause;
using E = Expression;

constexpr std::string_view kMatchAggregateLabel = "fused match aggregate";

GraphError aggregate_internal(std::string_view message) {
  return GraphError::internal(std::string(message), TESSEL_HERE);
}

// The variable a grouping key reads: the key itself, or the subject of v.p.
const std::string* key_subject(const Expression& key) {
  if (const auto* v = key.as<E::Variable>()) return &v->name;
  if (const auto* p = key.as<E::PropertyAccess>()) return &p->variable;
  return nullptr;
}

const std::optional<std::string>& element_variable(const PatternElement& el) {
  return el.is_node() ? el.node()->variable : el.edge()->variable;
}

// Two hops may meet one relationship unless each has exactly one type and
// the two types differ.
bool hops_may_share_a_relationship(const Pattern& pattern) {
  std::set<std::string> types;
  std::size_t hops = 0;
  for (const PatternElement& el : pattern.elements) {
    const EdgePattern* e = el.edge();
    if (e == nullptr) continue;
    ++hops;
    if (!e->connection_type || (e->connection_types && e->connection_types->size() > 1)) return true;
    types.insert(*e->connection_type);
  }
  return types.size() != hops;
}

Result<std::int64_t> count_as_int64(__int128 total) {
  if (total > std::numeric_limits<std::int64_t>::max() || total < 0)
    return GraphError::execution(std::string(kPathCountOverflow));
  return static_cast<std::int64_t>(total);
}

// The matches of a chain that start at one node: path counts carried hop by
// hop, less the walks that use one relationship at both of two hops; or the
// distinct nodes at the far end.
class AnchoredChainCounter {
 public:
  AnchoredChainCounter(const ExecutionContext& ctx, const Pattern& pattern, std::string_view label)
      : walker_(ctx, pattern, label), parallel_(ctx.parallel) {}

  Result<void> prepare() {
    TESSEL_TRY(walker_.prepare());
    shared_ = walker_.hops() == 2 && hops_may_share_a_relationship(walker_.pattern());
    if (shared_) {
      const Direction first = walker_.pattern().elements[1].edge()->direction;
      same_way_ = first != Direction::Both && walker_.pattern().elements[3].edge()->direction == first;
    }
    return {};
  }
  Result<std::vector<std::uint32_t>> start_nodes() { return walker_.start_nodes(); }
  Result<void> check_budget() const { return walker_.check_budget(); }

  Result<__int128> paths_from(const std::vector<std::uint32_t>& starts) {
    if (walker_.counts_matches()) {
      if (starts.size() == 1) return walker_.matches_from(starts[0]);
      return walker_.matches_over(starts, parallel_);
    }
    if (starts.size() == 1) {
      __int128 total = TESSEL_TRY(walker_.paths_from(starts[0]));
      if (shared_ && total > 0) total -= TESSEL_TRY(repeated_walks(starts));
      return total;
    }
    ChainCounts counts;
    for (std::uint32_t s : starts) counts[s] = 1;
    for (std::size_t h = 0; h < walker_.hops() && !counts.empty(); ++h)
      counts = TESSEL_TRY(walker_.count_paths(h, counts));
    __int128 total = 0;
    for (const auto& entry : counts)
      if (__builtin_add_overflow(total, entry.second, &total))
        return GraphError::execution(std::string(kPathCountOverflow));
    if (shared_ && total > 0) total -= TESSEL_TRY(repeated_walks(starts));
    return total;
  }

  // The matches from each start when the hop counts walk the chain (on the
  // query pool when the query may use it), else none.
  Result<std::optional<std::vector<__int128>>> paths_each(const std::vector<std::uint32_t>& starts) {
    if (!walker_.counts_matches()) return std::optional<std::vector<__int128>>();
    return std::optional<std::vector<__int128>>(TESSEL_TRY(walker_.matches_from_each(starts, parallel_)));
  }

  Result<__int128> distinct_ends_from(std::uint32_t start) {
    if (shared_) return aggregate_internal("internal: a distinct end count over two hops that may share a type");
    ChainNodeSet nodes{start};
    for (std::size_t h = 0; h < walker_.hops() && !nodes.empty(); ++h) nodes = TESSEL_TRY(walker_.forward(h, nodes));
    return static_cast<__int128>(nodes.size());
  }

 private:
  // Two-hop walks that use one relationship at both hops. When both hops
  // go the same way, such a relationship leaves and enters the middle node:
  // a self-loop at the start node, admitted at both hops.
  Result<__int128> repeated_walks(const std::vector<std::uint32_t>& starts) {
    if (!same_way_) return walker_.repeated_edge_walks(starts);
    __int128 total = 0;
    ChainNodeSet self;
    for (std::uint32_t s : starts) {
      self.clear();
      self.insert(s);
      const std::vector<std::uint32_t> first = TESSEL_TRY(walker_.hop_targets(0, s, self, true));
      if (first.empty()) continue;
      const std::vector<std::uint32_t> second = TESSEL_TRY(walker_.hop_targets(1, s, self, true));
      for (std::uint32_t r : first)
        if (std::binary_search(second.begin(), second.end(), r)) ++total;
    }
    return total;
  }

  ChainWalker walker_;
  bool parallel_ = false;
  bool shared_ = false;
  bool same_way_ = false;
};

// A count item of the match aggregates: count(*) or count(v) counts the
// matches, count(DISTINCT v) the distinct far-end nodes.
struct CountItem {
  std::size_t item = 0;
  bool distinct = false;
};

struct AggregateItems {
  std::vector<std::size_t> keys;
  std::vector<CountItem> counts;
  std::vector<std::size_t> expressions;  // other items holding an aggregate
  std::vector<std::string> columns;
};

Result<AggregateItems> classify_items(const std::vector<ReturnItem>& items) {
  AggregateItems out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    out.columns.push_back(item_column_name(items[i]));
    const Expression& e = items[i].expression;
    if (!has_aggregate_call(e)) {
      out.keys.push_back(i);
      continue;
    }
    const auto* f = e.as<E::FunctionCall>();
    if (f == nullptr || f->name != "count" || f->args.size() != 1)
      out.expressions.push_back(i);
    else
      out.counts.push_back(CountItem{i, f->distinct});
  }
  return out;
}

// The items of a match aggregate that counts only: no other aggregate item.
Result<AggregateItems> classify_count_items(const std::vector<ReturnItem>& items) {
  AggregateItems out = TESSEL_TRY(classify_items(items));
  if (!out.expressions.empty())
    return aggregate_internal("internal: a fused match aggregate holds an aggregate that is not a count");
  return out;
}

// A copy of `e` with every count call replaced by its total: `rows` for
// count(*) and count(), `matches` for any other argument; through + - * / %
// and negation, every other node copied as it is.
Expression substitute_count_totals(const Expression& e, std::int64_t rows, std::int64_t matches) {
  if (const auto* f = e.as<E::FunctionCall>(); f && f->name == "count") {
    const bool of_rows = f->args.empty() || f->args[0].kind() == ExprKind::Star;
    return Expression(E::Literal{Value(of_rows ? rows : matches)});
  }
  Expression out = e;
  auto both = [&](auto& node) {
    *node.left = substitute_count_totals(*node.left, rows, matches);
    *node.right = substitute_count_totals(*node.right, rows, matches);
  };
  if (auto* n = out.as<E::Add>()) both(*n);
  if (auto* n = out.as<E::Subtract>()) both(*n);
  if (auto* n = out.as<E::Multiply>()) both(*n);
  if (auto* n = out.as<E::Divide>()) both(*n);
  if (auto* n = out.as<E::Modulo>()) both(*n);
  if (auto* n = out.as<E::Negate>()) *n->operand = substitute_count_totals(*n->operand, rows, matches);
  return out;
}

void bind_count(BindingRow& row, const ReturnItem& item, const std::string& column, std::int64_t count) {
  row_set_value(row, canonical_expression_key(item.expression), Value(count));
  row_set_value(row, column, Value(count));
}

// Groups of grouping nodes: by node when a key is the node itself, else by
// the key values; first-seen order, the first node kept.
struct NodeGroups {
  struct Group {
    std::vector<Value> keys;
    std::uint32_t first = 0;
    std::vector<__int128> totals;
  };
  std::vector<Group> groups;
  absl::flat_hash_map<GroupKey, std::size_t, GroupKeyHash, GroupKeyEq> index;
};

struct MatchAggregateInput {
  const Pattern* pattern = nullptr;  // the chain counted at each grouping node
  const std::vector<ReturnItem>* items = nullptr;
  const Pattern* first_match = nullptr;  // with a second MATCH: the pattern whose matches multiply
};

// Rows of a grouped match aggregate: one per group with at least one match.
Result<FusedRows> grouped_match_counts(const ExecutionContext& ctx, const MatchAggregateInput& in) {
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
    by_node |= items[k].expression.kind() == ExprKind::Variable;
  }

  // The grouping node first: the chain as written or turned around.
  const Pattern& source = in.first_match ? *in.first_match : *in.pattern;
  const auto& els = source.elements;
  Pattern oriented;
  if (element_variable(els.front()) == *group_var)
    oriented = source;
  else if (element_variable(els.back()) == *group_var)
    oriented = reversed_chain(source);
  else
    return aggregate_internal("internal: the fused match aggregate's grouping variable is not an end of its pattern");
  AnchoredChainCounter first(ctx, oriented, kMatchAggregateLabel);
  TESSEL_TRY(first.prepare());
  std::unique_ptr<AnchoredChainCounter> second;
  if (in.first_match) {
    second = std::make_unique<AnchoredChainCounter>(ctx, *in.pattern, kMatchAggregateLabel);
    TESSEL_TRY(second->prepare());
  }
  bool any_distinct = false, any_paths = false;
  for (const CountItem& c : shape.counts) (c.distinct ? any_distinct : any_paths) = true;

  const std::vector<std::uint32_t> starts = TESSEL_TRY(first.start_nodes());
  // Counted up front for every start where the hop counts walk the chains;
  // the second pattern only at starts the first one reaches.
  std::optional<std::vector<__int128>> first_paths;
  std::optional<std::vector<__int128>> second_paths;
  if (any_paths || in.first_match) first_paths = TESSEL_TRY(first.paths_each(starts));
  if (second && first_paths) {
    std::vector<std::uint32_t> reached;
    for (std::size_t i = 0; i < starts.size(); ++i)
      if ((*first_paths)[i] > 0) reached.push_back(starts[i]);
    if (auto at = TESSEL_TRY(second->paths_each(reached))) {
      second_paths.emplace(starts.size(), 0);
      std::size_t next = 0;
      for (std::size_t i = 0; i < starts.size(); ++i)
        if ((*first_paths)[i] > 0) (*second_paths)[i] = (*at)[next++];
    }
  }
  NodeGroups table;
  GroupKey slots;
  std::vector<Value> keys;
  for (std::size_t i = 0; i < starts.size(); ++i) {
    TESSEL_TRY(check_deadline_sampled(ctx, i));
    const std::uint32_t u = starts[i];
    __int128 paths = 0, ends = 0;
    if (any_paths || in.first_match) paths = first_paths ? (*first_paths)[i] : TESSEL_TRY(first.paths_from({u}));
    if (second && paths > 0) {
      const __int128 at = second_paths ? (*second_paths)[i] : TESSEL_TRY(second->paths_from({u}));
      if (__builtin_mul_overflow(paths, at, &paths)) return GraphError::execution(std::string(kPathCountOverflow));
    }
    if (any_distinct) ends = TESSEL_TRY(first.distinct_ends_from(u));
    if (i % 1024 == 0) {
      TESSEL_TRY(first.check_budget());
      if (second) TESSEL_TRY(second->check_budget());
    }
    if ((any_paths || in.first_match ? paths : ends) == 0) continue;

    slots.clear();
    keys.clear();
    for (std::size_t k : shape.keys) {
      if (by_node) continue;
      keys.push_back(TESSEL_TRY(evaluate_key_for_node(ctx, u, items[k].expression)));
      slots.emplace_back(keys.back());
    }
    if (by_node) slots.emplace_back(NodeIdentity{u});
    auto [it, fresh] = table.index.try_emplace(slots, table.groups.size());
    if (fresh) {
      NodeGroups::Group group;
      if (by_node)
        for (std::size_t k : shape.keys)
          group.keys.push_back(TESSEL_TRY(evaluate_key_for_node(ctx, u, items[k].expression)));
      else
        group.keys = keys;
      group.first = u;
      group.totals.assign(shape.counts.size(), 0);
      table.groups.push_back(std::move(group));
    }
    NodeGroups::Group& group = table.groups[it->second];
    for (std::size_t c = 0; c < shape.counts.size(); ++c)
      if (__builtin_add_overflow(group.totals[c], shape.counts[c].distinct ? ends : paths, &group.totals[c]))
        return GraphError::execution(std::string(kPathCountOverflow));
  }
  TESSEL_TRY(first.check_budget());
  if (second) TESSEL_TRY(second->check_budget());

  FusedRows out;
  out.columns = shape.columns;
  out.rows.reserve(table.groups.size());
  for (NodeGroups::Group& group : table.groups) {
    BindingRow row;
    for (std::size_t k = 0; k < shape.keys.size(); ++k)
      row_set_value(row, shape.columns[shape.keys[k]], std::move(group.keys[k]));
    for (std::size_t c = 0; c < shape.counts.size(); ++c) {
      const std::size_t item = shape.counts[c].item;
      bind_count(row, items[item], shape.columns[item], TESSEL_TRY(count_as_int64(group.totals[c])));
    }
    row_set_node(row, *group_var, group.first);
    out.rows.push_back(std::move(row));
  }
  return out;
}

// A node of a one-hop count that asks nothing but, at most, one label.
bool only_labelled(const NodePattern& node) {
  return (!node.properties || node.properties->empty()) && node.extra_labels.empty() && !node.alt_labels &&
         node.label_params.empty();
}

// Whether every relationship of the type leaves (or, on the target side,
// reaches) a node of the node's label, as the type's recorded endpoint
// types say: a node without a label takes any end.
bool end_always_matches(const DirGraph& g, const std::string& type, const NodePattern& node, bool target_side) {
  if (!node.node_type) return true;
  const std::optional<std::string> only = DirGraphPlannerView(g).sole_endpoint_type(type, target_side);
  return only && *only == *node.node_type;
}

// The matches of (a:A)-[:T]->(b:B) without further conditions, when every
// relationship of type T joins an A to a B: the live relationships of the
// type, read from the graph's count per type, without a walk. None when the
// pattern asks more, or the ends' labels are not implied by the type.
Result<std::optional<__int128>> one_hop_total_from_type_counts(const ExecutionContext& ctx, const MatchClause& match,
                                                               const ReturnItem& item) {
  const DirGraph* g = dir_graph_of(ctx);
  if (g == nullptr || ctx.valid_mask != nullptr || match.patterns.size() != 1 || !match.path_assignments.empty() ||
      !match.node_anchors.empty() || match.where_clause || match.limit_hint || match.distinct_node_hint)
    return std::optional<__int128>();
  const Pattern& pattern = match.patterns[0];
  if (pattern.elements.size() != 3) return std::optional<__int128>();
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
  if (!edge->connection_type || (edge->connection_types && edge->connection_types->size() > 1) ||
      (edge->properties && !edge->properties->empty()) || edge->var_length || edge->edge_filter ||
      !edge->type_params.empty() || edge->direction == Direction::Both)
    return std::optional<__int128>();
  const std::string& type = *edge->connection_type;
  const bool outgoing = edge->direction == Direction::Outgoing;
  const NodePattern& source = outgoing ? *first : *last;
  const NodePattern& target = outgoing ? *last : *first;
  if (!end_always_matches(*g, type, source, false) || !end_always_matches(*g, type, target, true))
    return std::optional<__int128>();
  // Counting them afresh would read every relationship: the walk is as fast.
  if (!has_connection_type_counts(*g) && g->backend.innermost().disk() == nullptr) return std::optional<__int128>();
  const std::shared_ptr<const ConnectionTypeCounts> counts = TESSEL_TRY(connection_type_counts(*g));
  auto it = counts->find(type);
  const std::uint64_t n = it == counts->end() ? 0 : it->second;
  // One unit a relationship, as the count of a relationship type is charged.
  TESSEL_TRY(check_work_units(*ctx.budget, n, kPatternCountLabel));
  return std::optional<__int128>(static_cast<__int128>(n));
}

// The single total of MATCH ... RETURN count(*).
Result<FusedRows> total_match_count(const ExecutionContext& ctx, const MatchClause& match,
                                    const std::vector<ReturnItem>& items) {
  if (items.size() != 1) return aggregate_internal("internal: a fused pattern count with more than one item");
  const Pattern& pattern = match.patterns[0];
  __int128 total = 0;
  if (std::optional<__int128> counted = TESSEL_TRY(one_hop_total_from_type_counts(ctx, match, items[0]))) {
    total = *counted;
  } else {
    AnchoredChainCounter counter(ctx, pattern, kPatternCountLabel);
    TESSEL_TRY(counter.prepare());
    const std::vector<std::uint32_t> starts = TESSEL_TRY(counter.start_nodes());
    total = TESSEL_TRY(counter.paths_from(starts));
    TESSEL_TRY(counter.check_budget());
  }
  FusedRows out;
  out.columns.push_back(item_column_name(items[0]));
  BindingRow row;
  bind_count(row, items[0], out.columns[0], TESSEL_TRY(count_as_int64(total)));
  out.rows.push_back(std::move(row));
  return out;
}

std::int64_t count_column(const BindingRow& row, const std::string& column) {
  const Value* v = row_value(row, column);
  const std::int64_t* i = v ? v->as_int() : nullptr;
  return i ? *i : 0;
}

// The groups whose count reaches the k-th best count, ties included, in
// their order.
void keep_count_candidates(std::vector<BindingRow>& rows, const std::string& column, bool descending, std::uint64_t k) {
  if (k == 0) {
    rows.clear();
    return;
  }
  if (rows.size() <= k) return;
  std::vector<std::int64_t> counts;
  counts.reserve(rows.size());
  for (const BindingRow& row : rows) counts.push_back(count_column(row, column));
  auto nth = counts.begin() + static_cast<std::ptrdiff_t>(k - 1);
  if (descending)
    std::nth_element(counts.begin(), nth, counts.end(), std::greater<>());
  else
    std::nth_element(counts.begin(), nth, counts.end());
  const std::int64_t threshold = *nth;
  std::erase_if(rows, [&](const BindingRow& row) {
    const std::int64_t c = count_column(row, column);
    return descending ? c < threshold : c > threshold;
  });
}

// The first k groups by count, stable among equal counts.
void keep_top_counts(std::vector<BindingRow>& rows, const std::string& column, bool descending, std::uint64_t k) {
  std::stable_sort(rows.begin(), rows.end(), [&](const BindingRow& a, const BindingRow& b) {
    const std::int64_t x = count_column(a, column), y = count_column(b, column);
    return descending ? x > y : x < y;
  });
  if (rows.size() > k) rows.resize(k);
}

Result<FusedRows> filtered(const ExecutionContext& ctx, FusedRows rows, const std::optional<Predicate>& condition) {
  if (!condition) return rows;
  RowSet kept = TESSEL_TRY(apply_where_to_rows(ctx, *condition, RowSet{std::move(rows.rows), rows.columns, {}}));
  rows.rows = std::move(kept.rows);
  return rows;
}

}  // namespace

Result<FusedRows> run_fused_match_return_aggregate(const ExecutionContext& ctx,
                                                   const Clause::FusedMatchReturnAggregate& clause) {
  if (clause.match_clause.patterns.size() != 1 || !is_chain_pattern(clause.match_clause.patterns[0]))
    return aggregate_internal("internal: FusedMatchReturnAggregate holds a pattern that is not one chain");
  const Pattern& pattern = clause.match_clause.patterns[0];
  const ReturnClause& ret = clause.return_clause;
  bool keyed = false;
  for (const ReturnItem& item : ret.items) keyed |= !has_aggregate_call(item.expression);
  FusedRows out;
  if (!keyed) {
    out = TESSEL_TRY(total_match_count(ctx, clause.match_clause, ret.items));
  } else {
    out = TESSEL_TRY(grouped_match_counts(ctx, MatchAggregateInput{&pattern, &ret.items, nullptr}));
  }
  if (ret.distinct) keep_distinct(out.rows, out.columns);
  out = TESSEL_TRY(filtered(ctx, std::move(out), ret.having));
  if (clause.top_k && clause.top_k->item_index < out.columns.size())
    keep_top_counts(out.rows, out.columns[clause.top_k->item_index], clause.top_k->descending, clause.top_k->limit);
  else if (clause.candidate_emit && clause.candidate_emit->item_index < out.columns.size())
    keep_count_candidates(out.rows, out.columns[clause.candidate_emit->item_index], clause.candidate_emit->descending,
                          clause.candidate_emit->limit);
  return out;
}

Result<FusedRows> run_fused_match_with_aggregate(const ExecutionContext& ctx,
                                                 const Clause::FusedMatchWithAggregate& clause) {
  if (clause.match_clause.patterns.size() != 1 || !is_chain_pattern(clause.match_clause.patterns[0]))
    return aggregate_internal("internal: FusedMatchWithAggregate holds a pattern that is not one chain");
  const WithClause& with = clause.with_clause;
  MatchAggregateInput in{&clause.match_clause.patterns[0], &with.items, nullptr};
  if (clause.secondary_match) {
    if (clause.secondary_match->patterns.size() != 1 || !is_chain_pattern(clause.secondary_match->patterns[0]))
      return aggregate_internal("internal: FusedMatchWithAggregate holds a second pattern that is not one chain");
    in = MatchAggregateInput{&clause.secondary_match->patterns[0], &with.items, &clause.match_clause.patterns[0]};
  }
  FusedRows out = TESSEL_TRY(grouped_match_counts(ctx, in));
  if (with.distinct) keep_distinct(out.rows, out.columns);
  if (with.where_clause) out = TESSEL_TRY(filtered(ctx, std::move(out), with.where_clause->predicate));
  if (clause.top_k) {
    // The later ORDER BY and LIMIT stay: every group that can reach them is
    // kept, ties at the cut included.
    for (std::size_t i = 0; i < with.items.size(); ++i)
      if (has_aggregate_call(with.items[i].expression)) {
        keep_count_candidates(out.rows, out.columns[i], clause.top_k->descending, clause.top_k->limit);
        break;
      }
  }
  return out;
}

namespace {

// The incoming rows of a fused OPTIONAL MATCH count: rows built by the
// clauses before it, or the nodes an opening MATCH of one node binds, each
// read through one row rebound to the node in turn.
class OptionalInput {
 public:
  OptionalInput(const std::vector<BindingRow>& rows, const std::vector<std::string>& columns)
      : rows_(&rows), columns_(&columns) {}
  OptionalInput(const std::string& variable, std::span<const std::uint32_t> nodes)
      : nodes_(nodes), variable_(variable), scanned_columns_{variable}, columns_(&scanned_columns_) {
    scratch_.nodes.emplace_back(variable, 0);
  }
  OptionalInput(const OptionalInput&) = delete;
  OptionalInput& operator=(const OptionalInput&) = delete;

  std::size_t size() const { return rows_ ? rows_->size() : nodes_.size(); }
  const std::vector<std::string>& columns() const { return *columns_; }
  // The row at i; a scanned node's row holds until the next call.
  const BindingRow& row(std::size_t i) {
    if (rows_) return (*rows_)[i];
    scratch_.nodes[0].second = nodes_[i];
    return scratch_;
  }
  // The scanned nodes when they are bound under `variable`, else none.
  std::span<const std::uint32_t> nodes_of(const std::string& variable) const {
    return rows_ == nullptr && variable == variable_ ? nodes_ : std::span<const std::uint32_t>();
  }

 private:
  const std::vector<BindingRow>* rows_ = nullptr;
  std::span<const std::uint32_t> nodes_;
  std::string variable_;
  std::vector<std::string> scanned_columns_;
  const std::vector<std::string>* columns_ = nullptr;
  BindingRow scratch_;
};

// The counts of one OPTIONAL MATCH per incoming row.
class OptionalMatchCounter {
 public:
  OptionalMatchCounter(const ExecutionContext& ctx, const MatchClause& clause) : ctx_(ctx), clause_(clause) {}

  // The matches of the row: the rows of the optional match that bind its
  // new variables (without any, every row it gives: count(*) counts one row
  // without a match as it counts one match).
  Result<void> count(const BindingRow& row, const std::vector<std::string>& columns, std::int64_t& matches) {
    if (auto fast = TESSEL_TRY(count_one_hop(row))) {
      matches = *fast;
      return {};
    }
    if (auto counted = TESSEL_TRY(count_optional_matches(ctx_, clause_, row))) {
      matches = TESSEL_TRY(count_as_int64(*counted));
      // Without a new variable the row itself is what a match gives.
      if (new_vars_.empty()) matches = std::max<std::int64_t>(matches, 1);
      return {};
    }
    RowSet found = TESSEL_TRY(run_optional_match_clause(ctx_, clause_, RowSet{{row}, columns, std::nullopt}));
    matches = static_cast<std::int64_t>(found.rows.size());
    if (new_vars_.empty()) return {};
    matches = 0;
    for (const BindingRow& r : found.rows) {
      bool bound = false;
      for (const std::string& v : new_vars_)
        if (row_node(r, v) || row_edge(r, v) || row_path(r, v)) bound = true;
      if (bound) ++matches;
    }
    return {};
  }

  // The rows whose matches the counting hop walk answers, all at once (on
  // the query pool when the query may use it): their counts and answered
  // flags are set; the other rows are left to count().
  Result<void> count_anchored(OptionalInput& input, std::vector<std::int64_t>& counts, std::vector<bool>& answered) {
    if (input.size() == 0) return {};
    if (!prepared_) TESSEL_TRY(prepare(input.row(0)));
    if (anchor_at_ < 0) return {};
    std::vector<std::uint32_t> nodes;
    std::vector<std::size_t> at;
    if (const std::span<const std::uint32_t> scanned = input.nodes_of(anchor_var_); !scanned.empty()) {
      nodes.assign(scanned.begin(), scanned.end());
      at.resize(nodes.size());
      for (std::size_t i = 0; i < at.size(); ++i) at[i] = i;
    } else {
      for (std::size_t i = 0; i < input.size(); ++i) {
        const BindingRow& row = input.row(i);
        const auto node = row_node(row, anchor_var_);
        if (!node || row_value(row, anchor_var_)) continue;
        nodes.push_back(*node);
        at.push_back(i);
      }
    }
    const auto each = TESSEL_TRY(counter_->paths_each(nodes));
    if (!each) return {};
    for (std::size_t k = 0; k < at.size(); ++k) {
      counts[at[k]] = TESSEL_TRY(count_as_int64((*each)[k]));
      answered[at[k]] = true;
    }
    return counter_->check_budget();
  }

 private:
  // (a)-[r]->(b) from a node the row binds, with a bare element and the
  // other end and the relationship new: the paths from that node.
  Result<std::optional<std::int64_t>> count_one_hop(const BindingRow& row) {
    if (!prepared_) TESSEL_TRY(prepare(row));
    if (anchor_at_ < 0) return std::optional<std::int64_t>();
    const auto node = row_node(row, anchor_var_);
    if (!node || row_value(row, anchor_var_)) return std::optional<std::int64_t>();
    const __int128 paths = TESSEL_TRY(counter_->paths_from({*node}));
    if (++counted_rows_ % 1024 == 0) TESSEL_TRY(counter_->check_budget());
    return std::optional<std::int64_t>(TESSEL_TRY(count_as_int64(paths)));
  }

  Result<void> prepare(const BindingRow& row) {
    prepared_ = true;
    const Pattern& pattern = clause_.patterns[0];
    auto bound = [&](const std::optional<std::string>& v) {
      return v && (row_node(row, *v) || row_value(row, *v) || row_edge(row, *v) || row_path(row, *v));
    };
    for (const PatternElement& el : pattern.elements)
      if (const auto& v = element_variable(el); v && !bound(v)) new_vars_.push_back(*v);
    if (pattern.elements.size() != 3 || !clause_.path_assignments.empty() || clause_.where_clause) return {};
    const EdgePattern* rel = pattern.elements[1].edge();
    if (rel == nullptr || rel->var_length || bound(rel->variable)) return {};
    auto bare = [](const NodePattern& n) {
      return n.variable && !n.node_type && !n.alt_labels && n.extra_labels.empty() && n.label_params.empty() &&
             (!n.properties || n.properties->empty());
    };
    const NodePattern* a = pattern.elements[0].node();
    const NodePattern* b = pattern.elements[2].node();
    if (a == nullptr || b == nullptr) return {};
    if (bound(a->variable) && bare(*a) && !bound(b->variable) && b->variable != a->variable) {
      anchor_at_ = 0;
      anchor_var_ = *a->variable;
      counter_ = std::make_unique<AnchoredChainCounter>(ctx_, pattern, "OPTIONAL MATCH count expansion");
    } else if (bound(b->variable) && bare(*b) && !bound(a->variable) && a->variable != b->variable) {
      anchor_at_ = 2;
      anchor_var_ = *b->variable;
      counter_ =
          std::make_unique<AnchoredChainCounter>(ctx_, reversed_chain(pattern), "OPTIONAL MATCH count expansion");
    } else {
      return {};
    }
    return counter_->prepare();
  }

  const ExecutionContext& ctx_;
  const MatchClause& clause_;
  // The pattern's variables the incoming rows do not bind (a match binds
  // them), taken from the first row.
  std::vector<std::string> new_vars_;
  bool prepared_ = false;
  int anchor_at_ = -1;
  std::string anchor_var_;
  std::unique_ptr<AnchoredChainCounter> counter_;
  std::uint64_t counted_rows_ = 0;
};

struct OptionalGroup {
  std::vector<Value> keys;
  std::size_t first_row = 0;
  std::int64_t rows = 0;        // count(*): a row without a match counts once
  std::int64_t matches = 0;     // count(v) of a variable the match binds
  std::uint64_t node_keys = 0;  // bit k: key k stays a node binding (keys 0..63)
};

}  // namespace

namespace {

// The groups of a fused OPTIONAL MATCH count over its input, collected; or,
// with `visit`, each group's row that passes the WITH's WHERE handed to it in
// turn (one row, rebound from group to group) and none collected. A WITH
// DISTINCT needs every group at once: it is never visited.
Result<RowSet> optional_match_groups(const ExecutionContext& ctx, const Clause::FusedOptionalMatchAggregate& clause,
                                     OptionalInput& input, bool keep_node_keys, const GroupVisitor* visit) {
  const WithClause& with = clause.with_clause;
  const AggregateItems shape = TESSEL_TRY(classify_items(with.items));
  RowSet out;
  out.columns = shape.columns;
  if (visit != nullptr && with.distinct)
    return aggregate_internal("internal: the groups of a WITH DISTINCT handed on one at a time");
  if (input.size() == 0) return out;
  if (clause.match_clause.patterns.size() != 1)
    return aggregate_internal("internal: FusedOptionalMatchAggregate holds more than one pattern");

  std::vector<Expression> keys;
  absl::flat_hash_set<std::string> key_variables;
  for (std::size_t k : shape.keys) {
    keys.push_back(fold_constant_expression(ctx, with.items[k].expression));
    collect_expression_variables(with.items[k].expression, key_variables);
  }
  std::vector<bool> counts_rows;  // count(*) per count item, else count(v)
  for (const CountItem& c : shape.counts) {
    const auto& f = *with.items[c.item].expression.as<E::FunctionCall>();
    counts_rows.push_back(f.args.empty() || f.args[0].kind() == ExprKind::Star);
  }

  OptionalMatchCounter counter(ctx, clause.match_clause);
  std::vector<std::int64_t> counted(input.size(), 0);
  std::vector<bool> answered(input.size(), false);
  TESSEL_TRY(counter.count_anchored(input, counted, answered));
  std::vector<bool> node_kept(keys.size(), false);
  for (std::size_t k = 0; k < keys.size(); ++k) {
    const auto* v = keys[k].as<E::Variable>();
    node_kept[k] =
        keep_node_keys && k < 64 && v != nullptr && !with.distinct && shape.columns[shape.keys[k]] == v->name;
  }
  std::vector<std::string> count_keys;
  for (const CountItem& c : shape.counts) count_keys.push_back(canonical_expression_key(with.items[c.item].expression));
  std::vector<std::string> expression_keys;
  for (std::size_t item : shape.expressions)
    expression_keys.push_back(canonical_expression_key(with.items[item].expression));

  std::vector<OptionalGroup> groups;
  absl::flat_hash_map<GroupKey, std::size_t, GroupKeyHash, GroupKeyEq> index;
  // One key that is a node of the row: groups by node index alone, for many
  // rows in a table by node index (group + 1, grown to the largest index
  // seen, never past 16 entries a row), else in a hash map.
  absl::flat_hash_map<std::uint32_t, std::size_t> node_index;
  std::vector<std::uint32_t> node_table;
  const std::size_t table_bound = input.size() >= 4096 && input.size() < (std::size_t{1} << 27) ? input.size() * 16 : 0;
  GroupKey slots;
  std::vector<Value> values;
  for (std::size_t i = 0; i < input.size(); ++i) {
    TESSEL_TRY(check_deadline_sampled(ctx, i));
    const BindingRow& row = input.row(i);
    std::int64_t matches = counted[i];
    if (!answered[i]) TESSEL_TRY(counter.count(row, input.columns(), matches));
    // A key that is a node of the row groups by the node (distinct nodes
    // never have equal values); its value is built once, for its group.
    slots.clear();
    for (const Expression& key : keys) {
      const auto* v = key.as<E::Variable>();
      std::optional<std::uint32_t> node;
      if (v && !row_value(row, v->name)) node = row_node(row, v->name);
      if (node)
        slots.emplace_back(NodeIdentity{*node});
      else
        slots.emplace_back(TESSEL_TRY(evaluate_expression(ctx, key, row)));
    }
    std::size_t at = 0;
    bool fresh = false;
    if (slots.size() == 1 && std::holds_alternative<NodeIdentity>(slots[0])) {
      const std::uint32_t node = std::get<NodeIdentity>(slots[0]).node;
      if (node < table_bound) {
        if (node >= node_table.size())
          node_table.resize(std::min(table_bound, std::max<std::size_t>(node + 1, node_table.size() * 2)), 0);
        std::uint32_t& slot = node_table[node];
        fresh = slot == 0;
        if (fresh) slot = static_cast<std::uint32_t>(groups.size() + 1);
        at = slot - 1;
      } else {
        auto [it, added] = node_index.try_emplace(node, groups.size());
        at = it->second;
        fresh = added;
      }
    } else {
      auto [it, added] = index.try_emplace(slots, groups.size());
      at = it->second;
      fresh = added;
    }
    if (fresh) {
      values.clear();
      std::uint64_t node_keys = 0;
      for (std::size_t k = 0; k < keys.size(); ++k)
        if (!std::holds_alternative<NodeIdentity>(slots[k])) {
          values.push_back(std::get<Value>(slots[k]));
        } else if (node_kept[k]) {
          values.emplace_back();  // the first row's node binding stands for it
          node_keys |= std::uint64_t{1} << k;
        } else {
          values.push_back(TESSEL_TRY(evaluate_expression(ctx, keys[k], row)));
        }
      groups.push_back(OptionalGroup{values, i, 0, 0, node_keys});
    }
    OptionalGroup& group = groups[at];
    if (__builtin_add_overflow(group.rows, std::max<std::int64_t>(matches, 1), &group.rows) ||
        __builtin_add_overflow(group.matches, matches, &group.matches))
      return GraphError::execution(std::string(kPathCountOverflow));
  }

  std::optional<Predicate> where;
  if (visit != nullptr && with.where_clause) where = fold_constant_predicate(ctx, with.where_clause->predicate);
  BindingRow row;
  if (visit == nullptr) out.rows.reserve(groups.size());
  for (std::size_t g = 0; g < groups.size(); ++g) {
    OptionalGroup& group = groups[g];
    if (visit != nullptr) {
      TESSEL_TRY(check_deadline_sampled(ctx, g));
      row.values.clear();
      row.nodes.clear();
      row.relationships.clear();
      row.paths.clear();
    }
    for (std::size_t k = 0; k < shape.keys.size(); ++k)
      if ((group.node_keys >> k & 1) == 0) row_set_value(row, shape.columns[shape.keys[k]], std::move(group.keys[k]));
    for (std::size_t x = 0; x < shape.expressions.size(); ++x) {
      const std::size_t item = shape.expressions[x];
      const Expression total = substitute_count_totals(with.items[item].expression, group.rows, group.matches);
      if (has_aggregate_call(total))
        return aggregate_internal("internal: a fused match aggregate holds an aggregate that is not a count");
      Value value = TESSEL_TRY(evaluate_expression(ctx, total, input.row(group.first_row)));
      row_set_value(row, expression_keys[x], value);
      row_set_value(row, shape.columns[item], std::move(value));
    }
    for (std::size_t c = 0; c < shape.counts.size(); ++c) {
      const std::size_t item = shape.counts[c].item;
      const Value count(counts_rows[c] ? group.rows : group.matches);
      row_set_value(row, count_keys[c], count);
      row_set_value(row, shape.columns[item], count);
    }
    group_key_row(key_variables, input.row(group.first_row), row);
    if (visit == nullptr) {
      out.rows.push_back(std::move(row));
      row = BindingRow{};
      continue;
    }
    if (where && TESSEL_TRY(evaluate_predicate(ctx, *where, row)) != Tri::True) continue;
    TESSEL_TRY((*visit)(row));
  }
  if (visit != nullptr) return out;
  if (with.distinct) keep_distinct(out.rows, out.columns);
  if (with.where_clause) out = TESSEL_TRY(apply_where_to_rows(ctx, with.where_clause->predicate, std::move(out)));
  return out;
}

// Where one closing aggregate reads its value in a group of the counts.
enum class CountSource : std::uint8_t { Group, Rows, Matches };

// The closing aggregate's kind and source, or none when it is not count(*),
// or count, sum, avg, min or max without DISTINCT of one of the WITH's
// counts (count also of its node key).
std::optional<std::pair<AccumulatorKind, CountSource>> closing_count_aggregate(const Expression& e,
                                                                               const AggregateItems& shape,
                                                                               const std::vector<bool>& counts_rows,
                                                                               const std::string& key_column) {
  const auto* f = e.as<E::FunctionCall>();
  if (f == nullptr || f->distinct || f->args.size() != 1) return std::nullopt;
  if (f->name == "count" && f->args[0].kind() == ExprKind::Star)
    return std::pair{AccumulatorKind::CountStar, CountSource::Group};
  const auto* v = f->args[0].as<E::Variable>();
  if (v == nullptr) return std::nullopt;
  std::optional<AccumulatorKind> kind;
  if (f->name == "count") kind = AccumulatorKind::Count;
  if (f->name == "sum") kind = AccumulatorKind::Sum;
  if (f->name == "avg" || f->name == "mean" || f->name == "average") kind = AccumulatorKind::Avg;
  if (f->name == "min") kind = AccumulatorKind::Min;
  if (f->name == "max") kind = AccumulatorKind::Max;
  if (!kind) return std::nullopt;
  if (v->name == key_column)
    return *kind == AccumulatorKind::Count ? std::optional(std::pair{*kind, CountSource::Group}) : std::nullopt;
  for (std::size_t c = 0; c < shape.counts.size(); ++c)
    if (shape.columns[shape.counts[c].item] == v->name)
      return std::pair{*kind, counts_rows[c] ? CountSource::Rows : CountSource::Matches};
  return std::nullopt;
}

}  // namespace

Result<std::optional<RowSet>> aggregate_scanned_optional_counts(const ExecutionContext& ctx,
                                                                const Clause::FusedOptionalMatchAggregate& clause,
                                                                const std::string& variable,
                                                                std::span<const std::uint32_t> nodes,
                                                                const ReturnClause& projection) {
  using Out = std::optional<RowSet>;
  const WithClause& with = clause.with_clause;
  if (with.distinct || with.where_clause || projection.distinct || projection.having ||
      (projection.group_limit_hint && *projection.group_limit_hint == 0) || clause.match_clause.patterns.size() != 1)
    return Out();
  const AggregateItems shape = TESSEL_TRY(classify_items(with.items));
  if (shape.keys.size() != 1 || !shape.expressions.empty()) return Out();
  const auto* key = with.items[shape.keys[0]].expression.as<E::Variable>();
  if (key == nullptr || key->name != variable) return Out();
  std::vector<bool> counts_rows;
  for (const CountItem& c : shape.counts) {
    const auto& f = *with.items[c.item].expression.as<E::FunctionCall>();
    counts_rows.push_back(f.args.empty() || f.args[0].kind() == ExprKind::Star);
  }
  std::vector<Accumulator> accumulators;
  std::vector<CountSource> sources;
  for (const ReturnItem& item : projection.items) {
    const auto found = closing_count_aggregate(item.expression, shape, counts_rows, shape.columns[shape.keys[0]]);
    if (!found) return Out();
    accumulators.emplace_back().kind = found->first;
    sources.push_back(found->second);
  }

  // Each scanned node is its own group (a scan gives each node once): its
  // matches, by the counting hop walk where it answers, else by the
  // optional match itself.
  OptionalInput input(variable, nodes);
  OptionalMatchCounter counter(ctx, clause.match_clause);
  std::vector<std::int64_t> counted(input.size(), 0);
  std::vector<bool> answered(input.size(), false);
  TESSEL_TRY(counter.count_anchored(input, counted, answered));
  for (std::size_t i = 0; i < input.size(); ++i) {
    TESSEL_TRY(check_deadline_sampled(ctx, i));
    std::int64_t matches = counted[i];
    if (!answered[i]) TESSEL_TRY(counter.count(input.row(i), input.columns(), matches));
    for (std::size_t a = 0; a < accumulators.size(); ++a) {
      switch (sources[a]) {
        case CountSource::Group: accumulators[a].add(Value(std::int64_t{1})); break;
        case CountSource::Rows: accumulators[a].add(Value(std::max<std::int64_t>(matches, 1))); break;
        case CountSource::Matches: accumulators[a].add(Value(matches)); break;
      }
    }
  }
  RowSet out;
  BindingRow& row = out.rows.emplace_back();
  for (std::size_t a = 0; a < accumulators.size(); ++a) {
    const ReturnItem& item = projection.items[a];
    out.columns.push_back(item_column_name(item));
    Value v = TESSEL_TRY(accumulators[a].result());
    row_set_value(row, canonical_expression_key(item.expression), v);
    row_set_value(row, out.columns.back(), std::move(v));
  }
  return Out(std::move(out));
}

Result<RowSet> run_fused_optional_match_aggregate(const ExecutionContext& ctx,
                                                  const Clause::FusedOptionalMatchAggregate& clause, RowSet input,
                                                  bool keep_node_keys) {
  OptionalInput rows(input.rows, input.columns);
  return optional_match_groups(ctx, clause, rows, keep_node_keys, nullptr);
}

Result<RowSet> run_fused_optional_match_aggregate_over_nodes(const ExecutionContext& ctx,
                                                             const Clause::FusedOptionalMatchAggregate& clause,
                                                             const std::string& variable,
                                                             std::span<const std::uint32_t> nodes, bool keep_node_keys,
                                                             const GroupVisitor* visit) {
  OptionalInput scanned(variable, nodes);
  return optional_match_groups(ctx, clause, scanned, keep_node_keys, visit);
}

namespace {

// Counts per key value over the rows of a one-pattern MATCH, in first-seen
// order; groups without a row give none.
Result<FusedRows> count_rows_by_key(const ExecutionContext& ctx, Pattern pattern, const Expression& key,
                                    const std::string& key_column, const std::string& count_column,
                                    std::string_view label) {
  MatchClause match;
  match.patterns.push_back(std::move(pattern));
  std::vector<Value> keys;
  std::vector<std::int64_t> counts;
  absl::flat_hash_map<Value, std::size_t, ValueHash, ValueEq> index;
  std::uint64_t rows = 0;
  TESSEL_TRY(stream_match_clause(ctx, match, nullptr, [&](const BindingRow& row) -> Result<void> {
    TESSEL_TRY(check_deadline_sampled(ctx, rows++));
    Value value = TESSEL_TRY(evaluate_expression(ctx, key, row));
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

constexpr std::string_view kCountedNode = "\x01n";
constexpr std::string_view kCountedRelationship = "\x01r";

}  // namespace

Result<FusedRows> execute_fused_count_by_type(const ExecutionContext& ctx, const Clause& clause) {
  if (const auto* by_type = clause.as<C::FusedCountByType>()) {
    // labels(n) or the type read as n.node_type, grouped as the rows group them.
    NodePattern node;
    node.variable = std::string(kCountedNode);
    Pattern pattern;
    pattern.elements.emplace_back(std::move(node));
    std::vector<Expression> args;
    args.push_back(Expression(E::Variable{std::string(kCountedNode)}));
    Expression key = by_type->type_as_list ? Expression(E::FunctionCall{"labels", std::move(args), false})
                                           : Expression(E::PropertyAccess{std::string(kCountedNode), "node_type"});
    return count_rows_by_key(ctx, std::move(pattern), key, by_type->type_alias, by_type->count_alias,
                             "fused count by node type");
  }
  if (const auto* by_type = clause.as<C::FusedCountEdgesByType>()) {
    EdgePattern rel;
    rel.variable = std::string(kCountedRelationship);
    rel.direction = Direction::Outgoing;
    Pattern pattern;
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
  node.alt_labels = labels->labels;
  const std::vector<NodeIdx> nodes = TESSEL_TRY(collect_node_pattern_candidates(ctx, node));
  TESSEL_TRY(check_work_units(*ctx.budget, nodes.size(), "fused label-union count"));
  FusedRows out;
  out.columns.push_back(labels->alias);
  BindingRow row;
  row_set_value(row, labels->alias, Value(static_cast<std::int64_t>(nodes.size())));
  out.rows.push_back(std::move(row));
  return out;
}

namespace {

// Nodes marked once per generation; a new generation forgets every mark.
// The bitmaps (matching::NodeBits) are kept by the thread between
// statements (a few per thread, as many as are in use at once), so a count
// neither allocates nor clears one per statement.
class NodeStamps {
 public:
  NodeStamps() {
    std::vector<matching::NodeBits>& spare = spare_marks();
    if (!spare.empty()) {
      marks_ = std::move(spare.back());
      spare.pop_back();
    }
  }
  ~NodeStamps() {
    next();
    std::vector<matching::NodeBits>& spare = spare_marks();
    if (spare.size() < kKept) spare.push_back(std::move(marks_));
  }
  NodeStamps(const NodeStamps&) = delete;
  NodeStamps& operator=(const NodeStamps&) = delete;

  void next() { marks_.clear(); }
  bool marked(std::uint32_t n) const { return marks_.contains(n); }
  // True when n was not yet marked in this generation (and marks it).
  bool mark(std::uint32_t n) { return marks_.insert(n); }

 private:
  static constexpr std::size_t kKept = 4;
  static std::vector<matching::NodeBits>& spare_marks() {
    thread_local std::vector<matching::NodeBits> spare;
    return spare;
  }
  matching::NodeBits marks_;
};

// A visited set of the hop expansion, kept by the thread between statements
// like the stamps above.
class SpareVisited {
 public:
  SpareVisited() {
    std::vector<std::unique_ptr<matching::VisitedScratch>>& spare = spare_sets();
    if (spare.empty()) {
      set_ = std::make_unique<matching::VisitedScratch>();
    } else {
      set_ = std::move(spare.back());
      spare.pop_back();
    }
  }
  ~SpareVisited() {
    std::vector<std::unique_ptr<matching::VisitedScratch>>& spare = spare_sets();
    if (spare.size() < kKept) spare.push_back(std::move(set_));
  }
  SpareVisited(const SpareVisited&) = delete;
  SpareVisited& operator=(const SpareVisited&) = delete;
  matching::VisitedScratch& get() { return *set_; }

 private:
  static constexpr std::size_t kKept = 2;
  static std::vector<std::unique_ptr<matching::VisitedScratch>>& spare_sets() {
    thread_local std::vector<std::unique_ptr<matching::VisitedScratch>> spare;
    return spare;
  }
  std::unique_ptr<matching::VisitedScratch> set_;
};

// What each aggregate of the projection counts.
enum class EndCount : std::uint8_t { Matches, DistinctEnds };

// The counts the projection asks of the chain, or none when an item is not
// a count of the matches or of the end node, or a key is not the start.
std::optional<std::vector<EndCount>> end_counts_asked(const StreamingAggregatePlan& plan, const std::string& start,
                                                      const std::optional<std::string>& end) {
  const std::vector<ReturnItem>& items = plan.projection.items;
  if (plan.key_items.size() > 1) return std::nullopt;
  if (plan.key_items.size() == 1) {
    const auto* v = items[plan.key_items[0]].expression.as<E::Variable>();
    if (v == nullptr || v->name != start) return std::nullopt;
  }
  std::vector<EndCount> out;
  for (std::size_t i : plan.aggregate_items) {
    const auto* f = items[i].expression.as<E::FunctionCall>();
    if (f == nullptr || f->name != "count" || f->args.size() != 1) return std::nullopt;
    if (f->args[0].kind() == ExprKind::Star) {
      if (f->distinct) return std::nullopt;
      out.push_back(EndCount::Matches);
      continue;
    }
    const auto* v = f->args[0].as<E::Variable>();
    if (v == nullptr || !end || v->name != *end) return std::nullopt;
    out.push_back(f->distinct ? EndCount::DistinctEnds : EndCount::Matches);
  }
  return out;
}

// Whether the chain names every variable once: a repeated one ties two
// positions together, which the walk does not test.
bool names_each_variable_once(const Pattern& pattern) {
  std::vector<const std::string*> seen;
  for (const PatternElement& el : pattern.elements) {
    const std::optional<std::string>& v = el.is_node() ? el.node()->variable : el.edge()->variable;
    if (!v) continue;
    for (const std::string* s : seen)
      if (*s == *v) return false;
    seen.push_back(&*v);
  }
  return true;
}

// The matches of the chain from one start, each end handed to `end` (with
// repeats: once per match). Single hops are walked depth first through the
// matcher's counting hop, never using one relationship twice; a
// variable-length hop takes the matcher's hop expansion itself. Stops, with
// `over` set, once the matches pass `allowed`.
class ChainEnds {
 public:
  ChainEnds(const ExecutionContext& ctx, const MatcherElements& elements, const matching::MatcherOptions& opts,
            std::size_t hops)
      : ctx_(ctx), elements_(elements), opts_(opts), hops_(hops) {
    variable_ = hops_ == 1 && elements.edges[1].var_length.has_value();
    for (std::size_t h = 0; h < hops_; ++h)
      counts_.push_back(
          std::make_unique<matching::HopCount>(opts_, elements.edges[2 * h + 1], elements.targets[2 * h + 2]));
    used_.resize(hops_);
    ways_.resize(hops_);
  }

  bool variable_length() const { return variable_; }
  // Whether each end is reached once from a start (the hop expansion's
  // breadth-first form).
  bool ends_once() const {
    const matching::EdgeElement& hop = elements_.edges[1];
    return variable_ && hop.var_length->first <= 1 && !hop.needs_path_info;
  }
  // A new run of the row route's expansion: its visits count afresh.
  void restart_visits() { opts_.visited.store(0, std::memory_order_relaxed); }
  // Asks for the first slots of a start's lists ahead of its walk.
  void prefetch_start(std::uint32_t start) const {
    const storage::HeapGraph* heap = variable_ ? nullptr : counts_[0]->heap();
    if (heap == nullptr) return;
    const matching::Direction d = counts_[0]->direction();
    if (d != matching::Direction::Incoming)
      if (const storage::EdgeRecord* e = heap->edge(heap->first_out(start))) __builtin_prefetch(e);
    if (d != matching::Direction::Outgoing)
      if (const storage::EdgeRecord* e = heap->edge(heap->first_in(start))) __builtin_prefetch(e);
  }

  template <class End>
  Result<std::uint64_t> from(std::uint32_t start, std::uint64_t allowed, bool& over, End&& end) {
    matches_ = 0;
    allowed_ = allowed;
    over_ = false;
    failure_.reset();
    if (variable_) {
      TESSEL_TRY(check_deadline_sampled(ctx_, steps_++));
      if (counts_[0]->breadth_first()) {
        // Each end once, handed on as the walk reaches it.
        matches_ = TESSEL_TRY(counts_[0]->for_each_reached(start, scratch_, [&](std::uint32_t n) { end(n); }));
      } else {
        const std::vector<matching::HopResult> results = TESSEL_TRY(matching::expand_hop(
            opts_, start, elements_.edges[1], elements_.targets[2], std::nullopt, std::nullopt, scratch_));
        for (const matching::HopResult& r : results) end(r.node);
        matches_ = results.size();
      }
      over = matches_ > allowed;
      return matches_;
    }
    walk(0, start, end);
    if (failure_) return std::move(*failure_);
    over = over_;
    return matches_;
  }

 private:
  template <class End>
  void walk(std::size_t h, std::uint32_t node, End& end) {
    const storage::HeapGraph* next_heap = h + 1 < hops_ ? counts_[h + 1]->heap() : nullptr;
    if (next_heap == nullptr) {
      counts_[h]->for_each_way(node, [&](const matching::EdgeRef& ref, std::uint32_t other, matching::Direction) {
        take_way(h, ref.edge, other, end);
      });
      return;
    }
    // The ways of this hop are listed first and the lists the next hop reads
    // at the nodes they reach are asked for ahead, so those reads overlap
    // instead of waiting one by one; then each way is taken in that order.
    std::vector<Way>& ways = ways_[h];
    ways.clear();
    counts_[h]->for_each_way(node, [&](const matching::EdgeRef& ref, std::uint32_t other, matching::Direction) {
      ways.push_back(Way{ref.edge, other});
    });
    const matching::Direction next = counts_[h + 1]->direction();
    // The nodes' slots first (their list heads), then the lists' first slots.
    for (const Way& w : ways) next_heap->prefetch_node(w.other);
    for (const Way& w : ways) {
      if (next != matching::Direction::Incoming)
        if (const storage::EdgeRecord* e = next_heap->edge(next_heap->first_out(w.other))) __builtin_prefetch(e);
      if (next != matching::Direction::Outgoing)
        if (const storage::EdgeRecord* e = next_heap->edge(next_heap->first_in(w.other))) __builtin_prefetch(e);
    }
    for (const Way& w : ways) take_way(h, w.edge, w.other, end);
  }

  template <class End>
  void take_way(std::size_t h, std::uint32_t edge, std::uint32_t other, End& end) {
    if (over_ || failure_) return;
    // The deadline is read every 4,096 ways, as check_deadline_sampled reads it.
    if (steps_++ % 4096 == 0)
      if (Result<void> t = check_deadline(ctx_); !t.ok()) {
        failure_ = std::move(t).error();
        return;
      }
    for (std::size_t k = 0; k < h; ++k)
      if (used_[k] == edge) return;
    if (h + 1 < hops_) {
      used_[h] = edge;
      walk(h + 1, other, end);
      return;
    }
    end(other);
    if (++matches_ > allowed_) over_ = true;
  }

  struct Way {
    std::uint32_t edge = 0;
    std::uint32_t other = 0;
  };

  const ExecutionContext& ctx_;
  const MatcherElements& elements_;
  const matching::MatcherOptions& opts_;
  std::size_t hops_ = 0;
  bool variable_ = false;
  std::vector<std::unique_ptr<matching::HopCount>> counts_;
  std::vector<std::uint32_t> used_;
  std::vector<std::vector<Way>> ways_;  // the listed ways of each hop but the last
  SpareVisited visited_;
  matching::VisitedScratch& scratch_ = visited_.get();
  std::uint64_t steps_ = 0, matches_ = 0, allowed_ = 0;
  bool over_ = false;
  std::optional<GraphError> failure_;
};

// Whether the condition reads nothing but the two nodes' properties (or the
// nodes), literals and parameters, through comparisons, null tests and
// AND / OR / XOR / NOT: it then answers alike for every match of one start
// and one end.
bool reads_only_ends(const Expression& e, const std::string& start, const std::string& end) {
  if (e.as<E::Literal>() || e.as<E::Parameter>()) return true;
  if (const auto* v = e.as<E::Variable>()) return v->name == start || v->name == end;
  if (const auto* a = e.as<E::PropertyAccess>()) return a->variable == start || a->variable == end;
  return false;
}

bool reads_only_ends(const Predicate& p, const std::string& start, const std::string& end) {
  using P = Predicate;
  if (const auto* c = std::get_if<P::Comparison>(&p.data))
    return reads_only_ends(*c->left, start, end) && reads_only_ends(*c->right, start, end);
  if (const auto* a = std::get_if<P::And>(&p.data))
    return reads_only_ends(*a->left, start, end) && reads_only_ends(*a->right, start, end);
  if (const auto* o = std::get_if<P::Or>(&p.data))
    return reads_only_ends(*o->left, start, end) && reads_only_ends(*o->right, start, end);
  if (const auto* x = std::get_if<P::Xor>(&p.data))
    return reads_only_ends(*x->left, start, end) && reads_only_ends(*x->right, start, end);
  if (const auto* n = std::get_if<P::Not>(&p.data)) return reads_only_ends(*n->operand, start, end);
  if (const auto* n = std::get_if<P::IsNull>(&p.data)) return reads_only_ends(*n->expr, start, end);
  if (const auto* n = std::get_if<P::IsNotNull>(&p.data)) return reads_only_ends(*n->expr, start, end);
  return false;
}

// The condition with every property of the start read once, as a literal
// (the shapes reads_only_ends admits).
Result<void> bind_start_properties(const ExecutionContext& ctx, Predicate& p, const std::string& start,
                                   const BindingRow& row) {
  using P = Predicate;
  auto bind = [&](Expression& e) -> Result<void> {
    if (const auto* a = e.as<E::PropertyAccess>(); a && a->variable == start)
      e = Expression(E::Literal{TESSEL_TRY(evaluate_expression(ctx, e, row))});
    return {};
  };
  if (auto* c = std::get_if<P::Comparison>(&p.data)) {
    TESSEL_TRY(bind(*c->left));
    return bind(*c->right);
  }
  auto both = [&](Predicate& l, Predicate& r) -> Result<void> {
    TESSEL_TRY(bind_start_properties(ctx, l, start, row));
    return bind_start_properties(ctx, r, start, row);
  };
  if (auto* a = std::get_if<P::And>(&p.data)) return both(*a->left, *a->right);
  if (auto* o = std::get_if<P::Or>(&p.data)) return both(*o->left, *o->right);
  if (auto* x = std::get_if<P::Xor>(&p.data)) return both(*x->left, *x->right);
  if (auto* n = std::get_if<P::Not>(&p.data)) return bind_start_properties(ctx, *n->operand, start, row);
  if (auto* n = std::get_if<P::IsNull>(&p.data)) return bind(*n->expr);
  if (auto* n = std::get_if<P::IsNotNull>(&p.data)) return bind(*n->expr);
  return {};
}

// A condition that compares one property of the end with a literal
// (`b.id <> 7`, either way round, the start's side already read): the
// property is read straight from the graph, the end type's column store and
// field aliases kept in `cache` from one end to the next.
struct EndPropertyComparison {
  const DirGraphReader* reader = nullptr;
  const std::string* key = nullptr;
  const Value* value = nullptr;
  ComparisonOp op = ComparisonOp::Equals;
  bool end_left = true;

  Result<Tri> judge(std::uint32_t node, PropertyReadCache& cache) const {
    const Value v = reader->node_property_cached(node, *key, cache);
    return end_left ? evaluate_comparison(v, op, *value) : evaluate_comparison(*value, op, v);
  }
};

std::optional<EndPropertyComparison> end_property_comparison(const ExecutionContext& ctx, const Predicate& p,
                                                             const std::string& end) {
  const auto* reader = dynamic_cast<const DirGraphReader*>(ctx.graph);
  const auto* c = std::get_if<Predicate::Comparison>(&p.data);
  if (reader == nullptr || c == nullptr || c->operand_of != BooleanOperand::None) return std::nullopt;
  auto side = [&](const Expression& property, const Expression& literal) -> std::optional<EndPropertyComparison> {
    const auto* a = property.as<E::PropertyAccess>();
    const auto* l = literal.as<E::Literal>();
    if (a == nullptr || l == nullptr || a->variable != end) return std::nullopt;
    return EndPropertyComparison{reader, &a->property, &l->value, c->op, true};
  };
  if (auto left = side(*c->left, *c->right)) return left;
  if (auto right = side(*c->right, *c->left)) {
    right->end_left = false;
    return right;
  }
  return std::nullopt;
}

// The chain a count route walks, when the clause is of its shape: one chain
// pattern, each variable named once, single hops or one variable-length hop
// from at most one hop up; and the counts the projection asks of it.
struct CountedChain {
  const Pattern* pattern = nullptr;
  std::size_t hops = 0;
  std::string start;
  std::optional<std::string> end;
  std::vector<EndCount> asked;
};

std::optional<CountedChain> counted_chain(const MatchClause& clause, const StreamingAggregatePlan& plan) {
  if (plan.projection.distinct || plan.aggregate_items.empty()) return std::nullopt;
  if (clause.patterns.size() != 1 || !clause.path_assignments.empty() || !is_chain_pattern(clause.patterns[0]) ||
      clause.patterns[0].elements.size() < 3)
    return std::nullopt;
  const Pattern& written = clause.patterns[0];
  if (!names_each_variable_once(written)) return std::nullopt;
  CountedChain out;
  out.pattern = &written;
  const std::optional<std::string>& start = written.elements.front().node()->variable;
  if (!start) return std::nullopt;
  out.start = *start;
  out.end = written.elements.back().node()->variable;
  std::optional<std::vector<EndCount>> asked = end_counts_asked(plan, out.start, out.end);
  if (!asked) return std::nullopt;
  out.asked = std::move(*asked);
  out.hops = written.elements.size() / 2;
  for (std::size_t h = 0; h < out.hops; ++h)
    if (const auto& range = written.elements[2 * h + 1].edge()->var_length;
        range && (out.hops != 1 || range->first > 1))
      return std::nullopt;
  return out;
}

// The options the row route's matcher walks with.
void fill_walk_options(const ExecutionContext& ctx, const DirGraph& g, matching::MatcherOptions& opts) {
  opts.graph = &g;
  opts.mask = ctx.valid_mask.get();
  opts.deadline = QueryDeadline{ctx.deadline, ctx.cancel_flag.get()};
  opts.timeout_message = kQueryTimedOutHint;
  opts.index_only_bindings = true;
  // The visits of a variable-length hop count against the budget as the
  // row route counts them.
  if (ctx.budget->max_work_units)
    opts.work_check = [budget = ctx.budget](std::uint64_t visited) {
      return check_work_units(*budget, visited, "MATCH expansion");
    };
}

// Each counted group's counts, filled start by start.
CountedGroup& new_counted_group(std::vector<CountedGroup>& groups, const CountedChain& chain, std::uint32_t start,
                                std::uint64_t ends) {
  CountedGroup& group = groups.emplace_back();
  group.row.nodes.emplace_back(chain.start, start);
  group.counts.assign(chain.asked.size(), 0);
  for (std::size_t a = 0; a < chain.asked.size(); ++a)
    if (chain.asked[a] == EndCount::DistinctEnds) group.counts[a] = static_cast<std::int64_t>(ends);
  return group;
}

}  // namespace

namespace {

// Below this many distinct starts a count of single hops stays on the
// calling thread; above it, pieces of this many starts go to the query pool.
constexpr std::size_t kParallelChainStarts = 256;
constexpr std::size_t kChainStartsPerPiece = 32;
// A walk expected to take fewer ways than this stays on the calling thread
// however many starts it has: it ends before the pool's hand-over and join
// would pay for themselves (about a millisecond of walking).
constexpr double kParallelChainWays = 32768;

// The ways a walk of single hops from `starts` starts is expected to take:
// the graph's mean degree per hop (twice it for a hop in either direction),
// multiplied hop by hop. Reads only the graph's two counts.
double expected_chain_ways(const DirGraph& g, const MatcherElements& elements, std::size_t hops, std::size_t starts) {
  const std::uint64_t nodes = storage::backend_node_count(g.backend);
  if (nodes == 0) return 0;
  const double mean_degree = static_cast<double>(storage::backend_edge_count(g.backend)) / static_cast<double>(nodes);
  double ways = static_cast<double>(starts);
  for (std::size_t h = 0; h < hops; ++h)
    ways *= elements.edges[2 * h + 1].direction == matching::Direction::Both ? 2 * mean_degree : mean_degree;
  return ways;
}

// Whether the distinct starts' walks go to the query pool: asked for, many
// starts, and enough expected work.
bool walk_starts_in_parallel(const ExecutionContext& ctx, const MatcherElements& elements, std::size_t hops,
                             std::span<const std::uint32_t> starts) {
  if (!ctx.parallel || starts.size() < kParallelChainStarts) return false;
  const DirGraph& g = *dir_graph_of(ctx);
  if (expected_chain_ways(g, elements, hops, starts.size()) < kParallelChainWays) return false;
  // A start met again is walked once.
  const absl::flat_hash_set<std::uint32_t> distinct(starts.begin(), starts.end());
  return distinct.size() >= kParallelChainStarts &&
         expected_chain_ways(g, elements, hops, distinct.size()) >= kParallelChainWays;
}

// What one start's walk found: its matches and its distinct ends.
struct StartTally {
  std::uint64_t matches = 0;
  std::uint64_t ends = 0;
};

// The tallies of the distinct starts, walked on the query pool, each piece
// with a walker and end marks of its own; none when a start's matches pass
// `allowed` (the row route then refuses). A failure of any walk (a time-out,
// a cancellation) fails the count.
Result<std::optional<std::vector<StartTally>>> tally_starts_in_parallel(
    const ExecutionContext& ctx, const MatcherElements& elements, const matching::MatcherOptions& opts,
    std::size_t hops, std::span<const std::uint32_t> starts, std::uint64_t allowed, bool count_ends) {
  using Out = std::optional<std::vector<StartTally>>;
  std::vector<std::span<const std::uint32_t>> pieces;
  for (std::size_t from = 0; from < starts.size(); from += kChainStartsPerPiece)
    pieces.push_back(starts.subspan(from, std::min(kChainStartsPerPiece, starts.size() - from)));
  std::atomic<bool> over_any{false};
  const QueryDeadline deadline{ctx.deadline, ctx.cancel_flag.get()};
  ParallelFailure failure(deadline);
  std::vector<std::vector<StartTally>> parts = TESSEL_TRY(parallel_try_map(
      pieces, failure,
      [&](const std::span<const std::uint32_t>& piece) -> Result<std::vector<StartTally>> {
        std::vector<StartTally> out(piece.size());
        if (over_any.load(std::memory_order_relaxed)) return out;
        ChainEnds chain(ctx, elements, opts, hops);
        NodeStamps stamps;
        for (std::size_t i = 0; i < piece.size(); ++i) {
          stamps.next();
          std::uint64_t ends = 0;
          bool over = false;
          out[i].matches = TESSEL_TRY(chain.from(piece[i], allowed, over, [&](std::uint32_t end) {
            if (count_ends && stamps.mark(end)) ++ends;
          }));
          out[i].ends = ends;
          if (over) {
            over_any.store(true, std::memory_order_relaxed);
            break;
          }
        }
        return out;
      },
      ItemCheck{1, kQueryTimedOutHint}));
  if (over_any.load(std::memory_order_relaxed)) return Out();
  std::vector<StartTally> tallies;
  tallies.reserve(starts.size());
  for (std::vector<StartTally>& part : parts) tallies.insert(tallies.end(), part.begin(), part.end());
  return Out(std::move(tallies));
}

// The counts over the starts found by id, in row order, with the distinct
// starts' walks split across the query pool. The groups, their order and
// their counts are those of the walk on one thread below.
Result<std::optional<AggregateOutput>> count_chain_ends_of_starts_in_parallel(
    const ExecutionContext& ctx, const CountedChain& shape, const MatcherElements& elements,
    const matching::MatcherOptions& opts, const std::vector<std::uint32_t>& nodes, const StreamingAggregatePlan& plan) {
  using Out = std::optional<AggregateOutput>;
  const std::vector<EndCount>& asked = shape.asked;
  const std::uint64_t allowed = ctx.budget->max_work_units.value_or(kSafetyCeilingRows);
  const bool keyed = !plan.key_items.empty();
  const bool any_distinct = std::find(asked.begin(), asked.end(), EndCount::DistinctEnds) != asked.end();
  // Each start once, in the order first met.
  absl::flat_hash_map<std::uint32_t, std::size_t> slot_of;
  slot_of.reserve(nodes.size());
  std::vector<std::uint32_t> distinct_starts;
  for (std::uint32_t n : nodes)
    if (slot_of.try_emplace(n, distinct_starts.size()).second) distinct_starts.push_back(n);
  std::optional<std::vector<StartTally>> tallies =
      TESSEL_TRY(tally_starts_in_parallel(ctx, elements, opts, shape.hops, distinct_starts, allowed, any_distinct));
  if (!tallies) return Out();
  constexpr std::size_t kNoGroup = std::numeric_limits<std::size_t>::max();
  std::vector<std::size_t> group_of(distinct_starts.size(), kNoGroup);
  std::vector<bool> met(distinct_starts.size(), false);
  std::vector<CountedGroup> groups;
  std::uint64_t total = 0, distinct = 0;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    TESSEL_TRY(check_deadline_sampled(ctx, i));
    const std::size_t slot = slot_of.find(nodes[i])->second;
    const StartTally& tally = (*tallies)[slot];
    if (!met[slot]) {
      met[slot] = true;
      distinct += tally.ends;
      if (keyed && tally.matches > 0) {
        group_of[slot] = groups.size();
        new_counted_group(groups, shape, nodes[i], tally.ends);
      }
    }
    if (tally.matches > allowed - total) return Out();
    total += tally.matches;
    if (keyed && tally.matches > 0)
      for (std::size_t a = 0; a < asked.size(); ++a)
        if (asked[a] == EndCount::Matches) groups[group_of[slot]].counts[a] += static_cast<std::int64_t>(tally.matches);
  }
  if (!keyed && total > 0) {
    CountedGroup& group = groups.emplace_back();
    for (EndCount c : asked)
      group.counts.push_back(static_cast<std::int64_t>(c == EndCount::Matches ? total : distinct));
  }
  return Out(TESSEL_TRY(counted_groups_output(ctx, plan, std::move(groups))));
}

// The counts over the starts found by id, in row order.
Result<std::optional<AggregateOutput>> count_chain_ends_of_starts(const ExecutionContext& ctx,
                                                                  const CountedChain* shape,
                                                                  const std::optional<RowStarts>& known,
                                                                  const StreamingAggregatePlan& plan) {
  using Out = std::optional<AggregateOutput>;
  const MatcherElements elements =
      TESSEL_TRY(matcher_elements(ctx.parameters.map(), known->pattern, reads_relationship_columns(ctx)));
  matching::MatcherOptions opts;
  fill_walk_options(ctx, *dir_graph_of(ctx), opts);
  ChainEnds chain(ctx, elements, opts, shape->hops);
  const std::vector<EndCount>& asked = shape->asked;

  // The rows the row route would make, all of them: past this many it
  // refuses ("MATCH join" or "MATCH"), so the count gives way to it.
  const std::uint64_t allowed = ctx.budget->max_work_units.value_or(kSafetyCeilingRows);
  const bool keyed = !plan.key_items.empty();
  const bool any_distinct = std::find(asked.begin(), asked.end(), EndCount::DistinctEnds) != asked.end();
  // Single hops from many starts split across the pool when asked, unless
  // the distinct ends are counted across every start at once. (A
  // variable-length hop's visits count against the budget in walk order.)
  if (!chain.variable_length() && (keyed || !any_distinct) &&
      walk_starts_in_parallel(ctx, elements, shape->hops, known->nodes))
    return count_chain_ends_of_starts_in_parallel(ctx, *shape, elements, opts, known->nodes, plan);
  struct Seen {
    std::uint64_t matches = 0;
    std::size_t group = 0;  // keyed: the start's group, when it has matches
  };
  // Starts met again are remembered by node; when every start is met once
  // (told by one mark per start), none is.
  const bool repeats = [&] {
    NodeStamps met;
    for (std::uint32_t n : known->nodes)
      if (!met.mark(n)) return true;
    return false;
  }();
  absl::flat_hash_map<std::uint32_t, Seen> seen;
  if (repeats) seen.reserve(known->nodes.size());
  Seen once;
  std::vector<CountedGroup> groups;
  NodeStamps stamps;
  std::uint64_t total = 0, distinct = 0;
  // Each start's lists are asked for this many starts ahead of its walk.
  constexpr std::size_t kStartsAhead = 4;
  for (std::size_t i = 0; i < known->nodes.size(); ++i) {
    TESSEL_TRY(check_deadline_sampled(ctx, i));
    if (i + kStartsAhead < known->nodes.size()) chain.prefetch_start(known->nodes[i + kStartsAhead]);
    const std::uint32_t start = known->nodes[i];
    bool fresh = true;  // a plain name: the walk's callback reads it
    Seen* it_seen = &once;
    if (repeats) {
      const auto emplaced = seen.try_emplace(start);
      it_seen = &emplaced.first->second;
      fresh = emplaced.second;
    } else {
      once = Seen{};
    }
    Seen& entry = *it_seen;
    // A start met again has the same matches; under a work budget a
    // variable-length hop is walked again, as its visits count.
    if (fresh || (chain.variable_length() && ctx.budget->max_work_units)) {
      if (keyed && fresh) stamps.next();
      std::uint64_t ends = 0;
      bool over = false;
      const std::uint64_t matches = TESSEL_TRY(chain.from(start, allowed - total, over, [&](std::uint32_t end) {
        if (any_distinct && fresh && stamps.mark(end)) ++ends;
      }));
      if (over) return Out();
      entry.matches = matches;
      if (keyed && fresh && matches > 0) {
        entry.group = groups.size();
        new_counted_group(groups, *shape, start, ends);
      }
      distinct += ends;
    }
    const std::uint64_t matches = entry.matches;
    if (matches > allowed - total) return Out();
    total += matches;
    if (keyed && matches > 0)
      for (std::size_t a = 0; a < asked.size(); ++a)
        if (asked[a] == EndCount::Matches) groups[entry.group].counts[a] += static_cast<std::int64_t>(matches);
  }
  if (!keyed && total > 0) {
    CountedGroup& group = groups.emplace_back();
    for (EndCount c : asked)
      group.counts.push_back(static_cast<std::int64_t>(c == EndCount::Matches ? total : distinct));
  }
  return Out(TESSEL_TRY(counted_groups_output(ctx, plan, std::move(groups))));
}

}  // namespace

Result<std::optional<AggregateOutput>> count_chain_ends_over_rows(const ExecutionContext& ctx,
                                                                  const MatchClause& clause,
                                                                  const std::vector<BindingRow>& rows,
                                                                  const StreamingAggregatePlan& plan) {
  using Out = std::optional<AggregateOutput>;
  const std::optional<CountedChain> shape = counted_chain(clause, plan);
  if (!shape) return Out();
  const std::optional<RowStarts> known = TESSEL_TRY(known_starts_of_rows(ctx, clause, rows));
  if (!known) return Out();
  return count_chain_ends_of_starts(ctx, &*shape, known, plan);
}

Result<std::optional<AggregateOutput>> count_chain_ends_over_values(const ExecutionContext& ctx,
                                                                    const MatchClause& clause, const std::string& alias,
                                                                    std::span<const Value> values,
                                                                    const StreamingAggregatePlan& plan) {
  using Out = std::optional<AggregateOutput>;
  const std::optional<CountedChain> shape = counted_chain(clause, plan);
  if (!shape) return Out();
  const std::optional<RowStarts> known = TESSEL_TRY(known_starts_of_values(ctx, clause, alias, values));
  if (!known) return Out();
  return count_chain_ends_of_starts(ctx, &*shape, known, plan);
}

Result<std::optional<AggregateOutput>> count_chain_ends_of_match(const ExecutionContext& ctx, const MatchClause& clause,
                                                                 const Predicate* where,
                                                                 const StreamingAggregatePlan& plan) {
  using Out = std::optional<AggregateOutput>;
  const std::optional<CountedChain> shape = counted_chain(clause, plan);
  if (!shape || !clause.node_anchors.empty() || clause.limit_hint || clause.where_clause) return Out();
  // A valid-time read keeps the matcher's own route.
  if (ctx.valid_mask || ctx.valid_instant || valid_slice_of(ctx)) return Out();
  if (where != nullptr && (!shape->end || !reads_only_ends(*where, shape->start, *shape->end))) return Out();
  // Starts named by their properties (an index finds them); a scan of
  // every node keeps its own routes.
  const NodePattern& first = *shape->pattern->elements.front().node();
  if (!first.properties || first.properties->empty()) return Out();
  const DirGraph& g = *dir_graph_of(ctx);
  const Pattern* pattern = shape->pattern;
  std::optional<Pattern> resolved;
  if (pattern_has_row_dependent_tests(*pattern)) {
    resolved = TESSEL_TRY(resolve_pattern_for_row(ctx, BindingRow{}, *pattern));
    pattern = &*resolved;
  }
  PatternMatcher m = new_pattern_matcher(ctx, g, std::nullopt);
  const std::vector<NodeIdx> starts = TESSEL_TRY(
      start_candidates(m, *pattern->elements.front().node(), pattern->elements.size(), true, false, kNoScanLimit));
  // The row routes group the starts' expansions apart; a variable-length
  // hop's visits are counted against a budget per group, so many starts
  // under a budget keep those routes.
  constexpr std::size_t kStartsPerRun = 256;
  if (ctx.budget->max_work_units && shape->hops == 1 && pattern->elements[1].edge()->var_length &&
      starts.size() > kStartsPerRun)
    return Out();
  const MatcherElements elements =
      TESSEL_TRY(matcher_elements(ctx.parameters.map(), *pattern, reads_relationship_columns(ctx)));
  matching::MatcherOptions opts;
  fill_walk_options(ctx, g, opts);
  ChainEnds chain(ctx, elements, opts, shape->hops);
  const std::vector<EndCount>& asked = shape->asked;

  // The row route refuses once its matches pass the budget; under no
  // budget, past the ceiling it is left to say what happens.
  const std::uint64_t allowed = ctx.budget->max_work_units.value_or(kSafetyCeilingRows);
  const bool keyed = !plan.key_items.empty();
  // Ends are judged by the WHERE once per start (`tried`, `passed`) and
  // counted once per group (`counted`).
  NodeStamps tried, passed, counted;
  PropertyReadCache property_cache;
  BindingRow judged;
  judged.nodes.emplace_back(shape->start, 0);
  if (shape->end) judged.nodes.emplace_back(*shape->end, 0);
  std::optional<GraphError> failure;
  std::vector<std::uint32_t> pending;  // the ends of one start awaiting the WHERE
  std::vector<CountedGroup> groups;
  std::uint64_t total = 0, kept_total = 0, distinct = 0;
  // Ends reached once from each start need no marks within a group of one
  // start.
  const bool once = chain.ends_once();
  const bool mark_ends = !once || (!keyed && starts.size() > 1);
  for (std::size_t i = 0; i < starts.size(); ++i) {
    TESSEL_TRY(check_deadline_sampled(ctx, i));
    if (i % kStartsPerRun == 0) chain.restart_visits();
    const std::uint32_t start = starts[i];
    tried.next();
    passed.next();
    if (keyed) counted.next();
    judged.nodes[0].second = start;
    // The start's side of the WHERE is read once for all its ends.
    std::optional<Predicate> bound;
    std::optional<EndPropertyComparison> compared;
    if (where != nullptr) {
      bound = *where;
      TESSEL_TRY(bind_start_properties(ctx, *bound, shape->start, judged));
      compared = end_property_comparison(ctx, *bound, *shape->end);
    }
    std::uint64_t kept = 0, ends = 0;
    bool over = false;
    // Ends reached once each by a plain comparison are judged after the
    // walk, in blocks whose node records are fetched before any of them is
    // judged: the reads of a block overlap instead of waiting one by one.
    const bool deferred = once && compared.has_value();
    pending.clear();
    const std::uint64_t matches = TESSEL_TRY(chain.from(start, allowed - total, over, [&](std::uint32_t end) {
      if (deferred) {
        pending.push_back(end);
        return;
      }
      if (failure) return;
      if (where != nullptr && (once || tried.mark(end))) {
        judged.nodes[1].second = end;
        Result<Tri> pass = compared ? compared->judge(end, property_cache) : evaluate_predicate(ctx, *bound, judged);
        if (!pass.ok()) {
          failure = std::move(pass).error();
          return;
        }
        if (*pass != Tri::True) return;
        if (!once) passed.mark(end);
      } else if (where != nullptr && !passed.marked(end)) {
        return;
      }
      ++kept;
      if (!mark_ends || counted.mark(end)) ++ends;
    }));
    constexpr std::size_t kJudgedBlock = 16;
    for (std::size_t b = 0; b < pending.size(); b += kJudgedBlock) {
      TESSEL_TRY(check_deadline_sampled(ctx, b));
      const std::size_t block_end = std::min(pending.size(), b + kJudgedBlock);
      for (std::size_t k = b; k < block_end; ++k)
        if (const storage::NodeRecord* rec = storage::backend_node_record(g.backend, pending[k]))
          __builtin_prefetch(rec);
      for (std::size_t k = b; k < block_end; ++k) {
        if (TESSEL_TRY(compared->judge(pending[k], property_cache)) != Tri::True) continue;
        ++kept;
        if (!mark_ends || counted.mark(pending[k])) ++ends;
      }
    }
    if (failure) return std::move(*failure);
    if (over || matches > allowed - total) return Out();
    total += matches;
    kept_total += kept;
    distinct += ends;
    if (keyed && kept > 0) {
      CountedGroup& group = new_counted_group(groups, *shape, start, ends);
      for (std::size_t a = 0; a < asked.size(); ++a)
        if (asked[a] == EndCount::Matches) group.counts[a] = static_cast<std::int64_t>(kept);
    }
  }
  if (!keyed && kept_total > 0) {
    CountedGroup& group = groups.emplace_back();
    for (EndCount c : asked)
      group.counts.push_back(static_cast<std::int64_t>(c == EndCount::Matches ? kept_total : distinct));
  }
  return Out(TESSEL_TRY(counted_groups_output(ctx, plan, std::move(groups))));
}

}  // namespace tessel::cypher::exec
