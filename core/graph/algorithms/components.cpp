#include "graph/algorithms/components.h"

#include <algorithm>
#include <numeric>

#include "graph/storage/backend/backend_iter.h"

namespace tessel::algo {

Result<ComponentList> weak_components(const DirGraph& g, const std::optional<std::vector<std::string>>& node_types,
                                      const std::optional<std::vector<InternedKey>>& keys,
                                      const AlgorithmDeadline& deadline) {
  // The records it reads from a disk graph's maps live until it returns.
  const storage::ArenaGuard read_guard = storage::begin_arena_guard(g.backend);
  const std::vector<NodeIndex> nodes = resolve_scope_nodes(g, node_types, keys);
  if (nodes.empty()) return ComponentList{};
  // Positions are node indices when every slot is listed in order; else a
  // map from index to position.
  const std::uint32_t bound = node_bound(g);
  bool by_index = nodes.size() == bound;
  for (std::uint32_t i = 0; by_index && i < bound; ++i) by_index = nodes[i] == i;
  std::vector<std::uint32_t> position;
  if (!by_index) {
    position.assign(bound, kNotListed);
    for (std::size_t i = 0; i < nodes.size(); ++i)
      if (nodes[i] < bound) position[nodes[i]] = static_cast<std::uint32_t>(i);
  }
  std::vector<std::uint32_t> parent(nodes.size());
  std::iota(parent.begin(), parent.end(), std::uint32_t{0});
  std::vector<std::uint8_t> rank(nodes.size(), 0);
  auto find = [&](std::uint32_t x) {
    while (parent[x] != x) x = parent[x] = parent[parent[x]];
    return x;
  };
  auto pos_of = [&](NodeIndex n) {
    if (by_index) return n < bound ? n : kNotListed;
    return n < bound ? position[n] : kNotListed;
  };
  TESSEL_TRY(scan_scope_edges(g, keys, nullptr, &deadline, [&](EdgeIndex, NodeIndex s, NodeIndex t) {
    const std::uint32_t ps = pos_of(s), pt = pos_of(t);
    if (ps == kNotListed || pt == kNotListed) return;
    const std::uint32_t a = find(ps), b = find(pt);
    if (a == b) return;
    if (rank[a] < rank[b]) {
      parent[a] = b;
    } else {
      parent[b] = a;
      if (rank[a] == rank[b]) ++rank[a];
    }
  }));
  // Groups in order of their first listed node, then largest first.
  std::vector<std::uint32_t> group_of_root(nodes.size(), kNotListed);
  ComponentList list;
  for (std::uint32_t l = 0; l < nodes.size(); ++l) {
    const std::uint32_t root = find(l);
    if (group_of_root[root] == kNotListed) {
      group_of_root[root] = static_cast<std::uint32_t>(list.size());
      list.emplace_back();
    }
    list[group_of_root[root]].push_back(nodes[l]);
  }
  std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  return list;
}

ComponentList weak_components_whole_graph(const DirGraph& g) {
  // The records it reads from a disk graph's maps live until it returns.
  const storage::ArenaGuard read_guard = storage::begin_arena_guard(g.backend);
  auto list = weak_components(g, std::nullopt, std::nullopt, AlgorithmDeadline{});
  return list.ok() ? std::move(*list) : ComponentList{};
}

ComponentList strong_components(const DirGraph& g) {
  // The records it reads from a disk graph's maps live until it returns.
  const storage::ArenaGuard read_guard = storage::begin_arena_guard(g.backend);
  const std::uint32_t bound = node_bound(g);
  auto arcs = scope_arcs(g, std::nullopt, AlgorithmDeadline{});
  if (!arcs.ok()) return {};  // a scan without a deadline never fails
  const FlatAdjacency outgoing = flat_adjacency_of(bound, *arcs, false);
  *arcs = {};
  // Depth-first order numbers (0: not yet reached), the lowest number each
  // node's subtree reaches while its component is open, the open nodes and
  // the walk's path with each node's next edge.
  constexpr std::uint32_t kClosed = ~std::uint32_t{0};
  std::vector<std::uint32_t> order(bound, 0), low(bound, 0);
  std::vector<NodeIndex> open;
  std::vector<std::pair<NodeIndex, std::uint64_t>> path;
  std::uint32_t counter = 0;
  ComponentList list;
  auto reach = [&](NodeIndex v) {
    order[v] = low[v] = ++counter;
    open.push_back(v);
    path.emplace_back(v, outgoing.offsets[v]);
  };
  storage::NodeIndexIter it = storage::iter_node_indices(g.backend);
  while (auto s = it.next()) {
    if (*s >= bound || order[*s] != 0) continue;
    reach(*s);
    while (!path.empty()) {
      auto& [v, next] = path.back();
      if (next < outgoing.offsets[v + 1]) {
        const NodeIndex w = outgoing.targets[next++];
        if (order[w] == 0)
          reach(w);
        else if (low[w] != kClosed)
          low[v] = std::min(low[v], order[w]);
        continue;
      }
      const NodeIndex done = v;
      path.pop_back();
      if (low[done] == order[done]) {
        // `done` roots a component: it and every node opened after it.
        std::vector<NodeIndex> component;
        NodeIndex member = 0;
        do {
          member = open.back();
          open.pop_back();
          low[member] = kClosed;
          component.push_back(member);
        } while (member != done);
        list.push_back(std::move(component));
      } else {
        low[path.back().first] = std::min(low[path.back().first], low[done]);
      }
    }
  }
  return list;
}

}  // namespace tessel::algo
