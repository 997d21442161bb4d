// The graph a read statement runs on when it reads as of one valid-time
// instant: its FOR VALID_TIME AS OF context (written, or the graph's
// default), evaluated once, and the graph's slice at that instant.
#pragma once

#include <memory>
#include <optional>

#include "datatypes/result.h"
#include "graph/dir_graph/dir_graph.h"
#include "graph/languages/cypher/executor/execution_context.h"
#include "graph/languages/cypher/executor/execution_support.h"
#include "graph/languages/cypher/parser/query.h"

namespace tessel::temporal {

// None when the statement reads every version (no instant, FOR VALID_TIME
// ALL, a graph without declarations or not backed by a graph container).
// Fails when the instant is no date or date-time.
struct SliceHidden;
struct StatementSlice {
  Value instant;  // the Date or Timestamp the statement reads as of
  std::shared_ptr<const DirGraph> graph;
  std::shared_ptr<const SliceHidden> hidden;  // what the slice left out
};
Result<std::optional<StatementSlice>> statement_slice(const cypher::exec::ExecutionContext& ctx,
                                                      const cypher::CypherQuery& plan);

// The echo of the statement's valid-time context for its result: none
// without a context (or with a refused one), none for a context reading
// every version of a graph without declarations, and none for an instant
// without its slice. `graph` is the graph the statement ran on.
std::optional<cypher::exec::ValidTimeEcho> statement_echo(const cypher::CypherQuery& plan, const DirGraph* graph,
                                                          const std::optional<StatementSlice>& slice);

}  // namespace tessel::temporal
