// Rewrites at WITH boundaries, made only when they cannot change the result:
//
// - `hoist_with_where`: MATCH ... WITH items WHERE p becomes
//   MATCH ... WHERE p WITH items when p reads only variables the MATCH bound
//   and the WITH passes on, so the pushdown passes see p beside the MATCH.
// - `fold_aliasing_with`: a projection-only WITH followed by the final
//   RETURN (and only ORDER BY, SKIP, LIMIT) is removed, its aliases written
//   into the RETURN and what follows.
// - `hoist_terminal_return_over_with_top_k`: WITH items ORDER BY ... SKIP
//   ... LIMIT ... RETURN items at the end of a query becomes RETURN items
//   ORDER BY ... SKIP ... LIMIT ..., so the top-k fusions see it.
//
// A WITH item dropped by a fold must be one whose evaluation cannot fail,
// so that no error of the written query is lost.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "graph/languages/cypher/planner/optimizer.h"

namespace tessel::cypher {

using AliasMap = absl::flat_hash_map<std::string, Expression>;

void hoist_with_where(CypherQuery& query, const PassContext& ctx);
void fold_aliasing_with(CypherQuery& query, const PassContext& ctx);
void hoist_terminal_return_over_with_top_k(CypherQuery& query, const PassContext& ctx);

// Variables, property reads, literals, parameters, arithmetic and
// concatenation of those, and the text and vector score calls; a COUNT
// subquery without WHERE only with `allow_count_subquery`.
bool is_foldable_projection_expr(const Expression& e, bool allow_count_subquery);

// True when an expression anywhere in the condition contains an aggregate.
bool predicate_contains_aggregate(const Predicate& p);

// The WITH at `with_position` as a map from each output name to its
// expression, when folding it away cannot change what later clauses read.
// A WITH that only passes variables through has nothing to fold and gives
// nothing, unless `pass_through_only` (moving its ORDER BY and LIMIT behind
// the RETURN still gains).
std::optional<AliasMap> with_alias_substitutions(const std::vector<Clause>& clauses, std::size_t with_position,
                                                 bool allow_count_subquery, bool pass_through_only = false);

// The variables in scope after the clauses.
std::set<std::string> scope_after_clauses(const std::vector<Clause>& clauses);

// A RETURN and the ORDER BY, SKIP and LIMIT clauses after it with the map's
// names replaced by their expressions; the RETURN's columns keep their
// names. `order_reads_projection`: the ORDER BY stood before the RETURN
// (after the WITH), so it reads the WITH's names rather than the RETURN's
// columns. Nothing for a RETURN with HAVING or `*`, or an expression the
// rewrite cannot see through (one that binds names of its own).
std::optional<std::vector<Clause>> substitute_with_aliases(const std::vector<Clause>& clauses, const AliasMap& aliases,
                                                           bool order_reads_projection);

// MATCH ... WITH items WHERE p RETURN ... (then only ORDER BY, SKIP, LIMIT)
// as MATCH ... WHERE p' RETURN ..., the WITH's names written into the WHERE
// and the RETURN, when the WITH could be folded away (see
// with_alias_substitutions): every row the WITH kept still evaluates what
// its WHERE read. Nothing for any other shape.
std::optional<std::vector<Clause>> fold_filtering_with(const std::vector<Clause>& clauses, bool allow_count_subquery);

}  // namespace tessel::cypher
