// One hop from one source node: the single-hop edge walk, the breadth-first
// variable-length search, and the path enumeration of variable-length edges
// that need their steps.
#include <algorithm>
#include <deque>
#include <span>

#include <fmt/format.h>

#include "graph/dir_graph/dir_graph.h"
#include "graph/indexes/type_id_index_entries.h"
#include "graph/matching/pattern_matching/matcher.h"
#include "graph/parallel/parallel_failure.h"
#include "graph/storage/backend/backend_iter.h"

namespace tessel::matching {
namespace {

constexpr std::size_t kDenseVisitedThreshold = 127;
constexpr std::size_t kExpansionCheckInterval = 512;

// The storage lists a walk in direction d reads, outgoing first.
std::span<const Direction> storage_directions(Direction d) {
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

// Calls f(EdgeRef, other node) for each relationship of `n` in one storage
// direction, in adjacency order, until f answers false.
template <class F>
void for_each_edge_of(const DirGraph& g, NodeIndex n, Direction dir, F&& f) {
  const bool out = dir == Direction::Outgoing;
  if (g.backend.innermost().disk() != nullptr) {
    // Read from the generation's maps, in the order a heap graph lists them.
    storage::EdgesIter it = storage::backend_edges_directed(
        g.backend, n, out ? storage::Direction::Outgoing : storage::Direction::Incoming);
    while (auto r = it.next()) {
      if (r->record == nullptr) continue;
      EdgeRef ref{r->record->connection_type, r->source, r->target, r->index};
      if (!f(ref, out ? r->target : r->source)) return;
    }
    return;
  }
  const storage::HeapGraph& graph = g.backend.heap().graph;
  for (EdgeIndex e = out ? graph.first_out(n) : graph.first_in(n); e != storage::kNoIndex;
       e = out ? graph.next_out(e) : graph.next_in(e)) {
    const storage::EdgeRecord* rec = graph.edge(e);
    auto ends = graph.endpoints(e);
    if (rec == nullptr || !ends) continue;
    EdgeRef ref{rec->connection_type, ends->first, ends->second, e};
    if (!f(ref, out ? ends->second : ends->first)) return;
  }
}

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
  for (Direction dir : storage_directions(edge.direction)) {
    const bool skip_self = edge.direction == Direction::Both && dir == Direction::Incoming;
    for_each_edge_of(g, source, dir, [&](const EdgeRef& ref, NodeIndex other) {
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

// Breadth-first variable-length form: each node once, at its smallest depth.
Result<std::vector<HopResult>> expand_bfs(const MatcherOptions& opts, NodeIndex source, const EdgeElement& edge,
                                          const NodeElement& target, std::optional<std::size_t> allowance,
                                          std::optional<NodeIndex> fixed, VisitedScratch& visited) {
  const DirGraph& g = *opts.graph;
  const auto [min_hops, max_hops] = *edge.var_length;
  const EdgeTypeFilter types = edge_type_filter(edge);
  std::vector<HopResult> out;
  auto full = [&] { return allowance && out.size() >= *allowance; };
  visited.reset();
  visited.insert(source);
  if (min_hops == 0 && target_ok(g, source, edge, target, fixed))
    out.push_back(HopResult{source, VariableLengthPath{source, source, 0, {}}});
  std::deque<std::pair<NodeIndex, std::uint64_t>> queue{{source, 0}};
  std::size_t taken = 0;
  while (!queue.empty() && !full()) {
    auto [node, depth] = queue.front();
    queue.pop_front();
    if (++taken % kExpansionCheckInterval == 0) {
      if (auto c = check_run(opts, out.size()); !c.ok()) return std::move(c).error();
    }
    if (depth >= max_hops) continue;
    for (Direction dir : storage_directions(edge.direction)) {
      for_each_edge_of(
          g, node, dir,
          [&, depth = depth, min_hops = min_hops, max_hops = max_hops](const EdgeRef& ref, NodeIndex other) {
            if (full()) return false;
            if (!edge_accepted(g, edge, types, ref, dir) || !visited.insert(other)) return true;
            const std::uint64_t d = depth + 1;
            if (d >= min_hops && target_ok(g, other, edge, target, fixed))
              out.push_back(HopResult{other, VariableLengthPath{source, other, static_cast<std::uint32_t>(d), {}}});
            if (d < max_hops) queue.emplace_back(other, d);
            return true;
          });
    }
  }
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
      for_each_edge_of(*opts.graph, node, dir, [&](const EdgeRef& ref, NodeIndex other) {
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
  dense_ = false;
  if (++generation_ == 0) {  // stamps wrapped: start them afresh
    std::fill(stamps_.begin(), stamps_.end(), 0);
    generation_ = 1;
  }
}

bool VisitedScratch::insert(NodeIndex n) {
  if (!dense_) {
    if (small_.size() < kDenseVisitedThreshold) return small_.insert(n).second;
    dense_ = true;
    for (NodeIndex m : small_) {
      if (m >= stamps_.size()) stamps_.resize(static_cast<std::size_t>(m) + 1, 0);
      stamps_[m] = generation_;
    }
    small_.clear();
  }
  if (n >= stamps_.size())
    stamps_.resize(std::max<std::size_t>(static_cast<std::size_t>(n) + 1, stamps_.size() * 2), 0);
  if (stamps_[n] == generation_) return false;
  stamps_[n] = generation_;
  return true;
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
