// DiskStorage's whole-graph heap: the one readers that need a heap graph
// read, built from the maps and the edits once and kept until a write.
#include "graph/storage/disk/disk_storage.h"
#include "graph/storage/disk/disk_storage_files.h"
#include "graph/storage/disk/disk_storage_parts.h"

#include <cstdio>
#include <cstdlib>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <fmt/format.h>

#include "graph/storage/memory/heap_graph_write.h"

namespace tessel::storage {

using namespace disk_storage_parts;

namespace {

MemoryGraph build_whole_heap(const DiskStorage& s) {
  const DiskGenerationMaps& m = *s.maps;
  const DiskEdgeEdits* x = edits_of(s);
  MemoryGraph whole;
  whole.column_stores = s.nodes->column_stores;
  whole.graph.grow_slots(disk_storage_node_bound(s), disk_storage_edge_bound(s));
  disk_storage_for_each_node(s, [&whole](NodeIndex n, const NodeRecord& rec) { whole.graph.put_node(n, rec); });
  whole.vacated_nodes = s.nodes->free_nodes;
  auto put = [&whole](EdgeIndex e, NodeIndex source, NodeIndex target, EdgeRecord rec, bool mapped) {
    if (whole.graph.put_edge(e, source, target, std::move(rec))) return;
    // A mapped endpoint record joining a vacant slot is damage the open does
    // not read for, and no reader serves it (`csr_entry_joins`): it is left
    // out. Removals keep the overlay whole, so an added relationship joining
    // a node that is gone is a fault.
    if (mapped) return;
    std::fprintf(stderr, "tessel: disk graph relationship %u joins a node that is not live\n", e);
    std::abort();
  };
  // Mapped relationships by index, then the added ones in creation order:
  // each is linked at the head of its lists, so lists read newest first.
  for (EdgeIndex e = 0; e < m.edge_bound(); ++e) {
    if (mapped_removed(x, e)) continue;
    const disk::EdgeEndpoints ep = m.arrays.edge_endpoints[e];
    if (ep.removed()) continue;
    const EdgeRecord* rec = nullptr;
    if (x != nullptr)
      if (auto it = x->changed.find(e); it != x->changed.end()) rec = &it->second;
    put(e, ep.source, ep.target, rec != nullptr ? *rec : decode_mapped_edge(m, e, ep.conn_type), true);
  }
  std::vector<EdgeIndex> free_edges = m.free_edges;
  if (x != nullptr) {
    std::vector<const std::pair<const EdgeIndex, DiskEdgeEdits::Added>*> added;
    added.reserve(x->added.size());
    for (const auto& entry : x->added) added.push_back(&entry);
    std::sort(added.begin(), added.end(),
              [](const auto* p, const auto* q) { return p->second.sequence < q->second.sequence; });
    // The pending block is one run of creations: the added relationships
    // made before it, then it, then the rest.
    const DiskPendingEdges* pending = pending_of(x);
    auto put_pending = [&] {
      for (std::uint64_t i = 0; i < pending->len(); ++i) {
        const EdgeIndex e = pending->first + static_cast<EdgeIndex>(i);
        if (x->removed.test(e)) continue;
        const disk::EdgeEndpoints r = pending->records.at(i);
        const EdgeRecord* rec = nullptr;
        if (auto it = x->changed.find(e); it != x->changed.end()) rec = &it->second;
        put(e, r.source, r.target, rec != nullptr ? *rec : pending->plain.at(r.conn_type), false);
      }
    };
    bool pending_put = pending == nullptr;
    for (const auto* entry : added) {
      if (!pending_put && entry->second.sequence > pending->first_sequence) {
        put_pending();
        pending_put = true;
      }
      put(entry->first, entry->second.source, entry->second.target, entry->second.record, false);
    }
    if (!pending_put) put_pending();
    free_edges = x->free_edges;
  }
  std::vector<NodeIndex> free_nodes = whole.vacated_nodes;
  whole.graph.set_free_slots(std::move(free_nodes), free_edges);
  whole.vacated_edges = std::move(free_edges);
  return whole;
}

}  // namespace

const MemoryGraph& disk_storage_heap_view(const DiskStorage& s) {
  DiskHeapCache::State& cache = *s.whole.state;
  MutexLock lock(cache.mu);
  if (!cache.full) cache.full = make_cow<MemoryGraph>(build_whole_heap(s));
  return *cache.full;
}

CowRef<MemoryGraph> disk_storage_take_heap(DiskStorage& s) {
  CowRef<MemoryGraph> out;
  {
    DiskHeapCache::State& cache = *s.whole.state;
    MutexLock lock(cache.mu);
    // A copy of the storage may still read the cached graph: it keeps it.
    if (s.whole.state.use_count() > 1)
      out = cache.full;
    else
      out = std::move(cache.full);
  }
  if (!out) out = make_cow<MemoryGraph>(build_whole_heap(s));
  s.nodes.reset();
  s.edits.reset();
  return out;
}

}  // namespace tessel::storage
