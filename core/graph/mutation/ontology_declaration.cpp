/*
 * Installs an ontology on a graph and judges the stored data against it, putting the previous
 * ontology back when the data refuses it. declare_ontology first compares the declaration with the
 * node types, then installs it, because check_declaration_against_data reads the ontology from the
 * graph. That check groups the live data by type, fills ScoreRow counters, and turns them into
 * refusals or warnings in one shared Verdict, to which the presence rules and closed labels add
 * theirs. A single refusal makes the whole declaration fail; otherwise the warnings go back to the
 * caller.
 */
#include "graph/mutation/ontology_declaration.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <set>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "graph/mutation/relationship_rules.h"
#include "graph/ontology/edge_gate.h"
#include "graph/ontology/graph_gate_view.h"
#include "graph/ontology/installed_ontology.h"
#include "graph/ontology/node_gate.h"
#include "graph/storage/backend/backend_iter.h"
#include "graph/storage/backend/graph_backend.h"

namespace tessel {
namespace {

// One scored check of the declaration over the stored data.
struct ScoreRow {
  std::string declared;  // class or relationship name
  std::string check;     // "required_properties", "domain", ...
  std::optional<std::string> property;
  bool edge = false;
  std::uint64_t violations = 0;
  std::uint64_t exempted = 0;
  std::uint64_t total = 0;
  EnforcementLevel severity = EnforcementLevel::Advisory;
};

bool non_advisory(EnforcementLevel level) { return level != EnforcementLevel::Advisory; }

template <class Decl>
bool any_level_in_force(const Decl& decl) {
  if (non_advisory(decl.enforcement)) return true;
  // A declaration that is advisory by default can still have one check raised by an override, so
  // the overrides are searched as well.
  return std::any_of(decl.enforcement_overrides.begin(), decl.enforcement_overrides.end(),
                     [](const auto& entry) { return non_advisory(entry.second); });
}

// Nothing to judge: no rule above advisory and no closing store level.
bool accepted_without_reading(const OntologyStore& store) {
  if (store.closed_labels && non_advisory(store.enforcement)) return false;
  for (const auto& [name, decl] : store.classes)
    if (any_level_in_force(decl)) return false;
  for (const auto& [name, decl] : store.relationships)
    if (any_level_in_force(decl)) return false;
  return true;
}

// 100 x part / whole to one decimal, halves away from zero; 0 for no whole.
double percent(std::uint64_t part, std::uint64_t whole) {
  if (whole == 0) return 0.0;
  // Scaling by 1000 before rounding and dividing by 10 after it keeps one decimal: 1 of 16 gives
  // 62.5, rounds to 63 and returns 6.3.
  return std::round(1000.0 * static_cast<double>(part) / static_cast<double>(whole)) / 10.0;
}

// An edge row for R with check domain, 2 violations, 1 exempted and 10 in total reads "edge
// R.domain: 2/10 (20.0%) violations (+1 exempted)". The property, when there is one, follows the
// check in brackets.
std::string row_line(const ScoreRow& row) {
  std::string breakdown = row.property ? fmt::format(" [{}]", *row.property) : std::string();
  std::string exempted = row.exempted != 0 ? fmt::format(" (+{} exempted)", row.exempted) : std::string();
  return fmt::format("{} {}.{}{}: {}/{} ({:.1f}%) violations{}", row.edge ? "edge" : "node", row.declared, row.check,
                     breakdown, row.violations, row.total, percent(row.violations, row.total), exempted);
}

// The names must match the check strings the scoring functions put in their rows. A name without a
// rule here can only produce a warning in judge_scorecard, even at error level, since a finding
// needs a rule.
std::optional<OntologyRule> rule_of_check(std::string_view check) {
  if (check == "domain") return OntologyRule::Domain;
  if (check == "range") return OntologyRule::Range;
  if (check == "property_types") return OntologyRule::PropertyType;
  if (check == "required_properties") return OntologyRule::RequiredProperty;
  if (check == "cardinality") return OntologyRule::Cardinality;
  return std::nullopt;
}

// The stored data, read once: live nodes by type name, and relationships by
// type name with their endpoints.
struct StoredData {
  // The transparent comparator lets nodes_named search with a string_view without building a
  // string.
  std::map<std::string, std::vector<std::uint32_t>, std::less<>> nodes_by_type;
  std::map<std::string, std::vector<GateRelationship>, std::less<>> edges_by_type;
};

Result<StoredData> read_stored_data(const OntologyGateGraph& view, const DirGraph& g) {
  StoredData out;
  auto nodes = storage::iter_node_indices(g.backend);
  while (auto n = nodes.next()) {
    std::optional<std::string> type = TESSEL_TRY(view.node_type(*n));
    // Slots without a type and provisional nodes are left out of the grouping, so they enter
    // neither the totals of the class rows nor the closed-label counts.
    if (!type || node_is_provisional(view, *n)) continue;
    out.nodes_by_type[*type].push_back(*n);
  }
  auto edges = storage::iter_edge_indices(g.backend);
  while (auto e = edges.next()) {
    std::optional<GateRelationship> rel = TESSEL_TRY(view.relationship(*e));
    if (!rel) continue;
    std::string type = rel->type;
    out.edges_by_type[type].push_back(std::move(*rel));
  }
  return out;
}

const std::vector<std::uint32_t>& nodes_named(const StoredData& data, std::string_view type) {
  // The function returns a reference, so an unknown type needs an empty list that outlives the
  // call.
  static const std::vector<std::uint32_t> kNone;
  auto it = data.nodes_by_type.find(type);
  return it == data.nodes_by_type.end() ? kNone : it->second;
}

// The node's type name (empty for a slot that holds no live node).
std::string type_of(const OntologyGateGraph& view, std::uint32_t node) {
  auto type = view.node_type(node);
  // A failed lookup also gives the empty name; the error is not passed on.
  return type.ok() && type.value() ? **type : std::string();
}

// The stored node (or edge source) is exempt from the relationship check
// when its type is, or descends from, a class the declaration exempts.
bool exempt(const OntologyStore& store, const RelationshipDecl& decl, std::string_view check,
            std::string_view node_type) {
  // Exemptions are listed per check, so a class exempted from domain is not thereby exempted from
  // range.
  auto it = decl.exempt.find(std::string(check));
  if (it == decl.exempt.end()) return false;
  return std::any_of(it->second.begin(), it->second.end(),
                     [&](const std::string& cls) { return class_is_a(store, cls, node_type); });
}

void score_classes(const OntologyStore& store, const OntologyGateGraph& view, const StoredData& data,
                   std::vector<ScoreRow>& rows) {
  for (const auto& [name, decl] : store.classes) {
    // Nodes of descendant classes are judged with the class itself, so one node can count in the
    // rows of several classes in its ancestry, and the total is the size of this combined list.
    std::vector<std::uint32_t> members;
    for (const std::string& cls : class_with_descendants(store, name)) {
      const auto& nodes = nodes_named(data, cls);
      members.insert(members.end(), nodes.begin(), nodes.end());
    }
    for (std::string_view facet : {kFacetRequiredProperties, kFacetPropertyTypes}) {
      for (const std::string& property : class_facet_names(decl, facet)) {
        ScoreRow row{name, std::string(facet), property, false, 0, 0, members.size(), effective_level(decl, facet)};
        for (std::uint32_t n : members) {
          // The call yields the node's value under the property, if any. Despite its name,
          // class_requires_property answers whether that value breaks the facet: true adds a
          // violation.
          std::optional<Value> value = check_node_against_ontology(view, n, type_of(view, n), property);
          if (class_requires_property(decl.property_types, facet, property, value)) ++row.violations;
        }
        rows.push_back(std::move(row));
      }
    }
  }
}

void score_relationships(const OntologyStore& store, const OntologyGateGraph& view, const StoredData& data,
                         std::vector<ScoreRow>& rows) {
  static const std::vector<GateRelationship> kNone;
  for (const auto& relationship : store.relationships) {
    // Named references, not structured bindings: the lambda below captures them.
    const auto& name = relationship.first;
    const auto& decl = relationship.second;
    auto found = data.edges_by_type.find(name);
    const std::vector<GateRelationship>& edges = found == data.edges_by_type.end() ? kNone : found->second;
    // Builds the row for one end of the relationship. An end with no declared class gets no row at
    // all, rather than a row with zero violations.
    auto endpoint_row = [&](std::string_view check, const std::optional<std::string>& cls, bool source_end) {
      if (!cls) return;
      ScoreRow row{name, std::string(check), std::nullopt, true, 0, 0, edges.size(), effective_level(decl, check)};
      for (const GateRelationship& e : edges) {
        const std::string type = type_of(view, source_end ? e.source : e.target);
        // The class test comes first, so an exemption is counted only for an edge that would
        // otherwise be a violation. With 10 edges, 7 fitting and 1 of the other 3 exempt, the row
        // holds 2 violations, 1 exempted and a total of 10.
        if (class_is_a(store, *cls, type)) continue;
        // The exemption looks at the source's type for both ends, also when the range check has
        // just rejected the target.
        if (exempt(store, decl, check, type_of(view, e.source)))
          ++row.exempted;
        else
          ++row.violations;
      }
      rows.push_back(std::move(row));
    };
    endpoint_row("domain", decl.domain, true);
    endpoint_row("range", decl.range, false);

    for (std::string_view facet : {kFacetRequiredProperties, kFacetPropertyTypes}) {
      // Names must be distinct because score_relationship_properties keeps one row pointer per
      // check and property; with a repeated name, one of the two rows would stay at zero.
      std::vector<std::string> names = facet == kFacetRequiredProperties
                                           ? collect_distinct_names(decl.required_properties)
                                           : std::vector<std::string>();
      if (facet == kFacetPropertyTypes)
        for (const auto& [property, _] : decl.property_types) names.push_back(property);
      for (const std::string& property : names) {
        // Counted by score_relationship_properties.
        rows.push_back(
            ScoreRow{name, std::string(facet), property, true, 0, 0, edges.size(), effective_level(decl, facet)});
      }
    }

    // Cardinality is counted per source node, not per edge, so it needs a declared domain to know
    // which nodes to look at. This also catches nodes with no outgoing edge: with a minimum of 1
    // and a maximum of 3, counts of 0 and 4 are violations while 1 to 3 pass.
    if (decl.cardinality && decl.domain && (decl.cardinality->min || decl.cardinality->max)) {
      std::vector<std::uint32_t> sources;
      for (const std::string& cls : class_with_descendants(store, *decl.domain)) {
        const auto& nodes = nodes_named(data, cls);
        sources.insert(sources.end(), nodes.begin(), nodes.end());
      }
      ScoreRow row{name, "cardinality", std::nullopt, true, 0, 0, sources.size(), effective_level(decl, "cardinality")};
      for (std::uint32_t n : sources) {
        const std::size_t count = view.outgoing_count(n, name);
        const bool below = decl.cardinality->min && count < *decl.cardinality->min;
        const bool above = decl.cardinality->max && count > *decl.cardinality->max;
        if (below || above) ++row.violations;
      }
      rows.push_back(std::move(row));
    }
  }
}

// Relationship property rows need the edge slots, which the grouped reading
// above does not keep; they are scored from the storage directly.
Result<void> score_relationship_properties(const OntologyStore& store, const OntologyGateGraph& view, const DirGraph& g,
                                           std::vector<ScoreRow>& rows) {
  // Maps the check and property of a row to a pointer into rows. The vector must not grow or be
  // reordered while this map is in use, so this function runs after both other scoring functions
  // have added their rows.
  std::map<std::pair<std::string, std::string>, ScoreRow*, std::less<>> by_key;
  for (ScoreRow& row : rows) {
    // Class rows are not edge rows, and endpoint and cardinality rows carry no property, so only
    // relationship property rows enter the map.
    if (row.edge && row.property) by_key[{row.declared + "\x1f" + row.check, *row.property}] = &row;
  }
  // Without such rows the walk over all edges is skipped.
  if (by_key.empty()) return ok();
  auto edges = storage::iter_edge_indices(g.backend);
  while (auto e = edges.next()) {
    std::optional<GateRelationship> rel = TESSEL_TRY(view.relationship(*e));
    if (!rel) continue;
    auto decl = store.relationships.find(rel->type);
    if (decl == store.relationships.end()) continue;
    for (std::string_view facet : {kFacetRequiredProperties, kFacetPropertyTypes}) {
      const std::string key = rel->type + "\x1f" + std::string(facet);
      // The empty string sorts before any property name, so lower_bound lands on the first
      // property of this type and check, and the loop ends as soon as the first half of the key
      // changes.
      for (auto it = by_key.lower_bound({key, std::string()}); it != by_key.end() && it->first.first == key; ++it) {
        std::optional<Value> value = view.relationship_property(*e, it->first.second);
        if (class_requires_property(decl->second.property_types, facet, it->first.second, value)) {
          ++it->second->violations;
        }
      }
    }
  }
  return ok();
}

// Maximum recount of a cardinality row: source nodes above the maximum.
std::uint64_t above_maximum(const OntologyStore& store, const OntologyGateGraph& view, const StoredData& data,
                            const RelationshipDecl& decl, std::string_view name) {
  // Without a domain there are no source nodes to count, and without a maximum nothing can exceed
  // it.
  if (!decl.domain || !decl.cardinality || !decl.cardinality->max) return 0;
  std::uint64_t count = 0;
  for (const std::string& cls : class_with_descendants(store, *decl.domain)) {
    for (std::uint32_t n : nodes_named(data, cls))
      if (view.outgoing_count(n, name) > *decl.cardinality->max) ++count;
  }
  return count;
}

struct Verdict {
  std::vector<OntologyReportEntry> findings;
  std::vector<std::string> refusal_lines;
  std::vector<std::string> warnings;

