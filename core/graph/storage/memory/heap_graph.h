// HeapGraph: the in-memory directed graph of the Memory and Mapped backends,
// a stable slot container.
//
// Node and edge slots keep their 32-bit indices when other slots are removed;
// a removed slot stays vacant until a later insertion of the same kind reuses
// it, most recently vacated first. Each node slot holds the heads of its
// outgoing and incoming edge lists; a new edge is linked at the head of both.
// Removing a node removes its incident edges.
//
// Invariant: every live edge's endpoints are live nodes, and every live edge
// is on exactly one outgoing and one incoming list.
//
// An edge slot is 32 bytes: the record (its property block pointer and its
// connection type), both endpoints and both list links. The property blocks
// of a loaded graph sit in one arena the graph holds (EdgePropertyBlocks). A vacant edge slot
// is one whose source is kNoIndex; a live edge's endpoints are always below
// the node bound, which is itself below kNoIndex.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/functional/function_ref.h>

#include "datatypes/result.h"
#include "datatypes/slot_index.h"
#include "datatypes/value.h"
#include "graph/storage/column_store/column_store.h"
#include "graph/storage/cow_ref.h"
#include "graph/storage/interner/interned_key.h"
#include "graph/storage/memory/boxed_value.h"
#include "graph/storage/memory/chunked_slot_table.h"
#include "graph/storage/memory/degree_table.h"
#include "graph/storage/memory/edge_properties.h"
#include "graph/storage/memory/slot_table.h"

namespace tessel::storage {

using tessel::EdgeIndex;
using tessel::NodeIndex;
inline constexpr std::uint32_t kNoIndex = 0xFFFFFFFFu;

// Properties held in the node type's column store at this row.
struct ColumnarRow {
  std::uint32_t row = 0;
};

// The id and the title are boxed: a node whose id and title live in its
// type's column store (a load, a bulk add, rows made by a statement) keeps
// Null in both, and a box holding Null costs 8 bytes and no allocation.
struct NodeRecord {
  BoxedValue id;     // Null when the id lives in the type's column store
  BoxedValue title;  // Null when the title lives in the type's column store
  InternedKey node_type;
  std::variant<std::vector<KeyValue>, ColumnarRow> properties;

  bool is_columnar() const { return std::holds_alternative<ColumnarRow>(properties); }
  const std::vector<KeyValue>* inline_properties() const { return std::get_if<std::vector<KeyValue>>(&properties); }
  std::optional<std::uint32_t> row() const {
    if (const auto* c = std::get_if<ColumnarRow>(&properties)) return c->row;
    return std::nullopt;
  }
};

struct EdgeRecord {
  EdgeProperties properties;
  InternedKey connection_type;
};

class HeapGraph {
 public:
  HeapGraph() = default;
  HeapGraph(const HeapGraph&) = default;
  HeapGraph(HeapGraph&&) noexcept = default;
  HeapGraph& operator=(const HeapGraph& other) {
    if (this != &other) *this = HeapGraph(other);
    return *this;
  }
  // Member by member: the old edge slots go before the arena their
  // properties may borrow from.
  HeapGraph& operator=(HeapGraph&&) noexcept = default;
  // The edge slots go first, then the arena. A large graph's slots are
  // destroyed range by range on the query pool.
  ~HeapGraph();

  std::uint32_t node_bound() const { return static_cast<std::uint32_t>(nodes_.size()); }
  std::uint32_t edge_bound() const { return static_cast<std::uint32_t>(edges_.size()); }
  std::uint32_t node_count() const { return live_nodes_; }
  std::uint32_t edge_count() const { return live_edges_; }
  // The free slots, the one reused next last. A slot made vacant by a
  // bulk placement (grow_slots, put_node) may be missing from them.
  std::span<const NodeIndex> free_node_slots() const { return free_nodes_; }
  std::span<const EdgeIndex> free_edge_slots() const { return free_edges_; }
  // A number naming what the slots hold now: two graphs (this one at two
  // times, or it and a copy of it) with the same number hold the same
  // nodes, relationships and lists, so what was made from the slots under
  // one number (a save's topology) stands for the other. Drawn, never 0,
  // when first asked after a change; every member that changes the slots
  // or hands one out for change withdraws it, and the fills between
  // begin_load or begin_linked_load and their finish leave that to those.
  std::uint64_t content_stamp() const;
  // Bytes one node or edge slot takes in the slot tables, before any heap
  // data its record points to.
  static std::size_t node_slot_bytes();
  static std::size_t edge_slot_bytes();

