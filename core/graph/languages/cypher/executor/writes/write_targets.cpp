// Write targets: the node or relationship a SET or REMOVE item names, found
// through a binding or through a value that an earlier clause materialised
// (WITH, UNWIND, collect()), and the refresh of those values once written.
#include <fmt/format.h>

#include "graph/languages/cypher/executor/match/dir_graph_reader.h"
#include "graph/languages/cypher/executor/match/row.h"
#include "graph/languages/cypher/executor/writes/write_clauses.h"
#include "graph/storage/backend/graph_backend.h"

namespace tessel::cypher::exec {
namespace {

// A bound path counts as bound, so resolve_node_target reports a path variable as an error instead
// of answering that there is no target.
bool is_unbound_or_null(const BindingRow& row, std::string_view name) {
  if (row_node(row, name) || row_edge(row, name) || row_path(row, name)) return false;
  const Value* v = row_value(row, name);
  return v == nullptr || v->is_null();
}

// A node value names a slot; the slot must still hold a node, of the type
// the value was read with when it carries one.
Result<void> verify_node_value(const DirGraph& g, std::string_view name, std::uint32_t node,
                               const std::string* expected) {
  // The slot is checked even when expected is null, as for a bare node reference, which carries no
  // type to compare.
  std::optional<InternedKey> key = storage::backend_node_type(g.backend, node);
  if (!key) return GraphError::execution(fmt::format("Node value '{}' no longer exists in this graph", name));
  if (expected == nullptr) return {};
  const std::string* stored = g.interner->find(*key);
  // A stored type key without a name breaks an invariant of the graph and is no mistake of the
  // statement, so it is a check and not a returned error.
  TESSEL_CHECK(stored != nullptr, "a node's type is missing from the interner");
  if (*stored != *expected)
    return GraphError::execution(
        fmt::format("Node value '{}' no longer occupies the storage slot it names (expected :{}, found :{})", name,
                    *expected, *stored));
  return {};
}

// A relationship value of this statement as a binding, stamped as it was
// bound; refused when its slot was retired or now holds another one.
Result<RelationshipBinding> resolve_relationship_value(const DirGraph& g, std::string_view name, const RelValue& rel,
                                                       const IdentityRegistry& identity) {
  // Without a stamp the value cannot be tied to one use of its slot, so it is refused instead of
  // being matched by id alone.
  if (!rel.incarnation)
    return GraphError::execution(fmt::format("Relationship value '{}' was not bound by this statement", name));
  {
    // Both halves of the stamp must match: the nonce ties the value to this statement's registry,
    // the generation to the current use of the slot. A value stamped 2 is stale once the slot is
    // at 3. The inner block releases the lock before storage is read.
    MutexLock lock(identity.mutex);
    const std::uint32_t current = identity.incarnations.of(rel.id);
    if (rel.incarnation->statement_nonce != identity.generation || rel.incarnation->generation != current)
      return GraphError::execution(fmt::format("Relationship '{}' is stale after its storage slot was reused", name));
  }
  // A matching stamp is not enough: the slot must still hold a relationship with the same two ends
  // in the same direction.
  auto ends = storage::edge_endpoints_by_index(g.backend, rel.id);
  if (!ends || ends->first != rel.start_id || ends->second != rel.end_id)
    return GraphError::execution(fmt::format("Relationship '{}' no longer occupies the storage slot it names", name));
  RelationshipBinding binding;
  binding.identity = IdentityStamp{true, rel.incarnation->statement_nonce, rel.incarnation->generation};
  binding.endpoints.source = ends->first;
  binding.endpoints.target = ends->second;
  binding.edge = rel.id;
  return binding;
}

// An existing edge binding wins, so a name listed twice is rebound only once per row.
bool needs_rebinding(const BindingRow& row, const std::string& name) {
  if (row_edge(row, name)) return false;
  const Value* v = row_value(row, name);
  return v != nullptr && v->as_rel() != nullptr;
}

}  // namespace

// Looks in turn for a node binding, a bare node reference and a materialised node value; the last
// two are verified against storage. An empty optional means the variable is unbound or null, which
// the caller can tell apart from the error for a value of the wrong kind.
Result<std::optional<std::uint32_t>> resolve_node_target(const DirGraph& g, const BindingRow& row,
                                                         const std::string& variable, std::string_view clause_word) {
  if (auto node = row_node(row, variable)) return std::optional<std::uint32_t>(*node);
  if (const Value* v = row_value(row, variable)) {
    if (const NodeRef* ref = std::get_if<NodeRef>(&v->data())) {
      TESSEL_TRY(verify_node_value(g, variable, ref->index, nullptr));
      return std::optional<std::uint32_t>(ref->index);
    }
    if (const NodeValue* n = v->as_node()) {
      // Only the first label is compared; a value without labels is checked for existence alone.
      TESSEL_TRY(verify_node_value(g, variable, n->id, n->labels.empty() ? nullptr : &n->labels.front()));
      return std::optional<std::uint32_t>(n->id);
    }
    if (v->as_rel())
      return GraphError::execution(fmt::format("Variable '{}' holds a relationship, not a node", variable));
  }
  if (is_unbound_or_null(row, variable)) return std::optional<std::uint32_t>();
  return GraphError::execution(fmt::format("Variable '{}' not bound to a node in {}", variable, clause_word));
}

// Turns materialised relationship values into edge bindings on a copy of the rows. An empty
// optional means no row needed it and the copy was spared, so the caller's own rows still serve.
// One refused value fails the whole call, with the input rows unchanged.
Result<std::optional<RowSet>> rebind_relationship_values(const DirGraph& g, const RowSet& rows,
                                                         const std::vector<std::string>& names,
                                                         const WriteRunContext& wctx) {
  const bool any = std::any_of(rows.rows.begin(), rows.rows.end(), [&](const BindingRow& row) {
    return std::any_of(names.begin(), names.end(), [&](const std::string& n) { return needs_rebinding(row, n); });
  });
  if (!any) return std::optional<RowSet>();
  RowSet copy = rows;
  for (BindingRow& row : copy.rows)
    for (const std::string& name : names) {
      if (!needs_rebinding(row, name)) continue;
      // This reference points into the row, so the binding is built completely before row_set_edge
      // changes that row.
      const RelValue& rel = *row_value(row, name)->as_rel();
      RelationshipBinding binding = TESSEL_TRY(resolve_relationship_value(g, name, rel, *wctx.identity));
      row_set_edge(row, name, binding);
    }
  return std::optional<RowSet>(std::move(copy));
}

// Reads the named values again from storage after a write, so that later clauses see the new
// properties. Only row.values is walked; bindings are left alone.
void refresh_target_values(const DirGraph& g, RowSet& rows, const std::vector<std::string>& names,
                           const IdentityRegistry& identity) {
  // A relationship whose slot was retired keeps the value it was read with.
  auto current = [&](const RelValue& rel) {
    if (!rel.incarnation) return true;
    MutexLock lock(identity.mutex);
    return rel.incarnation->generation == identity.incarnations.of(rel.id);
  };
  DirGraphReader reader(g);
  for (BindingRow& row : rows.rows)
    for (auto& [name, value] : row.values) {
      if (std::find(names.begin(), names.end(), name) == names.end()) continue;
      if (const RelValue* rel = value.as_rel()) {
        if (!current(*rel)) continue;
        if (std::optional<RelValue> fresh = reader.relationship_value(rel->id)) {
          // The old stamp is carried over so that a later clause can still turn the refreshed
          // value into a binding. It must be copied before the assignment below, which destroys
          // the value rel points into.
          fresh->incarnation = rel->incarnation;
          value = Value(std::move(*fresh));
        }
      } else if (const NodeValue* node = value.as_node()) {
        // A node that is gone gives no fresh value, and the old one stays.
        if (std::optional<NodeValue> fresh = reader.node_value(node->id)) value = Value(std::move(*fresh));
      }
    }
}

}  // namespace tessel::cypher::exec
