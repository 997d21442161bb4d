// Node centralities over a scope: degree, closeness (by incoming distance),
// betweenness (Brandes, over the undirected scope) and PageRank (uniform
// dangling mass). Each returns a scored result sorted by descending score,
// or the timeout failure. Inputs of 4096 and more (sources for closeness,
// scope nodes for betweenness and PageRank) run on the query worker pool.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "graph/algorithms/algorithm_frame.h"

namespace tessel::algo {

inline constexpr std::size_t kParallelCentralityThreshold = 4096;

struct CentralityScope {
  std::optional<std::vector<std::string>> connection_types;  // none: every type; empty: none
  const NodeSet* node_set = nullptr;
  AlgorithmDeadline deadline;
};

struct DegreeOptions {
  CentralityScope scope;
  bool normalized = true;
};
struct SampledOptions {
  CentralityScope scope;
  std::optional<std::uint64_t> sample_size;  // none: every node is a source
  bool normalized = true;
};
struct PageRankOptions {
  CentralityScope scope;
  double damping = 0.85;
  std::uint64_t max_iterations = 100;
  double tolerance = 1e-6;
};

// All positions without a sample size or when it is at least n; otherwise k
// evenly strided positions i * (n / k). A sample size of 0 is refused.
Result<std::vector<std::uint32_t>> choose_sample_sources(std::size_t n, std::optional<std::uint64_t> sample_size);

Result<ScoredResult> degree_centrality(const DirGraph& g, const DegreeOptions& options);
Result<ScoredResult> closeness_centrality(const DirGraph& g, const SampledOptions& options);
Result<ScoredResult> betweenness_centrality(const DirGraph& g, const SampledOptions& options);
Result<ScoredResult> pagerank(const DirGraph& g, const PageRankOptions& options);

}  // namespace tessel::algo
