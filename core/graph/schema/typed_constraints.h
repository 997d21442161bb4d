// Declaring the constraints the graph keeps beside its key constraints:
// PROPERTY TYPE on node types, NOT NULL and PROPERTY TYPE on relationship
// types. Each declaration first checks every stored element of the type and
// installs nothing when one breaks it.
//
// Runs under the caller's exclusive write access to the graph.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "graph/dir_graph/dir_graph.h"
#include "graph/schema/constraint_finding.h"

namespace tessel {

// The type a PROPERTY TYPE text names, read without regard to case and with
// its words re-joined by single blanks ("local   datetime"); none for any
// other text.
std::optional<DeclaredPropertyType> declared_property_type_from_text(std::string_view text);
// "BOOLEAN, STRING, INTEGER, FLOAT, DATE, LOCAL DATETIME, DURATION, POINT".
std::string supported_property_type_list();

// The finding of the first stored element that breaks the declaration, else
// none with the declaration installed.
std::optional<ConstraintFinding> declare_node_property_type(DirGraph& g, const std::string& type,
                                                            const std::string& property, DeclaredPropertyType declared);
std::optional<ConstraintFinding> declare_relationship_not_null(DirGraph& g, const std::string& type,
                                                               const std::string& property);
std::optional<ConstraintFinding> declare_relationship_property_type(DirGraph& g, const std::string& type,
                                                                    const std::string& property,
                                                                    DeclaredPropertyType declared);

}  // namespace tessel