  Result<NodeIndex> add_node(NodeRecord record);
  // Appends `count` nodes of `type` whose id, title and properties are rows
  // first_row, first_row + 1, ... of the type's column store, made in place
  // in consecutive new slots, as that many add_node calls would make them
  // on a graph with no free node slot; answers the first. Fails, with
  // nothing added, when the slots would pass the slot limit.
  // REQUIRES: no free node slot.
  Result<NodeIndex> append_row_nodes(InternedKey type, std::uint32_t first_row, std::uint32_t count);
  // Bulk fill of a graph whose edges are all appended in slot order (a load):
  // append_edge_unlinked takes the next edge slot without touching the
  // endpoints' slots, and link_all_edges then links every adjacency list as
  // add_edge would have, in one pass over the edges. REQUIRES: no free edge
  // slot, both endpoints live (the caller has checked them), and no edge
  // added since the last link other than through append_edge_unlinked.
  Result<EdgeIndex> append_edge_unlinked(NodeIndex source, NodeIndex target, EdgeRecord record);
  void link_all_edges();
  // The same linking with the edges cut into `chunks` consecutive runs that
  // are linked side by side through `split` and then joined; the lists come
  // out exactly as link_all_edges makes them.
  void link_all_edges(RangeSplitter split, std::size_t chunks);
  // Room for this many node and edge slots in all, so a bulk fill does not
  // move the slots it has already written.
  void reserve(std::size_t nodes, std::size_t edges) {
    nodes_.reserve(nodes);
    edges_.reserve(edges);
  }

