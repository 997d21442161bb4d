// Moving WHERE conditions into MATCH patterns, where the node scan answers
// them from the property, range and id indexes and the matcher tests them
// while it scans and expands: the passes push_where_into_match (run twice)
// and fold_or_to_in between the two runs, and the splitter that classifies
// one WHERE against one MATCH.
//
// A condition moves only when the pattern test gives exactly the rows the
// WHERE gives, and when nothing else in the WHERE can fail (a WHERE that may
// raise an error is evaluated on every row it would have been evaluated on,
// so the errors stay those of the plan as written).
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "graph/languages/cypher/planner/conditions.h"
#include "graph/languages/cypher/planner/optimizer.h"

namespace tessel::cypher {

// What one WHERE predicate gives one MATCH: the tests to write into the node
// patterns' property maps.
struct PushdownSet {
  struct Equality {
    std::string variable, property;
    Value value;
  };
  struct InList {
    std::string variable, property;
    std::vector<Value> values;
  };
  struct Bound {
    std::string variable, property;
    ComparisonOp op = ComparisonOp::GreaterThan;  // LessThan, LessThanEq, GreaterThan, GreaterThanEq
    Value value;
  };
  struct VariableEquality {
    std::string variable, property, other;
  };
  struct NodePropertyEquality {
    std::string variable, property, other, other_property;
  };
  enum class TextKind : std::uint8_t { StartsWith, Contains, EndsWith };
  struct StringMatch {
    std::string variable, property;
    TextKind kind = TextKind::StartsWith;
    std::string text;
  };
  struct General {
    std::string variable, property;
    PropertyPredicate predicate;
  };

  std::vector<Equality> equalities;
  std::vector<InList> in_lists;
  std::vector<Bound> bounds;
  std::vector<VariableEquality> variable_equalities;
  std::vector<NodePropertyEquality> node_property_equalities;
  std::vector<StringMatch> string_matches;
  std::vector<General> general;

  bool empty() const;
};

// Per (variable, property): taken by a non-range test, or the bound sides
// taken so far.
struct PushedKeyState {
  bool taken = false;
  bool lower = false;
  bool upper = false;
};
using PushedKeys = absl::flat_hash_map<std::pair<std::string, std::string>, PushedKeyState>;

// What the splitter may use besides the predicate.
struct SplitContext {
  std::set<std::string> pattern_variables;  // node variables of the clause's patterns
  std::set<std::string> earlier_nodes;      // node variables of earlier MATCH clauses
  std::set<std::string> earlier_scalars;    // WITH, UNWIND and LOAD CSV names of earlier clauses
  const ParamMap* params = nullptr;
  const PlannerGraphView* graph = nullptr;  // for the keys a pattern test reads otherwise than WHERE
};

struct SplitResult {
  PushdownSet pushed;
  std::optional<Predicate> residual;  // none when every conjunct was taken
};

SplitResult split_where_for_pushdown(const Predicate& where, const SplitContext& ctx, PushedKeys& keys);

// Writes the set into the node patterns; false when some entry was not
// written (its key already held a test).
bool apply_pushdown_to_patterns(const PushdownSet& set, std::vector<Pattern>& patterns);

// Whether the WHERE adds nothing to the property tests that the node
// patterns of the first `count` patterns already hold: pushed into copies
// of them emptied of their tests, it leaves no residue and writes exactly
// tests they hold (equalities, IN lists in order, bounds and ranges, and
// their null-accepting forms). Undecided is false; the patterns are not
// changed.
bool where_covered_by_patterns(const Predicate& where, const std::vector<Pattern>& patterns, std::size_t count,
                               const ParamMap& params, const PlannerGraphView* graph);

// coalesce(v.p, d): the variable, the property and d.
struct CoalesceDefault {
  std::string variable, property;
  const Expression* fallback = nullptr;
};
std::optional<CoalesceDefault> coalesce_property_default(const Expression& e);

// d op value for a constant d (a literal, or a supplied parameter): true,
// false or unknown (null); none when d is not constant or the comparison fails.
std::optional<exec::Tri> fold_constant_comparison(const Expression& operand, ComparisonOp op, const Value& value,
                                                  const ParamMap& params);

// a op b read as b op' a: < and > swap, <= and >= swap, the rest stay.
ComparisonOp mirrored_comparison(ComparisonOp op);

// A literal's value or a supplied parameter's (noted as a parameter value
// read); none otherwise.
std::optional<Value> constant_value(const Expression& e, const ParamMap& params);

// Whether evaluating the predicate on any row can fail. Conservative: only
// forms that never raise an error answer false.
bool predicate_may_fail(const Predicate& p, const ParamMap& params);

// Whether a pattern's property test on a node reads the key as v.key does in
// an expression (the keys answered from the node's type, title or spatial
// settings when no value is stored are not).
bool node_key_pushable(const PlannerGraphView& graph, const std::string& property);

// A shortest-path search decides its paths before the WHERE: its clause
// keeps its conditions where they are written.
bool has_shortest_path_assignment(const MatchClause& m);

void push_where_into_match(CypherQuery& query, const PassContext& ctx);
void fold_or_to_in(CypherQuery& query, const PassContext& ctx);

}  // namespace tessel::cypher
