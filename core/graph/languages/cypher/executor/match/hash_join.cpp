/*
 * Answers a single-node pattern joined on one property by hashing instead of rescanning, and turns
 * pattern matches into rows. build_hash_join_plan scans the nodes of one type once and groups them
 * by normalised property value; probe_hash_join_plan then looks up each row's key in that map, so
 * both sides must go through normalise_join_key. Separately, bind_matches_to_rows consumes batches
 * of matches against a shared MatchBinderState, using the variable-mention walkers to decide
 * whether paths must be bound before the pushed WHERE runs.
 */
#include "graph/languages/cypher/executor/match/hash_join.h"

#include <cmath>

#include "graph/languages/cypher/executor/execution_support.h"
#include "graph/languages/cypher/executor/expression/evaluate.h"
#include "graph/languages/cypher/executor/match/node_scan.h"
#include "graph/languages/cypher/executor/match/path_binding.h"
#include "graph/languages/cypher/executor/match/property_tests.h"

namespace tessel::cypher::exec {

// Folds values of different types onto one key, on the build and the probe side alike: 3.0 becomes
// the integer 3, a UniqueId its integer, and a Timestamp with zero seconds and nanos its Date,
// while 3.5 and text stay as they are. Changing a rule here changes which rows join.
Value normalise_join_key(const Value& v) {
  if (const auto* u = std::get_if<UniqueId>(&v.data())) return Value(static_cast<std::int64_t>(u->value));
  if (const auto* f = v.as_float()) {
    // The upper bound is exclusive because 2^63 itself does not fit an int64 and the cast would be
    // undefined; -2^63 does fit. Integral floats outside the range stay floats.
    if (std::isfinite(*f) && std::trunc(*f) == *f && *f >= -9223372036854775808.0 && *f < 9223372036854775808.0)
      return Value(static_cast<std::int64_t>(*f));
  }
  if (const auto* t = std::get_if<Timestamp>(&v.data()); t && t->seconds == 0 && t->nanos == 0) return Value(t->date);
  return v;
}

namespace {

bool is_temporal(const Value& v) { return v.is<ValueTag::Date>() || v.is<ValueTag::Timestamp>(); }

// A text that reads as a date or as a date and time of day.
bool text_reads_as_temporal(const Value& text) {
  // Only comparability matters, not the order: the zero Date and the default Timestamp merely
  // serve as partners of the right type.
  return compare_value_to_condition(text, Value(Date{0})) != ConditionOrder::Incomparable ||
         compare_value_to_condition(text, Value(Timestamp{})) != ConditionOrder::Incomparable;
}

}  // namespace

// Returns nullopt whenever the pattern's shape or the stored data rules out a plain lookup: too
// few rows, more than one element, extra or alternative labels, no variable, or other than exactly
// one property test. That test must compare with a row variable or with another variable's
// property.
std::optional<HashJoinPlan> build_hash_join_plan(const DirGraph& g, const Pattern& pattern, std::size_t rows) {
  if (rows < kHashJoinMinRows) return std::nullopt;
  if (pattern.elements.size() != 1) return std::nullopt;
  const NodePattern* n = pattern.elements[0].node();
  if (n == nullptr || !n->node_type || !n->extra_labels.empty() || n->alt_labels || !n->variable) return std::nullopt;
  if (!n->properties || n->properties->size() != 1) return std::nullopt;
  const auto& [prop_name, pred] = *n->properties->begin();
  HashJoinPlan plan;
  plan.variable = *n->variable;
  if (const auto* v = pred.as<PropertyPredicate::EqualsVar>()) {
    plan.key_source = HashJoinPlan::ValueSource{v->name};
  } else if (const auto* np = pred.as<PropertyPredicate::EqualsNodeProp>()) {
    plan.key_source = HashJoinPlan::NodePropertySource{np->var, np->prop};
  } else {
    return std::nullopt;
  }
  // Resolving the alias first means a property written under another name for id or title is
  // declined as well.
  std::string_view resolved = resolve_field_alias(g, *n->node_type, prop_name);
  if (resolved == "id" || resolved == "title") return std::nullopt;
  for (const auto& [type, key] : g.property_index_keys)
    if (type == *n->node_type && key == prop_name) return std::nullopt;
  const tessel::InternedKey type_key = name_key(*n->node_type);
  bool any = false;
  // The scan runs over the whole node range of the backend, with no deadline check, and skips
  // empty slots and other types. Ascending order leaves each bucket sorted by node index.
  const NodeIdx bound = storage::backend_node_bound(g.backend);
  for (NodeIdx node = 0; node < bound; ++node) {
    const storage::NodeRecord* rec = storage::backend_node_record(g.backend, node);
    if (rec == nullptr || rec->node_type != type_key) continue;
    any = true;
    std::optional<Value> value = node_pattern_property(g, node, prop_name);
    // Null and NaN equal nothing, so such nodes stay out of the map. They still count for `any`: a
    // type whose values are all null yields a plan with an empty map, not nullopt.
    if (!value || value->is_null()) continue;
    if (const auto* f = value->as_float(); f && std::isnan(*f)) continue;
    // One list or map value abandons the whole plan, even after other nodes were hashed.
    if (value->as_list() || value->as_map()) return std::nullopt;
    if (const std::string* s = value->as_string()) {
      // These flags record what kinds of value the column holds, so that the probe can decline
      // keys whose comparison a hash lookup does not reproduce.
      plan.has_text = true;
      if (!s->empty() && (*s)[0] == '[') plan.has_bracketed_text = true;
    }
    if (is_temporal(*value)) plan.has_temporal = true;
    plan.map[normalise_join_key(*value)].push_back(node);
  }
  if (!any) return std::nullopt;
  return plan;
}

// Two outcomes must not be confused: an empty span says that no node matches, while
// ProbeNotApplicable says that the plan cannot answer for this row. A returned span points into
// plan.map, so the plan must outlive it unchanged.
ProbeOutcome probe_hash_join_plan(const ExecutionContext& ctx, const HashJoinPlan& plan, const BindingRow& row) {
  // A row that already binds the variable needs a check of that binding, not a fresh set of
  // candidates.
  if (row_node(row, plan.variable) || row_value(row, plan.variable)) return ProbeNotApplicable{};
  std::optional<Value> key;
  if (const auto* vs = std::get_if<HashJoinPlan::ValueSource>(&plan.key_source)) {
    if (const Value* v = row_value(row, vs->name)) key = *v;
  } else {
    const auto& np = std::get<HashJoinPlan::NodePropertySource>(plan.key_source);
    key = row_property_value(ctx, row, np.variable, np.property);
  }
  if (!key || key->is_null()) return std::span<const NodeIdx>{};
  if (const auto* f = key->as_float(); f && std::isnan(*f)) return std::span<const NodeIdx>{};
  if (const std::string* s = key->as_string()) {
    if (plan.has_bracketed_text || (!s->empty() && (*s)[0] == '[')) return ProbeNotApplicable{};
    // A text such as 2024-01-01 can compare with a stored date, but normalise_join_key leaves it a
    // text, so the lookup would not bring the two together. The branch below covers the reverse
    // case, a temporal key against a column holding text.
    if (plan.has_temporal && text_reads_as_temporal(*key)) return ProbeNotApplicable{};
  } else if (is_temporal(*key) && plan.has_text) {
    return ProbeNotApplicable{};
  }
  auto it = plan.map.find(normalise_join_key(*key));
  if (it == plan.map.end()) return std::span<const NodeIdx>{};
  return std::span<const NodeIdx>(it->second);
}

// A conservative test: false means the name surely does not occur, true means it occurs or the
// expression kind is not examined here. A new kind therefore stays correct until it gets its own
// branch.
bool expression_mentions_variable(const Expression& expr, std::string_view name) {
  return std::visit(
      [&](const auto& e) -> bool {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, Expression::Variable>) {
          return e.name == name;
        } else if constexpr (std::is_same_v<E, Expression::PropertyAccess>) {
          return e.variable == name;
        } else if constexpr (std::is_same_v<E, Expression::Literal> || std::is_same_v<E, Expression::Parameter>) {
          return false;
        } else if constexpr (std::is_same_v<E, Expression::Add> || std::is_same_v<E, Expression::Subtract> ||
                             std::is_same_v<E, Expression::Multiply> || std::is_same_v<E, Expression::Divide> ||
                             std::is_same_v<E, Expression::Modulo> || std::is_same_v<E, Expression::Concat>) {
          return expression_mentions_variable(*e.left, name) || expression_mentions_variable(*e.right, name);
        } else if constexpr (std::is_same_v<E, Expression::Negate>) {
          return expression_mentions_variable(*e.operand, name);
        } else if constexpr (std::is_same_v<E, Expression::ListLiteral>) {
          for (const auto& item : e.items)
            if (expression_mentions_variable(item, name)) return true;
          return false;
        } else if constexpr (std::is_same_v<E, Expression::FunctionCall>) {
          for (const auto& arg : e.args)
            if (expression_mentions_variable(arg, name)) return true;
          return false;
        } else {
          return true;
        }
      },
      expr.data);
}

