// The nodes and relationships a unit of work touched, kept while the
// ontology has relationship presence rules, for the check at its end.
#pragma once

#include <vector>

#include "graph/storage/backend/graph_backend.h"
#include "graph/storage/interner/interned_key.h"

namespace tessel::mutation {

struct RemovedEdge {
  InternedKey conn_type;
  storage::NodeIndex source = 0;
  storage::NodeIndex target = 0;
};

struct PendingRelationshipChecks {
  bool relationship_rules_active = false;
  // Set on a transaction's working copy: its statements and bulk writes
  // only gather what they touched; the commit judges it all at once.
  bool defer_relationship_checks = false;
  std::vector<storage::NodeIndex> added_nodes;
  std::vector<storage::EdgeIndex> added_edges;
  std::vector<RemovedEdge> removed_edges;
};

}  // namespace tessel::mutation
