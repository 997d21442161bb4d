// The text form of an expression: the default column name of a RETURN or
// WITH item without alias and the form EXPLAIN shows. Deterministic: two
// expressions written alike give the same text.
#pragma once

#include <string>

#include "graph/languages/cypher/parser/expression.h"

namespace tessel::cypher {

std::string format_expression(const Expression& e);
std::string format_predicate(const Predicate& p);
std::string format_pattern(const Pattern& p);

}  // namespace tessel::cypher
