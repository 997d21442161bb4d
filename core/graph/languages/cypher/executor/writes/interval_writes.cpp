// The interval checks of Cypher writes: an update's writes to declared
// bounds are judged once its row is written and before the statement goes
// on; created nodes and relationships and added labels before they are
// written. A refusal fails the statement, which takes back all it wrote.
#include "graph/features/temporal/write_checks.h"
#include "graph/languages/cypher/executor/writes/write_clauses.h"

namespace tessel::cypher::exec {

Result<void> interval_refusal(MessageOr<void> judged) {
  if (!judged.ok()) return GraphError::argument(std::move(judged).message());
  return {};
}

Result<void> judge_bound_writes(const DirGraph& g, const WriteRunContext& wctx) {
  mutation::BoundWrites& noted = *wctx.bound_writes;
  if (noted.empty()) return {};
  // Forgotten whatever the outcome: a refusal ends the statement.
  const mutation::BoundWrites judged = std::move(noted);
  noted.clear();
  for (const mutation::NodeBoundWrites& n : judged.nodes)
    TESSEL_TRY(interval_refusal(temporal::validate_node_interval_on_write(g, n.node, n.writes, *wctx.intervals)));
  for (std::uint32_t edge : judged.relationships)
    TESSEL_TRY(interval_refusal(temporal::validate_relationship_interval_as_written(g, edge, *wctx.intervals)));
  return {};
}

}  // namespace tessel::cypher::exec
