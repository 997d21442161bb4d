// The per-row MATCH of one pattern as a stream: each incoming row's matches
// are bound into rows and handed on a batch at a time as the matcher finds
// them, so that a row with millions of matches never has them all built.
#include <memory>
#include <utility>

#include "graph/languages/cypher/executor/execution_support.h"
#include "graph/languages/cypher/executor/expression/evaluate.h"
#include "graph/languages/cypher/executor/match/dir_graph_reader.h"
#include "graph/languages/cypher/executor/match/index_routes.h"
#include "graph/languages/cypher/executor/match/match_clause.h"
#include "graph/languages/cypher/executor/match/match_steps.h"
#include "graph/languages/cypher/executor/match/path_binding.h"
#include "graph/languages/cypher/executor/match/where_clause.h"
#include "graph/matching/pattern_matching/matcher.h"
#include "platform/fast_routes.h"

namespace tessel::cypher::exec {

bool streams_match_per_row(const MatchClause& clause) {
  // A pattern of one node is served by a probe or a lookup per row, whose
  // rows are few; a named path, a cap or a dedup hint take the general road.
  return clause.patterns.size() == 1 && clause.patterns[0].elements.size() > 1 && clause.path_assignments.empty() &&
         !clause.limit_hint && !clause.limit_param && !clause.distinct_node_hint && !clause.where_clause &&
         !repeats_relationship_variable(clause);
}

Result<bool> stream_match_per_row(const ExecutionContext& ctx, const MatchClause& clause, std::vector<BindingRow>& rows,
                                  const Predicate* pushed_where, std::uint64_t& produced,
                                  const MatchRowsVisitor& visit) {
  if (!streams_match_per_row(clause) || ctx.budget->max_work_units) return false;
  const DirGraph* graph = dir_graph_of(ctx);
  TESSEL_CHECK(graph != nullptr, "MATCH needs a graph-backed reader");
  const DirGraph& g = *graph;
  if (rows.empty()) return true;
  // Rows whose starts are found by id, or anchored by an element id the
  // WHERE names, take the routes execute_match has for them.
  if (pushed_where != nullptr && row_element_id_anchor(clause, *pushed_where)) return false;
  if (TESSEL_TRY(plan_id_starts(ctx, g, clause, rows))) return false;
  fast_routes::taken(fast_routes::Route::RowMatchStream);
  if (!clause.node_anchors.empty()) fast_routes::taken(fast_routes::Route::ElementIdAnchor);
  const Pattern& raw = clause.patterns[0];
  std::shared_ptr<const NamedCandidates> named;
  if (pushed_where != nullptr) named = persisted_where_candidates(g, ctx.parameters.map(), raw, *pushed_where);
  const bool row_dependent = pattern_has_row_dependent_tests(raw);
  // The matches reach the rows in batches: a row with a million matches
  // holds one batch of them, and of its rows, at a time.
  constexpr std::size_t kMatchesPerBatch = 1024;
  std::vector<BindingRow> out;
  std::uint64_t row_step = 0, step = 0;
  bool going = true;
  for (BindingRow& input : rows) {
    if (!going) break;
    TESSEL_TRY(check_deadline_sampled(ctx, row_step++));
    const Pattern* pattern = &raw;
    std::optional<Pattern> resolved;
    if (row_dependent) {
      resolved = TESSEL_TRY(resolve_pattern_for_row(ctx, input, raw));
      pattern = &*resolved;
    }
    const NodePattern* first = pattern->elements.front().node();
    if (first == nullptr) return GraphError::execution(std::string(matching::kPatternStartMessage));
    PatternMatcher m = new_pattern_matcher(ctx, g, std::nullopt, prebound_for(clause, *pattern, input));
    m.keep_fixed_path = false;
    m.budget = ceiling_budget(ctx, std::string(work_label(clause, "MATCH join")));
    m.named_candidates = named;
    const std::vector<NodeIdx> starts =
        TESSEL_TRY(start_candidates(m, *first, pattern->elements.size(), true, false, kNoScanLimit));
    TESSEL_TRY(expand_in_batches(
        m, *pattern, starts, kMatchesPerBatch, [&](std::vector<PatternMatch>& matches) -> Result<void> {
          for (PatternMatch& match : matches) {
            TESSEL_TRY(check_deadline_sampled(ctx, step++));
            if (!binding_consistent(input, match)) continue;
            BindingRow row = copy_for_extension(input, match);
            bind_match_to_row(ctx, row, std::move(match), 0);
            if (pushed_where != nullptr && TESSEL_TRY(evaluate_predicate(ctx, *pushed_where, row)) != Tri::True)
              continue;
            out.push_back(std::move(row));
          }
          // The rows count as the collected MATCH counts them, and meet the
          // same ceiling.
          TESSEL_TRY(check_row_budget(*ctx.budget, produced, out.size(), row_label(clause, "MATCH join")));
          produced += out.size();
          if (!out.empty()) going = TESSEL_TRY(visit(out));
          out.clear();
          if (!going) m.stopped = true;
          return {};
        }));
  }
  TESSEL_TRY(check_row_budget(*ctx.budget, 0, produced, row_label(clause, "MATCH")));
  return true;
}

}  // namespace tessel::cypher::exec
