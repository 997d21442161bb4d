// A type's first load of connections written in bulk: the rows' cells and
// shared blocks, the graph's first relationships filled in one pass, and
// the named sources pruned.
#include "graph/mutation/bulk_connection_write.h"

#include "graph/dir_graph/disk_property_indexes.h"

#include <fmt/format.h>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <absl/functional/function_ref.h>
#include <absl/hash/hash.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <iterator>
#include <memory>
#include <span>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "graph/dir_graph/edge_run_journal.h"
#include "graph/dir_graph/node_write.h"
#include "graph/dir_graph/type_id_index_entries.h"
#include "graph/embeddings/relationship_stores.h"
#include "graph/indexes/id_index.h"
#include "graph/mutation/base/violations.h"
#include "graph/mutation/bulk_node_write.h"
#include "graph/mutation/connection_admission.h"
#include "graph/mutation/connection_batch.h"
#include "graph/mutation/connection_batch_staging.h"
#include "graph/mutation/connection_stubs.h"
#include "graph/mutation/connection_write_parts.h"
#include "graph/mutation/mutation_batch.h"
#include "graph/parallel/query_pool.h"
#include "graph/schema/base/key_constraints.h"
#include "graph/storage/backend/backend_iter.h"
#include "graph/storage/backend/backend_write.h"
#include "graph/storage/undo_journal.h"
#include "platform/released_pages.h"

namespace tessel::mutation {

using storage::NodeIndex;

using namespace connection_write;

namespace connection_write {

// Whether a first load writes its rows in one pass straight into the heap
// graph (see write_first_load_rows) instead of through the flushes of a
// connection batch. In-memory and mapped graphs hold their relationships in
// the same heap graph and take the pass; graphs recording their changes,
// forked and disk graphs take the batch.
bool writes_first_load_in_bulk(const DirGraph& g, bool first_load) {
  const storage::BackendKind kind = g.backend.kind();
  return first_load && (kind == storage::BackendKind::Memory || kind == storage::BackendKind::Mapped);
}

namespace {

// The property cells of one row of a first load, in column order (nullptr
// for an empty cell, or for a column whose name a stamp takes), and the
// number of entries the row's properties take with the stamps.
struct RowCells {
  const FirstLoadBatch* in = nullptr;
  std::unique_ptr<std::atomic<bool>[]>* column_seen = nullptr;
  std::vector<const Value*> cells;

  std::size_t read(std::size_t row) {
    const std::size_t columns = in->property_cols.size();
    cells.resize(columns);
    std::size_t count = in->stamp_keys.size();
    for (std::size_t c = 0; c < columns; ++c) {
      const Value* v = in->frame->cell(in->property_cols[c], row);
      if (v != nullptr &&
          std::find(in->stamp_keys.begin(), in->stamp_keys.end(), in->column_keys[c]) != in->stamp_keys.end())
        v = nullptr;  // a stamp of the same name takes the column's place
      cells[c] = v;
      if (v == nullptr) continue;
      ++count;
      std::atomic<bool>& seen = (*column_seen)[c];
      if (!seen.load(std::memory_order_relaxed)) seen.store(true, std::memory_order_relaxed);
    }
    return count;
  }
  // The entries read last, then the stamps, into `props` (room made).
  void fill(storage::EdgeProperties& props) const {
    for (std::size_t c = 0; c < cells.size(); ++c)
      if (cells[c] != nullptr) props.emplace_back(in->column_keys[c], *cells[c]);
    for (std::size_t k = 0; k < in->stamp_keys.size(); ++k)
      props.emplace_back(in->stamp_keys[k], (*in->stamps)[k].second);
  }
};

// The property blocks of one run of a first load that rows with alike
// cells share (see EdgeProperties): most relationship properties are a few
// numbers, dates or flags, and their rows then hold one block between them
// instead of a block each. A row shares when it has at most kCells cells,
// each a value with nothing to release, and the stamps have nothing to
// release either; rows are keyed by each cell's kind and bits, so only
// identical cells share (1 and 1.0, or 0.0 and -0.0, do not). The table
// stops taking blocks once it holds kMostBlocks, and stops looking once
// most rows have missed it.
class SharedRowBlocks {
 public:
  static constexpr std::size_t kCells = 4;
  static constexpr std::size_t kMostBlocks = 4096;
  static constexpr std::uint64_t kJudgedAfter = 8192;
  static constexpr std::uint8_t kAbsent = 0xFF;

