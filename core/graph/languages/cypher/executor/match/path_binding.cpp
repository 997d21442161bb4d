/*
 * Writes a pattern match into a row and later reads the row back as the path of a path assignment.
 * bind_match_to_row stores hop lists under names made from the pattern index, and
 * assemble_path_binding finds them by the same names, so both must be given the same index. The
 * path is a copied variable-length list, a join of stored pieces in pattern order, the stored
 * fixed path, a lone node, or, failing those, a walk over the row's separate relationships.
 * Identity stamps go along with the hops, for the whole path or not at all.
 */
#include "graph/languages/cypher/executor/match/path_binding.h"

#include <mutex>

namespace tessel::cypher::exec {

IdentityStamp identity_lookup(const ExecutionContext& ctx, EdgeIdx edge) {
  if (!ctx.identity_registry) return IdentityStamp{};
  const IdentityRegistry& reg = *ctx.identity_registry;
  // One lock covers both reads, so the generation and the incarnation belong to the same state of
  // the registry.
  MutexLock lock(reg.mutex);
  return IdentityStamp{true, reg.generation, reg.incarnations.of(edge)};
}

// No registry gives no list, which differs from the empty list that zero hops give with one.
std::optional<std::vector<IdentityStamp>> identities_of_hops(const ExecutionContext& ctx,
                                                             const std::vector<HopRecord>& hops) {
  if (!ctx.identity_registry) return std::nullopt;
  std::vector<IdentityStamp> out;
  out.reserve(hops.size());
  for (const auto& hop : hops) out.push_back(identity_lookup(ctx, hop.edge));
  return out;
}

void bind_match_to_row(const ExecutionContext& ctx, BindingRow& row, PatternMatch&& match,
                       std::uint64_t pattern_index) {
  if (match.fixed_path) {
    PathBinding path;
    // The stamps and the hop count are read before the hops are moved out below; after the move
    // they would come from an emptied list.
    path.identities = identities_of_hops(ctx, match.fixed_path->hops);
    path.hop_count = match.fixed_path->hops.size();
    path.start = match.fixed_path->start;
    path.hops = std::move(match.fixed_path->hops);
    row_set_path(row, fixed_path_name(pattern_index), std::move(path));
  }
  for (auto& [name, b] : match.bindings) {
    switch (b.kind) {
      case MatchBinding::Kind::Node:
      case MatchBinding::Kind::NodeRef: row_set_node(row, std::move(name), b.node); break;
      case MatchBinding::Kind::Relationship:
        row_set_edge(row, std::move(name),
                     RelationshipBinding{identity_lookup(ctx, b.edge), b.source, b.target, b.edge});
        break;
      case MatchBinding::Kind::VarLength: {
        std::string bound = std::move(name);
        // An unnamed list in pattern 1 goes from "__anon_vlpath_4" to "__anon_vlpath_4@1", so it
        // cannot replace the list at the same position in pattern 0. A name that already holds "@"
        // is left alone.
        if (pattern_index > 0 && bound.size() >= kAnonVarLengthPrefix.size() && is_anon_var_length_name(bound) &&
            bound.find('@') == std::string::npos)
          bound += "@" + std::to_string(pattern_index);
        PathBinding path;
        path.identities = identities_of_hops(ctx, b.hops);
        path.hop_count = b.hop_count;
        path.start = b.start;
        path.var_length = true;
        path.hops = std::move(b.hops);
        row_set_path(row, std::move(bound), std::move(path));
        break;
      }
    }
  }
}

namespace {

const PathBinding* var_length_binding_of(const BindingRow& row, const EdgePattern& e, std::size_t position,
                                         std::uint64_t pattern_index) {
  if (e.variable) return row_path(row, *e.variable);
  return row_path(row, anon_var_length_name(position, pattern_index));
}

// Keeps path.identities in step with path.hops, one stamp per hop. Once dropped, the stamps are
// not started again, even if later segments have them.
void append_hop(PathBinding& path, const HopRecord& hop, const std::optional<std::vector<IdentityStamp>>& ids,
                std::size_t index) {
  path.hops.push_back(hop);
  if (path.identities) {
    if (ids && index < ids->size()) {
      path.identities->push_back((*ids)[index]);
    } else {
      path.identities.reset();  // one segment without identities: the path has none
    }
  }
}

// Rebuilds a fixed-length path from the row's node and relationship bindings.
// Each relationship pairs with the node element that follows it; a node
// element without a variable stands for the relationship's other endpoint.
std::optional<PathBinding> rebuild_from_row(const ExecutionContext& ctx, const DirGraph& g,
                                            const std::vector<PatternElement>& elements, const BindingRow& row) {
  auto bound_node = [&](std::size_t pos) -> std::optional<NodeIdx> {
    const NodePattern* n = pos < elements.size() ? elements[pos].node() : nullptr;
    if (n == nullptr || !n->variable) return std::nullopt;
    return row_node(row, *n->variable);
  };
  // Tells a node without a variable from one whose variable the row lacks: bound_node returns none
  // for both, but only the second rules out the path.
  auto named = [&](std::size_t pos) {
    const NodePattern* n = elements[pos].node();
    return n != nullptr && n->variable.has_value();
  };
  if (elements.size() < 3) return std::nullopt;
  PathBinding path;
  path.identities =
      ctx.identity_registry ? std::optional<std::vector<IdentityStamp>>(std::vector<IdentityStamp>{}) : std::nullopt;
  std::optional<NodeIdx> current = bound_node(0);
  if (named(0) && !current) return std::nullopt;
  for (std::size_t i = 1; i + 1 < elements.size(); i += 2) {
    const EdgePattern* e = elements[i].edge();
    if (e == nullptr) return std::nullopt;
    const RelationshipBinding* rel = row_edge(row, e->variable ? *e->variable : anon_edge_name(i));
    if (rel == nullptr) return std::nullopt;
    const storage::EdgeRecord* rec = storage::backend_edge_record(g.backend, rel->edge);
    if (rec == nullptr) return std::nullopt;
    std::optional<NodeIdx> next = bound_node(i + 1);
    if (named(i + 1) && !next) return std::nullopt;
    // For ()-[r:R]->()-[s:S]->(c) with r from A to B, the next node has no name and the direction
    // is outgoing, so the path starts at A. With neither a bound neighbour nor a direction the
    // start cannot be told, and there is no path.
    if (!current) {
      // The path opens with an anonymous node: it is the endpoint that the
      // following node or the direction leaves.
      if (next) {
        if (*next == rel->endpoints.source)
          current = rel->endpoints.target;
        else if (*next == rel->endpoints.target)
          current = rel->endpoints.source;
      } else if (e->direction == Direction::Outgoing) {
        current = rel->endpoints.source;
      } else if (e->direction == Direction::Incoming) {
        current = rel->endpoints.target;
      }
      if (!current) return std::nullopt;
    }
    if (i == 1) path.start = *current;
    NodeIdx reached;
    // The walk may cross a relationship against its stored direction: over A to B it reaches B
    // from A and A from B, and a self-loop stays where it is.
    if (*current == rel->endpoints.source)
      reached = rel->endpoints.target;
    else if (*current == rel->endpoints.target)
      reached = rel->endpoints.source;
    else
      return std::nullopt;
    if (next && *next != reached) return std::nullopt;
    path.hops.push_back(HopRecord{rec->connection_type.value, reached, rel->edge});
    // Keeps the stamp the row's relationship binding carries rather than looking up a new one.
    if (path.identities) path.identities->push_back(rel->identity);
    current = reached;
  }
  path.hop_count = path.hops.size();
  return path;
}

}  // namespace

std::optional<PathBinding> assemble_path_binding(const ExecutionContext& ctx, const DirGraph& g,
                                                 const std::vector<PatternElement>& elements,
                                                 std::uint64_t pattern_index, const BindingRow& row) {
  std::size_t fixed = 0, variable = 0;
  for (const auto& el : elements)
    if (const EdgePattern* e = el.edge()) (e->var_length ? variable : fixed)++;
  const PathBinding* fixed_path = row_path(row, fixed_path_name(pattern_index));
  // A pattern with two fixed relationships, for example, cannot join a stored path of one hop.
  const bool fixed_usable = fixed > 0 && fixed_path != nullptr && fixed_path->hop_count == fixed;
  if (variable > 0) {
    if (variable == 1 && fixed == 0) {
      for (std::size_t i = 0; i < elements.size(); ++i)
        if (const EdgePattern* e = elements[i].edge()) {
          const PathBinding* b = var_length_binding_of(row, *e, i, pattern_index);
          if (b == nullptr) return std::nullopt;
          PathBinding copy = *b;
          // The list is the whole path here, so the copy loses its variable-length mark; the row's
          // own binding keeps it.
          copy.var_length = false;
          return copy;
        }
      return std::nullopt;
    }
    if (fixed > 0 && !fixed_usable) return std::nullopt;
    PathBinding path;
    path.identities = std::vector<IdentityStamp>{};
    bool started = false;
    std::size_t next_fixed = 0;
    for (std::size_t i = 0; i < elements.size(); ++i) {
      const EdgePattern* e = elements[i].edge();
      if (e == nullptr) continue;
      if (e->var_length) {
        const PathBinding* b = var_length_binding_of(row, *e, i, pattern_index);
        if (b == nullptr) return std::nullopt;
        if (!started) path.start = b->start;
        started = true;
        for (std::size_t h = 0; h < b->hops.size(); ++h) append_hop(path, b->hops[h], b->identities, h);
      } else {
        if (next_fixed >= fixed_path->hops.size()) return std::nullopt;
        if (!started) path.start = fixed_path->start;
        started = true;
        // The stored path holds the fixed hops alone, so next_fixed counts them apart from i. For
        // (x)-[:R]->()-[*1..2]->() element 1 takes hop 0, A>B, and element 3 then adds its whole
        // list, B>C.
        append_hop(path, fixed_path->hops[next_fixed], fixed_path->identities, next_fixed);
        ++next_fixed;
      }
    }
    // If every list is empty, append_hop never runs, and the empty stamp list would remain even
    // without a registry.
    if (!ctx.identity_registry) path.identities.reset();
    path.hop_count = path.hops.size();
    return path;
  }
  if (fixed_path != nullptr && fixed > 0) return *fixed_path;
  if (fixed == 0) {
    // A lone node is the path of that one node.
    if (elements.size() == 1)
      if (const NodePattern* n = elements[0].node(); n != nullptr && n->variable)
        if (std::optional<std::uint32_t> node = row_node(row, *n->variable)) {
          PathBinding path;
          path.start = *node;
          if (ctx.identity_registry) path.identities.emplace();
          return path;
        }
    return std::nullopt;
  }
  // Reached only when the relationships are all of fixed length and the row has no stored path for
  // them.
  return rebuild_from_row(ctx, g, elements, row);
}

void bind_missing_to_null(const std::vector<std::string>& names, BindingRow& row) {
  // A bound Null is still a value, so it stays, and a name listed twice is set once.
  for (const auto& name : names)
    if (!row_has_path(row, name) && row_value(row, name) == nullptr) row_set_value(row, name, Value());
}

}  // namespace tessel::cypher::exec
