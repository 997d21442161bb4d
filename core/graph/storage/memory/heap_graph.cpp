#include "graph/storage/memory/heap_graph.h"

#include <algorithm>
#include <mutex>

#include <absl/container/flat_hash_set.h>

#include "graph/parallel/query_pool.h"

namespace tessel::storage {

namespace {

// Slot tables of at least this many slots are destroyed range by range on
// the query pool: one thread walking ten million edge slots takes about a
// tenth of a second.
constexpr std::size_t kPooledReleaseSlots = std::size_t{1} << 18;
constexpr std::size_t kReleaseSlotsPerRange = std::size_t{1} << 16;

void split_release_on_pool(std::size_t n, absl::FunctionRef<void(std::size_t, std::size_t)> body) {
  run_in_query_pool([&] { parallel_detail::for_each_range(n, kReleaseSlotsPerRange, body); });
}

// Links the live edges of slots [begin, end) in order, each at the head of
// its endpoints' lists, whose current heads out_end and in_end hold per node
// and follow along.
template <class Slots>
void link_run(Slots& edges, EdgeIndex begin, EdgeIndex end, EdgeIndex* out_end, EdgeIndex* in_end) {
  for (EdgeIndex e = begin; e < end; ++e) {
    auto& slot = edges[e];
    if (slot.source == kNoIndex) continue;
    slot.next_out = out_end[slot.source];
    slot.next_in = in_end[slot.target];
    out_end[slot.source] = e;
    in_end[slot.target] = e;
  }
}

}  // namespace

HeapGraph::~HeapGraph() {
  // A graph as a load left it needs no pass over its slots: a hundredth of
  // a second for ten million edges, even spread over the pool.
  if (drops_edge_slots_unvisited())
    edges_.clear_unvisited();
  else if (edges_.size() >= kPooledReleaseSlots)
    edges_.clear_split(split_release_on_pool);
  edges_ = SlotTable<EdgeSlot>();
  if (drops_node_slots_unvisited())
    nodes_.clear_unvisited();
  else if (nodes_.size() >= kPooledReleaseSlots)
    nodes_.clear_split(split_release_on_pool);
}

Result<NodeIndex> HeapGraph::add_node(NodeRecord record) {
  stamp_.withdraw();
  PlainSlots::withdraw(plain_.nodes);
  if (!free_nodes_.empty()) {
    NodeIndex n = free_nodes_.back();
    free_nodes_.pop_back();
    nodes_[n] = NodeSlot{std::move(record), kNoIndex, kNoIndex};
    ++live_nodes_;
    return n;
  }
  if (nodes_.size() >= kNoIndex) return GraphError::argument("the graph holds at most 4294967295 node slots");
  nodes_.push_back(NodeSlot{std::move(record), kNoIndex, kNoIndex});
  ++live_nodes_;
  return static_cast<NodeIndex>(nodes_.size() - 1);
}

Result<NodeIndex> HeapGraph::append_row_nodes(InternedKey type, std::uint32_t first_row, std::uint32_t count) {
  TESSEL_CHECK(free_nodes_.empty(), "a run of row nodes is appended to a graph without free node slots");
  const std::size_t first = nodes_.size();
  if (first + count >= kNoIndex) return GraphError::argument("the graph holds at most 4294967295 node slots");
  if (count == 0) return static_cast<NodeIndex>(first);
  stamp_.withdraw();
  PlainSlots::withdraw(plain_.nodes);
  // Grown as appends grow it, once for the whole run.
  nodes_.reserve(first + count);
  // Each slot made where it stands, with no record moved into it.
  for (std::uint32_t i = 0; i < count; ++i) {
    NodeRecord& record = std::construct_at(nodes_.raw_slot(first + i))->record.emplace();
    record.node_type = type;
    record.properties.emplace<ColumnarRow>(ColumnarRow{first_row + i});
  }
  nodes_.adopt_constructed(first + count);
  live_nodes_ += count;
  return static_cast<NodeIndex>(first);
}

Result<EdgeIndex> HeapGraph::add_edge(NodeIndex source, NodeIndex target, EdgeRecord record) {
  if (node(source) == nullptr || node(target) == nullptr)
    return GraphError::internal("edge endpoint is not a live node", TESSEL_HERE);
  EdgeIndex e;
  if (!free_edges_.empty()) {
    e = free_edges_.back();
    free_edges_.pop_back();
  } else {
    if (edges_.size() >= kNoIndex) return GraphError::argument("the graph holds at most 4294967295 edge slots");
    edges_.emplace_back();
    e = static_cast<EdgeIndex>(edges_.size() - 1);
  }
  fill_linked_edge(e, source, target, std::move(record));
  return e;
}

std::uint64_t HeapGraph::content_stamp() const {
  // One count for every graph of the process, so that no two contents
  // ever share a number.
  static std::atomic<std::uint64_t> next_stamp{1};
  std::uint64_t now = stamp_.value.load(std::memory_order_acquire);
  if (now != 0) return now;
  const std::uint64_t drawn = next_stamp.fetch_add(1, std::memory_order_relaxed);
  if (stamp_.value.compare_exchange_strong(now, drawn, std::memory_order_acq_rel)) return drawn;
  return now;
}

std::size_t HeapGraph::node_slot_bytes() {
  static_assert(sizeof(NodeSlot) % 8 == 0, "a chunk of node slots is a whole number of huge pages");
  static_assert(sizeof(NodeSlot) <= 72, "a node slot is two boxed values, a type key, the properties and two heads");
  return sizeof(NodeSlot);
}
std::size_t HeapGraph::edge_slot_bytes() {
  static_assert(sizeof(EdgeSlot) == 32, "an edge slot is a property pointer, a type key and four indices");
  return sizeof(EdgeSlot);
}

Result<EdgeIndex> HeapGraph::append_edge_unlinked(NodeIndex source, NodeIndex target, EdgeRecord record) {
  stamp_.withdraw();
  if (!free_edges_.empty() || source >= nodes_.size() || target >= nodes_.size())
    return GraphError::internal("bulk edge fill over a graph with free slots or a missing endpoint", TESSEL_HERE);
  if (edges_.size() >= kNoIndex) return GraphError::argument("the graph holds at most 4294967295 edge slots");
  PlainSlots::withdraw(plain_.edges);
  EdgeSlot& slot = edges_.emplace_back();
  slot.record = std::move(record);
  slot.source = source;
  slot.target = target;
  ++live_edges_;
  return static_cast<EdgeIndex>(edges_.size() - 1);
}

void HeapGraph::begin_load(std::uint32_t nodes, std::uint32_t edges, RangeSplitter split) {
  stamp_.withdraw();
  degrees_.forget();
  PlainSlots::withdraw(plain_.nodes);
  PlainSlots::withdraw(plain_.edges);
  nodes_.grow_split(nodes, split);
  edges_.grow_split(edges, split);
}

void HeapGraph::begin_linked_load(std::uint32_t nodes, std::uint32_t edges, RangeSplitter split) {
  stamp_.withdraw();
  degrees_.forget();
  PlainSlots::withdraw(plain_.nodes);
  PlainSlots::withdraw(plain_.edges);
  nodes_.grow_split(nodes, split);
  edges_.reserve_raw(edges);
}

void HeapGraph::begin_placed_load(std::uint32_t nodes, std::uint32_t edges) {
  stamp_.withdraw();
  degrees_.forget();
  PlainSlots::withdraw(plain_.nodes);
  PlainSlots::withdraw(plain_.edges);
  nodes_.reserve_raw(nodes);
  nodes_made_ = 0;
  edges_.reserve_raw(edges);
}

void HeapGraph::finish_linked_load(std::vector<NodeIndex> vacant_nodes, std::vector<EdgeIndex> vacant_edges) {
  live_nodes_ = static_cast<std::uint32_t>(nodes_.size() - vacant_nodes.size());
  live_edges_ = static_cast<std::uint32_t>(edges_.size() - vacant_edges.size());
  set_free_slots(std::move(vacant_nodes), std::move(vacant_edges));
}

void HeapGraph::finish_load(std::vector<NodeIndex> vacant_nodes, std::vector<EdgeIndex> vacant_edges,
                            RangeSplitter split, std::size_t chunks) {
  live_nodes_ = static_cast<std::uint32_t>(nodes_.size() - vacant_nodes.size());
  live_edges_ = static_cast<std::uint32_t>(edges_.size() - vacant_edges.size());
  set_free_slots(std::move(vacant_nodes), std::move(vacant_edges));
  link_all_edges(split, chunks);
}

void HeapGraph::link_all_edges() {
  stamp_.withdraw();
  degrees_.forget();
  // The heads live in two dense arrays while the edges are walked, so the
  // walk does not wander over the much larger node slots.
  std::vector<EdgeIndex> out_head(nodes_.size(), kNoIndex), in_head(nodes_.size(), kNoIndex);
  link_run(edges_, 0, static_cast<EdgeIndex>(edges_.size()), out_head.data(), in_head.data());
  for (NodeIndex n = 0; n < nodes_.size(); ++n) {
    nodes_[n].out_head = out_head[n];
    nodes_[n].in_head = in_head[n];
  }
}

void HeapGraph::link_all_edges(RangeSplitter split, std::size_t chunks) {
  stamp_.withdraw();
  degrees_.forget();
  const std::size_t node_count = nodes_.size(), edge_count = edges_.size();
  chunks = std::clamp<std::size_t>(chunks, 1, std::max<std::size_t>(1, edge_count / 65536));
  if (chunks == 1) return link_all_edges();
  // The edges are cut into runs of consecutive slots. First each run finds
  // its last edge of every node, both ways; then, node by node, each run
  // learns the last edge of the runs before it, where its lists continue;
  // last, each run links its edges from there as the one-pass linking
  // would, so that every slot is written once and in order.
  auto run_begin = [&](std::size_t c) { return static_cast<EdgeIndex>(edge_count * c / chunks); };
  std::vector<EdgeIndex> ends(2 * chunks * node_count);  // run c: outgoing ends, then incoming ends
  auto out_ends = [&](std::size_t c) { return ends.data() + 2 * c * node_count; };
  auto in_ends = [&](std::size_t c) { return ends.data() + (2 * c + 1) * node_count; };
  split(ends.size(), [&](std::size_t begin, std::size_t end) {
    std::fill(ends.begin() + static_cast<std::ptrdiff_t>(begin), ends.begin() + static_cast<std::ptrdiff_t>(end),
              kNoIndex);
  });
  split(chunks, [&](std::size_t begin, std::size_t end) {
    for (std::size_t c = begin; c < end; ++c) {
      EdgeIndex* out_end = out_ends(c);
      EdgeIndex* in_end = in_ends(c);
      for (EdgeIndex e = run_begin(c), stop = run_begin(c + 1); e < stop; ++e) {
        const EdgeSlot& slot = edges_[e];
        if (slot.source == kNoIndex) continue;
        out_end[slot.source] = e;
        in_end[slot.target] = e;
      }
    }
  });
  split(node_count, [&](std::size_t begin, std::size_t end) {
    for (std::size_t n = begin; n < end; ++n) {
      EdgeIndex out = kNoIndex, in = kNoIndex;
      for (std::size_t c = 0; c < chunks; ++c) {
        const EdgeIndex own_out = out_ends(c)[n], own_in = in_ends(c)[n];
        out_ends(c)[n] = out;
        in_ends(c)[n] = in;
        if (own_out != kNoIndex) out = own_out;
        if (own_in != kNoIndex) in = own_in;
      }
      nodes_[n].out_head = out;
      nodes_[n].in_head = in;
    }
  });
  split(chunks, [&](std::size_t begin, std::size_t end) {
    for (std::size_t c = begin; c < end; ++c) link_run(edges_, run_begin(c), run_begin(c + 1), out_ends(c), in_ends(c));
  });
}

void HeapGraph::fill_linked_edge(EdgeIndex e, NodeIndex source, NodeIndex target, EdgeRecord record) {
  stamp_.withdraw();
  PlainSlots::withdraw(plain_.edges);
  EdgeSlot& slot = edges_[e];
  slot.record = std::move(record);
  slot.source = source;
  slot.target = target;
  slot.next_out = nodes_[source].out_head;
  slot.next_in = nodes_[target].in_head;
  nodes_[source].out_head = e;
  nodes_[target].in_head = e;
  ++live_edges_;
  degrees_.added(source, target, slot.record.connection_type);
}

void HeapGraph::unlink(EdgeIndex e) {
  EdgeSlot& slot = edges_[e];
  for (EdgeIndex* link = &nodes_[slot.source].out_head; *link != kNoIndex; link = &edges_[*link].next_out) {
    if (*link == e) {
      *link = slot.next_out;
      break;
    }
  }
  for (EdgeIndex* link = &nodes_[slot.target].in_head; *link != kNoIndex; link = &edges_[*link].next_in) {
    if (*link == e) {
      *link = slot.next_in;
      break;
    }
  }
}

std::optional<EdgeRecord> HeapGraph::remove_edge(EdgeIndex e) {
  stamp_.withdraw();
  if (edge(e) == nullptr) return std::nullopt;
  unlink(e);
  EdgeSlot& slot = edges_[e];
  const NodeIndex source = slot.source, target = slot.target;
  std::optional<EdgeRecord> out = std::move(slot.record);
  out->properties.make_owned();
  slot = EdgeSlot{};
  free_edges_.push_back(e);
  --live_edges_;
  degrees_.removed(source, target, live_edges_);
  return out;
}

namespace {

// Marks over slot indices below a bound: a bitmap when the bound is small
// next to the marks expected, else a hash set, so that detaching a few
// nodes of a huge graph clears no bitmap of all its slots.
class SlotMarks {
 public:
  SlotMarks(std::size_t bound, std::size_t expected) : dense_(bound <= 64 * expected + (std::size_t{1} << 16)) {
    if (dense_)
      bits_.assign((bound + 63) / 64, 0);
    else
      set_.reserve(expected);
  }
  // True when i was not marked before.
  bool insert(std::uint32_t i) {
    if (!dense_) return set_.insert(i).second;
    std::uint64_t& word = bits_[i >> 6];
    const std::uint64_t bit = std::uint64_t{1} << (i & 63);
    if ((word & bit) != 0) return false;
    word |= bit;
    return true;
  }
  bool contains(std::uint32_t i) const { return dense_ ? ((bits_[i >> 6] >> (i & 63)) & 1) != 0 : set_.contains(i); }

