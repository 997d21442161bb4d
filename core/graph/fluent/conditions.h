// What a filter condition means for one stored value, and for a property a
// node does not have.
//
// Orderings use compare_value_to_condition: numbers compare across kinds,
// dates and timestamps against texts that spell a date, and unrelated types
// are incomparable, which makes every ordering test false (so Not around
// one holds). Equality is value_matches_condition (a Null condition value is
// matched by nothing). Text tests need a String on both sides. A property the
// node does not have passes only IsNull, and All of conditions that accept
// it: Not and NotEquals fail there.
#pragma once

#include "datatypes/value.h"
#include "graph/fluent/condition_regex.h"
#include "graph/fluent/fluent_types.h"

namespace tessel::fluent {

bool filter_condition_matches(const Value& value, const FilterCondition& condition, const RegexCache& cache);
bool condition_accepts_missing(const FilterCondition& condition);
// Adds every Regex pattern of the condition (looking through Not and into
// All) that compiles and is not cached yet.
void compile_condition_regexes(const FilterCondition& condition, RegexCache& cache);
void compile_map_regexes(const ConditionMap& conditions, RegexCache& cache);

}  // namespace tessel::fluent
