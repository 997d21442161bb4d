#include "graph/languages/cypher/planner/clause_passes.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <set>

#include "datatypes/text_util.h"
#include "graph/languages/cypher/parser/display_text.h"
#include "graph/languages/cypher/planner/index_selection.h"
#include "graph/languages/cypher/planner/query_inspection.h"
#include "graph/languages/cypher/planner/retrieval_fusion.h"
#include "graph/languages/cypher/planner/tree_walks.h"
#include "graph/languages/cypher/planner/variable_collectors.h"
#include "graph/languages/cypher/planner/with_boundary.h"

namespace tessel::cypher {
namespace {

using C = Clause;
using E = Expression;
using exec::NameSet;

// An Int64 literal at least `least`.
std::optional<std::uint64_t> literal_count(const Expression& e, std::int64_t least) {
  const auto* lit = e.as<E::Literal>();
  if (!lit) return std::nullopt;
  const std::int64_t* n = lit->value.as_int();
  if (!n || *n < least) return std::nullopt;
  return static_cast<std::uint64_t>(*n);
}

bool any_aggregate(const std::vector<ReturnItem>& items) {
  for (const ReturnItem& item : items)
    if (contains_aggregate(item.expression)) return true;
  return false;
}

bool any_window(const std::vector<ReturnItem>& items) {
  for (const ReturnItem& item : items)
    if (item.expression.kind() == ExprKind::WindowFunction) return true;
  return false;
}

bool any_star(const std::vector<ReturnItem>& items) {
  for (const ReturnItem& item : items)
    if (item.expression.kind() == ExprKind::Star) return true;
  return false;
}

// RETURN * or WITH * after position `from`: such a clause reads every name in
// scope, so dropping or keeping one is visible.
bool star_projection_after(const std::vector<Clause>& clauses, std::size_t from) {
  for (std::size_t j = from; j < clauses.size(); ++j) {
    if (const auto* r = clauses[j].as<C::Return>(); r && any_star(r->clause.items)) return true;
    if (const auto* w = clauses[j].as<C::With>(); w && any_star(w->clause.items)) return true;
  }
  return false;
}

bool last_is_procedure_call(const CypherQuery& q) { return !q.clauses.empty() && q.clauses.back().as<C::Call>(); }

// Whether a RETURN or WITH follows the clause at `at`: one that names the
// statement's columns. Without one, a statement ending in a reading clause
// answers the columns of its last WITH, or every name its rows bind.
bool projected_after(const std::vector<Clause>& clauses, std::size_t at) {
  return std::any_of(clauses.begin() + static_cast<std::ptrdiff_t>(at) + 1, clauses.end(),
                     [](const Clause& c) { return c.as<C::Return>() || c.as<C::With>(); });
}

const std::string* item_variable(const ReturnItem& item) {
  if (const auto* v = item.expression.as<E::Variable>()) return &v->name;
  return nullptr;
}

// The variable an item reads when it is a variable or a property of one.
const std::string* item_subject(const Expression& e) {
  if (const auto* v = e.as<E::Variable>()) return &v->name;
  if (const auto* p = e.as<E::PropertyAccess>()) return &p->variable;
  return nullptr;
}

bool pattern_binds_node(const Pattern& p, const std::string& var) {
  for (const PatternElement& el : p.elements)
    if (const NodePattern* n = el.node(); n && n->variable == var) return true;
  return false;
}

}  // namespace

// `uses_outside_count`: whether the expression reads one of the names, not
// looking into count(...) and only through the plain arithmetic kinds.
bool uses_outside_count(const Expression& e, const std::set<std::string>& names) {
  if (const auto* v = e.as<E::Variable>()) return names.contains(v->name);
  if (const auto* p = e.as<E::PropertyAccess>()) return names.contains(p->variable);
  if (const auto* f = e.as<E::FunctionCall>()) {
    if (f->name == "count") return false;
    for (const Expression& a : f->args)
      if (uses_outside_count(a, names)) return true;
    return false;
  }
  if (const auto* n = e.as<E::Negate>()) return uses_outside_count(*n->operand, names);
  bool found = false;
  auto binary = [&](const auto* b) {
    if (b) found = uses_outside_count(*b->left, names) || uses_outside_count(*b->right, names);
    return b != nullptr;
  };
  binary(e.as<E::Add>()) || binary(e.as<E::Subtract>()) || binary(e.as<E::Multiply>()) || binary(e.as<E::Divide>()) ||
      binary(e.as<E::Modulo>()) || binary(e.as<E::Concat>());
  return found;
}

std::string order_key_text(const Expression& e) {
  if (const auto* v = e.as<E::Variable>()) return v->name;
  return format_expression(e);
}

// ---- hop lowering -----------------------------------------------------------

void lower_fixed_var_length_hops(CypherQuery& query, const PassContext&) {
  for (Clause& c : query.clauses) {
    MatchClause* m = match_of(c);
    if (!m || !m->path_assignments.empty()) continue;
    for (Pattern& p : m->patterns) {
      auto qualifies = [](const PatternElement& el) {
        const EdgePattern* e = el.edge();
        return e && e->var_length && e->var_length->first == e->var_length->second &&
               (e->var_length->first == 1 || e->var_length->first == 2) && !e->variable && !e->edge_filter &&
               e->type_params.empty();
      };
      std::uint64_t hops = 0;
      bool any = false;
      for (const PatternElement& el : p.elements) {
        if (!el.is_edge()) continue;
        if (qualifies(el)) {
          any = true;
          hops += el.edge()->var_length->first;
        } else {
          hops += 1;
        }
      }
      if (!any || hops >= 3) continue;
      std::vector<PatternElement> out;
      for (PatternElement& el : p.elements) {
        if (!qualifies(el)) {
          out.push_back(std::move(el));
          continue;
        }
        EdgePattern hop = *el.edge();
        const std::uint64_t k = hop.var_length->first;
        hop.var_length.reset();
        hop.needs_path_info = true;
        hop.skip_target_type_check = false;
        for (std::uint64_t i = 0; i < k; ++i) {
          if (i > 0) out.emplace_back(NodePattern{});
          out.emplace_back(hop);
        }
      }
      p.elements = std::move(out);
    }
  }
}

// ---- count(x) to count(*) ---------------------------------------------------

void rewrite_count_bound_var_to_star(CypherQuery& query, const PassContext&) {
  std::set<std::string> matched, optional;
  // Names that a clause other than a MATCH gives a value of its own: such a
  // name may be null where count(*) would still count the row.
  std::set<std::string> rebound;
  for (const Clause& c : query.clauses) {
    if (const auto* m = c.as<C::Match>()) {
      for (const Pattern& p : m->clause.patterns)
        for (const PatternElement& el : p.elements)
          if (const auto& v = el.is_node() ? el.node()->variable : el.edge()->variable) matched.insert(*v);
    } else if (const auto* m = c.as<C::OptionalMatch>()) {
      for (const Pattern& p : m->clause.patterns)
        for (const PatternElement& el : p.elements)
          if (const auto& v = el.is_node() ? el.node()->variable : el.edge()->variable) optional.insert(*v);
    } else if (const auto* w = c.as<C::With>()) {
      for (const ReturnItem& item : w->clause.items) {
        const std::string* v = item_variable(item);
        if (item.alias && !(v && *v == *item.alias)) rebound.insert(*item.alias);
      }
    } else if (!c.as<C::Return>()) {
      NameSet defined;
      exec::collect_clause_defined_variables(c, defined);
      rebound.insert(defined.begin(), defined.end());
    }
  }
  for (Clause& c : query.clauses) {
    auto* r = c.as<C::Return>();
    if (!r || r->clause.distinct || r->clause.having || r->clause.items.size() != 1) continue;
    ReturnItem& item = r->clause.items[0];
    auto* f = std::get_if<E::FunctionCall>(&item.expression.data);
    if (!f || !iequals_ascii(f->name, "count") || f->distinct || f->args.size() != 1) continue;
    const auto* x = f->args[0].as<E::Variable>();
    if (!x || !matched.contains(x->name) || optional.contains(x->name) || rebound.contains(x->name)) continue;
    // The column keeps the name it had: the text as written, else count(x).
    if (!item.alias) item.alias = item.display ? *item.display : fmt::format("count({})", x->name);
    f->args[0] = Expression(E::Star{});
  }
}

// ---- pass-through WITH --------------------------------------------------------

void fold_pass_through_with(CypherQuery& query, const PassContext&) {
  if (last_is_procedure_call(query)) return;
  std::vector<Clause>& clauses = query.clauses;
  // A WITH at the head of a body may be the one that imports names, and a
  // WITH after a write is where the statement turns from writing to reading:
  // both stay.
  bool wrote = clauses.front().as<C::With>() == nullptr && clause_writes(clauses.front());
  for (std::size_t i = 1; i + 1 < clauses.size(); ++i) {
    const bool after_write = wrote;
    wrote = wrote || clause_writes(clauses[i]);
    const auto* w = clauses[i].as<C::With>();
    if (after_write || !w || w->clause.distinct || w->clause.where_clause || w->clause.items.empty()) continue;
    std::set<std::string> passed;
    bool pass_through = true;
    for (const ReturnItem& item : w->clause.items) {
      const std::string* v = item_variable(item);
      if (!v || (item.alias && *item.alias != *v)) {
        pass_through = false;
        break;
      }
      passed.insert(*v);
    }
    if (!pass_through) continue;
    const Clause& next = clauses[i + 1];
    if (next.as<C::OrderBy>() || next.as<C::Skip>() || next.as<C::Limit>()) continue;
    if (star_projection_after(clauses, i + 1)) continue;
    // Without a later RETURN or WITH the WITH's items are the statement's
    // columns: it stays.
    if (!projected_after(clauses, i)) continue;
    NameSet bound, read;
    for (std::size_t j = 0; j < i; ++j) exec::collect_clause_defined_variables(clauses[j], bound);
    for (std::size_t j = i + 1; j < clauses.size(); ++j) exec::collect_clause_variables(clauses[j], read);
    bool drops_read = false;
    for (const std::string& name : read)
      if (bound.contains(name) && !passed.contains(name)) drops_read = true;
    if (drops_read) continue;
    clauses.erase(clauses.begin() + static_cast<std::ptrdiff_t>(i));
    --i;
  }
}

// ---- UNWIND consuming its source ----------------------------------------------

void narrow_unwind_source(CypherQuery& query, const PassContext&) {
  std::vector<Clause>& clauses = query.clauses;
  for (std::size_t i = 0; i < clauses.size(); ++i) {
    auto* u = clauses[i].as<C::Unwind>();
    if (!u) continue;
    const auto* x = u->clause.expression.as<E::Variable>();
    if (!x || x->name == u->clause.alias) continue;
    // Without a later RETURN or WITH the statement answers the names its
    // rows bind, the unwound list among them: the list stays in the row.
    if (!projected_after(clauses, i)) continue;
    if (last_is_procedure_call(query)) continue;
    bool allowed = true;
    NameSet read;
    for (std::size_t j = i + 1; j < clauses.size() && allowed; ++j) {
      const Clause& c = clauses[j];
      if (const auto* r = c.as<C::Return>())
        allowed = !any_star(r->clause.items);
      else if (const auto* w = c.as<C::With>())
        allowed = !any_star(w->clause.items);
      else
        allowed = c.as<C::Match>() || c.as<C::OptionalMatch>() || c.as<C::Where>() || c.as<C::Filter>() ||
                  c.as<C::OrderBy>() || c.as<C::Skip>() || c.as<C::Limit>() || c.as<C::Unwind>() || c.as<C::Call>() ||
                  c.as<C::CallSubquery>();
      if (allowed) exec::collect_clause_variables(c, read);
    }
    if (allowed && !read.contains(x->name)) u->clause.consume_source = true;
  }
}

// ---- grouped RETURN after two MATCHes ----------------------------------------

// Left unchanged: the split only prepares a fused grouping operator, and the
// WITH it inserts would hide the grouped variable from an ORDER BY after it.
void desugar_multi_match_return_aggregate(CypherQuery&, const PassContext&) {}

// ---- LIMIT into the MATCH -----------------------------------------------------

void push_limit_into_match(CypherQuery& query, const PassContext& ctx) {
  std::vector<Clause>& clauses = query.clauses;
  if (clauses.size() < 3) return;
  auto* m = clauses[0].as<C::Match>();
  if (!m) return;
  MatchClause& match = m->clause;
  const bool where_case = clauses[1].as<C::Where>() != nullptr;
  const std::size_t p = where_case ? 2 : 1;
  if (p >= clauses.size()) return;
  std::size_t limit_at = 0;
  std::optional<std::size_t> skip_at;
  const std::vector<ReturnItem>* items = nullptr;
  const bool is_return = clauses[p].as<C::Return>() != nullptr;
  if (const auto* r = clauses[p].as<C::Return>()) {
    if (r->clause.distinct || p + 1 >= clauses.size() || !clauses[p + 1].as<C::Limit>()) return;
    items = &r->clause.items;
    limit_at = p + 1;
  } else if (const auto* w = clauses[p].as<C::With>()) {
    if (w->clause.distinct || w->clause.where_clause || w->clause.group_limit_hint) return;
    std::size_t next = p + 1;
    if (next < clauses.size() && clauses[next].as<C::Skip>()) skip_at = next++;
    if (next >= clauses.size() || !clauses[next].as<C::Limit>()) return;
    items = &w->clause.items;
    limit_at = next;
  } else {
    return;
  }
  if (any_aggregate(*items) || any_window(*items)) return;
  const Expression& count = clauses[limit_at].as<C::Limit>()->clause.count;
  const auto limit = literal_count(count, 1);
  const auto* param = count.as<E::Parameter>();
  if (!limit && (param == nullptr || skip_at)) return;
  std::uint64_t skip = 0;
  if (skip_at) {
    const auto s = literal_count(clauses[*skip_at].as<C::Skip>()->clause.count, 0);
    if (!s) return;
    skip = *s;
  }
  if (is_return)
    for (std::size_t j = 1; j < clauses.size(); ++j)
      if (match_of(clauses[j])) return;
  bool single_nodes = match.patterns.size() >= 2;
  for (const Pattern& pat : match.patterns)
    single_nodes = single_nodes && pat.elements.size() == 1 && pat.elements[0].is_node();
  if (!(match.patterns.size() == 1 || (!where_case && single_nodes))) return;
  // The MATCH stops after `limit_hint` rows. Under a WHERE that is not
  // covered by the node's own tests, only rows that pass it may count, which
  // holds only where the WHERE runs inside the MATCH: the clause pipeline
  // fuses the WHERE right after an opening single-pattern MATCH without path
  // variables. Elsewhere the hint would leave the LIMIT under-filled.
  if (where_case && (!match.path_assignments.empty() || match.where_clause)) return;
  if (!limit) {
    // A count known only when the statement runs: the LIMIT stays, and the
    // MATCH reads its parameter.
    match.limit_param = param->name;
    return;
  }
  if (*limit > std::numeric_limits<std::uint64_t>::max() - skip) return;
  match.limit_hint = *limit + skip;
  clauses.erase(clauses.begin() + static_cast<std::ptrdiff_t>(limit_at));
  // A WHERE that only repeats the node's own tests has nothing left to do.
  static const ParamMap kNoParams;
  if (where_case && match.patterns[0].elements.size() == 1 &&
      where_covered_by_patterns(clauses[1].as<C::Where>()->clause.predicate, match.patterns, 1,
                                ctx.params ? *ctx.params : kNoParams, ctx.graph))
    clauses.erase(clauses.begin() + 1);
}

// ---- LIMIT into the grouping --------------------------------------------------

void push_limit_into_aggregate(CypherQuery& query, const PassContext&) {
  std::vector<Clause>& clauses = query.clauses;
  for (std::size_t i = 1; i < clauses.size(); ++i) {
    const auto* l = clauses[i].as<C::Limit>();
    if (!l) continue;
    const auto n = literal_count(l->clause.count, 1);
    if (!n) continue;
    std::vector<ReturnItem>* items = nullptr;
    std::optional<std::uint64_t>* hint = nullptr;
    if (auto* w = clauses[i - 1].as<C::With>(); w && !w->clause.distinct && !w->clause.where_clause) {
      items = &w->clause.items;
      hint = &w->clause.group_limit_hint;
    } else if (auto* r = clauses[i - 1].as<C::Return>(); r && !r->clause.distinct && !r->clause.having) {
      items = &r->clause.items;
      hint = &r->clause.group_limit_hint;
    }
    if (!items) continue;
    bool aggregate = false, key = false;
    for (const ReturnItem& item : *items) (contains_aggregate(item.expression) ? aggregate : key) = true;
    if (aggregate && key) *hint = *n;
  }
}

// ---- DISTINCT into the MATCH --------------------------------------------------

void push_distinct_into_match(CypherQuery& query, const PassContext&) {
  std::vector<Clause>& clauses = query.clauses;
  for (std::size_t i = 0; i < clauses.size(); ++i) {
    auto* m = clauses[i].as<C::Match>();
    if (!m) continue;
    std::size_t r_at = i + 1;
    if (r_at < clauses.size() && clauses[r_at].as<C::Where>()) ++r_at;
    if (r_at >= clauses.size()) continue;
    const auto* r = clauses[r_at].as<C::Return>();
    if (!r || r->clause.items.empty()) continue;
    const std::vector<ReturnItem>& items = r->clause.items;
    std::optional<std::string> var;
    bool aggregate_only = false;
    // Plain form: RETURN DISTINCT of one variable and its properties.
    bool plain = r->clause.distinct && !any_aggregate(items);
    for (const ReturnItem& item : items) {
      const std::string* v = plain ? item_subject(item.expression) : nullptr;
      if (!v || (var && *var != *v)) {
        plain = false;
        break;
      }
      var = *v;
    }
    if (!plain) {
      var.reset();
      aggregate_only = true;
      bool ok = true;
      for (const ReturnItem& item : items) {
        const auto* f = item.expression.as<E::FunctionCall>();
        if (!f || f->args.size() != 1) {
          ok = false;
          break;
        }
        std::string name = f->name;
        for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        const bool takes = ((name == "count" || name == "collect") && f->distinct) || name == "min" || name == "max";
        const std::string* v = takes ? item_subject(f->args[0]) : nullptr;
        if (!v || (var && *var != *v)) {
          ok = false;
          break;
        }
        var = *v;
      }
      if (!ok) continue;
    }
    if (!var || m->clause.patterns.size() != 1 || !pattern_binds_node(m->clause.patterns[0], *var)) continue;
    m->clause.distinct_node_hint = DistinctNodeHint{*var, aggregate_only};
  }
}

// ---- bounded top-k --------------------------------------------------------------

std::optional<std::vector<FusedSortKey>> build_sort_keys(const std::vector<OrderItem>& order,
                                                         const std::vector<ReturnItem>& items) {
  std::set<std::string> aliases;
  for (const ReturnItem& item : items)
    if (item.alias) aliases.insert(*item.alias);
  std::vector<FusedSortKey> keys;
  keys.reserve(order.size());
  for (const OrderItem& o : order) {
    const std::string text = order_key_text(*o.expression);
    FusedSortKey key;
    for (std::size_t i = 0; i < items.size(); ++i)
      if (item_column_name(items[i]) == text) {
        key.expression = items[i].expression;
        key.return_item = i;
        break;
      }
    if (!key.return_item) key.expression = *o.expression;
    if (uses_outside_count(key.expression, aliases)) return std::nullopt;
    key.ascending = o.ascending;
    key.nulls = o.nulls ? *o.nulls : (o.ascending ? NullsOrder::Last : NullsOrder::First);
    keys.push_back(std::move(key));
  }
  return keys;
}

namespace {

// MATCH of exactly one node and no path variable, none of whose inline tests
// compares with an expression read per row.
bool single_node_match(const MatchClause& m) {
  if (m.patterns.size() != 1 || m.patterns[0].elements.size() != 1 || !m.path_assignments.empty()) return false;
  const NodePattern* n = m.patterns[0].elements[0].node();
  if (!n) return false;
  if (n->properties)
    for (const auto& [name, test] : *n->properties)
      if (test.as<PropertyPredicate::EqualsExpr>()) return false;
  return true;
}

bool is_id_access(const Expression& e) {
  const auto* p = e.as<E::PropertyAccess>();
  return p && p->property == "id";
}

// The WHERE compares some x.id by equality or tests it with IN, at its top
// level or inside AND: an id lookup serves that better than a scan.
bool predicate_tests_id(const Predicate& p) {
  if (const auto* a = p.as<Predicate::And>()) return predicate_tests_id(*a->left) || predicate_tests_id(*a->right);
  if (const auto* c = p.as<Predicate::Comparison>())
    return c->op == ComparisonOp::Equals && (is_id_access(*c->left) || is_id_access(*c->right));
  if (const auto* in = p.as<Predicate::In>()) return is_id_access(*in->expr);
  if (const auto* in = p.as<Predicate::InLiteralSet>()) return is_id_access(*in->expr);
  if (const auto* in = p.as<Predicate::InExpression>()) return is_id_access(*in->expr);
  return false;
}

}  // namespace

namespace {

// A WITH that a fused scan aggregate can project in its place (its WHERE
// then filters the rows made): every item named by an alias (the rows bind
// only those names, as values) and none a bare variable (a node would have
// to stay bound as one); no DISTINCT or group limit of its own.
const WithClause* fusable_with(const Clause& clause) {
  const auto* w = clause.as<C::With>();
  if (!w || w->clause.distinct || w->clause.group_limit_hint) return nullptr;
  for (const ReturnItem& item : w->clause.items)
    if (!item.alias || item.expression.as<E::Variable>() != nullptr) return nullptr;
  return &w->clause;
}

// MATCH (n) [WHERE ...] RETURN aggregates (or WITH aggregates, the clauses
// after it reading the rows it makes) as one fused scan, in place; false
// (the clauses untouched) for any other shape.
// The WHERE a fused scan keeps: none when it only repeats the node's own
// tests.
std::optional<Predicate> scan_where(const Predicate& where, const MatchClause& match, const PassContext& ctx) {
  static const ParamMap kNoParams;
  if (where_covered_by_patterns(where, match.patterns, 1, ctx.params ? *ctx.params : kNoParams, ctx.graph))
    return std::nullopt;
  return where;
}

bool fuse_scan_aggregate_clauses(std::vector<Clause>& clauses, const PassContext& ctx) {
  if (clauses.size() < 2) return false;
  const auto* m = clauses[0].as<C::Match>();
  if (!m || !single_node_match(m->clause)) return false;
  const bool with_where = clauses[1].as<C::Where>() != nullptr;
  const std::size_t r_at = with_where ? 2 : 1;
  if (r_at >= clauses.size()) return false;
  ReturnClause projection;
  std::optional<WhereClause> after;  // a fused WITH's own WHERE
  if (const auto* r = clauses[r_at].as<C::Return>()) {
    projection = r->clause;
  } else if (const WithClause* w = fusable_with(clauses[r_at])) {
    projection.items = w->items;
    after = w->where_clause;
  } else {
    return false;
  }
  if (any_star(projection.items) || any_window(projection.items)) return false;
  bool any = false;
  for (const ReturnItem& item : projection.items) {
    if (!contains_aggregate(item.expression)) continue;
    any = true;
    const auto* f = item.expression.as<E::FunctionCall>();
    if (!f) return false;
    std::string name = f->name;
    for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    static const std::set<std::string> kFolded = {"count", "sum", "avg", "min", "max", "mean", "average"};
    if (!kFolded.contains(name)) return false;
    if (f->distinct && (name != "count" || f->args.empty() || f->args[0].kind() == ExprKind::Star)) return false;
  }
  // A DISTINCT projection without aggregates is a grouping by its items,
  // whose groups come in the order of their first rows; a bare variable
  // among them stays with the row projection.
  const bool distinct_keys = !any && projection.distinct && !projection.having &&
                             std::none_of(projection.items.begin(), projection.items.end(), [](const ReturnItem& item) {
                               return item.expression.as<E::Variable>() != nullptr;
                             });
  if (!any && !distinct_keys) return false;
  std::optional<Predicate> where;
  if (with_where) {
    const Predicate& p = clauses[1].as<C::Where>()->clause.predicate;
    if (predicate_tests_id(p)) return false;
    where = scan_where(p, m->clause, ctx);
  }
  C::FusedNodeScanAggregate fused{m->clause, std::move(where), std::move(projection)};
  clauses.erase(clauses.begin(), clauses.begin() + static_cast<std::ptrdiff_t>(r_at) + 1);
  clauses.insert(clauses.begin(), Clause(std::move(fused)));
  if (after) clauses.insert(clauses.begin() + 1, Clause(C::Where{std::move(*after)}));
  return true;
}

}  // namespace

void fuse_node_scan_aggregate(CypherQuery& query, const PassContext& ctx) {
  // A body that imports names may anchor its MATCH on them: a scan of every
  // node would not see them.
  if (!ctx.outer_variables.empty()) return;
  if (fuse_scan_aggregate_clauses(query.clauses, ctx)) return;
  // MATCH (n) WITH n, COUNT { ... } AS c WHERE c > 1 RETURN count(*): the
  // WITH folded into the WHERE, so no row is built per node.
  const bool allow_count_subquery = ctx.graph == nullptr || !ctx.graph->stored_on_disk();
  std::optional<std::vector<Clause>> folded = fold_filtering_with(query.clauses, allow_count_subquery);
  if (folded && fuse_scan_aggregate_clauses(*folded, ctx)) query.clauses = std::move(*folded);
}

void fuse_node_scan_top_k(CypherQuery& query, const PassContext& ctx) {
  std::vector<Clause>& clauses = query.clauses;
  if (clauses.size() < 4 || !ctx.outer_variables.empty()) return;
  const auto* m = clauses[0].as<C::Match>();
  if (!m) return;
  const bool with_where = clauses[1].as<C::Where>() != nullptr && clauses.size() >= 5;
  const std::size_t j = with_where ? 2 : 1;
  const auto* r = clauses[j].as<C::Return>();
  const auto* o = clauses[j + 1].as<C::OrderBy>();
  // A literal SKIP before the LIMIT: the heap keeps both counts' rows, and
  // the SKIP stays after the scan to drop the first ones.
  const auto* s = j + 3 < clauses.size() ? clauses[j + 2].as<C::Skip>() : nullptr;
  const std::size_t l_at = s != nullptr ? j + 3 : j + 2;
  const auto* l = clauses[l_at].as<C::Limit>();
  if (!r || !o || !l || !single_node_match(m->clause)) return;
  if (r->clause.distinct || any_aggregate(r->clause.items)) return;
  for (const ReturnItem& item : r->clause.items)
    if (item.expression.kind() == ExprKind::FunctionCall || item.expression.kind() == ExprKind::Star) return;
  auto keys = build_sort_keys(o->clause.items, r->clause.items);
  if (!keys) return;
  auto retrieval_call = [](const Expression& e) {
    const auto* f = e.as<E::FunctionCall>();
    return f && (f->name == "text_bm25" || f->name == "text_score" || f->name == "vector_score");
  };
  if (!with_where) {
    for (const FusedSortKey& k : *keys)
      if (retrieval_call(k.expression)) return;
  } else if (keys->size() == 1 && !(*keys)[0].ascending && (*keys)[0].nulls == NullsOrder::First) {
    // A vector-score ordering whose WHERE ends in an IS NOT NULL test of the
    // same call belongs to the vector route.
    if (strip_vector_score_filter(clauses[1].as<C::Where>()->clause.predicate, (*keys)[0].expression).outcome !=
        ScoreFilterStrip::Outcome::NotFound)
      return;
  }
  const auto limit = literal_count(l->clause.count, 1);
  if (!limit) return;
  std::optional<std::uint64_t> skip;
  if (s != nullptr) {
    skip = literal_count(s->clause.count, 0);
    if (!skip || *skip > std::numeric_limits<std::uint64_t>::max() - *limit) return;
  }
  std::optional<Clause> skip_clause;
  if (s != nullptr) skip_clause = clauses[j + 2];
  std::optional<Predicate> where;
  if (with_where) where = scan_where(clauses[1].as<C::Where>()->clause.predicate, m->clause, ctx);
  C::FusedNodeScanTopK fused{m->clause, std::move(where), r->clause, std::move(*keys), *limit + skip.value_or(0)};
  clauses.erase(clauses.begin(), clauses.begin() + static_cast<std::ptrdiff_t>(l_at) + 1);
  clauses.insert(clauses.begin(), Clause(std::move(fused)));
  if (skip_clause) clauses.insert(clauses.begin() + 1, std::move(*skip_clause));
}

void fuse_order_by_top_k(CypherQuery& query, const PassContext&) {
  std::vector<Clause>& clauses = query.clauses;
  for (std::size_t j = 0; j + 2 < clauses.size(); ++j) {
    const auto* r = clauses[j].as<C::Return>();
    const auto* o = clauses[j + 1].as<C::OrderBy>();
    const auto* l = clauses[j + 2].as<C::Limit>();
    if (!r || !o || !l || r->clause.distinct) continue;
    const std::vector<ReturnItem>& items = r->clause.items;
    if (any_aggregate(items) || any_window(items) || any_star(items)) continue;
    auto keys = build_sort_keys(o->clause.items, items);
    if (!keys) continue;
    const auto limit = literal_count(l->clause.count, 1);
    if (!limit) continue;
    C::FusedOrderByTopK fused{r->clause, std::move(*keys), *limit};
    clauses.erase(clauses.begin() + static_cast<std::ptrdiff_t>(j),
                  clauses.begin() + static_cast<std::ptrdiff_t>(j) + 3);
    clauses.insert(clauses.begin() + static_cast<std::ptrdiff_t>(j), Clause(std::move(fused)));
  }
}

}  // namespace tessel::cypher
