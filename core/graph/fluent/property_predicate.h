// Evaluation of the property tests that graph patterns carry, with the value
// semantics of the fluent filters (coercing equality, condition ordering).
#pragma once

#include <optional>
#include <string_view>

#include "datatypes/value.h"
#include "graph/languages/cypher/parser/pattern.h"
#include "graph/languages/cypher/planner/params.h"

namespace tessel::filtering {

// Whether a property value satisfies a predicate. A Null value satisfies
// only an outermost NullOr; predicates that need a row (EqualsVar,
// EqualsNodeProp, EqualsExpr) never hold here.
bool condition_matches_value(const cypher::ParamMap* params, const Value& value,
                             const cypher::PropertyPredicate& predicate);
// The predicate when it is a pure string match (StartsWith, Contains,
// EndsWith, or Equals of a text that does not look like a date).
const cypher::PropertyPredicate* as_plain_string_predicate(const cypher::PropertyPredicate& predicate);

inline bool text_starts_with(std::string_view text, std::string_view prefix) { return text.starts_with(prefix); }
inline bool text_ends_with(std::string_view text, std::string_view suffix) { return text.ends_with(suffix); }
inline bool text_contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

}  // namespace tessel::filtering
