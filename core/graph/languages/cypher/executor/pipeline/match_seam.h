// The seam between the clause pipeline and pattern execution: MATCH and
// OPTIONAL MATCH run through these two calls. MATCH goes to the pattern
// executor (match/match_clause.h); OPTIONAL MATCH is refused with an
// execution message until it is built.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "datatypes/result.h"
#include "graph/languages/cypher/executor/execution_context.h"
#include "graph/languages/cypher/executor/execution_support.h"
#include "graph/languages/cypher/executor/match/match_clause.h"
#include "graph/languages/cypher/executor/pipeline/row_set.h"
#include "graph/languages/cypher/parser/clause.h"

namespace tessel::cypher::exec {

// Extends every incoming row by the matches of the clause (from scratch when
// no row comes in). `fused_where`: the WHERE that followed the MATCH, already
// folded; rows failing it are not produced.
// `join_where`: the WHERE the pipeline runs over the rows of a MATCH of
// several patterns next, which the match may use to leave out rows that an
// equality among its AND-ed conditions fails.
Result<RowSet> run_match_clause(const ExecutionContext& ctx, const MatchClause& clause, RowSet rows,
                                const Predicate* fused_where, const Predicate* join_where = nullptr);
// The rows an opening MATCH gives, handed to `visit` one at a time as they
// are found rather than collected: one pattern, or several joined (or one
// with a named path) without a limit or a shortest path. Once `stop` is set
// (by the visitor), the matching ends.
Result<void> stream_match_clause(const ExecutionContext& ctx, const MatchClause& clause, const Predicate* fused_where,
                                 const std::function<Result<void>(const BindingRow&)>& visit,
                                 const bool* stop = nullptr, const Predicate* join_where = nullptr);
// An opening MATCH of several patterns (or one bound to a path) and the WHERE
// right after it: the joined rows go through the WHERE a chunk at a time as
// they are made, so a join that the WHERE cuts down is never held whole; the
// MATCH's own row count is checked as the join makes it. `filters_joined_opening`
// tells whether the clause has that shape (no limit, no distinct-node hint,
// no WHERE of its own).
bool filters_joined_opening(const MatchClause& m);
Result<RowSet> run_joined_opening_where(const ExecutionContext& ctx, const MatchClause& m, const Clause& where,
                                        const std::vector<std::string>& columns);
// The rows a MATCH extending `rows` gives, handed to `visit` one at a time as
// they are made, when the starts of every row are found by id; false, with
// nothing visited, when the rows take another route.
Result<bool> stream_match_over_rows(const ExecutionContext& ctx, const MatchClause& clause,
                                    const std::vector<BindingRow>& rows,
                                    const std::function<Result<void>(const BindingRow&)>& visit);
// The rows a per-row MATCH of several patterns gives over `rows`, handed to
// `visit` one at a time as they are joined (the rows are consumed; batches
// of one statement share `state`); false, with nothing visited, when the
// clause is not of that shape.
Result<bool> stream_match_join_over_rows(const ExecutionContext& ctx, const MatchClause& clause,
                                         std::vector<BindingRow>& rows, RowJoinState& state,
                                         const std::function<Result<void>(const BindingRow&)>& visit);
// The nodes an opening MATCH of one node pattern binds, in the order of its
// rows, without the rows; none when the clause is not of that shape.
Result<std::optional<std::vector<std::uint32_t>>> opening_match_node_scan(const ExecutionContext& ctx,
                                                                          const MatchClause& clause,
                                                                          const Predicate* fused_where);
Result<RowSet> run_optional_match_clause(const ExecutionContext& ctx, const MatchClause& clause, RowSet rows);

// The matches of an OPTIONAL MATCH that agree with one incoming row, counted
// without making a row of any: one matcher run of the clause's pattern from
// the row's bindings, held to `ceiling` matches ("OPTIONAL MATCH count
// expansion" names it when the query sets no max_work_units); the clause's
// own WHERE decides each match. None when the clause needs the whole
// OPTIONAL MATCH: several patterns or a shortest path.
Result<std::optional<std::uint64_t>> count_optional_matches(const ExecutionContext& ctx, const MatchClause& clause,
                                                            const BindingRow& row,
                                                            std::uint64_t ceiling = kSafetyCeilingRows);

}  // namespace tessel::cypher::exec
