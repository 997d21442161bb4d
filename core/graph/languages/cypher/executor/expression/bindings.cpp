/*
 * Turns the compact bindings of a row, which are slot numbers with identity stamps, into full
 * node, relationship and path values. A relationship read first compares its stamp with the
 * registry; a match reads storage, a mismatch builds a bare relationship from what the binding
 * recorded. The path functions walk the hops in order and carry along the node before each hop,
 * because a hop record names just its far node. path_result_row is the writing side: it stamps the
 * hops of a newly found path so that later reads have something to compare.
 */
#include "graph/languages/cypher/executor/expression/bindings.h"

#include <memory>
#include <mutex>

namespace tessel::cypher::exec {
namespace {

// The callers keep the mutex held while they also read the generation, so both halves of a stamp
// come from one state of the registry.
std::uint32_t incarnation_locked(const IdentityRegistry& r, std::uint32_t slot) ABSL_EXCLUSIVE_LOCKS_REQUIRED(r.mutex) {
  return r.incarnations.of(slot);
}

RelValue bare_relationship(std::uint32_t id, std::uint32_t start, std::uint32_t end, std::string type) {
  RelValue rel;
  rel.id = id;
  rel.start_id = start;
  rel.end_id = end;
  rel.rel_type = std::move(type);
  // An empty map rather than a null pointer, so readers can go through properties without a test.
  rel.properties = std::make_shared<PropMap>();
  return rel;
}

}  // namespace

bool identity_matches_registry(const IdentityRegistry* registry, std::uint32_t slot, const IdentityStamp& record) {
  if (!registry) return true;
  // With a registry, a binding without a stamp counts as unconfirmed and is rebuilt, not read from
  // storage.
  if (!record.present) return false;
  MutexLock lock(registry->mutex);
  return record.incarnation == incarnation_locked(*registry, slot) && record.epoch == registry->generation;
}

std::optional<std::vector<IdentityStamp>> identity_register(const IdentityRegistry* registry,
                                                            const std::vector<HopRecord>& hops) {
  if (!registry) return std::nullopt;
  std::vector<IdentityStamp> out;
  out.reserve(hops.size());
  MutexLock lock(registry->mutex);
  // Position i of the result belongs to hop i, which relationship_value_at relies on. One lock
  // spans the loop, so the stamps share one generation.
  for (const auto& hop : hops) out.push_back({true, registry->generation, incarnation_locked(*registry, hop.edge)});
  return out;
}

NodeValue node_binding_value(const ExecutionContext& ctx, std::uint32_t node) {
  if (ctx.graph) {
    if (auto v = ctx.graph->node_value(node)) return std::move(*v);
  }
  NodeValue out;
  out.id = node;
  out.properties = std::make_shared<PropMap>();
  return out;
}

RelValue relationship_binding_value(const ExecutionContext& ctx, const RelationshipBinding& b) {
  // The value carries the stamp of its binding, so a later write can tell
  // whether its slot still holds it.
  std::optional<RelationshipIncarnation> stamp;
  if (b.identity.present) stamp = RelationshipIncarnation{b.identity.epoch, b.identity.incarnation};
  if (ctx.graph && identity_matches_registry(ctx.identity_registry.get(), b.edge, b.identity)) {
    if (auto rel = ctx.graph->relationship_value(b.edge)) {
      // Replaces whatever storage filled in, with nullopt when the binding has no stamp.
      rel->incarnation = stamp;
      return std::move(*rel);
    }
  }
  // Reached without a graph, on a failed identity test and for an empty slot.
  RelValue rel = bare_relationship(b.edge, b.endpoints.source, b.endpoints.target, "");
  rel.incarnation = stamp;
  return rel;
}

std::optional<RelValue> relationship_value_at(const ExecutionContext& ctx, const PathBinding& path, std::size_t i,
                                              std::uint32_t node_before) {
  if (i >= path.hops.size()) return std::nullopt;
  const HopRecord& hop = path.hops[i];
  IdentityStamp record;
  if (path.identities && path.identities->size() > i) record = (*path.identities)[i];
  if (ctx.graph && identity_matches_registry(ctx.identity_registry.get(), hop.edge, record)) {
    // A confirmed hop whose slot is empty gives nullopt here and is not rebuilt, unlike in
    // relationship_binding_value.
    std::optional<RelValue> rel = ctx.graph->relationship_value(hop.edge);
    if (rel && record.present) rel->incarnation = RelationshipIncarnation{record.epoch, record.incarnation};
    return rel;
  }
  std::string type;
  if (ctx.graph) type = ctx.graph->connection_type_name(hop.connection_type_key).value_or("");
  // Start and end follow the direction of the walk. The type name survives a stale slot because
  // the hop keeps its type key.
  RelValue rel = bare_relationship(hop.edge, node_before, hop.node, std::move(type));
  if (record.present) rel.incarnation = RelationshipIncarnation{record.epoch, record.incarnation};
  return rel;
}

PathValue path_value_from_binding(const ExecutionContext& ctx, const PathBinding& path) {
  PathValue out;
  auto add_node = [&](std::uint32_t node) {
    if (!ctx.graph) return;
    // A skipped node leaves the list shorter than hops plus one, which evaluate_variable uses to
    // detect a broken path.
    if (auto v = ctx.graph->node_value(node)) out.nodes.push_back(std::move(*v));
  };
  add_node(path.start);
  std::uint32_t before = path.start;
  for (std::size_t i = 0; i < path.hops.size(); ++i) {
    if (auto rel = relationship_value_at(ctx, path, i, before)) out.rels.push_back(std::move(*rel));
    // Moves on after the relationship is read: start 0 with hops to 1 and 3 gives the pairs 0-1
    // and 1-3.
    before = path.hops[i].node;
    add_node(before);
  }
  return out;
}

Value relationship_list_value(const ExecutionContext& ctx, const PathBinding& path) {
  ValueList out;
  std::uint32_t before = path.start;
  for (std::size_t i = 0; i < path.hops.size(); ++i) {
    if (auto rel = relationship_value_at(ctx, path, i, before)) out.emplace_back(std::move(*rel));
    before = path.hops[i].node;
  }
  return Value(std::move(out));
}

BindingRow path_result_row(const BindingRow* base, FoundPath found, const std::optional<std::string>& start_variable,
                           const std::optional<std::string>& end_variable, const std::string& path_variable,
                           const std::vector<std::uint32_t>& node_indices, std::vector<HopRecord> hops,
                           const ExecutionContext& ctx) {
  (void)node_indices;  // the hops carry every node after the start
  BindingRow row = base ? *base : BindingRow{};
  if (start_variable) row_set_node(row, *start_variable, found.start);
  if (end_variable) row_set_node(row, *end_variable, found.end);
  PathBinding path;
  // The stamps and the hop count must be taken before the hops are moved into the path below.
  path.identities = identity_register(ctx.identity_registry.get(), hops);
  path.hop_count = hops.size();
  path.start = found.start;
  path.hops = std::move(hops);
  row_set_path(row, path_variable, std::move(path));
  return row;
}

Result<EndpointClass> classify_path_endpoint(const ExecutionContext&, const BindingRow& row,
                                             const std::optional<std::string>& name) {
  using K = EndpointClass::Kind;
  if (!name) return EndpointClass{};
  if (auto node = row_node(row, *name)) return EndpointClass{K::Node, *node};
  // A name bound to a null value lands here too and is NotANode, not Free.
  if (const Value* v = row_value(row, *name)) {
    if (const NodeValue* n = v->as_node()) return EndpointClass{K::Node, n->id};
    if (v->is<ValueTag::NodeRef>()) return EndpointClass{K::Node, std::get<NodeRef>(v->data()).index};
    return EndpointClass{K::NotANode, 0};
  }
  if (row_edge(row, *name) || row_has_path(row, *name)) return EndpointClass{K::NotANode, 0};
  return EndpointClass{};
}

}  // namespace tessel::cypher::exec
