// The arrays of a saved disk graph: node slots, edge endpoint records, the
// compressed-sparse-row adjacency in both directions, the connection-type
// inverted index and the edge property store, each a headerless file of
// little-endian fixed-width records in the generation's "seg_000" directory,
// with the header "disk_graph_meta.json" and "seg_manifest.json" beside
// "seg_000". Files are written once, into a stage nobody else reads, cut to
// their logical length; they are only ever read (mapped read-only) after.
//
// Files of a segment directory, each "<name>.bin" (or "<name>.bin.zst", the
// same bytes compressed with zstd and expanded before they are mapped),
// records packed, integers little-endian (slot numbers are node indices, edge
// numbers relationship indices):
//
//   node_slots               16 bytes a node slot: u64 node type key, u32 row
//                            in the type's columns, u32 flags (bit 0: live);
//                            a vacant slot is 16 zero bytes
//   edge_endpoints           16 bytes a relationship slot: u32 source slot,
//                            u32 target slot, u64 connection type key; both
//                            ends 0xFFFFFFFF for a removed or vacant one
//   out_offsets, in_offsets  u64 per node slot plus one: node n's entries are
//                            [offsets[n], offsets[n + 1]) of the edges file
//   out_edges, in_edges      8 bytes an entry: u32 peer slot, u32 edge number;
//                            a node's entries by ascending connection type,
//                            then edge number
//   conn_type_index_types    u64 connection type keys, ascending, unique
//   conn_type_index_offsets  u64 per type plus one, into the sources
//   conn_type_index_sources  u32 source slots of each type, ascending
//   edge_prop_offsets        u64 per relationship slot plus one into the heap
//                            (an empty file: no relationship has properties)
//   edge_prop_heap           the relationships' property records ("postcard")
//   peer_count_types         u64 connection type keys, ascending
//   peer_count_offsets       u64 per type plus one, into the entries
//   peer_count_entries       u32 pairs (target node slot, live relationships)
//                            of each type, ascending by node
//   overflow_edges.bin.zst   with CSR arrays carried from an earlier segment:
//                            the relationships they do not list
//
// Validity: each file is exactly its records long (no header, no padding);
// the header "disk_graph_meta.json" (disk_header.h) gives the counts the
// lengths are checked against when a generation is opened.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "datatypes/result.h"
#include "graph/storage/disk/disk_header.h"
#include "graph/storage/mapped/mapped_file.h"
#include "graph/storage/memory/heap_graph.h"

namespace tessel::disk {

struct OverflowEdges;

inline constexpr std::string_view kSegmentDir = "seg_000";
inline constexpr std::uint32_t kLiveNode = 1;
inline constexpr std::uint32_t kNoEdge = 0xFFFFFFFFu;

#pragma pack(push, 1)
struct NodeSlot {
  std::uint64_t node_type = 0;
  std::uint32_t row = 0;
  std::uint32_t flags = 0;  // bit 0: live
};
struct EdgeEndpoints {
  std::uint32_t source = 0xFFFFFFFFu;  // both ends 0xFFFFFFFF: a removed edge
  std::uint32_t target = 0xFFFFFFFFu;
  std::uint64_t conn_type = 0;
  bool removed() const { return source == 0xFFFFFFFFu && target == 0xFFFFFFFFu; }
};
struct CsrEntry {
  std::uint32_t peer = 0;
  std::uint32_t edge = kNoEdge;
};
#pragma pack(pop)
static_assert(sizeof(NodeSlot) == 16 && sizeof(EdgeEndpoints) == 16 && sizeof(CsrEntry) == 8);

// The peer-count histogram in its file form: connection types ascending,
// one offset per type plus one, and per type its (target node, live edges)
// pairs ascending by node.
struct PeerCountArrays {
  std::vector<std::uint64_t> types, offsets;
  std::vector<std::uint32_t> entries;  // node, count, node, count, ...
};

// Endpoint records given as the mapped records of a published segment with
// some of them replaced: the writer sends the unchanged runs from the map to
// the new file as they are, with no copy of the whole array in memory. The
// map must outlive the arrays (the caller's storage holds it).
struct PatchedEndpoints {
  std::span<const std::uint8_t> base;  // mapped records, 16 bytes each
  // The file `base` is mapped from, from its start, when it is one: the
  // records before the first patch are copied from it by the file system.
  std::shared_ptr<const indexes::MappedFile> base_file;
  // Replaced records, ascending and unique; every index from the base's end
  // up to `count` is among them.
  std::vector<std::pair<std::uint32_t, EdgeEndpoints>> patches;
  std::uint64_t count = 0;  // records in all

