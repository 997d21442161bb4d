// The fused OPTIONAL MATCH aggregate: counts of an OPTIONAL MATCH per
// incoming row, grouped, without the optional rows.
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
#include "graph/languages/cypher/executor/match/path_binding.h"
#include "graph/languages/cypher/executor/match/pattern_matcher.h"
#include "graph/languages/cypher/executor/match/scan_evaluator.h"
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

}  // namespace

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
    if (anchor_at_ < 0 || where_ != nullptr) return {};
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
    if (where_ != nullptr) return std::optional<std::int64_t>(TESSEL_TRY(count_kept_hops(row, *node)));
    const __int128 paths = TESSEL_TRY(counter_->paths_from({*node}));
    if (++counted_rows_ % 1024 == 0) TESSEL_TRY(counter_->check_budget());
    return std::optional<std::int64_t>(TESSEL_TRY(count_as_int64(paths)));
  }

  // The relationships from the anchor that the clause's WHERE keeps, each
  // judged on the row extended by the relationship and the node it reaches.
  Result<std::int64_t> count_kept_hops(const BindingRow& row, std::uint32_t node) {
    const std::vector<ChainWalker::Step>* steps = TESSEL_TRY(walker_->steps_from(0, node));
    if (++counted_rows_ % 1024 == 0) TESSEL_TRY(walker_->check_budget());
    if (steps->empty()) return std::int64_t{0};
    // The far node first among the row's nodes: the scan evaluator reads
    // its cells from there.
    extended_ = BindingRow{};
    if (far_var_) extended_.nodes.emplace_back(*far_var_, 0);
    for (const auto& node : row.nodes) extended_.nodes.emplace_back(node);
    extended_.values = row.values;
    extended_.relationships = row.relationships;
    extended_.paths = row.paths;
    std::int64_t kept = 0;
    for (const ChainWalker::Step& step : *steps) {
      if (far_var_) extended_.nodes[0].second = step.node;
      if (edge_var_)
        row_set_edge(extended_, *edge_var_,
                     RelationshipBinding{identity_lookup(ctx_, step.edge), {step.source, step.target}, step.edge});
      const Tri verdict = eval_ ? TESSEL_TRY(eval_->test(*where_, extended_))
                                : TESSEL_TRY(evaluate_predicate(ctx_, *where_, extended_));
      if (verdict == Tri::True) ++kept;
    }
    return kept;
  }

  Result<void> prepare(const BindingRow& row) {
    prepared_ = true;
    const Pattern& pattern = clause_.patterns[0];
    auto bound = [&](const std::optional<std::string>& v) {
      return v && (row_node(row, *v) || row_value(row, *v) || row_edge(row, *v) || row_path(row, *v));
    };
    for (const PatternElement& el : pattern.elements)
      if (const auto& v = element_variable(el); v && !bound(v)) new_vars_.push_back(*v);
    // Tests that read the row's own values are resolved row by row, which
    // the walks below do not do.
    if (pattern.elements.size() != 3 || !clause_.path_assignments.empty() || pattern_has_row_dependent_tests(pattern))
      return {};
    const EdgePattern* rel = pattern.elements[1].edge();
    if (rel == nullptr || rel->var_length || bound(rel->variable)) return {};
    auto bare = [](const NodePattern& n) {
      return n.variable && !n.node_type && !n.alt_labels && n.extra_labels.empty() && n.label_params.empty() &&
             (!n.properties || n.properties->empty());
    };
    const NodePattern* a = pattern.elements[0].node();
    const NodePattern* b = pattern.elements[2].node();
    if (a == nullptr || b == nullptr) return {};
    const NodePattern* far = nullptr;
    if (bound(a->variable) && bare(*a) && !bound(b->variable) && b->variable != a->variable) {
      anchor_at_ = 0;
      anchor_var_ = *a->variable;
      far = b;
    } else if (bound(b->variable) && bare(*b) && !bound(a->variable) && a->variable != b->variable) {
      anchor_at_ = 2;
      anchor_var_ = *b->variable;
      far = a;
    } else {
      return {};
    }
    const Pattern walked = anchor_at_ == 0 ? pattern : reversed_chain(pattern);
    if (clause_.where_clause) {
      // The WHERE reads the relationship and the far node: each hop is
      // judged on its own row.
      where_ = &clause_.where_clause->predicate;
      far_var_ = far->variable;
      edge_var_ = rel->variable;
      if (const DirGraphReader* reader = fused_scan::reader_of(ctx_); reader != nullptr && far_var_)
        eval_.emplace(fused_scan::ScanEvaluator{ctx_, *reader, *far_var_, {}});
      walker_ = std::make_unique<ChainWalker>(ctx_, walked, "OPTIONAL MATCH count expansion");
      return walker_->prepare();
    }
    counter_ = std::make_unique<AnchoredChainCounter>(ctx_, walked, "OPTIONAL MATCH count expansion");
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
  // With the clause's own WHERE: the hop walk, the variables each hop binds
  // and the row they are bound in.
  const Predicate* where_ = nullptr;
  std::optional<std::string> far_var_;
  std::optional<std::string> edge_var_;
  std::unique_ptr<ChainWalker> walker_;
  // Decides the far node's tests on its cells; the rest as a row would.
  std::optional<fused_scan::ScanEvaluator> eval_;
  BindingRow extended_;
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

}  // namespace tessel::cypher::exec
