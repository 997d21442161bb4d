// The optimizer: rewrites a parsed query in place into its plan by running the
// 39 named passes in table order. A pass takes the query and the shared
// PassContext, returns nothing and cannot fail; a shape it does not recognise
// is left exactly as it was. The runner decides which passes run (the
// caller's disabled set, the valid-time guard) and, under EXPLAIN, records the
// passes that changed the plan in `optimizer_tags`.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "absl/container/flat_hash_map.h"
#include "datatypes/result.h"
#include "graph/languages/cypher/parser/query.h"
#include "graph/languages/cypher/planner/graph_view.h"
#include "graph/languages/cypher/planner/params.h"

namespace tessel::cypher {

// Evaluates an expression that refers to no variable, with the parameters,
// before execution (plan-time instants, inline property values).
using ConstantEvaluator = std::function<Result<Value>(const Expression&, const ParamMap&)>;

// The evaluator used when none is supplied: literals, parameters, list and
// map literals of those, negated numbers, and date('YYYY-MM-DD').
Result<Value> evaluate_constant_expression(const Expression& e, const ParamMap& params);

struct PlanServices {
  ConstantEvaluator evaluate;  // empty: evaluate_constant_expression
};

struct PassContext {
  std::optional<Value> plan_instant;  // a DateTime or Timestamp value
  const PlannerGraphView* graph = nullptr;
  const ParamMap* params = nullptr;
  const std::set<std::string>* disabled = nullptr;
  std::set<std::string> outer_variables;
  std::optional<absl::flat_hash_map<std::string, Value>> guard_endpoints;
  bool guarded = false;
  const PlanServices* services = nullptr;
};

using OptimizerPassFn = void (*)(CypherQuery&, const PassContext&);

struct OptimizerPass {
  std::string_view name;
  OptimizerPassFn run;
};

// The pass table, in execution order (names as in pass_table.h).
const std::array<OptimizerPass, 39>& optimizer_passes();

// Gives an unprefixed statement the graph's valid-time default, then runs the
// passes. Never fails.
void optimize_query(CypherQuery& query, const PlannerGraphView& graph, const ParamMap& params,
                    const std::set<std::string>& disabled, const PlanServices& services = {});

// Runs the pass sequence on one query (a nested query when `parent` is given).
void run_optimizer_passes(CypherQuery& query, const PlannerGraphView& graph, const ParamMap& params,
                          const std::set<std::string>& disabled, const std::set<std::string>& outer_variables,
                          const PassContext* parent, const PlanServices& services = {});

// The reason a statement must not receive the graph's valid-time default:
// "write", "valid_at" or "procedure"; nothing when it may.
std::optional<std::string> valid_time_default_skip_reason(const CypherQuery& query, const PlannerGraphView& graph);

// The refusal of FOR VALID_TIME AS OF (or a snapshot as of an instant) on a
// graph that declares no validity.
inline constexpr std::string_view kValidityUndeclaredRefusal =
    "FOR VALID_TIME AS OF needs a validity declaration, and this graph has none; declare one with CALL "
    "db.temporal.declare(...)";

// Records in the statement context the refusal of a context the graph cannot
// honour, or clears it.
void check_valid_time_context(CypherQuery& query, const PlannerGraphView& graph);

// True when evaluating the expression before execution gives the value every
// run would see: it refers to no variable, holds no pattern or subquery and
// calls no function whose value depends on the moment or on chance (rand(),
// randomUUID(), clock-reading temporal calls such as date() or timestamp()).
bool is_plan_time_constant(const Expression& e);

// Replaces each inline property test of MATCH-style patterns whose value is a
// plan-time constant by an equality with its value (recursing into CALL { }
// bodies). A value that fails to evaluate stays an expression.
void fold_inline_property_expressions(std::vector<Clause>& clauses, const ParamMap& params,
                                      const ConstantEvaluator& evaluate);

// Day count since 1970-01-01 of "YYYY-MM-DD", and the reverse.
std::optional<Date> parse_iso_date(std::string_view text);
std::string format_iso_date(Date d);

}  // namespace tessel::cypher
