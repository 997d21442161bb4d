// The collection functions (size, length, coalesce, reverse, head, last,
// range) and the vector functions over numeric lists given in the query (dot,
// cosine, norm). Wherever a list is taken, a text holding a list ("[1, 2]")
// is read as one.
#include <cmath>
#include <new>

#include "datatypes/list_text.h"
#include "datatypes/unicode_chars.h"
#include "graph/languages/cypher/executor/execution_support.h"
#include "graph/languages/cypher/executor/expression/evaluate.h"
#include "graph/languages/cypher/executor/scalar_functions/families.h"
#include "graph/languages/cypher/executor/scalar_functions/function_values.h"
#include "graph/languages/cypher/executor/scalar_functions/numeric_conversions.h"
#include "graph/languages/cypher/planner/conditions.h"

namespace tessel::cypher::exec {
namespace {

using F = FunctionId;

Result<Value> collection_length(const ExecutionContext& ctx, const Args& args, const BindingRow& row) {
  if (args.empty()) return missing_argument("length");
  if (const auto* var = args[0].as<Expression::Variable>()) {
    // A fixed-length path knows its hop count, so the answer needs no path value. A
    // variable-length one goes through evaluation below.
    if (const PathBinding* path = row_path(row, var->name); path && !path->var_length)
      return Value(static_cast<std::int64_t>(path->hop_count));
  }
  Value v = TESSEL_TRY(evaluate_expression(ctx, args[0], row));
  // Length counts relationships, not nodes: a path through 3 nodes has length 2.
  if (const PathValue* p = v.as_path()) return Value(static_cast<std::int64_t>(p->rels.size()));
  // The two texts complete the error message: "length() expects a list, a string or a path, got
  // ...".
  return size_of_value(v, "length()", ", a string or a path");
}

Result<Value> fn_head_last(const ExecutionContext& ctx, const Args& args, const BindingRow& row, bool head) {
  if (args.size() != 1) return function_error(head ? "head() requires 1 argument" : "last() requires 1 argument");
  Value v = TESSEL_TRY(evaluate_expression(ctx, args[0], row));
  // A real list is read in place, so only the chosen element is copied. Other kinds go through the
  // coercion below, which yields a list of this call's own and lets the element be moved out.
  if (const ValueList* list = v.as_list()) {
    if (list->empty()) return Value();
    return head ? list->front() : list->back();
  }
  std::optional<ValueList> list = TESSEL_TRY(coerce_to_owned_list(v, head ? "head()" : "last()"));
  // No list and an empty list both give Null, as for a real list above.
  if (!list || list->empty()) return Value();
  return head ? std::move(list->front()) : std::move(list->back());
}

Result<Value> fn_reverse(const ExecutionContext& ctx, const Args& args, const BindingRow& row) {
  if (args.size() != 1) return function_error("reverse() requires 1 argument");
  Value v = TESSEL_TRY(evaluate_expression(ctx, args[0], row));
  if (v.is_null()) return v;
  // The value belongs to this call, so it is reversed in place and returned without a second list.
  if (ValueList* list = v.as_list()) {
    std::reverse(list->begin(), list->end());
    return v;
  }
  // What is neither Null nor a list is handled as text. The dereference below relies on
  // text_reading giving a string value for all such kinds.
  Value text = text_reading(std::move(v));
  const std::string& s = *text.as_string();
  // The list reading is tried before the plain text one, so '[1, 2]' gives the list [2, 1] while
  // 'abc' gives 'cba'.
  if (auto list = read_list_text(s)) {
    std::reverse(list->begin(), list->end());
    return Value(std::move(*list));
  }
  // Reverses whole code points. Reversing the bytes would break each multi-byte character into
  // invalid UTF-8.
  std::vector<char32_t> chars = utf8_chars(s);
  std::reverse(chars.begin(), chars.end());
  return Value(utf8_from_chars(chars.data(), chars.data() + chars.size()));
}

// Tied to the limit below and to the 256 MiB named in the error text: 8,388,608 items of 32 bytes
// are exactly that. Changing one means changing the others.
constexpr std::uint64_t kRangeElementBytes = 32;
constexpr std::uint64_t kRangeMaxItems = 8'388'608;  // 256 MiB of 32-byte elements

Result<Value> fn_range(const ExecutionContext& ctx, const Args& args, const BindingRow& row) {
  if (args.size() != 2 && args.size() != 3)
    return function_error("range() requires 2 or 3 arguments: range(start, end[, step])");
  Value a = TESSEL_TRY(evaluate_expression(ctx, args[0], row));
  std::int64_t start = TESSEL_TRY(value_as_integer(a));
  Value b = TESSEL_TRY(evaluate_expression(ctx, args[1], row));
  std::int64_t end = TESSEL_TRY(value_as_integer(b));
  std::int64_t step = 1;
  if (args.size() == 3) {
    Value c = TESSEL_TRY(evaluate_expression(ctx, args[2], row));
    step = TESSEL_TRY(value_as_integer(c));
  }
  if (step == 0) return function_error("range() step must not be zero");
  // The count is worked out before anything is allocated, so the limits and budgets can refuse a
  // huge range cheaply. A range whose step leads away from its end keeps count 0 and gives an
  // empty list.
  std::uint64_t count = 0;
  if (!((step > 0 && end < start) || (step < 0 && end > start))) {
    // 128 bits are needed because the distance between two 64-bit integers may not fit in 64, nor
    // does the negation of the smallest step.
    __int128 span = static_cast<__int128>(end) - static_cast<__int128>(start);
    if (span < 0) span = -span;
    __int128 stride = step < 0 ? -static_cast<__int128>(step) : static_cast<__int128>(step);
    // Both ends are inclusive, hence the extra one. range(1, 10, 3) has span 9 and gives 9 / 3 + 1
    // = 4 items: 1, 4, 7, 10. When the end is not hit exactly it is left out: range(0, 10, 4)
    // gives 10 / 4 + 1 = 3 items: 0, 4, 8.
    __int128 n = span / stride + 1;
    // Reachable by the full integer range with step 1, which has 2^64 items, one more than the
    // cast below can hold.
    if (n > static_cast<__int128>(std::numeric_limits<std::uint64_t>::max()))
      return function_error("range() cardinality exceeds this platform's limits");
    count = static_cast<std::uint64_t>(n);
    // Ensures that count * kRangeElementBytes in the next message cannot wrap around.
    if (count > std::numeric_limits<std::uint64_t>::max() / kRangeElementBytes)
      return function_error("range() allocation size overflow");
    if (count > kRangeMaxItems)
      return function_error(
          fmt::format("range() would materialize {} items ({} bytes), exceeding the 256 MiB collection safety limit",
                      count, count * kRangeElementBytes));
  }
  // The statement's budgets and deadline are consulted before the memory is reserved, so a refused
  // range costs nothing. The budget pointer must be set.
  TESSEL_TRY(check_work_units(*ctx.budget, count, "range()"));
  TESSEL_TRY(charge_collection_items(*ctx.budget, ctx.budget->collected_items, count, "range()"));
  TESSEL_TRY(check_deadline(ctx));
  ValueList out;
  try {
    out.reserve(count);
  } catch (const std::bad_alloc&) {
    // Failure to reserve becomes an ordinary error of this query and does not escape as an
    // exception.
    return function_error(fmt::format("range() cannot allocate {} items", count));
  }
  std::int64_t current = start;
  for (std::uint64_t i = 0; i < count; ++i) {
    TESSEL_TRY(check_deadline_sampled(ctx, i));
    out.emplace_back(current);
    // The value is not advanced after the last item. A range ending at the largest integer would
    // otherwise overflow on a step it never uses and fail although all its items are valid.
    if (i + 1 < count && __builtin_add_overflow(current, step, &current))
      return function_error("range() value overflow");
  }
  return Value(std::move(out));
}

// A list argument of a vector function; none for Null.
Result<std::optional<ValueList>> vector_argument(const ExecutionContext& ctx, std::string_view name,
                                                 std::string_view position, const Expression& e,
                                                 const BindingRow& row) {
  Value v = TESSEL_TRY(evaluate_expression(ctx, e, row));
  // Null is passed on as an empty optional, which the callers turn into a Null result. An empty
  // list is different: it is a vector with no elements.
  if (v.is_null()) return std::optional<ValueList>();
  if (ValueList* list = v.as_list()) return std::optional<ValueList>(std::move(*list));
  if (const std::string* s = v.as_string()) {
    if (auto list = read_list_text(*s)) return std::optional<ValueList>(std::move(*list));
    return function_error(fmt::format(
        "{}(): {} argument must be a list of numbers, got a string that is not a bracketed list", name, position));
  }
  return function_error(
      fmt::format("{}(): {} argument must be a list of numbers, got {}", name, position, builtin_value_type_name(v)));
}

// Integers are widened to double; any other kind, Null included, is an error that names the
// zero-based position.
Result<double> vector_element(std::string_view name, std::string_view position, const ValueList& list, std::size_t i) {
  const Value& v = list[i];
  if (const std::int64_t* n = v.as_int()) return static_cast<double>(*n);
  if (const double* d = v.as_float()) return *d;
  return function_error(fmt::format("{}(): {} vector element {} must be a number, got {}", name, position, i,
                                    builtin_value_type_name(v)));
}

Result<Value> fn_norm(const ExecutionContext& ctx, const Args& args, const BindingRow& row) {
  if (args.size() != 1) return function_error("norm() requires 1 argument: norm(a)");
  std::optional<ValueList> a = TESSEL_TRY(vector_argument(ctx, "norm", "first", args[0], row));
  if (!a) return Value();
  // Sums the squares and takes the root: [3, 4] gives 9 + 16 = 25 and so 5. An empty list gives 0.
  double sum = 0;
  for (std::size_t i = 0; i < a->size(); ++i) {
    double x = TESSEL_TRY(vector_element("norm", "first", *a, i));
    sum += x * x;
  }
  return Value(std::sqrt(sum));
}

Result<Value> fn_dot_cosine(const ExecutionContext& ctx, std::string_view name, const Args& args, const BindingRow& row,
                            bool cosine) {
  if (args.size() != 2) return function_error(fmt::format("{0}() requires 2 arguments: {0}(a, b)", name));
  std::optional<ValueList> a = TESSEL_TRY(vector_argument(ctx, name, "first", args[0], row));
  // Both arguments are evaluated before either is tested for Null, so a bad second argument is
  // reported even when the first is Null.
  std::optional<ValueList> b = TESSEL_TRY(vector_argument(ctx, name, "second", args[1], row));
  if (!a || !b) return Value();
  if (a->size() != b->size())
    return function_error(
        fmt::format("{}(): vectors must have the same length, got {} and {}", name, a->size(), b->size()));
  // One pass gathers the dot product and both squared lengths; dot() simply ignores the latter
  // two.
  double dot = 0, sa = 0, sb = 0;
  for (std::size_t i = 0; i < a->size(); ++i) {
    double x = TESSEL_TRY(vector_element(name, "first", *a, i));
    double y = TESSEL_TRY(vector_element(name, "second", *b, i));
    dot += x * y;
    sa += x * x;
    sb += y * y;
  }
  if (!cosine) return Value(dot);
  double p = sa * sb;
  // A vector of zeros, or an empty one, has no direction, so the cosine is Null and no division by
  // zero takes place.
  if (p == 0) return Value();
  // One root of the product serves for both lengths. For [1, 0] and [1, 1], dot is 1 and p is 1 *
  // 2, giving 1 / sqrt(2), about 0.707.
  double q = dot / std::sqrt(p);
  // Sums that overflowed or held NaN give Null here, whereas dot() returns its sum as it is.
  return std::isfinite(q) ? Value(q) : Value();
}

}  // namespace

Result<Value> size_of_value(const Value& v, std::string_view label, std::string_view suffix) {
  switch (v.tag()) {
    // Counts characters, not bytes, and does not look for a list in the text: '[1, 2]' has size 6,
    // not 2.
    case ValueTag::String: return Value(static_cast<std::int64_t>(utf8_length(*v.as_string())));
    case ValueTag::List: return Value(static_cast<std::int64_t>(v.as_list()->size()));
    case ValueTag::Map: return Value(static_cast<std::int64_t>(v.as_map()->entries.size()));
    case ValueTag::Null: return Value();
    default:
      return function_error(fmt::format("{} expects a list{}, got {}", label, suffix, builtin_value_type_name(v)));
  }
}

Result<Value> eval_collection_function(const ExecutionContext& ctx, FunctionId id, std::string_view, const Args& args,
                                       const BindingRow& row) {
  switch (id) {
    case F::Size: {
      if (args.empty()) return missing_argument("size");
      Value v = TESSEL_TRY(evaluate_expression(ctx, args[0], row));
      return size_of_value(v, "size()", " or a string");
    }
    case F::Length: return collection_length(ctx, args, row);
    case F::Coalesce:
      // Arguments are evaluated from the left and only up to the first non-Null one, so an error
      // in a later argument stays unseen. An error before that point ends the call. No arguments,
      // or all Null, give Null.
      for (const Expression& e : args) {
        Value v = TESSEL_TRY(evaluate_expression(ctx, e, row));
        if (!v.is_null()) return v;
      }
      return Value();
    case F::Reverse: return fn_reverse(ctx, args, row);
    case F::Head: return fn_head_last(ctx, args, row, true);
    case F::Last: return fn_head_last(ctx, args, row, false);
    case F::Range: return fn_range(ctx, args, row);
    default: break;
  }
  return GraphError::internal("not a collection function", TESSEL_HERE);
}

Result<Value> eval_vector_function(const ExecutionContext& ctx, FunctionId id, const Args& args,
                                   const BindingRow& row) {
  switch (id) {
    case F::Dot: return fn_dot_cosine(ctx, "dot", args, row, false);
    case F::Cosine: return fn_dot_cosine(ctx, "cosine", args, row, true);
    case F::Norm: return fn_norm(ctx, args, row);
    default: break;
  }
  return GraphError::internal("not a vector function", TESSEL_HERE);
}

}  // namespace tessel::cypher::exec
