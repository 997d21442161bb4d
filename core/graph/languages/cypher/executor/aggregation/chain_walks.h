// Walks over a chain pattern, (a)-[r1]->(b)-[r2]->(c)..., that never build a
// row per path: they carry the set of nodes reached at each position, or the
// number of paths ending at each node. Every hop admits relationships and
// reached nodes exactly as the pattern matcher does (the same hop expansion
// over the same matcher elements), so a walk and a row-by-row match agree.
//
// Element positions: the node at chain position k is element 2k, the
// relationship of hop h (from position h to h+1) is element 2h+1.
//
// Each walk counts one work unit per node expanded and per relationship
// admitted, reads the deadline and cancel flag every 1024 expansions, and
// compares its counter with max_work_units under the operator's label.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "datatypes/result.h"
#include "graph/languages/cypher/executor/execution_context.h"
#include "graph/languages/cypher/executor/match/matcher_elements.h"
#include "graph/languages/cypher/parser/pattern.h"
#include "graph/matching/pattern_matching/hop_counts.h"

namespace tessel::cypher::exec {

using ChainNodeSet = absl::flat_hash_set<std::uint32_t>;
using ChainCounts = absl::flat_hash_map<std::uint32_t, __int128>;

inline constexpr std::string_view kPathCountOverflow = "path count exceeds Cypher integer range";

// Whether the elements alternate node, relationship, ..., node (a single
// node included).
bool is_chain_pattern(const Pattern& pattern);

// The chain walked from its far end: elements in reverse order, every
// directed relationship turned around (a target whose type was known for the
// written direction is checked again).
Pattern reversed_chain(const Pattern& pattern);

// One walk of one chain pattern. Built in place (the matcher elements read
// the walker's own copy of the pattern by address).
class ChainWalker {
 public:
  ChainWalker(const ExecutionContext& ctx, const Pattern& pattern, std::string_view operation);
  ChainWalker(const ChainWalker&) = delete;
  ChainWalker& operator=(const ChainWalker&) = delete;

  // Resolves the pattern's relationship types; call once before walking.
  Result<void> prepare();
  std::size_t hops() const { return pattern_.elements.size() / 2; }
  const Pattern& pattern() const { return pattern_; }

  // The nodes the chain's first node pattern admits, in scan order.
  Result<std::vector<std::uint32_t>> start_nodes();
  // The nodes reached from `from` over hop h.
  Result<ChainNodeSet> forward(std::size_t h, const ChainNodeSet& from);
  // The nodes of `from` with a relationship of hop h into `alive`.
  Result<ChainNodeSet> backward(std::size_t h, const ChainNodeSet& from, const ChainNodeSet& alive);
  // The relationships of hop h from `from` into `to`, each once.
  Result<std::uint64_t> distinct_relationships(std::size_t h, const ChainNodeSet& from, const ChainNodeSet& to);
  // The path counts one hop further.
  Result<ChainCounts> count_paths(std::size_t h, const ChainCounts& from);
  // The paths of the whole chain from one start node (at most two hops are
  // walked depth first; longer chains carry counts hop by hop).
  Result<__int128> paths_from(std::uint32_t start);
  // Two-hop walks that use one relationship at both hops.
  Result<__int128> repeated_edge_walks(const std::vector<std::uint32_t>& starts);

  // Whether the chain's matches are counted by the counting hop walk (one
  // or two single hops): then the match counts below answer.
  bool counts_matches() const { return !hop_counts_.empty(); }
  // The matches of the chain from each start (a walk never uses one
  // relationship twice), on the query pool when `parallel`.
  Result<std::vector<__int128>> matches_from_each(const std::vector<std::uint32_t>& starts, bool parallel);
  // The matches from one start.
  Result<__int128> matches_from(std::uint32_t start);
  // Their sum, each middle node's second hop walked once.
  Result<__int128> matches_over(const std::vector<std::uint32_t>& starts, bool parallel);

  // The far ends (or, with `relationships`, the relationship indices) of
  // u's admitted relationships of hop h that land in `to`, sorted and
  // without repeats.
  Result<std::vector<std::uint32_t>> hop_targets(std::size_t h, std::uint32_t u, const ChainNodeSet& to,
                                                 bool relationships);

  // Compares the work counter with max_work_units.
  Result<void> check_budget() const;
  void charge(std::uint64_t units) { work_ += units; }

  // One admitted relationship of a hop: the node it reaches, its index and
  // its two nodes as the graph stores them.
  struct Step {
    std::uint32_t node = 0;
    std::uint32_t edge = 0;
    std::uint32_t source = 0;
    std::uint32_t target = 0;
  };
  // u's admitted relationships of hop h, held until the next walk.
  Result<const std::vector<Step>*> steps_from(std::size_t h, std::uint32_t u) { return expand(h, u); }

 private:
  Result<const std::vector<Step>*> expand(std::size_t h, std::uint32_t u);

  const ExecutionContext& ctx_;
  Pattern pattern_;
  std::string_view operation_;
  MatcherElements elements_;
  matching::MatcherOptions opts_;
  matching::VisitedScratch scratch_;
  std::vector<std::unique_ptr<matching::HopCount>> hop_counts_;
  std::vector<Step> steps_;
  std::uint64_t work_ = 0;
  std::uint64_t expansions_ = 0;
};

// For each node at position k of the chain, the number of path prefixes
// from a start node to it (k = 0: every start node with count 1).
Result<ChainCounts> chain_prefix_counts(const ExecutionContext& ctx, const Pattern& pattern, std::size_t k,
                                        std::string_view operation);

}  // namespace tessel::cypher::exec
