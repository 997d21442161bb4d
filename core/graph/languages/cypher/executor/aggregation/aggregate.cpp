#include "graph/languages/cypher/executor/aggregation/aggregate.h"

#include <absl/container/flat_hash_map.h>

#include <algorithm>
#include <numeric>
#include <optional>
#include <span>
#include <variant>

#include "graph/languages/cypher/executor/aggregation/group_evaluation.h"
#include "graph/languages/cypher/executor/aggregation/group_keys.h"
#include "graph/languages/cypher/executor/execution_support.h"
#include "graph/languages/cypher/executor/expression/batch_evaluate.h"
#include "graph/languages/cypher/executor/expression/evaluate.h"
#include "graph/languages/cypher/executor/expression/format.h"
#include "graph/languages/cypher/executor/match/constant_folding.h"
#include "graph/languages/cypher/executor/pipeline/row_set.h"
#include "graph/languages/cypher/planner/variable_collectors.h"
#include "graph/parallel/parallel_routines.h"
#include "platform/fast_routes.h"

namespace tessel::cypher::exec {
namespace {

using E = Expression;

// Groups are evaluated on the query worker pool from this many input rows
// (fewer when keys group by node first: each row then costs more).
constexpr std::size_t kParallelGroupRows = 20000;
constexpr std::size_t kParallelGroupRowsShortcut = 5000;

struct KeyGroup {
  GroupKey key;
  std::vector<std::size_t> rows;
};

Value resolved(const GroupKeySlot& slot) { return std::get<Value>(slot); }

// Each aggregate item's canonical key (empty for a grouping key), rendered
// once for all the groups.
std::vector<std::string> hidden_keys_of(const std::vector<ReturnItem>& items, const std::vector<bool>& is_key) {
  std::vector<std::string> keys(items.size());
  for (std::size_t i = 0; i < items.size(); ++i)
    if (!is_key[i]) keys[i] = canonical_expression_key(items[i].expression);
  return keys;
}

// Sets every aggregate item's value also under its canonical key.
void bind_hidden_keys(BindingRow& row, const std::vector<std::string>& hidden_keys,
                      const std::vector<std::string>& columns, const std::vector<bool>& is_key) {
  for (std::size_t i = 0; i < hidden_keys.size(); ++i) {
    if (is_key[i]) continue;
    if (const Value* v = row_value(row, columns[i])) row_set_value(row, hidden_keys[i], *v);
  }
}

Result<BindingRow> evaluate_group_row(const ExecutionContext& ctx, const std::vector<ReturnItem>& items,
                                      const std::vector<std::string>& columns, const std::vector<bool>& is_key,
                                      const std::vector<std::string>& hidden_keys, const std::vector<Value>& key_values,
                                      const GroupRows& group, const absl::flat_hash_set<std::string>& key_variables) {
  BindingRow out;
  std::size_t k = 0;
  for (std::size_t i = 0; i < items.size(); ++i)
    if (is_key[i]) row_set_value(out, columns[i], key_values[k++]);
  std::vector<const Expression*> aggregates;
  for (std::size_t i = 0; i < items.size(); ++i)
    if (!is_key[i]) aggregates.push_back(&items[i].expression);
  if (auto values = single_pass_aggregates(ctx, aggregates, group)) {
    std::vector<Value> computed = TESSEL_TRY(std::move(*values));
    std::size_t a = 0;
    for (std::size_t i = 0; i < items.size(); ++i)
      if (!is_key[i]) row_set_value(out, columns[i], std::move(computed[a++]));
  } else {
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (is_key[i]) continue;
      Value v = TESSEL_TRY(evaluate_group_expression(ctx, items[i].expression, group));
      row_set_value(out, columns[i], std::move(v));
    }
  }
  bind_hidden_keys(out, hidden_keys, columns, is_key);
  if (!group.empty()) group_key_row(key_variables, *group[0], out);
  return out;
}

}  // namespace

Result<Value> evaluate_key_for_node(const ExecutionContext& ctx, std::uint32_t node, const Expression& key) {
  BindingRow row;
  if (const auto* access = key.as<E::PropertyAccess>())
    row_set_node(row, access->variable, node);
  else if (const auto* v = key.as<E::Variable>())
    row_set_node(row, v->name, node);
  return evaluate_expression(ctx, key, row);
}

