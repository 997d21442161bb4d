// One hop from one source node: the single-hop edge walk, the breadth-first
// variable-length search, and the path enumeration of variable-length edges
// that need their steps; and the counting forms of the hop (hop_counts.h).
#include <absl/container/flat_hash_map.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <deque>
#include <limits>
#include <optional>
#include <span>

#include <fmt/format.h>

#include "graph/dir_graph/dir_graph.h"
#include "graph/dir_graph/type_id_index_entries.h"
#include "graph/matching/pattern_matching/edge_walk.h"
#include "graph/matching/pattern_matching/hop_counts.h"
#include "graph/matching/pattern_matching/matcher.h"
#include "graph/parallel/parallel_failure.h"
#include "graph/parallel/query_pool.h"
#include "graph/storage/backend/backend_iter.h"
#include "graph/storage/backend/graph_backend.h"
#include "platform/fast_routes.h"
#include "platform/mutex.h"

namespace tessel::matching {
namespace {

constexpr std::size_t kDenseVisitedThreshold = 127;
constexpr std::size_t kExpansionCheckInterval = 512;

// Every kExpansionCheckInterval visits: the cancel flag, the deadline, the
// rows ceiling and the work limit over the visits of the whole run.
Result<void> check_run(const MatcherOptions& opts, std::uint64_t produced) {
  if (opts.deadline.cancelled()) return GraphError::cancelled();
  if (opts.deadline.expired()) return GraphError::timed_out(std::string(opts.timeout_message));
  if (opts.rows_budget && produced > opts.rows_budget->max_rows)
    return GraphError::execution(
        rows_budget_error("rows", opts.rows_budget->executing, opts.rows_budget->max_rows, produced));
  const std::uint64_t visited =
      opts.visited.fetch_add(kExpansionCheckInterval, std::memory_order_relaxed) + kExpansionCheckInterval;
  if (opts.work_check) return opts.work_check(visited);
  return {};
}

bool names_unknown_types(const MatcherOptions& opts, const EdgeElement& edge) {
  auto known = [&](const std::string& n) { return opts.knows_connection_type(n); };
  if (edge.connection_types && !edge.connection_types->empty())
    return std::none_of(edge.connection_types->begin(), edge.connection_types->end(), known);
  if (edge.connection_type) return !known(*edge.connection_type);
  return false;
}

bool edge_accepted(const DirGraph& g, const EdgeElement& edge, const EdgeTypeFilter& types, const EdgeRef& ref,
                   Direction dir) {
  if (!types.accepts(ref.connection_type)) return false;
  return !edge.filter || edge.filter(g, ref, dir);
}

bool target_ok(const DirGraph& g, NodeIndex n, const EdgeElement& edge, const NodeElement& target,
               std::optional<NodeIndex> fixed) {
  if (fixed && n != *fixed) return false;
  return node_passes_element(g, n, target, edge.skip_target_type_check);
}

// Single-hop general form.
Result<std::vector<HopResult>> expand_single(const MatcherOptions& opts, NodeIndex source, const EdgeElement& edge,
                                             const NodeElement& target, std::optional<std::size_t> allowance,
                                             std::optional<NodeIndex> fixed) {
  const DirGraph& g = *opts.graph;
  const EdgeTypeFilter types = edge_type_filter(edge);
  std::vector<HopResult> out;
  out.reserve(8);  // most nodes have few ways across one hop: one allocation, no regrowth
  for (Direction dir : storage_directions(edge.direction)) {
    const bool skip_self = edge.direction == Direction::Both && dir == Direction::Incoming;
    for_each_edge_of(g, opts.mask, source, dir, [&](const EdgeRef& ref, NodeIndex other) {
      if (allowance && out.size() >= *allowance) return false;
      if (skip_self && other == source) return true;  // a self-loop is produced once
      if (!edge_accepted(g, edge, types, ref, dir)) return true;
      if (!target_ok(g, other, edge, target, fixed)) return true;
      out.push_back(HopResult{other, ref});
      return true;
    });
  }
  return out;
}

// The breadth-first variable-length walk: each node once, at its smallest
// depth. `admits(n)` is the target's test; `reach(n, depth)` takes every
// reached node it admits, in order, and `produced()` says how many it took
// (the walk stops at `allowance`).
template <class Admits, class Reach, class Produced>
Result<void> walk_breadth_first(const MatcherOptions& opts, NodeIndex source, const EdgeElement& edge,
                                const EdgeTypeFilter& types, std::optional<std::size_t> allowance,
                                VisitedScratch& visited, Admits&& admits, Reach&& reach, Produced&& produced) {
  const DirGraph& g = *opts.graph;
  // Plain variables, not a structured binding: the lambdas below capture them.
  const auto min_hops = edge.var_length->first;
  const auto max_hops = edge.var_length->second;
  auto full = [&] { return allowance && produced() >= *allowance; };
  visited.reset();
  visited.insert(source);
  // The source is reached again over a cycle. Directed, a node's shortest
  // path and a relationship back from it make one. Undirected, each node
  // reached keeps the first hop its shortest path took (its branch) and its
  // depth: a relationship back to the source other than a node's own first
  // hop, or one between nodes of two branches, closes a cycle as long as the
  // depths and it add up; the shortest such cycle is the shortest through
  // the source. It is reported once.
  bool source_reported = false;
  if (min_hops == 0 && admits(source)) {
    reach(source, 0);
    source_reported = true;
  }
  struct Branch {
    EdgeIndex first_hop;
    std::uint64_t depth;
  };
  absl::flat_hash_map<NodeIndex, Branch> branches;
  bool tracking = edge.direction == Direction::Both && !source_reported && admits(source);
  auto report_source = [&](std::uint64_t d) {
    if (source_reported || d < min_hops || d > max_hops) return;
    source_reported = true;
    tracking = false;
    reach(source, d);
  };
  std::deque<std::pair<NodeIndex, std::uint64_t>> queue{{source, 0}};
  std::size_t taken = 0;
  while (!queue.empty() && !full()) {
    auto [node, depth] = queue.front();
    queue.pop_front();
    if (++taken % kExpansionCheckInterval == 0) {
      if (auto c = check_run(opts, produced()); !c.ok()) return std::move(c).error();
    }
    if (depth >= max_hops) continue;
    for (Direction dir : storage_directions(edge.direction)) {
      for_each_edge_of(g, opts.mask, node, dir, [&, node = node, depth = depth](const EdgeRef& ref, NodeIndex other) {
        if (full()) return false;
        if (!edge_accepted(g, edge, types, ref, dir)) return true;
        const std::uint64_t d = depth + 1;
        if (other == source) {
          if (edge.direction != Direction::Both) {
            if (!source_reported && admits(source)) report_source(d);
          } else if (tracking && (depth == 0 || branches[node].first_hop != ref.edge)) {
            report_source(d);
          }
          return true;
        }
        if (!visited.insert(other)) {
          if (tracking) {
            const Branch& there = branches[other];
            if (depth == 0) {
              if (there.first_hop != ref.edge) report_source(there.depth + 1);
            } else if (branches[node].first_hop != there.first_hop) {
              report_source(depth + there.depth + 1);
            }
          }
          return true;
        }
        if (tracking) branches[other] = Branch{depth == 0 ? ref.edge : branches[node].first_hop, d};
        if (d >= min_hops && admits(other)) reach(other, d);
        if (d < max_hops) queue.emplace_back(other, d);
        return true;
      });
    }
  }
  return {};
}

// Breadth-first variable-length form: each node once, at its smallest depth.
Result<std::vector<HopResult>> expand_bfs(const MatcherOptions& opts, NodeIndex source, const EdgeElement& edge,
                                          const NodeElement& target, std::optional<std::size_t> allowance,
                                          std::optional<NodeIndex> fixed, VisitedScratch& visited) {
  const DirGraph& g = *opts.graph;
  std::vector<HopResult> out;
  TESSEL_TRY(walk_breadth_first(
      opts, source, edge, edge_type_filter(edge), allowance, visited,
      [&](NodeIndex n) { return target_ok(g, n, edge, target, fixed); },
      [&](NodeIndex n, std::uint64_t d) {
        out.push_back(HopResult{n, VariableLengthPath{source, n, static_cast<std::uint32_t>(d), {}}});
      },
      [&] { return out.size(); }));
  return out;
}

// Every path of min to max hops with its steps; no relationship twice in a path.
struct PathEnumeration {
  const MatcherOptions& opts;
  const EdgeElement& edge;
  const NodeElement& target;
  EdgeTypeFilter types;
  std::optional<std::size_t> allowance;
  std::optional<NodeIndex> fixed;
  NodeIndex source;
  std::vector<PathStep> steps;
  std::vector<HopResult> out;
  std::size_t visits = 0;
  std::optional<GraphError> failure;

