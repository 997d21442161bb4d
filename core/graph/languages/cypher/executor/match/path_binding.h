// Writing candidate matches into rows, and the paths of path assignments.
//
// A match's fixed path is stored under "__fixed_path" (pattern k > 0:
// "__fixed_path@k"); a variable-length list under its variable, or under
// "__anon_vlpath_{position + 1}" (with "@k" for pattern k > 0) when it has
// none. A path assignment's path is assembled from these and from the row's
// node and relationship bindings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "graph/dir_graph/dir_graph.h"
#include "graph/languages/cypher/executor/binding_row.h"
#include "graph/languages/cypher/executor/execution_context.h"
#include "graph/languages/cypher/executor/match/row.h"
#include "graph/languages/cypher/parser/pattern.h"

namespace tessel::cypher::exec {

// The registry's stamp of one relationship slot; not present without a registry.
IdentityStamp identity_lookup(const ExecutionContext& ctx, EdgeIdx edge);
std::optional<std::vector<IdentityStamp>> identities_of_hops(const ExecutionContext& ctx,
                                                             const std::vector<HopRecord>& hops);

// Writes every binding of the match into the row (replacing same-named
// bindings in place). The match is consumed.
void bind_match_to_row(const ExecutionContext& ctx, BindingRow& row, PatternMatch&& match, std::uint64_t pattern_index);

// The path over the pattern's elements as the row binds them, or none when
// some piece is missing.
std::optional<PathBinding> assemble_path_binding(const ExecutionContext& ctx, const DirGraph& g,
                                                 const std::vector<PatternElement>& elements,
                                                 std::uint64_t pattern_index, const BindingRow& row);

// Binds Null to each name the row binds neither as a path nor as a value.
void bind_missing_to_null(const std::vector<std::string>& names, BindingRow& row);

}  // namespace tessel::cypher::exec
