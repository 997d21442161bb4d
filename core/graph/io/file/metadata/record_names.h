// The stored spellings of the enumerations of the metadata records, in
// variant order (the order readers list them in unknown-variant errors).
#pragma once

#include <array>
#include <string_view>

#include "graph/features/temporal/validity_journal_record.h"  // the validity record's spellings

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

}  // namespace tessel::metadata
