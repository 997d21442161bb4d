/*
 * Decides whether two outcomes of one statement agree, given what the statement's text leaves
 * open. row_order_of parses the text into a RowOrder, and route_difference then checks errors,
 * counters, warnings and rows in that order, returning the first disagreement as text. Rows are
 * split into runs by key_runs, and the runs are compared in pairs. Keys are compared on the
 * outcome's values and contents on its printed rows, so the two must line up by index.
 */
#include "route_compare.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <regex>

#include "graph/languages/cypher/parser/display_text.h"
#include "graph/languages/cypher/planner/parse_cache.h"

namespace tessel::cases {
namespace {

using cypher::Clause;
using cypher::Expression;

// The result column an ORDER BY item sorts on: an alias or variable it names,
// or a RETURN item it repeats.
std::optional<std::size_t> key_column(const cypher::ReturnClause& ret, const Expression& key) {
  const auto* var = key.as<Expression::Variable>();
  const std::string canonical = cypher::canonical_expression_key(key);
  // Aliases are tried before expressions, so a name that is both wins as an alias: in RETURN n.x
  // AS y, y AS z ORDER BY y the key is column 0, not column 1.
  if (var != nullptr)
    for (std::size_t i = 0; i < ret.items.size(); ++i)
      if (ret.items[i].alias == var->name) return i;
  for (std::size_t i = 0; i < ret.items.size(); ++i)
    if (cypher::canonical_expression_key(ret.items[i].expression) == canonical) return i;
  return std::nullopt;
}

// A star stands for a number of columns the items do not tell, so positions in ret.items no longer
// match result columns and row_order_of takes no keys.
bool returns_star(const cypher::ReturnClause& ret) {
  return std::any_of(ret.items.begin(), ret.items.end(), [](const cypher::ReturnItem& item) {
    const auto* var = item.expression.as<Expression::Variable>();
    return var != nullptr && var->name == "*";
  });
}

std::optional<std::uint64_t> literal_count(const Expression& e) {
  const auto* literal = e.as<Expression::Literal>();
  if (literal == nullptr) return std::nullopt;
  const std::int64_t* n = literal->value.as_int();
  if (n == nullptr || *n < 0) return std::nullopt;
  return static_cast<std::uint64_t>(*n);
}

// Sort directions play no part, as only equality is asked. A key column beyond either row makes
// the answer false, and with no key columns any two rows tie.
bool keys_tie(const std::vector<Value>& a, const std::vector<Value>& b, const RowOrder& order) {
  for (std::size_t k = 0; k < order.key_columns.size(); ++k) {
    const std::size_t c = order.key_columns[k];
    if (c >= a.size() || c >= b.size()) return false;
    if (cypher::exec::compare_values_total(a[c], b[c]) != std::weak_ordering::equivalent) return false;
  }
  return true;
}

// The runs of rows with equal keys, as [begin, end) positions; one run of
// every row when nothing orders them.
std::vector<std::pair<std::size_t, std::size_t>> key_runs(const Outcome& o, const RowOrder& order) {
  std::vector<std::pair<std::size_t, std::size_t>> runs;
  const std::size_t n = o.got.rows.size();
  if (order.key_columns.empty() || o.values.size() != n) {
    if (n != 0) runs.emplace_back(0, n);
    return runs;
  }
  for (std::size_t i = 0; i < n; ++i) {
    // Each row is held against the first row of the current run. Keys 1, 1, 2 give [0, 2) and [2,
    // 3).
    if (runs.empty() || !keys_tie(o.values[runs.back().first], o.values[i], order))
      runs.emplace_back(i, i + 1);
    else
      runs.back().second = i + 1;
  }
  return runs;
}

// A row's text with numbers that compare equal written alike (1 and 1.0, 0.0
// and -0.0): where equal values merge, either may stand for the others.
std::string merged_text(const std::string& row) {
  static const std::regex point_zero(R"((\d)\.0\b)");
  static const std::regex minus_zero(R"(-0(?![0-9.]))");
  // The .0 has to go first: -0.0 becomes -0 and then 0, whereas the minus pattern skips a -0
  // followed by a point. That same lookahead leaves -0.5 as it is.
  return std::regex_replace(std::regex_replace(row, point_zero, "$1"), minus_zero, "0");
}

std::vector<std::string> sorted_rows(const Outcome& o, std::pair<std::size_t, std::size_t> run, const RowOrder& order) {
  std::vector<std::string> rows(o.got.rows.begin() + static_cast<std::ptrdiff_t>(run.first),
                                o.got.rows.begin() + static_cast<std::ptrdiff_t>(run.second));
  if (order.merged)
    for (std::string& row : rows) row = merged_text(row);
  std::sort(rows.begin(), rows.end());
  return rows;
}

// Whether the ORDER BY names every result column, so that it fixes which
// rows a LIMIT keeps.
bool orders_every_column(const RowOrder& order, std::size_t columns) {
  for (std::size_t c = 0; c < columns; ++c)
    if (std::find(order.key_columns.begin(), order.key_columns.end(), c) == order.key_columns.end()) return false;
  return true;
}

// One route failed and the other gave rows: under a LIMIT that may have cut
// rows no order fixes, the routes may have stopped before different rows,
// one before the row whose value fails.
bool stopped_apart(const Outcome& want, const Outcome& have, const RowOrder& order) {
  if (!order.cut) return false;
  const Outcome& rows = want.got.error ? have : want;
  // Fewer rows than the limit means the limit did not stop that route early, so the other's error
  // is a real difference: 3 rows under LIMIT 5 excuse nothing.
  if (order.limit && rows.got.rows.size() < *order.limit) return false;
  return !orders_every_column(order, rows.got.columns.size());
}

std::vector<std::string> warning_kinds(const std::vector<std::string>& warnings) {
  std::vector<std::string> kinds;
  for (const std::string& w : warnings)
    if (!route_side_notice(w)) kinds.push_back(warning_kind(w));
  std::sort(kinds.begin(), kinds.end());
  return kinds;
}

std::string lines_of(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) out += "  " + l + "\n";
  return out;
}

std::optional<std::string> rows_difference(const Outcome& want, const Outcome& have, const RowOrder& order) {
  if (want.got.columns != have.got.columns)
    return fmt::format("columns {} against {}\n", fmt::join(want.got.columns, " | "),
                       fmt::join(have.got.columns, " | "));
  const std::size_t n = want.got.rows.size();
  if (have.got.rows.size() != n) return fmt::format("{} rows against {}\n", n, have.got.rows.size());
  // A LIMIT that left fewer rows than it allows cut nothing.
  const bool cut_end = order.cut && !(order.limit && n < *order.limit);
  const bool cut_start = order.skipped;
  // A cut from rows that nothing orders may keep any of them.
  if ((cut_end || cut_start) && order.key_columns.empty()) return std::nullopt;
  const auto want_runs = key_runs(want, order);
  const auto have_runs = key_runs(have, order);
  if (want_runs.size() != have_runs.size())
    return fmt::format("{} runs of equal keys against {}:\n{}against\n{}", want_runs.size(), have_runs.size(),
                       lines_of(want.got.rows), lines_of(have.got.rows));
  for (std::size_t r = 0; r < want_runs.size(); ++r) {
    const auto [wb, we] = want_runs[r];
    const auto [hb, he] = have_runs[r];
    // Only the runs touching a cut are loosened. With keys 1, 2, 2, 2 under LIMIT 3, each route
    // keeps the row of key 1, compared by content, and some two rows of key 2, compared by key and
    // size. A lone run can be at both cuts.
    const bool at_cut = (cut_end && r + 1 == want_runs.size()) || (cut_start && r == 0);
    if (at_cut) {
      if (we - wb != he - hb || !keys_tie(want.values[wb], have.values[hb], order))
        return fmt::format("the tied rows at the cut differ in key or number:\n{}against\n{}", lines_of(want.got.rows),
                           lines_of(have.got.rows));
      continue;
    }
    const std::vector<std::string> w = sorted_rows(want, want_runs[r], order);
    const std::vector<std::string> h = sorted_rows(have, have_runs[r], order);
    if (w != h)
      return fmt::format("rows{}:\n{}against\n{}", order.key_columns.empty() ? "" : " in order",
                         lines_of(want.got.rows), lines_of(have.got.rows));
  }
  return std::nullopt;
}

}  // namespace

