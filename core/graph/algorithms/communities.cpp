#include "graph/algorithms/communities.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <numeric>
#include <type_traits>

#include <absl/container/flat_hash_map.h>

#include "graph/algorithms/community_storage.h"
#include "graph/parallel/query_pool.h"
#include "platform/fast_routes.h"
#include "platform/mutex.h"

namespace tessel::algo {
namespace {

using Assignment = std::vector<std::uint64_t>;

// Walks over one level: walk(v, f) calls f(neighbour, weight) per entry;
// entries() gives the level's offsets where it has them (none over storage).
struct LevelWalk {
  const LevelGraph* lg;
  template <class F>
  void operator()(std::uint32_t v, F&& f) const {
    for (std::uint64_t k = lg->offsets[v]; k != lg->offsets[v + 1]; ++k) f(lg->targets[k], lg->weights[k]);
  }
  const std::vector<std::uint64_t>* entries() const { return &lg->offsets; }
};
struct StorageWalk {
  const StorageCommunityView* view;
  template <class F>
  void operator()(std::uint32_t v, F&& f) const {
    storage_node_walk(*view, v, f);
  }
  const std::vector<std::uint64_t>* entries() const { return nullptr; }
};
LevelWalk level_walk(const LevelGraph& lg) { return LevelWalk{&lg}; }
StorageWalk storage_walk(const StorageCommunityView& view) { return StorageWalk{&view}; }

// A vertex's candidates as its last walk left them: the communities met, in
// the order first met (a community met only through zero weights may come
// twice), each with its summed link weight. They hold until a neighbour of
// the vertex changes community: the vertex's own moves and the community
// strengths play no part in them, so a vertex whose candidates hold is
// judged from them alone, with the very sums a new walk would make. Kept
// for an in-memory level, whose entry count per vertex bounds them; a walk
// over storage keeps none (its memory grows with the nodes only).
struct CandidateMemo {
  const std::vector<std::uint64_t>& offsets;  // vertex v's room starts at offsets[v]
  std::unique_ptr<std::uint32_t[]> community;
  std::unique_ptr<double[]> link;
  std::vector<std::uint32_t> count;
  std::vector<std::uint8_t> held;  // 1 while v's candidates hold
  // The place of v's own community among its candidates (kNotMet: none):
  // set by each walk and by each move of v, which leaves its candidates.
  std::vector<std::uint32_t> own;
  static constexpr std::uint32_t kNotMet = std::numeric_limits<std::uint32_t>::max();
  // While v's candidates hold and the moved strength stays below stay_until[v],
  // v stays (see StayBound); -infinity once v moves or cannot be bounded.
  std::vector<double> stay_until;

  explicit CandidateMemo(const std::vector<std::uint64_t>& offsets_)
      : offsets(offsets_),
        community(std::make_unique_for_overwrite<std::uint32_t[]>(offsets_.back())),
        link(std::make_unique_for_overwrite<double[]>(offsets_.back())),
        count(offsets_.size() - 1, 0),
        held(offsets_.size() - 1, 0),
        own(offsets_.size() - 1, kNotMet),
        stay_until(offsets_.size() - 1, -std::numeric_limits<double>::infinity()) {}
};

// How far ahead a fresh walk fetches an entry's community, and the scratch
// weight of that community.
constexpr std::uint64_t kFetchCommunityAhead = 16;
constexpr std::uint64_t kFetchScratchAhead = 8;

// A vertex whose candidates hold is judged on the very link weights again;
// only the community strengths Σ have moved since. A move of strength k
// shifts two Σ by k each, so every gain of the vertex shifts by at most
// 2·|γ/(2m²)|·|k_i|·k, its stay margin (minus the largest gain) shrinks by
// no more, and while the moved strength since stays below the margin over
// that rate the vertex stays as its judgement would find. The bound
// allows for the rounding of the gains (both judgements) and of the Σ and
// moved-strength sums, far above the rounding itself.
struct StayBound {
  double unit_rate;   // 2·|γ/(2m²)|
  double sigma_span;  // Σ|k_v|: bounds every |Σ_c| and its rounding
  double inv_m_abs;
  double sum_slack;  // relative error of the running moved strength

