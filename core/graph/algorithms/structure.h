// Per-node structure measures over a scope of node types and connection
// types: eccentricity and diameter (one search per node, under a node cap),
// hop distances for many pairs over one shared adjacency (kept for the next
// batch while the graph is unchanged), coreness, local clustering
// coefficients and triangle counts, and the dependency frontier.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "graph/algorithms/algorithm_frame.h"
#include "platform/mutex.h"

namespace tessel::algo {

inline constexpr std::size_t kEccentricityNodeCap = 20000;

struct NodeCount {
  NodeIndex node = 0;
  std::uint64_t count = 0;
};
struct NodeValue64 {
  NodeIndex node = 0;
  double value = 0.0;
};

// The scope every measure here takes: node types (none: every node, or the
// endpoints of the keys' edges), connection keys (none: every type) and the
// stop conditions.
struct StructureScope {
  std::optional<std::vector<std::string>> node_types;
  std::optional<std::vector<InternedKey>> keys;
  AlgorithmDeadline deadline;
};

// Per scoped node, the largest hop distance to a node it reaches with edge
// direction ignored. Scopes of more than kEccentricityNodeCap nodes are
// refused.
Result<std::vector<NodeCount>> eccentricities(const DirGraph& g, const StructureScope& scope);
// The largest eccentricity, 0 for an empty scope.
Result<std::uint64_t> graph_diameter(const DirGraph& g, const StructureScope& scope);

struct BatchDistanceOptions {
  std::optional<std::vector<std::string>> connection_types;
  std::optional<std::vector<std::string>> via_types;  // nodes a path may pass through
  AlgorithmDeadline deadline;
  EdgeDirection direction = EdgeDirection::Any;
};
using NodePair = std::pair<NodeIndex, NodeIndex>;

// The neighbour lists and search marks one batch walked (structure.cpp).
struct BatchAdjacency;

// Keeps the last batch's neighbour lists for the batches that follow over the
// same graph state (its instance and version), connection types and
// direction; any write to the graph moves its version, so a kept set never
// answers for a changed graph. Holds one set at a time.
class BatchAdjacencyCache {
 public:
  std::shared_ptr<BatchAdjacency> get() const {
    MutexLock lock(mu_);
    return last_;
  }
  void put(std::shared_ptr<BatchAdjacency> adjacency) {
    MutexLock lock(mu_);
    last_ = std::move(adjacency);
  }
  // The state the last batches answered from the storage's own adjacency,
  // with no lists made (a mark without lists, with what their searches cost).
  std::shared_ptr<const BatchAdjacency> searched() const {
    MutexLock lock(mu_);
    return searched_;
  }
  void put_searched(std::shared_ptr<const BatchAdjacency> state) {
    MutexLock lock(mu_);
    searched_ = std::move(state);
  }

 private:
  mutable Mutex mu_;
  std::shared_ptr<BatchAdjacency> last_ ABSL_GUARDED_BY(mu_);
  std::shared_ptr<const BatchAdjacency> searched_ ABSL_GUARDED_BY(mu_);
};

// One distance per pair, in order; none where no path exists (a pair of one
// node is 0). A deadline passed or a cancel flag set before every pair is
// answered fails the batch with the timeout error, never a partial list.
// With a cache, neighbour lists it holds for this graph state are reused and
// the ones built here are left in it. A batch of few pairs with no lists kept
// searches the storage's own adjacency instead of building them; so do
// larger ones over a graph held in memory, on the worker pool, until the
// searches over one state have cost what its lists would (the lists are
// made then, for the pairs left and the batches to come).
Result<std::vector<std::optional<std::uint64_t>>> batch_hop_distances(const DirGraph& g,
                                                                      const std::vector<NodePair>& pairs,
                                                                      const BatchDistanceOptions& options,
                                                                      BatchAdjacencyCache* cache = nullptr);

struct PathSearchOptions;
// The source at 0, then every node the breadth-first search reaches with its
// hop count, in visiting order. A node outside the via types is reported but
// not walked through (the source always is); nothing beyond max_hops is
// reached. A passed deadline is the timeout failure, never a partial list.
// Over memory storage whose lists keep edge order and every connection
// type, the search runs over lists made from the edge slots in the
// storage's walk order; otherwise as hop_distances_walked.
Result<std::vector<NodeCount>> hop_distances_from(const DirGraph& g, NodeIndex source, const PathSearchOptions& options,
                                                  std::optional<std::uint64_t> max_hops);
// The same search over the storage's own walk of each node, the general
// route the lists of hop_distances_from must agree with.
Result<std::vector<NodeCount>> hop_distances_walked(const DirGraph& g, NodeIndex source,
                                                    const PathSearchOptions& options,
                                                    std::optional<std::uint64_t> max_hops);

// Coreness per scoped node (bin-sort peeling over the undirected scope).
Result<std::vector<NodeCount>> k_core_decomposition(const DirGraph& g, const StructureScope& scope);
// Local clustering coefficient per scoped node (0.0 below two neighbours).
Result<std::vector<NodeValue64>> local_clustering_coefficients(const DirGraph& g, const StructureScope& scope);

struct TriangleSummary {
  std::uint64_t triangles = 0;
  double transitivity = 0.0;  // 3 * triangles / connected triples; 0.0 without triples
};
Result<TriangleSummary> triangle_summary(const DirGraph& g, const StructureScope& scope);

// The candidates (nodes of the types, or every node) not in `done` whose
// outgoing prerequisites (over the keys) are all in `done`, each with its
// prerequisite count. With `done` empty only candidates without
// prerequisites are listed.
Result<std::vector<NodeCount>> find_ready_nodes(const DirGraph& g, const StructureScope& scope, const NodeSet& done);

}  // namespace tessel::algo
