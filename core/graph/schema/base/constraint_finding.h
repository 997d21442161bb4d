// ConstraintFinding: the one record of any declared-constraint failure, from
// a write that breaks a constraint or a declaration that stored data already
// breaks; its rendering and its conversion into GraphError.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "datatypes/graph_error.h"
#include "datatypes/value.h"

namespace tessel {

enum class ConstraintKind : std::uint8_t { Unique = 0, NotNull = 1, NodeKey = 2, PropertyType = 3 };

// "UNIQUE", "NOT NULL", "NODE KEY" ("RELATIONSHIP KEY" on relationship
// types), "PROPERTY TYPE": the word in messages and in the error's kind.
std::string_view constraint_message_word(ConstraintKind kind, bool on_relationship);
// The type column of constraint listings ("UNIQUENESS", "NODE_KEY", ...).
std::string_view constraint_listing_word(ConstraintKind kind, bool on_relationship);

// The type a PROPERTY TYPE constraint declares.
enum class DeclaredPropertyType : std::uint8_t {
  Boolean = 0,
  String = 1,
  Integer = 2,
  Float = 3,
  Date = 4,
  LocalDateTime = 5,
  Duration = 6,
  Point = 7,
};
std::string_view declared_type_word(DeclaredPropertyType type);
// The word naming a supplied value's type ("INTEGER", "NODE", "LIST", ...).
std::string_view supplied_type_word(ValueTag tag);

struct FindingDetail {
  struct DuplicateOnWrite {
    ValueList values;
  };
  struct MissingOnWrite {
    std::string property;
  };
  struct DuplicatesInData {
    ValueList example;
    std::uint64_t count = 0;
  };
  struct MissingInData {
    std::uint64_t count = 0;
  };
  struct TypeOnWrite {
    std::string property, expected, supplied;
  };
  struct TypeInData {
    std::string property, expected, example;
    std::uint64_t count = 0;
  };

  std::variant<DuplicateOnWrite, MissingOnWrite, DuplicatesInData, MissingInData, TypeOnWrite, TypeInData> v;
};

struct ConstraintFinding {
  std::string node_type;  // the node type, or the relationship type
  std::vector<std::string> properties;
  FindingDetail detail;
  bool on_relationship = false;
  ConstraintKind kind = ConstraintKind::Unique;
};

// "T.p" for one property, else "T.(a, b)".
std::string format_constraint_target(std::string_view type_name, const std::vector<std::string>& properties);
// "'p' = 'text', 'q' = 7": pairs up to the shorter of the two lists.
std::string format_key_values(const std::vector<std::string>& properties, const ValueList& values);

// None when the value satisfies the declared type (Null always does).
std::optional<ConstraintFinding> property_type_mismatch(DeclaredPropertyType declared, std::string_view type_name,
                                                        std::string_view property, ValueTag supplied);

std::string constraint_violation_message(const ConstraintFinding& finding);
// ConstraintViolation for the write-time details, ConstraintCreationFailed
// for the declaration-time ones.
GraphError finding_to_graph_error(ConstraintFinding finding);

}  // namespace tessel
