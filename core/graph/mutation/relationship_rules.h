// Presence rules of relationship types (required relationship, cardinality
// minimum, enforced inverse, symmetry, transitive closure), judged over the
// nodes and relationships a unit of work touched once it ends.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "graph/dir_graph/dir_graph.h"
#include "graph/dir_graph/pending_checks.h"
#include "graph/mutation/base/violations.h"
#include "graph/ontology/base/ontology_finding.h"
#include "graph/ontology/edge_gate.h"

namespace tessel::mutation {

struct RelationshipRule {
  std::string name;
  RelationshipPresenceRules presence;
};

struct RelationshipRuleChecker {
  const DirGraph* graph = nullptr;
  const OntologyStore* ontology = nullptr;
  absl::flat_hash_map<InternedKey, RelationshipRule, InternedKeyHash> rules;
  absl::flat_hash_map<InternedKey, std::vector<InternedKey>, InternedKeyHash> inverse_users;
  OntologyFindingSink* report = nullptr;
  absl::flat_hash_set<std::pair<std::uint64_t, storage::NodeIndex>> judged_nodes;
  absl::flat_hash_set<std::tuple<std::uint64_t, storage::NodeIndex, storage::NodeIndex, std::uint8_t>> judged_pairs;
  bool collect_all = false;
};

RelationshipRuleChecker make_rule_checker(const DirGraph& g, const OntologyStore& store, OntologyFindingSink& report);

bool relationship_exists(const DirGraph& g, storage::NodeIndex from, storage::NodeIndex to, InternedKey conn_type);
std::vector<storage::NodeIndex> outgoing_targets_of_type(const DirGraph& g, storage::NodeIndex node, InternedKey k);
std::optional<std::string> node_type_name(const DirGraph& g, storage::NodeIndex node);

void check_node_required_relationships(RelationshipRuleChecker& c, InternedKey k, storage::NodeIndex n);
void check_inverse_relationship(RelationshipRuleChecker& c, InternedKey k, storage::NodeIndex a, storage::NodeIndex b);
void check_symmetric_relationship(RelationshipRuleChecker& c, InternedKey k, storage::NodeIndex a,
                                  storage::NodeIndex b);
void check_transitive_closure(RelationshipRuleChecker& c, InternedKey k, storage::NodeIndex first,
                              storage::NodeIndex middle, storage::NodeIndex last);
void check_added_relationship(RelationshipRuleChecker& c, InternedKey k, storage::NodeIndex a, storage::NodeIndex b);

// Judges and empties the pending lists; the first error-level finding is
// returned as its OntologyViolation error. Warn-level findings stay in the
// report.
std::optional<GraphError> enforce_relationship_requirements(const DirGraph& g, PendingRelationshipChecks& pending,
                                                            const OntologyStore& store, OntologyFindingSink& report);

// A unit of work (a write statement, a bulk write) starts with empty lists;
// on a transaction's working copy they keep gathering until the commit.
void start_touched_relationships(DirGraph& g);
// Judges what the unit of work touched and empties the lists: the first
// error-level finding is the error, warn-level findings come back as their
// lines. A working copy only gathers, and nothing is judged there.
Result<std::vector<std::string>> judge_touched_relationships(DirGraph& g);

}  // namespace tessel::mutation
