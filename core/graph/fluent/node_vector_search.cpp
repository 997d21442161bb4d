#include "graph/fluent/node_vector_search.h"

#include <algorithm>
#include <array>
#include <set>

#include <fmt/format.h>

#include "graph/embeddings/hnsw_route.h"
#include "graph/embeddings/missing_store.h"
#include "graph/embeddings/top_k.h"
#include "graph/fluent/selection.h"
#include "graph/storage/backend/backend_iter.h"
#include "graph/storage/backend/graph_backend.h"
#include "graph/storage/interner/string_interner.h"
#include "platform/mutex.h"

namespace tessel::embeddings {
namespace {

std::optional<std::string> type_name_of(const DirGraph& g, NodeIndex n) {
  auto key = storage::backend_node_type(g.backend, n);
  if (!key) return std::nullopt;
  auto name = resolve_key(*g.interner, *key);
  if (!name.ok()) return std::nullopt;
  return std::string(*name);
}

const EmbeddingStore* store_of(const DirGraph& g, std::string_view type, std::string_view store_column) {
  auto it = g.node_embeddings->find({std::string(type), std::string(store_column)});
  return it == g.node_embeddings->end() ? nullptr : &it->second;
}

std::string dimension_message(std::size_t query, std::uint64_t dimension, std::string_view type,
                              std::string_view store_column) {
  return fmt::format("Query vector dimension {} does not match embedding dimension {} for '{}.{}'", query, dimension,
                     type, store_column);
}

// Distinct type names of the live candidates, first seen first.
std::vector<std::string> candidate_type_names(const DirGraph& g, std::span<const std::uint64_t> candidates) {
  std::vector<std::string> names;
  for (std::uint64_t n : candidates) {
    auto name = type_name_of(g, static_cast<NodeIndex>(n));
    if (name && std::find(names.begin(), names.end(), *name) == names.end()) names.push_back(std::move(*name));
  }
  return names;
}

// True when every entity of the store is a live node.
bool judge_store_nodes_all_live(const DirGraph& g, const EmbeddingStore& store) {
  return std::all_of(store.slot_to_entity.begin(), store.slot_to_entity.end(), [&](std::uint64_t n) {
    return n <= 0xFFFFFFFFull && storage::backend_node_record(g.backend, static_cast<NodeIndex>(n)) != nullptr;
  });
}

// Whether every entity of the store is a live node. A search of the whole
// graph asks at every call, so the answer is kept for the graph state it was
// judged in (the graph's instance and version, its node count and the store
// with its row count), a few states at a time.
bool store_nodes_all_live(const DirGraph& g, const EmbeddingStore& store) {
  struct Judged {
    std::uint64_t instance = 0;
    std::uint64_t version = 0;
    std::uint64_t nodes = 0;
    const EmbeddingStore* store = nullptr;
    std::size_t rows = 0;
    bool live = false;
    bool operator==(const Judged& o) const {
      return instance == o.instance && version == o.version && nodes == o.nodes && store == o.store && rows == o.rows;
    }
  };
  struct Kept {
    Mutex mu;
    std::array<Judged, 8> entries ABSL_GUARDED_BY(mu);
    std::size_t next ABSL_GUARDED_BY(mu) = 0;
  };
  static Kept kept;
  // Each thread keeps the last answer it was given too: searches from
  // several threads then share no lock (and no cache line) while the graph
  // stays as it is.
  thread_local Judged last;
  Judged key{g.instance, g.version, storage::backend_node_count(g.backend), &store, store.slot_to_entity.size(), false};
  if (last.store != nullptr && last == key) return last.live;
  bool found = false;
  {
    MutexLock lock(kept.mu);
    for (const Judged& j : kept.entries)
      if (j.store != nullptr && j == key) {
        key.live = j.live;
        found = true;
        break;
      }
  }
  if (!found) {
    key.live = judge_store_nodes_all_live(g, store);
    MutexLock lock(kept.mu);
    kept.entries[kept.next] = key;
    kept.next = (kept.next + 1) % kept.entries.size();
  }
  last = key;
  return key.live;
}

std::vector<VectorHit> score_exactly(const EmbeddingStore& store, std::span<const std::uint64_t> candidates,
                                     const VectorQuery& query, std::size_t k) {
  if (candidates.size() > kSequentialScoringLimit) return score_candidates_parallel(store, candidates, query, k);
  return score_candidates(store, candidates, query, k);
}

// Calls visit(node, type name, store or nullptr) for each live candidate;
// the store is looked up once per run of candidates of one type.
template <class Visit>
MessageOr<void> for_each_with_store(const DirGraph& g, std::span<const std::uint64_t> candidates,
                                    std::string_view store_column, Visit visit) {
  std::optional<std::string> last_type;
  const EmbeddingStore* store = nullptr;
  for (std::uint64_t n : candidates) {
    auto type = type_name_of(g, static_cast<NodeIndex>(n));
    if (!type) continue;
    if (type != last_type) {
      store = store_of(g, *type, store_column);
      last_type = std::move(type);
    }
    TESSEL_TRY_MSG(visit(n, *last_type, store));
  }
  return {};
}

MessageOr<std::vector<VectorHit>> multi_store_search(const DirGraph& g, std::span<const std::uint64_t> candidates,
                                                     std::string_view store_column, std::span<const float> query,
                                                     const NodeSearchOptions& options) {
  // The metric: the one asked for, else the one every reached store declares.
  std::optional<SimilarityMetric> metric = options.metric;
  if (!metric) {
    std::set<std::string> names;
    (void)for_each_with_store(g, candidates, store_column,
                              [&](std::uint64_t n, const std::string&, const EmbeddingStore* store) -> MessageOr<void> {
                                if (store != nullptr && store->entity_to_slot.contains(n))
                                  names.insert(store->metric.value_or("cosine"));
                                return {};
                              });
    if (names.size() > 1) {
      std::vector<std::string> sorted(names.begin(), names.end());
      return fail_text(
          fmt::format("Selected embedding stores use multiple stored metrics ({}); pass metric= explicitly",
                      fmt::join(sorted, ", ")));
    }
    if (names.empty()) {
      metric = SimilarityMetric::Cosine;
    } else {
      auto parsed = parse_store_metric(*names.begin());
      if (!parsed.ok()) return std::move(parsed).failure();
      metric = *parsed;
    }
  }
  const VectorQuery q = make_vector_query(query, *metric);
  TopK<float, std::uint64_t> best(static_cast<std::size_t>(options.top_k));
  std::vector<std::string> missing;
  bool found_store = false;
  TESSEL_TRY_MSG(for_each_with_store(
      g, candidates, store_column,
      [&](std::uint64_t n, const std::string& type, const EmbeddingStore* store) -> MessageOr<void> {
        if (store == nullptr) {
          if (std::find(missing.begin(), missing.end(), type) == missing.end()) missing.push_back(type);
          return {};
        }
        found_store = true;
        if (store->dimension != query.size())
          return fail_text(dimension_message(query.size(), store->dimension, type, store_column));
        if (const std::optional<std::uint64_t> slot = store->entity_to_slot.slot_of(n))
          best.push(score_row(*store, *slot, q), n);
        return {};
      }));
  if (!found_store && !missing.empty()) return fail_text(missing_store_message(g, missing, store_column));
  std::vector<VectorHit> out;
  for (const auto& r : std::move(best).take_sorted()) out.push_back(VectorHit{r.id, r.score});
  return out;
}

}  // namespace

MessageOr<std::vector<VectorHit>> node_vector_search(const DirGraph& g, const fluent::Selection* selection,
                                                     std::string_view store_column, std::span<const float> query,
                                                     const NodeSearchOptions& options) {
  if (auto bad = non_finite_coordinate(query)) return fail_text(fmt::format("Invalid query vector: {}", *bad));
  if (options.top_k == 0) return std::vector<VectorHit>{};

  // A fresh selection is every live node: the list is made only where a
  // route needs it, so an index search does not walk the whole graph.
  const bool fresh = selection == nullptr || fluent::selection_is_untouched(*selection);
  std::vector<std::uint64_t> listed;
  bool have_list = false;
  auto all_candidates = [&]() -> std::span<const std::uint64_t> {
    if (!have_list) {
      const std::vector<NodeIndex> level = fresh ? fluent::all_live_nodes(g) : fluent::last_level_nodes(*selection);
      listed.assign(level.begin(), level.end());
      have_list = true;
    }
    return listed;
  };
  std::optional<NodeIndex> first_candidate;
  if (fresh) {
    first_candidate = storage::iter_node_indices(g.backend).next();
  } else if (!all_candidates().empty()) {
    first_candidate = static_cast<NodeIndex>(listed.front());
  }
  if (!first_candidate) return std::vector<VectorHit>{};

  // The store: the only one of the column, or the first candidate's type's.
  const std::optional<std::string> first_type = type_name_of(g, *first_candidate);
  const EmbeddingStore* store = nullptr;
  std::string store_type;
  if (first_type) {
    const EmbeddingStore* only = nullptr;
    std::size_t with_column = 0;
    for (const auto& [key, s] : *g.node_embeddings) {
      if (key.second != store_column) continue;
      ++with_column;
      only = &s;
      store_type = key.first;
    }
    if (with_column == 1) {
      store = only;
    } else if (const EmbeddingStore* own = store_of(g, *first_type, store_column)) {
      const std::span<const std::uint64_t> candidates = all_candidates();
      const bool same_list =
          std::equal(candidates.begin(), candidates.end(), own->slot_to_entity.begin(), own->slot_to_entity.end());
      const bool one_type = same_list || std::all_of(candidates.begin(), candidates.end(), [&](std::uint64_t n) {
                              auto t = type_name_of(g, static_cast<NodeIndex>(n));
                              return !t || *t == *first_type;
                            });
      if (one_type) {
        store = own;
        store_type = *first_type;
      }
    }
  }
  if (store == nullptr) return multi_store_search(g, all_candidates(), store_column, query, options);

  SimilarityMetric metric = SimilarityMetric::Cosine;
  if (options.metric) {
    metric = *options.metric;
  } else {
    auto parsed = parse_store_metric(store->metric);
    if (!parsed.ok()) return std::move(parsed).failure();
    metric = *parsed;
  }
  if (store->dimension != query.size())
    return fail_text(dimension_message(query.size(), store->dimension, store_type, store_column));

  // Every live node holds every row of the store when none of its nodes
  // has gone; a chosen set must list exactly the store's rows.
  bool covers_store = false;
  if (fresh) {
    covers_store = store_nodes_all_live(g, *store);
  } else {
    const std::span<const std::uint64_t> candidates = all_candidates();
    covers_store =
        std::equal(candidates.begin(), candidates.end(), store->slot_to_entity.begin(), store->slot_to_entity.end());
  }
  const VectorQuery q = make_vector_query(query, metric);
  const auto k = static_cast<std::size_t>(options.top_k);

  std::optional<std::vector<VectorHit>> hits;
  if (!options.exact) {
    // Every live node: the store's own rows stand for them in the route's
    // size test, since the route reads nothing else of a covering list.
    const bool whole_graph = fresh && covers_store && !have_list;
    hits = hnsw_route_search(*store,
                             whole_graph ? std::span<const std::uint64_t>(store->slot_to_entity) : all_candidates(),
                             covers_store, q, k);
  }
  if (!hits && fresh && covers_store && !have_list &&
      std::is_sorted(store->slot_to_entity.begin(), store->slot_to_entity.end())) {
    // Every live node, and the store's rows in node order: scoring the rows
    // in slot order meets the same entities in the same order.
    hits = score_every_row(*store, q, k);
  }
  if (!hits) hits = score_exactly(*store, all_candidates(), q, k);
  if (hits->empty()) {
    const std::vector<std::string> types = candidate_type_names(g, all_candidates());
    if (!types.empty() && std::find(types.begin(), types.end(), store_type) == types.end())
      return fail_text(missing_store_message(g, types, store_column));
  }
  return std::move(*hits);
}

}  // namespace tessel::embeddings
