// Query validation before planning: every variable a clause reads is in
// scope there; path variables, CALL imports, YIELD columns and subquery
// result columns do not collide with names in use; an ORDER BY behind an
// aggregating RETURN sorts only on values that exist once per group.
//
// Failures are Schema errors of kind UndefinedVariable; the first one found
// ends validation. Nothing is changed.
#pragma once

#include <optional>
#include <string>

#include "datatypes/result.h"
#include "graph/dir_graph/dir_graph.h"
#include "graph/languages/cypher/parser/query.h"
#include "graph/languages/cypher/planner/variable_collectors.h"
#include "graph/schema/base/schema_definition.h"

namespace tessel::cypher::exec {

// The failure text of a validation step; none when it passes.
using Outcome = std::optional<std::string>;

// Scope rules of a whole statement; a failure is a schema error of kind
// UndefinedVariable.
Result<void> validate_query(const CypherQuery& query);
Result<void> validate_query(const CypherQuery& query, const DirGraph& graph);

Outcome validate_clauses(const std::vector<Clause>& clauses, const NameSet& scope, const NameSet& imports);
Outcome check_predicate_variables(const Predicate& pred, const NameSet& scope);
Outcome check_expression_variables(const Expression& expr, const NameSet& scope);
Outcome require_bound_variable(const std::string& name, const NameSet& scope);
Outcome check_call_import_redeclared(const std::string& name, const NameSet& imports);

// Whether the declared node schema of the type names the property: among its
// required or optional fields, its field types, its primary key or a unique
// tuple. False for a type without a declared schema.
bool schema_declares_property(std::string_view type_name, std::string_view property,
                              const std::optional<SchemaDefinition>& schema);

}  // namespace tessel::cypher::exec
