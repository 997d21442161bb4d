#include "graph/languages/cypher/executor/match/value_join.h"

#include <algorithm>
#include <cmath>
#include <span>

#include "graph/languages/cypher/executor/execution_support.h"
#include "graph/languages/cypher/executor/expression/evaluate.h"
#include "graph/languages/cypher/executor/match/dir_graph_reader.h"
#include "graph/languages/cypher/executor/match/match_steps.h"
#include "graph/languages/cypher/executor/match/pattern_matcher.h"
#include "graph/languages/cypher/executor/match/row.h"
#include "platform/fast_routes.h"

namespace tessel::cypher::exec {
namespace {

using E = Expression;

// Equal numbers past 2^53 may be told apart by their kind (an integer and
// the float nearest it), which a table keyed by value would not do.
constexpr double kExactFloats = 9007199254740992.0;

// How a value meets the table: under a key, never equal to anything (null,
// NaN), or not keyed here (the row takes the matcher).
struct JoinKey {
  enum class Kind : std::uint8_t { Key, Never, Unkeyed };
  Kind kind = Kind::Unkeyed;
  Value key;
};

// Cypher equality keyed: an integer, a unique id and a whole float of the
// same number meet under one key; texts and booleans meet their own kind
// only. Dates, timestamps (which meet texts that read as them), lists, maps
// and graph values are not keyed.
JoinKey join_key(const Value& v) {
  using K = JoinKey::Kind;
  switch (v.tag()) {
    case ValueTag::Null: return {K::Never, {}};
    case ValueTag::UniqueId: return {K::Key, Value(static_cast<std::int64_t>(std::get<UniqueId>(v.data()).value))};
    case ValueTag::Int64: {
      const std::int64_t x = *v.as_int();
      if (x <= -9007199254740992ll || x >= 9007199254740992ll) return {};
      return {K::Key, v};
    }
    case ValueTag::Float64: {
      const double f = *v.as_float();
      if (std::isnan(f)) return {K::Never, {}};
      if (std::isinf(f)) return {K::Key, v};
      if (f <= -kExactFloats || f >= kExactFloats) return {};
      if (std::trunc(f) == f) return {K::Key, Value(static_cast<std::int64_t>(f))};
      return {K::Key, v};
    }
    case ValueTag::Boolean:
    case ValueTag::String: return {K::Key, v};
    default: return {};
  }
}

// An expression whose value the table may key: variables, properties,
// literals, parameters and arithmetic over them, nothing that draws a random
// value or reads the graph beyond a property. Its variables go to `names`.
bool keyable_expression(const Expression& expr, std::vector<std::string>& names) {
  return std::visit(
      [&](const auto& e) -> bool {
        using X = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<X, E::Variable>) {
          names.push_back(e.name);
          return true;
        } else if constexpr (std::is_same_v<X, E::PropertyAccess>) {
          names.push_back(e.variable);
          return true;
        } else if constexpr (std::is_same_v<X, E::Literal> || std::is_same_v<X, E::Parameter>) {
          return true;
        } else if constexpr (std::is_same_v<X, E::Add> || std::is_same_v<X, E::Subtract> ||
                             std::is_same_v<X, E::Multiply> || std::is_same_v<X, E::Divide> ||
                             std::is_same_v<X, E::Modulo>) {
          return keyable_expression(*e.left, names) && keyable_expression(*e.right, names);
        } else if constexpr (std::is_same_v<X, E::Negate>) {
          return keyable_expression(*e.operand, names);
        } else {
          return false;
        }
      },
      expr.data);
}

// The node and relationship variables the clause's patterns bind.
std::vector<std::string> clause_variables(const MatchClause& clause, std::size_t from, std::size_t to,
                                          bool lists = false) {
  std::vector<std::string> out;
  for (std::size_t k = from; k < to && k < clause.patterns.size(); ++k)
    for (const PatternElement& element : clause.patterns[k].elements) {
      if (const NodePattern* n = element.node(); n && n->variable) out.push_back(*n->variable);
      // A variable-length hop binds a list, whose properties cannot be read.
      if (const EdgePattern* e = element.edge(); e && e->variable && (lists || !e->var_length))
        out.push_back(*e->variable);
    }
  return out;
}

bool contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// An operand that cannot fail on a row the clause's patterns bound: a
// literal, a parameter the statement has, a variable or a property of one
// of the patterns' nodes and relationships.
bool reads_without_failing(const ExecutionContext& ctx, const Expression& expr, const std::vector<std::string>& bound) {
  if (const auto* v = std::get_if<E::Variable>(&expr.data)) return contains(bound, v->name);
  if (const auto* p = std::get_if<E::PropertyAccess>(&expr.data)) return contains(bound, p->variable);
  if (std::holds_alternative<E::Literal>(expr.data)) return true;
  if (const auto* p = std::get_if<E::Parameter>(&expr.data)) return ctx.parameters.map().contains(p->name);
  return false;
}

// A condition that cannot fail on such a row: a row the table leaves out
// must be one the WHERE would have dropped without an error.
bool tests_without_failing(const ExecutionContext& ctx, const Predicate& pred, const std::vector<std::string>& bound) {
  auto x = [&](const Expression& e) { return reads_without_failing(ctx, e, bound); };
  auto p = [&](const Predicate& q) { return tests_without_failing(ctx, q, bound); };
  return std::visit(
      [&](const auto& k) -> bool {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, Predicate::Comparison>) {
          return k.op != ComparisonOp::RegexMatch && x(*k.left) && x(*k.right);
        } else if constexpr (std::is_same_v<K, Predicate::And> || std::is_same_v<K, Predicate::Or> ||
                             std::is_same_v<K, Predicate::Xor>) {
          return p(*k.left) && p(*k.right);
        } else if constexpr (std::is_same_v<K, Predicate::Not>) {
          return p(*k.operand);
        } else if constexpr (std::is_same_v<K, Predicate::IsNull> || std::is_same_v<K, Predicate::IsNotNull> ||
                             std::is_same_v<K, Predicate::InLiteralSet>) {
          return x(*k.expr);
        } else if constexpr (std::is_same_v<K, Predicate::In>) {
          if (!x(*k.expr)) return false;
          for (const auto& item : k.list)
            if (!x(item)) return false;
          return true;
        } else if constexpr (std::is_same_v<K, Predicate::StartsWith> || std::is_same_v<K, Predicate::EndsWith> ||
                             std::is_same_v<K, Predicate::Contains>) {
          return x(*k.expr) && x(*k.pattern);
        } else if constexpr (std::is_same_v<K, Predicate::LabelCheck>) {
          return !k.label_param;
        } else {
          return false;
        }
      },
      pred.data);
}

