// The relationships a bulk load appends to a disk storage in one run: plain
// 16-byte endpoint records in a file-backed array ("_pending_edges.bin" in
// the load's build directory) instead of one overlay entry each. They carry
// no properties, take consecutive edge slots from `first` on and consecutive
// creation sequences from `first_sequence` on, so record i is relationship
// first + i, created after every relationship before it.
//
// Readers find a node's pending relationships through a per-direction index
// built on first use. The block is appended to only while one storage holds
// it; once shared it is only read.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include <absl/container/node_hash_map.h>

#include "graph/storage/disk/element_files.h"
#include "graph/storage/mapped/mmap_vec.h"
#include "graph/storage/memory/heap_graph.h"
#include "platform/mutex.h"

namespace tessel::storage {

inline constexpr std::string_view kPendingEdgesFile = "_pending_edges.bin";

struct DiskPendingEdges {
  // A node's pending relationships in one direction: positions in `records`
  // ascending (creation order), node by node.
  struct NodeLists {
    std::vector<std::uint64_t> offsets;  // one per node plus one
    std::vector<std::uint32_t> positions;
  };

  MmapOrVec<disk::EdgeEndpoints> records;
  EdgeIndex first = 0;
  std::uint64_t first_sequence = 0;
  // The record every pending relationship of a connection type shares.
  absl::node_hash_map<std::uint64_t, EdgeRecord> plain;

  mutable Mutex mu;
  mutable std::array<std::unique_ptr<const NodeLists>, 2> lists ABSL_GUARDED_BY(mu);

  std::uint64_t len() const { return records.len(); }
  bool holds(EdgeIndex e) const { return e >= first && e - first < records.len(); }
  std::uint64_t sequence_of(EdgeIndex e) const { return first_sequence + (e - first); }
  // The lists of one direction (0 outgoing, 1 incoming), built once for the
  // records there are.
  const NodeLists& node_lists(int direction) const;
};

}  // namespace tessel::storage
