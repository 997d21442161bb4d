#include "graph/dir_graph/index_layers/index_build.h"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <utility>

#include <absl/container/flat_hash_set.h>
#include <absl/functional/function_ref.h>

#include "graph/dir_graph/index_layers/index_upkeep.h"
#include "graph/dir_graph/index_maintenance.h"
#include "graph/parallel/query_pool.h"
#include "graph/storage/backend/graph_backend.h"

namespace tessel {
namespace {

std::vector<std::uint32_t> nodes_in_type_order(const DirGraph& g, std::string_view type) {
  auto slice = g.type_index.nodes_of_type(type);
  return slice ? slice->to_vector() : std::vector<std::uint32_t>{};
}

// Below this many nodes a build reads and sorts on the calling thread alone.
constexpr std::size_t kParallelNodes = 16384;
// Items per piece of the parallel passes; each piece's memory is allocated
// (and first touched) by the worker that fills it.
constexpr std::size_t kPiece = 4096;

// n items held in pieces of kPiece.
template <class T>
class Pieces {
 public:
  explicit Pieces(std::size_t n) : n_(n), pieces_((n + kPiece - 1) / kPiece) {}
  std::size_t size() const { return n_; }
  std::size_t piece_count() const { return pieces_.size(); }
  // Allocates piece p, its items built by make(i) for each of its indices i.
  template <class Make>
  void fill_piece(std::size_t p, Make&& make) {
    const std::size_t begin = p * kPiece, end = std::min(n_, begin + kPiece);
    pieces_[p].reserve(end - begin);
    for (std::size_t i = begin; i < end; ++i) pieces_[p].push_back(make(i));
  }
  T& operator[](std::size_t i) { return pieces_[i / kPiece][i % kPiece]; }
  const T& operator[](std::size_t i) const { return pieces_[i / kPiece][i % kPiece]; }
  std::vector<std::vector<T>>& pieces() { return pieces_; }

 private:
  std::size_t n_;
  std::vector<std::vector<T>> pieces_;
};

// Runs body(begin, end) over [0, n) in ranges on the query pool, or whole on
// the calling thread below kParallelNodes items of work.
void run_ranges(std::size_t n, std::size_t work, std::size_t grain,
                absl::FunctionRef<void(std::size_t, std::size_t)> body) {
  if (n == 0) return;
  if (work < kParallelNodes) return body(0, n);
  run_in_query_pool([&] { parallel_detail::for_each_range(n, grain, body); });
}

// Frees the pieces side by side instead of one after another at the end.
template <class T>
void release_in_parallel(std::vector<std::vector<T>>& pieces, std::size_t work) {
  run_ranges(pieces.size(), work, 1, [&](std::size_t begin, std::size_t end) {
    for (std::size_t p = begin; p < end; ++p) std::vector<T>().swap(pieces[p]);
  });
}

// Each piece is made under a read guard of its own on the graph's storage,
// so the records a disk graph's reads place for one piece are freed once it
// is made (when no older guard is held) rather than kept for the whole pass.
template <class T, class Make>
Pieces<T> make_pieces(const storage::GraphBackend& backend, std::size_t n, Make make) {
  Pieces<T> out(n);
  run_ranges(out.piece_count(), n, 1, [&](std::size_t begin, std::size_t end) {
    for (std::size_t p = begin; p < end; ++p) {
      const storage::ArenaGuard reading = storage::begin_arena_guard(backend);
      out.fill_piece(p, make);
    }
  });
  return out;
}

// Sorts in runs on the query pool, then merges the runs pairwise. `less`
// must be a strict total order (ties broken by position), so the outcome is
// the one a plain sort gives.
template <class T, class Less>
void sort_in_parallel(std::vector<T>& items, Less less) {
  const std::size_t n = items.size();
  if (n < kParallelNodes) {
    std::sort(items.begin(), items.end(), less);
    return;
  }
  run_in_query_pool([&] {
    const std::size_t runs = std::clamp<std::size_t>(current_worker_count(), 1, n / kPiece);
    const std::size_t width = (n + runs - 1) / runs;
    auto at = [&](std::vector<T>& v, std::size_t i) { return v.begin() + static_cast<std::ptrdiff_t>(std::min(n, i)); };
    parallel_detail::for_each_range(runs, 1, [&](std::size_t begin, std::size_t end) {
      for (std::size_t r = begin; r < end; ++r) std::sort(at(items, r * width), at(items, (r + 1) * width), less);
    });
    if (runs == 1) return;
    std::vector<T> merged(n);
    for (std::size_t w = width; w < n; w *= 2) {
      const std::size_t pairs = (n + 2 * w - 1) / (2 * w);
      parallel_detail::for_each_range(pairs, 1, [&](std::size_t begin, std::size_t end) {
        for (std::size_t p = begin; p < end; ++p) {
          const std::size_t lo = p * 2 * w;
          std::merge(at(items, lo), at(items, lo + w), at(items, lo + w), at(items, lo + 2 * w), at(merged, lo), less);
        }
      });
      items.swap(merged);
    }
  });
}

// Every node's key (none when the node is not indexed), position by
// position. The reads only look at the graph, which the caller holds
// exclusively, so they run side by side on the query pool.
template <class Read>
auto read_keys(const storage::GraphBackend& backend, const std::vector<std::uint32_t>& nodes, Read read) {
  using Key = decltype(read(nodes[0]));
  return make_pieces<Key>(backend, nodes.size(), [&](std::size_t i) { return read(nodes[i]); });
}

// Enters the keys into a fresh hash level in node order, one key at a time,
// fetching the slot of a key a few places ahead meanwhile.
template <class Level, class Key>
void enter_hashed_in_order(Level& level, Pieces<std::optional<Key>>& keys, const std::vector<std::uint32_t>& nodes) {
  constexpr std::size_t kAhead = 8;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i + kAhead < keys.size() && keys[i + kAhead]) level.prefetch(*keys[i + kAhead]);
    if (!keys[i]) continue;
    level.try_emplace(std::move(*keys[i])).first->second.list.push_back(nodes[i]);
  }
}

