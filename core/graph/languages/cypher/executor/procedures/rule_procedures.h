// The rule procedures' shared readers and finders: the parameter readers
// with their accepted-parameters hint, the YIELD column check, the node-type
// lookup, and the argument forms of the relationship rules, which the
// ontology checks run once per declaration.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "datatypes/message_or.h"
#include "graph/dir_graph/dir_graph.h"
#include "graph/indexes/type_index.h"
#include "graph/languages/cypher/executor/binding_row.h"
#include "graph/languages/cypher/executor/procedures/procedure_params.h"

namespace tessel::cypher::exec {

using RuleRows = std::vector<BindingRow>;
// The column names the query yields, in YIELD order (every catalogue column
// when the CALL has no YIELD).
using RuleYields = std::span<const std::string_view>;

// " Accepted parameters — required: [..], optional: [..]." or "" for a name
// outside the rule table.
std::string accepted_parameters_hint(std::string_view procedure);
MessageOr<std::string> rule_string_param(const ProcedureParams& params, std::string_view key,
                                         std::string_view procedure);
MessageOr<std::optional<std::string>> rule_optional_string_param(const ProcedureParams& params, std::string_view key,
                                                                 std::string_view procedure);
// "CALL {procedure}: must YIELD '{column}'. Got [..]." when not yielded.
MessageOr<void> require_yield_column(RuleYields yields, std::string_view procedure, std::string_view column);
bool yields_column(RuleYields yields, std::string_view column);
// An Int64 unchanged, a Float64 toward zero with saturation; else `fallback`.
std::int64_t int_param_or(const ProcedureParams& params, std::string_view key, std::int64_t fallback);
// The nodes of a node type, or "Type '{type}' has no nodes in this graph".
MessageOr<indexes::NodeSlice> nodes_of_type_or_error(const DirGraph& g, std::string_view type);

// The argument forms of the relationship rules (parameters already checked
// by their caller when built by the ontology checks).
MessageOr<RuleRows> inverse_violation_rows(const DirGraph& g, const ProcedureParams& params, RuleYields yields);
MessageOr<RuleRows> transitivity_violation_rows(const DirGraph& g, const ProcedureParams& params, RuleYields yields);
MessageOr<RuleRows> cardinality_violation_rows(const DirGraph& g, const ProcedureParams& params, RuleYields yields);
// `check_direction` off: the caller (an ontology declaration) fixes which
// side the type stands on, so the recorded source and target types are not
// consulted.
MessageOr<RuleRows> missing_edge_rows(const DirGraph& g, const ProcedureParams& params, RuleYields yields,
                                      bool outbound, bool check_direction = true);

// ---- the ontology side (ontology_procedures.cpp) ---------------------------

// The declaration-wide form of the six relationship rules: every declaration
// of the ontology checked on the facets the procedure covers, each row's
// `rule` set to "{TYPE}.{facet}".
MessageOr<RuleRows> declaration_wide_rows(const DirGraph& g, std::string_view procedure, RuleYields yields);
MessageOr<RuleRows> ontology_audit_rows(const DirGraph& g, const ProcedureParams& params);
MessageOr<RuleRows> node_property_violation_rows(const DirGraph& g, const ProcedureParams& params);
MessageOr<RuleRows> edge_property_violation_rows(const DirGraph& g, const ProcedureParams& params);
// Whether the graph's ontology declares at least one class or relationship.
bool ontology_declared(const DirGraph& g);

}  // namespace tessel::cypher::exec
