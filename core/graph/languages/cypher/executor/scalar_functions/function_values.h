// What the common scalar functions compute from their arguments' values,
// shared by the row functions and the batched evaluator so that both give
// the same answers and the same errors.
#pragma once

#include <cmath>
#include <string_view>

#include "datatypes/result.h"
#include "datatypes/value.h"

namespace tessel::cypher::exec {

// Rounds half away from zero, exactly: std::round decides on the value
// itself, where adding a bias and truncating goes wrong past 2^52.
inline double round_half_away(double x) { return std::round(x); }
// round(x, p): x rounded to p decimal places.
double round_to_precision(double x, int p);
// The decimal places a round() precision argument asks for (0 for a
// non-number or NaN), clamped to the range that changes anything.
int precision_of(const Value& v);

// size() and length() of a text, list or map ("{label} expects a
// list{suffix}, got {kind}" for any other kind; Null for Null).
Result<Value> size_of_value(const Value& v, std::string_view label, std::string_view suffix);

}  // namespace tessel::cypher::exec