 private:
  bool dense_;
  std::vector<std::uint64_t> bits_;
  absl::flat_hash_set<std::uint32_t> set_;
};

// How many leaving edges each kept node's outgoing and incoming lists hold,
// and the nodes that hold any, in the order first met.
class ListsToTrim {
 public:
  struct Left {
    std::uint32_t out = 0;
    std::uint32_t in = 0;
  };
  ListsToTrim(std::size_t node_bound, std::size_t edges) : dense_(node_bound <= 4 * edges + (std::size_t{1} << 16)) {
    if (dense_)
      per_node_.resize(node_bound);
    else
      sparse_.reserve(2 * edges);
  }
  Left& at(NodeIndex n) {
    Left& left = dense_ ? per_node_[n] : sparse_[n];
    if (left.out == 0 && left.in == 0) nodes_.push_back(n);
    return left;
  }
  const std::vector<NodeIndex>& nodes() const { return nodes_; }
  Left left(NodeIndex n) const { return dense_ ? per_node_[n] : sparse_.at(n); }

 private:
  bool dense_;
  std::vector<Left> per_node_;
  absl::flat_hash_map<NodeIndex, Left> sparse_;
  std::vector<NodeIndex> nodes_;
};

}  // namespace

std::vector<EdgeIndex> HeapGraph::detach_nodes(
    std::span<const NodeIndex> nodes, absl::FunctionRef<void(std::size_t)> leaving_count,
    absl::FunctionRef<void(EdgeIndex, NodeIndex, NodeIndex, EdgeRecord)> removed) {
  stamp_.withdraw();
  SlotMarks detached(nodes_.size(), nodes.size());
  std::vector<NodeIndex> leaving_nodes;
  leaving_nodes.reserve(nodes.size());
  for (NodeIndex n : nodes)
    if (node(n) != nullptr && detached.insert(n)) leaving_nodes.push_back(n);
  // Each node's lists, read in chunks side by side (the walks only read):
  // its outgoing edges, then its incoming ones, with both endpoints.
  struct Listed {
    EdgeIndex edge;
    NodeIndex source, target;
  };
  constexpr std::size_t kNodesPerChunk = 512;
  const std::size_t chunks = (leaving_nodes.size() + kNodesPerChunk - 1) / kNodesPerChunk;
  std::vector<std::vector<Listed>> listed(chunks);
  auto list_chunk = [&](std::size_t c) {
    const std::size_t from = c * kNodesPerChunk, to = std::min(leaving_nodes.size(), from + kNodesPerChunk);
    std::vector<Listed>& out = listed[c];
    for (std::size_t i = from; i < to; ++i) {
      if (i + 1 < to) prefetch_node(leaving_nodes[i + 1]);
      const NodeIndex n = leaving_nodes[i];
      for (EdgeIndex e = nodes_[n].out_head; e != kNoIndex; e = edges_[e].next_out)
        out.push_back({e, n, edges_[e].target});
      for (EdgeIndex e = nodes_[n].in_head; e != kNoIndex; e = edges_[e].next_in)
        out.push_back({e, edges_[e].source, n});
    }
  };
  if (chunks > 1)
    run_in_query_pool([&] { for_each_index(chunks, list_chunk); });
  else if (chunks == 1)
    list_chunk(0);
  // The edges in the order one removal after another would take them: an
  // edge between two leaving nodes goes with the first, a self-loop once.
  std::size_t listed_count = 0;
  for (const std::vector<Listed>& chunk : listed) listed_count += chunk.size();
  SlotMarks leaving(edges_.size(), listed_count);
  ListsToTrim trim(nodes_.size(), listed_count);
  std::vector<EdgeIndex> order;
  order.reserve(listed_count);
  for (const std::vector<Listed>& chunk : listed)
    for (const Listed& l : chunk) {
      if (!leaving.insert(l.edge)) continue;
      order.push_back(l.edge);
      if (!detached.contains(l.source)) ++trim.at(l.source).out;
      if (!detached.contains(l.target)) ++trim.at(l.target).in;
    }
  listed.clear();
  // The lists of the nodes that stay lose their leaving edges, each list in
  // one walk that stops at its last one. Lists of different nodes share no
  // link field, so they are trimmed side by side.
  const std::vector<NodeIndex>& kept = trim.nodes();
  // Drops `count` leaving edges from the list that starts at *head and goes
  // on through each slot's `next` link.
  auto trim_list = [&](EdgeIndex* head, EdgeIndex EdgeSlot::*next, std::uint32_t count) {
    for (EdgeIndex* link = head; count > 0 && *link != kNoIndex;) {
      EdgeSlot& slot = edges_[*link];
      if (leaving.contains(*link)) {
        *link = slot.*next;
        --count;
      } else {
        link = &(slot.*next);
      }
    }
  };
  auto trim_range = [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      if (i + 1 < end) prefetch_node(kept[i + 1]);
      const NodeIndex n = kept[i];
      const ListsToTrim::Left left = trim.left(n);
      trim_list(&nodes_[n].out_head, &EdgeSlot::next_out, left.out);
      trim_list(&nodes_[n].in_head, &EdgeSlot::next_in, left.in);
    }
  };
  constexpr std::size_t kKeptPerRange = 1024;
  if (kept.size() > kKeptPerRange)
    run_in_query_pool([&] { parallel_detail::for_each_range(kept.size(), kKeptPerRange, trim_range); });
  else
    trim_range(0, kept.size());
  // The leaving nodes' lists go whole.
  for (NodeIndex n : leaving_nodes) nodes_[n].out_head = nodes_[n].in_head = kNoIndex;
  // The slots become free in that order.
  leaving_count(order.size());
  constexpr std::size_t kAhead = 8;
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (i + kAhead < order.size()) __builtin_prefetch(&edges_[order[i + kAhead]]);
    const EdgeIndex e = order[i];
    EdgeSlot& slot = edges_[e];
    const NodeIndex source = slot.source, target = slot.target;
    EdgeRecord record = std::move(slot.record);
    slot = EdgeSlot{};
    free_edges_.push_back(e);
    --live_edges_;
    degrees_.removed(source, target, live_edges_);
    removed(e, source, target, std::move(record));
  }
  return order;
}