  // Bulk fill of an empty graph from a file (or of the first edges of one
  // whose nodes have no vacant slot), slot by slot and from several threads
  // at once: begin_load grows the slots to `nodes` and `edges`, new ones vacant
  // (through `split`, so that their pages are first touched by several
  // threads); set_loaded_node and set_loaded_edge then fill slots, each slot
  // from one thread only; finish_load counts the live slots, makes the given
  // vacant slots the free slots (the last one reused first), and links
  // every list as link_all_edges does. REQUIRES: no edge slot and no vacant node
  // slot before; each filled slot below the bounds, filled once, endpoints live.
  void begin_load(std::uint32_t nodes, std::uint32_t edges, RangeSplitter split);
  void set_loaded_node(NodeIndex n, NodeRecord record) { nodes_[n].record = std::move(record); }
  // The same for a node whose id, title and properties are row `row` of its
  // type's column store, made in place.
  void set_loaded_row_node(NodeIndex n, InternedKey type, std::uint32_t row) {
    NodeRecord& record = nodes_[n].record.emplace();
    record.node_type = type;
    record.properties.emplace<ColumnarRow>(ColumnarRow{row});
  }
  void set_loaded_edge(EdgeIndex e, NodeIndex source, NodeIndex target, EdgeRecord record) {
    EdgeSlot& slot = edges_[e];
    slot.record = std::move(record);
    slot.source = source;
    slot.target = target;
  }
  void finish_load(std::vector<NodeIndex> vacant_nodes, std::vector<EdgeIndex> vacant_edges, RangeSplitter split,
                   std::size_t chunks);
  // Bulk fill of an empty graph whose lists are linked as its edges are
  // made (LoadLinks): begin_linked_load grows the node slots to `nodes`
  // (vacant, through `split`) and makes room for `edges` edge slots without
  // making them; every one of them is then made once, from one thread, by
  // place_linked_edge (with its next links) or place_vacant_edge, and the
  // nodes are given their heads (set_loaded_heads); placed_edges(edges) declares the
  // edge slots made, and finish_linked_load counts the live slots and makes
  // the given vacant ones free (the last one reused first). A fill that
  // stops early still makes every edge slot (vacant) and declares them, so
  // the graph releases what was placed.
  void begin_linked_load(std::uint32_t nodes, std::uint32_t edges, RangeSplitter split);
  void place_linked_edge(EdgeIndex e, NodeIndex source, NodeIndex target, EdgeIndex next_out, EdgeIndex next_in,
                         EdgeRecord record) {
    std::construct_at(edges_.raw_slot(e), EdgeSlot{std::move(record), source, target, next_out, next_in});
  }
  void place_vacant_edge(EdgeIndex e) { std::construct_at(edges_.raw_slot(e)); }
  void set_loaded_heads(NodeIndex n, EdgeIndex out, EdgeIndex in) {
    nodes_[n].out_head = out;
    nodes_[n].in_head = in;
  }
  void placed_edges(std::uint32_t edges) { edges_.adopt_constructed(edges); }
  void finish_linked_load(std::vector<NodeIndex> vacant_nodes, std::vector<EdgeIndex> vacant_edges);
  // The same fill on one thread with the node slots made last, in slot
  // order, each once with its record and its heads (noted apart while the
  // edge slots were made): begin_placed_load makes room for `nodes` node
  // slots and `edges` edge slots without making any; the edge slots are
  // made as above; place_row_node and place_node then make node slot n,
  // and first every slot below n not made yet (vacant: no edge ends
  // there); placed_nodes(nodes) makes the rest vacant and declares the node
  // slots made. A fill that stops early still calls placed_nodes and
  // placed_edges, so the graph releases what was placed. REQUIRES: the
  // nodes placed ascend.
  void begin_placed_load(std::uint32_t nodes, std::uint32_t edges);
  void place_row_node(NodeIndex n, InternedKey type, std::uint32_t row, EdgeIndex out_head, EdgeIndex in_head) {
    place_vacant_nodes_below(n);
    std::construct_at(nodes_.raw_slot(n), NodeSlot{NodeRecord{{}, {}, type, ColumnarRow{row}}, out_head, in_head});
    nodes_made_ = n + 1;
  }
  void place_node(NodeIndex n, NodeRecord record, EdgeIndex out_head, EdgeIndex in_head) {
    place_vacant_nodes_below(n);
    std::construct_at(nodes_.raw_slot(n), NodeSlot{std::move(record), out_head, in_head});
    nodes_made_ = n + 1;
  }
  void placed_nodes(std::uint32_t nodes) {
    place_vacant_nodes_below(nodes);
    nodes_.adopt_constructed(nodes);
  }
  // After a load, its declaration that a slot table holds nothing to
  // release: every edge record holds no property block or one of the
  // graph's arena (shared or borrowed), and every node record keeps its id,
  // title and properties in its type's column store. Dropping the graph
  // then gives the table's storage back without visiting each slot (an
  // arena told of values that own heap memory still has its edges visited).
  // A record put in a slot or handed out for change afterwards withdraws
  // the declaration; a copy of the graph does not carry it.
  void declare_edge_slots_borrowed() { plain_.edges.store(true, std::memory_order_relaxed); }
  void declare_node_slots_columnar() { plain_.nodes.store(true, std::memory_order_relaxed); }
  bool drops_edge_slots_unvisited() const {
    return plain_.edges.load(std::memory_order_relaxed) && !property_blocks_.holds_heap_values();
  }
  bool drops_node_slots_unvisited() const { return plain_.nodes.load(std::memory_order_relaxed); }
  // The arena that loaded edge records may borrow their property blocks
  // from (EdgePropertyBlocks::make): the graph keeps it as long as it keeps
  // the records. A record that leaves the graph (remove_edge) owns its
  // properties.
  void adopt_property_blocks(EdgePropertyBlocks&& blocks) {
    stamp_.withdraw();
    property_blocks_.adopt(std::move(blocks));
  }
  // Takes over the arena of `from`, whose records have all been moved here
  // (a rebuild that moves every record into a fresh graph).
  void take_property_blocks_of(HeapGraph& from) {
    stamp_.withdraw();
    from.stamp_.withdraw();
    property_blocks_.adopt(std::move(from.property_blocks_));
  }
  const EdgePropertyBlocks& property_blocks() const { return property_blocks_; }
  // The removed record, or none for a vacant slot. Incident edges go too.
  std::optional<NodeRecord> remove_node(NodeIndex n);
  // Fails for a vacant endpoint.
  Result<EdgeIndex> add_edge(NodeIndex source, NodeIndex target, EdgeRecord record);
  std::optional<EdgeRecord> remove_edge(EdgeIndex e);
  // Removes every edge of the given nodes, as calling remove_node on each
  // in turn would (each node's outgoing edges, then its incoming ones,
  // skipping edges already gone), but unlinks them from the other ends'
  // lists with one walk per list rather than one per edge. The nodes stay,
  // with empty lists. `leaving` is told how many edges go before the first
  // goes; `removed` gets each edge's slot, endpoints and record in that
  // order, which is also the order the slots become free; the same slots
  // are returned. A record's properties may still be borrowed from the
  // graph's arena: a receiver that keeps the record longer than the graph
  // keeps its arena takes them along (make_owned, or a block of an arena of
  // its own). Vacant and repeated nodes are skipped.
  std::vector<EdgeIndex> detach_nodes(std::span<const NodeIndex> nodes, absl::FunctionRef<void(std::size_t)> leaving,
                                      absl::FunctionRef<void(EdgeIndex, NodeIndex, NodeIndex, EdgeRecord)> removed);