void and_terms(const Predicate& pred, std::vector<const Predicate*>& out) {
  if (const auto* a = std::get_if<Predicate::And>(&pred.data)) {
    and_terms(*a->left, out);
    and_terms(*a->right, out);
    return;
  }
  out.push_back(&pred);
}

// One matcher run of the table's pattern, as each partial row's run makes it
// (its node is bound by no row), and its nodes keyed in match order.
Result<void> build_table(const ExecutionContext& ctx, const DirGraph& g, const MatchClause& clause,
                         ValueJoinTable& table) {
  table.built = true;
  const Pattern& pattern = clause.patterns[table.pattern];
  PatternMatcher m = new_pattern_matcher(ctx, g, match_budget_cap(ctx), prebound_for(clause, pattern, BindingRow{}));
  m.keep_fixed_path = false;
  m.budget = ceiling_budget(ctx, std::string(work_label(clause, "MATCH join")));
  std::vector<PatternMatch> matches = TESSEL_TRY(run_pattern_matcher(m, pattern));
  table.matches = matches.size();
  BindingRow row;
  row.nodes.emplace_back(table.variable, 0);
  std::uint64_t step = 0;
  if (table.key == nullptr) {
    table.all.reserve(matches.size());
    for (const PatternMatch& match : matches) {
      const std::optional<NodeIdx> node = match_node(match, table.variable);
      if (!node || match.bindings.size() != 1) {
        table.declined = true;
        return {};
      }
      table.all.push_back(*node);
    }
    return {};
  }
  for (const PatternMatch& match : matches) {
    TESSEL_TRY(check_deadline_sampled(ctx, step++));
    const std::optional<NodeIdx> node = match_node(match, table.variable);
    if (!node || match.bindings.size() != 1) {
      table.declined = true;
      return {};
    }
    row.nodes[0].second = *node;
    Result<Value> value = evaluate_expression(ctx, *table.key, row);
    if (!value.ok()) {
      // The WHERE meets the failure on the pairs it tests: every row takes
      // the matcher, and the WHERE raises it as it does there.
      table.declined = true;
      return {};
    }
    JoinKey key = join_key(*value);
    if (key.kind == JoinKey::Kind::Unkeyed) {
      table.declined = true;
      return {};
    }
    if (key.kind == JoinKey::Kind::Key) table.nodes[std::move(key.key)].push_back(*node);
  }
  fast_routes::taken(fast_routes::Route::ValueJoin);
  return {};
}

