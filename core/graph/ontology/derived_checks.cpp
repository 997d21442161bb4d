/*
 * Boils the installed store down to three booleans, each true when at least one declaration could
 * yield a warning or an error, and renders counted warnings as text. The edge predicate repeats
 * the conditions of resolve_edge_checks, while the presence switch asks the edge gate's own
 * resolver. The switches are a snapshot: nothing here watches the store pointer, so they must be
 * derived again whenever it is replaced.
 */
#include "graph/ontology/derived_checks.h"

#include <fmt/format.h>

#include "graph/ontology/edge_gate.h"
#include "graph/ontology/node_gate.h"

namespace tessel {
namespace {

bool in_force(EnforcementLevel level) { return level != EnforcementLevel::Advisory; }

// A level alone arms nothing; the class must also list something to check. Levels are read per
// check, so one override can arm a class whose own level is advisory.
bool class_arms_node_gate(const ClassDecl& c) {
  return (in_force(effective_level(c, "required_properties")) && !c.required_properties.empty()) ||
         (in_force(effective_level(c, "property_types")) && !c.property_types.empty());
}

// Keep these clauses in step with resolve_edge_checks: a rule that resolves there but is absent
// here leaves the switch off. A maximum counts only with a domain, and a lone minimum belongs to
// the presence rules.
bool relationship_arms_edge_gate(const RelationshipDecl& r) {
  return (r.domain && in_force(effective_level(r, "domain"))) || (r.range && in_force(effective_level(r, "range"))) ||
         (r.domain && r.cardinality && r.cardinality->max && in_force(effective_level(r, "cardinality"))) ||
         (!r.required_properties.empty() && in_force(effective_level(r, "required_properties"))) ||
         (!r.property_types.empty() && in_force(effective_level(r, "property_types")));
}

std::string counted(std::uint64_t n, std::string_view singular, std::string_view plural) {
  return fmt::format("{} {}", n, n == 1 ? singular : plural);
}

}  // namespace

bool derive_gate_switches(OntologyGateState& state) {
  static const OntologyStore kEmptyStore{};
  const OntologyStore& store = state.ontology ? *state.ontology : kEmptyStore;

  // Label closing is a setting of the whole document, so the store's level decides here, not that
  // of a class.
  state.node_predicates_active = store.closed_labels && in_force(store.enforcement);
  if (!state.node_predicates_active) {
    for (const auto& [_, c] : store.classes) {
      if (class_arms_node_gate(c)) {
        state.node_predicates_active = true;
        break;
      }
    }
  }
  // The loops below only ever set true, so a value left from an earlier store has to be cleared
  // first.
  state.edge_gate_active = false;
  state.presence_rules_active = false;
  for (const auto& [_, r] : store.relationships) {
    if (relationship_arms_edge_gate(r)) {
      state.edge_gate_active = true;
      break;
    }
  }
  // A separate loop, because the one above stops at its first hit and may not have reached a
  // relationship with presence rules.
  for (const auto& [_, r] : store.relationships) {
    if (relationship_facet_enforcement(r)) {
      state.presence_rules_active = true;
      break;
    }
  }
  return state.presence_rules_active;
}

std::vector<std::string> describe_required_relationship(
    const std::map<OntologyFindingSink::WarningKey, std::uint64_t>& warnings) {
  std::vector<std::string> lines;
  lines.reserve(warnings.size());
  for (const auto& [key, n] : warnings) {
    const auto& [kind, rule, type, property] = key;
    std::string detail;
    if (rule == "inverse") {
      detail = fmt::format("{} without their declared inverse",
                           counted(n, fmt::format("'{}' relationship", type), fmt::format("'{}' relationships", type)));
    } else if (rule == "symmetric") {
      detail = fmt::format("{} without their reverse",
                           counted(n, fmt::format("'{}' relationship", type), fmt::format("'{}' relationships", type)));
    } else if (rule == "transitive") {
      detail = fmt::format("{} without the direct relationship the stored closure requires",
                           counted(n, fmt::format("'{}' chain", type), fmt::format("'{}' chains", type)));
    } else if (rule == "cardinality") {
      detail = fmt::format("{} above the declared maximum of '{}' relationships",
                           counted(n, "source node", "source nodes"), type);
    } else if (rule == "min_cardinality") {
      detail = fmt::format("{} below the declared minimum of '{}' relationships", counted(n, "node", "nodes"), type);
    } else if (rule == "required_relationship") {
      detail = fmt::format("{} without the required outgoing '{}' relationship", counted(n, "node", "nodes"), type);
    } else {
      // Only this fallback needs the kind, since the same rule name can apply to nodes and
      // relationships.
      const bool node = kind == static_cast<std::uint8_t>(OntologyEntity::Node);
      const std::string subject =
          property ? fmt::format("'{}' property '{}'", type, *property) : fmt::format("'{}'", type);
      detail = fmt::format("{} on {} break(s) the declaration",
                           node ? counted(n, "node", "nodes") : counted(n, "relationship", "relationships"), subject);
    }
    lines.push_back(fmt::format("ontology warning ({}): {} (enforcement: warn)", rule, detail));
  }
  return lines;
}

}  // namespace tessel