// Works on the lowercased text, without parsing. The aggregate names carry their opening
// parenthesis, so a property such as n.count does not match.
bool merges_equal_values(const std::string& text) {
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static const char* merging[] = {
      "distinct", "intersect",        "except",          "count(", "sum(",      "avg(",      "min(",
      "max(",     "collect(",         "stdev(",          "std(",   "variance(", "var_samp(", "median(",
      "mode(",    "percentile_cont(", "percentile_disc("};
  for (const char* word : merging)
    if (lower.find(word) != std::string::npos) return true;
  // Every union is looked at until one merges, since a UNION ALL may be followed by a plain UNION.
  for (std::size_t at = lower.find("union"); at != std::string::npos; at = lower.find("union", at + 1))
    if (lower.compare(at, 9, "union all") != 0) return true;
  return false;
}

// merged is set before parsing and so holds even for a text that does not parse. Each early return
// hands back what has been found so far: cut, skipped and limit survive when the keys are dropped.
RowOrder row_order_of(const std::string& text) {
  RowOrder order;
  order.merged = merges_equal_values(text);
  auto parsed = cypher::parse_query_cached(text);
  if (!parsed.ok()) return order;
  const std::vector<Clause>& clauses = parsed->clauses;
  // The tail after the final RETURN: ORDER BY, SKIP (OFFSET), LIMIT. A set
  // operation's rows keep no order.
  std::size_t at = clauses.size();
  for (std::size_t i = clauses.size(); i-- > 0;) {
    if (clauses[i].as<Clause::Return>() != nullptr) {
      at = i;
      break;
    }
    if (clauses[i].as<Clause::Union>() != nullptr) return order;
  }
  if (at == clauses.size()) return order;
  const cypher::ReturnClause& ret = clauses[at].as<Clause::Return>()->clause;
  const cypher::OrderByClause* order_by = nullptr;
  for (std::size_t i = at + 1; i < clauses.size(); ++i) {
    if (const auto* o = clauses[i].as<Clause::OrderBy>()) order_by = &o->clause;
    if (const auto* s = clauses[i].as<Clause::Skip>()) {
      const std::optional<std::uint64_t> count = literal_count(s->clause.count);
      // SKIP 0 drops nothing; a count that is not a literal may drop rows, so it is taken as
      // skipping.
      order.skipped = !count || *count != 0;
    }
    if (const auto* l = clauses[i].as<Clause::Limit>()) {
      order.cut = true;
      order.limit = literal_count(l->clause.count);
    }
  }
  if (order_by == nullptr || returns_star(ret)) return order;
  for (const cypher::OrderItem& item : order_by->items) {
    std::optional<std::size_t> column = key_column(ret, *item.expression);
    // One key outside the result voids them all: under ORDER BY hidden, a, equal values of a need
    // not be adjacent, so a alone would not describe the order.
    if (!column) {
      order.key_columns.clear();
      order.specs.clear();
      return order;
    }
    order.key_columns.push_back(*column);
    order.specs.push_back(cypher::exec::sort_key_spec(item));
  }
  return order;
}

