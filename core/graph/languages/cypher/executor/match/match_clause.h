// MATCH clause execution: turns a clause's comma-separated patterns into rows,
// from scratch for a MATCH that opens the query or by extending each incoming
// row. Owns the join between patterns and rows (matcher runs or hash-join
// probes), relationship uniqueness across the patterns of one clause, the row
// and work-unit budgets with the labels "MATCH", "MATCH join", "MATCH indexed
// join" and "MATCH expansion", the distinct-node shortcut and the binding of
// named paths. A shortest-path assignment hands the clause to the shortest
// path runner.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "datatypes/result.h"
#include "graph/languages/cypher/executor/execution_context.h"
#include "graph/languages/cypher/executor/match/hash_join.h"
#include "graph/languages/cypher/executor/match/pattern_matcher.h"
#include "graph/languages/cypher/executor/match/value_join.h"
#include "graph/languages/cypher/parser/clause.h"

namespace tessel::cypher::exec {

// The rows handed between clauses and their column names.
struct MatchRowSet {
  std::vector<BindingRow> rows;
  std::vector<std::string> columns;
};

// `pushed_where`: the folded WHERE that directly follows a single-pattern
// MATCH, run here instead of by the pipeline. The incoming rows are consumed.
// `join_where`: the WHERE that the pipeline runs over the rows of a MATCH of
// several patterns right after it; the match may leave out the rows that an
// equality among its AND-ed conditions fails (value_join.h).
Result<MatchRowSet> execute_match(const ExecutionContext& ctx, const MatchClause& clause, MatchRowSet incoming,
                                  const Predicate* pushed_where, const Predicate* join_where = nullptr);

// The rows of an opening MATCH of one pattern (no named path), handed to
// `visit` in match order a batch of start nodes at a time instead of being
// collected: the same rows execute_match gives, never all held at once.
// Once `stop` is set (by the visitor), the matcher ends after its batch.
Result<void> stream_opening_match(const ExecutionContext& ctx, const MatchClause& clause, const Predicate* pushed_where,
                                  const std::function<Result<void>(const BindingRow&)>& visit,
                                  const bool* stop = nullptr);

// Whether stream_opening_match_slots may serve the clause: one pattern of
// single hops (at least one), no named path, LIMIT or distinct-node hint.
bool streams_match_slots(const MatchClause& clause);

// Takes a batch of matches as slot columns (one per pattern element) and the
// positions of those the WHERE keeps, ascending.
using MatchSlotsVisitor = std::function<Result<void>(const MatchSlots&, std::span<const std::uint32_t>)>;

// The matches stream_opening_match would bind to rows, in the same order
// under the same budgets and ceilings, handed to `visit` as slot batches
// without a row per match; the WHERE is tested on the node columns of each
// batch. False, with nothing run, when the clause is not of that shape or
// the WHERE reads more than the node variables' properties and identities.
Result<bool> stream_opening_match_slots(const ExecutionContext& ctx, const MatchClause& clause,
                                        const Predicate* pushed_where, const MatchSlotsVisitor& visit);

// Takes the chunk a batch belongs to, the batch and the kept positions.
using ChunkSlotsVisitor = std::function<Result<void>(std::size_t, const MatchSlots&, std::span<const std::uint32_t>)>;

// The matches of stream_opening_match_slots cut into chunks of consecutive
// starts: every match of chunk c comes before every match of chunk c + 1 in
// the serial order, and a chunk's batches reach `visit` in order, one at a
// time. `begin` is told the number of chunks before any batch, and again
// (with 1) when a run on the query pool failed and is done again on the
// query's thread, whose failure is the one raised: the visitor starts over.
// The chunks run on the worker pool when the statement may use it, its reads
// may leave the query's thread and the starts are many (a run whose chunks
// together meet the cap that max_work_units sets is done again on the query's
// thread); else there is one chunk.
Result<bool> stream_opening_match_slot_chunks(const ExecutionContext& ctx, const MatchClause& clause,
                                              const Predicate* pushed_where,
                                              const std::function<void(std::size_t)>& begin,
                                              const ChunkSlotsVisitor& visit);

// Takes a batch of rows (they may be moved from); answers whether more are
// wanted.
using MatchRowsVisitor = std::function<Result<bool>(std::vector<BindingRow>&)>;

// The per-row MATCH of one pattern with a relationship (no named path, no
// cap or dedup hint) over incoming rows, each row's matches bound, tested
// by `pushed_where` and handed to `visit` a batch at a time as the matcher
// finds them, so that no row's matches are all held: the rows, order and
// ceilings of execute_match for those rows. `produced` counts the rows
// handed on (it runs on across batches of one statement's rows). The rows
// are consumed. False, with nothing visited, when execute_match would take
// another route for these rows (starts by id, an element id anchor, a
// max_work_units budget) or the clause is not of that shape.
// One relationship cannot be two hops of a clause's patterns: a clause that
// writes a relationship variable twice matches nothing.
bool repeats_relationship_variable(const MatchClause& clause);

bool streams_match_per_row(const MatchClause& clause);
Result<bool> stream_match_per_row(const ExecutionContext& ctx, const MatchClause& clause, std::vector<BindingRow>& rows,
                                  const Predicate* pushed_where, std::uint64_t& produced,
                                  const MatchRowsVisitor& visit);

// The rows of an opening MATCH of several patterns, or of one with a named
// path (no shortest path, no limit), handed to
// `visit` in match order as they are joined: the first pattern's rows are
// made, and each is extended by the next pattern's matches, one row at a
// time, so that no level of the join holds all its rows. The rows, order,
// checks and budgets of execute_match.
// Once `stop` is set (by the visitor), no further row is joined.
// `join_where`: as for execute_match.
Result<void> stream_opening_join(const ExecutionContext& ctx, const MatchClause& clause, const Predicate* pushed_where,
                                 const std::function<Result<void>(const BindingRow&)>& visit,
                                 const bool* stop = nullptr, const Predicate* join_where = nullptr);

// The per-row MATCH of several patterns, or of one with a named path (no
// limit, no shortest path), over
// incoming rows, each joined row handed to `visit` as it is made (valid
// during the call) instead of collected: each row is extended by the first
// pattern's matches and each of those by the next pattern's, one row at a
// time. The rows, order, checks and budgets of execute_match for those rows;
// successive batches of one statement's rows share `state`, so the rows
// joined so far count on from one batch to the next. The rows are consumed.
// False, with nothing visited, when the clause is not of that shape.
// `where`: as execute_match's `join_where`, set before the first batch.
struct RowJoinState {
  bool planned = false;
  std::vector<std::optional<HashJoinPlan>> plans;  // built for the first batch
  std::uint64_t produced = 0;
  const Predicate* where = nullptr;
  std::optional<ValueJoinTable> value_join;  // planned with the first batch
};
bool streams_join_over_rows(const MatchClause& clause);
Result<bool> stream_join_over_rows(const ExecutionContext& ctx, const MatchClause& clause,
                                   std::vector<BindingRow>& rows, RowJoinState& state,
                                   const std::function<Result<void>(const BindingRow&)>& visit);

// The starts execute_match finds by id, all at once, for the per-row MATCH
// of these rows: the pattern without its id test, and each live start
// carrying the pattern's labels with its incoming row, in row order (a row
// whose id names no such node has none). None when execute_match would take
// another route for these rows.
struct RowStarts {
  Pattern pattern;
  std::vector<NodeIdx> nodes;
  std::vector<std::size_t> row_of;
};
Result<std::optional<RowStarts>> known_starts_of_rows(const ExecutionContext& ctx, const MatchClause& clause,
                                                      const std::vector<BindingRow>& rows);

// The same for the rows `UNWIND <list> AS alias` makes from one empty row,
// one per value of the list, without making them.
Result<std::optional<RowStarts>> known_starts_of_values(const ExecutionContext& ctx, const MatchClause& clause,
                                                        const std::string& alias, std::span<const Value> values);

// The per-row MATCH of incoming rows whose starts execute_match finds by id
// all at once, each row handed to `visit` as it is made (valid during the
// call) instead of collected: the rows execute_match gives, in its order,
// under its checks and budgets. False, with nothing visited, when
// execute_match would take another route for these rows.
Result<bool> stream_known_start_match(const ExecutionContext& ctx, const MatchClause& clause,
                                      const std::vector<BindingRow>& rows,
                                      const std::function<Result<void>(const BindingRow&)>& visit);

// The nodes an opening MATCH of one node pattern binds, in the order of its
// rows, with the checks that building the rows makes (work units, the
// deadline, the pushed WHERE evaluated on a row binding the node); none when
// the clause is not of that shape or its rows would pass the safety ceiling
// (execute_match then reports it).
Result<std::optional<std::vector<NodeIdx>>> opening_match_nodes(const ExecutionContext& ctx, const MatchClause& clause,
                                                                const Predicate* pushed_where);

// The rows of the first pattern of an opening MATCH; none means the matcher's
// dedup had to be abandoned (a rejected match may have hidden another).
Result<std::optional<std::vector<BindingRow>>> run_match_expansion(const ExecutionContext& ctx, const DirGraph& g,
                                                                   const MatchClause& clause, const Pattern& pattern,
                                                                   std::optional<std::uint64_t> max_matches,
                                                                   std::optional<std::uint64_t> limit,
                                                                   const Predicate* pushed_where,
                                                                   const std::optional<std::string>& dedup_variable);

// A matcher run of one pattern for one row of a join ("MATCH join").
Result<std::vector<PatternMatch>> run_match_join(const ExecutionContext& ctx, const DirGraph& g,
                                                 std::optional<std::uint64_t> max_matches,
                                                 std::shared_ptr<const PreboundNodes> prebound,
                                                 const std::optional<std::string>& dedup_variable,
                                                 const Pattern& pattern, SeenNodes* seen_nodes,
                                                 bool keep_fixed_path = true);

// The row's node bindings, plus the pattern's node variables the row holds as
// node values or references, plus the endpoints of the pattern's relationship
// variables the row binds; none when the row's node bindings serve as they are.
std::optional<PreboundNodes> import_row_bindings(const Pattern& pattern, const BindingRow& row);
// The clause's anchors added to the list for names not yet in it.
std::optional<PreboundNodes> merge_node_anchors(const std::vector<std::pair<std::string, std::uint32_t>>& anchors,
                                                std::optional<PreboundNodes> prebound);

}  // namespace tessel::cypher::exec
