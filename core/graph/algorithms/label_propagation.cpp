#include <algorithm>
#include <span>

#include "graph/algorithms/communities.h"
#include "graph/algorithms/community_storage.h"
#include "graph/parallel/query_pool.h"

namespace tessel::algo {
namespace {

// Sweeps until nothing changes or max_iterations sweeps ran; updates take
// effect at once. neighbours(j) answers j's sorted, distinct positions.
//
// A node's choice is a function of its neighbours' labels alone (its own
// label is only the starting best, which any counted label replaces), so a
// node none of whose neighbours changed label since it last chose would
// choose its own label again. Such nodes are passed over: the same labels,
// changes and sweep count as visiting every node, without reading their
// lists. The lists are symmetric, so a change at j marks j's own list.
template <class Neighbours>
Result<std::vector<std::uint64_t>> propagate(std::size_t n, Neighbours&& neighbours,
                                             const LabelPropagationOptions& options) {
  // Labels are positions: held in 32 bits while sweeping, half the memory
  // traffic of the answer's own width.
  std::vector<std::uint32_t> label(n);
  for (std::size_t i = 0; i < n; ++i) label[i] = static_cast<std::uint32_t>(i);
  std::vector<std::uint32_t> count(n, 0);
  std::vector<std::uint32_t> touched;
  touched.reserve(64);
  // stale[j]: a neighbour of j changed label since j last chose.
  std::vector<std::uint8_t> stale(n, 1);
  std::uint64_t iterations = 0;
  bool changed = options.max_iterations > 0;
  while (changed && iterations < options.max_iterations) {
    if (should_stop(options.deadline)) return algorithm_timeout_error();
    ++iterations;
    changed = false;
    for (std::uint32_t j = 0; j < n; ++j) {
      if (stale[j] == 0) continue;
      stale[j] = 0;
      const auto& list = neighbours(j);
      if (list.empty()) continue;
      for (std::uint32_t u : list) {
        const std::uint32_t l = label[u];
        if (count[l] == 0) touched.push_back(l);
        ++count[l];
      }
      std::uint32_t best = label[j], best_count = 0;
      for (std::uint32_t l : touched)
        if (count[l] > best_count) {
          best = l;
          best_count = count[l];
        }
      for (std::uint32_t l : touched) count[l] = 0;
      touched.clear();
      if (best != label[j]) {
        label[j] = best;
        changed = true;
        for (std::uint32_t u : list) stale[u] = 1;
      }
    }
  }
  return std::vector<std::uint64_t>(label.begin(), label.end());
}

// Lists in one flat array: position j's list is
// targets[offsets[j] .. offsets[j + 1]), sorted ascending, without repeats.
struct LabelLists {
  std::vector<std::uint64_t> offsets;
  std::vector<std::uint32_t> targets;

