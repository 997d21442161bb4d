// The type sidecars of a disk generation, which let a load install the
// graph's type tables without rebuilding them: the node type metadata
// ("node_type_metadata.bin.zst"), the connection type metadata
// ("connection_type_metadata.bin.zst") and the type connectivity list
// ("type_connectivity.bin.zst").
//
// Each file is one zstd frame (level 3, no checksum) of its body. Integers
// are unsigned little-endian (u32: 4 bytes, u64: 8 bytes); a string is a u32
// byte count and that many bytes of UTF-8; names sort by their bytes.
//
// Type metadata body:
//
//   offset 0   8 bytes  magic "TQZNTM1" (node types) or "TQZCTM1"
//                       (connection types), then one zero byte
//   offset 8   u32      format version, 1
//   offset 12  u32      number of type records
//   offset 16  records  in name order of the type names
//
//   node type record: name; u32 entry count; each entry a property name and
//   its type string, in name order.
//   connection type record: name; source types (u32 count, names); target
//   types (the same); property types (u32 count, name and type pairs); each
//   list in name order.
//
// Type connectivity body:
//
//   offset 0   8 bytes  magic "TQZTCN1" and one zero byte
//   offset 8   u32      format version, 1
//   offset 12  u32      number R of records
//   offset 16  32 bytes per record, sorted by (source, connection, target)
//                       names: the three names' InternedKeys (u64 each),
//                       then the count (u64). Bytes after them are ignored.
//
// A body shorter than its 16-byte header, with another magic or another
// version, is not one of these: a reader ignores it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "datatypes/result.h"
#include "graph/dir_graph/dir_graph.h"
#include "graph/io/file/metadata/metadata_records.h"

namespace tessel::graph_file {

inline constexpr std::string_view kNodeTypeMetadataFile = "node_type_metadata.bin.zst";
inline constexpr std::string_view kConnectionTypeMetadataFile = "connection_type_metadata.bin.zst";
inline constexpr std::string_view kTypeConnectivityFile = "type_connectivity.bin.zst";

// Writers into `dir`: nothing for an empty table (or no cached list); the
// failures are I/O errors of kind other ("… compression failed: {}",
// "Failed to write ….bin.zst: {}").
Result<void> write_node_type_metadata(const std::string& dir, const NodeTypeMetadata& table);
Result<void> write_connection_type_metadata(const std::string& dir, const ConnectionTypeMetadata& table);
// Refuses a name whose key the graph's interner holds under another name
// with the collision text, writing nothing.
Result<void> write_type_connectivity_sidecar(const std::string& dir, const DirGraph& g);

// The primitives of the type metadata bodies, reading at `pos` and moving
// past what they read: "metadata sidecar truncated" when the u32 does not
// fit, "metadata sidecar string truncated" when the string's bytes do not
// (both invalid data); a string that is not UTF-8 is an error of kind other.
Result<std::uint32_t> read_sidecar_u32(std::string_view body, std::size_t& pos);
Result<std::string> read_sidecar_string(std::string_view body, std::size_t& pos);

// The decompressed body of a type metadata file: its table, or none when
// the header is not this body's (the file is then ignored). A repeated name
// replaces the earlier record.
Result<std::optional<std::unordered_map<std::string, metadata::StringMap>>> decode_node_type_metadata(
    std::string_view body);
Result<std::optional<std::unordered_map<std::string, metadata::ConnectionTypeMetadata>>>
decode_connection_type_metadata(std::string_view body);

// The type connectivity list of `dir`: none when the file is absent or its
// header is not this body's; a record naming a key the graph's interner does
// not know is skipped; a body cut inside its records is an invalid-data
// error ("type_connectivity.bin.zst is truncated").
Result<std::optional<std::vector<ConnectivityTriple>>> read_type_connectivity_sidecar(const std::string& dir,
                                                                                      const DirGraph& g);

// True when the graph holds a relationship and every triple counts 0.
bool connectivity_counts_all_zero(std::span<const ConnectivityTriple> triples, const DirGraph& g);

}  // namespace tessel::graph_file
