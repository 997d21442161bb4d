// Declaring the constraints the graph keeps beside its key constraints:
// PROPERTY TYPE on node types, NOT NULL and PROPERTY TYPE on relationship
// types. Each declaration first checks every stored element of the type and
// installs nothing when one breaks it.
//
// Runs under the caller's exclusive write access to the graph.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "datatypes/result.h"
#include "graph/dir_graph/dir_graph.h"
#include "graph/parallel/query_deadline.h"
#include "graph/schema/base/constraint_finding.h"

namespace tessel {

// The code of the declared type a PROPERTY TYPE text names exactly, its words
// split at runs of Unicode white space and re-joined by single blanks
// ("LOCAL   DATETIME" is 5); kNoDeclaredPropertyType for any other text,
// lower case included.
inline constexpr std::uint8_t kNoDeclaredPropertyType = 255;
std::uint8_t parse_property_type_name(std::string_view text);
// The type words as a Cypher constraint writes them: keywords, so read
// without regard to ASCII case ("is :: local datetime"); none for any other
// text.
std::optional<DeclaredPropertyType> declared_property_type_from_text(std::string_view text);
// "BOOLEAN, STRING, INTEGER, FLOAT, DATE, LOCAL DATETIME, DURATION, POINT".
std::string supported_property_type_list();

// The finding of the first stored element that breaks the declaration, else
// none with the declaration installed.
std::optional<ConstraintFinding> declare_node_property_type(DirGraph& g, const std::string& type,
                                                            const std::string& property, DeclaredPropertyType declared);
// Both relationship scans read the clock (and the cancel flag) at their 1st,
// 4097th, ... relationship of the type; a stop refuses the declaration with
// the count read so far and installs nothing.
Result<std::optional<ConstraintFinding>> declare_relationship_not_null(DirGraph& g, const std::string& type,
                                                                       const std::string& property,
                                                                       const QueryDeadline& deadline = {});
Result<std::optional<ConstraintFinding>> declare_relationship_property_type(DirGraph& g, const std::string& type,
                                                                            const std::string& property,
                                                                            DeclaredPropertyType declared,
                                                                            const QueryDeadline& deadline = {});

}  // namespace tessel
