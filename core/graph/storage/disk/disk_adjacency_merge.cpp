// Joining the segments of a generation into one set of arrays: node slots
// and endpoint records concatenated, each node's CSR entries from every
// segment that covers it, the connection-type indexes and the peer counts
// merged (in memory, or the main arrays through files of a spill directory).
#include "graph/storage/disk/disk_adjacency.h"

#include <fcntl.h>

#include <algorithm>
#include <map>
#include <optional>

#include "graph/storage/disk/disk_error.h"
#include "platform/file_system.h"

namespace tessel::disk {
namespace {

using platform::file_system;
using platform::path_join;

// A segment's CSR row for a global node, or none when it does not cover it.
std::optional<std::uint64_t> segment_row(const MappedArray<std::uint64_t>& offsets, bool globally_indexed,
                                         std::uint64_t node_base, std::uint64_t node_end, std::uint64_t v) {
  // Offsets that span the whole graph are indexed by the global node number itself. Row v needs
  // both offsets[v] and offsets[v + 1], so an array of 6 offsets has rows 0 to 4 and node 5 gets
  // none.
  if (globally_indexed) {
    if (v + 1 < offsets.size()) return v;
    return std::nullopt;
  }
  // Otherwise the rows count from the segment's own first node: with node_base 100 and node_end
  // 110, node 103 is row 3 and node 110 belongs to a later segment.
  if (v < node_base || v >= node_end) return std::nullopt;
  const std::uint64_t row = v - node_base;
  // Offsets may be shorter than the segment's slots, even empty; such a node has no row here
  // rather than a read past the end.
  if (row + 1 >= offsets.size()) return std::nullopt;
  return row;
}

// An array the merge builds front to back: written through a small buffer
// into a file of the spill directory and mapped once complete, or, without
// one, held in memory.
template <class T>
class MergedArray {
 public:
  // `expected` only sizes the in-memory vector and does not limit how much is pushed; with a
  // directory it is ignored.
  static Result<MergedArray> make(const std::string* dir, std::string_view name, std::uint64_t expected) {
    MergedArray out;
    if (dir == nullptr) {
      out.values_.reserve(static_cast<std::size_t>(expected));
      return out;
    }
    out.path_ = path_join(*dir, std::string(name) + ".bin");
    // O_EXCL makes the creation fail if the name already exists, so each merge needs a directory
    // without files of these names. The file is opened for reading too because finish() maps this
    // same descriptor.
    out.file_ = TESSEL_TRY(platform::with_io_context(
        platform::File::open(out.path_, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600), "creating",
        out.path_));
    out.values_.reserve(kBuffered);
    return out;
  }
  Result<void> push(const T& value) {
    values_.push_back(value);
    ++count_;
    // Only a file-backed array is flushed; in memory the vector goes on growing past kBuffered. A
    // failed write surfaces from the push that filled the buffer.
    if (file_ && values_.size() == kBuffered) return flush();
    return ok();
  }
  std::uint64_t size() const { return count_; }
  // Ends the array: the values or the file are moved out, so it may be called once and nothing may
  // be pushed afterwards.
  Result<MappedArray<T>> finish() {
    if (!file_) return MappedArray<T>::owning(std::move(values_));
    TESSEL_TRY(flush());
    // A mapping of zero bytes is refused by the system, so an array that received nothing becomes
    // an empty one without a mapping.
    if (count_ == 0) return MappedArray<T>();
    auto mapped = TESSEL_TRY(platform::with_io_context(
        indexes::MappedFile::map(std::move(*file_), static_cast<std::size_t>(count_ * sizeof(T))), "memory-mapping",
        path_));
    file_.reset();
    return MappedArray<T>(std::move(mapped), count_);
  }

