#include "graph/embeddings/hnsw.h"

#include "graph/embeddings/hnsw_route.h"
#include "graph/embeddings/lane_kernels.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <memory>

#include "graph/parallel/query_pool.h"
#include "platform/huge_pages.h"
#include "platform/mutex.h"

namespace tessel::embeddings {
namespace {

using Scored = std::pair<float, std::uint32_t>;  // (distance, node)

std::span<const float> row_of(const EmbeddingStore& store, std::uint32_t row) {
  const auto dim = static_cast<std::size_t>(store.dimension);
  return std::span<const float>(store.data).subspan(static_cast<std::size_t>(row) * dim, dim);
}

float row_distance(const HnswIndex& index, const EmbeddingStore& store, std::uint32_t a, std::uint32_t b) {
  const VectorQuery q{row_of(store, a), store.norms[a], index.metric};
  return -score_row(store, b, q);
}

// A query's distance to the rows, the negated score_row to the bit, with the
// metric and the store's arrays resolved once per search instead of at
// every row.
struct QueryDistance {
  QueryDistance(const EmbeddingStore& store, const VectorQuery& query)
      : store(store),
        query(query),
        data(store.data.data()),
        norms(store.norms.data()),
        dimension(static_cast<std::size_t>(store.dimension)),
        n(std::min(query.vector.size(), static_cast<std::size_t>(store.dimension))) {}
  float operator()(std::uint32_t row) const {
    const float* at = data + static_cast<std::size_t>(row) * dimension;
    switch (query.metric) {
      case SimilarityMetric::Cosine: {
        const float denominator = query.norm * norms[row];
        if (!(denominator > 0.0f)) return -0.0f;
        return -(lane_dot(query.vector.data(), at, n) / denominator);
      }
      case SimilarityMetric::DotProduct: return -lane_dot(query.vector.data(), at, n);
      case SimilarityMetric::Euclidean: return std::sqrt(lane_squared_distance(query.vector.data(), at, n));
      case SimilarityMetric::Poincare: break;
    }
    return -score_row(store, row, query);
  }
  const EmbeddingStore& store;
  const VectorQuery& query;
  const float* data;
  const float* norms;
  std::size_t dimension;
  std::size_t n;
};

std::span<const std::uint32_t> links_of(const HnswIndex& index, std::uint32_t n, std::uint8_t level) {
  return hnsw_links(index, n, level);
}

void set_links(HnswIndex& index, std::uint32_t n, std::uint8_t level, std::span<const std::uint32_t> links) {
  hnsw_replace_links(index, n, level, links);
}

// Visited marks reused across searches: a node is visited in the current
// search when its mark equals the epoch. Marks of 16 bits keep the array
// small enough to stay near the processor; every 65,535 searches the epoch
// wraps and the marks are cleared. A searching thread keeps its own
// (tls_visited); each task of a build has one for the build's length, so no
// pool worker holds a node count's worth of marks after the build.
struct Visited {
  std::vector<std::uint16_t> marks;
  std::uint16_t epoch = 0;
  void start(std::size_t n) {
    if (marks.size() < n) marks.resize(n, 0);
    if (++epoch == 0) {
      std::fill(marks.begin(), marks.end(), std::uint16_t{0});
      epoch = 1;
    }
  }
  bool visit(std::uint32_t n) {
    if (marks[n] == epoch) return false;
    marks[n] = epoch;
    return true;
  }
};
thread_local Visited tls_visited;

// Asks the processor for the first kilobyte of a row: the rows a search
// scores lie far apart, and waiting for each in turn dominates a large
// store.
void prefetch_row(const EmbeddingStore& store, std::uint32_t row) {
  const auto dim = static_cast<std::size_t>(store.dimension);
  const char* at = reinterpret_cast<const char*>(store.data.data() + static_cast<std::size_t>(row) * dim);
  const std::size_t bytes = std::min<std::size_t>(dim * sizeof(float), 1024);
  for (std::size_t offset = 0; offset < bytes; offset += 64) __builtin_prefetch(at + offset);
}

// How many rows ahead of the one it scores a search has asked for: enough
// in flight to hide the memory's latency, few enough that the requests do
// not queue behind each other (a node's 2m fresh neighbours asked for at
// once overflow the processor's outstanding misses and stall its loads).
constexpr std::size_t kRowsAhead = 4;

// Asks for a node's level-0 list (its count and links), the next one a
// search expands.
void prefetch_level0(const HnswIndex& index, std::uint32_t n) {
  if (static_cast<std::size_t>(n) * index.level0_stride >= index.level0.size()) return;
  const char* at =
      reinterpret_cast<const char*>(index.level0.data() + static_cast<std::size_t>(n) * index.level0_stride);
  const std::size_t bytes = std::size_t{index.level0_stride} * sizeof(std::uint32_t);
  for (std::size_t offset = 0; offset < bytes; offset += 64) __builtin_prefetch(at + offset);
}

// The heaps and lists of one thread's searches, kept from one search to the
// next so that a search allocates only while they grow: the candidates
// (nearest on top), the found nodes (farthest on top, at most ef + 1) and
// the unvisited neighbours of the node being expanded.
struct LayerScratch {
  std::vector<Scored> frontier;
  std::vector<Scored> found;
  std::vector<std::uint32_t> fresh;
  std::vector<Scored> entries;  // the entry list of hnsw_search's descent
};
thread_local LayerScratch tls_layer;

void push_frontier(std::vector<Scored>& heap, Scored s) {
  heap.push_back(s);
  std::push_heap(heap.begin(), heap.end(), std::greater<>());
}
Scored pop_frontier(std::vector<Scored>& heap) {
  std::pop_heap(heap.begin(), heap.end(), std::greater<>());
  const Scored s = heap.back();
  heap.pop_back();
  return s;
}
void push_found(std::vector<Scored>& heap, Scored s) {
  heap.push_back(s);
  std::push_heap(heap.begin(), heap.end());
}
void pop_found(std::vector<Scored>& heap) {
  std::pop_heap(heap.begin(), heap.end());
  heap.pop_back();
}

// The ef nearest nodes at one level reachable from the entry points, nearest
// first, into `out` (which may hold the entries: they are read first).
// `distance_to` measures from the point searched for; `neighbours` gives a
// node's links at the level (a copy while a build writes them). The
// unvisited neighbours' rows are asked for a few ahead of their scoring.
template <class Distance, class Neighbours>
void search_layer(const HnswIndex& index, const EmbeddingStore& store, Visited& visited,
                  std::span<const Scored> entries, std::size_t ef, std::uint8_t level, Distance distance_to,
                  Neighbours neighbours, std::vector<Scored>& out) {
  visited.start(index.size());
  LayerScratch& scratch = tls_layer;
  std::vector<Scored>& frontier = scratch.frontier;
  std::vector<Scored>& found = scratch.found;
  std::vector<std::uint32_t>& fresh = scratch.fresh;
  frontier.clear();
  found.clear();
  found.reserve(ef + 1);
  for (const Scored& e : entries) {
    if (!visited.visit(e.second)) continue;
    push_frontier(frontier, e);
    push_found(found, e);
    if (found.size() > ef) pop_found(found);
  }
  std::uint16_t* const marks = visited.marks.data();
  const std::uint16_t epoch = visited.epoch;
  while (!frontier.empty()) {
    const Scored current = frontier.front();
    if (found.size() >= ef && current.first > found.front().first) break;
    pop_frontier(frontier);
    fresh.clear();
    const std::span<const std::uint32_t> links = neighbours(current.second, level);
    for (std::uint32_t next : links) __builtin_prefetch(marks + next);
    const float* const norms = store.norms.data();
    for (std::uint32_t next : links) {
      if (marks[next] == epoch) continue;
      marks[next] = epoch;
      if (fresh.size() < kRowsAhead) prefetch_row(store, next);
      if (next < store.norms.size()) __builtin_prefetch(norms + next);
      fresh.push_back(next);
    }
    for (std::size_t i = 0; i < fresh.size(); ++i) {
      if (i + kRowsAhead < fresh.size()) prefetch_row(store, fresh[i + kRowsAhead]);
      const std::uint32_t next = fresh[i];
      const float d = distance_to(next);
      if (found.size() < ef || d < found.front().first) {
        push_frontier(frontier, Scored{d, next});
        push_found(found, Scored{d, next});
        if (found.size() > ef) pop_found(found);
      }
    }
    if (level == 0 && !frontier.empty()) prefetch_level0(index, frontier.front().second);
  }
  std::sort_heap(found.begin(), found.end());
  out.assign(found.begin(), found.end());
}

template <class Distance, class Neighbours>
std::vector<Scored> search_layer(const HnswIndex& index, const EmbeddingStore& store, Visited& visited,
                                 std::span<const Scored> entries, std::size_t ef, std::uint8_t level,
                                 Distance distance_to, Neighbours neighbours) {
  std::vector<Scored> out;
  search_layer(index, store, visited, entries, ef, level, distance_to, neighbours, out);
  return out;
}

// The links of a finished index, read in place.
template <class Distance>
std::vector<Scored> search_layer(const HnswIndex& index, const EmbeddingStore& store, std::span<const Scored> entries,
                                 std::size_t ef, std::uint8_t level, Distance distance_to) {
  return search_layer(index, store, tls_visited, entries, ef, level, distance_to,
                      [&](std::uint32_t n, std::uint8_t l) { return links_of(index, n, l); });
}

// What the workers of a build share: the reader-writer lock over each
// node's links, and the entry point with its level behind one more. A node's
// lock is one of a fixed set, chosen by its number: a lock per node would
// take 56 bytes a node for the length of the build (56 MB at a million
// rows), while a worker holds one node's lock at a time and never two, so
// nodes that share a lock only wait on each other now and then, and never
// deadlock.
struct BuildLocks {
  static constexpr std::size_t kStripes = std::size_t{1} << 14;
  SharedMutex& node(std::uint32_t n) { return nodes[n & (kStripes - 1)]; }
  std::unique_ptr<SharedMutex[]> nodes = std::make_unique<SharedMutex[]>(kStripes);
  SharedMutex entry_mu;
  std::uint32_t entry ABSL_GUARDED_BY(entry_mu) = 0;
  std::uint8_t max_level ABSL_GUARDED_BY(entry_mu) = 0;
};

// Adds `add` to `owner`'s links at `level` unless they hold it; a list over
// `max_links` is chosen again by the heuristic. The caller holds `owner`'s
// lock exclusively.
// hnsw_select_neighbours into `kept`, sorting `candidates` in place; the
// set-aside list is the thread's own, so a build's linking allocates only
// while its lists grow.
void select_neighbours_into(const HnswIndex& index, const EmbeddingStore& store, std::uint32_t base,
                            std::vector<Scored>& candidates, std::size_t n, std::vector<std::uint32_t>& kept) {
  thread_local std::vector<std::uint32_t> set_aside;
  set_aside.clear();
  kept.clear();
  std::erase_if(candidates, [&](const Scored& c) { return c.second == base; });
  std::sort(candidates.begin(), candidates.end(), [](const Scored& a, const Scored& b) { return a.first < b.first; });
  for (const Scored& c : candidates) {
    if (kept.size() >= n) break;
    const bool diverse = std::all_of(
        kept.begin(), kept.end(), [&](std::uint32_t s) { return row_distance(index, store, c.second, s) > c.first; });
    (diverse ? kept : set_aside).push_back(c.second);
  }
  for (std::uint32_t c : set_aside) {
    if (kept.size() >= n) break;
    kept.push_back(c);
  }
}

// The lists add_links works in, kept per thread so that linking does not
// allocate once they have grown.
struct LinkScratch {
  std::vector<std::uint32_t> links;
  std::vector<Scored> scored;
  std::vector<std::uint32_t> chosen;
};
thread_local LinkScratch tls_link;

void add_links(HnswIndex& index, const EmbeddingStore& store, std::uint32_t owner, std::uint8_t level,
               std::span<const std::uint32_t> add, std::size_t max_links) {
  const std::span<const std::uint32_t> held = links_of(index, owner, level);
  std::vector<std::uint32_t>& links = tls_link.links;
  links.assign(held.begin(), held.end());
  const std::size_t before = links.size();
  for (std::uint32_t a : add)
    if (a != owner && std::find(links.begin(), links.end(), a) == links.end()) links.push_back(a);
  if (links.size() == before) return;
  if (links.size() > max_links) {
    std::vector<Scored>& scored = tls_link.scored;
    scored.clear();
    for (std::uint32_t x : links) scored.emplace_back(row_distance(index, store, owner, x), x);
    select_neighbours_into(index, store, owner, scored, max_links, tls_link.chosen);
    links.swap(tls_link.chosen);
  }
  set_links(index, owner, level, links);
}

// Links node q into an index other workers are building: each node's links
// are read under its shared lock (copied, so the lock is held only for the
// copy) and written under its exclusive lock. q's own list may already hold
// links from nodes inserted meanwhile, so the new ones are appended to it.
void insert_in_build(HnswIndex& index, const EmbeddingStore& store, BuildLocks& locks, Visited& visited,
                     std::uint32_t q) {
  const std::uint8_t level = index.levels[q];
  std::uint32_t entry = 0;
  std::uint8_t top = 0;
  {
    ReaderLock lock(locks.entry_mu);
    entry = locks.entry;
    top = locks.max_level;
  }
  auto distance_to = [&](std::uint32_t other) { return row_distance(index, store, q, other); };
  std::vector<std::uint32_t> copied;
  copied.reserve(2 * static_cast<std::size_t>(index.params.m));
  auto neighbours = [&](std::uint32_t n, std::uint8_t l) -> std::span<const std::uint32_t> {
    ReaderLock lock(locks.node(n));
    const std::span<const std::uint32_t> links = links_of(index, n, l);
    copied.assign(links.begin(), links.end());
    return copied;
  };
  std::vector<Scored> entries{{distance_to(entry), entry}};
  for (int l = top; l > level; --l) {
    std::vector<Scored> nearest =
        search_layer(index, store, visited, entries, 1, static_cast<std::uint8_t>(l), distance_to, neighbours);
    if (!nearest.empty()) entries = std::move(nearest);
  }
  // The searches run from the top level down; the links are written from
  // level 0 up. A node another worker reaches at some level then already has
  // its links on every level below: a worker that stepped down through a
  // node without them would find that node alone and link only to it,
  // leaving the nodes it inserts next an island the searches cannot reach.
  const int lowest_top = std::min<int>(level, top);
  std::vector<std::vector<std::uint32_t>> chosen_at(static_cast<std::size_t>(lowest_top + 1));
  for (int l = lowest_top; l >= 0; --l) {
    std::vector<Scored> found = search_layer(index, store, visited, entries, index.params.ef_construction,
                                             static_cast<std::uint8_t>(l), distance_to, neighbours);
    chosen_at[static_cast<std::size_t>(l)] = hnsw_select_neighbours(index, store, q, found, index.params.m);
    if (found.empty()) {
      entries = {{distance_to(entry), entry}};
    } else {
      entries = std::move(found);
    }
  }
  const std::uint32_t self[] = {q};
  for (int l = 0; l <= lowest_top; ++l) {
    const auto lvl = static_cast<std::uint8_t>(l);
    const std::size_t max_links = l == 0 ? 2 * index.params.m : index.params.m;
    const std::vector<std::uint32_t>& chosen = chosen_at[static_cast<std::size_t>(l)];
    {
      WriterLock lock(locks.node(q));
      add_links(index, store, q, lvl, chosen, max_links);
    }
    for (std::uint32_t other : chosen) {
      if (index.levels[other] < lvl) continue;
      WriterLock lock(locks.node(other));
      add_links(index, store, other, lvl, self, max_links);
    }
  }
  if (level > top) {
    WriterLock lock(locks.entry_mu);
    if (locks.max_level < level) {
      locks.entry = q;
      locks.max_level = level;
    }
  }
}

// Links node q into a finished index, one node at a time: a greedy descent
// from the entry point to q's top level, then on each of its levels the
// nearest ef_construction nodes, of which the heuristic's choice replaces
// q's list and each chosen node takes q into its own.
void link_node(HnswIndex& index, const EmbeddingStore& store, std::uint32_t q) {
  const std::uint8_t level = index.levels[q];
  auto distance_to = [&](std::uint32_t other) { return row_distance(index, store, q, other); };
  const Scored start{distance_to(index.entry), index.entry};
  std::vector<Scored> entries{start};
  for (int l = index.max_level; l > level; --l) {
    std::vector<Scored> nearest = search_layer(index, store, entries, 1, static_cast<std::uint8_t>(l), distance_to);
    if (!nearest.empty()) entries = {nearest.front()};
  }
  const std::uint32_t self[] = {q};
  for (int l = std::min<int>(level, index.max_level); l >= 0; --l) {
    const auto lvl = static_cast<std::uint8_t>(l);
    std::vector<Scored> found = search_layer(index, store, entries, index.params.ef_construction, lvl, distance_to);
    const std::size_t max_links = l == 0 ? 2 * std::size_t{index.params.m} : index.params.m;
    const std::vector<std::uint32_t> chosen = hnsw_select_neighbours(index, store, q, found, index.params.m);
    set_links(index, q, lvl, chosen);
    for (std::uint32_t other : chosen)
      if (index.levels[other] >= lvl) add_links(index, store, other, lvl, self, max_links);
    if (found.empty()) {
      entries = {start};
    } else {
      entries = std::move(found);
    }
  }
}

// How many level-0 lists name each node.
std::vector<std::uint32_t> level0_in_links(const HnswIndex& index) {
  std::vector<std::uint32_t> in(index.size(), 0);
  for (std::uint32_t n = 0; n < index.size(); ++n)
    for (std::uint32_t x : links_of(index, n, 0)) ++in[x];
  return in;
}

}  // namespace

// Gives every node of a finished build a level-0 link to it. Workers link
// side by side, so a node can choose its neighbours from the few nodes that
// were linked when its search ran and reach their lists only after they
// have filled with nodes it never saw: the heuristic then drops it from all
// of them, and no search finds it again. Each such node is linked afresh
// on the finished graph; one still named by no list is then taken into the
// list of its nearest neighbour, in place of that list's farthest link to a
// node that other lists also name (or into free room), so that no other
// node loses its last link.
void hnsw_link_unreached(HnswIndex& index, const EmbeddingStore& store) {
  std::vector<std::uint32_t> in = level0_in_links(index);
  bool relinked = false;
  for (std::uint32_t q = 0; q < index.size(); ++q) {
    if (in[q] != 0 || q == index.entry) continue;
    link_node(index, store, q);
    relinked = true;
  }
  if (!relinked) return;
  in = level0_in_links(index);
  const std::size_t max_links = 2 * std::size_t{index.params.m};
  std::vector<Scored> near;
  std::vector<std::uint32_t> links;
  for (std::uint32_t q = 0; q < index.size(); ++q) {
    if (in[q] != 0 || q == index.entry) continue;
    near.clear();
    for (std::uint32_t o : links_of(index, q, 0)) near.emplace_back(row_distance(index, store, q, o), o);
    std::sort(near.begin(), near.end());
    for (const Scored& o : near) {
      const std::span<const std::uint32_t> held = links_of(index, o.second, 0);
      links.assign(held.begin(), held.end());
      if (links.size() < max_links) {
        links.push_back(q);
      } else {
        std::size_t drop = links.size();
        float farthest = -std::numeric_limits<float>::infinity();
        for (std::size_t i = 0; i < links.size(); ++i) {
          if (in[links[i]] < 2) continue;
          const float d = row_distance(index, store, o.second, links[i]);
          if (d > farthest) {
            farthest = d;
            drop = i;
          }
        }
        if (drop == links.size()) continue;
        --in[links[drop]];
        links[drop] = q;
      }
      set_links(index, o.second, 0, links);
      ++in[q];
      break;
    }
  }
}

namespace {

// What an insert and a relink check of the index before touching it.
MessageOr<void> check_incremental_index(const HnswIndex& index) {
  const HnswParams& p = index.params;
  if (p.m <= 1 || p.ef_construction == 0 || p.ef_search == 0)
    return fail_text("HNSW tuning parameters are outside their valid range");
  // m is 32 bits wide, so the layer-zero bound 2m always fits.
  const std::uint64_t n = index.levels.size();
  if (n >= (std::uint64_t{1} << 32) || index.upper_at.size() != n || index.level_draws != n ||
      index.level0_stride != 2 * std::uint64_t{p.m} + 1 || index.level0.size() != n * index.level0_stride)
    return fail_text("HNSW incremental topology cardinalities are inconsistent");
  if (n > 0) {
    if (index.entry >= n) return fail_text("HNSW incremental entry-point state is inconsistent");
    if (index.levels[index.entry] != index.max_level)
      return fail_text("HNSW entry point does not participate in the maximum layer");
  } else if (index.max_level != 0) {
    return fail_text("HNSW incremental entry-point state is inconsistent");
  }
  return {};
}

}  // namespace

std::uint8_t hnsw_level(std::uint64_t seed, std::uint64_t draw, std::uint32_t m) {
  std::uint64_t x = (draw * 0x2545F4914F6CDD1Dull) ^ seed;
  x += 0x9E3779B97F4A7C15ull;
  x ^= x >> 30;
  x *= 0xBF58476D1CE4E5B9ull;
  x ^= x >> 27;
  x *= 0x94D049BB133111EBull;
  x ^= x >> 31;
  const double u = static_cast<double>(x >> 11) * 0x1.0p-53;  // [0, 1)
  const double minus_log = u == 0.0 ? 708.3964185322641 : -std::log(u);
  const double level = std::floor(minus_log / std::log(static_cast<double>(std::max<std::uint32_t>(m, 2))));
  if (!(level > 0.0)) return 0;
  if (level >= 18446744073709551615.0) return 0xFF;
  return static_cast<std::uint8_t>(static_cast<std::uint64_t>(level) & 0xFF);
}

std::span<const std::uint32_t> hnsw_links(const HnswIndex& index, std::uint32_t n, std::uint8_t level) {
  if (level == 0) {
    const std::uint32_t* at = index.level0.data() + static_cast<std::size_t>(n) * index.level0_stride;
    return {at + 1, at[0]};
  }
  const std::size_t stride = index.params.m + 1;
  const std::uint32_t* at = index.upper.data() + index.upper_at[n] + (level - 1) * stride;
  return {at + 1, at[0]};
}

void hnsw_replace_links(HnswIndex& index, std::uint32_t n, std::uint8_t level, std::span<const std::uint32_t> links) {
  std::uint32_t* at = nullptr;
  if (level == 0) {
    at = index.level0.data() + static_cast<std::size_t>(n) * index.level0_stride;
  } else {
    at = index.upper.data() + index.upper_at[n] + (level - 1) * (index.params.m + 1);
  }
  at[0] = static_cast<std::uint32_t>(links.size());
  std::copy(links.begin(), links.end(), at + 1);
}

void hnsw_append_node(HnswIndex& index, std::uint8_t level) {
  index.levels.push_back(level);
  index.level0.resize(index.level0.size() + index.level0_stride, 0);
  index.upper_at.push_back(index.upper.size());
  index.upper.resize(index.upper.size() + static_cast<std::size_t>(level) * (index.params.m + 1), 0);
}

HnswIndex hnsw_empty_index(SimilarityMetric metric, std::uint64_t dimension, const HnswParams& params) {
  HnswIndex index;
  index.metric = metric;
  index.dimension = dimension;
  index.params = params;
  index.level0_stride = 2 * params.m + 1;
  return index;
}

MessageOr<void> hnsw_insert(HnswIndex& index, std::uint64_t slot, const EmbeddingStore& store) {
  TESSEL_TRY_MSG(check_incremental_index(index));
  const std::uint64_t floats = store.data.size();
  const std::uint64_t norms = store.norms.size();
  const std::uint64_t d = store.dimension;
  if (d != index.dimension) return fail_text("dimension mismatch on incremental insert");
  if (d == 0) return fail_text("incremental insert requires a non-zero dimension");
  if (slot != index.size()) return fail_text("incremental insert slot must be the next contiguous slot");
  if (floats % d != 0) return fail_text("incremental insert vector buffer has a partial vector");
  if (norms != floats / d) return fail_text("incremental insert vector and norm cardinalities differ");
  if (norms <= index.size()) return fail_text("incremental insert buffers do not contain the new slot");
  const std::uint8_t level = hnsw_level(index.params.seed, index.level_draws, index.params.m);
  ++index.level_draws;
  const bool had_entry = index.size() > 0;
  hnsw_append_node(index, level);
  const auto q = static_cast<std::uint32_t>(slot);
  if (!had_entry) {
    index.entry = q;
    index.max_level = level;
    return {};
  }
  link_node(index, store, q);
  if (level > index.max_level) {
    index.entry = q;
    index.max_level = level;
  }
  return {};
}

MessageOr<void> hnsw_relink(HnswIndex& index, std::uint64_t slot, const EmbeddingStore& store) {
  TESSEL_TRY_MSG(check_incremental_index(index));
  const std::uint64_t floats = store.data.size();
  const std::uint64_t norms = store.norms.size();
  const std::uint64_t d = store.dimension;
  if (d != index.dimension) return fail_text("dimension mismatch on relink");
  if (d == 0) return fail_text("relink requires a non-zero dimension");
  if (slot >= index.size()) return fail_text("relink slot is outside the topology");
  if (floats % d != 0) return fail_text("relink vector buffer has a partial vector");
  if (norms != floats / d) return fail_text("relink vector and norm cardinalities differ");
  if (norms < index.size()) return fail_text("relink buffers do not cover the topology");
  link_node(index, store, static_cast<std::uint32_t>(slot));
  return {};
}

MessageOr<void> check_hnsw_params(const HnswParams& params) {
  if (params.m < 2) return fail_text("HNSW option 'm' must be at least 2");
  if (params.ef_construction == 0) return fail_text("HNSW option 'ef_construction' must be greater than 0");
  if (params.ef_search == 0) return fail_text("HNSW option 'ef_search' must be greater than 0");
  return {};
}

std::vector<std::uint32_t> hnsw_select_neighbours(const HnswIndex& index, const EmbeddingStore& store,
                                                  std::uint32_t base, std::vector<Scored> candidates, std::size_t n) {
  std::vector<std::uint32_t> kept;
  select_neighbours_into(index, store, base, candidates, n, kept);
  return kept;
}

HnswIndex build_hnsw_index(const EmbeddingStore& store, SimilarityMetric metric, const HnswParams& params) {
  HnswIndex index = hnsw_empty_index(metric, store.dimension, params);
  const std::size_t n = store.dimension == 0 ? 0 : store.slot_to_entity.size();
  index.levels.resize(n);
  index.upper_at.resize(n);
  platform::reserve_on_huge_pages(index.level0, n * index.level0_stride);
  index.level0.assign(n * index.level0_stride, 0);
  // Every list has its room before a worker starts: no array grows while
  // the workers write into them.
  std::uint64_t upper_words = 0;
  for (std::size_t i = 0; i < n; ++i) {
    index.levels[i] = hnsw_level(params.seed, i, params.m);
    index.upper_at[i] = upper_words;
    upper_words += std::uint64_t{index.levels[i]} * (params.m + 1);
  }
  index.upper.assign(static_cast<std::size_t>(upper_words), 0);
  index.level_draws = n;
  if (n == 0) return index;
  // Node 0 is the first entry point; every worker of the pool takes the next
  // node from one counter until none is left.
  BuildLocks locks;
  {
    WriterLock lock(locks.entry_mu);
    locks.entry = 0;
    locks.max_level = index.levels[0];
  }
  std::atomic<std::size_t> next{1};
  auto work = [&] {
    Visited visited;
    for (std::size_t q = next.fetch_add(1); q < n; q = next.fetch_add(1))
      insert_in_build(index, store, locks, visited, static_cast<std::uint32_t>(q));
  };
  if (n > 1) {
    run_in_query_pool([&] {
      const std::size_t workers = std::max<std::size_t>(1, current_worker_count());
      parallel_detail::for_each_range(workers, 1, [&](std::size_t begin, std::size_t end) {
        for (std::size_t t = begin; t < end; ++t) work();
      });
    });
  }
  {
    ReaderLock lock(locks.entry_mu);
    index.entry = locks.entry;
    index.max_level = locks.max_level;
  }
  hnsw_link_unreached(index, store);
  return index;
}

std::vector<Scored> hnsw_search(const HnswIndex& index, const EmbeddingStore& store, const VectorQuery& query,
                                std::size_t ef) {
  if (index.size() == 0) return {};
  const QueryDistance distance_to(store, query);
  auto in_place = [&](std::uint32_t n, std::uint8_t l) { return links_of(index, n, l); };
  std::vector<Scored>& entries = tls_layer.entries;
  entries.assign(1, Scored{distance_to(index.entry), index.entry});
  for (int l = index.max_level; l > 0; --l)
    search_layer(index, store, tls_visited, entries, 1, static_cast<std::uint8_t>(l), distance_to, in_place, entries);
  std::vector<Scored> out;
  out.reserve(std::max<std::size_t>(ef, 1));
  search_layer(index, store, tls_visited, entries, std::max<std::size_t>(ef, 1), 0, distance_to, in_place, out);
  return out;
}

std::optional<std::vector<Scored>> hnsw_search_filtered(const HnswIndex& index, const EmbeddingStore& store,
                                                        const VectorQuery& query, std::size_t k, std::size_t ef,
                                                        absl::FunctionRef<bool(std::uint32_t)> admits,
                                                        std::uint64_t visit_budget) {
  std::vector<Scored> out;
  if (k == 0 || index.size() == 0) return out;
  const QueryDistance distance_to(store, query);
  auto in_place = [&](std::uint32_t n, std::uint8_t l) { return links_of(index, n, l); };
  std::vector<Scored>& entries = tls_layer.entries;
  entries.assign(1, Scored{distance_to(index.entry), index.entry});
  for (int l = index.max_level; l > 0; --l)
    search_layer(index, store, tls_visited, entries, 1, static_cast<std::uint8_t>(l), distance_to, in_place, entries);
  ef = std::max(ef, k);
  Visited& visited = tls_visited;
  visited.start(index.size());
  std::vector<Scored>& frontier = tls_layer.frontier;  // nearest on top
  std::vector<Scored>& found = tls_layer.found;        // farthest accepted on top
  frontier.clear();
  found.clear();
  std::uint64_t visits = 0;
  for (const Scored& e : entries) {
    if (!visited.visit(e.second)) continue;
    ++visits;
    push_frontier(frontier, e);
    if (admits(e.second)) push_found(found, e);
  }
  while (!frontier.empty()) {
    const Scored current = frontier.front();
    if (found.size() >= ef && current.first > found.front().first) break;
    pop_frontier(frontier);
    for (std::uint32_t next : links_of(index, current.second, 0)) {
      if (!visited.visit(next)) continue;
      if (++visits > visit_budget) return std::nullopt;
      const float d = distance_to(next);
      if (found.size() < ef || d < found.front().first) {
        push_frontier(frontier, Scored{d, next});
        if (admits(next)) {
          push_found(found, Scored{d, next});
          if (found.size() > ef) pop_found(found);
        }
      }
    }
  }
  std::sort_heap(found.begin(), found.end());
  out.assign(found.begin(), found.begin() + static_cast<std::ptrdiff_t>(std::min(k, found.size())));
  return out;
}

}  // namespace tessel::embeddings
