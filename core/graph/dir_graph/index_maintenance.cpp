/*
 * Keeps a graph's per-type node lists and id indexes in step as nodes come and go, and rebuilds
 * the lists from the stored nodes. Adding or removing a node changes the type list first and the
 * id index after it, so a failed list change returns before the ids are touched. A rebuild groups
 * the nodes by type, in parallel runs for a large heap graph, joins the runs in slot order and
 * installs the result as the new type index. Every successful rebuild also invalidates all id
 * indexes.
 */
#include "graph/dir_graph/index_maintenance.h"

#include <algorithm>
#include <iterator>
#include <optional>

#include <absl/container/flat_hash_map.h>

#include "graph/indexes/type_index_file.h"
#include "graph/parallel/query_pool.h"

namespace tessel::indexes {

// The undo entry is pushed before the append because its last field records whether the type had
// no list yet, which the append itself may change.
Result<void> append_to_type_list(DirGraph& g, std::string_view type, NodeIndex node) {
  if (UndoJournal* journal = g.backend.journal())
    journal->push(undo::IndexEntryAdded{undo::TypeKey{std::string(type)}, node, !g.type_index.has_node_type(type)});
  return g.type_index.append(type, node);
}

namespace {

// A built id index of the type takes the new node's id.
void index_new_id(DirGraph& g, std::string_view type, NodeIndex node, const Value& id) {
  // A type without a built id index is skipped; adding a node does not build one.
  if (!g.id_index.has_id_index(type)) return;
  IdIndexEntry& entry = g.id_index.id_index_entry_mut(type);
  // The lookup has to come before the insert, or it would find the new node itself. A duplicate id
  // only causes a warning, and the insert still goes ahead.
  if (lookup_in_entry(entry, id)) warn_duplicate_id(type, 1, 0);
  insert_id_into_entry(entry, id, node);
}

}  // namespace

Result<void> index_node_added(DirGraph& g, std::string_view type, NodeIndex node, const Value& id) {
  TESSEL_TRY(append_to_type_list(g, type, node));
  index_new_id(g, type, node, id);
  return ok();
}

// Does the work of index_node_added but pushes no undo entry, even when a journal is active.
Result<void> index_run_node_added(DirGraph& g, std::string_view type, NodeIndex node, const Value& id) {
  TESSEL_TRY(g.type_index.append(type, node));
  index_new_id(g, type, node, id);
  return ok();
}

// The run takes consecutive slots, with ids[i] belonging to node first + i: three ids from first
// 10 go to nodes 10, 11 and 12. No undo entry is pushed.
Result<void> index_run_nodes_added(DirGraph& g, std::string_view type, NodeIndex first, std::span<const Value> ids) {
  TESSEL_TRY(g.type_index.append_run(type, first, ids.size()));
  if (!g.id_index.has_id_index(type)) return ok();
  IdIndexEntry& entry = g.id_index.id_index_entry_mut(type);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // Looking up between the inserts also catches an id repeated within the run, not just one that
    // was indexed before it.
    if (lookup_in_entry(entry, ids[i])) warn_duplicate_id(type, 1, 0);
    insert_id_into_entry(entry, ids[i], static_cast<NodeIndex>(first + i));
  }
  return ok();
}

Result<void> index_node_removed(DirGraph& g, std::string_view type, NodeIndex node, const Value& id) {
  if (UndoJournal* journal = g.backend.journal()) {
    // The position must be read before remove_node changes the list. Removing 7 from {4, 7, 9}
    // records position 1. A type without a list, or a node not in it, records nothing.
    if (auto slice = g.type_index.nodes_of_type(type)) {
      // The type list keeps its order, so rollback puts the node back where it was.
      std::uint64_t position = 0;
      for (NodeIndex n : *slice) {
        if (n == node) {
          journal->push(undo::IndexEntryRemoved{undo::TypeKey{std::string(type)}, node, position});
          break;
        }
        ++position;
      }
    }
  }
  TESSEL_TRY(g.type_index.remove_node(type, node));
  // The node goes along with the id, since duplicate ids are let in and an id alone may not tell
  // which node is meant.
  g.id_index.remove_id_pairs(type, {{id, node}});
  return ok();
}

namespace {

// Slots per run when a heap graph's slots are grouped side by side.
constexpr std::size_t kGroupRunSlots = std::size_t{1} << 16;

}  // namespace

std::vector<TypeGroup> group_nodes_by_type(const storage::GraphBackend& backend) {
  std::vector<TypeGroup> out;
  const storage::GraphBackend& inner = backend.innermost();
  // A disk graph is visited in one pass through the backend, while a heap graph's slots are read
  // directly and can be split into runs.
  if (inner.disk() != nullptr) {
    TypeGrouper grouper(out);
    storage::for_each_backend_node(backend,
                                   [&](NodeIndex n, const storage::NodeRecord& rec) { grouper.add(rec.node_type, n); });
    return out;
  }
  const storage::HeapGraph& heap = inner.heap().graph;
  const std::size_t bound = heap.node_bound();
  // Rounds up, so 65536 slots make one run, 65537 make two, and an empty graph makes none.
  const std::size_t runs = (bound + kGroupRunSlots - 1) / kGroupRunSlots;
  // Each run has its own grouper and output vector, so runs on different threads share nothing
  // they write.
  auto group_run = [&](std::size_t run, std::vector<TypeGroup>& groups) {
    TypeGrouper grouper(groups);
    const std::size_t end = std::min(bound, (run + 1) * kGroupRunSlots);
    // Empty slots give a null record and are passed over.
    for (std::size_t n = run * kGroupRunSlots; n < end; ++n)
      if (const storage::NodeRecord* rec = heap.node(static_cast<NodeIndex>(n)))
        grouper.add(rec->node_type, static_cast<NodeIndex>(n));
  };
  if (runs <= 1) {
    if (runs == 1) group_run(0, out);
    return out;
  }
  // Sized before the tasks start, so the vector does not move while they fill their own elements.
  std::vector<std::vector<TypeGroup>> by_run(runs);
  run_in_query_pool([&] {
    parallel_detail::for_each_range(runs, 1, [&](std::size_t begin, std::size_t end) {
      for (std::size_t run = begin; run < end; ++run) group_run(run, by_run[run]);
    });
  });
  return join_type_groups(by_run);
}

