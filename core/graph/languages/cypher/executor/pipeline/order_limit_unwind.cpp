// ORDER BY, SKIP, LIMIT and UNWIND over a whole RowSet.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <numeric>
#include <optional>

#include "graph/languages/cypher/executor/aggregation/sort_keys.h"
#include "graph/languages/cypher/executor/execution_support.h"
#include "graph/languages/cypher/executor/expression/batch_evaluate.h"
#include "graph/languages/cypher/executor/expression/evaluate.h"
#include "graph/languages/cypher/executor/match/constant_folding.h"
#include "graph/languages/cypher/executor/pipeline/clauses.h"
#include "graph/parallel/parallel_routines.h"
#include "platform/fast_routes.h"

namespace tessel::cypher::exec {
namespace {

using E = Expression;

// Sort keys of this many rows or more are computed on the query worker pool
// when the query allows it.
constexpr std::size_t kParallelSortKeyRows = 5000;

Result<std::uint64_t> row_count_argument(const ExecutionContext& ctx, const Expression& count,
                                         std::string_view message) {
  Value v = TESSEL_TRY(evaluate_expression(ctx, count, BindingRow{}));
  const std::int64_t* n = v.as_int();
  if (!n || *n < 0) return GraphError::execution(std::string(message));
  return static_cast<std::uint64_t>(*n);
}

bool is_white(char32_t c) {
  return c == U' ' || (c >= U'\t' && c <= U'\r') || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Trims Unicode white space at both ends.
std::string_view trim(std::string_view s) {
  std::size_t begin = 0, end = s.size();
  // Walk code points from the front.
  while (begin < end) {
    std::size_t len = 1;
    auto c = static_cast<unsigned char>(s[begin]);
    if (c >= 0xF0)
      len = 4;
    else if (c >= 0xE0)
      len = 3;
    else if (c >= 0xC0)
      len = 2;
    char32_t cp = c;
    if (len > 1 && begin + len <= end) {
      cp = c & (0xFF >> (len + 1));
      for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[begin + k]) & 0x3F);
    }
    if (!is_white(cp)) break;
    begin += len;
  }
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    auto c = static_cast<unsigned char>(s[start]);
    std::size_t len = end - start;
    char32_t cp = c;
    if (len > 1) {
      cp = c & (0xFF >> (len + 1));
      for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[start + k]) & 0x3F);
    }
    if (!is_white(cp)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

// A float in decimal or exponent form ("+" allowed in front); a number too
// large for a double reads as an infinity, one too small as zero.
std::optional<double> read_float_text(std::string_view p) {
  std::string_view f = !p.empty() && p[0] == '+' ? p.substr(1) : p;
  if (f.empty() || (f.size() != p.size() && f[0] == '-')) return std::nullopt;
  double d = 0;
  auto [ptr, ec] = std::from_chars(f.data(), f.data() + f.size(), d, std::chars_format::general);
  if (ptr != f.data() + f.size()) return std::nullopt;
  if (ec == std::errc()) return d;
  if (ec != std::errc::result_out_of_range) return std::nullopt;
  bool negative = f[0] == '-';
  std::string_view digits = negative ? f.substr(1) : f;
  std::size_t e = digits.find_first_of("eE");
  bool tiny = e != std::string_view::npos
                  ? (e + 1 < digits.size() && digits[e + 1] == '-')
                  : digits.find_first_not_of("0.") == std::string_view::npos ||
                        digits.substr(0, digits.find('.')).find_first_not_of('0') == std::string_view::npos;
  double magnitude = tiny ? 0.0 : std::numeric_limits<double>::infinity();
  return negative ? -magnitude : magnitude;
}

Value read_piece(std::string_view raw) {
  std::string_view p = trim(raw);
  if (p == "null") return Value();
  if (p == "true") return Value(true);
  if (p == "false") return Value(false);
  std::size_t digits_from = (!p.empty() && (p[0] == '+' || p[0] == '-')) ? 1 : 0;
  bool all_digits = p.size() > digits_from;
  for (std::size_t i = digits_from; i < p.size(); ++i)
    all_digits &= std::isdigit(static_cast<unsigned char>(p[i])) != 0;
  if (all_digits) {
    std::int64_t v = 0;
    std::string_view digits = p[0] == '+' ? p.substr(1) : p;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (ec == std::errc() && ptr == digits.data() + digits.size()) return Value(v);
  }
  // Decimal and exponent forms, read independently of the process locale.
  if (auto d = read_float_text(p)) return Value(*d);
  if (p.size() >= 2 && (p[0] == '\'' || p[0] == '"') && p.back() == p[0])
    return Value(std::string(p.substr(1, p.size() - 2)));
  return Value(std::string(p));
}

// The pieces of a list text's inner part, split at top-level commas.
std::vector<std::string_view> split_list_text(std::string_view inner) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  int depth = 0;
  char quote = 0;
  bool escaped = false;
  for (std::size_t i = 0; i < inner.size(); ++i) {
    char c = inner[i];
    if (quote) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == quote) {
        quote = 0;
      }
      continue;
    }
    if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '[' || c == '{') {
      ++depth;
    } else if (c == ']' || c == '}') {
      --depth;
    } else if (c == ',' && depth == 0) {
      pieces.push_back(inner.substr(start, i - start));
      start = i + 1;
    }
  }
  std::string_view last = inner.substr(start);
  if (!trim(last).empty()) pieces.push_back(last);
  return pieces;
}

}  // namespace

