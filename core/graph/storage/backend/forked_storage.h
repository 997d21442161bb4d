// ForkedStorage: a copy-on-write working copy over a shared heap graph.
//
// A fork shares its base heap graph (by reference count) with the graph it
// was cloned from and keeps every change of its own in overlays:
// - changed nodes: a bitset of indices plus a map index -> record; an added
//   node lives here too;
// - removed nodes: a bitset of base nodes removed in the fork, with a count;
// - edges: the added edges keyed by index (with endpoints and a creation
//   sequence), per direction a map node -> indices of its added edges in
//   creation order, and a bitset of base edges removed in the fork;
// - its own column stores map (the base's stores, shared until written).
// The base is never written through a fork: every other holder of the base
// keeps its data.
//
// Index prediction: a fork is made only over a base whose slot mirror is
// synced, and it keeps its own copy of the vacated lists and slot bounds, so
// the indices it hands out are those the heap graph would hand out for the
// same writes. Folding the overlays into a heap graph (fold_overlay) then
// gives a graph equal to base plus overlay, index for index, with the same
// free lists.
//
// Lookup order for a node: the changed-node overlay, then the removed set,
// then the base. For an edge: the added edges, then the removed set, then
// the base.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/container/btree_set.h>
#include <absl/container/flat_hash_map.h>

#include "datatypes/result.h"
#include "graph/storage/memory/heap_graph.h"
#include "graph/storage/undo_journal.h"
#include "platform/mutex.h"

namespace tessel::storage {

// A growable set of 32-bit indices as one bit per index.
class IndexBits {
 public:
  IndexBits() = default;
  // Word w holds indices 64w to 64w + 63, lowest bit first.
  explicit IndexBits(std::vector<std::uint64_t> words) : words_(std::move(words)) {}
  bool test(std::uint32_t i) const { return (i >> 6) < words_.size() && ((words_[i >> 6] >> (i & 63)) & 1u) != 0; }
  void set(std::uint32_t i) {
    if ((i >> 6) >= words_.size()) words_.resize((i >> 6) + 1, 0);
    words_[i >> 6] |= std::uint64_t{1} << (i & 63);
  }
  void reset(std::uint32_t i) {
    if ((i >> 6) < words_.size()) words_[i >> 6] &= ~(std::uint64_t{1} << (i & 63));
  }
  // Every set index, ascending.
  template <class F>
  void for_each(F&& f) const {
    for (std::size_t w = 0; w < words_.size(); ++w)
      for (std::uint64_t bits = words_[w]; bits != 0; bits &= bits - 1)
        f(static_cast<std::uint32_t>(w * 64 + static_cast<std::uint32_t>(__builtin_ctzll(bits))));
  }

 private:
  std::vector<std::uint64_t> words_;
};

struct ForkedEdge {
  NodeIndex source = kNoIndex;
  NodeIndex target = kNoIndex;
  EdgeRecord record;
  std::uint64_t sequence = 0;  // creation order within the fork
};

struct EdgeOverlay {
  absl::flat_hash_map<EdgeIndex, ForkedEdge> added;
  // Per direction (0 outgoing, 1 incoming): node -> its added edges, oldest first.
  std::array<absl::flat_hash_map<NodeIndex, std::vector<EdgeIndex>>, 2> by_node;
  IndexBits removed;  // base edges removed in the fork
  std::uint32_t removed_count = 0;
  std::uint64_t next_sequence = 0;

  bool empty() const { return added.empty() && removed_count == 0; }
};

// The whole-graph view of a fork for readers that need a heap graph: built
// on first use after a change, dropped by the fork's next write. A copy
// starts empty.
struct FoldCache {
  struct State {
    Mutex mu;
    CowRef<MemoryGraph> folded ABSL_GUARDED_BY(mu);
  };
  std::unique_ptr<State> state = std::make_unique<State>();

  FoldCache() = default;
  FoldCache(const FoldCache&) {}
  FoldCache& operator=(const FoldCache&) {
    clear();
    return *this;
  }
  FoldCache(FoldCache&&) noexcept = default;
  FoldCache& operator=(FoldCache&&) noexcept = default;

  void clear() {
    if (!state) return;
    MutexLock lock(state->mu);
    state->folded.reset();
  }
  // Takes the cached graph out (empty when none was built).
  CowRef<MemoryGraph> take() {
    if (!state) return {};
    MutexLock lock(state->mu);
    return std::move(state->folded);
  }
  // Whether the view has been built since the last change.
  bool built() const {
    if (!state) return false;
    MutexLock lock(state->mu);
    return static_cast<bool>(state->folded);
  }
};

// One structural write of a fork, in the order the fork made it.
struct ForkChange {
  enum class Kind : std::uint8_t { NodeAdded, NodeRemoved, EdgeAdded, EdgeRemoved };
  Kind kind = Kind::NodeAdded;
  std::uint32_t index = 0;
};

struct ForkedStorage {
  CowRef<MemoryGraph> base;
  // Names this base while the fork (and its copies) hold it: the base does
  // not change under a fork, so what is derived from it may be kept by it.
  std::uint64_t serial = 0;