void group_key_row(const absl::flat_hash_set<std::string>& names, const BindingRow& source, BindingRow& target) {
  for (const auto& [name, node] : source.nodes)
    if (names.contains(name)) row_set_node(target, name, node);
  for (const auto& [name, rel] : source.relationships) {
    if (!names.contains(name)) continue;
    bool replaced = false;
    for (auto& [n, r] : target.relationships)
      if (n == name) {
        r = rel;
        replaced = true;
        break;
      }
    if (!replaced) target.relationships.emplace_back(name, rel);
  }
  for (const auto& [name, path] : source.paths)
    if (names.contains(name)) row_set_path(target, name, path);
}

Result<AggregateOutput> run_materialized_aggregate(const ExecutionContext& ctx, const ReturnClause& clause,
                                                   const std::vector<BindingRow>& rows) {
  const std::vector<ReturnItem>& items = clause.items;
  AggregateOutput out;
  std::vector<bool> is_key(items.size());
  std::vector<std::size_t> key_positions;
  for (std::size_t i = 0; i < items.size(); ++i) {
    is_key[i] = !has_aggregate_call(items[i].expression);
    if (is_key[i]) key_positions.push_back(i);
    out.columns.push_back(item_column_name(items[i]));
  }

  if (key_positions.empty()) {
    GroupRows all;
    all.reserve(rows.size());
    for (const BindingRow& r : rows) all.push_back(&r);
    BindingRow row;
    for (std::size_t i = 0; i < items.size(); ++i) {
      Value v = TESSEL_TRY(evaluate_group_expression(ctx, items[i].expression, all));
      row_set_value(row, out.columns[i], std::move(v));
    }
    bind_hidden_keys(row, hidden_keys_of(items, is_key), out.columns, is_key);
    out.rows.push_back(std::move(row));
    return out;
  }

  // Key preparation.
  std::vector<Expression> keys;
  std::vector<std::optional<std::string>> shortcut;
  for (std::size_t p : key_positions) {
    keys.push_back(fold_constant_expression(ctx, items[p].expression));
    // A key that is a node variable groups by the node's identity as well:
    // its value (the whole node) is built once per group, not once per row.
    // Different nodes never have equal values, so no group merges.
    std::optional<std::string> variable;
    if (const auto* access = keys.back().as<E::PropertyAccess>())
      variable = access->variable;
    else if (const auto* v = keys.back().as<E::Variable>())
      variable = v->name;
    shortcut.push_back(std::move(variable));
  }
  bool any_shortcut = false;
  for (const auto& s : shortcut) any_shortcut |= s.has_value();
  TESSEL_TRY(check_deadline(ctx));

  // A key that is a node variable stands for its node until the groups are
  // made (the node's value is built once per group); every other key is
  // evaluated, a batch of rows at a time where the columns answer it.
  std::vector<bool> identity(keys.size(), false);
  for (std::size_t k = 0; k < keys.size(); ++k) identity[k] = shortcut[k] && keys[k].as<E::Variable>() != nullptr;
  const bool any_identity = std::find(identity.begin(), identity.end(), true) != identity.end();
  constexpr std::size_t kNoColumn = ~std::size_t{0};
  std::vector<Expression> column_keys;
  std::vector<std::size_t> column_of(keys.size(), kNoColumn);
  for (std::size_t k = 0; k < keys.size(); ++k)
    if (!identity[k]) {
      column_of[k] = column_keys.size();
      column_keys.push_back(keys[k]);
    }
  const bool checks = batch_checks_on();
  std::optional<BatchEvaluator> batched;
  if (!column_keys.empty() && !rows.empty() && (rows.size() >= batched_from_rows() || checks)) {
    batched.emplace(ctx, column_keys, rows.front());
    if (!batched->batched()) batched.reset();
  }
  std::vector<std::vector<Value>> key_columns(column_keys.size());
  RowBatch batch;
  bool by_columns = false;
  std::size_t batch_from = 0;

  // A group's rows come node by node: the rows of the first node a group
  // met (by the nodes its node keys and node property keys were read from),
  // then those of the next node with the same key value, each node's rows in
  // input order. Rows are grouped by the key values as they come; each row's
  // nodes are kept, and a group whose rows met a node again after another
  // node is put in that order at the end.
  constexpr std::uint32_t kNoNode = ~std::uint32_t{0};
  std::size_t node_width = 0;
  for (const auto& v : shortcut) node_width += v.has_value() ? 1 : 0;
  std::vector<std::uint32_t> row_nodes;  // node_width per row
  if (node_width > 0) row_nodes.reserve(rows.size() * node_width);
  std::vector<std::vector<std::uint8_t>> met(node_width);  // per node key: the nodes met so far
  std::vector<bool> reorder;                               // per group
  auto nodes_of = [&](std::size_t row) {
    return std::span<const std::uint32_t>(row_nodes.data() + row * node_width, node_width);
  };

  // Grouping pass.
  std::vector<KeyGroup> groups;
  absl::flat_hash_map<GroupKey, std::size_t, GroupKeyHash, GroupKeyEq> index;
  bool any_marker = false;
  GroupKey key;  // reused: a row of a known group allocates nothing
  key.reserve(keys.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    TESSEL_TRY(check_deadline_sampled(ctx, i));
    if (batched && i % kRowBatchSize == 0) {
      batch_from = i;
      batch.fill(batched->schema(), rows.data() + i, std::min(kRowBatchSize, rows.size() - i));
      by_columns = true;
      for (std::size_t j = 0; j < column_keys.size() && by_columns; ++j)
        by_columns = batched->evaluate(batch, j, key_columns[j]);
      if (by_columns && checks)
        for (std::size_t j = 0; j < column_keys.size(); ++j)
          check_batch_values(ctx, column_keys[j], batch, batch.selection, key_columns[j]);
    }
    key.clear();
    bool fresh = false;  // some node of the row met for the first time
    for (std::size_t k = 0, n = 0; k < keys.size(); ++k) {
      std::optional<std::uint32_t> node;
      if (shortcut[k] && !row_value(rows[i], *shortcut[k])) node = row_node(rows[i], *shortcut[k]);
      if (shortcut[k]) {
        row_nodes.push_back(node ? *node : kNoNode);
        if (node) {
          std::vector<std::uint8_t>& seen = met[n];
          if (seen.size() <= *node) seen.resize(std::max<std::size_t>(std::size_t{*node} + 1, 2 * seen.size()), 0);
          if (seen[*node] == 0) fresh = true;
          seen[*node] = 1;
        }
        ++n;
      }
      if (node && identity[k]) {
        key.emplace_back(NodeIdentity{*node});
        any_marker = true;
      } else if (by_columns && column_of[k] != kNoColumn) {
        key.emplace_back(std::move(key_columns[column_of[k]][i - batch_from]));
      } else if (node) {
        // A property of a node that fails to read groups as Null.
        Result<Value> v = evaluate_expression(ctx, keys[k], rows[i]);
        key.emplace_back(v.ok() ? std::move(v).value() : Value());
      } else {
        key.emplace_back(TESSEL_TRY(evaluate_expression(ctx, keys[k], rows[i])));
      }
    }
    auto it = index.find(key);
    if (it != index.end()) {
      KeyGroup& g = groups[it->second];
      if (node_width > 0 && !fresh && !reorder[it->second]) {
        std::span<const std::uint32_t> last = nodes_of(g.rows.back()), here = nodes_of(i);
        if (!std::equal(last.begin(), last.end(), here.begin())) reorder[it->second] = true;
      }
      g.rows.push_back(i);
      continue;
    }
    // Groups of node keys may still merge below: none is dropped before.
    if (clause.group_limit_hint && !any_identity && groups.size() >= *clause.group_limit_hint) continue;
    index.emplace(key, groups.size());
    groups.push_back(KeyGroup{key, {i}});
    reorder.push_back(false);
  }
  if (clause.group_limit_hint && !any_identity) fast_routes::taken(fast_routes::Route::GroupLimit);

  // Node values, then merging of groups whose keys became equal (a node and
  // a row's value equal to it).
  if (any_marker) {
    absl::flat_hash_map<std::pair<std::uint32_t, std::size_t>, Value> cache;
    for (std::size_t g = 0; g < groups.size(); ++g) {
      TESSEL_TRY(check_deadline_sampled(ctx, g));
      for (std::size_t k = 0; k < groups[g].key.size(); ++k) {
        auto* marker = std::get_if<NodeIdentity>(&groups[g].key[k]);
        if (!marker) continue;
        auto [it, fresh] = cache.try_emplace({marker->node, k});
        if (fresh) it->second = TESSEL_TRY(evaluate_key_for_node(ctx, marker->node, keys[k]));
        groups[g].key[k] = it->second;
      }
    }
    std::vector<KeyGroup> merged;
    std::vector<bool> merged_reorder;
    absl::flat_hash_map<GroupKey, std::size_t, GroupKeyHash, GroupKeyEq> merged_index;
    for (std::size_t g = 0; g < groups.size(); ++g) {
      auto it = merged_index.find(groups[g].key);
      if (it == merged_index.end()) {
        merged_index.emplace(groups[g].key, merged.size());
        merged.push_back(std::move(groups[g]));
        merged_reorder.push_back(reorder[g]);
      } else {
        auto& target = merged[it->second].rows;
        target.insert(target.end(), groups[g].rows.begin(), groups[g].rows.end());
        merged_reorder[it->second] = true;
      }
    }
    groups = std::move(merged);
    reorder = std::move(merged_reorder);
  }
  for (std::size_t g = 0; g < groups.size(); ++g) {
    if (!reorder[g]) continue;
    // Each row ranked by the first row of its nodes in the group.
    std::vector<std::size_t>& members = groups[g].rows;
    std::sort(members.begin(), members.end());
    absl::flat_hash_map<std::vector<std::uint32_t>, std::size_t> rank;
    std::vector<std::size_t> ranks(members.size());
    for (std::size_t m = 0; m < members.size(); ++m) {
      std::span<const std::uint32_t> nodes = nodes_of(members[m]);
      ranks[m] = rank.try_emplace(std::vector<std::uint32_t>(nodes.begin(), nodes.end()), rank.size()).first->second;
    }
    std::vector<std::size_t> order(members.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return ranks[a] < ranks[b]; });
    std::vector<std::size_t> sorted;
    sorted.reserve(members.size());
    for (std::size_t m : order) sorted.push_back(members[m]);
    members = std::move(sorted);
  }
  if (clause.group_limit_hint && groups.size() > *clause.group_limit_hint) groups.resize(*clause.group_limit_hint);

  absl::flat_hash_set<std::string> key_variables;
  for (std::size_t p : key_positions) collect_expression_variables(items[p].expression, key_variables);

  // Evaluation, one row per group in group order.
  const std::vector<std::string> hidden_keys = hidden_keys_of(items, is_key);
  auto evaluate = [&](const KeyGroup& g) -> Result<BindingRow> {
    GroupRows group;
    group.reserve(g.rows.size());
    for (std::size_t r : g.rows) group.push_back(&rows[r]);
    std::vector<Value> key_values;
    for (const GroupKeySlot& slot : g.key) key_values.push_back(resolved(slot));
    return evaluate_group_row(ctx, items, out.columns, is_key, hidden_keys, key_values, group, key_variables);
  };
  std::size_t parallel_rows = any_shortcut ? kParallelGroupRowsShortcut : kParallelGroupRows;
  if (groups.size() >= 2 && ctx.parallel && ctx.parallel_key_reads && rows.size() >= parallel_rows) {
    QueryDeadline deadline{ctx.deadline, ctx.cancel_flag.get()};
    ParallelFailure failure(deadline);
    out.rows = TESSEL_TRY(parallel_try_map(groups, failure, evaluate));
  } else {
    out.rows.reserve(groups.size());
    for (std::size_t g = 0; g < groups.size(); ++g) {
      TESSEL_TRY(check_deadline_sampled(ctx, g));
      out.rows.push_back(TESSEL_TRY(evaluate(groups[g])));
    }
  }

  if (clause.distinct) keep_distinct(out.rows, out.columns);
  return out;
}

}  // namespace tessel::cypher::exec
