// The ontology procedures: each facet of a relationship declaration checked
// against the stored graph (the declaration-wide form of the relationship
// rules), the audit scorecard and its two property listings, and
// db.ontology.declare, db.ontology.show and db.ontology.clear.
#include <fmt/format.h>

#include <absl/container/flat_hash_map.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <map>

#include "datatypes/prop_map.h"
#include "datatypes/value_text.h"
#include "graph/features/ontology_labels.h"
#include "graph/languages/cypher/executor/execution_support.h"
#include "graph/languages/cypher/executor/procedures/procedure_families.h"
#include "graph/languages/cypher/executor/procedures/rule_procedures.h"
#include "graph/mutation/ontology_declaration.h"
#include "graph/ontology/graph_gate_view.h"
#include "graph/ontology/node_gate.h"
#include "graph/ontology/ontology_parse.h"
#include "graph/storage/backend/backend_iter.h"
#include "graph/storage/backend/graph_backend.h"
#include "graph/storage/interner/string_interner.h"

namespace tessel::cypher::exec {
namespace {

// Turns a declared ontology into checks over the stored graph and reports the outcome as procedure
// rows. Relationship facets go through run_relationship_facet, whose rows are either labelled by
// declaration_wide_rows or counted into findings by the audit. Class checks go through
// audit_class_facet, which serves both the audit and the node listing, and the closed label rule
// adds its own finding. Checking takes the graph by const reference; declaring and clearing take a
// WriteCall and leave both the change and its refusal to the mutation functions. A graph with no
// store is read as one with an empty store.
enum class Facet : std::uint8_t {
  Domain,
  Range,
  Required,
  RequiredProperties,
  PropertyTypes,
  Cardinality,
  Inverse,
  Symmetric,
  Transitive
};

// Sets the order of rows within one relationship. The audit and the declaration-wide form walk
// this list, so a facet that is missing here is not run by either, even if the switches below
// handle it.
constexpr std::array<Facet, 9> kFacetOrder = {
    Facet::Domain,      Facet::Range,   Facet::Required,  Facet::RequiredProperties, Facet::PropertyTypes,
    Facet::Cardinality, Facet::Inverse, Facet::Symmetric, Facet::Transitive};

// These words are more than display text: they are the keys for a declaration's exemptions and its
// enforcement level, and the second half of rule labels such as "OWNS.domain". Changing one
// changes those lookups too.
std::string_view facet_name(Facet f) {
  switch (f) {
    case Facet::Domain: return "domain";
    case Facet::Range: return "range";
    case Facet::Required: return "required";
    case Facet::RequiredProperties: return kFacetRequiredProperties;
    case Facet::PropertyTypes: return kFacetPropertyTypes;
    case Facet::Cardinality: return "cardinality";
    case Facet::Inverse: return "inverse";
    case Facet::Symmetric: return "symmetric";
    case Facet::Transitive: return "transitive";
  }
  return "domain";
}

// Acts as the guard for run_relationship_facet, which reads the domain, range and inverse name
// without testing them, so callers ask here first. An inverse that is named but not enforced
// counts as undeclared.
bool declares_facet(const RelationshipDecl& d, Facet f) {
  switch (f) {
    case Facet::Domain: return d.domain.has_value();
    case Facet::Range: return d.range.has_value();
    case Facet::Required: return d.required;
    case Facet::RequiredProperties: return !d.required_properties.empty();
    case Facet::PropertyTypes: return !d.property_types.empty();
    case Facet::Cardinality: return d.cardinality.has_value();
    case Facet::Inverse: return d.inverse_name.has_value() && d.inverse_enforced;
    case Facet::Symmetric: return d.symmetric;
    case Facet::Transitive: return d.transitive;
  }
  return false;
}

// Marks the two facets whose rows carry the names of failing properties, which the audit needs
// before it can split a finding by property.
bool property_facet(Facet f) { return f == Facet::RequiredProperties || f == Facet::PropertyTypes; }

// The entity columns each facet check yields; the first is its domain side.
std::vector<std::string_view> facet_columns(Facet f) {
  switch (f) {
    case Facet::Required: return {"node"};
    case Facet::Cardinality: return {"node", "count"};
    case Facet::Inverse:
    case Facet::Symmetric: return {"a", "b"};
    case Facet::Transitive: return {"a", "b", "c"};
    // Covers domain, range and the two property facets, whose rows describe an edge by its two
    // ends.
    default: return {"source", "target"};
  }
}

// Spares callers a null test, since a missing store yields a shared empty one. The result is a
// reference, so it must not be used after the graph's declaration has been replaced.
const OntologyStore& store_of(const DirGraph& g) {
  static const OntologyStore kEmpty;
  return g.ontology.ontology ? *g.ontology.ontology : kEmpty;
}

// Gives nothing both when the backend has no type for the node and when its key cannot be turned
// back into a name; callers skip such nodes or count them under no class.
std::optional<std::string> type_name_of(const DirGraph& g, storage::NodeIndex n) {
  std::optional<InternedKey> key = storage::backend_node_type(g.backend, n);
  if (!key) return std::nullopt;
  auto name = resolve_key(*g.interner, *key);
  if (!name.ok()) return std::nullopt;
  return std::string(*name);
}

// Keeps the ends beside the index, so a check can read edge properties and build its row without a
// second endpoint lookup.
struct RelationshipEdge {
  storage::EdgeIndex index;
  storage::NodeIndex source;
  storage::NodeIndex target;
};

// Every live edge of the relationship type, in storage order.
std::vector<RelationshipEdge> edges_of(const DirGraph& g, std::string_view relationship) {
  const InternedKey key = name_key(relationship);
  std::vector<RelationshipEdge> out;
  // Walks all edges of the graph and filters by type, so each call costs a full scan however rare
  // the relationship is. The audit pays this more than once per relationship, for the checks and
  // again for the totals.
  auto edges = storage::iter_edge_indices(g.backend);
  while (auto e = edges.next()) {
    const storage::EdgeRecord* rec = storage::backend_edge_record(g.backend, *e);
    if (rec == nullptr || rec->connection_type != key) continue;
    auto ends = storage::edge_endpoints_by_index(g.backend, *e);
    if (ends) out.push_back(RelationshipEdge{*e, ends->first, ends->second});
  }
  return out;
}

// Lets the inverse, symmetric and transitive checks end with no rows when a declared relationship
// has no stored edge, without calling the shared rule code. It stops at the first match, which
// makes it cheaper than collecting the edges.
bool relationship_type_present(const DirGraph& g, std::string_view relationship) {
  const InternedKey key = name_key(relationship);
  auto edges = storage::iter_edge_indices(g.backend);
  while (auto e = edges.next()) {
    const storage::EdgeRecord* rec = storage::backend_edge_record(g.backend, *e);
    if (rec != nullptr && rec->connection_type == key) return true;
  }
  return false;
}

// One record per failing edge and facet. The property list is never empty in a returned record,
// and edge_property_violation_rows relies on that when it takes the first name.
struct EdgePropertyViolation {
  std::vector<std::string> properties;
  storage::NodeIndex source;
  storage::NodeIndex target;
  bool exempt = false;
};

// The check and the by-property audit both take their names from here, so each failing name has a
// finding in which it can be counted.
std::vector<std::string> relationship_property_names(const RelationshipDecl& d, Facet f) {
  if (f == Facet::RequiredProperties) return collect_distinct_names(d.required_properties);
  std::vector<std::string> out;
  for (const auto& entry : d.property_types) out.push_back(entry.first);
  return out;
}

std::vector<EdgePropertyViolation> edge_property_violations(const DirGraph& g, const OntologyStore& store,
                                                            std::string_view relationship, const RelationshipDecl& d,
                                                            Facet f) {
  const std::vector<std::string> names = relationship_property_names(d, f);
  const std::string_view facet = facet_name(f);
  const std::vector<std::string>* exempt_classes = nullptr;
  // Exemptions are looked up by facet name, so one granted for property types does not cover
  // missing properties. An empty class list is treated as no exemption, which saves the type
  // lookup below.
  if (auto it = d.exempt.find(std::string(facet)); it != d.exempt.end() && !it->second.empty())
    exempt_classes = &it->second;
  std::vector<EdgePropertyViolation> out;
  for (const RelationshipEdge& e : edges_of(g, relationship)) {
    EdgePropertyViolation v{{}, e.source, e.target, false};
    for (const std::string& name : names) {
      std::optional<Value> value = storage::backend_edge_property(g.backend, e.index, name_key(name));
      // A true answer is what marks the property as failing, and the same call serves both facets,
      // told apart by the facet word passed in.
      if (class_requires_property(d.property_types, facet, name, value)) v.properties.push_back(name);
    }
    // Dropping edges with nothing to report keeps the property list of each stored record
    // non-empty.
    if (v.properties.empty()) continue;
    // The source node decides the exemption; the target is not consulted. An exempt edge stays in
    // the result with its flag set, because the listing shows it and the audit counts it
    // separately.
    if (exempt_classes != nullptr) {
      if (std::optional<std::string> type = type_name_of(g, e.source)) {
        v.exempt = std::any_of(exempt_classes->begin(), exempt_classes->end(),
                               [&](const std::string& cls) { return class_is_a(store, cls, *type); });
      }
    }
    out.push_back(std::move(v));
  }
  return out;
}

// Three parallel lists: entry i of exempt and of failing belongs to row i. Code that adds a row
// must add to all three, since the audit indexes them together without checking their lengths.
struct FacetRows {
  RuleRows rows;
  std::vector<bool> exempt;
  std::vector<std::vector<std::string>> failing;
};

// Wraps rows from checks that know neither exemptions nor property names, filling the other two
// lists to the same length.
FacetRows plain_rows(RuleRows rows) {
  FacetRows out;
  out.exempt.assign(rows.size(), false);
  out.failing.resize(rows.size());
  // Moved last, because both lines above still need the number of rows.
  out.rows = std::move(rows);
  return out;
}

BindingRow node_pair(storage::NodeIndex a, storage::NodeIndex b) {
  BindingRow row;
  row_set_node(row, "source", a);
  row_set_node(row, "target", b);
  return row;
}

// The caller must have checked declares_facet for the same facet. Domain, range and property
// facets are checked by code here; the others translate the declaration into parameters for the
// shared rule functions. The first error ends the run and is passed up.
MessageOr<FacetRows> run_relationship_facet(const DirGraph& g, const OntologyStore& store,
                                            const std::string& relationship, const RelationshipDecl& d, Facet f,
                                            RuleYields yields) {
  switch (f) {
    case Facet::Domain:
    case Facet::Range: {
      const bool domain = f == Facet::Domain;
      const std::string_view procedure = domain ? "type_domain_violation" : "type_range_violation";
      // These rows are built here and not by a shared rule function, so the yields are checked
      // here, before any edge is scanned.
      TESSEL_TRY_MSG(require_yield_column(yields, procedure, "source"));
      TESSEL_TRY_MSG(require_yield_column(yields, procedure, "target"));
      const std::string& cls = domain ? *d.domain : *d.range;
      RuleRows rows;
      for (const RelationshipEdge& e : edges_of(g, relationship)) {
        std::optional<std::string> type = type_name_of(g, domain ? e.source : e.target);
        // A node whose type cannot be named is passed over, not reported as a violation.
        if (!type) continue;
        // The declared class goes first and the stored type second. With the domain Person, an
        // edge leaving a Company that is no kind of Person yields its source and target, while one
        // leaving a subclass of Person passes.
        if (!class_is_a(store, cls, *type)) rows.push_back(node_pair(e.source, e.target));
      }
      return plain_rows(std::move(rows));
    }
    case Facet::Required:
    case Facet::Cardinality: {
      RuleRows rows;
      // Without a domain there is no set of nodes to examine, so the result is empty; the audit
      // then reports a total of 0 as well.
      if (!d.domain) return plain_rows(std::move(rows));
      for (const std::string& cls : class_with_descendants(store, *d.domain)) {
        // A class can be declared before it has any nodes, so names unknown to the type index are
        // skipped before the shared rule sees them.
        if (!g.type_index.has_node_type(cls)) continue;
        ProcedureParams params{{"type", Value(cls)}, {"edge", Value(relationship)}};
        RuleRows part;
        if (f == Facet::Required) {
          // The declaration puts the domain on the source side: a class whose
          // nodes have never been a source is reported, not refused.
          part = TESSEL_TRY_MSG(missing_edge_rows(g, params, yields, true, false));
        } else {
          // Each bound is passed only if declared. A minimum of 1 with no maximum sends type, edge
          // and min, leaving the upper side open instead of sending a zero.
          if (d.cardinality && d.cardinality->min)
            params.emplace_back("min", Value(static_cast<std::int64_t>(*d.cardinality->min)));
          if (d.cardinality && d.cardinality->max)
            params.emplace_back("max", Value(static_cast<std::int64_t>(*d.cardinality->max)));
          part = TESSEL_TRY_MSG(cardinality_violation_rows(g, params, yields));
        }
        // Rows of the domain class and of its descendants are joined into one list, so the facet
        // gives one result however many classes it covers.
        for (BindingRow& row : part) rows.push_back(std::move(row));
      }
      return plain_rows(std::move(rows));
    }
    case Facet::Inverse:
    case Facet::Symmetric: {
      if (!relationship_type_present(g, relationship)) return FacetRows{};
      // A symmetric relationship is checked as its own inverse. OWNS with the inverse OWNED_BY
      // sends those two names, while a symmetric MARRIED_TO sends MARRIED_TO twice.
      const std::string other = f == Facet::Inverse ? *d.inverse_name : relationship;
      ProcedureParams params{{"rel_a", Value(relationship)}, {"rel_b", Value(other)}};
      return plain_rows(TESSEL_TRY_MSG(inverse_violation_rows(g, params, yields)));
    }
    case Facet::Transitive: {
      if (!relationship_type_present(g, relationship)) return FacetRows{};
      ProcedureParams params{{"rel", Value(relationship)}};
      return plain_rows(TESSEL_TRY_MSG(transitivity_violation_rows(g, params, yields)));
    }
    case Facet::RequiredProperties:
    case Facet::PropertyTypes: {
      TESSEL_TRY_MSG(require_yield_column(yields, "ontology_audit", "source"));
      TESSEL_TRY_MSG(require_yield_column(yields, "ontology_audit", "target"));
      FacetRows out;
      // Exempt edges are kept here with their flag, so the lists stay aligned and the caller can
      // decide how to count them.
      for (EdgePropertyViolation& v : edge_property_violations(g, store, relationship, d, f)) {
        out.rows.push_back(node_pair(v.source, v.target));
        out.exempt.push_back(v.exempt);
        out.failing.push_back(std::move(v.properties));
      }
      return out;
    }
  }
  return FacetRows{};
}

// ---- the audit ----------------------------------------------------------------

enum class AuditMode : std::uint8_t { Aggregate, DomainClass, Property };

// Violations leave out exempted entities, while the total still includes them. When a finding is
// split by class or property, exempted and total are copied unchanged to each part, so adding them
// up over the parts counts them repeatedly.
struct AuditFinding {
  std::string rule;
  std::optional<std::string> domain_class;
  std::optional<std::string> property;
  bool edge = true;
  std::uint64_t violations = 0;
  std::uint64_t exempted = 0;
  std::uint64_t total = 0;
  EnforcementLevel severity = EnforcementLevel::Advisory;
};

// Rounds to one decimal place: 1 of 3 becomes 333.3 tenths, is rounded to 333 and returned as
// 33.3. An empty whole gives 0.0 and avoids a division by zero.
double percent(std::uint64_t part, std::uint64_t whole) {
  if (whole == 0) return 0.0;
  return std::round(static_cast<double>(part) / static_cast<double>(whole) * 100.0 * 10.0) / 10.0;
}

// A node-class finding: labelled "{class}.{check}", with the given lists,
// its count out of the total, and the enforcement in force for the check
// (the declaration's override for it, else its own level).
AuditFinding audit_finding(std::string_view class_name, std::string_view check, std::optional<std::string> domain_class,
                           std::optional<std::string> property, std::uint64_t count, std::uint64_t total,
                           const ClassDecl& declaration) {
  // The false marks a node finding, and the zero after the count is the exempted figure, as the
  // class checks here apply no exemptions.
  return AuditFinding{
      fmt::format("{}.{}", class_name, check), std::move(domain_class), std::move(property), false, count, 0, total,
      effective_level(declaration, check)};
}

// Takes the size from the type index without visiting nodes; a type the index does not know counts
// as 0.
std::uint64_t type_size(const DirGraph& g, std::string_view type) {
  auto nodes = g.type_index.nodes_of_type(type);
  return nodes ? nodes->size() : 0;
}

// Rows counted per class name; "no class" sorts first as the empty optional.
template <class Emit>
void emit_by_class(const std::map<std::optional<std::string>, std::uint64_t>& counts, Emit emit) {
  for (const auto& entry : counts) emit(entry.first, entry.second);
}

// A declared facet without violations still produces a finding, so a reader can tell a rule that
// holds from one that was not declared. In property mode, facets that are not about properties
// keep their single aggregate finding.
MessageOr<std::vector<AuditFinding>> relationship_findings(const DirGraph& g, const OntologyStore& store,
                                                           AuditMode mode) {
  std::vector<AuditFinding> out;
  for (const auto& relationship : store.relationships) {
    const std::string& name = relationship.first;
    const RelationshipDecl& d = relationship.second;
    for (Facet f : kFacetOrder) {
      if (!declares_facet(d, f)) continue;
      const std::vector<std::string_view> columns = facet_columns(f);
      const FacetRows rows = TESSEL_TRY_MSG(run_relationship_facet(g, store, name, d, f, RuleYields(columns)));
      std::uint64_t total = 0;
      // These two facets report nodes, so their total is the number of nodes in the domain class
      // and its descendants: 40 Person and 10 Employee give 50. The other facets are measured
      // against the relationship's edges.
      if (f == Facet::Required || f == Facet::Cardinality) {
        if (d.domain)
          for (const std::string& cls : class_with_descendants(store, *d.domain)) total += type_size(g, cls);
      } else {
        total = edges_of(g, name).size();
      }
      // There is one flag per row, so this count cannot exceed the number of rows and the unsigned
      // subtraction below cannot wrap. Seven rows with two exempt give 5 violations and 2
      // exempted.
      const auto exempted = static_cast<std::uint64_t>(std::count(rows.exempt.begin(), rows.exempt.end(), true));
      AuditFinding base{fmt::format("{}.{}", name, facet_name(f)),
                        std::nullopt,
                        std::nullopt,
                        true,
                        rows.rows.size() - exempted,
                        exempted,
                        total,
                        effective_level(d, facet_name(f))};
      if (mode == AuditMode::DomainClass) {
        std::map<std::optional<std::string>, std::uint64_t> counts;
        for (std::size_t i = 0; i < rows.rows.size(); ++i) {
          if (rows.exempt[i]) continue;
          std::optional<std::string> cls;
          // The first column is the domain side, so rows are grouped by the class of that node.
          // When no class can be found the key stays empty, and such rows share one finding with a
          // null class.
          if (auto node = row_node(rows.rows[i], columns.front())) cls = type_name_of(g, *node);
          ++counts[cls];
        }
        // Reached when there are no rows or when all are exempt. The unsplit finding is kept so
        // the facet, and its exempted count, do not vanish from the scorecard.
        if (counts.empty()) {
          out.push_back(base);
          continue;
        }
        emit_by_class(counts, [&](const std::optional<std::string>& cls, std::uint64_t n) {
          AuditFinding finding = base;
          finding.domain_class = cls;
          finding.violations = n;
          out.push_back(std::move(finding));
        });
      } else if (mode == AuditMode::Property && property_facet(f)) {
        // Each declared property gets a finding, even with zero violations. An edge failing on two
        // properties adds one to both, so the parts can sum to more than the aggregate, which
        // counts edges.
        for (const std::string& property : relationship_property_names(d, f)) {
          AuditFinding finding = base;
          finding.property = property;
          finding.violations = 0;
          for (std::size_t i = 0; i < rows.rows.size(); ++i) {
            if (rows.exempt[i]) continue;
            const auto& failing = rows.failing[i];
            if (std::find(failing.begin(), failing.end(), property) != failing.end()) ++finding.violations;
          }
          out.push_back(std::move(finding));
        }
      } else {
        out.push_back(std::move(base));
      }
    }
  }
  return out;
}

// The property names a class declares under a check; required properties
// include those its ancestors declare.
std::vector<std::string> class_check_names(const OntologyStore& store, const std::string& cls, const ClassDecl& decl,
                                           std::string_view check) {
  // Property types are taken from the class's own declaration, without those of its ancestors.
  if (check != kFacetRequiredProperties) return class_facet_names(decl, check);
  std::vector<std::string> all = decl.required_properties;
  for (const std::string& ancestor : class_ancestors(store, cls)) {
    auto it = store.classes.find(ancestor);
    // An ancestor without a declaration in the store adds no names and is no error.
    if (it != store.classes.end())
      all.insert(all.end(), it->second.required_properties.begin(), it->second.required_properties.end());
  }
  return collect_distinct_names(all);
}

// The type is the class the node is stored under, which may be a descendant of the class whose
// declaration is being checked. The failing list has at least one name in each returned finding.
struct ClassFinding {
  std::string type;
  std::vector<std::string> failing;
  storage::NodeIndex node;
};

// The live nodes of the class and its descendants that fail the check, and
// how many were examined.
std::pair<std::uint64_t, std::vector<ClassFinding>> audit_class_facet(const DirGraph& g, const OntologyStore& store,
                                                                      const std::string& cls, const ClassDecl& decl,
                                                                      std::string_view check,
                                                                      const std::vector<std::string>& names) {
  const OntologyGateGraph view = gate_view_of(g);
  std::uint64_t examined = 0;
  std::vector<ClassFinding> findings;
  // Because descendants are included here and inherited names are added in class_check_names, one
  // node can fail under several classes. If Animal requires id, a Dog without it is reported for
  // Animal and again for its declared subclass Dog.
  for (const std::string& member : class_with_descendants(store, cls)) {
    auto nodes = g.type_index.nodes_of_type(member);
    if (!nodes) continue;
    for (storage::NodeIndex n : *nodes) {
      // An index entry without a stored record is ignored before counting, so the total covers
      // live nodes only.
      if (storage::backend_node_record(g.backend, n) == nullptr) continue;
      ++examined;
      ClassFinding finding{member, {}, n};
      for (const std::string& name : names) {
        // Despite its name, this call supplies the property's value; the verdict comes from the
        // next line, where true means failing.
        std::optional<Value> value = check_node_against_ontology(view, n, member, name);
        if (class_requires_property(decl.property_types, check, name, value)) finding.failing.push_back(name);
      }
      if (!finding.failing.empty()) findings.push_back(std::move(finding));
    }
  }
  return {examined, std::move(findings)};
}

// Fixes the order of the two checks within a class, for the audit and the node listing alike. The
// words also form the rule label and select the enforcement level.
constexpr std::array<std::string_view, 2> kClassChecks = {kFacetRequiredProperties, kFacetPropertyTypes};

std::vector<AuditFinding> class_findings(const DirGraph& g, const OntologyStore& store, AuditMode mode) {
  std::vector<AuditFinding> out;
  for (const auto& entry : store.classes) {
    const std::string& cls = entry.first;
    for (std::string_view check : kClassChecks) {
      const std::vector<std::string> names = class_check_names(store, cls, entry.second, check);
      // No names means the class does not declare this check, so no finding appears; a declared
      // check that holds appears with zero violations.
      if (names.empty()) continue;
      auto [total, violating] = audit_class_facet(g, store, cls, entry.second, check, names);
      // Counts nodes, not properties: a node failing on three names is one violation.
      AuditFinding base = audit_finding(cls, check, std::nullopt, std::nullopt, violating.size(), total, entry.second);
      if (mode == AuditMode::DomainClass) {
        std::map<std::optional<std::string>, std::uint64_t> counts;
        // Groups by stored type, so violations under Animal can split into 3 for Dog and 1 for
        // Cat, both carrying Animal's rule label and total.
        for (const ClassFinding& f : violating) ++counts[f.type];
        if (counts.empty()) {
          out.push_back(base);
          continue;
        }
        emit_by_class(counts, [&](const std::optional<std::string>& type, std::uint64_t n) {
          AuditFinding finding = base;
          finding.domain_class = type;
          finding.violations = n;
          out.push_back(std::move(finding));
        });
      } else if (mode == AuditMode::Property) {
        std::vector<std::string> census = names;
        // Sorting brings repeated names together, which std::unique needs to remove them, and puts
        // the property findings in a fixed order.
        std::sort(census.begin(), census.end());
        census.erase(std::unique(census.begin(), census.end()), census.end());
        for (const std::string& property : census) {
          AuditFinding finding = base;
          finding.property = property;
          finding.violations =
              static_cast<std::uint64_t>(std::count_if(violating.begin(), violating.end(), [&](const ClassFinding& f) {
                return std::find(f.failing.begin(), f.failing.end(), property) != f.failing.end();
              }));
          out.push_back(std::move(finding));
        }
      } else {
        out.push_back(std::move(base));
      }
    }
  }
  return out;
}

// Measures nodes of undeclared types against all nodes in the type index. With only Animal
// declared, 6 Animal and 2 Plant nodes give 2 violations of 8, shown as 25.0 percent. Property
// mode gives the same single finding as the aggregate.
std::vector<AuditFinding> closed_label_findings(const DirGraph& g, const OntologyStore& store, AuditMode mode) {
  if (!store.closed_labels) return {};
  std::uint64_t total = 0;
  std::map<std::string, std::uint64_t> undeclared;
  for (const auto& entry : g.type_index.entries()) {
    const std::uint64_t n = entry.second.size();
    total += n;
    // A type that remains in the index without nodes is not a violation.
    if (n > 0 && !store.classes.contains(std::string(entry.first))) undeclared[std::string(entry.first)] = n;
  }
  // The rule belongs to the ontology as a whole, so it takes the store's own enforcement level and
  // its label has no class part.
  AuditFinding base{"closed_labels", std::nullopt, std::nullopt, false, 0, 0, total, store.enforcement};
  std::vector<AuditFinding> out;
  // With nothing undeclared there is nothing to split, and control falls through to the single
  // finding with zero violations.
  if (mode == AuditMode::DomainClass && !undeclared.empty()) {
    for (const auto& [type, n] : undeclared) {
      AuditFinding finding = base;
      finding.domain_class = type;
      finding.violations = n;
      out.push_back(std::move(finding));
    }
    return out;
  }
  for (const auto& entry : undeclared) base.violations += entry.second;
  out.push_back(std::move(base));
  return out;
}

MessageOr<std::vector<AuditFinding>> run_ontology_audit(const DirGraph& g, AuditMode mode) {
  const OntologyStore& store = store_of(g);
  // An empty ontology is an error here, so that an empty scorecard is not mistaken for a graph
  // that passed.
  if (store.empty()) return fail_text("ontology_audit: no ontology declared \u2014 define one with define_ontology()");
  std::vector<AuditFinding> out = TESSEL_TRY_MSG(relationship_findings(g, store, mode));
  for (AuditFinding& f : class_findings(g, store, mode)) out.push_back(std::move(f));
  for (AuditFinding& f : closed_label_findings(g, store, mode)) out.push_back(std::move(f));
  return out;
}

Value name_list_value(const std::vector<std::string>& names) {
  ValueList out;
  for (const std::string& n : names) out.emplace_back(n);
  return Value(std::move(out));
}

// One procedure can stand for several facets: inverse_violation also covers symmetric
// relationships. An unknown name gives an empty list, and declaration_wide_rows then returns no
// rows and no error.
std::vector<std::string_view> facets_of_procedure(std::string_view procedure) {
  if (procedure == "inverse_violation") return {"inverse", "symmetric"};
  if (procedure == "type_range_violation") return {"range"};
  if (procedure == "type_domain_violation") return {"domain"};
  if (procedure == "missing_required_edge") return {"required"};
  if (procedure == "cardinality_violation") return {"cardinality"};
  if (procedure == "transitivity_violation") return {"transitive"};
  return {};
}

}  // namespace

bool ontology_declared(const DirGraph& g) { return !store_of(g).empty(); }

// Runs one rule procedure for each relationship declaring a matching facet. The added rule column
// tells the merged rows apart, as in "OWNS.inverse" and "MARRIED_TO.symmetric". An error in any
// one check discards the rows gathered so far.
MessageOr<RuleRows> declaration_wide_rows(const DirGraph& g, std::string_view procedure, RuleYields yields) {
  const OntologyStore& store = store_of(g);
  const std::vector<std::string_view> wanted = facets_of_procedure(procedure);
  RuleRows out;
  for (const auto& relationship : store.relationships) {
    for (std::string_view name : wanted) {
      for (Facet f : kFacetOrder) {
        if (facet_name(f) != name || !declares_facet(relationship.second, f)) continue;
        FacetRows rows =
            TESSEL_TRY_MSG(run_relationship_facet(g, store, relationship.first, relationship.second, f, yields));
        const std::string label = fmt::format("{}.{}", relationship.first, name);
        for (BindingRow& row : rows.rows) {
          row_set_value(row, "rule", Value(label));
          out.push_back(std::move(row));
        }
      }
    }
  }
  return out;
}

MessageOr<RuleRows> ontology_audit_rows(const DirGraph& g, const ProcedureParams& params) {
  AuditMode mode = AuditMode::Aggregate;
  for (const auto& [key, value] : params) {
    // Parameters are checked before the audit starts, so a misspelt one is reported even when no
    // ontology is declared. Without any parameter the mode stays at one finding per rule.
    if (key != "by")
      return fail_text(fmt::format(
          "CALL ontology_audit(): unknown parameter '{}'. The only accepted parameter is {{by: 'domain_class' | "
          "'property'}}.",
          key));
    // A value that is not a string gives a null pointer here and ends in the same error as an
    // unknown word, printed through value_to_text.
    const std::string* s = value.as_string();
    if (s != nullptr && *s == "domain_class") {
      mode = AuditMode::DomainClass;
    } else if (s != nullptr && *s == "property") {
      mode = AuditMode::Property;
    } else {
      return fail_text(
          fmt::format("CALL ontology_audit(): invalid 'by' value '{}'. Valid values: domain_class, property.",
                      s != nullptr ? *s : value_to_text(value)));
    }
  }
  RuleRows rows;
  for (const AuditFinding& f : TESSEL_TRY_MSG(run_ontology_audit(g, mode))) {
    BindingRow row;
    row_set_value(row, "entity_kind", Value(std::string(f.edge ? "edge" : "node")));
    row_set_value(row, "rule", Value(f.rule));
    row_set_value(row, "severity", Value(std::string(enforcement_word(f.severity))));
    row_set_value(row, "violations", Value(static_cast<std::int64_t>(f.violations)));
    row_set_value(row, "exempted", Value(static_cast<std::int64_t>(f.exempted)));
    row_set_value(row, "total", Value(static_cast<std::int64_t>(f.total)));
    // Exempted entities are missing from the numerator but present in the denominator: 10 edges
    // with 3 failing, one of them exempt, give 2 of 10, or 20.0.
    row_set_value(row, "pct", Value(percent(f.violations, f.total)));
    // Both split columns are present in each row and hold null where the finding was not divided
    // that way.
    row_set_value(row, "domain_class", f.domain_class ? Value(*f.domain_class) : Value());
    row_set_value(row, "property", f.property ? Value(*f.property) : Value());
    rows.push_back(std::move(row));
  }
  return rows;
}

// Gives one row per class, check and failing node, so a node can appear several times.
MessageOr<RuleRows> node_property_violation_rows(const DirGraph& g, const ProcedureParams& params) {
  if (!params.empty())
    return fail_text("CALL node_property_violation takes no parameters \u2014 it reads class declarations.");
  const OntologyStore& store = store_of(g);
  if (store.empty())
    return fail_text("node_property_violation: no ontology declared \u2014 define one with define_ontology()");
  RuleRows rows;
  for (const auto& entry : store.classes) {
    for (std::string_view check : kClassChecks) {
      const std::vector<std::string> names = class_check_names(store, entry.first, entry.second, check);
      if (names.empty()) continue;
      for (ClassFinding& f : audit_class_facet(g, store, entry.first, entry.second, check, names).second) {
        BindingRow row;
        row_set_node(row, "node", f.node);
        row_set_value(row, "class", Value(entry.first));
        row_set_value(row, "check", Value(std::string(check)));
        // The first name is shown alone for simple queries and the full list stands beside it.
        // Taking the front is valid because audit_class_facet returns no finding with an empty
        // list.
        row_set_value(row, "property", Value(f.failing.front()));
        row_set_value(row, "properties", name_list_value(f.failing));
        rows.push_back(std::move(row));
      }
    }
  }
  return rows;
}

MessageOr<RuleRows> edge_property_violation_rows(const DirGraph& g, const ProcedureParams& params) {
  if (!params.empty())
    return fail_text(
        "CALL edge_property_violation takes no parameters \u2014 it lists the flagged edges of every declaration "
        "carrying required_properties or property_types.");
  const OntologyStore& store = store_of(g);
  if (store.empty())
    return fail_text("edge_property_violation: no ontology declared \u2014 define one with define_ontology()");
  RuleRows rows;
  for (const auto& relationship : store.relationships) {
    for (Facet f : {Facet::RequiredProperties, Facet::PropertyTypes}) {
      if (!declares_facet(relationship.second, f)) continue;
      // Exempt edges are listed too, marked in their own column, whereas the audit takes them out
      // of its violations. Row counts here can therefore exceed the audit's figure.
      for (EdgePropertyViolation& v : edge_property_violations(g, store, relationship.first, relationship.second, f)) {
        BindingRow row;
        row_set_value(row, "relationship", Value(relationship.first));
        row_set_value(row, "check", Value(std::string(facet_name(f))));
        row_set_node(row, "source", v.source);
        row_set_node(row, "target", v.target);
        row_set_value(row, "property", Value(v.properties.front()));
        row_set_value(row, "properties", name_list_value(v.properties));
        row_set_value(row, "exempt", Value(v.exempt));
        rows.push_back(std::move(row));
      }
    }
  }
  return rows;
}

// ---- declaring --------------------------------------------------------------------

Result<ProcedureRows> ontology_show(ReadCall& call) {
  PROCEDURE_TRY(check_procedure_params("CALL db.ontology.show", call.params, {}));
  const OntologyStore& store = store_of(call.g);
  BindingRow row;
  // With nothing declared this column is null, but the row is still returned, so the lock can be
  // read on a graph without an ontology.
  row_set_value(row, "ontology", store.empty() ? Value() : ontology_to_dict(store));
  row_set_value(row, "locked", Value(call.g.ontology_locked));
  row_set_value(row, "enforcement", Value(std::string(enforcement_word(store.enforcement))));
  return ProcedureRows{std::move(row)};
}

// Accepts the declaration as one 'ontology' parameter, holding a map or JSON text, or spread over
// top-level keys. All forms become one document value before ontology_from_dict, so they pass
// through the same validation.
Result<ProcedureRows> ontology_declare(WriteCall& call) {
  constexpr std::string_view kLabel = "CALL db.ontology.declare";
  Value document;
  if (const Value* given = find_param(call.params, "ontology")) {
    if (!given->as_string() && !given->as_map())
      return GraphError::execution(fmt::format("{}: 'ontology' must be a map or a JSON string", kLabel));
    // Refuses extra keys beside 'ontology', which would otherwise be dropped silently.
    if (call.params.size() > 1)
      return GraphError::execution(
          fmt::format("{}: pass the declaration as 'ontology' alone, or as top-level keys \u2014 not both", kLabel));
    if (const std::string* text = given->as_string()) {
      auto parsed = value_from_json_text(*text);
      if (!parsed.ok())
        return GraphError::execution(fmt::format("{}: ontology JSON parse: {}", kLabel, parsed.error()));
      document = std::move(parsed).value();
    } else {
      document = *given;
    }
  } else {
    // Without an 'ontology' key the parameters themselves are the document, so CALL
    // db.ontology.declare({classes: {...}}) is read as a map with the key classes.
    PropEntries entries;
    for (const auto& [key, value] : call.params) entries.emplace_back(key, value);
    document = Value(prop_map_from_entries(std::move(entries)));
  }
  auto store = ontology_from_dict(document);
  if (!store.ok()) return GraphError::execution(fmt::format("{}: {}", kLabel, store.error()));
  // Failure can come in two ways: an error, which TESSEL_TRY passes up, or a successful result
  // carrying a refusal, as happens under the operator's lock. The refusal must be tested before
  // success is reported.
  OntologyDeclared declared = TESSEL_TRY(declare_ontology(call.g, std::move(store).value()));
  if (declared.refusal) return GraphError::execution(fmt::format("{}: {}", kLabel, *declared.refusal));
  // Warnings do not stop the declaration; they go to the query's context and also into the
  // returned row.
  for (const std::string& w : declared.warnings) push_query_warning_quiet(call.ctx, w);
  BindingRow row;
  row_set_value(row, "declared", Value(true));
  row_set_value(row, "warnings", name_list_value(declared.warnings));
  return ProcedureRows{std::move(row)};
}

Result<ProcedureRows> ontology_clear(WriteCall& call) {
  PROCEDURE_TRY(check_procedure_params("CALL db.ontology.clear", call.params, {}));
  // Read before clearing, because afterwards the store is empty and the answer would be lost. It
  // lets the caller see whether there was a declaration to remove.
  const bool had = ontology_declared(call.g);
  const std::optional<std::string> refusal = TESSEL_TRY(clear_ontology_declaration(call.g));
  // A refusal arrives inside a successful result, so it is turned into an error here; otherwise a
  // locked graph would answer as if it had been cleared.
  if (refusal) return GraphError::execution(call_error_message("db.ontology.clear", *refusal));
  BindingRow row;
  row_set_value(row, "cleared", Value(had));
  return ProcedureRows{std::move(row)};
}

}  // namespace tessel::cypher::exec
