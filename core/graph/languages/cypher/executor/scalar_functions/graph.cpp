// The graph functions: identities, types, labels, keys, properties, degrees,
// the nodes and relationships of paths, endpoints and shortest path lengths.
// A variable bound in the row is read through its binding, without building
// a value, and so is a node reference (what startNode and endNode give);
// anything else is evaluated, and an evaluation failure is the call's
// failure. Unexpected kinds give Null.
#include <deque>

#include "absl/container/flat_hash_set.h"
#include "datatypes/prop_map.h"
#include "graph/dir_graph/type_id_index_entries.h"
#include "graph/languages/cypher/executor/execution_support.h"
#include "graph/languages/cypher/executor/expression/bindings.h"
#include "graph/languages/cypher/executor/expression/evaluate.h"
#include "graph/languages/cypher/executor/match/dir_graph_reader.h"
#include "graph/languages/cypher/executor/scalar_functions/families.h"
#include "graph/storage/backend/backend_iter.h"
#include "graph/storage/backend/graph_backend.h"

namespace tessel::cypher::exec {
namespace {

using F = FunctionId;

// Null covers both a missing first argument and one that is not a plain variable. Callers then
// take the slower way and evaluate the argument instead.
const std::string* variable_name(const Args& args) {
  if (args.empty()) return nullptr;
  const auto* var = args[0].as<Expression::Variable>();
  return var ? &var->name : nullptr;
}

// The first argument as a node binding, a relationship binding, or neither.
// A value binding of the name hides the others, as in evaluation.
std::optional<std::uint32_t> bound_node(const Args& args, const BindingRow& row) {
  // Asking for a value binding first matters when one name has several bindings: the node is
  // reported only if evaluating the same variable would not find a plain value.
  const std::string* name = variable_name(args);
  if (!name || row_value(row, *name)) return std::nullopt;
  return row_node(row, *name);
}

// The three lookups share one precedence: value, then node, then relationship, then path. Each
// helper refuses a name that an earlier kind claims, so at most one of them answers for a name and
// callers may try them in whichever order suits.
const RelationshipBinding* bound_relationship(const Args& args, const BindingRow& row) {
  const std::string* name = variable_name(args);
  if (!name || row_value(row, *name) || row_node(row, *name)) return nullptr;
  return row_edge(row, *name);
}

// Last in the precedence, so a path is given only when the name has no value, node or relationship
// binding.
const PathBinding* bound_path(const Args& args, const BindingRow& row) {
  const std::string* name = variable_name(args);
  if (!name || row_value(row, *name) || row_node(row, *name) || row_edge(row, *name)) return nullptr;
  return row_path(row, *name);
}

// Reads the first argument alone; further ones are neither evaluated nor counted. An empty
// argument list gives Null, which is why calls such as id() or labels() without arguments yield
// Null and not an error.
Result<Value> first_argument(const ExecutionContext& ctx, const Args& args, const BindingRow& row) {
  if (args.empty()) return Value();
  return evaluate_expression(ctx, args[0], row);
}

// A node reference (what startNode and endNode give) names its node as a
// binding does.
std::optional<std::uint32_t> node_reference(const Value& v) {
  if (const auto* ref = std::get_if<NodeRef>(&v.data())) return ref->index;
  return std::nullopt;
}

// Existence is judged by whether the graph returns a label list at all, so a node with an empty
// list still counts as live. Without a graph no node does.
bool node_is_live(const ExecutionContext& ctx, std::uint32_t node) {
  return ctx.graph && ctx.graph->node_labels(node).has_value();
}

// The type a DELETE of this statement retired from the slot at the
// incarnation a binding saw; none when no DELETE retired it.
std::optional<std::string> retired_type(const ExecutionContext& ctx, std::uint32_t slot, std::uint64_t generation,
                                        std::uint32_t incarnation) {
  const IdentityRegistry* registry = ctx.identity_registry.get();
  // Without a registry there is no record of deletions to search.
  if (registry == nullptr) return std::nullopt;
  std::uint64_t key = 0;
  {
    // The lock covers just the registry reads. The type key is copied out so that the name lookup
    // in the graph runs after the mutex is released.
    MutexLock lock(registry->mutex);
    // Incarnation numbers mean something only within one registry generation. A binding stamped
    // under another generation could match an unrelated deletion of the same slot, so it gets no
    // type.
    if (generation != registry->generation) return std::nullopt;
    const std::optional<std::uint64_t> retired = registry->incarnations.retired_type(slot, incarnation);
    if (!retired) return std::nullopt;
    key = *retired;
  }
  if (!ctx.graph) return std::nullopt;
  return ctx.graph->connection_type_name(key);
}

// The relationship's type, or none when it has none or cannot be resolved:
// read from storage while the binding still names its slot, else the type
// its DELETE retired.
std::optional<std::string> relationship_type(const ExecutionContext& ctx, const RelationshipBinding& b) {
  if (!ctx.graph) return std::nullopt;
  // This test must come before the storage read. Once the identity no longer matches, the slot may
  // be empty or hold a different relationship, and reading it could report that one's type.
  if (!identity_matches_registry(ctx.identity_registry.get(), b.edge, b.identity)) {
    // A binding without a recorded identity has no epoch or incarnation to search the retired
    // types with.
    if (!b.identity.present) return std::nullopt;
    return retired_type(ctx, b.edge, b.identity.epoch, b.identity.incarnation);
  }
  auto type = ctx.graph->relationship_type_name(b.edge);
  // An empty type name is treated as no type, so type() gives Null and not an empty string.
  if (!type || type->empty()) return std::nullopt;
  return type;
}

// A relationship value's type: its own, else the type its binding's DELETE
// retired.
std::optional<std::string> relationship_value_type(const ExecutionContext& ctx, const RelValue& rel) {
  if (!rel.rel_type.empty()) return rel.rel_type;
  if (!rel.incarnation) return std::nullopt;
  // The field names cross here: the value's statement_nonce is compared with the registry's
  // generation, while the value's own generation is the slot's incarnation. Swapping the two would
  // compile, as both are integers, but find the wrong record or none.
  return retired_type(ctx, rel.id, rel.incarnation->statement_nonce, rel.incarnation->generation);
}

// "type" and every property of a relationship, sorted by key.
Value relationship_properties_map(const ExecutionContext& ctx, const RelValue& rel) {
  std::optional<std::string> type = relationship_value_type(ctx, rel);
  // A relationship whose type cannot be found gives Null as a whole, even if its properties are at
  // hand.
  if (!type) return Value();
  // Works on a copy, because the type is added to the entries and the relationship's own
  // properties must stay as they are.
  PropEntries entries = rel.properties->entries;
  entries.emplace_back("type", Value(std::move(*type)));
  return Value(prop_map_from_entries(std::move(entries)));
}

// Nothing is sorted here: the keys come out in the order of the map's entries, so the result is
// sorted just as far as the map is.
Value sorted_keys(const PropMap& map) {
  ValueList out;
  out.reserve(map.entries.size());
  for (const auto& [key, value] : map.entries) out.emplace_back(key);
  return Value(std::move(out));
}

// Liveness is checked before the id is read, so a node deleted since the row was bound gives Null.
Value node_id_of(const ExecutionContext& ctx, std::uint32_t node) {
  if (ctx.graph && node_is_live(ctx, node)) return ctx.graph->node_id(node);
  return Value();
}

// For a relationship the id is its slot number, given without a check that it still exists. For a
// node value it is the "id" property, whatever its kind, and Null if there is none. So a node
// value at index 7 whose "id" is 'A12' gives 'A12' here, but '7' from fn_element_id.
Result<Value> fn_id(const ExecutionContext& ctx, const Args& args, const BindingRow& row) {
  if (const RelationshipBinding* rel = bound_relationship(args, row)) return Value(std::int64_t{rel->edge});
  if (auto node = bound_node(args, row)) return node_id_of(ctx, *node);
  Value v = TESSEL_TRY(first_argument(ctx, args, row));
  if (auto node = node_reference(v)) return node_id_of(ctx, *node);
  if (const RelValue* rel = v.as_rel()) return Value(std::int64_t{rel->id});
  if (const NodeValue* node = v.as_node()) {
    const Value* id = prop_map_get(*node->properties, "id");
    return id ? *id : Value();
  }
  return Value();
}

// Turns the internal index into text and never consults the graph, so unlike fn_id it also answers
// for a node that has been deleted.
Result<Value> fn_element_id(const ExecutionContext& ctx, const Args& args, const BindingRow& row) {
  if (const RelationshipBinding* rel = bound_relationship(args, row)) return Value(std::to_string(rel->edge));
  if (auto node = bound_node(args, row)) return Value(std::to_string(*node));
  Value v = TESSEL_TRY(first_argument(ctx, args, row));
  if (const RelValue* rel = v.as_rel()) return Value(std::to_string(rel->id));
  if (const NodeValue* node = v.as_node()) return Value(std::to_string(node->id));
  if (auto node = node_reference(v)) return Value(std::to_string(*node));
  return Value();
}

Result<Value> fn_type(const ExecutionContext& ctx, const Args& args, const BindingRow& row) {
  // Once the name is bound to a relationship, the answer is final: an unresolved type gives Null
  // at once, with no second attempt by evaluating the argument.
  if (const RelationshipBinding* rel = bound_relationship(args, row)) {
    auto type = relationship_type(ctx, *rel);
    return type ? Value(std::move(*type)) : Value();
  }
  Value v = TESSEL_TRY(first_argument(ctx, args, row));
  if (const RelValue* rel = v.as_rel())
    if (std::optional<std::string> type = relationship_value_type(ctx, *rel)) return Value(std::move(*type));
  return Value();
}

Value label_list(const std::vector<std::string>& labels) {
  ValueList out;
  out.reserve(labels.size());
  for (const auto& label : labels) out.emplace_back(label);
  return Value(std::move(out));
}

// A missing node and an unlabelled one differ: the first gives Null, the second an empty list.
Value node_labels_of(const ExecutionContext& ctx, std::uint32_t node) {
  auto labels = ctx.graph ? ctx.graph->node_labels(node) : std::nullopt;
  return labels ? label_list(*labels) : Value();
}

Result<Value> fn_labels(const ExecutionContext& ctx, const Args& args, const BindingRow& row) {
  if (auto node = bound_node(args, row)) return node_labels_of(ctx, *node);
  Value v = TESSEL_TRY(first_argument(ctx, args, row));
  if (auto node = node_reference(v)) return node_labels_of(ctx, *node);
  if (const NodeValue* node = v.as_node()) return label_list(node->labels);
  return Value();
}

Value node_keys_of(const ExecutionContext& ctx, std::uint32_t node) {
  // This reader can list the property names from a node view without building the node's value.
  // Other readers take the way below, which builds it. The cast of a null graph gives null, so
  // that case also falls through and ends as Null.
  if (const auto* reader = dynamic_cast<const DirGraphReader*>(ctx.graph)) {
    auto view = reader->gather_node_view(node);
    if (!view) return Value();
    ValueList out;
    for (auto& key : node_property_keys(*view)) out.emplace_back(std::move(key));
    return Value(std::move(out));
  }
  auto value = ctx.graph ? ctx.graph->node_value(node) : std::nullopt;
  return value ? sorted_keys(*value->properties) : Value();
}

Result<Value> fn_keys(const ExecutionContext& ctx, const Args& args, const BindingRow& row) {
  if (auto node = bound_node(args, row)) return node_keys_of(ctx, *node);
  Value v = TESSEL_TRY(first_argument(ctx, args, row));
  if (auto node = node_reference(v)) return node_keys_of(ctx, *node);
  if (const NodeValue* node = v.as_node()) return sorted_keys(*node->properties);
  if (const RelValue* rel = v.as_rel()) {
    // Goes through the same map as properties(), so "type" is among the keys and the two functions
    // agree. When the type is unknown the map is Null, and so are the keys.
    Value map = relationship_properties_map(ctx, *rel);
    return map.as_map() ? sorted_keys(*map.as_map()) : Value();
  }
  if (const PropMap* map = v.as_map()) return sorted_keys(*map);
  return Value();
}

Result<Value> fn_properties(const ExecutionContext& ctx, const Args& args, const BindingRow& row) {
  // The count is checked strictly here, whereas id(), labels() or keys() ignore extra arguments
  // and give Null for none.
  if (args.size() != 1) return function_error("properties() requires 1 argument: a node or relationship");
  auto node_properties = [&](std::uint32_t node) {
    auto value = ctx.graph ? ctx.graph->node_value(node) : std::nullopt;
    return value ? Value(value->properties) : Value();
  };
  if (auto node = bound_node(args, row)) return node_properties(*node);
  Value v = TESSEL_TRY(first_argument(ctx, args, row));
  if (auto node = node_reference(v)) return node_properties(*node);
  // A map is its own property map and is handed back unchanged.
  if (v.as_map()) return v;
  if (const NodeValue* node = v.as_node()) return Value(node->properties);
  if (const RelValue* rel = v.as_rel()) return relationship_properties_map(ctx, *rel);
  return Value();
}

Result<Value> fn_path_parts(const ExecutionContext& ctx, const Args& args, const BindingRow& row, bool nodes) {
  if (const PathBinding* path = bound_path(args, row)) {
    // A variable-length path answers relationships() with the list taken from its binding. For a
    // fixed-length one the parts come from the full path value built below.
    if (!nodes) {
      Value rels = relationship_list_value(ctx, *path);
      if (path->var_length) return rels;
    }
    // The path value is built for this call alone, so its nodes or relationships can be moved into
    // the result.
    PathValue value = path_value_from_binding(ctx, *path);
    ValueList out;
    if (nodes) {
      for (auto& n : value.nodes) out.emplace_back(std::move(n));
    } else {
      for (auto& r : value.rels) out.emplace_back(std::move(r));
    }
    return Value(std::move(out));
  }
  Value v = TESSEL_TRY(first_argument(ctx, args, row));
  const PathValue* path = v.as_path();
  if (!path) return Value();
  ValueList out;
  if (nodes) {
    // Here the parts are read through a const pointer into the evaluated value, so they are copied
    // and not moved.
    for (const auto& n : path->nodes) out.emplace_back(n);
  } else {
    for (const auto& r : path->rels) out.emplace_back(r);
  }
  return Value(std::move(out));
}

// Walks the edges one by one, so the cost grows with the node's degree. Parallel relationships
// each count.
std::uint64_t count_edges(const DirGraph& g, std::uint32_t node, storage::Direction direction) {
  std::uint64_t n = 0;
  storage::EdgesIter edges = storage::backend_edges_directed(g.backend, node, direction);
  while (edges.next()) ++n;
  return n;
}

Result<Value> fn_degree(const ExecutionContext& ctx, FunctionId id, const Args& args, const BindingRow& row) {
  const DirGraph* g = dir_graph_of(ctx);
  std::optional<std::uint32_t> node = bound_node(args, row);
  if (!node) {
    Value v = TESSEL_TRY(first_argument(ctx, args, row));
    node = node_reference(v);
    if (!node) {
      const NodeValue* value = v.as_node();
      // A node value is located again through its first label and its "id" property. Without a
      // label, an "id" or a match under that label the degree is Null, not 0.
      if (!value || !g || value->labels.empty()) return Value();
      const Value* key = prop_map_get(*value->properties, "id");
      if (!key) return Value();
      node = indexes::lookup_node_by_id(*g, value->labels.front(), *key);
      if (!node) return Value();
    }
  }
  // Counting needs the directed graph's own storage, so another kind of reader gives Null. The
  // liveness check keeps a deleted node from being reported with degree 0.
  if (!g || !node_is_live(ctx, *node)) return Value();
  // The direction that was not asked for is skipped, not walked and discarded. With 3 outgoing and
  // 2 incoming relationships, OutDegree gives 3, InDegree 2 and Degree 5. A relationship that
  // shows up in both directions therefore adds 2 to Degree.
  std::uint64_t out = id == F::InDegree ? 0 : count_edges(*g, *node, storage::Direction::Outgoing);
  std::uint64_t in = id == F::OutDegree ? 0 : count_edges(*g, *node, storage::Direction::Incoming);
  return Value(static_cast<std::int64_t>(out + in));
}

// startNode/endNode: a reference to the endpoint node; Null when the
// relationship is gone or the argument is no relationship.
Result<Value> fn_endpoint(const ExecutionContext& ctx, const Args& args, const BindingRow& row, bool start) {
  if (args.empty()) return Value();
  const DirGraph* g = dir_graph_of(ctx);
  if (const RelationshipBinding* rel = bound_relationship(args, row)) {
    // The slot must still belong to the relationship the row saw; otherwise its endpoints could be
    // those of another one that took the slot later.
    if (!identity_matches_registry(ctx.identity_registry.get(), rel->edge, rel->identity)) return Value();
    if (g) {
      auto ends = storage::edge_endpoints_by_index(g->backend, rel->edge);
      if (!ends) return Value();
      return Value(NodeRef{start ? ends->first : ends->second});
    }
    // Without a directed graph to ask, the endpoints recorded in the binding when the row was
    // matched are used.
    return Value(NodeRef{start ? rel->endpoints.source : rel->endpoints.target});
  }
  Value v = TESSEL_TRY(first_argument(ctx, args, row));
  const RelValue* rel = v.as_rel();
  if (!rel) return Value();
  std::uint32_t node = start ? rel->start_id : rel->end_id;
  // For a relationship value the test is on the endpoint node: a deleted one gives Null. With no
  // graph to ask, the reference is given as recorded.
  if (ctx.graph && !node_is_live(ctx, node)) return Value();
  return Value(NodeRef{node});
}

// Hops of the shortest undirected path, or none when the nodes are not
// connected.
Result<std::optional<std::int64_t>> undirected_hops(const ExecutionContext& ctx, const DirGraph& g, std::uint32_t from,
                                                    std::uint32_t to) {
  // A node is 0 hops from itself, answered without touching storage. The search below would not
  // find this case, since it tests neighbours and not the start node.
  if (from == to) return std::optional<std::int64_t>(0);
  // Breadth-first search: the queue holds nodes in order of rising hops, so the first sight of the
  // target is by a shortest path. Nodes are marked when queued, not when taken out, so each enters
  // the queue at most once and cycles end. For a-b-c from a, b is queued with 1 hop, and c is met
  // from b and returned as 2.
  absl::flat_hash_set<std::uint32_t> seen{from};
  std::deque<std::pair<std::uint32_t, std::int64_t>> queue{{from, 0}};
  std::uint64_t step = 0;
  while (!queue.empty()) {
    auto [node, hops] = queue.front();
    queue.pop_front();
    storage::NeighborsIter neighbours = storage::backend_neighbors_undirected(g.backend, node);
    while (auto next = neighbours.next()) {
      // Steps count neighbours, not nodes taken from the queue, so a node with very many
      // neighbours cannot put off the deadline check.
      TESSEL_TRY(check_deadline_sampled(ctx, ++step));
      if (*next == to) return std::optional<std::int64_t>(hops + 1);
      if (seen.insert(*next).second) queue.emplace_back(*next, hops + 1);
    }
  }
  return std::optional<std::int64_t>();
}

Result<Value> fn_shortest_path_length(const ExecutionContext& ctx, const Args& args, const BindingRow& row) {
  if (args.size() != 2)
    return function_error("shortest_path_length() requires 2 node-variable args: shortest_path_length(a, b)");
  // The arguments are never evaluated; they must be plain variables, since the search starts from
  // node bindings in the row. An expression, even one that yields a node, is an error.
  const auto* a = args[0].as<Expression::Variable>();
  const auto* b = args[1].as<Expression::Variable>();
  if (!a || !b)
    return function_error(
        "shortest_path_length() args must be bound node variables (e.g. MATCH (a),(b) RETURN "
        "shortest_path_length(a, b))");
  auto from = row_node(row, a->name), to = row_node(row, b->name);
  const DirGraph* g = dir_graph_of(ctx);
  // A variable with no node bound in this row gives Null and not an error, as does a pair with no
  // path between them.
  if (!from || !to || !g) return Value();
  std::optional<std::int64_t> hops = TESSEL_TRY(undirected_hops(ctx, *g, *from, *to));
  return hops ? Value(*hops) : Value();
}

}  // namespace

Result<Value> eval_graph_function(const ExecutionContext& ctx, FunctionId id, const Args& args, const BindingRow& row) {
  switch (id) {
    case F::Id: return fn_id(ctx, args, row);
    case F::ElementId: return fn_element_id(ctx, args, row);
    case F::Type: return fn_type(ctx, args, row);
    case F::Labels: return fn_labels(ctx, args, row);
    case F::Keys: return fn_keys(ctx, args, row);
    case F::Properties: return fn_properties(ctx, args, row);
    case F::Nodes: return fn_path_parts(ctx, args, row, true);
    case F::Relationships: return fn_path_parts(ctx, args, row, false);
    case F::Degree:
    case F::InDegree:
    case F::OutDegree: return fn_degree(ctx, id, args, row);
    case F::StartNode: return fn_endpoint(ctx, args, row, true);
    case F::EndNode: return fn_endpoint(ctx, args, row, false);
    case F::ShortestPathLength: return fn_shortest_path_length(ctx, args, row);
    // FunctionId also covers the other families, so an id without a case here means the call was
    // sent to the wrong evaluator. That is reported as an internal error, not as a mistake in the
    // query. A new graph function needs its own case above.
    default: break;
  }
  return GraphError::internal("not a graph function", TESSEL_HERE);
}

}  // namespace tessel::cypher::exec