  // The moved strength below which vertex i, which stayed with a margin
  // `margin` over links of at most `link_max`, stays; -infinity for none.
  double until(double moved_now, double margin, double link_max, double k_i) const {
    constexpr double u = std::numeric_limits<double>::epsilon();
    const double k = std::abs(k_i);
    const double rounding = 64.0 * u * (2.0 * link_max * inv_m_abs + 0.5 * unit_rate * k * (4.0 * sigma_span + k));
    const double budget = margin - rounding;
    if (!(budget > 0.0)) return -std::numeric_limits<double>::infinity();
    const double rate = unit_rate * k;
    if (rate == 0.0) return std::numeric_limits<double>::infinity();
    const double allowed = budget / rate * (1.0 - 1e-9);
    return (allowed + moved_now * (1.0 - sum_slack)) / (1.0 + sum_slack);
  }
};

// Moves single vertices to the neighbouring community of the largest
// strictly positive modularity gain, pass after pass, until a pass moves
// nothing or kMaxMovingPasses passes ran. The answer is not renumbered.
// A walk over an in-memory level lets each vertex keep its candidates
// between passes (CandidateMemo); a walk over storage keeps none.
template <class Walk>
Result<Assignment> local_moving(std::size_t n, double m, Walk&& walk, std::optional<Assignment> initial,
                                const AlgorithmDeadline& deadline, double resolution, bool keep_candidates = true) {
  Assignment assign;
  if (initial) {
    assign = std::move(*initial);
  } else {
    assign.resize(n);
    std::iota(assign.begin(), assign.end(), std::uint64_t{0});
  }
  if (n == 0 || m == 0.0) return assign;
  const std::size_t slots = std::max<std::size_t>(n, *std::max_element(assign.begin(), assign.end()) + 1);
  if (slots > std::numeric_limits<std::uint32_t>::max())
    return GraphError::internal("community ids beyond 32 bits", "local_moving");
  // Community ids are read once per neighbour entry: held in 32 bits while
  // moving, half the memory traffic of the assignment's own width.
  std::vector<std::uint32_t> community(assign.begin(), assign.end());
  std::vector<double> strength(n, 0.0);
  for (std::uint32_t v = 0; v < n; ++v) walk(v, [&](std::uint32_t, double w) { strength[v] += w; });
  std::vector<double> sigma(slots, 0.0), scratch(slots, 0.0);
  for (std::uint32_t v = 0; v < n; ++v) sigma[community[v]] += strength[v];
  const double inv_m = 1.0 / m;
  const double gamma_term = resolution / (2.0 * m * m);
  std::vector<std::uint32_t> touched;
  touched.reserve(64);
  std::optional<CandidateMemo> memo;
  if (const std::vector<std::uint64_t>* entries = walk.entries(); entries != nullptr && keep_candidates)
    memo.emplace(*entries);
  bool judged_from_memo = false, left_by_margin = false;
  // The strength moved so far (each move adds its |k| and its Σ rounding).
  double moved_strength = 0.0;
  double sigma_span = 0.0;
  for (std::uint32_t v = 0; v < n; ++v) sigma_span += std::abs(strength[v]);
  constexpr double kUnit = std::numeric_limits<double>::epsilon();
  const StayBound stay_bound{2.0 * std::abs(gamma_term), sigma_span, std::abs(inv_m),
                             (static_cast<double>(n) * kMaxMovingPasses + 64.0) * 4.0 * kUnit};
  const double move_pad = 2.0 * kUnit * sigma_span;
  // The candidates of a vertex walked afresh when there is no memo.
  std::vector<std::uint32_t> met;
  std::vector<double> met_link;
  for (int pass = 0; pass < kMaxMovingPasses; ++pass) {
    if (should_stop(deadline)) return algorithm_timeout_error();
    bool moved = false;
    for (std::uint32_t i = 0; i < n; ++i) {
      const std::uint32_t d = community[i];
      const std::uint32_t* cand;
      const double* cand_link;
      std::size_t cands;
      // The link weight to i's own community: 0.0 when no entry reaches it.
      double own_link = 0.0;
      if (memo && memo->held[i] && moved_strength < memo->stay_until[i]) {
        left_by_margin = true;
        continue;
      }
      if (memo && memo->held[i]) {
        judged_from_memo = true;
        cand = memo->community.get() + memo->offsets[i];
        cand_link = memo->link.get() + memo->offsets[i];
        cands = memo->count[i];
        if (memo->own[i] != CandidateMemo::kNotMet) own_link = cand_link[memo->own[i]];
      } else {
        auto meet = [&](std::uint32_t j, double w) {
          if (j == i) return;
          const std::uint32_t c = community[j];
          if (scratch[c] == 0.0) touched.push_back(c);
          scratch[c] += w;
        };
        if constexpr (std::is_same_v<std::remove_cvref_t<Walk>, LevelWalk>) {
          // The community and the scratch weight of an entry a few steps
          // ahead are fetched while this one is counted: a hub's entries
          // reach all over both arrays.
          const LevelGraph& lg = *walk.lg;
          const std::uint32_t* targets = lg.targets.data();
          const std::uint64_t total = lg.targets.size();
          for (std::uint64_t k = lg.offsets[i]; k != lg.offsets[i + 1]; ++k) {
            if (k + kFetchCommunityAhead < total) __builtin_prefetch(&community[targets[k + kFetchCommunityAhead]]);
            if (k + kFetchScratchAhead < total)
              __builtin_prefetch(&scratch[community[targets[k + kFetchScratchAhead]]], 1);
            meet(targets[k], lg.weights[k]);
          }
        } else {
          walk(i, meet);
        }
        std::uint32_t* to;
        double* to_link;
        if (memo) {
          to = memo->community.get() + memo->offsets[i];
          to_link = memo->link.get() + memo->offsets[i];
          memo->count[i] = static_cast<std::uint32_t>(touched.size());
          memo->held[i] = 1;
        } else {
          met.resize(touched.size());
          met_link.resize(touched.size());
          to = met.data();
          to_link = met_link.data();
        }
        // i's own community among them, when met (a community met twice,
        // through zero weights only, has one sum at both places).
        std::uint32_t own_at = CandidateMemo::kNotMet;
        for (std::size_t k = 0; k < touched.size(); ++k) {
          to[k] = touched[k];
          to_link[k] = scratch[touched[k]];
          if (touched[k] == d) own_at = static_cast<std::uint32_t>(k);
        }
        if (own_at != CandidateMemo::kNotMet) own_link = to_link[own_at];
        if (memo) memo->own[i] = own_at;
        for (std::uint32_t c : touched) scratch[c] = 0.0;
        cand = to;
        cand_link = to_link;
        cands = touched.size();
        touched.clear();
      }
      const double k_i = strength[i];
      const double stay = own_link * inv_m - gamma_term * (sigma[d] - k_i) * k_i;
      std::uint32_t best = d;
      std::size_t best_at = 0;
      double best_gain = 0.0;
      // The largest gain of all and the largest |link|, for the stay bound;
      // a NaN gain leaves no bound.
      double top_gain = -std::numeric_limits<double>::infinity(), link_max = std::abs(own_link);
      bool unbounded = false;
      for (std::size_t k = 0; k < cands; ++k) {
        const std::uint32_t c = cand[k];
        if (c == d) continue;
        const double gain = cand_link[k] * inv_m - gamma_term * sigma[c] * k_i - stay;
        if (gain > best_gain) {
          best_gain = gain;
          best = c;
          best_at = k;
        }
        top_gain = std::max(top_gain, gain);
        link_max = std::max(link_max, std::abs(cand_link[k]));
        unbounded |= gain != gain;
      }
      if (memo && best == d)
        memo->stay_until[i] = unbounded ? -std::numeric_limits<double>::infinity()
                                        : stay_bound.until(moved_strength, -top_gain, link_max, k_i);
      if (best != d) {
        moved_strength += std::abs(k_i) + move_pad;
        sigma[d] -= k_i;
        sigma[best] += k_i;
        community[i] = best;
        moved = true;
        // Every neighbour's candidates now meet i in another community; i's
        // own candidates hold, its community now among them at best_at.
        if (memo) {
          memo->own[i] = static_cast<std::uint32_t>(best_at);
          memo->stay_until[i] = -std::numeric_limits<double>::infinity();
          walk(i, [&](std::uint32_t j, double) {
            if (j != i) memo->held[j] = 0;
          });
        }
      }
    }
    if (!moved) break;
  }
  if (judged_from_memo) fast_routes::taken(fast_routes::Route::KeptCandidates);
  if (left_by_margin) fast_routes::taken(fast_routes::Route::KeptMargins);
  std::copy(community.begin(), community.end(), assign.begin());
  return assign;
}

// The graph of the communities: the summed weights between them, a
// community's internal weight as its own entry (twice the edge sum).
// Levels of this many vertices are aggregated in this many runs of
// communities side by side.
constexpr std::size_t kSplitAggregateAt = 1 << 14;
constexpr std::size_t kAggregateRuns = 32;

// One run's communities: their entries end to end, and where each ends.
struct AggregateRun {
  std::vector<std::uint32_t> targets;
  std::vector<double> weights;
  std::vector<std::uint64_t> ends;
};

template <class Walk>
LevelGraph aggregate_level(std::size_t n, Walk&& walk, const Assignment& dense, std::uint64_t count, double m) {
  // Members by community, ascending within each, so every link weight sums
  // its terms in vertex order.
  std::vector<std::uint64_t> first(count + 1, 0);
  for (std::uint32_t v = 0; v < n; ++v) ++first[dense[v] + 1];
  for (std::size_t c = 0; c < count; ++c) first[c + 1] += first[c];
  std::vector<std::uint32_t> members(n);
  {
    std::vector<std::uint64_t> fill(first.begin(), first.end() - 1);
    for (std::uint32_t v = 0; v < n; ++v) members[fill[dense[v]]++] = v;
  }
  // Each community's entries depend on its own members alone, so runs of
  // consecutive communities are made side by side over an in-memory level
  // (a walk over storage stays on the caller's thread), each run with its
  // own scratch, then laid end to end: the same sums in the same order.
  const std::size_t runs =
      std::is_same_v<std::decay_t<Walk>, LevelWalk> && n >= kSplitAggregateAt && current_worker_count() > 1
          ? std::min<std::size_t>({kAggregateRuns, 2 * current_worker_count(), count})
          : 1;
  // Runs of about equal members: run r starts at the first community whose
  // members start at or past r/runs of them.
  std::vector<std::size_t> bounds(runs + 1, count);
  for (std::size_t r = 0; r < runs; ++r)
    bounds[r] = static_cast<std::size_t>(std::lower_bound(first.begin(), first.end() - 1, std::uint64_t{n} * r / runs) -
                                         first.begin());
  std::vector<AggregateRun> made(runs);
  auto make_run = [&](std::size_t r) {
    AggregateRun& run = made[r];
    const std::size_t begin = bounds[r], end = std::max(bounds[r], bounds[r + 1]);
    run.ends.reserve(end - begin);
    std::vector<double> link(count, 0.0);
    std::vector<std::uint32_t> seen_by(count, std::numeric_limits<std::uint32_t>::max());
    std::vector<std::uint32_t> linked;
    for (std::size_t c = begin; c < end; ++c) {
      const auto stamp = static_cast<std::uint32_t>(c);
      for (std::uint64_t k = first[c]; k != first[c + 1]; ++k)
        walk(members[k], [&](std::uint32_t u, double w) {
          const auto d = static_cast<std::uint32_t>(dense[u]);
          if (seen_by[d] != stamp) {
            seen_by[d] = stamp;
            linked.push_back(d);
          }
          link[d] += w;
        });
      std::sort(linked.begin(), linked.end());
      for (std::uint32_t d : linked) {
        run.targets.push_back(d);
        run.weights.push_back(link[d]);
        link[d] = 0.0;
      }
      linked.clear();
      run.ends.push_back(run.targets.size());
    }
  };
  if (runs == 1)
    make_run(0);
  else
    run_in_query_pool([&] { for_each_index(runs, make_run); });
  LevelGraph next;
  next.total_weight = m;
  next.offsets.assign(count + 1, 0);
  std::vector<std::uint64_t> starts(runs + 1, 0);
  for (std::size_t r = 0; r < runs; ++r) {
    const std::size_t begin = bounds[r];
    for (std::size_t i = 0; i < made[r].ends.size(); ++i) next.offsets[begin + i + 1] = starts[r] + made[r].ends[i];
    starts[r + 1] = starts[r] + made[r].targets.size();
  }
  if (runs == 1) {
    next.targets = std::move(made[0].targets);
    next.weights = std::move(made[0].weights);
    return next;
  }
  next.targets.resize(starts[runs]);
  next.weights.resize(starts[runs]);
  run_in_query_pool([&] {
    for_each_index(runs, [&](std::size_t r) {
      std::copy(made[r].targets.begin(), made[r].targets.end(), next.targets.begin() + starts[r]);
      std::copy(made[r].weights.begin(), made[r].weights.end(), next.weights.begin() + starts[r]);
    });
  });
  return next;
}

// The connected pieces of each community (entries of any weight connect),
// numbered by their lowest vertex.
template <class Walk>
std::pair<Assignment, std::uint64_t> refine_pieces(std::size_t n, Walk&& walk, const Assignment& community) {
  constexpr std::uint64_t kUnassigned = ~std::uint64_t{0};
  Assignment piece(n, kUnassigned);
  std::uint64_t count = 0;
  std::vector<std::uint32_t> stack;
  for (std::uint32_t v = 0; v < n; ++v) {
    if (piece[v] != kUnassigned) continue;
    const std::uint64_t id = count++;
    piece[v] = id;
    stack.push_back(v);
    while (!stack.empty()) {
      const std::uint32_t x = stack.back();
      stack.pop_back();
      walk(x, [&](std::uint32_t y, double) {
        if (y == x || community[y] != community[v] || piece[y] != kUnassigned) return;
        piece[y] = id;
        stack.push_back(y);
      });
    }
  }
  return {std::move(piece), count};
}

struct LeidenNext {
  Assignment pieces;
  std::uint64_t count = 0;
  Assignment initial;  // the community of each piece
};

// One Leiden level: moving, the level record (unless it repeats the last),
// then the refinement. None: the run is over.
template <class Walk>
Result<std::optional<LeidenNext>> leiden_level(std::size_t n, double m, Walk&& walk, const Assignment& member,
                                               std::optional<Assignment> initial, double resolution,
                                               std::vector<Assignment>& levels, const AlgorithmDeadline& deadline) {
  Assignment moved = TESSEL_TRY(local_moving(n, m, walk, std::move(initial), deadline, resolution));
  auto [dense, count] = renumber_communities(moved);
  Assignment q(member.size());
  for (std::size_t j = 0; j < member.size(); ++j) q[j] = dense[member[j]];
  Assignment record = renumber_communities(q).first;
  if (!levels.empty() && levels.back() == record) return std::optional<LeidenNext>();
  levels.push_back(std::move(record));
  auto [pieces, piece_count] = refine_pieces(n, walk, dense);
  if (piece_count == n) return std::optional<LeidenNext>();
  LeidenNext next{std::move(pieces), piece_count, Assignment(piece_count, 0)};
  for (std::uint32_t v = 0; v < n; ++v) next.initial[next.pieces[v]] = dense[v];
  return std::optional(std::move(next));
}

// One Louvain level from singletons: the dense partition, or none when
// nothing merged (always recorded at the first level).
template <class Walk>
Result<std::optional<LevelGraph>> louvain_level(std::size_t n, double m, Walk&& walk, Assignment& member,
                                                double resolution, std::vector<Assignment>& levels,
                                                const AlgorithmDeadline& deadline) {
  Assignment moved = TESSEL_TRY(local_moving(n, m, walk, std::nullopt, deadline, resolution));
  auto [dense, count] = renumber_communities(moved);
  const bool first = levels.empty();
  if (!first && count == n) return std::optional<LevelGraph>();
  for (auto& c : member) c = dense[c];
  levels.push_back(member);
  if (count == n) return std::optional<LevelGraph>();
  return std::optional(aggregate_level(n, walk, dense, count, m));
}

std::optional<InternedKey> weight_key(const CommunityOptions& options) {
  if (!options.weight_property) return std::nullopt;
  return name_key(*options.weight_property);
}

Assignment singletons(std::size_t n) {
  Assignment a(n);
  std::iota(a.begin(), a.end(), std::uint64_t{0});
  return a;
}

}  // namespace

Result<std::vector<std::uint64_t>> local_moving(const LevelGraph& lg, std::optional<std::vector<std::uint64_t>> initial,
                                                const AlgorithmDeadline& deadline, double resolution,
                                                bool keep_candidates) {
  return local_moving(lg.size(), lg.total_weight, level_walk(lg), std::move(initial), deadline, resolution,
                      keep_candidates);
}

LevelGraph aggregate_level_graph(const LevelGraph& lg, const std::vector<std::uint64_t>& dense, std::uint64_t count) {
  return aggregate_level(lg.size(), level_walk(lg), dense, count, lg.total_weight);
}

bool runs_on_storage(const DirGraph& g, const NodeSet* node_set) {
  const storage::BackendKind kind = g.backend.innermost().kind();
  return node_set == nullptr && (kind == storage::BackendKind::Mapped || kind == storage::BackendKind::Disk);
}

std::pair<std::vector<std::uint64_t>, std::uint64_t> renumber_communities(
    const std::vector<std::uint64_t>& assignment) {
  // Ids below a small multiple of the count (positions, earlier dense ids)
  // are renumbered through a flat array instead of a hash map.
  const std::uint64_t largest = assignment.empty() ? 0 : *std::max_element(assignment.begin(), assignment.end());
  if (largest < 2 * std::uint64_t{assignment.size()} + 64) {
    constexpr std::uint64_t kUnseen = ~std::uint64_t{0};
    std::vector<std::uint64_t> id_of(largest + 1, kUnseen);
    std::vector<std::uint64_t> dense;
    dense.reserve(assignment.size());
    std::uint64_t count = 0;
    for (std::uint64_t c : assignment) {
      if (id_of[c] == kUnseen) id_of[c] = count++;
      dense.push_back(id_of[c]);
    }
    return {std::move(dense), count};
  }
  absl::flat_hash_map<std::uint64_t, std::uint64_t> ids;
  std::vector<std::uint64_t> dense;
  dense.reserve(assignment.size());
  for (std::uint64_t c : assignment) dense.push_back(ids.try_emplace(c, ids.size()).first->second);
  return {std::move(dense), ids.size()};
}

namespace {

// Edge slots from which the unit-weight sums of the modularity are counted
// side by side, in ranges of this many.
constexpr std::uint32_t kSplitSumsAt = 1 << 18;
constexpr std::size_t kSumsGrain = 1 << 16;

// A worker's whole-edge counts per community.
struct EdgeCounts {
  std::vector<std::uint64_t> in, tot;
  std::uint64_t m = 0;
};

// The modularity's sums with every edge weighing 1.0, counted over the edge
// slots of a graph in memory on the worker pool: counts of whole edges, so
// the sums are those of the one-by-one scan (exact below 2^53 edges).
// False (nothing counted) for other storage or a small graph.
template <class Listed>
bool unit_weight_sums(const DirGraph& g, const std::vector<std::uint64_t>& community, Listed&& listed,
                      const std::optional<std::vector<InternedKey>>& keys, std::vector<double>& in,
                      std::vector<double>& tot, double& m) {
  const storage::GraphBackend& inner = g.backend.innermost();
  if (inner.kind() != storage::BackendKind::Memory && inner.kind() != storage::BackendKind::Mapped) return false;
  const storage::HeapGraph& heap = inner.heap().graph;
  const std::uint32_t edges = heap.edge_bound();
  if (edges < kSplitSumsAt || current_worker_count() < 2) return false;
  const auto slots = heap.edge_slots(0, edges);
  const std::size_t size = in.size();
  // One set of counts per worker at once: made on first need, then handed on.
  Mutex mu;
  std::vector<std::unique_ptr<EdgeCounts>> made;
  std::vector<EdgeCounts*> idle;
  auto take = [&]() -> EdgeCounts* {
    MutexLock lock(mu);
    if (!idle.empty()) {
      EdgeCounts* c = idle.back();
      idle.pop_back();
      return c;
    }
    made.push_back(std::make_unique<EdgeCounts>());
    made.back()->in.assign(size, 0);
    made.back()->tot.assign(size, 0);
    return made.back().get();
  };
  auto give_back = [&](EdgeCounts* c) {
    MutexLock lock(mu);
    idle.push_back(c);
  };
  run_in_query_pool([&] {
    parallel_detail::for_each_range(edges, kSumsGrain, [&](std::size_t begin, std::size_t end) {
      EdgeCounts* c = take();
      for (std::size_t e = begin; e < end; ++e) {
        const auto& slot = slots[e];
        if (slot.source == storage::kNoIndex) continue;
        if (keys && !edge_key_listed(*keys, slot.record.connection_type)) continue;
        if (!listed(slot.source) || !listed(slot.target)) continue;
        const std::uint64_t cs = community[slot.source], ct = community[slot.target];
        ++c->tot[cs];
        ++c->tot[ct];
        if (cs == ct) ++c->in[cs];
        ++c->m;
      }
      give_back(c);
    });
  });
  std::vector<std::uint64_t> in_count(size, 0), tot_count(size, 0);
  std::uint64_t m_count = 0;
  for (const auto& c : made) {
    for (std::size_t k = 0; k < size; ++k) {
      in_count[k] += c->in[k];
      tot_count[k] += c->tot[k];
    }
    m_count += c->m;
  }
  for (std::size_t k = 0; k < size; ++k) {
    in[k] = static_cast<double>(in_count[k]);
    tot[k] = static_cast<double>(tot_count[k]);
  }
  m = static_cast<double>(m_count);
  return true;
}

}  // namespace

double partition_modularity(const DirGraph& g, const std::vector<std::uint64_t>& community,
                            const std::vector<std::uint8_t>& member, std::optional<InternedKey> weight_property,
                            const std::optional<std::vector<InternedKey>>& keys) {
  std::uint64_t largest = 0;
  bool any = false;
  storage::NodeIndexIter it = storage::iter_node_indices(g.backend);
  while (auto n = it.next()) {
    if (*n >= member.size() || !member[*n]) continue;
    any = true;
    largest = std::max(largest, community[*n]);
  }
  if (!any) return 0.0;
  std::vector<double> in(largest + 1, 0.0), tot(largest + 1, 0.0);
  double m = 0.0;
  auto listed = [&](NodeIndex n) { return n < member.size() && member[n]; };
  if (!weight_property && unit_weight_sums(g, community, listed, keys, in, tot, m)) {
    // Counted side by side: every sum counts whole edges.
  } else {
    Result<void> scanned = scan_scope_edges(g, keys, nullptr, nullptr, [&](EdgeIndex e, NodeIndex s, NodeIndex t) {
      if (!listed(s) || !listed(t)) return;
      const double w = edge_weight(g, e, weight_property);
      tot[community[s]] += w;
      tot[community[t]] += w;
      if (community[s] == community[t]) in[community[s]] += w;
      m += w;
    });
    (void)scanned;  // a scan without a deadline never fails
  }
  return modularity_of_sums(in, tot, m);
}

double modularity_of_sums(const std::vector<double>& in, const std::vector<double>& tot, double m) {
  if (m == 0.0) return 0.0;
  double q = 0.0;
  for (std::size_t c = 0; c < in.size(); ++c) {
    const double share = tot[c] / (2.0 * m);
    q += in[c] / m - share * share;
  }
  return q;
}

Result<CommunityResult> multilevel_result(const DirGraph& g, const std::vector<NodeIndex>& nodes,
                                          const std::vector<std::vector<std::uint64_t>>& levels,
                                          const CommunityOptions& options) {
  if (levels.empty()) return GraphError::internal("at least one level", "multilevel_result");
  const Assignment& last = levels.back();
  std::vector<std::uint64_t> community(node_bound(g), 0);
  std::vector<std::uint8_t> member(node_bound(g), 0);
  for (std::size_t j = 0; j < nodes.size(); ++j) {
    community[nodes[j]] = last[j];
    member[nodes[j]] = 1;
  }
  CommunityResult result;
  result.num_communities = last.empty() ? 0 : *std::max_element(last.begin(), last.end()) + 1;
  result.modularity =
      partition_modularity(g, community, member, weight_key(options), connection_keys(options.connection_types));
  for (const Assignment& level : levels) {
    CommunityAssignment pairs;
    pairs.reserve(nodes.size());
    for (std::size_t j = 0; j < nodes.size(); ++j) pairs.emplace_back(nodes[j], level[j]);
    result.levels.push_back(std::move(pairs));
  }
  result.assignments = result.levels.back();
  return result;
}

namespace {

// Calls first(n, m, walk) on the first level: straight over storage, or over
// the in-memory level graph. The node list is left in `nodes`.
template <class First>
auto with_first_level(const DirGraph& g, const CommunityOptions& options, std::vector<NodeIndex>& nodes,
                      First&& first) {
  if (runs_on_storage(g, options.node_set)) {
    const StorageCommunityView view = storage_community_view(g, options.weight_property, options.connection_types);
    nodes = view.nodes;
    return first(nodes.size(), view.total_weight, storage_walk(view));
  }
  auto [listed, level0] = build_level_graph(g, options);
  nodes = std::move(listed);
  return first(nodes.size(), level0.total_weight, level_walk(level0));
}

}  // namespace

Result<CommunityResult> louvain_communities(const DirGraph& g, const CommunityOptions& options) {
  // The records it reads from a disk graph's maps live until it returns.
  const storage::ArenaGuard read_guard = storage::begin_arena_guard(g.backend);
  std::vector<Assignment> levels;
  std::vector<NodeIndex> nodes;
  Assignment member;
  std::optional<LevelGraph> next =
      TESSEL_TRY(with_first_level(g, options, nodes, [&](std::size_t n, double m, auto walk) {
        member = singletons(n);
        return louvain_level(n, m, walk, member, options.resolution, levels, options.deadline);
      }));
  if (nodes.empty()) return CommunityResult{};
  while (next) {
    const LevelGraph lg = std::move(*next);
    next = TESSEL_TRY(louvain_level(lg.size(), lg.total_weight, level_walk(lg), member, options.resolution, levels,
                                    options.deadline));
  }
  return multilevel_result(g, nodes, levels, options);
}

Result<CommunityResult> leiden_communities(const DirGraph& g, const CommunityOptions& options) {
  // The records it reads from a disk graph's maps live until it returns.
  const storage::ArenaGuard read_guard = storage::begin_arena_guard(g.backend);
  std::vector<Assignment> levels;
  std::vector<NodeIndex> nodes;
  Assignment member;
  LevelGraph lg;
  std::optional<LeidenNext> step = TESSEL_TRY(
      with_first_level(g, options, nodes, [&](std::size_t n, double m, auto walk) -> Result<std::optional<LeidenNext>> {
        member = singletons(n);
        auto first =
            TESSEL_TRY(leiden_level(n, m, walk, member, std::nullopt, options.resolution, levels, options.deadline));
        if (first) lg = aggregate_level(n, walk, first->pieces, first->count, m);
        return first;
      }));
  if (nodes.empty()) return CommunityResult{};
  while (step) {
    for (auto& c : member) c = step->pieces[c];
    Assignment initial = std::move(step->initial);
    step = TESSEL_TRY(leiden_level(lg.size(), lg.total_weight, level_walk(lg), member, std::move(initial),
                                   options.resolution, levels, options.deadline));
    if (step) lg = aggregate_level(lg.size(), level_walk(lg), step->pieces, step->count, lg.total_weight);
  }
  return multilevel_result(g, nodes, levels, options);
}

}  // namespace tessel::algo
