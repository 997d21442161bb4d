// The reads of a generation's adjacency over its maps and the edits since
// they were built: node slots and endpoint records, neighbours, entries and
// degrees, edge lookup, the connection-type index, the peer counts of the
// histogram, and counts per endpoint and per type triple.
#include "graph/storage/disk/disk_adjacency.h"

#include <algorithm>
#include <optional>

#include "graph/parallel/parallel_failure.h"

namespace tessel::disk {
namespace {

// The counting loops of disk_degree and count_edges_by_endpoint read the clock once per 1,048,576
// steps, at steps 0, 1048576 and so on. Step 0 counts, so a deadline already past fails before the
// first entry is examined, while a loop over nothing never looks at the clock.
constexpr std::uint64_t kDeadlineStride = std::uint64_t{1} << 20;

// Without a deadline the clock is not read at all. Reaching the deadline exactly is still in time,
// as the comparison is strict.
Result<void> check_deadline_at(const QueryDeadlineAt& deadline) {
  if (deadline && std::chrono::steady_clock::now() > *deadline)
    return GraphError::timed_out(std::string(kQueryTimedOutShortMessage));
  return ok();
}

// Edge indexes run through the mapped records first and on into the appended ones, so this sum is
// one past the last index that has a record.
std::uint64_t endpoint_count(const MappedDiskGraph& g) { return g.edge_endpoints.size() + g.appended_edges.size(); }

struct Range {
  std::uint64_t begin = 0, end = 0;
};

// The offsets are checked to ascend as their blocks are first read: a range
// read from a faulty block fails its statement, and is kept inside the
// entries until then.
Range csr_range(const MappedDiskGraph& g, std::uint32_t node, EdgeDirection dir) {
  const auto& offsets = dir == EdgeDirection::Out ? g.out_offsets : g.in_offsets;
  // Node n needs offsets n and n + 1. A node the offsets do not reach, such as one appended after
  // the build, gets the empty range. The sum is taken in 64 bits because 0xFFFFFFFF + 1 in 32 bits
  // would wrap to 0 and pass the test.
  if (std::uint64_t{node} + 1 >= offsets.size()) return {};
  const std::uint64_t entries = (dir == EdgeDirection::Out ? g.out_edges : g.in_edges).size();
  // The end is clamped first and the begin against it, so begin <= end <= entries whatever the
  // offsets say, and callers can subtract the two without wrapping. With 10 entries, offsets 8 and
  // 14 give [8, 10), and descending offsets 12 and 9 give the empty [9, 9).
  const std::uint64_t end = std::min(offsets[node + 1], entries);
  return {std::min(offsets[node], end), end};
}

const MappedArray<CsrEntry>& csr_entries(const MappedDiskGraph& g, EdgeDirection dir) {
  return dir == EdgeDirection::Out ? g.out_edges : g.in_edges;
}

// Null stands for a node without a list, which callers treat as no entries. The pointer leads into
// the graph's own map, so it must not be kept across a change to that map.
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
  // The first search finds the lowest position whose type is not below the wanted one, the second
  // the lowest whose type is above it. For types 10, 10, 20, 20, 30 at positions 0 to 4, type 20
  // gives [2, 4), and the absent type 25 gives the empty [4, 4).
  std::uint64_t lo = r.begin, hi = r.end;
  while (lo < hi) {
    const std::uint64_t mid = lo + (hi - lo) / 2;
    if (entry_type(g, entries[mid]) < type)
      lo = mid + 1;
    else
      hi = mid;
  }
  std::uint64_t first = lo;
  // The first search has brought hi down to lo, so hi must be reset or the second loop would not
  // run and each run would come out empty. lo stays, as the run cannot end before it starts.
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

// Appends without clearing, which lets disk_neighbors_undirected gather both directions in one
// vector. Entries are dropped by their kNoEdge mark alone, with no record read, and parallel edges
// give their peer once each.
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

std::optional<NodeSlot> disk_node_slot(const MappedDiskGraph& g, std::uint32_t node) {
  if (node < g.node_slots.size()) return g.node_slots[node];
  // The test above guarantees node is at least the mapped count, so the subtraction cannot wrap.
  // With 100 mapped slots, node 103 is appended_nodes[3].
  const std::uint64_t k = std::uint64_t{node} - g.node_slots.size();
  if (k < g.appended_nodes.size()) return g.appended_nodes[k];
  return std::nullopt;
}

std::optional<EdgeEndpoints> disk_edge_endpoints(const MappedDiskGraph& g, std::uint32_t edge) {
  // Asked first, because the stored record of a removed edge still holds its old ends and type.
  // The caller gets a vacant record, for which removed() is true, whereas nullopt means the index
  // has no record.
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

// Outgoing peers come first, then incoming ones, without merging duplicates: a self-loop present
// in both directions lists its node twice.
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
  // Narrowing by binary search applies to this range alone. Entries of later segments and of the
  // overflow list are compared with the type one by one, even when this flag is set.
  const bool sorted_run = conn_type && g.csr_sorted_by_type;
  if (sorted_run) r = type_run(g, entries, r, *conn_type);
  std::vector<CsrEntry> out;
  for (std::uint64_t i = r.begin; i < r.end; ++i) {
    const CsrEntry e = entries[i];
    if (e.edge == kNoEdge) continue;
    // In a narrowed run each entry already has the type, so the record lookup is skipped;
    // otherwise it is paid for every entry of the node's range.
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
  // With none of these conditions in the way, the range's width is its count and its entries need
  // not be read: [4, 9) counts 5. Each condition names something that takes a look at single
  // entries: the peer, the peer's slot, the edge's liveness, or its type in an unsorted range. The
  // width would include kNoEdge entries too, so this path relies on has_tombstones being set when
  // there are such entries. It does not check the deadline.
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
  // The slower path's test, shared by the range, the later segments and the overflow list.
  // check_type is false just for a range already narrowed to the type, which spares a record
  // lookup per entry.
  auto counts = [&](const CsrEntry& e, bool check_type) {
    if (e.edge == kNoEdge) return false;
    if (g.has_tombstones && !entry_live(g, e)) return false;
    if (exclude_self_loops && e.peer == node) return false;
    if (conn_type && check_type && entry_type(g, e) != *conn_type) return false;
    if (peer_type) {
      auto slot = disk_node_slot(g, e.peer);
      // A peer without a slot, or with one not marked live, does not count even if its type
      // matches.
      if (!slot || (slot->flags & kLiveNode) == 0 || slot->node_type != *peer_type) return false;
    }
    return true;
  };
  std::uint64_t count = 0;
  for (std::uint64_t i = r.begin; i < r.end; ++i) {
    // Counted from r.begin rather than from 0, so the first check falls on the first entry
    // wherever the range lies in the array.
    if ((i - r.begin) % kDeadlineStride == 0) TESSEL_TRY(check_deadline_at(deadline));
    if (counts(entries[i], !sorted_run)) ++count;
  }
  std::uint64_t seen = 0;
  // The callback can only answer whether to go on, so a timeout is parked here, the walk is
  // stopped by returning false, and the error is returned afterwards.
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
  // Must come before the overflow loop and the final return, or a walk cut short would pass its
  // partial count off as the degree.
  if (late) return std::move(*late);
  if (extra != nullptr)
    for (std::size_t i = 0; i < extra->size(); ++i) {
      if (i % kDeadlineStride == 0) TESSEL_TRY(check_deadline_at(deadline));
      if (counts((*extra)[i], true)) ++count;
    }
  return count;
}

std::optional<std::uint32_t> disk_find_edge(const MappedDiskGraph& g, std::uint32_t source, std::uint32_t target) {
  // The edge's record is consulted only when the graph has tombstones; otherwise matching the peer
  // and having an edge is enough.
  auto matches = [&](const CsrEntry& e) {
    return e.peer == target && e.edge != kNoEdge && (!g.has_tombstones || entry_live(g, e));
  };
  std::optional<std::uint32_t> found;
  for_each_csr_entry(g, source, EdgeDirection::Out, [&](const CsrEntry& e) {
    if (matches(e)) found = e.edge;
    // Returning false ends the walk at the first match, so among parallel edges the first one met
    // wins, and the overflow list is searched only if the walk found none.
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
  // The search ends at the first key not below the type, which may be a larger key or the end,
  // hence both tests. In keys 10, 20, 40, type 30 stops at position 2, finds 40 and gives none.
  if (lo < types.size() && types[lo] == type) return lo;
  return std::nullopt;
}

}  // namespace

std::optional<std::vector<std::uint32_t>> nodes_with_conn_type(const MappedDiskGraph& g, std::uint64_t conn_type,
                                                               std::optional<std::uint64_t> limit) {
  bool indexed = !g.conn_type_index_types.empty();
  for (const SegmentCsr& s : g.later_segments) indexed = indexed || !s.conn_type_index_types.empty();
  // Nullopt says there is nothing here to answer from; an empty vector says that no source of the
  // type was found.
  if (!indexed && g.overflow_out.empty()) return std::nullopt;
  std::vector<std::uint32_t> out;
  // Each segment's sources, shifted to global nodes where they count from
  // the segment's first node.
  auto take = [&](const MappedArray<std::uint64_t>& types, const MappedArray<std::uint64_t>& offsets,
                  const MappedArray<std::uint32_t>& sources, std::uint32_t shift) {
    const auto at = find_type(types, conn_type);
    if (!at || *at + 1 >= offsets.size()) return;
    const std::uint64_t begin = offsets[*at], end = std::min(offsets[*at + 1], sources.size());
    // The limit applies to each segment separately and not to the overflow sources, so the result
    // can exceed it: limit 10 over three segments can give 30 nodes. A caller needing a strict cap
    // has to cut the result itself.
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
        // One matching edge is enough to list the source, so the rest of its entries are skipped.
        break;
      }
    }
  // A node can be a source in several segments and in the overflow lists. Sorting brings its
  // copies together, which std::unique needs since it drops only adjacent duplicates.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::optional<absl::flat_hash_map<std::uint32_t, std::uint32_t>> peer_counts_from_histogram(const MappedDiskGraph& g,
                                                                                            std::uint64_t conn_type) {
  // Stays empty until some segment lists the type, so a missing histogram and a type absent from
  // it look alike to the caller. The counts are those of the segments' arrays: overflow lists and
  // removed_edges are not consulted.
  std::optional<absl::flat_hash_map<std::uint32_t, std::uint32_t>> out;
  // Each segment's counts of the type, added up (saturating).
  auto take = [&](const MappedArray<std::uint64_t>& types, const MappedArray<std::uint64_t>& offsets,
                  const MappedArray<std::uint32_t>& entries) {
    const auto at = find_type(types, conn_type);
    if (!at || *at + 1 >= offsets.size()) return;
    if (!out) out.emplace();
    // Offsets count pairs of peer and count, while entries holds single words, hence the halving:
    // 6 words are 3 pairs, and pair 2 is words 4 and 5.
    const std::uint64_t begin = offsets[*at], end = std::min(offsets[*at + 1], entries.size() / 2);
    out->reserve(out->size() + (end - begin));
    for (std::uint64_t j = begin; j < end; ++j) {
      std::uint32_t& n = (*out)[entries[2 * j]];
      // Added in 64 bits before capping. 4294967280 + 32 would wrap to 16 in 32 bits, but here it
      // stays at 4294967295.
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
    // A node gets a key with its first matching edge, so one missing from the map has a count of
    // zero.
    ++out[by_source ? rec->source : rec->target];
  }
  return out;
}

// Counts from the endpoint records rather than the adjacency arrays, so each edge is visited once,
// whichever segment or overflow list holds its entries. It takes no deadline and runs to the end.
absl::flat_hash_map<EdgeTypeTriple, std::uint64_t> count_edge_type_triples(const MappedDiskGraph& g) {
  const std::uint64_t bound = std::min<std::uint64_t>(g.next_edge_idx, endpoint_count(g));
  absl::flat_hash_map<EdgeTypeTriple, std::uint64_t> out;
  for (std::uint64_t i = 0; i < bound; ++i) {
    auto rec = disk_edge_endpoints(g, static_cast<std::uint32_t>(i));
    if (!rec || rec->source == 0xFFFFFFFFu) continue;
    auto from = disk_node_slot(g, rec->source), to = disk_node_slot(g, rec->target);
    // Both ends must have a live slot, since the triple is made from their types. Edges that fail
    // this are left out, so the counts may add up to less than the number of edges.
    if (!from || !to || (from->flags & kLiveNode) == 0 || (to->flags & kLiveNode) == 0) continue;
    ++out[EdgeTypeTriple{from->node_type, rec->conn_type, to->node_type}];
  }
  return out;
}

}  // namespace tessel::disk
