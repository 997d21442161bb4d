// Comparing a query with what the graph holds and declares, before it is
// optimized. The pattern type check refuses a query (a schema error); the
// schema scan only collects findings that become warnings on an unlocked
// schema: unknown labels and relationship types, arrows against the recorded
// direction, properties no node of the label has, and comparisons that
// contradict a declared property type. Every finding is reported once.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "graph/languages/cypher/parser/query.h"
#include "graph/languages/cypher/planner/graph_view.h"
#include "graph/languages/cypher/planner/params.h"

namespace tessel::cypher {

// Where a property reference was read; selects the warning wording.
enum class FindingKind : std::uint8_t {
  WhereCompared = 0,
  FilterCompared = 1,
  WhereNullTest = 2,
  FilterNullTest = 3,
  WhereOther = 4,
  FilterOther = 5,
  Return = 6,
  With = 7,
  OrderBy = 8,
};

struct PropertyFinding {
  std::string property;
  std::string label;
  std::string hint;  // empty or " Did you mean '...'?"
  FindingKind kind = FindingKind::WhereCompared;
};

struct TypeFinding {
  std::string text;
  bool declared = false;  // the contradicted type comes from PROPERTY TYPE constraints
};

struct SchemaScanResult {
  std::vector<PropertyFinding> property_findings;
  std::vector<std::string> texts;  // unknown labels and types, directions, the hop ceiling
  std::vector<TypeFinding> type_findings;
};

// The state of one scan.
struct SchemaScan {
  const PlannerGraphView* graph = nullptr;
  const ParamMap* params = nullptr;
  bool check_labels = false;
  std::map<std::string, std::string> var_labels;
  std::set<std::string> seen;
  std::vector<std::string> missing_labels;
  struct MissingType {
    std::string type;
    std::vector<std::string> named;  // every type the relationship names
    bool zero_hops = false;          // variable-length with minimum 0
  };
  std::vector<MissingType> missing_types;
  std::vector<std::string> direction_warnings;
  std::vector<PropertyFinding> property_findings;
  std::set<std::pair<std::string, std::string>> reported_label_props, reported_var_props;
  std::set<std::string> exempt_variables, exempt_properties;
  std::set<std::pair<std::string, std::string>> exempt_var_props;
  std::vector<TypeFinding> type_findings;
  std::string clause_word = "WHERE";
};

// The first failure of the graph-mutation pattern check over every pattern of
// the query (read mode for MATCH-style patterns, write mode for CREATE/MERGE).
std::optional<std::string> check_clause_patterns(const CypherQuery& query, const PlannerGraphView& graph,
                                                 const ParamMap* params = nullptr);

// The semantic check of preparation: the pattern type check, run when the
// graph has at least one node type.
std::optional<std::string> semantic_check(const CypherQuery& query, const PlannerGraphView& graph,
                                          const ParamMap* params = nullptr);

void scan_clause_patterns(const CypherQuery& query, SchemaScan& scan);
void scan_pattern_schema(SchemaScan& scan, const Pattern& pattern);
void collect_predicate_property_refs(SchemaScan& scan, const Predicate& p, int base_kind);
void collect_expression_property_refs(SchemaScan& scan, const Expression& e, FindingKind kind);
void check_predicate_types(SchemaScan& scan, const Predicate& p);

// The whole scan of a query: patterns, property references and type checks,
// with the texts it words itself.
SchemaScanResult scan_query_schema(const CypherQuery& query, const PlannerGraphView& graph, const ParamMap& params);

// Warning texts: property findings by kind, then the scan's own texts, then
// the type findings.
std::vector<std::string> render_schema_findings(const SchemaScanResult& result);

// On a locked schema: the refusal for the first property the schema does not
// accept, or for the first type finding contradicting a constraint.
std::optional<std::string> check_locked_properties(const std::vector<PropertyFinding>& findings,
                                                   const PlannerGraphView& graph);
std::optional<std::string> locked_type_refusal(const std::vector<TypeFinding>& findings);

// " Did you mean '...'?" for the closest candidate within the edit distance
// allowed for the name's length, or "".
std::string suggest_similar_name(const std::string& name, const std::vector<std::string>& candidates);

}  // namespace tessel::cypher
