// A tree written back out as Cypher: names backticked where they must be,
// strings quoted, parentheses wherever precedence needs them, so the text
// reads back as the same tree. Deterministic: two trees written alike give the
// same text. (Result columns are named by the shorter display text of
// display_text.h, which drops detail on purpose.)
#pragma once

#include <string>

#include "graph/languages/cypher/parser/expression.h"

namespace tessel::cypher {

std::string cypher_text(const Expression& e);
std::string cypher_text(const Predicate& p);
std::string cypher_text(const Pattern& p);

}  // namespace tessel::cypher
