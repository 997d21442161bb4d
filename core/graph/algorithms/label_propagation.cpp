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

// The lists of the positions, each sorted ascending without repeats, left
// where the lists by node index made them: position j's list is
// targets[begin[j] .. end[j]), and the repeats its sort set aside (of a
// parallel or reciprocal edge, or a self-loop's second end) follow it up to
// stop[j]. So targets[begin[j] .. stop[j]) holds every edge of j once for
// each of its ends at j.
struct LabelLists {
  std::vector<NodeIndex> targets;
  std::vector<std::uint64_t> begin, end, stop;

  std::span<const std::uint32_t> of(std::uint32_t j) const {
    return {targets.data() + begin[j], targets.data() + end[j]};
  }
};

// Lists are made side by side from this many nodes, in ranges of this many.
constexpr std::size_t kSplitListsAt = 2048;
constexpr std::size_t kListGrain = 512;

template <class F>
void over_list_ranges(std::size_t n, F&& f) {
  if (n >= kSplitListsAt && current_worker_count() > 1)
    run_in_query_pool([&] { parallel_detail::for_each_range(n, kListGrain, f); });
  else
    f(std::size_t{0}, n);
}

// The lists of the node list from the lists by node index: each
// neighbour's position, sorted, repeats set aside behind, in place; lists
// are made side by side.
LabelLists position_lists(FlatAdjacency&& by_node, const std::vector<NodeIndex>& nodes,
                          const std::vector<std::uint32_t>& position) {
  const std::size_t n = nodes.size();
  LabelLists lists;
  lists.begin.resize(n);
  lists.end.resize(n);
  lists.stop.resize(n);
  over_list_ranges(n, [&](std::size_t b, std::size_t e) {
    std::vector<NodeIndex> repeats;
    for (std::size_t j = b; j < e; ++j) {
      const NodeIndex v = nodes[j];
      auto* first = by_node.targets.data() + by_node.offsets[v];
      auto* last = by_node.targets.data() + by_node.offsets[v + 1];
      for (auto* t = first; t != last; ++t) *t = position[*t];
      std::sort(first, last);
      auto* kept = first;
      repeats.clear();
      for (auto* t = first; t != last; ++t) {
        if (kept != first && *(kept - 1) == *t)
          repeats.push_back(*t);
        else
          *kept++ = *t;
      }
      std::copy(repeats.begin(), repeats.end(), kept);
      lists.begin[j] = by_node.offsets[v];
      lists.end[j] = by_node.offsets[v] + static_cast<std::uint64_t>(kept - first);
      lists.stop[j] = by_node.offsets[v + 1];
    }
  });
  lists.targets = std::move(by_node.targets);
  return lists;
}

// The modularity of the labels (every edge weighing 1) from the lists with
// their repeats: a node's entries are its edge ends, and each edge inside a
// community is met once from each end. The counts are whole, so the sums
// are those of counting the edges one by one.
double list_modularity(const LabelLists& lists, const std::vector<std::uint64_t>& dense, std::uint64_t count) {
  const std::size_t n = dense.size();
  std::vector<std::uint32_t> inside(n, 0);
  over_list_ranges(n, [&](std::size_t b, std::size_t e) {
    for (std::size_t j = b; j < e; ++j) {
      std::uint32_t same = 0;
      for (std::uint64_t k = lists.begin[j]; k != lists.stop[j]; ++k)
        same += dense[lists.targets[k]] == dense[j] ? 1 : 0;
      inside[j] = same;
    }
  });
  std::vector<std::uint64_t> in_ends(count, 0), ends(count, 0);
  std::uint64_t all_ends = 0;
  for (std::size_t j = 0; j < n; ++j) {
    const std::uint64_t degree = lists.stop[j] - lists.begin[j];
    ends[dense[j]] += degree;
    in_ends[dense[j]] += inside[j];
    all_ends += degree;
  }
  std::vector<double> in(count), tot(count);
  for (std::size_t c = 0; c < count; ++c) {
    in[c] = static_cast<double>(in_ends[c] / 2);
    tot[c] = static_cast<double>(ends[c]);
  }
  return modularity_of_sums(in, tot, static_cast<double>(all_ends / 2));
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
      const LabelLists lists = position_lists(std::move(**slots), nodes, position);
      auto labels = TESSEL_TRY(propagate(
          nodes.size(), [&](std::uint32_t j) { return lists.of(j); }, options));
      auto [dense, count] = renumber_communities(labels);
      CommunityResult result;
      result.assignments.reserve(nodes.size());
      for (std::size_t j = 0; j < nodes.size(); ++j) result.assignments.emplace_back(nodes[j], dense[j]);
      result.num_communities = count;
      result.modularity = list_modularity(lists, dense, count);
      return result;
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
