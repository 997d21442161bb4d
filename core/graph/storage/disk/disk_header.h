// The header of a saved disk graph, "disk_graph_meta.json": element counts
// of the node, CSR and endpoint arrays, the free slot lists, layout flags,
// the edge property store's file lengths and three format versions. Opening
// reads it before anything is mapped and takes every array length from it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "datatypes/result.h"

namespace tessel::disk {

inline constexpr std::string_view kHeaderFile = "disk_graph_meta.json";
inline constexpr std::string_view kManifestFile = "seg_manifest.json";
inline constexpr std::uint8_t kDiskFormat = 2;

struct EdgePropertyStoreMeta {
  std::uint64_t offsets_len = 0;  // 8-byte entries of "edge_prop_offsets.bin"
  std::uint64_t heap_len = 0;     // bytes of "edge_prop_heap.bin"
  friend bool operator==(const EdgePropertyStoreMeta&, const EdgePropertyStoreMeta&) = default;
};

// The 19 fields in the order the writer emits them, then what the save
// recorded of the edge property heap.
struct DiskGraphMeta {
  std::uint8_t serde_codec_version = 0;
  std::uint64_t node_count = 0;
  std::uint64_t node_slots_len = 0;
  std::uint64_t edge_count = 0;
  std::uint32_t next_edge_idx = 0;
  std::uint64_t out_offsets_len = 0;
  std::uint64_t out_edges_len = 0;
  std::uint64_t in_offsets_len = 0;
  std::uint64_t in_edges_len = 0;
  std::uint64_t edge_endpoints_len = 0;
  std::vector<std::uint32_t> free_node_slots;
  std::vector<std::uint32_t> free_edge_slots;
  bool csr_sorted_by_type = false;
  bool has_tombstones = true;
  std::uint8_t edge_properties_format = 0;
  EdgePropertyStoreMeta edge_properties_meta;
  std::uint8_t csr_layout_version = 0;
  std::uint32_t sealed_nodes_bound = 0;
  std::uint8_t disk_format = 0;
  // "edge_properties_node_refs": whether a blob of "edge_prop_heap.bin"
  // holds a node reference (a value the open rewrites). Written by every
  // save; absent (none) in a header of an earlier build, whose heap is then
  // searched for them. Read from the object form only.
  std::optional<bool> edge_properties_node_refs;
  friend bool operator==(const DiskGraphMeta&, const DiskGraphMeta&) = default;
};

// The header in the pretty layout (two spaces per level, one field or list
// element per line, "[]" for an empty list, no final newline); the node
// reference key last, when it is known.
std::string render_disk_graph_meta(const DiskGraphMeta& meta);

// Parses a header in object or array form. Known keys at most once, unknown
// keys skipped, required keys checked; a failure is an I/O error of kind
// "other" whose text is the parser's message with its line and column.
Result<DiskGraphMeta> read_disk_graph_meta(std::string_view text);

// Refuses (kind "invalid data") a disk format above 2, a codec other than
// postcard or a retired edge property format, and an edge property format
// from 4 on.
Result<void> check_disk_graph_meta_versions(const DiskGraphMeta& meta);

// The range statistic of an indexed property within a segment: a numeric
// minimum and maximum, or the place held for a string statistic.
struct PropRange {
  enum class Kind : std::uint8_t { NumericMinMax, StringBloomPlaceholder };
  Kind kind = Kind::StringBloomPlaceholder;
  double min = 0, max = 0;
  friend bool operator==(const PropRange&, const PropRange&) = default;
};
struct IndexedPropRange {
  std::uint64_t node_type = 0, property = 0;
  PropRange range;
  friend bool operator==(const IndexedPropRange&, const IndexedPropRange&) = default;
};

// One segment of the manifest: a node range whose arrays were built together.
struct SegmentSummary {
  std::uint32_t segment_id = 0;
  std::uint32_t node_id_lo = 0;
  std::uint32_t node_id_hi = 0;
  std::uint64_t edge_count = 0;
  std::vector<std::uint64_t> conn_types;                                  // as a set
  std::vector<std::pair<std::uint64_t, std::uint32_t>> node_type_counts;  // node type key -> count
  std::vector<IndexedPropRange> indexed_prop_ranges;
  friend bool operator==(const SegmentSummary&, const SegmentSummary&) = default;
};

// "seg_manifest.json" holding the summaries, in the header's layout.
std::string render_segment_manifest(const std::vector<SegmentSummary>& segments);

// Parses a manifest: an object with "segments" (unknown keys skipped) or a
// one-element array; each summary an object or a seven-element array.
// Repeated connection types collapse, a repeated node type keeps its last
// count. A failure is an I/O error of kind "other" whose text is the
// parser's message with its line and column.
Result<std::vector<SegmentSummary>> read_segment_manifest(std::string_view text);

}  // namespace tessel::disk
