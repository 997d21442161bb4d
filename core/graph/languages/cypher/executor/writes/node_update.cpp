// The checks and the upkeep around one property write of an existing node,
// shared by SET and REMOVE.
#include <variant>

#include "graph/languages/cypher/executor/execution_support.h"
#include "graph/languages/cypher/executor/writes/write_clauses.h"
#include "graph/mutation/key_index.h"
#include "graph/mutation/statement_gate.h"

namespace tessel::cypher::exec {

// Judges a write of `value` to `property` and leaves the store as it is. A refusal from the
// constraint check becomes the error; otherwise the returned key tuple change has to be kept and
// handed to finish_node_write once the value is stored.
Result<mutation::KeyTupleChange> check_node_update(DirGraph& g, std::string_view type, std::uint32_t node,
                                                   std::string_view property, const Value* value,
                                                   const WriteRunContext& wctx) {
  // A null pointer and a null Value both leave `written` empty, so removing a property and setting
  // it to null are judged alike.
  std::optional<Value> written;
  if (value != nullptr && !value->is_null()) written = *value;
  auto verdict = mutation::check_update_constraints(g, g.constraint_registries, type, node, property, written);
  if (auto* change = std::get_if<mutation::KeyTupleChange>(&verdict)) return std::move(*change);
  return mutation::constraint_refusal(std::get<ConstraintFinding>(std::move(verdict)));
}

// Runs after the new value is stored; `indexed` must have been captured before that.
Result<void> finish_node_write(DirGraph& g, const IndexedValuesBefore& indexed, const mutation::KeyTupleChange& keys) {
  TESSEL_TRY(in_clause(apply_index_change(g, indexed)));
  mutation::reindex_node_constraint_keys(g, keys, indexed.node);
  mutation::gate_written_node(g, indexed.node);
  return {};
}

}  // namespace tessel::cypher::exec
