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
  double result = 1.0, base = 10.0;
  while (n > 0) {
    if (n & 1) result *= base;
    base *= base;
    n >>= 1;
  }
  return result;
}

Result<Value> one_float(const ExecutionContext& ctx, std::string_view name, const Args& args, const BindingRow& row,
                        double (*f)(double)) {
  if (args.empty()) return missing_argument(name);
  Value v = TESSEL_TRY(evaluate_expression(ctx, args[0], row));
  auto x = number_as_double(v);
  if (!x) return Value();
  return Value(f(*x));
}

Result<Value> two_floats(const ExecutionContext& ctx, const Args& args, const BindingRow& row, const char* message,
                         double (*f)(double, double)) {
  if (args.size() != 2) return function_error(message);
  Value a = TESSEL_TRY(evaluate_expression(ctx, args[0], row));
  Value b = TESSEL_TRY(evaluate_expression(ctx, args[1], row));
  auto x = number_as_double(a), y = number_as_double(b);
  if (!x || !y) return Value();
  return Value(f(*x, *y));
}

Result<Value> fn_abs(const ExecutionContext& ctx, std::string_view name, const Args& args, const BindingRow& row) {
  if (args.empty()) return missing_argument(name);
  Value v = TESSEL_TRY(evaluate_expression(ctx, args[0], row));
  if (const std::int64_t* i = v.as_int()) {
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
  if (args.size() == 1) return Value(round_half_away(*x));
  Value p = TESSEL_TRY(evaluate_expression(ctx, args[1], row));
  return Value(round_to_precision(*x, precision_of(p)));
}

Result<Value> fn_sign(const ExecutionContext& ctx, std::string_view name, const Args& args, const BindingRow& row) {
  if (args.empty()) return missing_argument(name);
  Value v = TESSEL_TRY(evaluate_expression(ctx, args[0], row));
  auto x = number_as_double(v);
  if (!x) return Value();
  return Value(std::int64_t{*x > 0 ? 1 : (*x < 0 ? -1 : 0)});
}

Result<Value> converted(const ExecutionContext& ctx, std::string_view name, const Args& args, const BindingRow& row,
                        Value (*convert)(const Value&)) {
  if (args.empty()) return missing_argument(name);
  Value v = TESSEL_TRY(evaluate_expression(ctx, args[0], row));
  return convert(v);
}

}  // namespace

double round_to_precision(double x, int p) {
  if (!std::isfinite(x) || p >= 324) return x;
  if (p < -308) return std::copysign(0.0, x);
  if (p < 0) {
    double b = power_of_ten(-p);
    return round_half_away(x / b) * b;
  }
  double f1 = power_of_ten(std::min(p, 308));
  double f2 = p > 308 ? power_of_ten(p - 308) : 1.0;
  double y = x * f1 * f2;
  if (!std::isfinite(y)) return x;
  return round_half_away(y) / f2 / f1;
}

int precision_of(const Value& v) {
  if (const std::int64_t* i = v.as_int()) return static_cast<int>(std::clamp<std::int64_t>(*i, -309, 324));
  if (const double* d = v.as_float()) {
    if (std::isnan(*d)) return 0;
    return static_cast<int>(std::trunc(std::clamp(*d, -309.0, 324.0)));
  }
  return 0;
}

Result<Value> eval_numeric_function(const ExecutionContext& ctx, FunctionId id, std::string_view name, const Args& args,
                                    const BindingRow& row) {
  auto partial = [&](double (*f)(double), bool (*defined)(double)) -> Result<Value> {
    if (args.empty()) return missing_argument(name);
    Value v = TESSEL_TRY(evaluate_expression(ctx, args[0], row));
    auto x = number_as_double(v);
    if (!x || !defined(*x)) return Value();
    return Value(f(*x));
  };
  switch (id) {
    case F::ToInteger: return converted(ctx, name, args, row, value_to_integer);
    case F::ToFloat: return converted(ctx, name, args, row, value_to_float);
    case F::Abs: return fn_abs(ctx, name, args, row);
    case F::Ceil: return one_float(ctx, name, args, row, [](double x) { return std::ceil(x); });
    case F::Floor: return one_float(ctx, name, args, row, [](double x) { return std::floor(x); });
    case F::Round: return fn_round(ctx, name, args, row);
    case F::Sqrt: return partial([](double x) { return std::sqrt(x); }, [](double x) { return x >= 0; });
    case F::Sign: return fn_sign(ctx, name, args, row);
    case F::Log: return partial([](double x) { return std::log(x); }, [](double x) { return x > 0; });
    case F::Log10: return partial([](double x) { return std::log10(x); }, [](double x) { return x > 0; });
    case F::Exp: return one_float(ctx, name, args, row, [](double x) { return std::exp(x); });
    case F::Pow:
      return two_floats(ctx, args, row, "pow() requires 2 arguments: base, exponent",
                        [](double a, double b) { return std::pow(a, b); });
    case F::Pi: return Value(3.141592653589793);
    case F::Sin: return one_float(ctx, name, args, row, [](double x) { return std::sin(x); });
    case F::Cos: return one_float(ctx, name, args, row, [](double x) { return std::cos(x); });
    case F::Tan: return one_float(ctx, name, args, row, [](double x) { return std::tan(x); });
    case F::Asin: return one_float(ctx, name, args, row, [](double x) { return std::asin(x); });
    case F::Acos: return one_float(ctx, name, args, row, [](double x) { return std::acos(x); });
    case F::Atan: return one_float(ctx, name, args, row, [](double x) { return std::atan(x); });
    case F::Atan2:
      return two_floats(ctx, args, row, "atan2() requires 2 arguments: atan2(y, x)",
                        [](double y, double x) { return std::atan2(y, x); });
    case F::Cot: return one_float(ctx, name, args, row, [](double x) { return 1.0 / std::tan(x); });
    case F::Haversin: return one_float(ctx, name, args, row, [](double x) { return (1.0 - std::cos(x)) * 0.5; });
    case F::Degrees: return one_float(ctx, name, args, row, [](double x) { return x * 57.29577951308232; });
    case F::Radians: return one_float(ctx, name, args, row, [](double x) { return x * 0.017453292519943295; });
    default: break;
  }
  return GraphError::internal(fmt::format("{}() is not a numeric function", name), TESSEL_HERE);
}

}  // namespace tessel::cypher::exec