bool binds(const BindingRow& row, const std::string& name) {
  return row_node(row, name) || row_value(row, name) != nullptr || row_edge(row, name) != nullptr;
}

}  // namespace

Result<void> check_joined_rows(const WorkBudget& budget, std::uint64_t rows, std::string_view label) {
  if (check_row_budget(budget, 0, rows, "").ok()) return {};
  const std::uint64_t allowed = budget.max_work_units ? *budget.max_work_units : kSafetyCeilingRows;
  return check_row_budget(budget, allowed, 1, label);
}

std::optional<ValueJoinTable> plan_value_join(const ExecutionContext& ctx, const MatchClause& clause,
                                              const Predicate* where) {
  if (clause.patterns.size() < 2 || !clause.path_assignments.empty() || !clause.node_anchors.empty() ||
      clause.limit_hint || clause.limit_param || clause.distinct_node_hint || clause.where_clause ||
      joins_several_relationship_patterns(clause) || valid_slice_of(ctx) || ctx.valid_mask)
    return std::nullopt;
  const std::size_t k = clause.patterns.size() - 1;
  const Pattern& pattern = clause.patterns[k];
  if (pattern.elements.size() != 1 || pattern_has_row_dependent_tests(pattern)) return std::nullopt;
  const NodePattern* node = pattern.elements[0].node();
  if (node == nullptr || !node->variable) return std::nullopt;
  const std::string& variable = *node->variable;
  const std::vector<std::string> earlier = clause_variables(clause, 0, k, true);
  if (contains(earlier, variable)) return std::nullopt;
  ValueJoinTable unkeyed;
  unkeyed.pattern = k;
  unkeyed.variable = variable;
  if (where == nullptr) return unkeyed;
  const std::vector<std::string> bound = clause_variables(clause, 0, clause.patterns.size());
  std::vector<const Predicate*> terms;
  and_terms(*where, terms);
  for (std::size_t t = 0; t < terms.size(); ++t) {
    const auto* c = std::get_if<Predicate::Comparison>(&terms[t]->data);
    if (c == nullptr || c->op != ComparisonOp::Equals || c->operand_of != BooleanOperand::None) continue;
    for (int side = 0; side < 2; ++side) {
      const Expression& key = side == 0 ? *c->left : *c->right;
      const Expression& probe = side == 0 ? *c->right : *c->left;
      std::vector<std::string> key_names, probe_names;
      if (!keyable_expression(key, key_names) || !keyable_expression(probe, probe_names)) continue;
      if (key_names.empty() || probe_names.empty()) continue;
      if (std::any_of(key_names.begin(), key_names.end(), [&](const std::string& n) { return n != variable; }))
        continue;
      if (contains(probe_names, variable)) continue;
      bool others_safe = true;
      for (std::size_t o = 0; o < terms.size() && others_safe; ++o)
        if (o != t) others_safe = tests_without_failing(ctx, *terms[o], bound);
      if (!others_safe) return unkeyed;
      ValueJoinTable table = std::move(unkeyed);
      table.key = &key;
      table.probe = &probe;
      table.probe_names = std::move(probe_names);
      return table;
    }
  }
  return unkeyed;
}

