// OntologyFinding and the finding sink that applies the enforcement levels in
// one place: advisory findings are only counted, warn findings are grouped for
// the caller's warnings, and the first error finding is held so the caller can
// refuse the write.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "datatypes/graph_error.h"
#include "graph/ontology/base/ontology_store.h"

namespace tessel {

enum class OntologyRule : std::uint8_t {
  RequiredProperty = 0,
  PropertyType = 1,
  ClosedLabels = 2,
  Domain = 3,
  Range = 4,
  Cardinality = 5,
  RequiredRelationship = 6,
  MinCardinality = 7,
  Inverse = 8,
  Symmetric = 9,
  Transitive = 10,
};
std::string_view ontology_rule_name(OntologyRule rule);

enum class OntologyEntity : std::uint8_t { Node = 0, Relationship = 1 };
std::string_view ontology_entity_name(OntologyEntity entity);

struct OntologyFinding {
  std::string entity_type;  // node type, or relationship type
  std::string message;
  std::optional<std::string> property;  // only the property rules set it
  OntologyEntity entity = OntologyEntity::Node;
  OntologyRule rule = OntologyRule::RequiredProperty;
  friend bool operator==(const OntologyFinding&, const OntologyFinding&) = default;
};

// One row of an ontology report: a grouped finding with its count.
struct OntologyReportEntry {
  std::string entity_type;
  std::optional<std::string> property;
  std::uint64_t count = 0;
  OntologyEntity entity = OntologyEntity::Node;
  OntologyRule rule = OntologyRule::RequiredProperty;
  friend bool operator==(const OntologyReportEntry&, const OntologyReportEntry&) = default;
};

// Every refusal finding of an ontology declaration, in report order; the
// OntologyViolation error carries it.
struct OntologyReport {
  std::vector<OntologyReportEntry> entries;
};

struct OntologyFindingSink {
  // (rule name, entity type, level name) -> count; only when asked for.
  using CountKey = std::tuple<std::string, std::string, std::string>;
  // (entity kind, rule name, entity type, property); an absent property
  // orders before any present one.
  using WarningKey = std::tuple<std::uint8_t, std::string, std::string, std::optional<std::string>>;

  std::optional<std::map<CountKey, std::uint64_t>> counts;
  std::optional<OntologyFinding> error;
  std::map<WarningKey, std::uint64_t> warnings;

  static OntologyFindingSink counting() {
    OntologyFindingSink s;
    s.counts.emplace();
    return s;
  }
  bool has_error() const { return error.has_value(); }
  // Removes the held error, leaving the sink without one.
  std::optional<OntologyFinding> take_error() { return std::exchange(error, std::nullopt); }
};

// Records `count` identical findings at a level byte (0 advisory, 1 warn,
// 2 error).
void record_finding(OntologyFindingSink& sink, std::uint8_t level, OntologyFinding finding, std::uint64_t count);

// ---- message layouts -------------------------------------------------------

// "property '{p}' must be of type '{t}'" or "requires property '{p}'".
std::string property_rule_detail(OntologyRule rule, std::string_view property, std::string_view declared_type);
std::string node_property_message(OntologyRule rule, std::string_view node_type, std::string_view detail,
                                  std::string_view declaring_class, std::uint8_t level);
std::string closed_labels_message(std::string_view node_type, std::uint8_t level);
std::string domain_range_message(OntologyRule rule, std::string_view relationship_type, std::string_view node_type,
                                 std::string_view declared_class, std::uint8_t level);
std::string cardinality_message(std::string_view node_type, std::uint64_t count, std::string_view relationship_type,
                                std::uint64_t maximum, std::uint8_t level);
std::string relationship_property_message(OntologyRule rule, std::string_view relationship_type,
                                          std::string_view detail, std::uint8_t level);
std::string presence_message(OntologyRule rule, std::string_view detail, std::uint8_t level);

// The error a refused write raises: the finding's rule, entity kind, type,
// property and message.
GraphError ontology_violation_error(const OntologyFinding& finding);

}  // namespace tessel