  const NodeRecord* node(NodeIndex n) const {
    return n < nodes_.size() && nodes_[n].record ? &*nodes_[n].record : nullptr;
  }
  NodeRecord* node_mut(NodeIndex n) {
    PlainSlots::withdraw(plain_.nodes);
    stamp_.withdraw();
    return n < nodes_.size() && nodes_[n].record ? &*nodes_[n].record : nullptr;
  }
  const EdgeRecord* edge(EdgeIndex e) const { return edge_live(e) ? &edges_[e].record : nullptr; }
  // An edge slot as the table holds it; a vacant slot's source is kNoIndex.
  struct EdgeSlot {
    EdgeRecord record;
    NodeIndex source = kNoIndex;  // kNoIndex: the slot is vacant
    NodeIndex target = kNoIndex;
    EdgeIndex next_out = kNoIndex;
    EdgeIndex next_in = kNoIndex;
  };
  // Edge slots [first, first + count) in place, for a pass over many in
  // order (a save). REQUIRES: first + count <= edge_bound().
  std::span<const EdgeSlot> edge_slots(EdgeIndex first, std::size_t count) const {
    if (count == 0) return {};
    return {&edges_[first], count};
  }
  EdgeRecord* edge_mut(EdgeIndex e) {
    PlainSlots::withdraw(plain_.edges);
    stamp_.withdraw();
    return edge_live(e) ? &edges_[e].record : nullptr;
  }
  std::optional<std::pair<NodeIndex, NodeIndex>> endpoints(EdgeIndex e) const {
    if (edge(e) == nullptr) return std::nullopt;
    return std::pair{edges_[e].source, edges_[e].target};
  }
  // Heads and links of the adjacency lists (kNoIndex ends a list).
  EdgeIndex first_out(NodeIndex n) const { return node(n) ? nodes_[n].out_head : kNoIndex; }
  EdgeIndex first_in(NodeIndex n) const { return node(n) ? nodes_[n].in_head : kNoIndex; }
  EdgeIndex next_out(EdgeIndex e) const { return edge(e) ? edges_[e].next_out : kNoIndex; }
  EdgeIndex next_in(EdgeIndex e) const { return edge(e) ? edges_[e].next_in : kNoIndex; }
  // Calls f(e, source, target, record) for each edge on n's outgoing (else
  // incoming) list, in list order, reading each slot once; the walk the
  // accessors above give, without their checks per step. A vacant or
  // out-of-range link ends the list, as it does for next_out and next_in.
  template <class F>
  void for_each_listed_edge(NodeIndex n, bool outgoing, F&& f) const {
    if (n >= nodes_.size() || !nodes_[n].record) return;
    const std::size_t bound = edges_.size();
    for (EdgeIndex e = outgoing ? nodes_[n].out_head : nodes_[n].in_head; e < bound;) {
      const EdgeSlot& slot = edges_[e];
      if (slot.source == kNoIndex) return;
      const EdgeIndex next = outgoing ? slot.next_out : slot.next_in;
      f(e, slot.source, slot.target, slot.record);
      e = next;
    }
  }
  // Each node's relationships counted (see DegreeTable): ensure_degrees
  // counts them once when they are not kept yet (one pass over the
  // relationship slots); the reads below REQUIRE degrees_ready().
  bool degrees_ready() const { return degrees_.ready(); }
  void ensure_degrees() const;
  std::uint32_t out_degree(NodeIndex n) const { return degrees_.out(n); }
  std::uint32_t in_degree(NodeIndex n) const { return degrees_.in(n); }
  // The type every live relationship has, when they share one.
  std::optional<InternedKey> sole_edge_type() const { return degrees_.sole_type(); }
  // n's relationships in one direction (of `type` when given) from the
  // kept degrees; none when they are not kept, or when a type is asked and
  // two types are live.
  std::optional<std::uint32_t> kept_degree(NodeIndex n, bool outgoing, std::optional<InternedKey> type) const {
    if (!degrees_.ready()) return std::nullopt;
    if (live_edges_ == 0) return 0;
    if (type) {
      const std::optional<InternedKey> sole = degrees_.sole_type();
      if (!sole) return std::nullopt;
      if (*sole != *type) return 0;
    }
    return outgoing ? degrees_.out(n) : degrees_.in(n);
  }