 private:
  // One mebibyte of elements: 131072 of 8 bytes, or 65536 of 16 bytes.
  static constexpr std::size_t kBuffered = (std::size_t{1} << 20) / sizeof(T);
  Result<void> flush() {
    if (values_.empty()) return ok();
    TESSEL_TRY(platform::with_io_context(
        file_system().write_all(file_->fd(), values_.data(), values_.size() * sizeof(T)), "writing", path_));
    // clear() keeps the capacity reserved in make(), so the buffer is not allocated again for each
    // batch.
    values_.clear();
    return ok();
  }
  std::vector<T> values_;
  std::optional<platform::File> file_;
  std::string path_;
  // Elements pushed since the start, including those already written out; values_.size() falls
  // back to zero at each flush and can't serve as the length.
  std::uint64_t count_ = 0;
};

}  // namespace

// Numbers nodes and edges by segment order: a segment's base is the sum of the slots before it.
// The slots and endpoints are copied first, then each CSR direction is rebuilt node by node, and
// the two indexes are merged last.
Result<MappedDiskGraph> merge_segment_arrays(const std::vector<MappedDiskGraph>& segments,
                                             const std::string* spill_dir) {
  const std::size_t k = segments.size();
  std::vector<std::uint64_t> node_base, node_end;
  std::vector<std::uint32_t> edge_base;
  std::vector<bool> out_global, in_global;
  node_base.reserve(k);
  node_end.reserve(k);
  edge_base.reserve(k);
  out_global.reserve(k);
  in_global.reserve(k);
  std::uint64_t nodes = 0, edges = 0, out_total = 0, in_total = 0;
  for (const MappedDiskGraph& s : segments) {
    node_base.push_back(nodes);
    // The narrowed base is used only after the check of the final totals below; as the totals only
    // grow, that check covers every base.
    edge_base.push_back(static_cast<std::uint32_t>(edges));
    nodes += s.node_slots.size();
    node_end.push_back(nodes);
    edges += s.edge_endpoints.size();
    out_total += s.out_edges.size();
    in_total += s.in_edges.size();
    // More offsets than the segment's own slots plus one mean rows for global nodes: 10 slots with
    // 111 offsets cover nodes 0 to 109, so the segment can add entries to nodes of earlier
    // segments.
    out_global.push_back(s.out_offsets.size() > s.node_slots.size() + 1);
    in_global.push_back(s.in_offsets.size() > s.node_slots.size() + 1);
  }
  // kNoEdge itself marks a missing edge, so a total that reaches it is refused too.
  if (nodes >= kNoEdge || edges >= kNoEdge)
    return disk_error(IoErrorKind::InvalidInput, "the segments hold more slots than a graph can index");

  // The joined arrays go to files of the spill directory when there is
  // one, so that they take no memory of the process's own.
  auto slots = TESSEL_TRY(MergedArray<NodeSlot>::make(spill_dir, "node_slots", nodes));
  auto endpoints = TESSEL_TRY(MergedArray<EdgeEndpoints>::make(spill_dir, "edge_endpoints", edges));
  for (const MappedDiskGraph& s : segments) {
    for (std::uint64_t i = 0; i < s.node_slots.size(); ++i) TESSEL_TRY(slots.push(s.node_slots[i]));
    for (std::uint64_t i = 0; i < s.edge_endpoints.size(); ++i) TESSEL_TRY(endpoints.push(s.edge_endpoints[i]));
  }

  // A node whose relationships come from two segments no longer lists them
  // in one run per connection type.
  bool mixed_rows = false;
  auto merge_direction = [&](bool out_dir, MergedArray<std::uint64_t>& offsets,
                             MergedArray<CsrEntry>& entries) -> Result<void> {
    // The leading zero and one offset after each node give nodes + 1 offsets, so node v's range is
    // offsets[v] to offsets[v + 1].
    TESSEL_TRY(offsets.push(0));
    for (std::uint64_t v = 0; v < nodes; ++v) {
      std::size_t contributing = 0;
      for (std::size_t s = 0; s < k; ++s) {
        const MappedDiskGraph& seg = segments[s];
        const MappedArray<std::uint64_t>& offs = out_dir ? seg.out_offsets : seg.in_offsets;
        const MappedArray<CsrEntry>& list = out_dir ? seg.out_edges : seg.in_edges;
        const auto row = segment_row(offs, out_dir ? out_global[s] : in_global[s], node_base[s], node_end[s], v);
        if (!row) continue;
        // The counter moves only for a non-empty row, so a segment that covers the node without
        // entries does not make it mixed. One such node in either direction sets the flag for the
        // whole graph.
        if (offs[*row] < offs[*row + 1] && ++contributing == 2) mixed_rows = true;
        const std::uint64_t end = std::min(offs[*row + 1], list.size());
        for (std::uint64_t j = offs[*row]; j < end; ++j) {
          CsrEntry e = list[j];
          // Edge numbers are local to their segment: edge 4 with base 1000 becomes 1004. kNoEdge
          // must stay as it is, or it would pass for a real edge. The rest of the entry is copied
          // as stored.
          if (e.edge != kNoEdge) e.edge += edge_base[s];
          TESSEL_TRY(entries.push(e));
        }
      }
      // Pushed even when no segment had entries for the node; the repeated offset is its empty
      // range.
      TESSEL_TRY(offsets.push(entries.size()));
    }
    return ok();
  };
  auto out_offsets = TESSEL_TRY(MergedArray<std::uint64_t>::make(spill_dir, "out_offsets", nodes + 1));
  auto out_edges = TESSEL_TRY(MergedArray<CsrEntry>::make(spill_dir, "out_edges", out_total));
  TESSEL_TRY(merge_direction(true, out_offsets, out_edges));
  auto in_offsets = TESSEL_TRY(MergedArray<std::uint64_t>::make(spill_dir, "in_offsets", nodes + 1));
  auto in_edges = TESSEL_TRY(MergedArray<CsrEntry>::make(spill_dir, "in_edges", in_total));
  TESSEL_TRY(merge_direction(false, in_offsets, in_edges));

  MappedDiskGraph g;
  g.csr_sorted_by_type = !mixed_rows;
  g.node_slots = TESSEL_TRY(slots.finish());
  g.edge_endpoints = TESSEL_TRY(endpoints.finish());
  g.out_offsets = TESSEL_TRY(out_offsets.finish());
  g.in_offsets = TESSEL_TRY(in_offsets.finish());
  g.out_edges = TESSEL_TRY(out_edges.finish());
  g.in_edges = TESSEL_TRY(in_edges.finish());
  ConnTypeIndexArrays index = TESSEL_TRY(merge_conn_type_index(segments));
  // The merge returns a closing offset even without types, so the test leaves all three arrays
  // empty instead of keeping a lone zero.
  if (!index.types.empty()) {
    g.conn_type_index_types = MappedArray<std::uint64_t>::owning(std::move(index.types));
    g.conn_type_index_offsets = MappedArray<std::uint64_t>::owning(std::move(index.offsets));
    g.conn_type_index_sources = MappedArray<std::uint32_t>::owning(std::move(index.sources));
  }
  PeerCountArrays peers = TESSEL_TRY(merge_peer_counts(segments));
  if (!peers.types.empty()) {
    g.peer_count_types = MappedArray<std::uint64_t>::owning(std::move(peers.types));
    g.peer_count_offsets = MappedArray<std::uint64_t>::owning(std::move(peers.offsets));
    g.peer_count_entries = MappedArray<std::uint32_t>::owning(std::move(peers.entries));
  }
  return g;
}

// A first pass notes which segments list each type; a second joins their sources in segment order.
// The ordered map makes the types ascend. Sources are neither sorted across segments nor
// deduplicated.
Result<ConnTypeIndexArrays> merge_conn_type_index(const std::vector<MappedDiskGraph>& segments) {
  std::map<std::uint64_t, std::vector<std::size_t>> listed;  // key -> segments listing it, in order
  std::vector<std::uint32_t> shift;
  std::uint64_t nodes = 0;
  for (std::size_t s = 0; s < segments.size(); ++s) {
    const MappedDiskGraph& seg = segments[s];
    const bool global = seg.out_offsets.size() > seg.node_slots.size() + 1;
    // Sources follow the numbering of the outgoing rows: already global when those are, otherwise
    // local and shifted by the nodes before the segment, so source 3 after 100 nodes becomes 103.
    shift.push_back(global ? 0 : static_cast<std::uint32_t>(nodes));
    nodes += seg.node_slots.size();
    for (std::uint64_t i = 0; i < seg.conn_type_index_types.size(); ++i) {
      auto& list = listed[seg.conn_type_index_types[i]];
      // Segments are visited in order, so comparing with the last one is enough to enter a segment
      // once per type.
      if (list.empty() || list.back() != s) list.push_back(s);
    }
  }
  ConnTypeIndexArrays out;
  out.types.reserve(listed.size());
  out.offsets.reserve(listed.size() + 1);
  for (const auto& [key, list] : listed) {
    out.types.push_back(key);
    out.offsets.push_back(out.sources.size());
    for (std::size_t s : list) {
      const MappedDiskGraph& seg = segments[s];
      std::uint64_t i = 0;
      while (seg.conn_type_index_types[i] != key) ++i;
      // The first test guards the read in the second; together they keep the copy below inside the
      // sources.
      if (i + 1 >= seg.conn_type_index_offsets.size() ||
          seg.conn_type_index_offsets[i + 1] > seg.conn_type_index_sources.size())
        return GraphError::internal("a segment's connection-type index falls short of its types", TESSEL_HERE);
      for (std::uint64_t j = seg.conn_type_index_offsets[i]; j < seg.conn_type_index_offsets[i + 1]; ++j)
        out.sources.push_back(seg.conn_type_index_sources[j] + shift[s]);
    }
  }
  out.offsets.push_back(out.sources.size());
  return out;
}

Result<PeerCountArrays> merge_peer_counts(const std::vector<MappedDiskGraph>& segments) {
  // Merged as they lie: the segments' types side by side in ascending order,
  // and under each type their pairs (ascending by node) node by node, so
  // that nothing but the result is held.
  const std::size_t k = segments.size();
  // Each segment's position in its own type list; it advances only when that segment's type is the
  // one being merged.
  std::vector<std::uint64_t> next_type(k, 0);
  struct Run {
    const MappedDiskGraph* seg;
    // Positions count pairs, not array elements: pair p has its node at 2 * p and its count at 2 *
    // p + 1.
    std::uint64_t at, end;
  };
  std::vector<Run> runs;
  runs.reserve(k);
  PeerCountArrays out;
  std::uint64_t total = 0;
  for (;;) {
    std::optional<std::uint64_t> type;
    for (std::size_t s = 0; s < k; ++s)
      if (next_type[s] < segments[s].peer_count_types.size()) {
        const std::uint64_t t = segments[s].peer_count_types[next_type[s]];
        if (!type || t < *type) type = t;
      }
    // No type is left in any segment.
    if (!type) break;
    runs.clear();
    for (std::size_t s = 0; s < k; ++s) {
      const MappedDiskGraph& seg = segments[s];
      const std::uint64_t i = next_type[s];
      if (i >= seg.peer_count_types.size() || seg.peer_count_types[i] != *type) continue;
      if (i + 1 >= seg.peer_count_offsets.size() || seg.peer_count_offsets[i + 1] > seg.peer_count_entries.size() / 2)
        return GraphError::internal("a segment's peer counts fall short of its types", TESSEL_HERE);
      // A repeated or smaller type would come up again in a later round and break the ascending
      // order of the result.
      if (i + 1 < seg.peer_count_types.size() && seg.peer_count_types[i + 1] <= *type)
        return GraphError::internal("a segment's peer-count types do not ascend", TESSEL_HERE);
      runs.push_back(Run{&seg, seg.peer_count_offsets[i], seg.peer_count_offsets[i + 1]});
      ++next_type[s];
    }
    out.types.push_back(*type);
    out.offsets.push_back(total);
    // Takes the smallest node at the head of the runs and adds up its counts. Runs (2, 5), (7, 1)
    // and (2, 3), (4, 6) give (2, 8), (4, 6), (7, 1). Nodes are compared and written as stored,
    // with no segment base added.
    for (;;) {
      std::optional<std::uint32_t> node;
      for (const Run& r : runs)
        if (r.at < r.end) {
          const std::uint32_t v = r.seg->peer_count_entries[2 * r.at];
          if (!node || v < *node) node = v;
        }
      if (!node) break;
      // Summed in 64 bits so that 32-bit counts do not wrap before the cap below.
      std::uint64_t sum = 0;
      for (Run& r : runs) {
        if (r.at >= r.end || r.seg->peer_count_entries[2 * r.at] != *node) continue;
        sum += r.seg->peer_count_entries[2 * r.at + 1];
        ++r.at;
        if (r.at < r.end && r.seg->peer_count_entries[2 * r.at] <= *node)
          return GraphError::internal("a segment's peer counts do not ascend by node", TESSEL_HERE);
      }
      out.entries.push_back(*node);
      // A sum too large for the entry stays at the maximum: 4000000000 plus 1000000000 is stored
      // as 4294967295.
      out.entries.push_back(static_cast<std::uint32_t>(std::min<std::uint64_t>(sum, 0xFFFFFFFFull)));
      ++total;
    }
  }
  // Closes the last type's range; like the others it counts pairs, half the length of the entries.
  out.offsets.push_back(total);
  return out;
}

}  // namespace tessel::disk
