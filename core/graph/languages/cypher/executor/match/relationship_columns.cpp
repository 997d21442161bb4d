#include "graph/languages/cypher/executor/match/relationship_columns.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "absl/container/flat_hash_map.h"
#include "graph/languages/cypher/executor/match/dir_graph_reader.h"
#include "graph/storage/backend/graph_backend.h"
#include "platform/fast_routes.h"

namespace tessel::cypher::exec {

double RelationshipColumn::float_at(std::uint32_t e) const { return std::bit_cast<double>(bits[e - first]); }

std::optional<Value> RelationshipColumn::value(std::uint32_t e) const {
  switch (cell(e)) {
    case Cell::Other: return std::nullopt;
    case Cell::Null: return Value();
    case Cell::Int: return Value(int_at(e));
    case Cell::Float: return Value(float_at(e));
    case Cell::Text: return texts[text_at(e)];
  }
  return std::nullopt;
}

namespace {

// Columns kept at once; reads of a state per relationship slot before a
// column is made (the pass over the slots costs about as much as that many
// reads through the stored entries); reads a thread counts before it adds
// them to the shared count.
constexpr std::size_t kKeptRelColumns = 16;
constexpr std::uint64_t kRelColumnReadsPerSlot = 8;
constexpr std::uint32_t kPendingRelColumnReads = 16;

struct RelColumnKey {
  std::uint64_t instance = 0;
  std::uint64_t version = 0;
  std::uint64_t type = 0;
  std::string key;
  friend bool operator==(const RelColumnKey&, const RelColumnKey&) = default;
};

// One column of one state: the reads counted so far, then the column once
// one thread has made it (null when the key cannot be read from a column).
struct RelColumnEntry {
  std::atomic<std::uint64_t> reads{0};
  std::atomic<bool> claimed{false};
  std::atomic<bool> settled{false};
  std::shared_ptr<const RelationshipColumn> column;  // written before settled
};

// Newest last.
struct RelColumnCache {
  std::mutex mu;
  std::deque<std::pair<RelColumnKey, std::shared_ptr<RelColumnEntry>>> entries;
};

RelColumnCache& rel_column_cache() {
  static RelColumnCache cache;
  return cache;
}

const storage::HeapGraph* heap_of_columns(const DirGraph& g) {
  const storage::GraphBackend& inner = g.backend.innermost();
  if (inner.forked() != nullptr || inner.disk() != nullptr) return nullptr;
  return &inner.heap().graph;
}

// The cell of one relationship's entries, as r.key and a relationship filter
// read them: the first entry under the key (a null one reads as null, unless
// a value follows it under the same key: the two reads then differ, and the
// cell is Other).
std::shared_ptr<const RelationshipColumn> build_rel_column(const DirGraph& g, const storage::HeapGraph& heap,
                                                           std::uint64_t type, std::string_view key) {
  const std::uint64_t wanted = name_key(key).value;
  // An entry counts only under the name the graph interned for its key.
  const std::optional<std::string_view> named = interned_name(g, wanted);
  if (!named || *named != key) return nullptr;
  const std::uint32_t bound = heap.edge_bound();
  std::uint32_t lo = bound, hi = 0;
  for (std::uint32_t e = 0; e < bound; ++e) {
    const storage::EdgeRecord* rec = heap.edge(e);
    if (rec == nullptr || rec->connection_type.value != type) continue;
    lo = std::min(lo, e);
    hi = e;
  }
  if (lo == bound) return nullptr;
  auto col = std::make_shared<RelationshipColumn>();
  col->type = type;
  col->first = lo;
  const std::size_t span = std::size_t{hi - lo} + 1;
  col->cells.assign(span, RelationshipColumn::Cell::Other);
  col->bits.assign(span, 0);
  absl::flat_hash_map<std::string, std::uint32_t> text_ids;
  using Cell = RelationshipColumn::Cell;
  for (std::uint32_t e = lo; e <= hi; ++e) {
    const storage::EdgeRecord* rec = heap.edge(e);
    if (rec == nullptr || rec->connection_type.value != type) continue;
    const Value* found = nullptr;
    bool later_value = false;
    for (const auto& [k, v] : rec->properties) {
      if (k.value != wanted) continue;
      if (found == nullptr) {
        found = &v;
      } else if (found->is_null() && !v.is_null()) {
        later_value = true;
        break;
      }
    }
    const std::size_t at = e - lo;
    if (later_value) continue;  // Other
    if (found == nullptr || found->is_null()) {
      col->cells[at] = Cell::Null;
    } else if (const std::int64_t* i = found->as_int()) {
      col->cells[at] = Cell::Int;
      col->bits[at] = static_cast<std::uint64_t>(*i);
    } else if (const double* f = found->as_float()) {
      col->cells[at] = Cell::Float;
      col->bits[at] = std::bit_cast<std::uint64_t>(*f);
    } else if (const std::string* s = found->as_string()) {
      auto [it, added] = text_ids.try_emplace(*s, static_cast<std::uint32_t>(col->texts.size()));
      if (added) col->texts.push_back(*found);
      col->cells[at] = Cell::Text;
      col->bits[at] = it->second;
    }
  }
  return col;
}

std::shared_ptr<RelColumnEntry> shared_rel_column_entry(const RelColumnKey& key) {
  RelColumnCache& cache = rel_column_cache();
  std::lock_guard lock(cache.mu);
  auto it = std::find_if(cache.entries.begin(), cache.entries.end(), [&](const auto& e) { return e.first == key; });
  if (it != cache.entries.end()) return it->second;
  // Columns of an older state of this graph go (it never comes back).
  std::erase_if(cache.entries,
                [&](const auto& e) { return e.first.instance == key.instance && e.first.version != key.version; });
  while (cache.entries.size() >= kKeptRelColumns) cache.entries.pop_front();
  auto entry = std::make_shared<RelColumnEntry>();
  cache.entries.emplace_back(key, entry);
  return entry;
}

}  // namespace

namespace {

// The kept column of `key` over `type` in this state, as relationship_column
// describes; an empty pointer for none.
const std::shared_ptr<const RelationshipColumn>& kept_column(const DirGraph& g, std::uint64_t type,
                                                             std::string_view key) {
  static const std::shared_ptr<const RelationshipColumn> kNone;
  // Each thread keeps the entries it last read, so that a read takes no lock.
  struct Slot {
    RelColumnKey key;
    std::shared_ptr<RelColumnEntry> entry;
    std::uint32_t pending = 0;
  };
  thread_local std::array<Slot, 4> slots;
  thread_local std::size_t next = 0;
  Slot* slot = nullptr;
  for (Slot& s : slots)
    if (s.entry && s.key.instance == g.instance && s.key.version == g.version && s.key.type == type &&
        s.key.key == key) {
      slot = &s;
      break;
    }
  if (slot == nullptr) {
    const storage::HeapGraph* heap = heap_of_columns(g);
    if (heap == nullptr) return kNone;
    // What this thread kept of an older state of the graph goes.
    for (Slot& s : slots)
      if (s.entry && s.key.instance == g.instance && s.key.version != g.version) s.entry.reset();
    slot = &slots[next++ % slots.size()];
    slot->key = RelColumnKey{g.instance, g.version, type, std::string(key)};
    slot->entry = shared_rel_column_entry(slot->key);
    slot->pending = 0;
    if (slot->entry->settled.load(std::memory_order_acquire) && slot->entry->column)
      fast_routes::taken(fast_routes::Route::RelationshipColumns);
  }
  RelColumnEntry& entry = *slot->entry;
  if (entry.settled.load(std::memory_order_acquire)) return entry.column;
  if (++slot->pending < kPendingRelColumnReads) return kNone;
  const std::uint64_t reads = entry.reads.fetch_add(slot->pending, std::memory_order_relaxed) + slot->pending;
  slot->pending = 0;
  const storage::HeapGraph* heap = heap_of_columns(g);
  if (heap == nullptr || reads < std::max<std::uint64_t>(1, heap->edge_bound() / kRelColumnReadsPerSlot)) return kNone;
  if (entry.claimed.exchange(true, std::memory_order_acq_rel)) return kNone;  // another thread makes it
  entry.column = build_rel_column(g, *heap, type, key);
  entry.settled.store(true, std::memory_order_release);
  if (entry.column) fast_routes::taken(fast_routes::Route::RelationshipColumns);
  return entry.column;
}

}  // namespace

const RelationshipColumn* relationship_column(const DirGraph& g, std::uint64_t type, std::string_view key) {
  return kept_column(g, type, key).get();
}

std::shared_ptr<const RelationshipColumn> relationship_column_held(const DirGraph& g, std::uint64_t type,
                                                                   std::string_view key) {
  return kept_column(g, type, key);
}

void forget_relationship_columns() {
  RelColumnCache& cache = rel_column_cache();
  std::lock_guard lock(cache.mu);
  cache.entries.clear();
}

}  // namespace tessel::cypher::exec
