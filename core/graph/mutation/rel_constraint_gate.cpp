/*
 * Judges one connection in two stages over the same positional list of values. Constraints from
 * the registries come first and return at the first breach; the ontology facets follow, record
 * findings in the shared report and stop once it holds an error. Warnings stay in that report
 * while the call itself returns nothing. The last step takes the error out, so it does not linger
 * for the next connection of the batch.
 */
#include "graph/mutation/rel_constraint_gate.h"

#include <fmt/format.h>

#include <algorithm>

#include "graph/ontology/node_gate.h"

namespace tessel::mutation {

namespace {

// Names and values are matched by position, and the shorter list bounds the search. An unlisted
// name and a listed name without a value both give a null pointer, whereas a stored Null gives a
// pointer to that Null.
const Value* value_of(const GateContext& ctx, const std::vector<std::optional<Value>>& values, std::string_view name) {
  for (std::size_t i = 0; i < ctx.constrained_names.size() && i < values.size(); ++i)
    if (ctx.constrained_names[i] == name) return values[i] ? &*values[i] : nullptr;
  return nullptr;
}

bool absent_or_null(const Value* v) { return v == nullptr || v->tag() == ValueTag::Null; }

}  // namespace

std::optional<GraphError> check_connection_row(const GateContext& ctx, const ConstraintRegistries& registries,
                                               const std::vector<std::optional<Value>>& values,
                                               std::string_view source_type) {
  const std::string_view type = ctx.connection_type;
  if (ctx.has_registry_constraints) {
    for (const std::string& p : relationship_not_null_properties(registries, type)) {
      if (!absent_or_null(value_of(ctx, values, p))) continue;
      ConstraintFinding f;
      f.node_type = std::string(type);
      f.properties = {p};
      f.detail.v = FindingDetail::MissingOnWrite{p};
      f.on_relationship = true;
      f.kind = ConstraintKind::NotNull;
      return constraint_refusal(std::move(f));
    }
    auto typed = registries.rel_ddl_property_type_constraints.find(type);
    if (typed != registries.rel_ddl_property_type_constraints.end()) {
      for (const auto& [p, declared] : typed->second) {
        const Value* v = value_of(ctx, values, p);
        // Only an absent value is skipped; a Null is passed on, which leaves its verdict to
        // relationship_property_type_violation.
        if (v == nullptr) continue;
        if (auto violation = relationship_property_type_violation(declared, type, p, *v))
          return constraint_refusal(std::move(*violation));
      }
    }
  }
  if (ctx.gate_rules == nullptr || ctx.report == nullptr) return std::nullopt;

  const RelationshipDecl& decl = ctx.gate_rules->decl;
  for (const auto& [facet, level] : ctx.gate_rules->property_facets) {
    // Exemptions are kept per facet, so a source let off required properties can still fail on
    // property types. Descendants count too: where Paper is a Doc, exempting Doc also exempts a
    // Paper source.
    if (auto ex = decl.exempt.find(std::string(facet));
        ex != decl.exempt.end() && ctx.ontology != nullptr && !source_type.empty()) {
      bool exempt = std::any_of(ex->second.begin(), ex->second.end(),
                                [&](const std::string& c) { return class_is_a(*ctx.ontology, c, source_type); });
      if (exempt) continue;
    }
    const bool required = facet == kFacetRequiredProperties;
    std::vector<std::pair<std::string, std::string>> offending;  // (name, type word)
    if (required) {
      for (const std::string& n : collect_distinct_names(decl.required_properties))
        if (absent_or_null(value_of(ctx, values, n))) offending.emplace_back(n, "");
    } else {
      for (const auto& [n, word] : decl.property_types) {
        const Value* v = value_of(ctx, values, n);
        // A true result means that the value's tag fits the declared word. Absent and Null values
        // pass here, because only the required facet objects to them.
        if (absent_or_null(v) || required_properties_check(v->tag(), word)) continue;
        offending.emplace_back(n, word);
      }
    }
    for (auto& [n, word] : offending) {
      OntologyRule rule = required ? OntologyRule::RequiredProperty : OntologyRule::PropertyType;
      std::string detail = required ? fmt::format("requires property '{}'", n)
                                    : fmt::format("property '{}' must be of type '{}'", n, word);
      OntologyFinding finding;
      finding.entity_type = std::string(type);
      finding.message = fmt::format("ontology violation ({}): relationship '{}' {} (enforcement: {})",
                                    ontology_rule_name(rule), type, detail, enforcement_word(level));
      finding.property = n;
      finding.entity = OntologyEntity::Relationship;
      finding.rule = rule;
      record_finding(*ctx.report, level, std::move(finding), 1);
      // An error ends both loops, so a refusal names the first offending property; at warn level
      // the loops go on and record each one.
      if (ctx.report->error) break;
    }
    if (ctx.report->error) break;
  }
  if (auto error = ctx.report->take_error()) return ontology_refusal(*error);
  return std::nullopt;
}

}  // namespace tessel::mutation
