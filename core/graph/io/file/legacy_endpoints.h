// Node references left by older writers: a stored value (a title, a node or
// relationship property, or anything nested in one) may hold a NodeRef, a
// bare node slot number, which is no stable reference. Every load rewrites
// each one to the title of the node it points to before the graph is handed
// out: a reference to a node that does not exist, or one met again while its
// own title is being resolved (a cycle), becomes Null.
//
// The rewrite is charged against the load's memory ceiling, when it has one,
// and refused when it would make a constraint fail that held before; either
// refusal leaves the graph under construction to be dropped.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "datatypes/result.h"
#include "graph/dir_graph/dir_graph.h"

namespace tessel::graph_file {

// The (node type, property) and (relationship type key, property key) pairs
// whose stored values were rewritten.
struct LegacyRewriteKeys {
  std::set<std::pair<std::string, std::string>> nodes;
  std::set<std::pair<std::uint64_t, std::uint64_t>> relationships;
};

// The bytes a value is charged for: 32 plus its heap part (saturating).
std::uint64_t value_estimate_bytes(const Value& value);

// (estimated total the load was admitted with, ceiling).
using LoadCeiling = std::pair<std::uint64_t, std::uint64_t>;

// Rewrites every NodeRef of the graph's live nodes and relationships.
// `records_checked` tells that the node and relationship records of a graph
// held in memory (or mapped) were read value by value as they were made and
// hold no reference of their own: only the rows of the column stores are
// then looked at.
// Errors: out of memory ("loading this .tqz is estimated to peak at …") when
// the admitted total plus the rewrite's state is over the ceiling, nothing
// written; invalid data ("legacy endpoint-reference normalization was refused
// before publication: {}") when the rewrite introduces a constraint violation.
Result<LegacyRewriteKeys> normalize_legacy_endpoint_refs(DirGraph& g, std::optional<LoadCeiling> ceiling,
                                                         bool records_checked = false);

}  // namespace tessel::graph_file
