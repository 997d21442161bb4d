/*
 * Judges queued relationships against the declaration of their type and passes findings to a sink.
 * The phase resolves each type's checks once, tests end types and properties edge by edge, and
 * only then compares outgoing counts with the maximum, once per type and source. An error in the
 * sink ends the work and becomes the returned failure, while warnings stay there for the caller.
 * Presence rules are only resolved here, and that result also drives the presence switch.
 */
#include "graph/ontology/edge_gate.h"

#include <algorithm>
#include <map>
#include <set>
#include <tuple>

#include "graph/ontology/node_gate.h"
#include "graph/ontology/pending_update_predicates.h"

namespace tessel {
namespace {

std::uint8_t resolved(const RelationshipDecl& decl, std::string_view check) {
  return judged_level(effective_level(decl, check));
}

// The source type is exempt from the facet when it is, or descends from, a
// listed class.
bool exempt_from(const OntologyStore& store, const RelationshipDecl& decl, std::string_view facet,
                 std::string_view source_type) {
  auto it = decl.exempt.find(std::string(facet));
  if (it == decl.exempt.end()) return false;
  // The type itself is compared apart from its ancestors, so listing a class exempts that class as
  // well as its descendants.
  const std::vector<std::string> ancestors = class_ancestors(store, source_type);
  for (const std::string& cls : it->second) {
    if (cls == source_type || std::find(ancestors.begin(), ancestors.end(), cls) != ancestors.end()) return true;
  }
  return false;
}

}  // namespace

// An undeclared type and a type with no judged rule both give nothing, so the caller can skip
// either with one test.
std::optional<EdgeTypeChecks> resolve_edge_checks(const std::map<std::string, RelationshipDecl>& relationships,
                                                  std::string_view relationship_type) {
  auto it = relationships.find(std::string(relationship_type));
  if (it == relationships.end()) return std::nullopt;
  const RelationshipDecl& decl = it->second;
  EdgeTypeChecks out;
  out.domain_level = decl.domain ? resolved(decl, "domain") : kNotJudged;
  out.range_level = decl.range ? resolved(decl, "range") : kNotJudged;
  // A facet is listed only when it names properties and its level is judged. Required properties
  // go in before types, and findings are recorded in that order.
  if (!decl.required_properties.empty()) {
    if (std::uint8_t l = resolved(decl, "required_properties"); l != kNotJudged) {
      out.property_facets.emplace_back(kFacetRequiredProperties, l);
    }
  }
  if (!decl.property_types.empty()) {
    if (std::uint8_t l = resolved(decl, "property_types"); l != kNotJudged) {
      out.property_facets.emplace_back(kFacetPropertyTypes, l);
    }
  }
  // The domain says which sources the maximum applies to, so without one no check is made. A
  // declaration with only a minimum is left to relationship_facet_enforcement.
  if (decl.domain && decl.cardinality && decl.cardinality->max) {
    if (std::uint8_t l = resolved(decl, "cardinality"); l != kNotJudged) {
      out.max_check = CardinalityMaxCheck{*decl.domain, *decl.cardinality->max, l};
    }
  }
  if (out.domain_level == kNotJudged && out.range_level == kNotJudged && out.property_facets.empty() &&
      !out.max_check) {
    return std::nullopt;
  }
  // Copied by value, so the checks hold their own declaration, and only once some rule is known to
  // need it.
  out.decl = decl;
  return out;
}

// The node type is that of the end that failed: the source for a domain finding, the target for a
// range finding.
OntologyFinding domain_range_violation(OntologyRule rule, std::string_view relationship_type,
                                       std::string_view node_type, std::string_view declared_class,
                                       std::uint8_t level) {
  return OntologyFinding{std::string(relationship_type),
                         domain_range_message(rule, relationship_type, node_type, declared_class, level), std::nullopt,
                         OntologyEntity::Relationship, rule};
}

std::vector<std::pair<std::uint8_t, OntologyFinding>> check_domain_range(const EdgeTypeChecks& checks,
                                                                         const OntologyStore& store,
                                                                         std::string_view relationship_type,
                                                                         std::string_view source_type,
                                                                         std::string_view target_type) {
  std::vector<std::pair<std::uint8_t, OntologyFinding>> out;
  // A source type passes when it is the declared class or one of its descendants. The two ends are
  // tested independently, so one relationship can break both rules.
  if (checks.domain_level != kNotJudged && checks.decl.domain && !class_is_a(store, *checks.decl.domain, source_type)) {
    out.emplace_back(checks.domain_level, domain_range_violation(OntologyRule::Domain, relationship_type, source_type,
                                                                 *checks.decl.domain, checks.domain_level));
  }
  if (checks.range_level != kNotJudged && checks.decl.range && !class_is_a(store, *checks.decl.range, target_type)) {
    out.emplace_back(checks.range_level, domain_range_violation(OntologyRule::Range, relationship_type, target_type,
                                                                *checks.decl.range, checks.range_level));
  }
  return out;
}

void cardinality_max_violation(const EdgeTypeChecks& checks, const OntologyStore& store,
                               std::string_view relationship_type, std::string_view source_type, std::uint64_t count,
                               OntologyFindingSink& sink) {
  // The maximum itself is allowed: with a maximum of 2, a count of 2 passes and 3 is a finding.
  // However far the count goes over, one finding is recorded.
  if (!checks.max_check || count <= checks.max_check->maximum) return;
  // Sources outside the declared domain have no limit here; the domain rule judges them instead.
  if (!class_is_a(store, checks.max_check->domain, source_type)) return;
  const std::uint8_t level = checks.max_check->level;
  record_finding(
      sink, level,
      OntologyFinding{std::string(relationship_type),
                      cardinality_message(source_type, count, relationship_type, checks.max_check->maximum, level),
                      std::nullopt, OntologyEntity::Relationship, OntologyRule::Cardinality},
      1);
}

std::optional<RelationshipPresenceRules> relationship_facet_enforcement(const RelationshipDecl& decl) {
  RelationshipPresenceRules out;
  out.domain = decl.domain;
  // Both this rule and the minimum are owed by nodes of the domain class, so without a domain
  // neither is resolved.
  if (decl.required && decl.domain) out.required_level = resolved(decl, "required");
  // A minimum of 0 cannot be broken and is dropped. The level comes from the "cardinality" check,
  // so one override governs minimum and maximum alike.
  if (decl.cardinality && decl.cardinality->min && *decl.cardinality->min > 0 && decl.domain) {
    out.min_cardinality = *decl.cardinality->min;
    out.min_cardinality_level = resolved(decl, "cardinality");
  }
  // An inverse name without enforcement creates no rule. The name is copied only when the rule is
  // judged, because inverse_level defaults to 0 and cannot itself signal "not judged".
  if (decl.inverse_name && decl.inverse_enforced) {
    if (std::uint8_t l = resolved(decl, "inverse"); l != kNotJudged) {
      out.inverse_name = decl.inverse_name;
      out.inverse_level = l;
    }
  }
  if (decl.symmetric) out.symmetric_level = resolved(decl, "symmetric");
  if (decl.transitive) out.transitive_level = resolved(decl, "transitive");
  if (!out.inverse_name && out.required_level == kNotJudged && out.min_cardinality_level == kNotJudged &&
      out.symmetric_level == kNotJudged && out.transitive_level == kNotJudged) {
    return std::nullopt;
  }
  return out;
}

Result<void> run_relationship_phase(OntologyGateState& state, const OntologyGateGraph& graph,
                                    OntologyFindingSink& sink) {
  // With nothing queued, the graph is not even prepared for reading.
  if (state.relationship_queue.empty()) return {};
  static const OntologyStore kEmptyStore{};
  const OntologyStore& store = state.ontology ? *state.ontology : kEmptyStore;
  std::vector<std::uint32_t> edges = take_gate_queue(state.relationship_queue);
  if (graph.prepare_for_reading) graph.prepare_for_reading();

  // Types that resolve to nothing are cached too, so the lookup is done once per type, not once
  // per edge.
  std::map<std::string, std::optional<EdgeTypeChecks>, std::less<>> checks_cache;
  // The domain and range result depends only on the three type names, so edges sharing them reuse
  // it, yet each edge still records its own findings.
  std::map<std::tuple<std::string, std::string, std::string>, std::vector<std::pair<std::uint8_t, OntologyFinding>>>
      domain_range_cache;
  // A set, so five new relationships of one type from one source lead to a single count and at
  // most one finding.
  std::set<std::pair<std::string, std::uint32_t>> pending_max;

  for (std::uint32_t edge : edges) {
    if (sink.has_error()) break;
    std::optional<GateRelationship> rel = TESSEL_TRY(graph.relationship(edge));
    if (!rel) continue;
    auto cached = checks_cache.find(rel->type);
    if (cached == checks_cache.end()) {
      cached = checks_cache.emplace(rel->type, resolve_edge_checks(store.relationships, rel->type)).first;
    }
    if (!cached->second) continue;
    const EdgeTypeChecks& checks = *cached->second;
    // Noted before the end types are read, so the source is still counted later if this edge is
    // skipped for a missing target type.
    if (checks.max_check) pending_max.emplace(rel->type, rel->source);

    std::optional<std::string> source_type = TESSEL_TRY(graph.node_type(rel->source));
    std::optional<std::string> target_type = TESSEL_TRY(graph.node_type(rel->target));
    if (!source_type || !target_type) continue;

    if (checks.domain_level != kNotJudged || checks.range_level != kNotJudged) {
      auto key = std::make_tuple(rel->type, *source_type, *target_type);
      auto dr = domain_range_cache.find(key);
      if (dr == domain_range_cache.end()) {
        dr = domain_range_cache.emplace(key, check_domain_range(checks, store, rel->type, *source_type, *target_type))
                 .first;
      }
      for (const auto& [level, finding] : dr->second) record_finding(sink, level, finding, 1);
    }

    for (const auto& [facet, level] : checks.property_facets) {
      if (sink.has_error()) break;
      // Exemption looks at the source's type alone; the target has no say.
      if (exempt_from(store, checks.decl, facet, *source_type)) continue;
      const bool types = facet == kFacetPropertyTypes;
      std::vector<std::pair<std::string, std::string>> violating;  // (property, declared type)
      if (types) {
        for (const auto& [property, word] : checks.decl.property_types) {
          std::optional<Value> v = graph.relationship_property(edge, property);
          // A missing or null value passes the type check, since demanding a value is the job of
          // the required facet.
          if (v && !v->is_null() && !required_properties_check(v->tag(), word)) violating.emplace_back(property, word);
        }
      } else {
        // Repeats are kept in the declaration, so they are collapsed here; otherwise a name
        // written twice would be reported twice.
        for (const std::string& property : collect_distinct_names(checks.decl.required_properties)) {
          std::optional<Value> v = graph.relationship_property(edge, property);
          if (!v || v->is_null()) violating.emplace_back(property, "");
        }
      }
      const OntologyRule rule = types ? OntologyRule::PropertyType : OntologyRule::RequiredProperty;
      for (const auto& [property, word] : violating) {
        record_finding(sink, level,
                       OntologyFinding{rel->type,
                                       relationship_property_message(rule, rel->type,
                                                                     property_rule_detail(rule, property, word), level),
                                       property, OntologyEntity::Relationship, rule},
                       1);
        // This leaves only the innermost loop; the same test at the head of the outer loops stops
        // the rest.
        if (sink.has_error()) break;
      }
    }
  }

  if (!sink.has_error()) {
    for (const auto& [type, source] : pending_max) {
      if (sink.has_error()) break;
      // A pair is pending only if its type resolved to checks with a maximum, so the cache entry
      // exists and holds a value.
      const EdgeTypeChecks& checks = *checks_cache.find(type)->second;
      std::optional<std::string> source_type = TESSEL_TRY(graph.node_type(source));
      if (!source_type) continue;
      // The count comes from the graph, not from the number of queued edges, so relationships
      // stored earlier weigh in too.
      cardinality_max_violation(checks, store, type, *source_type, graph.outgoing_count(source, type), sink);
    }
  }
  if (sink.has_error()) return ontology_violation_error(*sink.take_error());
  return {};
}

}  // namespace tessel
