#include "graph/mutation/wal_replay/node_embeddings.h"

#include <fmt/format.h>

#include "graph/dir_graph/type_id_index_entries.h"
#include "graph/embeddings/embedding_store.h"
#include "graph/embeddings/relationship_stores.h"

namespace tessel::replay {
namespace {

using embeddings::EmbeddingStore;
using StoreKey = std::pair<std::string, std::string>;

StoreKey store_key_of(const NodeEmbeddingDelta& d) { return {d.node_type, embeddings::store_name_for(d.text_column)}; }

// The store the logged vectors merge into: the graph's, unless the log
// replaced or removed it.
const EmbeddingStore* base_store(const DirGraph& g, const NodeEmbeddingDelta& d) {
  if (d.replaced) return nullptr;
  auto it = g.node_embeddings->find(store_key_of(d));
  return it == g.node_embeddings->end() ? nullptr : &it->second;
}

// The dimension every logged vector must have: the logged one, else the
// dimension of the store they merge into.
std::uint64_t declared_dimension(const NodeEmbeddingDelta& d, const EmbeddingStore* base) {
  if (d.dimension != 0) return d.dimension;
  return base != nullptr ? base->dimension : 0;
}

MessageOr<void> validate(const NodeEmbeddingDelta& d, const EmbeddingStore* base) {
  const std::uint64_t dimension = declared_dimension(d, base);
  if (base != nullptr && base->dimension != dimension && embeddings::embedding_store_len(*base) != 0) {
    return fail_text(fmt::format(
        "Invalid embedding payload '{}.{}': declared dimension {} but the store holds vectors of dimension {}",
        d.node_type, d.text_column, dimension, base->dimension));
  }
  for (const auto& [id, item] : d.vectors.entries) {
    const std::vector<float>& v = item.entry.vector;
    if (v.size() != dimension) {
      return fail_text(
          fmt::format("Invalid embedding payload '{}.{}': declared dimension {} but found vector dimension {}",
                      d.node_type, d.text_column, dimension, v.size()));
    }
    if (auto bad = embeddings::non_finite_coordinate(v)) {
      return fail_text(fmt::format("Invalid embedding payload '{}.{}': {}", d.node_type, d.text_column, *bad));
    }
  }
  return {};
}

// Writes the logged vectors into `store` under the slots of their nodes.
MessageOr<void> write_vectors(const DirGraph& g, const NodeEmbeddingDelta& d, EmbeddingStore& store) {
  for (const auto& [id, item] : d.vectors.entries) {
    auto node = indexes::lookup_node_by_id(g, d.node_type, item.id);
    if (!node) continue;  // deleted or never replayed: its vector has no owner
    const std::uint64_t entity = *node;
    TESSEL_TRY_MSG(embeddings::embedding_store_set(store, entity, item.entry.vector));
    // A vector without a text hash no longer comes from a text.
    if (item.entry.stamp) {
      store.text_hashes[entity] = *item.entry.stamp;
    } else {
      store.text_hashes.erase(entity);
    }
  }
  return {};
}

}  // namespace

MessageOr<void> apply_node_embedding_records(const ReplayPlan& plan, DirGraph& g) {
  if (plan.node_embeddings.empty()) return {};
  for (const auto& [key, d] : plan.node_embeddings.entries) {
    if (d.present) TESSEL_TRY_MSG(validate(d, base_store(g, d)));
  }
  for (const auto& [key, d] : plan.node_embeddings.entries) {
    StoreKey store_key = store_key_of(d);
    if (!d.present) {
      if (g.node_embeddings->contains(store_key)) g.node_embeddings.make_mut().erase(store_key);
      continue;
    }
    if (!d.vectors.empty()) indexes::ensure_id_index(g, d.node_type);
    const EmbeddingStore* base = base_store(g, d);
    const std::uint64_t dimension = declared_dimension(d, base);
    if (base != nullptr && base->dimension == dimension) {
      // Merge in place: the checkpoint's other vectors stay.
      EmbeddingStore& store = g.node_embeddings.make_mut().at(store_key);
      if (d.metric) store.metric = d.metric;
      if (d.model) store.model = d.model;
      TESSEL_TRY_MSG(write_vectors(g, d, store));
      continue;
    }
    // A new store; an empty one of another dimension hands on its settings.
    std::optional<std::string> metric = d.metric;
    std::optional<std::string> model = d.model;
    if (base != nullptr) {
      if (!metric) metric = base->metric;
      if (!model) model = base->model;
    }
    EmbeddingStore store = embeddings::embedding_store_new_with_metric(dimension, std::move(metric));
    store.model = std::move(model);
    TESSEL_TRY_MSG(write_vectors(g, d, store));
    g.node_embeddings.make_mut().insert_or_assign(std::move(store_key), std::move(store));
  }
  return {};
}

}  // namespace tessel::replay
