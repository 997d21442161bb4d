#include "graph/languages/cypher/executor/match/type_edge_lists.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>

#include "graph/storage/backend/graph_backend.h"
#include "platform/fast_routes.h"

namespace tessel::cypher::exec {

// One (type, direction) of one state: the links its walks followed so far,
// then the lists once one thread has made them (null when the storage's
// lists are not in descending slot order).
struct TypeListsEntry {
  std::atomic<std::uint64_t> links{0};
  std::atomic<bool> claimed{false};
  std::atomic<bool> settled{false};
  std::shared_ptr<const TypeEdgeLists> lists;  // written before settled
};

namespace {

// Lists kept at once; links followed per relationship slot before the lists
// are made (each of the two passes reads the slots in order, a small part
// of what following a link to a slot in no order costs); links a walk
// counts before it adds them to the shared count.
constexpr std::size_t kKeptTypeLists = 4;
constexpr std::uint64_t kSlotsPerLink = 16;
constexpr std::uint64_t kPendingLinks = 256;

struct ListsKey {
  std::uint64_t instance = 0;
  std::uint64_t version = 0;
  std::uint64_t type = 0;
  bool outgoing = true;
  friend bool operator==(const ListsKey&, const ListsKey&) = default;
};

// Newest last.
struct ListsCache {
  std::mutex mu;
  std::deque<std::pair<ListsKey, std::shared_ptr<TypeListsEntry>>> entries;
};

ListsCache& lists_cache() {
  static ListsCache cache;
  return cache;
}

const storage::HeapGraph* heap_of(const DirGraph& g) {
  const storage::GraphBackend& inner = g.backend.innermost();
  if (inner.forked() != nullptr || inner.disk() != nullptr) return nullptr;
  return &inner.heap().graph;
}

std::shared_ptr<TypeListsEntry> shared_entry(const ListsKey& key) {
  ListsCache& cache = lists_cache();
  std::lock_guard lock(cache.mu);
  auto it = std::find_if(cache.entries.begin(), cache.entries.end(), [&](const auto& e) { return e.first == key; });
  if (it != cache.entries.end()) return it->second;
  // Lists of an older state of this graph go (it never comes back).
  std::erase_if(cache.entries,
                [&](const auto& e) { return e.first.instance == key.instance && e.first.version != key.version; });
  while (cache.entries.size() >= kKeptTypeLists) cache.entries.pop_front();
  auto entry = std::make_shared<TypeListsEntry>();
  cache.entries.emplace_back(key, entry);
  return entry;
}

}  // namespace

std::shared_ptr<const TypeEdgeLists> build_type_edge_lists(const storage::HeapGraph& heap, std::uint64_t type,
                                                           bool outgoing) {
  const std::uint32_t bound = heap.node_bound();
  const std::uint32_t slots_bound = heap.edge_bound();
  const auto slots = heap.edge_slots(0, slots_bound);
  auto lists = std::make_shared<TypeEdgeLists>();
  lists->type = type;
  lists->outgoing = outgoing;
  lists->offsets.assign(std::size_t{bound} + 1, 0);
  // Counts per node; every list of the direction must run by descending
  // slot (whatever the types on it), so that a node's entries taken by
  // descending slot are its list's order.
  std::uint32_t* count = lists->offsets.data() + 1;
  for (std::uint32_t e = 0; e < slots_bound; ++e) {
    const storage::HeapGraph::EdgeSlot& slot = slots[e];
    if (slot.source == storage::kNoIndex) continue;
    const EdgeIndex next = outgoing ? slot.next_out : slot.next_in;
    if (next != storage::kNoIndex && next >= e) return nullptr;
    if (slot.record.connection_type.value != type) continue;
    ++count[outgoing ? slot.source : slot.target];
  }
  for (std::uint32_t n = 0; n < bound; ++n) lists->offsets[n + 1] += lists->offsets[n];
  const std::uint32_t total = lists->offsets[bound];
  lists->edges.resize(total);
  lists->others.resize(total);
  std::vector<std::uint32_t> at(lists->offsets.begin(), lists->offsets.end() - 1);
  for (std::uint32_t e = slots_bound; e-- > 0;) {
    const storage::HeapGraph::EdgeSlot& slot = slots[e];
    if (slot.source == storage::kNoIndex || slot.record.connection_type.value != type) continue;
    const NodeIndex own = outgoing ? slot.source : slot.target;
    const std::uint32_t i = at[own]++;
    lists->edges[i] = e;
    lists->others[i] = outgoing ? slot.target : slot.source;
  }
  return lists;
}

TypeListReads::TypeListReads(const DirGraph& g, std::uint64_t type, bool outgoing)
    : graph_(&g), type_(type), outgoing_(outgoing) {
  const storage::HeapGraph* heap = heap_of(g);
  if (heap == nullptr) return;
  needed_ = std::max<std::uint64_t>(1, heap->edge_bound() / kSlotsPerLink);
  entry_ = shared_entry(ListsKey{g.instance, g.version, type, outgoing});
  if (entry_->settled.load(std::memory_order_acquire)) lists_ = entry_->lists;
  if (lists_) fast_routes::taken(fast_routes::Route::TypeEdgeLists);
}

TypeListReads::TypeListReads(TypeListReads&&) noexcept = default;
TypeListReads& TypeListReads::operator=(TypeListReads&&) noexcept = default;
TypeListReads::~TypeListReads() = default;

void TypeListReads::count(std::size_t links) {
  if (!entry_ || lists_) return;
  pending_ += links;
  // A small graph's walks count at once: theirs may be shorter than the batch.
  if (pending_ < std::min(kPendingLinks, needed_)) return;
  TypeListsEntry& entry = *entry_;
  if (entry.settled.load(std::memory_order_acquire)) {
    lists_ = entry.lists;
    if (lists_) fast_routes::taken(fast_routes::Route::TypeEdgeLists);
    entry_.reset();
    return;
  }
  const std::uint64_t followed = entry.links.fetch_add(pending_, std::memory_order_relaxed) + pending_;
  pending_ = 0;
  const storage::HeapGraph* heap = heap_of(*graph_);
  if (heap == nullptr || followed < needed_) return;
  if (entry.claimed.exchange(true, std::memory_order_acq_rel)) return;  // another walk makes them
  entry.lists = build_type_edge_lists(*heap, type_, outgoing_);
  entry.settled.store(true, std::memory_order_release);
  lists_ = entry.lists;
  if (lists_) fast_routes::taken(fast_routes::Route::TypeEdgeLists);
  entry_.reset();
}

void forget_type_edge_lists() {
  ListsCache& cache = lists_cache();
  std::lock_guard lock(cache.mu);
  cache.entries.clear();
}

}  // namespace tessel::cypher::exec
