// Values of node, relationship and path bindings, and the identity test that
// decides whether a relationship binding may still be read from storage.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "datatypes/result.h"
#include "datatypes/value.h"
#include "graph/languages/cypher/executor/binding_row.h"
#include "graph/languages/cypher/executor/execution_context.h"

namespace tessel::cypher::exec {

// True without a registry; false for a record that is not present; else
// whether the record's incarnation and generation are the slot's current ones.
bool identity_matches_registry(const IdentityRegistry* registry, std::uint32_t slot, const IdentityStamp& record);
// One record per hop, or none without a registry.
std::optional<std::vector<IdentityStamp>> identity_register(const IdentityRegistry* registry,
                                                            const std::vector<HopRecord>& hops);

// The node's value; a vacant slot (or no graph) gives a node with that index
// as id, no labels and no properties.
NodeValue node_binding_value(const ExecutionContext& ctx, std::uint32_t node);
// From storage when the binding is confirmed and the slot is filled; else
// built from the binding alone (empty type, no properties).
RelValue relationship_binding_value(const ExecutionContext& ctx, const RelationshipBinding& binding);

// The relationship of hop i, or none past the last hop.
std::optional<RelValue> relationship_value_at(const ExecutionContext& ctx, const PathBinding& path, std::size_t i,
                                              std::uint32_t node_before);
// Nodes that cannot be read are left out.
PathValue path_value_from_binding(const ExecutionContext& ctx, const PathBinding& path);
Value relationship_list_value(const ExecutionContext& ctx, const PathBinding& path);

// A row for one path found by a path expander: a copy of the base row (or an
// empty row) with the endpoints bound as nodes when named, and the path bound
// under its name with identity records from the context's registry.
struct FoundPath {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
};
BindingRow path_result_row(const BindingRow* base, FoundPath found, const std::optional<std::string>& start_variable,
                           const std::optional<std::string>& end_variable, const std::string& path_variable,
                           const std::vector<std::uint32_t>& node_indices, std::vector<HopRecord> hops,
                           const ExecutionContext& ctx);

// What an endpoint variable of a path pattern is bound to in the row.
struct EndpointClass {
  enum class Kind : std::uint8_t { Node, NotANode, Free };
  Kind kind = Kind::Free;
  std::uint32_t node = 0;  // when kind is Node
};
Result<EndpointClass> classify_path_endpoint(const ExecutionContext& ctx, const BindingRow& row,
                                             const std::optional<std::string>& name);

}  // namespace tessel::cypher::exec
