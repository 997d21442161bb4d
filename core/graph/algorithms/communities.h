// Community detection by modularity: Louvain (local moving, then each
// community collapsed into one vertex of the next level) and Leiden (the same
// moving, each community then split into its connected pieces, the next level
// built from the pieces). Label propagation shares the result type and the
// modularity routine.
//
// Graphs in mapped storage run without a scope read their first level straight
// from storage (community_storage.h); every other level works on the
// in-memory LevelGraph. Runs are single-threaded and deterministic: ties go to
// the community met first, ids are numbered by first appearance.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "graph/algorithms/algorithm_frame.h"

namespace tessel::algo {

using CommunityAssignment = std::vector<std::pair<NodeIndex, std::uint64_t>>;

struct CommunityResult {
  CommunityAssignment assignments;          // node-list order; the last level
  std::vector<CommunityAssignment> levels;  // finest first
  std::uint64_t num_communities = 0;
  double modularity = 0.0;
};

// One level's undirected weighted graph: per vertex its (neighbour, weight)
// entries, sorted by neighbour, one per neighbour. A self-loop of weight w is
// the vertex's own entry of weight 2w. total_weight is the level-0 edge sum,
// carried unchanged through the levels.
// Vertex v's entries are (targets[k], weights[k]) for k in
// [offsets[v], offsets[v + 1]).
struct LevelGraph {
  std::vector<std::uint64_t> offsets{0};
  std::vector<std::uint32_t> targets;
  std::vector<double> weights;
  double total_weight = 0.0;

  std::size_t size() const { return offsets.size() - 1; }
};

struct CommunityOptions {
  std::optional<std::string> weight_property;                // none: every edge weighs 1.0
  std::optional<std::vector<std::string>> connection_types;  // none: every type; empty: none
  double resolution = 1.0;                                   // used unchanged, never checked
  const NodeSet* node_set = nullptr;
  AlgorithmDeadline deadline;
};

// Local moving gives up after this many passes even while vertices move.
inline constexpr int kMaxMovingPasses = 100;

// Local moving over one in-memory level, from singletons or from `initial`,
// as every Louvain and Leiden level runs it: the assignment, not renumbered.
// With `keep_candidates` a vertex none of whose neighbours moved since its
// last walk is judged from the candidates that walk left; without it every
// vertex is walked afresh. Both give the same assignment.
Result<std::vector<std::uint64_t>> local_moving(const LevelGraph& lg, std::optional<std::vector<std::uint64_t>> initial,
                                                const AlgorithmDeadline& deadline, double resolution,
                                                bool keep_candidates = true);

// The graph of the communities of a dense assignment (ids 0..count-1): the
// summed weights between them, a community's internal weight as its own
// entry.
LevelGraph aggregate_level_graph(const LevelGraph& lg, const std::vector<std::uint64_t>& dense, std::uint64_t count);

// The scope's node list and its level-0 graph.
std::pair<std::vector<NodeIndex>, LevelGraph> build_level_graph(const DirGraph& g, const CommunityOptions& options);

// Dense ids 0..c-1 by first appearance, and c.
std::pair<std::vector<std::uint64_t>, std::uint64_t> renumber_communities(const std::vector<std::uint64_t>& assignment);

// Modularity at resolution 1 of the partition `community` (indexed by node
// index) over the edges whose both ends are in `member`, 0.0 without
// members or without weight.
double partition_modularity(const DirGraph& g, const std::vector<std::uint64_t>& community,
                            const std::vector<std::uint8_t>& member, std::optional<InternedKey> weight_property,
                            const std::optional<std::vector<InternedKey>>& keys);

// Σ_c (in[c]/m − (tot[c]/2m)²) in ascending c: the modularity of the
// internal weights `in` and strengths `tot` per community over the edge sum
// m; 0.0 when m is 0.
double modularity_of_sums(const std::vector<double>& in, const std::vector<double>& tot, double m);

// The result of the recorded levels (each one dense id per node of the list).
Result<CommunityResult> multilevel_result(const DirGraph& g, const std::vector<NodeIndex>& nodes,
                                          const std::vector<std::vector<std::uint64_t>>& levels,
                                          const CommunityOptions& options);

// True when the first level reads storage directly: mapped or disk storage
// (seen through recording layers) and no node set.
bool runs_on_storage(const DirGraph& g, const NodeSet* node_set);

Result<CommunityResult> louvain_communities(const DirGraph& g, const CommunityOptions& options);
Result<CommunityResult> leiden_communities(const DirGraph& g, const CommunityOptions& options);

struct LabelPropagationOptions {
  std::optional<std::vector<std::string>> connection_types;  // none: every type; empty: none
  std::uint64_t max_iterations = 100;
  const NodeSet* node_set = nullptr;
  AlgorithmDeadline deadline;
};

// Every node starts with a label of its own and takes the label most frequent
// among its distinct neighbours (ties to the lowest-positioned neighbour's
// label) until a sweep changes nothing or max_iterations sweeps ran. A
// self-loop is one vote for the node's own label.
Result<CommunityResult> label_propagation(const DirGraph& g, const LabelPropagationOptions& options);

}  // namespace tessel::algo
