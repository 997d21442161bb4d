/*
 * Carries node sets or path counts across a chain pattern one hop at a time, starting from the
 * nodes its first element admits. prepare() must run first, because it fills the matcher elements
 * and options that the walks read. The row-free walks go through expand(), which refills one
 * shared step buffer and adds to one work counter, while chains of one or two single hops can also
 * be counted through HopCount objects. The walk methods only add to the work counter, so a caller
 * has to ask check_budget() to have it compared with the limit.
 */
#include "graph/languages/cypher/executor/aggregation/chain_walks.h"

#include <algorithm>

#include "graph/languages/cypher/executor/execution_support.h"
#include "graph/languages/cypher/executor/match/dir_graph_reader.h"
#include "graph/languages/cypher/executor/match/node_scan.h"
#include "graph/languages/cypher/executor/match/pattern_matcher.h"

namespace tessel::cypher::exec {

// A chain of n nodes has 2n - 1 elements, so an empty or even-sized list is rejected before the
// alternation is checked. The walker relies on this shape: with 5 elements hops() is 5 / 2 = 2,
// and the first element can be read as a node.
bool is_chain_pattern(const Pattern& pattern) {
  const auto& els = pattern.elements;
  if (els.empty() || els.size() % 2 == 0) return false;
  for (std::size_t i = 0; i < els.size(); ++i)
    if (els[i].is_node() != (i % 2 == 0)) return false;
  return true;
}

Pattern reversed_chain(const Pattern& pattern) {
  Pattern out;
  out.elements.assign(pattern.elements.rbegin(), pattern.elements.rend());
  for (PatternElement& el : out.elements)
    if (EdgePattern* e = el.edge()) {
      // After the reversal a hop's target is the node that used to be its source, so what was
      // known about the old target's type says nothing about the new one.
      e->skip_target_type_check = false;
      // A relationship with neither of these directions reads the same from both ends and keeps
      // its direction.
      if (e->direction == Direction::Outgoing)
        e->direction = Direction::Incoming;
      else if (e->direction == Direction::Incoming)
        e->direction = Direction::Outgoing;
    }
  return out;
}

// The pattern is copied, but the context is held by reference and the label as a view, so both
// must outlive the walker.
ChainWalker::ChainWalker(const ExecutionContext& ctx, const Pattern& pattern, std::string_view operation)
    : ctx_(ctx), pattern_(pattern), operation_(operation) {}

Result<void> ChainWalker::prepare() {
  const DirGraph* g = dir_graph_of(ctx_);
  TESSEL_CHECK(g != nullptr, "a chain walk needs a graph-backed reader");
  // Resolving replaces pattern_, so it has to come before the matcher elements are built from it;
  // assigning pattern_ later would leave them reading a changed pattern.
  if (pattern_has_row_dependent_tests(pattern_)) pattern_ = TESSEL_TRY(resolve_pattern_for_row(ctx_, {}, pattern_));
  elements_ = TESSEL_TRY(matcher_elements(ctx_.parameters.map(), pattern_, reads_relationship_columns(ctx_)));
  opts_.graph = g;
  opts_.mask = ctx_.valid_mask.get();
  opts_.deadline = QueryDeadline{ctx_.deadline, ctx_.cancel_flag.get()};
  opts_.timeout_message = kQueryTimedOutHint;
  opts_.index_only_bindings = true;
  // The options above are complete before a HopCount is built from them. One variable-length hop,
  // no hop at all or more than two hops leaves hop_counts_ empty, and counts_matches() then
  // answers false.
  if (hops() >= 1 && hops() <= 2) {
    bool single = true;
    for (std::size_t h = 0; h < hops(); ++h) single &= !elements_.edges[2 * h + 1].var_length;
    if (single)
      for (std::size_t h = 0; h < hops(); ++h)
        hop_counts_.push_back(
            std::make_unique<matching::HopCount>(opts_, elements_.edges[2 * h + 1], elements_.targets[2 * h + 2]));
  }
  return {};
}

Result<std::vector<std::uint32_t>> ChainWalker::start_nodes() {
  PatternMatcher m = new_pattern_matcher(ctx_, *opts_.graph, std::nullopt);
  const NodePattern& first = *pattern_.elements.front().node();
  return start_candidates(m, first, pattern_.elements.size(), hops() > 0, false, kNoScanLimit);
}

Result<const std::vector<ChainWalker::Step>*> ChainWalker::expand(std::size_t h, std::uint32_t u) {
  // The post-increment makes the first expansion read the deadline too, then the 1025th and so on.
  if (expansions_++ % 1024 == 0) TESSEL_TRY(check_deadline(ctx_));
  const std::vector<matching::HopResult> results = TESSEL_TRY(matching::expand_hop(
      opts_, u, elements_.edges[2 * h + 1], elements_.targets[2 * h + 2], std::nullopt, std::nullopt, scratch_));
  // The buffer is reused, so the returned pointer shows u's steps only until the next expand(). A
  // caller that expands again while still reading must copy what it needs first.
  steps_.clear();
  for (const matching::HopResult& r : results)
    if (const auto* ref = std::get_if<matching::EdgeRef>(&r.edge))
      steps_.push_back(Step{r.node, ref->edge, ref->source, ref->target});
  work_ += 1 + steps_.size();
  return &steps_;
}

// The label given at construction is passed along with the counter.
Result<void> ChainWalker::check_budget() const { return check_work_units(*ctx_.budget, work_, operation_); }

Result<ChainNodeSet> ChainWalker::forward(std::size_t h, const ChainNodeSet& from) {
  ChainNodeSet out;
  for (std::uint32_t u : from) {
    const std::vector<Step>* steps = TESSEL_TRY(expand(h, u));
    for (const Step& s : *steps) out.insert(s.node);
  }
  return out;
}

Result<ChainNodeSet> ChainWalker::backward(std::size_t h, const ChainNodeSet& from, const ChainNodeSet& alive) {
  ChainNodeSet out;
  // Nothing can land in an empty set, so no node is expanded and no work is charged.
  if (alive.empty()) return out;
  for (std::uint32_t u : from) {
    const std::vector<Step>* steps = TESSEL_TRY(expand(h, u));
    for (const Step& s : *steps)
      if (alive.contains(s.node)) {
        // One step into `alive` is enough to keep u; the break saves set lookups, not work units,
        // since expand() has already charged every step.
        out.insert(u);
        break;
      }
  }
  return out;
}

Result<std::uint64_t> ChainWalker::distinct_relationships(std::size_t h, const ChainNodeSet& from,
                                                          const ChainNodeSet& to) {
  // An undirected hop meets one relationship from both of its ends.
  absl::flat_hash_set<std::uint32_t> seen;
  for (std::uint32_t u : from) {
    const std::vector<Step>* steps = TESSEL_TRY(expand(h, u));
    for (const Step& s : *steps)
      if (to.contains(s.node)) seen.insert(s.edge);
  }
  // With A and B both in `from` and `to`, an undirected relationship between them is met twice but
  // adds 1 here.
  return static_cast<std::uint64_t>(seen.size());
}

Result<ChainCounts> ChainWalker::count_paths(std::size_t h, const ChainCounts& from) {
  ChainCounts out;
  out.reserve(from.size());
  for (const auto& entry : from) {
    const std::vector<Step>* steps = TESSEL_TRY(expand(h, entry.first));
    for (const Step& s : *steps) {
      // A node seen for the first time starts at 0. If A has count 2 and B has 3, and each has one
      // step to C, C ends at 5; two parallel relationships from A to C would add 2 twice.
      __int128& slot = out[s.node];
      if (__builtin_add_overflow(slot, entry.second, &slot))
        return GraphError::execution(std::string(kPathCountOverflow));
    }
  }
  return out;
}

// The chain needs at least one hop, since hop 0 is expanded without a test. Consecutive hops may
// take the same relationship here, and such walks are counted.
Result<__int128> ChainWalker::paths_from(std::uint32_t start) {
  if (hops() > 2) {
    ChainCounts counts{{start, 1}};
    for (std::size_t h = 0; h < hops() && !counts.empty(); ++h) counts = TESSEL_TRY(count_paths(h, counts));
    __int128 total = 0;
    for (const auto& entry : counts) total += entry.second;
    return total;
  }
  const std::vector<Step>* first = TESSEL_TRY(expand(0, start));
  if (hops() == 1) return static_cast<__int128>(first->size());
  std::vector<std::uint32_t> middle;
  middle.reserve(first->size());
  // The middle nodes are copied out because expanding the second hop overwrites the buffer `first`
  // points to. Repeated nodes stay in the list, so two parallel relationships to m count m's
  // second hop twice.
  for (const Step& s : *first) middle.push_back(s.node);
  __int128 total = 0;
  for (std::uint32_t m : middle) total += TESSEL_TRY(expand(1, m))->size();
  return total;
}

// For a two-hop chain these are the walks that paths_from() includes although both hops take one
// relationship, such as going from A to B and back over the same undirected relationship.
Result<__int128> ChainWalker::repeated_edge_walks(const std::vector<std::uint32_t>& starts) {
  __int128 total = 0;
  for (std::uint32_t s : starts) {
    const std::vector<Step>* expanded = TESSEL_TRY(expand(0, s));
    // A real copy, not a reference: the inner expand() refills the buffer while this list is still
    // being iterated.
    const std::vector<Step> first = *expanded;
    for (const Step& a : first) {
      const std::vector<Step>* second = TESSEL_TRY(expand(1, a.node));
      for (const Step& b : *second)
        if (b.edge == a.edge) ++total;
    }
  }
  return total;
}

Result<std::vector<std::uint32_t>> ChainWalker::hop_targets(std::size_t h, std::uint32_t u, const ChainNodeSet& to,
                                                            bool relationships) {
  std::vector<std::uint32_t> out;
  if (to.empty()) return out;
  const std::vector<Step>* steps = TESSEL_TRY(expand(h, u));
  for (const Step& s : *steps)
    if (to.contains(s.node)) out.push_back(relationships ? s.edge : s.node);
  // std::unique drops only adjacent repeats, so the sort must come first: 7, 3, 7 becomes 3, 7, 7
  // and then 3, 7.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

Result<std::vector<__int128>> ChainWalker::matches_from_each(const std::vector<std::uint32_t>& starts, bool parallel) {
  if (!counts_matches()) return GraphError::internal("internal: a chain the hop counts cannot walk", TESSEL_HERE);
  // One slot per start, sized up front, so out[i] belongs to starts[i].
  std::vector<__int128> out(starts.size(), 0);
  const matching::HopTally tally =
      hops() == 1 ? TESSEL_TRY(matching::count_hops_each(*hop_counts_[0], starts, out, parallel))
                  : TESSEL_TRY(matching::two_hop_paths_each(*hop_counts_[0], *hop_counts_[1], starts, out, parallel));
  work_ += tally.work;
  return out;
}

Result<__int128> ChainWalker::matches_from(std::uint32_t start) {
  if (!counts_matches()) return GraphError::internal("internal: a chain the hop counts cannot walk", TESSEL_HERE);
  if (expansions_++ % 1024 == 0) TESSEL_TRY(check_deadline(ctx_));
  if (hops() == 1) {
    const std::uint64_t n = TESSEL_TRY(hop_counts_[0]->count(start, scratch_));
    // Charges the same as expand() would for this node: one unit for the node and one for each
    // relationship counted.
    work_ += 1 + n;
    return static_cast<__int128>(n);
  }
  const matching::HopTally tally = TESSEL_TRY(matching::two_hop_paths_from(*hop_counts_[0], *hop_counts_[1], start));
  work_ += tally.work;
  return tally.paths;
}

Result<__int128> ChainWalker::matches_over(const std::vector<std::uint32_t>& starts, bool parallel) {
  if (!counts_matches()) return GraphError::internal("internal: a chain the hop counts cannot walk", TESSEL_HERE);
  if (hops() == 1) {
    const matching::HopTally tally = TESSEL_TRY(matching::one_hop_paths_over(*hop_counts_[0], starts, parallel));
    work_ += tally.work;
    return tally.paths;
  }
  const matching::HopTally tally =
      TESSEL_TRY(matching::two_hop_paths_over(*hop_counts_[0], *hop_counts_[1], starts, parallel));
  work_ += tally.work;
  return tally.paths;
}

Result<ChainCounts> chain_prefix_counts(const ExecutionContext& ctx, const Pattern& pattern, std::size_t k,
                                        std::string_view operation) {
  if (!is_chain_pattern(pattern))
    return GraphError::internal("internal: grouped chain count holds a pattern that is not a chain", TESSEL_HERE);
  ChainWalker walker(ctx, pattern, operation);
  TESSEL_TRY(walker.prepare());
  ChainCounts counts;
  const std::vector<std::uint32_t> starts = TESSEL_TRY(walker.start_nodes());
  // Assigned rather than added, so a start node holds count 1 however often it is listed.
  for (std::uint32_t s : starts) counts[s] = 1;
  // A k beyond the chain's length stops at the last node, and an empty map ends the loop early
  // because no later hop could add to it.
  for (std::size_t h = 0; h < std::min(k, walker.hops()) && !counts.empty(); ++h) {
    counts = TESSEL_TRY(walker.count_paths(h, counts));
    // Checked after each hop, so a walk that grows too large stops before the next hop is
    // expanded.
    TESSEL_TRY(walker.check_budget());
  }
  return counts;
}

}  // namespace tessel::cypher::exec
