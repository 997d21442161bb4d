// The matcher's run: validation, seeding, the hop loop with its caps, and
// the parallel and streaming forms.
#include "graph/matching/pattern_matching/matcher.h"

#include <algorithm>
#include <limits>

#include <absl/container/flat_hash_set.h>

#include "graph/dir_graph/dir_graph.h"
#include "graph/matching/pattern_matching/bound_relationships.h"
#include "graph/parallel/parallel_expand.h"
#include "graph/parallel/parallel_failure.h"

namespace tessel::matching {
namespace {

// Matches a pattern breadth first: each candidate node seeds a partial match, and each hop
// replaces the whole set of partial matches with its extensions. Two vectors run side by side
// through the hops, the matches and the node each one ends at, and must keep equal length and
// order. A limit puts wider caps on the scan and the inner hops, and the shared truncated flag
// tells run_pattern_matcher that such a cap may have cost results, so that it can run again
// without them. The batch form sends slices of a candidate list through the same hop loop and
// sizes the next slice by the growth it saw.
constexpr std::size_t kParallelHopThreshold = 8192;
constexpr std::size_t kResultCheckInterval = 1024;
constexpr std::size_t kMaxBatch = 131072;

std::size_t saturating_mul(std::size_t a, std::size_t b) {
  // The division finds an overflow before the product is formed, and the zero test keeps the
  // divisor valid.
  if (a != 0 && b > std::numeric_limits<std::size_t>::max() / a) return std::numeric_limits<std::size_t>::max();
  return a * b;
}

Result<void> check_deadline(const MatcherOptions& opts) {
  // Cancellation is read first, so a query that is both cancelled and past its deadline reports
  // the cancellation.
  if (opts.deadline.cancelled()) return GraphError::cancelled();
  if (opts.deadline.expired()) return GraphError::timed_out(std::string(opts.timeout_message));
  return {};
}

Result<void> check_budget(const MatcherOptions& opts, std::uint64_t produced) {
  // Producing exactly max_rows is allowed; the error starts one row above it.
  if (opts.rows_budget && produced > opts.rows_budget->max_rows)
    return GraphError::execution(
        rows_budget_error("rows", opts.rows_budget->executing, opts.rows_budget->max_rows, produced));
  return {};
}

std::optional<NodeIndex> anchor_node(const MatcherOptions& opts, const std::string& name) {
  for (const auto& [n, node] : opts.anchors)
    if (n == name) return node;
  return std::nullopt;
}

// The node the variable is first bound to in this match.
std::optional<NodeIndex> bound_node(const PatternMatch& m, const std::string& name) {
  for (const auto& [n, b] : m.bindings) {
    if (n != name) continue;
    // A binding of this name that holds no node is passed over and the search goes on.
    if (auto node = binding_node(b)) return node;
  }
  return std::nullopt;
}

// The relationships a hop result crosses.
void edges_of(const MatchBinding& b, std::vector<EdgeIndex>& out) {
  if (const auto* e = std::get_if<EdgeRef>(&b)) out.push_back(e->edge);
  if (const auto* p = std::get_if<VariableLengthPath>(&b))
    for (const PathStep& s : p->steps) out.push_back(s.edge);
}

// Drops the result when the target variable is anchored or bound elsewhere.
bool target_consistent(const MatcherOptions& opts, const PatternMatch& m, const NodeElement& target, NodeIndex node) {
  if (!target.variable) return true;
  if (auto a = anchor_node(opts, *target.variable); a && *a != node) return false;
  if (auto b = bound_node(m, *target.variable); b && *b != node) return false;
  return true;
}

// Gives expand_hop the one node the hop may end at, if there is one. The anchor wins over an
// earlier binding; should the two differ, target_consistent drops the result afterwards.
std::optional<NodeIndex> fixed_target_of(const MatcherOptions& opts, const PatternMatch& m, const NodeElement& target) {
  if (!target.variable) return std::nullopt;
  if (auto a = anchor_node(opts, *target.variable)) return a;
  return bound_node(m, *target.variable);
}

// Must succeed before the hop loop dereferences elements[p] as a relationship and elements[p + 1]
// as a node. The length test stands before the read of elements[p + 1] for the same reason.
Result<void> validate_hop(const MatcherOptions& opts, const std::vector<PatternElement>& elements, std::size_t p) {
  if (auto c = check_deadline(opts); !c.ok()) return c;
  if (elements[p].node() != nullptr) return GraphError::execution(std::string(kExpectedEdgeMessage));
  if (p + 1 >= elements.size()) return GraphError::execution(std::string(kEdgeNeedsNodeMessage));
  if (elements[p + 1].edge() != nullptr) return GraphError::execution(std::string(kExpectedNodeMessage));
  return {};
}

using Row = std::pair<PatternMatch, NodeIndex>;

}  // namespace

// An unnamed first node leaves no trace in the match itself; the caller has to keep its index
// beside it.
PatternMatch seed_match(const MatcherOptions& opts, const NodeElement& first, NodeIndex node) {
  PatternMatch m;
  if (first.variable) m.bindings.emplace_back(*first.variable, materialize_node_binding(opts, node));
  return m;
}

// A variable-length hop without a variable still needs a name when its path is asked for. The
// target's position keeps the names of different hops apart: the hop at element 1 reaches element
// 2 and gets "__anon_vlpath_2".
std::optional<std::string> hop_binding_name(const EdgeElement& edge, std::size_t target_position) {
  if (edge.variable) return edge.variable;
  if (edge.var_length && edge.needs_path_info) {
    std::string name("__anon_vlpath_");
    name.append(std::to_string(target_position));
    return name;
  }
  return std::nullopt;
}

PatternMatch extend_match(const MatcherOptions& opts, const PatternMatch& match, const EdgeElement& edge,
                          const std::optional<std::string>& edge_name, const NodeElement& target,
                          const HopResult& hop) {
  // Works on a copy, because one partial match can be extended by many results of the same hop.
  PatternMatch out = match;
  const auto* ref = std::get_if<EdgeRef>(&hop.edge);
  if (!edge.var_length && edge.needs_path_info && ref != nullptr) {
    // The trace starts where the walk left from, whichever way the
    // relationship is stored.
    const NodeIndex from = ref->target == hop.node ? ref->source : ref->target;
    // The start is set by the first traced hop only, and later hops just append steps. For a
    // relationship stored 3 to 7 and walked backwards, hop.node is 3, so the trace starts at 7.
    if (!out.path_trace) out.path_trace = PathTrace{from, {}};
    out.path_trace->steps.push_back(PathStep{ref->connection_type, hop.node, ref->edge});
  }
  // Recorded for unnamed hops as well, so used_edges does not depend on what the pattern binds.
  edges_of(hop.edge, out.used_edges);
  if (edge_name) out.bindings.emplace_back(*edge_name, hop.edge);
  if (target.variable) out.bindings.emplace_back(*target.variable, materialize_node_binding(opts, hop.node));
  return out;
}

// Requires a non-empty pattern that starts with a node, as the first element is dereferenced
// unchecked. `peak` is only ever raised, to the largest set of partial matches held after seeding
// or after a hop, so the caller sets its starting value.
Result<std::vector<PatternMatch>> expand_pattern(const MatcherOptions& opts,
                                                 const std::vector<PatternElement>& elements,
                                                 const std::vector<NodeIndex>& candidates, bool relax,
                                                 VisitedScratch& scratch, std::size_t& peak) {
  const NodeElement& first = *elements.front().node();
  // With a limit the first hop may stop early, so seeds are then built one at a time as the hop
  // reaches them instead of all up front.
  bool lazy = elements.size() > 1 && opts.limit.has_value();
  std::vector<PatternMatch> matches;
  std::vector<NodeIndex> lasts;
  if (!lazy) {
    matches.reserve(candidates.size());
    for (NodeIndex c : candidates) {
      matches.push_back(seed_match(opts, first, c));
      lasts.push_back(c);
    }
    peak = std::max(peak, matches.size());
  }

  // Run-wide facts.
  bool repeated_variable = false;
  std::optional<std::size_t> hint_position;
  {
    absl::flat_hash_set<std::string> seen;
    for (std::size_t i = 0; i < elements.size(); i += 2) {
      const NodeElement* n = elements[i].node();
      if (n == nullptr || !n->variable) continue;
      if (!seen.insert(*n->variable).second) repeated_variable = true;
      if (opts.distinct_node_hint && *n->variable == *opts.distinct_node_hint) hint_position = i;
    }
  }
  // Lives across all sources of the last hop, so a hinted target is given once per run and not
  // once per partial match.
  absl::flat_hash_set<NodeIndex> yielded;
  yielded.reserve(candidates.size());
  bool binds_something = false;

  for (std::size_t p = 1; p < elements.size(); p += 2) {
    if (auto v = validate_hop(opts, elements, p); !v.ok()) return std::move(v).error();
    const EdgeElement& edge = *elements[p].edge();
    const NodeElement& target = *elements[p + 1].node();
    const bool last_hop = p + 2 >= elements.size();
    const std::optional<std::string> edge_name = hop_binding_name(edge, p + 1);
    // The last hop stops at the limit itself. Inner hops get fifty times the limit but at least
    // 1000, since later hops may drop partial matches: a limit of 10 gives 1000, a limit of 100
    // gives 5000. A relaxed run leaves inner hops uncapped.
    std::optional<std::size_t> cap;
    if (last_hop) {
      cap = opts.limit;
    } else if (!relax && opts.limit) {
      cap = std::max<std::size_t>(saturating_mul(*opts.limit, 50), 1000);
    }
    // Taken before this hop adds its own bindings, as the allowance below depends on what earlier
    // hops bound.
    const bool binds_before = binds_something;
    if (edge.variable || edge_name || (!edge.var_length && edge.needs_path_info)) binds_something = true;
    const bool hint_target =
        last_hop && target.variable && opts.distinct_node_hint && *target.variable == *opts.distinct_node_hint;

    std::vector<PatternMatch> next;
    std::vector<NodeIndex> next_lasts;
    // The parallel form is taken only without a limit, so it has no cap to share between workers
    // and expands every row in full.
    if (!lazy && matches.size() >= kParallelHopThreshold && !opts.limit) {
      // Parallel hop: chunks on the worker pool, concatenated in chunk order.
      struct Step {
        const MatcherOptions& opts;
        const EdgeElement& edge;
        const NodeElement& target;
        const std::optional<std::string>& edge_name;
        Result<std::vector<HopResult>> expand(const Row& row, NodeIndex node) const {
          // Each call has its own scratch, because the one passed to expand_pattern would be
          // shared between workers.
          VisitedScratch local;
          return expand_hop(opts, node, edge, target, std::nullopt, fixed_target_of(opts, row.first, target), local);
        }
        // Applies the same two tests as the serial loop; a new condition on results has to go into
        // both.
        bool keep(const Row& row, const HopResult& r) const {
          return !type_sets_overlap(row.first, r.edge) && target_consistent(opts, row.first, target, r.node);
        }
        NodeIndex node_of(const HopResult& r) const { return r.node; }
        Row extend(const Row& row, HopResult&& r) const {
          return {extend_match(opts, row.first, edge, edge_name, target, r), r.node};
        }
      };
      std::vector<Row> rows;
      rows.reserve(matches.size());
      // The matches are moved out here, which leaves the old vector unusable until the hop's
      // output replaces it.
      for (std::size_t i = 0; i < matches.size(); ++i) rows.emplace_back(std::move(matches[i]), lasts[i]);
      ParallelFailure failure(opts.deadline);
      std::atomic<std::uint64_t> counter{0};
      std::optional<RowsBudget> budget;
      auto budget_error = [&](std::uint64_t total) {
        return GraphError::execution(
            rows_budget_error("rows", opts.rows_budget->executing, opts.rows_budget->max_rows, total));
      };
      if (opts.rows_budget) budget.emplace(RowsBudget{opts.rows_budget->max_rows, budget_error});
      Step step{opts, edge, target, edge_name};
      std::vector<Row> out = parallel_expand_chunks<Row>(rows, lasts, hint_target ? 8192 : 1, hint_target, failure,
                                                         step, counter, budget, opts.timeout_message);
      // The failure is looked at before the output, since rows from a failed run may be
      // incomplete.
      if (failure.failed()) return failure.into_error();
      if (auto b = check_budget(opts, out.size()); !b.ok()) return std::move(b).error();
      // Rows in different chunks can reach the same node, so one set over the joined output keeps
      // the first of each in chunk order.
      absl::flat_hash_set<NodeIndex> kept;
      for (Row& r : out) {
        if (hint_target && !kept.insert(r.second).second) continue;
        next_lasts.push_back(r.second);
        next.push_back(std::move(r.first));
      }
    } else {
      std::size_t production = 0;
      std::size_t passed = 0;
      bool stop = false;
      const std::size_t sources = lazy ? candidates.size() : matches.size();
      for (std::size_t i = 0; i < sources && !stop; ++i) {
        if (cap && production >= *cap) break;
        PatternMatch seeded;
        if (lazy) seeded = seed_match(opts, first, candidates[i]);
        const PatternMatch& match = lazy ? seeded : matches[i];
        const NodeIndex last = lazy ? candidates[i] : lasts[i];
        const std::optional<NodeIndex> fixed = fixed_target_of(opts, match, target);
        // A single hop under a cap is told how many results are still wanted. A variable-length
        // hop is told so only if no earlier hop bound anything, its target is not fixed and the
        // target is not the hinted variable. Otherwise it is expanded in full and the loop below
        // does the stopping.
        bool capped = cap.has_value();
        if (capped && edge.var_length)
          capped = !binds_before && !fixed &&
                   !(target.variable && opts.distinct_node_hint && *target.variable == *opts.distinct_node_hint);
        std::optional<std::size_t> allowance;
        // Cannot wrap below zero, because the test at the top of the loop leaves production under
        // the cap. With a cap of 1000 and 940 produced, 60 are asked for.
        if (capped) allowance = *cap - production;
        auto results = expand_hop(opts, last, edge, target, allowance, fixed, scratch);
        if (!results.ok()) return std::move(results).error();
        for (const HopResult& r : *results) {
          if (type_sets_overlap(match, r.edge)) continue;
          // Counts results before the later tests drop any, so a long run of rejected results
          // still reads the deadline.
          if (++passed % kResultCheckInterval == 0) {
            if (auto c = check_deadline(opts); !c.ok()) return std::move(c).error();
            if (auto b = check_budget(opts, production); !b.ok()) return std::move(b).error();
          }
          if (cap && production >= *cap) {
            stop = true;
            break;
          }
          if (!target_consistent(opts, match, target, r.node)) continue;
          if (hint_target) {
            // Excluded nodes are skipped before they enter `yielded`, and neither they nor repeats
            // count towards the cap.
            if (opts.excluded_targets != nullptr && opts.excluded_targets->contains(r.node)) continue;
            if (!yielded.insert(r.node).second) continue;
          }
          next.push_back(extend_match(opts, match, edge, edge_name, target, r));
          next_lasts.push_back(r.node);
          ++production;
        }
      }
      // Set as soon as an inner cap is reached, even if nothing was actually left over. The last
      // hop does not set it, as filling the limit there is the wanted outcome.
      if (cap && !last_hop && production >= *cap) opts.truncated.store(true, std::memory_order_relaxed);
      if (auto b = check_budget(opts, production); !b.ok()) return std::move(b).error();
    }
    // Seeds are built on demand for the first hop only; from here on the partial matches exist.
    lazy = false;
    matches = std::move(next);
    lasts = std::move(next_lasts);

    peak = std::max(peak, matches.size());
    if (auto c = check_deadline(opts); !c.ok()) return std::move(c).error();
    if (cap && matches.size() > *cap) {
      matches.resize(*cap);
      lasts.resize(*cap);
      if (!last_hop) opts.truncated.store(true, std::memory_order_relaxed);
    }
    // Only the first partial match per node matters downstream when nothing
    // is bound along the way and the hint variable comes later.
    if (hint_position && !repeated_variable && !binds_something && !last_hop && p + 1 < *hint_position &&
        !target.variable) {
      // Compacts both vectors in place and keeps the first match per end node. End nodes 4, 9, 4,
      // 6 leave the entries at 0, 1 and 3, and w ends at 3.
      absl::flat_hash_set<NodeIndex> seen;
      std::size_t w = 0;
      for (std::size_t i = 0; i < matches.size(); ++i) {
        if (!seen.insert(lasts[i]).second) continue;
        // Entries already in place are left alone, since moving a match onto itself could lose its
        // contents.
        if (w != i) {
          matches[w] = std::move(matches[i]);
          lasts[w] = lasts[i];
        }
        ++w;
      }
      matches.resize(w);
      lasts.resize(w);
    }
  }
  return matches;
}

Result<std::vector<PatternMatch>> match_pattern_elements(const MatcherOptions& opts,
                                                         const std::vector<PatternElement>& elements, bool relax) {
  // An empty pattern gives no matches, whereas one that starts with a relationship is an error.
  if (elements.empty()) return std::vector<PatternMatch>{};
  const NodeElement* first = elements.front().node();
  if (first == nullptr) return GraphError::execution(std::string(kPatternStartMessage));
  // A lone node is capped at the limit itself, relaxed or not. Longer patterns scan up to a
  // hundred times the limit and at least 1000 candidates, as many may lead nowhere: a limit of 5
  // gives 1000, a limit of 50 gives 5000.
  std::optional<std::size_t> cap;
  if (elements.size() == 1) {
    cap = opts.limit;
  } else if (opts.limit && !relax) {
    cap = std::max<std::size_t>(saturating_mul(*opts.limit, 100), 1000);
  }
  const FirstNodeScan& scan = opts.first_node_scan ? opts.first_node_scan : FirstNodeScan(scan_first_node_candidates);
  auto candidates = scan(opts, elements, *first, elements.size() > 1, cap);
  if (!candidates.ok()) return std::move(candidates).error();
  VisitedScratch scratch;
  std::size_t peak = 0;
  return expand_pattern(opts, elements, *candidates, relax, scratch, peak);
}

Result<std::vector<PatternMatch>> run_pattern_matcher(const MatcherOptions& opts,
                                                      const std::vector<PatternElement>& elements) {
  // The flag must be cleared before the first run, or a value left by an earlier query could cause
  // a needless second one.
  opts.truncated.store(false, std::memory_order_relaxed);
  auto first = match_pattern_elements(opts, elements, false);
  // A short result proves nothing if a cap was hit on the way. With a limit of 20, an inner hop
  // cut at 1000 and 12 matches found, the pattern is matched again from the start without the
  // widened caps, and the first result is discarded.
  if (first.ok() && opts.limit && first->size() < *opts.limit && opts.truncated.load(std::memory_order_relaxed))
    return match_pattern_elements(opts, elements, true);
  return first;
}

// No value means the candidates are used up or the pattern has no first node. An empty vector only
// means that this slice matched nothing, so the caller has to go on.
Result<std::optional<std::vector<PatternMatch>>> match_pattern_batch(const MatcherOptions& opts,
                                                                     const std::vector<PatternElement>& elements,
                                                                     BatchMatchState& state) {
  using Out = std::optional<std::vector<PatternMatch>>;
  if (elements.empty() || elements.front().node() == nullptr) return Out{};
  if (state.cursor >= state.candidates.size()) return Out{};
  const std::size_t begin = state.cursor;
  // A batch size of 0 counts as 1, so the slice is never empty and the division by its length
  // below is valid.
  const std::size_t end = std::min(begin + std::max<std::size_t>(state.batch_size, 1), state.candidates.size());
  // Moved on before the slice is expanded, so a call after a failure continues with the next
  // slice.
  state.cursor = end;
  std::vector<NodeIndex> slice(state.candidates.begin() + begin, state.candidates.begin() + end);
  std::size_t peak = 0;
  auto matches = expand_pattern(opts, elements, slice, false, state.scratch, peak);
  if (!matches.ok()) return std::move(matches).error();
  const std::size_t len = slice.size();
  // Partial matches per candidate, rounded up: a peak of 250 from 100 candidates gives 3. The
  // estimate falls by at most about half per batch, so one sparse slice does not make the next one
  // too large, and it stays at least 1 for the division below.
  std::size_t fanout = (peak + len - 1) / len;
  fanout = std::max({fanout, state.fanout_estimate / 2, std::size_t{1}});
  state.fanout_estimate = fanout;
  // Here the quotient below would be 0, so candidates are taken one by one.
  if (fanout > state.row_budget) {
    state.batch_size = 1;
  } else {
    // Growth is held to four times the last slice. With a budget of 10000, a fan-out of 8 and a
    // slice of 100, the quotient is 1250 but the next batch takes 400.
    state.batch_size = std::min({state.row_budget / fanout, 4 * len, kMaxBatch});
  }
  return Out{std::move(*matches)};
}

}  // namespace tessel::matching
