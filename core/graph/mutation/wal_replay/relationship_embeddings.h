// Relationship embedding stores across a replayed log group.
//
// Relationships have no identity that survives a replay: the installer
// removes and re-creates them by their endpoints, so their slots change. The
// group replay therefore snapshots every relationship vector under the
// relationship's logical address (type, endpoint types and ids) before the
// install, folds the logged relationship embedding records (topology, store
// declaration, full state, digest-guarded patch) over that snapshot into the
// final state of every store and group, and then rebuilds each logged group
// from that final state, so that each vector lands on the right relationship.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "datatypes/message_or.h"
#include "graph/dir_graph/dir_graph.h"
#include "graph/wal/records/wal_record.h"

namespace tessel::replay {

// One relationship group: every relationship of one type from one source
// node to one target node, the ids normalised as node keys are.
struct LogicalEdgeKey {
  std::string relationship_type;
  std::string source_type;
  Value source_id;
  std::string target_type;
  Value target_id;
};
// By type, source type, source id, target type, target id (ids by the value order).
struct LogicalEdgeKeyLess {
  bool operator()(const LogicalEdgeKey& a, const LogicalEdgeKey& b) const;
};
LogicalEdgeKey logical_edge_key(const wal::RelationshipGroupKey& key);

// (relationship type, text column).
using LogicalStoreKey = std::pair<std::string, std::string>;
struct StoreSettings {
  std::optional<std::string> metric;
  std::optional<std::string> model;
  std::uint64_t dimension = 0;
  friend bool operator==(const StoreSettings&, const StoreSettings&) = default;
};
using StoreSummary = std::map<LogicalStoreKey, StoreSettings>;

// One relationship before the install: its properties and, per text column
// of its type's stores, its vector there (absent when it has none).
struct SnapshotMember {
  wal::PropertyList properties;
  std::map<std::string, wal::EmbeddingCell> vectors;
};
// Members of each group in slot order.
using RelationshipVectorSnapshot = std::map<LogicalEdgeKey, std::vector<SnapshotMember>, LogicalEdgeKeyLess>;

struct FinalGroup {
  std::vector<wal::PropertyList> members;
  // Per text column, one cell per member.
  std::map<std::string, std::vector<wal::EmbeddingCell>> vectors;
};
struct RelationshipEmbeddingPatch {
  StoreSummary stores;
  std::map<LogicalEdgeKey, FinalGroup, LogicalEdgeKeyLess> groups;
};

// The settings of every relationship store of the graph, or
// "invalid relationship embedding store key '{}'" for a store name that
// does not end in "_emb".
MessageOr<StoreSummary> relationship_store_summary(const DirGraph& g);

// Every live relationship of a type with a store, by group.
MessageOr<RelationshipVectorSnapshot> take_relationship_snapshot(const DirGraph& g, const StoreSummary& summary);

// Every snapshotted vector has its store's dimension and finite coordinates.
MessageOr<void> check_relationship_snapshot(const RelationshipVectorSnapshot& snapshot, const StoreSummary& summary);

// Every topology record of a type with a store is followed, for the same
// group, by a state record: without one, vector identity cannot be recovered.
MessageOr<void> check_relationship_topology(const StoreSummary& summary, std::span<const wal::WalRecord> records);

// The final stores and groups: the records, in log order, folded over the
// snapshot.
MessageOr<RelationshipEmbeddingPatch> relationship_embedding_patch(const RelationshipVectorSnapshot& snapshot,
                                                                   const StoreSummary& summary,
                                                                   std::span<const wal::WalRecord> records);

using LogicalEdgeKeySet = std::set<LogicalEdgeKey, LogicalEdgeKeyLess>;

// Makes the graph's stores exactly the final ones and rebuilds every group
// the records name from its final members and vectors. Groups in `detached`
// (logged against an endpoint the log later deleted or re-created) are left
// as the install left them: their members belong to a node that is gone.
MessageOr<void> apply_relationship_embedding_patch(DirGraph& g, const RelationshipEmbeddingPatch& patch,
                                                   std::span<const wal::WalRecord> records,
                                                   const LogicalEdgeKeySet& detached = {});

// The first live node of the type whose normalised id equals the normalised id.
std::optional<storage::NodeIndex> find_node_by_type_and_id(const DirGraph& g, std::string_view node_type,
                                                           const Value& id);

}  // namespace tessel::replay
