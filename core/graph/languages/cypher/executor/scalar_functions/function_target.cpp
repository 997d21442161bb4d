/*
 * Builds the targets that retrieval functions work on and reads their type and text arguments.
 * Relationship values become bindings that keep the identity stamp they came with. Whether that
 * stamp still holds is only tested later, in live_relationship_type.
 */
#include "graph/languages/cypher/executor/scalar_functions/function_target.h"

#include <utility>

#include "graph/languages/cypher/executor/expression/evaluate.h"
#include "graph/languages/cypher/executor/match/dir_graph_reader.h"

namespace tessel::cypher::exec {

FunctionTarget node_target(std::uint32_t node) { return FunctionTarget{FunctionTarget::Kind::Node, node, {}}; }

FunctionTarget relationship_target(const RelationshipBinding& binding) {
  return FunctionTarget{FunctionTarget::Kind::Relationship, 0, binding};
}

Result<FunctionTarget> relationship_value_target(const ExecutionContext& ctx, const RelValue& rel) {
  // Without a registry, a value lacking an incarnation passes and its binding keeps the default
  // identity.
  if (ctx.identity_registry && !rel.incarnation)
    return function_error("relationship value was not bound by this statement");
  RelationshipBinding binding;
  binding.edge = rel.id;
  binding.endpoints.source = rel.start_id;
  binding.endpoints.target = rel.end_id;
  if (rel.incarnation)
    binding.identity = IdentityStamp{true, rel.incarnation->statement_nonce, rel.incarnation->generation};
  return relationship_target(binding);
}

std::optional<std::string> live_relationship_type(const ExecutionContext& ctx, const RelationshipBinding& binding) {
  // The stamp is checked before the graph is asked, so a stale binding never gets the type now
  // stored under its edge id.
  if (!identity_matches_registry(ctx.identity_registry.get(), binding.edge, binding.identity)) return std::nullopt;
  return ctx.graph->relationship_type_name(binding.edge);
}

Result<std::string> text_argument(const ExecutionContext& ctx, const Expression& arg, const BindingRow& row,
                                  std::string_view message) {
  const Value v = TESSEL_TRY(evaluate_expression(ctx, arg, row));
  // Nothing is converted: the number 5 is refused, not read as "5".
  if (const std::string* s = v.as_string()) return *s;
  return function_error(std::string(message));
}

}  // namespace tessel::cypher::exec
