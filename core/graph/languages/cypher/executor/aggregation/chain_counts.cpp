/*
 * Answers counts over relationship chains, and over plain nodes or relationships, without building
 * the matched rows. Path counts carry a number per node from hop to hop; grouped ones multiply the
 * paths into a node by the paths out of it. Distinct counts walk node sets forward and then back,
 * which leaves the nodes that lie on complete paths. Pattern elements alternate, nodes at even
 * positions and relationships at odd ones, so hop h joins elements 2h and 2h + 2. A ChainWalker
 * reads the graph and is prepared before its start nodes are asked for. Node and relationship
 * totals come from storage counters where these suffice.
 */
#include "graph/languages/cypher/executor/aggregation/chain_counts.h"

#include <algorithm>
#include <limits>

#include "graph/features/temporal/valid_time_masks.h"
#include "graph/languages/cypher/executor/aggregation/aggregate.h"
#include "graph/languages/cypher/executor/aggregation/chain_walks.h"
#include "graph/languages/cypher/executor/execution_support.h"
#include "graph/languages/cypher/executor/match/dir_graph_reader.h"
#include "graph/languages/cypher/executor/match/node_scan.h"
#include "graph/languages/cypher/executor/match/pattern_matcher.h"
#include "graph/storage/backend/graph_backend.h"

namespace tessel::cypher::exec {
namespace {

using C = Clause;
using E = Expression;

constexpr std::string_view kPathCountLabel = "fused chain path count";
constexpr std::string_view kDistinctCountLabel = "fused chain distinct count";
constexpr std::string_view kGroupedPathCountLabel = "fused grouped chain path count";
constexpr std::string_view kGroupedDistinctCountLabel = "fused grouped chain distinct count";

GraphError internal_error(std::string_view message) { return GraphError::internal(std::string(message), TESSEL_HERE); }

// Totals are added up in 128 bits and narrowed once, here. A total outside the 64-bit range is an
// error and never wraps.
Result<std::int64_t> as_int64(__int128 total) {
  if (total > std::numeric_limits<std::int64_t>::max() || total < std::numeric_limits<std::int64_t>::min())
    return GraphError::execution(std::string(kPathCountOverflow));
  return static_cast<std::int64_t>(total);
}

FusedRows single_count_result(const std::string& alias, std::int64_t count) {
  FusedRows out;
  out.columns.push_back(alias);
  BindingRow row;
  row_set_value(row, alias, Value(count));
  out.rows.push_back(std::move(row));
  return out;
}

// The variable a group key reads: the key itself, or the subject of n.prop.
const std::string* key_variable(const Expression& key) {
  // The pointer reaches into `key`, so it is good only while that expression lives.
  if (const auto* v = key.as<E::Variable>()) return &v->name;
  if (const auto* p = key.as<E::PropertyAccess>()) return &p->variable;
  // Callers refuse such a key before they count anything, because grouped_rows dereferences the
  // result unchecked.
  return nullptr;
}

// Groups of key values over grouping nodes in ascending node order.
struct KeyGroups {
  // `keys` and `nodes` run in parallel: entry g of each belongs to group g, and `index` maps a key
  // value to that g. Groups stand in the order in which their keys were first added.
  std::vector<Value> keys;
  std::vector<std::vector<std::uint32_t>> nodes;
  absl::flat_hash_map<Value, std::size_t, ValueHash, ValueEq> index;

