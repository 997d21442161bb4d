// The standalone embedding file (".tqze"): a graph's embedding stores
// without the graph, addressed so that another graph with the same nodes
// can take them in. Node vectors are named by (node type, node id),
// relationship vectors by their endpoints (relationship_carry.h).
//
// Layout:
//
//   offset 0  4 bytes  magic "TQZE"
//   offset 4  4 bytes  format version, u32 little-endian: 3 (node stores
//                      only) or 4 (node stores, then relationship stores)
//   offset 8  1 byte   codec tag 2 ("postcard-v1")
//   offset 9  rest     one gzip member (deflate level 3, no name, comment or
//                      extra field, mtime 0, OS 255) holding the payload
//
// Payload, in postcard form (varints, length-prefixed texts and sequences,
// 0/1 option bytes, f32 little-endian, values as in value_binary.h):
//   node stores          sequence of: node type, text column (the store
//                        name without "_emb"), dimension, metric?, model?,
//                        vectors: sequence of (id value, f32 sequence,
//                        text hash?)
//   relationship stores  (version 4 only) sequence of: relationship type,
//                        text column, dimension, metric?, model?, key
//                        property?, vectors: sequence of (source type,
//                        source id, target type, target id, key value?,
//                        f32 sequence, text hash?)
// Validity rule: nothing may follow the last sequence; the payload is at
// most 2^31 bytes. A truncated file fails the gzip check or the decoder.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "datatypes/binary_codec.h"
#include "datatypes/result.h"
#include "datatypes/value.h"
#include "graph/dir_graph/dir_graph.h"
#include "graph/embeddings/relationship_carry.h"
#include "graph/embeddings/relationship_keys.h"

namespace tessel::embeddings {

inline constexpr std::uint32_t kEmbeddingFileVersion = 4;
inline constexpr std::uint32_t kEmbeddingFileNodeOnlyVersion = 3;

struct ExportedNodeVector {
  Value id;
  std::vector<float> vector;
  std::optional<std::uint64_t> text_hash;
};

struct ExportedNodeStore {
  std::string node_type;
  std::string text_column;
  std::uint64_t dimension = 0;
  std::optional<std::string> metric;
  std::optional<std::string> model;
  std::vector<ExportedNodeVector> vectors;
};

struct EmbeddingFilePayload {
  std::vector<ExportedNodeStore> node_stores;
  std::vector<CarriedRelationshipStore> relationship_stores;
};

// Which node stores an export writes: a list of node types (every store of
// each), or a map of node type to text columns (an empty list: every store
// of the type). A filter exports no relationship store.
struct NodeStoreFilter {
  std::variant<std::vector<std::string>, std::map<std::string, std::vector<std::string>>> form;
};

struct EmbeddingExportCounts {
  std::uint64_t stores = 0, embeddings = 0, relationship_stores = 0, relationship_embeddings = 0;
};

struct EmbeddingImportCounts {
  std::uint64_t stores = 0, imported = 0, skipped = 0, dropped_stores = 0;
  std::uint64_t relationship_stores = 0, relationship_imported = 0, relationship_skipped = 0,
                relationship_dropped_stores = 0;
};

// The payload bytes; the relationship sequence is written only when
// `with_relationships`.
metadata::CodecResult<std::vector<std::uint8_t>> encode_embedding_file_payload(const EmbeddingFilePayload& payload,
                                                                               bool with_relationships);
// Reads the payload of a file of `version` (3 or 4); trailing bytes refused.
metadata::CodecResult<EmbeddingFilePayload> decode_embedding_file_payload(std::span<const std::uint8_t> payload,
                                                                          std::uint32_t version);

// The whole file's bytes for a payload.
Result<std::string> embedding_file_bytes(const EmbeddingFilePayload& payload);
// The payload of a whole file's bytes, every header check applied.
Result<EmbeddingFilePayload> parse_embedding_file(std::span<const std::uint8_t> bytes);

// Writes the graph's stores to `path` (a temporary file beside it, renamed
// over it when complete). Failures are FileIo errors keeping their kind: a
// relationship store that cannot be carried is invalid input.
Result<EmbeddingExportCounts> write_embedding_file(const DirGraph& g, const std::string& path,
                                                   const std::optional<NodeStoreFilter>& filter,
                                                   const RelationshipKeys& keys);
// Reads `path` into the graph: every check runs before any store changes.
// REQUIRES: g held exclusively.
Result<EmbeddingImportCounts> read_embedding_file(DirGraph& g, const std::string& path, const RelationshipKeys& keys);

}  // namespace tessel::embeddings
