/*
 * Keeps a graph's type lists and id indexes in step with its nodes, one node at a time or by a
 * full rebuild. Adding and removing push an undo entry when the backend has a journal, then change
 * the type list, then the id index. The rebuild journals nothing.
 */
#include "graph/indexes/index_maintenance.h"

#include <optional>

namespace tessel::indexes {

Result<void> append_to_type_list(DirGraph& g, std::string_view type, NodeIndex node) {
  if (UndoJournal* journal = g.backend.journal())
    journal->push(undo::IndexEntryAdded{undo::TypeKey{std::string(type)}, node, !g.type_index.has_node_type(type)});
  return g.type_index.append(type, node);
}

Result<void> index_node_added(DirGraph& g, std::string_view type, NodeIndex node, const Value& id) {
  TESSEL_TRY(append_to_type_list(g, type, node));
  if (!g.id_index.has_id_index(type)) return ok();
  IdIndexEntry& entry = g.id_index.id_index_entry_mut(type);
  // Looked up before the insertion, which would otherwise make the new id look like a duplicate of
  // itself.
  if (lookup_in_entry(entry, id)) warn_duplicate_id(type, 1, 0);
  insert_id_into_entry(entry, id, node);
  return ok();
}

Result<void> index_node_removed(DirGraph& g, std::string_view type, NodeIndex node, const Value& id) {
  if (UndoJournal* journal = g.backend.journal()) {
    if (auto slice = g.type_index.nodes_of_type(type)) {
      // The type list keeps its order, so rollback puts the node back where it was.
      std::uint64_t position = 0;
      // Counted before the removal below: taking 9 out of 4, 9, 12 journals position 1. A node not
      // in the list journals nothing.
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
  g.id_index.remove_id_pairs(type, {{id, node}});
  return ok();
}

Result<void> rebuild_type_index(DirGraph& g) {
  NameMap<NodeList> lists;
  std::optional<GraphError> failure;
  // The list of the previous node's type, found again only when the type
  // changes: slots of one type usually follow each other.
  NodeList* list = nullptr;
  InternedKey list_type{};
  storage::for_each_backend_node(g.backend, [&](NodeIndex n, const storage::NodeRecord& rec) {
    if (failure) return;
    // The null test covers the first node, whose type might equal the value-initialised list_type.
    // Only this branch adds to lists, and it resets list afterwards, so growth of the map cannot
    // leave a stale pointer in use.
    if (list == nullptr || rec.node_type != list_type) {
      auto name = resolve_key(*g.interner, rec.node_type);
      if (!name.ok()) {
        failure = name.error();
        return;
      }
      auto it = lists.find(*name);
      if (it == lists.end()) it = lists.emplace(std::string(*name), NodeList{}).first;
      list = &it->second;
      list_type = rec.node_type;
    }
    list->push_back(n);
  });
  // Returning here leaves both existing indexes untouched when a type name fails to resolve.
  if (failure) return *failure;
  g.type_index.replace_all(std::move(lists));
  g.id_index.invalidate_all_id_indexes();
  return ok();
}

}  // namespace tessel::indexes