  bool full() const { return allowance && out.size() >= *allowance; }

  void walk(NodeIndex node) {
    const auto [min_hops, max_hops] = *edge.var_length;
    if (failure || full()) return;
    if (++visits % kExpansionCheckInterval == 0) {
      if (auto c = check_run(opts, out.size()); !c.ok()) {
        failure = std::move(c).error();
        return;
      }
    }
    if (steps.size() >= min_hops && target_ok(*opts.graph, node, edge, target, fixed))
      out.push_back(HopResult{node, VariableLengthPath{source, node, static_cast<std::uint32_t>(steps.size()), steps}});
    if (steps.size() >= max_hops) return;
    for (Direction dir : storage_directions(edge.direction)) {
      const bool skip_self = edge.direction == Direction::Both && dir == Direction::Incoming;
      for_each_edge_of(*opts.graph, opts.mask, node, dir, [&](const EdgeRef& ref, NodeIndex other) {
        if (failure || full()) return false;
        if (skip_self && other == node) return true;
        if (!edge_accepted(*opts.graph, edge, types, ref, dir)) return true;
        for (const PathStep& s : steps)
          if (s.edge == ref.edge) return true;
        steps.push_back(PathStep{ref.connection_type, other, ref.edge});
        walk(other);
        steps.pop_back();
        return true;
      });
    }
  }
};

}  // namespace

bool MatcherOptions::knows_connection_type(const std::string& name) const {
  MutexLock lock(known_mutex_);
  for (const auto& [n, known] : known_types_)
    if (n == name) return known;
  const bool known = indexes::has_connection_type(*graph, name);
  known_types_.emplace_back(name, known);
  return known;
}

void VisitedScratch::reset() {
  small_.clear();
  if (dense_) dense_set_.clear();
  dense_ = false;
}

bool VisitedScratch::insert(NodeIndex n) {
  if (!dense_) {
    if (small_.size() < kDenseVisitedThreshold) return small_.insert(n).second;
    dense_ = true;
    for (NodeIndex m : small_) dense_set_.insert(m);
    small_.clear();
  }
  return dense_set_.insert(n);
}

bool EdgeTypeFilter::accepts(InternedKey key) const {
  if (std::holds_alternative<Any>(filter)) return true;
  if (const One* one = std::get_if<One>(&filter)) return one->key == key;
  const auto& keys = std::get<Many>(filter).keys;
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

EdgeTypeFilter edge_type_filter(const EdgeElement& edge) {
  if (edge.connection_types && !edge.connection_types->empty()) {
    std::vector<InternedKey> keys;
    for (const std::string& name : *edge.connection_types) {
      InternedKey k = name_key(name);
      if (std::find(keys.begin(), keys.end(), k) == keys.end()) keys.push_back(k);
    }
    if (keys.size() == 1) return {EdgeTypeFilter::One{keys[0]}};
    return {EdgeTypeFilter::Many{std::move(keys)}};
  }
  if (edge.connection_type) return {EdgeTypeFilter::One{name_key(*edge.connection_type)}};
  return {EdgeTypeFilter::Any{}};
}

std::string rows_budget_error(std::string_view unit, std::string_view executing, std::uint64_t max,
                              std::uint64_t produced) {
  return fmt::format(
      "Query materialized {} {} while executing {}, exceeding the safety ceiling of {} {} that applies when no "
      "max_work_units is set. Add a LIMIT clause, or set an explicit max_work_units (per query: max_work_units=\u2026; "
      "per graph or session: set_default_max_work_units(\u2026)) to choose your own ceiling.",
      produced, unit, executing, max, unit);
}

Result<std::vector<HopResult>> expand_hop(const MatcherOptions& opts, NodeIndex source, const EdgeElement& edge,
                                          const NodeElement& target, std::optional<std::size_t> allowance,
                                          std::optional<NodeIndex> fixed_target, VisitedScratch& scratch) {
  const bool zero_min = edge.var_length && edge.var_length->first == 0;
  if (!zero_min && names_unknown_types(opts, edge)) return std::vector<HopResult>{};
  if (edge.var_length) {
    if (edge.var_length->first <= 1 && !edge.needs_path_info)
      return expand_bfs(opts, source, edge, target, allowance, fixed_target, scratch);
    PathEnumeration paths{opts, edge, target, edge_type_filter(edge), allowance, fixed_target, source, {}, {}, 0, {}};
    paths.walk(source);
    if (paths.failure) return std::move(*paths.failure);
    return std::move(paths.out);
  }
  return expand_single(opts, source, edge, target, allowance, fixed_target);
}

}  // namespace tessel::matching

// --- The counting forms of the hop expansion (hop_counts.h) ---

namespace tessel::matching {
namespace {

constexpr std::size_t kCountCheckInterval = 1024;
// Below this many nodes a count stays on the calling thread.
constexpr std::size_t kParallelCountThreshold = 4096;
// Nodes per piece of a parallel count.
constexpr std::size_t kCountGrain = 1024;
constexpr std::uint64_t kNotCounted = std::numeric_limits<std::uint64_t>::max();

Result<void> check_counting(const MatcherOptions& opts) {
  if (opts.deadline.cancelled()) return GraphError::cancelled();
  if (opts.deadline.expired()) return GraphError::timed_out(std::string(opts.timeout_message));
  return {};
}

std::uint64_t count_single(const HopCount& hop, NodeIndex source) {
  if (const std::optional<std::uint64_t> kept = hop.kept_count(source)) {
    fast_routes::taken(fast_routes::Route::KeptDegrees);
    return *kept;
  }
  std::uint64_t n = 0;
  hop.for_each_way(source, [&](const EdgeRef&, NodeIndex, Direction) { ++n; });
  return n;
}

bool add_paths(__int128& total, __int128 more) { return !__builtin_add_overflow(total, more, &total); }

GraphError path_count_overflow() { return GraphError::execution("path count exceeds Cypher integer range"); }

// Runs count(begin, end, tally) over [0, n): on the calling thread, or in
// pieces on the query pool, each piece into a tally of its own; the deadline
// and cancel flag are read every kCountCheckInterval nodes either way.
template <class Count>
Result<HopTally> count_over(const MatcherOptions& opts, std::size_t n, bool parallel, Count&& count) {
  HopTally total;
  if (!parallel || n < kParallelCountThreshold) {
    for (std::size_t begin = 0; begin < n; begin += kCountCheckInterval) {
      TESSEL_TRY(check_counting(opts));
      TESSEL_TRY(count(begin, std::min(n, begin + kCountCheckInterval), total));
    }
    return total;
  }
  ParallelFailure failure(opts.deadline);
  const ItemCheck check{1, opts.timeout_message};
  Mutex mu;
  bool overflow = false;
  run_in_query_pool([&] {
    parallel_detail::for_each_range(n, kCountGrain, [&](std::size_t begin, std::size_t end) {
      HopTally local;
      for (std::size_t at = begin; at < end; at += kCountCheckInterval) {
        if (!failure.check_parallel_item(at, check).ok()) return;
        Result<void> done = count(at, std::min(end, at + kCountCheckInterval), local);
        if (!done.ok()) {
          failure.record_failure(done.error());
          return;
        }
      }
      MutexLock lock(mu);
      total.work += local.work;
      if (!add_paths(total.paths, local.paths)) overflow = true;
    });
  });
  if (failure.failed()) return failure.into_error();
  if (overflow) return path_count_overflow();
  return total;
}

}  // namespace

HopCount::HopCount(const MatcherOptions& opts, const EdgeElement& edge, const NodeElement& target)
    : opts_(&opts), edge_(&edge), target_(&target), lists_(*opts.graph, opts.mask), types_(edge_type_filter(edge)) {
  const bool zero_min = edge.var_length && edge.var_length->first == 0;
  if (!zero_min) {
    auto known = [&](const std::string& n) { return opts.knows_connection_type(n); };
    if (edge.connection_types && !edge.connection_types->empty())
      never_ = std::none_of(edge.connection_types->begin(), edge.connection_types->end(), known);
    else if (edge.connection_type)
      never_ = !known(*edge.connection_type);
  }
  check_type_ = !edge.skip_target_type_check;
  if (target.alt_labels)
    for (const std::string& l : *target.alt_labels) alternatives_.push_back(name_key(l));
  else if (target.node_type)
    type_ = name_key(*target.node_type);
  for (const std::string& l : target.extra_labels) extras_.push_back(name_key(l));
  // Every node has one type: when the graph has ever held only this one,
  // every node carries it.
  const indexes::TypeIndex& types = opts.graph->type_index;
  type_universal_ = type_ && extras_.empty() && types.type_count() == 1 && types.has_node_type(*target.node_type);
  any_type_ = std::holds_alternative<EdgeTypeFilter::Any>(types_.filter);
  if (const auto* one = std::get_if<EdgeTypeFilter::One>(&types_.filter)) one_type_ = one->key;
  plain_ = lists_.heap != nullptr && lists_.mask == nullptr && !edge.filter && target_untested();
}

std::optional<std::uint64_t> HopCount::kept_count(NodeIndex source) const {
  if (!plain_ || never_ || edge_->var_length || edge_->direction == Direction::Both) return std::nullopt;
  if (!any_type_ && !one_type_) return std::nullopt;
  const std::optional<std::uint32_t> n =
      lists_.heap->kept_degree(source, edge_->direction == Direction::Outgoing, any_type_ ? std::nullopt : one_type_);
  if (!n) return std::nullopt;
  return std::uint64_t{*n};
}

bool HopCount::target_passes(NodeIndex n) const {
  const DirGraph& g = *opts_->graph;
  // Every node the graph holds carries the one type it has ever had.
  if (check_type_ && !type_universal_) {
    if (target_->alt_labels) {
      if (std::none_of(alternatives_.begin(), alternatives_.end(),
                       [&](InternedKey k) { return node_carries_label(g, n, k); }))
        return false;
    } else if (type_ && !node_carries_label(g, n, *type_)) {
      return false;
    }
    for (InternedKey k : extras_)
      if (!node_carries_label(g, n, k)) return false;
  }
  return !target_->properties || target_->properties(g, n);
}

bool HopCount::target_untested() const {
  const bool labels = check_type_ && (target_->alt_labels || (type_ && !type_universal_) || !extras_.empty());
  return !labels && !target_->properties;
}

bool HopCount::readmits(const EdgeRef& ref, NodeIndex middle) const {
  if (never_) return false;
  std::uint64_t ways = 0;
  for (Direction dir : storage_directions(edge_->direction)) {
    // The relationship is on the middle node's list of this direction when
    // the middle node is its source (outgoing) or its target (incoming).
    const bool listed = dir == Direction::Outgoing ? ref.source == middle : ref.target == middle;
    if (!listed) continue;
    const NodeIndex other = dir == Direction::Outgoing ? ref.target : ref.source;
    if (edge_->direction == Direction::Both && dir == Direction::Incoming && other == middle) continue;
    if (admits(ref, dir) && target_passes(other)) ++ways;
  }
  return ways > 0;
}

Result<std::uint64_t> HopCount::count(NodeIndex source, VisitedScratch& scratch) const {
  if (single()) return never_ ? 0 : count_single(*this, source);
  const std::vector<HopResult> ways =
      TESSEL_TRY(expand_hop(*opts_, source, *edge_, *target_, std::nullopt, std::nullopt, scratch));
  return static_cast<std::uint64_t>(ways.size());
}

Result<std::uint64_t> HopCount::for_each_reached(NodeIndex source, VisitedScratch& scratch,
                                                 absl::FunctionRef<void(NodeIndex)> f) const {
  if (!breadth_first())
    return GraphError::internal("internal: a breadth-first reach over a hop without that form", TESSEL_HERE);
  if (never_) return 0;
  std::uint64_t reached = 0;
  TESSEL_TRY(walk_breadth_first(
      *opts_, source, *edge_, types_, std::nullopt, scratch, [&](NodeIndex n) { return target_passes(n); },
      [&](NodeIndex n, std::uint64_t) {
        ++reached;
        f(n);
      },
      [&] { return reached; }));
  return reached;
}

namespace {

// The ways of `hop` from each source, walking each source's lists.
Result<HopTally> count_hops_by_lists(const HopCount& hop, std::span<const NodeIndex> sources, std::span<__int128> out,
                                     bool parallel) {
  return count_over(hop.options(), sources.size(), parallel && hop.single(),
                    [&](std::size_t begin, std::size_t end, HopTally& tally) -> Result<void> {
                      VisitedScratch scratch;
                      for (std::size_t i = begin; i < end; ++i) {
                        const std::uint64_t n = TESSEL_TRY(hop.count(sources[i], scratch));
                        out[i] = n;
                        tally.work += 1 + n;
                        tally.paths += n;
                      }
                      return {};
                    });
}

}  // namespace

Result<HopTally> two_hop_paths_from(const HopCount& first, const HopCount& second, NodeIndex start) {
  HopTally tally;
  if (!first.single() || !second.single())
    return GraphError::internal("internal: a two-hop count over a variable-length hop", TESSEL_HERE);
  std::uint64_t firsts = 0;
  std::uint64_t repeated = 0;
  std::uint64_t seconds = 0;
  first.for_each_way(start, [&](const EdgeRef& ref, NodeIndex middle, Direction) {
    ++firsts;
    if (second.readmits(ref, middle)) ++repeated;
    const std::uint64_t n = count_single(second, middle);
    seconds += n;
    tally.work += 1 + n;
  });
  tally.work += 1 + firsts;
  tally.paths = static_cast<__int128>(seconds) - static_cast<__int128>(repeated);
  return tally;
}

Result<HopTally> two_hop_paths_each(const HopCount& first, const HopCount& second, std::span<const NodeIndex> starts,
                                    std::span<__int128> out, bool parallel) {
  if (out.size() != starts.size())
    return GraphError::internal("internal: two-hop counts need one slot per start", TESSEL_HERE);
  return count_over(first.options(), starts.size(), parallel,
                    [&](std::size_t begin, std::size_t end, HopTally& tally) -> Result<void> {
                      for (std::size_t i = begin; i < end; ++i) {
                        const HopTally one = TESSEL_TRY(two_hop_paths_from(first, second, starts[i]));
                        out[i] = one.paths;
                        tally.work += one.work;
                        tally.paths += one.paths;
                      }
                      return {};
                    });
}

namespace {

// A node test answered once per node: 0 not yet asked, 1 passes, 2 fails.
// Workers that race on a node store the same answer.
class NodeTestCache {
 public:
  explicit NodeTestCache(std::size_t bound) : answers_(bound, 0) {}
  template <class Test>
  bool passes(NodeIndex n, const Test& test) {
    if (n >= answers_.size()) return test(n);
    std::atomic_ref<std::uint8_t> slot(answers_[n]);
    std::uint8_t known = slot.load(std::memory_order_relaxed);
    if (known == 0) {
      known = test(n) ? 1 : 2;
      slot.store(known, std::memory_order_relaxed);
    }
    return known == 1;
  }

