// Building the connection-type index and the peer-count histogram, and
// patching the histogram after edits.
//
// The peer-count histogram, three headerless files beside the CSR arrays
// (written new, records packed, integers little-endian):
//
//   peer_count_types.bin    u64 a connection type key, ascending, unique
//   peer_count_offsets.bin  u64 per type plus one: type t's pairs are
//                           [offsets[t], offsets[t + 1]) of the entries
//   peer_count_entries.bin  8 bytes a pair: u32 target node slot, u32 the
//                           live relationships of the type ending there;
//                           a type's pairs ascend by node, none counts 0
//
// Tombstoned endpoint records are not counted; a graph without endpoint
// records writes no file. The connection-type index built here is kept in
// the "conn_type_index_*" files (element_files.h).
#include "graph/storage/disk/disk_adjacency.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "graph/storage/disk/disk_adjacency_files.h"
#include "platform/file_system.h"

namespace tessel::disk {
namespace {

using adjacency_files::map_sized_array;
using platform::path_join;

}  // namespace

// One pass over the nodes in ascending order, so every list comes out ascending. Runs are told
// apart only by comparing neighbouring entries: a range of types A, A, B, A lists the node twice
// under A and once under B.
Result<ConnTypeSources> collect_conn_type_sources(std::span<const std::uint64_t> out_offsets,
                                                  std::span<const CsrEntry> out_edges,
                                                  std::span<const EdgeEndpoints> endpoints, std::uint32_t n) {
  // The loop reads out_offsets[v + 1], so n nodes need n + 1 offsets; with n == 0 nothing is read
  // and an empty span passes.
  TESSEL_CHECK(out_offsets.size() >= std::uint64_t{n} + 1 || n == 0, "fewer CSR offsets than nodes");
  ConnTypeSources out;
  for (std::uint32_t v = 0; v < n; ++v) {
    const std::uint64_t begin = out_offsets[v], end = out_offsets[v + 1];
    if (end <= begin) continue;
    TESSEL_CHECK(end <= out_edges.size(), "a CSR range past its entries");
    // Reset for each node, so that a run ending one range cannot swallow the first run of the
    // next. An entry whose type equals kNoConnType opens no run at the start of a range.
    std::uint64_t previous = kNoConnType;
    for (std::uint64_t i = begin; i < end; ++i) {
      const CsrEntry& e = out_edges[i];
      // Skipped without touching `previous`, so a run of one type goes on across entries that have
      // no edge.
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
  // The hash map iterates in no fixed order; sorting the keys makes the arrays the same for the
  // same sources.
  for (const auto& entry : sources) types.push_back(entry.first);
  std::sort(types.begin(), types.end());
  for (std::uint64_t type : types) {
    // Every key came from the map itself, so this lookup inserts nothing.
    std::vector<std::uint32_t>& list = sources[type];
    std::sort(list.begin(), list.end());
    // The offset is taken before the list is appended: lists 3 -> {1, 4} and 7 -> {2} give offsets
    // [0, 2, 3], the last one from the push after the loop.
    offsets.push_back(nodes.size());
    nodes.insert(nodes.end(), list.begin(), list.end());
  }
  // Closes the last type's range; with no types it leaves offsets as [0].
  offsets.push_back(nodes.size());
  if (progress_since) {
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - *progress_since).count();
    std::fprintf(stderr, "    Built conn-type inverted index: %zu types, %zu source entries (%.1fs)\n", types.size(),
                 nodes.size(), seconds);
  }
}

PeerCountArrays count_peer_histogram(std::span<const EdgeEndpoints> endpoints, std::uint64_t count) {
  // A count larger than the span is cut to it, so the loop stays inside the records.
  count = std::min<std::uint64_t>(count, endpoints.size());
  absl::flat_hash_map<std::pair<std::uint64_t, std::uint32_t>, std::uint32_t> counted;
  for (std::uint64_t i = 0; i < count; ++i) {
    const EdgeEndpoints& e = endpoints[i];
    // A source of 0xFFFFFFFF marks a tombstone.
    if (e.source == 0xFFFFFFFFu) continue;
    ++counted[{e.conn_type, e.target}];
  }
  std::vector<std::tuple<std::uint64_t, std::uint32_t, std::uint32_t>> pairs;
  pairs.reserve(counted.size());
  for (const auto& [key, n] : counted) pairs.emplace_back(key.first, key.second, n);
  // Tuples order by type, then node, which is the order the file format asks for; each (type,
  // node) key occurs once, so the count never decides.
  std::sort(pairs.begin(), pairs.end());
  PeerCountArrays out;
  out.entries.reserve(2 * pairs.size());
  for (std::size_t j = 0; j < pairs.size(); ++j) {
    const auto& [type, node, n] = pairs[j];
    if (out.types.empty() || out.types.back() != type) {
      out.types.push_back(type);
      // Offsets count pairs, not 32-bit words. Sorted pairs (5, 1, 2), (5, 9, 1), (8, 1, 4) give
      // types [5, 8], offsets [0, 2, 3] and entries [1, 2, 9, 1, 1, 4].
      out.offsets.push_back(j);
    }
    out.entries.push_back(node);
    out.entries.push_back(n);
  }
  out.offsets.push_back(pairs.size());
  return out;
}

// REQUIRES: no offset exceeds entries.size(), and every edge number other than kNoEdge is below
// endpoints.size(); neither is checked here. Entries must also run by type within a node, or the
// node would appear twice under one type.
PeerCountArrays peer_counts_of_incoming(std::span<const std::uint64_t> offsets, std::span<const CsrEntry> entries,
                                        std::span<const EdgeEndpoints> endpoints, std::uint32_t base) {
  // Nodes come in order and each node's entries run by type: every run is
  // one (type, node) pair, and each type's pairs come out by node.
  std::map<std::uint64_t, std::vector<std::uint32_t>> by_type;  // node, count, node, count, ...
  // The list last written to, kept to spare a map lookup while the type stays the same. Inserting
  // into a std::map does not move its other elements, so the pointer stays valid as types are
  // added.
  std::vector<std::uint32_t>* list = nullptr;
  std::uint64_t list_type = 0;
  auto put = [&](std::uint64_t type, std::uint32_t node, std::uint32_t count) {
    if (list == nullptr || type != list_type) {
      list = &by_type[type];
      list_type = type;
    }
    list->push_back(node);
    list->push_back(count);
  };
  for (std::size_t v = 0; v + 1 < offsets.size(); ++v) {
    std::uint64_t run_type = 0;
    // Zero means no run is open yet, which keeps the initial run_type of 0 from being taken for a
    // real type 0.
    std::uint32_t run = 0;
    for (std::uint64_t j = offsets[v]; j < offsets[v + 1]; ++j) {
      if (entries[j].edge == kNoEdge) continue;
      const EdgeEndpoints& e = endpoints[entries[j].edge];
      if (e.source == 0xFFFFFFFFu) continue;  // a tombstone, as the histogram skips it
      if (run != 0 && e.conn_type == run_type) {
        ++run;
        continue;
      }
      if (run != 0) put(run_type, base + static_cast<std::uint32_t>(v), run);
      run_type = e.conn_type;
      run = 1;
    }
    // The loop writes a run only when another type follows, so the node's last run is written
    // here.
    if (run != 0) put(run_type, base + static_cast<std::uint32_t>(v), run);
  }
  PeerCountArrays out;
  std::uint64_t pairs = 0;
  for (const auto& [type, nodes] : by_type) {
    out.types.push_back(type);
    out.offsets.push_back(pairs);
    // Two words make one pair, and offsets are in pairs.
    pairs += nodes.size() / 2;
    out.entries.insert(out.entries.end(), nodes.begin(), nodes.end());
  }
  out.offsets.push_back(pairs);
  return out;
}

Result<PeerCountHistogram> build_peer_count_histogram(std::span<const EdgeEndpoints> endpoints, std::uint64_t count,
                                                      const std::string& dir, bool debug) {
  const auto started = std::chrono::steady_clock::now();
  // Returns before `dir` is touched, with all three arrays empty.
  if (count == 0) return PeerCountHistogram{};
  const PeerCountArrays counted = count_peer_histogram(endpoints, count);
  // The files must be complete before they are mapped below; the returned arrays read from them,
  // not from `counted`, which ends with this call.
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
  // Empty offsets mean there is no histogram. One that merely has no pairs still has offsets [0],
  // and its files are written.
  if (h.offsets.empty()) return ok();
  TESSEL_TRY(write_new_file(path_join(dir, "peer_count_types.bin"), h.types.data(), h.types.size() * 8));
  TESSEL_TRY(write_new_file(path_join(dir, "peer_count_offsets.bin"), h.offsets.data(), h.offsets.size() * 8));
  TESSEL_TRY(write_new_file(path_join(dir, "peer_count_entries.bin"), h.entries.data(), h.entries.size() * 4));
  return ok();
}

// A merge of two ascending sequences: `t` walks the saved types and `c` the sorted changes, while
// `pairs` counts what has been written and supplies the new offsets.
Result<std::optional<PeerCountArrays>> patch_peer_count_histogram(const MappedDiskGraph& g, std::uint64_t live_edges,
                                                                  std::vector<PeerCountChange> changes) {
  const std::uint64_t types = g.peer_count_types.size();
  if (g.peer_count_entries.empty() && live_edges > 0) return std::optional<PeerCountArrays>();
  // Without types, the offsets may be absent or hold one element. With types, there is one more
  // offset than types, and the last, in pairs, must be half the number of entry words.
  if ((types > 0 && g.peer_count_offsets.size() != types + 1) || g.peer_count_offsets.size() > types + 1 ||
      (types > 0 && g.peer_count_offsets[types] * 2 != g.peer_count_entries.size()))
    return GraphError::internal("the peer-count histogram does not match its offsets", TESSEL_HERE);
  // Changes to the same type and node only need to be adjacent; their deltas are summed, so their
  // order among themselves does not matter.
  std::sort(changes.begin(), changes.end(), [](const PeerCountChange& p, const PeerCountChange& q) {
    return p.conn_type != q.conn_type ? p.conn_type < q.conn_type : p.target < q.target;
  });
  PeerCountArrays out;
  // An upper bound: each change adds at most one new pair of two words.
  out.entries.reserve(g.peer_count_entries.size() + 2 * changes.size());
  std::size_t c = 0;
  std::uint64_t t = 0;
  std::uint64_t pairs = 0;
  auto emit = [&](std::uint64_t type, std::uint32_t node, std::int64_t count) -> Result<void> {
    if (count < 0 || count > 0xFFFFFFFFll)
      return GraphError::internal("a peer count leaves its range after the edits", TESSEL_HERE);
    // Returns before the type is opened, so a type whose pairs all drop to 0 is not listed at all.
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
    // The smaller of the two next types, a tie serving both. Saved types 3 and 7 with a change for
    // 5 are handled as 3, 5, 7. The bounds tests come first because either list may already be
    // used up.
    const std::uint64_t type = t < types && (c >= changes.size() || g.peer_count_types[t] <= changes[c].conn_type)
                                   ? g.peer_count_types[t]
                                   : changes[c].conn_type;
    // A type found only in the changes keeps the empty range [0, 0), so nothing is searched or
    // copied for it.
    std::uint64_t i = 0, end = 0;
    if (t < types && g.peer_count_types[t] == type) {
      i = g.peer_count_offsets[t];
      end = g.peer_count_offsets[t + 1];
      ++t;
    }
    // The mapped pairs before the next changed node go over as they are.
    auto copy_until = [&](std::uint64_t stop) {
      // Also keeps a type from being opened when there is nothing to copy.
      if (stop <= i) return;
      if (out.types.empty() || out.types.back() != type) {
        out.types.push_back(type);
        out.offsets.push_back(pairs);
      }
      // Needs the entries in one run of memory: bytes() aborts on a chained array.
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
      // Starts at `i`, not at the type's first pair, since the changed nodes ascend and earlier
      // pairs are already dealt with.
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
    // Saved pairs (2, 5), (4, 1), (9, 3) with changes 4: -1 and 6: +2 go as follows: (2, 5) is
    // copied, node 4 reaches 0 and is dropped, node 6 starts from 0 and is written as (6, 2), and
    // (9, 3) follows in the final copy.
    while (c < changes.size() && changes[c].conn_type == type) {
      const std::uint32_t node = changes[c].target;
      copy_until(first_at(node));
      std::int64_t count = 0;
      if (i < end && g.peer_count_entries[2 * i] == node) {
        count = g.peer_count_entries[2 * i + 1];
        // Steps past the old pair so that the next copy does not carry it over beside its new
        // count.
        ++i;
      }
      // All deltas of the pair are added before the range check in `emit`, so a sum that dips
      // below 0 on the way is accepted if it ends in range.
      while (c < changes.size() && changes[c].conn_type == type && changes[c].target == node)
        count += changes[c++].delta;
      TESSEL_TRY(emit(type, node, count));
    }
    // The pairs after the last changed node; for a type without changes, its whole range.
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
  // Covers both an empty value and a lone "+".
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying whether v * 10 + d would still fit. With v = 1844674407370955161, a
    // digit of 5 gives the largest 64-bit value and passes, while 6 is refused.
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::uint64_t peer_hist_build_after_ns(std::uint64_t edge_count) {
  // A value from the environment is used as it stands, even 0; the minimum below does not apply to
  // it.
  if (auto v = unsigned_decimal_env("TESSEL_PEER_HIST_BUILD_AFTER_NS")) return *v;
  const std::uint64_t four = edge_count > std::numeric_limits<std::uint64_t>::max() / 4
                                 ? std::numeric_limits<std::uint64_t>::max()
                                 : edge_count * 4;
  // The floor decides below 12,500 edges, where four times the count is less than 50,000.
  return std::max<std::uint64_t>(four, 50'000);
}

}  // namespace tessel::disk
