#include "graph/algorithms/components.h"

#include <algorithm>
#include <numeric>

#include "graph/storage/backend/backend_iter.h"

namespace tessel::algo {

Result<ComponentList> weak_components(const DirGraph& g, const std::optional<std::vector<std::string>>& node_types,
                                      const std::optional<std::vector<InternedKey>>& keys,
                                      const AlgorithmDeadline& deadline) {
  const std::vector<NodeIndex> nodes = resolve_scope_nodes(g, node_types, keys);
  if (nodes.empty()) return ComponentList{};
  std::vector<std::uint64_t> position(node_bound(g), ~std::uint64_t{0});
  for (std::size_t i = 0; i < nodes.size(); ++i)
    if (nodes[i] < position.size()) position[nodes[i]] = i;
  std::vector<std::uint64_t> parent(nodes.size());
  std::iota(parent.begin(), parent.end(), std::uint64_t{0});
  std::vector<std::uint8_t> rank(nodes.size(), 0);
  auto find = [&](std::uint64_t x) {
    while (parent[x] != x) x = parent[x] = parent[parent[x]];
    return x;
  };
  auto pos_of = [&](NodeIndex n) { return n < position.size() ? position[n] : ~std::uint64_t{0}; };
  TESSEL_TRY(scan_scope_edges(g, keys, nullptr, &deadline, [&](EdgeIndex, NodeIndex s, NodeIndex t) {
    const std::uint64_t ps = pos_of(s), pt = pos_of(t);
    if (ps == ~std::uint64_t{0} || pt == ~std::uint64_t{0}) return;
    const std::uint64_t a = find(ps), b = find(pt);
    if (a == b) return;
    if (rank[a] < rank[b]) {
      parent[a] = b;
    } else {
      parent[b] = a;
      if (rank[a] == rank[b]) ++rank[a];
    }
  }));
  // Groups in order of their first listed node, then largest first.
  std::vector<std::uint64_t> group_of_root(nodes.size(), ~std::uint64_t{0});
  ComponentList list;
  for (std::size_t l = 0; l < nodes.size(); ++l) {
    const std::uint64_t root = find(l);
    if (group_of_root[root] == ~std::uint64_t{0}) {
      group_of_root[root] = list.size();
      list.emplace_back();
    }
    list[group_of_root[root]].push_back(nodes[l]);
  }
  std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  return list;
}

ComponentList weak_components_whole_graph(const DirGraph& g) {
  auto list = weak_components(g, std::nullopt, std::nullopt, AlgorithmDeadline{});
  return list.ok() ? std::move(*list) : ComponentList{};
}

ComponentList strong_components(const DirGraph& g) {
  const std::uint32_t bound = node_bound(g);
  std::vector<bool> discovered(bound, false), finished(bound, false);
  std::vector<NodeIndex> finish_order, stack;
  auto push_neighbours = [&](NodeIndex v, storage::Direction dir) {
    storage::EdgesIter it = storage::backend_edges_directed(g.backend, v, dir);
    while (auto e = it.next()) {
      const NodeIndex w = dir == storage::Direction::Incoming ? e->source : e->target;
      if (w < bound && !discovered[w]) stack.push_back(w);
    }
  };
  // First pass over incoming edges: the finish order.
  storage::NodeIndexIter it = storage::iter_node_indices(g.backend);
  while (auto s = it.next()) {
    if (discovered[*s]) continue;
    stack.push_back(*s);
    while (!stack.empty()) {
      const NodeIndex v = stack.back();
      if (!discovered[v]) {
        discovered[v] = true;
        push_neighbours(v, storage::Direction::Incoming);
      } else {
        stack.pop_back();
        if (!finished[v]) {
          finished[v] = true;
          finish_order.push_back(v);
        }
      }
    }
  }
  // Second pass over outgoing edges, latest finished first.
  std::fill(discovered.begin(), discovered.end(), false);
  ComponentList list;
  for (auto s = finish_order.rbegin(); s != finish_order.rend(); ++s) {
    if (discovered[*s]) continue;
    std::vector<NodeIndex> component;
    stack.push_back(*s);
    while (!stack.empty()) {
      const NodeIndex v = stack.back();
      stack.pop_back();
      if (discovered[v]) continue;
      discovered[v] = true;
      push_neighbours(v, storage::Direction::Outgoing);
      component.push_back(v);
    }
    list.push_back(std::move(component));
  }
  return list;
}

}  // namespace tessel::algo
