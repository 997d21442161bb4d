/*
 * Writers queue what they touch on the graph's ontology state, and one call at the end of the
 * statement runs the gate over both queues, then returns the warnings or an error taken from the
 * sink.
 */
#include "graph/mutation/statement_gate.h"

#include "graph/ontology/derived_checks.h"
#include "graph/ontology/graph_gate_view.h"
#include "graph/ontology/node_gate.h"
#include "graph/ontology/pending_update_predicates.h"

namespace tessel::mutation {

void gate_written_node(DirGraph& g, std::uint32_t node) { queue_node_for_gate(g.ontology, node); }

void gate_written_relationship(DirGraph& g, std::uint32_t edge) { queue_relationship_for_gate(g.ontology, edge); }

Result<std::vector<std::string>> judge_statement_writes(DirGraph& g) {
  if (g.ontology.node_queue.empty() && g.ontology.relationship_queue.empty()) return std::vector<std::string>{};
  if (!g.ontology.ontology) {
    drop_statement_gate_queues(g);
    return std::vector<std::string>{};
  }
  OntologyFindingSink sink;
  Result<void> judged = run_statement_ontology_gate(g.ontology, gate_view_of(g), sink);
  // Emptied before the outcome is looked at, so an error, a violation or a pass leaves nothing
  // queued for the next statement.
  drop_statement_gate_queues(g);
  if (!judged.ok()) return std::move(judged).error();
  if (auto error = sink.take_error()) return ontology_violation_error(*error);
  return describe_required_relationship(sink.warnings);
}

void drop_statement_gate_queues(DirGraph& g) {
  g.ontology.node_queue.clear();
  g.ontology.relationship_queue.clear();
}

}  // namespace tessel::mutation