 private:
  std::vector<std::uint8_t> answers_;
};

// The ends of a relationship in the order a directed hop crosses it.
std::pair<NodeIndex, NodeIndex> crossed(Direction d, NodeIndex source, NodeIndex target) {
  return d == Direction::Outgoing ? std::pair{source, target} : std::pair{target, source};
}

// Calls before_slot(i) for every slot i of [begin, end) of the relationship
// table, then f(ref) when the slot holds a live relationship that the mask
// (when there is one) shows.
template <class BeforeSlot, class F>
void for_each_visible_edge(const storage::HeapGraph& heap, const temporal::ValidTimeMask* mask, std::size_t begin,
                           std::size_t end, BeforeSlot&& before_slot, F&& f) {
  for (std::size_t i = begin; i < end; ++i) {
    before_slot(i);
    const auto e = static_cast<EdgeIndex>(i);
    const storage::EdgeRecord* rec = heap.edge(e);
    if (rec == nullptr) continue;
    const auto ends = heap.endpoints(e);
    if (mask != nullptr && !mask->edge_visible(e, ends->first, ends->second)) continue;
    f(EdgeRef{rec->connection_type, ends->first, ends->second, e});
  }
}

template <class F>
void for_each_visible_edge(const storage::HeapGraph& heap, const temporal::ValidTimeMask* mask, std::size_t begin,
                           std::size_t end, F&& f) {
  for_each_visible_edge(
      heap, mask, begin, end, [](std::size_t) {}, std::forward<F>(f));
}

// Each middle node's ways in over the first hop and out over the second, as
// one worker of a two-hop count found them in the relationships it read: a
// byte per node and direction (so that every worker's counters together stay
// small enough for the cache); each 256th way of a node moves to the shared
// spill counters. `firsts` and `repeated` count the ways of the first hop and
// those that are also a way of the second hop out of the node they reach.
struct ChainLane {
  explicit ChainLane(std::size_t bound) : into(bound, 0), out_of(bound, 0) {}
  std::vector<std::uint8_t> into;
  std::vector<std::uint8_t> out_of;
  std::uint64_t firsts = 0;
  std::uint64_t repeated = 0;
};

// How many workers of a parallel two-hop count keep counters of their own: one
// per worker, while their counters take no more than a quarter of what the
// relationship table they read takes (an edge slot is 32 bytes), or 64 MiB.
std::size_t chain_lanes_allowed(std::size_t workers, std::size_t bound, std::size_t edges) {
  const std::size_t lane_bytes = std::max<std::size_t>(bound, 1) * 2;
  const std::size_t budget = std::max<std::size_t>(std::size_t{64} << 20, edges * 8);
  return std::clamp<std::size_t>(budget / lane_bytes, 1, std::max<std::size_t>(workers, 1));
}

// The two-hop count over the relationship table in slot order, in one pass:
// each way of the first hop (from a start, into a passing middle node) counts
// for the node it reaches, each way of the second hop (into a passing end
// node) for the node it leaves; the paths are the sum over middle nodes of
// ways in times ways out, less each relationship that is a way of both hops
// at one middle node (the walk does not use a relationship twice). Asked for
// parallel, workers claim runs of the table and count into counters of their
// own, which are then summed node range by node range. Work as the walk
// charges it: each start and each reached middle node once, each way of the
// first hop once, each way of the second hop out of a reached middle node
// once.
Result<HopTally> two_hop_paths_by_table(const HopCount& first, const HopCount& second,
                                        std::span<const NodeIndex> starts, std::size_t bound, bool parallel) {
  const storage::HeapGraph& heap = *first.heap();
  const MatcherOptions& opts = first.options();
  const Direction d0 = first.direction();
  const Direction d1 = second.direction();
  const temporal::ValidTimeMask* mask = opts.mask;
  std::vector<std::uint8_t> is_start(bound, 0);
  for (NodeIndex s : starts)
    if (s < bound) is_start[s] = 1;
  // Both hops judged by the relationship type alone: a slot's ends need no
  // test of their own.
  const bool plain = first.plain() && second.plain();
  const bool test_middles = !first.target_untested(), test_ends = !second.target_untested();
  NodeTestCache middle_ok(test_middles ? bound : 0), end_ok(test_ends ? bound : 0);
  auto middle_test = [&](NodeIndex n) { return first.target_passes(n); };
  auto end_test = [&](NodeIndex n) { return second.target_passes(n); };
  const std::size_t edges = heap.edge_bound();
  const bool shared = parallel && edges >= kParallelCountThreshold;
  // A node's count stays below 2^32: edge indices are 32-bit.
  std::vector<std::uint32_t> into_spill(bound, 0), out_spill(bound, 0);
  auto add = [shared](std::uint8_t& counter, std::uint32_t& spill) {
    if (++counter != 0) return;
    if (shared)
      std::atomic_ref<std::uint32_t>(spill).fetch_add(256, std::memory_order_relaxed);
    else
      spill += 256;
  };
  // Counts the relationships of [begin, end) into `lane`, fetching the
  // counters of the relationship kAhead slots further on (past `end` too)
  // before they are needed.
  constexpr std::size_t kAhead = 16;
  auto count_edges = [&](std::size_t begin, std::size_t end, ChainLane& lane) {
    std::uint8_t* const into = lane.into.data();
    std::uint8_t* const out_of = lane.out_of.data();
    std::uint64_t firsts = 0, repeated = 0;
    auto fetch_ahead = [&](std::size_t i) {
      if (i + kAhead >= edges) return;
      if (const auto far = heap.endpoints(static_cast<EdgeIndex>(i + kAhead))) {
        const NodeIndex to = crossed(d0, far->first, far->second).second;
        const NodeIndex from = crossed(d1, far->first, far->second).first;
        if (to < bound) __builtin_prefetch(&into[to], 1);
        if (from < bound) __builtin_prefetch(&out_of[from], 1);
      }
    };
    for_each_visible_edge(heap, mask, begin, end, fetch_ahead, [&](const EdgeRef& ref) {
      const auto [from, to] = crossed(d0, ref.source, ref.target);
      const bool first_way = from < bound && to < bound && is_start[from] != 0 && first.admits(ref, d0) &&
                             (!test_middles || middle_ok.passes(to, middle_test));
      if (first_way) {
        add(into[to], into_spill[to]);
        ++firsts;
      }
      const auto [middle, end_node] = crossed(d1, ref.source, ref.target);
      if (middle >= bound || !second.admits(ref, d1) || (test_ends && !end_ok.passes(end_node, end_test))) return;
      add(out_of[middle], out_spill[middle]);
      if (first_way && middle == to) ++repeated;
    });
    lane.firsts += firsts;
    lane.repeated += repeated;
  };
  // The loop above without the per-slot tests: a live slot's type is all
  // that is judged.
  // The counters are asked for further ahead, as each slot takes less time.
  // The type tests are answered once per run of slots of one type.
  constexpr std::size_t kPlainAhead = 32;
  auto count_plain_edges = [&](std::size_t begin, std::size_t end, ChainLane& lane) {
    std::uint8_t* const into = lane.into.data();
    std::uint8_t* const out_of = lane.out_of.data();
    std::uint64_t firsts = 0, repeated = 0;
    std::optional<InternedKey> judged_type;
    bool first_admits = false, second_admits = false;
    for (std::size_t i = begin; i < end; ++i) {
      if (i + kPlainAhead < edges)
        if (const auto far = heap.endpoints(static_cast<EdgeIndex>(i + kPlainAhead))) {
          const NodeIndex far_to = crossed(d0, far->first, far->second).second;
          const NodeIndex far_from = crossed(d1, far->first, far->second).first;
          if (far_to < bound) __builtin_prefetch(&into[far_to], 1);
          if (far_from < bound) __builtin_prefetch(&out_of[far_from], 1);
        }
      const storage::EdgeRecord* rec = heap.edge(static_cast<EdgeIndex>(i));
      if (rec == nullptr) continue;
      const auto ends = *heap.endpoints(static_cast<EdgeIndex>(i));
      if (judged_type != rec->connection_type) {
        judged_type = rec->connection_type;
        first_admits = first.type_admits(*judged_type);
        second_admits = second.type_admits(*judged_type);
      }
      const auto [from, to] = crossed(d0, ends.first, ends.second);
      const NodeIndex middle = crossed(d1, ends.first, ends.second).first;
      const bool first_way = first_admits && from < bound && to < bound && is_start[from] != 0;
      if (first_way) {
        add(into[to], into_spill[to]);
        ++firsts;
      }
      if (!second_admits || middle >= bound) continue;
      add(out_of[middle], out_spill[middle]);
      if (first_way && middle == to) ++repeated;
    }
    lane.firsts += firsts;
    lane.repeated += repeated;
  };
  auto count_run = [&](std::size_t begin, std::size_t end, ChainLane& lane) {
    if (plain)
      count_plain_edges(begin, end, lane);
    else
      count_edges(begin, end, lane);
  };

  std::vector<std::optional<ChainLane>> lanes;
  if (!shared) {
    ChainLane& lane = lanes.emplace_back(std::in_place, bound).value();
    for (std::size_t begin = 0; begin < edges; begin += kCountCheckInterval) {
      TESSEL_TRY(check_counting(opts));
      count_run(begin, std::min(edges, begin + kCountCheckInterval), lane);
    }
  } else {
    // Each worker counts into a lane of its own, made when it first claims a
    // run of the table (so the workers clear their counters side by side);
    // a worker that comes late may find every run claimed.
    ParallelFailure failure(opts.deadline);
    const ItemCheck check{1, opts.timeout_message};
    std::atomic<std::size_t> next{0};
    run_in_query_pool([&] {
      lanes.resize(chain_lanes_allowed(current_worker_count(), bound, edges));
      parallel_detail::for_each_range(lanes.size(), 1, [&](std::size_t first_lane, std::size_t last_lane) {
        for (std::size_t l = first_lane; l < last_lane; ++l) {
          try {
            for (std::size_t at = next.fetch_add(kCountCheckInterval, std::memory_order_relaxed); at < edges;
                 at = next.fetch_add(kCountCheckInterval, std::memory_order_relaxed)) {
              if (!failure.check_parallel_item(at, check).ok()) return;
              if (!lanes[l]) lanes[l].emplace(bound);
              count_run(at, std::min(edges, at + kCountCheckInterval), *lanes[l]);
            }
          } catch (const std::bad_alloc&) {
            failure.record_failure(statement_out_of_memory());
            return;
          }
        }
      });
    });
    if (failure.failed()) return failure.into_error();
  }

  std::vector<const ChainLane*> counted;
  HopTally tally;
  __int128 repeated = 0;
  for (const std::optional<ChainLane>& lane : lanes)
    if (lane) {
      counted.push_back(&*lane);
      tally.work += lane->firsts;
      repeated += lane->repeated;
    }
  // The lanes summed per node, a block of nodes at a time.
  auto products = [&](std::size_t begin, std::size_t end, HopTally& t) -> Result<void> {
    std::array<std::uint32_t, kCountCheckInterval> into{}, out_of{};
    const std::size_t n = end - begin;
    for (std::size_t i = 0; i < n; ++i) {
      into[i] = into_spill[begin + i];
      out_of[i] = out_spill[begin + i];
    }
    for (const ChainLane* lane : counted)
      for (std::size_t i = 0; i < n; ++i) {
        into[i] += lane->into[begin + i];
        out_of[i] += lane->out_of[begin + i];
      }
    __int128 paths = 0;
    std::uint64_t work = 0;
    for (std::size_t i = 0; i < n; ++i) {
      paths += static_cast<__int128>(std::uint64_t{into[i]} * out_of[i]);
      if (into[i] != 0) work += 1 + std::uint64_t{out_of[i]};
    }
    t.paths += paths;
    t.work += work;
    return {};
  };
  const HopTally summed = TESSEL_TRY(count_over(opts, bound, shared, products));
  tally.paths = summed.paths - repeated;
  tally.work += summed.work + starts.size();
  return tally;
}

// The ways of a single hop out of every node, read from the relationship
// table in slot order (cut over the pool when asked): a relationship counts
// for the node it is crossed from in each storage direction the hop reads
// (an undirected hop meets a self-loop once).
Result<std::vector<std::uint32_t>> hop_counts_by_table(const HopCount& hop, std::size_t bound, bool parallel) {
  const storage::HeapGraph& heap = *hop.heap();
  const temporal::ValidTimeMask* mask = hop.options().mask;
  const Direction d = hop.direction();
  const bool test_targets = !hop.target_untested();
  NodeTestCache target_ok(test_targets ? bound : 0);
  auto target_test = [&](NodeIndex n) { return hop.target_passes(n); };
  // A node's count stays below 2^32: edge indices are 32-bit.
  std::vector<std::uint32_t> counts(bound, 0);
  const std::size_t edges = heap.edge_bound();
  const bool shared = parallel && edges >= kParallelCountThreshold;
  auto add = [&](NodeIndex from, NodeIndex to, const EdgeRef& ref, Direction dir) {
    if (from >= bound || !hop.admits(ref, dir) || (test_targets && !target_ok.passes(to, target_test))) return;
    if (shared)
      std::atomic_ref<std::uint32_t>(counts[from]).fetch_add(1, std::memory_order_relaxed);
    else
      ++counts[from];
  };
  auto ways = [&](std::size_t begin, std::size_t end, HopTally&) -> Result<void> {
    for_each_visible_edge(heap, mask, begin, end, [&](const EdgeRef& ref) {
      if (d != Direction::Incoming) add(ref.source, ref.target, ref, Direction::Outgoing);
      if (d == Direction::Incoming || (d == Direction::Both && ref.source != ref.target))
        add(ref.target, ref.source, ref, Direction::Incoming);
    });
    return {};
  };
  TESSEL_TRY(count_over(hop.options(), edges, shared, ways));
  return counts;
}

// The one-hop count over the relationship table in slot order: every
// relationship the hop crosses from a source, in each storage direction it
// reads (an undirected hop meets a self-loop once). Work as the list walk
// charges it: each source once, each way once.
Result<HopTally> one_hop_paths_by_table(const HopCount& hop, std::span<const NodeIndex> sources, std::size_t bound,
                                        bool parallel) {
  const storage::HeapGraph& heap = *hop.heap();
  const temporal::ValidTimeMask* mask = hop.options().mask;
  const Direction d = hop.direction();
  std::vector<std::uint8_t> is_source(bound, 0);
  for (NodeIndex s : sources)
    if (s < bound) is_source[s] = 1;
  // A target without tests passes everywhere: no per-relationship lookup.
  const bool test_targets = !hop.target_untested();
  NodeTestCache target_ok(test_targets ? bound : 0);
  auto target_test = [&](NodeIndex n) { return hop.target_passes(n); };
  auto way = [&](const EdgeRef& ref, Direction dir, NodeIndex from, NodeIndex to) {
    return from < bound && is_source[from] != 0 && hop.admits(ref, dir) &&
           (!test_targets || target_ok.passes(to, target_test));
  };
  auto ways = [&](std::size_t begin, std::size_t end, HopTally& t) -> Result<void> {
    std::uint64_t found = 0;
    for_each_visible_edge(heap, mask, begin, end, [&](const EdgeRef& ref) {
      if (d != Direction::Incoming && way(ref, Direction::Outgoing, ref.source, ref.target)) ++found;
      if (d == Direction::Incoming || (d == Direction::Both && ref.source != ref.target))
        if (way(ref, Direction::Incoming, ref.target, ref.source)) ++found;
    });
    t.work += found;
    t.paths += found;
    return {};
  };
  const std::size_t edges = heap.edge_bound();
  HopTally tally = TESSEL_TRY(count_over(hop.options(), edges, parallel && edges >= kParallelCountThreshold, ways));
  tally.work += sources.size();
  return tally;
}

}  // namespace

Result<HopTally> two_hop_paths_over(const HopCount& first, const HopCount& second, std::span<const NodeIndex> starts,
                                    bool parallel) {
  if (!first.single() || !second.single())
    return GraphError::internal("internal: a two-hop count over a variable-length hop", TESSEL_HERE);
  const DirGraph& g = *first.options().graph;
  if (first.never() || second.never()) return HopTally{0, starts.size()};
  {
    const std::size_t bound = storage::backend_node_bound(g.backend);
    const bool directed = first.direction() != Direction::Both && second.direction() != Direction::Both;
    if (directed && first.heap() != nullptr && first.heap() == second.heap() && starts.size() >= bound / 4 &&
        first.heap()->node_bound() == bound)
      return two_hop_paths_by_table(first, second, starts, bound, parallel);
  }
  // The second hop's count per middle node, taken once; for a few starts in
  // a large graph each middle node is walked as it comes.
  const std::size_t bound = storage::backend_node_bound(g.backend);
  std::vector<std::uint64_t> middles;
  if (starts.size() >= bound / 64) middles.assign(bound, kNotCounted);
  const bool shared = parallel && starts.size() >= kParallelCountThreshold;
  auto second_count = [&](NodeIndex middle, HopTally& tally) -> std::uint64_t {
    if (middle >= middles.size()) {
      const std::uint64_t n = count_single(second, middle);
      tally.work += 1 + n;
      return n;
    }
    std::atomic_ref<std::uint64_t> slot(middles[middle]);
    std::uint64_t n = slot.load(std::memory_order_relaxed);
    if (n != kNotCounted) return n;
    n = count_single(second, middle);
    std::uint64_t expected = kNotCounted;
    // The worker that records the count charges its work, once per node.
    if (!shared || slot.compare_exchange_strong(expected, n, std::memory_order_relaxed)) {
      if (!shared) slot.store(n, std::memory_order_relaxed);
      tally.work += 1 + n;
    }
    return n;
  };
  return count_over(first.options(), starts.size(), shared,
                    [&](std::size_t begin, std::size_t end, HopTally& tally) -> Result<void> {
                      for (std::size_t i = begin; i < end; ++i) {
                        std::uint64_t firsts = 0;
                        __int128 paths = 0;
                        first.for_each_way(starts[i], [&](const EdgeRef& ref, NodeIndex middle, Direction) {
                          ++firsts;
                          paths += second_count(middle, tally);
                          if (second.readmits(ref, middle)) --paths;
                        });
                        tally.work += 1 + firsts;
                        if (!add_paths(tally.paths, paths)) return path_count_overflow();
                      }
                      return {};
                    });
}

Result<HopTally> count_hops_each(const HopCount& hop, std::span<const NodeIndex> sources, std::span<__int128> out,
                                 bool parallel) {
  if (out.size() != sources.size())
    return GraphError::internal("internal: hop counts need one slot per source", TESSEL_HERE);
  // Over most of a heap graph one read of the relationship table counts
  // every node's ways; the lists are walked otherwise.
  const std::size_t bound = storage::backend_node_bound(hop.options().graph->backend);
  if (!hop.single() || hop.heap() == nullptr || sources.size() < bound / 4 || hop.heap()->node_bound() != bound)
    return count_hops_by_lists(hop, sources, out, parallel);
  if (hop.never()) {
    std::fill(out.begin(), out.end(), __int128{0});
    return HopTally{0, sources.size()};
  }
  // Kept degrees answer each source without the table.
  if (hop.kept_count(0)) {
    fast_routes::taken(fast_routes::Route::KeptDegrees);
    HopTally tally;
    for (std::size_t i = 0; i < sources.size(); ++i) {
      const std::uint64_t n = *hop.kept_count(sources[i]);
      out[i] = n;
      tally.work += 1 + n;
      tally.paths += n;
    }
    return tally;
  }
  const std::vector<std::uint32_t> counts = TESSEL_TRY(hop_counts_by_table(hop, bound, parallel));
  HopTally tally;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    const std::uint64_t n = sources[i] < bound ? counts[sources[i]] : 0;
    out[i] = n;
    tally.work += 1 + n;
    tally.paths += n;
  }
  return tally;
}

Result<HopTally> one_hop_paths_over(const HopCount& hop, std::span<const NodeIndex> sources, bool parallel) {
  if (!hop.single()) {
    std::vector<__int128> each(sources.size(), 0);
    return count_hops_each(hop, sources, each, parallel);
  }
  if (hop.never()) return HopTally{0, sources.size()};
  const DirGraph& g = *hop.options().graph;
  const std::size_t bound = storage::backend_node_bound(g.backend);
  if (hop.heap() != nullptr && hop.kept_count(0)) {
    fast_routes::taken(fast_routes::Route::KeptDegrees);
    HopTally tally;
    for (const NodeIndex source : sources) {
      const std::uint64_t n = *hop.kept_count(source);
      tally.work += 1 + n;
      tally.paths += n;
    }
    return tally;
  }
  if (hop.heap() != nullptr && sources.size() >= bound / 4 && hop.heap()->node_bound() == bound)
    return one_hop_paths_by_table(hop, sources, bound, parallel);
  std::vector<__int128> each(sources.size(), 0);
  return count_hops_each(hop, sources, each, parallel);
}

}  // namespace tessel::matching
