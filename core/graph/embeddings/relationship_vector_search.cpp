#include "graph/embeddings/relationship_vector_search.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "graph/embeddings/hnsw_route.h"
#include "graph/embeddings/relationship_stores.h"

namespace tessel::embeddings {

std::string relationship_text_column_hint(const DirGraph& g, std::string_view text_column) {
  if (text_column.ends_with(kStoreSuffix)) {
    const std::string plain(text_column.substr(0, text_column.size() - kStoreSuffix.size()));
    for (const auto& [key, store] : *g.relationship_embeddings)
      if (key.second == store_name_for(plain))
        return fmt::format(" Did you mean '{}'? The text column is '{}'; '{}' is the embedding store's own name.",
                           plain, plain, text_column);
  }
  std::vector<std::string> node_types;
  for (const auto& [key, store] : *g.node_embeddings)
    if (key.second == store_name_for(text_column)) node_types.push_back(key.first);
  if (!node_types.empty())
    return fmt::format(" '{}' is a node embedding store (on {}) — call node_vector_search() or pass entity='node'.",
                       text_column, fmt::join(node_types, ", "));
  std::set<std::string> columns;
  for (const auto& [key, store] : *g.relationship_embeddings)
    if (auto column = strip_store_suffix(key.second)) columns.insert(std::move(*column));
  if (!columns.empty()) return fmt::format(" Relationship embedding text columns: {}.", fmt::join(columns, ", "));
  return {};
}

MessageOr<std::vector<RelationshipVectorHit>> search_relationship_vectors(
    const DirGraph& g, const std::optional<std::vector<std::string>>& types, std::string_view text_column,
    std::span<const float> query, const RelationshipSearchOptions& options) {
  if (types && types->empty())
    return fail_text(fmt::format(
        "types is empty; name at least one relationship type, or omit types to rank every '{}' store", text_column));
  std::optional<SimilarityMetric> asked;
  if (options.metric) {
    auto parsed = parse_metric_name(*options.metric);
    if (!parsed.ok()) return fail_text(fmt::format("Unknown metric '{}'", *options.metric));
    asked = *parsed;
  }
  if (auto bad = non_finite_coordinate(query))
    return fail_text(fmt::format("Invalid relationship embedding query: {}", *bad));
  if (query.empty()) return fail_text("Invalid relationship embedding query: the query vector is empty");

  const std::string store_name = store_name_for(text_column);
  std::vector<std::pair<std::string, const EmbeddingStore*>> stores;
  if (types) {
    std::set<std::string> unique(types->begin(), types->end());
    for (const std::string& type : unique) {
      const EmbeddingStore* store = find_relationship_store(g, type, text_column);
      if (store == nullptr)
        return fail_text(fmt::format("No relationship embedding store '{}.{}'.{}", type, text_column,
                                     relationship_text_column_hint(g, text_column)));
      stores.emplace_back(type, store);
    }
  } else {
    for (const auto& [key, store] : *g.relationship_embeddings)
      if (key.second == store_name) stores.emplace_back(key.first, &store);
    if (stores.empty())
      return fail_text(fmt::format("No relationship embedding store for text column '{}'.{}", text_column,
                                   relationship_text_column_hint(g, text_column)));
  }
  if (!asked) {
    std::set<std::string> declared;
    for (const auto& [type, store] : stores) declared.insert(store->metric.value_or("cosine"));
    if (declared.size() > 1)
      return fail_text(
          fmt::format("Relationship embedding stores of '{}' declare different metrics ({}); pass metric= explicitly",
                      text_column, fmt::join(declared, ", ")));
    auto parsed = parse_store_metric(*declared.begin());
    if (!parsed.ok()) return std::move(parsed).failure();
    asked = *parsed;
  }
  for (const auto& [type, store] : stores)
    if (store->dimension != query.size())
      return fail_text(fmt::format("Query dimension {} does not match store dimension {} of '{}.{}'", query.size(),
                                   store->dimension, type, text_column));
  std::vector<RelationshipVectorHit> merged;
  if (options.top_k == 0) return merged;
  const VectorQuery q = make_vector_query(query, *asked);
  const auto k = static_cast<std::size_t>(options.top_k);
  for (const auto& [type, store] : stores) {
    std::optional<std::vector<VectorHit>> hits;
    bool hnsw = false;
    if (!options.exact) hits = hnsw_route_search(*store, store->slot_to_entity, true, q, k);
    if (hits) {
      hnsw = true;
    } else if (store->slot_to_entity.size() > kSequentialScoringLimit) {
      hits = score_candidates_parallel(*store, store->slot_to_entity, q, k);
    } else {
      hits = score_candidates(*store, store->slot_to_entity, q, k);
    }
    for (const VectorHit& h : *hits)
      merged.push_back(RelationshipVectorHit{static_cast<storage::EdgeIndex>(h.entity), type, h.score, hnsw});
  }
  std::sort(merged.begin(), merged.end(), [](const RelationshipVectorHit& a, const RelationshipVectorHit& b) {
    if (a.score != b.score) return a.score > b.score;
    if (a.relationship_type != b.relationship_type) return a.relationship_type < b.relationship_type;
    return a.slot < b.slot;
  });
  if (merged.size() > k) merged.resize(k);
  return merged;
}

}  // namespace tessel::embeddings
