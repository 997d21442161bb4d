#include "graph/embeddings/hnsw.h"

#include "graph/embeddings/hnsw_route.h"

#include <algorithm>
#include <cmath>
#include <queue>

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

float query_distance(const EmbeddingStore& store, const VectorQuery& query, std::uint32_t row) {
  return -score_row(store, row, query);
}

// Links of node n at level l: the count, then the links.
std::span<const std::uint32_t> links_of(const HnswIndex& index, std::uint32_t n, std::uint8_t level) {
  if (level == 0) {
    const std::uint32_t* at = index.level0.data() + static_cast<std::size_t>(n) * index.level0_stride;
    return {at + 1, at[0]};
  }
  const std::vector<std::uint32_t>& runs = index.upper[n];
  const std::size_t stride = index.params.m + 1;
  const std::uint32_t* at = runs.data() + (level - 1) * stride;
  return {at + 1, at[0]};
}

void set_links(HnswIndex& index, std::uint32_t n, std::uint8_t level, std::span<const std::uint32_t> links) {
  std::uint32_t* at = nullptr;
  if (level == 0) {
    at = index.level0.data() + static_cast<std::size_t>(n) * index.level0_stride;
  } else {
    at = index.upper[n].data() + (level - 1) * (index.params.m + 1);
  }
  at[0] = static_cast<std::uint32_t>(links.size());
  std::copy(links.begin(), links.end(), at + 1);
}

