/*
 * Names ontology findings, builds their message texts and errors, and sorts them into a sink by
 * enforcement level. The message builders take the level and write its word into the text, so the
 * text is settled before record_finding sees the finding. record_finding then counts, groups or
 * holds the finding, and a held error can be turned into a GraphError by ontology_violation_error.
 * The rule names run through all of it: they appear in count keys, warning keys, messages and the
 * error.
 */
#include "graph/ontology/base/ontology_finding.h"

#include <fmt/format.h>

namespace tessel {

// The switch has no default, so a compiler that checks enum switches can point out a rule added
// without a name. A value outside the enumerators gets the empty name.
std::string_view ontology_rule_name(OntologyRule rule) {
  switch (rule) {
    case OntologyRule::RequiredProperty: return "required_property";
    case OntologyRule::PropertyType: return "property_type";
    case OntologyRule::ClosedLabels: return "closed_labels";
    case OntologyRule::Domain: return "domain";
    case OntologyRule::Range: return "range";
    case OntologyRule::Cardinality: return "cardinality";
    case OntologyRule::RequiredRelationship: return "required_relationship";
    case OntologyRule::MinCardinality: return "min_cardinality";
    case OntologyRule::Inverse: return "inverse";
    case OntologyRule::Symmetric: return "symmetric";
    case OntologyRule::Transitive: return "transitive";
  }
  return "";
}

std::string_view ontology_entity_name(OntologyEntity entity) {
  return entity == OntologyEntity::Node ? "node" : "relationship";
}

void record_finding(OntologyFindingSink& sink, std::uint8_t level, OntologyFinding finding, std::uint64_t count) {
  // Counting comes before the switch because the cases below move strings out of the finding. An
  // advisory finding leaves no other trace in the sink.
  if (sink.counts) {
    (*sink.counts)[{std::string(ontology_rule_name(finding.rule)), finding.entity_type,
                    std::string(enforcement_word(level))}] += count;
  }
  switch (level) {
    case 0: return;
    // The message is not part of the key, so warnings that differ only in their text share one
    // entry and their counts add up.
    case 1:
      sink.warnings[{static_cast<std::uint8_t>(finding.entity), std::string(ontology_rule_name(finding.rule)),
                     std::move(finding.entity_type), std::move(finding.property)}] += count;
      return;
    case 2:
      // The first error stays until it is taken; a later one is dropped here, though it has been
      // counted above.
      if (!sink.error) sink.error = std::move(finding);
      return;
    default: return;  // not judged
  }
}

// Any rule other than PropertyType gets the "requires" wording, and declared_type is then ignored.
std::string property_rule_detail(OntologyRule rule, std::string_view property, std::string_view declared_type) {
  if (rule == OntologyRule::PropertyType)
    return fmt::format("property '{}' must be of type '{}'", property, declared_type);
  return fmt::format("requires property '{}'", property);
}

std::string node_property_message(OntologyRule rule, std::string_view node_type, std::string_view detail,
                                  std::string_view declaring_class, std::uint8_t level) {
  return fmt::format("ontology violation ({}): node type '{}' {} (declared on class '{}', enforcement: {})",
                     ontology_rule_name(rule), node_type, detail, declaring_class, enforcement_word(level));
}

std::string closed_labels_message(std::string_view node_type, std::uint8_t level) {
  return fmt::format(
      "ontology violation (closed_labels): node type '{}' is not a declared ontology class, and the "
      "ontology closes labels (enforcement: {})",
      node_type, enforcement_word(level));
}

std::string domain_range_message(OntologyRule rule, std::string_view relationship_type, std::string_view node_type,
                                 std::string_view declared_class, std::uint8_t level) {
  // Any rule but Domain is worded as the target end. The rule name is used twice, as the tag in
  // parentheses and as the noun before the class: Range gives "(range)" and "declared range
  // 'Place'".
  const bool domain = rule == OntologyRule::Domain;
  return fmt::format(
      "ontology violation ({}): relationship '{}' has a {} of type '{}', outside the declared {} '{}' "
      "(enforcement: {})",
      ontology_rule_name(rule), relationship_type, domain ? "source" : "target", node_type, ontology_rule_name(rule),
      declared_class, enforcement_word(level));
}

// The count is the total the node would reach, not the number being added.
std::string cardinality_message(std::string_view node_type, std::uint64_t count, std::string_view relationship_type,
                                std::uint64_t maximum, std::uint8_t level) {
  return fmt::format(
      "ontology violation (cardinality): a '{}' node would hold {} '{}' relationships, above the "
      "declared maximum of {} (enforcement: {})",
      node_type, count, relationship_type, maximum, enforcement_word(level));
}

std::string relationship_property_message(OntologyRule rule, std::string_view relationship_type,
                                          std::string_view detail, std::uint8_t level) {
  return fmt::format("ontology violation ({}): relationship '{}' {} (enforcement: {})", ontology_rule_name(rule),
                     relationship_type, detail, enforcement_word(level));
}

// No entity is named by this layout, so the detail has to carry its own subject.
std::string presence_message(OntologyRule rule, std::string_view detail, std::uint8_t level) {
  return fmt::format("ontology violation ({}): {} (enforcement: {})", ontology_rule_name(rule), detail,
                     enforcement_word(level));
}

GraphError ontology_violation_error(const OntologyFinding& finding) {
  return GraphError::OntologyViolation{std::string(ontology_rule_name(finding.rule)),
                                       std::string(ontology_entity_name(finding.entity)),
                                       finding.entity_type,
                                       finding.property,
                                       finding.message,
                                       nullptr};
}

}  // namespace tessel
