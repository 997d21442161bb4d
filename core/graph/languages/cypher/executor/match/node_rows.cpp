#include "graph/languages/cypher/executor/match/node_rows.h"

#include <algorithm>
#include <deque>
#include <mutex>
#include <span>

#include "graph/parallel/parallel_routines.h"
#include "graph/parallel/query_pool.h"
#include "graph/storage/backend/graph_backend.h"
#include "graph/storage/disk/disk_storage_files.h"
#include "platform/fast_routes.h"

namespace tessel::cypher::exec {
namespace {

// Scans shorter than this read their records: the map would not pay back.
constexpr std::size_t kRowMapScanNodes = 5000;
// Maps kept at once, and the nodes a map may span (4 bytes each).
constexpr std::size_t kKeptRowMaps = 4;
constexpr std::size_t kMaxRowMapSpan = std::size_t{1} << 28;
constexpr std::size_t kRowMapCheckEvery = 65536;
constexpr std::size_t kParallelRowMapNodes = 1 << 16;

struct MapKey {
  std::uint64_t instance = 0;
  std::uint64_t version = 0;
  std::uint64_t type = 0;
  friend bool operator==(const MapKey&, const MapKey&) = default;
};

// Newest last.
struct RowMapCache {
  std::mutex mu;
  std::deque<std::pair<MapKey, std::shared_ptr<const NodeRowMap>>> entries;
};

RowMapCache& row_map_cache() {
  static RowMapCache cache;
  return cache;
}

// Where the scan's node records are read: a heap graph's slot table, or a
// fork's records (its overlay first, then its base). A disk storage has no
// record per node to read: its entries come from the node slots (type and
// column row) without one being made.
struct RecordSource {
  const storage::HeapGraph* heap = nullptr;
  const storage::GraphBackend* fork = nullptr;
  const storage::DiskStorage* disk = nullptr;
  const storage::NodeRecord* node(NodeIdx n) const {
    return heap != nullptr ? heap->node(n) : storage::backend_node_record(*fork, n);
  }
};

std::optional<RecordSource> records_of(const DirGraph& g) {
  const storage::GraphBackend& inner = g.backend.innermost();
  if (const storage::DiskStorage* disk = inner.disk()) return RecordSource{nullptr, nullptr, disk};
  if (inner.forked() != nullptr) return RecordSource{nullptr, &inner};
  return RecordSource{&inner.heap().graph, nullptr};
}

// The entry of one node: its row when its record is of the map's type and
// keeps its properties in the store.
std::uint32_t record_entry(const storage::NodeRecord* rec, std::uint64_t type) {
  if (rec == nullptr || rec->node_type.value != type) return kNoNodeRow;
  const auto* columnar = std::get_if<storage::ColumnarRow>(&rec->properties);
  if (columnar == nullptr || (columnar->row & NodeRowMap::kOwnFieldsBit) != 0) return kNoNodeRow;
  const bool own = !rec->id.is_null() || !rec->title.is_null();
  return columnar->row | (own ? NodeRowMap::kOwnFieldsBit : 0);
}

std::uint32_t row_entry(const RecordSource& records, std::uint64_t type, NodeIdx node) {
  if (records.disk != nullptr) {
    // A node whose record keeps its own id or title has no plain row: it
    // reads through its record.
    const std::optional<InternedKey> of = storage::disk_storage_node_type(*records.disk, node);
    if (!of || of->value != type) return kNoNodeRow;
    const std::optional<std::uint32_t> row = storage::disk_storage_plain_row(*records.disk, node);
    return row && (*row & NodeRowMap::kOwnFieldsBit) == 0 ? *row : kNoNodeRow;
  }
  return record_entry(records.node(node), type);
}

void mark_consecutive(NodeRowMap& map) {
  map.first_row = map.rows.empty() ? 0 : map.rows[0];
  map.consecutive = !map.rows.empty() && std::size_t{map.first_row} + map.rows.size() <= NodeRowMap::kOwnFieldsBit;
  for (std::size_t i = 0; i < map.rows.size() && map.consecutive; ++i)
    map.consecutive = map.rows[i] == map.first_row + i;
}

Result<std::shared_ptr<const NodeRowMap>> build_map(const ExecutionContext& ctx, const RecordSource& records,
                                                    std::uint64_t type, const indexes::NodeSlice& nodes) {
  NodeIdx lo = 0, hi = 0;
  bool any = false;
  for (const auto& part : nodes.parts())
    for (NodeIdx n : part) {
      lo = any ? std::min(lo, n) : n;
      hi = any ? std::max(hi, n) : n;
      any = true;
    }
  if (!any || std::size_t{hi - lo} + 1 > kMaxRowMapSpan) return std::shared_ptr<const NodeRowMap>();
  auto map = std::make_shared<NodeRowMap>();
  map->type = type;
  map->first = lo;
  map->rows.assign(std::size_t{hi - lo} + 1, kNoNodeRow);
  std::vector<std::span<const NodeIdx>> pieces;
  for (const auto& part : nodes.parts())
    for (std::size_t from = 0; from < part.size(); from += kRowMapCheckEvery)
      pieces.push_back(part.subspan(from, std::min(kRowMapCheckEvery, part.size() - from)));
  // Each piece writes the entries of its own nodes (a node is listed once).
  auto fill = [&](std::span<const NodeIdx>& piece) -> Result<void> {
    for (NodeIdx n : piece) map->rows[n - lo] = row_entry(records, type, n);
    return {};
  };
  if (ctx.parallel && nodes.size() >= kParallelRowMapNodes) {
    QueryDeadline deadline{ctx.deadline, ctx.cancel_flag.get()};
    ParallelFailure failure(deadline);
    TESSEL_TRY(parallel_try_for_each(pieces, failure, fill));
  } else {
    for (std::span<const NodeIdx>& piece : pieces) {
      TESSEL_TRY(check_deadline(ctx));
      TESSEL_TRY(fill(piece));
    }
  }
  mark_consecutive(*map);
  return std::shared_ptr<const NodeRowMap>(std::move(map));
}

// Kept maps: finds one, or stores one made meanwhile (keeping the one
// another scan stored first).
std::shared_ptr<const NodeRowMap> kept_map(const MapKey& key) {
  RowMapCache& cache = row_map_cache();
  std::lock_guard lock(cache.mu);
  auto it = std::find_if(cache.entries.begin(), cache.entries.end(), [&](const auto& e) { return e.first == key; });
  return it != cache.entries.end() ? it->second : nullptr;
}

std::shared_ptr<const NodeRowMap> keep_map(const MapKey& key, std::shared_ptr<const NodeRowMap> map) {
  RowMapCache& cache = row_map_cache();
  std::lock_guard lock(cache.mu);
  auto it = std::find_if(cache.entries.begin(), cache.entries.end(), [&](const auto& e) { return e.first == key; });
  if (it != cache.entries.end()) return it->second;
  // At most kKeptRowMaps maps stay, the oldest leaving first.
  while (cache.entries.size() >= kKeptRowMaps) cache.entries.pop_front();
  cache.entries.emplace_back(key, map);
  return map;
}

// Base maps are keyed apart from the graphs' states: by the fork, whose
// base does not change while it lives.
constexpr std::uint64_t kForkBaseKey = std::uint64_t{1} << 63;

// A fork's map: the map of its base's records, kept while the fork lives,
// with the entries of the nodes its overlay changed or removed made anew
// from the overlay's records. A node the overlay leaves alone reads the
// base's record, so its entry is the base's.
Result<std::shared_ptr<const NodeRowMap>> fork_map(const ExecutionContext& ctx, const storage::ForkedStorage& fork,
                                                   std::uint64_t type, const indexes::NodeSlice& nodes) {
  const MapKey base_key{kForkBaseKey | fork.serial, 0, type};
  std::shared_ptr<const NodeRowMap> base = kept_map(base_key);
  if (!base) {
    base = TESSEL_TRY(build_map(ctx, RecordSource{&fork.base->graph, nullptr}, type, nodes));
    if (!base) return base;
    base = keep_map(base_key, std::move(base));
  }
  auto map = std::make_shared<NodeRowMap>(*base);
  const auto in_span = [&](NodeIdx n) { return n >= map->first && n - map->first < map->rows.size(); };
  for (const auto& [n, rec] : fork.changed)
    if (in_span(n)) map->rows[n - map->first] = record_entry(&rec, type);
  if (fork.removed_count != 0)
    fork.removed_bits.for_each([&](NodeIdx n) {
      if (in_span(n)) map->rows[n - map->first] = kNoNodeRow;
    });
  mark_consecutive(*map);
  return std::shared_ptr<const NodeRowMap>(std::move(map));
}

}  // namespace

Result<std::shared_ptr<const NodeRowMap>> node_rows_for_scan(const ExecutionContext& ctx, const DirGraph& g,
                                                             std::string_view type_name, std::size_t scanned) {
  if (scanned < kRowMapScanNodes) return std::shared_ptr<const NodeRowMap>();
  const std::optional<RecordSource> records = records_of(g);
  if (!records) return std::shared_ptr<const NodeRowMap>();
  const MapKey key{g.instance, g.version, ::tessel::name_key(type_name).value};
  RowMapCache& cache = row_map_cache();
  {
    std::lock_guard lock(cache.mu);
    auto it = std::find_if(cache.entries.begin(), cache.entries.end(), [&](const auto& e) { return e.first == key; });
    if (it != cache.entries.end()) {
      fast_routes::taken(fast_routes::Route::NodeRowMap);
      return it->second;
    }
    // Maps of an older state of this graph go (it never comes back).
    std::erase_if(cache.entries,
                  [&](const auto& e) { return e.first.instance == key.instance && e.first.version != key.version; });
  }
  const std::optional<indexes::NodeSlice> nodes = g.type_index.nodes_of_type(type_name);
  if (!nodes) return std::shared_ptr<const NodeRowMap>();
  const storage::ForkedStorage* fork = g.backend.innermost().forked();
  std::shared_ptr<const NodeRowMap> map = fork != nullptr ? TESSEL_TRY(fork_map(ctx, *fork, key.type, *nodes))
                                                          : TESSEL_TRY(build_map(ctx, *records, key.type, *nodes));
  if (!map) return map;
  // Another scan of the same state may have made it meanwhile.
  return keep_map(key, std::move(map));
}

std::shared_ptr<const NodeRowMap> kept_node_rows(const DirGraph& g, std::string_view type_name) {
  if (!records_of(g)) return nullptr;
  std::shared_ptr<const NodeRowMap> map = kept_map(MapKey{g.instance, g.version, ::tessel::name_key(type_name).value});
  if (map) fast_routes::taken(fast_routes::Route::NodeRowMap);
  return map;
}

void forget_node_row_maps() {
  RowMapCache& cache = row_map_cache();
  std::lock_guard lock(cache.mu);
  cache.entries.clear();
}

}  // namespace tessel::cypher::exec
