/*
 * Rewrites a query's own clause list in place, putting one SpatialJoin where a run of MATCH and
 * WHERE clauses stood. At each position the single-MATCH form is tried first, then the two-MATCH
 * form. Both follow the same path: vet the patterns, split the condition into a contains test and
 * a remainder, decide which side is the container, and rule out failing remainders and bound
 * variables. The list is changed only after every check has passed, so a refusal leaves the query
 * as it was.
 */
#include "graph/languages/cypher/planner/spatial_join_fusion.h"

#include "graph/languages/cypher/planner/tree_walks.h"
#include "graph/languages/cypher/planner/variable_collectors.h"

namespace tessel::cypher {
namespace {

using C = Clause;
using E = Expression;
using P = Predicate;

const std::string* variable_name(const Expression& e) {
  const auto* v = e.as<E::Variable>();
  return v ? &v->name : nullptr;
}

// `contains(c, p) <> false` or `contains(c, centroid(p)) <> false`.
std::optional<ContainsTest> as_contains_test(const Predicate& p) {
  const auto* cmp = p.as<P::Comparison>();
  // Only a comparison with the boolean literal false on the right qualifies. A condition written
  // contains(a, w) = true has another operator and is refused.
  if (cmp == nullptr || cmp->op != ComparisonOp::NotEquals) return std::nullopt;
  const auto* lit = cmp->right->as<E::Literal>();
  if (lit == nullptr || lit->value.as_bool() == nullptr || *lit->value.as_bool()) return std::nullopt;
  const auto* call = cmp->left->as<E::FunctionCall>();
  if (call == nullptr || call->name != "contains" || call->distinct || call->args.size() != 2) return std::nullopt;
  const std::string* container = variable_name(call->args[0]);
  if (container == nullptr) return std::nullopt;
  ContainsTest test;
  test.container_var = *container;
  // A bare variable as second argument probes by location, centroid() of a variable by the
  // centroid. Other expressions are refused, since the join can name only a variable as its probe.
  if (const std::string* probe = variable_name(call->args[1])) {
    test.probe_var = *probe;
    test.probe_kind = SpatialProbeKind::Location;
  } else if (const auto* inner = call->args[1].as<E::FunctionCall>(); inner && inner->name == "centroid" &&
                                                                      !inner->distinct && inner->args.size() == 1 &&
                                                                      variable_name(inner->args[0])) {
    test.probe_var = *variable_name(inner->args[0]);
    test.probe_kind = SpatialProbeKind::Centroid;
  } else {
    return std::nullopt;
  }
  // With one variable on both sides there is no pair of nodes to join.
  if (test.container_var == test.probe_var) return std::nullopt;
  return test;
}

// The join carries over only variables, labels and the condition, so a MATCH with a path name,
// hint, anchor or WHERE of its own is refused; those parts would be lost. An OPTIONAL MATCH is
// another clause kind and fails the first test.
bool free_match(const Clause& c, std::size_t patterns) {
  const auto* m = c.as<C::Match>();
  return m != nullptr && m->clause.patterns.size() == patterns && m->clause.path_assignments.empty() &&
         !m->clause.limit_hint && !m->clause.distinct_node_hint && !m->clause.where_clause &&
         m->clause.node_anchors.empty();
}

// The clause must already be known to be a Match, as the result of as() is dereferenced unchecked;
// callers go through free_match first.
const MatchClause& match_clause(const Clause& c) { return c.as<C::Match>()->clause; }

using Side = std::pair<std::string, std::string>;  // variable, label

// The container and probe types, when the test's two variables are the two
// sides (in either order).
std::optional<Side> assign_types(const ContainsTest& test, const Side& p, const Side& q) {
  // The result is ordered container first, whatever the written order. For (w:Well), (a:Block)
  // with contains(a, w) the second line applies and gives Block, Well.
  if (test.container_var == p.first && test.probe_var == q.first) return Side{p.second, q.second};
  if (test.container_var == q.first && test.probe_var == p.first) return Side{q.second, p.second};
  return std::nullopt;
}

// A rest evaluated ahead of the test is evaluated on every pair by the
// written plan, but only on the joined pairs here: it must not be able to
// fail.
bool remainder_exact(const ContainsTest& test) {
  // A remainder written after the test needs no such proof, because the written plan too reaches
  // it only for pairs that passed the test.
  return !test.remainder || !test.remainder_first || predicate_cannot_fail(*test.remainder);
}

bool bound_before(const std::vector<Clause>& clauses, std::size_t at, const PassContext& ctx, const Side& p,
                  const Side& q) {
  // Names from outside the query count as bound as well. One bound side is enough to refuse, since
  // the MATCH would then read that node instead of ranging over all nodes of the label.
  exec::NameSet bound(ctx.outer_variables.begin(), ctx.outer_variables.end());
  for (std::size_t j = 0; j < at; ++j) exec::collect_clause_defined_variables(clauses[j], bound);
  return bound.contains(p.first) || bound.contains(q.first);
}

Clause make_join(const ContainsTest& test, const Side& types, std::optional<Predicate> remainder,
                 std::vector<Clause> replaced) {
  C::SpatialJoin join;
  join.container_var = test.container_var;
  join.probe_var = test.probe_var;
  join.container_type = types.first;
  join.probe_type = types.second;
  join.probe_kind = test.probe_kind;
  join.remainder = std::move(remainder);
  join.general_route = std::move(replaced);
  return Clause(std::move(join));
}

// MATCH (a:A), (b:B) WHERE condition.
bool fuse_one_match(std::vector<Clause>& clauses, std::size_t i, const PassContext& ctx) {
  if (i + 1 >= clauses.size() || !clauses[i + 1].as<C::Where>() || !free_match(clauses[i], 2)) return false;
  const MatchClause& m = match_clause(clauses[i]);
  auto p = single_typed_node(m.patterns[0].elements, *ctx.graph);
  auto q = single_typed_node(m.patterns[1].elements, *ctx.graph);
  if (!p || !q) return false;
  auto test = find_contains_test(clauses[i + 1].as<C::Where>()->clause.predicate);
  if (!test) return false;
  auto types = assign_types(*test, *p, *q);
  if (!types || !spatial_join_supported(*ctx.graph, types->first, types->second, test->probe_kind)) return false;
  if (!remainder_exact(*test) || bound_before(clauses, i, ctx, *p, *q)) return false;
  // The clauses are copied before the slot is overwritten. The reference m points into that slot
  // and must not be used afterwards.
  std::vector<Clause> replaced{clauses[i], clauses[i + 1]};
  std::optional<Predicate> remainder = test->remainder;
  clauses[i] = make_join(*test, *types, std::move(remainder), std::move(replaced));
  clauses.erase(clauses.begin() + static_cast<std::ptrdiff_t>(i) + 1);
  return true;
}

// MATCH (a:A) [WHERE w] MATCH (b:B) WHERE condition, for a centroid probe.
bool fuse_two_matches(std::vector<Clause>& clauses, std::size_t i, const PassContext& ctx) {
  if (i + 2 >= clauses.size()) return false;
  const P* w = nullptr;
  if (const auto* where = clauses[i + 1].as<C::Where>()) w = &where->clause.predicate;
  // Without a WHERE in between, the second MATCH is at i + 1 and the test's WHERE at i + 2; with
  // one, they are at i + 2 and i + 3, which is why the bound is checked again below.
  const std::size_t second = w ? i + 2 : i + 1;
  if (second + 1 >= clauses.size() || !clauses[second + 1].as<C::Where>()) return false;
  if (!free_match(clauses[i], 1) || !free_match(clauses[second], 1)) return false;
  auto p = single_typed_node(match_clause(clauses[i]).patterns[0].elements, *ctx.graph);
  auto q = single_typed_node(match_clause(clauses[second]).patterns[0].elements, *ctx.graph);
  if (!p || !q || p->first == q->first) return false;
  auto test = find_contains_test(clauses[second + 1].as<C::Where>()->clause.predicate);
  if (!test || test->probe_kind != SpatialProbeKind::Centroid) return false;
  auto types = assign_types(*test, *p, *q);
  if (!types || !spatial_join_supported(*ctx.graph, types->first, types->second, SpatialProbeKind::Centroid))
    return false;
  // The first MATCH's WHERE runs on each of its nodes in the written plan.
  if ((w && !predicate_cannot_fail(*w)) || !remainder_exact(*test) || bound_before(clauses, i, ctx, *p, *q))
    return false;
  std::optional<Predicate> remainder = test->remainder;
  // The first WHERE goes on the left, keeping the written order of evaluation: a.y > 1 followed by
  // a remainder p.x > 2 becomes a.y > 1 AND p.x > 2. It is copied here because w points into the
  // clauses about to be replaced.
  if (w) remainder = remainder ? Predicate(P::And{Box<Predicate>(*w), Box<Predicate>(std::move(*remainder))}) : *w;
  // The end is exclusive and takes in the test's WHERE. With i = 0 and a WHERE in between, second
  // is 2 and the range 0 to 4 holds four clauses; the erase below then removes the last three.
  std::vector<Clause> replaced(clauses.begin() + static_cast<std::ptrdiff_t>(i),
                               clauses.begin() + static_cast<std::ptrdiff_t>(second) + 2);
  clauses[i] = make_join(*test, *types, std::move(remainder), std::move(replaced));
  clauses.erase(clauses.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                clauses.begin() + static_cast<std::ptrdiff_t>(second) + 2);
  return true;
}

}  // namespace

// Looks one AND deep and no further. With AND grouping to the left, x AND y AND contains(a, b) has
// the test as its right operand and x AND y as remainder, while contains(a, b) AND x AND y hides
// the test inside the left operand and yields nothing.
std::optional<ContainsTest> find_contains_test(const Predicate& p) {
  if (auto test = as_contains_test(p)) return test;
  const auto* conj = p.as<P::And>();
  if (conj == nullptr) return std::nullopt;
  if (auto test = as_contains_test(*conj->left)) {
    test->remainder = *conj->right;
    return test;
  }
  if (auto test = as_contains_test(*conj->right)) {
    test->remainder = *conj->left;
    test->remainder_first = true;
    return test;
  }
  return std::nullopt;
}

std::optional<std::pair<std::string, std::string>> single_typed_node(const std::vector<PatternElement>& elements,
                                                                     const PlannerGraphView& graph) {
  if (elements.size() != 1) return std::nullopt;
  const NodePattern* n = elements[0].node();
  // An empty property map is accepted, as it tests nothing.
  if (n == nullptr || !n->variable || !n->node_type || !n->extra_labels.empty() || n->alt_labels ||
      !n->label_params.empty() || (n->properties && !n->properties->empty()))
    return std::nullopt;
  if (graph.label_is_secondary(*n->node_type)) return std::nullopt;
  return std::pair{*n->variable, *n->node_type};
}

bool spatial_join_supported(const PlannerGraphView& graph, const std::string& container, const std::string& probe,
                            SpatialProbeKind kind) {
  auto c = graph.spatial_fields(container);
  auto p = graph.spatial_fields(probe);
  // A label without spatial fields on either side rules the join out, and the container needs a
  // geometry for both probe kinds.
  if (!c || !p || !c->geometry) return false;
  return kind == SpatialProbeKind::Location ? p->location : p->geometry;
}

void fuse_spatial_join(CypherQuery& query, const PassContext& ctx) {
  if (ctx.graph == nullptr) return;
  std::vector<Clause>& clauses = query.clauses;
  // The size is read anew on each round because a fusion shortens the list. The join then sits at
  // i, and the next round starts with the clause behind it.
  for (std::size_t i = 0; i < clauses.size(); ++i)
    if (!fuse_one_match(clauses, i, ctx)) fuse_two_matches(clauses, i, ctx);
}

}  // namespace tessel::cypher
