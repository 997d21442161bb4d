/*
 * Judges a batch of pending property updates by the ontology's node rules and returns grouped
 * warnings or an error. For each update it looks up the node's type, derives that type's rules
 * once per call and keeps them in a map, then applies the closed-label rule and the property
 * rules. A property's value comes from the update when the update names it, otherwise from the
 * graph. Findings gather in one sink, and an error-level one ends the walk.
 */
#include "graph/ontology/pending_update_predicates.h"

#include <map>

#include "graph/ontology/derived_checks.h"
#include "graph/ontology/node_gate.h"

namespace tessel {
namespace {

// Rule names and pending names both pass through here before they are compared, so an alias in the
// update still meets the rule on its target. Without a resolver, names compare as written.
std::string resolved(const OntologyGateGraph& graph, std::string_view type, std::string_view name) {
  return graph.resolve_field_alias ? graph.resolve_field_alias(type, name) : std::string(name);
}

}  // namespace

Result<std::vector<std::string>> check_node_predicates(OntologyGateState& state, const OntologyGateGraph& graph,
                                                       const std::vector<PendingNodeUpdate>& batch) {
  if (!state.node_predicates_active) return std::vector<std::string>{};
  static const OntologyStore kEmptyStore{};
  const OntologyStore& store = state.ontology ? *state.ontology : kEmptyStore;
  if (graph.prepare_for_reading) graph.prepare_for_reading();

  OntologyFindingSink sink;
  std::map<std::string, NodeTypeChecks, std::less<>> cache;
  for (const PendingNodeUpdate& update : batch) {
    std::optional<std::string> type = TESSEL_TRY(graph.node_type(update.node));
    if (!type) continue;
    auto it = cache.find(*type);
    if (it == cache.end()) it = cache.emplace(*type, check_required_properties(store, *type)).first;
    const NodeTypeChecks& checks = it->second;
    if (checks.nothing_to_judge()) continue;
    // Applied before the provisional test below, so a provisional node is still held to the
    // closed-label rule.
    closed_labels_violation(checks.closed_level, *type, sink);
    // Only the stored flag counts: an update cannot make its own node provisional.
    if (!checks.checks.empty() && !node_is_provisional(graph, update.node)) {
      for (const NodeCheck& check : checks.checks) {
        for (const std::string& name : check.names) {
          const std::string target = resolved(graph, *type, name);
          std::optional<Value> value;
          bool pending = false;
          for (const auto& [pending_name, pending_value] : update.properties) {
            // The first matching entry wins, and a pending Null counts as the value: the stored
            // one is not consulted.
            if (resolved(graph, *type, pending_name) == target) {
              value = pending_value;
              pending = true;
              break;
            }
          }
          if (!pending) value = check_node_against_ontology(graph, update.node, *type, name);
          TESSEL_CHECK(check.facet != kFacetPropertyTypes || check.decl.property_types.contains(name),
                       "no entry found for key");
          if (!class_requires_property(check.decl.property_types, check.facet, name, value)) continue;
          record_finding(sink, check.level, node_gate_violation(check, *type, name), 1);
          if (sink.has_error()) break;
        }
        if (sink.has_error()) break;
      }
    }
    if (sink.has_error()) break;
  }
  if (sink.has_error()) {
    return ontology_violation_error(*sink.take_error());
  }
  return describe_required_relationship(sink.warnings);
}

}  // namespace tessel