bool predicate_mentions_variable(const Predicate& pred, std::string_view name) {
  auto x = [&](const Expression& e) { return expression_mentions_variable(e, name); };
  auto p = [&](const Predicate& q) { return predicate_mentions_variable(q, name); };
  return std::visit(
      [&](const auto& k) -> bool {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, Predicate::Comparison>) {
          return x(*k.left) || x(*k.right);
        } else if constexpr (std::is_same_v<K, Predicate::And> || std::is_same_v<K, Predicate::Or> ||
                             std::is_same_v<K, Predicate::Xor>) {
          return p(*k.left) || p(*k.right);
        } else if constexpr (std::is_same_v<K, Predicate::Not>) {
          return p(*k.operand);
        } else if constexpr (std::is_same_v<K, Predicate::IsNull> || std::is_same_v<K, Predicate::IsNotNull>) {
          return x(*k.expr);
        } else if constexpr (std::is_same_v<K, Predicate::In>) {
          if (x(*k.expr)) return true;
          for (const auto& item : k.list)
            if (x(item)) return true;
          return false;
        } else if constexpr (std::is_same_v<K, Predicate::InLiteralSet>) {
          // Only the tested expression is walked, since the set holds literals.
          return x(*k.expr);
        } else if constexpr (std::is_same_v<K, Predicate::StartsWith> || std::is_same_v<K, Predicate::EndsWith> ||
                             std::is_same_v<K, Predicate::Contains>) {
          return x(*k.expr) || x(*k.pattern);
        } else if constexpr (std::is_same_v<K, Predicate::InExpression>) {
          return x(*k.expr) || x(*k.list_expr);
        } else if constexpr (std::is_same_v<K, Predicate::LabelCheck>) {
          return k.variable == name;
        } else {
          return true;  // EXISTS and anything not listed
        }
      },
      pred.data);
}

