/*
 * Gathers the parameter names a Cypher query refers to and reports the first one the caller left
 * out. Each collect function inserts into a set owned by its caller, so the results of several
 * patterns or clauses add up and repeats fall away. The callbacks that recognise a parameter are
 * set up in one place and run by DeepVisitor; the functions here choose where each walk starts.
 * The check gathers the complete set before it looks up a single name.
 */
#include "graph/languages/cypher/planner/query_parameters.h"

#include <fmt/format.h>

#include "graph/languages/cypher/planner/deep_visit.h"

namespace tessel::cypher {
namespace {

// The names of a pattern's own label and type parameters (its expressions
// are left to the visitor).
void add_pattern_label_parameters(const Pattern& pattern, ParameterNames& names) {
  for (const PatternElement& el : pattern.elements) {
    const std::vector<ParamLabel>& labels = el.is_node() ? el.node()->label_params : el.edge()->type_params;
    for (const ParamLabel& label : labels) names.insert(label.param);
  }
}

// A visitor that adds every parameter it meets to `names`.
DeepVisitor parameter_collector(ParameterNames& names) {
  DeepVisitor v;
  // The callbacks hold `names` by reference, so the returned visitor must not be used after that
  // set is gone.
  v.on_expression = [&names](const Expression& e) {
    if (const auto* p = e.as<Expression::Parameter>()) names.insert(p->name);
  };
  v.on_property = [&names](const PropertyPredicate& p) {
    if (const auto* e = p.as<PropertyPredicate::EqualsParam>()) names.insert(e->name);
  };
  v.on_predicate = [&names](const Predicate& p) {
    // A label check without a parameter has an empty label_param, so it is tested before it is
    // dereferenced.
    if (const auto* c = p.as<Predicate::LabelCheck>(); c && c->label_param) names.insert(*c->label_param);
  };
  v.on_pattern = [&names](const Pattern& p) { add_pattern_label_parameters(p, names); };
  return v;
}

}  // namespace

void collect_pattern_parameters(const Pattern& pattern, ParameterNames& names) {
  parameter_collector(names).pattern(pattern);
}

void collect_predicate_params(const Predicate& predicate, ParameterNames& names) {
  parameter_collector(names).predicate(predicate);
}

void collect_match_parameters(const MatchClause& match, ParameterNames& names) {
  for (const Pattern& p : match.patterns) collect_pattern_parameters(p, names);
  if (match.where_clause) collect_predicate_params(match.where_clause->predicate, names);
}

void collect_clause_parameters(const Clause& clause, ParameterNames& names) {
  if (const auto* m = clause.as<Clause::Match>()) return collect_match_parameters(m->clause, names);
  if (const auto* m = clause.as<Clause::OptionalMatch>()) return collect_match_parameters(m->clause, names);
  if (const auto* f = clause.as<Clause::FusedMatchWithAggregate>()) {
    collect_match_parameters(f->match_clause, names);
    const DeepVisitor v = parameter_collector(names);
    // The WITH part is walked between the two MATCH bodies; the target is a set, so this order
    // does not affect the result.
    for (const ReturnItem& item : f->with_clause.items) v.expression(item.expression);
    if (f->with_clause.where_clause) v.predicate(f->with_clause.where_clause->predicate);
    if (f->secondary_match) collect_match_parameters(*f->secondary_match, names);
    return;
  }
  parameter_collector(names).clause(clause);
}

ParameterNames referenced_query_parameters(const CypherQuery& query) {
  ParameterNames names;
  if (query.context && query.context->instant) parameter_collector(names).expression(*query.context->instant);
  for (const Clause& c : query.clauses) collect_clause_parameters(c, names);
  return names;
}

Result<void> check_query_parameters(const CypherQuery& query, const ParamMap& supplied) {
  // The set iterates in ascending order, so with `$b` and `$a` both missing the message names
  // `$a`.
  for (const std::string& name : referenced_query_parameters(query))
    if (!supplied.contains(name)) return GraphError::execution(fmt::format("Missing parameter: ${}", name));
  return ok();
}

}  // namespace tessel::cypher
