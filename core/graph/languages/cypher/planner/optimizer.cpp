/*
 * Rewrites a parsed query in place by running a fixed table of passes over it. optimize_query
 * first decides whether the statement gets a default valid-time context; run_optimizer_passes then
 * folds constant inline properties, checks the context, which may install guards, and runs the
 * passes in table order. The first pass calls run_optimizer_passes again for UNION arms and CALL
 * bodies and hands down its own PassContext. That order matters, because a guard limits which
 * passes may run. A refused context is no error return: it is recorded in the query's context and
 * the passes still run.
 */
#include "graph/languages/cypher/planner/optimizer.h"

#include <fmt/format.h>

#include "datatypes/date.h"
#include "datatypes/text_util.h"
#include "graph/languages/cypher/parser/display_text.h"
#include "graph/languages/cypher/planner/aggregate_fusion.h"
#include "graph/languages/cypher/planner/chain_count_fusion.h"
#include "graph/languages/cypher/planner/clause_passes.h"
#include "graph/languages/cypher/planner/deep_visit.h"
#include "graph/languages/cypher/planner/element_id_anchors.h"
#include "graph/languages/cypher/planner/guard_template.h"
#include "graph/languages/cypher/planner/index_selection.h"
#include "graph/languages/cypher/planner/join_order.h"
#include "graph/languages/cypher/planner/param_reads.h"
#include "graph/languages/cypher/planner/pass_table.h"
#include "graph/languages/cypher/planner/plan_annotations.h"
#include "graph/languages/cypher/planner/predicate_order.h"
#include "graph/languages/cypher/planner/query_inspection.h"
#include "graph/languages/cypher/planner/rel_predicate_pushdown.h"
#include "graph/languages/cypher/planner/retrieval_fusion.h"
#include "graph/languages/cypher/planner/spatial_join_fusion.h"
#include "graph/languages/cypher/planner/tree_children.h"
#include "graph/languages/cypher/planner/valid_at_join_fusion.h"
#include "graph/languages/cypher/planner/with_boundary.h"
#include "graph/languages/cypher/procedures/procedure_catalogue.h"

