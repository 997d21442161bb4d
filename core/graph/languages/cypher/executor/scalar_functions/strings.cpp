// The plain string functions. Counts are checked before any argument is
// evaluated; arguments are evaluated left to right and only as far as
// needed; a kind that does not fit gives Null. Inputs of split, replace,
// substring, left, right and the trims are read as text (any value but Null
// as its display text); toUpper and toLower take Strings only.
#include <limits>

#include "datatypes/unicode_chars.h"
#include "datatypes/value_text.h"
#include "graph/languages/cypher/executor/expression/evaluate.h"
#include "graph/languages/cypher/executor/scalar_functions/families.h"
#include "graph/languages/cypher/executor/scalar_functions/function_values.h"

namespace tessel::cypher::exec {
namespace {

using F = FunctionId;

// Only a missing argument is refused; further arguments are neither counted nor evaluated. A
// number gives Null here, since the value is not passed through text_reading.
Result<Value> fn_case(const ExecutionContext& ctx, std::string_view name, const Args& args, const BindingRow& row,
                      bool upper) {
  if (args.empty()) return missing_argument(name);
  Value v = TESSEL_TRY(evaluate_expression(ctx, args[0], row));
  const std::string* s = v.as_string();
  if (!s) return Value();
  return Value(upper ? to_upper_full(*s) : to_lower_full(*s));
}

// Null stays Null and a String comes back unchanged, both by way of text_reading.
Result<Value> fn_to_string(const ExecutionContext& ctx, std::string_view name, const Args& args,
                           const BindingRow& row) {
  if (args.empty()) return missing_argument(name);
  Value v = TESSEL_TRY(evaluate_expression(ctx, args[0], row));
  return text_reading(std::move(v));
}

// Only the input is read as text; the delimiter must already be a String. So split(102, '0') works
// on "102", while split('102', 0) gives Null. Both arguments are evaluated before the Null test,
// so an error in the delimiter shows even for a Null input.
Result<Value> fn_split(const ExecutionContext& ctx, const Args& args, const BindingRow& row) {
  if (args.size() != 2) return function_error("split() requires 2 arguments: string, delimiter");
  Value input = TESSEL_TRY(text_argument(ctx, args[0], row));
  Value delimiter = TESSEL_TRY(evaluate_expression(ctx, args[1], row));
  if (input.is_null() || !delimiter.as_string()) return Value();
  ValueList out;
  // The pieces are views, so each is copied into a string of its own before it goes into the list
  // that outlives the input.
  for (std::string_view piece : split_pieces(*input.as_string(), *delimiter.as_string()))
    out.emplace_back(std::string(piece));
  return Value(std::move(out));
}

// All three arguments are evaluated before any is tested, so an error in the last one wins over a
// Null in the first.
Result<Value> fn_replace(const ExecutionContext& ctx, const Args& args, const BindingRow& row) {
  if (args.size() != 3) return function_error("replace() requires 3 arguments: string, search, replacement");
  Value input = TESSEL_TRY(text_argument(ctx, args[0], row));
  Value search = TESSEL_TRY(evaluate_expression(ctx, args[1], row));
  Value replacement = TESSEL_TRY(evaluate_expression(ctx, args[2], row));
  if (input.is_null() || !search.as_string() || !replacement.as_string()) return Value();
  return Value(replace_all(*input.as_string(), *search.as_string(), *replacement.as_string()));
}

// Turns a negative count into 0, which makes substring('abc', -2) start at the first character and
// a negative length give an empty text.
std::size_t count_of(std::int64_t n) { return n < 0 ? 0 : static_cast<std::size_t>(n); }

// Start counts characters from 0, and utf8_offset turns it into a byte position. For
// substring('héllo', 1, 3) the rest is 'éllo' and the answer 'éll'. Since substr throws on a
// position past the end, utf8_offset must not answer more than the size of its text.
Result<Value> fn_substring(const ExecutionContext& ctx, const Args& args, const BindingRow& row) {
  if (args.size() != 2 && args.size() != 3)
    return function_error("substring() requires 2-3 arguments: string, start [, length]");
  Value input = TESSEL_TRY(text_argument(ctx, args[0], row));
  Value start = TESSEL_TRY(evaluate_expression(ctx, args[1], row));
  if (input.is_null() || !start.as_int()) return Value();
  std::string_view s = *input.as_string();
  std::size_t from = utf8_offset(s, count_of(*start.as_int()));
  if (args.size() == 2) return Value(std::string(s.substr(from)));
  // The length is evaluated only when input and start both fit, so a Null input answers before an
  // error in the length can arise.
  Value length = TESSEL_TRY(evaluate_expression(ctx, args[2], row));
  if (!length.as_int()) return Value();
  std::string_view rest = s.substr(from);
  return Value(std::string(rest.substr(0, utf8_offset(rest, count_of(*length.as_int())))));
}

// A negative length is passed on as it is and gives the whole text, unlike in substring, where it
// counts as 0.
Result<Value> fn_left_right(const ExecutionContext& ctx, const Args& args, const BindingRow& row, bool left) {
  if (args.size() != 2)
    return function_error(left ? "left() requires 2 arguments: string, length"
                               : "right() requires 2 arguments: string, length");
  Value input = TESSEL_TRY(text_argument(ctx, args[0], row));
  Value length = TESSEL_TRY(evaluate_expression(ctx, args[1], row));
  if (input.is_null() || !length.as_int()) return Value();
  return Value(std::string(left_or_right(*input.as_string(), *length.as_int(), left)));
}

Result<Value> fn_trim(const ExecutionContext& ctx, const Args& args, const BindingRow& row, const char* message,
                      bool leading, bool trailing) {
  if (args.size() != 1) return function_error(message);
  Value input = TESSEL_TRY(text_argument(ctx, args[0], row));
  if (input.is_null()) return Value();
  return Value(std::string(trim_white(*input.as_string(), leading, trailing)));
}

}  // namespace

// Replaces matches from left to right without overlap and does not search the inserted text again:
// 'aaa' with 'aa' replaced by 'b' gives 'ba'.
std::string replace_all(std::string_view s, std::string_view search, std::string_view replacement) {
  std::string out;
  // An empty search puts the replacement before the first character and after each one: 'ab' with
  // '-' gives '-a-b-', and an empty text gives the replacement once. It needs this branch because
  // find would match at the same place forever in the loop below.
  if (search.empty()) {
    out += replacement;
    for (std::size_t i = 0; i < s.size();) {
      // Steps by one whole character, so the replacement never lands inside a multi-byte sequence.
      std::size_t next = i + utf8_offset(s.substr(i), 1);
      out += s.substr(i, next - i);
      out += replacement;
      i = next;
    }
    return out;
  }
  std::size_t start = 0;
  while (true) {
    std::size_t at = s.find(search, start);
    if (at == std::string_view::npos) break;
    out += s.substr(start, at - start);
    out += replacement;
    start = at + search.size();
  }
  out += s.substr(start);
  return out;
}

// The result is a view into s, so the caller must copy it while s is still alive.
std::string_view left_or_right(std::string_view s, std::int64_t n, bool left) {
  if (n < 0) return s;
  if (left) return s.substr(0, utf8_offset(s, static_cast<std::size_t>(n)));
  const std::size_t k = utf8_length(s);
  // Returning here when n reaches the character count keeps k - n below from wrapping around. For
  // right('hello', 2), k is 5 and the text from character 3 on is 'lo'.
  if (static_cast<std::uint64_t>(n) >= k) return s;
  return s.substr(utf8_offset(s, k - static_cast<std::size_t>(n)));
}

Result<Value> text_argument(const ExecutionContext& ctx, const Expression& e, const BindingRow& row) {
  Value v = TESSEL_TRY(evaluate_expression(ctx, e, row));
  return text_reading(std::move(v));
}

// The result is either Null or a String, which is why callers may dereference as_string() after
// testing for Null alone.
Value text_reading(Value v) {
  if (v.is_null() || v.as_string()) return v;
  return Value(value_display_string(v));
}

Result<Value> eval_string_function(const ExecutionContext& ctx, FunctionId id, std::string_view name, const Args& args,
                                   const BindingRow& row) {
  switch (id) {
    case F::ToUpper: return fn_case(ctx, name, args, row, true);
    case F::ToLower: return fn_case(ctx, name, args, row, false);
    case F::ToString: return fn_to_string(ctx, name, args, row);
    case F::Split: return fn_split(ctx, args, row);
    case F::Replace: return fn_replace(ctx, args, row);
    case F::Substring: return fn_substring(ctx, args, row);
    case F::Left: return fn_left_right(ctx, args, row, true);
    case F::Right: return fn_left_right(ctx, args, row, false);
    case F::Trim: return fn_trim(ctx, args, row, "trim() requires 1 argument: string", true, true);
    case F::Ltrim: return fn_trim(ctx, args, row, "ltrim() requires 1 argument: string", true, false);
    case F::Rtrim: return fn_trim(ctx, args, row, "rtrim() requires 1 argument: string", false, true);
    // Ids not listed above go to the text similarity family, which has to deal with any it does
    // not know.
    default: return eval_text_similarity_function(ctx, id, args, row);
  }
}

}  // namespace tessel::cypher::exec