  // Asks for n's slot (its record and list heads) ahead of a read.
  void prefetch_node(NodeIndex n) const {
    if (n >= nodes_.size()) return;
    __builtin_prefetch(&nodes_[n]);
    __builtin_prefetch(&nodes_[n].out_head);
  }

  // Compaction in place: each live node slot n moves to node_remap[n] and
  // each live edge slot e to edge_remap[e], its endpoints mapped through
  // node_remap; the tables then end at the live slots, no slot is free, and
  // every list is linked as link_all_edges links it. The slots below the
  // first hole of a table stay; the others move in `chunks` runs side by
  // side; a list keeps its links, mapped through edge_remap, unless a slot
  // reused since its linking left it out of order. No record is copied and
  // no table is allocated afresh. REQUIRES: each remap gives every live slot
  // its rank among the live ones (kNoIndex for a vacant one), every live
  // edge's endpoints are live, and the live counts agree with the remaps.
  void compact_slots(std::span<const std::uint32_t> node_remap, std::span<const std::uint32_t> edge_remap,
                     RangeSplitter split, std::size_t chunks);

  // Placing slots at known indices, for rebuilding a graph whose free slots
  // were predicted elsewhere. The slot vectors grow to the bounds (new slots
  // vacant); put_node fills or replaces a node's record, keeping its edges;
  // put_edge links a new edge at the heads of its endpoints' lists and fails
  // when the slot is taken or an endpoint is not live; set_free_slots
  // replaces the free lists (most recently vacated last).
  void grow_slots(std::uint32_t node_bound, std::uint32_t edge_bound);
  void put_node(NodeIndex n, NodeRecord record);
  bool put_edge(EdgeIndex e, NodeIndex source, NodeIndex target, EdgeRecord record);
  void set_free_slots(std::vector<NodeIndex> nodes, std::vector<EdgeIndex> edges);

  template <class F>
  void for_each_node(F&& f) const {
    for (NodeIndex n = 0; n < nodes_.size(); ++n)
      if (nodes_[n].record) f(n, *nodes_[n].record);
  }
  template <class F>
  void for_each_edge(F&& f) const {
    for (EdgeIndex e = 0; e < edges_.size(); ++e)
      if (edge_live(e)) f(e, edges_[e].source, edges_[e].target, edges_[e].record);
  }

