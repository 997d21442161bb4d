// A scan of every live relationship of a backend, for readers that visit the
// whole edge set once (overviews, exports, statistics).
#pragma once

#include "graph/storage/backend/backend_iter.h"
#include "graph/storage/backend/graph_backend.h"

namespace tessel::storage {

// Calls f(edge, source, target, record) for every live relationship,
// ascending by index. A graph read from a disk generation's maps is read
// through the storage (the maps plus its edits) instead of a whole heap
// graph built for the scan; the other forms walk their heap graph.
template <class F>
void for_each_backend_edge(const GraphBackend& backend, F&& f) {
  if (backend.innermost().disk() == nullptr) {
    backend.heap().graph.for_each_edge(f);
    return;
  }
  EdgeIndexIter it = iter_edge_indices(backend);
  while (auto e = it.next()) {
    const EdgeRecord* record = backend_edge_record(backend, *e);
    const auto ends = edge_endpoints_by_index(backend, *e);
    if (record != nullptr && ends) f(*e, ends->first, ends->second, *record);
  }
}

}  // namespace tessel::storage
