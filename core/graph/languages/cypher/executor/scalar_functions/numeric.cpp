// The numeric functions. They are total on kinds: an argument of a kind a
// function does not compute on gives Null. Only missing arguments, the
// argument count of pow and atan2, and abs of the most negative integer fail.
#include <charconv>
#include <cmath>
#include <limits>

#include "datatypes/value_number.h"
#include "graph/languages/cypher/executor/expression/evaluate.h"
#include "graph/languages/cypher/executor/scalar_functions/families.h"
#include "graph/languages/cypher/executor/scalar_functions/function_values.h"
#include "graph/languages/cypher/executor/scalar_functions/numeric_conversions.h"

namespace tessel::cypher::exec {
namespace {

using F = FunctionId;

// 10^n by repeated squaring, n >= 0.
double power_of_ten(int n) {
  // Each set bit of n multiplies in the matching power. For n = 5, binary 101, the result takes
  // 10^1 and then 10^4. From n = 256 on, the last squaring overflows to infinity, but that base is
  // never used.
  double result = 1.0, base = 10.0;
  while (n > 0) {
    if (n & 1) result *= base;
    base *= base;
    n >>= 1;
  }
  return result;
}

Result<Value> two_floats(const ExecutionContext& ctx, const Args& args, const BindingRow& row, const char* message,
                         FunctionId id) {
  // The count is checked before evaluation, so a wrong call fails with its usage message whatever
  // its arguments hold.
  if (args.size() != 2) return function_error(message);
  Value a = TESSEL_TRY(evaluate_expression(ctx, args[0], row));
  Value b = TESSEL_TRY(evaluate_expression(ctx, args[1], row));
  auto x = number_as_double(a), y = number_as_double(b);
  if (!x || !y) return Value();
  return Value(float_function_of(id, *x, *y));
}

Result<Value> fn_abs(const ExecutionContext& ctx, std::string_view name, const Args& args, const BindingRow& row) {
  if (args.empty()) return missing_argument(name);
  Value v = TESSEL_TRY(evaluate_expression(ctx, args[0], row));
  if (const std::int64_t* i = v.as_int()) {
    // The negation of the smallest integer does not fit in 64 bits, so it is refused before the
    // sign is changed.
    if (*i == std::numeric_limits<std::int64_t>::min()) return function_error("Integer overflow in abs()");
    return Value(*i < 0 ? -*i : *i);
  }
  if (const double* d = v.as_float()) return Value(std::fabs(*d));
  if (v.is<ValueTag::UniqueId>()) return Value(static_cast<double>(std::get<UniqueId>(v.data()).value));
  return Value();
}

Result<Value> fn_round(const ExecutionContext& ctx, std::string_view name, const Args& args, const BindingRow& row) {
  if (args.empty()) return missing_argument(name);
  Value v = TESSEL_TRY(evaluate_expression(ctx, args[0], row));
  auto x = number_as_double(v);
  if (!x) return Value();
  // The result is a float even for an integer argument: round(3) gives 3.0.
  if (args.size() == 1) return Value(round_half_away(*x));
  Value p = TESSEL_TRY(evaluate_expression(ctx, args[1], row));
  // A precision that is no number, Null included, counts as 0, so round(2.5, null) gives 3.0 and
  // not Null.
  return Value(round_to_precision(*x, precision_of(p)));
}

Result<Value> fn_sign(const ExecutionContext& ctx, std::string_view name, const Args& args, const BindingRow& row) {
  if (args.empty()) return missing_argument(name);
  Value v = TESSEL_TRY(evaluate_expression(ctx, args[0], row));
  auto x = number_as_double(v);
  if (!x) return Value();
  return Value(sign_of(*x));
}

// The conversion returns a plain Value, so it has no way to report an error: only a missing
// argument or a failed evaluation makes the call fail.
Result<Value> converted(const ExecutionContext& ctx, std::string_view name, const Args& args, const BindingRow& row,
                        Value (*convert)(const Value&)) {
  if (args.empty()) return missing_argument(name);
  Value v = TESSEL_TRY(evaluate_expression(ctx, args[0], row));
  return convert(v);
}

}  // namespace

double round_to_precision(double x, int p) {
  // At 324 places or more the rounding is finer than the spacing of the smallest doubles, so
  // nothing would change.
  if (!std::isfinite(x) || p >= 324) return x;
  // The rounding unit would be at least 10^309. Every finite double is below half of that, so the
  // result is zero, with the sign of x kept.
  if (p < -308) return std::copysign(0.0, x);
  if (p < 0) {
    // Divides by a whole power of ten: 1250 with p = -2 becomes 12.5, rounds to 13 and gives 1300.
    double b = power_of_ten(-p);
    return round_half_away(x / b) * b;
  }
  // 10^p overflows a double above p = 308, so the factor is split: p = 310 uses 10^308 and then
  // 100. For smaller p the second factor is 1. Thus 2.375 with p = 2 becomes 237.5, rounds to 238
  // and gives 2.38.
  double f1 = power_of_ten(std::min(p, 308));
  double f2 = p > 308 ? power_of_ten(p - 308) : 1.0;
  double y = x * f1 * f2;
  // A scaled value too large for a double is far past the point where doubles have fractions, so x
  // has nothing to round at that place.
  if (!std::isfinite(y)) return x;
  return round_half_away(y) / f2 / f1;
}

int precision_of(const Value& v) {
  // The bounds are the first values that round_to_precision answers without scaling, so clamping
  // loses nothing and the cast to int always fits.
  if (const std::int64_t* i = v.as_int()) return static_cast<int>(std::clamp<std::int64_t>(*i, -309, 324));
  if (const double* d = v.as_float()) {
    // Must precede the clamp, which would let NaN through to a cast with no defined result.
    if (std::isnan(*d)) return 0;
    // A fractional precision is cut toward zero: 1.9 asks for 1 place and -1.9 for -1.
    return static_cast<int>(std::trunc(std::clamp(*d, -309.0, 324.0)));
  }
  return 0;
}

std::optional<double> float_function_of(FunctionId id, double x) {
  switch (id) {
    case F::Ceil: return std::ceil(x);
    case F::Floor: return std::floor(x);
    // The comparison is false for NaN, so sqrt(NaN) gives none, as do the logarithms below. The
    // other functions pass NaN on, and asin or acos outside -1 to 1 return NaN, not Null.
    case F::Sqrt: return x >= 0 ? std::optional(std::sqrt(x)) : std::nullopt;
    case F::Log: return x > 0 ? std::optional(std::log(x)) : std::nullopt;
    case F::Log10: return x > 0 ? std::optional(std::log10(x)) : std::nullopt;
    case F::Exp: return std::exp(x);
    case F::Sin: return std::sin(x);
    case F::Cos: return std::cos(x);
    case F::Tan: return std::tan(x);
    case F::Asin: return std::asin(x);
    case F::Acos: return std::acos(x);
    case F::Atan: return std::atan(x);
    case F::Cot: return 1.0 / std::tan(x);
    case F::Haversin: return (1.0 - std::cos(x)) * 0.5;
    case F::Degrees: return x * 57.29577951308232;
    case F::Radians: return x * 0.017453292519943295;
    default: return std::nullopt;
  }
}

double float_function_of(FunctionId id, double a, double b) {
  // Every id other than Atan2 is computed as a power, so callers must pass one of the two.
  return id == F::Atan2 ? std::atan2(a, b) : std::pow(a, b);
}

Result<Value> eval_numeric_function(const ExecutionContext& ctx, FunctionId id, std::string_view name, const Args& args,
                                    const BindingRow& row) {
  // The shared course of the one-argument functions: evaluate, read as a double, compute. Both a
  // non-number and an argument outside the function's domain end as Null.
  auto one = [&]() -> Result<Value> {
    if (args.empty()) return missing_argument(name);
    Value v = TESSEL_TRY(evaluate_expression(ctx, args[0], row));
    auto x = number_as_double(v);
    if (!x) return Value();
    std::optional<double> y = float_function_of(id, *x);
    return y ? Value(*y) : Value();
  };
  switch (id) {
    case F::ToInteger: return converted(ctx, name, args, row, value_to_integer);
    case F::ToFloat: return converted(ctx, name, args, row, value_to_float);
    case F::Abs: return fn_abs(ctx, name, args, row);
    case F::Round: return fn_round(ctx, name, args, row);
    case F::Sign: return fn_sign(ctx, name, args, row);
    case F::Ceil:
    case F::Floor:
    case F::Sqrt:
    case F::Log:
    case F::Log10:
    case F::Exp:
    case F::Sin:
    case F::Cos:
    case F::Tan:
    case F::Asin:
    case F::Acos:
    case F::Atan:
    case F::Cot:
    case F::Haversin:
    case F::Degrees:
    case F::Radians: return one();
    case F::Pow: return two_floats(ctx, args, row, "pow() requires 2 arguments: base, exponent", F::Pow);
    case F::Pi: return Value(3.141592653589793);
    case F::Atan2: return two_floats(ctx, args, row, "atan2() requires 2 arguments: atan2(y, x)", F::Atan2);
    default: break;
  }
  return GraphError::internal(fmt::format("{}() is not a numeric function", name), TESSEL_HERE);
}

}  // namespace tessel::cypher::exec