// Consumes the runs: groups are moved or copied out and each run is emptied. With A:[1, 3] in the
// first run and B:[65540], A:[65541] in the second, the result is A:[1, 3, 65541], then B:[65540].
std::vector<TypeGroup> join_type_groups(std::vector<std::vector<TypeGroup>>& runs) {
  // Run after run, so each group stays ascending and the groups keep the
  // order their types first appear in.
  std::vector<TypeGroup> out;
  // Each type's nodes in all runs, so that its list takes its room once.
  absl::flat_hash_map<InternedKey, std::size_t, InternedKeyHash> total;
  // Counted in a separate pass before any group is moved, because a moved group no longer has its
  // list.
  for (const std::vector<TypeGroup>& groups : runs)
    for (const TypeGroup& group : groups) total[group.type] += group.list().size();
  absl::flat_hash_map<InternedKey, std::size_t, InternedKeyHash> where;
  for (std::vector<TypeGroup>& groups : runs) {
    for (TypeGroup& group : groups) {
      // out.size() is the position the group gets if it is pushed below; for a known type, emplace
      // keeps the earlier position.
      auto [it, fresh] = where.emplace(group.type, out.size());
      if (fresh) {
        out.push_back(std::move(group));
        const std::size_t all = total[out.back().type];
        // Reserves only when later runs will add nodes, and not for a group whose list is read
        // from a mapped file.
        if (all > out.back().list().size() && out.back().filed_index == nullptr) out.back().nodes.reserve(all);
        continue;
      }
      NodeList& into = out[it->second].nodes;
      const std::span<const NodeIndex> more = group.list();
      into.insert(into.end(), more.begin(), more.end());
    }
    // Frees this run's lists before the next run is joined, which keeps the peak memory down.
    groups = {};
  }
  return out;
}

Result<void> rebuild_type_index(DirGraph& g) { return rebuild_type_index(g, group_nodes_by_type(g.backend)); }

namespace {

// Whether the groups are the lists of one mapped type index file, each
// read in place and in the file's order, with no type of the file left out.
bool groups_are_the_file(const DirGraph& g, const std::vector<TypeGroup>& groups) {
  if (groups.empty() || groups.front().filed_index == nullptr) return false;
  const MappedTypeIndex& file = *groups.front().filed_index;
  if (file.directory.size() != groups.size()) return false;
  for (std::size_t i = 0; i < groups.size(); ++i) {
    const TypeGroup& group = groups[i];
    const auto& [name, entry] = file.directory[i];
    if (group.filed_index.get() != &file || group.type != name_key(name)) return false;
    // The key must also resolve to the very name in the file, so a matching key alone is not
    // enough.
    const std::string* resolved = g.interner->find(group.type);
    if (resolved == nullptr || *resolved != name) return false;
    const std::span<const NodeIndex> view = file.view_of(entry);
    // Compares addresses and lengths, not contents: the group has to be the file's own view, and
    // no node is read to prove it.
    if (view.data() != group.filed.data() || view.size() != group.filed.size()) return false;
  }
  return true;
}

}  // namespace

// When the groups are exactly one file's lists, the mapped file is adopted without copying.
// Otherwise the lists are gathered by name in a local map, so an unresolvable key returns its
// error with the graph's indexes unchanged.
Result<void> rebuild_type_index(DirGraph& g, std::vector<TypeGroup> groups) {
  if (groups_are_the_file(g, groups)) {
    g.type_index = TypeIndex::from_mmap(groups.front().filed_index);
    g.id_index.invalidate_all_id_indexes();
    return ok();
  }
  NameMap<NodeList> lists;
  for (TypeGroup& group : groups) {
    auto name = resolve_key(*g.interner, group.type);
    if (!name.ok()) return name.error();
    if (group.filed_index != nullptr) {
      // The mapped list is copied before the file handle is released, as the view points into
      // memory the handle may be keeping mapped.
      group.nodes.assign(group.filed.begin(), group.filed.end());
      group.filed_index.reset();
    }
    // When the name is already present, try_emplace does not move from group.nodes, and the merge
    // below relies on that.
    auto [it, fresh] = lists.try_emplace(std::string(*name), std::move(group.nodes));
    if (fresh) continue;
    // Two keys naming one type share its list, in slot order.
    NodeList merged;
    merged.reserve(it->second.size() + group.nodes.size());
    // Needs both lists ascending and keeps them so: {1, 4} and {2, 9} become {1, 2, 4, 9}. Plain
    // appending would break the slot order.
    std::merge(it->second.begin(), it->second.end(), group.nodes.begin(), group.nodes.end(),
               std::back_inserter(merged));
    it->second = std::move(merged);
  }
  g.type_index.replace_all(std::move(lists));
  g.id_index.invalidate_all_id_indexes();
  return ok();
}

}  // namespace tessel::indexes
