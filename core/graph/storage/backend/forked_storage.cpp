/*
 * Answers reads and takes writes for a graph held as an untouched shared base plus overlays, and
 * can merge the two into one heap graph. Reads try the overlay before the base. A structural write
 * takes or vacates a slot, updates the overlay, appends to the change log and, with a journal
 * installed, records how to undo itself. Folding replays that log against the target's free lists
 * before it applies anything. The folded view is cached until the next write drops it through
 * touch. Record pointers given out by reads point into the overlay or the base, so they must not
 * be kept across a write.
 */
#include "graph/storage/backend/forked_storage.h"

#include <algorithm>
#include <atomic>
#include <cstdio>

#include <fmt/format.h>

#include "graph/storage/memory/heap_graph_write.h"

namespace tessel::storage {
namespace {

// Every write through the fork drops the folded view first.
void touch(ForkedStorage& fork) {
  // Once set, this keeps forked_heap_view from answering with the bare base.
  fork.touched = true;
  fork.cache.clear();
}

// Looks at the base alone and ignores the removed set, so it also holds for a base node that was
// removed and added again.
bool base_node_live(const ForkedStorage& fork, NodeIndex n) { return fork.base->graph.node(n) != nullptr; }

// Knows nothing of added edges: a removed base slot may hold a new edge while its removed bit
// stays set, so callers look in edges.added first.
bool base_edge_live(const ForkedStorage& fork, EdgeIndex e) {
  return fork.base->graph.edge(e) != nullptr && (fork.edges.removed_count == 0 || !fork.edges.removed.test(e));
}

// Keeps consecutive additions as a range, so a run of appended nodes costs two integers. With the
// range [10, 12), adding 12 gives [10, 13), adding 9 then gives [9, 13), and adding 20 goes to the
// ordered set.
void note_added(ForkedStorage& fork, NodeIndex n) {
  if (fork.added_first == fork.added_next) {
    fork.added_first = n;
    fork.added_next = n + 1;
  } else if (n == fork.added_next) {
    ++fork.added_next;
  } else if (n + 1 == fork.added_first) {
    --fork.added_first;
  } else {
    fork.added_other.insert(n);
  }
}

// Undoes note_added for a node that goes away. An index in neither the set nor the range is
// ignored.
void forget_added(ForkedStorage& fork, NodeIndex n) {
  if (fork.added_other.erase(n) != 0) return;
  if (n < fork.added_first || n >= fork.added_next) return;
  if (n + 1 == fork.added_next) {
    --fork.added_next;
  } else if (n == fork.added_first) {
    ++fork.added_first;
  } else {
    // A hole in the middle: the lower part moves to the ordered set.
    for (NodeIndex i = fork.added_first; i < n; ++i) fork.added_other.insert(i);
    // With the range [10, 15) and n = 12, indices 10 and 11 go to the set and the range becomes
    // [13, 15). The cost grows with the length of the lower part.
    fork.added_first = n + 1;
  }
  if (fork.added_first == fork.added_next) fork.added_first = fork.added_next = 0;
}

// A node's record, copied from the base into the overlay when first written.
NodeRecord* node_for_write(ForkedStorage& fork, NodeIndex n) {
  // Null means the fork does not hold the node. The pointer aims into the changed map, so another
  // insertion or erase there can invalidate it.
  if (fork.changed_bits.test(n)) {
    auto it = fork.changed.find(n);
    if (it != fork.changed.end()) return &it->second;
  }
  if (fork.removed_count != 0 && fork.removed_bits.test(n)) return nullptr;
  const NodeRecord* base = fork.base->graph.node(n);
  if (base == nullptr) return nullptr;
  fork.changed_bits.set(n);
  return &fork.changed.insert_or_assign(n, *base).first->second;
}

// Journals a node's record once, before its first record write under this journal. It must run
// before the write, since it copies what the fork shows now. Nodes added under the journal are
// already marked as imaged by forked_add_node, because undoing the addition is enough for them.
void log_before_image(ForkedStorage& fork, NodeIndex n) {
  UndoJournal* journal = fork.journal.get();
  if (journal == nullptr || journal->imaged_nodes.contains(n)) return;
  const NodeRecord* rec = forked_node_record(fork, n);
  if (rec == nullptr) return;
  journal->push(undo::NodeReplaced{rec->node_type, n, *rec});
  journal->imaged_nodes.insert(n);
}

// Holds what the undo entry of a deleted edge needs once the overlay entry is gone.
struct RemovedEdge {
  NodeIndex source;
  NodeIndex target;
  EdgeRecord record;
};

// Removes an edge from the overlay view (an added edge, or a base edge marked
// removed) and vacates its slot; nothing is journalled.
std::optional<RemovedEdge> drop_edge(ForkedStorage& fork, EdgeIndex e) {
  std::optional<RemovedEdge> out;
  auto it = fork.edges.added.find(e);
  if (it != fork.edges.added.end()) {
    // The record is moved out here because the map entry that owns it is erased below.
    out = RemovedEdge{it->second.source, it->second.target, std::move(it->second.record)};
    // The edge sits in its source's outgoing list and its target's incoming list, and a self-loop
    // in both lists of one node. Erasing keeps the order of the rest, which the cursor relies on
    // for newest first.
    for (std::uint8_t dir = 0; dir < 2; ++dir) {
      NodeIndex owner = dir == 0 ? out->source : out->target;
      auto list = fork.edges.by_node[dir].find(owner);
      if (list == fork.edges.by_node[dir].end()) continue;
      auto& v = list->second;
      v.erase(std::remove(v.begin(), v.end(), e), v.end());
      if (v.empty()) fork.edges.by_node[dir].erase(list);
    }
    fork.edges.added.erase(it);
  } else if (base_edge_live(fork, e)) {
    auto ends = fork.base->graph.endpoints(e);
    out = RemovedEdge{ends->first, ends->second, *fork.base->graph.edge(e)};
    // The bit is not cleared when a new edge takes the slot. It keeps hiding the base edge, and if
    // the new edge is dropped too, the base edge does not come back.
    fork.edges.removed.set(e);
    ++fork.edges.removed_count;
  } else {
    return std::nullopt;
  }
  // Goes to the back of the list, where take_slot looks first. The list and the log must change
  // together, or the replay in check_target_allocation predicts another slot.
  fork.vacated_edges.push_back(e);
  fork.change_log.push_back(ForkChange{ForkChange::Kind::EdgeRemoved, e});
  return out;
}

// Outgoing edges, then incoming ones, a self-loop once: the order in which
// the heap graph frees them when the node goes.
std::vector<EdgeIndex> forked_incident_edges(const ForkedStorage& fork, NodeIndex n) {
  // The indices are gathered into a vector first because drop_edge changes the very lists the
  // cursors walk.
  std::vector<EdgeIndex> out;
  ForkedEdgesCursor outgoing = forked_edges_cursor(fork, n, 0);
  while (auto e = outgoing.next()) out.push_back(*e);
  ForkedEdgesCursor incoming = forked_edges_cursor(fork, n, 1);
  while (auto e = incoming.next()) {
    auto ends = forked_edge_endpoints(fork, *e);
    // An incoming edge whose source is n is a self-loop, already taken in the outgoing pass.
    if (ends && ends->first != n) out.push_back(*e);
  }
  return out;
}

}  // namespace

// The base is moved into the fork last, after its lists, bounds and stores have been copied from
// it.
std::optional<ForkedStorage> make_fork(CowRef<MemoryGraph> base) {
  if (!base || !base->slot_mirror) return std::nullopt;
  ForkedStorage fork;
  fork.vacated_nodes = base->vacated_nodes;
  fork.vacated_edges = base->vacated_edges;
  fork.node_bound = base->graph.node_bound();
  fork.edge_bound = base->graph.edge_bound();
  fork.column_stores = base->column_stores;
  fork.base = std::move(base);
  // Relaxed order is enough, as only the uniqueness of the number matters. Counting starts at 1,
  // so 0 marks a fork that did not come from here.
  static std::atomic<std::uint64_t> next_serial{1};
  fork.serial = next_serial.fetch_add(1, std::memory_order_relaxed);
  return fork;
}

// The copy keeps the serial and the touched flag but starts with an empty fold cache, so the clone
// of a written fork folds its own view when asked for one.
ForkedStorage clone_fork(const ForkedStorage& fork) { return fork; }

namespace {

std::string optional_slot(std::optional<std::uint32_t> slot) {
  return slot ? fmt::format("Some({})", *slot) : std::string("None");
}

// Every added node must carry its record in the overlay, or the fold would
// leave its slot empty.
Result<void> check_added_nodes(const ForkedStorage& fork) {
  // Both the bit and the map entry are needed: forked_node_record looks in the map only when the
  // bit is set.
  auto weighed = [&](NodeIndex n) { return fork.changed_bits.test(n) && fork.changed.contains(n); };
  for (NodeIndex n = fork.added_first; n < fork.added_next; ++n)
    if (!weighed(n))
      return GraphError::internal(fmt::format("appended node {} has no weight in the overlay", n), TESSEL_HERE);
  for (NodeIndex n : fork.added_other)
    if (!weighed(n))
      return GraphError::internal(fmt::format("appended node {} has no weight in the overlay", n), TESSEL_HERE);
  return ok();
}

// Replays the fork's structural writes against copies of the target's free
// lists and bounds: each slot the fork handed out must be the one the target
// itself would hand out for the same writes.
Result<void> check_target_allocation(const ForkedStorage& fork, const MemoryGraph& state) {
  // Copies, since the replay uses them up while the target must stay as it is until all checks
  // pass.
  std::vector<NodeIndex> free_nodes = state.vacated_nodes;
  std::vector<EdgeIndex> free_edges = state.vacated_edges;
  const bool synced = state.slot_mirror;
  std::uint32_t node_bound = state.graph.node_bound();
  std::uint32_t edge_bound = state.graph.edge_bound();
  // With free slots {4, 7} and bound 10, three additions must have been given 7, then 4, then 10,
  // after which the bound is 11. Any other slot refuses the fold.
  auto predict = [&](std::vector<std::uint32_t>& free, std::uint32_t& bound, std::uint32_t handed,
                     std::string_view kind) -> Result<void> {
    std::optional<std::uint32_t> would;
    if (synced) {
      if (!free.empty()) {
        would = free.back();
        if (*would == handed) free.pop_back();
      } else {
        would = bound;
      }
    }
    // A target without a synced mirror gives no prediction, so the first added slot in the log is
    // refused. A log without additions still passes.
    if (would != handed)
      return GraphError::internal(fmt::format("the overlay handed out {} {}, but the fold target would allocate {}",
                                              kind, handed, optional_slot(would)),
                                  TESSEL_HERE);
    // A reused slot lies below the bound and leaves it alone; only an appended one raises it.
    bound = std::max(bound, handed + 1);
    return ok();
  };
  for (const ForkChange& change : fork.change_log) {
    switch (change.kind) {
      case ForkChange::Kind::NodeAdded: TESSEL_TRY(predict(free_nodes, node_bound, change.index, "node")); break;
      case ForkChange::Kind::EdgeAdded: TESSEL_TRY(predict(free_edges, edge_bound, change.index, "edge")); break;
      case ForkChange::Kind::NodeRemoved:
        if (synced) free_nodes.push_back(change.index);
        break;
      case ForkChange::Kind::EdgeRemoved:
        if (synced) free_edges.push_back(change.index);
        break;
    }
  }
  return ok();
}

}  // namespace

Result<void> fold_overlay(const ForkedStorage& fork, MemoryGraph& state) {
  HeapGraph& h = state.graph;
  // Everything that can refuse is checked before the state changes, so a
  // refused fold leaves the state as it was.
  TESSEL_TRY(check_added_nodes(fork));
  TESSEL_TRY(check_target_allocation(fork, state));
  std::vector<std::pair<EdgeIndex, const ForkedEdge*>> added;
  added.reserve(fork.edges.added.size());
  for (const auto& [e, edge] : fork.edges.added) {
    // An added edge may reuse the slot of a base edge the fork removed. The target still holds
    // that edge here, as removals are applied further down.
    bool slot_free = h.edge(e) == nullptr || (fork.edges.removed_count != 0 && fork.edges.removed.test(e));
    if (!slot_free) return GraphError::internal(fmt::format("added edge {} sits on a live base edge", e), TESSEL_HERE);
    if (forked_node_record(fork, edge.source) == nullptr || forked_node_record(fork, edge.target) == nullptr)
      return GraphError::internal(fmt::format("added edge {} has an endpoint the fork does not hold", e), TESSEL_HERE);
    added.emplace_back(e, &edge);
  }
  // Hash map order is arbitrary, so the edges are placed in creation order to give the same result
  // each time.
  std::sort(added.begin(), added.end(),
            [](const auto& a, const auto& b) { return a.second->sequence < b.second->sequence; });

  // Removals come first because added nodes and edges may reuse their slots. A base node that was
  // removed and added again is no longer in removed_bits, but its old edges are still marked and
  // go here, before put_node writes the new record.
  if (fork.edges.removed_count != 0) fork.edges.removed.for_each([&](EdgeIndex e) { (void)h.remove_edge(e); });
  if (fork.removed_count != 0) fork.removed_bits.for_each([&](NodeIndex n) { (void)h.remove_node(n); });
  // Slots must exist up to the fork's bounds before anything is put at an appended index.
  h.grow_slots(fork.node_bound, fork.edge_bound);
  for (const auto& [n, rec] : fork.changed) h.put_node(n, rec);
  for (const auto& [e, edge] : added) {
    bool placed = h.put_edge(e, edge->source, edge->target, edge->record);
    TESSEL_CHECK(placed, "a checked edge is placed");
  }
  // The removals above ran in ascending index order, while the fork vacated slots in the order of
  // its writes. Its own lists replace the target's so that later additions get the same slots.
  h.set_free_slots(fork.vacated_nodes, fork.vacated_edges);
  state.vacated_nodes = fork.vacated_nodes;
  state.vacated_edges = fork.vacated_edges;
  state.slot_mirror = true;
  state.column_stores = fork.column_stores;
  return ok();
}

// The overlay goes onto a copy, so the shared base stays as it is, and a refused fold only
// discards the copy.
Result<MemoryGraph> fork_for_snapshot(const ForkedStorage& fork) {
  MemoryGraph copy = *fork.base;
  TESSEL_TRY(fold_overlay(fork, copy));
  return copy;
}

// The returned reference holds until the fork's next write, which drops the cached graph.
const MemoryGraph& forked_heap_view(const ForkedStorage& fork) {
  if (!fork.touched) return *fork.base;
  FoldCache::State& cache = *fork.cache.state;
  // Held through the whole build, so concurrent readers wait for one fold instead of each making
  // their own.
  MutexLock lock(cache.mu);
  if (!cache.folded) {
    Result<MemoryGraph> folded = fork_for_snapshot(fork);
    if (!folded.ok()) {
      // The fork's own bookkeeping is broken; answering the base would hand
      // out stale data that a later save could persist.
      std::fprintf(stderr, "tessel: cannot fold a copy-on-write overlay: %s\n", folded.error().to_string().c_str());
      std::abort();
    }
    cache.folded = make_cow<MemoryGraph>(std::move(folded).value());
  }
  return *cache.folded;
}

const NodeRecord* forked_node_record(const ForkedStorage& fork, NodeIndex n) {
  // The bit test spares most lookups the hash map. A node in the changed map is live, since
  // removal erases it there and adding a node clears its removed bit.
  if (fork.changed_bits.test(n) && !fork.changed.empty()) {
    auto it = fork.changed.find(n);
    if (it != fork.changed.end()) return &it->second;
  }
  if (fork.removed_count != 0 && fork.removed_bits.test(n)) return nullptr;
  return fork.base->graph.node(n);
}

std::optional<ForkedNodeEntry> forked_node_entry(const ForkedStorage& fork, NodeIndex n) {
  const NodeRecord* rec = forked_node_record(fork, n);
  if (rec == nullptr) return std::nullopt;
  // A record without a row, or one whose type has no store in the fork, leaves the store null and
  // the row 0; callers test the store before they use the row.
  ForkedNodeEntry entry{rec, nullptr, 0};
  if (auto row = rec->row()) {
    auto it = fork.column_stores.find(rec->node_type);
    if (it != fork.column_stores.end()) {
      entry.store = &it->second;
      entry.row = *row;
    }
  }
  return entry;
}

const EdgeRecord* forked_edge_record(const ForkedStorage& fork, EdgeIndex e) {
  if (!fork.edges.added.empty()) {
    auto it = fork.edges.added.find(e);
    if (it != fork.edges.added.end()) return &it->second.record;
  }
  return base_edge_live(fork, e) ? fork.base->graph.edge(e) : nullptr;
}

std::optional<std::pair<NodeIndex, NodeIndex>> forked_edge_endpoints(const ForkedStorage& fork, EdgeIndex e) {
  if (!fork.edges.added.empty()) {
    auto it = fork.edges.added.find(e);
    if (it != fork.edges.added.end()) return std::pair{it->second.source, it->second.target};
  }
  if (!base_edge_live(fork, e)) return std::nullopt;
  return fork.base->graph.endpoints(e);
}

// A reused slot counts once as removed and once as added. With 10 base edges, 2 removed and 3
// added, the result is 11.
std::uint64_t forked_edge_count(const ForkedStorage& fork) {
  return fork.edges.added.size() + std::uint64_t{fork.base->graph.edge_count()} - fork.edges.removed_count;
}

// A base node that was added again has left the removed count and is in neither added set, so it
// counts once, through the base. With 100 base nodes, 3 removed, the range [100, 105) and 2
// others, the result is 104.
std::uint64_t forked_node_count(const ForkedStorage& fork) {
  return std::uint64_t{fork.base->graph.node_count()} - fork.removed_count + (fork.added_next - fork.added_first) +
         fork.added_other.size();
}

std::optional<EdgeIndex> ForkedEdgesCursor::next() {
  if (added_left > 0) return added[--added_left];
  while (base_current != kNoIndex) {
    EdgeIndex e = base_current;
    // Steps on before the removed test, so that a skipped edge does not stop the walk.
    base_current = direction == 0 ? base->next_out(e) : base->next_in(e);
    // A removed slot reused by a new edge is passed over here and shows up only through the added
    // list.
    if (overlay->removed_count != 0 && overlay->removed.test(e)) continue;
    return e;
  }
  return std::nullopt;
}

ForkedEdgesCursor forked_edges_cursor(const ForkedStorage& fork, NodeIndex v, std::uint8_t direction) {
  const HeapGraph& g = fork.base->graph;
  // For a node added again in a removed base slot, the base list still names the old node's edges.
  // They were all marked removed with that node, so the cursor skips them.
  ForkedEdgesCursor cursor{&g, direction == 0 ? g.first_out(v) : g.first_in(v), &fork.edges, nullptr, 0, direction};
  const auto& lists = fork.edges.by_node[direction];
  if (!lists.empty()) {
    auto it = lists.find(v);
    if (it != lists.end()) {
      cursor.added = it->second.data();
      cursor.added_left = it->second.size();
    }
  }
  return cursor;
}

namespace {

// A slot for a new node or edge: the most recently vacated one, else the
// next one past the bound.
Result<std::uint32_t> take_slot(std::vector<std::uint32_t>& vacated, std::uint32_t& bound, std::string_view kind) {
  if (!vacated.empty()) {
    std::uint32_t slot = vacated.back();
    vacated.pop_back();
    return slot;
  }
  // kNoIndex stands for no index, so it can never be handed out as a slot.
  if (bound >= kNoIndex) return GraphError::argument(fmt::format("the graph holds at most 4294967295 {} slots", kind));
  return bound++;
}

}  // namespace

Result<NodeIndex> forked_add_node(ForkedStorage& fork, NodeRecord record) {
  if (!fork.base->slot_mirror)
    return GraphError::internal("a fork admits only a base whose slot mirror is synced", TESSEL_HERE);
  // The slot is taken before touch, so a full graph returns its error with the fork and its folded
  // view unchanged.
  NodeIndex n = TESSEL_TRY(take_slot(fork.vacated_nodes, fork.node_bound, "node"));
  touch(fork);
  fork.change_log.push_back(ForkChange{ForkChange::Kind::NodeAdded, n});
  // Read now, because the record is moved into the overlay on the next line and the journal entry
  // still needs its type.
  InternedKey type = record.node_type;
  fork.changed.insert_or_assign(n, std::move(record));
  fork.changed_bits.set(n);
  // Slot of a removed base node: clearing the mark is enough, and noting it as added would count
  // it twice.
  if (fork.removed_count != 0 && fork.removed_bits.test(n)) {
    fork.removed_bits.reset(n);
    --fork.removed_count;
  } else {
    note_added(fork, n);
  }
  if (UndoJournal* journal = fork.journal.get()) {
    journal->push(undo::NodeAdded{type, n});
    journal->created_nodes.insert(n);
    // Marks the new node as imaged, so later writes to it log no before-image.
    journal->imaged_nodes.insert(n);
  }
  return n;
}

Result<EdgeIndex> forked_add_edge(ForkedStorage& fork, NodeIndex source, NodeIndex target, EdgeRecord record) {
  // Checked before a slot is taken, so a refused edge uses up no index.
  if (forked_node_record(fork, source) == nullptr || forked_node_record(fork, target) == nullptr)
    return GraphError::internal("edge endpoint is not a live node", TESSEL_HERE);
  EdgeIndex e = TESSEL_TRY(take_slot(fork.vacated_edges, fork.edge_bound, "edge"));
  touch(fork);
  fork.change_log.push_back(ForkChange{ForkChange::Kind::EdgeAdded, e});
  // The sequence, not the index, tells the age of an edge, as a reused slot can give a newer edge
  // a lower index.
  fork.edges.added.insert_or_assign(e, ForkedEdge{source, target, std::move(record), fork.edges.next_sequence++});
  fork.edges.by_node[0][source].push_back(e);
  fork.edges.by_node[1][target].push_back(e);
  if (UndoJournal* journal = fork.journal.get()) {
    journal->push(undo::EdgeAdded{e});
    journal->created_edges.insert(e);
  }
  return e;
}

std::optional<EdgeRecord> forked_remove_edge(ForkedStorage& fork, EdgeIndex e) {
  // An edge the fork does not hold returns here, before touch, so the folded view survives a
  // removal that changes nothing.
  if (forked_edge_record(fork, e) == nullptr) return std::nullopt;
  touch(fork);
  std::optional<RemovedEdge> removed = drop_edge(fork, e);
  if (!removed) return std::nullopt;
  if (UndoJournal* journal = fork.journal.get())
    journal->push(undo::EdgeDeleted{e, removed->source, removed->target, removed->record});
  return std::move(removed->record);
}

// Removes the incident edges first, each with its own log and journal entry, then the node. Replay
// and rollback both depend on that order. An absent node gives an empty optional, not an error.
Result<std::optional<NodeRecord>> forked_remove_node(ForkedStorage& fork, NodeIndex n) {
  const NodeRecord* rec = forked_node_record(fork, n);
  if (rec == nullptr) return std::optional<NodeRecord>{};
  touch(fork);
  UndoJournal* journal = fork.journal.get();
  std::vector<EdgeIndex> incident = forked_incident_edges(fork, n);
  for (EdgeIndex e : incident) {
    std::optional<RemovedEdge> removed = drop_edge(fork, e);
    TESSEL_CHECK(removed.has_value(), "an incident edge of a live node is live");
    if (journal != nullptr)
      journal->push(undo::EdgeDeleted{e, removed->source, removed->target, std::move(removed->record)});
  }
  NodeRecord removed;
  // The record is moved out of the overlay if it is there and otherwise copied, since the base is
  // shared. rec is still good at this point because drop_edge touches only edge containers.
  auto it = fork.changed_bits.test(n) ? fork.changed.find(n) : fork.changed.end();
  if (it != fork.changed.end()) {
    removed = std::move(it->second);
    fork.changed.erase(it);
  } else {
    removed = *rec;
  }
  fork.changed_bits.reset(n);
  // A base node needs a removed mark to hide it. An added one vanishes with its overlay entry and
  // only has to leave the range or the set.
  if (base_node_live(fork, n)) {
    fork.removed_bits.set(n);
    ++fork.removed_count;
  } else {
    forget_added(fork, n);
  }
  fork.vacated_nodes.push_back(n);
  fork.change_log.push_back(ForkChange{ForkChange::Kind::NodeRemoved, n});
  if (journal != nullptr) journal->push(undo::NodeDeleted{removed.node_type, n, removed});
  // Journalled after the node, so rollback clears the row's mark before it
  // puts the node back.
  if (auto row = removed.row()) {
    // Without a store for the type there is no row to mark, and the stores must not be flagged as
    // changed.
    if (fork.column_stores.contains(removed.node_type)) {
      fork.stores_changed = true;
      tombstone_store_row(fork.column_stores, journal, removed.node_type, *row);
    }
  }
  return std::optional<NodeRecord>(std::move(removed));
}

// Tries the column store first when the node has a row in one, and falls back to the record's own
// title. An absent node is no error and changes nothing.
Result<void> forked_set_node_title(ForkedStorage& fork, NodeIndex n, Value title) {
  const NodeRecord* rec = forked_node_record(fork, n);
  if (rec == nullptr) return ok();
  touch(fork);
  UndoJournal* journal = fork.journal.get();
  auto row = rec->row();
  auto it = row ? fork.column_stores.find(rec->node_type) : fork.column_stores.end();
  // The old cell is journalled before make_mut and the write, while it can still be read.
  if (it != fork.column_stores.end()) {
    if (journal != nullptr)
      journal->push(undo::TitleCellChanged{rec->node_type, *row, store_title_at(*it->second, *row)});
    fork.stores_changed = true;
    // True means the store took the title and the record stays as it is. Otherwise the write goes
    // on to the record, which is why title is passed here without being moved.
    if (TESSEL_TRY(column_store_set_title(it->second.make_mut(), *row, title))) return ok();
  }
  log_before_image(fork, n);
  if (NodeRecord* w = node_for_write(fork, n)) w->title = std::move(title);
  return ok();
}

// Takes the same path as forked_set_node_title: the column cell if the store accepts the value,
// else the record, with the old state journalled before either write.
Result<void> forked_set_node_property(ForkedStorage& fork, NodeIndex n, InternedKey key, Value value,
                                      std::optional<std::string_view> column_word) {
  const NodeRecord* rec = forked_node_record(fork, n);
  if (rec == nullptr) return ok();
  touch(fork);
  UndoJournal* journal = fork.journal.get();
  auto row = rec->row();
  auto it = row ? fork.column_stores.find(rec->node_type) : fork.column_stores.end();
  if (it != fork.column_stores.end()) {
    if (journal != nullptr) {
      StoreValue prev = column_store_get(*it->second, *row, key);
      // The old value is copied out before the cell is overwritten. It stays empty when the cell
      // had none, so undo can tell an absent value from a stored one.
      std::optional<Value> previous;
      if (const Value* p = prev.get()) previous = *p;
      journal->push(undo::ColumnCellChanged{rec->node_type, *row, key, std::move(previous)});
    }
    fork.stores_changed = true;
    if (TESSEL_TRY(column_store_set(it->second.make_mut(), *row, key, value, column_word))) return ok();
  }
  log_before_image(fork, n);
  if (NodeRecord* w = node_for_write(fork, n)) set_record_property_value(*w, key, std::move(value));
  return ok();
}

// The view is dropped when the map is handed out, not when it is written. Finish writing before
// the next forked_heap_view, since a later write through the same reference would not drop the
// view built there.
absl::flat_hash_map<InternedKey, SharedColumnStore, InternedKeyHash>& forked_column_stores_mut(ForkedStorage& fork) {
  touch(fork);
  fork.stores_changed = true;
  return fork.column_stores;
}

bool fork_exceeds_write_limit(const ForkedStorage& fork) {
  std::uint64_t b = fork.base_size();
  // The same as the larger of 4096 and b / 64: 262207 / 64 still rounds down to 4096, and 262208 /
  // 64 is 4097. A base of 640000 gives a limit of 10000, and an overlay of exactly that size does
  // not exceed it.
  std::uint64_t limit = b > 262207 ? b / 64 : 4096;
  return fork.overlay_size() > limit;
}

bool fork_exceeds_clone_limit(const ForkedStorage& fork) {
  std::uint64_t b = fork.base_size();
  // The larger of 4096 and b / 16, switching where 65552 / 16 reaches 4097. For a large base it is
  // four times the write limit: 640000 gives 40000.
  std::uint64_t limit = b > 65551 ? b / 16 : 4096;
  return fork.overlay_size() > limit;
}

}  // namespace tessel::storage