std::optional<NodeRecord> HeapGraph::remove_node(NodeIndex n) {
  stamp_.withdraw();
  if (node(n) == nullptr) return std::nullopt;
  while (nodes_[n].out_head != kNoIndex) (void)remove_edge(nodes_[n].out_head);
  while (nodes_[n].in_head != kNoIndex) (void)remove_edge(nodes_[n].in_head);
  std::optional<NodeRecord> out = std::move(nodes_[n].record);
  nodes_[n] = NodeSlot{};
  free_nodes_.push_back(n);
  --live_nodes_;
  return out;
}

void HeapGraph::ensure_degrees() const {
  degrees_.ensure([&](auto add) {
    for (EdgeIndex e = 0; e < edges_.size(); ++e) {
      const EdgeSlot& slot = edges_[e];
      if (slot.source != kNoIndex) add(slot.source, slot.target, slot.record.connection_type);
    }
  });
}

namespace {

// Moves each live slot i of `slots` down to remap[i] (its rank among the
// live ones, so never above i), `fix` rewriting what the slot names first;
// the slots are moved in `chunks` runs side by side. A run first takes out
// the slots it moves below its own first slot, then moves the rest in
// ascending order within itself; once every run is done those taken out go
// to their places, which lie past what the runs before it kept. A slot
// moved from is left as the move leaves it: a later move fills it, or it
// lies past the slots kept and goes with the tail. `live`: the live slots.
template <class Table, class Fix>
void move_slots_down(Table& slots, std::span<const std::uint32_t> remap, std::size_t live, RangeSplitter split,
                     std::size_t chunks, Fix fix) {
  using Slot = std::remove_reference_t<decltype(slots[0])>;
  const std::size_t bound = slots.size();
  std::size_t first_hole = 0;
  while (first_hole < bound && remap[first_hole] == first_hole) ++first_hole;
  const std::size_t vacant = bound - live;
  // A run holds aside at most as many slots as lie vacant before it: runs
  // of fewer slots than four times that would hold aside much of
  // themselves.
  const std::size_t span = bound - first_hole;
  chunks = std::clamp<std::size_t>(chunks, 1, std::max<std::size_t>(1, span / std::max<std::size_t>(1, 4 * vacant)));
  if (span < (std::size_t{1} << 16)) chunks = 1;
  auto run_begin = [&](std::size_t c) { return first_hole + span * c / chunks; };
  std::vector<std::vector<std::pair<std::uint32_t, Slot>>> aside(chunks);
  // The slots below the first hole stay where they are.
  if (first_hole > 0) {
    split(first_hole, [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) fix(slots[i], static_cast<std::uint32_t>(i));
    });
  }
  auto move_run = [&](std::size_t c) {
    const std::size_t begin = run_begin(c), end = run_begin(c + 1);
    for (std::size_t i = begin; i < end; ++i) {
      const std::uint32_t to = remap[i];
      if (to == kNoIndex) continue;
      fix(slots[i], to);
      if (to < begin)
        aside[c].emplace_back(to, std::move(slots[i]));
      else if (to != i)
        slots[to] = std::move(slots[i]);
    }
  };
  if (chunks == 1) {
    move_run(0);
  } else {
    split(chunks, [&](std::size_t begin, std::size_t end) {
      for (std::size_t c = begin; c < end; ++c) move_run(c);
    });
  }
  split(chunks, [&](std::size_t begin, std::size_t end) {
    for (std::size_t c = begin; c < end; ++c)
      for (auto& [to, slot] : aside[c]) slots[to] = std::move(slot);
  });
}

}  // namespace

