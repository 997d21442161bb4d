/*
 * Names the entries matches leave in rows, sets relationships in a row, and collects the edges a
 * match or row uses. Rows and matches are ordered lists searched linearly by exact name, and that
 * order shows in the results: edges come out in order of first appearance. The functions keep no
 * state between calls.
 */
#include "graph/languages/cypher/executor/match/row.h"

#include <algorithm>

#include <fmt/format.h>

namespace tessel::cypher::exec {

std::string fixed_path_name(std::uint64_t pattern_index) {
  if (pattern_index == 0) return std::string(kFixedPathName);
  return fmt::format("{}@{}", kFixedPathName, pattern_index);
}

// Positions count from zero but names from one: position 3 in pattern 1 ends in "4@1".
std::string anon_var_length_name(std::uint64_t element_position, std::uint64_t pattern_index) {
  if (pattern_index == 0) return fmt::format("{}{}", kAnonVarLengthPrefix, element_position + 1);
  return fmt::format("{}{}@{}", kAnonVarLengthPrefix, element_position + 1, pattern_index);
}

std::string anon_edge_name(std::uint64_t element_position) {
  return fmt::format("{}{}", kAnonEdgePrefix, element_position + 1);
}

bool is_anon_var_length_name(std::string_view name) { return name.starts_with(kAnonVarLengthPrefix); }

void row_set_edge(BindingRow& row, std::string name, RelationshipBinding binding) {
  // Overwriting in place keeps the entry's position, which row_used_edges follows, and leaves one
  // entry per name.
  for (auto& entry : row.relationships)
    if (entry.first == name) {
      entry.second = binding;
      return;
    }
  row.relationships.emplace_back(std::move(name), binding);
}

std::optional<NodeIdx> match_node(const PatternMatch& m, std::string_view name) {
  // A non-node binding under the same name is passed over, and the search goes on.
  for (const auto& [n, b] : m.bindings)
    if (n == name && b.is_node()) return b.node;
  return std::nullopt;
}

namespace {
void push_unique(std::vector<EdgeIdx>& out, EdgeIdx e) {
  // The linear search keeps first-seen order, at a cost that grows with the edges already
  // collected.
  if (std::find(out.begin(), out.end(), e) == out.end()) out.push_back(e);
}
}  // namespace

std::vector<EdgeIdx> match_edge_indices(const PatternMatch& m) {
  std::vector<EdgeIdx> out;
  if (m.fixed_path)
    for (const auto& hop : m.fixed_path->hops) push_unique(out, hop.edge);
  for (const auto& [name, b] : m.bindings)
    if (b.kind == MatchBinding::Kind::Relationship) push_unique(out, b.edge);
  // A second pass, so that a list bound before a relationship still adds its hops after it.
  for (const auto& [name, b] : m.bindings)
    if (b.kind == MatchBinding::Kind::VarLength)
      for (const auto& hop : b.hops) push_unique(out, hop.edge);
  return out;
}

std::vector<EdgeIdx> row_used_edges(const BindingRow& row) {
  std::vector<EdgeIdx> out;
  for (const auto& [name, rel] : row.relationships) push_unique(out, rel.edge);
  for (const auto& [name, path] : row.paths)
    for (const auto& hop : path.hops) push_unique(out, hop.edge);
  return out;
}

}  // namespace tessel::cypher::exec
