// Stored data checked against the declared schema: the findings of
// validate_schema() (missing required fields, type mismatches, connections
// between undeclared endpoints, missing connection properties, and in strict
// mode undeclared types) and the audit of every declared uniqueness key.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "datatypes/value.h"
#include "graph/dir_graph/dir_graph.h"
#include "graph/schema/base/schema_definition.h"

namespace tessel {

// One finding: its kind ("missing_required_field", "type_mismatch", …), its
// fields in the order they are shown, and the message.
struct SchemaFinding {
  std::string error_type;
  std::vector<std::pair<std::string, Value>> fields;
  std::string message;
};

// The kind word a stored value is reported under ("integer", "string", …).
std::string_view schema_value_kind(const Value& value);
// Whether a value of this kind satisfies a declared type word (compared in
// ASCII lower case); a word outside the vocabulary accepts every kind.
bool schema_type_word_accepts(std::string_view word, ValueTag kind);
// The expected type a schema-lock message names for a declared word:
// "string", "integer", "float", "boolean", "datetime" or "point" for the
// words of those families (in any case), any other word as written.
std::string canonical_type_word(std::string_view word);

// Node types in name order, then connection types; strict adds the types
// present but not declared.
std::vector<SchemaFinding> validate_against_schema(const DirGraph& g, const SchemaDefinition& schema, bool strict);

// One record per declared key (unique sets, primary keys) whose stored tuples
// collide.
struct UniqueViolation {
  std::string constraint;  // "UNIQUE" or "NODE KEY"
  std::string node_type;
  std::vector<std::string> properties;
  ValueList sample;
  std::uint64_t duplicate_tuples = 0;  // distinct tuples held by more than one node
  std::string message;
};

std::vector<UniqueViolation> find_unique_violations(const DirGraph& g);

}  // namespace tessel
