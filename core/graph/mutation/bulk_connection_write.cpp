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
#include "graph/dir_graph/undo_journal.h"
#include "graph/embeddings/relationship_stores.h"
#include "graph/indexes/id_index.h"
#include "graph/mutation/bulk_node_write.h"
#include "graph/mutation/connection_admission.h"
#include "graph/mutation/connection_batch.h"
#include "graph/mutation/connection_batch_staging.h"
#include "graph/mutation/connection_stubs.h"
#include "graph/mutation/mutation_batch.h"
#include "graph/mutation/violations.h"
#include "graph/parallel/query_pool.h"
#include "graph/schema/key_constraints.h"
#include "graph/storage/backend/backend_iter.h"
#include "graph/storage/backend/backend_write.h"

namespace tessel::mutation {

namespace {

using storage::NodeIndex;

struct ResolvedRow {
  std::size_t row = 0;
  NodeIndex source = 0;
  NodeIndex target = 0;
};

struct PendingRow {
  std::size_t row = 0;
  Value source_id;
  Value target_id;
};

// Distinct ids in order of first appearance.
struct MissingIds {
  std::vector<Value> ids;
  absl::flat_hash_set<Value, ValueHash, ValueEq> seen;
  void add(const Value& id) {
    if (seen.insert(id).second) ids.push_back(id);
  }
};

struct EndpointResolution {
  std::vector<ResolvedRow> resolved;
  std::vector<PendingRow> pending;
  MissingIds missing_sources, missing_targets;
  std::uint64_t null_sources = 0;
  std::uint64_t null_targets = 0;
};

// Endpoint ids found through the graph's id index, one lookup each (the
// first lookup of a type builds its entry).
struct EndpointIndexLookup {
  const DirGraph* g = nullptr;
  const ConnectionLoadSpec* spec = nullptr;
  std::optional<NodeIndex> source(const Value& id) const {
    return indexes::lookup_node_by_id(*g, spec->source_type, id);
  }
  std::optional<NodeIndex> target(const Value& id) const {
    return indexes::lookup_node_by_id(*g, spec->target_type, id);
  }
};

// Endpoint ids found in the two types' built entries directly, while the
// caller holds the id index's read lock once for all rows.
struct EndpointEntryLookup {
  const indexes::IdIndexEntry* sources = nullptr;
  const indexes::IdIndexEntry* targets = nullptr;
  std::optional<NodeIndex> source(const Value& id) const { return indexes::lookup_in_entry(*sources, id); }
  std::optional<NodeIndex> target(const Value& id) const { return indexes::lookup_in_entry(*targets, id); }
  // Asks for the table slots of a later row's ids ahead of their lookups,
  // where an entry is one integer map, so that the lookups of several rows
  // wait on memory together.
  void prefetch(const Value* source_id, const Value* target_id) const {
    prefetch_id(*sources, source_id);
    prefetch_id(*targets, target_id);
  }
  static void prefetch_id(const indexes::IdIndexEntry& entry, const Value* id) {
    if (id == nullptr || !entry.is_owned()) return;
    const indexes::IntegerIdTable* table = std::get<indexes::IdMap>(entry.form).integer_table();
    if (table == nullptr) return;
    if (const std::optional<std::uint32_t> u = indexes::id_u32_form(*id)) table->prefetch(*u);
  }
};

// True when two ids are the same integer of the same kind, so that one
// lookup answers both.
bool same_integer_id(const Value& a, const Value& b) {
  if (a.tag() != b.tag()) return false;
  if (const auto* x = std::get_if<UniqueId>(&a.data())) return x->value == std::get<UniqueId>(b.data()).value;
  if (const std::int64_t* x = a.as_int()) return *x == *b.as_int();
  return false;
}

// The rows [begin, end) resolved in row order: each resolved row goes to
// `keep`, the rest are noted in `out`. A source id the row before named too
// (rows grouped by source repeat theirs) is not looked up again.
template <class Lookup, class Keep>
void resolve_endpoint_rows(const ColumnFrame& frame, const Lookup& lookup, std::size_t source_col,
                           std::size_t target_col, std::size_t begin, std::size_t end, EndpointResolution& out,
                           Keep&& keep) {
  constexpr std::size_t kPrefetchRows = 16;
  const Value* last_sid = nullptr;
  std::optional<NodeIndex> last_s;
  for (std::size_t row = begin; row < end; ++row) {
    if constexpr (requires { lookup.prefetch(nullptr, nullptr); })
      if (row + kPrefetchRows < end)
        lookup.prefetch(frame.cell(source_col, row + kPrefetchRows), frame.cell(target_col, row + kPrefetchRows));
    const Value* sid = frame.cell(source_col, row);
    if (sid == nullptr) {
      ++out.null_sources;
      continue;
    }
    const Value* tid = frame.cell(target_col, row);
    if (tid == nullptr) {
      ++out.null_targets;
      continue;
    }
    if (last_sid == nullptr || !same_integer_id(*sid, *last_sid)) last_s = lookup.source(*sid);
    last_sid = sid;
    const std::optional<NodeIndex> s = last_s;
    auto t = lookup.target(*tid);
    if (s && t) {
      keep(ResolvedRow{row, *s, *t});
      continue;
    }
    if (!s) out.missing_sources.add(*sid);
    if (!t) out.missing_targets.add(*tid);
    out.pending.push_back({row, *sid, *tid});
  }
}

// Rows [first, end) resolved after the rows already in `out`: a large frame
// in runs of rows side by side on the query pool (lookups only read the
// graph), the runs joined in row order, so the outcome is the one a single
// pass gives. Every run writes its resolved rows into its own stretch of
// the one array they end in, and the stretches are then closed up in place,
// so the rows are held once.
template <class Lookup>
void resolve_remaining_rows(const ColumnFrame& frame, const Lookup& lookup, std::size_t source_col,
                            std::size_t target_col, std::size_t first, EndpointResolution& out) {
  constexpr std::size_t kRunRows = std::size_t{1} << 16;
  const std::size_t rows = frame.row_count();
  if (rows - first <= kRunRows || current_worker_count() < 2) {
    out.resolved.reserve(out.resolved.size() + (rows - first));
    resolve_endpoint_rows(frame, lookup, source_col, target_col, first, rows, out,
                          [&](const ResolvedRow& r) { out.resolved.push_back(r); });
    return;
  }
  const std::size_t runs = (rows - first + kRunRows - 1) / kRunRows;
  const std::size_t before = out.resolved.size();
  out.resolved.resize(before + (rows - first));
  ResolvedRow* const all = out.resolved.data() + before;
  std::vector<EndpointResolution> parts(runs);
  std::vector<std::size_t> kept(runs, 0);
  run_in_query_pool([&] {
    parallel_detail::for_each_range(runs, 1, [&](std::size_t begin, std::size_t end) {
      for (std::size_t r = begin; r < end; ++r) {
        ResolvedRow* const at = all + r * kRunRows;
        std::size_t& count = kept[r];
        const std::size_t from = first + r * kRunRows;
        resolve_endpoint_rows(frame, lookup, source_col, target_col, from, std::min(rows, from + kRunRows), parts[r],
                              [at, &count](const ResolvedRow& row) { at[count++] = row; });
      }
    });
  });
  std::size_t resolved = 0;
  for (std::size_t r = 0; r < runs; ++r) {
    // A run's stretch starts at or after the rows kept so far.
    if (resolved != r * kRunRows) std::copy(all + r * kRunRows, all + r * kRunRows + kept[r], all + resolved);
    resolved += kept[r];
    EndpointResolution& part = parts[r];
    std::move(part.pending.begin(), part.pending.end(), std::back_inserter(out.pending));
    for (const Value& id : part.missing_sources.ids) out.missing_sources.add(id);
    for (const Value& id : part.missing_targets.ids) out.missing_targets.add(id);
    out.null_sources += part.null_sources;
    out.null_targets += part.null_targets;
    part = EndpointResolution{};
  }
  out.resolved.resize(before + resolved);
}

EndpointResolution resolve_endpoint_ids(const DirGraph& g, const ColumnFrame& frame, const ConnectionLoadSpec& spec,
                                        std::size_t source_col, std::size_t target_col) {
  const std::size_t rows = frame.row_count();
  EndpointResolution out;
  // The first row builds the id indexes of both types, once.
  const std::size_t first = std::min<std::size_t>(rows, 1);
  const EndpointIndexLookup by_index{&g, &spec};
  resolve_endpoint_rows(frame, by_index, source_col, target_col, 0, first, out,
                        [&](const ResolvedRow& r) { out.resolved.push_back(r); });
  if (first == rows) return out;
  // With both entries built, every further row reads them under one hold of
  // the index's lock instead of taking it twice per row.
  const bool read_entries = g.id_index.with_entries([&](const auto& entries) {
    auto sources = entries.find(spec.source_type);
    auto targets = entries.find(spec.target_type);
    if (sources == entries.end() || targets == entries.end()) return false;
    resolve_remaining_rows(frame, EndpointEntryLookup{&sources->second, &targets->second}, source_col, target_col,
                           first, out);
    return true;
  });
  if (!read_entries) resolve_remaining_rows(frame, by_index, source_col, target_col, first, out);
  return out;
}

// The rows ordered by source node, each source's rows keeping their order:
// a counting sort over the source indexes (a comparison sort for few rows).
void group_by_source(std::vector<ResolvedRow>& rows) {
  if (std::is_sorted(rows.begin(), rows.end(),
                     [](const ResolvedRow& a, const ResolvedRow& b) { return a.source < b.source; }))
    return;
  if (rows.size() < 4096) {
    std::stable_sort(rows.begin(), rows.end(),
                     [](const ResolvedRow& a, const ResolvedRow& b) { return a.source < b.source; });
    return;
  }
  NodeIndex bound = 0;
  for (const ResolvedRow& r : rows) bound = std::max(bound, r.source);
  std::vector<std::size_t> starts(static_cast<std::size_t>(bound) + 2, 0);
  for (const ResolvedRow& r : rows) ++starts[static_cast<std::size_t>(r.source) + 1];
  for (std::size_t i = 1; i < starts.size(); ++i) starts[i] += starts[i - 1];
  std::vector<ResolvedRow> sorted(rows.size());
  for (const ResolvedRow& r : rows) sorted[starts[r.source]++] = r;
  rows = std::move(sorted);
}

// The title column of one side, when its field is given and names a column.
std::optional<std::size_t> title_column(const ColumnFrame& frame, const std::optional<std::string>& field) {
  return field ? frame.position(*field) : std::nullopt;
}

Result<void> apply_row_titles(DirGraph& g, const ColumnFrame& frame, std::size_t row, NodeIndex source,
                              NodeIndex target, std::optional<std::size_t> source_title,
                              std::optional<std::size_t> target_title) {
  if (source_title) disk::mark_index_node_changed(g, source, std::nullopt, "title");
  if (target_title) disk::mark_index_node_changed(g, target, std::nullopt, "title");
  if (source_title)
    if (const Value* t = frame.cell(*source_title, row))
      TESSEL_TRY(storage::backend_set_node_title(g.backend, source, *t));
  if (target_title)
    if (const Value* t = frame.cell(*target_title, row))
      TESSEL_TRY(storage::backend_set_node_title(g.backend, target, *t));
  return {};
}

// Stub nodes for the distinct missing ids of one side: written by the node
// writer under "preserve", each holding its id and the provisional marker.
Result<std::uint64_t> vivify_side(DirGraph& g, const std::string& node_type, const std::vector<Value>& ids) {
  if (ids.empty()) return std::uint64_t{0};
  ColumnFrame stubs;
  FrameColumn id_column{"id", ColumnKind::String, ids};
  if (std::all_of(ids.begin(), ids.end(), [](const Value& v) { return v.as_int() != nullptr; }))
    id_column.kind = ColumnKind::Int64;
  stubs.columns.push_back(std::move(id_column));
  stubs.columns.push_back(
      FrameColumn{std::string(kProvisionalProperty), ColumnKind::Boolean, std::vector<Value>(ids.size(), Value(true))});
  NodeLoadSpec spec{node_type, "id", std::nullopt, std::string("preserve")};
  NodeAddReport made = TESSEL_TRY(add_nodes_batch(g, std::move(stubs), spec));
  return made.nodes_created;
}

// Runs body over [0, n) on the query pool, in ranges sized for its workers.
void split_rows_on_pool(std::size_t n, absl::FunctionRef<void(std::size_t, std::size_t)> body) {
  run_in_query_pool([&] {
    const std::size_t grain = std::max<std::size_t>(1, n / (4 * std::max<std::size_t>(1, current_worker_count())));
    parallel_detail::for_each_range(n, grain, body);
  });
}

// Whether a first load writes its rows in one pass straight into the heap
// graph (see write_first_load_rows) instead of through the flushes of a
// connection batch. In-memory and mapped graphs hold their relationships in
// the same heap graph and take the pass; graphs recording their changes,
// forked and disk graphs take the batch.
bool writes_first_load_in_bulk(const DirGraph& g, bool first_load) {
  const storage::BackendKind kind = g.backend.kind();
  return first_load && (kind == storage::BackendKind::Memory || kind == storage::BackendKind::Mapped);
}

// What one pass of a first load takes: the kept rows in the order the batch
// would have written them, and the keys of their property cells and stamps.
struct FirstLoadBatch {
  const ColumnFrame* frame = nullptr;
  std::span<const std::size_t> property_cols;
  std::span<const InternedKey> column_keys;
  std::span<const InternedKey> stamp_keys;
  const std::vector<std::pair<std::string, Value>>* stamps = nullptr;
  std::vector<ResolvedRow> rows;
};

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
// query pool: the slots are made vacant first, each run of rows fills its
// slots and takes their property blocks from an arena of its own (which the
// graph then keeps), and every list is linked once all slots are filled. A
// fill given up leaves the new slots vacant and free.
// REQUIRES: fills_first_edges(heap).
Result<void> fill_graph_first_edges(DirGraph& g, const FirstLoadBatch& in, InternedKey type_key,
                                    std::unique_ptr<std::atomic<bool>[]>& column_seen) {
  storage::HeapGraph& heap = g.backend.heap_mut().graph;
  const std::size_t n = in.rows.size();
  const std::size_t workers = std::max<std::size_t>(1, run_in_query_pool([] { return current_worker_count(); }));
  const std::size_t runs = std::clamp<std::size_t>(n / 65536, 1, 4 * workers);
  std::vector<storage::EdgePropertyBlocks> arenas(runs);
  // Grows only the edge slots: the node slots already reach the bound.
  heap.begin_load(heap.node_bound(), static_cast<std::uint32_t>(n), split_rows_on_pool);
  std::atomic<bool> dead_endpoint{false};
  std::atomic<bool> out_of_memory{false};
  const bool shares = stamps_share(*in.stamps);
  run_in_query_pool([&] {
    parallel_detail::for_each_range(runs, 1, [&](std::size_t begin, std::size_t end) {
      RowCells row_cells{&in, &column_seen, {}};
      for (std::size_t run = begin; run < end; ++run) {
        storage::EdgePropertyBlocks& arena = arenas[run];
        SharedRowBlocks shared(shares);
        SharedRowBlocks::Key key;
        try {
          for (std::size_t i = n * run / runs, stop = n * (run + 1) / runs; i < stop; ++i) {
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
            heap.set_loaded_edge(static_cast<storage::EdgeIndex>(i), r.source, r.target, std::move(rec));
          }
        } catch (const std::bad_alloc&) {
          out_of_memory.store(true, std::memory_order_relaxed);
          return;
        }
      }
    });
  });
  const std::size_t chunks = std::min<std::size_t>(8, workers);
  if (dead_endpoint.load() || out_of_memory.load()) {
    // Every new slot vacant again (its record gone before the arenas go)
    // and free, so that the graph still holds no edge.
    std::vector<storage::EdgeIndex> vacant(n);
    for (std::size_t i = 0; i < n; ++i) {
      heap.set_loaded_edge(static_cast<storage::EdgeIndex>(i), storage::kNoIndex, storage::kNoIndex, {});
      vacant[i] = static_cast<storage::EdgeIndex>(n - 1 - i);
    }
    heap.finish_load({}, std::move(vacant), split_rows_on_pool, chunks);
    if (dead_endpoint.load())
      return GraphError::internal("an endpoint the id index named is not a live node", TESSEL_HERE);
    return GraphError::out_of_memory("a relationship load ran out of memory; nothing of it was kept");
  }
  for (storage::EdgePropertyBlocks& arena : arenas) heap.adopt_property_blocks(std::move(arena));
  heap.finish_load({}, {}, split_rows_on_pool, chunks);
  return ok();
}

// The rows of a first load written as new relationships in one pass, as the
// batch's flushes would leave them: slots in row order, each at the head of
// its endpoints' lists, journalled for rollback (as one edge run when the
// slots are consecutive). The first edges of a graph are filled side by
// side on the query pool (fill_graph_first_edges); other rows have their
// property lists built there and are linked one by one. Returns the
// property keys the rows carry.
Result<std::vector<InternedKey>> write_first_load_rows(DirGraph& g, const FirstLoadBatch& in, InternedKey type_key,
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

// One row of a first load, as the identical-rows count sees it: its two
// endpoints and its property cells, read from the frame on demand.
struct RowKey {
  NodeIndex source = 0;
  NodeIndex target = 0;
  std::size_t row = 0;
};

struct RowKeyOps {
  const ColumnFrame* frame = nullptr;
  const std::vector<std::size_t>* columns = nullptr;

  std::size_t operator()(const RowKey& k) const {
    std::size_t h = absl::HashOf(k.source, k.target);
    for (std::size_t c : *columns) {
      const Value* v = frame->cell(c, k.row);
      h = absl::HashOf(h, v == nullptr ? std::size_t{0} : value_hash(*v) + 1);
    }
    return h;
  }
  bool operator()(const RowKey& a, const RowKey& b) const {
    if (a.source != b.source || a.target != b.target) return false;
    for (std::size_t c : *columns) {
      const Value* x = frame->cell(c, a.row);
      const Value* y = frame->cell(c, b.row);
      if ((x == nullptr) != (y == nullptr) || (x != nullptr && !value_equals(*x, *y))) return false;
    }
    return true;
  }
};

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

}  // namespace

bool is_first_load_for_source_type(const DirGraph& g, std::string_view connection_type, std::string_view source_type) {
  auto it = g.connection_type_metadata->find(std::string(connection_type));
  if (it == g.connection_type_metadata->end()) return true;
  const auto& sources = it->second.source_types;
  return !sources.empty() && !sources.contains(std::string(source_type));
}

namespace {

// Everything a relationship load decides before its first write: the mode,
// the columns, the endpoints found and missing, whether it is a first load,
// and the batch's admission (whose advisories it keeps).
struct ConnectionPlan {
  ConflictHandling mode = ConflictHandling::Update;
  std::size_t source_col = 0, target_col = 0;
  std::optional<std::size_t> source_title, target_title;
  EndpointResolution res;
  bool first_load = false;
  std::vector<std::size_t> property_cols;
  std::vector<std::string> ontology_texts;
};

Result<ConnectionPlan> plan_connections(const DirGraph& g, const ColumnFrame& frame, const ConnectionLoadSpec& spec) {
  std::vector<std::string_view> names = {spec.connection_type, spec.source_type, spec.target_type, kProvisionalProperty,
                                         "updated_at",         "git_sha",        "modified_by"};
  for (const auto& c : frame.columns) names.push_back(c.name);
  TESSEL_TRY(intern_names(*g.interner, names));
  ConnectionPlan plan;
  plan.mode = TESSEL_TRY(parse_conflict_word(spec.conflict_handling));

  const auto source_col = frame.position(spec.source_id_field);
  if (!source_col)
    return GraphError::argument(fmt::format("Source ID column '{}' not found in DataFrame. Available columns: [{}]",
                                            spec.source_id_field, frame.joined_names()));
  const auto target_col = frame.position(spec.target_id_field);
  if (!target_col)
    return GraphError::argument(fmt::format("Target ID column '{}' not found in DataFrame. Available columns: [{}]",
                                            spec.target_id_field, frame.joined_names()));
  plan.source_col = *source_col;
  plan.target_col = *target_col;
  plan.source_title = title_column(frame, spec.source_title_field);
  plan.target_title = title_column(frame, spec.target_title_field);

  // Ids are looked up per node type: a nameless type has no ids, and the
  // stubs of its missing endpoints would be nodes of no type.
  if (spec.source_type.empty() || spec.target_type.empty()) return GraphError::argument("Node types cannot be empty");
  plan.res = resolve_endpoint_ids(g, frame, spec, *source_col, *target_col);
  plan.first_load =
      spec.replace || spec.append || is_first_load_for_source_type(g, spec.connection_type, spec.source_type);

  // Property columns: all but the id columns and the given title columns.
  for (std::size_t c = 0; c < frame.columns.size(); ++c) {
    const std::string& name = frame.columns[c].name;
    if (name == spec.source_id_field || name == spec.target_id_field) continue;
    if (spec.source_title_field && name == *spec.source_title_field) continue;
    if (spec.target_title_field && name == *spec.target_title_field) continue;
    plan.property_cols.push_back(c);
  }

  // The batch judged as a whole before anything is written.
  ConnectionBatchSpec judged;
  judged.connection_type = spec.connection_type;
  judged.source_type = spec.source_type;
  judged.target_type = spec.target_type;
  for (std::size_t c : plan.property_cols) judged.property_columns.push_back(frame.columns[c].name);
  judged.row_source = [&](std::size_t row, std::size_t column) -> std::optional<Value> {
    const Value* v = frame.cell(plan.property_cols[column], row);
    return v ? std::optional<Value>(*v) : std::nullopt;
  };
  AdmissionRules rules{&g.constraint_registries, g.ontology.ontology.get(), g.ontology.edge_gate_active};
  if (!connection_batch_is_judged(spec.connection_type, rules)) return plan;
  judged.index_rows.reserve(plan.res.resolved.size());
  for (const auto& r : plan.res.resolved) judged.index_rows.emplace_back(r.row, r.source, r.target);
  for (const auto& p : plan.res.pending) judged.id_rows.emplace_back(p.source_id, p.row, p.target_id);
  judged.edge_write_mode = plan.first_load                          ? EdgeWriteMode::Append
                           : plan.mode == ConflictHandling::Replace ? EdgeWriteMode::Replace
                                                                    : EdgeWriteMode::Merge;
  judged.conflict_handling = plan.mode;
  auto admitted = admit_connection_batch(judged, g, rules);
  if (auto* refusal = std::get_if<AdmissionRefusal>(&admitted)) return std::move(refusal->error);
  plan.ontology_texts = std::move(std::get<std::vector<std::string>>(admitted));
  return plan;
}

}  // namespace

Result<void> check_connections(const DirGraph& g, const ColumnFrame& frame, const ConnectionLoadSpec& spec) {
  TESSEL_TRY(plan_connections(g, frame, spec));
  return {};
}

namespace {

// Frees the cells of the id columns once the plan has found the endpoints,
// keeping a column the load still reads (a title or property column).
void free_id_cells(ColumnFrame& frame, const ConnectionPlan& plan) {
  for (std::size_t c : {plan.source_col, plan.target_col}) {
    if (c == plan.source_title || c == plan.target_title) continue;
    if (std::find(plan.property_cols.begin(), plan.property_cols.end(), c) != plan.property_cols.end()) continue;
    frame.columns[c].cells = std::vector<Value>();
  }
}

Result<ConnectionAddReport> write_connections(DirGraph& g, const ColumnFrame& frame, const ConnectionLoadSpec& spec,
                                              ColumnFrame* freeing_ids) {
  const std::size_t frame_rows = frame.row_count();
  ConnectionPlan plan = TESSEL_TRY(plan_connections(g, frame, spec));
  if (freeing_ids != nullptr) free_id_cells(*freeing_ids, plan);
  const ConflictHandling mode = plan.mode;
  const bool first_load = plan.first_load;
  const auto& property_cols = plan.property_cols;
  const auto& source_title = plan.source_title;
  const auto& target_title = plan.target_title;
  EndpointResolution& res = plan.res;

  // Rows that would be duplicates of an earlier identical row of a first load.
  DuplicateEdgeStats dup_stats;
  dup_stats.keyed_by_properties = !property_cols.empty();
  dup_stats.distinct_mode = spec.distinct ? 1 : 0;
  ConnectionAddReport report;
  std::vector<std::string>& ontology_texts = plan.ontology_texts;

  ConnectionBatch batch = new_connection_batch(std::min<std::uint64_t>(frame_rows, kConnectionFlushRows));
  configure_connection_batch(batch, mode, first_load);
  batch.pending = &g.relationship_checks;
  std::vector<std::pair<std::string, Value>> stamps;
  if (auto_timestamp_enabled(g.schema, spec.connection_type)) stamps = provenance_fields(g);

  // The type and every property name are staged once for the whole load.
  std::vector<std::string_view> staged_names;
  for (std::size_t c : property_cols) staged_names.push_back(frame.columns[c].name);
  for (const auto& stamp : stamps) staged_names.push_back(stamp.first);
  const std::vector<InternedKey> staged_keys =
      TESSEL_TRY(stage_connection_names(batch, g, spec.connection_type, staged_names));
  const InternedKey type_key = staged_keys[0];
  const std::span<const InternedKey> column_keys(staged_keys.data() + 1, property_cols.size());
  const std::span<const InternedKey> stamp_keys(staged_keys.data() + 1 + property_cols.size(), stamps.size());
  auto row_properties = [&](std::size_t row) {
    std::vector<std::pair<InternedKey, Value>> props;
    props.reserve(property_cols.size() + stamps.size());
    for (std::size_t i = 0; i < property_cols.size(); ++i)
      if (const Value* v = frame.cell(property_cols[i], row)) props.emplace_back(column_keys[i], *v);
    for (std::size_t i = 0; i < stamps.size(); ++i) {
      const InternedKey key = stamp_keys[i];
      std::erase_if(props, [key](const auto& p) { return p.first == key; });
      props.emplace_back(key, stamps[i].second);
    }
    return props;
  };

  // Identical rows of a first load: counted for the advisory, or dropped
  // under `distinct`. Rows are told apart by their endpoints first; only
  // rows of a pair seen before are compared by their property cells.
  const RowKeyOps ops{&frame, &property_cols};
  absl::flat_hash_map<RowKey, std::uint32_t, RowKeyOps, RowKeyOps> copies(0, ops, ops);
  struct PairSeen {
    std::size_t first_row = 0;
    bool repeated = false;
  };
  absl::flat_hash_map<std::pair<NodeIndex, NodeIndex>, PairSeen> pairs_seen;
  std::uint64_t unrepeated_pairs = 0;
  const bool track = first_load;
  // Without `distinct` the count only feeds the advisory: it looks at the
  // first rows alone, so a large load keeps no per-row table.
  constexpr std::uint64_t kCountedRows = 1'000'000;
  auto copies_of = [&](std::size_t row, NodeIndex s, NodeIndex t) -> std::uint32_t {
    auto [it, added] = pairs_seen.try_emplace(std::pair{s, t}, PairSeen{row, false});
    if (added) {
      ++unrepeated_pairs;
      return 1;
    }
    if (!it->second.repeated) {
      it->second.repeated = true;
      --unrepeated_pairs;
      copies[RowKey{s, t, it->second.first_row}] = 1;
    }
    return ++copies[RowKey{s, t, row}];
  };

  std::uint64_t pushed = 0;
  std::uint64_t failed = 0;
  // A first load into a heap graph keeps its rows and writes them in one
  // pass at the end; any other load goes through the batch's flushes.
  const bool bulk = writes_first_load_in_bulk(g, first_load);
  FirstLoadBatch bulk_rows{&frame, property_cols, column_keys, stamp_keys, &stamps, {}};
  if (bulk && spec.distinct) bulk_rows.rows.reserve(res.resolved.size() + res.pending.size());
  // Counts the row for the identical-rows advisory; false when `distinct`
  // drops it as a copy.
  auto push_tracked = [&](std::size_t row, NodeIndex s, NodeIndex t) -> bool {
    if (track && !spec.distinct && dup_stats.rows_seen == kCountedRows) dup_stats.capped = true;
    if (track && !dup_stats.capped) {
      const std::uint32_t n = copies_of(row, s, t);
      ++dup_stats.rows_seen;
      dup_stats.max_copies = std::max(dup_stats.max_copies, n);
      if (spec.distinct && n > 1) return false;
    }
    return true;
  };
  auto push = [&](std::size_t row, NodeIndex s, NodeIndex t) -> Result<void> {
    if (!push_tracked(row, s, t)) return {};
    if (bulk) {
      bulk_rows.rows.push_back({row, s, t});
      ++pushed;
      return {};
    }
    auto outcome = push_staged_connection_row(batch, g, spec.connection_type, type_key, s, t, row_properties(row));
    if (!outcome.ok()) {
      // A refused name or an internal fault is the call's failure; a row the
      // batch cannot take is noted and skipped.
      GraphError e = std::move(outcome).error();
      if (e.kind() != GraphErrorKind::Argument) return e;
      report.errors.push_back(
          fmt::format("Failed to add connection: {}", std::get<GraphError::Argument>(e.detail).message));
      ++failed;
      return {};
    }
    ++pushed;
    return {};
  };

  if (spec.replace) TESSEL_TRY(prune_named_sources(g, spec, res, batch.pending));

  // Titles first (the last row naming a node gives its title), then the
  // rows grouped by source node, each source's rows in row order.
  if (source_title || target_title)
    for (const auto& r : res.resolved)
      TESSEL_TRY(apply_row_titles(g, frame, r.row, r.source, r.target, source_title, target_title));
  group_by_source(res.resolved);
  // The grouped rows read the property cells out of row order: each row's
  // cells are asked for a few rows ahead, so the reads overlap.
  constexpr std::size_t kPrefetchRows = 16;
  // A first load that drops no row writes every resolved row: the rows are
  // handed over whole, and only those the identical-rows count looks at are
  // visited here.
  const bool hand_over = bulk && !spec.distinct;
  const std::size_t visited =
      hand_over ? std::min<std::size_t>(res.resolved.size(), kCountedRows) : res.resolved.size();
  // The rows come grouped by source, so a pair repeats only inside its
  // source's run: the table of pairs seen is emptied as each run ends.
  NodeIndex run_source = storage::kNoIndex;
  for (std::size_t i = 0; i < visited; ++i) {
    if (!bulk && i + kPrefetchRows < res.resolved.size()) {
      const std::size_t ahead = res.resolved[i + kPrefetchRows].row;
      for (std::size_t c : property_cols)
        if (ahead < frame.columns[c].cells.size()) __builtin_prefetch(&frame.columns[c].cells[ahead]);
    }
    const ResolvedRow& r = res.resolved[i];
    if (track && r.source != run_source) {
      pairs_seen.clear();
      run_source = r.source;
    }
    if (hand_over) {
      (void)push_tracked(r.row, r.source, r.target);
      continue;
    }
    TESSEL_TRY(push(r.row, r.source, r.target));
  }
  // Pending rows name a stub on one side at least, so none repeats a pair
  // of the resolved rows.
  pairs_seen.clear();
  if (hand_over) {
    // The next row would have found the count full.
    if (track && res.resolved.size() > visited) dup_stats.capped = true;
    pushed += res.resolved.size();
    bulk_rows.rows = std::move(res.resolved);
    res.resolved = {};
    bulk_rows.rows.reserve(bulk_rows.rows.size() + res.pending.size());
  }

  // Stubs for the ids no node holds, then the rows that waited for them.
  std::uint64_t stubs_source = TESSEL_TRY(vivify_side(g, spec.source_type, res.missing_sources.ids));
  std::uint64_t stubs_target = TESSEL_TRY(vivify_side(g, spec.target_type, res.missing_targets.ids));
  std::uint64_t still_missing = 0;
  for (const auto& p : res.pending) {
    auto s = indexes::lookup_node_by_id(g, spec.source_type, p.source_id);
    auto t = indexes::lookup_node_by_id(g, spec.target_type, p.target_id);
    if (!s || !t) {
      ++still_missing;
      continue;
    }
    TESSEL_TRY(apply_row_titles(g, frame, p.row, *s, *t, source_title, target_title));
    TESSEL_TRY(push(p.row, *s, *t));
  }

  if (bulk && !bulk_rows.rows.empty()) {
    PendingRelationshipChecks* pending_checks =
        batch.pending != nullptr && batch.pending->relationship_rules_active ? batch.pending : nullptr;
    // The staged names are interned first, as the batch's first flush does.
    TESSEL_TRY(flush_connection_batch(batch, g, spec.connection_type));
    const auto started = std::chrono::steady_clock::now();
    std::vector<InternedKey> carried = TESSEL_TRY(write_first_load_rows(g, bulk_rows, type_key, pending_checks));
    batch.created += bulk_rows.rows.size();
    batch.distinct_keys.insert(carried.begin(), carried.end());
    // The connection-type table lists the (source type, target type) pairs
    // a relationship type joins; the planner trusts it to skip label tests.
    TESSEL_TRY(upsert_connection_type_metadata(g, spec.connection_type, spec.source_type, spec.target_type, {}));
    note_relationships_added(g, spec.connection_type, bulk_rows.rows.size());
    batch.elapsed_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  }

  if (res.null_sources != 0)
    report.errors.push_back(fmt::format("Skipped {} rows: null values in {} ID field '{}'", res.null_sources, "source",
                                        spec.source_id_field));
  if (res.null_targets != 0)
    report.errors.push_back(fmt::format("Skipped {} rows: null values in {} ID field '{}'", res.null_targets, "target",
                                        spec.target_id_field));
  for (const std::string* type : {&spec.source_type, &spec.target_type}) {
    auto nodes = g.type_index.nodes_of_type(*type);
    if (!nodes || nodes->empty())
      return GraphError::argument(
          fmt::format("{} type '{}' does not exist in graph", type == &spec.source_type ? "Source" : "Target", *type));
  }
  if (pushed != 0) {
    PropertyTypeMap words;
    for (std::size_t c : property_cols)
      if (column_has_values(frame.columns[c]))
        words.emplace(frame.columns[c].name, std::string(column_kind_word(frame.columns[c].kind)));
    for (const auto& [name, value] : stamps) words.emplace(name, std::string(builtin_value_type_name(value)));
    TESSEL_TRY(upsert_connection_type_metadata(g, spec.connection_type, spec.source_type, spec.target_type, words));
  }
  ConnectionBatchReport done = TESSEL_TRY(finish_connection_batch(std::move(batch), g, spec.connection_type));

  report.connections_created = done.created;
  report.connections_updated = done.updated;
  report.connections_skipped = res.null_sources + res.null_targets + failed + still_missing;
  report.stubs_vivified = stubs_source + stubs_target;
  report.property_fields_tracked = done.distinct_keys;
  report.processing_time_ms = done.elapsed_seconds * 1000.0;
  // No node label carries a validity declaration yet: only a graph build's
  // own declared labels get the declared-label wording.
  StubCounts stub_counts;
  if (spec.source_type == spec.target_type) {
    stub_counts.emplace_back(spec.source_type, stubs_source + stubs_target);
  } else {
    stub_counts.emplace_back(spec.source_type, stubs_source);
    stub_counts.emplace_back(spec.target_type, stubs_target);
  }
  for (WarningRecord& note : stub_diagnostics(stub_counts, spec.connection_type, {}))
    report.warnings.push_back(std::move(note));
  if (track) {
    dup_stats.distinct_keys = unrepeated_pairs + copies.size();
    report.duplicates = dup_stats;
    if (auto advisory = duplicate_edges_advisory(dup_stats, spec.connection_type))
      report.warnings.push_back(WarningRecord{std::move(advisory->message), std::move(advisory->code), 3});
  }
  for (auto& r : ontology_warning_records(ontology_texts)) report.warnings.push_back(std::move(r));
  report.timestamp = std::chrono::system_clock::now();
  g.bump_version();
  return report;
}

}  // namespace

Result<ConnectionAddReport> add_connections_batch(DirGraph& g, const ColumnFrame& frame,
                                                  const ConnectionLoadSpec& spec) {
  // The records it reads from a disk graph's maps live until it returns.
  const storage::ArenaGuard read_guard = storage::begin_arena_guard(g.backend);
  return write_connections(g, frame, spec, nullptr);
}

Result<ConnectionAddReport> add_connections_batch_freeing_ids(DirGraph& g, ColumnFrame& frame,
                                                              const ConnectionLoadSpec& spec) {
  // The records it reads from a disk graph's maps live until it returns.
  const storage::ArenaGuard read_guard = storage::begin_arena_guard(g.backend);
  return write_connections(g, frame, spec, &frame);
}

}  // namespace tessel::mutation
