// The embedding stores and text indexes of a graph as they stand, kept
// before a write over them so that they can be put back when the write
// cannot be published. Each is a shared copy-on-write value: keeping one
// copies nothing.
#pragma once

#include <utility>

#include "graph/dir_graph/dir_graph.h"

namespace tessel::embeddings {

struct SearchStoreSnapshot {
  CowRef<NodeEmbeddingStores> node_embeddings;
  CowRef<RelationshipEmbeddingStores> relationship_embeddings;
  CowRef<NodeTextIndexes> node_text_indexes;
  CowRef<RelationshipTextIndexes> relationship_text_indexes;
};

inline SearchStoreSnapshot snapshot_search_stores(const DirGraph& g) {
  return SearchStoreSnapshot{g.node_embeddings, g.relationship_embeddings, g.node_text_indexes,
                             g.relationship_text_indexes};
}

// Puts the stores and indexes back as the snapshot holds them.
inline void restore_search_stores(DirGraph& g, SearchStoreSnapshot snapshot) {
  g.node_embeddings = std::move(snapshot.node_embeddings);
  g.relationship_embeddings = std::move(snapshot.relationship_embeddings);
  g.node_text_indexes = std::move(snapshot.node_text_indexes);
  g.relationship_text_indexes = std::move(snapshot.relationship_text_indexes);
}

}  // namespace tessel::embeddings
