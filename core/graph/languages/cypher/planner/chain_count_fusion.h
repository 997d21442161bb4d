// The count passes. The chain count pass: a MATCH of one linear chain of typed relationships
// followed by a RETURN that only counts (all paths, or the distinct nodes or
// relationships at one element, optionally per value of a key read from one
// node of the chain) becomes one counting operator that walks node sets and
// per-node path counts instead of building a row per path.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "graph/languages/cypher/planner/optimizer.h"

namespace tessel::cypher {

void fuse_chain_path_count(CypherQuery& query, const PassContext& ctx);

// MATCH ({id: 5})-[:T]->(b) RETURN count(b): the relationships at the nodes
// whose id is the literal, without a row per relationship.
void fuse_anchored_edge_count(CypherQuery& query, const PassContext& ctx);
// MATCH (n) RETURN count(*) and MATCH (n:L) RETURN count(n): the nodes the
// scan finds; MATCH ()-[r:T]->() RETURN count(r) (also undirected, or of
// every type when directed): the relationships, counted without rows.
void fuse_count_short_circuits(CypherQuery& query, const PassContext& ctx);

// Whether the elements form a chain the fused operators walk: an odd number
// of elements alternating node and relationship from a node, at least
// `min_relationships` relationships, no label or type given as a parameter,
// no variable-length or filtered relationship, no property test that reads a
// row, and no variable named twice.
bool chain_pattern_ok(const std::vector<PatternElement>& elements, std::size_t min_relationships);

}  // namespace tessel::cypher
