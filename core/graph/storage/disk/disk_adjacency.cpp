#include "graph/storage/disk/disk_adjacency.h"

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "graph/parallel/parallel_failure.h"
#include "graph/parallel/query_pool.h"
#include "graph/storage/disk/disk_error.h"
#include "graph/storage/disk/disk_header.h"
#include "graph/storage/disk/file_checksums.h"
#include "graph/storage/disk/read_hints.h"
#include "graph/storage/mapped/array_files.h"
#include "graph/storage/mapped/scratch_dir.h"
#include "platform/file_system.h"

namespace tessel::disk {
namespace {

using platform::file_system;
using platform::path_join;

constexpr std::uint64_t kDeadlineStride = std::uint64_t{1} << 20;

template <class T>
Result<MappedArray<T>> map_array(const std::string& seg, std::string_view name, std::uint64_t n,
                                 const std::string& expand_dir) {
  auto file = TESSEL_TRY(map_counted_array(seg, name, n, sizeof(T), expand_dir));
  return MappedArray<T>(std::move(file), n);
}

// A histogram member, or an array of one segment of several: its length
// from the file's size; none when absent. With an expansion directory, an
// array kept only as ".bin.zst" is expanded there and mapped.
template <class T>
Result<MappedArray<T>> map_sized_array(const std::string& seg, std::string_view name,
                                       const std::string* expand_dir = nullptr) {
  std::string path = path_join(seg, std::string(name) + ".bin");
  if (!file_system().stat(path).ok()) {
    const std::string zst = path + ".zst";
    if (expand_dir == nullptr || !file_system().stat(zst).ok()) {
      TESSEL_TRY(check_generation_file_absent(path));
      return MappedArray<T>();
    }
    // The compressed file is the generation's and is checked; its expansion
    // (a private copy) is not, and is named apart from other segments'.
    TESSEL_TRY(check_generation_file(zst));
    const std::size_t slash = seg.find_last_of('/');
    const std::string dir = path_join(*expand_dir, slash == std::string::npos ? seg : seg.substr(slash + 1));
    path = TESSEL_TRY(storage::expand_compressed_array(zst, dir, storage::default_expansion_ceiling()));
  }
  platform::File f = TESSEL_TRY(
      platform::with_io_context(platform::File::open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW), "opening", path));
  platform::FileStat st = TESSEL_TRY(platform::with_io_context(file_system().fstat(f.fd()), "reading", path));
  if (!st.is_regular) return disk_error(IoErrorKind::InvalidData, fmt::format("'{}' is not a regular file", path));
  if (st.size % sizeof(T) != 0)
    return disk_error(
        IoErrorKind::InvalidData,
        fmt::format("'{}' holds {} bytes, not a whole number of {}-byte elements", path, st.size, sizeof(T)));
  const std::uint64_t n = st.size / sizeof(T);
  if (n == 0) {
    TESSEL_TRY(check_generation_bytes(path, std::span<const std::uint8_t>()));
    return MappedArray<T>();
  }
  auto file = TESSEL_TRY(platform::with_io_context(
      indexes::MappedFile::map(std::move(f), static_cast<std::size_t>(st.size)), "memory-mapping", path));
  TESSEL_TRY(check_generation_bytes(path, file->bytes()));
  return MappedArray<T>(std::move(file), n);
}

// The first entry of offsets[begin, end) below the entry before it or past
// target_len; none when every entry is in order.
std::optional<std::uint64_t> first_offset_out_of_order(const MappedArray<std::uint64_t>& offsets,
                                                       std::uint64_t target_len, std::uint64_t begin,
                                                       std::uint64_t end) {
  std::uint64_t previous = begin == 0 ? 0 : offsets[begin - 1];
  for (std::uint64_t i = begin; i < end; ++i) {
    const std::uint64_t v = offsets[i];
    if (v < previous || v > target_len) return i;
    previous = v;
  }
  return std::nullopt;
}

// Offsets that rise and stay inside the array they index; an empty offsets
// array is allowed (no node has a range).
Result<void> check_offsets(const MappedArray<std::uint64_t>& offsets, std::uint64_t target_len, std::string_view what) {
  if (auto at = first_offset_out_of_order(offsets, target_len, 0, offsets.size()))
    return disk_error(IoErrorKind::InvalidData,
                      fmt::format("{} offsets are not ascending inside their array at entry {}", what, *at));
  return ok();
}

// check_offsets of both CSR directions, their entries read in runs side by
// side on the query pool; the outgoing direction's fault is reported first.
Result<void> check_csr_offsets(const MappedDiskGraph& g) {
  constexpr std::uint64_t kRun = std::uint64_t{1} << 17;
  const std::array<const MappedArray<std::uint64_t>*, 2> offsets = {&g.out_offsets, &g.in_offsets};
  const std::array<std::uint64_t, 2> targets = {g.out_edges.size(), g.in_edges.size()};
  const std::array<std::uint64_t, 2> runs = {(offsets[0]->size() + kRun - 1) / kRun,
                                             (offsets[1]->size() + kRun - 1) / kRun};
  std::vector<std::optional<std::uint64_t>> faults(static_cast<std::size_t>(runs[0] + runs[1]));
  auto check_run = [&](std::size_t r) {
    const std::size_t dir = r < runs[0] ? 0 : 1;
    const std::uint64_t begin = (r - (dir == 0 ? 0 : runs[0])) * kRun;
    faults[r] =
        first_offset_out_of_order(*offsets[dir], targets[dir], begin, std::min(offsets[dir]->size(), begin + kRun));
  };
  if (faults.size() <= 2) {
    for (std::size_t r = 0; r < faults.size(); ++r) check_run(r);
  } else {
    run_in_query_pool([&] {
      parallel_detail::for_each_range(faults.size(), 1, [&](std::size_t first, std::size_t last) {
        for (std::size_t r = first; r < last; ++r) check_run(r);
      });
    });
  }
  for (std::size_t r = 0; r < faults.size(); ++r)
    if (faults[r])
      return check_offsets(*offsets[r < runs[0] ? 0 : 1], targets[r < runs[0] ? 0 : 1], r < runs[0] ? "out" : "in");
  return ok();
}

Result<void> check_deadline_at(const QueryDeadlineAt& deadline) {
  if (deadline && std::chrono::steady_clock::now() > *deadline)
    return GraphError::timed_out(std::string(kQueryTimedOutShortMessage));
  return ok();
}

std::uint64_t endpoint_count(const MappedDiskGraph& g) { return g.edge_endpoints.size() + g.appended_edges.size(); }

struct Range {
  std::uint64_t begin = 0, end = 0;
};

Range csr_range(const MappedDiskGraph& g, std::uint32_t node, EdgeDirection dir) {
  const auto& offsets = dir == EdgeDirection::Out ? g.out_offsets : g.in_offsets;
  if (std::uint64_t{node} + 1 >= offsets.size()) return {};
  return {offsets[node], offsets[node + 1]};
}

const MappedArray<CsrEntry>& csr_entries(const MappedDiskGraph& g, EdgeDirection dir) {
  return dir == EdgeDirection::Out ? g.out_edges : g.in_edges;
}

const std::vector<CsrEntry>* overflow_of(const MappedDiskGraph& g, std::uint32_t node, EdgeDirection dir) {
  const auto& lists = dir == EdgeDirection::Out ? g.overflow_out : g.overflow_in;
  auto it = lists.find(node);
  return it == lists.end() ? nullptr : &it->second;
}

// The type an entry's edge has; kNoConnType for no edge, an edge past the
// records or a removed one.
std::uint64_t entry_type(const MappedDiskGraph& g, const CsrEntry& e) {
  if (e.edge == kNoEdge) return kNoConnType;
  auto rec = disk_edge_endpoints(g, e.edge);
  if (!rec || rec->removed()) return kNoConnType;
  return rec->conn_type;
}

bool entry_live(const MappedDiskGraph& g, const CsrEntry& e) {
  if (e.edge == kNoEdge || e.edge >= endpoint_count(g)) return false;
  auto rec = disk_edge_endpoints(g, e.edge);
  return rec && !rec->removed();
}

// The run of the type inside a range sorted by type.
Range type_run(const MappedDiskGraph& g, const MappedArray<CsrEntry>& entries, Range r, std::uint64_t type) {
  std::uint64_t lo = r.begin, hi = r.end;
  while (lo < hi) {
    const std::uint64_t mid = lo + (hi - lo) / 2;
    if (entry_type(g, entries[mid]) < type)
      lo = mid + 1;
    else
      hi = mid;
  }
  std::uint64_t first = lo;
  hi = r.end;
  while (lo < hi) {
    const std::uint64_t mid = lo + (hi - lo) / 2;
    if (entry_type(g, entries[mid]) <= type)
      lo = mid + 1;
    else
      hi = mid;
  }
  return {first, lo};
}

void append_peers(const MappedDiskGraph& g, std::uint32_t node, EdgeDirection dir, std::vector<std::uint32_t>& out) {
  for_each_csr_entry(g, node, dir, [&](const CsrEntry& e) {
    if (e.edge != kNoEdge) out.push_back(e.peer);
    return true;
  });
  if (const auto* extra = overflow_of(g, node, dir))
    for (const CsrEntry& e : *extra)
      if (e.edge != kNoEdge) out.push_back(e.peer);
}

}  // namespace