 private:
  struct NodeSlot {
    std::optional<NodeRecord> record;
    EdgeIndex out_head = kNoIndex;
    EdgeIndex in_head = kNoIndex;
  };
  // What declare_edge_slots_borrowed and declare_node_slots_columnar
  // declared. Withdrawn from any thread (several may hand out records for
  // change at once); never copied, and left behind by a move.
  struct PlainSlots {
    std::atomic<bool> nodes{false};
    std::atomic<bool> edges{false};
    PlainSlots() = default;
    PlainSlots(const PlainSlots&) {}
    PlainSlots(PlainSlots&& other) noexcept { take(other); }
    PlainSlots& operator=(const PlainSlots&) {
      nodes.store(false, std::memory_order_relaxed);
      edges.store(false, std::memory_order_relaxed);
      return *this;
    }
    PlainSlots& operator=(PlainSlots&& other) noexcept {
      if (this != &other) take(other);
      return *this;
    }
    static void withdraw(std::atomic<bool>& flag) {
      if (flag.load(std::memory_order_relaxed)) flag.store(false, std::memory_order_relaxed);
    }
    void take(PlainSlots& other) {
      nodes.store(other.nodes.exchange(false, std::memory_order_relaxed), std::memory_order_relaxed);
      edges.store(other.edges.exchange(false, std::memory_order_relaxed), std::memory_order_relaxed);
    }
  };
  // What content_stamp() drew, or 0 until it is asked again. A copy holds
  // the same slots and keeps it; a move takes it; it is drawn from any
  // reading thread (the first draw stands).
  struct ContentStamp {
    mutable std::atomic<std::uint64_t> value{0};
    ContentStamp() = default;
    ContentStamp(const ContentStamp& other) : value(other.value.load(std::memory_order_relaxed)) {}
    ContentStamp(ContentStamp&& other) noexcept : value(other.value.exchange(0, std::memory_order_relaxed)) {}
    ContentStamp& operator=(const ContentStamp& other) {
      value.store(other.value.load(std::memory_order_relaxed), std::memory_order_relaxed);
      return *this;
    }
    ContentStamp& operator=(ContentStamp&& other) noexcept {
      if (this != &other) value.store(other.value.exchange(0, std::memory_order_relaxed), std::memory_order_relaxed);
      return *this;
    }
    void withdraw() {
      if (value.load(std::memory_order_relaxed) != 0) value.store(0, std::memory_order_relaxed);
    }
  };
  bool edge_live(EdgeIndex e) const { return e < edges_.size() && edges_[e].source != kNoIndex; }
  // Puts the record in slot e and links it at the heads of its endpoints' lists.
  void fill_linked_edge(EdgeIndex e, NodeIndex source, NodeIndex target, EdgeRecord record);
  void unlink(EdgeIndex e);

  void place_vacant_nodes_below(NodeIndex n) {
    for (; nodes_made_ < n; ++nodes_made_) std::construct_at(nodes_.raw_slot(nodes_made_));
  }

  // Chunked: the node slots never move once the table is large, however
  // many statements append to it.
  ChunkedSlotTable<NodeSlot> nodes_;
  SlotTable<EdgeSlot> edges_;
  // After edges_: a move assignment replaces the slots before the arena.
  EdgePropertyBlocks property_blocks_;
  std::vector<NodeIndex> free_nodes_;  // most recently vacated last
  std::vector<EdgeIndex> free_edges_;
  std::uint32_t live_nodes_ = 0;
  std::uint32_t live_edges_ = 0;
  std::uint32_t nodes_made_ = 0;  // node slots a placed load has made
  PlainSlots plain_;
  ContentStamp stamp_;
  DegreeTable degrees_;
};

// The heap graph of a Memory or Mapped backend with the column stores of its
// node types.
//
// While `slot_mirror` is set, `vacated_nodes` and `vacated_edges` list the
// container's free slots in the order the container reuses them (last entry
// first), so a working copy over this graph can predict the indices the
// container would hand out. Once cleared the flag is never set again.
struct MemoryGraph {
  HeapGraph graph;
  absl::flat_hash_map<InternedKey, SharedColumnStore, InternedKeyHash> column_stores;
  std::vector<NodeIndex> vacated_nodes;
  std::vector<EdgeIndex> vacated_edges;
  bool slot_mirror = true;
};

}  // namespace tessel::storage