// Matches a fixed piece of the message, so it has to change along with that wording.
bool route_side_notice(const std::string& text) { return text.find(" duplicate id(s) on type '") != std::string::npos; }

std::string warning_kind(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\'' || c == '`') {
      // A closed quote pair is kept empty, so 'ab' becomes '', and i lands on the closing quote
      // for the loop to step over. A quote without a partner is copied as ordinary text.
      const std::size_t end = text.find(c, i + 1);
      if (end != std::string::npos) {
        out += c;
        out += c;
        i = end;
        continue;
      }
    }
    if (c >= '0' && c <= '9') {
      // A digit adds a mark only when none precedes it, so 7 and 1234 both become one #, and 1.5
      // becomes #.#.
      if (out.empty() || out.back() != '#') out += '#';
      continue;
    }
    out += c;
  }
  return out;
}

std::optional<std::string> route_difference(const Outcome& want, const Outcome& have, const RowOrder& order) {
  // This has to come first, as the next test reports any case of one side failing. When it
  // applies, counters and warnings are not compared.
  if (want.got.error.has_value() != have.got.error.has_value() && stopped_apart(want, have, order)) return std::nullopt;
  if (want.got.error.has_value() != have.got.error.has_value() ||
      (want.got.error && want.got.error->first != have.got.error->first)) {
    auto said = [](const Outcome& o) {
      return o.got.error ? fmt::format("error {}: {}", o.got.error->first, o.got.error->second)
                         : std::string("success");
    };
    return fmt::format("{}\nagainst\n{}\n", said(want), said(have));
  }
  if (want.got.counters != have.got.counters) {
    auto line = [](const Outcome& o) { return o.got.counters ? counters_line(*o.got.counters) : "no counters"; };
    return fmt::format("{} against {}\n", line(want), line(have));
  }
  if (warning_kinds(want.got.warnings) != warning_kinds(have.got.warnings))
    return fmt::format("warnings\n{}against\n{}", lines_of(want.got.warnings), lines_of(have.got.warnings));
  // Here both sides failed with the same kind of error, so the routes agree without a look at
  // rows.
  if (want.got.error) return std::nullopt;
  return rows_difference(want, have, order);
}

}  // namespace tessel::cases