Result<MappedDiskGraph> open_mapped_disk_graph(const std::string& generation_dir, const std::string& expand_dir) {
  return open_mapped_disk_graph(TESSEL_TRY(read_generation_header(generation_dir)), expand_dir);
}

namespace {

Result<void> map_index_arrays(const std::string& seg, MappedDiskGraph& g) {
  g.conn_type_index_types = TESSEL_TRY(map_sized_array<std::uint64_t>(seg, "conn_type_index_types"));
  g.conn_type_index_offsets = TESSEL_TRY(map_sized_array<std::uint64_t>(seg, "conn_type_index_offsets"));
  g.conn_type_index_sources = TESSEL_TRY(map_sized_array<std::uint32_t>(seg, "conn_type_index_sources"));
  if (!g.conn_type_index_types.empty() && g.conn_type_index_offsets.size() != g.conn_type_index_types.size() + 1)
    return disk_error(IoErrorKind::InvalidData, "the connection-type index has one offset per type plus one");
  TESSEL_TRY(check_offsets(g.conn_type_index_offsets, g.conn_type_index_sources.size(), "connection-type index"));

  g.peer_count_types = TESSEL_TRY(map_sized_array<std::uint64_t>(seg, "peer_count_types"));
  g.peer_count_offsets = TESSEL_TRY(map_sized_array<std::uint64_t>(seg, "peer_count_offsets"));
  g.peer_count_entries = TESSEL_TRY(map_sized_array<std::uint32_t>(seg, "peer_count_entries"));
  if (!g.peer_count_types.empty() && g.peer_count_offsets.size() != g.peer_count_types.size() + 1)
    return disk_error(IoErrorKind::InvalidData, "the peer-count histogram has one offset per type plus one");
  TESSEL_TRY(check_offsets(g.peer_count_offsets, g.peer_count_entries.size() / 2, "peer-count"));
  return ok();
}

// One segment of several: every length from its file's size.
Result<MappedDiskGraph> map_sized_segment(const std::string& seg, const std::string& expand_dir) {
  MappedDiskGraph g;
  g.node_slots = TESSEL_TRY(map_sized_array<NodeSlot>(seg, "node_slots", &expand_dir));
  g.out_offsets = TESSEL_TRY(map_sized_array<std::uint64_t>(seg, "out_offsets", &expand_dir));
  g.out_edges = TESSEL_TRY(map_sized_array<CsrEntry>(seg, "out_edges", &expand_dir));
  g.in_offsets = TESSEL_TRY(map_sized_array<std::uint64_t>(seg, "in_offsets", &expand_dir));
  g.in_edges = TESSEL_TRY(map_sized_array<CsrEntry>(seg, "in_edges", &expand_dir));
  g.edge_endpoints = TESSEL_TRY(map_sized_array<EdgeEndpoints>(seg, "edge_endpoints", &expand_dir));
  TESSEL_TRY(check_csr_offsets(g));
  TESSEL_TRY(map_index_arrays(seg, g));
  return g;
}

// A segment's CSR row for a global node, or none when it does not cover it.
std::optional<std::uint64_t> segment_row(const MappedArray<std::uint64_t>& offsets, bool globally_indexed,
                                         std::uint64_t node_base, std::uint64_t node_end, std::uint64_t v) {
  if (globally_indexed) {
    if (v + 1 < offsets.size()) return v;
    return std::nullopt;
  }
  if (v < node_base || v >= node_end) return std::nullopt;
  const std::uint64_t row = v - node_base;
  if (row + 1 >= offsets.size()) return std::nullopt;
  return row;
}

// An array the merge builds front to back: written through a small buffer
// into a file of the spill directory and mapped once complete, or, without
// one, held in memory.
template <class T>
class MergedArray {
 public:
  static Result<MergedArray> make(const std::string* dir, std::string_view name, std::uint64_t expected) {
    MergedArray out;
    if (dir == nullptr) {
      out.values_.reserve(static_cast<std::size_t>(expected));
      return out;
    }
    out.path_ = path_join(*dir, std::string(name) + ".bin");
    out.file_ = TESSEL_TRY(platform::with_io_context(
        platform::File::open(out.path_, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600), "creating",
        out.path_));
    out.values_.reserve(kBuffered);
    return out;
  }
  Result<void> push(const T& value) {
    values_.push_back(value);
    ++count_;
    if (file_ && values_.size() == kBuffered) return flush();
    return ok();
  }
  std::uint64_t size() const { return count_; }
  Result<MappedArray<T>> finish() {
    if (!file_) return MappedArray<T>::owning(std::move(values_));
    TESSEL_TRY(flush());
    if (count_ == 0) return MappedArray<T>();
    auto mapped = TESSEL_TRY(platform::with_io_context(
        indexes::MappedFile::map(std::move(*file_), static_cast<std::size_t>(count_ * sizeof(T))), "memory-mapping",
        path_));
    file_.reset();
    return MappedArray<T>(std::move(mapped), count_);
  }