namespace {

// The table's nodes for the row, in the matcher's order; none when the row
// takes the matcher. `earlier` as for extend_by_value_join.
Result<std::optional<std::span<const NodeIdx>>> nodes_for_row(const ExecutionContext& ctx, const DirGraph& g,
                                                              const MatchClause& clause, ValueJoinTable& table,
                                                              const PartialRow& partial, std::uint64_t earlier) {
  using Nodes = std::optional<std::span<const NodeIdx>>;
  if (binds(partial.row, table.variable)) return Nodes();
  for (const std::string& name : table.probe_names)
    if (!binds(partial.row, name)) return Nodes();
  if (!table.built) TESSEL_TRY(build_table(ctx, g, clause, table));
  if (table.declined) return Nodes();
  // The matcher's rows for this row would cross the row budget: the matcher
  // makes them and refuses as it does.
  if (!check_row_budget(*ctx.budget, earlier, table.matches, "").ok()) return Nodes();
  std::span<const NodeIdx> nodes;
  if (table.key == nullptr) {
    nodes = table.all;
  } else {
    Result<Value> value = evaluate_expression(ctx, *table.probe, partial.row);
    if (!value.ok()) return Nodes();
    const JoinKey key = join_key(*value);
    if (key.kind == JoinKey::Kind::Unkeyed) return Nodes();
    if (key.kind == JoinKey::Kind::Key)
      if (auto it = table.nodes.find(key.key); it != table.nodes.end()) nodes = it->second;
  }
  TESSEL_TRY(check_work_units(*ctx.budget, table.matches, work_label(clause, "MATCH join")));
  return Nodes(nodes);
}

}  // namespace

Result<bool> extend_by_value_join(const ExecutionContext& ctx, const DirGraph& g, const MatchClause& clause,
                                  ValueJoinTable& table, PartialRow& partial, std::uint64_t earlier,
                                  std::vector<PartialRow>& extensions, std::uint64_t& step) {
  const std::optional<std::span<const NodeIdx>> nodes =
      TESSEL_TRY(nodes_for_row(ctx, g, clause, table, partial, earlier));
  if (!nodes) return false;
  if (extensions.capacity() < extensions.size() + nodes->size())
    extensions.reserve(std::max(extensions.size() + nodes->size(), 2 * extensions.capacity()));
  for (std::size_t i = 0; i < nodes->size(); ++i) {
    TESSEL_TRY(check_deadline_sampled(ctx, step++));
    PartialRow row = i + 1 == nodes->size() ? std::move(partial) : partial;
    row_set_node(row.row, table.variable, (*nodes)[i]);
    extensions.push_back(std::move(row));
  }
  return true;
}

Result<bool> visit_by_value_join(const ExecutionContext& ctx, const DirGraph& g, const MatchClause& clause,
                                 ValueJoinTable& table, PartialRow& partial, std::uint64_t earlier, std::uint64_t& step,
                                 const std::function<Result<void>(const BindingRow&)>& visit, const bool* stop) {
  const std::optional<std::span<const NodeIdx>> nodes =
      TESSEL_TRY(nodes_for_row(ctx, g, clause, table, partial, earlier));
  if (!nodes) return false;
  if (nodes->empty()) return true;
  // One binding of the node, its slot rewritten for each row.
  BindingRow& row = partial.row;
  row.nodes.emplace_back(table.variable, (*nodes)[0]);
  const std::size_t slot = row.nodes.size() - 1;
  for (NodeIdx node : *nodes) {
    if (stop != nullptr && *stop) break;
    TESSEL_TRY(check_deadline_sampled(ctx, step++));
    row.nodes[slot].second = node;
    TESSEL_TRY(visit(row));
  }
  row.nodes.pop_back();
  return true;
}

}  // namespace tessel::cypher::exec
