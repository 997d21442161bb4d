// The adjacency of a disk graph read straight from the mapped arrays of its
// generation, never copied into a heap graph: node slots, edge endpoint
// records, the CSR ranges of both directions, the connection-type index and
// the peer-count histogram, plus the edits made since the arrays were built
// (appended nodes and edges, the overflow entries of new edges, removed
// edges). Every query sees the arrays as built plus those edits.
//
// The peer-count histogram: for every connection type, the (target node,
// number of live edges of that type ending there) pairs, ascending by node,
// kept in three headerless files beside the CSR arrays.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "datatypes/result.h"
#include "graph/storage/disk/element_files.h"
#include "graph/storage/mapped/mapped_file.h"

namespace tessel::disk {

// A read-only array of fixed-width records over a shared mapping (or over
// memory the array owns, for arrays built in memory), or several such arrays
// read one after another as one (`chain`), each part keeping its own file.
template <class T>
class MappedArray {
 public:
  MappedArray() = default;
  MappedArray(std::shared_ptr<const indexes::MappedFile> file, std::uint64_t count)
      : file_(std::move(file)),
        base_(file_ ? file_->bytes().data() : nullptr),
        check_(file_ ? file_->block_check() : nullptr),
        head_(count),
        count_(count) {}
  static MappedArray owning(std::vector<T> values) {
    MappedArray out;
    out.owned_ = std::make_shared<const std::vector<T>>(std::move(values));
    out.base_ = reinterpret_cast<const std::uint8_t*>(out.owned_->data());
    out.head_ = out.count_ = out.owned_->size();
    return out;
  }
  // The parts in order as one array; no record is copied. REQUIRES: no part
  // is itself a chain.
  static MappedArray chain(std::vector<MappedArray> parts) {
    MappedArray out;
    for (MappedArray& part : parts) {
      if (part.empty()) continue;
      if (out.count_ == 0) {
        const std::uint64_t n = part.count_;
        out = std::move(part);
        out.head_ = out.count_ = n;
        continue;
      }
      out.rest_.push_back(
          Part{std::move(part.file_), std::move(part.owned_), part.base_, part.check_, out.count_, part.count_});
      out.count_ += part.count_;
    }
    return out;
  }

  std::uint64_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  // Whether the (first part of the) array is read from a file.
  bool mapped() const { return file_ != nullptr; }
  // Whether the records lie in one run of memory (`bytes`).
  bool contiguous() const { return rest_.empty(); }
  // The file the (first part of the) array is mapped from, its first record
  // at the file's start; null for an array in memory.
  const std::shared_ptr<const indexes::MappedFile>& file() const { return file_; }
  // A file whose blocks are checked as they are read has the blocks of a
  // record checked before the record is handed out: a damaged block is
  // recorded in the graph's damage (block_check.h), and the statement that
  // read it fails when it ends.
  // REQUIRES: i < size().
  T operator[](std::uint64_t i) const {
    T out;
    if (i < head_) {
      if (check_ != nullptr) check_->ensure(base_, i * sizeof(T), sizeof(T));
      std::memcpy(&out, base_ + i * sizeof(T), sizeof(T));
      return out;
    }
    const Part& p = part_of(i);
    if (p.check != nullptr) p.check->ensure(p.base, (i - p.start) * sizeof(T), sizeof(T));
    std::memcpy(&out, p.base + (i - p.start) * sizeof(T), sizeof(T));
    return out;
  }
  // The whole array, checked. REQUIRES: contiguous().
  std::span<const std::uint8_t> bytes() const {
    if (!rest_.empty()) std::abort();  // a chain has no one run of bytes
    if (check_ != nullptr) check_->ensure(base_, 0, count_ * sizeof(T));
    return {base_, static_cast<std::size_t>(count_ * sizeof(T))};
  }
  // Every record, in order, into out[0, size()).
  void copy_to(T* out) const {
    for_each_part([&](std::uint64_t start, std::span<const std::uint8_t> bytes, bool) {
      if (!bytes.empty()) std::memcpy(out + start, bytes.data(), bytes.size());
    });
  }
  // fn(first record index, the part's bytes, whether it is read from a file)
  // for every part in order, each part checked before it is handed out.
  template <class Fn>
  void for_each_part(Fn&& fn) const {
    if (head_ > 0) {
      if (check_ != nullptr) check_->ensure(base_, 0, head_ * sizeof(T));
      fn(std::uint64_t{0}, std::span<const std::uint8_t>(base_, head_ * sizeof(T)), file_ != nullptr);
    }
    for (const Part& p : rest_) {
      if (p.check != nullptr) p.check->ensure(p.base, 0, p.count * sizeof(T));
      fn(p.start, std::span<const std::uint8_t>(p.base, p.count * sizeof(T)), p.file != nullptr);
    }
  }
  // The same without checking any block, for what only tells the system
  // how the memory will be read (read_hints.h): fn reads no byte.
  template <class Fn>
  void for_each_region(Fn&& fn) const {
    if (head_ > 0) fn(std::uint64_t{0}, std::span<const std::uint8_t>(base_, head_ * sizeof(T)), file_ != nullptr);
    for (const Part& p : rest_)
      fn(p.start, std::span<const std::uint8_t>(p.base, p.count * sizeof(T)), p.file != nullptr);
  }