// Can be called batch after batch: the step count, seen nodes, path decision and output rows carry
// over in `state`. Rows already accepted stay in state.output whichever outcome is returned.
Result<BindOutcome> bind_matches_to_rows(MatchBinderState& state, const ExecutionContext& ctx, const DirGraph& g,
                                         std::vector<PatternMatch>&& matches) {
  const MatchClause& clause = *state.clause;
  // Decided once and then kept for later batches. Paths are bound here only when the pushed WHERE
  // may mention a path variable that is not a shortest path, in a clause with a single pattern.
  if (!state.bind_paths) {
    bool needed = false;
    if (state.pushed_where != nullptr && clause.patterns.size() == 1)
      for (const auto& pa : clause.path_assignments)
        if (!pa.is_shortest_path && predicate_mentions_variable(*state.pushed_where, pa.variable)) needed = true;
    state.bind_paths = needed;
  }
  for (auto& match : matches) {
    // Checks at steps 0, 4096, 8192 and so on; matches skipped as duplicates count too. The
    // counter stops at its maximum instead of wrapping.
    if (state.steps % 4096 == 0) TESSEL_TRY(check_deadline(ctx));
    if (state.steps != ~std::uint64_t{0}) ++state.steps;
    std::optional<NodeIdx> key;
    if (clause.distinct_node_hint) {
      // Must be read before the match is moved into the row below. Testing for a duplicate here
      // also saves building a row that would be dropped.
      key = match_node(match, clause.distinct_node_hint->var);
      if (key && state.seen_nodes && state.seen_nodes->contains(*key)) continue;
    }
    BindingRow row;
    bind_match_to_row(ctx, row, std::move(match), 0);
    // Paths are assembled from the bound row, so this comes after bind_match_to_row, and before
    // the WHERE that may read them.
    if (*state.bind_paths)
      for (const auto& pa : clause.path_assignments) {
        if (pa.is_shortest_path || pa.pattern_index >= clause.patterns.size()) continue;
        if (auto path =
                assemble_path_binding(ctx, g, clause.patterns[pa.pattern_index].elements, pa.pattern_index, row))
          row_set_path(row, pa.variable, std::move(*path));
      }
    if (state.pushed_where != nullptr) {
      Result<Tri> t = evaluate_predicate(ctx, *state.pushed_where, row);
      if (!t.ok()) return std::move(t).error();
      if (*t != Tri::True) {
        // If the matcher already dropped duplicates, the rejected match may have stood for others
        // with the same node that would pass. Carrying on could lose that node, so the batch stops
        // here.
        if (state.matcher_deduplicated) return BindOutcome::DedupInvalidated;
        continue;
      }
    }
    // Recorded only after the WHERE passed. If node 7 fails with its first match, a later match of
    // node 7 still gets its chance.
    if (key && state.seen_nodes) state.seen_nodes->insert(*key);
    // The budget is tested before the row is added, so a row over the budget never enters the
    // output.
    TESSEL_TRY(check_row_budget(*ctx.budget, state.output.size(), 1, "MATCH"));
    state.output.push_back(std::move(row));
    if (state.limit && state.output.size() >= *state.limit) return BindOutcome::LimitReached;
  }
  return BindOutcome::BatchConsumed;
}

// A type without an entry leaves its alias unset, and an id alias that points to "title" is
// ignored. Both alias maps are dereferenced unchecked and must exist, even if empty.
TypeFieldAliases type_field_aliases(const DirGraph& g, std::string_view type_name) {
  TypeFieldAliases out;
  if (g.id_field_aliases->empty() && g.title_field_aliases->empty()) return out;
  const std::string type(type_name);
  if (auto it = g.id_field_aliases->find(type); it != g.id_field_aliases->end() && it->second != "title")
    out.id_alias = it->second;
  if (auto it = g.title_field_aliases->find(type); it != g.title_field_aliases->end()) out.title_alias = it->second;
  return out;
}

}  // namespace tessel::cypher::exec
