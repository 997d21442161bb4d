// The sections of a single graph file: the zstd framing every section shares,
// the topology section (node and relationship slots, ids, titles, types and
// relationship properties) and the column sections (one packed column store
// per node type, holding the node properties).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "datatypes/result.h"
#include "graph/dir_graph/dir_graph.h"
#include "graph/io/file/container.h"
#include "graph/io/file/metadata/file_metadata.h"

namespace tessel::graph_file {

inline constexpr std::uint64_t kMaxSectionOutput = 17179869184ULL;  // 16 GiB
inline constexpr std::uint64_t kMaxSectionPayload = 2147483648ULL;
inline constexpr std::uint32_t kMaxPackedColumns = 1000000;

// One zstd frame at level 1 with the frame checksum.
Result<std::string> compress_section(std::string_view payload);
// The payload of one stored section; at most `limit` bytes come out.
Result<std::string> decompress_section(std::string_view stored, std::uint64_t limit = kMaxSectionOutput);

// The stored topology section of a graph over a memory or mapped backend.
Result<std::string> encode_topology_section(const DirGraph& g);

// The topology payload (after decompression) decoded into a new graph over a
// memory backend whose interner holds every name the payload carries.
Result<DirGraph> decode_topology_payload(std::string_view payload);

struct ColumnSections {
  std::vector<metadata::PortableColumnSection> descriptors;
  std::vector<std::string> stored;
};
// One column section per node type that has live nodes, in type-name order.
Result<ColumnSections> encode_column_sections(const DirGraph& g);

// Reads every column section from the cursor, checks it against the topology
// and writes each type's rows into its column store (spilled to `spill_dir`
// when not empty).
Result<void> load_packed_column_sections(DirGraph& g, SectionCursor& cursor,
                                         const std::vector<metadata::PortableColumnSection>& sections,
                                         const std::string& spill_dir);

}  // namespace tessel::graph_file
