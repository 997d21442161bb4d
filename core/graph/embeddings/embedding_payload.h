// The binary payloads of the embedding stores in a graph file: the node
// stores ("embeddings" section) and the relationship stores
// ("edge_embeddings"), in the postcard building blocks (postcard.h).
//
// Node payload: store count, then per store in ascending (type, store name):
// type, store name, dimension, the floats (count = slots x dimension, slot
// after slot), entity -> slot map (ascending entity), slot -> entity list,
// metric and model (options), entity -> text hash map (ascending entity).
// The relationship payload is the same without the entity -> slot map.
//
// A payload above 2 GiB is refused when written. The reader refuses anything
// but exactly that layout: a float count that is not slots x dimension, an
// entity on two slots, an entity -> slot map or a text hash that disagrees
// with the slot list, trailing bytes.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "datatypes/binary_codec.h"
#include "graph/dir_graph/dir_graph.h"

namespace tessel::embeddings {

inline constexpr std::uint64_t kMaxPayloadBytes = 2147483648ull;

metadata::CodecResult<std::vector<std::uint8_t>> encode_embeddings_payload(const NodeEmbeddingStores& stores);
metadata::CodecResult<std::vector<std::uint8_t>> encode_edge_embeddings_payload(
    const RelationshipEmbeddingStores& stores);

metadata::CodecResult<NodeEmbeddingStores> decode_embeddings_payload(std::span<const std::uint8_t> payload);
metadata::CodecResult<RelationshipEmbeddingStores> decode_edge_embeddings_payload(
    std::span<const std::uint8_t> payload);

}  // namespace tessel::embeddings
