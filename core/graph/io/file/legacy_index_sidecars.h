// The type and id indexes as older generations of a disk directory kept
// them: "type_indices.bin.zst" and "id_indices.bin.zst", one zstd frame each.
// Nothing writes them any more; a generation without the current index
// files still has them read. Both bodies are little-endian, fixed width.
//
// Type index body, with T types and N node entries in all:
//   offset 0        8 bytes     magic "TQZTIDX1"
//   offset 8        4 bytes     format version, 1
//   offset 12       4 bytes     T
//   offset 16       8 bytes     N
//   offset 24       8T bytes    type keys, strictly increasing
//   offset 24+8T    8(T+1)      offsets into the node entries, 0 first, N last
//   offset 32+16T   4N bytes    node indices, ascending within each type
//
// Id index body, with M blocks back to back:
//   offset 0   8 bytes  magic "TQZIIDX1"
//   offset 8   4 bytes  format version, 1
//   offset 12  4 bytes  M
//   per block: type key (8 bytes, strictly increasing), variant tag (1 byte:
//   0 integer, 1 general), 7 bytes not read, entry count P (8 bytes); an
//   integer block then holds P ids (4 bytes each, strictly increasing) and
//   P node indices (4 bytes each); a general block a blob length (8 bytes)
//   and the blob, which is never decoded (the file is then set aside).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "datatypes/result.h"
#include "graph/storage/interner/string_interner.h"

namespace tessel::graph_file {

inline constexpr std::string_view kLegacyTypeIndexFile = "type_indices.bin.zst";
inline constexpr std::string_view kLegacyIdIndexFile = "id_indices.bin.zst";

// Node type name to the ascending indices of its nodes.
using LegacyTypeIndex = std::map<std::string, std::vector<std::uint32_t>>;
// Node type name to its (id, node index) pairs, ids ascending.
using LegacyIdIndex = std::map<std::string, std::vector<std::pair<std::uint32_t, std::uint32_t>>>;

// None for a body that is not a type index; an I/O error of kind invalid
// data for a damaged one.
Result<std::optional<LegacyTypeIndex>> read_type_index_sidecar(std::string_view body, const StringInterner& names);
// None for a body that is not an id index, or that holds a general block.
Result<std::optional<LegacyIdIndex>> read_id_index_sidecar(std::string_view body, const StringInterner& names);

}  // namespace tessel::graph_file
