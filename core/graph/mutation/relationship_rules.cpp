/*
 * Judges the presence rules of relationship types over what a unit of work touched.
 * judge_touched_relationships passes the pending lists to enforce_relationship_requirements, which
 * empties them, builds a checker from the declarations and goes through added nodes, removed
 * relationships and added relationships, in that order. The checks read the graph as it stands at
 * that moment, so a gap filled later in the same unit is no finding. They share the checker's
 * judged sets, which keep a case from being reported twice, and its report, where an error ends
 * the run unless collect_all is set.
 */
#include "graph/mutation/relationship_rules.h"

#include <fmt/format.h>

#include "graph/mutation/mutation_batch.h"
#include "graph/ontology/derived_checks.h"
#include "graph/ontology/node_gate.h"
#include "graph/storage/backend/backend_iter.h"

namespace tessel::mutation {

namespace {

using storage::NodeIndex;

bool on(std::uint8_t level) { return level != kNotJudged; }

// The mark keeps a message complete when the node's type cannot be named.
std::string type_or_mark(const DirGraph& g, NodeIndex n) { return node_type_name(g, n).value_or("?"); }

void record(RelationshipRuleChecker& c, OntologyRule facet, const std::string& name, std::uint8_t level,
            const std::string& detail) {
  OntologyFinding f;
  f.entity_type = name;
  f.message = fmt::format("ontology violation ({}): {} (enforcement: {})", ontology_rule_name(facet), detail,
                          enforcement_word(level));
  f.entity = OntologyEntity::Relationship;
  f.rule = facet;
  record_finding(*c.report, level, std::move(f), 1);
}

const RelationshipRule* rule_of(const RelationshipRuleChecker& c, InternedKey k) {
  auto it = c.rules.find(k);
  return it == c.rules.end() ? nullptr : &it->second;
}

bool stop(const RelationshipRuleChecker& c) { return !c.collect_all && c.report->error.has_value(); }

}  // namespace

// The checker keeps pointers to the graph, the store and the report, so all three must outlive it.
// Types without any presence rule get no entry, and the checks then return at once for them.
RelationshipRuleChecker make_rule_checker(const DirGraph& g, const OntologyStore& store, OntologyFindingSink& report) {
  RelationshipRuleChecker c;
  c.graph = &g;
  c.ontology = &store;
  c.report = &report;
  for (const auto& [name, decl] : store.relationships) {
    auto presence = relationship_facet_enforcement(decl);
    if (!presence) continue;
    InternedKey k = name_key(name);
    // This is the way back from an inverse to its users: if PARENT names CHILD, the entry for
    // CHILD lists PARENT, so removing a CHILD leads to the rule it may break. It must run before
    // presence is moved into the rule below.
    if (presence->inverse_name) c.inverse_users[name_key(*presence->inverse_name)].push_back(k);
    c.rules.emplace(k, RelationshipRule{name, std::move(*presence)});
  }
  return c;
}

// Scans the outgoing relationships of the first node, so the cost grows with how many it has.
bool relationship_exists(const DirGraph& g, NodeIndex from, NodeIndex to, InternedKey conn_type) {
  auto it = storage::backend_edges_directed(g.backend, from, storage::Direction::Outgoing);
  while (auto e = it.next())
    if (e->target == to && e->record->connection_type == conn_type) return true;
  return false;
}

// A target appears once for each matching relationship, so the size counts relationships and not
// distinct neighbours.
std::vector<NodeIndex> outgoing_targets_of_type(const DirGraph& g, NodeIndex node, InternedKey k) {
  std::vector<NodeIndex> out;
  auto it = storage::backend_edges_directed(g.backend, node, storage::Direction::Outgoing);
  while (auto e = it.next())
    if (e->record->connection_type == k) out.push_back(e->target);
  return out;
}

// Empty both when the backend gives no type for the node and when the interner does not know the
// key.
std::optional<std::string> node_type_name(const DirGraph& g, NodeIndex node) {
  auto key = storage::backend_node_type(g.backend, node);
  if (!key) return std::nullopt;
  const std::string* name = g.interner->find(*key);
  return name ? std::optional<std::string>(*name) : std::nullopt;
}

void check_node_required_relationships(RelationshipRuleChecker& c, InternedKey k, NodeIndex n) {
  const RelationshipRule* r = rule_of(c, k);
  if (r == nullptr) return;
  const auto& p = r->presence;
  if (!on(p.required_level) && !on(p.min_cardinality_level)) return;
  // The node is marked before the remaining tests, so one that was added and also lost
  // relationships is judged once per type.
  if (!c.judged_nodes.insert({k.value, n}).second) return;
  auto type = node_type_name(*c.graph, n);
  // Without a declared domain nothing is demanded. Subclasses are covered: with domain Person, an
  // Employee node is judged as well.
  if (!p.domain || !type || !class_is_a(*c.ontology, *p.domain, *type)) return;
  auto prov = storage::node_property_by_index(c.graph->backend, n, name_key(kProvisionalProperty));
  // Nodes still marked as stubs are let off; only a Boolean true counts as the mark.
  if (prov && prov->as_bool() && *prov->as_bool()) return;
  const std::uint64_t count = outgoing_targets_of_type(*c.graph, n, k).size();
  // Both rules can fire for one node. With a minimum of 2, no relationship gives two findings if
  // both are judged, and a single one gives only the minimum's.
  if (count == 0 && on(p.required_level))
    record(
        c, OntologyRule::RequiredRelationship, r->name, p.required_level,
        fmt::format("a '{}' node holds no outgoing '{}' relationship, which the declaration requires", *type, r->name));
  if (on(p.min_cardinality_level) && count < p.min_cardinality)
    record(c, OntologyRule::MinCardinality, r->name, p.min_cardinality_level,
           fmt::format("a '{}' node holds {} outgoing '{}' relationships, below the declared minimum of {}", *type,
                       count, r->name, p.min_cardinality));
}

void check_inverse_relationship(RelationshipRuleChecker& c, InternedKey k, NodeIndex a, NodeIndex b) {
  const RelationshipRule* r = rule_of(c, k);
  if (r == nullptr || !r->presence.inverse_name) return;
  // The last field keeps the pair rules apart in the shared set: 0 for inverse, 1 for symmetric, 2
  // for transitive. Without it, judging a pair under one rule would silence the others.
  if (!c.judged_pairs.insert({k.value, a, b, 0}).second) return;
  // Callers may ask about a pair that holds no such relationship, as the removal path does with
  // its ends swapped; then there is nothing to mirror.
  if (!relationship_exists(*c.graph, a, b, k)) return;
  if (relationship_exists(*c.graph, b, a, name_key(*r->presence.inverse_name))) return;
  record(c, OntologyRule::Inverse, r->name, r->presence.inverse_level,
         fmt::format("'{}' from a '{}' node to a '{}' node has no inverse '{}' back", r->name,
                     type_or_mark(*c.graph, a), type_or_mark(*c.graph, b), *r->presence.inverse_name));
}

void check_symmetric_relationship(RelationshipRuleChecker& c, InternedKey k, NodeIndex a, NodeIndex b) {
  const RelationshipRule* r = rule_of(c, k);
  if (r == nullptr || !on(r->presence.symmetric_level)) return;
  if (!c.judged_pairs.insert({k.value, a, b, 1}).second) return;
  if (!relationship_exists(*c.graph, a, b, k) || relationship_exists(*c.graph, b, a, k)) return;
  record(c, OntologyRule::Symmetric, r->name, r->presence.symmetric_level,
         fmt::format("'{}' from a '{}' node to a '{}' node has no reverse '{}' back", r->name,
                     type_or_mark(*c.graph, a), type_or_mark(*c.graph, b), r->name));
}

void check_transitive_closure(RelationshipRuleChecker& c, InternedKey k, NodeIndex first, NodeIndex middle,
                              NodeIndex last) {
  const RelationshipRule* r = rule_of(c, k);
  if (r == nullptr || !on(r->presence.transitive_level)) return;
  // A path back to its start asks for no link to itself, and when the last node is the middle one,
  // the direct link is the path's own first step.
  if (last == first || last == middle) return;
  // The middle node is not part of the key, so several paths between the same ends give one
  // finding, worded after the first path met.
  if (!c.judged_pairs.insert({k.value, first, last, 2}).second) return;
  if (relationship_exists(*c.graph, first, last, k)) return;
  record(c, OntologyRule::Transitive, r->name, r->presence.transitive_level,
         fmt::format("'{}' runs from a '{}' node through a '{}' node to a '{}' node, but the stored closure holds no "
                     "direct '{}' between the first and the last",
                     r->name, type_or_mark(*c.graph, first), type_or_mark(*c.graph, middle),
                     type_or_mark(*c.graph, last), r->name));
}

// A new link from a to b can complete two-step paths on either side. With x to a and b to y
// stored, it asks for a to y and for x to b. Longer chains are not followed here: x to y is asked
// for when x to b or a to y is itself added.
void check_added_relationship(RelationshipRuleChecker& c, InternedKey k, NodeIndex a, NodeIndex b) {
  check_inverse_relationship(c, k, a, b);
  check_symmetric_relationship(c, k, a, b);
  const RelationshipRule* r = rule_of(c, k);
  if (r == nullptr || !on(r->presence.transitive_level)) return;
  std::vector<NodeIndex> after = outgoing_targets_of_type(*c.graph, b, k);
  std::vector<NodeIndex> before;
  auto it = storage::backend_edges_directed(c.graph->backend, a, storage::Direction::Incoming);
  while (auto e = it.next())
    if (e->record->connection_type == k) before.push_back(e->source);
  for (NodeIndex t : after) check_transitive_closure(c, k, a, b, t);
  for (NodeIndex z : before) check_transitive_closure(c, k, z, a, b);
}

std::optional<GraphError> enforce_relationship_requirements(const DirGraph& g, PendingRelationshipChecks& pending,
                                                            const OntologyStore& store, OntologyFindingSink& report) {
  // The lists are taken over and cleared before the first return, so they end up empty whether the
  // rules are inactive, a refusal follows or all passes.
  auto nodes = std::move(pending.added_nodes);
  auto added = std::move(pending.added_edges);
  auto removed = std::move(pending.removed_edges);
  pending.added_nodes.clear();
  pending.added_edges.clear();
  pending.removed_edges.clear();
  if (!pending.relationship_rules_active || (nodes.empty() && added.empty() && removed.empty())) return std::nullopt;

  RelationshipRuleChecker c = make_rule_checker(g, store, report);
  std::vector<InternedKey> presence_keys;
  // Only types that demand something of a node are kept, which spares each added node a look at
  // the others.
  for (const auto& [k, r] : c.rules)
    if (on(r.presence.required_level) || on(r.presence.min_cardinality_level)) presence_keys.push_back(k);

  // Every exit after this point goes through here, so an error is moved out of the report and the
  // warnings stay in it.
  auto finish = [&]() -> std::optional<GraphError> {
    if (auto error = report.take_error()) return ontology_refusal(*error);
    return std::nullopt;
  };
  for (NodeIndex n : nodes) {
    for (InternedKey k : presence_keys) check_node_required_relationships(c, k, n);
    if (stop(c)) return finish();
  }
  for (const RemovedEdge& e : removed) {
    // Losing a relationship can take its source below what is required, even if the node itself
    // was not added in this unit.
    check_node_required_relationships(c, e.conn_type, e.source);
    // The pair rules can only have been broken if no relationship of the type joins these ends any
    // more; one that was replaced or has a parallel still satisfies them.
    if (!relationship_exists(g, e.source, e.target, e.conn_type)) {
      // The removed relationship may have been the inverse or the reverse that another one relied
      // on, so these checks run from target to source.
      if (auto users = c.inverse_users.find(e.conn_type); users != c.inverse_users.end())
        for (InternedKey u : users->second) check_inverse_relationship(c, u, e.target, e.source);
      check_symmetric_relationship(c, e.conn_type, e.target, e.source);
      // It may also have been the direct link over a stored path. Each middle node that still
      // leads from source to target brings the demand back.
      if (const RelationshipRule* r = rule_of(c, e.conn_type); r && on(r->presence.transitive_level))
        for (NodeIndex m : outgoing_targets_of_type(g, e.source, e.conn_type))
          if (relationship_exists(g, m, e.target, e.conn_type))
            check_transitive_closure(c, e.conn_type, e.source, m, e.target);
    }
    if (stop(c)) return finish();
  }
  for (storage::EdgeIndex e : added) {
    auto ends = storage::edge_endpoints_by_index(g.backend, e);
    // An index that yields no endpoints or no record is passed over.
    if (!ends) continue;
    const storage::EdgeRecord* rec = storage::backend_edge_record(g.backend, e);
    if (rec == nullptr) continue;
    check_added_relationship(c, rec->connection_type, ends->first, ends->second);
    if (stop(c)) return finish();
  }
  return finish();
}

void start_touched_relationships(DirGraph& g) {
  PendingRelationshipChecks& checks = g.relationship_checks;
  if (checks.defer_relationship_checks) return;
  checks.added_nodes.clear();
  checks.added_edges.clear();
  checks.removed_edges.clear();
}

Result<std::vector<std::string>> judge_touched_relationships(DirGraph& g) {
  PendingRelationshipChecks& checks = g.relationship_checks;
  if (checks.defer_relationship_checks) return std::vector<std::string>{};
  // Holding a share of the store keeps it alive while it is being judged.
  const std::shared_ptr<const OntologyStore> store = g.ontology.ontology;
  if (!store || !checks.relationship_rules_active) {
    // The lists are emptied even when there is nothing to judge them by, or they would carry over
    // into the next unit.
    start_touched_relationships(g);
    return std::vector<std::string>{};
  }
  OntologyFindingSink report;
  // The report is local, so a refusal drops the warnings gathered before it.
  if (std::optional<GraphError> refused = enforce_relationship_requirements(g, checks, *store, report))
    return std::move(*refused);
  // The warnings passed here come from all the rules judged, not only from required relationships.
  return describe_required_relationship(report.warnings);
}

}  // namespace tessel::mutation
