// DELETE and DETACH DELETE: every node and relationship the clause names,
// across all rows, is gathered and checked before anything changes, so a
// DELETE that fails on any row leaves the graph as it was.
#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <vector>

#include <absl/container/flat_hash_set.h>

#include "datatypes/value_text.h"
#include "graph/dir_graph/node_set_removal.h"
#include "graph/embeddings/relationship_stores.h"
#include "graph/languages/cypher/executor/execution_support.h"
#include "graph/languages/cypher/executor/match/dir_graph_reader.h"
#include "graph/languages/cypher/executor/writes/write_clauses.h"
#include "graph/parallel/query_pool.h"
#include "graph/storage/backend/backend_iter.h"
#include "graph/storage/backend/graph_backend.h"

namespace tessel::cypher::exec {
namespace {

// Turns the rows of a DELETE into one plan and then applies that plan to the graph. execute_delete
// passes each binding to a DeleteCollector, which checks it and adds it to the DeletePlan; in the
// plan the vectors keep the order and the sets answer membership, so both are filled together. The
// slots to retire are listed while the adjacency still exists, their incarnations are retired
// under the identity mutex, and only then does storage lose the relationships and nodes.
// forget_deleted_nodes works on rows instead of the graph, turning bindings of deleted nodes into
// null.
struct DeletePlan {
  std::vector<std::uint32_t> nodes;  // first-seen order
  // Inserting here decides whether an index is pushed to nodes, so a node named by many rows is
  // planned once.
  absl::flat_hash_set<std::uint32_t> node_set;
  std::vector<std::uint32_t> relationships;
  // Phase 2 looks slots up here to tell a relationship that goes with the clause from one that
  // would be left behind.
  absl::flat_hash_set<std::uint32_t> relationship_set;
};

// While the ontology declares presence rules, each relationship a DELETE
// takes away is noted before it goes, so that the check after the statement
// judges the nodes it leaves behind. A relationship whose source goes too
// leaves nobody to judge.
void note_removed_relationships(DirGraph& g, const DeletePlan& plan) {
  std::vector<mutation::RemovedEdge>& removed = g.relationship_checks.removed_edges;
  absl::flat_hash_set<std::uint32_t> noted;
  auto note = [&](storage::EdgeIndex e, storage::NodeIndex source, storage::NodeIndex target, InternedKey type) {
    // insert reports false for an index noted before, as happens when a relationship is named by
    // the clause and also enters a deleted node.
    if (plan.node_set.contains(source) || !noted.insert(e).second) return;
    removed.push_back(mutation::RemovedEdge{type, source, target});
  };
  for (std::uint32_t slot : plan.relationships) {
    const storage::EdgeRecord* record = storage::backend_edge_record(g.backend, slot);
    auto ends = storage::edge_endpoints_by_index(g.backend, slot);
    if (record != nullptr && ends) note(slot, ends->first, ends->second, record->connection_type);
  }
  // Incoming lists are enough: an outgoing relationship has the deleted node as its source, and
  // note drops those. Deleting b from (a)-[:R]->(b)-[:R]->(c) notes the first relationship, for a,
  // and never visits the second.
  for (std::uint32_t n : plan.nodes) {
    storage::EdgesIter it = storage::backend_edges_directed(g.backend, n, storage::Direction::Incoming);
    while (std::optional<storage::EdgeRef> edge = it.next())
      if (edge->record != nullptr) note(edge->index, edge->source, edge->target, edge->record->connection_type);
  }
}

class DeleteCollector {
 public:
  DeleteCollector(DirGraph& g, const WriteRunContext& wctx, DeletePlan& plan) : g_(g), wctx_(wctx), plan_(plan) {}

  // Plans a node once. A repeat returns before the scope check because the first insertion has
  // already run it, and a refusal ends the clause, so the entry left in the plan is never acted
  // on.
  Result<void> node(std::uint32_t n) {
    if (storage::backend_node_record(g_.backend, n) == nullptr) return {};  // already gone
    if (!plan_.node_set.insert(n).second) return {};
    plan_.nodes.push_back(n);
    return check_node_write_scope(wctx_.write_scope, stored_node_type_name(g_, n));
  }