void HeapGraph::compact_slots(std::span<const std::uint32_t> node_remap, std::span<const std::uint32_t> edge_remap,
                              RangeSplitter split, std::size_t chunks) {
  stamp_.withdraw();
  degrees_.forget();
  PlainSlots::withdraw(plain_.nodes);
  PlainSlots::withdraw(plain_.edges);
  auto edge_to = [&](EdgeIndex e) { return e == kNoIndex ? kNoIndex : edge_remap[e]; };
  const std::uint32_t nodes_kept = live_nodes_, edges_kept = live_edges_;
  move_slots_down(nodes_, node_remap, nodes_kept, split, chunks, [&](NodeSlot& slot, NodeIndex) {
    slot.out_head = edge_to(slot.out_head);
    slot.in_head = edge_to(slot.in_head);
  });
  // The lists keep their order through the ranks. A list linked as
  // link_all_edges links it runs from its highest slot down; a list that
  // does not (a slot reused since) is linked again so.
  std::mutex unsorted_lock;
  std::vector<NodeIndex> unsorted_out, unsorted_in;
  move_slots_down(edges_, edge_remap, edges_kept, split, chunks, [&](EdgeSlot& slot, EdgeIndex to) {
    slot.source = node_remap[slot.source];
    slot.target = node_remap[slot.target];
    slot.next_out = edge_to(slot.next_out);
    slot.next_in = edge_to(slot.next_in);
    const bool out_rises = slot.next_out != kNoIndex && slot.next_out >= to;
    const bool in_rises = slot.next_in != kNoIndex && slot.next_in >= to;
    if (out_rises || in_rises) {
      std::lock_guard<std::mutex> hold(unsorted_lock);
      if (out_rises) unsorted_out.push_back(slot.source);
      if (in_rises) unsorted_in.push_back(slot.target);
    }
  });
  nodes_.truncate(nodes_kept);
  edges_.truncate(edges_kept);
  free_nodes_.clear();
  free_edges_.clear();
  // Relinks one list from its highest slot down.
  std::vector<EdgeIndex> listed;
  auto sort_list = [&](EdgeIndex& head, EdgeIndex EdgeSlot::*next) {
    listed.clear();
    for (EdgeIndex e = head; e != kNoIndex; e = edges_[e].*next) listed.push_back(e);
    std::sort(listed.begin(), listed.end(), std::greater<>());
    head = listed.empty() ? kNoIndex : listed.front();
    for (std::size_t i = 0; i < listed.size(); ++i)
      edges_[listed[i]].*next = i + 1 < listed.size() ? listed[i + 1] : kNoIndex;
  };
  for (std::vector<NodeIndex>* nodes : {&unsorted_out, &unsorted_in}) {
    std::sort(nodes->begin(), nodes->end());
    nodes->erase(std::unique(nodes->begin(), nodes->end()), nodes->end());
  }
  for (NodeIndex n : unsorted_out) sort_list(nodes_[n].out_head, &EdgeSlot::next_out);
  for (NodeIndex n : unsorted_in) sort_list(nodes_[n].in_head, &EdgeSlot::next_in);
}