Result<void> check_work_budget(const ExecutionContext& ctx, std::uint64_t count, std::string_view unit,
                               std::string_view operation) {
  if (ctx.budget->max_work_units && count > *ctx.budget->max_work_units)
    return GraphError::execution(fmt::format(
        "Query produced {} {} while executing {}, exceeding the max_work_units budget of {}. Add a LIMIT clause or "
        "raise max_work_units.",
        count, unit, operation, *ctx.budget->max_work_units));
  return {};
}

std::optional<std::uint64_t> ordered_rows_wanted(const ExecutionContext& ctx, const std::vector<Clause>& clauses,
                                                 std::size_t at) {
  // Read twice (here and by the clause itself), a count must not change:
  // only a literal or a parameter.
  auto count = [&](const Expression& e, std::string_view message) -> std::optional<std::uint64_t> {
    if (e.kind() != ExprKind::Literal && e.kind() != ExprKind::Parameter) return std::nullopt;
    Result<std::uint64_t> n = row_count_argument(ctx, e, message);
    if (!n.ok()) return std::nullopt;
    return *n;
  };
  std::size_t next = at + 1;
  std::uint64_t skipped = 0;
  if (next < clauses.size())
    if (const auto* skip = clauses[next].as<Clause::Skip>()) {
      std::optional<std::uint64_t> n = count(skip->clause.count, "SKIP requires a non-negative integer");
      if (!n) return std::nullopt;
      skipped = *n;
      ++next;
    }
  if (next >= clauses.size()) return std::nullopt;
  const auto* limit = clauses[next].as<Clause::Limit>();
  if (limit == nullptr) return std::nullopt;
  std::optional<std::uint64_t> n = count(limit->clause.count, "LIMIT requires a non-negative integer");
  if (!n) return std::nullopt;
  std::uint64_t total = 0;
  if (__builtin_add_overflow(skipped, *n, &total)) return std::nullopt;
  return total;
}

