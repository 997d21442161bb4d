// What a graph declares about valid time, asked by the front ends: whether a
// node label is declared, the options a redeclaration keeps, and the graph's
// valid-time default kept aside and put back around a change of it. Kept
// apart from the declaring code so that callers which only ask need not
// include it.
#pragma once

#include <optional>
#include <string>

#include "graph/dir_graph/dir_graph.h"
#include "graph/dir_graph/validity_registry.h"
#include "graph/features/temporal/declare_validity.h"

namespace tessel::temporal {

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

// The graph's valid-time default (in force and stored) as it stands.
struct ValidTimeDefaults {
  std::optional<Timestamp> day;
  bool all = false;
  std::optional<Timestamp> stored_day;
  bool stored_all = false;
};

inline ValidTimeDefaults valid_time_defaults(const DirGraph& g) {
  return ValidTimeDefaults{g.valid_time_default, g.valid_time_default_all, g.stored_valid_time_default,
                           g.stored_valid_time_default_all};
}

// Puts back the stored default only (a default set for this process alone).
inline void restore_stored_valid_time_default(DirGraph& g, const ValidTimeDefaults& kept) {
  g.stored_valid_time_default = kept.stored_day;
  g.stored_valid_time_default_all = kept.stored_all;
}

// Puts back both the default in force and the stored one.
inline void restore_valid_time_defaults(DirGraph& g, const ValidTimeDefaults& kept) {
  g.valid_time_default = kept.day;
  g.valid_time_default_all = kept.all;
  restore_stored_valid_time_default(g, kept);
}

}  // namespace tessel::temporal
