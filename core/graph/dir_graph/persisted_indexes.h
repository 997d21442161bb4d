// Whether a graph keeps persisted property indexes beside the generations of
// a disk-mode directory, and the calls a front end makes on them without
// holding their state.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>

#include "datatypes/result.h"
#include "graph/dir_graph/dir_graph.h"
#include "graph/dir_graph/disk_property_indexes.h"

namespace tessel::disk {

// Whether the graph keeps persisted property indexes (a disk-mode graph).
inline bool keeps_persisted_indexes(const DirGraph& g) { return g.disk_indexes != nullptr; }

// From here on the graph keeps its persisted property indexes in `state`.
inline void keep_persisted_indexes(DirGraph& g, std::shared_ptr<DiskIndexState> state) {
  g.disk_indexes = std::move(state);
}

// Builds the global bundle of the property when the graph keeps persisted
// indexes and answers the entries written; in the other storage modes it
// builds nothing and answers 0.
inline Result<std::uint64_t> build_global_property_index(const DirGraph& g, std::string_view property) {
  if (g.disk_indexes == nullptr) return std::uint64_t{0};
  return build_global_property_index(*g.disk_indexes, g, property);
}

}  // namespace tessel::disk
