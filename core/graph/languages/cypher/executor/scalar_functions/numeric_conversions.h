// The conversions behind toInteger and toFloat, and the integer reading of
// range() bounds. The first two never fail: what cannot be converted is Null.
#pragma once

#include <cstdint>

#include "datatypes/result.h"
#include "datatypes/value.h"

namespace tessel::cypher::exec {

// UniqueId and Int64 as they are; a finite Float64 within the 64-bit range
// truncated toward zero; a text of an optional sign and ASCII digits within
// the 64-bit range; true/false as 1/0; anything else Null.
Value value_to_integer(const Value& v);

// UniqueId and Int64 as floats; Float64 as it is; a decimal float text
// (optional sign, fraction, exponent, or inf/infinity/nan in any case) with
// nothing around it; anything else Null.
Value value_to_float(const Value& v);

// Int64 as it is; Float64 truncated toward zero, saturating, NaN as 0; an
// integer text; otherwise "Cannot convert '{}' to integer" for a text and
// "Expected integer, got {}" (debug form) for any other value.
Result<std::int64_t> value_as_integer(const Value& v);

}  // namespace tessel::cypher::exec
