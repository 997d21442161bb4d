// Node embedding stores on a DirGraph: lookup by (node type, text column)
// and the removal of a node's vectors when the node goes.
//
// Invariant: a node store's entities are live node slots. Every removal of a
// node goes through remove_graph_node, which takes the node's vectors out of
// every node store first, so a slot reused later never inherits them.
#pragma once

#include <string_view>

#include "graph/dir_graph/dir_graph.h"

namespace tessel::embeddings {

// The store of (node type, text column), keyed by (node type, "<column>_emb").
const EmbeddingStore* find_node_store(const DirGraph& g, std::string_view node_type, std::string_view text_column);
bool has_node_embedding_store(const DirGraph& g, std::string_view node_type, std::string_view text_column);

// Takes the node's vectors out of every node store. REQUIRES: g held exclusively.
void drop_node_vectors(DirGraph& g, storage::NodeIndex node);

}  // namespace tessel::embeddings