  // Plans a relationship bound directly in a row. A slot number alone can't tell the bound
  // relationship from a later one stored in the same slot, so the identity stamp has to be present
  // and current before the slot is accepted.
  Result<void> relationship(const std::string& name, std::uint32_t slot, const IdentityStamp& identity,
                            std::uint32_t start, std::uint32_t end) {
    if (plan_.relationship_set.contains(slot)) return {};
    if (!identity.present)
      return GraphError::execution(fmt::format("Relationship '{}' has no statement-local identity", name));
    if (!stamp_current(slot, identity.epoch, identity.incarnation))
      return GraphError::execution(fmt::format("Relationship '{}' is stale after its storage slot was reused", name));
    return add_relationship(slot, start, end);
  }

  // Plans the hops' relationships first, then the nodes. The binding holds only slots, so the
  // endpoints needed by the scope check are read from storage.
  Result<void> path(const std::string& name, const PathBinding& path) {
    for (std::size_t i = 0; i < path.hops.size(); ++i) {
      const std::uint32_t slot = path.hops[i].edge;
      auto ends = storage::edge_endpoints_by_index(g_.backend, slot);
      if (!ends) {
        // A hop without endpoints is tolerated only if its slot is already planned; otherwise the
        // path refers to something that has gone.
        if (plan_.relationship_set.contains(slot)) continue;
        return GraphError::execution(fmt::format("Relationship in '{}' no longer exists", name));
      }
      IdentityStamp identity;
      // The identities may be absent or fewer than the hops; such a hop keeps a default stamp, and
      // relationship judges it like any other.
      if (path.identities && i < path.identities->size()) identity = (*path.identities)[i];
      TESSEL_TRY(relationship(name, slot, identity, ends->first, ends->second));
    }
    // A variable-length binding contributes its relationships only; the start and hop nodes are
    // planned just for a fixed-length one.
    if (path.var_length) return {};
    TESSEL_TRY(node(path.start));
    for (const HopRecord& hop : path.hops) TESSEL_TRY(node(hop.node));
    return {};
  }

  // Handles names bound to plain values. Lists recurse, so [n1, [n2, n1]] plans n1 and n2 once
  // each, and a value that is no graph entity adds nothing.
  Result<void> value(const std::string& name, const Value& v) {
    if (const NodeValue* n = v.as_node()) return node(n->id);
    if (const NodeRef* r = std::get_if<NodeRef>(&v.data())) return node(r->index);
    if (const RelValue* r = v.as_rel()) return relationship_value(name, *r);
    if (const PathValue* p = v.as_path()) {
      for (const RelValue& r : p->rels) TESSEL_TRY(relationship_value(name, r));
      for (const NodeValue& n : p->nodes) TESSEL_TRY(node(n.id));
      return {};
    }
    if (const ValueList* list = v.as_list())
      for (const Value& element : *list) TESSEL_TRY(value(name, element));
    return {};
  }

 private:
  // Both parts must match: the generation of the identity state as a whole and the incarnation of
  // this slot. The mutex is the one execute_delete holds while it retires slots.
  bool stamp_current(std::uint32_t slot, std::uint64_t generation, std::uint32_t incarnation) const {
    MutexLock lock(wctx_.identity->mutex);
    const std::uint32_t current = wctx_.identity->incarnations.of(slot);
    return generation == wctx_.identity->generation && incarnation == current;
  }

  // Unlike a row binding, a relationship value may come without an incarnation. The stamp is
  // compared when there is one; the record's existence and the endpoint comparison apply in both
  // cases.
  Result<void> relationship_value(const std::string& name, const RelValue& r) {
    if (plan_.relationship_set.contains(r.id)) return {};
    if (r.incarnation && !stamp_current(r.id, r.incarnation->statement_nonce, r.incarnation->generation))
      return GraphError::execution(fmt::format("Relationship '{}' is stale after its storage slot was reused", name));
    const storage::EdgeRecord* record = storage::backend_edge_record(g_.backend, r.id);
    auto ends = storage::edge_endpoints_by_index(g_.backend, r.id);
    if (record == nullptr || !ends)
      return GraphError::execution(fmt::format("Relationship '{}' no longer exists", name));
    // A value that says 3 to 7 while the slot now joins 3 to 9 describes another relationship,
    // even if no stamp was there to show it.
    if (ends->first != r.start_id || ends->second != r.end_id)
      return GraphError::execution(fmt::format("Relationship '{}' is stale after its storage slot was reused", name));
    return add_relationship(r.id, ends->first, ends->second);
  }

