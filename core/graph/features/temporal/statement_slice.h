// How a read statement reads as of one valid-time instant: its FOR
// VALID_TIME AS OF context (written, or the graph's default), evaluated
// once, and either the graph itself seen through the guard plan's mask at
// that instant, or, for a statement with a part that cannot honour a mask
// (procedures, LOAD CSV, the spatial and valid-at joins, functions that
// count a node's relationships or measure paths, text_score), the graph's
// slice at the instant.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "datatypes/result.h"
#include "graph/dir_graph/dir_graph.h"
#include "graph/features/temporal/valid_slice.h"
#include "graph/languages/cypher/executor/execution_context.h"
#include "graph/languages/cypher/executor/execution_support.h"
#include "graph/languages/cypher/parser/query.h"

namespace tessel::temporal {

// None when the statement reads every version (no instant, FOR VALID_TIME
// ALL, a graph without declarations or not backed by a graph container).
// Fails when the instant is no date or date-time.
struct SliceHidden;
struct ValidTimeMask;
struct StatementSlice {
  Value instant;  // the Date or Timestamp the statement reads as of
  // The slice the statement runs on; null when it runs on the graph itself
  // through `mask`.
  std::shared_ptr<const DirGraph> graph;
  // What the statement may see (null: nothing is hidden at the instant).
  std::shared_ptr<const ValidTimeMask> mask;
  // What the instant hides of the declarations the statement reaches.
  std::shared_ptr<const SliceHidden> hidden;
  // What it hides of every declaration: nothing when 0, and the statement
  // then reads the graph as it is.
  std::uint64_t graph_hidden = 0;
};

// What a statement under an instant admits: the masks of the declarations
// its guard reaches. The masks of a guard plan are complete (a declaration
// without a usable endpoint index has its elements tested while the mask is
// built), so no element is left to a test of its own bounds.
struct ValidTimeFilter {
  std::string_view context_label = "FOR VALID_TIME AS OF";
  std::shared_ptr<const ValidTimeMask> masks;
  ValidInstant instant;
};

// None (admit everything) when the guard reaches no declaration or the
// plan shows nothing hidden at the instant.
struct GuardPlan;
std::optional<ValidTimeFilter> valid_time_filter(const cypher::GuardTemplate* guard, const ValidInstant& at,
                                                 const GuardPlan& plan);

// Whether every part of the plan reads through a valid-time mask.
bool plan_reads_through_mask(const cypher::CypherQuery& plan);
Result<std::optional<StatementSlice>> statement_slice(const cypher::exec::ExecutionContext& ctx,
                                                      const cypher::CypherQuery& plan);

// The echo of the statement's valid-time context for its result: none
// without a context (or with a refused one), none for a context reading
// every version of a graph without declarations, and none for an instant
// without its slice. `graph` is the graph the statement ran on.
std::optional<cypher::exec::ValidTimeEcho> statement_echo(const cypher::CypherQuery& plan, const DirGraph* graph,
                                                          const std::optional<StatementSlice>& slice);

}  // namespace tessel::temporal
