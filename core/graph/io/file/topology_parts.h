// The part map and part kinds of a parted topology section, shared by its
// writer (topology_encode.cpp, topology_edge_encode.cpp, declared in
// topology_encode.h) and its reader (topology_decode.cpp,
// topology_edge_decode.cpp, topology_decode_parts.cpp, declared in
// topology_decode.h); the section's entry points are topology_frames.cpp.
//
// Stored form, integers little-endian (topology_frames.h tells when a
// section is parted and how older readers see it):
//   part map  4 bytes  skippable-frame magic 0x184D2A5E (kSkippableMagic)
//             4 bytes  map size M
//             M bytes  the map:
//                        offset 0   8 bytes  tag "TQZTOPO1" (kPartMapTag)
//                        offset 8   4 bytes  part count P
//                        offset 12  P x 28   per part (kPartEntryBytes): kind (4),
//                                            first (8), count (8), payload bytes
//                                            of its data frame (8)
//   per part, in map order:
//             one zstd data frame recording its content size, which is the
//             part's payload bytes;
//             for kinds 5 and 6 then its lanes: either a skippable frame of
//             magic 0x184D2A5D (kLanesMagic), a 4-byte size L and L bytes of
//             lanes, or a zstd frame of them when compressing them pays
//   nothing after the last part.
// Parts in map order: the prelude (kind 0, count = live nodes), the node
// parts (kind 1, [first, first + count) of the live nodes in slot order, at
// most kNodesPerPart each), the trailer (kind 2, count = vacant node slots),
// the edge parts (kinds 3 to 6, [first, first + count) of the edge slots, at
// most kEdgesPerPart each). A part's payload is laid out as the one-frame
// section lays out the same records (kinds 0 to 3) or as columns (kinds 4 to
// 6, laid out at the top of topology_edge_encode.cpp).
#pragma once

#include "graph/io/file/graph_sections.h"

#include <zstd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <numeric>
#include <optional>
#include <string_view>
#include <type_traits>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/node_hash_map.h>
#include <fmt/format.h>

#include "datatypes/binary_codec.h"
#include "datatypes/byte_order.h"
#include "datatypes/postcard.h"
#include "datatypes/value_binary.h"
#include "graph/dir_graph/index_maintenance.h"
#include "graph/io/file/bit_lane.h"
#include "graph/io/file/frame_stream.h"
#include "graph/io/file/load_estimate.h"
#include "graph/io/file/saved_frames.h"
#include "graph/parallel/query_pool.h"
#include "graph/storage/backend/graph_backend.h"
#include "graph/storage/interner/string_interner.h"
#include "graph/storage/memory/load_links.h"

namespace tessel::graph_file::topology_parts {

// One of the sixteen magic numbers zstd keeps for skippable frames.
inline constexpr std::uint32_t kSkippableMagic = 0x184D2A5E;

inline constexpr std::string_view kPartMapTag = "TQZTOPO1";

inline constexpr std::size_t kPartEntryBytes = 28;

inline constexpr std::size_t kNodesPerPart = std::size_t{1} << 16;

inline constexpr std::size_t kEdgesPerPart = std::size_t{1} << 17;

inline constexpr std::uint64_t kMaxNodeSlots = 4294967294ULL;

// A pool thread's part buffer above this is not kept for the next range.
inline constexpr std::size_t kKeptPartBytes = std::size_t{32} << 20;

// The magic number of the skippable frame that follows each part of packed
// relationship columns with the part's lanes.
inline constexpr std::uint32_t kLanesMagic = 0x184D2A5D;

enum class PartKind : std::uint32_t {
  Prelude = 0,
  Nodes = 1,
  Trailer = 2,
  Edges = 3,
  EdgeColumns = 4,
  EdgePacked = 5,
  EdgeLaned = 6
};

inline bool is_edge_part(PartKind kind) {
  return kind == PartKind::Edges || kind == PartKind::EdgeColumns || kind == PartKind::EdgePacked ||
         kind == PartKind::EdgeLaned;
}

inline bool is_column_part(PartKind kind) { return is_edge_part(kind) && kind != PartKind::Edges; }

// Parts whose data frame is followed by a frame of lanes.
inline bool has_lanes(PartKind kind) { return kind == PartKind::EdgePacked || kind == PartKind::EdgeLaned; }

struct Part {
  PartKind kind = PartKind::Prelude;
  std::uint64_t first = 0;
  std::uint64_t count = 0;
  std::uint64_t bytes = 0;  // payload bytes of the part's frame
};

inline std::uint32_t load_u32(const char* at) { return load_le<std::uint32_t>(at); }

inline std::uint64_t load_u64(const char* at) { return load_le<std::uint64_t>(at); }

inline void store_u32(std::string& out, std::uint32_t v) { put_le(out, v, 4); }

inline void store_u64(std::string& out, std::uint64_t v) { put_le(out, v, 8); }

inline GraphError topology_decode_failure(std::string_view message) {
  return invalid_data("binary deserialization failed: " +
                      metadata::BinaryCodecError::decode(std::string(message)).to_string());
}

std::size_t put_varint(std::uint8_t* at, std::uint64_t v);

}  // namespace tessel::graph_file::topology_parts
