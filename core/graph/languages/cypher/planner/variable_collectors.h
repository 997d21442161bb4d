// The planner's OR-to-IN folding and the walkers that tell which variables a
// piece of a query reads or binds.
//
// Each collector adds names to the caller's set (duplicates collapse), never
// removes one, and cannot fail.
#pragma once

#include <span>
#include <string>
#include <vector>

#include <absl/container/flat_hash_set.h>

#include "graph/languages/cypher/parser/clause.h"
#include "graph/languages/cypher/parser/query.h"

namespace tessel::cypher::exec {

using NameSet = absl::flat_hash_set<std::string>;

// One `v.p = value` disjunct (value a literal or a parameter).
struct EqualityDisjunct {
  std::string variable;
  std::string property;
  Expression value;
};

// `n.x = 1 OR n.x = 2` becomes `n.x IN [1, 2]`: equalities on one property
// group into an IN list (groups first, in first-seen order, then the other
// disjuncts); And and Not are searched, Xor and leaves are not.
Predicate fold_or_to_in_predicate(const Predicate& pred);
void split_or_disjuncts(const Predicate& pred, std::vector<EqualityDisjunct>& equalities,
                        std::vector<Predicate>& residuals);

void collect_expression_variables(const Expression& expr, NameSet& out);
void collect_predicate_variables(const Predicate& pred, NameSet& out);
void collect_pattern_variables(const std::vector<Pattern>& patterns, NameSet& out);
void collect_clause_variables(const Clause& clause, NameSet& out);
// The variables a clause brings into scope.
void collect_clause_defined_variables(const Clause& clause, NameSet& out);

// The output column names of a query's last RETURN: alias, else display text.
std::vector<std::string> last_return_columns(const CypherQuery& query);

// The names a RETURN or WITH makes: `*` stands for the names of `scope` that
// no explicit item names, in scope order.
std::vector<std::string> projected_names(const std::vector<ReturnItem>& items, const std::vector<std::string>& scope);
// The variable names in scope after the first `count` clauses, in the order
// the query wrote them.
std::vector<std::string> scope_names(std::span<const Clause> clauses);
// The same walk starting from `initial` names; each WITH keeps `kept` (the
// imports a CALL (x) or CALL (*) body sees through every WITH) after its own
// names.
std::vector<std::string> scope_names(std::span<const Clause> clauses, std::vector<std::string> initial,
                                     const std::vector<std::string>& kept);

// The outer names a CALL { } body imports, in byte order: the listed ones
// (CALL (x, y) or the leading WITH of CALL { WITH x ... }), every name of
// `outer` for CALL (*), none for CALL ().
std::vector<std::string> subquery_import_names(const Clause::CallSubquery& call, std::span<const std::string> outer);
// The columns a CALL { } body returns: its RETURN's. A `*` there stands for
// the names in the body's scope at that RETURN, starting from the imports
// (`imports`, as subquery_import_names gives them), which a CALL (x) or
// CALL (*) body also keeps through every WITH.
std::vector<std::string> subquery_return_columns(const Clause::CallSubquery& call,
                                                 const std::vector<std::string>& imports);
// The same for each arm of the body's set operations, the first arm first.
std::vector<std::vector<std::string>> subquery_arm_columns(const Clause::CallSubquery& call,
                                                           const std::vector<std::string>& imports);

}  // namespace tessel::cypher::exec
