// Every embedding store of one graph copied into another without a file:
// node vectors go to the target's node of the same type and id (or, failing
// that, of the same title when the title names one node on each side),
// relationship vectors to the relationship with the same type and endpoints
// (relationship_carry.h). Whole stores are replaced, never merged.
#pragma once

#include <cstdint>

#include "datatypes/message_or.h"
#include "graph/dir_graph/dir_graph.h"
#include "graph/embeddings/relationship_keys.h"

namespace tessel::embeddings {

struct NodeStoreCarry {
  std::uint64_t stores = 0, vectors = 0, skipped = 0;
};

struct EmbeddingCopyReport {
  NodeStoreCarry nodes;
  std::uint64_t relationship_stores = 0, relationship_vectors = 0, relationship_skipped = 0;
};

// Rebuilds each of the source's node stores in the target. REQUIRES: target
// held exclusively; source is only read and is not the target.
NodeStoreCarry carry_embedding_stores(DirGraph& target, const DirGraph& source);

// The relationship stores are captured and resolved first, so that their
// refusal leaves the target unchanged; then the node stores are carried and
// the relationship stores installed. REQUIRES: as carry_embedding_stores.
MessageOr<EmbeddingCopyReport> copy_embedding_stores_from(DirGraph& target, const DirGraph& source,
                                                          const RelationshipKeys& keys);

}  // namespace tessel::embeddings