 private:
  struct Part {
    std::shared_ptr<const indexes::MappedFile> file;
    std::shared_ptr<const std::vector<T>> owned;
    const std::uint8_t* base = nullptr;
    const indexes::BlockCheck* check = nullptr;  // owned by `file`
    std::uint64_t start = 0, count = 0;
  };
  const Part& part_of(std::uint64_t i) const {
    std::size_t lo = 0, hi = rest_.size();
    while (hi - lo > 1) {
      const std::size_t mid = lo + (hi - lo) / 2;
      if (rest_[mid].start <= i)
        lo = mid;
      else
        hi = mid;
    }
    return rest_[lo];
  }

  std::shared_ptr<const indexes::MappedFile> file_;
  std::shared_ptr<const std::vector<T>> owned_;
  const std::uint8_t* base_ = nullptr;
  const indexes::BlockCheck* check_ = nullptr;  // owned by file_
  std::uint64_t head_ = 0;                      // records of the first part
  std::uint64_t count_ = 0;
  std::vector<Part> rest_;
};

inline constexpr std::uint64_t kNoConnType = 0xFFFFFFFFFFFFFFFFull;

// A segment after the first of a generation of several, read where it lies:
// its CSR arrays of both directions, each indexed by global node (offsets
// outnumbering the segment's node slots plus one) or from the segment's first
// node; its edge numbers are local, and `edge_base` (the endpoint records of
// the segments before it) turns them into the graph's. Its connection-type
// index and peer counts are its own, with sources indexed as its outgoing CSR.
struct SegmentCsr {
  std::uint64_t node_base = 0, node_end = 0;
  std::uint32_t edge_base = 0;
  bool out_global = false, in_global = false;
  MappedArray<std::uint64_t> out_offsets, in_offsets;
  MappedArray<CsrEntry> out_edges, in_edges;
  MappedArray<std::uint64_t> conn_type_index_types, conn_type_index_offsets;
  MappedArray<std::uint32_t> conn_type_index_sources;
  MappedArray<std::uint64_t> peer_count_types, peer_count_offsets;
  MappedArray<std::uint32_t> peer_count_entries;
};

struct MappedDiskGraph {
  // With several segments, the node slots and endpoint records are the
  // segments' in order (chained, not copied), the CSR, index and histogram
  // arrays below are the first segment's, and `later_segments` holds the
  // others' (read after the first's, in segment order).
  MappedArray<NodeSlot> node_slots;
  MappedArray<std::uint64_t> out_offsets, in_offsets;
  MappedArray<CsrEntry> out_edges, in_edges;
  MappedArray<EdgeEndpoints> edge_endpoints;
  MappedArray<std::uint64_t> conn_type_index_types, conn_type_index_offsets;
  MappedArray<std::uint32_t> conn_type_index_sources;
  MappedArray<std::uint64_t> peer_count_types, peer_count_offsets;
  MappedArray<std::uint32_t> peer_count_entries;  // node, count, node, count, ...

