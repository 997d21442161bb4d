#include "graph/fluent/property_updates.h"

#include <map>
#include <string>

#include "graph/dir_graph/statement_snapshot.h"
#include "graph/mutation/key_index.h"
#include "graph/mutation/mutation_batch.h"
#include "graph/mutation/statement_gate.h"
#include "graph/mutation/update_check.h"
#include "graph/mutation/violations.h"
#include "graph/schema/key_constraints.h"
#include "graph/storage/backend/graph_backend.h"

namespace tessel::fluent {
namespace {

// The node's type name; none for a vacant slot.
const std::string* node_type_name(const DirGraph& g, NodeIndex node) {
  auto key = storage::backend_node_type(g.backend, node);
  return key ? g.interner->find(*key) : nullptr;
}

// Every update is checked against the type's declared constraints (property
// type, required fields, UNIQUE and NODE KEY) before anything is written, so
// a refused write leaves the graph as it was. A node's key tuples are judged
// by its last value, against the stored nodes and the other nodes of this
// write. Answers each written node's key change for re-indexing.
Result<std::map<NodeIndex, mutation::KeyTupleChange>> check_updates(DirGraph& g, std::string_view name,
                                                                    const std::vector<PropertyUpdate>& updates) {
  std::map<NodeIndex, const Value*> last;
  for (const PropertyUpdate& u : updates) {
    const std::string* type = node_type_name(g, u.node);
    if (type == nullptr) continue;
    std::optional<Value> written;
    if (!u.value.is_null()) written = u.value;
    auto verdict = mutation::check_update_constraints(g, g.constraint_registries, *type, u.node, name, written);
    if (auto* finding = std::get_if<ConstraintFinding>(&verdict)) return mutation::constraint_refusal(*finding);
    last[u.node] = &u.value;
  }
  std::map<NodeIndex, mutation::KeyTupleChange> changes;
  std::map<KeyConstraintId, TupleIndex> claimed;
  for (const auto& [node, value] : last) {
    const std::string& type = *node_type_name(g, node);
    std::optional<Value> written;
    if (!value->is_null()) written = *value;
    auto verdict = mutation::check_update_constraints(g, g.constraint_registries, type, node, name, written);
    if (auto* finding = std::get_if<ConstraintFinding>(&verdict)) return mutation::constraint_refusal(*finding);
    auto& change = std::get<mutation::KeyTupleChange>(verdict);
    for (const mutation::KeyTuple& t : change.added) {
      auto [it, fresh] = claimed[t.key].try_emplace(t.values, node);
      if (fresh || it->second == node) continue;
      ConstraintFinding f;
      f.node_type = type;
      f.properties = t.key.properties;
      f.detail.v = FindingDetail::DuplicateOnWrite{t.values};
      f.kind = key_constraint_kind(g.schema, type, t.key.properties);
      return mutation::constraint_refusal(std::move(f));
    }
    if (!change.removed.empty() || !change.added.empty()) changes.emplace(node, std::move(change));
  }
  return changes;
}

}  // namespace

Result<PropertyUpdateOutcome> apply_property_updates(DirGraph& g, std::string_view name,
                                                     std::vector<PropertyUpdate> updates) {
  const std::map<NodeIndex, mutation::KeyTupleChange> keys = TESSEL_TRY(check_updates(g, name, updates));
  PropertyUpdateOutcome outcome;
  mutation::MutationBatch batch = mutation::new_mutation_batch(updates.size());
  for (PropertyUpdate& u : updates) {
    if (storage::backend_node_record(g.backend, u.node) == nullptr) {
      ++outcome.nodes_skipped;
      continue;
    }
    mutation::UpdateRow row;
    row.properties.emplace_back(std::string(name), std::move(u.value));
    row.node = u.node;
    row.mode = mutation::ConflictHandling::Update;
    TESSEL_TRY(mutation::batch_push_row(batch, std::move(row), g));
  }
  const mutation::BatchReport report = TESSEL_TRY(mutation::finish_mutation_batch(std::move(batch), g));
  // The key indexes follow the written values.
  for (const auto& [node, change] : keys) mutation::reindex_node_constraint_keys(g, change, node);
  outcome.nodes_updated = report.nodes_updated;
  return outcome;
}

Result<PropertyUpdateSetOutcome> apply_property_update_set(
    DirGraph& g, std::vector<std::pair<std::string, std::vector<PropertyUpdate>>> writes) {
  PropertyUpdateSetOutcome outcome;
  const bool judged = g.ontology.node_predicates_active;
  if (writes.size() == 1 && !judged) {
    // One property is checked whole before its write: nothing to undo.
    outcome.properties.push_back(
        TESSEL_TRY(apply_property_updates(g, writes.front().first, std::move(writes.front().second))));
    return outcome;
  }
  StatementSnapshot snapshot = begin_statement_snapshot(g);
  Result<void> written = [&]() -> Result<void> {
    std::vector<NodeIndex> nodes;
    for (auto& [name, updates] : writes) {
      for (const PropertyUpdate& u : updates) nodes.push_back(u.node);
      outcome.properties.push_back(TESSEL_TRY(apply_property_updates(g, name, std::move(updates))));
    }
    if (!judged) return {};
    // The written nodes judged as they now stand against their classes.
    for (NodeIndex n : nodes)
      if (storage::backend_node_record(g.backend, n) != nullptr) mutation::gate_written_node(g, n);
    outcome.warnings = TESSEL_TRY(mutation::judge_statement_writes(g));
    return {};
  }();
  if (!written.ok()) {
    mutation::drop_statement_gate_queues(g);
    TESSEL_TRY(rollback_statement_snapshot(std::move(snapshot), g));
    return std::move(written).error();
  }
  commit_statement_snapshot(std::move(snapshot), g);
  return outcome;
}

}  // namespace tessel::fluent
