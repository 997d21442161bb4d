// The stored spellings of the enumerations of the metadata records, in
// variant order (the order readers list them in unknown-variant errors).
#pragma once

#include <array>
#include <string_view>

namespace tessel::metadata {

inline constexpr std::array<std::string_view, 5> kDiagnosticGroupNames = {"declarations", "stubs", "data_shape",
                                                                          "data_quality", "cosmetic"};
inline constexpr std::array<std::string_view, 4> kConstraintKindNames = {"Unique", "NotNull", "NodeKey",
                                                                         "PropertyType"};
inline constexpr std::array<std::string_view, 2> kConstraintEntityNames = {"Node", "Relationship"};
inline constexpr std::array<std::string_view, 8> kDeclaredPropertyTypeNames = {
    "Boolean", "String", "Integer", "Float", "Date", "LocalDateTime", "Duration", "Point"};
inline constexpr std::array<std::string_view, 3> kEnforcementLevelNames = {"advisory", "warn", "error"};
inline constexpr std::array<std::string_view, 2> kManagedLabelModeNames = {"closed", "open"};
inline constexpr std::array<std::string_view, 5> kShapeScalarNames = {"String", "Integer", "Float", "Boolean",
                                                                      "DateTime"};
inline constexpr std::array<std::string_view, 3> kShapeVariantNames = {"List", "Map", "Scalar"};
inline constexpr std::array<std::string_view, 2> kDeclarationKindNames = {"node", "relationship"};
inline constexpr std::array<std::string_view, 2> kConventionNames = {"closed", "half_open"};
inline constexpr std::array<std::string_view, 1> kEmptyWhenNames = {"to_before_from"};

}  // namespace tessel::metadata
