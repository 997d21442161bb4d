// "id_indices.bin": the id index of a disk generation, one payload per node
// type, answered in place from a read-only mapping.
//
// Byte layout (all integers little-endian, nothing aligned):
//
//   header, 32 bytes
//     0  8  magic "TQZIIDXR"
//     8  4  version (written 3; 2 and 3 are read)
//    12  4  entry count (node types)
//    16  8  directory offset, always 32
//    24  8  payload offset, always 32 + 48 * entry count
//   directory, 48 bytes per type, strictly increasing type key (unsigned)
//     0  8  type key (FNV-1a 64 of the type name)
//     8  1  kind: 0 Integer, 1 General, 2 Int64
//     9  7  zero (not checked)
//    16  8  id count, below 2^32
//    24  8  payload offset (absolute)
//    32  8  payload length
//    40  8  reserved, zero (not read)
//   payloads, in directory order, back to back, the last ending at the end
//   of the file
//     Integer  n u32 keys strictly increasing, then n u32 node indices
//     Int64    n i64 keys strictly increasing (signed), then n u32 nodes
//     General  postcard: varint n, then n times (key Value, varint node)
//
// Validity rule: the whole file is checked when it is opened (boundaries,
// order, sizes, every General payload decoded); any defect refuses it with
// an invalid-data I/O error "invalid id_indices.bin: <reason>". A file that
// is missing, shorter than the header or of another magic is no index at all
// (none), not an error. The node arrays take no part in that check: in a
// generation whose record lists the file, their blocks are checked against
// it on first read, not at the open.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "datatypes/binary_codec.h"
#include "datatypes/result.h"
#include "graph/indexes/id_index_text_probe.h"
#include "graph/indexes/id_map.h"
#include "graph/indexes/name_hash.h"
#include "graph/storage/interner/string_interner.h"
#include "graph/storage/mapped/mapped_file.h"
#include "platform/mutex.h"

namespace tessel::indexes {

inline constexpr std::string_view kIdIndexFileName = "id_indices.bin";
inline constexpr std::string_view kIdIndexMagic = "TQZIIDXR";
inline constexpr std::uint32_t kIdIndexVersion = 3;
inline constexpr std::uint64_t kIdIndexHeaderBytes = 32;
inline constexpr std::uint64_t kIdIndexRecordBytes = 48;
// Binary payloads are limited to 2 GiB.
inline constexpr std::uint64_t kBinaryPayloadLimit = metadata::kPayloadLimit;

enum class IdPayloadKind : std::uint8_t { Integer = 0, General = 1, Int64 = 2 };

// Payload failures use the one codec error of graph files.
using metadata::BinaryCodecError;

// A General payload decoded into a General IdMap (not yet normalised).
std::variant<IdMap, BinaryCodecError> decode_general_payload(std::span<const std::uint8_t> bytes,
                                                             std::uint64_t allocation);

struct MappedIdEntry {
  std::uint64_t payload_offset = 0;
  std::uint64_t payload_len = 0;
  std::uint32_t count = 0;
  IdPayloadKind kind = IdPayloadKind::General;
};

// An id index file opened in place. Never changed after loading, except
// that general_cache gains entries.
struct MappedIdIndex {
  std::string path;
  std::shared_ptr<const MappedFile> map;
  NameMap<MappedIdEntry> directory;
  mutable SharedMutex general_mutex;
  mutable NameMap<std::shared_ptr<const IdMap>> general_cache ABSL_GUARDED_BY(general_mutex);
  // The in-place tables of the General payloads not decoded into
  // general_cache, made on their first lookup (id_index_text_probe.h).
  mutable NameMap<std::shared_ptr<const TextIdProbe>> text_probes ABSL_GUARDED_BY(general_mutex);
  std::uint32_t version = kIdIndexVersion;

