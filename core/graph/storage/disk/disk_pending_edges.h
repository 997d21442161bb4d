// The relationships a bulk load appends to a disk storage in one run: plain
// 16-byte endpoint records in a file-backed array ("_pending_edges.bin" in
// the load's build directory) instead of one overlay entry each. They carry
// no properties, take consecutive edge slots from `first` on and consecutive
// creation sequences from `first_sequence` on, so record i is relationship
// first + i, created after every relationship before it.
//
// Readers find a node's pending relationships through a per-direction index
// kept as the block grows: a base covering the records up to some count (an
// offsets array per node beside the positions, both in unlinked files beside
// the block's when the block has one, so that neither is held as anonymous
// memory however many nodes the graph has) and, for the records
// appended since, a few sorted runs of (node, position) pairs, merged as
// they come so that there are never more than about 2 log2 of them; the base
// is built again once the runs hold an eighth of it. So a load that reads
// between its writes (a later part of a load meeting the relationships of
// the earlier ones) pays once for each record it adds, not once per read.
//
// The block is appended to only while one storage holds it; once shared it
// is only read. A reader keeps the index it was handed (it is never changed,
// only replaced), so a reader extending it meanwhile leaves it whole.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include <absl/container/node_hash_map.h>

#include "datatypes/result.h"
#include "graph/storage/disk/element_files.h"
#include "graph/storage/mapped/mmap_vec.h"
#include "graph/storage/memory/heap_graph.h"
#include "platform/mutex.h"

namespace tessel::storage {

inline constexpr std::string_view kPendingEdgesFile = "_pending_edges.bin";

struct DiskPendingEdges {
  // A node's pending relationships in one direction over the first `covers`
  // records: positions in `records` ascending (creation order).
  struct NodeLists {
    struct Base {
      MmapOrVec<std::uint64_t> offsets;  // one per node plus one
      MmapOrVec<std::uint32_t> positions;
    };
    using Run = std::vector<std::pair<std::uint32_t, std::uint32_t>>;  // (node, position) ascending
    std::shared_ptr<const Base> base;
    std::uint64_t base_covers = 0;
    std::vector<std::shared_ptr<const Run>> runs;  // oldest first, each after the one before
    std::uint64_t covers = 0;

    // Calls f(position) for each of the node's positions, ascending.
    template <class F>
    void for_each(std::uint32_t node, F&& f) const {
      if (base && std::uint64_t{node} + 1 < base->offsets.len())
        for (std::uint64_t i = base->offsets.at(node); i < base->offsets.at(std::uint64_t{node} + 1); ++i)
          f(base->positions.at(i));
      for (const auto& run : runs) {
        auto it = std::lower_bound(run->begin(), run->end(), std::pair<std::uint32_t, std::uint32_t>{node, 0});
        for (; it != run->end() && it->first == node; ++it) f(it->second);
      }
    }
  };

  MmapOrVec<disk::EdgeEndpoints> records;
  EdgeIndex first = 0;
  std::uint64_t first_sequence = 0;
  // The record every pending relationship of a connection type shares.
  absl::node_hash_map<std::uint64_t, EdgeRecord> plain;

  mutable Mutex mu;
  mutable std::array<std::shared_ptr<const NodeLists>, 2> lists ABSL_GUARDED_BY(mu);

  std::uint64_t len() const { return records.len(); }
  bool holds(EdgeIndex e) const { return e >= first && e - first < records.len(); }
  std::uint64_t sequence_of(EdgeIndex e) const { return first_sequence + (e - first); }
  // The index of one direction (0 outgoing, 1 incoming) over every record
  // there is, extended from the one made before. Fails only when no memory
  // or file can hold it.
  Result<std::shared_ptr<const NodeLists>> node_lists(int direction) const;
};

}  // namespace tessel::storage
