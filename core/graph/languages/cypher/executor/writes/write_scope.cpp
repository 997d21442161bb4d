/*
 * Judges writes against an optional set of node type names and answers with an empty result or an
 * execution error that lists the set. The relationship checks work on type names: endpoint slots
 * are resolved through the graph's interner, and the check for a bound edge finds only the edge's
 * own type name before handing over to the endpoint check. A missing scope returns before any
 * graph lookup, so the set is dereferenced for a message only once it is known to exist.
 */
#include "graph/languages/cypher/executor/writes/write_scope.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "graph/storage/backend/graph_backend.h"

namespace tessel::cypher::exec {

std::string format_write_set(const WriteScope& scope) { return fmt::format("{}", fmt::join(scope, ", ")); }

std::string stored_node_type_name(const DirGraph& g, std::uint32_t node) {
  std::optional<InternedKey> key = storage::backend_node_type(g.backend, node);
  if (!key) return "";
  // A key the interner cannot resolve gives the same empty text as an empty slot, so callers
  // cannot tell the two apart.
  const std::string* name = g.interner->find(*key);
  return name != nullptr ? *name : "";
}

Result<void> check_node_write_scope(const std::optional<WriteScope>& scope, std::string_view type) {
  if (!scope || scope->contains(type)) return {};
  return GraphError::execution(fmt::format("write scope violation: node type '{}' is not in the allowed write set ({})",
                                           type, format_write_set(*scope)));
}

Result<void> check_relationship_write_scope(const DirGraph& g, const std::optional<WriteScope>& scope,
                                            std::string_view connection_type, std::uint32_t source,
                                            std::uint32_t target) {
  if (!scope) return {};
  const std::string source_type = stored_node_type_name(g, source);
  const std::string target_type = stored_node_type_name(g, target);
  // One matching end is enough: under the scope {Task}, a relationship between Task and Person
  // passes in either direction.
  if (scope->contains(source_type) || scope->contains(target_type)) return {};
  return GraphError::execution(fmt::format(
      "write scope violation: relationship '{}' connects '{}' to '{}' and neither endpoint type is in the allowed "
      "write set ({})",
      connection_type, source_type, target_type, format_write_set(*scope)));
}

Result<void> check_edge_write_scope(const DirGraph& g, const std::optional<WriteScope>& scope, std::uint32_t edge,
                                    std::uint32_t source, std::uint32_t target) {
  if (!scope) return {};
  // Stays empty when the slot has no record or its key has no name. The name only serves the
  // message, so the verdict still rests on the endpoints.
  std::string type;
  if (const storage::EdgeRecord* record = storage::backend_edge_record(g.backend, edge))
    if (const std::string* name = g.interner->find(record->connection_type)) type = *name;
  return check_relationship_write_scope(g, scope, type, source, target);
}

Result<void> check_relationship_type_write_scope(const DirGraph& g, const std::optional<WriteScope>& scope,
                                                 std::string_view connection_type) {
  if (!scope) return {};
  auto it = g.connection_type_metadata->find(std::string(connection_type));
  // A type without a metadata entry has no recorded endpoints to match, so it falls through to the
  // refusal whatever the scope holds.
  if (it != g.connection_type_metadata->end()) {
    for (const std::string& t : it->second.source_types)
      if (scope->contains(t)) return {};
    for (const std::string& t : it->second.target_types)
      if (scope->contains(t)) return {};
  }
  return GraphError::execution(
      fmt::format("write scope violation: relationship type '{}' has no endpoint type in the allowed write set ({})",
                  connection_type, format_write_set(*scope)));
}

Result<void> check_procedure_write_scope(const std::optional<WriteScope>& scope, std::string_view procedure) {
  if (!scope) return {};
  return GraphError::execution(fmt::format(
      "write scope violation: procedure '{}' writes the graph and cannot be confined to the allowed write set ({}); "
      "run it without write_scope",
      procedure, format_write_set(*scope)));
}

}  // namespace tessel::cypher::exec
