// Declaring an ontology on a graph that already holds data: the declaration
// is checked against the live node types, installed, and the stored data is
// judged against every rule it declares. A rule at "error" that stored data
// already breaks refuses the declaration and the previous one stays in force;
// rules at "warn" come back as warning lines. An accepted declaration is
// handed to the write-ahead log.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "datatypes/result.h"
#include "graph/dir_graph/dir_graph.h"
#include "graph/ontology/base/ontology_finding.h"
#include "graph/ontology/base/ontology_store.h"

namespace tessel {

// A declaration stored data already breaks: one finding per refused rule
// (node before relationship, then by type, then by property, an absent
// property first) and the refusal text.
struct DeclarationRefusal {
  std::vector<OntologyReportEntry> findings;
  std::string message;
};

// Warning lines of an accepted declaration, or its refusal.
using DeclarationCheck = std::variant<std::vector<std::string>, DeclarationRefusal>;

// Judges the graph's stored data against the ontology installed on it.
Result<DeclarationCheck> check_declaration_against_data(const DirGraph& g);

// The OntologyViolation error of a refusal: its attributes come from the
// first finding ("declaration" on "node" when there is none), its report
// holds every finding.
GraphError ontology_refusal_error(DeclarationRefusal refusal);

// What declaring an ontology answers: the warnings of an accepted
// declaration, or a plain refusal text (the declaration itself is unsound or
// clashes with a live node type). A refusal by stored data, and any internal
// failure, is the error of the Result.
struct OntologyDeclared {
  std::vector<std::string> warnings;
  std::optional<std::string> refusal;
};

// The refusal of declaring ("declare") or clearing ("clear") the ontology
// of a graph whose ontology the operator locked.
std::string ontology_locked_refusal(std::string_view operation);

// Installs `store` in place of the graph's ontology unless it is refused
// (the operator locked it, it is unsound, or it clashes with a live node
// type); a refused declaration leaves the ontology and its derived checks
// as they were. REQUIRES: the caller holds write access to the graph.
Result<OntologyDeclared> declare_ontology(DirGraph& g, OntologyStore store);

}  // namespace tessel
