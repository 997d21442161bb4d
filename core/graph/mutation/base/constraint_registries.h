// The PROPERTY TYPE registries of node and relationship types and the NOT
// NULL registry of relationship types, with their lookups, listings,
// removals and the write-time checks of relationship properties.
//
// All ordered containers order names byte-wise, so every listing comes out
// in ascending (type, property) order. An inner map of a PROPERTY TYPE
// registry is never left empty: removing its last property removes the type.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "datatypes/value.h"
#include "graph/mutation/base/violations.h"
#include "graph/schema/base/constraint_finding.h"

namespace tessel::mutation {

using PropertyTypeRegistry =
    std::map<std::string, std::map<std::string, DeclaredPropertyType, std::less<>>, std::less<>>;

struct ConstraintRegistries {
  PropertyTypeRegistry ddl_property_type_constraints;
  std::set<std::pair<std::string, std::string>, std::less<>> rel_ddl_not_null_constraints;
  PropertyTypeRegistry rel_ddl_property_type_constraints;
};

bool has_relationship_not_null(const ConstraintRegistries& r, std::string_view type, std::string_view property);
// The type's NOT NULL properties in ascending order (the walk stops at the
// first entry of another type, also one whose name extends this one).
std::vector<std::string> relationship_not_null_properties(const ConstraintRegistries& r, std::string_view type);
bool relationship_type_has_constraints(const ConstraintRegistries& r, std::string_view type);

std::optional<DeclaredPropertyType> declared_type_of(const PropertyTypeRegistry& registry, std::string_view type,
                                                     std::string_view property);
std::vector<std::tuple<std::string, std::string, DeclaredPropertyType>> property_type_constraints(
    const PropertyTypeRegistry& registry);

bool remove_relationship_not_null(ConstraintRegistries& r, std::string_view type, std::string_view property);
// The removed entry's type, or none when there was none.
std::optional<DeclaredPropertyType> remove_property_type(PropertyTypeRegistry& registry, std::string_view type,
                                                         std::string_view property);

// None when the value satisfies the declared type (Null always does).
std::optional<ConstraintFinding> relationship_property_type_violation(DeclaredPropertyType declared,
                                                                      std::string_view type, std::string_view property,
                                                                      const Value& value);

// Before SET (with a value) or REMOVE (none) of a relationship property: the
// ConstraintViolation error of a refusal, else none.
std::optional<GraphError> check_relationship_property_write(const ConstraintRegistries& r, std::string_view type,
                                                            std::string_view property, const Value* value);

}  // namespace tessel::mutation
