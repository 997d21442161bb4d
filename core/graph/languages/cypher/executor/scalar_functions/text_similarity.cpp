// Fuzzy matching and text filters: edit distance, normalisation, Jaccard
// similarity of token sets, n-grams, any-of needle tests and regular
// expressions. Same frame as the plain string functions: counts first,
// arguments left to right, texts counted in characters.
#include <absl/container/flat_hash_set.h>

#include <algorithm>

#include "datatypes/graph_error.h"
#include "datatypes/list_text.h"
#include "datatypes/unicode_chars.h"
#include "graph/languages/cypher/executor/execution_support.h"
#include "graph/languages/cypher/executor/expression/evaluate.h"
#include "graph/languages/cypher/executor/scalar_functions/families.h"
#include "graph/languages/cypher/planner/regex_cache.h"

namespace tessel::cypher::exec {
namespace {

using F = FunctionId;

// Levenshtein over characters. The table has one cell per pair of
// characters, so each row is charged to the query's work meter: two long
// texts cannot run past the deadline or the work budget unnoticed.
Result<std::int64_t> edit_distance(const ExecutionContext& ctx, std::string_view a, std::string_view b) {
  // Equal bytes mean distance 0, answered before any text is decoded or charged.
  if (a == b) return std::int64_t{0};
  std::vector<char32_t> x = utf8_chars(a), y = utf8_chars(b);
  // Against an empty text the distance is the other text's length in characters: "" against "abc"
  // is 3. Past these two returns both rows have at least two cells.
  if (x.empty()) return static_cast<std::int64_t>(y.size());
  if (y.empty()) return static_cast<std::int64_t>(x.size());
  // Two rows are enough, since a cell reads just the row above and its left neighbour. previous[j]
  // is the distance between the first i-1 characters of a and the first j of b; current is the row
  // being filled.
  std::vector<std::size_t> previous(y.size() + 1), current(y.size() + 1);
  // Row 0: making j characters out of nothing takes j insertions.
  for (std::size_t j = 0; j <= y.size(); ++j) previous[j] = j;
  EvaluationMeter meter(ctx, "text_edit_distance()");
  for (std::size_t i = 1; i <= x.size(); ++i) {
    // Charged before the row is computed, so an exhausted budget stops the loop at the next row
    // boundary.
    TESSEL_TRY(meter.charge(y.size()));
    // Column 0: i characters of a become the empty text by i deletions.
    current[0] = i;
    for (std::size_t j = 1; j <= y.size(); ++j) {
      // A diagonal step costs nothing when the characters agree, else 1. For "cat" and "cut" the
      // diagonal costs are 0, 1, 0, so the distance is 1.
      std::size_t substitute = previous[j - 1] + (x[i - 1] == y[j - 1] ? 0 : 1);
      // The three candidates are deleting from a, inserting from b, and the diagonal step.
      current[j] = std::min({previous[j] + 1, current[j - 1] + 1, substitute});
    }
    std::swap(previous, current);
  }
  // The swap after the last row left that row in previous, so the answer is read there and not in
  // current.
  return static_cast<std::int64_t>(previous[y.size()]);
}

// Keeps letters and digits in lower case, turns each run of white space into one space and drops
// other characters without a gap: "Hello,  World!" gives "hello world", while "a-b" gives "ab".
std::string normalized(std::string_view text) {
  std::string out;
  // Starting as if a space had just been written suppresses leading white space. Dropped
  // characters leave the flag alone, so "a - b" gives "a b" with a single space.
  bool after_space = true;
  for (char32_t c : utf8_chars(text)) {
    if (is_alphanumeric(c)) {
      append_lower_char(out, c);
      after_space = false;
    } else if (is_white_space(c)) {
      if (!after_space) out.push_back(' ');
      after_space = true;
    }
  }
  // White space at the end, as in "a !", has already written one space, which is cut here.
  return std::string(trim_white(out, true, true));
}

using TokenSet = absl::flat_hash_set<std::string>;

// Splits at white space alone. Case and punctuation stay, so "Red red, red" gives three tokens:
// "Red", "red," and "red". Repeats collapse in the set.
TokenSet word_tokens(std::string_view text) {
  TokenSet out;
  std::vector<char32_t> chars = utf8_chars(text);
  std::size_t i = 0;
  while (i < chars.size()) {
    while (i < chars.size() && is_white_space(chars[i])) ++i;
    std::size_t start = i;
    while (i < chars.size() && !is_white_space(chars[i])) ++i;
    // start equals i when only white space was left at the end; the test keeps an empty token out
    // of the set.
    if (i > start) out.insert(utf8_from_chars(chars.data() + start, chars.data() + i));
  }
  return out;
}

// The split rule's pieces; an empty separator also yields the empty piece.
TokenSet separated_tokens(std::string_view text, std::string_view separator) {
  TokenSet out;
  for (std::string_view piece : split_pieces(text, separator)) out.emplace(piece);
  if (separator.empty()) out.emplace();
  return out;
}

Result<Value> fn_jaccard(const ExecutionContext& ctx, const Args& args, const BindingRow& row) {
  if (args.size() != 2 && args.size() != 3)
    return function_error("text_jaccard() requires 2-3 arguments: (a, b [, separator])");
  Value a = TESSEL_TRY(text_argument(ctx, args[0], row));
  Value b = TESSEL_TRY(text_argument(ctx, args[1], row));
  std::optional<std::string> separator;
  if (args.size() == 3) {
    Value s = TESSEL_TRY(evaluate_expression(ctx, args[2], row));
    // A null separator is refused as well; leaving the argument out is the way to split by words.
    if (!s.as_string()) return function_error("text_jaccard(): separator must be a string");
    separator = *s.as_string();
  }
  // Tested after all arguments are evaluated, so a bad separator is an error even when a text is
  // null.
  if (a.is_null() || b.is_null()) return Value();
  TokenSet x = separator ? separated_tokens(*a.as_string(), *separator) : word_tokens(*a.as_string());
  TokenSet y = separator ? separated_tokens(*b.as_string(), *separator) : word_tokens(*b.as_string());
  // Two empty sets count as identical; this also avoids 0/0 below. With just one set empty the
  // quotient is 0.
  if (x.empty() && y.empty()) return Value(1.0);
  std::size_t shared = 0;
  for (const auto& t : x) shared += y.contains(t) ? 1 : 0;
  // The union is both sizes less the shared tokens: {a,b,c} and {b,c,d} share 2, so the score is 2
  // / (3 + 3 - 2) = 0.5.
  return Value(static_cast<double>(shared) / static_cast<double>(x.size() + y.size() - shared));
}

Result<Value> fn_ngrams(const ExecutionContext& ctx, const Args& args, const BindingRow& row) {
  if (args.size() != 2) return function_error("text_ngrams() requires 2 arguments: (string, n)");
  Value input = TESSEL_TRY(text_argument(ctx, args[0], row));
  Value n = TESSEL_TRY(evaluate_expression(ctx, args[1], row));
  if (input.is_null() || !n.as_int()) return Value();
  std::int64_t size = *n.as_int();
  // Zero is an error, while a negative n or one longer than the text gives an empty list below.
  if (size == 0) return function_error("text_ngrams(): n must be \u2265 1");
  std::vector<char32_t> chars = utf8_chars(*input.as_string());
  ValueList out;
  // The sign is tested first, so the unsigned cast sees a positive size only.
  if (size < 0 || chars.size() < static_cast<std::uint64_t>(size)) return Value(std::move(out));
  auto width = static_cast<std::size_t>(size);
  // Windows overlap and repeats are kept: "abcd" with n = 2 gives "ab", "bc", "cd", that is 4 - 2
  // + 1 grams.
  for (std::size_t i = 0; i + width <= chars.size(); ++i)
    out.emplace_back(utf8_from_chars(chars.data() + i, chars.data() + i + width));
  return Value(std::move(out));
}

Result<Value> fn_any_needle(const ExecutionContext& ctx, const Args& args, const BindingRow& row, bool prefix) {
  if (args.empty())
    return function_error(prefix ? "text_starts_with_any() requires at least 1 argument"
                                 : "text_contains_any() requires at least 1 argument");
  Value text = TESSEL_TRY(text_argument(ctx, args[0], row));
  // A null text answers before the needles are evaluated, so a failing needle expression goes
  // unreported here.
  if (text.is_null()) return Value();
  std::string_view s = *text.as_string();
  // A needle that is not a string, null included, never matches; an empty string matches every
  // text.
  auto passes = [&](const Value& needle) {
    const std::string* n = needle.as_string();
    if (!n) return false;
    return prefix ? s.starts_with(*n) : s.find(*n) != std::string_view::npos;
  };
  auto any_of = [&](const ValueList& needles) { return std::any_of(needles.begin(), needles.end(), passes); };
  // With exactly one needle argument, it may be a list, a list written as text, or a plain string.
  if (args.size() == 2) {
    Value second = TESSEL_TRY(evaluate_expression(ctx, args[1], row));
    if (const std::string* t = second.as_string()) {
      // A string in square brackets is read as a list, so "[x]" looks for the list's items and not
      // for the brackets. Text that cannot be read as a list matches nothing.
      if (!t->empty() && t->front() == '[' && t->back() == ']') {
        auto list = read_list_text(*t);
        return Value(list ? any_of(*list) : false);
      }
      return Value(passes(second));
    }
    if (const ValueList* list = second.as_list()) return Value(any_of(*list));
    return Value(false);
  }
  // With several needles each is taken as it stands: lists are not opened and bracketed strings
  // are literal. The first match returns, leaving later arguments unevaluated. With the text alone
  // the loop does not run and the answer is false.
  for (std::size_t i = 1; i < args.size(); ++i) {
    Value needle = TESSEL_TRY(evaluate_expression(ctx, args[i], row));
    if (passes(needle)) return Value(true);
  }
  return Value(false);
}

Result<Value> fn_match_regex(const ExecutionContext& ctx, const Args& args, const BindingRow& row) {
  if (args.size() != 2 && args.size() != 3)
    return function_error("text_match_regex() requires 2 or 3 args: (text, pattern[, flags])");
  Value text = TESSEL_TRY(evaluate_expression(ctx, args[0], row));
  Value pattern = TESSEL_TRY(evaluate_expression(ctx, args[1], row));
  std::optional<std::string> flags;
  if (args.size() == 3) {
    Value f = TESSEL_TRY(evaluate_expression(ctx, args[2], row));
    if (const std::string* s = f.as_string())
      flags = *s;
    else if (!f.is_null())
      return function_error("text_match_regex() flags must be a string");
  }
  if (text.as_string() && pattern.is_null()) return Value();
  if (!(text.as_string() && pattern.as_string())) {
    // Null wins over a wrong type: a null text with a numeric pattern gives null, not the error.
    if (text.is_null() || pattern.is_null()) return Value();
    return function_error("text_match_regex() expects (string, string[, string])");
  }
  std::string source;
  if (flags) {
    for (char c : *flags)
      if (std::string_view("imsxU").find(c) == std::string_view::npos)
        return function_error(fmt::format("text_match_regex() unknown flag '{}'; valid: i, m, s, x, U", c));
    // The engine would take an empty group and a repeated flag; both are
    // refused as patterns, so that flags given by mistake are never ignored.
    if (flags->empty()) return function_error("text_match_regex() invalid pattern: empty flag group '(?)'");
    for (std::size_t i = 0; i < flags->size(); ++i)
      if (flags->find((*flags)[i], i + 1) != std::string::npos)
        return function_error(
            fmt::format("text_match_regex() invalid pattern: flag '{}' given twice in '(?{})'", (*flags)[i], *flags));
    // Flags become an inline group in front of the pattern: flags "is" with "a.b" compile as
    // "(?is)a.b". They are thus part of the source handed to the compile call.
    source = fmt::format("(?{}){}", *flags, *pattern.as_string());
  } else {
    source = *pattern.as_string();
  }
  Result<SharedRegex> compiled = compile_regex_shared(source);
  if (!compiled.ok())
    return function_error(fmt::format("text_match_regex() invalid pattern: {}", failure_message(compiled.error())));
  bool found = TESSEL_TRY(regex_search(**compiled, *text.as_string()));
  return Value(found);
}

}  // namespace

Result<Value> eval_text_similarity_function(const ExecutionContext& ctx, FunctionId id, const Args& args,
                                            const BindingRow& row) {
  switch (id) {
    case F::TextEditDistance: {
      if (args.size() != 2) return function_error("text_edit_distance() requires 2 arguments");
      Value a = TESSEL_TRY(text_argument(ctx, args[0], row));
      Value b = TESSEL_TRY(text_argument(ctx, args[1], row));
      // Both arguments are evaluated before this test, so a failure in the second is reported even
      // when the first is null.
      if (a.is_null() || b.is_null()) return Value();
      std::int64_t distance = TESSEL_TRY(edit_distance(ctx, *a.as_string(), *b.as_string()));
      return Value(distance);
    }
    case F::TextNormalize: {
      if (args.size() != 1) return function_error("text_normalize() requires 1 argument");
      Value a = TESSEL_TRY(text_argument(ctx, args[0], row));
      if (a.is_null()) return Value();
      return Value(normalized(*a.as_string()));
    }
    case F::TextJaccard: return fn_jaccard(ctx, args, row);
    case F::TextNgrams: return fn_ngrams(ctx, args, row);
    case F::TextContainsAny: return fn_any_needle(ctx, args, row, false);
    case F::TextStartsWithAny: return fn_any_needle(ctx, args, row, true);
    case F::TextMatchRegex: return fn_match_regex(ctx, args, row);
    default: break;
  }
  // Reached only by an id this switch does not list, which is a dispatch mistake and not a user's
  // error.
  return GraphError::internal("not a string function", TESSEL_HERE);
}

}  // namespace tessel::cypher::exec
