// The ontology node gate: judges written nodes against the closed-labels
// rule and the required properties and property types of the node's class
// and of every ancestor class. A node is judged on its node type (its
// primary label); secondary labels never enrol it in a class.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "datatypes/result.h"
#include "graph/ontology/base/gate_graph.h"
#include "graph/ontology/base/ontology_finding.h"
#include "graph/ontology/base/ontology_store.h"

namespace tessel {

inline constexpr std::string_view kFacetRequiredProperties = "required_properties";
inline constexpr std::string_view kFacetPropertyTypes = "property_types";

// ---- class hierarchy -------------------------------------------------------

// The is_a chain, parent first; empty for an undeclared class.
std::vector<std::string> class_ancestors(const OntologyStore& store, std::string_view class_name);
// The node type equals the class or has it among its ancestors.
bool class_is_a(const OntologyStore& store, std::string_view class_name, std::string_view node_type);
// The class, then every declared class descending from it (name order).
std::vector<std::string> class_with_descendants(const OntologyStore& store, std::string_view class_name);
std::vector<std::string> collect_distinct_names(const std::vector<std::string>& names);
// A node type that the ontology declares as an abstract class holds no
// nodes: the refusal names the concrete classes below it (ascending), or
// says that none exists. None for any other type, or without an ontology.
std::optional<std::string> check_abstract_class(const OntologyStore* store, std::string_view type);
std::vector<std::string> class_facet_names(const ClassDecl& decl, std::string_view facet);

// Whether a value of this kind conforms to a declared type word (compared in
// lower case); words outside the vocabulary accept every kind.
bool required_properties_check(ValueTag kind, std::string_view type_word);

// Effective level as a gate byte: kNotJudged when advisory.
std::uint8_t judged_level(EnforcementLevel level);

// ---- node checks -----------------------------------------------------------

struct NodeCheck {
  std::string class_name;  // the declaring class
  ClassDecl decl;
  std::vector<std::string> names;
  std::string_view facet;  // kFacetRequiredProperties or kFacetPropertyTypes
  std::uint8_t level = kNotJudged;
};

struct NodeTypeChecks {
  std::vector<NodeCheck> checks;
  std::uint8_t closed_level = kNotJudged;
  bool nothing_to_judge() const { return checks.empty() && closed_level == kNotJudged; }
};

NodeTypeChecks check_required_properties(const OntologyStore& store, std::string_view node_type);
// The title as the gate reads it: absent when missing, when it is the id's
// text, or, for a type without a declared title field, when it equals the id.
std::optional<Value> gate_title(std::optional<Value> title, const Value& id, bool declared_title_field);
// The node's value for a name as the gate sees it (aliases, id, title, stored
// properties, and the type name for "type", "label" and "node_type").
std::optional<Value> check_node_against_ontology(const OntologyGateGraph& graph, std::uint32_t node,
                                                 std::string_view node_type, std::string_view name);
// True when the value violates the facet (Null counts as absent).
bool class_requires_property(const std::map<std::string, std::string>& property_types, std::string_view facet,
                             std::string_view property, const std::optional<Value>& value);
OntologyFinding node_gate_violation(const NodeCheck& check, std::string_view node_type, std::string_view property);
void closed_labels_violation(std::uint8_t level, std::string_view node_type, OntologyFindingSink& sink);
bool node_is_provisional(const OntologyGateGraph& graph, std::uint32_t node);

// Runs the node phase, then the relationship phase. Fails with the
// OntologyViolation error of the first error finding; succeeds when the
// statement passes.
Result<void> run_statement_ontology_gate(OntologyGateState& state, const OntologyGateGraph& graph,
                                         OntologyFindingSink& sink);

}  // namespace tessel
