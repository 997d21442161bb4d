// Three-valued comparison of a value against a condition value: the
// operators of WHERE (=, <>, <, <=, >, >=, =~) and the ordering and equality
// they rest on, shared with pattern execution's pushed-down filters.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "datatypes/result.h"
#include "datatypes/value.h"
#include "graph/languages/cypher/parser/expression.h"

namespace tessel::cypher::exec {

// Outcome of a condition: false, true or unknown (a Null was involved).
enum class Tri : std::uint8_t { False = 0, True = 1, Unknown = 2 };
inline Tri tri_of(bool b) { return b ? Tri::True : Tri::False; }
Tri tri_not(Tri t);
Tri tri_and(Tri a, Tri b);
Tri tri_or(Tri a, Tri b);
Tri tri_xor(Tri a, Tri b);

enum class ConditionOrder : std::uint8_t { Less, Equal, Greater, Incomparable };

bool is_numeric_value(const Value& v);
// An integer against a float, exactly as two such values compare: the
// integer is never rounded to a float; a NaN is Incomparable.
ConditionOrder compare_int_with_float(std::int64_t i, double f);

// The ordering of a value against a condition value. Numbers of any numeric
// kind order by magnitude (a NaN orders against nothing); texts and booleans
// within their kind; dates and timestamps by instant, a date as midnight of
// its day; a text that reads as a date or a timestamp against a date or a
// timestamp as that instant. Every other pair (lists, maps, durations,
// points, graph values, mixed kinds) is incomparable.
ConditionOrder compare_value_to_condition(const Value& value, const Value& condition);

// Equality as filters use it: unknown when a Null is involved, recursive for
// lists; numbers of different kinds equal when they denote the same number; a
// text equal to a date or timestamp that it reads as.
Tri value_equals_tristate(const Value& value, const Value& condition);

// Equality of a CASE operand and a WHEN value: false whenever a side is Null.
bool value_matches_condition(const Value& value, const Value& condition);

// value op condition. Only =~ can fail: "Invalid regular expression '{}': {}".
Result<Tri> evaluate_comparison(const Value& value, ComparisonOp op, const Value& condition);

// The ordering tests of relationship property filters. REQUIRES: neither
// side is Null.
Tri condition_gt(const Value& value, const Value& condition);
Tri condition_ge(const Value& value, const Value& condition);
Tri condition_lt(const Value& value, const Value& condition);
Tri condition_le(const Value& value, const Value& condition);

}  // namespace tessel::cypher::exec

namespace tessel::cypher::exec {

// The diagnostic form of a value in messages: Int64(5), Float64(1.5),
// String("a"), Boolean(true), Null; other kinds their variant name and their
// display text in parentheses.
std::string value_debug_text(const Value& v);

// "{label} expects a list, got {type}" unless the value is a List, a list
// text or Null (then none: the caller gives Null).
Result<std::optional<ValueList>> coerce_to_owned_list(const Value& v, std::string_view label);

}  // namespace tessel::cypher::exec