  std::uint64_t base_count() const { return base.size() / sizeof(EdgeEndpoints); }
  EdgeEndpoints at(std::uint64_t e) const;
};

// The lengths of a segment's four CSR arrays: out_offsets, out_edges,
// in_offsets, in_edges.
using CsrLengths = std::array<std::uint64_t, 4>;

// The arrays of a graph in their file form. Node and edge indices are kept:
// a vacant node slot is 16 zero bytes, a vacant edge slot the removed record,
// and both appear in the free lists. Each node's CSR range lists its edges by
// ascending connection type, then edge index.
//
// The CSR arrays may be carried from the published segment the arrays are
// written beside instead (`carried_csr`): they then list the relationships as
// they stood when that segment's CSR was built, with entries of
// relationships removed since (their endpoint records are the removed
// record), and cover the nodes there were then (later nodes have empty
// ranges). Only relationship removals leave the CSR as it was built.
struct DiskArrays {
  std::vector<NodeSlot> node_slots;
  std::vector<std::uint64_t> out_offsets, in_offsets;
  std::vector<CsrEntry> out_edges, in_edges;
  std::vector<EdgeEndpoints> edge_endpoints;  // empty when `patched_endpoints` holds them
  std::optional<PatchedEndpoints> patched_endpoints;
  std::vector<std::uint64_t> conn_types;         // sorted, unique
  std::vector<std::uint64_t> conn_type_offsets;  // one more than conn_types
  std::vector<std::uint32_t> conn_type_sources;  // source nodes per type, ascending
  std::vector<std::uint64_t> edge_prop_offsets;  // one more than edge slots, none without properties
  std::string edge_prop_heap;                    // postcard blobs
  bool edge_prop_node_refs = false;              // whether a blob holds a node reference
  std::vector<std::uint32_t> free_node_slots, free_edge_slots;
  std::uint64_t node_count = 0, edge_count = 0;
  // Set when the CSR arrays and the connection-type index are the published
  // segment's (linked, not written; the vectors above stay empty, except
  // `conn_types`, the types of that index).
  std::optional<CsrLengths> carried_csr;
  // Set when the CSR arrays, the endpoint records and the peer counts are
  // already in the stage's segment directory, built there by the CSR build
  // (csr_build.h):
  // the CSR vectors stay empty, `patched_endpoints` still gives the records
  // and the connection-type index is in the vectors above.
  std::optional<CsrLengths> built_csr;
  // The peer-count histogram when it comes with the arrays; otherwise the
  // writer counts it from the endpoint records.
  std::optional<PeerCountArrays> peer_counts;
  // With carried CSR arrays: the relationships they do not list (added since
  // they were built), written as "overflow_edges.bin.zst" beside the arrays.
  // Their endpoint records, properties and peer counts are in the arrays
  // above like every other relationship's.
  std::shared_ptr<const OverflowEdges> overflow;
};

// The endpoint records of the arrays, however they are held: their number,
// and all of them in one vector.
std::uint64_t endpoint_count(const DiskArrays& arrays);
std::vector<EdgeEndpoints> endpoint_records(const DiskArrays& arrays);

// Creates path (it must not exist; links are not followed) holding the
// endpoint records, the unchanged runs sent from the map as they are.
Result<void> write_patched_endpoints(const std::string& path, const PatchedEndpoints& p);

// Creates path (it must not exist; links are not followed) holding exactly
// the given bytes. Not flushed: the publication flushes the whole stage.
Result<void> write_new_file(const std::string& path, const void* data, std::size_t size);
// The same, the leading whole blocks of zero bytes left as a hole of the
// file (they read as zeros and are neither written nor flushed): for an
// array whose first records are zero, as a seal's offsets over nodes that
// gained no relationship there.
Result<void> write_new_file_after_zeros(const std::string& path, const void* data, std::size_t size);

// `to` as a new name of `from` (a published file, never written again), or
// a new copy of it when the two lie on different file systems.
Result<void> link_published_file(const std::string& from, const std::string& to);

// What the arrays are built from: slot bounds and, per slot, the live node's
// record, the live relationship's endpoints and record (null or none for a
// vacant slot). A record handed out may live only until the next call of
// the same reader on the same thread.
struct ArraySource {
  std::uint32_t node_bound = 0;
  std::uint32_t edge_bound = 0;
  std::function<const storage::NodeRecord*(NodeIndex)> node;
  std::function<std::optional<std::pair<NodeIndex, NodeIndex>>(EdgeIndex)> endpoints;
  std::function<const storage::EdgeRecord*(EdgeIndex)> edge;
};

// The slots of a heap graph as a source (the graph must outlive it).
ArraySource heap_array_source(const storage::HeapGraph& graph);

// The arrays of a graph; `rows[n]` is live node n's column row.
Result<DiskArrays> build_disk_arrays(const ArraySource& source, const std::vector<std::uint32_t>& rows);
Result<DiskArrays> build_disk_arrays(const storage::HeapGraph& graph, const std::vector<std::uint32_t>& rows);

// The header the arrays are saved with (disk format 2, one segment).
DiskGraphMeta header_for(const DiskArrays& arrays);

// Writes the arrays into dir/seg_000, then "seg_manifest.json" and the header
// into dir. Every file is created new (O_EXCL|O_NOFOLLOW) and written whole.
// With `published_segment` (the "seg_000" of a published generation), an
// array whose bytes equal that generation's "<name>.bin" becomes a new name
// of that file (a hard link) instead of a copy; so do the peer-count files
// when the relationship endpoints are unchanged. Published files are only
// ever read, so sharing them is safe.
Result<DiskGraphMeta> write_disk_arrays(const DiskArrays& arrays, const std::string& dir,
                                        const std::string& published_segment = {});

// The same files as `write_disk_arrays(build_disk_arrays(source, rows), dir)`
// (no links to a published generation), for saves whose relationships are
// not all in memory or whose CSR is built anew: the endpoint records go
// straight from the source into their mapped file, and the CSR arrays are
// built from it into mapped files of their own by the CSR build
// (csr_build.h, the algorithm the environment names); the connection-type
// index and the peer counts are read from those files. Only the node-sized
// arrays, the build's chunk, the property records and the index are held
// in memory.
// With `work_dir` (a compaction), the endpoint records are built in the work
// file "_compact_pending.bin" there, and moved into "seg_000" as its
// "edge_endpoints.bin" once the CSR arrays are built from them.
// With `base_dir` (arrays this call wrote earlier for the same graph), the
// CSR arrays are merged from that directory's and those of the records
// appended since, when its records are still the first ones (csr_merge.h);
// the files are the same either way.
Result<DiskGraphMeta> write_disk_arrays_through_files(const ArraySource& source, const std::vector<std::uint32_t>& rows,
                                                      const std::string& dir, const std::string& work_dir = {},
                                                      const std::string& base_dir = {});

// The work file of a compaction: the renumbered endpoint records the CSR
// build reads, made in the writer's working directory.
inline constexpr std::string_view kCompactPendingFile = "_compact_pending.bin";

// The path the endpoint records of a new "seg_000" are built in: the
// compaction's work file in `work_dir` (any file a failed compaction left
// there removed first), else `final_path` itself.
Result<std::string> endpoint_build_path(const std::string& work_dir, const std::string& final_path);

// Moves the endpoint records built at `built` to `final_path` (nothing when
// they are the same path): the work file is gone once the arrays are built.
Result<void> finish_endpoint_build(const std::string& built, const std::string& final_path);

// The peer-count files of a CSR just built ("peer_count_types.bin",
// "peer_count_offsets.bin", "peer_count_entries.bin", new files in dir), read
// off its in-ranges: each node's incoming entries come in runs of one
// connection type and the nodes ascend, so two passes give every type's
// (node, count) pairs in order with only a counter per type in memory, the
// pairs going straight into their mapped file. The same files as counting
// the endpoint records.
Result<void> write_peer_counts_of_in_ranges(std::span<const std::uint64_t> in_offsets,
                                            const storage::MmapOrVec<CsrEntry>& in_edges,
                                            const storage::MmapOrVec<EdgeEndpoints>& endpoints, const std::string& dir);

// The postcard blob of one edge's properties, and back ("postcard-v1").
void encode_edge_property_blob(const storage::EdgeProperties& props, std::string& heap);
Result<std::vector<storage::KeyValue>> decode_edge_property_blob(std::string_view blob);

// Whether an edge's properties hold a node reference, at any depth.
bool edge_properties_hold_node_ref(const storage::EdgeProperties& props);
// Whether a stored blob holds one: told from its bytes where they tell
// (none without a byte of the reference tag), else decoded. A blob that does
// not decode holds none: it reads as no properties.
bool blob_holds_node_ref(std::string_view blob);

// Creates "edge_prop_offsets.bin" and "edge_prop_heap.bin" in `dir` for
// `base` + added.size() edges: the first `base` blobs as `heap` holds them
// under `offsets` (an edge past the offsets has none), then one blob per
// added edge's properties. Returns the store's lengths.
Result<EdgePropertyStoreMeta> write_appended_edge_properties(const std::string& dir,
                                                             std::span<const std::uint8_t> offsets,
                                                             std::string_view heap, std::uint64_t base,
                                                             std::span<const storage::EdgeProperties* const> added);

// A generation's header, read and version-checked, and the directory its
// arrays are in: the generation itself for the flat layout (layout version
// 0), else its one segment directory ("seg_000" as a save writes it), or,
// when it holds several, the first of them, with all of them in
// `segment_dirs` in ascending number. A segmented layout without any
// segment directory is refused ("csr_layout_version={} but no seg_NNN/
// directory found under {}").
struct GenerationHeader {
  DiskGraphMeta meta;
  std::string segment_dir;
  std::vector<std::string> segment_dirs;  // empty unless several
};
Result<GenerationHeader> read_generation_header(const std::string& generation_dir);

// One counted array of a segment directory mapped read-only: "<name>.bin",
// or its ".bin.zst" form expanded into `expand_dir` first; refused when the
// file holds fewer than n records of `width` bytes, is not a regular file,
// or is missing while n > 0. Null when n is 0. With `damage`, a large file
// of a published generation is checked block by block as it is read
// (block_check.h); without, it is checked whole now.
Result<std::shared_ptr<const indexes::MappedFile>> map_counted_array(
    const std::string& dir, std::string_view name, std::uint64_t n, std::size_t width, const std::string& expand_dir,
    const std::shared_ptr<indexes::StorageDamage>& damage = nullptr, indexes::BlockRule rule = {});

// A generation's arrays read back: the header checked, every counted array
// taken from "<name>.bin" (or its ".bin.zst" form expanded into `expand_dir`,
// a private directory of the caller) with the header's count. A file shorter
// than its count is refused ("File too small: {size} bytes for {n} elements
// of size {width}"), and so is a counted array with count > 0 and no file.
Result<DiskArrays> read_disk_arrays(const std::string& generation_dir, const std::string& expand_dir);

// Phase lines of open and save on standard error when TESSEL_LOAD_TIMING is
// set: "[TIMING] stage={phase} dur_ms={ms}".
class PhaseTimer {
 public:
  PhaseTimer();
  void mark(std::string_view phase);

 private:
  bool on_ = false;
  std::int64_t start_ns_ = 0;
};

}  // namespace tessel::disk
