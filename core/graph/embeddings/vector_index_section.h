// The graph file's "vector_index" section: the settings of every node
// store's HNSW index, from which loading builds the index again. A build is
// reproducible (its level draw is seeded by the store's slot count), so the
// loaded index equals the saved one.
//
// Payload (postcard building blocks, postcard.h): index count, then per index
// in ascending (type, store name): type, store name, metric name, m,
// ef_construction, ef_search, auto_refresh_limit (varints). The reader
// refuses trailing bytes, an unknown or poincaré metric, and m below 2 or an
// ef of 0.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "datatypes/message_or.h"
#include "graph/dir_graph/dir_graph.h"

namespace tessel::embeddings {

// Empty when no node store carries an index.
std::vector<std::uint8_t> encode_vector_index_payload(const NodeEmbeddingStores& stores);

// Builds the listed indexes over the stores; a listed store that is missing
// is an error.
MessageOr<void> install_vector_index_payload(NodeEmbeddingStores& stores, std::span<const std::uint8_t> payload);

}  // namespace tessel::embeddings
