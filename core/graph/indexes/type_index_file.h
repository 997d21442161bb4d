// "type_indices.bin": the type index of a disk generation, laid out to be
// mapped and read in place.
//
// Byte layout (all integers little-endian, offsets absolute):
//
//   header, 32 bytes
//     0  8  magic "TQZTIDXR"
//     8  4  version 1
//    12  4  type count
//    16  8  total nodes (the sum of the entries' node counts)
//    24  8  data offset, 32 + 24 * type count
//   directory, 24 bytes per type, strictly increasing type key (unsigned)
//     0  8  type key (FNV-1a 64 of the type name)
//     8  8  payload offset
//    16  8  payload length (4 * the type's node count)
//   payloads, in directory order, back to back from the data offset, the
//   last ending at the end of the file: the type's node indices as u32,
//   strictly increasing
//
// A file that is missing, shorter than the header or of another magic is no
// index at all (none); any other defect is an invalid-data error naming it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "datatypes/message_or.h"
#include "datatypes/result.h"
#include "graph/indexes/name_hash.h"
#include "graph/indexes/type_index.h"
#include "graph/storage/interner/string_interner.h"
#include "graph/storage/mapped/mapped_file.h"

namespace tessel::indexes {

inline constexpr std::string_view kTypeIndexFileName = "type_indices.bin";
inline constexpr std::string_view kTypeIndexMagic = "TQZTIDXR";
inline constexpr std::uint32_t kTypeIndexVersion = 1;
inline constexpr std::uint64_t kTypeIndexHeaderBytes = 32;
inline constexpr std::uint64_t kTypeIndexRecordBytes = 24;

struct MappedTypeEntry {
  std::uint64_t payload_offset = 0;
  std::uint64_t count = 0;
};

// A type index file opened in place; never changed after loading.
struct MappedTypeIndex {
  std::string path;
  std::shared_ptr<const MappedFile> map;  // null for a file without payloads
  // By type name, in the file's (type key) order.
  std::vector<std::pair<std::string, MappedTypeEntry>> directory;

  // Directory position by type name.
  NameMap<std::size_t> positions;

  // The type's node indices, ascending, read from the mapping.
  std::vector<NodeIndex> nodes_of(const MappedTypeEntry& entry) const;
  // The same read in place (the file's little-endian words, aligned).
  std::span<const NodeIndex> view_of(const MappedTypeEntry& entry) const;
  // The entry of a type; null when the file does not list it.
  const MappedTypeEntry* find(std::string_view type) const;
  // The whole file's bytes (empty when it has no mapping).
  std::span<const std::uint8_t> bytes() const;
};

// How a written file stands to the index it was written from.
struct TypeIndexFileFit {
  // Every type of the index is in the file (none left out for want of a
  // name), so the file holds exactly the index's nodes.
  bool types_as_held = true;
  // Also each list in the order the index holds it (every list already
  // ascending): the file lists the index exactly as it is held.
  bool lists_as_held = true;
};

// The whole file for the index: types whose name the interner does not
// resolve to exactly that name are left out when they have no nodes and
// fail the write otherwise; a type listing a node twice fails it. With
// `fit`, how the file stands to the index (above).
MessageOr<std::vector<std::uint8_t>> encode_type_index_file(const TypeIndex& index, const StringInterner& interner,
                                                            TypeIndexFileFit* fit = nullptr);
// Writes "<dir>/type_indices.bin" (created or truncated, no fsync): the
// encoder's message, or "Failed to write type_indices.bin: <error>". Gives
// how the file stands to the index (above).
MessageOr<TypeIndexFileFit> write_type_indices(const std::string& dir, const TypeIndex& index,
                                               const StringInterner& interner);

// How an open treats the order of the node lists: checked, or taken as
// ascending because this process wrote the file from lists it found so.
enum class TypeListOrder : std::uint8_t { Checked, WrittenHere };

// Opens "<dir>/type_indices.bin": none when there is no index of this kind,
// an invalid-data I/O error for a damaged one.
Result<std::optional<std::shared_ptr<const MappedTypeIndex>>> load_type_indices(
    const std::string& dir, const StringInterner& interner, TypeListOrder order = TypeListOrder::Checked);

}  // namespace tessel::indexes