Result<RowSet> execute_order_by(const ExecutionContext& ctx, const OrderByClause& clause, RowSet rows,
                                std::optional<std::uint64_t> keep) {
  TESSEL_TRY(check_deadline(ctx));
  std::vector<Expression> folded;
  for (const OrderItem& item : clause.items) folded.push_back(fold_constant_expression(ctx, *item.expression));
  // A key that fails to evaluate fails the clause: a time-out, a cancellation
  // or a missing parameter must not quietly sort as Null.
  std::vector<SortKeySpec> specs = sort_key_specs(clause.items);
  // The rows are already within the row budget; sorting them only advances
  // the clock.
  auto progress = [&](std::uint64_t placed) { return advance_clock(ctx, placed); };
  // Every row's keys, end to end; a key that is a variable the row binds to
  // a value is that value, as the evaluator reads it. Rows [begin, end) go
  // a batch at a time where the columns answer the keys.
  const std::size_t width = folded.size();
  auto keys_of_range = [&](std::size_t begin, std::size_t end, std::vector<Value>& keys) -> Result<void> {
    const std::span<const BindingRow> range(rows.rows.data() + begin, end - begin);
    if (TESSEL_TRY(key_values_in_batches(ctx, folded, range, keys))) return {};
    keys.clear();
    keys.reserve(range.size() * width);
    for (std::size_t i = 0; i < range.size(); ++i) {
      if (i > 0) TESSEL_TRY(check_deadline_sampled(ctx, i));
      for (const Expression& e : folded) {
        const auto* variable = e.as<E::Variable>();
        const Value* bound = variable != nullptr ? row_value(range[i], variable->name) : nullptr;
        keys.push_back(bound != nullptr ? *bound : TESSEL_TRY(evaluate_expression(ctx, e, range[i])));
      }
    }
    return {};
  };
  std::vector<Value> keys;
  if (ctx.parallel && ctx.parallel_key_reads && rows.rows.size() >= kParallelSortKeyRows) {
    // Ranges of rows on the query worker pool; each keeps its own failure,
    // and the failure of the earliest range is the clause's, as in order.
    const std::size_t threads = std::max<std::size_t>(1, query_thread_count());
    const std::size_t piece =
        std::max<std::size_t>(kParallelSortKeyRows / 2, (rows.rows.size() + 4 * threads - 1) / (4 * threads));
    std::vector<std::pair<std::size_t, std::size_t>> ranges;
    for (std::size_t from = 0; from < rows.rows.size(); from += piece)
      ranges.emplace_back(from, std::min(rows.rows.size(), from + piece));
    std::vector<std::vector<Value>> parts(ranges.size());
    std::vector<std::optional<GraphError>> failures(ranges.size());
    QueryDeadline deadline{ctx.deadline, ctx.cancel_flag.get()};
    ParallelFailure failure(deadline);
    std::vector<std::size_t> indices(ranges.size());
    std::iota(indices.begin(), indices.end(), std::size_t{0});
    TESSEL_TRY(parallel_try_for_each(indices, failure, [&](std::size_t& r) -> Result<void> {
      Result<void> done = keys_of_range(ranges[r].first, ranges[r].second, parts[r]);
      if (!done.ok()) failures[r] = done.error();
      return {};
    }));
    for (std::optional<GraphError>& f : failures)
      if (f) return std::move(*f);
    keys.reserve(rows.rows.size() * width);
    for (std::vector<Value>& part : parts)
      keys.insert(keys.end(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
  } else {
    TESSEL_TRY(keys_of_range(0, rows.rows.size(), keys));
  }
  std::vector<std::size_t> order;
  // Past half the rows a heap would hold nearly every row: the full sort
  // is cheaper, and the LIMIT cuts it.
  if (keep && *keep <= rows.rows.size() / 2) {
    // The first `keep` rows of the stable sort: every row is offered to a
    // heap of that many, ties kept by arrival.
    fast_routes::taken(fast_routes::Route::BoundedOrderBy);
    TopKHeap heap(specs, *keep);
    for (std::size_t i = 0; i < rows.rows.size(); ++i) {
      if (i > 0) TESSEL_TRY(check_deadline_sampled(ctx, i));
      topk_offer(heap, std::span<const Value>(keys.data() + i * width, width), i, i);
    }
    TESSEL_TRY(progress(rows.rows.size()));
    for (auto& [kept_keys, position] : topk_into_sorted(std::move(heap)))
      order.push_back(static_cast<std::size_t>(position));
  } else {
    order = TESSEL_TRY(sorted_positions(keys, rows.rows.size(), width, specs, progress));
  }
  std::vector<BindingRow> sorted;
  sorted.reserve(order.size());
  for (std::size_t p : order) sorted.push_back(std::move(rows.rows[p]));
  rows.rows = std::move(sorted);
  return rows;
}

Result<RowSet> execute_skip(const ExecutionContext& ctx, const SkipClause& clause, RowSet rows) {
  std::uint64_t n = TESSEL_TRY(row_count_argument(ctx, clause.count, "SKIP requires a non-negative integer"));
  if (n >= rows.rows.size())
    rows.rows.clear();
  else
    rows.rows.erase(rows.rows.begin(), rows.rows.begin() + static_cast<std::ptrdiff_t>(n));
  return rows;
}

Result<RowSet> execute_limit(const ExecutionContext& ctx, const LimitClause& clause, RowSet rows) {
  std::uint64_t n = TESSEL_TRY(row_count_argument(ctx, clause.count, "LIMIT requires a non-negative integer"));
  if (rows.rows.size() > n) rows.rows.resize(n);
  return rows;
}

Result<ValueList> read_unwind_list_text(const ExecutionContext& ctx, std::string_view text) {
  std::string_view inner = text.substr(1, text.size() - 2);
  ValueList out;
  if (trim(inner).empty()) return out;
  std::vector<std::string_view> pieces = split_list_text(inner);
  out.reserve(pieces.size());
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    TESSEL_TRY(check_deadline_sampled(ctx, i));
    out.push_back(read_piece(pieces[i]));
  }
  return out;
}

Result<RowSet> execute_unwind(const ExecutionContext& ctx, const UnwindClause& clause, RowSet rows) {
  TESSEL_TRY(check_deadline(ctx));
  std::vector<BindingRow> out;
  const auto* plain_var = clause.expression.as<E::Variable>();
  // A list parameter is read where the parameters hold it: each element is
  // copied once, into its row, rather than the whole list first.
  const ValueList* param_list = nullptr;
  if (const auto* param = clause.expression.as<E::Parameter>()) {
    if (auto it = ctx.parameters.find(param->name); it != ctx.parameters.end()) param_list = it->second.as_list();
  }
  for (std::size_t r = 0; r < rows.rows.size(); ++r) {
    TESSEL_TRY(check_deadline_sampled(ctx, r));
    BindingRow& row = rows.rows[r];
    Value value;
    bool taken = false;
    if (clause.consume_source && plain_var) {
      for (std::size_t i = 0; i < row.values.size(); ++i) {
        if (row.values[i].first != plain_var->name) continue;
        value = std::move(row.values[i].second);
        row.values[i] = std::move(row.values.back());
        row.values.pop_back();
        taken = true;
        break;
      }
    }
    if (!taken && param_list == nullptr) value = TESSEL_TRY(evaluate_expression(ctx, clause.expression, row));

    std::optional<ValueList> elements;
    if (param_list != nullptr) {
      // read in place below
    } else if (ValueList* list = value.as_list()) {
      elements = std::move(*list);
    } else if (const std::string* s = value.as_string(); s && s->size() >= 2 && s->front() == '[' && s->back() == ']') {
      elements = TESSEL_TRY(read_unwind_list_text(ctx, *s));
    } else if (value.is_null()) {
      continue;
    }
    if (!elements && param_list == nullptr) {
      TESSEL_TRY(check_row_budget(*ctx.budget, out.size(), 1, "UNWIND"));
      row_set_value(row, clause.alias, std::move(value));
      out.push_back(std::move(row));
      continue;
    }
    const std::size_t n = param_list != nullptr ? param_list->size() : elements->size();
    TESSEL_TRY(check_work_budget(ctx, n, "work units", "UNWIND collection"));
    TESSEL_TRY(check_row_budget(*ctx.budget, out.size(), n, "UNWIND"));
    // Grown geometrically: many input rows each unwinding a list stay linear.
    if (out.capacity() < out.size() + n) out.reserve(std::max(out.size() + n, 2 * out.capacity()));
    for (std::size_t i = 0; i < n; ++i) {
      TESSEL_TRY(check_deadline_sampled(ctx, i));
      BindingRow produced = i + 1 == n ? std::move(row) : row;
      row_set_value(produced, clause.alias, param_list != nullptr ? (*param_list)[i] : std::move((*elements)[i]));
      out.push_back(std::move(produced));
    }
  }
  rows.rows = std::move(out);
  rows.deferred_items.reset();
  return rows;
}

}  // namespace tessel::cypher::exec