  std::span<const std::uint32_t> of(std::uint32_t j) const {
    return {targets.data() + offsets[j], targets.data() + offsets[j + 1]};
  }
};

// Lists are made side by side from this many nodes, in ranges of this many.
constexpr std::size_t kSplitListsAt = 2048;
constexpr std::size_t kListGrain = 512;

// The flat lists of the node list from the lists by node index: each
// neighbour's position, sorted, repeats removed; lists are made side by side.
LabelLists position_lists(FlatAdjacency& by_node, const std::vector<NodeIndex>& nodes,
                          const std::vector<std::uint32_t>& position) {
  const std::size_t n = nodes.size();
  std::vector<std::uint64_t> kept(n + 1, 0);
  auto sort_range = [&](std::size_t b, std::size_t e) {
    for (std::size_t j = b; j < e; ++j) {
      const NodeIndex v = nodes[j];
      auto* begin = by_node.targets.data() + by_node.offsets[v];
      auto* end = by_node.targets.data() + by_node.offsets[v + 1];
      for (auto* t = begin; t != end; ++t) *t = position[*t];
      std::sort(begin, end);
      kept[j + 1] = static_cast<std::uint64_t>(std::unique(begin, end) - begin);
    }
  };
  if (n >= kSplitListsAt && current_worker_count() > 1)
    run_in_query_pool([&] { parallel_detail::for_each_range(n, kListGrain, sort_range); });
  else
    sort_range(0, n);
  LabelLists lists;
  for (std::size_t j = 0; j < n; ++j) kept[j + 1] += kept[j];
  lists.offsets = std::move(kept);
  lists.targets.resize(lists.offsets[n]);
  auto copy_range = [&](std::size_t b, std::size_t e) {
    for (std::size_t j = b; j < e; ++j) {
      const auto* from = by_node.targets.data() + by_node.offsets[nodes[j]];
      std::copy(from, from + (lists.offsets[j + 1] - lists.offsets[j]), lists.targets.data() + lists.offsets[j]);
    }
  };
  if (n >= kSplitListsAt && current_worker_count() > 1)
    run_in_query_pool([&] { parallel_detail::for_each_range(n, kListGrain, copy_range); });
  else
    copy_range(0, n);
  return lists;
}

CommunityResult label_propagation_result(const DirGraph& g, const std::vector<NodeIndex>& nodes,
                                         const std::vector<std::uint64_t>& labels,
                                         const std::optional<std::vector<std::string>>& connection_types) {
  auto [dense, count] = renumber_communities(labels);
  std::vector<std::uint64_t> community(node_bound(g), 0);
  std::vector<std::uint8_t> member(node_bound(g), 0);
  CommunityResult result;
  result.assignments.reserve(nodes.size());
  for (std::size_t j = 0; j < nodes.size(); ++j) {
    community[nodes[j]] = dense[j];
    member[nodes[j]] = 1;
    result.assignments.emplace_back(nodes[j], dense[j]);
  }
  result.num_communities = count;
  result.modularity = partition_modularity(g, community, member, std::nullopt, connection_keys(connection_types));
  return result;
}

}  // namespace

Result<CommunityResult> label_propagation(const DirGraph& g, const LabelPropagationOptions& options) {
  // The records it reads from a disk graph's maps live until it returns.
  const storage::ArenaGuard read_guard = storage::begin_arena_guard(g.backend);
  const auto keys = connection_keys(options.connection_types);
  if (runs_on_storage(g, options.node_set)) {
    const StorageLabelView view = storage_label_view(g, scope_node_list(g, nullptr), keys);
    if (view.nodes.empty()) return CommunityResult{};
    // One buffer for every node; read from storage, a node's list leaves the
    // node itself out, so a self-loop is no vote.
    std::vector<std::uint32_t> buffer;
    auto labels = TESSEL_TRY(propagate(
        view.nodes.size(),
        [&](std::uint32_t j) -> const std::vector<std::uint32_t>& {
          storage_neighbour_positions(view, j, buffer);
          return buffer;
        },
        options));
    return label_propagation_result(g, view.nodes, labels, options.connection_types);
  }
  std::vector<NodeIndex> nodes = scope_node_list(g, options.node_set);
  if (nodes.empty()) return CommunityResult{};
  std::vector<std::uint32_t> position(node_bound(g), kNotListed);
  for (std::size_t i = 0; i < nodes.size(); ++i) position[nodes[i]] = static_cast<std::uint32_t>(i);
  if (options.node_set == nullptr) {
    // Every live node is listed: over memory storage the table comes from one
    // pass over the edge slots, in one flat array.
    auto slots = heap_slot_lists(g, keys ? &*keys : nullptr, {true, true, true}, AlgorithmDeadline{});
    if (slots.ok() && *slots) {
      const LabelLists lists = position_lists(**slots, nodes, position);
      auto labels = TESSEL_TRY(propagate(
          nodes.size(), [&](std::uint32_t j) { return lists.of(j); }, options));
      return label_propagation_result(g, nodes, labels, options.connection_types);
    }
  }
  std::vector<std::vector<std::uint32_t>> table(nodes.size());
  Result<void> scanned = scan_scope_edges(g, keys, options.node_set, nullptr, [&](EdgeIndex, NodeIndex s, NodeIndex t) {
    const std::uint32_t ps = position[s], pt = position[t];
    if (ps == kNotListed || pt == kNotListed) return;
    table[ps].push_back(pt);
    table[pt].push_back(ps);
  });
  (void)scanned;  // a scan without a deadline never fails
  for (auto& list : table) {
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
  }
  auto labels = TESSEL_TRY(propagate(
      nodes.size(), [&](std::uint32_t j) -> const std::vector<std::uint32_t>& { return table[j]; }, options));
  return label_propagation_result(g, nodes, labels, options.connection_types);
}

}  // namespace tessel::algo
