// Capture of one edge group for the write-ahead log. An edge group is every
// edge of one connection type from one source node to one target node, the
// nodes named by type and id; the log always writes a whole group, as state,
// re-read from the graph at commit. With relationship embedding stores the
// group's embeddings follow, in full or as a delta guarded by two digests.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "datatypes/message_or.h"
#include "datatypes/result.h"
#include "graph/storage/backend/graph_backend.h"

namespace tessel::storage {

struct EdgeGroupKey {
  InternedKey source_type;
  Value source_id;
  InternedKey connection_type;
  InternedKey target_type;
  Value target_id;
};
// The map order of keys: the fields in order, ids by the value order.
struct EdgeGroupKeyLess {
  bool operator()(const EdgeGroupKey& a, const EdgeGroupKey& b) const;
};
struct NodeKeyLess {
  bool operator()(const std::pair<InternedKey, Value>& a, const std::pair<InternedKey, Value>& b) const;
};

// One edge in one embedding store: no vector, or a vector with an optional
// per-edge stamp.
struct EmbeddingVector {
  std::vector<float> values;
  std::optional<std::uint64_t> stamp;
};
using EmbeddingEntry = std::optional<EmbeddingVector>;

// A relationship embedding store as the capture reads it: keyed by
// (connection type name, column key), the column key being the embedded text
// column's name followed by "_emb".
struct RelEmbeddingStore {
  std::string connection_type;
  std::string column_key;
  absl::flat_hash_map<EdgeIndex, EmbeddingVector> vectors;
  EmbeddingEntry entry(EdgeIndex e) const;
};

struct EdgeGroupImage {
  NodeIndex source_hint = kNoIndex;
  NodeIndex target_hint = kNoIndex;
  std::vector<std::pair<EdgeIndex, std::vector<KeyValue>>> edges;  // ascending edge index
};
struct EmbeddingSnapshot {
  std::vector<std::tuple<std::string, EdgeIndex, EmbeddingEntry>> entries;
  std::vector<std::string> columns;
};

// What the log writer assembled from the capture state for one commit.
struct CaptureContext {
  std::map<std::pair<InternedKey, Value>, std::optional<NodeIndex>, NodeKeyLess> node_keys;
  std::map<EdgeGroupKey, EdgeGroupImage, EdgeGroupKeyLess> edge_groups;
  std::set<std::string> embedding_types;
  std::set<EdgeGroupKey, EdgeGroupKeyLess> embedding_touched;
  std::map<EdgeGroupKey, EmbeddingSnapshot, EdgeGroupKeyLess> snapshots;
};

using PropertyPairs = std::vector<std::pair<std::string, Value>>;
using StoreEntries = std::pair<std::string, std::vector<EmbeddingEntry>>;  // column name, one entry per edge

struct GroupNames {
  std::string connection_type;
  std::string source_type;
  Value source_id;
  std::string target_type;
  Value target_id;
};
struct EdgeGroupState {
  GroupNames names;
  std::vector<PropertyPairs> edges;
};
struct EdgeGroupEmbeddings {
  GroupNames names;
  std::uint64_t edge_count = 0;
  std::vector<StoreEntries> stores;
};
struct EmbeddingChange {
  enum class Kind : std::uint8_t { Unchanged = 0, Set = 1, Removed = 2 };
  Kind kind = Kind::Unchanged;
  EmbeddingVector vector;  // for Set
};
struct EdgeEmbeddingChanges {
  std::uint32_t position = 0;
  std::vector<EmbeddingChange> changes;  // one per current store, column order
};
struct EdgeGroupEmbeddingDelta {
  GroupNames names;
  std::array<std::uint8_t, 32> digest_before{};
  std::array<std::uint8_t, 32> digest_after{};
  std::vector<std::string> before_columns;
  std::vector<std::string> current_columns;
  std::vector<EdgeEmbeddingChanges> edges;
};
using GroupRecord = std::variant<EdgeGroupState, EdgeGroupEmbeddings, EdgeGroupEmbeddingDelta>;

// SHA-256 over the group's edges (properties by name) and stores (strictly
// ascending column names).
MessageOr<std::array<std::uint8_t, 32>> edge_group_digest(std::span<const PropertyPairs> edges,
                                                          std::span<const StoreEntries> stores);

// Appends the group's EdgeGroupState, then its embedding record when the
// connection type has relationship embedding stores or is among the context's
// embedding types.
Result<void> capture_edge_group(std::vector<GroupRecord>& sink, const EdgeGroupKey& key, const CaptureContext& context,
                                const GraphBackend& backend, const StringInterner& interner,
                                std::span<const RelEmbeddingStore> stores);

}  // namespace tessel::storage