namespace tessel::cypher {

// ---- dates ----------------------------------------------------------------

std::optional<Date> parse_iso_date(std::string_view t) {
  // The length test comes first and keeps the fixed offsets below inside the text. Both fields
  // need two digits, so "2024-3-05" gives nothing.
  if (t.size() != 10 || t[4] != '-' || t[7] != '-') return std::nullopt;
  auto digits = [&](std::size_t from, std::size_t n) -> std::optional<unsigned> {
    unsigned v = 0;
    for (std::size_t i = from; i < from + n; ++i) {
      if (t[i] < '0' || t[i] > '9') return std::nullopt;
      v = v * 10 + static_cast<unsigned>(t[i] - '0');
    }
    return v;
  };
  auto y = digits(0, 4), m = digits(5, 2), d = digits(8, 2);
  if (!y || !m || !d) return std::nullopt;
  // Only digits and dashes have been checked so far; "2024-13-40" reaches make_date as 2024, 13
  // and 40.
  return make_date(*y, *m, *d);
}

std::string format_iso_date(Date date) { return format_date_text(date); }

// ---- plan-time constants ----------------------------------------------------

Result<Value> evaluate_constant_expression(const Expression& e, const ParamMap& params) {
  using X = Expression;
  // Handles fewer expressions than is_plan_time_constant accepts: abs(1) is constant there but
  // ends in the error at the bottom here. fold_properties takes an error to mean that the test
  // stays as written, so a kind not handled here costs a rewrite and not a wrong value.
  switch (e.kind()) {
    case ExprKind::Literal: return e.as<X::Literal>()->value;
    case ExprKind::Parameter: {
      const auto& name = e.as<X::Parameter>()->name;
      // Noted before the lookup, so a parameter that turns out to be missing counts as read too.
      note_parameter_value_read();
      auto it = params.find(name);
      if (it == params.end()) return GraphError::execution(fmt::format("Missing parameter: ${}", name));
      return it->second;
    }
    case ExprKind::ListLiteral: {
      ValueList out;
      for (const Expression& item : e.as<X::ListLiteral>()->items)
        out.push_back(TESSEL_TRY(evaluate_constant_expression(item, params)));
      return Value(std::move(out));
    }
    case ExprKind::MapLiteral: {
      auto map = std::make_shared<PropMap>();
      for (const auto& [key, value] : e.as<X::MapLiteral>()->entries) {
        Value v = TESSEL_TRY(evaluate_constant_expression(value, params));
        // Keeps the entries sorted by key while they are inserted, and lets a repeated key
        // overwrite the earlier value: {b: 1, a: 2, b: 3} ends as a: 2, b: 3.
        auto pos = std::lower_bound(map->entries.begin(), map->entries.end(), key,
                                    [](const auto& entry, const std::string& k) { return entry.first < k; });
        if (pos != map->entries.end() && pos->first == key)
          pos->second = std::move(v);
        else
          map->entries.emplace(pos, key, std::move(v));
      }
      return Value(std::move(map));
    }
    case ExprKind::Negate: {
      Value v = TESSEL_TRY(evaluate_constant_expression(*e.as<X::Negate>()->operand, params));
      // The smallest int64 has no positive counterpart, and negating it would be signed overflow,
      // so it is kept out of this branch.
      if (const auto* i = v.as_int(); i && *i != std::numeric_limits<std::int64_t>::min()) return Value(-*i);
      if (const auto* f = v.as_float()) return Value(-*f);
      break;
    }
    case ExprKind::FunctionCall: {
      const auto& f = *e.as<X::FunctionCall>();
      if (f.name == "date" && f.args.size() == 1) {
        Value v = TESSEL_TRY(evaluate_constant_expression(f.args[0], params));
        // Only a string that parse_iso_date accepts gets an answer; any other argument value ends
        // in the error at the bottom.
        if (const auto* s = v.as_string())
          if (auto d = parse_iso_date(*s)) return Value(*d);
      }
      break;
    }
    default: break;
  }
  return GraphError::execution("expression is not evaluated before execution");
}

namespace {

// True for calls whose value can differ between two runs, which folding would freeze into the
// plan. date('2024-01-05') gives false, while date(), date.realtime() and date($d) give true; a
// parameter counts because its value may turn out to be a map. The comparison is case-sensitive
// against lower-case names.
bool is_clock_or_chance_call(const Expression::FunctionCall& f) {
  static constexpr std::string_view kAlways[] = {"rand", "randomuuid", "timestamp", "now"};
  for (std::string_view n : kAlways)
    if (f.name == n) return true;
  std::string_view name = f.name;
  for (std::string_view suffix : {".realtime", ".statement", ".transaction"})
    if (name.ends_with(suffix)) return true;
  static constexpr std::string_view kTemporal[] = {"date", "datetime", "localdatetime", "time", "localtime"};
  for (std::string_view n : kTemporal) {
    if (f.name != n) continue;
    // Without an argument, or with a map that may name only a zone, the
    // value is read from the clock.
    return f.args.empty() || f.args[0].kind() == ExprKind::MapLiteral || f.args[0].kind() == ExprKind::Parameter;
  }
  return false;
}

bool aggregate_call(std::string_view name) { return is_aggregate_function_name(name); }

// Declared ahead because expressions and predicates nest in each other: children_constant calls
// this one, which leads back to children_constant through is_plan_time_constant.
bool predicate_is_constant(const Predicate& p);

bool children_constant(const Expression& e) {
  bool ok = true;
  // A pattern among the children needs the graph to answer, so it makes the whole expression
  // non-constant. Once `ok` is false, further children are no longer descended into.
  for_each_child(
      e, [&](const Expression& c) { ok = ok && is_plan_time_constant(c); },
      [&](const Predicate& c) { ok = ok && predicate_is_constant(c); }, [&](const Pattern&) { ok = false; });
  return ok;
}

bool predicate_is_constant(const Predicate& p) {
  // These two ask about the graph or its elements, so they are refused by kind, whatever their
  // children are.
  if (p.kind() == PredKind::Exists || p.kind() == PredKind::LabelCheck) return false;
  bool ok = true;
  for_each_child(
      p, [&](const Expression& c) { ok = ok && is_plan_time_constant(c); },
      [&](const Predicate& c) { ok = ok && predicate_is_constant(c); }, [&](const Pattern&) { ok = false; });
  return ok;
}

}  // namespace

// The kinds listed first read a row or the graph, or bind variables of their own, and are refused
// without a look at their children. Everything else is as constant as its children: [1, $p] passes
// and [1, n.x] does not. A parameter therefore counts as constant, which ties any value folded
// from it to the parameters of this planning run.
bool is_plan_time_constant(const Expression& e) {
  switch (e.kind()) {
    case ExprKind::PropertyAccess:
    case ExprKind::Variable:
    case ExprKind::Star:
    case ExprKind::ListComprehension:
    case ExprKind::MapProjection:
    case ExprKind::QuantifiedList:
    case ExprKind::Reduce:
    case ExprKind::WindowFunction:
    case ExprKind::CountSubquery:
    case ExprKind::PatternComprehension: return false;
    case ExprKind::FunctionCall: {
      const auto& f = *e.as<Expression::FunctionCall>();
      if (is_clock_or_chance_call(f) || aggregate_call(f.name)) return false;
      return children_constant(e);
    }
    default: return children_constant(e);
  }
}

namespace {

// Turns a test such as {d: date('2024-01-05')} into an equality with the finished value, so that
// later passes meet a plain constant. Tests of another form are left alone. When evaluation fails,
// for a missing parameter for instance, the expression stays in place and no error is raised here.
void fold_properties(std::optional<PropertyMap>& props, const ParamMap& params, const ConstantEvaluator& evaluate) {
  if (!props) return;
  for (auto& [name, test] : *props) {
    auto* expr = test.as<PropertyPredicate::EqualsExpr>();
    if (!expr || !is_plan_time_constant(*expr->expr)) continue;
    // Noted here as well because `evaluate` may be a function supplied through PlanServices. It is
    // noted for every expression that is not a bare literal, even when no parameter occurs in it.
    if (expr->expr->kind() != ExprKind::Literal) note_parameter_value_read();
    auto value = evaluate(*expr->expr, params);
    if (value.ok()) test = PropertyPredicate::Equals{std::move(value).value()};
  }
}

void fold_match(MatchClause& m, const ParamMap& params, const ConstantEvaluator& evaluate) {
  for (Pattern& p : m.patterns)
    for (PatternElement& el : p.elements) {
      if (NodePattern* n = el.node())
        fold_properties(n->properties, params, evaluate);
      else
        fold_properties(el.edge()->properties, params, evaluate);
    }
}

}  // namespace

// Enters CALL bodies but not UNION arms. The arms are folded when pass_optimize_nested_queries
// hands each of them to run_optimizer_passes.
void fold_inline_property_expressions(std::vector<Clause>& clauses, const ParamMap& params,
                                      const ConstantEvaluator& evaluate) {
  for (Clause& c : clauses) {
    if (auto* m = c.as<Clause::Match>())
      fold_match(m->clause, params, evaluate);
    else if (auto* m = c.as<Clause::OptionalMatch>())
      fold_match(m->clause, params, evaluate);
    else if (auto* s = c.as<Clause::CallSubquery>())
      fold_inline_property_expressions(s->body->clauses, params, evaluate);
  }
}

// ---- valid time ---------------------------------------------------------------

namespace {

// Metadata procedures, the graph algorithms and the embedding queries honour
// a statement's valid-time context; every other procedure enumerates graph
// elements for all time.
bool procedure_is_valid_time_aware(std::string_view written) {
  const std::string name = normalize_procedure_name(written);
  return is_metadata_procedure(name) || is_algorithm_procedure(name) || is_embedding_query_procedure(name);
}

}  // namespace

// Returns why the default context is not applied, or nothing when it can be. The reasons are
// ranked: a write ends the search at once, and a query with both a valid-time call and an unaware
// procedure reports "valid_at".
std::optional<std::string> valid_time_default_skip_reason(const CypherQuery& query, const PlannerGraphView& graph) {
  if (query_writes(query)) return std::string("write");
  bool valid_at = false, procedure = false;
  DeepVisitor v;
  v.on_expression = [&](const Expression& e) {
    if (const auto* f = e.as<Expression::FunctionCall>()) mark_valid_time_call(valid_at, f->name);
  };
  v.on_clause = [&](const Clause& c) {
    if (const auto* call = c.as<Clause::Call>(); call && !procedure_is_valid_time_aware(call->clause.procedure_name))
      procedure = true;
  };
  v.clauses(query.clauses);
  if (valid_at) return std::string("valid_at");
  if (procedure) return std::string("procedure");
  return std::nullopt;
}

namespace {

// What a statement's clauses reach under a valid-time context: the labels
// and relationship types its patterns name (with the whole-graph flags), the
// first function that counts or walks a node's relationships outside the
// pattern matcher, and the first procedure that is not valid-time aware.
struct ContextScan {
  GuardScope scope;
  std::optional<std::string> forbidden_function;
  std::optional<std::string> forbidden_procedure;
};

bool counts_relationships_outside_matcher(std::string_view name) {
  return iequals_ascii(name, "degree") || iequals_ascii(name, "indegree") || iequals_ascii(name, "outdegree") ||
         iequals_ascii(name, "shortest_path_length");
}

void scan_pattern(const Pattern& p, GuardScope& scope) {
  for (const PatternElement& el : p.elements) {
    if (const NodePattern* n = el.node()) {
      // A label held in a parameter is not known from the pattern, and a node without a label can
      // match any node, so both widen the scope to all labels. Labels the same node does name are
      // then skipped, since the flag covers them.
      if (!n->label_params.empty() || (!n->node_type && !n->alt_labels && n->extra_labels.empty())) {
        scope.all_labels = true;
        continue;
      }
      if (n->node_type) scope.add_label(*n->node_type);
      for (const std::string& l : n->extra_labels) scope.add_label(l);
      if (n->alt_labels)
        for (const std::string& l : *n->alt_labels) scope.add_label(l);
      continue;
    }
    const EdgePattern& e = *el.edge();
    // The nodes inside a variable-length path carry any label.
    if (e.var_length) scope.all_labels = true;
    // The same rule for relationship types. With the flag set just above, [:R*1..3] adds R and
    // reaches all labels, while [*1..3] reaches all labels and all types.
    if (!e.type_params.empty() || (!e.connection_type && !e.connection_types)) {
      scope.all_relationship_types = true;
      continue;
    }
    if (e.connection_type) scope.add_relationship_type(*e.connection_type);
    if (e.connection_types)
      for (const std::string& t : *e.connection_types) scope.add_relationship_type(t);
  }
}

// The query's own clauses, its nested queries (UNION arms, CALL { } bodies)
// left to their own scans.
ContextScan scan_query_for_context(const CypherQuery& query, const Expression* instant) {
  ContextScan scan;
  DeepVisitor v;
  v.on_pattern = [&](const Pattern& p) { scan_pattern(p, scan.scope); };
  v.on_expression = [&](const Expression& e) {
    if (const auto* f = e.as<Expression::FunctionCall>();
        f && !scan.forbidden_function && counts_relationships_outside_matcher(f->name))
      scan.forbidden_function = f->name;
  };
  v.on_clause = [&](const Clause& c) {
    const auto* call = c.as<Clause::Call>();
    if (call == nullptr) return;
    const std::string name = normalize_procedure_name(call->clause.procedure_name);
    if (is_metadata_procedure(name)) return;
    if (is_algorithm_procedure(name) || is_embedding_query_procedure(name)) {
      // What these procedures read is not named by any pattern, so no label or type can be left
      // out of the scope.
      scan.scope.all_labels = true;
      scan.scope.all_relationship_types = true;
      return;
    }
    if (!scan.forbidden_procedure) scan.forbidden_procedure = call->clause.procedure_name;
  };
  // The instant is an expression of the statement too, so a forbidden function inside it is
  // refused just as in a clause. Nested queries are scanned with a null instant.
  if (instant) v.expression(*instant);
  for (const Clause& c : query.clauses) {
    if (c.as<Clause::Union>() || c.as<Clause::CallSubquery>()) continue;
    v.clause(c);
  }
  return scan;
}

// Gives the query and each nested query the guard of the declarations it
// reaches; the first refusal wins.
std::optional<std::string> install_context_guards(CypherQuery& query, const Expression* instant,
                                                  const PlannerGraphView& graph, bool default_origin) {
  const ContextScan scan = scan_query_for_context(query, instant);
  if (scan.forbidden_function) {
    // Under a default context the user wrote no FOR VALID_TIME, so this text names the default and
    // how to opt out of it.
    if (default_origin)
      return fmt::format(
          "{}() counts or walks a node's relationships outside the pattern matcher, so it cannot run under the "
          "default valid-time context (valid today); count relationships with COUNT {{ (n)--() }}, which respects "
          "the context, or prefix the statement with FOR VALID_TIME ALL to count every version",
          *scan.forbidden_function);
    return fmt::format(
        "{}() counts or walks a node's relationships outside the pattern matcher, so it is not available under a "
        "valid-time context; count relationships with COUNT {{ (n)--() }}, or bind MATCH p = shortestPath(...) and "
        "read length(p)",
        *scan.forbidden_function);
  }
  if (scan.forbidden_procedure)
    return fmt::format(
        "procedure {} enumerates graph elements and is not valid-time aware, so it cannot run under FOR "
        "VALID_TIME AS OF; metadata procedures such as db.labels and db.temporal.declarations can, and so can the "
        "graph algorithms (pagerank, louvain, connected_components, \u2026) and the embedding queries",
        *scan.forbidden_procedure);
  // Drops whatever guard the query already carries, so one that reaches no declaration ends up
  // without any.
  query.guard.reset();
  if (const temporal::ValidityRegistry* declarations = graph.validity_declarations()) {
    auto guard = build_guard_template(
        *declarations, scan.scope, graph.uses_secondary_labels(),
        [&graph](const std::string& label) { return graph.label_is_secondary(label); },
        default_origin ? temporal::kDefaultContext : temporal::kAsOfContext);
    if (!guard.ok()) return std::move(guard).message();
    // An empty guard is not attached: run_optimizer_passes restricts the passes as soon as
    // `query.guard` is set, whatever it holds.
    if (!guard->empty()) query.guard = std::make_shared<const GuardTemplate>(std::move(guard).value());
  }
  // Guards are attached on the way down, so a refusal in a later arm leaves those of earlier
  // queries in place; check_valid_time_context calls strip_query_guards for that case.
  for (Clause& c : query.clauses) {
    std::optional<std::string> refusal;
    if (auto* u = c.as<Clause::Union>())
      refusal = install_context_guards(*u->clause.query, nullptr, graph, default_origin);
    else if (auto* s = c.as<Clause::CallSubquery>())
      refusal = install_context_guards(*s->body, nullptr, graph, default_origin);
    if (refusal) return refusal;
  }
  return std::nullopt;
}

// Needs `query.context` to be set. The axis is checked even for a context without an instant, but
// such a context, be it for all times or a skipped default, then passes at once: it needs no
// declarations, may write and gets no guards. Guards are installed only after every other test has
// passed.
std::optional<std::string> context_refusal(CypherQuery& query, const PlannerGraphView& graph) {
  const StatementContext& ctx = *query.context;
  if (!iequals_ascii(ctx.axis, "VALID_TIME"))
    return fmt::format("axis {} is not supported on this graph; the supported axis is {}", ctx.axis, "VALID_TIME");
  if (!ctx.instant) return std::nullopt;
  if (!graph.declares_validity()) return std::string(kValidityUndeclaredRefusal);
  if (query_writes(query))
    return std::string("a statement under FOR VALID_TIME AS OF cannot write; run the write without the context");
  const bool default_origin = std::holds_alternative<ContextOrigin::Default>(ctx.origin.data);
  return install_context_guards(query, &*ctx.instant, graph, default_origin);
}

}  // namespace

// Leaves the context in one of two states. Refused, it holds the message, no merged guard, and the
// guards are stripped; accepted, it holds no message and, when there is an instant, a merged
// guard. Clearing the other state's fields each time keeps a query that is optimized again from
// showing an old result.
void check_valid_time_context(CypherQuery& query, const PlannerGraphView& graph) {
  if (!query.context) return;
  std::optional<std::string> refusal = context_refusal(query, graph);
  StatementContext& ctx = *query.context;
  if (refusal) {
    strip_query_guards(query);
    ctx.refusal = std::move(refusal);
    ctx.merged.reset();
    return;
  }
  ctx.refusal.reset();
  // Built last, from the query whose guards context_refusal has just installed; without an instant
  // there are none to merge.
  ctx.merged = ctx.instant ? build_merged_guard(query) : nullptr;
}

// ---- the runner ----------------------------------------------------------------

namespace {

void collect_pattern_variables(const Pattern& p, std::set<std::string>& out) {
  for (const PatternElement& el : p.elements) {
    const auto& v = el.is_node() ? el.node()->variable : el.edge()->variable;
    if (v) out.insert(*v);
  }
}

// Variables a clause brings into scope, for the imports of CALL (*) { }.
void clause_bound_variables(const Clause& c, std::set<std::string>& out) {
  auto items = [&](const std::vector<ReturnItem>& list) {
    // An item without an alias brings in a name only when it is a bare variable: WITH a, b.x AS c
    // adds a and c, and RETURN n.x adds nothing.
    for (const ReturnItem& i : list) {
      if (i.alias)
        out.insert(*i.alias);
      else if (const auto* v = i.expression.as<Expression::Variable>())
        out.insert(v->name);
    }
  };
  auto match = [&](const MatchClause& m) {
    for (const Pattern& p : m.patterns) collect_pattern_variables(p, out);
    for (const PathAssignment& a : m.path_assignments) out.insert(a.variable);
  };
  auto create = [&](const CreatePattern& p) {
    for (const CreateElement& el : p.elements) {
      const auto& v = el.is_node() ? el.node()->variable : el.edge()->variable;
      if (v) out.insert(*v);
    }
  };
  if (const auto* m = c.as<Clause::Match>())
    match(m->clause);
  else if (const auto* m = c.as<Clause::OptionalMatch>())
    match(m->clause);
  else if (const auto* r = c.as<Clause::Return>())
    items(r->clause.items);
  else if (const auto* w = c.as<Clause::With>())
    items(w->clause.items);
  else if (const auto* u = c.as<Clause::Unwind>())
    out.insert(u->clause.alias);
  else if (const auto* l = c.as<Clause::LoadCsv>())
    out.insert(l->clause.variable);
  else if (const auto* cr = c.as<Clause::Create>()) {
    for (const CreatePattern& p : cr->clause.patterns) create(p);
  } else if (const auto* m = c.as<Clause::Merge>())
    create(m->clause.pattern);
  else if (const auto* call = c.as<Clause::Call>()) {
    for (const YieldItem& y : call->clause.yield_items) out.insert(y.alias ? *y.alias : y.name);
  } else if (const auto* s = c.as<Clause::CallSubquery>()) {
    // Only what the body returns leaves it; variables bound inside stay there. RETURN clauses
    // within UNION arms are not looked at, as Cypher requires the arms to return the same column
    // names.
    for (const Clause& inner : s->body->clauses)
      if (const auto* r = inner.as<Clause::Return>()) items(r->clause.items);
  }
}

// Optimizes nested queries before the other passes see this one. A UNION arm starts afresh, so it
// gets this query's outer variables and not those bound by the clauses before it. A CALL body gets
// only what its import form lets through.
void pass_optimize_nested_queries(CypherQuery& query, const PassContext& ctx) {
  std::set<std::string> enclosing = ctx.outer_variables;
  for (Clause& c : query.clauses) {
    if (auto* u = c.as<Clause::Union>()) {
      run_optimizer_passes(*u->clause.query, *ctx.graph, *ctx.params, *ctx.disabled, ctx.outer_variables, &ctx,
                           *ctx.services);
    } else if (auto* s = c.as<Clause::CallSubquery>()) {
      // Stays empty for any other import form, so the body is then planned as seeing no outer
      // variable.
      std::set<std::string> imports;
      if (const auto* l = std::get_if<ImportScope::Legacy>(&s->import.data))
        imports.insert(l->names.begin(), l->names.end());
      else if (const auto* n = std::get_if<ImportScope::Named>(&s->import.data))
        imports.insert(n->names.begin(), n->names.end());
      else if (std::holds_alternative<ImportScope::All>(s->import.data))
        imports = enclosing;
      // A legacy body whose arms each open with their importing WITH keeps
      // every pass-through WITH of its arms.
      const bool legacy_union = std::holds_alternative<ImportScope::Legacy>(s->import.data) &&
                                std::any_of(s->body->clauses.begin(), s->body->clauses.end(),
                                            [](const Clause& inner) { return inner.as<Clause::Union>() != nullptr; });
      if (legacy_union) {
        // A copy, because the caller's set also applies to the remaining clauses. The added name
        // reaches the arms inside the body, since each nested run is handed its parent's set.
        std::set<std::string> disabled = *ctx.disabled;
        disabled.insert("fold_pass_through_with");
        run_optimizer_passes(*s->body, *ctx.graph, *ctx.params, disabled, imports, &ctx, *ctx.services);
      } else {
        run_optimizer_passes(*s->body, *ctx.graph, *ctx.params, *ctx.disabled, imports, &ctx, *ctx.services);
      }
    }
    // Comes after the clause is handled, so a CALL (*) body imports what was bound before it and
    // not its own results.
    clause_bound_variables(c, enclosing);
  }
}

// Runs from top to bottom. push_where_into_match stands on both sides of fold_or_to_in, so its
// second run works on the predicates that pass leaves behind; the suffixes let each run be
// disabled and tagged on its own. The number of entries must match the array size here and in
// optimizer_passes: with one entry too few, the array would end in a value-initialised pass that
// the runner still tries to call.
constexpr std::array<OptimizerPass, 39> kPasses = {{
    {"optimize_nested_queries", pass_optimize_nested_queries},
    {"lower_fixed_var_length_hops", lower_fixed_var_length_hops},
    {"rewrite_count_bound_var_to_star", rewrite_count_bound_var_to_star},
    {"hoist_with_where", hoist_with_where},
    {"push_where_into_match.1", push_where_into_match},
    {"fold_or_to_in", fold_or_to_in},
    {"push_where_into_match.2", push_where_into_match},
    {"anchor_element_id", anchor_element_id},
    {"extract_pushable_rel_predicates", extract_pushable_rel_predicates},
    {"fold_pass_through_with", fold_pass_through_with},
    {"fold_aliasing_with", fold_aliasing_with},
    {"hoist_terminal_return_over_with_top_k", hoist_terminal_return_over_with_top_k},
    {"narrow_unwind_source", narrow_unwind_source},
    {"fuse_unwind_valid_at", fuse_unwind_valid_at},
    {"desugar_multi_match_return_aggregate", desugar_multi_match_return_aggregate},
    {"fuse_spatial_join", fuse_spatial_join},
    {"reorder_match_clauses", reorder_match_clauses},
    {"reorder_cyclic_pattern_edges", reorder_cyclic_pattern_edges},
    {"optimize_pattern_start_node", optimize_pattern_start_node},
    {"reorder_match_patterns", reorder_match_patterns},
    {"push_limit_into_match", push_limit_into_match},
    {"push_limit_into_aggregate", push_limit_into_aggregate},
    {"push_distinct_into_match", push_distinct_into_match},
    {"fuse_anchored_edge_count", fuse_anchored_edge_count},
    {"fuse_count_short_circuits", fuse_count_short_circuits},
    {"fuse_optional_match_aggregate", fuse_optional_match_aggregate},
    {"fuse_chain_path_count", fuse_chain_path_count},
    {"fuse_match_return_aggregate", fuse_match_return_aggregate},
    {"fuse_match_with_aggregate", fuse_match_with_aggregate},
    {"fuse_match_with_aggregate_top_k", fuse_match_with_aggregate_top_k},
    {"fuse_node_scan_aggregate", fuse_node_scan_aggregate},
    {"fuse_node_scan_top_k", fuse_node_scan_top_k},
    {"fuse_vector_score_order_limit", fuse_vector_score_order_limit},
    {"fuse_text_bm25_order_limit", fuse_text_bm25_order_limit},
    {"fuse_order_by_top_k", fuse_order_by_top_k},
    {"reorder_predicates_by_cost", reorder_predicates_by_cost},
    {"mark_fast_var_length_paths", mark_fast_var_length_paths},
    {"mark_disjoint_fixed_trails", mark_disjoint_fixed_trails},
    {"mark_skip_target_type_check", mark_skip_target_type_check},
}};

// Dates and timestamps pass unchanged, and a string counts only as a plain ISO date: '2024-01-05'
// becomes a Date, '2024-01-05T10:00' gives nothing.
std::optional<Value> value_as_instant(const Value& v) {
  if (v.tag() == ValueTag::Date || v.tag() == ValueTag::Timestamp) return v;
  if (const auto* s = v.as_string())
    if (auto d = parse_iso_date(*s)) return Value(*d);
  return std::nullopt;
}

// A parent's instant takes precedence, so nested queries are planned for the same moment as the
// statement around them. Otherwise the instant must be readable from the query text alone: a
// literal, or date or datetime of one literal. date('2024-01-05') qualifies; date() and date($d)
// do not, since their values are not fixed by the text.
std::optional<Value> plan_time_instant(const CypherQuery& query, const PassContext* parent,
                                       const ConstantEvaluator& evaluate) {
  if (parent && parent->plan_instant) return parent->plan_instant;
  if (!query.context || query.context->refusal || !query.context->instant) return std::nullopt;
  const Expression& instant = *query.context->instant;
  bool eligible = instant.kind() == ExprKind::Literal;
  if (const auto* f = instant.as<Expression::FunctionCall>())
    eligible = (iequals_ascii(f->name, "date") || iequals_ascii(f->name, "datetime")) && f->args.size() == 1 &&
               f->args[0].kind() == ExprKind::Literal;
  if (!eligible) return std::nullopt;
  // No parameters are needed, because the eligible forms contain none. The built-in evaluator has
  // no case for datetime, so that form gives an instant only with an evaluator from PlanServices
  // that handles it.
  auto value = evaluate(instant, ParamMap{});
  if (!value.ok()) return std::nullopt;
  return value_as_instant(*value);
}

}  // namespace

const std::array<OptimizerPass, 39>& optimizer_passes() { return kPasses; }

void run_optimizer_passes(CypherQuery& query, const PlannerGraphView& graph, const ParamMap& params,
                          const std::set<std::string>& disabled, const std::set<std::string>& outer_variables,
                          const PassContext* parent, const PlanServices& services) {
  const ConstantEvaluator evaluate =
      services.evaluate ? services.evaluate : ConstantEvaluator(evaluate_constant_expression);
  // The query may have been optimized before, and its old tags would otherwise be listed again.
  query.optimizer_tags.clear();
  // Both tests are needed: a nested query may have no context of its own and yet carry a guard
  // that the outer run's install_context_guards put there. The check comes before this query's own
  // guards are installed on the next line.
  if ((!query.context || !query.context->instant) && !query.guard)
    fold_inline_property_expressions(query.clauses, params, evaluate);
  if (query.context) check_valid_time_context(query, graph);

  PassContext ctx;
  // Has to follow the context check, since a refused context gives no instant.
  ctx.plan_instant = plan_time_instant(query, parent, evaluate);
  // These pointers borrow the caller's objects for the length of this run, so a PassContext must
  // not outlive it.
  ctx.graph = &graph;
  ctx.params = &params;
  ctx.disabled = &disabled;
  ctx.outer_variables = outer_variables;
  // Guard endpoints are resolved once a guard is attached; an unguarded query
  // has none.
  ctx.guarded = query.guard != nullptr;
  ctx.services = &services;

  for (const OptimizerPass& pass : kPasses) {
    if (!disabled.empty() && disabled.contains(std::string(pass.name))) continue;
    // Skipped passes leave no tag, so under a guard EXPLAIN lists fewer of them.
    if (ctx.guarded && !is_guard_exact_pass(pass.name)) continue;
    if (!query.explain) {
      pass.run(query, ctx);
      continue;
    }
    // For EXPLAIN a pass is tagged when the printed clauses differ before and after it. Printing
    // them twice per pass is costly, hence the short path above for ordinary runs. A change that
    // debug_string does not print leaves no tag.
    const std::string before = debug_string(query.clauses);
    pass.run(query, ctx);
    if (debug_string(query.clauses) != before) query.optimizer_tags.emplace_back(pass.name);
  }
}

void optimize_query(CypherQuery& query, const PlannerGraphView& graph, const ParamMap& params,
                    const std::set<std::string>& disabled, const PlanServices& services) {
  // A context the user wrote is never replaced. Otherwise a graph that declares validity always
  // gets one here, even when nothing will be filtered, so that the query records whether the
  // default applied or why it was skipped.
  if (!query.context && !query.suppress_default && graph.declares_validity()) {
    StatementContext ctx;
    ctx.axis = "VALID_TIME";
    const ValidTimeDefault def = graph.valid_time_default();
    // A default of all times sets no instant, so context_refusal installs no guards and no skip
    // reason has to be worked out.
    if (def.kind == ValidTimeDefault::Kind::All) {
      ctx.origin.data = ContextOrigin::Default{};
    } else if (auto reason = valid_time_default_skip_reason(query, graph)) {
      ctx.origin.data = ContextOrigin::Skipped{std::move(*reason)};
    } else {
      ctx.origin.data = ContextOrigin::Default{};
      std::vector<Expression> args;
      // The default is written as the call a user could have typed. A fixed day becomes
      // date('2024-01-05'), which plan_time_instant can settle; any other kind becomes date()
      // without arguments, which it leaves for execution.
      if (def.kind == ValidTimeDefault::Kind::Fixed)
        args.push_back(Expression::Literal{Value(format_iso_date(def.date))});
      ctx.instant = Expression(Expression::FunctionCall{"date", std::move(args), false});
    }
    query.context = std::move(ctx);
  }
  // The outermost run has no outer variables and no parent; nested runs start from
  // pass_optimize_nested_queries and so never get a default context of their own.
  run_optimizer_passes(query, graph, params, disabled, {}, nullptr, services);
}

}  // namespace tessel::cypher
