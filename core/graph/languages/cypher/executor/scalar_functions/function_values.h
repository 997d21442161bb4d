// What the common scalar functions compute from their arguments' values,
// shared by the row functions and the batched evaluator so that both give
// the same answers and the same errors.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "datatypes/result.h"
#include "datatypes/value.h"
#include "graph/languages/cypher/parser/function_id.h"

namespace tessel::cypher::exec {

// Rounds half away from zero, exactly: std::round decides on the value
// itself, where adding a bias and truncating goes wrong past 2^52.
inline double round_half_away(double x) { return std::round(x); }
// round(x, p): x rounded to p decimal places.
double round_to_precision(double x, int p);
// The decimal places a round() precision argument asks for (0 for a
// non-number or NaN), clamped to the range that changes anything.
int precision_of(const Value& v);

// The one-argument numeric functions that compute in floating point (ceil,
// floor, sqrt, log, log10, exp, the trigonometric ones, degrees, radians)
// of a number read as a double; none where the function gives Null (sqrt
// of a negative number, log of a non-positive one).
std::optional<double> float_function_of(FunctionId id, double x);
// pow(a, b), or atan2(a, b) for FunctionId::Atan2.
double float_function_of(FunctionId id, double a, double b);
// sign(): 1, -1, or 0 (NaN and both zeros included).
inline std::int64_t sign_of(double x) { return x > 0 ? 1 : (x < 0 ? -1 : 0); }

// replace(): every non-overlapping occurrence of `search`, scanning from
// the left, replaced; an empty search matches at every character boundary.
std::string replace_all(std::string_view s, std::string_view search, std::string_view replacement);
// left(s, n) and right(s, n) over characters: the whole text for a negative
// n or one past its length.
std::string_view left_or_right(std::string_view s, std::int64_t n, bool left);

// size() and length() of a text, list or map ("{label} expects a
// list{suffix}, got {kind}" for any other kind; Null for Null).
Result<Value> size_of_value(const Value& v, std::string_view label, std::string_view suffix);

}  // namespace tessel::cypher::exec
