// The graph file's "vector_index" and "edge_vector_index" sections: every
// HNSW index of the node (or relationship) stores with its links, so that
// loading reads the index instead of building it again.
//
// Payload (postcard building blocks, postcard.h): index count, then per index
// in ascending (type, store name): type, store name, m, ef_construction,
// ef_search (varints), the metric code (one byte: 0 cosine, 1 dot product,
// 2 euclidean), dimension, node count, each node's top level (a byte
// sequence), the links (per node a sequence of levels 0 up to its top, each
// a sequence of node numbers), the entry point (an option), the top level,
// the level seed, the levels drawn, the rows the index covers, the store's
// auto_refresh_limit, and the rows overwritten since (ascending).
//
// The reader checks every index before it installs any: the settings in
// range, the store present with the index's dimension and at least its rows,
// no more levels than the bytes left have link lists for, each list within
// its bound and naming other nodes of the level at most
// once, the entry point at the top level, the overwritten rows ascending
// below the covered ones, no trailing bytes.
//
// Files written before the links were kept hold per index only type, store
// name, metric name, m, ef_construction, ef_search and auto_refresh_limit;
// such an index is built again from its settings.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "datatypes/binary_codec.h"
#include "datatypes/message_or.h"
#include "graph/dir_graph/dir_graph.h"

namespace tessel::embeddings {

// Empty when no store carries an index; refused above 2 GiB.
metadata::CodecResult<std::vector<std::uint8_t>> encode_vector_index_payload(const NodeEmbeddingStores& stores);

// Installs the listed indexes into the stores (all or none); an index whose
// store is missing or does not fit it is an error.
MessageOr<void> install_vector_index_payload(NodeEmbeddingStores& stores, std::span<const std::uint8_t> payload);

}  // namespace tessel::embeddings
