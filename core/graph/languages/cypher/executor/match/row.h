// Row services of the pattern executors: the relationship setters and
// lookups the shared row lacks, the bound forms of one candidate match, and
// the names under which matches are written into rows.
//
// A candidate match is an ordered list of (name, MatchBinding); it may carry
// its fixed path (the start node and the hops of the pattern's single-hop
// relationships), which the row keeps under "__fixed_path" (pattern k > 0
// appends "@k").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "graph/languages/cypher/executor/binding_row.h"

namespace tessel::cypher::exec {

using NodeIdx = std::uint32_t;

// The node a value names: a node reference or a materialised node.
inline std::optional<NodeIdx> node_of_value(const Value& v) {
  if (const auto* ref = std::get_if<NodeRef>(&v.data())) return ref->index;
  if (const NodeValue* n = v.as_node()) return n->id;
  return std::nullopt;
}
using EdgeIdx = std::uint32_t;

inline constexpr std::string_view kFixedPathName = "__fixed_path";
inline constexpr std::string_view kAnonVarLengthPrefix = "__anon_vlpath_";
inline constexpr std::string_view kAnonEdgePrefix = "__anon_edge_";

// "__fixed_path" for pattern 0, "__fixed_path@k" after.
std::string fixed_path_name(std::uint64_t pattern_index);
// "__anon_vlpath_{position + 1}", with "@k" for pattern k > 0.
std::string anon_var_length_name(std::uint64_t element_position, std::uint64_t pattern_index);
std::string anon_edge_name(std::uint64_t element_position);
bool is_anon_var_length_name(std::string_view name);

void row_set_edge(BindingRow& row, std::string name, RelationshipBinding binding);

struct MatchBinding {
  enum class Kind : std::uint8_t { Node = 0, NodeRef = 1, Relationship = 2, VarLength = 3 };
  Kind kind = Kind::Node;
  NodeIdx node = 0;  // node kinds
  // Relationship: the edge and its stored endpoints.
  EdgeIdx edge = 0;
  NodeIdx source = 0;
  NodeIdx target = 0;
  // VarLength: the hops in walking order from `start`.
  std::vector<HopRecord> hops;
  std::uint64_t hop_count = 0;
  NodeIdx start = 0;

  bool is_node() const { return kind == Kind::Node || kind == Kind::NodeRef; }
  static MatchBinding of_node(NodeIdx n) { return MatchBinding{Kind::Node, n}; }
  static MatchBinding of_edge(EdgeIdx e, NodeIdx source, NodeIdx target) {
    MatchBinding b;
    b.kind = Kind::Relationship;
    b.edge = e;
    b.source = source;
    b.target = target;
    return b;
  }
};

struct FixedPath {
  NodeIdx start = 0;
  std::vector<HopRecord> hops;
};

struct PatternMatch {
  std::vector<std::pair<std::string, MatchBinding>> bindings;
  std::optional<FixedPath> fixed_path;
};

// The node a match binds to `name`, or none.
std::optional<NodeIdx> match_node(const PatternMatch& m, std::string_view name);

// The edges of a match: its fixed-path hops, its relationship bindings, then
// every hop of its variable-length lists, each once, in that order.
std::vector<EdgeIdx> match_edge_indices(const PatternMatch& m);

// The distinct edges a row binds: relationship bindings in order, then the
// hops of its path bindings.
std::vector<EdgeIdx> row_used_edges(const BindingRow& row);

}  // namespace tessel::cypher::exec
