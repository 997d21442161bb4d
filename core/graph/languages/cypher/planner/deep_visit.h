// A read-only visit of every expression, predicate and inline property test
// of a clause list, nested queries (UNION arms, CALL { } bodies, FOREACH
// bodies) and the patterns inside expressions included. Each callback is
// optional and sees every node once, parents before children.
#pragma once

#include <functional>
#include <vector>

#include "graph/languages/cypher/parser/query.h"

namespace tessel::cypher {

struct DeepVisitor {
  std::function<void(const Expression&)> on_expression;
  std::function<void(const Predicate&)> on_predicate;
  std::function<void(const PropertyPredicate&)> on_property;
  std::function<void(const Clause&)> on_clause;
  std::function<void(const Pattern&)> on_pattern;

  void clauses(const std::vector<Clause>& list) const;
  void clause(const Clause& c) const;
  void query(const CypherQuery& q) const;
  void expression(const Expression& e) const;
  void predicate(const Predicate& p) const;
  void pattern(const Pattern& p) const;
  void property_map(const std::optional<PropertyMap>& props) const;
  void match(const MatchClause& m) const;
  void create_pattern(const CreatePattern& p) const;
  void set_item(const SetItem& item) const;
};

}  // namespace tessel::cypher
