/*
 * Turns a ConstraintFinding into the words people read and into the GraphError that callers pass
 * on. property_type_mismatch can make a finding from a declared type and a supplied tag;
 * constraint_violation_message picks a sentence by the detail variant and fills it from the word
 * tables and the target and key formatters; finding_to_graph_error joins that message with the
 * constraint's kind, target and properties. The functions keep no state between calls.
 * constraint_finding_test.cpp compares whole sentences, so a change of wording here has to be made
 * there too.
 */
#include "graph/schema/base/constraint_finding.h"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "datatypes/text_util.h"
#include "graph/schema/base/message_value_text.h"

namespace tessel {
namespace {

std::string element_phrase(const ConstraintFinding& f) {
  return f.on_relationship ? fmt::format("a relationship of type '{}'", f.node_type)
                           : fmt::format("a node with label '{}'", f.node_type);
}
// Used for "those nodes" near the end of a message, which stays plural even for a count of 1; the
// counted noun earlier in the sentence comes from noun_by_count.
std::string_view plural_noun(const ConstraintFinding& f) { return f.on_relationship ? "relationships" : "nodes"; }
std::string_view noun_by_count(const ConstraintFinding& f, std::uint64_t n) {
  if (f.on_relationship) return n == 1 ? "relationship" : "relationships";
  return n == 1 ? "node" : "nodes";
}
std::string_view owner_word(const ConstraintFinding& f) {
  return f.on_relationship ? "relationship type" : "node type";
}
std::string_view duplicate_remedy(const ConstraintFinding& f) {
  return f.on_relationship ? "MATCH the existing relationship and SET its properties instead of creating a second one."
                           : "Use MERGE to upsert an existing node instead of CREATE.";
}
// Completes a sentence that stops after "Supply a non-null 'p', ", so each phrase must begin in
// lower case and bring its own full stop.
std::string_view missing_remedy(const ConstraintFinding& f) {
  return f.on_relationship ? "or drop the constraint." : "or drop the requirement from the node type's schema.";
}

// Exact match on the tag with no numeric widening: Int64 against Float is false. Integer is the
// one declared type that takes two tags. Null satisfies nothing here, so property_type_mismatch
// has to let it pass before asking.
bool satisfies(DeclaredPropertyType declared, ValueTag tag) {
  switch (declared) {
    case DeclaredPropertyType::Boolean: return tag == ValueTag::Boolean;
    case DeclaredPropertyType::String: return tag == ValueTag::String;
    case DeclaredPropertyType::Integer: return tag == ValueTag::UniqueId || tag == ValueTag::Int64;
    case DeclaredPropertyType::Float: return tag == ValueTag::Float64;
    case DeclaredPropertyType::Date: return tag == ValueTag::Date;
    case DeclaredPropertyType::LocalDateTime: return tag == ValueTag::Timestamp;
    case DeclaredPropertyType::Duration: return tag == ValueTag::Duration;
    case DeclaredPropertyType::Point: return tag == ValueTag::Point;
  }
  // Reached only by a value outside the enumerators. The switch has no default label, so a
  // compiler that checks enum switches can point at a newly added type left without a case.
  return false;
}

}  // namespace

// The flag changes only the key word; a unique constraint on a relationship type still reads
// "UNIQUE".
std::string_view constraint_message_word(ConstraintKind kind, bool on_relationship) {
  switch (kind) {
    case ConstraintKind::Unique: return "UNIQUE";
    case ConstraintKind::NotNull: return "NOT NULL";
    case ConstraintKind::NodeKey: return on_relationship ? "RELATIONSHIP KEY" : "NODE KEY";
    case ConstraintKind::PropertyType: return "PROPERTY TYPE";
  }
  return "UNIQUE";
}

// Listings mark relationships on each kind, unlike the message words: Unique gives
// "RELATIONSHIP_UNIQUENESS" there, while for nodes it is plain "UNIQUENESS" without a NODE_
// prefix.
std::string_view constraint_listing_word(ConstraintKind kind, bool on_relationship) {
  switch (kind) {
    case ConstraintKind::Unique: return on_relationship ? "RELATIONSHIP_UNIQUENESS" : "UNIQUENESS";
    case ConstraintKind::NotNull:
      return on_relationship ? "RELATIONSHIP_PROPERTY_EXISTENCE" : "NODE_PROPERTY_EXISTENCE";
    case ConstraintKind::NodeKey: return on_relationship ? "RELATIONSHIP_KEY" : "NODE_KEY";
    case ConstraintKind::PropertyType: return on_relationship ? "RELATIONSHIP_PROPERTY_TYPE" : "NODE_PROPERTY_TYPE";
  }
  return "UNIQUENESS";
}

std::string_view declared_type_word(DeclaredPropertyType type) {
  switch (type) {
    case DeclaredPropertyType::Boolean: return "BOOLEAN";
    case DeclaredPropertyType::String: return "STRING";
    case DeclaredPropertyType::Integer: return "INTEGER";
    case DeclaredPropertyType::Float: return "FLOAT";
    case DeclaredPropertyType::Date: return "DATE";
    case DeclaredPropertyType::LocalDateTime: return "LOCAL DATETIME";
    case DeclaredPropertyType::Duration: return "DURATION";
    case DeclaredPropertyType::Point: return "POINT";
  }
  return "";
}

std::string_view supplied_type_word(ValueTag tag) {
  switch (tag) {
    case ValueTag::UniqueId:
    case ValueTag::Int64: return "INTEGER";
    case ValueTag::Float64: return "FLOAT";
    case ValueTag::String: return "STRING";
    case ValueTag::Boolean: return "BOOLEAN";
    case ValueTag::Date: return "DATE";
    case ValueTag::Point: return "POINT";
    case ValueTag::Null: return "NULL";
    case ValueTag::NodeRef:
    case ValueTag::Node: return "NODE";
    case ValueTag::Duration: return "DURATION";
    case ValueTag::Relationship: return "RELATIONSHIP";
    case ValueTag::Path: return "PATH";
    case ValueTag::List: return "LIST";
    case ValueTag::Map: return "MAP";
    case ValueTag::Timestamp: return "LOCAL DATETIME";
  }
  return "";
}

// The parentheses follow the number of properties, not the kind of constraint, so an empty list
// comes out as "T.()".
std::string format_constraint_target(std::string_view type_name, const std::vector<std::string>& properties) {
  if (properties.size() == 1) return fmt::format("{}.{}", type_name, properties[0]);
  return fmt::format("{}.({})", type_name, fmt::join(properties, ", "));
}

std::string format_key_values(const std::vector<std::string>& properties, const ValueList& values) {
  std::string out;
  // The lists can differ in length, as when a finding carries no example; stopping at the shorter
  // keeps both subscripts in range and gives an empty string when either is empty.
  const std::size_t n = std::min(properties.size(), values.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out += ", ";
    const Value& v = values[i];
    // as_string gives null for a value that is not text, so the string 7 prints as '7' and the
    // integer 7 without quotes.
    if (const std::string* s = v.as_string()) {
      out += fmt::format("'{}' = '{}'", properties[i], *s);
    } else {
      out += fmt::format("'{}' = {}", properties[i], value_message_text(v));
    }
  }
  return out;
}

std::optional<ConstraintFinding> property_type_mismatch(DeclaredPropertyType declared, std::string_view type_name,
                                                        std::string_view property, ValueTag supplied) {
  // Null passes because a type constraint does not demand that a value be present; NotNull does
  // that.
  if (supplied == ValueTag::Null || satisfies(declared, supplied)) return std::nullopt;
  ConstraintFinding f;
  f.node_type = std::string(type_name);
  f.properties = {std::string(property)};
  f.detail.v = FindingDetail::TypeOnWrite{std::string(property), std::string(declared_type_word(declared)),
                                          std::string(supplied_type_word(supplied))};
  // Marks a node finding. For a relationship the flag has to be changed before rendering, or the
  // message will speak of a node with a label.
  f.on_relationship = false;
  f.kind = ConstraintKind::PropertyType;
  return f;
}

std::string constraint_violation_message(const ConstraintFinding& f) {
  const std::string_view w = constraint_message_word(f.kind, f.on_relationship);
  const std::string target = format_constraint_target(f.node_type, f.properties);
  // One lambda per alternative, so a further detail type will not compile until it has a sentence
  // here. The three write-time details open with the offending element; the three about stored
  // data open with "cannot declare".
  return std::visit(Overloaded{
                        [&](const FindingDetail::DuplicateOnWrite& d) {
                          return fmt::format(
                              "{} and {} {} already exists — the {} constraint on {} rejects the duplicate. {}",
                              element_phrase(f), f.properties.size() == 1 ? "property" : "properties",
                              format_key_values(f.properties, d.values), w, target, duplicate_remedy(f));
                        },
                        [&](const FindingDetail::MissingOnWrite& d) {
                          return fmt::format(
                              "{} must have the property '{}' — the {} constraint on {} rejects the write. Supply a "
                              "non-null '{}', {}",
                              element_phrase(f), d.property, w, target, d.property, missing_remedy(f));
                        },
                        [&](const FindingDetail::DuplicatesInData& d) {
                          return fmt::format(
                              "cannot declare a {} constraint on {}: the existing data already has {} duplicate {} "
                              "(for example {}). Deduplicate the {} before declaring the constraint.",
                              w, target, d.count, d.count == 1 ? "value" : "values",
                              format_key_values(f.properties, d.example), owner_word(f));
                        },
                        [&](const FindingDetail::MissingInData& d) {
                          return fmt::format(
                              "cannot declare a {} constraint on {}: {} existing {} of type '{}' have no value for "
                              "it. Populate or delete those {} before declaring the constraint.",
                              w, target, d.count, noun_by_count(f, d.count), f.node_type, plural_noun(f));
                        },
                        [&](const FindingDetail::TypeOnWrite& d) {
                          return fmt::format(
                              "{} must have a value of type {} for the property '{}', but the write supplies {} — "
                              "the {} constraint on {} rejects it. Supply a value of type {}, or drop the "
                              "constraint.",
                              element_phrase(f), d.expected, d.property, d.supplied, w, target, d.expected);
                        },
                        [&](const FindingDetail::TypeInData& d) {
                          return fmt::format(
                              "cannot declare a {} constraint on {}: {} existing {} of type '{}' hold a value for "
                              "'{}' that is not {} (for example {}). Convert or delete those {} before declaring "
                              "the constraint.",
                              w, target, d.count, noun_by_count(f, d.count), f.node_type, d.property, d.expected,
                              d.example, plural_noun(f));
                        },
                    },
                    f.detail.v);
}

GraphError finding_to_graph_error(ConstraintFinding f) {
  GraphError::ConstraintFields fields;
  // Message, kind and descriptor are read from the finding, so they must be built before the two
  // moves below empty node_type and properties.
  fields.message = constraint_violation_message(f);
  fields.kind = std::string(constraint_message_word(f.kind, f.on_relationship));
  fields.descriptor = format_constraint_target(f.node_type, f.properties);
  fields.node_type = std::move(f.node_type);
  fields.properties = std::move(f.properties);
  // These are positions in the variant: 0 DuplicateOnWrite, 1 MissingOnWrite and 4 TypeOnWrite are
  // writes; 2, 3 and 5 concern stored data. Reordering the alternatives of FindingDetail without
  // changing these numbers would still compile and return the wrong error variant.
  const std::size_t detail = f.detail.v.index();
  const bool on_write = detail == 0 || detail == 1 || detail == 4;
  if (on_write) return GraphError::ConstraintViolation{std::move(fields)};
  return GraphError::ConstraintCreationFailed{std::move(fields)};
}

}  // namespace tessel
