// Small builders of query records for the planner's unit tests.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "graph/languages/cypher/parser/query.h"

namespace tessel::cypher::testing {

inline Expression lit(Value v) { return Expression::Literal{std::move(v)}; }
inline Expression var(std::string name) { return Expression::Variable{std::move(name)}; }
inline Expression prop(std::string v, std::string p) { return Expression::PropertyAccess{std::move(v), std::move(p)}; }
inline Expression param(std::string name) { return Expression::Parameter{std::move(name)}; }
// The name is stored with the spelling given. contains_aggregate compares names as stored, so
// call("count", ...) counts as an aggregate and call("Count", ...) does not.
inline Expression call(std::string name, std::vector<Expression> args, bool distinct = false) {
  return Expression::FunctionCall{std::move(name), std::move(args), distinct};
}
inline Expression list(std::vector<Expression> items) { return Expression::ListLiteral{std::move(items)}; }
// Both operands are taken by value and moved into owned children. A named expression passed here
// is copied, so a test can go on using it.
inline Expression add(Expression a, Expression b) {
  return Expression::Add{Child<Expression>(std::move(a)), Child<Expression>(std::move(b))};
}

inline Predicate cmp(Expression l, ComparisonOp op, Expression r) {
  return Predicate::Comparison{Child<Expression>(std::move(l)), op, Child<Expression>(std::move(r))};
}
inline Predicate eq(Expression l, Expression r) { return cmp(std::move(l), ComparisonOp::Equals, std::move(r)); }
// The trailing underscore in and_, or_ and not_ is needed because the bare words are operator
// tokens in C++.
inline Predicate and_(Predicate a, Predicate b) {
  return Predicate::And{Child<Predicate>(std::move(a)), Child<Predicate>(std::move(b))};
}
inline Predicate or_(Predicate a, Predicate b) {
  return Predicate::Or{Child<Predicate>(std::move(a)), Child<Predicate>(std::move(b))};
}
inline Predicate not_(Predicate a) { return Predicate::Not{Child<Predicate>(std::move(a))}; }
// Builds the In node, whose items are expressions, even when they are all literals; it does not
// build InLiteralSet.
inline Predicate in_list(Expression e, std::vector<Expression> items) {
  return Predicate::In{Child<Expression>(std::move(e)), std::move(items)};
}

// With no name the node is anonymous, and with no label node_type stays empty; the other fields
// keep their defaults.
inline NodePattern node(std::optional<std::string> v, std::optional<std::string> label = std::nullopt) {
  NodePattern n;
  n.variable = std::move(v);
  n.node_type = std::move(label);
  return n;
}
inline EdgePattern edge(std::optional<std::string> v, std::optional<std::string> type = std::nullopt,
                        Direction dir = Direction::Outgoing) {
  EdgePattern e;
  e.variable = std::move(v);
  e.connection_type = std::move(type);
  e.direction = dir;
  return e;
}
inline Pattern path(std::vector<PatternElement> elements) { return Pattern{std::move(elements)}; }

// The condition is stored inside the MATCH itself. where() below makes a clause of its own
// instead, and the two are not interchangeable: fuse_unwind_valid_at passes over a MATCH that
// carries its own condition and looks for a separate WHERE after it.
inline Clause match(std::vector<Pattern> patterns, std::optional<Predicate> where = std::nullopt) {
  MatchClause m;
  m.patterns = std::move(patterns);
  if (where) m.where_clause = WhereClause{std::move(*where)};
  return Clause::Match{std::move(m)};
}
inline Clause where(Predicate p) { return Clause::Where{WhereClause{std::move(p)}}; }
inline ReturnItem item(Expression e, std::optional<std::string> alias = std::nullopt) {
  return ReturnItem{std::move(e), std::move(alias), std::nullopt};
}
inline Clause ret(std::vector<ReturnItem> items, bool distinct = false) {
  ReturnClause r;
  r.items = std::move(items);
  r.distinct = distinct;
  return Clause::Return{std::move(r)};
}
// The count of LIMIT and SKIP is an expression, so limit(10) stores the literal 10 rather than a
// bare integer.
inline Clause limit(std::int64_t n) { return Clause::Limit{LimitClause{lit(Value(n))}}; }
inline Clause skip(std::int64_t n) { return Clause::Skip{SkipClause{lit(Value(n))}}; }

inline CypherQuery query(std::vector<Clause> clauses) {
  CypherQuery q;
  q.clauses = std::move(clauses);
  return q;
}

}  // namespace tessel::cypher::testing