  struct Key {
    std::array<std::uint64_t, kCells> bits{};
    std::array<std::uint8_t, kCells> tags{};
    friend bool operator==(const Key&, const Key&) = default;
    template <class H>
    friend H AbslHashValue(H h, const Key& k) {
      return H::combine(std::move(h), k.bits, k.tags);
    }
  };

  explicit SharedRowBlocks(bool looking) : looking_(looking) {}
  bool looking() const { return looking_; }

  // The key of a row's cells (nullptr for an empty one); false when the
  // row cannot share.
  static bool key_of(std::span<const Value* const> cells, Key& key) {
    if (cells.size() > kCells) return false;
    key = Key{};
    key.tags.fill(kAbsent);
    for (std::size_t c = 0; c < cells.size(); ++c) {
      if (cells[c] == nullptr) continue;
      const bool plain = std::visit(
          [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T> &&
                          sizeof(T) <= sizeof(std::uint64_t)) {
              std::memcpy(&key.bits[c], &v, sizeof(T));
              return true;
            } else {
              return false;
            }
          },
          cells[c]->data());
      if (!plain) return false;
      key.tags[c] = static_cast<std::uint8_t>(cells[c]->tag());
    }
    return true;
  }
  // The holder of the block kept under `key`, or null.
  storage::EdgeProperties* find(const Key& key) {
    auto it = blocks_.find(key);
    if (it == blocks_.end()) {
      if (++misses_ + hits_ >= kJudgedAfter && misses_ > hits_) looking_ = false;
      return nullptr;
    }
    ++hits_;
    return &it->second;
  }
  // Keeps a holder of `made`'s block (an arena's) under `key`, until the
  // table is full.
  void keep(const Key& key, storage::EdgeProperties& made) {
    if (blocks_.size() < kMostBlocks) blocks_.emplace(key, storage::EdgePropertyBlocks::share(made));
  }