  // Edits since the build.
  std::vector<NodeSlot> appended_nodes;       // node index = node_slots.size() + position
  std::vector<EdgeEndpoints> appended_edges;  // edge index = edge_endpoints.size() + position
  absl::flat_hash_map<std::uint32_t, std::vector<CsrEntry>> overflow_out, overflow_in;
  absl::flat_hash_set<std::uint32_t> removed_edges;

  std::uint32_t next_edge_idx = 0;
  // Each range of the first segment's CSR lists its entries in runs of one
  // connection type (later segments' ranges are not relied on to).
  bool csr_sorted_by_type = false;
  bool has_tombstones = false;

  std::vector<SegmentCsr> later_segments;
};

enum class EdgeDirection : std::uint8_t { Out, In };

// The row of a segment's CSR offsets that holds a global node, or none when
// the segment does not cover it.
inline std::optional<std::uint64_t> segment_csr_row(const SegmentCsr& s, std::uint64_t v, EdgeDirection dir) {
  const MappedArray<std::uint64_t>& offsets = dir == EdgeDirection::Out ? s.out_offsets : s.in_offsets;
  std::uint64_t row = v;
  if (!(dir == EdgeDirection::Out ? s.out_global : s.in_global)) {
    if (v < s.node_base || v >= s.node_end) return std::nullopt;
    row = v - s.node_base;
  }
  if (row + 1 >= offsets.size()) return std::nullopt;
  return row;
}

// fn(entry) for every CSR entry of the node in the direction that a later
// segment holds, with the graph's edge numbers, in segment order. fn returns
// false to stop; so does this then.
template <class Fn>
bool for_each_later_csr_entry(const MappedDiskGraph& g, std::uint32_t node, EdgeDirection dir, Fn&& fn) {
  for (const SegmentCsr& s : g.later_segments) {
    const auto row = segment_csr_row(s, node, dir);
    if (!row) continue;
    const MappedArray<std::uint64_t>& offs = dir == EdgeDirection::Out ? s.out_offsets : s.in_offsets;
    const MappedArray<CsrEntry>& list = dir == EdgeDirection::Out ? s.out_edges : s.in_edges;
    const std::uint64_t end = std::min(offs[*row + 1], list.size());
    for (std::uint64_t i = offs[*row]; i < end; ++i) {
      CsrEntry e = list[i];
      if (e.edge != kNoEdge) e.edge += s.edge_base;
      if (!fn(e)) return false;
    }
  }
  return true;
}

// fn(entry) for every CSR entry of the node in the direction, with the
// graph's edge numbers: the first segment's range, then each later
// segment's that covers the node, in segment order (the order a join of the
// segments lists them in). fn returns false to stop; so does this then.
template <class Fn>
bool for_each_csr_entry(const MappedDiskGraph& g, std::uint32_t node, EdgeDirection dir, Fn&& fn) {
  const MappedArray<std::uint64_t>& offsets = dir == EdgeDirection::Out ? g.out_offsets : g.in_offsets;
  const MappedArray<CsrEntry>& entries = dir == EdgeDirection::Out ? g.out_edges : g.in_edges;
  if (std::uint64_t{node} + 1 < offsets.size()) {
    const std::uint64_t end = std::min(offsets[node + 1], entries.size());
    for (std::uint64_t i = offsets[node]; i < end; ++i)
      if (!fn(entries[i])) return false;
  }
  return for_each_later_csr_entry(g, node, dir, fn);
}

// The CSR entries of the direction in every segment.
inline std::uint64_t csr_entry_total(const MappedDiskGraph& g, EdgeDirection dir) {
  std::uint64_t n = (dir == EdgeDirection::Out ? g.out_edges : g.in_edges).size();
  for (const SegmentCsr& s : g.later_segments) n += (dir == EdgeDirection::Out ? s.out_edges : s.in_edges).size();
  return n;
}
using QueryDeadlineAt = std::optional<std::chrono::steady_clock::time_point>;

// Maps the arrays of a generation read-only, every length taken from its
// header (".bin.zst" forms expanded into `expand_dir`, a private directory of
// the caller). The histogram files, absent in generations saved without
// edges, leave the histogram empty. A generation of several segments is read
// where its segments lie (`read_segments_in_place`, lengths from the files'
// sizes): nothing is joined, so the open costs no more for more segments
// than their files' checks.
Result<MappedDiskGraph> open_mapped_disk_graph(const std::string& generation_dir, const std::string& expand_dir);
// What the node slots are checked against as their blocks are read, once
// armed: the live slots and each type's live slots ascending, as the open
// took them from the generation's type index instead of reading the slots.
// A live slot must be listed under its type at the row it names, a vacant
// one not at all; the first slot that is not refuses the statement that
// read its block.
struct SlotListCheck {
  std::atomic<bool> armed{false};
  // Blocks checked before it was armed (their slots were not compared).
  mutable std::atomic<std::uint64_t> unarmed_blocks{0};
  std::shared_ptr<const void> owner;  // keeps the lists' memory
  std::vector<std::uint64_t> live_words;
  absl::flat_hash_map<std::uint64_t, std::span<const std::uint32_t>> lists;
};

// The check of a file of u64 offsets a block at a time, run once the
// block's checksum matched (block_check.h): each of the first `count`
// entries that start in the block at least the one before it (the first
// against the last of the block before) and at most `target_len`; the
// first that is not is refused with `refusal` of its entry.
indexes::BlockRule rising_offsets_rule(std::uint64_t count, std::uint64_t target_len,
                                       std::function<GraphError(std::uint64_t)> refusal);

// The same for a header the caller has read (`read_generation_header`).
// With `damage`, the large arrays of a published generation are checked
// block by block as they are read, a damaged block recorded there
// (block_check.h); without, every array is checked whole as it is mapped.
// With `slots`, the node slots' blocks are compared with it too.
Result<MappedDiskGraph> open_mapped_disk_graph(const GenerationHeader& header, const std::string& expand_dir,
                                               const std::shared_ptr<indexes::StorageDamage>& damage = nullptr,
                                               std::shared_ptr<const SlotListCheck> slots = nullptr);

// Several segments that share one node index space, in ascending segment
// number, as one graph without a copy: the node slots and endpoint records
// chained, the first segment's CSR and index arrays as the graph's, and the
// others in `later_segments` with their node and edge bases. Refused when
// the segments hold more slots than a graph can index.
Result<MappedDiskGraph> read_segments_in_place(std::vector<MappedDiskGraph> segments);

// Several segments that share one node index space, in ascending segment
// number, joined into one set of arrays: node slots and endpoint
// records concatenated, and per global node, in each direction, the CSR
// entries of every segment that covers it in segment order, each entry's
// edge shifted by the endpoint records of the segments before its own. A
// segment whose offsets outnumber its node slots plus one is indexed by
// global node; otherwise by the node's place inside the segment. The
// connection-type index and the peer counts are merged as below. The merged
// CSR counts as sorted by type only while no node has relationships in two
// segments. With a spill directory, the node slots, endpoint records and
// CSR arrays are written into files there and mapped, not held in memory.
Result<MappedDiskGraph> merge_segment_arrays(const std::vector<MappedDiskGraph>& segments,
                                             const std::string* spill_dir = nullptr);

// The connection-type indexes of the segments as one: every type once,
// ascending, its sources from each segment that lists it in segment order
// (shifted by the segment's first node when it is indexed by local node).
// With no type at all: no types, offsets [0], no sources.
struct ConnTypeIndexArrays {
  std::vector<std::uint64_t> types, offsets;
  std::vector<std::uint32_t> sources;
};
Result<ConnTypeIndexArrays> merge_conn_type_index(const std::vector<MappedDiskGraph>& segments);

// The peer counts of the segments as one histogram: every type listed in any
// segment once (an empty range included), ascending; per type each node once,
// ascending, with the sum of its counts saturated to 4294967295. Read in one
// pass over the segments side by side (their types, and under each type
// their nodes, ascend), holding nothing but the result. A segment whose
// offsets or entries fall short of its types, or whose types or nodes do not
// ascend, is an internal error.
Result<PeerCountArrays> merge_peer_counts(const std::vector<MappedDiskGraph>& segments);

// The slot of a node: the appended ones included; none past the end.
std::optional<NodeSlot> disk_node_slot(const MappedDiskGraph& g, std::uint32_t node);
// The endpoint record of an edge (removed edges read as the tombstone);
// none past the end.
std::optional<EdgeEndpoints> disk_edge_endpoints(const MappedDiskGraph& g, std::uint32_t edge);

// Peers in the direction: the CSR range in order, then the overflow entries
// in order; entries with no edge skipped, duplicates kept.
std::vector<std::uint32_t> disk_neighbors(const MappedDiskGraph& g, std::uint32_t node, EdgeDirection dir);
// Out CSR, out overflow, in CSR, in overflow: a self-loop counts twice.
std::vector<std::uint32_t> disk_neighbors_undirected(const MappedDiskGraph& g, std::uint32_t node);
// The entries of the node in the direction, only those of the type when one
// is given (a type run when the CSR is sorted by type).
std::vector<CsrEntry> disk_edge_entries(const MappedDiskGraph& g, std::uint32_t node, EdgeDirection dir,
                                        std::optional<std::uint64_t> conn_type);
// The number of live edges of the node in the direction, filtered by type,
// by the peer's node type and without self-loops as asked. Answered from the
// offsets when no entry needs looking at; otherwise "Query timed out" once
// the deadline has passed (checked every 2^20 entries).
Result<std::uint64_t> disk_degree(const MappedDiskGraph& g, std::uint32_t node, EdgeDirection dir,
                                  std::optional<std::uint64_t> conn_type, std::optional<std::uint64_t> peer_type,
                                  QueryDeadlineAt deadline, bool exclude_self_loops);
// The first live edge from source to target: CSR first, then overflow.
std::optional<std::uint32_t> disk_find_edge(const MappedDiskGraph& g, std::uint32_t source, std::uint32_t target);
// The nodes with an outgoing edge of the type, ascending, each once: the
// index as built (at most `limit` of it) plus the overflow edges. None when
// the graph has neither an index nor overflow edges.
std::optional<std::vector<std::uint32_t>> nodes_with_conn_type(const MappedDiskGraph& g, std::uint64_t conn_type,
                                                               std::optional<std::uint64_t> limit);
// Per target node, the edges of the type ending there, from the histogram as
// built; none when the histogram does not hold the type.
std::optional<absl::flat_hash_map<std::uint32_t, std::uint32_t>> peer_counts_from_histogram(const MappedDiskGraph& g,
                                                                                            std::uint64_t conn_type);
// Per source (or target) node, the live edges of the type, by a scan of the
// endpoint records.
Result<absl::flat_hash_map<std::uint32_t, std::uint64_t>> count_edges_by_endpoint(const MappedDiskGraph& g,
                                                                                  std::uint64_t conn_type,
                                                                                  bool by_source,
                                                                                  QueryDeadlineAt deadline);
// Live edges between live nodes by (source type, connection type, target type).
using EdgeTypeTriple = std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>;
absl::flat_hash_map<EdgeTypeTriple, std::uint64_t> count_edge_type_triples(const MappedDiskGraph& g);

// Per connection type, the nodes whose out range (of the first n nodes) holds
// a run of that type, ascending; a node is listed once per run, so once per
// type in a range sorted by type. An entry naming an edge past the records,
// or fewer than n + 1 offsets, is an internal error.
using ConnTypeSources = absl::flat_hash_map<std::uint64_t, std::vector<std::uint32_t>>;
Result<ConnTypeSources> collect_conn_type_sources(std::span<const std::uint64_t> out_offsets,
                                                  std::span<const CsrEntry> out_edges,
                                                  std::span<const EdgeEndpoints> endpoints, std::uint32_t n);
// The connection-type index arrays of the source lists: types ascending,
// one offset per type plus one, each list ascending (repeats kept). Given
// the time the build started (a build that reports its progress), prints
// "    Built conn-type inverted index: {types} types, {entries} source
// entries ({seconds:.1}s)" on standard error once done.
void build_conn_type_index(ConnTypeSources sources, std::vector<std::uint64_t>& types,
                           std::vector<std::uint64_t>& offsets, std::vector<std::uint32_t>& nodes,
                           std::optional<std::chrono::steady_clock::time_point> progress_since = std::nullopt);

// The histogram of the first `count` endpoint records (tombstones skipped),
// written as "peer_count_types.bin", "peer_count_offsets.bin" and
// "peer_count_entries.bin" into `dir` (new files) and mapped back. Nothing is
// written when count is 0. With `debug`, one progress line on standard error.
struct PeerCountHistogram {
  MappedArray<std::uint64_t> types, offsets;
  MappedArray<std::uint32_t> entries;
};
Result<PeerCountHistogram> build_peer_count_histogram(std::span<const EdgeEndpoints> endpoints, std::uint64_t count,
                                                      const std::string& dir, bool debug);

// The histogram of the first `count` endpoint records (tombstones skipped).
PeerCountArrays count_peer_histogram(std::span<const EdgeEndpoints> endpoints, std::uint64_t count);
// The same histogram of the relationships of an incoming CSR whose node
// ranges list their entries by type (edge order kept among equal types):
// `offsets` over the nodes from `base` on, each entry's edge an index into
// `endpoints` (entries without one are passed over). Read off the ranges as
// they come, without hashing or sorting.
PeerCountArrays peer_counts_of_incoming(std::span<const std::uint64_t> offsets, std::span<const CsrEntry> entries,
                                        std::span<const EdgeEndpoints> endpoints, std::uint32_t base);
// Writes the histogram's three files into `dir` (new files); nothing when it
// has no offsets (no endpoint records at all).
Result<void> write_peer_count_arrays(const PeerCountArrays& h, const std::string& dir);

// One change of the histogram: live edges of a type ending at a node, more
// (positive) or fewer.
struct PeerCountChange {
  std::uint64_t conn_type = 0;
  std::uint32_t target = 0;
  std::int64_t delta = 0;
};
// The histogram `g` was saved with after the changes, in the order a build
// over the changed endpoint records gives (pairs whose count reaches 0
// dropped). None when `g` holds no histogram although it has `live_edges`
// edges. A count driven below 0 is an internal error.
Result<std::optional<PeerCountArrays>> patch_peer_count_histogram(const MappedDiskGraph& g, std::uint64_t live_edges,
                                                                  std::vector<PeerCountChange> changes);

// The environment variable as an unsigned decimal (an optional "+", then
// digits only, fitting 64 bits); none when unset or anything else.
std::optional<std::uint64_t> unsigned_decimal_env(const char* name);

// Nanoseconds of peer counting by scan after which a query builds its own
// histogram: TESSEL_PEER_HIST_BUILD_AFTER_NS when an unsigned decimal, else
// max(4 x edges, 50,000), saturating.
std::uint64_t peer_hist_build_after_ns(std::uint64_t edge_count);

}  // namespace tessel::disk
