// WalRecord: what one logged commit changed, and WalFrame: one commit's
// sequence number with its records.
//
// Frame payload layout ("postcard-v1" building blocks, see postcard.h; no
// codec tag of its own, the log file's version byte covers it):
//
//   sequence number   u64 varint
//   record count      u64 varint
//   records           back to back, each: tag byte (0..26), then the kind's
//                     fields in the order the structs below declare them
//
// Field encodings: text = length + UTF-8 bytes; u32/u64 = unsigned varint;
// bool and option bytes 0 or 1; list = count + elements; enum = its index as
// a u32 varint; f32/f64 little-endian; Digest = 32 raw bytes; a Value in the
// one binary value form (value_binary.h); a date key as its "YYYY-MM-DD" text.
//
// Validity rule for the decoder: exactly the layout above; every text valid
// UTF-8; enum indices below their variant counts; nothing may run past the
// payload, and bytes after the last record are refused (TrailingBytes).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "datatypes/binary_codec.h"
#include "datatypes/value.h"
#include "datatypes/value_binary.h"

namespace tessel::wal {

// The codec error shared with the sidecar and section payloads.
using PayloadCodecError = metadata::BinaryCodecError;
template <class T>
using CodecResult = metadata::CodecResult<T>;

inline constexpr std::uint64_t kMaxPayloadBytes = 4294967295ull;

using PropertyList = std::vector<std::pair<std::string, Value>>;
using TextList = std::vector<std::string>;
using Digest = std::array<std::uint8_t, 32>;
// A relationship's vector in one store, absent or present (with its extra word).
using EmbeddingCell = std::optional<VectorEntry>;

enum class IndexKind : std::uint8_t { Property, Range, Composite };
enum class ConstraintEntity : std::uint8_t { Node, Relationship };
enum class ConstraintKind : std::uint8_t { Unique, NotNull, NodeKey, PropertyType };
enum class DeclaredType : std::uint8_t { Boolean, String, Integer, Float, Date, LocalDateTime, Duration, Point };
enum class EmbeddingDeltaMode : std::uint8_t { Replace, Merge, Remove };

// Number of variants of each wire enum (an index at or above it is refused).
template <class E>
inline constexpr std::uint32_t kEnumVariants = 0;
template <>
inline constexpr std::uint32_t kEnumVariants<IndexKind> = 3;
template <>
inline constexpr std::uint32_t kEnumVariants<ConstraintEntity> = 2;
template <>
inline constexpr std::uint32_t kEnumVariants<ConstraintKind> = 4;
template <>
inline constexpr std::uint32_t kEnumVariants<DeclaredType> = 8;
template <>
inline constexpr std::uint32_t kEnumVariants<EmbeddingDeltaMode> = 3;

// Each struct lists its wire fields, in wire order, through fields().
#define TESSEL_WAL_FIELDS(...)                    \
  auto fields() { return std::tie(__VA_ARGS__); } \
  auto fields() const { return std::tie(__VA_ARGS__); }

struct RelationshipGroupKey {
  std::string connection_type;
  std::string source_type;
  Value source_id;
  std::string target_type;
  Value target_id;
  TESSEL_WAL_FIELDS(connection_type, source_type, source_id, target_type, target_id)
};

struct NodeTimeseries {
  std::vector<Date> keys;
  // Sorted by name (bytewise) when written, so equal series encode equally.
  std::vector<std::pair<std::string, std::vector<double>>> channels;
  TESSEL_WAL_FIELDS(keys, channels)
};

struct CellKeep {
  auto fields() { return std::tie(); }
  auto fields() const { return std::tie(); }
};
struct CellSet {
  VectorEntry cell;
  TESSEL_WAL_FIELDS(cell)
};
struct CellClear {
  auto fields() { return std::tie(); }
  auto fields() const { return std::tie(); }
};
using CellDelta = std::variant<CellKeep, CellSet, CellClear>;

struct MemberRetained {
  std::uint32_t prior_ordinal = 0;
  std::vector<CellDelta> deltas;  // one per store of the patch
  TESSEL_WAL_FIELDS(prior_ordinal, deltas)
};
struct MemberNew {
  std::vector<EmbeddingCell> cells;  // one per store of the patch
  TESSEL_WAL_FIELDS(cells)
};
using MemberPatch = std::variant<MemberRetained, MemberNew>;

// --- the 27 record kinds, in tag order -------------------------------------------

struct AddNode {
  std::string node_type;
  Value id;
  Value title;
  PropertyList properties;
  TESSEL_WAL_FIELDS(node_type, id, title, properties)
};
struct RemoveNode {
  std::string node_type;
  Value id;
  TESSEL_WAL_FIELDS(node_type, id)
};
struct AddConnection {
  std::string connection_type;
  std::string source_type;
  Value source_id;
  std::string target_type;
  Value target_id;
  PropertyList properties;
  TESSEL_WAL_FIELDS(connection_type, source_type, source_id, target_type, target_id, properties)
};
struct RemoveConnection {
  std::string connection_type;
  std::string source_type;
  Value source_id;
  std::string target_type;
  Value target_id;
  TESSEL_WAL_FIELDS(connection_type, source_type, source_id, target_type, target_id)
};
struct SetNodeLabels {
  std::string node_type;
  Value id;
  TextList labels;
  TESSEL_WAL_FIELDS(node_type, id, labels)
};
struct PutNode {
  std::string node_type;
  Value id;
  Value title;
  PropertyList properties;
  TextList labels;
  bool recreated = false;
  TESSEL_WAL_FIELDS(node_type, id, title, properties, labels, recreated)
};
struct RelationshipGroupTopology {
  RelationshipGroupKey key;
  std::vector<PropertyList> members;
  TESSEL_WAL_FIELDS(key, members)
};
struct NodeTypeMetadataRecord {
  std::string node_type;
  std::optional<std::string> id_alias;
  std::optional<std::string> title_alias;
  TESSEL_WAL_FIELDS(node_type, id_alias, title_alias)
};
struct ParentTypeDeclaration {
  std::string node_type;
  std::optional<std::string> parent;  // absent: the parent was removed
  TESSEL_WAL_FIELDS(node_type, parent)
};
struct OntologyDeclaration {
  std::string json;
  TESSEL_WAL_FIELDS(json)
};
struct SchemaVersionDeclaration {
  std::uint32_t version = 0;
  TESSEL_WAL_FIELDS(version)
};
struct SpatialDeclaration {
  std::string node_type;
  std::string json;
  TESSEL_WAL_FIELDS(node_type, json)
};
struct IndexDeclaration {
  std::string node_type;
  TextList properties;
  IndexKind kind = IndexKind::Property;
  bool create = true;
  TESSEL_WAL_FIELDS(node_type, properties, kind, create)
};
struct ConstraintDeclaration {
  std::optional<std::string> name;
  ConstraintEntity entity = ConstraintEntity::Node;
  ConstraintKind kind = ConstraintKind::Unique;
  std::string type;
  TextList properties;
  std::optional<DeclaredType> declared_type;
  bool create = true;
  TESSEL_WAL_FIELDS(name, entity, kind, type, properties, declared_type, create)
};
struct SetNodeTimeseries {
  std::string node_type;
  Value id;
  NodeTimeseries series;
  TESSEL_WAL_FIELDS(node_type, id, series)
};
struct TimeseriesDeclaration {
  std::string node_type;
  std::string json;
  TESSEL_WAL_FIELDS(node_type, json)
};
struct NodeVector {
  Value id;
  VectorEntry entry;
  TESSEL_WAL_FIELDS(id, entry)
};
struct NodeEmbeddings {
  std::string node_type;
  std::string text_column;
  std::uint64_t dimension = 0;  // 0: not given
  std::optional<std::string> metric;
  std::optional<std::string> model;
  std::vector<NodeVector> vectors;
  EmbeddingDeltaMode mode = EmbeddingDeltaMode::Replace;
  TESSEL_WAL_FIELDS(node_type, text_column, dimension, metric, model, vectors, mode)
};
struct NodeVectorIndexDeclaration {
  std::string node_type;
  std::string text_column;
  std::optional<std::string> metric;
  std::optional<std::uint64_t> m;
  std::optional<std::uint64_t> ef_construction;
  std::optional<std::uint64_t> ef_search;
  std::optional<std::uint64_t> auto_refresh_limit;
  bool build = true;  // false: the index was dropped
  TESSEL_WAL_FIELDS(node_type, text_column, metric, m, ef_construction, ef_search, auto_refresh_limit, build)
};
struct RelationshipStoreConfig {
  std::uint64_t dimension = 0;
  std::optional<std::string> metric;
  std::optional<std::string> model;
  TESSEL_WAL_FIELDS(dimension, metric, model)
};
struct RelationshipStoreDeclaration {
  std::string connection_type;
  std::string text_column;
  std::optional<RelationshipStoreConfig> store;  // absent: the store was removed
  TESSEL_WAL_FIELDS(connection_type, text_column, store)
};
struct StoreCells {
  std::string store;
  std::vector<EmbeddingCell> cells;
  TESSEL_WAL_FIELDS(store, cells)
};
struct RelationshipGroupFullState {
  RelationshipGroupKey key;
  std::uint64_t member_count = 0;
  std::vector<StoreCells> stores;
  TESSEL_WAL_FIELDS(key, member_count, stores)
};
struct RelationshipGroupPatch {
  RelationshipGroupKey key;
  Digest base_digest{};
  Digest result_digest{};
  TextList base_stores;
  TextList stores;
  std::vector<MemberPatch> member_patches;
  TESSEL_WAL_FIELDS(key, base_digest, result_digest, base_stores, stores, member_patches)
};
struct RelationshipVectorIndexDeclaration {
  std::string connection_type;
  std::string text_column;
  std::optional<std::string> metric;
  std::optional<std::uint64_t> m;
  std::optional<std::uint64_t> ef_construction;
  std::optional<std::uint64_t> ef_search;
  std::optional<std::uint64_t> auto_refresh_limit;
  bool build = true;
  TESSEL_WAL_FIELDS(connection_type, text_column, metric, m, ef_construction, ef_search, auto_refresh_limit, build)
};
struct TemporalDeclaration {
  std::string json;
  TESSEL_WAL_FIELDS(json)
};
// The whole declared schema after a change made outside a statement
// (define_schema, clear_schema): its graph-file JSON form, "null" when the
// graph keeps no schema. Replay installs it in place of the schema it has.
struct SchemaDefinitionDeclaration {
  std::string json;
  TESSEL_WAL_FIELDS(json)
};
// The shape of a table-valued node property, written in the same commit as
// the property itself. Replay keeps the last record of each (type, property).
struct TablePropertyDeclaration {
  std::string node_type;
  std::string property;
  std::vector<std::string> columns;
  std::vector<std::pair<std::string, std::string>> dtypes;  // ascending by column name
  std::vector<std::string> nullable;
  TESSEL_WAL_FIELDS(node_type, property, columns, dtypes, nullable)
};

// The labels the materialised ontology manages after a change
// (materialize_ontology, dematerialize_ontology, a managed label given to a
// node outside its closure), each named once in one of the two lists.
// Replay installs them in place of the set it has.
struct ManagedLabelsDeclaration {
  TextList closed;
  TextList open;
  TESSEL_WAL_FIELDS(closed, open)
};

// A BM25 text index built or dropped over one property of a node type or of
// a relationship type. Replay builds it again from the replayed graph (the
// documents are derived data) or drops it, in log order.
struct TextIndexOperation {
  bool relationship = false;
  std::string type;
  std::string property;
  std::optional<std::uint64_t> auto_refresh_limit;
  bool build = true;  // false: the index was dropped
  TESSEL_WAL_FIELDS(relationship, type, property, auto_refresh_limit, build)
};

#undef TESSEL_WAL_FIELDS

// The variant index is the wire tag.
using WalRecordKind =
    std::variant<AddNode, RemoveNode, AddConnection, RemoveConnection, SetNodeLabels, PutNode,
                 RelationshipGroupTopology, NodeTypeMetadataRecord, ParentTypeDeclaration, OntologyDeclaration,
                 SchemaVersionDeclaration, SpatialDeclaration, IndexDeclaration, ConstraintDeclaration,
                 SetNodeTimeseries, TimeseriesDeclaration, NodeEmbeddings, NodeVectorIndexDeclaration,
                 RelationshipStoreDeclaration, RelationshipGroupFullState, RelationshipGroupPatch,
                 RelationshipVectorIndexDeclaration, TemporalDeclaration, SchemaDefinitionDeclaration,
                 TablePropertyDeclaration, ManagedLabelsDeclaration, TextIndexOperation>;

inline constexpr std::uint32_t kWalRecordKinds = 27;
static_assert(std::variant_size_v<WalRecordKind> == kWalRecordKinds);

struct WalRecord {
  WalRecordKind kind;
  std::uint8_t tag() const { return static_cast<std::uint8_t>(kind.index()); }
};

struct WalFrame {
  std::uint64_t lsn = 0;
  std::vector<WalRecord> records;
};

// A deep copy of a record, whatever its kind.
inline WalRecord copy_wal_record(const WalRecord& record) { return record; }

// Appends one record's bytes (tag, then fields). Cannot fail: the value
// encoder underneath cannot.
void encode_wal_record(const WalRecord& record, std::vector<std::uint8_t>& out);

// The whole payload of a frame: LSN, count, records.
std::vector<std::uint8_t> encode_wal_frame_payload(std::uint64_t lsn, std::span<const WalRecord> records);

// The frame back from its payload, or the codec error (Decode, TrailingBytes,
// SizeLimit). Nothing partial is returned.
CodecResult<WalFrame> decode_wal_frame_payload(std::span<const std::uint8_t> payload);

}  // namespace tessel::wal