 private:
  absl::flat_hash_map<Key, storage::EdgeProperties> blocks_;
  std::uint64_t hits_ = 0;
  std::uint64_t misses_ = 0;
  bool looking_ = true;
};

// True when every stamp holds a value with nothing to release, so that
// blocks carrying them may be shared.
bool stamps_share(const std::vector<std::pair<std::string, Value>>& stamps) {
  for (const auto& stamp : stamps) {
    const Value* cell = &stamp.second;
    SharedRowBlocks::Key key;
    if (!SharedRowBlocks::key_of(std::span<const Value* const>(&cell, 1), key)) return false;
  }
  return true;
}

// Whether the rows of a first load can be written by fill_graph_first_edges:
// the graph has no edge slot yet and no vacant node slot.
bool fills_first_edges(const storage::HeapGraph& heap) {
  return heap.edge_bound() == 0 && heap.node_count() == heap.node_bound();
}

// The rows written as the first edges of the graph, side by side on the
// query pool: each run of rows makes its own slots in place and takes their
// property blocks from an arena of its own (which the graph then keeps),
// and every list is linked once all slots are made. A run gives the pages
// of the rows it has written back to the system as it goes, so a large
// load holds the new slots and the rows not yet written, never both whole.
// A fill given up leaves every new slot vacant and free.
// REQUIRES: fills_first_edges(heap).
Result<void> fill_graph_first_edges(DirGraph& g, FirstLoadBatch& in, InternedKey type_key,
                                    std::unique_ptr<std::atomic<bool>[]>& column_seen) {
  storage::HeapGraph& heap = g.backend.heap_mut().graph;
  const std::size_t n = in.rows.size();
  const std::size_t workers = std::max<std::size_t>(1, run_in_query_pool([] { return current_worker_count(); }));
  const std::size_t runs = std::clamp<std::size_t>(n / 65536, 1, 4 * workers);
  std::vector<storage::EdgePropertyBlocks> arenas(runs);
  // How far each run made its slots: [run start, made[run]) are made.
  std::vector<std::size_t> made(runs);
  for (std::size_t run = 0; run < runs; ++run) made[run] = n * run / runs;
  // Room for the edge slots, each made as its row is written; the node
  // slots already reach the bound.
  heap.begin_linked_load(heap.node_bound(), static_cast<std::uint32_t>(n), split_rows_on_pool);
  std::atomic<bool> dead_endpoint{false};
  std::atomic<bool> out_of_memory{false};
  const bool shares = stamps_share(*in.stamps);
  // Rows written between two page releases of a run.
  constexpr std::size_t kReleaseRows = 65536;
  run_in_query_pool([&] {
    parallel_detail::for_each_range(runs, 1, [&](std::size_t begin, std::size_t end) {
      RowCells row_cells{&in, &column_seen, {}};
      for (std::size_t run = begin; run < end; ++run) {
        storage::EdgePropertyBlocks& arena = arenas[run];
        SharedRowBlocks shared(shares);
        SharedRowBlocks::Key key;
        const std::size_t start = n * run / runs, stop = n * (run + 1) / runs;
        std::size_t released = start;
        try {
          for (std::size_t i = start; i < stop; ++i) {
            const ResolvedRow& r = in.rows[i];
            if (heap.node(r.source) == nullptr || heap.node(r.target) == nullptr) {
              dead_endpoint.store(true, std::memory_order_relaxed);
              return;
            }
            storage::EdgeRecord rec;
            rec.connection_type = type_key;
            const std::size_t count = row_cells.read(r.row);
            if (count != 0) {
              const bool keyed = shared.looking() && SharedRowBlocks::key_of(row_cells.cells, key);
              if (storage::EdgeProperties* held = keyed ? shared.find(key) : nullptr) {
                rec.properties = storage::EdgePropertyBlocks::share(*held);
              } else {
                rec.properties = arena.make(count);
                row_cells.fill(rec.properties);
                if (keyed) shared.keep(key, rec.properties);
              }
            }
            // Linked once every slot is made.
            heap.place_linked_edge(static_cast<storage::EdgeIndex>(i), r.source, r.target, storage::kNoIndex,
                                   storage::kNoIndex, std::move(rec));
            made[run] = i + 1;
            // Only this run reads its rows, and never again once written;
            // the pages are given back from the run's start, so that none
            // between two releases is kept.
            if (i + 1 - released == kReleaseRows || i + 1 == stop) {
              platform::release_whole_pages(&in.rows[start], (i + 1 - start) * sizeof(ResolvedRow));
              released = i + 1;
            }
          }
        } catch (const std::bad_alloc&) {
          out_of_memory.store(true, std::memory_order_relaxed);
          return;
        }
      }
    });
  });
  // Pages of it are gone: nothing may read it again.
  in.rows = std::vector<ResolvedRow>();
  // The lists are linked in up to eight runs side by side, each holding two
  // list ends a node meanwhile: no more runs than keep those ends within a
  // tenth of the new slots' bytes, as they come on top of the slots.
  const std::size_t ends_per_run = 2 * sizeof(storage::EdgeIndex) * std::max<std::size_t>(1, heap.node_bound());
  const std::size_t affordable_runs = n * storage::HeapGraph::edge_slot_bytes() / 10 / ends_per_run;
  const std::size_t chunks = std::min<std::size_t>({8, workers, std::max<std::size_t>(1, affordable_runs)});
  if (dead_endpoint.load() || out_of_memory.load()) {
    // Every new slot vacant (a made one's record gone before the arenas go)
    // and free, so that the graph still holds no edge.
    std::vector<storage::EdgeIndex> vacant(n);
    for (std::size_t run = 0; run < runs; ++run)
      for (std::size_t i = n * run / runs, stop = n * (run + 1) / runs; i < stop; ++i) {
        const auto e = static_cast<storage::EdgeIndex>(i);
        if (i < made[run])
          heap.set_loaded_edge(e, storage::kNoIndex, storage::kNoIndex, {});
        else
          heap.place_vacant_edge(e);
      }
    for (std::size_t i = 0; i < n; ++i) vacant[i] = static_cast<storage::EdgeIndex>(n - 1 - i);
    heap.placed_edges(static_cast<std::uint32_t>(n));
    heap.finish_linked_load({}, std::move(vacant));
    if (dead_endpoint.load())
      return GraphError::internal("an endpoint the id index named is not a live node", TESSEL_HERE);
    return GraphError::out_of_memory("a relationship load ran out of memory; nothing of it was kept");
  }
  heap.placed_edges(static_cast<std::uint32_t>(n));
  for (storage::EdgePropertyBlocks& arena : arenas) heap.adopt_property_blocks(std::move(arena));
  heap.finish_linked_load({}, {});
  heap.link_all_edges(split_rows_on_pool, chunks);
  return ok();
}

}  // namespace

// The rows of a first load written as new relationships in one pass, as the
// batch's flushes would leave them: slots in row order, each at the head of
// its endpoints' lists, journalled for rollback (as one edge run when the
// slots are consecutive). The first edges of a graph are filled side by
// side on the query pool (fill_graph_first_edges); other rows have their
// property lists built there and are linked one by one. Returns the
// property keys the rows carry.
Result<std::vector<InternedKey>> write_first_load_rows(DirGraph& g, FirstLoadBatch& in, InternedKey type_key,
                                                       PendingRelationshipChecks* pending) {
  const std::size_t n = in.rows.size();
  std::vector<InternedKey> carried;
  if (n == 0) return carried;
  storage::MemoryGraph& memory = g.backend.heap_mut();
  storage::HeapGraph& heap = memory.graph;
  if (std::uint64_t{heap.edge_bound()} + n >= storage::kNoIndex)
    return GraphError::argument("the graph holds at most 4294967295 edge slots");

  const std::size_t columns = in.property_cols.size();
  std::unique_ptr<std::atomic<bool>[]> column_seen(new std::atomic<bool>[columns + 1]);
  for (std::size_t c = 0; c <= columns; ++c) column_seen[c].store(false, std::memory_order_relaxed);
  UndoJournal* journal = g.backend.journal();
  const storage::EdgeIndex first_slot = heap.edge_bound();
  if (pending != nullptr) pending->added_edges.reserve(pending->added_edges.size() + n);

  if (fills_first_edges(heap)) {
    // The graph's first edges take slots 0..n-1, journalled as one run
    // whose entry is made before any slot is written.
    if (journal != nullptr) journal_edge_run(*journal, 0, 0);
    g.bump_version();
    TESSEL_TRY(fill_graph_first_edges(g, in, type_key, column_seen));
    const auto end = static_cast<storage::EdgeIndex>(n);
    if (journal != nullptr) extend_last_edge_run(*journal, end);
    if (pending != nullptr)
      for (storage::EdgeIndex e = 0; e < end; ++e) pending->added_edges.push_back(e);
  } else {
    // Each row is linked at the head of its endpoints' lists as it is
    // written: without a vacant slot the slots are consecutive and
    // journalled as one run, otherwise each is journalled as it is taken.
    std::vector<storage::EdgeRecord> records(n);
    std::atomic<bool> dead_endpoint{false};
    split_rows_on_pool(n, [&](std::size_t begin, std::size_t end) {
      RowCells row_cells{&in, &column_seen, {}};
      for (std::size_t i = begin; i < end; ++i) {
        const ResolvedRow& r = in.rows[i];
        if (heap.node(r.source) == nullptr || heap.node(r.target) == nullptr)
          dead_endpoint.store(true, std::memory_order_relaxed);
        storage::EdgeRecord& rec = records[i];
        rec.connection_type = type_key;
        const std::size_t count = row_cells.read(r.row);
        if (count == 0) continue;
        rec.properties.reserve(count);
        row_cells.fill(rec.properties);
      }
    });
    if (dead_endpoint.load())
      return GraphError::internal("an endpoint the id index named is not a live node", TESSEL_HERE);
    const bool appends = heap.edge_count() == first_slot;
    if (appends) heap.reserve(heap.node_bound(), std::size_t{first_slot} + n);
    if (journal != nullptr && !appends) {
      journal->records.reserve(journal->records.size() + n);
      journal->created_edges.reserve(journal->created_edges.size() + n);
    }
    // The run's entry is made before any slot is written (and covers only
    // the slots written), so nothing allocates once writing has begun: the
    // slots and the journal always agree.
    std::size_t added = 0;
    if (journal != nullptr && appends) journal_edge_run(*journal, first_slot, first_slot);
    g.bump_version();
    std::optional<GraphError> refused;
    for (; added < n; ++added) {
      const ResolvedRow& r = in.rows[added];
      Result<storage::EdgeIndex> slot = heap.add_edge(r.source, r.target, std::move(records[added]));
      if (!slot.ok()) {
        refused = std::move(slot).error();
        break;
      }
      const storage::EdgeIndex e = *slot;
      // A vacated slot below a text index's mark is marked as changed.
      if (const storage::TextWatch* watch = storage::find_text_watch(g.backend); watch != nullptr && !appends)
        storage::watch_relationship_changed(*watch, type_key, e);
      if (!appends && memory.slot_mirror && !memory.vacated_edges.empty()) memory.vacated_edges.pop_back();
      if (journal != nullptr && !appends) {
        journal->push(undo::EdgeAdded{e});
        journal->created_edges.insert(e);
      }
      if (pending != nullptr) pending->added_edges.push_back(e);
    }
    in.rows = std::vector<ResolvedRow>();
    if (journal != nullptr && appends)
      extend_last_edge_run(*journal, static_cast<storage::EdgeIndex>(first_slot + added));
    if (refused) return std::move(*refused);
  }

  for (std::size_t c = 0; c < columns; ++c)
    if (column_seen[c].load() && std::find(carried.begin(), carried.end(), in.column_keys[c]) == carried.end())
      carried.push_back(in.column_keys[c]);
  for (InternedKey key : in.stamp_keys)
    if (std::find(carried.begin(), carried.end(), key) == carried.end()) carried.push_back(key);
  return carried;
}

// Removes the relationships of the type that leave the existing source
// nodes the rows name (the replace load), before any row is written.
Result<void> prune_named_sources(DirGraph& g, const ConnectionLoadSpec& spec, const EndpointResolution& res,
                                 PendingRelationshipChecks* pending) {
  absl::flat_hash_set<NodeIndex> sources;
  for (const auto& r : res.resolved) sources.insert(r.source);
  for (const auto& p : res.pending)
    if (auto s = indexes::lookup_node_by_id(g, spec.source_type, p.source_id)) sources.insert(*s);
  const InternedKey type = name_key(spec.connection_type);
  std::vector<std::tuple<storage::EdgeIndex, NodeIndex, NodeIndex>> doomed;
  for (NodeIndex s : sources) {
    auto it = storage::backend_edges_directed(g.backend, s, storage::Direction::Outgoing);
    while (auto e = it.next())
      if (e->record->connection_type == type) doomed.emplace_back(e->index, s, e->target);
  }
  if (!doomed.empty()) g.bump_version();
  for (const auto& [edge, source, target] : doomed) {
    if (!embeddings::remove_relationship(g, edge)) continue;
    if (pending != nullptr && pending->relationship_rules_active)
      pending->removed_edges.push_back({type, source, target});
  }
  invalidate_edge_caches(g);
  return {};
}

}  // namespace connection_write

bool is_first_load_for_source_type(const DirGraph& g, std::string_view connection_type, std::string_view source_type) {
  auto it = g.connection_type_metadata->find(std::string(connection_type));
  if (it == g.connection_type_metadata->end()) return true;
  const auto& sources = it->second.source_types;
  return !sources.empty() && !sources.contains(std::string(source_type));
}

}  // namespace tessel::mutation
