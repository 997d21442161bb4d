// Small recursive operations over expression and predicate trees shared by the
// planner's passes, the clause pipeline and aggregation.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "datatypes/result.h"
#include "graph/languages/cypher/parser/clause.h"
#include "graph/languages/cypher/parser/query.h"

namespace tessel::cypher {

// True when the expression contains a call of one of the 16 aggregate
// functions, searching only where an aggregate makes the expression itself
// aggregating: not inside a CASE operand or WHEN conditions, comprehension
// filters, null tests, AND, OR, XOR or NOT, quantifiers, reduce(), window
// functions or subqueries (has_aggregate_call, the one definition).
bool contains_aggregate(const Expression& e);

// True when evaluating the expression can only give a value, never an
// error (a deadline or a budget aside): literals, parameters, variables and
// property reads. Everything else (calls, arithmetic, subqueries) may fail.
bool expression_cannot_fail(const Expression& e);
// The same for a condition: comparisons other than regular-expression
// matches (a bare operand of AND, OR, XOR or NOT among them), null tests, IN over a list written out,
// IN over a set of constants, the string tests and label checks, over
// operands that cannot fail, joined by AND, OR, XOR and NOT. Such a
// condition gives the same answer in any evaluation order.
bool predicate_cannot_fail(const Predicate& p);

// The pattern clause of a MATCH or OPTIONAL MATCH; nullptr for any other kind.
MatchClause* match_of(Clause& c);

// Calls `action` on the pattern list of every EXISTS predicate reached.
using ExistsPatternsAction = std::function<void(std::vector<Pattern>&)>;
void walk_predicate_exists_patterns(Predicate& p, const ExistsPatternsAction& action);
void walk_expression_exists_patterns(Expression& e, const ExistsPatternsAction& action);

// Evaluates [v IN nodes(path) WHERE condition | projection] without building
// the node list. `bind` returns a copy of the row with `variable` bound to the
// node; `test` and `project` evaluate the condition and projection on a row.
// A failure of either ends the whole comprehension with that failure; a node
// whose condition is not true is skipped; without a projection the node itself
// is taken.
template <class Row>
struct PathComprehension {
  std::function<Row(const Row&, const std::string& variable, const NodeValue& node)> bind;
  std::function<Result<bool>(const Row&, const Predicate&)> test;
  std::function<Result<Value>(const Row&, const Expression&)> project;
};

template <class Row>
Result<Value> comprehend_path_nodes(const PathComprehension<Row>& eval, const Row& row, const std::string& variable,
                                    const PathValue& path, const Predicate* condition, const Expression* projection) {
  ValueList out;
  out.reserve(path.nodes.size());
  for (const NodeValue& node : path.nodes) {
    Row bound = eval.bind(row, variable, node);
    if (condition) {
      bool keep = TESSEL_TRY(eval.test(bound, *condition));
      if (!keep) continue;
    }
    if (projection) {
      out.push_back(TESSEL_TRY(eval.project(bound, *projection)));
    } else {
      out.push_back(Value(node));
    }
  }
  return Value(std::move(out));
}

// What applying `row_limit` did to a result.
struct RowLimitReport {
  std::uint64_t limit = 0;
  std::optional<std::uint64_t> total_before;  // present when rows were cut
  std::uint64_t kept = 0;
};

struct RowLimitDiagnostics {
  std::optional<std::uint64_t> row_limit;
  std::optional<std::uint64_t> total_rows;
};

// Records the row limit in the diagnostics (created when absent) and, when
// rows were cut, the total and one truncation warning (also printed under the
// "stderr" warning policy).
void note_row_limit_truncation(std::optional<RowLimitDiagnostics>& diagnostics, std::vector<std::string>& warnings,
                               const std::optional<RowLimitReport>& report);

}  // namespace tessel::cypher
