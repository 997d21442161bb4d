// OntologyStore: the declared semantic layer over a graph's node types
// (classes) and relationship types, with an enforcement level per rule.
//
// A graph holds one store behind a shared pointer; a declaration replaces the
// pointer and never edits a store in place, so readers always see a whole
// store and need no lock.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "datatypes/value.h"

namespace tessel {

// advisory: only audited; warn: accepted with a warning; error: refused.
enum class EnforcementLevel : std::uint8_t { Advisory = 0, Warn = 1, Error = 2 };
// In a resolved gate check: the rule is not judged.
inline constexpr std::uint8_t kNotJudged = 255;

std::string_view enforcement_word(EnforcementLevel level);
// The level byte's word; "advisory", "warn", "error" (other bytes: "advisory").
std::string_view enforcement_word(std::uint8_t level);
std::optional<EnforcementLevel> parse_enforcement_word(std::string_view word);

struct CardinalityDecl {
  std::optional<std::uint64_t> min;
  std::optional<std::uint64_t> max;
  friend bool operator==(const CardinalityDecl&, const CardinalityDecl&) = default;
};

struct ClassDecl {
  std::optional<std::string> is_a;
  bool abstract = false;
  std::optional<std::string> description;
  std::vector<std::string> required_properties;       // as written, repeats kept
  std::map<std::string, std::string> property_types;  // type word as written
  EnforcementLevel enforcement = EnforcementLevel::Advisory;
  std::map<std::string, EnforcementLevel> enforcement_overrides;
  std::optional<std::string> by;  // documentation only
  friend bool operator==(const ClassDecl&, const ClassDecl&) = default;
};

struct RelationshipDecl {
  std::optional<std::string> domain;
  std::optional<std::string> range;
  std::vector<std::string> required_properties;
  std::map<std::string, std::string> property_types;
  std::optional<std::string> inverse_name;
  bool inverse_enforced = false;
  std::optional<CardinalityDecl> cardinality;
  bool required = false;
  bool transitive = false;
  bool ancestry = false;
  bool symmetric = false;
  EnforcementLevel enforcement = EnforcementLevel::Advisory;
  std::map<std::string, EnforcementLevel> enforcement_overrides;
  std::map<std::string, std::vector<std::string>> exempt;  // check -> classes
  std::optional<std::string> description;
  friend bool operator==(const RelationshipDecl&, const RelationshipDecl&) = default;
};

// How a label kept in step with the ontology admits nodes.
enum class ManagedLabelMode : std::uint8_t { Closed = 0, Open = 1 };

inline constexpr std::size_t kMaxOntologyClasses = 512;

struct OntologyStore {
  std::uint32_t version = 0;
  bool closed_labels = false;
  EnforcementLevel enforcement = EnforcementLevel::Advisory;
  std::map<std::string, ClassDecl> classes;
  std::map<std::string, RelationshipDecl> relationships;

  bool empty() const { return classes.empty() && relationships.empty(); }
  friend bool operator==(const OntologyStore&, const OntologyStore&) = default;
};

// The override for the check when there is one, else the declaration's level.
EnforcementLevel effective_level(const ClassDecl& decl, std::string_view check);
EnforcementLevel effective_level(const RelationshipDecl& decl, std::string_view check);

// The first broken invariant's message, or nothing for a sound store.
std::optional<std::string> validate_ontology(const OntologyStore& store);

// The store as a value tree of maps (keys ascending), members at their
// default left out.
Value ontology_to_value(const OntologyStore& store);
// ontology_to_value, with every class and relationship showing its own level
// when the document level is not advisory.
Value ontology_to_dict(const OntologyStore& store);

// "warn" or "warn; cardinality=error, domain=advisory".
std::string format_ontology_entry(EnforcementLevel level, const std::map<std::string, EnforcementLevel>& overrides);
// "closed_labels=true; enforcement=error", or nothing when both are default.
std::optional<std::string> ontology_settings_lines(EnforcementLevel enforcement, bool closed_labels);

}  // namespace tessel