// Visited marks reused across searches on one thread.
struct Visited {
  std::vector<std::uint32_t> marks;
  std::uint32_t epoch = 0;
  void start(std::size_t n) {
    if (marks.size() < n) marks.resize(n, 0);
    if (++epoch == 0) {
      std::fill(marks.begin(), marks.end(), 0);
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

// The ef nearest nodes at one level reachable from the entry points, nearest
// first. `distance_to` measures from the point searched for.
template <class Distance>
std::vector<Scored> search_layer(const HnswIndex& index, std::span<const Scored> entries, std::size_t ef,
                                 std::uint8_t level, Distance distance_to) {
  Visited& visited = tls_visited;
  visited.start(index.size());
  std::priority_queue<Scored, std::vector<Scored>, std::greater<>> frontier;  // nearest on top
  std::priority_queue<Scored> found;                                          // farthest on top
  for (const Scored& e : entries) {
    if (!visited.visit(e.second)) continue;
    frontier.push(e);
    found.push(e);
    if (found.size() > ef) found.pop();
  }
  while (!frontier.empty()) {
    const Scored current = frontier.top();
    if (found.size() >= ef && current.first > found.top().first) break;
    frontier.pop();
    for (std::uint32_t next : links_of(index, current.second, level)) {
      if (!visited.visit(next)) continue;
      const float d = distance_to(next);
      if (found.size() < ef || d < found.top().first) {
        frontier.emplace(d, next);
        found.emplace(d, next);
        if (found.size() > ef) found.pop();
      }
    }
  }
  std::vector<Scored> out(found.size());
  for (std::size_t i = out.size(); i-- > 0;) {
    out[i] = found.top();
    found.pop();
  }
  return out;
}

std::uint64_t split_mix(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

std::uint8_t draw_level(std::uint64_t& state, double factor) {
  const double u = (static_cast<double>(split_mix(state) >> 11) + 1.0) * 0x1.0p-53;  // (0, 1]
  const double level = std::floor(-std::log(u) * factor);
  return static_cast<std::uint8_t>(std::min(level, 31.0));
}

void insert_node(HnswIndex& index, const EmbeddingStore& store, std::uint32_t n) {
  const std::uint8_t level = index.levels[n];
  auto distance_to = [&](std::uint32_t other) { return row_distance(index, store, n, other); };
  if (n == 0) {
    index.entry = 0;
    index.max_level = level;
    return;
  }
  std::vector<Scored> entries{{distance_to(index.entry), index.entry}};
  for (int l = index.max_level; l > level; --l)
    entries = search_layer(index, entries, 1, static_cast<std::uint8_t>(l), distance_to);
  for (int l = std::min<int>(level, index.max_level); l >= 0; --l) {
    const auto lvl = static_cast<std::uint8_t>(l);
    std::vector<Scored> found = search_layer(index, entries, index.params.ef_construction, lvl, distance_to);
    const std::size_t max_links = l == 0 ? 2 * index.params.m : index.params.m;
    std::vector<std::uint32_t> chosen = hnsw_select_neighbours(index, store, n, found, index.params.m);
    set_links(index, n, lvl, chosen);
    for (std::uint32_t other : chosen) {
      std::span<const std::uint32_t> theirs = links_of(index, other, lvl);
      std::vector<std::uint32_t> links(theirs.begin(), theirs.end());
      links.push_back(n);
      if (links.size() > max_links) {
        std::vector<Scored> scored;
        scored.reserve(links.size());
        for (std::uint32_t x : links) scored.emplace_back(row_distance(index, store, other, x), x);
        links = hnsw_select_neighbours(index, store, other, std::move(scored), max_links);
      }
      set_links(index, other, lvl, links);
    }
    entries = std::move(found);
  }
  if (level > index.max_level) {
    index.max_level = level;
    index.entry = n;
  }
}

}  // namespace

MessageOr<void> check_hnsw_params(const HnswParams& params) {
  if (params.m < 2) return fail_text("HNSW option 'm' must be at least 2");
  if (params.ef_construction == 0) return fail_text("HNSW option 'ef_construction' must be greater than 0");
  if (params.ef_search == 0) return fail_text("HNSW option 'ef_search' must be greater than 0");
  return {};
}

std::vector<std::uint32_t> hnsw_select_neighbours(const HnswIndex& index, const EmbeddingStore& store,
                                                  std::uint32_t base, std::vector<Scored> candidates, std::size_t n) {
  std::erase_if(candidates, [&](const Scored& c) { return c.second == base; });
  std::sort(candidates.begin(), candidates.end(), [](const Scored& a, const Scored& b) { return a.first < b.first; });
  std::vector<std::uint32_t> kept;
  std::vector<std::uint32_t> set_aside;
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
  return kept;
}

HnswIndex build_hnsw_index(const EmbeddingStore& store, SimilarityMetric metric, const HnswParams& params) {
  HnswIndex index;
  index.metric = metric;
  index.dimension = store.dimension;
  index.params = params;
  const std::size_t n = store.slot_to_entity.size();
  index.levels.resize(n);
  index.upper.resize(n);
  index.level0_stride = 2 * params.m + 1;
  index.level0.assign(n * index.level0_stride, 0);
  std::uint64_t state = params.seed;
  const double factor = 1.0 / std::log(static_cast<double>(std::max<std::uint32_t>(params.m, 2)));
  for (std::size_t i = 0; i < n; ++i) {
    index.levels[i] = draw_level(state, factor);
    index.upper[i].assign(static_cast<std::size_t>(index.levels[i]) * (params.m + 1), 0);
  }
  for (std::size_t i = 0; i < n; ++i) insert_node(index, store, static_cast<std::uint32_t>(i));
  return index;
}

std::vector<Scored> hnsw_search(const HnswIndex& index, const EmbeddingStore& store, const VectorQuery& query,
                                std::size_t ef) {
  if (index.size() == 0) return {};
  auto distance_to = [&](std::uint32_t row) { return query_distance(store, query, row); };
  std::vector<Scored> entries{{distance_to(index.entry), index.entry}};
  for (int l = index.max_level; l > 0; --l)
    entries = search_layer(index, entries, 1, static_cast<std::uint8_t>(l), distance_to);
  return search_layer(index, entries, std::max<std::size_t>(ef, 1), 0, distance_to);
}

std::optional<std::vector<Scored>> hnsw_search_filtered(const HnswIndex& index, const EmbeddingStore& store,
                                                        const VectorQuery& query, std::size_t k, std::size_t ef,
                                                        absl::FunctionRef<bool(std::uint32_t)> admits,
                                                        std::uint64_t visit_budget) {
  std::vector<Scored> out;
  if (k == 0 || index.size() == 0) return out;
  auto distance_to = [&](std::uint32_t row) { return query_distance(store, query, row); };
  std::vector<Scored> entries{{distance_to(index.entry), index.entry}};
  for (int l = index.max_level; l > 0; --l)
    entries = search_layer(index, entries, 1, static_cast<std::uint8_t>(l), distance_to);
  ef = std::max(ef, k);
  Visited& visited = tls_visited;
  visited.start(index.size());
  std::priority_queue<Scored, std::vector<Scored>, std::greater<>> frontier;  // nearest on top
  std::priority_queue<Scored> found;                                          // farthest accepted on top
  std::uint64_t visits = 0;
  for (const Scored& e : entries) {
    if (!visited.visit(e.second)) continue;
    ++visits;
    frontier.push(e);
    if (admits(e.second)) found.push(e);
  }
  while (!frontier.empty()) {
    const Scored current = frontier.top();
    if (found.size() >= ef && current.first > found.top().first) break;
    frontier.pop();
    for (std::uint32_t next : links_of(index, current.second, 0)) {
      if (!visited.visit(next)) continue;
      if (++visits > visit_budget) return std::nullopt;
      const float d = distance_to(next);
      if (found.size() < ef || d < found.top().first) {
        frontier.emplace(d, next);
        if (admits(next)) {
          found.emplace(d, next);
          if (found.size() > ef) found.pop();
        }
      }
    }
  }
  out.resize(found.size());
  for (std::size_t i = out.size(); i-- > 0;) {
    out[i] = found.top();
    found.pop();
  }
  if (out.size() > k) out.resize(k);
  return out;
}

}  // namespace tessel::embeddings
