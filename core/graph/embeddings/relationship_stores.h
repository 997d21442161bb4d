// Relationship embedding stores on a DirGraph: lookup by (relationship type,
// text column), removal of a relationship together with its vectors, and
// what the commit encoder needs to log them.
//
// Invariant: a relationship store's entities are live relationship slots.
// Every removal of a relationship that may carry vectors goes through
// remove_relationship (or drop_relationship_vectors just before the storage
// removes it), so a slot reused later never inherits a stale vector.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "graph/dir_graph/dir_graph.h"
#include "graph/wal/commit_encoder.h"

namespace tessel::embeddings {

inline constexpr std::string_view kStoreSuffix = "_emb";

// The store name of a text column: the column followed by "_emb".
std::string store_name_for(std::string_view text_column);
// The text column of a store name, or none when the name does not end in "_emb".
std::optional<std::string> strip_store_suffix(std::string_view store_name);

const EmbeddingStore* find_relationship_store(const DirGraph& g, std::string_view relationship_type,
                                              std::string_view text_column);
bool has_relationship_stores(const DirGraph& g);

// Takes the relationship's vectors out of every relationship store.
// REQUIRES: g held exclusively.
void drop_relationship_vectors(DirGraph& g, storage::EdgeIndex edge);
// The same for every relationship at a node, before the node goes.
void drop_node_relationship_vectors(DirGraph& g, storage::NodeIndex node);

// Removes the relationship and its vectors; its former properties, or none
// when the slot holds no live relationship. REQUIRES: g held exclusively.
std::optional<std::vector<storage::KeyValue>> remove_relationship(DirGraph& g, storage::EdgeIndex edge);

// Installs the relationship stores a graph file holds after checking them
// against the graph: every slot a live relationship with both endpoints and
// at most one vector, the entity and slot maps inverse to each other, one
// vector of floats per slot. The failure names the first broken rule.
MessageOr<void> restore_edge_embeddings(DirGraph& g, RelationshipEmbeddingStores stores);

// The settings of the store (relationship type, store name) as the log
// declares them.
std::optional<wal::RelationshipStoreConfig> relationship_store_config(const DirGraph& g,
                                                                      std::string_view relationship_type,
                                                                      std::string_view store_name);

// Commit encoder services for a graph with relationship stores: store
// declarations, and the complete embedding state of every logged group whose
// relationship type has a store, after the group's topology record.
wal::CommitEncoderServices relationship_embedding_services();

}  // namespace tessel::embeddings