 private:
  static constexpr std::size_t kBuffered = (std::size_t{1} << 20) / sizeof(T);
  Result<void> flush() {
    if (values_.empty()) return ok();
    TESSEL_TRY(platform::with_io_context(
        file_system().write_all(file_->fd(), values_.data(), values_.size() * sizeof(T)), "writing", path_));
    values_.clear();
    return ok();
  }
  std::vector<T> values_;
  std::optional<platform::File> file_;
  std::string path_;
  std::uint64_t count_ = 0;
};

}  // namespace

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
    edge_base.push_back(static_cast<std::uint32_t>(edges));
    nodes += s.node_slots.size();
    node_end.push_back(nodes);
    edges += s.edge_endpoints.size();
    out_total += s.out_edges.size();
    in_total += s.in_edges.size();
    out_global.push_back(s.out_offsets.size() > s.node_slots.size() + 1);
    in_global.push_back(s.in_offsets.size() > s.node_slots.size() + 1);
  }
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
    TESSEL_TRY(offsets.push(0));
    for (std::uint64_t v = 0; v < nodes; ++v) {
      std::size_t contributing = 0;
      for (std::size_t s = 0; s < k; ++s) {
        const MappedDiskGraph& seg = segments[s];
        const MappedArray<std::uint64_t>& offs = out_dir ? seg.out_offsets : seg.in_offsets;
        const MappedArray<CsrEntry>& list = out_dir ? seg.out_edges : seg.in_edges;
        const auto row = segment_row(offs, out_dir ? out_global[s] : in_global[s], node_base[s], node_end[s], v);
        if (!row) continue;
        if (offs[*row] < offs[*row + 1] && ++contributing == 2) mixed_rows = true;
        for (std::uint64_t j = offs[*row]; j < offs[*row + 1]; ++j) {
          CsrEntry e = list[j];
          if (e.edge != kNoEdge) e.edge += edge_base[s];
          TESSEL_TRY(entries.push(e));
        }
      }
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

Result<ConnTypeIndexArrays> merge_conn_type_index(const std::vector<MappedDiskGraph>& segments) {
  std::map<std::uint64_t, std::vector<std::size_t>> listed;  // key -> segments listing it, in order
  std::vector<std::uint32_t> shift;
  std::uint64_t nodes = 0;
  for (std::size_t s = 0; s < segments.size(); ++s) {
    const MappedDiskGraph& seg = segments[s];
    const bool global = seg.out_offsets.size() > seg.node_slots.size() + 1;
    shift.push_back(global ? 0 : static_cast<std::uint32_t>(nodes));
    nodes += seg.node_slots.size();
    for (std::uint64_t i = 0; i < seg.conn_type_index_types.size(); ++i) {
      auto& list = listed[seg.conn_type_index_types[i]];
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
  std::vector<std::uint64_t> next_type(k, 0);
  struct Run {
    const MappedDiskGraph* seg;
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
    if (!type) break;
    runs.clear();
    for (std::size_t s = 0; s < k; ++s) {
      const MappedDiskGraph& seg = segments[s];
      const std::uint64_t i = next_type[s];
      if (i >= seg.peer_count_types.size() || seg.peer_count_types[i] != *type) continue;
      if (i + 1 >= seg.peer_count_offsets.size() || seg.peer_count_offsets[i + 1] > seg.peer_count_entries.size() / 2)
        return GraphError::internal("a segment's peer counts fall short of its types", TESSEL_HERE);
      if (i + 1 < seg.peer_count_types.size() && seg.peer_count_types[i + 1] <= *type)
        return GraphError::internal("a segment's peer-count types do not ascend", TESSEL_HERE);
      runs.push_back(Run{&seg, seg.peer_count_offsets[i], seg.peer_count_offsets[i + 1]});
      ++next_type[s];
    }
    out.types.push_back(*type);
    out.offsets.push_back(total);
    for (;;) {
      std::optional<std::uint32_t> node;
      for (const Run& r : runs)
        if (r.at < r.end) {
          const std::uint32_t v = r.seg->peer_count_entries[2 * r.at];
          if (!node || v < *node) node = v;
        }
      if (!node) break;
      std::uint64_t sum = 0;
      for (Run& r : runs) {
        if (r.at >= r.end || r.seg->peer_count_entries[2 * r.at] != *node) continue;
        sum += r.seg->peer_count_entries[2 * r.at + 1];
        ++r.at;
        if (r.at < r.end && r.seg->peer_count_entries[2 * r.at] <= *node)
          return GraphError::internal("a segment's peer counts do not ascend by node", TESSEL_HERE);
      }
      out.entries.push_back(*node);
      out.entries.push_back(static_cast<std::uint32_t>(std::min<std::uint64_t>(sum, 0xFFFFFFFFull)));
      ++total;
    }
  }
  out.offsets.push_back(total);
  return out;
}

Result<MappedDiskGraph> read_segments_in_place(std::vector<MappedDiskGraph> segments) {
  if (segments.empty()) return MappedDiskGraph{};
  std::vector<MappedArray<NodeSlot>> slots;
  std::vector<MappedArray<EdgeEndpoints>> endpoints;
  slots.reserve(segments.size());
  endpoints.reserve(segments.size());
  std::uint64_t nodes = segments[0].node_slots.size(), edges = segments[0].edge_endpoints.size();
  std::vector<SegmentCsr> later;
  later.reserve(segments.size() - 1);
  for (std::size_t i = 1; i < segments.size(); ++i) {
    MappedDiskGraph& seg = segments[i];
    SegmentCsr c;
    c.node_base = nodes;
    c.node_end = nodes + seg.node_slots.size();
    c.edge_base = static_cast<std::uint32_t>(edges);
    c.out_global = seg.out_offsets.size() > seg.node_slots.size() + 1;
    c.in_global = seg.in_offsets.size() > seg.node_slots.size() + 1;
    nodes = c.node_end;
    edges += seg.edge_endpoints.size();
    if (nodes >= kNoEdge || edges >= kNoEdge) break;
    c.out_offsets = std::move(seg.out_offsets);
    c.in_offsets = std::move(seg.in_offsets);
    c.out_edges = std::move(seg.out_edges);
    c.in_edges = std::move(seg.in_edges);
    c.conn_type_index_types = std::move(seg.conn_type_index_types);
    c.conn_type_index_offsets = std::move(seg.conn_type_index_offsets);
    c.conn_type_index_sources = std::move(seg.conn_type_index_sources);
    c.peer_count_types = std::move(seg.peer_count_types);
    c.peer_count_offsets = std::move(seg.peer_count_offsets);
    c.peer_count_entries = std::move(seg.peer_count_entries);
    later.push_back(std::move(c));
  }
  if (nodes >= kNoEdge || edges >= kNoEdge)
    return disk_error(IoErrorKind::InvalidInput, "the segments hold more slots than a graph can index");
  for (MappedDiskGraph& seg : segments) {
    slots.push_back(std::move(seg.node_slots));
    endpoints.push_back(std::move(seg.edge_endpoints));
  }
  MappedDiskGraph g = std::move(segments[0]);
  g.node_slots = MappedArray<NodeSlot>::chain(std::move(slots));
  g.edge_endpoints = MappedArray<EdgeEndpoints>::chain(std::move(endpoints));
  g.later_segments = std::move(later);
  return g;
}

Result<MappedDiskGraph> open_mapped_disk_graph(const GenerationHeader& header, const std::string& expand_dir) {
  const DiskGraphMeta& m = header.meta;
  const std::string& seg = header.segment_dir;
  if (!header.segment_dirs.empty()) {
    std::vector<MappedDiskGraph> segments;
    segments.reserve(header.segment_dirs.size());
    for (const std::string& dir : header.segment_dirs)
      segments.push_back(TESSEL_TRY(map_sized_segment(dir, expand_dir)));
    MappedDiskGraph g = TESSEL_TRY(read_segments_in_place(std::move(segments)));
    expect_one_pass(g.node_slots);
    expect_random_reads(g.edge_endpoints);
    g.next_edge_idx = m.next_edge_idx;
    g.csr_sorted_by_type = m.csr_sorted_by_type;
    g.has_tombstones = m.has_tombstones;
    return g;
  }
  MappedDiskGraph g;
  g.node_slots = TESSEL_TRY(map_array<NodeSlot>(seg, "node_slots", m.node_slots_len, expand_dir));
  g.out_offsets = TESSEL_TRY(map_array<std::uint64_t>(seg, "out_offsets", m.out_offsets_len, expand_dir));
  g.out_edges = TESSEL_TRY(map_array<CsrEntry>(seg, "out_edges", m.out_edges_len, expand_dir));
  g.in_offsets = TESSEL_TRY(map_array<std::uint64_t>(seg, "in_offsets", m.in_offsets_len, expand_dir));
  g.in_edges = TESSEL_TRY(map_array<CsrEntry>(seg, "in_edges", m.in_edges_len, expand_dir));
  g.edge_endpoints = TESSEL_TRY(map_array<EdgeEndpoints>(seg, "edge_endpoints", m.edge_endpoints_len, expand_dir));
  // Queries read these arrays a node's range or a record at a time, anywhere
  // in them: a fault reads the page it needs, not a window around it, so a
  // reader whose memory is a fraction of the arrays keeps the pages it uses.
  // The open reads the offsets and node slots through once first: those are
  // read ahead in large windows until the open is done with them
  // (`expect_random_reads_after_open`).
  expect_one_pass(g.node_slots);
  expect_one_pass(g.out_offsets);
  expect_one_pass(g.in_offsets);
  expect_random_reads(g.out_edges);
  expect_random_reads(g.in_edges);
  expect_random_reads(g.edge_endpoints);
  TESSEL_TRY(check_csr_offsets(g));
  TESSEL_TRY(map_index_arrays(seg, g));

  g.next_edge_idx = m.next_edge_idx;
  g.csr_sorted_by_type = m.csr_sorted_by_type;
  g.has_tombstones = m.has_tombstones;
  return g;
}

std::optional<NodeSlot> disk_node_slot(const MappedDiskGraph& g, std::uint32_t node) {
  if (node < g.node_slots.size()) return g.node_slots[node];
  const std::uint64_t k = std::uint64_t{node} - g.node_slots.size();
  if (k < g.appended_nodes.size()) return g.appended_nodes[k];
  return std::nullopt;
}

std::optional<EdgeEndpoints> disk_edge_endpoints(const MappedDiskGraph& g, std::uint32_t edge) {
  if (g.removed_edges.contains(edge)) return EdgeEndpoints{};
  if (edge < g.edge_endpoints.size()) return g.edge_endpoints[edge];
  const std::uint64_t k = std::uint64_t{edge} - g.edge_endpoints.size();
  if (k < g.appended_edges.size()) return g.appended_edges[k];
  return std::nullopt;
}

std::vector<std::uint32_t> disk_neighbors(const MappedDiskGraph& g, std::uint32_t node, EdgeDirection dir) {
  std::vector<std::uint32_t> out;
  append_peers(g, node, dir, out);
  return out;
}

std::vector<std::uint32_t> disk_neighbors_undirected(const MappedDiskGraph& g, std::uint32_t node) {
  std::vector<std::uint32_t> out;
  append_peers(g, node, EdgeDirection::Out, out);
  append_peers(g, node, EdgeDirection::In, out);
  return out;
}

std::vector<CsrEntry> disk_edge_entries(const MappedDiskGraph& g, std::uint32_t node, EdgeDirection dir,
                                        std::optional<std::uint64_t> conn_type) {
  const auto& entries = csr_entries(g, dir);
  Range r = csr_range(g, node, dir);
  const bool sorted_run = conn_type && g.csr_sorted_by_type;
  if (sorted_run) r = type_run(g, entries, r, *conn_type);
  std::vector<CsrEntry> out;
  for (std::uint64_t i = r.begin; i < r.end; ++i) {
    const CsrEntry e = entries[i];
    if (e.edge == kNoEdge) continue;
    if (conn_type && !sorted_run && entry_type(g, e) != *conn_type) continue;
    out.push_back(e);
  }
  for_each_later_csr_entry(g, node, dir, [&](const CsrEntry& e) {
    if (e.edge != kNoEdge && (!conn_type || entry_type(g, e) == *conn_type)) out.push_back(e);
    return true;
  });
  if (const auto* extra = overflow_of(g, node, dir))
    for (const CsrEntry& e : *extra) {
      if (e.edge == kNoEdge) continue;
      if (conn_type && entry_type(g, e) != *conn_type) continue;
      out.push_back(e);
    }
  return out;
}

Result<std::uint64_t> disk_degree(const MappedDiskGraph& g, std::uint32_t node, EdgeDirection dir,
                                  std::optional<std::uint64_t> conn_type, std::optional<std::uint64_t> peer_type,
                                  QueryDeadlineAt deadline, bool exclude_self_loops) {
  const auto& entries = csr_entries(g, dir);
  Range r = csr_range(g, node, dir);
  const bool sorted_run = conn_type && g.csr_sorted_by_type;
  if (sorted_run) r = type_run(g, entries, r, *conn_type);
  const auto* extra = overflow_of(g, node, dir);
  if (!exclude_self_loops && !peer_type && !g.has_tombstones && (!conn_type || g.csr_sorted_by_type)) {
    std::uint64_t count = r.end - r.begin;
    for_each_later_csr_entry(g, node, dir, [&](const CsrEntry& e) {
      if (!conn_type || entry_type(g, e) == *conn_type) ++count;
      return true;
    });
    if (extra != nullptr)
      for (const CsrEntry& e : *extra)
        if (!conn_type || entry_type(g, e) == *conn_type) ++count;
    return count;
  }
  auto counts = [&](const CsrEntry& e, bool check_type) {
    if (e.edge == kNoEdge) return false;
    if (g.has_tombstones && !entry_live(g, e)) return false;
    if (exclude_self_loops && e.peer == node) return false;
    if (conn_type && check_type && entry_type(g, e) != *conn_type) return false;
    if (peer_type) {
      auto slot = disk_node_slot(g, e.peer);
      if (!slot || (slot->flags & kLiveNode) == 0 || slot->node_type != *peer_type) return false;
    }
    return true;
  };
  std::uint64_t count = 0;
  for (std::uint64_t i = r.begin; i < r.end; ++i) {
    if ((i - r.begin) % kDeadlineStride == 0) TESSEL_TRY(check_deadline_at(deadline));
    if (counts(entries[i], !sorted_run)) ++count;
  }
  std::uint64_t seen = 0;
  std::optional<GraphError> late;
  for_each_later_csr_entry(g, node, dir, [&](const CsrEntry& e) {
    if (seen++ % kDeadlineStride == 0)
      if (auto checked = check_deadline_at(deadline); !checked.ok()) {
        late = std::move(checked).error();
        return false;
      }
    if (counts(e, true)) ++count;
    return true;
  });
  if (late) return std::move(*late);
  if (extra != nullptr)
    for (std::size_t i = 0; i < extra->size(); ++i) {
      if (i % kDeadlineStride == 0) TESSEL_TRY(check_deadline_at(deadline));
      if (counts((*extra)[i], true)) ++count;
    }
  return count;
}

std::optional<std::uint32_t> disk_find_edge(const MappedDiskGraph& g, std::uint32_t source, std::uint32_t target) {
  auto matches = [&](const CsrEntry& e) {
    return e.peer == target && e.edge != kNoEdge && (!g.has_tombstones || entry_live(g, e));
  };
  std::optional<std::uint32_t> found;
  for_each_csr_entry(g, source, EdgeDirection::Out, [&](const CsrEntry& e) {
    if (matches(e)) found = e.edge;
    return !found;
  });
  if (found) return found;
  if (const auto* extra = overflow_of(g, source, EdgeDirection::Out))
    for (const CsrEntry& e : *extra)
      if (matches(e)) return e.edge;
  return std::nullopt;
}

namespace {

// The position of the type in ascending keys; none when absent.
std::optional<std::uint64_t> find_type(const MappedArray<std::uint64_t>& types, std::uint64_t type) {
  std::uint64_t lo = 0, hi = types.size();
  while (lo < hi) {
    const std::uint64_t mid = lo + (hi - lo) / 2;
    if (types[mid] < type)
      lo = mid + 1;
    else
      hi = mid;
  }
  if (lo < types.size() && types[lo] == type) return lo;
  return std::nullopt;
}

}  // namespace

std::optional<std::vector<std::uint32_t>> nodes_with_conn_type(const MappedDiskGraph& g, std::uint64_t conn_type,
                                                               std::optional<std::uint64_t> limit) {
  bool indexed = !g.conn_type_index_types.empty();
  for (const SegmentCsr& s : g.later_segments) indexed = indexed || !s.conn_type_index_types.empty();
  if (!indexed && g.overflow_out.empty()) return std::nullopt;
  std::vector<std::uint32_t> out;
  // Each segment's sources, shifted to global nodes where they count from
  // the segment's first node.
  auto take = [&](const MappedArray<std::uint64_t>& types, const MappedArray<std::uint64_t>& offsets,
                  const MappedArray<std::uint32_t>& sources, std::uint32_t shift) {
    const auto at = find_type(types, conn_type);
    if (!at || *at + 1 >= offsets.size()) return;
    const std::uint64_t begin = offsets[*at], end = std::min(offsets[*at + 1], sources.size());
    for (std::uint64_t i = begin; i < end && (!limit || i - begin < *limit); ++i) out.push_back(sources[i] + shift);
  };
  take(g.conn_type_index_types, g.conn_type_index_offsets, g.conn_type_index_sources, 0);
  for (const SegmentCsr& s : g.later_segments)
    take(s.conn_type_index_types, s.conn_type_index_offsets, s.conn_type_index_sources,
         s.out_global ? 0 : static_cast<std::uint32_t>(s.node_base));
  for (const auto& [source, entries] : g.overflow_out)
    for (const CsrEntry& e : entries) {
      if (e.edge == kNoEdge || g.removed_edges.contains(e.edge)) continue;
      auto rec = disk_edge_endpoints(g, e.edge);
      if (rec && rec->conn_type == conn_type) {
        out.push_back(source);
        break;
      }
    }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::optional<absl::flat_hash_map<std::uint32_t, std::uint32_t>> peer_counts_from_histogram(const MappedDiskGraph& g,
                                                                                            std::uint64_t conn_type) {
  std::optional<absl::flat_hash_map<std::uint32_t, std::uint32_t>> out;
  // Each segment's counts of the type, added up (saturating).
  auto take = [&](const MappedArray<std::uint64_t>& types, const MappedArray<std::uint64_t>& offsets,
                  const MappedArray<std::uint32_t>& entries) {
    const auto at = find_type(types, conn_type);
    if (!at || *at + 1 >= offsets.size()) return;
    if (!out) out.emplace();
    const std::uint64_t begin = offsets[*at], end = std::min(offsets[*at + 1], entries.size() / 2);
    out->reserve(out->size() + (end - begin));
    for (std::uint64_t j = begin; j < end; ++j) {
      std::uint32_t& n = (*out)[entries[2 * j]];
      n = static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{n} + entries[2 * j + 1], 0xFFFFFFFFull));
    }
  };
  take(g.peer_count_types, g.peer_count_offsets, g.peer_count_entries);
  for (const SegmentCsr& s : g.later_segments) take(s.peer_count_types, s.peer_count_offsets, s.peer_count_entries);
  return out;
}

Result<absl::flat_hash_map<std::uint32_t, std::uint64_t>> count_edges_by_endpoint(const MappedDiskGraph& g,
                                                                                  std::uint64_t conn_type,
                                                                                  bool by_source,
                                                                                  QueryDeadlineAt deadline) {
  // Edges waiting for the build have no record yet: the scan stops at the
  // records there are.
  const std::uint64_t bound = std::min<std::uint64_t>(g.next_edge_idx, endpoint_count(g));
  absl::flat_hash_map<std::uint32_t, std::uint64_t> out;
  for (std::uint64_t i = 0; i < bound; ++i) {
    if (i % kDeadlineStride == 0) TESSEL_TRY(check_deadline_at(deadline));
    auto rec = disk_edge_endpoints(g, static_cast<std::uint32_t>(i));
    if (!rec || rec->removed() || rec->conn_type != conn_type) continue;
    ++out[by_source ? rec->source : rec->target];
  }
  return out;
}

absl::flat_hash_map<EdgeTypeTriple, std::uint64_t> count_edge_type_triples(const MappedDiskGraph& g) {
  const std::uint64_t bound = std::min<std::uint64_t>(g.next_edge_idx, endpoint_count(g));
  absl::flat_hash_map<EdgeTypeTriple, std::uint64_t> out;
  for (std::uint64_t i = 0; i < bound; ++i) {
    auto rec = disk_edge_endpoints(g, static_cast<std::uint32_t>(i));
    if (!rec || rec->source == 0xFFFFFFFFu) continue;
    auto from = disk_node_slot(g, rec->source), to = disk_node_slot(g, rec->target);
    if (!from || !to || (from->flags & kLiveNode) == 0 || (to->flags & kLiveNode) == 0) continue;
    ++out[EdgeTypeTriple{from->node_type, rec->conn_type, to->node_type}];
  }
  return out;
}

Result<ConnTypeSources> collect_conn_type_sources(std::span<const std::uint64_t> out_offsets,
                                                  std::span<const CsrEntry> out_edges,
                                                  std::span<const EdgeEndpoints> endpoints, std::uint32_t n) {
  TESSEL_CHECK(out_offsets.size() >= std::uint64_t{n} + 1 || n == 0, "fewer CSR offsets than nodes");
  ConnTypeSources out;
  for (std::uint32_t v = 0; v < n; ++v) {
    const std::uint64_t begin = out_offsets[v], end = out_offsets[v + 1];
    if (end <= begin) continue;
    TESSEL_CHECK(end <= out_edges.size(), "a CSR range past its entries");
    std::uint64_t previous = kNoConnType;
    for (std::uint64_t i = begin; i < end; ++i) {
      const CsrEntry& e = out_edges[i];
      if (e.edge == kNoEdge) continue;
      TESSEL_CHECK(e.edge < endpoints.size(), "a CSR entry names an edge past the endpoint records");
      const std::uint64_t type = endpoints[e.edge].conn_type;
      if (type == previous) continue;
      out[type].push_back(v);
      previous = type;
    }
  }
  return out;
}

void build_conn_type_index(ConnTypeSources sources, std::vector<std::uint64_t>& types,
                           std::vector<std::uint64_t>& offsets, std::vector<std::uint32_t>& nodes,
                           std::optional<std::chrono::steady_clock::time_point> progress_since) {
  types.clear();
  offsets.clear();
  nodes.clear();
  for (const auto& entry : sources) types.push_back(entry.first);
  std::sort(types.begin(), types.end());
  for (std::uint64_t type : types) {
    std::vector<std::uint32_t>& list = sources[type];
    std::sort(list.begin(), list.end());
    offsets.push_back(nodes.size());
    nodes.insert(nodes.end(), list.begin(), list.end());
  }
  offsets.push_back(nodes.size());
  if (progress_since) {
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - *progress_since).count();
    std::fprintf(stderr, "    Built conn-type inverted index: %zu types, %zu source entries (%.1fs)\n", types.size(),
                 nodes.size(), seconds);
  }
}

PeerCountArrays count_peer_histogram(std::span<const EdgeEndpoints> endpoints, std::uint64_t count) {
  count = std::min<std::uint64_t>(count, endpoints.size());
  absl::flat_hash_map<std::pair<std::uint64_t, std::uint32_t>, std::uint32_t> counted;
  for (std::uint64_t i = 0; i < count; ++i) {
    const EdgeEndpoints& e = endpoints[i];
    if (e.source == 0xFFFFFFFFu) continue;
    ++counted[{e.conn_type, e.target}];
  }
  std::vector<std::tuple<std::uint64_t, std::uint32_t, std::uint32_t>> pairs;
  pairs.reserve(counted.size());
  for (const auto& [key, n] : counted) pairs.emplace_back(key.first, key.second, n);
  std::sort(pairs.begin(), pairs.end());
  PeerCountArrays out;
  out.entries.reserve(2 * pairs.size());
  for (std::size_t j = 0; j < pairs.size(); ++j) {
    const auto& [type, node, n] = pairs[j];
    if (out.types.empty() || out.types.back() != type) {
      out.types.push_back(type);
      out.offsets.push_back(j);
    }
    out.entries.push_back(node);
    out.entries.push_back(n);
  }
  out.offsets.push_back(pairs.size());
  return out;
}

Result<PeerCountHistogram> build_peer_count_histogram(std::span<const EdgeEndpoints> endpoints, std::uint64_t count,
                                                      const std::string& dir, bool debug) {
  const auto started = std::chrono::steady_clock::now();
  if (count == 0) return PeerCountHistogram{};
  const PeerCountArrays counted = count_peer_histogram(endpoints, count);
  TESSEL_TRY(write_peer_count_arrays(counted, dir));
  PeerCountHistogram h;
  h.types = TESSEL_TRY(map_sized_array<std::uint64_t>(dir, "peer_count_types"));
  h.offsets = TESSEL_TRY(map_sized_array<std::uint64_t>(dir, "peer_count_offsets"));
  h.entries = TESSEL_TRY(map_sized_array<std::uint32_t>(dir, "peer_count_entries"));
  if (debug) {
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::fprintf(stderr, "    Built peer-count histogram: %zu types, %zu (peer, count) pairs (%.1fs)\n",
                 counted.types.size(), counted.entries.size() / 2, seconds);
  }
  return h;
}

Result<void> write_peer_count_arrays(const PeerCountArrays& h, const std::string& dir) {
  if (h.offsets.empty()) return ok();
  TESSEL_TRY(write_new_file(path_join(dir, "peer_count_types.bin"), h.types.data(), h.types.size() * 8));
  TESSEL_TRY(write_new_file(path_join(dir, "peer_count_offsets.bin"), h.offsets.data(), h.offsets.size() * 8));
  TESSEL_TRY(write_new_file(path_join(dir, "peer_count_entries.bin"), h.entries.data(), h.entries.size() * 4));
  return ok();
}

Result<std::optional<PeerCountArrays>> patch_peer_count_histogram(const MappedDiskGraph& g, std::uint64_t live_edges,
                                                                  std::vector<PeerCountChange> changes) {
  const std::uint64_t types = g.peer_count_types.size();
  if (g.peer_count_entries.empty() && live_edges > 0) return std::optional<PeerCountArrays>();
  if ((types > 0 && g.peer_count_offsets.size() != types + 1) || g.peer_count_offsets.size() > types + 1 ||
      (types > 0 && g.peer_count_offsets[types] * 2 != g.peer_count_entries.size()))
    return GraphError::internal("the peer-count histogram does not match its offsets", TESSEL_HERE);
  std::sort(changes.begin(), changes.end(), [](const PeerCountChange& p, const PeerCountChange& q) {
    return p.conn_type != q.conn_type ? p.conn_type < q.conn_type : p.target < q.target;
  });
  PeerCountArrays out;
  out.entries.reserve(g.peer_count_entries.size() + 2 * changes.size());
  std::size_t c = 0;
  std::uint64_t t = 0;
  std::uint64_t pairs = 0;
  auto emit = [&](std::uint64_t type, std::uint32_t node, std::int64_t count) -> Result<void> {
    if (count < 0 || count > 0xFFFFFFFFll)
      return GraphError::internal("a peer count leaves its range after the edits", TESSEL_HERE);
    if (count == 0) return ok();
    if (out.types.empty() || out.types.back() != type) {
      out.types.push_back(type);
      out.offsets.push_back(pairs);
    }
    out.entries.push_back(node);
    out.entries.push_back(static_cast<std::uint32_t>(count));
    ++pairs;
    return ok();
  };
  // Types in ascending order from both lists; in each, nodes merged.
  while (t < types || c < changes.size()) {
    const std::uint64_t type = t < types && (c >= changes.size() || g.peer_count_types[t] <= changes[c].conn_type)
                                   ? g.peer_count_types[t]
                                   : changes[c].conn_type;
    std::uint64_t i = 0, end = 0;
    if (t < types && g.peer_count_types[t] == type) {
      i = g.peer_count_offsets[t];
      end = g.peer_count_offsets[t + 1];
      ++t;
    }
    // The mapped pairs before the next changed node go over as they are.
    auto copy_until = [&](std::uint64_t stop) {
      if (stop <= i) return;
      if (out.types.empty() || out.types.back() != type) {
        out.types.push_back(type);
        out.offsets.push_back(pairs);
      }
      const std::span<const std::uint8_t> bytes = g.peer_count_entries.bytes();
      const std::size_t at = out.entries.size();
      out.entries.resize(at + 2 * (stop - i));
      std::memcpy(out.entries.data() + at, bytes.data() + 2 * i * sizeof(std::uint32_t),
                  2 * (stop - i) * sizeof(std::uint32_t));
      pairs += stop - i;
      i = stop;
    };
    // The first mapped pair of the type at or past a node (pairs ascend by node).
    auto first_at = [&](std::uint32_t node) {
      std::uint64_t lo = i, hi = end;
      while (lo < hi) {
        const std::uint64_t mid = lo + (hi - lo) / 2;
        if (g.peer_count_entries[2 * mid] < node)
          lo = mid + 1;
        else
          hi = mid;
      }
      return lo;
    };
    while (c < changes.size() && changes[c].conn_type == type) {
      const std::uint32_t node = changes[c].target;
      copy_until(first_at(node));
      std::int64_t count = 0;
      if (i < end && g.peer_count_entries[2 * i] == node) {
        count = g.peer_count_entries[2 * i + 1];
        ++i;
      }
      while (c < changes.size() && changes[c].conn_type == type && changes[c].target == node)
        count += changes[c++].delta;
      TESSEL_TRY(emit(type, node, count));
    }
    copy_until(end);
  }
  out.offsets.push_back(pairs);
  return std::optional<PeerCountArrays>(std::move(out));
}

std::optional<std::uint64_t> unsigned_decimal_env(const char* name) {
  const char* text = std::getenv(name);
  if (text == nullptr) return std::nullopt;
  std::string_view s(text);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::uint64_t peer_hist_build_after_ns(std::uint64_t edge_count) {
  if (auto v = unsigned_decimal_env("TESSEL_PEER_HIST_BUILD_AFTER_NS")) return *v;
  const std::uint64_t four = edge_count > std::numeric_limits<std::uint64_t>::max() / 4
                                 ? std::numeric_limits<std::uint64_t>::max()
                                 : edge_count * 4;
  return std::max<std::uint64_t>(four, 50'000);
}

}  // namespace tessel::disk
