// The write scope of one statement: the node types its writes may touch.
// A node write is judged by the node's stored type (a pattern label never
// widens the scope); a relationship write passes when either endpoint's
// stored type is in the scope. No scope means unrestricted; an empty scope
// refuses every guarded write.
//
// Every check returns nothing (allowed) or the refusal text; none of them
// changes the graph.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "datatypes/result.h"
#include "graph/dir_graph/dir_graph.h"

namespace tessel::cypher::exec {

// Sorted by byte order, so a refusal reads the same however the scope was given.
using WriteScope = std::set<std::string, std::less<>>;

// The names joined with ", "; empty text for an empty scope.
std::string format_write_set(const WriteScope& scope);

// The node's stored type name; empty text when the slot holds no node.
std::string stored_node_type_name(const DirGraph& g, std::uint32_t node);

Result<void> check_node_write_scope(const std::optional<WriteScope>& scope, std::string_view type);

Result<void> check_relationship_write_scope(const DirGraph& g, const std::optional<WriteScope>& scope,
                                            std::string_view connection_type, std::uint32_t source,
                                            std::uint32_t target);

// A bound relationship (slot and the endpoints its binding records), named by
// its stored type; a slot that holds no relationship any more names none.
Result<void> check_edge_write_scope(const DirGraph& g, const std::optional<WriteScope>& scope, std::uint32_t edge,
                                    std::uint32_t source, std::uint32_t target);

// A whole relationship type (index and constraint statements on it): allowed
// when one of its recorded source or target types is in the scope.
Result<void> check_relationship_type_write_scope(const DirGraph& g, const std::optional<WriteScope>& scope,
                                                 std::string_view connection_type);

// A writing procedure cannot be judged entity by entity, so a scope refuses it.
Result<void> check_procedure_write_scope(const std::optional<WriteScope>& scope, std::string_view procedure);

}  // namespace tessel::cypher::exec
