// The text-index procedures (db.node_text_index.build, refresh, drop, list
// and their db.relationship_text_index twins) and the embedding-store
// procedures: db.node_embeddings.set, embed, remove, drop, build_index,
// refresh_index, drop_index, list, query and their
// db.relationship_embeddings twins.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <map>
#include <tuple>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "datatypes/value_text.h"
#include "graph/embeddings/hnsw.h"
#include "graph/embeddings/hnsw_route.h"
#include "graph/embeddings/node_stores.h"
#include "graph/embeddings/relationship_stores.h"
#include "graph/embeddings/relationship_vector_search.h"
#include "graph/embeddings/relationship_writes.h"
#include "graph/embeddings/text_embedding.h"
#include "graph/embeddings/text_indexes.h"
#include "graph/embeddings/vector_scoring.h"
#include "graph/languages/cypher/executor/execution_support.h"
#include "graph/languages/cypher/executor/expression/bindings.h"
#include "graph/languages/cypher/executor/match/path_binding.h"
#include "graph/languages/cypher/executor/procedures/procedure_families.h"
#include "graph/languages/cypher/executor/writes/write_clauses.h"
#include "graph/storage/backend/graph_backend.h"

namespace tessel::cypher::exec {
namespace {

constexpr std::array<std::string_view, 2> kTypeColumnKeys = {"type", "text_column"};
constexpr std::array<std::string_view, 3> kTextBuildKeys = {"type", "text_column", "auto_refresh_limit"};
constexpr std::array<std::string_view, 7> kIndexBuildKeys = {
    "type", "text_column", "m", "ef_construction", "ef_search", "metric", "auto_refresh_limit"};
constexpr std::array<std::string_view, 8> kQueryKeys = {"type", "types", "text_column", "vector",
                                                        "text", "top_k", "exact",       "metric"};

Value retrieval_count_value(std::uint64_t n) { return Value(static_cast<std::int64_t>(n)); }

GraphError call_failure(std::string_view name, std::string_view message) {
  return GraphError::execution(fmt::format("CALL {}: {}", name, message));
}

// A required text that is not empty.
Result<std::string> required_name(const ProcedureParams& params, std::string_view key, std::string_view name) {
  return PROCEDURE_TRY(required_nonempty_string_param(params, key, name));
}

Result<std::optional<std::uint64_t>> non_negative_param(const ProcedureParams& params, std::string_view key,
                                                        std::string_view name) {
  const Value* v = find_param(params, key);
  if (v == nullptr || v->is_null()) return std::optional<std::uint64_t>();
  const auto* i = std::get_if<std::int64_t>(&v->data());
  if (i == nullptr || *i < 0) return call_failure(name, fmt::format("'{}' must be a non-negative integer", key));
  return std::optional<std::uint64_t>(static_cast<std::uint64_t>(*i));
}

Result<std::optional<std::uint64_t>> positive_param(const ProcedureParams& params, std::string_view key,
                                                    std::string_view name) {
  auto v = PROCEDURE_TRY(positive_int_param(params, key, name));
  if (!v) return std::optional<std::uint64_t>();
  return std::optional<std::uint64_t>(static_cast<std::uint64_t>(*v));
}

struct TypeColumn {
  std::string type;
  std::string column;
};

Result<TypeColumn> read_type_column(const ProcedureParams& params, std::string_view name) {
  TypeColumn out;
  out.type = TESSEL_TRY(required_name(params, "type", name));
  out.column = TESSEL_TRY(required_name(params, "text_column", name));
  return out;
}

Result<void> check_keys(std::string_view name, const ProcedureParams& params,
                        std::span<const std::string_view> accepted) {
  PROCEDURE_TRY(check_procedure_params(fmt::format("CALL {}", name), params, accepted));
  return {};
}

// ---- text indexes ----

// The entity a text-index procedure works on, by its family.
embeddings::TextIndexEntity text_index_entity(std::string_view name) {
  return name.starts_with("db.relationship_text_index.") ? embeddings::TextIndexEntity::Relationship
                                                         : embeddings::TextIndexEntity::Node;
}

Result<ProcedureRows> text_index_build(WriteCall& call) {
  TESSEL_TRY(check_keys(call.name, call.params, kTextBuildKeys));
  const TypeColumn key = TESSEL_TRY(read_type_column(call.params, call.name));
  const auto limit = TESSEL_TRY(non_negative_param(call.params, "auto_refresh_limit", call.name));
  auto built = text_index_entity(call.name) == embeddings::TextIndexEntity::Relationship
                   ? embeddings::build_relationship_text_index(call.g, key.type, key.column, limit)
                   : embeddings::build_node_text_index(call.g, key.type, key.column, limit);
  if (!built.ok()) return call_failure(call.name, built.message());
  BindingRow row;
  row_set_value(row, "indexed", retrieval_count_value(built->indexed));
  row_set_value(row, "skipped", retrieval_count_value(built->skipped));
  row_set_value(row, "terms", retrieval_count_value(built->terms));
  return ProcedureRows{std::move(row)};
}

Result<ProcedureRows> text_index_refresh(WriteCall& call) {
  TESSEL_TRY(check_keys(call.name, call.params, kTypeColumnKeys));
  const TypeColumn key = TESSEL_TRY(read_type_column(call.params, call.name));
  const embeddings::TextIndexEntity entity = text_index_entity(call.name);
  const bool relationship = entity == embeddings::TextIndexEntity::Relationship;
  auto index = relationship ? embeddings::find_relationship_text_index(call.g, key.type, key.column)
                            : embeddings::find_node_text_index(call.g, key.type, key.column);
  if (!index)
    return call_failure(call.name, fmt::format("no {0} text index on '{1}.{2}'. Build one with CALL "
                                               "db.{0}_text_index.build({{type: '{1}', text_column: '{2}'}}).",
                                               relationship ? "relationship" : "node", key.type, key.column));
  BindingRow row;
  row_set_value(row, "refreshed",
                retrieval_count_value(embeddings::refresh_text_index(call.g, *index, entity, key.type, key.column)));
  return ProcedureRows{std::move(row)};
}

Result<ProcedureRows> text_index_drop(WriteCall& call) {
  TESSEL_TRY(check_keys(call.name, call.params, kTypeColumnKeys));
  const TypeColumn key = TESSEL_TRY(read_type_column(call.params, call.name));
  const bool dropped = text_index_entity(call.name) == embeddings::TextIndexEntity::Relationship
                           ? embeddings::drop_relationship_text_index(call.g, key.type, key.column)
                           : embeddings::drop_node_text_index(call.g, key.type, key.column);
  BindingRow row;
  row_set_value(row, "dropped", Value(dropped));
  return ProcedureRows{std::move(row)};
}

struct ListFilters {
  std::optional<std::string> type;
  std::optional<std::string> column;
};

Result<ListFilters> read_filters(const ReadCall& call) {
  TESSEL_TRY(check_keys(call.name, call.params, kTypeColumnKeys));
  ListFilters out;
  out.type = PROCEDURE_TRY(optional_string_param(call.params, "type", call.name));
  out.column = PROCEDURE_TRY(optional_string_param(call.params, "text_column", call.name));
  return out;
}

Result<ProcedureRows> text_index_list(ReadCall& call) {
  const ListFilters filters = TESSEL_TRY(read_filters(call));
  const embeddings::TextIndexEntity entity = text_index_entity(call.name);
  const bool relationship = entity == embeddings::TextIndexEntity::Relationship;
  ProcedureRows rows;
  for (const auto& [key, index] : relationship ? *call.g.relationship_text_indexes : *call.g.node_text_indexes) {
    if ((filters.type && *filters.type != key.first) || (filters.column && *filters.column != key.second)) continue;
    const embeddings::TextIndexStatus status =
        embeddings::text_index_status(call.g, *index, entity, key.first, key.second);
    BindingRow row;
    row_set_value(row, "entity", Value(relationship ? "relationship" : "node"));
    row_set_value(row, "type", Value(key.first));
    row_set_value(row, "text_column", Value(key.second));
    row_set_value(row, "documents", retrieval_count_value(status.documents));
    row_set_value(row, "terms", retrieval_count_value(status.terms));
    row_set_value(row, "skipped", retrieval_count_value(status.skipped));
    row_set_value(row, "index_state", Value(status.pending == 0 ? "online" : "stale"));
    row_set_value(row, "delta", retrieval_count_value(status.pending));
    row_set_value(row, "auto_refresh_limit",
                  index->auto_refresh_limit ? retrieval_count_value(*index->auto_refresh_limit) : Value());
    rows.push_back(std::move(row));
  }
  return rows;
}

// ---- node embedding stores ----

constexpr std::array<std::string_view, 4> kSetKeys = {"type", "text_column", "entries", "metric"};
constexpr std::array<std::string_view, 2> kEntryKeys = {"node", "vector"};

// The node a value names (a Node or NodeRef bound earlier) and its type.
Result<std::pair<std::uint32_t, std::string>> node_arg(const DirGraph& g, const Value& v, std::string_view name,
                                                       const std::string& label) {
  std::uint32_t slot = 0;
  std::optional<std::string> carried;
  if (const auto* ref = std::get_if<NodeRef>(&v.data())) {
    slot = ref->index;
  } else if (const NodeValue* node = v.as_node()) {
    slot = node->id;
    if (!node->labels.empty()) carried = node->labels.front();
  } else {
    return call_failure(name, fmt::format("{} must be a node", label));
  }
  auto key = storage::backend_node_type(g.backend, slot);
  if (!key) return call_failure(name, fmt::format("{} is a node deleted earlier in this statement", label));
  auto current = resolve_key(*g.interner, *key);
  if (!current.ok()) return std::move(current).error();
  if (carried && *carried != *current)
    return call_failure(name, fmt::format("{} is a node deleted or replaced earlier in this statement", label));
  return std::pair<std::uint32_t, std::string>{slot, std::string(*current)};
}

// The node a value names, of the type.
Result<std::uint32_t> typed_node_arg(const DirGraph& g, const Value& v, const std::string& type, std::string_view name,
                                     const std::string& label) {
  auto [slot, current] = TESSEL_TRY(node_arg(g, v, name, label));
  if (current != type) return call_failure(name, fmt::format("{} has type '{}', expected '{}'", label, current, type));
  return slot;
}

std::vector<float> numeric_list(const ValueList& list, bool& ok) {
  std::vector<float> out;
  out.reserve(list.size());
  ok = true;
  for (const Value& item : list) {
    if (const auto* i = std::get_if<std::int64_t>(&item.data())) {
      out.push_back(static_cast<float>(*i));
    } else if (const auto* d = std::get_if<double>(&item.data())) {
      out.push_back(static_cast<float>(*d));
    } else {
      ok = false;
      break;
    }
  }
  return out;
}

Result<ProcedureRows> store_set(WriteCall& call) {
  TESSEL_TRY(check_keys(call.name, call.params, kSetKeys));
  const TypeColumn key = TESSEL_TRY(read_type_column(call.params, call.name));
  const Value* entries = find_param(call.params, "entries");
  if (entries == nullptr) return call_failure(call.name, "missing parameter 'entries'");
  const ValueList* list = entries->as_list();
  if (list == nullptr)
    return call_failure(call.name, fmt::format("'entries' must be a list, got {}", builtin_value_type_name(*entries)));
  std::vector<embeddings::NodeVectorEntry> written;
  absl::flat_hash_map<std::uint32_t, std::size_t> seen;
  const std::string entry_label = fmt::format("CALL {}: entry", call.name);
  for (std::size_t i = 0; i < list->size(); ++i) {
    const PropMap* entry = (*list)[i].as_map();
    if (entry == nullptr) return call_failure(call.name, "each entry must be a map");
    ProcedureParams fields(entry->entries.begin(), entry->entries.end());
    PROCEDURE_TRY(check_procedure_params(entry_label, fields, kEntryKeys));
    const Value* node = find_param(fields, "node");
    if (node == nullptr) return call_failure(call.name, "each entry requires 'node'");
    const std::string label = fmt::format("entries[{}]", i);
    const std::uint32_t slot = TESSEL_TRY(typed_node_arg(call.g, *node, key.type, call.name, label));
    const Value* vector = find_param(fields, "vector");
    bool numeric = false;
    std::vector<float> values;
    if (vector != nullptr && vector->as_list() != nullptr) values = numeric_list(*vector->as_list(), numeric);
    if (!numeric) return call_failure(call.name, "'vector' must be a numeric list");
    if (auto [at, fresh] = seen.emplace(slot, i); !fresh) {
      const Value id = storage::backend_node_id(call.g.backend, slot).value_or(Value(static_cast<std::int64_t>(slot)));
      return call_failure(call.name, fmt::format("node {}:{} appears more than once (entries[{}] and {})", key.type,
                                                 value_display_string(id), at->second, label));
    }
    auto id = storage::backend_node_id(call.g.backend, slot);
    if (!id) return call_failure(call.name, fmt::format("{} is a node deleted earlier in this statement", label));
    written.push_back(embeddings::NodeVectorEntry{std::move(*id), std::move(values)});
  }
  const auto metric = PROCEDURE_TRY(optional_string_param(call.params, "metric", call.name));
  if (metric) {
    if (const embeddings::EmbeddingStore* store = embeddings::find_node_store(call.g, key.type, key.column)) {
      const std::string stored = store->metric.value_or("cosine");
      if (stored != *metric)
        return GraphError::execution(
            fmt::format("Store metric is '{}', but this batch requested '{}'", stored, *metric));
    }
  }
  BindingRow row;
  if (written.empty()) {
    // No entries write nothing, but the type must still be one of the graph's.
    if (!call.g.type_index.has_node_type(key.type))
      return GraphError::execution(fmt::format("Node type '{}' does not exist in the graph", key.type));
    const embeddings::EmbeddingStore* store = embeddings::find_node_store(call.g, key.type, key.column);
    row_set_value(row, "stored", retrieval_count_value(store ? embeddings::embedding_store_len(*store) : 0));
    row_set_value(row, "dimension", retrieval_count_value(store ? store->dimension : 0));
    return ProcedureRows{std::move(row)};
  }
  auto outcome = embeddings::write_node_embedding_entries(call.g, key.type, key.column, metric, written, false);
  if (!outcome.ok()) return GraphError::execution(outcome.message());
  row_set_value(row, "stored", retrieval_count_value(outcome->stored));
  row_set_value(row, "dimension", retrieval_count_value(outcome->dimension));
  return ProcedureRows{std::move(row)};
}

// The HNSW build options of an index-building call.
Result<embeddings::IndexBuildRequest> read_index_build_request(const WriteCall& call) {
  embeddings::IndexBuildRequest request;
  request.m = TESSEL_TRY(positive_param(call.params, "m", call.name));
  request.ef_construction = TESSEL_TRY(positive_param(call.params, "ef_construction", call.name));
  request.ef_search = TESSEL_TRY(positive_param(call.params, "ef_search", call.name));
  request.metric = PROCEDURE_TRY(optional_string_param(call.params, "metric", call.name));
  request.auto_refresh_limit = TESSEL_TRY(non_negative_param(call.params, "auto_refresh_limit", call.name));
  return request;
}

Result<ProcedureRows> store_drop(WriteCall& call) {
  TESSEL_TRY(check_keys(call.name, call.params, kTypeColumnKeys));
  const TypeColumn key = TESSEL_TRY(read_type_column(call.params, call.name));
  BindingRow row;
  row_set_value(row, "dropped", Value(embeddings::remove_node_store(call.g, key.type, key.column)));
  return ProcedureRows{std::move(row)};
}

Result<ProcedureRows> store_build_index(WriteCall& call) {
  TESSEL_TRY(check_keys(call.name, call.params, kIndexBuildKeys));
  const TypeColumn key = TESSEL_TRY(read_type_column(call.params, call.name));
  const embeddings::IndexBuildRequest request = TESSEL_TRY(read_index_build_request(call));
  if (!embeddings::find_node_store(call.g, key.type, key.column))
    return call_failure(call.name, embeddings::missing_store_to_index_error(call.g, key.type, key.column, true));
  auto built = embeddings::build_node_vector_index(call.g, key.type, key.column, request);
  if (!built.ok()) return call_failure(call.name, built.message());
  BindingRow row;
  row_set_value(row, "indexed", retrieval_count_value(built->indexed));
  row_set_value(row, "metric", Value(std::string(embeddings::metric_name(built->metric))));
  row_set_value(row, "m", retrieval_count_value(built->m));
  return ProcedureRows{std::move(row)};
}

Result<ProcedureRows> store_refresh_index(WriteCall& call) {
  TESSEL_TRY(check_keys(call.name, call.params, kTypeColumnKeys));
  const TypeColumn key = TESSEL_TRY(read_type_column(call.params, call.name));
  auto refreshed = embeddings::refresh_node_vector_index(call.g, key.type, key.column, true);
  if (!refreshed.ok()) return call_failure(call.name, refreshed.message());
  BindingRow row;
  row_set_value(row, "refreshed", retrieval_count_value(*refreshed));
  return ProcedureRows{std::move(row)};
}

Result<ProcedureRows> store_drop_index(WriteCall& call) {
  TESSEL_TRY(check_keys(call.name, call.params, kTypeColumnKeys));
  const TypeColumn key = TESSEL_TRY(read_type_column(call.params, call.name));
  BindingRow row;
  row_set_value(row, "dropped", Value(embeddings::drop_node_vector_index(call.g, key.type, key.column)));
  return ProcedureRows{std::move(row)};
}

std::uint64_t live_nodes_of_type(const DirGraph& g, const std::string& type) {
  auto slice = g.type_index.nodes_of_type(type);
  return slice ? slice->to_vector().size() : 0;
}

Result<ProcedureRows> store_list(ReadCall& call) {
  const ListFilters filters = TESSEL_TRY(read_filters(call));
  ProcedureRows rows;
  for (const auto& [key, store] : *call.g.node_embeddings) {
    const std::string column = embeddings::strip_store_suffix(key.second).value_or(key.second);
    if ((filters.type && *filters.type != key.first) || (filters.column && *filters.column != column)) continue;
    const std::uint64_t count = embeddings::embedding_store_len(store);
    const std::uint64_t delta = store.index ? embeddings::outstanding_rows(store) : count;
    const std::uint64_t live = live_nodes_of_type(call.g, key.first);
    BindingRow row;
    row_set_value(row, "entity", Value("node"));
    row_set_value(row, "type", Value(key.first));
    row_set_value(row, "text_column", Value(column));
    row_set_value(row, "store", Value(key.second));
    row_set_value(row, "dimension", retrieval_count_value(store.dimension));
    row_set_value(row, "count", retrieval_count_value(count));
    row_set_value(row, "metric", Value(store.metric.value_or("cosine")));
    row_set_value(row, "model", store.model ? Value(*store.model) : Value());
    row_set_value(row, "index_state", Value(!store.index ? "none" : delta == 0 ? "online" : "stale"));
    row_set_value(row, "delta", retrieval_count_value(delta));
    row_set_value(row, "unembedded", retrieval_count_value(live > count ? live - count : 0));
    rows.push_back(std::move(row));
  }
  return rows;
}

Result<std::vector<float>> read_query_vector(const ProcedureParams& params, std::string_view name) {
  return PROCEDURE_TRY(vector_param(find_param(params, "vector"), name));
}

struct RankedHit {
  float score = 0.0f;
  const std::string* type = nullptr;
  std::uint64_t node = 0;
  bool hnsw = false;
};

Result<ProcedureRows> store_query(ReadCall& call) {
  if (find_param(call.params, "text") != nullptr)
    return call_failure(call.name,
                        "'text' reached execution unembedded; this execution path skipped query preparation, so pass "
                        "the query as 'vector'");
  TESSEL_TRY(check_keys(call.name, call.params, kQueryKeys));
  const std::string column = TESSEL_TRY(required_name(call.params, "text_column", call.name));
  const std::string store_name = embeddings::store_name_for(column);
  std::vector<std::string> types;
  if (auto listed = PROCEDURE_TRY(type_list_param(call.params, call.name, "node",
                                                  fmt::format("or omit it to rank every '{}' store", column)))) {
    types = std::move(*listed);
  } else {
    for (const auto& entry : *call.g.node_embeddings)
      if (entry.first.second == store_name) types.push_back(entry.first.first);
    if (types.empty())
      return call_failure(call.name, fmt::format("no node embedding store for text_column '{}'", column));
  }
  std::sort(types.begin(), types.end());
  types.erase(std::unique(types.begin(), types.end()), types.end());
  const std::vector<float> query = TESSEL_TRY(read_query_vector(call.params, call.name));
  if (auto bad = embeddings::non_finite_coordinate(query))
    return GraphError::execution(fmt::format("Invalid node embedding query: {}", *bad));
  std::vector<const embeddings::EmbeddingStore*> stores;
  for (const std::string& type : types) {
    const embeddings::EmbeddingStore* store = embeddings::find_node_store(call.g, type, column);
    if (store == nullptr) return GraphError::execution(fmt::format("No node embedding store '{}.{}'", type, column));
    stores.push_back(store);
  }
  // Every store's dimension is checked before their metrics are compared.
  for (std::size_t i = 0; i < stores.size(); ++i)
    if (stores[i]->dimension != query.size())
      return call_failure(call.name, fmt::format("Query dimension {} does not match store dimension {} of '{}.{}'",
                                                 query.size(), stores[i]->dimension, types[i], column));
  const auto top_k = TESSEL_TRY(non_negative_param(call.params, "top_k", call.name)).value_or(10);
  const bool exact = PROCEDURE_TRY(bool_param(call.params, "exact", call.name)).value_or(false);
  const auto metric_name = PROCEDURE_TRY(optional_string_param(call.params, "metric", call.name));
  std::optional<embeddings::SimilarityMetric> metric;
  if (metric_name) {
    auto parsed = embeddings::parse_metric_name(*metric_name);
    if (!parsed.ok()) return call_failure(call.name, parsed.message());
    metric = *parsed;
  } else {
    const std::string first = stores.front()->metric.value_or("cosine");
    for (std::size_t i = 0; i < stores.size(); ++i)
      if (const std::string m = stores[i]->metric.value_or("cosine"); m != first)
        return call_failure(call.name, embeddings::merged_metric_refusal("Node", types[0], types[i], column, first, m));
    auto parsed = embeddings::parse_store_metric(stores.front()->metric);
    if (!parsed.ok()) return call_failure(call.name, parsed.message());
    metric = *parsed;
  }
  std::vector<RankedHit> ranked;
  const embeddings::VectorQuery q = embeddings::make_vector_query(query, *metric);
  for (std::size_t i = 0; i < stores.size(); ++i) {
    const embeddings::EmbeddingStore& store = *stores[i];
    if (top_k == 0) continue;
    const auto k = static_cast<std::size_t>(top_k);
    std::optional<std::vector<embeddings::VectorHit>> hits;
    if (!exact) hits = embeddings::hnsw_route_search(store, store.slot_to_entity, true, q, k);
    const bool hnsw = hits.has_value();
    if (!hits) hits = embeddings::score_candidates_parallel(store, store.slot_to_entity, q, k);
    for (const embeddings::VectorHit& h : *hits) ranked.push_back(RankedHit{h.score, &types[i], h.entity, hnsw});
  }
  std::sort(ranked.begin(), ranked.end(), [](const RankedHit& a, const RankedHit& b) {
    if (a.score != b.score) return a.score > b.score;
    return std::tie(*a.type, a.node) < std::tie(*b.type, b.node);
  });
  if (ranked.size() > top_k) ranked.resize(static_cast<std::size_t>(top_k));
  ProcedureRows rows;
  rows.reserve(ranked.size());
  for (const RankedHit& hit : ranked) {
    BindingRow row;
    row_set_node(row, "node", static_cast<std::uint32_t>(hit.node));
    row_set_value(row, "score", Value(static_cast<double>(hit.score)));
    row_set_value(row, "search_method", Value(hit.hnsw ? "hnsw" : "exact"));
    row_set_value(row, "type", Value(*hit.type));
    rows.push_back(std::move(row));
  }
  return rows;
}

// ---- node vector removal ----

constexpr std::array<std::string_view, 3> kNodeRemoveKeys = {"type", "text_column", "nodes"};

Result<ProcedureRows> node_vectors_remove(WriteCall& call) {
  TESSEL_TRY(check_keys(call.name, call.params, kNodeRemoveKeys));
  const TypeColumn key = TESSEL_TRY(read_type_column(call.params, call.name));
  const Value* nodes = find_param(call.params, "nodes");
  if (nodes == nullptr) return call_failure(call.name, "missing parameter 'nodes'");
  const ValueList* list = nodes->as_list();
  if (list == nullptr)
    return call_failure(call.name, fmt::format("'nodes' must be a list, got {}", builtin_value_type_name(*nodes)));
  std::vector<std::uint32_t> slots;
  absl::flat_hash_map<std::uint32_t, std::size_t> seen;
  for (std::size_t i = 0; i < list->size(); ++i) {
    const std::string label = fmt::format("nodes[{}]", i);
    const std::uint32_t slot = TESSEL_TRY(typed_node_arg(call.g, (*list)[i], key.type, call.name, label));
    if (auto [at, fresh] = seen.emplace(slot, i); !fresh) {
      const Value id = storage::backend_node_id(call.g.backend, slot).value_or(Value(static_cast<std::int64_t>(slot)));
      return call_failure(call.name, fmt::format("node {}:{} appears more than once (nodes[{}] and {})", key.type,
                                                 value_display_string(id), at->second, label));
    }
    slots.push_back(slot);
  }
  const embeddings::EmbeddingStore* store = embeddings::find_node_store(call.g, key.type, key.column);
  if (store == nullptr)
    return GraphError::execution(
        fmt::format("No embedding store '{}.{}'", key.type, embeddings::store_name_for(key.column)));
  std::uint64_t removed = 0;
  for (std::uint32_t slot : slots) removed += store->entity_to_slot.contains(slot) ? 1 : 0;
  if (removed > 0) {
    embeddings::EmbeddingStore kept = *store;
    for (std::uint32_t slot : slots) (void)embeddings::embedding_store_remove(kept, slot);
    // The log carries the store whole: replay has no removal of single vectors.
    const std::vector<std::uint64_t> remaining(kept.slot_to_entity.begin(), kept.slot_to_entity.end());
    embeddings::install_node_store(call.g, key.type, key.column, std::move(kept), true, remaining);
  }
  BindingRow row;
  row_set_value(row, "removed", retrieval_count_value(removed));
  return ProcedureRows{std::move(row)};
}

// ---- relationship embedding stores ----

constexpr std::array<std::string_view, 3> kRelRemoveKeys = {"type", "text_column", "relationships"};
constexpr std::string_view kNotARelationship = "expected a relationship value";
constexpr std::string_view kNotRelationships = "'relationships' must contain relationships";

// The refusal of a relationship listed twice in the list `list`.
GraphError repeated_relationship(const DirGraph& g, std::string_view name, storage::EdgeIndex slot,
                                 std::string_view list, std::size_t first, std::size_t again) {
  return call_failure(name, fmt::format("relationship {} appears more than once ({}[{}] and {}[{}])",
                                        embeddings::describe_relationship(g, slot), list, first, list, again));
}
constexpr std::array<std::string_view, 2> kRelEntryKeys = {"relationship", "vector"};

// The relationship a value names: of the type, bound by this statement and
// still live. A value that is no relationship is refused with `not_one`.
Result<storage::EdgeIndex> typed_relationship_arg(const ExecutionContext& ctx, const DirGraph& g, const Value& v,
                                                  const std::string& type, std::string_view name,
                                                  const std::string& label, std::string_view not_one) {
  const RelValue* rel = v.as_rel();
  if (rel == nullptr) return call_failure(name, not_one);
  if (rel->rel_type != type)
    return call_failure(name, fmt::format("{} has type '{}', expected '{}'", label, rel->rel_type, type));
  bool live = storage::backend_edge_record(g.backend, rel->id) != nullptr;
  if (live && rel->incarnation) {
    live =
        identity_matches_registry(ctx.identity_registry.get(), rel->id,
                                  IdentityStamp{true, rel->incarnation->statement_nonce, rel->incarnation->generation});
  } else if (live) {
    // A value carried through a map or list keeps no incarnation: the slot
    // must still join the same two nodes.
    auto ends = storage::edge_endpoints_by_index(g.backend, rel->id);
    live = ends && ends->first == rel->start_id && ends->second == rel->end_id;
  }
  if (!live)
    return call_failure(name, fmt::format("{} is a '{}' relationship deleted or replaced earlier in this statement",
                                          label, rel->rel_type));
  const storage::EdgeRecord* rec = storage::backend_edge_record(g.backend, rel->id);
  auto current = resolve_key(*g.interner, rec->connection_type);
  if (!current.ok()) return std::move(current).error();
  if (*current != type)
    return call_failure(name, fmt::format("{} has type '{}', expected '{}'", label, *current, type));
  return static_cast<storage::EdgeIndex>(rel->id);
}

Result<ProcedureRows> relationship_store_set(WriteCall& call) {
  TESSEL_TRY(check_keys(call.name, call.params, kSetKeys));
  const TypeColumn key = TESSEL_TRY(read_type_column(call.params, call.name));
  const Value* entries = find_param(call.params, "entries");
  if (entries == nullptr) return call_failure(call.name, "missing parameter 'entries'");
  const ValueList* list = entries->as_list();
  if (list == nullptr)
    return call_failure(call.name, fmt::format("'entries' must be a list, got {}", builtin_value_type_name(*entries)));
  std::vector<embeddings::RelationshipVectorEntry> written;
  absl::flat_hash_map<storage::EdgeIndex, std::size_t> seen;
  const std::string entry_label = fmt::format("CALL {}: entry", call.name);
  for (std::size_t i = 0; i < list->size(); ++i) {
    const PropMap* entry = (*list)[i].as_map();
    if (entry == nullptr) return call_failure(call.name, "each entry must be a map");
    ProcedureParams fields(entry->entries.begin(), entry->entries.end());
    PROCEDURE_TRY(check_procedure_params(entry_label, fields, kRelEntryKeys));
    const Value* rel = find_param(fields, "relationship");
    if (rel == nullptr) return call_failure(call.name, "each entry requires 'relationship'");
    const std::string label = fmt::format("entries[{}]", i);
    const storage::EdgeIndex slot =
        TESSEL_TRY(typed_relationship_arg(call.ctx, call.g, *rel, key.type, call.name, label, kNotARelationship));
    if (auto [at, fresh] = seen.emplace(slot, i); !fresh)
      return repeated_relationship(call.g, call.name, slot, "entries", at->second, i);
    const Value* vector = find_param(fields, "vector");
    bool numeric = false;
    std::vector<float> values;
    if (vector != nullptr && vector->as_list() != nullptr) values = numeric_list(*vector->as_list(), numeric);
    if (!numeric) return call_failure(call.name, "'vector' must be a numeric list");
    written.push_back(embeddings::RelationshipVectorEntry{slot, std::move(values)});
  }
  const auto metric = PROCEDURE_TRY(optional_string_param(call.params, "metric", call.name));
  if (!written.empty() && embeddings::find_relationship_store(call.g, key.type, key.column) == nullptr) {
    auto carried = embeddings::check_relationship_text_column(call.g, key.type, key.column);
    if (!carried.ok()) return call_failure(call.name, carried.message());
  }
  auto outcome = embeddings::upsert_relationship_vectors(call.g, key.type, key.column, written, metric, "entries");
  if (!outcome.ok()) return GraphError::execution(outcome.message());
  BindingRow row;
  row_set_value(row, "stored", retrieval_count_value(outcome->changed));
  row_set_value(row, "dimension", retrieval_count_value(outcome->dimension));
  return ProcedureRows{std::move(row)};
}

Result<ProcedureRows> relationship_store_remove(WriteCall& call) {
  TESSEL_TRY(check_keys(call.name, call.params, kRelRemoveKeys));
  const TypeColumn key = TESSEL_TRY(read_type_column(call.params, call.name));
  const Value* rels = find_param(call.params, "relationships");
  if (rels == nullptr) return call_failure(call.name, "missing parameter 'relationships'");
  const ValueList* list = rels->as_list();
  if (list == nullptr)
    return call_failure(call.name,
                        fmt::format("'relationships' must be a list, got {}", builtin_value_type_name(*rels)));
  std::vector<storage::EdgeIndex> slots;
  absl::flat_hash_map<storage::EdgeIndex, std::size_t> seen;
  for (std::size_t i = 0; i < list->size(); ++i) {
    const std::string label = fmt::format("relationships[{}]", i);
    const storage::EdgeIndex slot =
        TESSEL_TRY(typed_relationship_arg(call.ctx, call.g, (*list)[i], key.type, call.name, label, kNotARelationship));
    if (auto [at, fresh] = seen.emplace(slot, i); !fresh)
      return repeated_relationship(call.g, call.name, slot, "relationships", at->second, i);
    slots.push_back(slot);
  }
  if (embeddings::find_relationship_store(call.g, key.type, key.column) == nullptr)
    return GraphError::execution(fmt::format("No embedding store '{}.{}'", key.type, key.column));
  auto removed = embeddings::remove_relationship_vectors(call.g, key.type, key.column, slots);
  if (!removed.ok()) return call_failure(call.name, removed.message());
  BindingRow row;
  row_set_value(row, "removed", retrieval_count_value(*removed));
  return ProcedureRows{std::move(row)};
}

Result<ProcedureRows> relationship_store_drop(WriteCall& call) {
  TESSEL_TRY(check_keys(call.name, call.params, kTypeColumnKeys));
  const TypeColumn key = TESSEL_TRY(read_type_column(call.params, call.name));
  BindingRow row;
  row_set_value(row, "dropped", Value(embeddings::remove_relationship_embedding_store(call.g, key.type, key.column)));
  return ProcedureRows{std::move(row)};
}

Result<ProcedureRows> relationship_store_build_index(WriteCall& call) {
  TESSEL_TRY(check_keys(call.name, call.params, kIndexBuildKeys));
  const TypeColumn key = TESSEL_TRY(read_type_column(call.params, call.name));
  const embeddings::IndexBuildRequest request = TESSEL_TRY(read_index_build_request(call));
  auto built = embeddings::build_relationship_vector_index(call.g, key.type, key.column, request, true);
  if (!built.ok()) return call_failure(call.name, built.message());
  BindingRow row;
  row_set_value(row, "indexed", retrieval_count_value(built->indexed));
  row_set_value(row, "metric", Value(std::string(embeddings::metric_name(built->metric))));
  row_set_value(row, "m", retrieval_count_value(built->m));
  return ProcedureRows{std::move(row)};
}

Result<ProcedureRows> relationship_store_refresh_index(WriteCall& call) {
  TESSEL_TRY(check_keys(call.name, call.params, kTypeColumnKeys));
  const TypeColumn key = TESSEL_TRY(read_type_column(call.params, call.name));
  auto refreshed = embeddings::refresh_relationship_vector_index(call.g, key.type, key.column, true);
  if (!refreshed.ok()) return call_failure(call.name, refreshed.message());
  BindingRow row;
  row_set_value(row, "refreshed", retrieval_count_value(*refreshed));
  return ProcedureRows{std::move(row)};
}

Result<ProcedureRows> relationship_store_drop_index(WriteCall& call) {
  TESSEL_TRY(check_keys(call.name, call.params, kTypeColumnKeys));
  const TypeColumn key = TESSEL_TRY(read_type_column(call.params, call.name));
  BindingRow row;
  row_set_value(row, "dropped", Value(embeddings::drop_relationship_vector_index(call.g, key.type, key.column)));
  return ProcedureRows{std::move(row)};
}

Result<ProcedureRows> relationship_store_list(ReadCall& call) {
  const ListFilters filters = TESSEL_TRY(read_filters(call));
  ProcedureRows rows;
  for (const auto& [key, store] : *call.g.relationship_embeddings) {
    const std::string column = embeddings::strip_store_suffix(key.second).value_or(key.second);
    if ((filters.type && *filters.type != key.first) || (filters.column && *filters.column != column)) continue;
    const std::uint64_t count = embeddings::embedding_store_len(store);
    const std::uint64_t delta = store.index ? embeddings::outstanding_rows(store) : count;
    const std::uint64_t live = embeddings::relationship_slots_of_type(call.g, key.first).size();
    BindingRow row;
    row_set_value(row, "entity", Value("relationship"));
    row_set_value(row, "type", Value(key.first));
    row_set_value(row, "text_column", Value(column));
    row_set_value(row, "store", Value(key.second));
    row_set_value(row, "dimension", retrieval_count_value(store.dimension));
    row_set_value(row, "count", retrieval_count_value(count));
    row_set_value(row, "metric", Value(store.metric.value_or("cosine")));
    row_set_value(row, "model", store.model ? Value(*store.model) : Value());
    row_set_value(row, "index_state", Value(!store.index ? "none" : delta == 0 ? "online" : "stale"));
    row_set_value(row, "delta", retrieval_count_value(delta));
    row_set_value(row, "unembedded", retrieval_count_value(live > count ? live - count : 0));
    rows.push_back(std::move(row));
  }
  return rows;
}

// One call of db.relationship_embeddings.query, read and checked: the
// stores it ranks with the metric, its query vector and its k.
struct RelationshipQueryCall {
  embeddings::RelationshipSearchPlan plan;
  std::vector<float> query;
  std::uint64_t top_k = 10;
};

Result<RelationshipQueryCall> read_relationship_query(ReadCall& call) {
  if (find_param(call.params, "text") != nullptr)
    return call_failure(call.name,
                        "'text' reached execution unembedded; this execution path skipped query preparation, so pass "
                        "the query as 'vector'");
  TESSEL_TRY(check_keys(call.name, call.params, kQueryKeys));
  const std::string column = TESSEL_TRY(required_name(call.params, "text_column", call.name));
  const std::optional<std::vector<std::string>> types = PROCEDURE_TRY(type_list_param(
      call.params, call.name, "relationship", fmt::format("or omit it to rank every '{}' store", column)));
  if (!types) {
    const std::string store = embeddings::store_name_for(column);
    const bool any = std::any_of(call.g.relationship_embeddings->begin(), call.g.relationship_embeddings->end(),
                                 [&](const auto& entry) { return entry.first.second == store; });
    if (!any)
      return call_failure(call.name, fmt::format("no relationship embedding store for text_column '{}'.{}", column,
                                                 embeddings::relationship_text_column_hint(call.g, column, true)));
  }
  RelationshipQueryCall out;
  out.query = TESSEL_TRY(read_query_vector(call.params, call.name));
  embeddings::RelationshipSearchOptions options;
  out.top_k = TESSEL_TRY(non_negative_param(call.params, "top_k", call.name)).value_or(10);
  options.exact = PROCEDURE_TRY(bool_param(call.params, "exact", call.name)).value_or(false);
  options.metric = PROCEDURE_TRY(optional_string_param(call.params, "metric", call.name));
  options.for_procedure = true;
  auto plan = embeddings::plan_relationship_search(call.g, types, column, out.query, options);
  if (!plan.ok()) return call_failure(call.name, plan.message());
  out.plan = std::move(*plan);
  return out;
}

Result<ProcedureRows> relationship_query_rows(ReadCall& call,
                                              const std::vector<embeddings::RelationshipVectorHit>& hits) {
  ProcedureRows rows;
  rows.reserve(hits.size());
  for (const embeddings::RelationshipVectorHit& hit : hits) {
    auto ends = storage::edge_endpoints_by_index(call.g.backend, hit.slot);
    if (!ends)
      return GraphError::internal(fmt::format("Relationship embedding query returned deleted slot {}", hit.slot),
                                  TESSEL_HERE);
    BindingRow row;
    row.relationships.emplace_back(
        "relationship", RelationshipBinding{identity_lookup(call.ctx, hit.slot), ends->first, ends->second, hit.slot});
    row_set_value(row, "score", Value(static_cast<double>(hit.score)));
    row_set_value(row, "search_method", Value(hit.hnsw ? "hnsw" : "exact"));
    row_set_value(row, "type", Value(hit.relationship_type));
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace

Result<ProcedureRows> relationship_store_query(ReadCall& call) {
  const RelationshipQueryCall one = TESSEL_TRY(read_relationship_query(call));
  const embeddings::RelationshipSearchQuery query{one.query, one.top_k};
  const auto hits = embeddings::run_relationship_searches(one.plan, std::span(&query, 1));
  return relationship_query_rows(call, hits.front());
}

namespace {
Result<std::string> routed_name(std::string_view name, ProcedureParams& params);
ReadBody retrieval_read_body_of(std::string_view name);
}  // namespace

Result<std::vector<ProcedureRows>> relationship_store_queries(const ExecutionContext& ctx, const DirGraph& g,
                                                              std::string_view name, NextCallParams next_params) {
  // Every call read and checked in row order first, so that a refusal is the
  // one the calls one by one would meet first. Through db.embeddings.query a
  // call may name node stores: it is answered as it comes.
  constexpr std::string_view kRelationshipQuery = "db.relationship_embeddings.query";
  std::vector<RelationshipQueryCall> calls;
  std::vector<std::optional<ProcedureRows>> answered;  // per row; none: the row's call is in `calls`
  std::vector<std::size_t> call_of_row;
  while (std::optional<ProcedureParams> params = TESSEL_TRY(next_params())) {
    std::string routed(kRelationshipQuery);
    if (name != kRelationshipQuery) routed = TESSEL_TRY(routed_name(name, *params));
    ReadCall call{ctx, g, routed, std::move(*params)};
    if (routed != kRelationshipQuery) {
      ReadBody body = retrieval_read_body_of(routed);
      if (body == nullptr)
        return GraphError::internal(fmt::format("CALL {}: {} has no procedure body", name, routed), TESSEL_HERE);
      answered.emplace_back(TESSEL_TRY(body(call)));
      call_of_row.push_back(0);
      continue;
    }
    calls.push_back(TESSEL_TRY(read_relationship_query(call)));
    answered.emplace_back();
    call_of_row.push_back(calls.size() - 1);
  }
  // Calls over the same stores by the same metric and policy are searched
  // together (groups in the order of their first call), each store taking
  // every query of the group by one route.
  using SearchKey = std::tuple<bool, embeddings::SimilarityMetric, std::vector<const embeddings::EmbeddingStore*>>;
  std::map<SearchKey, std::size_t> group_of;
  std::vector<std::vector<std::size_t>> groups;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const embeddings::RelationshipSearchPlan& plan = calls[i].plan;
    SearchKey key{plan.exact, plan.metric, {}};
    for (const auto& [type, store] : plan.stores) std::get<2>(key).push_back(store);
    auto [at, added] = group_of.try_emplace(std::move(key), groups.size());
    if (added) groups.emplace_back();
    groups[at->second].push_back(i);
  }
  std::vector<std::vector<embeddings::RelationshipVectorHit>> hits(calls.size());
  for (const std::vector<std::size_t>& group : groups) {
    TESSEL_TRY(check_deadline(ctx));
    std::vector<embeddings::RelationshipSearchQuery> queries;
    queries.reserve(group.size());
    for (std::size_t i : group) queries.push_back(embeddings::RelationshipSearchQuery{calls[i].query, calls[i].top_k});
    auto answers = embeddings::run_relationship_searches(calls[group.front()].plan, queries);
    for (std::size_t j = 0; j < group.size(); ++j) hits[group[j]] = std::move(answers[j]);
  }
  std::vector<ProcedureRows> out;
  out.reserve(answered.size());
  ReadCall call{ctx, g, kRelationshipQuery, ProcedureParams{}};
  for (std::size_t row = 0; row < answered.size(); ++row)
    out.push_back(answered[row] ? std::move(*answered[row])
                                : TESSEL_TRY(relationship_query_rows(call, hits[call_of_row[row]])));
  return out;
}

namespace {

// ---- embedding generation ----

constexpr std::array<std::string_view, 7> kNodeEmbedKeys = {"type", "types",      "text_column", "nodes",
                                                            "mode", "batch_size", "metric"};
constexpr std::array<std::string_view, 7> kRelEmbedKeys = {"type", "types",      "text_column", "relationships",
                                                           "mode", "batch_size", "metric"};

Result<embeddings::EmbedMode> read_embed_mode(const WriteCall& call) {
  const auto mode = PROCEDURE_TRY(optional_string_param(call.params, "mode", call.name));
  if (!mode || *mode == "missing") return embeddings::EmbedMode::Missing;
  if (*mode == "changed") return embeddings::EmbedMode::Changed;
  if (*mode == "all") return embeddings::EmbedMode::All;
  return call_failure(call.name, fmt::format("unknown mode '{}'; use missing, changed, or all", *mode));
}

// A list parameter the call requires.
Result<const ValueList*> required_list(const WriteCall& call, std::string_view key) {
  const Value* v = find_param(call.params, key);
  if (v == nullptr) return call_failure(call.name, fmt::format("missing parameter '{}'", key));
  const ValueList* list = v->as_list();
  if (list == nullptr)
    return call_failure(call.name, fmt::format("'{}' must be a list, got {}", key, builtin_value_type_name(*v)));
  return list;
}

GraphError embed_failure(std::string_view name, const embeddings::EmbedError& error, bool relationships) {
  if (const auto* conflict = std::get_if<embeddings::EmbedDimensionConflict>(&error)) {
    // The relationship pass reports the engine's text as it stands.
    std::string text = fmt::format(
        "the model produces {}-d vectors but the existing {} store is {}-d and retained vectors would remain",
        conflict->model_dimension, relationships ? "relationship" : "node", conflict->store_dimension);
    if (relationships) return GraphError::execution(std::move(text));
    return call_failure(name, text);
  }
  if (const auto* refusal = std::get_if<embeddings::EmbedRefusal>(&error)) return call_failure(name, refusal->message);
  return call_failure(name, std::get<embeddings::EmbedderFailure>(error).message);
}

// One pass over one store, installed when it changed anything.
Result<embeddings::SelectedEmbedRun> run_embed_pass(WriteCall& call, const embeddings::SelectedEmbedRequest& request) {
  const embeddings::TextEmbedderSource none;
  const embeddings::TextEmbedderSource& source = call.run != nullptr ? call.run->text_embedder : none;
  auto outcome = embeddings::embed_selected_texts(call.g, request, source);
  if (auto* error = std::get_if<embeddings::EmbedError>(&outcome))
    return embed_failure(call.name, *error, request.relationships);
  embeddings::SelectedEmbedRun run = std::move(std::get<embeddings::SelectedEmbedRun>(outcome));
  if (run.store) {
    if (request.relationships) {
      const std::vector<storage::EdgeIndex> written(run.written.begin(), run.written.end());
      embeddings::install_relationship_store(call.g, request.type, request.text_column, std::move(*run.store),
                                             run.replaces, written);
    } else {
      embeddings::install_node_store(call.g, request.type, request.text_column, std::move(*run.store), run.replaces,
                                     run.written);
    }
    run.store.reset();
  }
  return run;
}

// One pass per type, its listed slots taken from `grouped`; the row sums
// what they embedded and skipped, with dimension and model as every counted
// pass reports them (the passes of types with a listed element, or all when
// none had one), null where they differ.
Result<ProcedureRows> run_embed_passes(WriteCall& call, const embeddings::SelectedEmbedRequest& base,
                                       const std::vector<std::string>& types,
                                       std::vector<std::vector<std::uint32_t>>& grouped) {
  const bool none_listed =
      std::all_of(grouped.begin(), grouped.end(), [](const auto& slots_of) { return slots_of.empty(); });
  std::uint64_t embedded = 0, skipped = 0;
  std::optional<std::uint64_t> dimension;
  std::optional<std::string> model;
  bool counted_any = false, same_dimension = true, same_model = true;
  for (std::size_t t = 0; t < types.size(); ++t) {
    embeddings::SelectedEmbedRequest request = base;
    request.type = types[t];
    const bool counted = none_listed || !grouped[t].empty();
    request.slots = std::move(grouped[t]);
    const embeddings::SelectedEmbedRun run = TESSEL_TRY(run_embed_pass(call, request));
    embedded += run.embedded;
    skipped += run.skipped;
    if (!counted) continue;
    if (!counted_any) {
      dimension = run.dimension;
      model = run.model;
      counted_any = true;
    } else {
      same_dimension = same_dimension && dimension == run.dimension;
      same_model = same_model && model == run.model;
    }
  }
  BindingRow row;
  row_set_value(row, "embedded", retrieval_count_value(embedded));
  row_set_value(row, "skipped", retrieval_count_value(skipped));
  row_set_value(row, "dimension", same_dimension && dimension ? retrieval_count_value(*dimension) : Value());
  row_set_value(row, "model", same_model && model ? Value(*model) : Value());
  return ProcedureRows{std::move(row)};
}

Result<embeddings::SelectedEmbedRequest> read_embed_options(const WriteCall& call) {
  embeddings::SelectedEmbedRequest request;
  request.text_column = TESSEL_TRY(required_name(call.params, "text_column", call.name));
  request.mode = TESSEL_TRY(read_embed_mode(call));
  request.batch_size = TESSEL_TRY(positive_param(call.params, "batch_size", call.name)).value_or(256);
  request.metric = PROCEDURE_TRY(optional_string_param(call.params, "metric", call.name));
  return request;
}

Result<ProcedureRows> node_embeddings_embed(WriteCall& call) {
  TESSEL_TRY(check_keys(call.name, call.params, kNodeEmbedKeys));
  auto listed = PROCEDURE_TRY(type_list_param(call.params, call.name, "node", "or pass type"));
  if (!listed) return call_failure(call.name, "missing parameter 'type'");
  const std::vector<std::string> types = std::move(*listed);
  const std::string text_column = TESSEL_TRY(required_name(call.params, "text_column", call.name));
  const ValueList* nodes = TESSEL_TRY(required_list(call, "nodes"));

  std::vector<std::vector<std::uint32_t>> grouped(types.size());
  std::vector<std::pair<std::uint32_t, std::string>> slots;
  absl::flat_hash_map<std::uint32_t, std::size_t> seen;
  for (std::size_t i = 0; i < nodes->size(); ++i) {
    const std::string label = fmt::format("nodes[{}]", i);
    auto [slot, type] = TESSEL_TRY(node_arg(call.g, (*nodes)[i], call.name, label));
    auto it = std::find(types.begin(), types.end(), type);
    if (it == types.end()) {
      if (types.size() == 1)
        return call_failure(call.name, fmt::format("{} has type '{}', expected '{}'", label, type, types.front()));
      return call_failure(call.name,
                          fmt::format("{} has type '{}', expected one of {}", label, type, fmt::join(types, ", ")));
    }
    grouped[static_cast<std::size_t>(it - types.begin())].push_back(slot);
    slots.emplace_back(slot, type);
  }
  // A node listed twice is refused once every element has resolved.
  for (std::size_t i = 0; i < slots.size(); ++i)
    if (auto [at, fresh] = seen.emplace(slots[i].first, i); !fresh) {
      const Value id = storage::backend_node_id(call.g.backend, slots[i].first)
                           .value_or(Value(static_cast<std::int64_t>(slots[i].first)));
      return call_failure(call.name, fmt::format("node {}:{} appears more than once (nodes[{}] and nodes[{}])",
                                                 slots[i].second, value_display_string(id), at->second, i));
    }
  embeddings::SelectedEmbedRequest base = TESSEL_TRY(read_embed_options(call));
  base.text_column = text_column;

  return run_embed_passes(call, base, types, grouped);
}

Result<ProcedureRows> relationship_embeddings_embed(WriteCall& call) {
  TESSEL_TRY(check_keys(call.name, call.params, kRelEmbedKeys));
  auto listed = PROCEDURE_TRY(type_list_param(call.params, call.name, "relationship", "or pass type"));
  if (!listed) return call_failure(call.name, "missing parameter 'type'");
  const std::vector<std::string> types = std::move(*listed);
  const std::string text_column = TESSEL_TRY(required_name(call.params, "text_column", call.name));
  const ValueList* rels = TESSEL_TRY(required_list(call, "relationships"));
  std::vector<std::vector<std::uint32_t>> grouped(types.size());
  absl::flat_hash_map<storage::EdgeIndex, std::size_t> seen;
  for (std::size_t i = 0; i < rels->size(); ++i) {
    const std::string label = fmt::format("relationships[{}]", i);
    const RelValue* rel = (*rels)[i].as_rel();
    if (rel == nullptr) return call_failure(call.name, kNotRelationships);
    // With one listed type the relationship is resolved against it; with
    // several its own type must be among them.
    std::size_t at = 0;
    if (types.size() > 1) {
      auto it = std::find(types.begin(), types.end(), rel->rel_type);
      if (it == types.end())
        return call_failure(call.name, fmt::format("{} has type '{}', expected one of {}", label, rel->rel_type,
                                                   fmt::join(types, ", ")));
      at = static_cast<std::size_t>(it - types.begin());
    }
    const storage::EdgeIndex slot = TESSEL_TRY(
        typed_relationship_arg(call.ctx, call.g, (*rels)[i], types[at], call.name, label, kNotRelationships));
    grouped[at].push_back(slot);
    if (auto [first, fresh] = seen.emplace(slot, i); !fresh)
      return repeated_relationship(call.g, call.name, slot, "relationships", first->second, i);
  }
  for (std::size_t t = 0; t < types.size(); ++t) {
    if (grouped[t].empty() || embeddings::find_relationship_store(call.g, types[t], text_column) != nullptr) continue;
    auto carried = embeddings::check_relationship_text_column(call.g, types[t], text_column);
    if (!carried.ok()) return call_failure(call.name, carried.message());
  }
  embeddings::SelectedEmbedRequest base = TESSEL_TRY(read_embed_options(call));
  base.relationships = true;
  base.deadline = call.ctx.deadline;
  base.cancel_flag = call.ctx.cancel_flag;

  return run_embed_passes(call, base, types, grouped);
}

// ---- the routers of db.embeddings.* and db.text_index.* ----

// The routed procedure of a router call: its entity parameter read and taken
// out of the parameters.
Result<std::string> routed_name(std::string_view name, ProcedureParams& params) {
  std::string entity = "node";
  if (const Value* v = find_param(params, "entity"); v != nullptr && !v->is_null()) {
    const std::string* text = v->as_string();
    if (text == nullptr || (*text != "node" && *text != "relationship"))
      return call_failure(name, fmt::format("'entity' must be 'node' (the default) or 'relationship', got {}",
                                            value_display_string(*v)));
    entity = *text;
  }
  params.erase(std::remove_if(params.begin(), params.end(), [](const auto& p) { return p.first == "entity"; }),
               params.end());
  const std::size_t dot = name.find('.', 3);
  const std::string_view family = name.substr(3, dot - 3);  // "embeddings" or "text_index"
  return fmt::format("db.{}_{}{}", entity, family, name.substr(dot));
}

ReadBody retrieval_read_body_of(std::string_view name);
WriteBody retrieval_write_body_of(std::string_view name);

Result<ProcedureRows> read_router(ReadCall& call) {
  ProcedureParams params = call.params;
  const std::string routed = TESSEL_TRY(routed_name(call.name, params));
  ReadBody body = retrieval_read_body_of(routed);
  if (body == nullptr)
    return GraphError::internal(fmt::format("CALL {}: {} has no procedure body", call.name, routed), TESSEL_HERE);
  ReadCall inner{call.ctx, call.g, routed, std::move(params), call.named_yields, call.resolved_yields};
  return body(inner);
}

Result<ProcedureRows> write_router(WriteCall& call) {
  ProcedureParams params = call.params;
  const std::string routed = TESSEL_TRY(routed_name(call.name, params));
  WriteBody body = retrieval_write_body_of(routed);
  if (body == nullptr)
    return GraphError::internal(fmt::format("CALL {}: {} has no procedure body", call.name, routed), TESSEL_HERE);
  WriteCall inner{call.g, call.ctx, routed, params, call.run};
  return body(inner);
}

ReadBody retrieval_read_body_of(std::string_view name) {
  if (name == "db.node_text_index.list" || name == "db.relationship_text_index.list") return &text_index_list;
  if (name == "db.node_embeddings.list") return &store_list;
  if (name == "db.node_embeddings.query") return &store_query;
  if (name == "db.relationship_embeddings.list") return &relationship_store_list;
  if (name == "db.relationship_embeddings.query") return &relationship_store_query;
  return nullptr;
}

WriteBody retrieval_write_body_of(std::string_view name) {
  if (name == "db.node_text_index.build" || name == "db.relationship_text_index.build") return &text_index_build;
  if (name == "db.node_text_index.refresh" || name == "db.relationship_text_index.refresh") return &text_index_refresh;
  if (name == "db.node_text_index.drop" || name == "db.relationship_text_index.drop") return &text_index_drop;
  if (name == "db.node_embeddings.set") return &store_set;
  if (name == "db.node_embeddings.drop") return &store_drop;
  if (name == "db.node_embeddings.build_index") return &store_build_index;
  if (name == "db.node_embeddings.refresh_index") return &store_refresh_index;
  if (name == "db.node_embeddings.drop_index") return &store_drop_index;
  if (name == "db.node_embeddings.remove") return &node_vectors_remove;
  if (name == "db.node_embeddings.embed") return &node_embeddings_embed;
  if (name == "db.relationship_embeddings.embed") return &relationship_embeddings_embed;
  if (name == "db.relationship_embeddings.set") return &relationship_store_set;
  if (name == "db.relationship_embeddings.remove") return &relationship_store_remove;
  if (name == "db.relationship_embeddings.drop") return &relationship_store_drop;
  if (name == "db.relationship_embeddings.build_index") return &relationship_store_build_index;
  if (name == "db.relationship_embeddings.refresh_index") return &relationship_store_refresh_index;
  if (name == "db.relationship_embeddings.drop_index") return &relationship_store_drop_index;
  return nullptr;
}

}  // namespace

ReadBody retrieval_read_body(std::string_view name) {
  if (name.starts_with("db.embeddings.") || name.starts_with("db.text_index.")) {
    if (name.ends_with(".list") || name.ends_with(".query")) return &read_router;
    return nullptr;
  }
  return retrieval_read_body_of(name);
}

WriteBody retrieval_write_body(std::string_view name) {
  if (name.starts_with("db.embeddings.") || name.starts_with("db.text_index.")) {
    if (name.ends_with(".list") || name.ends_with(".query")) return nullptr;
    return &write_router;
  }
  return retrieval_write_body_of(name);
}

}  // namespace tessel::cypher::exec
