// The function calls and CASE of a batch program over a RowBatch. Each gives
// what the row function gives for the same argument values: numbers and
// texts are read from their cells, other kinds (lists, maps, booleans, ids)
// take the row function's rules on their value, and an argument the row
// function evaluates only for some values is evaluated only for those rows.
// Where the row function would fail for a row, the batch answers false.
#include <cmath>
#include <limits>

#include "datatypes/unicode_chars.h"
#include "datatypes/value_number.h"
#include "graph/languages/cypher/executor/expression/batch_run.h"
#include "graph/languages/cypher/executor/scalar_functions/families.h"
#include "graph/languages/cypher/executor/scalar_functions/function_values.h"
#include "graph/languages/cypher/executor/scalar_functions/numeric_conversions.h"
#include "graph/languages/cypher/planner/conditions.h"

namespace tessel::cypher::exec::batch {
namespace {

void set_int(RawCell& raw, std::int64_t i) {
  raw.kind = RawCell::Kind::Int;
  raw.i = i;
}
void set_float(RawCell& raw, double f) {
  raw.kind = RawCell::Kind::Float;
  raw.f = f;
}

// A number read as the numeric functions read it: Int64, Float64 and
// UniqueId as doubles, nothing for any other kind.
std::optional<double> number_of(RawCell::Kind kind, std::int64_t i, double f, const Value* v) {
  if (kind == RawCell::Kind::Int) return static_cast<double>(i);
  if (kind == RawCell::Kind::Float) return f;
  return v != nullptr ? number_as_double(*v) : std::nullopt;
}

}  // namespace

void Run::take(Node& to, std::uint32_t from, std::uint32_t row) {
  const Node& src = nodes_[from];
  if (holds_raw(src) && src.raw[row].kind != RawCell::Kind::None) {
    to.raw[row] = src.raw[row];
    return;
  }
  to.raw[row].kind = RawCell::Kind::None;
  to.values[row] = value(from, row);
}

bool Run::eval_function(Node& n, Live live) {
  n.raw.resize(batch_.size);
  for (std::uint32_t row : live) n.raw[row].kind = RawCell::Kind::None;
  switch (n.function) {
    case FunctionKind::Coalesce: return eval_coalesce(n, live);
    case FunctionKind::ToLower:
    case FunctionKind::ToUpper:
    case FunctionKind::ToString:
    case FunctionKind::Size:
    case FunctionKind::Length:
    case FunctionKind::Substring:
    case FunctionKind::Trim:
    case FunctionKind::Ltrim:
    case FunctionKind::Rtrim: return eval_text_function(n, live);
    case FunctionKind::FloatTwo: return eval_two_numbers(n, live);
    case FunctionKind::Left:
    case FunctionKind::Right:
    case FunctionKind::Replace:
    case FunctionKind::Split: return eval_text_edit(n, live);
    default: return eval_number_function(n, live);
  }
}

// coalesce evaluates each argument only for the rows the ones before it
// left null.
bool Run::eval_coalesce(Node& n, Live live) {
  std::vector<std::uint32_t> open(live.begin(), live.end());
  for (std::size_t k = 0; k < n.arguments.size() && !open.empty(); ++k) {
    const std::uint32_t arg = n.arguments[k];
    if (!eval(arg, open)) return false;
    std::size_t still = 0;
    for (std::uint32_t row : open) {
      if (is_null(arg, row))
        open[still++] = row;
      else
        take(n, arg, row);
    }
    open.resize(still);
  }
  for (std::uint32_t row : open) n.values[row] = Value();
  return true;
}

// abs, toFloat, toInteger, round, floor, ceil, sign, sqrt and the other
// one-argument floating-point functions: numbers stay
// unboxed; every other kind gives what the row function gives its value.
bool Run::eval_number_function(Node& n, Live live) {
  const std::uint32_t arg = n.arguments.front();
  if (!eval(arg, live)) return false;
  std::vector<std::uint32_t> precise;  // round(x, p): the rows whose x is a number
  for (std::uint32_t row : live) {
    RawCell& raw = n.raw[row];
    std::int64_t i = 0;
    double f = 0;
    const RawCell::Kind kind = number_at(arg, row, i, f);
    const Value* v = kind == RawCell::Kind::None ? &value(arg, row) : nullptr;
    switch (n.function) {
      case FunctionKind::Abs:
        if (kind == RawCell::Kind::Int) {
          // abs of the most negative integer fails, by rows.
          if (i == std::numeric_limits<std::int64_t>::min()) return false;
          set_int(raw, i < 0 ? -i : i);
        } else if (kind == RawCell::Kind::Float) {
          set_float(raw, std::fabs(f));
        } else {
          n.values[row] =
              v->is<ValueTag::UniqueId>() ? Value(static_cast<double>(std::get<UniqueId>(v->data()).value)) : Value();
        }
        break;
      case FunctionKind::ToFloat:
        if (kind != RawCell::Kind::None)
          set_float(raw, kind == RawCell::Kind::Int ? static_cast<double>(i) : f);
        else
          n.values[row] = value_to_float(*v);
        break;
      case FunctionKind::ToInteger:
        if (kind == RawCell::Kind::Int)
          set_int(raw, i);
        else if (kind == RawCell::Kind::Float && std::isfinite(f) && f >= -9223372036854775808.0 &&
                 f < 9223372036854775808.0)
          set_int(raw, static_cast<std::int64_t>(std::trunc(f)));
        else if (kind == RawCell::Kind::Float)
          n.values[row] = value_to_integer(Value(f));
        else
          n.values[row] = value_to_integer(*v);
        break;
      default: {
        const std::optional<double> x = number_of(kind, i, f, v);
        if (!x) {
          n.values[row] = Value();
          break;
        }
        switch (n.function) {
          case FunctionKind::Floor: set_float(raw, std::floor(*x)); break;
          case FunctionKind::Ceil: set_float(raw, std::ceil(*x)); break;
          case FunctionKind::Sign: set_int(raw, sign_of(*x)); break;
          case FunctionKind::Sqrt:
          case FunctionKind::Float:
            if (const std::optional<double> y =
                    float_function_of(n.function == FunctionKind::Sqrt ? FunctionId::Sqrt : n.id, *x))
              set_float(raw, *y);
            else
              n.values[row] = Value();
            break;
          default:  // Round
            set_float(raw, *x);
            if (n.arguments.size() == 1)
              raw.f = round_half_away(*x);
            else
              precise.push_back(row);
            break;
        }
      }
    }
  }
  if (precise.empty()) return true;
  // The precision is evaluated only for the rows whose value is a number.
  const std::uint32_t places = n.arguments[1];
  if (!eval(places, precise)) return false;
  for (std::uint32_t row : precise) n.raw[row].f = round_to_precision(n.raw[row].f, precision_of(value(places, row)));
  return true;
}

// The text functions and size/length. toUpper and toLower take texts only;
// the others read any value but Null as its display text; size and length
// count a text's characters and fail on a kind they do not measure.
bool Run::eval_text_function(Node& n, Live live) {
  const std::uint32_t arg = n.arguments.front();
  if (!eval(arg, live)) return false;
  const bool substring = n.function == FunctionKind::Substring;
  if (substring && !eval(n.arguments[1], live)) return false;
  std::vector<std::uint32_t> cut;  // substring(s, start, length): the rows that read the length
  std::vector<std::string_view> kept(substring ? batch_.size : 0);
  std::vector<Value> readings(substring ? batch_.size : 0);
  for (std::uint32_t row : live) {
    std::string_view s;
    const bool text = text_at(arg, row, s);
    switch (n.function) {
      case FunctionKind::ToLower:
      case FunctionKind::ToUpper:
        n.values[row] =
            !text ? Value() : Value(n.function == FunctionKind::ToUpper ? to_upper_full(s) : to_lower_full(s));
        break;
      case FunctionKind::Size:
      case FunctionKind::Length: {
        if (text) {
          set_int(n.raw[row], static_cast<std::int64_t>(utf8_length(s)));
          break;
        }
        const Value& v = value(arg, row);
        if (const PathValue* p = v.as_path(); p != nullptr && n.function == FunctionKind::Length) {
          set_int(n.raw[row], static_cast<std::int64_t>(p->rels.size()));
          break;
        }
        Result<Value> size = n.function == FunctionKind::Size ? size_of_value(v, "size()", " or a string")
                                                              : size_of_value(v, "length()", ", a string or a path");
        if (!size.ok()) return false;
        n.values[row] = std::move(size).value();
        break;
      }
      default: {
        // The input read as text: a text as it is, Null as Null, any other
        // value as its display text.
        Value reading;
        if (!text) {
          reading = text_reading(value(arg, row));
          if (reading.is_null()) {
            n.values[row] = Value();
            break;
          }
        }
        if (n.function == FunctionKind::ToString) {
          n.values[row] = text ? Value(std::string(s)) : std::move(reading);
          break;
        }
        if (!text) {
          // The text a value was read as lives until the length is known.
          Value& held = substring ? readings[row] : reading;
          if (substring) held = std::move(reading);
          s = *held.as_string();
        }
        if (!substring) {
          n.values[row] =
              Value(std::string(trim_white(s, n.function != FunctionKind::Rtrim, n.function != FunctionKind::Ltrim)));
          break;
        }
        std::int64_t start = 0;
        if (!int_at(n.arguments[1], row, start)) {
          n.values[row] = Value();
          break;
        }
        const std::string_view from = s.substr(utf8_offset(s, start < 0 ? 0 : static_cast<std::size_t>(start)));
        if (n.arguments.size() == 2) {
          n.values[row] = Value(std::string(from));
          break;
        }
        kept[row] = from;
        cut.push_back(row);
      }
    }
  }
  if (cut.empty()) return true;
  const std::uint32_t length = n.arguments[2];
  if (!eval(length, cut)) return false;
  for (std::uint32_t row : cut) {
    std::int64_t count = 0;
    if (!int_at(length, row, count)) {
      n.values[row] = Value();
      continue;
    }
    const std::string_view rest = kept[row];
    n.values[row] =
        Value(std::string(rest.substr(0, utf8_offset(rest, count < 0 ? 0 : static_cast<std::size_t>(count)))));
  }
  return true;
}

// pow and atan2: both arguments evaluated for every row, then Null unless
// both are numbers.
bool Run::eval_two_numbers(Node& n, Live live) {
  const std::uint32_t a = n.arguments[0], b = n.arguments[1];
  if (!eval(a, live) || !eval(b, live)) return false;
  for (std::uint32_t row : live) {
    std::int64_t ai = 0, bi = 0;
    double af = 0, bf = 0;
    const RawCell::Kind ak = number_at(a, row, ai, af);
    const RawCell::Kind bk = number_at(b, row, bi, bf);
    const std::optional<double> x = number_of(ak, ai, af, ak == RawCell::Kind::None ? &value(a, row) : nullptr);
    const std::optional<double> y = number_of(bk, bi, bf, bk == RawCell::Kind::None ? &value(b, row) : nullptr);
    if (x && y)
      set_float(n.raw[row], float_function_of(n.id, *x, *y));
    else
      n.values[row] = Value();
  }
  return true;
}

// left, right, replace and split: every argument evaluated for every row (as
// the row functions do), the input read as text, Null unless the other
// arguments have the kinds the function takes.
bool Run::eval_text_edit(Node& n, Live live) {
  for (std::uint32_t arg : n.arguments)
    if (!eval(arg, live)) return false;
  const std::uint32_t input = n.arguments[0], second = n.arguments[1];
  for (std::uint32_t row : live) {
    std::string_view s;
    Value reading;
    if (!text_at(input, row, s)) {
      reading = text_reading(value(input, row));
      if (reading.is_null()) {
        n.values[row] = Value();
        continue;
      }
      s = *reading.as_string();
    }
    switch (n.function) {
      case FunctionKind::Left:
      case FunctionKind::Right: {
        std::int64_t length = 0;
        n.values[row] = int_at(second, row, length)
                            ? Value(std::string(left_or_right(s, length, n.function == FunctionKind::Left)))
                            : Value();
        break;
      }
      case FunctionKind::Replace: {
        std::string_view search, replacement;
        n.values[row] = text_at(second, row, search) && text_at(n.arguments[2], row, replacement)
                            ? Value(replace_all(s, search, replacement))
                            : Value();
        break;
      }
      default: {  // Split
        std::string_view delimiter;
        if (!text_at(second, row, delimiter)) {
          n.values[row] = Value();
          break;
        }
        ValueList out;
        for (std::string_view piece : split_pieces(s, delimiter)) out.emplace_back(std::string(piece));
        n.values[row] = Value(std::move(out));
      }
    }
  }
  return true;
}

// CASE as the row evaluator takes it: the arms in order, each arm's result
// evaluated only for the rows it takes, the ELSE (or Null) for the rest.
bool Run::eval_case(Node& n, Live live) {
  n.raw.resize(batch_.size);
  for (std::uint32_t row : live) n.raw[row].kind = RawCell::Kind::None;
  const bool simple = n.a != kNoChild;
  if (simple && !eval(n.a, live)) return false;
  std::vector<std::uint32_t> open(live.begin(), live.end()), taken;
  for (std::size_t k = 0; k + 1 < n.arguments.size() && !open.empty(); k += 2) {
    const std::uint32_t condition = n.arguments[k], result = n.arguments[k + 1];
    if (!eval(condition, open)) return false;
    taken.clear();
    std::size_t still = 0;
    for (std::uint32_t row : open) {
      const bool takes = simple ? value_matches_condition(value(n.a, row), value(condition, row))
                                : nodes_[condition].tris[row] == Tri::True;
      if (takes)
        taken.push_back(row);
      else
        open[still++] = row;
    }
    open.resize(still);
    if (taken.empty()) continue;
    if (!eval(result, taken)) return false;
    for (std::uint32_t row : taken) take(n, result, row);
  }
  if (open.empty()) return true;
  if (n.b == kNoChild) {
    for (std::uint32_t row : open) n.values[row] = Value();
    return true;
  }
  if (!eval(n.b, open)) return false;
  for (std::uint32_t row : open) take(n, n.b, row);
  return true;
}

}  // namespace tessel::cypher::exec::batch