  IndexBits changed_bits;
  absl::flat_hash_map<NodeIndex, NodeRecord> changed;
  IndexBits removed_bits;  // base nodes removed in the fork
  std::uint32_t removed_count = 0;
  // Added nodes that were not base nodes: a contiguous range [added_first,
  // added_next) plus the ordered set of the others. A re-added base node is
  // only cleared from the removed set.
  NodeIndex added_first = 0;
  NodeIndex added_next = 0;
  absl::btree_set<NodeIndex> added_other;

  // The free-slot mirror and slot bounds the folded graph will have.
  std::vector<NodeIndex> vacated_nodes;
  std::vector<EdgeIndex> vacated_edges;
  NodeIndex node_bound = 0;
  EdgeIndex edge_bound = 0;
  // Every slot the fork handed out or vacated, in order: a fold replays it
  // against the target's own free lists before it writes anything.
  std::vector<ForkChange> change_log;

  EdgeOverlay edges;
  absl::flat_hash_map<InternedKey, SharedColumnStore, InternedKeyHash> column_stores;
  bool stores_changed = false;

  JournalSlot journal;
  FoldCache cache;

  // Set by the first write through the fork.
  bool touched = false;

  // Changed nodes plus structural writes (every edge added or removed is
  // one): what the collapse thresholds weigh, so that a fork which keeps
  // taking and giving back the same slots does not grow its log unbounded.
  std::uint64_t overlay_size() const { return changed.size() + change_log.size(); }
  // Live nodes plus live edges of the base.
  std::uint64_t base_size() const {
    return std::uint64_t{base->graph.node_count()} + std::uint64_t{base->graph.edge_count()};
  }
};

// A fork over a shared heap graph; none when the graph's slot mirror is off
// (its free slots could not be predicted).
std::optional<ForkedStorage> make_fork(CowRef<MemoryGraph> base);
// An independent copy of the fork (base shared, overlays copied, no journal).
ForkedStorage clone_fork(const ForkedStorage& fork);
// A heap graph holding the base with the fork's overlay applied.
Result<MemoryGraph> fork_for_snapshot(const ForkedStorage& fork);
// Applies the fork's node, edge and column overlays to a heap graph that
// holds the fork's base (a copy of it, or the base itself). Refused, with
// nothing written, when an added node has no record or when the target would
// hand out other slots than the fork did.
Result<void> fold_overlay(const ForkedStorage& fork, MemoryGraph& state);
// The fork as one heap graph, for whole-graph readers. Built once per change.
const MemoryGraph& forked_heap_view(const ForkedStorage& fork);

// Reads.
const NodeRecord* forked_node_record(const ForkedStorage& fork, NodeIndex n);
struct ForkedNodeEntry {
  const NodeRecord* record = nullptr;
  const SharedColumnStore* store = nullptr;
  std::uint32_t row = 0;
};
// The record (overlay, removed set, base), the fork's store for its type and
// the row; none for a node the fork does not hold.
std::optional<ForkedNodeEntry> forked_node_entry(const ForkedStorage& fork, NodeIndex n);
const EdgeRecord* forked_edge_record(const ForkedStorage& fork, EdgeIndex e);
std::optional<std::pair<NodeIndex, NodeIndex>> forked_edge_endpoints(const ForkedStorage& fork, EdgeIndex e);
std::uint64_t forked_edge_count(const ForkedStorage& fork);
std::uint64_t forked_node_count(const ForkedStorage& fork);

// A node's edges in one direction through the fork: its added edges newest
// first, then the base list with the edges removed in the fork passed over.
// Borrows the fork; the fork must not change while the cursor lives.
struct ForkedEdgesCursor {
  const HeapGraph* base = nullptr;
  EdgeIndex base_current = kNoIndex;
  const EdgeOverlay* overlay = nullptr;
  const EdgeIndex* added = nullptr;  // the node's added list
  std::size_t added_left = 0;        // entries not yet visited, from the end
  std::uint8_t direction = 0;        // 0 outgoing, 1 incoming
  // The next edge index, or none at the end.
  std::optional<EdgeIndex> next();
};
ForkedEdgesCursor forked_edges_cursor(const ForkedStorage& fork, NodeIndex v, std::uint8_t direction);

// Writes. Each keeps the mirror of free slots, the overlays and the fork's
// journal (when installed) as the heap graph's own writes do.
Result<NodeIndex> forked_add_node(ForkedStorage& fork, NodeRecord record);
Result<EdgeIndex> forked_add_edge(ForkedStorage& fork, NodeIndex source, NodeIndex target, EdgeRecord record);
Result<std::optional<NodeRecord>> forked_remove_node(ForkedStorage& fork, NodeIndex n);
std::optional<EdgeRecord> forked_remove_edge(ForkedStorage& fork, EdgeIndex e);
Result<void> forked_set_node_title(ForkedStorage& fork, NodeIndex n, Value title);
Result<void> forked_set_node_property(ForkedStorage& fork, NodeIndex n, InternedKey key, Value value,
                                      std::optional<std::string_view> column_word = std::nullopt);
// The fork's column stores map, for writing.
absl::flat_hash_map<InternedKey, SharedColumnStore, InternedKeyHash>& forked_column_stores_mut(ForkedStorage& fork);

// Collapse thresholds: after a structural write, and when the fork is cloned.
bool fork_exceeds_write_limit(const ForkedStorage& fork);
bool fork_exceeds_clone_limit(const ForkedStorage& fork);

}  // namespace tessel::storage