// Enters the keys into a fresh hash level. When the first few thousand keys
// are mostly distinct, the level makes room for every key at once, and the
// keys go in ordered by where their probing starts (the hash bits above the
// seven the level keeps in its control bytes, within its capacity; the
// level's per-table constant only moves whole aligned blocks of slots), so
// that its memory is written a page at a time instead of at random. Equal
// keys share a hash, so each posting list still fills in node order.
template <class Level, class Key>
void enter_hashed(Level& level, Pieces<std::optional<Key>>& keys, const std::vector<std::uint32_t>& nodes) {
  constexpr std::size_t kSampledKeys = 4096;
  std::vector<std::uint32_t> present;
  present.reserve(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i)
    if (keys[i]) present.push_back(static_cast<std::uint32_t>(i));
  const typename Level::hasher hash = level.hash_function();
  absl::flat_hash_set<std::size_t> sampled;
  for (std::size_t i = 0; i < std::min(present.size(), kSampledKeys); ++i) sampled.insert(hash(*keys[present[i]]));
  if (present.size() < kParallelNodes || sampled.size() * 2 < kSampledKeys)
    return enter_hashed_in_order(level, keys, nodes);

  level.reserve(present.size());
  const std::size_t mask = level.bucket_count();
  struct Slot {
    std::size_t start;
    std::uint32_t position;
    std::uint32_t node;
  };
  std::vector<Slot> slots(present.size());
  run_ranges(present.size(), present.size(), kPiece, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i)
      slots[i] = Slot{(hash(*keys[present[i]]) >> 7) & mask, present[i], nodes[present[i]]};
  });
  sort_in_parallel(slots, [](const Slot& a, const Slot& b) {
    return a.start != b.start ? a.start < b.start : a.position < b.position;
  });
  // Each run of equal keys in that order becomes one key with its posting
  // list, built side by side (the lists' memory too), so that the single
  // writer below reads them front to back. Equal keys share a start, so a
  // key is broken into several runs only where a piece ends or a different
  // key with the same start sits between its nodes; those lists are joined
  // as they go in, still in node order.
  const auto same = level.key_eq();
  std::vector<std::vector<std::pair<Key, PostingEntry>>> runs((slots.size() + kPiece - 1) / kPiece);
  run_ranges(runs.size(), slots.size(), 1, [&](std::size_t begin, std::size_t end) {
    for (std::size_t p = begin; p < end; ++p) {
      std::vector<std::pair<Key, PostingEntry>>& out = runs[p];
      const std::size_t last = std::min(slots.size(), (p + 1) * kPiece);
      for (std::size_t i = p * kPiece; i < last; ++i) {
        Key& key = *keys[slots[i].position];
        if (out.empty() || slots[i].start != slots[i - 1].start || !same(out.back().first, key))
          out.emplace_back(std::move(key), PostingEntry{});
        out.back().second.list.push_back(slots[i].node);
      }
    }
  });
  for (auto& piece : runs) {
    for (auto& [key, entry] : piece) {
      auto [it, inserted] = level.try_emplace(std::move(key), std::move(entry));
      if (!inserted) it->second.list.insert(it->second.list.end(), entry.list.begin(), entry.list.end());
    }
  }
  release_in_parallel(runs, slots.size());
}