  // Callers test relationship_set first: the push below is unconditional, so a repeated slot would
  // enter the vector twice.
  Result<void> add_relationship(std::uint32_t slot, std::uint32_t start, std::uint32_t end) {
    plan_.relationship_set.insert(slot);
    plan_.relationships.push_back(slot);
    return check_edge_write_scope(g_, wctx_.write_scope, slot, start, end);
  }

  // The collector keeps references, so the graph, the context and the plan must outlive it.
  DirGraph& g_;
  const WriteRunContext& wctx_;
  DeletePlan& plan_;
};

// How the refusal of a plain DELETE names a node: its name, else its title,
// else its slot.
std::string node_label_for_refusal(const DirGraph& g, std::uint32_t n) {
  if (storage::backend_node_record(g.backend, n) == nullptr) return "unknown";
  auto as_text = [](const Value& v) {
    if (const std::string* s = v.as_string()) return *s;
    return value_display_string(v);
  };
  // A name that exists but is null counts as missing, and the title is tried next.
  if (auto name = storage::node_property_by_index(g.backend, n, name_key("name")); name && !name->is_null())
    return as_text(*name);
  if (auto title = storage::backend_node_title(g.backend, n); title && !title->is_null()) return as_text(*title);
  return fmt::format("index {}", n);
}

// The relationship slots a clause retires, each once: those it names, then
// those incident to the nodes it deletes (each node's outgoing, then its
// incoming ones), with the type key of the relationship each holds (none
// for a slot no longer live).
struct RetiredSlots {
  // Runs parallel to types: types[i] belongs to slots[i], so an entry is always pushed to both.
  std::vector<std::uint32_t> slots;
  std::vector<std::optional<std::uint64_t>> types;
};

// Nodes whose lists one worker walks.
constexpr std::size_t kRetireNodesPerChunk = 512;

// Lists first and removes duplicates afterwards on one thread. Chunks follow the order of
// plan.nodes and are read back in that order, so the result doesn't depend on which worker
// finishes first. It reads live adjacency and records, and so has to run before any removal.
RetiredSlots slots_to_retire(const DirGraph& g, const DeletePlan& plan) {
  struct Listed {
    std::uint32_t slot;
    std::optional<std::uint64_t> type;
  };
  std::vector<std::vector<Listed>> chunks;
  // Just these two kinds take the direct route to the heap lists; another kind goes through the
  // edge iterator below, with the same outgoing-then-incoming order.
  const storage::BackendKind kind = g.backend.innermost().kind();
  if (kind == storage::BackendKind::Memory || kind == storage::BackendKind::Mapped) {
    // The heap graph's lists read in place, the nodes' lists walked side by
    // side: a detach of hub nodes walks hundreds of thousands of slots.
    const storage::HeapGraph& heap = g.backend.heap().graph;
    // Rounds up: 1000 nodes give (1000 + 511) / 512 = 2 chunks, covering 0 to 511 and 512 to 999,
    // and no nodes give none.
    chunks.resize((plan.nodes.size() + kRetireNodesPerChunk - 1) / kRetireNodesPerChunk);
    auto walk = [&](std::size_t c) {
      const std::size_t from = c * kRetireNodesPerChunk;
      const std::size_t to = std::min(plan.nodes.size(), from + kRetireNodesPerChunk);
      // Each call writes to its own chunk of a vector sized beforehand, so the workers need no
      // lock.
      std::vector<Listed>& out = chunks[c];
      for (std::size_t i = from; i < to; ++i) {
        if (i + 1 < to) heap.prefetch_node(plan.nodes[i + 1]);
        for (bool outgoing : {true, false})
          heap.for_each_listed_edge(
              plan.nodes[i], outgoing,
              [&](storage::EdgeIndex e, storage::NodeIndex, storage::NodeIndex, const storage::EdgeRecord& record) {
                out.push_back(Listed{e, record.connection_type.value});
              });
      }
    };
    // A single chunk is walked on the calling thread, without going through the pool.
    if (chunks.size() > 1)
      run_in_query_pool([&] { for_each_index(chunks.size(), walk); });
    else if (chunks.size() == 1)
      walk(0);
  } else {
    std::vector<Listed>& out = chunks.emplace_back();
    for (std::uint32_t n : plan.nodes)
      for (storage::Direction direction : {storage::Direction::Outgoing, storage::Direction::Incoming}) {
        storage::EdgesIter it = storage::backend_edges_directed(g.backend, n, direction);
        while (std::optional<storage::EdgeRef> edge = it.next()) {
          std::optional<std::uint64_t> type;
          if (edge->record != nullptr) type = edge->record->connection_type.value;
          out.push_back(Listed{edge->index, type});
        }
      }
  }
  // A relationship between two deleted nodes (or a self-loop) is listed
  // twice, and one the clause names may be listed again: each slot is
  // retired once.
  std::size_t listed = plan.relationships.size();
  std::uint32_t highest = 0;
  for (std::uint32_t slot : plan.relationships) highest = std::max(highest, slot);
  for (const std::vector<Listed>& chunk : chunks) {
    listed += chunk.size();
    for (const Listed& l : chunk) highest = std::max(highest, l.slot);
  }
  // One bit per slot up to the highest: for 130 that is 130 / 64 + 1 = 3 words. With nothing
  // listed the vector is empty, and first_time is never called.
  std::vector<std::uint64_t> seen(listed == 0 ? 0 : std::size_t{highest} / 64 + 1, 0);
  // Slot 130 is bit 2 of word 2. The first call sets the bit and answers true, later ones answer
  // false.
  auto first_time = [&](std::uint32_t slot) {
    std::uint64_t& word = seen[slot / 64];
    const std::uint64_t bit = std::uint64_t{1} << (slot % 64);
    if ((word & bit) != 0) return false;
    word |= bit;
    return true;
  };
  RetiredSlots out;
  out.slots.reserve(listed);
  out.types.reserve(listed);
  // Named slots come first and take their type from the record; the same slot in a chunk is then
  // skipped.
  for (std::uint32_t slot : plan.relationships) {
    if (!first_time(slot)) continue;
    out.slots.push_back(slot);
    std::optional<std::uint64_t>& type = out.types.emplace_back();
    if (const storage::EdgeRecord* record = storage::backend_edge_record(g.backend, slot))
      type = record->connection_type.value;
  }
  for (const std::vector<Listed>& chunk : chunks)
    for (const Listed& l : chunk) {
      if (!first_time(l.slot)) continue;
      out.slots.push_back(l.slot);
      out.types.push_back(l.type);
    }
  return out;
}

}  // namespace

// The rows are left alone; the caller uses deleted_nodes, which may be null, to clear their
// bindings. The counters grow only once storage reports what it removed.
Result<void> execute_delete(DirGraph& g, const DeleteClause& clause, const RowSet& rows, MutationStats& stats,
                            const WriteRunContext& wctx, std::vector<std::uint32_t>* deleted_nodes) {
  DeletePlan plan;
  DeleteCollector collect(g, wctx, plan);
  // Phase 1: gather what the rows name.
  for (const BindingRow& row : rows.rows) {
    TESSEL_TRY(check_write_deadline(g, wctx));
    for (const Expression& expr : clause.expressions) {
      const auto* variable = expr.as<Expression::Variable>();
      if (variable == nullptr)
        return GraphError::execution(fmt::format("DELETE expects variable names, got {}", debug_string(expr)));
      const std::string& name = variable->name;
      // The first kind of binding found under the name wins, and a name with no binding at all
      // adds nothing.
      if (auto node = row_node(row, name)) {
        TESSEL_TRY(collect.node(*node));
      } else if (const RelationshipBinding* rel = row_edge(row, name)) {
        TESSEL_TRY(collect.relationship(name, rel->edge, rel->identity, rel->endpoints.source, rel->endpoints.target));
      } else if (const PathBinding* path = row_path(row, name)) {
        TESSEL_TRY(collect.path(name, *path));
      } else if (const Value* v = row_value(row, name)) {
        TESSEL_TRY(collect.value(name, *v));
      }
    }
  }
  // Phase 2: a plain DELETE leaves no relationship dangling.
  if (!clause.detach) {
    for (std::uint32_t n : plan.nodes) {
      TESSEL_TRY(check_write_deadline(g, wctx));
      for (storage::Direction direction : {storage::Direction::Outgoing, storage::Direction::Incoming}) {
        storage::EdgesIter it = storage::backend_edges_directed(g.backend, n, direction);
        while (std::optional<storage::EdgeRef> edge = it.next()) {
          // Relationships that go with the same clause don't block the node: DELETE r, a passes if
          // r is the only relationship a has.
          if (plan.relationship_set.contains(edge->index)) continue;
          return GraphError::execution(
              fmt::format("Cannot delete node '{}' because it still has relationships. Use DETACH DELETE to delete "
                          "the node and all its relationships.",
                          node_label_for_refusal(g, n)));
        }
      }
    }
  }
  // Phase 3: change the graph.
  TESSEL_TRY(check_write_deadline(g, wctx));
  // Must precede the removals below, which destroy the lists and records it reads.
  const RetiredSlots retire = slots_to_retire(g, plan);
  {
    MutexLock lock(wctx.identity->mutex);
    // Room for every retired slot at once: a detach of hub nodes retires
    // hundreds of thousands.
    wctx.identity->incarnations.reserve_for(retire.slots);
    for (std::size_t i = 0; i < retire.slots.size(); ++i) {
      // A binding of the retired relationship still answers its type: its
      // key is kept, and its name read from the interner when asked for.
      const std::uint32_t slot = retire.slots[i];
      // Retiring comes before removal, so a binding that still carries the old stamp fails
      // stamp_current once the slot is used again.
      if (!wctx.identity->incarnations.retire(slot, retire.types[i]))
        return GraphError::execution(fmt::format("relationship slot {} incarnation overflow", slot));
    }
  }
  // Also needs the graph intact, since sources, targets and types are read from the live records.
  if (g.relationship_checks.relationship_rules_active) note_removed_relationships(g, plan);
  std::uint64_t removed_relationships = 0;
  // Named relationships go first, and the rest go with their nodes below, so none is counted
  // twice. Naming one of a node's three relationships along with the node in a DETACH DELETE
  // counts 1 here and 2 there.
  for (std::uint32_t slot : plan.relationships)
    if (embeddings::remove_relationship(g, slot)) ++removed_relationships;
  if (removed_relationships > 0) {
    g.connection_type_keys.clear();
    invalidate_edge_caches(g);
  }
  stats.relationships_deleted += removed_relationships;
  if (!plan.nodes.empty()) {
    // Serves the plain DELETE as well: phase 2 has made sure that its nodes have no relationships
    // outside the plan.
    NodeRemovalSet nodes(plan.nodes.begin(), plan.nodes.end());
    auto [node_count, edge_count] = TESSEL_TRY(in_clause(detach_delete_nodes(g, nodes)));
    stats.nodes_deleted += node_count;
    stats.relationships_deleted += edge_count;
    // Appends, so a caller such as execute_foreach can gather the nodes of several runs in one
    // vector.
    if (deleted_nodes) deleted_nodes->insert(deleted_nodes->end(), plan.nodes.begin(), plan.nodes.end());
  }
  return {};
}

namespace {

// Looks at the value itself and not inside it: a list that contains a deleted node answers false.
bool holds_deleted_node(const Value& v, const absl::flat_hash_set<std::uint32_t>& gone) {
  if (const NodeValue* n = v.as_node()) return gone.contains(n->id);
  if (const NodeRef* r = std::get_if<NodeRef>(&v.data())) return gone.contains(r->index);
  return false;
}

}  // namespace

// A row can hold a node as a value or in its nodes map, and both are covered. The name stays bound
// and reads as null afterwards.
void forget_deleted_nodes(RowSet& rows, std::span<const std::uint32_t> deleted) {
  if (deleted.empty()) return;
  const absl::flat_hash_set<std::uint32_t> gone(deleted.begin(), deleted.end());
  for (BindingRow& row : rows.rows) {
    for (auto& [name, value] : row.values)
      if (holds_deleted_node(value, gone)) value = Value::null();
    // Names are gathered first and set to null after erase_if, so the row gets no new entries
    // while its nodes are being walked.
    std::vector<std::string> dropped;
    erase_if(row.nodes, [&](const auto& entry) {
      if (!gone.contains(entry.second)) return false;
      dropped.push_back(entry.first);
      return true;
    });
    for (std::string& name : dropped) row_set_value(row, std::move(name), Value::null());
  }
}

}  // namespace tessel::cypher::exec
