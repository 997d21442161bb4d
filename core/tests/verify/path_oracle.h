// The path searches against a reference: each seed's graph, given weights
// of its own (whole numbers with zeros, fractions, some missing or not
// numbers, beside the graph's own integer and mixed properties), is made in
// memory and in one other storage, and random (source, target) questions
// in every direction, with and without connection types and via types, are
// answered by every search the engine has for them: the fewest-hop path,
// the least-weight path and its length, the hop distances from one node
// (over slot lists and over the storage's walk), the batched pair
// distances, the path enumeration, and Cypher's shortestPath,
// allShortestPaths and shortest_path_length. Each answer must agree with a plain
// one-sided search over the graph's own parts (its nodes and relationships
// as the seed drew them), and a returned path must be a path of the graph
// with the length or total weight reported.
#pragma once

#include <optional>
#include <string>

#include "oracles.h"
#include "random_graph.h"

namespace tessel::verify {

// What differs (with the storage and the question), or none.
std::optional<std::string> compare_path_searches(const GraphSpec& spec, Random& random, OracleStats& stats);

}  // namespace tessel::verify
