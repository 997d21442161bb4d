/*
 * Rewrites a parsed query so that a match followed by counting becomes one fused clause that
 * carries both the pattern and the grouping. Each pass edits the clause list in place and leaves
 * it as it was when a shape does not fit, so a refusal only means the unfused plan is kept. The
 * helpers decide whether keys and counts have a form the fused clause can hold, and the passes
 * share them. The top-k steps look for clauses already fused, so they have an effect only once the
 * aggregate fusion has run on the same list.
 */
#include "graph/languages/cypher/planner/aggregate_fusion.h"

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "graph/languages/cypher/parser/display_text.h"
#include "graph/languages/cypher/planner/chain_count_fusion.h"
#include "graph/languages/cypher/planner/index_selection.h"
#include "graph/languages/cypher/planner/variable_collectors.h"

namespace tessel::cypher {
namespace {

using C = Clause;
using E = Expression;

// Returns a reference into the element, so the element must outlive it. Anything that is not a
// node is taken to be a relationship.
const std::optional<std::string>& variable_of(const PatternElement& el) {
  return el.is_node() ? el.node()->variable : el.edge()->variable;
}

// A count call: count(*) gives "" , count(v) gives v; DISTINCT as asked.
std::optional<std::string> count_argument(const Expression& e, bool& distinct) {
  // The flag is written only for a one-argument count, so callers set it to false first. The empty
  // string stands for the star, while no value means the call cannot be used; count(DISTINCT *)
  // and a count over a property or other expression fall in the second group.
  const auto* f = e.as<E::FunctionCall>();
  if (!f || f->name != "count" || f->args.size() != 1) return std::nullopt;
  distinct = f->distinct;
  if (f->args[0].kind() == ExprKind::Star) return f->distinct ? std::nullopt : std::optional<std::string>("");
  if (const auto* v = f->args[0].as<E::Variable>()) return v->name;
  return std::nullopt;
}

// An expression over the counts of an optional match: its count calls are
// count(*) or count of a variable in `fresh`, without DISTINCT, reached
// through + - * / % and negation; every other part reads no aggregate and
// only the variables in `keys`.
bool counts_only_over(const Expression& e, const std::set<std::string>& fresh, const std::set<std::string>& keys) {
  // A count call is settled here and not searched further. With f fresh and k a key, count(f) * 2
  // + k passes: the sum splits into a product and k, the product into the count and a literal, and
  // each part meets its own test.
  if (const auto* f = e.as<E::FunctionCall>(); f && f->name == "count") {
    bool distinct = false;
    const std::optional<std::string> arg = count_argument(e, distinct);
    return arg && !distinct && (arg->empty() || fresh.contains(*arg));
  }
  auto both = [&](const auto& n) {
    return counts_only_over(*n.left, fresh, keys) && counts_only_over(*n.right, fresh, keys);
  };
  if (const auto* n = e.as<E::Add>()) return both(*n);
  if (const auto* n = e.as<E::Subtract>()) return both(*n);
  if (const auto* n = e.as<E::Multiply>()) return both(*n);
  if (const auto* n = e.as<E::Divide>()) return both(*n);
  if (const auto* n = e.as<E::Modulo>()) return both(*n);
  if (const auto* n = e.as<E::Negate>()) return counts_only_over(*n->operand, fresh, keys);
  // Reached by anything that is neither a count nor one of the operators above. Another aggregate,
  // or a count wrapped in some other function, is therefore refused.
  if (has_aggregate_call(e)) return false;
  exec::NameSet read;
  exec::collect_expression_variables(e, read);
  // A literal reads no variable, and all_of over an empty set is true, so constants pass.
  return std::all_of(read.begin(), read.end(), [&](const std::string& v) { return keys.contains(v); });
}

// Two hops of one written type each, the types different: no relationship
// can stand at both.
bool hop_types_disjoint(const std::vector<PatternElement>& elements) {
  // Collects one type per hop and compares the sizes: KNOWS then LIKES gives 2 types for 2 hops,
  // KNOWS twice gives 1 for 2. A hop with no type or with several could overlap the other, so it
  // ends the test at once.
  std::set<std::string> types;
  std::size_t hops = 0;
  for (const PatternElement& el : elements)
    if (const EdgePattern* e = el.edge()) {
      ++hops;
      if (!e->connection_type || (e->connection_types && e->connection_types->size() > 1)) return false;
      types.insert(*e->connection_type);
    }
  return types.size() == hops;
}

// clauses[0]: a MATCH of one chain of one hop (or two, unguarded) that the
// match aggregates can count.
const Pattern* counted_head_pattern(const std::vector<Clause>& clauses, const PassContext& ctx, bool two_hops) {
  // Outer variables or a guard rule the fusion out. The size test also lets callers read the
  // clause at index 1 without checking. The pointer returned leads into the first clause and is
  // dead once that clause is replaced.
  if (clauses.size() < 2 || !ctx.outer_variables.empty() || ctx.guarded) return nullptr;
  const auto* m = clauses[0].as<C::Match>();
  if (!m) return nullptr;
  const MatchClause& match = m->clause;
  // The pattern alone must say what is matched: a WHERE, a named path, a hint or an anchor would
  // be a condition outside the chain, so its presence refuses the match.
  if (match.patterns.size() != 1 || !match.path_assignments.empty() || match.where_clause || match.limit_hint ||
      match.distinct_node_hint || !match.node_anchors.empty())
    return nullptr;
  const auto& els = match.patterns[0].elements;
  // Elements count nodes and relationships together: 3 is one hop, 5 is two.
  if (els.size() != 3 && !(two_hops && els.size() == 5)) return nullptr;
  if (!chain_pattern_ok(els, 1)) return nullptr;
  return &match.patterns[0];
}

// An unlabelled node pinned by an inline id test that is not the grouping
// node: the id lookup serves the unfused plan better.
bool has_unkeyed_id_anchor(const Pattern& pattern, const std::string& group_var) {
  // For (a {id: 1})-[:R]->(b) grouped by b, node a has no label, is pinned by id and is not the
  // group, so the answer is true and the caller keeps the plan as it is. Grouped by a, it is
  // false. An unnamed node never equals the group name, so it counts as not being the group.
  for (const PatternElement& el : pattern.elements) {
    const NodePattern* n = el.node();
    if (!n || n->node_type || n->alt_labels || !n->properties) continue;
    for (const auto& [name, pred] : *n->properties)
      if (name == "id" && (pred.as<PropertyPredicate::Equals>() || pred.as<PropertyPredicate::EqualsParam>()) &&
          n->variable != group_var)
        return true;
  }
  return false;
}

// What the fused clause must know about accepted counts: whether one of them is DISTINCT.
struct GroupedCounts {
  bool distinct = false;
};

// Keys over one end node g (g itself, or g.p on one hop, never both) and
// counts of *, of the first relationship or of the other end (DISTINCT only
// of the other end, and over two hops only when they cannot share one
// relationship). `plain_keys_only`: the keys must be g itself.
std::optional<GroupedCounts> grouped_count_items(const std::vector<ReturnItem>& items, const Pattern& pattern,
                                                 bool plain_keys_only) {
  const auto& els = pattern.elements;
  // The first walk covers the keys only and settles one grouping variable; the counts are checked
  // in a second walk, because they depend on which end is the group and items may come in either
  // order. For (a)-[r]->(b) with a, count(DISTINCT b), the group is a, the other end is b and
  // distinct comes out true.
  std::optional<std::string> group;
  bool plain = false, property = false;
  for (const ReturnItem& item : items) {
    if (has_aggregate_call(item.expression)) continue;
    const std::string* var = nullptr;
    if (const auto* v = item.expression.as<E::Variable>()) {
      var = &v->name;
      plain = true;
    } else if (const auto* p = item.expression.as<E::PropertyAccess>()) {
      var = &p->variable;
      property = true;
    } else {
      return std::nullopt;
    }
    // Two keys may name the same variable, as a.x and a.y do, but not two different ones.
    if (group && *group != *var) return std::nullopt;
    group = *var;
  }
  // No group means there were no keys at all. Property keys are held to one hop because groups
  // then merge nodes with equal values.
  if (!group || (plain && property) || (property && (plain_keys_only || els.size() != 3))) return std::nullopt;
  const std::optional<std::string>& first = variable_of(els.front());
  const std::optional<std::string>& last = variable_of(els.back());
  std::optional<std::string> other;
  // An unnamed end holds no value and so never equals the group. A group that is neither end, such
  // as the relationship or the middle node of two hops, is refused.
  if (first == *group)
    other = last;
  else if (last == *group)
    other = first;
  else
    return std::nullopt;
  if (has_unkeyed_id_anchor(pattern, *group)) return std::nullopt;
  // Only the first relationship can be counted; over two hops a count of the second matches none
  // of the accepted names.
  const std::optional<std::string>& rel = variable_of(els[1]);
  GroupedCounts out;
  bool any = false;
  for (const ReturnItem& item : items) {
    if (!has_aggregate_call(item.expression)) continue;
    bool distinct = false;
    std::optional<std::string> arg = count_argument(item.expression, distinct);
    if (!arg) return std::nullopt;
    // Property keys are refused with DISTINCT: one group may then cover several nodes that share a
    // neighbour, which would be counted once for each of them if the counts were added up.
    if (distinct) {
      if (arg != other || property || (els.size() == 5 && !hop_types_disjoint(els))) return std::nullopt;
      out.distinct = true;
    } else if (!arg->empty() && arg != rel && arg != other) {
      return std::nullopt;
    }
    any = true;
  }
  // Keys without a count are a plain projection and leave nothing to fuse.
  if (!any) return std::nullopt;
  return out;
}

// The distinct flag can be ignored here, since a DISTINCT star has already given no value.
bool is_count_star(const ReturnItem& item) {
  bool distinct = false;
  std::optional<std::string> arg = count_argument(item.expression, distinct);
  return arg && arg->empty();
}

// A parameter or a computed limit has no known value while planning and gives none. Zero and
// negative limits are refused too, so the cast to unsigned cannot wrap and callers may take the
// result as at least 1.
std::optional<std::uint64_t> positive_literal_limit(const Clause& clause) {
  const auto* l = clause.as<C::Limit>();
  if (!l) return std::nullopt;
  const auto* lit = l->clause.count.as<E::Literal>();
  const std::int64_t* n = lit ? lit->value.as_int() : nullptr;
  if (!n || *n <= 0) return std::nullopt;
  return static_cast<std::uint64_t>(*n);
}

// The new clause is passed by value and so is complete before the erase, which lets callers build
// it from the clauses it replaces. Pointers and references into the list from this position on are
// invalid afterwards.
void replace_clauses(std::vector<Clause>& clauses, std::size_t at, std::size_t count, Clause fused) {
  clauses.erase(clauses.begin() + static_cast<std::ptrdiff_t>(at),
                clauses.begin() + static_cast<std::ptrdiff_t>(at + count));
  clauses.insert(clauses.begin() + static_cast<std::ptrdiff_t>(at), std::move(fused));
}

// The top-k of a fused RETURN: ORDER BY on a count item and a literal LIMIT.
void fuse_return_aggregate_top_k(std::vector<Clause>& clauses) {
  // The limit must directly follow the ordering; a SKIP between them puts another clause at that
  // index and stops the rewrite. Writing the bound as i + 2 avoids an unsigned subtraction that
  // would wrap on a short list.
  for (std::size_t i = 0; i + 2 < clauses.size(); ++i) {
    auto* fused = clauses[i].as<C::FusedMatchReturnAggregate>();
    const auto* order = clauses[i + 1].as<C::OrderBy>();
    // A clause that already has either form of top-k is passed over. HAVING rules it out because
    // groups would still be dropped after the best k had been chosen.
    if (!fused || !order || fused->return_clause.having || order->clause.items.empty() || fused->top_k ||
        fused->candidate_emit)
      continue;
    const std::optional<std::uint64_t> limit = positive_literal_limit(clauses[i + 2]);
    if (!limit) continue;
    const OrderItem& key = order->clause.items[0];
    const std::vector<ReturnItem>& items = fused->return_clause.items;
    std::optional<std::size_t> at;
    // The first ordering key may name a count by its alias or repeat its text. In RETURN a,
    // count(b) AS c ORDER BY c DESC LIMIT 5 the match is at item 1, giving the triple 1, true, 5,
    // where true means descending.
    for (std::size_t k = 0; k < items.size() && !at; ++k) {
      if (!has_aggregate_call(items[k].expression)) continue;
      const auto* v = key.expression->as<E::Variable>();
      if ((v && items[k].alias == v->name) ||
          format_expression(*key.expression) == format_expression(items[k].expression))
        at = k;
    }
    if (!at) continue;
    TopKTriple triple{*at, !key.ascending, *limit};
    // With a single key the fused clause orders and cuts by itself, so ORDER BY and LIMIT are
    // erased. With more keys it only holds the leading one; the two clauses stay to apply the rest
    // and make the final cut.
    if (order->clause.items.size() == 1) {
      fused->top_k = triple;
      clauses.erase(clauses.begin() + static_cast<std::ptrdiff_t>(i + 1),
                    clauses.begin() + static_cast<std::ptrdiff_t>(i + 3));
    } else {
      fused->candidate_emit = triple;
    }
  }
}

// The names the clauses before `end` bind, when each of them is a clause
// whose bindings are read off its text; none otherwise.
std::optional<std::set<std::string>> names_bound_before(const std::vector<Clause>& clauses, std::size_t end) {
  // Walks the clauses in order because a WITH replaces the scope. MATCH (a)-[r]->(b) gives a, r
  // and b; adding WITH a, b.x AS y leaves a and y.
  std::set<std::string> bound;
  auto patterns = [&](const MatchClause& m) {
    for (const Pattern& p : m.patterns)
      for (const PatternElement& el : p.elements)
        if (const auto& v = variable_of(el)) bound.insert(*v);
    for (const PathAssignment& a : m.path_assignments) bound.insert(a.variable);
  };
  for (std::size_t i = 0; i < end; ++i) {
    const Clause& c = clauses[i];
    if (const auto* m = c.as<C::Match>()) {
      patterns(m->clause);
    } else if (const auto* m = c.as<C::OptionalMatch>()) {
      patterns(m->clause);
    } else if (const auto* w = c.as<C::With>()) {
      bound.clear();  // a WITH ends the scope: only its items go on
      for (const ReturnItem& item : w->clause.items) {
        if (item.alias)
          bound.insert(*item.alias);
        else if (const auto* v = item.expression.as<E::Variable>())
          bound.insert(v->name);
        else
          return std::nullopt;  // WITH * or an unnamed expression
      }
    } else if (const auto* u = c.as<C::Unwind>()) {
      bound.insert(u->clause.alias);
    } else if (!c.as<C::Where>() && !c.as<C::Filter>() && !c.as<C::OrderBy>() && !c.as<C::Skip>() &&
               !c.as<C::Limit>()) {
      return std::nullopt;
    }
  }
  return bound;
}

}  // namespace

// Looks for an optional match directly followed by RETURN or WITH, with at least one clause before
// it to supply the rows being grouped. A candidate that does not fit is skipped and the search
// goes on.
void fuse_optional_match_aggregate(CypherQuery& query, const PassContext& ctx) {
  std::vector<Clause>& clauses = query.clauses;
  if (!ctx.outer_variables.empty() || ctx.guarded) return;
  for (std::size_t i = 1; i + 1 < clauses.size(); ++i) {
    const auto* opt = clauses[i].as<C::OptionalMatch>();
    if (!opt) continue;
    // The clause's own WHERE stays with the match, which counts only the
    // matches it keeps; one that repeats the pattern's own tests is dropped.
    MatchClause match = opt->clause;
    // The tests and the edits below work on a copy of the match, so dropping its WHERE does not
    // touch the query if the fusion is given up later, and the copy survives the replacement.
    if (match.patterns.size() != 1 || !match.path_assignments.empty() || match.limit_hint || match.distinct_node_hint ||
        !match.node_anchors.empty())
      continue;
    static const ParamMap kNoParams;
    if (match.where_clause && where_covered_by_patterns(match.where_clause->predicate, match.patterns, 1,
                                                        ctx.params ? *ctx.params : kNoParams, ctx.graph))
      match.where_clause.reset();
    const auto* ret = clauses[i + 1].as<C::Return>();
    const auto* with = clauses[i + 1].as<C::With>();
    if (!ret && !with) continue;
    const std::optional<std::set<std::string>> bound = names_bound_before(clauses, i);
    if (!bound) continue;
    // Fresh names are those the optional pattern introduces, and only they may be counted by name.
    // For MATCH (n) OPTIONAL MATCH (n)-[:R]->(f), n is bound and f is fresh. A relationship that
    // is already bound ends the attempt.
    std::set<std::string> fresh;
    bool rebinds_relationship = false;
    for (const PatternElement& el : match.patterns[0].elements) {
      const auto& v = variable_of(el);
      if (!v) continue;
      if (!bound->contains(*v))
        fresh.insert(*v);
      else if (el.is_edge())
        rebinds_relationship = true;
    }
    if (rebinds_relationship) continue;
    const std::vector<ReturnItem>& items = ret ? ret->clause.items : with->clause.items;
    // Variables standing as keys themselves: what an expression over the
    // counts may read besides them.
    std::set<std::string> key_variables;
    // Gathered in a walk of its own because a count expression may stand before the key it reads,
    // as in RETURN count(f) + k, k.
    for (const ReturnItem& item : items)
      if (const auto* v = item.expression.as<E::Variable>(); v && bound->contains(v->name))
        key_variables.insert(v->name);
    bool ok = true, any_key = false, any_count = false;
    for (const ReturnItem& item : items) {
      const Expression& e = item.expression;
      // Every item must be an aggregate expression over the counts or a key bound earlier. A
      // property key is taken only in a RETURN; in a WITH it falls to the last branch and refuses
      // the fusion.
      if (has_aggregate_call(e)) {
        ok = ok && counts_only_over(e, fresh, key_variables);
        any_count = true;
      } else if (const auto* v = e.as<E::Variable>()) {
        ok = ok && bound->contains(v->name);
        any_key = true;
      } else if (const auto* p = e.as<E::PropertyAccess>(); p && ret) {
        ok = ok && bound->contains(p->variable);
        any_key = true;
      } else {
        ok = false;
      }
    }
    if (ok && !any_key && any_count && ret) {
      // Counts alone, closing the query: counted per row of the bound node
      // the pattern starts at, then summed. A sum over no rows is 0, as a
      // count over none is.
      const auto& first = match.patterns[0].elements;
      const auto* start = first.empty() ? nullptr : first[0].node();
      // Each item must be the count call itself, because only a bare count can be summed over
      // rows. With rows counting 2, 0 and 1, count(f) + 1 is 4, while summing the per-row values
      // 3, 1 and 2 would give 6.
      const bool plain_counts = std::all_of(items.begin(), items.end(), [](const ReturnItem& item) {
        return item.expression.as<E::FunctionCall>() != nullptr;
      });
      // The start node must be named and bound, as it becomes the grouping key. The RETURN must be
      // the last clause and carry no DISTINCT, HAVING or group limit, since those would have to
      // act on the total and not on the per-row counts.
      if (start == nullptr || !start->variable || !bound->contains(*start->variable) || !plain_counts ||
          i + 2 != clauses.size() || ret->clause.distinct || ret->clause.having || ret->clause.group_limit_hint)
        continue;
      // Splits the counting in two: RETURN count(f) becomes a grouping on the start node with the
      // count under a helper name, and a new RETURN that sums that name.
      WithClause grouping;
      grouping.items.push_back(ReturnItem{Expression(E::Variable{*start->variable}), std::nullopt, std::nullopt});
      ReturnClause total = ret->clause;
      for (std::size_t k = 0; k < total.items.size(); ++k) {
        // The item number keeps several counts apart, and the blanks and parentheses keep the name
        // from matching a variable written without backticks.
        const std::string per_row = "(optional match count " + std::to_string(k) + ")";
        grouping.items.push_back(ReturnItem{total.items[k].expression, per_row, std::nullopt});
        ReturnItem& item = total.items[k];
        // The column name must be taken while the item still holds the count; read after the next
        // assignment, it would come from the sum and change the name of the result column.
        item.alias = item_column_name(item);
        std::vector<Expression> args;
        args.push_back(Expression(E::Variable{per_row}));
        item.expression = Expression(E::FunctionCall{"sum", std::move(args), false});
        item.display.reset();
      }
      // Two clauses become one and the summing RETURN goes in behind it, so the list keeps its
      // length. The loop meets that RETURN next and passes over it.
      replace_clauses(clauses, i, 2, Clause(C::FusedOptionalMatchAggregate{match, std::move(grouping)}));
      clauses.insert(clauses.begin() + static_cast<std::ptrdiff_t>(i + 1), Clause(C::Return{std::move(total)}));
      continue;
    }
    if (!ok || !any_key || !any_count) continue;
    // The fused clause holds its grouping as a WITH. A WITH is taken over whole; a RETURN is
    // carried across part by part, and its HAVING turns into the WHERE that filters the groups.
    WithClause grouping;
    if (with) {
      grouping = with->clause;
    } else {
      grouping.items = ret->clause.items;
      grouping.distinct = ret->clause.distinct;
      grouping.group_limit_hint = ret->clause.group_limit_hint;
      if (ret->clause.having) grouping.where_clause = WhereClause{*ret->clause.having};
    }
    replace_clauses(clauses, i, 2, Clause(C::FusedOptionalMatchAggregate{match, std::move(grouping)}));
  }
}

// Fuses a leading MATCH with the RETURN right after it. Two hops are allowed here, unlike in the
// WITH variant, and property keys are allowed on one hop.
void fuse_match_return_aggregate(CypherQuery& query, const PassContext& ctx) {
  std::vector<Clause>& clauses = query.clauses;
  if (const Pattern* pattern = counted_head_pattern(clauses, ctx, true)) {
    const auto* r = clauses[1].as<C::Return>();
    if (r && !r->clause.distinct) {
      const ReturnClause& ret = r->clause;
      std::optional<GroupedCounts> grouped;
      // A lone count(*) is a total over the whole match and needs no group, so the key check is
      // skipped. Any HAVING sends it to the grouped path, which refuses it for lack of a key.
      const bool total = !ret.having && ret.items.size() == 1 && is_count_star(ret.items[0]);
      if (!total) grouped = grouped_count_items(ret.items, *pattern, false);
      // The new clause copies the match and the RETURN before the list is changed; the pattern
      // pointer and the RETURN reference are not used after that.
      if (total || grouped)
        replace_clauses(clauses, 0, 2,
                        Clause(C::FusedMatchReturnAggregate{clauses[0].as<C::Match>()->clause, ret, std::nullopt,
                                                            std::nullopt, grouped && grouped->distinct}));
    }
  }
  // Runs even when nothing was fused above, and so also picks up a clause fused by an earlier
  // call.
  fuse_return_aggregate_top_k(clauses);
}

// Tries the two-MATCH form first and then the plain MATCH and WITH. Both are limited to a head of
// one hop.
void fuse_match_with_aggregate(CypherQuery& query, const PassContext& ctx) {
  std::vector<Clause>& clauses = query.clauses;
  const Pattern* pattern = counted_head_pattern(clauses, ctx, false);
  if (!pattern) return;
  const auto& els = pattern->elements;
  // MATCH (a)-[r]->(b) MATCH (b)-[s]->(c) WITH b, count(s): the second
  // pattern counted at the shared node, times the first's matches there.
  if (clauses.size() >= 3)
    if (const auto* second = clauses[1].as<C::Match>(); second && clauses[2].as<C::With>()) {
      // From here a failed test leaves the function instead of trying the plain form, which could
      // not apply: it needs a WITH at index 1, where this branch has found a MATCH.
      const MatchClause& m2 = second->clause;
      const WithClause& with = clauses[2].as<C::With>()->clause;
      if (m2.patterns.size() != 1 || !m2.path_assignments.empty() || m2.where_clause || m2.limit_hint ||
          m2.distinct_node_hint || !m2.node_anchors.empty() || m2.patterns[0].elements.size() != 3 ||
          !chain_pattern_ok(m2.patterns[0].elements, 1) || with.distinct || with.items.empty())
        return;
      const auto& more = m2.patterns[0].elements;
      const NodePattern* shared = more[0].node();
      // The second pattern must start with a bare mention of the shared node. A label or property
      // there would narrow the nodes beyond what the first pattern says.
      if (!shared || !shared->variable || shared->node_type || shared->alt_labels || !shared->extra_labels.empty() ||
          !shared->label_params.empty() || (shared->properties && !shared->properties->empty()))
        return;
      const std::string& g = *shared->variable;
      // The shared node may be either end of the first pattern, since its matches are counted
      // around that node.
      if (variable_of(els.front()) != g && variable_of(els.back()) != g) return;
      // Everything else the second pattern names is new.
      const std::optional<std::string>& s = variable_of(more[1]);
      // The second relationship needs a name, because besides the star it is the only thing the
      // WITH may count.
      if (!s) return;
      // Starts at 1 to leave out the shared node. Another common name would tie the two patterns
      // together, and the product of their counts would no longer be the number of rows: with 2
      // matches of the first at b and 3 of the second, independent patterns give 6 rows.
      for (std::size_t k = 1; k < more.size(); ++k)
        if (const auto& v = variable_of(more[k]))
          for (const PatternElement& el : els)
            if (variable_of(el) == *v) return;
      bool any_key = false, any_count = false;
      for (const ReturnItem& item : with.items) {
        // Only plain counts of the star or of the second relationship fit the product, and the
        // shared node itself is the only key. DISTINCT is refused because multiplying by the first
        // pattern's matches would count the same relationship again.
        if (has_aggregate_call(item.expression)) {
          bool distinct = false;
          std::optional<std::string> arg = count_argument(item.expression, distinct);
          if (!arg || distinct || !(arg->empty() || *arg == *s)) return;
          any_count = true;
        } else if (const auto* v = item.expression.as<E::Variable>(); v && v->name == g) {
          any_key = true;
        } else {
          return;
        }
      }
      if (!any_key || !any_count) return;
      Clause fused(C::FusedMatchWithAggregate{clauses[0].as<C::Match>()->clause, with, m2, std::nullopt, false});
      replace_clauses(clauses, 0, 3, std::move(fused));
      return;
    }
  const auto* w = clauses[1].as<C::With>();
  if (!w || w->clause.distinct || w->clause.items.empty()) return;
  // Passing true demands the node itself as the key, so WITH a.x, count(b) is left as it is.
  std::optional<GroupedCounts> grouped = grouped_count_items(w->clause.items, *pattern, true);
  if (!grouped) return;
  Clause fused(C::FusedMatchWithAggregate{clauses[0].as<C::Match>()->clause, w->clause, std::nullopt, std::nullopt,
                                          grouped->distinct});
  replace_clauses(clauses, 0, 2, std::move(fused));
}

// Marks a fused WITH whose result goes straight into RETURN, ORDER BY and a literal LIMIT. The
// three clauses stay in place, unlike in the RETURN form with one key: the mark only tells the
// aggregate how many groups are wanted, and the later clauses still project and sort.
void fuse_match_with_aggregate_top_k(CypherQuery& query, const PassContext&) {
  std::vector<Clause>& clauses = query.clauses;
  for (std::size_t i = 0; i + 3 < clauses.size(); ++i) {
    auto* fused = clauses[i].as<C::FusedMatchWithAggregate>();
    const auto* ret = clauses[i + 1].as<C::Return>();
    const auto* order = clauses[i + 2].as<C::OrderBy>();
    const std::optional<std::uint64_t> limit = positive_literal_limit(clauses[i + 3]);
    if (!fused || fused->top_k || !ret || !order || !limit || ret->clause.distinct || ret->clause.having ||
        order->clause.items.size() != 1)
      continue;
    std::vector<std::string> names;
    std::set<std::string> grouping;
    std::optional<std::string> counted;
    bool single = true;
    // Collects the column names the WITH hands on, the grouping variables and the one count. A
    // second count clears the flag, which leaves out a WITH with several counts.
    for (const ReturnItem& item : fused->with_clause.items) {
      names.push_back(item_column_name(item));
      if (has_aggregate_call(item.expression)) {
        single = single && !counted;
        counted = names.back();
      } else if (const auto* v = item.expression.as<E::Variable>()) {
        grouping.insert(v->name);
      }
    }
    if (!single || !counted) continue;
    bool ok = true;
    // The RETURN may only pass columns through or read properties of a grouping variable, so it
    // does not change which groups win.
    for (const ReturnItem& item : ret->clause.items) {
      if (const auto* v = item.expression.as<E::Variable>())
        ok = ok && std::find(names.begin(), names.end(), v->name) != names.end();
      else if (const auto* p = item.expression.as<E::PropertyAccess>())
        ok = ok && grouping.contains(p->variable);
      else
        ok = false;
    }
    // The ordering must be on the count column by name. WITH b, count(r) AS c RETURN b.name, c
    // ORDER BY c DESC LIMIT 3 passes and sets a limit of 3 with descending true; ordering by
    // b.name does not.
    const auto* key = order->clause.items[0].expression->as<E::Variable>();
    if (!ok || !key || key->name != *counted) continue;
    fused->top_k = AggregateTopK{*limit, !order->clause.items[0].ascending};
  }
}

}  // namespace tessel::cypher