// The positions of the present keys in ascending key order, equal keys in
// node order.
template <class Key, class Less>
std::vector<std::uint32_t> sorted_positions(const Pieces<std::optional<Key>>& keys, Less less) {
  std::vector<std::uint32_t> order;
  order.reserve(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i)
    if (keys[i]) order.push_back(static_cast<std::uint32_t>(i));
  sort_in_parallel(order, [&](std::uint32_t a, std::uint32_t b) {
    if (less(*keys[a], *keys[b])) return true;
    if (less(*keys[b], *keys[a])) return false;
    return a < b;
  });
  return order;
}

// Enters the keys into a fresh ordered level: sorted first, so that each
// new key goes in at the end.
template <class Level, class Key>
void enter_ordered(Level& level, Pieces<std::optional<Key>>& keys, const std::vector<std::uint32_t>& nodes) {
  const auto less = level.key_comp();
  auto last = level.end();
  for (std::uint32_t pos : sorted_positions(keys, less)) {
    Key& key = *keys[pos];
    if (last == level.end() || less(last->first, key))
      last = level.emplace_hint(level.end(), std::move(key), PostingEntry{});
    last->second.list.push_back(nodes[pos]);
  }
}

// A fresh index has one private level holding every node of the type that
// has a key, each posting list in the type index's order.
template <class Index, class Read>
Result<void> fill_index(DirGraph& g, Index& index, std::string_view type, Read read) {
  index = Index{};
  const std::vector<std::uint32_t> nodes = nodes_in_type_order(g, type);
  if (nodes.empty()) return ok();
  // The keys are values: the records they are read from are freed piece by
  // piece.
  auto keys = read_keys(g.backend, nodes, read);
  auto* level = TESSEL_TRY(index.top_level_mut());
  if constexpr (requires { level->reserve(nodes.size()); })
    enter_hashed(*level, keys, nodes);
  else
    enter_ordered(*level, keys, nodes);
  release_in_parallel(keys.pieces(), keys.size());
  if (level->empty()) index = Index{};
  return ok();
}

template <class Index>
Result<void> fill_single(DirGraph& g, Index& index, std::string_view type, std::string_view property) {
  return fill_index(g, index, type, [&](std::uint32_t node) { return indexed_value(g, type, node, property); });
}

template <class List, class Key>
void declare(List& declarations, Key key) {
  if (std::find(declarations.begin(), declarations.end(), key) == declarations.end())
    declarations.push_back(std::move(key));
}

}  // namespace

Result<void> rebuild_property_index(DirGraph& g, std::string_view type, std::string_view property) {
  std::pair<std::string, std::string> key{std::string(type), std::string(property)};
  TESSEL_TRY(fill_single(g, g.indexes.property[key], type, property));
  declare(g.property_index_keys, std::move(key));
  return ok();
}

Result<void> rebuild_range_index(DirGraph& g, std::string_view type, std::string_view property) {
  std::pair<std::string, std::string> key{std::string(type), std::string(property)};
  TESSEL_TRY(fill_single(g, g.indexes.range[key], type, property));
  declare(g.range_index_keys, std::move(key));
  return ok();
}

Result<void> rebuild_composite_index(DirGraph& g, std::string_view type, const std::vector<std::string>& properties) {
  std::pair<std::string, std::vector<std::string>> key{std::string(type), properties};
  TESSEL_TRY(fill_index(g, g.indexes.composite[key], type,
                        [&](std::uint32_t node) { return composite_indexed_values(g, type, node, properties); }));
  declare(g.composite_index_keys, std::move(key));
  return ok();
}
Result<void> flush_pending_index_work(DirGraph& g) {
  TESSEL_TRY(indexes::rebuild_type_index(g));

  std::vector<std::pair<std::string, std::string>> declared = std::move(g.property_index_keys);
  g.property_index_keys.clear();
  for (const auto& [type, property] : declared) TESSEL_TRY(rebuild_property_index(g, type, property));
  g.property_index_keys = std::move(declared);

  std::vector<std::pair<std::string, std::vector<std::string>>> composites = std::move(g.composite_index_keys);
  g.composite_index_keys.clear();
  for (const auto& [type, properties] : composites) TESSEL_TRY(rebuild_composite_index(g, type, properties));
  g.composite_index_keys.clear();
  for (const auto& [key, _] : g.indexes.composite) g.composite_index_keys.push_back(key);  // the map is sorted

  declared = std::move(g.range_index_keys);
  g.range_index_keys.clear();
  for (const auto& [type, property] : declared) TESSEL_TRY(rebuild_range_index(g, type, property));
  g.range_index_keys = std::move(declared);
  return ok();
}

}  // namespace tessel
