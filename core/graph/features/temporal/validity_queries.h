// What a graph declares about valid time, asked by the front ends: whether
// any element, any node label or one node label is declared, and the
// options a redeclaration keeps. Kept apart from the declaring code so that
// callers which only ask need not include it.
#pragma once

#include <optional>
#include <string>

#include "graph/dir_graph/dir_graph.h"
#include "graph/dir_graph/validity_registry.h"
#include "graph/features/temporal/declare_validity.h"

namespace tessel::temporal {

// Whether any node label or relationship type declares validity.
inline bool has_validity_declarations(const DirGraph& g) { return !g.validity.empty(); }

// Whether any node label declares validity.
inline bool has_node_validity(const DirGraph& g) { return !g.validity.node_configs.empty(); }

// Whether this node label (a node type or a secondary label) declares validity.
inline bool has_validity_declaration(const DirGraph& g, const std::string& label) {
  return g.validity.node_configs.contains(label);
}

// resolve_declaration_options over the graph's registered declarations.
inline TemporalConfig resolve_declaration_options(const DirGraph& g, const DeclarationTarget& target,
                                                  const std::string& from, const std::string& to,
                                                  std::optional<Convention> convention, bool to_before_from) {
  return resolve_declaration_options(g.validity, target, from, to, convention, to_before_from);
}

}  // namespace tessel::temporal