  // Adds to both lists together, so the number of lines equals the number of findings. Only the
  // findings are sorted later; the lines keep the order in which the rules were judged.
  void refuse(OntologyReportEntry entry, std::string line) {
    findings.push_back(std::move(entry));
    refusal_lines.push_back(std::move(line));
  }
  void warn(const std::string& line) { warnings.push_back("ontology: " + line); }
};

void judge_scorecard(const OntologyStore& store, const OntologyGateGraph& view, const StoredData& data,
                     std::vector<ScoreRow> rows, Verdict& verdict) {
  for (ScoreRow& row : rows) {
    // A row with exempted edges but no violations still goes on. Its refused count is 0, so it
    // ends as a warning even at error level.
    if (row.violations == 0 && row.exempted == 0) continue;
    std::uint64_t refused = row.violations;
    if (row.check == "cardinality" && non_advisory(row.severity) && row.violations != 0) {
      // The row counts nodes below the minimum and above the maximum together, but only the latter
      // may refuse here. With bounds 1 and 3 and outgoing counts 0, 0 and 5, the row has 3
      // violations and refused becomes 1. The finding then carries 1, while the text line still
      // shows 3.
      refused = above_maximum(store, view, data, store.relationships.at(row.declared), row.declared);
      if (refused == 0) continue;  // only the minimum is broken: the presence rules judge it
    }
    const std::string line = row_line(row);
    std::optional<OntologyRule> rule = rule_of_check(row.check);
    if (row.severity == EnforcementLevel::Error && refused != 0 && rule) {
      verdict.refuse(OntologyReportEntry{row.declared, row.property, refused,
                                         row.edge ? OntologyEntity::Relationship : OntologyEntity::Node, *rule},
                     line);
    } else {
      verdict.warn(line);
    }
  }
}

std::optional<OntologyRule> presence_rule(std::string_view name) {
  if (name == "required_relationship") return OntologyRule::RequiredRelationship;
  if (name == "min_cardinality") return OntologyRule::MinCardinality;
  if (name == "inverse") return OntologyRule::Inverse;
  if (name == "symmetric") return OntologyRule::Symmetric;
  if (name == "transitive") return OntologyRule::Transitive;
  return std::nullopt;
}

void judge_presence_rules(const DirGraph& g, const OntologyStore& store, const StoredData& data, Verdict& verdict) {
  // The checker reports into this sink, and its counts are read only after both passes below have
  // run.
  OntologyFindingSink sink = OntologyFindingSink::counting();
  mutation::RelationshipRuleChecker checker = mutation::make_rule_checker(g, store, sink);
  if (checker.rules.empty()) return;
  checker.collect_all = true;
  constexpr std::uint8_t kOff = kNotJudged;
  for (const auto& [key, rule] : checker.rules) {
    const RelationshipPresenceRules& p = rule.presence;
    // A missing relationship has no edge to visit, so the required and minimum rules are checked
    // from the nodes of the domain class and its descendants. Rules with both levels off are
    // skipped.
    if (p.domain && (p.required_level != kOff || p.min_cardinality_level != kOff)) {
      for (const std::string& cls : class_with_descendants(store, *p.domain))
        for (std::uint32_t n : nodes_named(data, cls)) mutation::check_node_required_relationships(checker, key, n);
    }
  }
  auto edges = storage::iter_edge_indices(g.backend);
  while (auto e = edges.next()) {
    const storage::EdgeRecord* rec = storage::backend_edge_record(g.backend, *e);
    auto ends = storage::edge_endpoints_by_index(g.backend, *e);
    // A slot without a record or without endpoints holds no edge that could be judged.
    if (rec == nullptr || !ends) continue;
    auto rule = checker.rules.find(rec->connection_type);
    if (rule == checker.rules.end()) continue;
    const RelationshipPresenceRules& p = rule->second.presence;
    // Inverse, symmetric and transitive rules are judged from an existing edge, as if it had just
    // been added. Edge types with none of the three are passed over to spare the call.
    if (!p.inverse_name && p.symmetric_level == kOff && p.transitive_level == kOff) continue;
    mutation::check_added_relationship(checker, rec->connection_type, ends->first, ends->second);
  }
  for (const auto& [key, count] : *sink.counts) {
    // The level arrives as text here, unlike the enum in the score rows, hence the comparison with
    // "error" below. Each combination of rule, type and level gives one line with its count.
    const auto& [rule_name, entity_type, level] = key;
    const std::string line = fmt::format("edge {}.{}: {} violation(s)", entity_type, rule_name, count);
    std::optional<OntologyRule> rule = presence_rule(rule_name);
    if (level == "error" && rule) {
      verdict.refuse(OntologyReportEntry{entity_type, std::nullopt, count, OntologyEntity::Relationship, *rule}, line);
    } else {
      verdict.warn(line);
    }
  }
}

void judge_closed_labels(const OntologyStore& store, const StoredData& data, Verdict& verdict) {
  // Closed labels have no level of their own; the store-wide enforcement decides between refusal
  // and warning.
  if (!store.closed_labels || !non_advisory(store.enforcement)) return;
  for (const auto& [type, nodes] : data.nodes_by_type) {
    if (nodes.empty() || store.classes.contains(type)) continue;
    const std::string line = fmt::format("node closed_labels on '{}': {} node(s)", type, nodes.size());
    if (store.enforcement == EnforcementLevel::Error) {
      // There is one finding per undeclared type, carrying its number of nodes: two such types
      // with 3 and 5 nodes give two findings, not one with 8.
      verdict.refuse(
          OntologyReportEntry{type, std::nullopt, nodes.size(), OntologyEntity::Node, OntologyRule::ClosedLabels},
          line);
    } else {
      verdict.warn(line);
    }
  }
}

// The declaration against the live node types: a refusal text, or warnings.
std::variant<std::vector<std::string>, std::string> check_ontology_node_types(const DirGraph& g,
                                                                              const OntologyStore& store) {
  // Soundness of the declaration is settled first, so the comparisons below run only on a store
  // that passed validation.
  if (std::optional<std::string> broken = validate_ontology(store)) return std::move(*broken);
  // The node types of the type index: a relationship type is none of them.
  std::set<std::string> live;
  for (std::string_view name : g.type_index.type_names()) live.emplace(name);
  // A node type the schema declares counts as one, with or without nodes.
  auto is_node_type = [&](const std::string& name) {
    return live.contains(name) || (g.schema.schema && g.schema.schema->node_schemas.contains(name));
  };
  std::vector<std::string> warnings;
  for (const auto& [name, decl] : store.classes) {
    // An abstract class that names an existing node type is refused at once, while a concrete
    // class without a node type only warns, so an ontology can be declared before its nodes are
    // loaded.
    if (decl.abstract && is_node_type(name)) {
      return fmt::format(
          "ontology class '{0}' is declared abstract, but '{0}' is a live node type \u2014 a class name and a node "
          "type share one namespace, and an abstract class may not shadow a concrete type",
          name);
    }
    if (!decl.abstract && !is_node_type(name)) {
      warnings.push_back(fmt::format(
          "ontology class '{}' is concrete but no node type of that name exists (declare it abstract, or load its "
          "nodes)",
          name));
    }
  }
  // This only lists the undeclared types, whatever the enforcement level. Counting their nodes and
  // refusing because of them is left to judge_closed_labels.
  if (store.closed_labels) {
    std::vector<std::string> undeclared;
    for (const std::string& type : live)
      if (!store.classes.contains(type)) undeclared.push_back(fmt::format("'{}'", type));
    if (!undeclared.empty()) {
      warnings.push_back(fmt::format(
          "ontology closes labels but live node types [{}] are not declared classes; ontology_audit() reports them "
          "under 'closed_labels'",
          fmt::join(undeclared, ", ")));
    }
  }
  return warnings;
}

std::uint8_t entity_order(OntologyEntity entity) { return entity == OntologyEntity::Node ? 0 : 1; }

}  // namespace

Result<DeclarationCheck> check_declaration_against_data(const DirGraph& g) {
  static const OntologyStore kEmptyStore{};
  const OntologyStore& store = g.ontology.ontology ? *g.ontology.ontology : kEmptyStore;
  // With nothing above advisory no rule could refuse, so the stored data is not read and the list
  // of warnings is empty.
  if (accepted_without_reading(store)) return DeclarationCheck{std::vector<std::string>{}};

  const OntologyGateGraph view = gate_view_of(g);
  // The hook is optional and has to run before the first read through the view.
  if (view.prepare_for_reading) view.prepare_for_reading();
  const StoredData data = TESSEL_TRY(read_stored_data(view, g));
  Verdict verdict;
  if (!store.empty()) {
    std::vector<ScoreRow> rows;
    score_classes(store, view, data, rows);
    score_relationships(store, view, data, rows);
    // Must come between the two: it needs the finished rows, and judge_scorecard would otherwise
    // see zero violations in every relationship property row.
    TESSEL_TRY(score_relationship_properties(store, view, g, rows));
    judge_scorecard(store, view, data, std::move(rows), verdict);
  }
  judge_presence_rules(g, store, data, verdict);
  judge_closed_labels(store, data, verdict);

  // Warnings are returned only when nothing was refused; a refusal carries its findings and text
  // but not the warnings gathered beside them.
  if (verdict.findings.empty()) return DeclarationCheck{std::move(verdict.warnings)};
  // The first finding later supplies the attributes of the error, so the order matters. Findings
  // equal in entity, type and property, such as two rules broken by one relationship, keep the
  // order in which they were judged.
  std::stable_sort(verdict.findings.begin(), verdict.findings.end(),
                   [](const OntologyReportEntry& a, const OntologyReportEntry& b) {
                     // std::tie binds references, so the computed ranks need to be named
                     // variables.
                     const std::uint8_t ea = entity_order(a.entity), eb = entity_order(b.entity);
                     return std::tie(ea, a.entity_type, a.property) < std::tie(eb, b.entity_type, b.property);
                   });
  std::string message = fmt::format(
      "ontology declaration refused \u2014 stored data already violates {} error-level rule(s):\n  {}\nFix "
      "the data, or declare the rule at 'warn' or 'advisory'; nothing was changed.",
      verdict.refusal_lines.size(), fmt::join(verdict.refusal_lines, "\n  "));
  return DeclarationCheck{DeclarationRefusal{std::move(verdict.findings), std::move(message)}};
}

GraphError ontology_refusal_error(DeclarationRefusal refusal) {
  // These values stand when there are no findings; otherwise the first finding replaces all but
  // the message and the report.
  GraphError::OntologyViolation out{"declaration", "node", std::string(), std::nullopt, std::move(refusal.message),
                                    nullptr};
  if (!refusal.findings.empty()) {
    const OntologyReportEntry& first = refusal.findings.front();
    out.rule = std::string(ontology_rule_name(first.rule));
    out.entity = std::string(ontology_entity_name(first.entity));
    out.entity_type = first.entity_type;
    out.property = first.property;
  }
  // The findings are moved last because the block above reads the first of them by reference.
  out.report = std::make_shared<const OntologyReport>(OntologyReport{std::move(refusal.findings)});
  return GraphError(std::move(out));
}

std::string ontology_locked_refusal(std::string_view operation) {
  return fmt::format(
      "cannot {} the ontology: it was supplied by the operator (--ontology) and is locked. Change it by restarting "
      "the server with a different --ontology file (add --ontology-replace to replace the stored declaration)",
      operation);
}

Result<OntologyDeclared> declare_ontology(DirGraph& g, OntologyStore store) {
  OntologyDeclared out;
  // A locked ontology is refused before any other work, as text in a successful Result and not as
  // an error.
  if (g.ontology_locked) {
    out.refusal = ontology_locked_refusal("declare");
    return out;
  }
  auto checked = check_ontology_node_types(g, store);
  if (auto* refusal = std::get_if<std::string>(&checked)) {
    out.refusal = std::move(*refusal);
    return out;
  }
  out.warnings = std::move(std::get<std::vector<std::string>>(checked));

  // Holding the old pointer keeps the previous ontology alive after the graph's own pointer is
  // replaced, so restore can put it back.
  std::shared_ptr<const OntologyStore> previous = g.ontology.ontology;
  // The derived checks follow from the installed ontology, so restoring the pointer alone would
  // leave the graph enforcing the new rules. Each failure exit after the installation below has to
  // call this.
  auto restore = [&g, &previous]() {
    g.ontology.ontology = previous;
    (void)derive_ontology_checks(g);
  };
  // The store is moved from here on, so later steps must read it through the graph.
  g.ontology.ontology = std::make_shared<const OntologyStore>(std::move(store));
  if (auto derived = derive_ontology_checks(g); !derived.ok()) {
    restore();
    return std::move(derived).error();
  }
  auto judged = check_declaration_against_data(g);
  if (!judged.ok()) {
    restore();
    return std::move(judged).error();
  }
  if (auto* refusal = std::get_if<DeclarationRefusal>(&*judged)) {
    restore();
    return ontology_refusal_error(std::move(*refusal));
  }
  // The last step that can fail. A declaration refused by the data has already returned, and a
  // failure here still undoes the installation.
  if (auto logged = ontology_to_json(g.backend, *g.ontology.ontology); !logged.ok()) {
    restore();
    return std::move(logged).error();
  }
  // The refusal case has returned, so the variant holds warning lines. They follow those from the
  // node type comparison.
  for (std::string& line : std::get<std::vector<std::string>>(*judged)) out.warnings.push_back(std::move(line));
  return out;
}

}  // namespace tessel
