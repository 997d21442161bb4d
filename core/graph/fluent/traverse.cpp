/*
 * Expands one level of a selection along the edges of a single connection type. The request is
 * checked first, then the groups to expand are copied out of the source level, and the nodes
 * reached from each are gathered in a ReachedSet. Edge conditions and the date context are tested
 * per edge, while node conditions, sorting and the limit apply to a group's finished list. The
 * selection is written only after the last possible error, so a refused traversal leaves it as it
 * was.
 */
#include "graph/fluent/traverse.h"

#include <algorithm>

#include <absl/container/flat_hash_set.h>

#include "graph/dir_graph/type_id_index_entries.h"
#include "graph/fluent/conditions.h"
#include "graph/fluent/node_sort.h"
#include "graph/storage/backend/backend_iter.h"

namespace tessel::fluent {
namespace {

using storage::Direction;

// The nodes reached from one group, each once, in the order first reached.
class ReachedSet {
 public:
  // Up to 32 nodes, duplicates are found by scanning the list and the hash set stays empty.
  // Storing the 32nd node copies all of them into the set, which alone decides from the 33rd on;
  // without that copy, earlier nodes would be listed again.
  void add(NodeIndex n) {
    if (nodes_.size() < kLinearLimit) {
      if (std::find(nodes_.begin(), nodes_.end(), n) != nodes_.end()) return;
      nodes_.push_back(n);
      if (nodes_.size() == kLinearLimit) seen_.insert(nodes_.begin(), nodes_.end());
      return;
    }
    if (seen_.insert(n).second) nodes_.push_back(n);
  }
  // Moves the list out but leaves `seen_` filled, so the object is spent afterwards; the caller
  // makes a new one for each group.
  std::vector<NodeIndex> take() { return std::move(nodes_); }

