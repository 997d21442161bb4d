// A vault directory into a new graph: notes become nodes of their labels,
// tags hub nodes, folders "Folder" nodes, links edges (dangling targets
// provisional "Concept" nodes). Nodes and edges go in through the bulk
// batches; a failed build leaves nothing behind.
#pragma once

#include <map>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "graph/dir_graph/dir_graph.h"
#include "graph/schema/expected.h"
#include "graph/vault/build/vault_options.h"
#include "graph/vault/build/vault_report.h"
#include "graph/vault/build/vault_walk.h"

namespace tessel::vault {

struct PendingEdgeRow {
  std::string source_id;
  std::string target_id;
  std::vector<std::pair<std::string, Value>> properties;
};
// (edge type, source label, target label) to rows in the order added.
using PendingEdges = std::map<std::tuple<std::string, std::string, std::string>, std::vector<PendingEdgeRow>>;

void merge_pending_edges(PendingEdges& into, PendingEdges from);

struct BuiltVault {
  SharedDirGraph graph;
  VaultReport report;
};

Expected<BuiltVault, std::string> build_vault(const std::string& root, const VaultOptions& options);
// The report a build would give, the graph dropped; a failed build is a
// report holding its one error. Fails only when the root is unusable.
Expected<VaultReport, std::string> validate_vault(const std::string& root, const VaultOptions& options);

// The loose matching key of a link target, id, stem or title.
std::string link_key(std::string_view text);

}  // namespace tessel::vault
