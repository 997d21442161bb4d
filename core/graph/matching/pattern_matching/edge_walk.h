// The relationship lists of one node as the matcher walks them: the heap
// graph's adjacency lists, or a disk generation's maps read in the order a
// heap graph lists them. Shared by the hop expansion and the hop counts.
#pragma once

#include <span>
#include <utility>

#include "graph/dir_graph/dir_graph.h"
#include "graph/matching/pattern_matching/pattern_elements.h"
#include "graph/matching/valid_time_mask.h"
#include "graph/storage/backend/backend_iter.h"

namespace tessel::matching {

// The storage lists a walk in direction d reads, outgoing first.
inline std::span<const Direction> storage_directions(Direction d) {
  static constexpr Direction kOut[] = {Direction::Outgoing};
  static constexpr Direction kIn[] = {Direction::Incoming};
  static constexpr Direction kBoth[] = {Direction::Outgoing, Direction::Incoming};
  switch (d) {
    case Direction::Outgoing: return kOut;
    case Direction::Incoming: return kIn;
    case Direction::Both: return kBoth;
  }
  return {};
}

// A graph's relationship lists, resolved once: the heap graph, or none when
// the lists are read through the storage (a disk generation's maps, or a
// fork's base and overlay, which a whole-graph copy would otherwise fold).
struct EdgeLists {
  const DirGraph* graph = nullptr;
  const storage::HeapGraph* heap = nullptr;
  // Relationships the mask hides, or whose ends it hides, are skipped.
  const temporal::ValidTimeMask* mask = nullptr;

  explicit EdgeLists(const DirGraph& g, const temporal::ValidTimeMask* m = nullptr)
      : graph(&g), heap(lists_of(g.backend.innermost())), mask(m) {}

  static const storage::HeapGraph* lists_of(const storage::GraphBackend& inner) {
    if (inner.disk() != nullptr || inner.forked() != nullptr) return nullptr;
    return &inner.heap().graph;
  }

  // Calls f(EdgeRef, other node) for each relationship of `n` in one storage
  // direction, in adjacency order, until f answers false.
  template <class F>
  void for_each(NodeIndex n, Direction dir, F&& f) const {
    const bool out = dir == Direction::Outgoing;
    if (heap == nullptr) {
      // Read through the storage, in the order a heap graph lists them.
      storage::EdgesIter it = storage::backend_edges_directed(
          graph->backend, n, out ? storage::Direction::Outgoing : storage::Direction::Incoming);
      while (auto r = it.next()) {
        if (r->record == nullptr) continue;
        if (mask != nullptr && !mask->edge_visible(r->index, r->source, r->target)) continue;
        EdgeRef ref{r->record->connection_type, r->source, r->target, r->index};
        if (!f(ref, out ? r->target : r->source)) return;
      }
      return;
    }
    for (EdgeIndex e = out ? heap->first_out(n) : heap->first_in(n); e != storage::kNoIndex;
         e = out ? heap->next_out(e) : heap->next_in(e)) {
      const storage::EdgeRecord* rec = heap->edge(e);
      auto ends = heap->endpoints(e);
      if (rec == nullptr || !ends) continue;
      if (mask != nullptr && !mask->edge_visible(e, ends->first, ends->second)) continue;
      EdgeRef ref{rec->connection_type, ends->first, ends->second, e};
      if (!f(ref, out ? ends->second : ends->first)) return;
    }
  }
};

// The same walk for one node, resolving the lists first.
template <class F>
void for_each_edge_of(const DirGraph& g, const temporal::ValidTimeMask* mask, NodeIndex n, Direction dir, F&& f) {
  EdgeLists(g, mask).for_each(n, dir, std::forward<F>(f));
}

}  // namespace tessel::matching
