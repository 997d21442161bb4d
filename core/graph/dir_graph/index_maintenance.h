// Keeping the type and id indexes in step with node writes, and rebuilding
// them wholesale (after a load or a storage swap).
//
// REQUIRES for every function here: the graph is held exclusively.
#pragma once

#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "datatypes/result.h"
#include "graph/dir_graph/dir_graph.h"

namespace tessel::indexes {

struct MappedTypeIndex;  // type_index_file.h

// After a node was created: appended to its type's list; when the type's id
// index is built and the node has an id, the id goes in (an id already
// present is warned about as a duplicate); otherwise the type's id index is
// dropped, to be rebuilt on its next lookup.
Result<void> index_node_added(DirGraph& g, std::string_view type, NodeIndex node, const Value& id);
// index_node_added for a node of a journalled node run, whose undo takes
// the type's list back in one step: nothing is journalled per node.
Result<void> index_run_node_added(DirGraph& g, std::string_view type, NodeIndex node, const Value& id);
// index_run_node_added for the nodes first, first + 1, ... of the run, one
// per id.
Result<void> index_run_nodes_added(DirGraph& g, std::string_view type, NodeIndex first, std::span<const Value> ids);
// Appends the node to its type's list only, journalled like index_node_added
// (for writers that keep the id index themselves).
Result<void> append_to_type_list(DirGraph& g, std::string_view type, NodeIndex node);
// Before a node is removed (its id still readable): out of its type's list
// and out of the id index.
Result<void> index_node_removed(DirGraph& g, std::string_view type, NodeIndex node, const Value& id);
// The type lists regrouped from the live nodes in ascending order; every id
// index dropped (node indices may have changed).
Result<void> rebuild_type_index(DirGraph& g);

// The live nodes of one type, ascending.
struct TypeGroup {
  InternedKey type;
  NodeList nodes;
  // Set by a load that made every one of these nodes a row of its type's
  // column store: none of them holds properties of its own.
  bool rows_bound = false;
  // Set by a topology decode that made the k-th of these nodes naming row k
  // of its type's store, with no id, title or property of its own: the
  // store filled, nothing is left to bind.
  bool rows_numbered = false;
  // Set, with `nodes` empty, when the list is read in place from the
  // mapped type index file `filed_index`, which it keeps open.
  std::span<const NodeIndex> filed;
  std::shared_ptr<const MappedTypeIndex> filed_index;

  std::span<const NodeIndex> list() const { return filed_index != nullptr ? filed : std::span<const NodeIndex>(nodes); }
};
// Groups the nodes handed to `add` in turn, in the order their types first
// come, remembering the group of the previous node's type: slots of one type
// usually follow each other. `add` returns the node's place in its group.
class TypeGrouper {
 public:
  explicit TypeGrouper(std::vector<TypeGroup>& out) : out_(out) {}
  std::size_t add(InternedKey type, NodeIndex n) {
    if (last_ == nullptr || type != last_type_) {
      auto [it, fresh] = where_.emplace(type, out_.size());
      if (fresh) out_.push_back(TypeGroup{type, {}});
      last_ = &out_[it->second].nodes;
      last_type_ = type;
    }
    last_->push_back(n);
    return last_->size() - 1;
  }

 private:
  std::vector<TypeGroup>& out_;
  absl::flat_hash_map<InternedKey, std::size_t, InternedKeyHash> where_;
  NodeList* last_ = nullptr;
  InternedKey last_type_{};
};
// The groups of consecutive runs of slots, each run grouped on its own,
// joined in run order into the groups of all of them (the runs are emptied).
std::vector<TypeGroup> join_type_groups(std::vector<std::vector<TypeGroup>>& runs);
// The live nodes grouped by type, the groups in the order their types first
// appear among the slots. The slots of a large heap graph are read in
// consecutive runs side by side on the query pool.
std::vector<TypeGroup> group_nodes_by_type(const storage::GraphBackend& backend);
// rebuild_type_index from the groups group_nodes_by_type gives for the
// graph as it is now. Groups that are every list of one mapped type index
// file, in place and in its order, install that file as the index.
Result<void> rebuild_type_index(DirGraph& g, std::vector<TypeGroup> groups);

}  // namespace tessel::indexes