  bool lists(std::string_view type) const { return directory.contains(type); }
  const MappedIdEntry* entry(std::string_view type) const {
    auto it = directory.find(type);
    return it == directory.end() ? nullptr : &it->second;
  }
};
using SharedMappedIdIndex = std::shared_ptr<const MappedIdIndex>;

// When the General payloads of an id index file are decoded: all of them
// as it is opened (each checked there), or each on its first use, for a file
// whose bytes its generation's checksum record vouches for (an open then
// costs no decoding, whatever the number of ids).
enum class GeneralPayloads : std::uint8_t { DecodeAtOpen, DecodeOnFirstUse };

// Whether an open reads every key of a fixed payload to check that the keys
// rise: yes, unless the file is one this process has just written (or
// linked from a file it had opened so) from the index it serves, whose
// bytes are what the writer put there; the open then reads only the header
// and the directory, whatever the number of ids.
enum class KeyOrder : std::uint8_t { Checked, WrittenHere };

// Opens "<dir>/id_indices.bin": none when there is no index of this format,
// an I/O error for a damaged one. With `damage`, a file of a published
// generation is checked against the generation's record block by block as
// it is read: the header, the directory and the keys (which the open reads
// to check their order) now, each node array's blocks on their first read,
// a damaged one recorded in `damage`; the map's block_check() is then set.
// Without it (or for a small file) the bytes are the caller's to check.
Result<std::optional<SharedMappedIdIndex>> load_id_indices(const std::string& dir, const StringInterner& interner,
                                                           GeneralPayloads general = GeneralPayloads::DecodeAtOpen,
                                                           const std::shared_ptr<StorageDamage>& damage = nullptr,
                                                           KeyOrder keys = KeyOrder::Checked);
// Decodes and checks every General payload of an index opened with
// DecodeOnFirstUse, as an open with DecodeAtOpen does (same errors).
Result<void> decode_general_payloads(const MappedIdIndex& index);

std::optional<NodeIndex> mapped_id_lookup(const MappedIdIndex& index, std::string_view type, const Value& key);
std::optional<std::uint64_t> mapped_id_count(const MappedIdIndex& index, std::string_view type);
// An Int64 entry's key bytes (count x 8) and node bytes (the rest), in place.
std::optional<std::pair<std::span<const std::uint8_t>, std::span<const std::uint8_t>>> mapped_int64_arrays(
    const MappedIdIndex& index, std::string_view type);
std::shared_ptr<const IdMap> mapped_general_map(const MappedIdIndex& index, std::string_view type,
                                                const MappedIdEntry& entry);
// A General entry's lookup read in place when its ids are all texts and
// its map is not decoded: the outer none when its table does not serve
// (the decoded map answers then), else the node, if any.
std::optional<std::optional<NodeIndex>> mapped_text_lookup(const MappedIdIndex& index, std::string_view type,
                                                           const MappedIdEntry& entry, const Value& key);
std::optional<IdMap> materialize_mapped_ids(const MappedIdIndex& index, std::string_view type);
// Binary search of an Int64 payload for an id given in any numeric kind.
std::optional<NodeIndex> search_int64_payload(const MappedIdIndex& index, const MappedIdEntry& entry, const Value& key);
// The same over an Integer payload (an id whose number lies in 0..2^32 - 1).
std::optional<NodeIndex> search_integer_payload(const MappedIdIndex& index, const MappedIdEntry& entry,
                                                const Value& key);
// An Integer or Int64 payload searched by the number of the id; none for
// a General one.
std::optional<NodeIndex> search_fixed_payload(const MappedIdIndex& index, const MappedIdEntry& entry, const Value& key);

// --- Writing ---

// One type's payload ready to be written.
struct PreparedIdEntry {
  InternedKey type_key;
  IdPayloadKind kind = IdPayloadKind::General;
  std::uint32_t count = 0;
  std::vector<std::uint8_t> payload;
  // In place of `payload`: a type's bytes in the mapping of the file the
  // index rests on, written out as they lie.
  std::span<const std::uint8_t> copied = {};
  // In place of `payload`: integer changes (key, present, node; sorted by
  // key) over the key and node arrays of the mapped file (`key_bytes` a
  // key: 4 for an Integer payload, 8 for an Int64 one), merged as the file
  // is written, keys then nodes, each key as wide as `kind` says; `count`
  // items in all.
  struct Merge {
    SharedMappedIdIndex file;  // keeps the arrays mapped
    std::span<const std::uint8_t> keys, nodes;
    std::size_t key_bytes = 8;
    std::vector<std::tuple<std::int64_t, bool, NodeIndex>> changes;
  };
  std::shared_ptr<const Merge> merged = nullptr;

  std::size_t payload_size() const {
    const std::size_t item = kind == IdPayloadKind::Integer ? 8 : 12;
    return payload.size() + copied.size() + (merged ? item * std::size_t{count} : 0);
  }
};

// Encodes an owned map in its cheapest form: Integer for an Integer map,
// Int64 for a non-empty map of Int64 keys (uniqueid keys beside them taken
// as the same numbers, when no two keys are one number), General otherwise. With a known
// node count, a map covering fewer ids than the type has nodes is skipped
// (none), so the type is rebuilt after loading rather than answer wrongly.
// Fails with "id_indices General-variant codec failed: ..." for a payload
// over the size limit.
MessageOr<std::optional<PreparedIdEntry>> prepare_owned_id_entry(const IdMap& map, InternedKey type_key,
                                                                 std::optional<std::size_t> node_count);
// The whole file: header, directory sorted by type key, payloads.
std::vector<std::uint8_t> encode_id_index_file(std::vector<PreparedIdEntry> entries);
// The same bytes written as "<dir>/id_indices.bin" through one 1 MiB buffer
// (created or truncated, no fsync), so that no copy of the file is held;
// fails with "Failed to write id_indices.bin: <error>", or with "id index
// merge wrote {} keys and {} nodes where {} were expected; the mapped index
// is inconsistent" for a merge that does not give its count of items.
MessageOr<void> write_prepared_id_index_file(const std::string& dir, std::vector<PreparedIdEntry> entries);
// Writes the bytes as "<dir>/id_indices.bin" (created or truncated, no
// fsync); fails with "Failed to write id_indices.bin: <error>".
MessageOr<void> write_id_index_file(const std::string& dir, std::span<const std::uint8_t> bytes);

// Writes one index file of a generation's directory (created or replaced);
// a failure reads "Failed to write <name>: " and the cause.
MessageOr<void> write_index_file(const std::string& dir, std::string_view name, std::span<const std::uint8_t> bytes);

}  // namespace tessel::indexes