void HeapGraph::grow_slots(std::uint32_t node_bound, std::uint32_t edge_bound) {
  stamp_.withdraw();
  if (nodes_.size() < node_bound) nodes_.resize(node_bound);
  if (edges_.size() < edge_bound) edges_.resize(edge_bound);
}

void HeapGraph::put_node(NodeIndex n, NodeRecord record) {
  stamp_.withdraw();
  PlainSlots::withdraw(plain_.nodes);
  if (n >= nodes_.size()) nodes_.resize(std::size_t{n} + 1);
  if (!nodes_[n].record) ++live_nodes_;
  nodes_[n].record = std::move(record);
}

bool HeapGraph::put_edge(EdgeIndex e, NodeIndex source, NodeIndex target, EdgeRecord record) {
  if (node(source) == nullptr || node(target) == nullptr) return false;
  if (e >= edges_.size()) edges_.resize(std::size_t{e} + 1);
  if (edges_[e].source != kNoIndex) return false;
  fill_linked_edge(e, source, target, std::move(record));
  return true;
}

void HeapGraph::set_free_slots(std::vector<NodeIndex> nodes, std::vector<EdgeIndex> edges) {
  stamp_.withdraw();
  free_nodes_ = std::move(nodes);
  free_edges_ = std::move(edges);
}

}  // namespace tessel::storage