 private:
  static constexpr std::size_t kLinearLimit = 32;
  std::vector<NodeIndex> nodes_;
  absl::flat_hash_set<NodeIndex> seen_;
};

// Returns a pointer into the edge's record, usable only while that record lives. Null stands for a
// missing record as well as a missing property.
const Value* edge_property(const storage::EdgeRef& e, InternedKey key) {
  if (e.record == nullptr) return nullptr;
  for (const auto& [k, v] : e.record->properties)
    if (k == key) return &v;
  return nullptr;
}

// What the filtered path tests on each edge. `condition_keys` runs parallel to `where_connection`:
// key i belongs to condition i. The pointers are borrowed from the request.
struct EdgeCheck {
  const ConditionMap* where_connection = nullptr;
  std::vector<InternedKey> condition_keys;
  RegexCache cache;
  const FluentFilter* temporal = nullptr;
};

// Pass, fail, or the temporal context's refusal for this connection.
Result<bool> traversal_edge_passes(const EdgeCheck& check, const storage::EdgeRef& e, InternedKey type,
                                   NodeIndex reached) {
  if (check.where_connection != nullptr) {
    for (std::size_t i = 0; i < check.where_connection->size(); ++i) {
      const FilterCondition& c = (*check.where_connection)[i].second;
      const Value* v = edge_property(e, check.condition_keys[i]);
      // Without a value there is nothing to compare, so the condition itself decides whether a
      // missing property passes. The first condition that fails rejects the edge.
      if (!(v == nullptr ? condition_accepts_missing(c) : filter_condition_matches(*v, c, check.cache))) return false;
    }
  }
  const FluentFilter* t = check.temporal;
  if (t == nullptr) return true;
  // Raised only once an edge has passed the connection conditions, so a traversal that meets no
  // such edge succeeds despite the deferred refusal. A refusal without a connection type applies
  // to whichever type is traversed.
  if (t->deferred_refusal && (!t->connection_type || *t->connection_type == type))
    return GraphError::argument(*t->deferred_refusal);
  if (t->filter != nullptr) return t->edge_valid(e.index) && t->node_valid(reached);
  return true;
}

}  // namespace

Result<void> traverse_connections(const DirGraph& g, Selection& selection, const TraverseRequest& request) {
  // The records it reads from a disk graph's maps live until it returns.
  const storage::ArenaGuard read_guard = storage::begin_arena_guard(g.backend);
  if (!indexes::has_connection_type(g, request.connection_type))
    return GraphError::argument("Connection type '" + request.connection_type + "' does not exist in graph");
  const std::uint64_t level_count = selection.levels.size();
  // Defaults to the last level. With no levels the index becomes 0, which the next check rejects
  // because 0 >= 0.
  const std::uint64_t source_index = request.level_index.value_or(level_count == 0 ? 0 : level_count - 1);
  if (source_index >= level_count) return GraphError::argument("No valid source level found for traversal");
  bool outgoing = true, incoming = true;
  if (request.direction) {
    if (*request.direction == "outgoing") {
      incoming = false;
    } else if (*request.direction == "incoming") {
      outgoing = false;
    } else {
      return GraphError::argument("Invalid direction: " + *request.direction + ". Must be 'incoming' or 'outgoing'");
    }
  }
  const InternedKey type_key = name_key(request.connection_type);
  const bool new_level = request.new_level.value_or(true);
  // True when nothing can drop, reorder or cut the reached nodes. An in-place rewrite is never
  // plain: a parent that now reaches nothing must still get an empty group, or it would keep its
  // old children.
  const bool plain = request.where == nullptr && request.where_connection == nullptr &&
                     request.sort_target == nullptr && !request.limit && new_level &&
                     (request.temporal == nullptr || request.temporal->empty());
  std::vector<InternedKey> target_keys;
  if (request.target_types)
    for (const std::string& t : *request.target_types) target_keys.push_back(name_key(t));

  EdgeCheck check;
  check.where_connection = request.where_connection;
  check.temporal = request.temporal;
  if (request.where_connection != nullptr) {
    // Regexes are compiled once here rather than for each edge. The keys are pushed in the order
    // of the conditions, which the shared index relies on.
    compile_map_regexes(*request.where_connection, check.cache);
    for (const auto& [name, c] : *request.where_connection) check.condition_keys.push_back(name_key(name));
  }

  // The groups to expand: (parent key, members).
  std::vector<std::pair<NodeIndex, std::vector<NodeIndex>>> groups;
  // This reference must not be used after a level is pushed below, since growing the vector can
  // move its elements.
  SelectionLevel& source = selection.levels[source_index];
  // Each distinct node becomes its own parent, in the order first seen: groups {1, 2} and {2, 3}
  // expand as 1, 2, 3.
  if (new_level) {
    absl::flat_hash_set<NodeIndex> seen;
    for (const SelectionGroup& group : source.groups.entries())
      for (NodeIndex n : group.nodes)
        if (seen.insert(n).second) groups.push_back({n, {n}});
  } else {
    // Root groups have no parent to be keyed by, so an in-place rewrite skips them and leaves them
    // unchanged.
    for (const SelectionGroup& group : source.groups.entries())
      if (group.parent) groups.push_back({*group.parent, group.nodes});
  }

  LevelGroups written;
  for (auto& [parent, members] : groups) {
    ReachedSet reached;
    for (NodeIndex member : members) {
      // A self-loop is met in both passes when no direction is given; the ReachedSet keeps it to
      // one entry.
      for (Direction dir : {Direction::Outgoing, Direction::Incoming}) {
        if ((dir == Direction::Outgoing && !outgoing) || (dir == Direction::Incoming && !incoming)) continue;
        auto it = storage::backend_edges_directed(g.backend, member, dir);
        while (auto e = it.next()) {
          if (e->record == nullptr || e->record->connection_type != type_key) continue;
          const NodeIndex other = dir == Direction::Outgoing ? e->target : e->source;
          // Tests the optional and not the key list, because a given but empty list must reject
          // every node.
          if (request.target_types) {
            auto other_type = storage::backend_node_type(g.backend, other);
            TESSEL_CHECK(other_type.has_value(), "Index on a missing node");
            if (std::find(target_keys.begin(), target_keys.end(), *other_type) == target_keys.end()) continue;
          }
          if (!plain && !TESSEL_TRY(traversal_edge_passes(check, *e, type_key, other))) continue;
          reached.add(other);
        }
      }
    }
    std::vector<NodeIndex> nodes = reached.take();
    if (plain) {
      if (!nodes.empty()) written.put(parent, std::move(nodes));
      continue;
    }
    written.put(parent, TESSEL_TRY(filter_sort_limit_nodes(g, std::move(nodes), request.where, request.sort_target,
                                                           request.limit)));
  }
  // Asked after all edges were tested, so a refusal that arises during the tests is also seen, and
  // still before the selection changes.
  if (!plain && request.temporal != nullptr && request.temporal->filter != nullptr &&
      request.temporal->filter->refusal) {
    if (auto refusal = request.temporal->filter->refusal()) return GraphError::argument(*refusal);
  }

  const SelectionOperation log{TraverseOp{request.connection_type, request.direction, request.limit}};
  if (new_level) {
    SelectionLevel level;
    level.groups = std::move(written);
    level.applied = true;
    level.operations.push_back(log);
    selection.levels.push_back(std::move(level));
    selection.current_level = selection.levels.size() - 1;
  } else {
    // Each parent's children are replaced under the same key, and this traversal becomes the
    // level's only recorded operation. The current level stays where it was.
    for (const SelectionGroup& group : written.entries()) source.groups.put(group.parent, group.nodes);
    source.operations.assign(1, log);
  }
  return {};
}

}  // namespace tessel::fluent
