// Selection: the state of a fluent chain (select, where, traverse, sort,
// limit, ...). A stack of levels; the first holds what select and the
// filters chose, each traversal adds a level whose nodes are grouped by the
// node they were reached from. Only node indices are held: properties are
// read from the graph when a filter, a sort or a retrieval needs them.
//
// Groups of a level keep the order in which they were first written, so two
// selections built the same way list their groups alike.
//
// A level is fresh until an operation touches it (`applied`). Only a fresh
// level without groups stands for every node of the graph; a touched level
// that holds no group has selected nothing, and later filters keep it empty.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "platform/mutex.h"

#include "datatypes/result.h"
#include "datatypes/slot_index.h"
#include "graph/fluent/fluent_types.h"
#include "graph/indexes/type_index.h"

namespace tessel {
struct DirGraph;
}

namespace tessel::fluent {

// The nodes reached from one parent (none: the root group, chosen from the
// whole graph). The list order is meaningful: sort writes it, limit and
// offset cut from its front, retrieval reads it front to back.
struct SelectionGroup {
  std::optional<NodeIndex> parent;
  std::vector<NodeIndex> nodes;
};

// Set on a level that holds exactly one node type's list, in type-index
// order, as the type index stood at `stamp` (see TypeIndex::stamp).
// `ascending`: the list was seen to ascend strictly when it was copied.
struct WholeTypeMark {
  std::string type;
  std::uint64_t stamp = 0;
  bool ascending = false;
};

// The groups of a level in first-write order, found by parent key. Every
// change to the groups drops the whole-type mark.
//
// A level made from one type's whole list may hold that list as levels
// shared with the type index instead of a copy: it reads as one root group,
// and the list is copied out the first time the level is read node by node
// (under a lock, so two threads reading one level copy it once).
class LevelGroups {
 public:
  LevelGroups() = default;
  LevelGroups(const LevelGroups& other);
  LevelGroups& operator=(const LevelGroups& other);
  LevelGroups(LevelGroups&& other) noexcept;
  LevelGroups& operator=(LevelGroups&& other) noexcept;
  ~LevelGroups() = default;

  bool empty() const;
  std::size_t size() const;
  const std::vector<SelectionGroup>& entries() const {
    settle();
    return groups_;
  }
  std::vector<SelectionGroup>& entries_mut() {
    settle();
    whole_type_.reset();
    return groups_;
  }

  const std::vector<NodeIndex>* find(std::optional<NodeIndex> parent) const;
  std::vector<NodeIndex>* find_mut(std::optional<NodeIndex> parent);
  // The group's list, created empty at the end when missing.
  std::vector<NodeIndex>& get_or_insert(std::optional<NodeIndex> parent);
  // Replaces the group's list, or appends the group.
  void put(std::optional<NodeIndex> parent, std::vector<NodeIndex> nodes);
  void clear();
  // Drops the groups whose list is empty, keeping the order of the rest.
  void drop_empty();
  // Sum of the list lengths (a node listed under two parents counts twice).
  std::uint64_t node_count() const;

  // Set only by put_whole_type, dropped by every change to the groups.
  const std::optional<WholeTypeMark>& whole_type() const { return whole_type_; }
  // The level becomes one root group holding the type's list, shared with
  // the type index until read, and marked as the whole type.
  // REQUIRES: the list holds a node and `mark` names its type and state.
  void put_whole_type(indexes::TypeBucket shared, WholeTypeMark mark);

 private:
  static std::uint64_t slot_key(std::optional<NodeIndex> parent) {
    return parent ? std::uint64_t{*parent} : ~std::uint64_t{0};
  }
  void reindex() const;
  // Copies a shared type list into the groups.
  void settle() const;
  // Moves every field of `other` here, leaving it empty. REQUIRES: both
  // locks held.
  void take_from(LevelGroups& other);

  mutable std::vector<SelectionGroup> groups_;
  mutable absl::flat_hash_map<std::uint64_t, std::size_t> position_;
  std::optional<WholeTypeMark> whole_type_;
  mutable std::optional<indexes::TypeBucket> shared_;
  mutable std::atomic<bool> has_shared_{false};
  mutable Mutex settle_mutex_;
};

struct TraverseOp {
  std::string connection_type;
  std::optional<std::string> direction;
  std::optional<std::uint64_t> max_nodes;
};

// What has been applied to a level, in order.
struct SelectionOperation {
  std::variant<ConditionMap, SortSpec, TraverseOp, std::string> op;  // Filter, Sort, Traverse, Custom
};

struct SelectionLevel {
  std::vector<SelectionOperation> operations;
  LevelGroups groups;
  // Set by every operation on the level (limit and offset included) and on a
  // level traverse made: a touched level without groups is empty.
  bool applied = false;
};

// One step of the selection's step log, as explain() renders it: the
// method's name for it, its detail (none for a plain filter) and the number
// of nodes selected before and after it.
struct SelectionStep {
  std::optional<std::uint64_t> nodes_after;
  std::string operation;
  std::optional<std::string> detail;
  std::uint64_t nodes_before = 0;
};

struct Selection {
  std::vector<SelectionLevel> levels;
  std::vector<SelectionStep> operations;
  std::uint64_t current_level = 0;
};

// One fresh level, no log entries, current level 0.
Selection new_selection();
void reset_selection(Selection& selection);
// The type name of the first node of the last level (its groups in order, the
// first group holding a node), or none when that level selects no node. A
// type key the interner cannot name is an internal error.
Result<std::optional<std::string>> selection_node_type(const DirGraph& g, const Selection& selection);
void record_selection_step(Selection& selection, SelectionStep entry);
// Node entries of the last level; 0 without levels.
std::uint64_t last_level_node_count(const Selection& selection);
// The nodes of the last level group by group, each front to back; empty
// without levels or groups (no stand-in for all nodes).
std::vector<NodeIndex> last_level_nodes(const Selection& selection);
// Whether the last level reads as all nodes: no levels, or a fresh last level.
bool selection_is_untouched(const Selection& selection);

// "SELECT(Person) 3 -> WHERE 1", or the note of an empty log.
std::string explain_text(const Selection& selection);

// Every live node index of the graph, ascending.
std::vector<NodeIndex> all_live_nodes(const DirGraph& g);

}  // namespace tessel::fluent