  std::size_t add(Value key, std::uint32_t node) {
    // keys.size() is the position a new group is about to take, so it has to be read before the
    // push. The map gets a copy of the key, which leaves the original free to be moved into
    // `keys`.
    auto [it, fresh] = index.try_emplace(key, keys.size());
    if (fresh) {
      keys.push_back(std::move(key));
      nodes.emplace_back();
    }
    nodes[it->second].push_back(node);
    return it->second;
  }
};

Result<KeyGroups> group_nodes_by_key(const ExecutionContext& ctx, const std::vector<std::uint32_t>& sorted_nodes,
                                     const Expression& key) {
  // Ascending input makes the result deterministic: groups are ordered by their lowest node. Nodes
  // 3, 5, 8 with keys a, b, a give the groups a = {3, 8} and b = {5}.
  KeyGroups groups;
  for (std::size_t i = 0; i < sorted_nodes.size(); ++i) {
    // Each key is evaluated on its own, which may take long over many nodes, so the deadline is
    // looked at before every 2048th node, the first included.
    if (i % 2048 == 0) TESSEL_TRY(check_deadline(ctx));
    Value value = TESSEL_TRY(evaluate_key_for_node(ctx, sorted_nodes[i], key));
    groups.add(std::move(value), sorted_nodes[i]);
  }
  return groups;
}

FusedRows grouped_rows(const ChainGroupKey& group, const std::string& alias, const KeyGroups& groups,
                       const std::vector<std::int64_t>& counts) {
  FusedRows out;
  // key_first settles only the order of the columns; the rows below bind their values by name.
  out.columns = group.key_first ? std::vector<std::string>{group.key_alias, alias}
                                : std::vector<std::string>{alias, group.key_alias};
  const std::string& var = *key_variable(group.key);
  for (std::size_t g = 0; g < groups.keys.size(); ++g) {
    BindingRow row;
    // The lowest node of the group stands for all of them, so the key's variable stays bound in
    // the output row. The count and the key value are those of the whole group.
    row_set_node(row, var, groups.nodes[g].front());
    row_set_value(row, group.key_alias, groups.keys[g]);
    row_set_value(row, alias, Value(counts[g]));
    out.rows.push_back(std::move(row));
  }
  return out;
}

// The forward sets F0..Fn of a walk from its start nodes.
Result<std::vector<ChainNodeSet>> forward_sets(ChainWalker& walker) {
  // sets[h] holds the nodes reachable from a start node over the first h hops. The result has one
  // set more than there are hops, and some may be empty.
  std::vector<ChainNodeSet> sets(1);
  const std::vector<std::uint32_t> starts = TESSEL_TRY(walker.start_nodes());
  sets[0].insert(starts.begin(), starts.end());
  for (std::size_t h = 0; h < walker.hops(); ++h) {
    ChainNodeSet next = TESSEL_TRY(walker.forward(h, sets[h]));
    sets.push_back(std::move(next));
    // Checking after each hop ends a walk that fans out too far before the next hop begins.
    TESSEL_TRY(walker.check_budget());
  }
  return sets;
}

// alive[p] for p from `stop` to n: the nodes at p on a complete path (the
// positions before `stop` stay empty).
Result<std::vector<ChainNodeSet>> alive_sets(ChainWalker& walker, const std::vector<ChainNodeSet>& forward,
                                             std::size_t stop) {
  const std::size_t n = walker.hops();
  std::vector<ChainNodeSet> alive(n + 1);
  // A node in the last forward set has all hops behind it, so it is on a complete path already and
  // needs no pruning.
  alive[n] = forward[n];
  // The condition tests p before lowering it, so the body runs from n - 1 down to `stop`, and a
  // stop of 0 does not wrap. With n = 3 and stop = 1 it visits 2 and then 1.
  for (std::size_t p = n; p-- > stop;) {
    // Keeps the nodes of forward[p] that have a hop into alive[p + 1], which is why the positions
    // are taken from the end backwards.
    alive[p] = TESSEL_TRY(walker.backward(p, forward[p], alive[p + 1]));
    TESSEL_TRY(walker.check_budget());
  }
  return alive;
}

using TargetLists = absl::flat_hash_map<std::uint32_t, std::vector<std::uint32_t>>;

// The distinct targets reachable over complete paths from each node at
// position k (the grouping position), as sorted lists.
Result<TargetLists> target_lists(ChainWalker& walker, const std::vector<ChainNodeSet>& alive, std::size_t k,
                                 std::size_t target) {
  TargetLists lists;
  // The target is the grouping node itself, so each node reaches exactly one target.
  if (target % 2 == 0 && target / 2 == k) {
    for (std::uint32_t g : alive[k]) lists[g] = {g};
    return lists;
  }
  // The first list: nodes reached over the hop into the target position, or
  // the relationships of the target hop.
  const bool relationship = target % 2 == 1;
  // Maps an element position to the hop that produces it: relationship 3 gives (3 - 1) / 2 = 1,
  // and node 4 gives 4 / 2 - 1 = 1 as well. The target must not come before position k, since the
  // alive sets in front of k are empty; the caller turns the chain round to ensure this.
  const std::size_t hop = relationship ? (target - 1) / 2 : target / 2 - 1;
  for (std::uint32_t u : alive[hop]) {
    std::vector<std::uint32_t> list = TESSEL_TRY(walker.hop_targets(hop, u, alive[hop + 1], relationship));
    if (!list.empty()) lists.emplace(u, std::move(list));
  }
  TESSEL_TRY(walker.check_budget());
  // Carries the lists back one hop at a time until they belong to the nodes at k. With hop = 2 and
  // k = 0 it handles p = 1 and then 0; with hop equal to k it does not run, as the first lists are
  // the answer.
  for (std::size_t p = hop; p-- > k;) {
    TargetLists next;
    for (std::uint32_t u : alive[p]) {
      const std::vector<std::uint32_t> far = TESSEL_TRY(walker.hop_targets(p, u, alive[p + 1], false));
      std::vector<std::uint32_t> merged;
      for (std::uint32_t v : far)
        if (auto it = lists.find(v); it != lists.end())
          merged.insert(merged.end(), it->second.begin(), it->second.end());
      // The charge is for the merged length before repeats are dropped, since that is the work
      // done.
      walker.charge(merged.size());
      // Two neighbours may reach the same target: the lists {4, 7} and {7, 9} must become {4, 7,
      // 9}. Dropping repeats at every hop also keeps them from multiplying on the way back.
      std::sort(merged.begin(), merged.end());
      merged.erase(std::unique(merged.begin(), merged.end()), merged.end());
      if (!merged.empty()) next.emplace(u, std::move(merged));
    }
    lists = std::move(next);
    TESSEL_TRY(walker.check_budget());
  }
  return lists;
}

Result<FusedRows> grouped_chain_distinct_count(const ExecutionContext& ctx, const C::FusedChainDistinctCount& clause) {
  const ChainGroupKey& group = *clause.group;
  // The subtraction cannot wrap: the caller has refused any target at or past the number of
  // elements, so there is at least one.
  const std::size_t last = clause.pattern.elements.size() - 1;
  std::size_t target = clause.target;
  std::size_t position = group.position;
  if (target > last || position > last || position % 2 != 0)
    return internal_error("internal: grouped chain count positions are outside the pattern");
  if (key_variable(group.key) == nullptr) return internal_error("internal: grouped chain count key reads no variable");
  // Walk from the end nearer the grouping node, so that it comes no later
  // than the target.
  const Pattern pattern = target < position ? reversed_chain(clause.pattern) : clause.pattern;
  if (target < position) {
    // Positions are mirrored along with the chain. In five elements, target 0 with position 2
    // becomes target 4 with position 2. `last` is even in a chain, so nodes stay at even positions
    // and relationships at odd ones.
    target = last - target;
    position = last - position;
  }
  if (!is_chain_pattern(pattern))
    return internal_error("internal: grouped chain count holds a pattern that is not a chain");
  ChainWalker walker(ctx, pattern, kGroupedDistinctCountLabel);
  TESSEL_TRY(walker.prepare());
  const std::size_t k = position / 2;
  const std::vector<ChainNodeSet> forward = TESSEL_TRY(forward_sets(walker));
  // Pruning back to k is enough. Positions before the grouping node were used by the forward walk
  // to show that it can be reached, and no list is built there.
  const std::vector<ChainNodeSet> alive = TESSEL_TRY(alive_sets(walker, forward, k));
  const TargetLists lists = TESSEL_TRY(target_lists(walker, alive, k, target));

  // The lists come out of a hash map in no fixed order; sorting gives group_nodes_by_key the
  // ascending nodes it relies on for the order of groups.
  std::vector<std::uint32_t> grouping;
  grouping.reserve(lists.size());
  for (const auto& entry : lists) grouping.push_back(entry.first);
  std::sort(grouping.begin(), grouping.end());
  const KeyGroups groups = TESSEL_TRY(group_nodes_by_key(ctx, grouping, group.key));
  std::vector<std::int64_t> counts;
  for (const std::vector<std::uint32_t>& nodes : groups.nodes) {
    // The list of a single node is distinct already, so its length is the count.
    if (nodes.size() == 1) {
      counts.push_back(static_cast<std::int64_t>(lists.at(nodes[0]).size()));
      continue;
    }
    // Nodes that share a key value may reach the same target, so their lists are united and not
    // just added up: {1, 2} and {2, 3} count 3, not 4.
    std::vector<std::uint32_t> all;
    for (std::uint32_t g : nodes) {
      const auto& list = lists.at(g);
      all.insert(all.end(), list.begin(), list.end());
    }
    std::sort(all.begin(), all.end());
    all.erase(std::unique(all.begin(), all.end()), all.end());
    counts.push_back(static_cast<std::int64_t>(all.size()));
  }
  return grouped_rows(group, clause.alias, groups, counts);
}

}  // namespace

Result<FusedRows> execute_fused_chain_path_count(const ExecutionContext& ctx, const Clause& clause) {
  const auto* fused = clause.as<C::FusedChainPathCount>();
  if (fused == nullptr) return internal_error("internal: not a FusedChainPathCount clause");
  if (!is_chain_pattern(fused->pattern))
    return internal_error("internal: FusedChainPathCount holds a pattern that is not a chain");
  ChainWalker walker(ctx, fused->pattern, kPathCountLabel);
  TESSEL_TRY(walker.prepare());
  const std::vector<std::uint32_t> starts = TESSEL_TRY(walker.start_nodes());
  ChainCounts counts;
  // Every start node begins with one path of length zero. Each count_paths call then turns the
  // paths per node at h into paths per node at h + 1.
  for (std::uint32_t s : starts) counts[s] = 1;
  // An empty map means that no path gets this far. The walk stops early and the total below is 0,
  // still returned as a row.
  for (std::size_t h = 0; h < walker.hops() && !counts.empty(); ++h) {
    counts = TESSEL_TRY(walker.count_paths(h, counts));
    TESSEL_TRY(walker.check_budget());
  }
  __int128 total = 0;
  for (const auto& entry : counts)
    if (__builtin_add_overflow(total, entry.second, &total))
      return GraphError::execution(std::string(kPathCountOverflow));
  if (fused->overlapping_types) {
    // A path may not use one relationship at both hops.
    if (walker.hops() != 2) return internal_error("internal: overlapping hop types need exactly two hops");
    // The hop-by-hop counts carry no memory of the relationship used, so walks that take the same
    // one twice are in the total and are subtracted here. With 9 walks, 2 of them repeating their
    // relationship, the count is 7.
    total -= TESSEL_TRY(walker.repeated_edge_walks(starts));
    TESSEL_TRY(walker.check_budget());
  }
  return single_count_result(fused->alias, TESSEL_TRY(as_int64(total)));
}

Result<FusedRows> execute_fused_chain_distinct_count(const ExecutionContext& ctx, const Clause& clause) {
  const auto* fused = clause.as<C::FusedChainDistinctCount>();
  if (fused == nullptr) return internal_error("internal: not a FusedChainDistinctCount clause");
  if (!is_chain_pattern(fused->pattern))
    return internal_error("internal: FusedChainDistinctCount holds a pattern that is not a chain");
  if (fused->target >= fused->pattern.elements.size())
    return internal_error("internal: FusedChainDistinctCount target is outside the pattern");
  if (fused->group) return grouped_chain_distinct_count(ctx, *fused);
  ChainWalker walker(ctx, fused->pattern, kDistinctCountLabel);
  TESSEL_TRY(walker.prepare());
  const std::vector<ChainNodeSet> forward = TESSEL_TRY(forward_sets(walker));
  // A relationship target needs pruning only as far back as its far end. Target 3 is hop 1 with
  // stop 2: a relationship from a node in forward[1] to one in alive[2] lies on a complete path. A
  // node target 4 also stops at position 2, and the size of alive[2] is the answer.
  const bool relationship = fused->target % 2 == 1;
  const std::size_t hop = relationship ? (fused->target - 1) / 2 : 0;
  const std::size_t stop = relationship ? hop + 1 : fused->target / 2;
  const std::vector<ChainNodeSet> alive = TESSEL_TRY(alive_sets(walker, forward, stop));
  std::uint64_t count = 0;
  if (relationship)
    count = TESSEL_TRY(walker.distinct_relationships(hop, forward[hop], alive[hop + 1]));
  else
    count = alive[stop].size();
  return single_count_result(fused->alias, static_cast<std::int64_t>(count));
}

Result<FusedRows> execute_fused_chain_grouped_path_count(const ExecutionContext& ctx, const Clause& clause) {
  const auto* fused = clause.as<C::FusedChainGroupedPathCount>();
  if (fused == nullptr) return internal_error("internal: not a FusedChainGroupedPathCount clause");
  const ChainGroupKey& group = fused->group;
  if (key_variable(group.key) == nullptr) return internal_error("internal: grouped chain count key reads no variable");
  const std::size_t elements = fused->pattern.elements.size();
  if (group.position >= elements || group.position % 2 != 0)
    return internal_error("internal: grouped chain count key is outside the pattern");
  // Elements are turned into hops: of a chain with n hops, k lie before the grouping node and n -
  // k after it. The reversed chain therefore reaches the same node after n - k hops.
  const std::size_t k = group.position / 2;
  const std::size_t n = (elements - 1) / 2;
  // Paths through a node at k: the prefixes reaching it times the suffixes
  // leaving it (prefixes of the reversed chain).
  const ChainCounts prefixes = TESSEL_TRY(chain_prefix_counts(ctx, fused->pattern, k, kGroupedPathCountLabel));
  const ChainCounts suffixes =
      TESSEL_TRY(chain_prefix_counts(ctx, reversed_chain(fused->pattern), n - k, kGroupedPathCountLabel));
  std::vector<std::uint32_t> grouping;
  // A node missing from either side has no complete path through it and forms no group. Requiring
  // both also guarantees that the at() lookups below find their entries.
  for (const auto& entry : prefixes)
    if (suffixes.contains(entry.first)) grouping.push_back(entry.first);
  std::sort(grouping.begin(), grouping.end());
  const KeyGroups groups = TESSEL_TRY(group_nodes_by_key(ctx, grouping, group.key));
  std::vector<std::int64_t> counts;
  counts.reserve(groups.keys.size());
  for (const std::vector<std::uint32_t>& nodes : groups.nodes) {
    __int128 total = 0;
    for (std::uint32_t g : nodes) {
      __int128 through = 0;
      // With 3 paths in and 4 paths out, 12 paths run through the node. Nodes sharing a key are
      // simply added, since a path has one node at this position and cannot be counted twice.
      if (__builtin_mul_overflow(prefixes.at(g), suffixes.at(g), &through) ||
          __builtin_add_overflow(total, through, &total))
        return GraphError::execution(std::string(kPathCountOverflow));
    }
    counts.push_back(TESSEL_TRY(as_int64(total)));
  }
  return grouped_rows(group, fused->alias, groups, counts);
}

Result<FusedRows> execute_fused_node_count(const ExecutionContext& ctx, const Clause& clause) {
  const DirGraph* g = dir_graph_of(ctx);
  TESSEL_CHECK(g != nullptr, "a fused count needs a graph-backed reader");
  if (const auto* all = clause.as<C::FusedCountAll>()) {
    // The budget is held to every live node, before a valid-time mask
    // takes away the ones it hides: the work is judged by the graph's size,
    // not by what this instant happens to admit.
    std::uint64_t live = storage::backend_node_count(g->backend);
    TESSEL_TRY(check_work_units(*ctx.budget, live, "fused node count"));
    // The subtraction is held to `live` so that the unsigned count ends at 0 and cannot wrap.
    if (ctx.valid_mask) live -= std::min(live, ctx.valid_mask->hidden_nodes);
    return single_count_result(all->alias, static_cast<std::int64_t>(live));
  }
  const auto* typed = clause.as<C::FusedCountTypedNode>();
  if (typed == nullptr) return internal_error("internal: not a fused node count clause");
  // Under a valid-time mask: the label's nodes less those the mask hides.
  if (ctx.valid_mask) {
    const std::uint64_t n = temporal::visible_nodes_with_label(*g, *ctx.valid_mask, typed->node_type);
    TESSEL_TRY(check_work_units(*ctx.budget, n, "fused typed node count"));
    return single_count_result(typed->alias, static_cast<std::int64_t>(n));
  }
  // The label's nodes as the scan finds them (secondary labels included).
  NodePattern pattern;
  pattern.node_type = typed->node_type;
  PatternMatcher m = new_pattern_matcher(ctx, *g, std::nullopt);
  // The scan runs without a limit because its length is the result. The budget can be checked only
  // afterwards, when the number of nodes is known.
  const std::vector<std::uint32_t> nodes = TESSEL_TRY(start_candidates(m, pattern, 1, false, false, kNoScanLimit));
  TESSEL_TRY(check_work_units(*ctx.budget, nodes.size(), "fused typed node count"));
  return single_count_result(typed->alias, static_cast<std::int64_t>(nodes.size()));
}

namespace {

// Every path of the one-hop pattern, counted from each start node, as one
// count row under `alias`.
Result<FusedRows> count_one_hop_paths(const ExecutionContext& ctx, const Pattern& pattern, std::string_view label,
                                      const std::string& alias) {
  ChainWalker walker(ctx, pattern, label);
  TESSEL_TRY(walker.prepare());
  const std::vector<std::uint32_t> starts = TESSEL_TRY(walker.start_nodes());
  ChainCounts counts;
  for (std::uint32_t s : starts) counts[s] = 1;
  counts = TESSEL_TRY(walker.count_paths(0, counts));
  __int128 total = 0;
  // The sum needs no overflow check: each start node counts once and there is a single hop, so it
  // stays far below 128 bits. as_int64 still rejects what does not fit the result.
  for (const auto& entry : counts) total += entry.second;
  const std::int64_t n = TESSEL_TRY(as_int64(total));
  // The budget is held to the number of paths found, so this check follows the walk.
  TESSEL_TRY(check_work_units(*ctx.budget, static_cast<std::uint64_t>(n), label));
  return single_count_result(alias, n);
}

}  // namespace

Result<FusedRows> execute_fused_anchored_edge_count(const ExecutionContext& ctx, const Clause& clause) {
  const auto* fused = clause.as<C::FusedCountAnchoredEdges>();
  if (fused == nullptr) return internal_error("internal: not a FusedCountAnchoredEdges clause");
  // A type list that is present but empty matches no relationship, so the answer is 0 without a
  // walk. An absent list leaves the hop open to every type.
  if (fused->edge_types && fused->edge_types->empty()) return single_count_result(fused->alias, 0);
  // The one hop from every node whose id is the anchor value.
  NodePattern anchor;
  anchor.properties.emplace();
  anchor.properties->emplace("id", PropertyPredicate(PropertyPredicate::Equals{fused->anchor_val}));
  EdgePattern hop;
  // The direction is seen from the anchor, which is the first element of the chain built below.
  // The far node is an empty pattern and puts no condition on the other end.
  hop.direction = fused->anchor_direction == AnchorDirection::Outgoing ? Direction::Outgoing : Direction::Incoming;
  hop.needs_path_info = false;
  if (fused->edge_types) hop.connection_types = *fused->edge_types;
  Pattern pattern;
  pattern.elements = {PatternElement(std::move(anchor)), PatternElement(std::move(hop)), PatternElement(NodePattern{})};
  return count_one_hop_paths(ctx, pattern, "fused anchored edge count", fused->alias);
}

namespace {

// A directed count of every relationship, or of one type, read from the
// storage's live relationship count and the per-type counts; nothing when a
// valid-time mask hides some of them or the hop is undirected (a self-loop
// counts once there, and the counters do not know the self-loops).
Result<std::optional<FusedRows>> edge_count_from_counters(const ExecutionContext& ctx, const Clause& clause) {
  const DirGraph* g = dir_graph_of(ctx);
  // An empty optional is not a count of zero: it tells the caller that the counters cannot answer
  // and that the relationships have to be walked.
  if (g == nullptr || ctx.valid_mask) return std::optional<FusedRows>{};
  if (const auto* all = clause.as<C::FusedCountAllEdges>()) {
    const std::uint64_t n = storage::backend_edge_count(g->backend);
    TESSEL_TRY(check_work_units(*ctx.budget, n, "fused all-edge count"));
    return std::optional<FusedRows>{single_count_result(all->alias, static_cast<std::int64_t>(n))};
  }
  const auto* typed = clause.as<C::FusedCountTypedEdge>();
  if (typed == nullptr || typed->undirected) return std::optional<FusedRows>{};
  // The shared pointer is held in a local so that the map outlives the iterator into it.
  const std::shared_ptr<const ConnectionTypeCounts> counts = TESSEL_TRY(connection_type_counts(*g));
  const auto it = counts->find(typed->edge_type);
  // A type that the counters do not list has no relationships, which is a count of 0 and not an
  // error.
  const std::uint64_t n = it == counts->end() ? 0 : it->second;
  TESSEL_TRY(check_work_units(*ctx.budget, n, "fused typed edge count"));
  return std::optional<FusedRows>{single_count_result(typed->alias, static_cast<std::int64_t>(n))};
}

}  // namespace

Result<FusedRows> execute_fused_edge_count(const ExecutionContext& ctx, const Clause& clause) {
  // The counters are tried first, as they answer without touching a relationship. What remains for
  // the walk is an undirected hop, a valid-time mask, or a reader without a graph behind it.
  if (std::optional<FusedRows> counted = TESSEL_TRY(edge_count_from_counters(ctx, clause))) return std::move(*counted);
  // Under a valid-time mask every relationship is put to the mask, so the
  // budget is held to all of them before the walk begins.
  if (const DirGraph* g = dir_graph_of(ctx); g != nullptr && ctx.valid_mask)
    TESSEL_TRY(check_work_units(*ctx.budget, storage::backend_edge_count(g->backend), "fused relationship count"));
  // ()-[:T]->() walked from every node: an undirected hop meets an ordinary
  // relationship from both ends and a self-loop once, as the rows do.
  EdgePattern hop;
  hop.needs_path_info = false;
  std::string alias;
  std::string_view label;
  if (const auto* all = clause.as<C::FusedCountAllEdges>()) {
    // Outgoing alone meets each relationship once, from its source; walking both ways would count
    // an ordinary one twice.
    hop.direction = Direction::Outgoing;
    alias = all->alias;
    label = "fused all-edge count";
  } else if (const auto* typed = clause.as<C::FusedCountTypedEdge>()) {
    hop.direction = typed->undirected ? Direction::Both : Direction::Outgoing;
    hop.connection_type = typed->edge_type;
    alias = typed->alias;
    label = "fused typed edge count";
  } else {
    // A clause of any other kind arrives here as well, because edge_count_from_counters answers it
    // with nothing and not with an error.
    return internal_error("internal: not a fused relationship count clause");
  }
  Pattern pattern;
  pattern.elements = {PatternElement(NodePattern{}), PatternElement(std::move(hop)), PatternElement(NodePattern{})};
  return count_one_hop_paths(ctx, pattern, label, alias);
}

}  // namespace tessel::cypher::exec
