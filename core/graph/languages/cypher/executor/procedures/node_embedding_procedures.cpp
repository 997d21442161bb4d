// The node embedding-store procedures: db.node_embeddings.set, remove,
// drop, build_index, refresh_index, drop_index, list and query.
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
#include "graph/languages/cypher/executor/procedures/retrieval_procedure_parts.h"
#include "graph/languages/cypher/executor/writes/write_clauses.h"
#include "graph/storage/backend/graph_backend.h"

namespace tessel::cypher::exec {
namespace retrieval_parts {
namespace {

// Manages the vector stores kept per node type and text column. Writing and removing resolve every
// listed node before the store is touched, so a bad element rejects the whole call. The index
// calls pass their options to the embedding layer and report its answer, while listing and
// querying read the stores the graph already holds. Node arguments go through one check that turns
// a value into a slot and confirms that the node still exists with its type. A query merges the
// best hits of several stores, so their dimensions, and their metrics unless the call names one,
// must agree first.
constexpr std::array<std::string_view, 2> kEntryKeys = {"node", "vector"};

}  // namespace

// The node a value names (a Node or NodeRef bound earlier) and its type.
Result<std::pair<std::uint32_t, std::string>> node_arg(const DirGraph& g, const Value& v, std::string_view name,
                                                       const std::string& label) {
  // The two accepted forms carry different amounts: a reference has just the slot, while a node
  // value may also bring the label it had when it was built.
  std::uint32_t slot = 0;
  std::optional<std::string> carried;
  if (const auto* ref = std::get_if<NodeRef>(&v.data())) {
    slot = ref->index;
  } else if (const NodeValue* node = v.as_node()) {
    slot = node->id;
    // Kept for the comparison with the graph below. A value without labels skips that comparison.
    if (!node->labels.empty()) carried = node->labels.front();
  } else {
    return call_failure(name, fmt::format("{} must be a node", label));
  }
  // The type comes from the graph as it is now, not from the value, because an earlier clause of
  // the same statement may have deleted the node.
  auto key = storage::backend_node_type(g.backend, slot);
  if (!key) return call_failure(name, fmt::format("{} is a node deleted earlier in this statement", label));
  auto current = resolve_key(*g.interner, *key);
  if (!current.ok()) return std::move(current).error();
  // Catches a slot that has passed to a node of another type: a value carrying Person whose slot
  // now holds a City is refused instead of being used as that City.
  if (carried && *carried != *current)
    return call_failure(name, fmt::format("{} is a node deleted or replaced earlier in this statement", label));
  return std::pair<std::uint32_t, std::string>{slot, std::string(*current)};
}

namespace {

// The node a value names, of the type.
Result<std::uint32_t> typed_node_arg(const DirGraph& g, const Value& v, const std::string& type, std::string_view name,
                                     const std::string& label) {
  // The type compared is the one the graph holds, so the label inside the value cannot decide the
  // match.
  auto [slot, current] = TESSEL_TRY(node_arg(g, v, name, label));
  if (current != type) return call_failure(name, fmt::format("{} has type '{}', expected '{}'", label, current, type));
  return slot;
}

}  // namespace

// Reading stops at the first element that is not a number, so `ok` must be tested before the
// result is used: [1, 2.5, 'x', 4] gives {1, 2.5} with `ok` false. An empty list gives an empty
// vector with `ok` true. Values are narrowed to float, so the integer 16777217 becomes 16777216.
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

// Collects the whole batch first and hands it over in one write, so a mistake in the last entry
// leaves the store as it was.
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
    // The map is copied into parameter form so that the key check and lookups used for the call
    // itself also work on an entry.
    ProcedureParams fields(entry->entries.begin(), entry->entries.end());
    PROCEDURE_TRY(check_procedure_params(entry_label, fields, kEntryKeys));
    const Value* node = find_param(fields, "node");
    if (node == nullptr) return call_failure(call.name, "each entry requires 'node'");
    const std::string label = fmt::format("entries[{}]", i);
    const std::uint32_t slot = TESSEL_TRY(typed_node_arg(call.g, *node, key.type, call.name, label));
    const Value* vector = find_param(fields, "vector");
    // Starts false so that a missing vector, one that is no list, and a list with a non-number all
    // end in the same refusal below.
    bool numeric = false;
    std::vector<float> values;
    if (vector != nullptr && vector->as_list() != nullptr) values = numeric_list(*vector->as_list(), numeric);
    if (!numeric) return call_failure(call.name, "'vector' must be a numeric list");
    // Two vectors for one node would leave it unclear which should win, so the call is refused.
    // The emplace does not overwrite, and `at` still gives the first position.
    if (auto [at, fresh] = seen.emplace(slot, i); !fresh) {
      const Value id = storage::backend_node_id(call.g.backend, slot).value_or(Value(static_cast<std::int64_t>(slot)));
      return call_failure(call.name, fmt::format("node {}:{} appears more than once (entries[{}] and {})", key.type,
                                                 value_display_string(id), at->second, label));
    }
    // The writer takes node ids rather than slots, so an entry whose id cannot be read is refused.
    auto id = storage::backend_node_id(call.g.backend, slot);
    if (!id) return call_failure(call.name, fmt::format("{} is a node deleted earlier in this statement", label));
    written.push_back(embeddings::NodeVectorEntry{std::move(*id), std::move(values)});
  }
  const auto metric = PROCEDURE_TRY(optional_string_param(call.params, "metric", call.name));
  if (metric) {
    // A store that records no metric counts as cosine: asking for 'cosine' passes and any other
    // text is refused. A type without a store has nothing to disagree with, and the metric goes on
    // to the write.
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
    // Reports the store as it stands, or 0 and 0 when there is none, so an empty batch creates no
    // store.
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
  // Options the caller left out are passed on unset, leaving the choice to the index builder. The
  // limit is read by the helper that admits 0, the three sizes by the one that does not.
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
  // No lookup comes first: the removal's own answer becomes the column.
  row_set_value(row, "dropped", Value(embeddings::remove_node_store(call.g, key.type, key.column)));
  return ProcedureRows{std::move(row)};
}

Result<ProcedureRows> store_build_index(WriteCall& call) {
  TESSEL_TRY(check_keys(call.name, call.params, kIndexBuildKeys));
  const TypeColumn key = TESSEL_TRY(read_type_column(call.params, call.name));
  const embeddings::IndexBuildRequest request = TESSEL_TRY(read_index_build_request(call));
  // Tested ahead of the build so that a missing store gets its own message instead of surfacing as
  // a failed build.
  if (!embeddings::find_node_store(call.g, key.type, key.column))
    return call_failure(call.name, embeddings::missing_store_to_index_error(call.g, key.type, key.column, true));
  auto built = embeddings::build_node_vector_index(call.g, key.type, key.column, request);
  if (!built.ok()) return call_failure(call.name, built.message());
  BindingRow row;
  row_set_value(row, "indexed", retrieval_count_value(built->indexed));
  // Metric and m are taken from the finished build, not from the request, so a caller who left
  // them out sees what was used.
  row_set_value(row, "metric", Value(std::string(embeddings::metric_name(built->metric))));
  row_set_value(row, "m", retrieval_count_value(built->m));
  return ProcedureRows{std::move(row)};
}

Result<ProcedureRows> store_refresh_index(WriteCall& call) {
  TESSEL_TRY(check_keys(call.name, call.params, kTypeColumnKeys));
  const TypeColumn key = TESSEL_TRY(read_type_column(call.params, call.name));
  // There is no separate store test here as there is for building; failures come back from the
  // refresh and are reported under the call's name.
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
  // As with dropping a store, the helper's answer is reported directly.
  row_set_value(row, "dropped", Value(embeddings::drop_node_vector_index(call.g, key.type, key.column)));
  return ProcedureRows{std::move(row)};
}

namespace {

// A type the index does not know counts as 0 instead of failing, so the listing still shows a row
// for its store.
std::uint64_t live_nodes_of_type(const DirGraph& g, const std::string& type) {
  auto slice = g.type_index.nodes_of_type(type);
  return slice ? slice->to_vector().size() : 0;
}

}  // namespace

Result<ProcedureRows> store_list(ReadCall& call) {
  const ListFilters filters = TESSEL_TRY(read_filters(call));
  ProcedureRows rows;
  // The map's key is the type and the store's full name, and each pair gives one row.
  for (const auto& [key, store] : *call.g.node_embeddings) {
    // Callers know a store by its text column, so the suffix is taken off. A name without the
    // suffix is shown unchanged.
    const std::string column = embeddings::strip_store_suffix(key.second).value_or(key.second);
    // Both filters must match when both are given, and an unset one lets everything through. The
    // column filter is compared with the shortened name, not the store's full name.
    if ((filters.type && *filters.type != key.first) || (filters.column && *filters.column != column)) continue;
    const std::uint64_t count = embeddings::embedding_store_len(store);
    // Without an index every vector is outstanding, so the delta is the full count.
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
    // The index is tested first, because an empty store without one also has a delta of 0 and
    // would otherwise be called online. For 100 vectors and no index the row says none with delta
    // 100; with an index and 3 rows outstanding it says stale with delta 3.
    row_set_value(row, "index_state", Value(!store.index ? "none" : delta == 0 ? "online" : "stale"));
    row_set_value(row, "delta", retrieval_count_value(delta));
    // The counts are unsigned, so the comparison keeps the subtraction from wrapping: 120 live
    // nodes and 95 vectors give 25, while 90 and 95 give 0.
    row_set_value(row, "unembedded", retrieval_count_value(live > count ? live - count : 0));
    rows.push_back(std::move(row));
  }
  return rows;
}

Result<std::vector<float>> read_query_vector(const ProcedureParams& params, std::string_view name) {
  return PROCEDURE_TRY(vector_param(find_param(params, "vector"), name));
}

namespace {

// One hit from one store, kept until all stores are merged. `type` points into the list of types
// held by the query, so that list must not change or go away while hits exist. `hnsw` tells how
// the hit's own store was searched.
struct RankedHit {
  float score = 0.0f;
  const std::string* type = nullptr;
  std::uint64_t node = 0;
  bool hnsw = false;
};

}  // namespace

Result<ProcedureRows> store_query(ReadCall& call) {
  // Tested before the key check, so this explanation comes first whatever else the call contains.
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
    // With no types given, every type holding a store for this text column is searched.
    for (const auto& entry : *call.g.node_embeddings)
      if (entry.first.second == store_name) types.push_back(entry.first.first);
    if (types.empty())
      return call_failure(call.name, fmt::format("no node embedding store for text_column '{}'", column));
  }
  // A type listed twice would have its store searched twice and its nodes returned twice, so ['B',
  // 'A', 'B'] becomes A, B. Sorting also makes the order of the checks, and so the first error
  // reported, independent of how the types were listed.
  std::sort(types.begin(), types.end());
  types.erase(std::unique(types.begin(), types.end()), types.end());
  const std::vector<float> query = TESSEL_TRY(read_query_vector(call.params, call.name));
  // A NaN in the query would spread into the scores, and NaN breaks the consistent ordering that
  // the sort below depends on.
  if (auto bad = embeddings::non_finite_coordinate(query))
    return GraphError::execution(fmt::format("Invalid node embedding query: {}", *bad));
  std::vector<const embeddings::EmbeddingStore*> stores;
  // Fills `stores` in step with `types`, so one position serves both. A listed type without a
  // store fails the call instead of being left out of the ranking.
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
  // Ten hits are returned by default. 0 is accepted: the remaining checks still run, and the
  // result is empty.
  const auto top_k = TESSEL_TRY(non_negative_param(call.params, "top_k", call.name)).value_or(10);
  const bool exact = PROCEDURE_TRY(bool_param(call.params, "exact", call.name)).value_or(false);
  const auto metric_name = PROCEDURE_TRY(optional_string_param(call.params, "metric", call.name));
  std::optional<embeddings::SimilarityMetric> metric;
  // A metric named in the call is used for all stores, whatever they record, so they need not
  // agree. Without one they must, because scores from different metrics cannot be ranked against
  // each other.
  if (metric_name) {
    auto parsed = embeddings::parse_metric_name(*metric_name);
    if (!parsed.ok()) return call_failure(call.name, parsed.message());
    metric = *parsed;
  } else {
    const std::string first = stores.front()->metric.value_or("cosine");
    for (std::size_t i = 0; i < stores.size(); ++i)
      if (const std::string m = stores[i]->metric.value_or("cosine"); m != first)
        return call_failure(call.name, embeddings::merged_metric_refusal("Node", types[0], types[i], column, first, m));
    // The loop has shown that all stores agree, so the first one speaks for the rest.
    auto parsed = embeddings::parse_store_metric(stores.front()->metric);
    if (!parsed.ok()) return call_failure(call.name, parsed.message());
    metric = *parsed;
  }
  std::vector<RankedHit> ranked;
  const embeddings::VectorQuery q = embeddings::make_vector_query(query, *metric);
  for (std::size_t i = 0; i < stores.size(); ++i) {
    const embeddings::EmbeddingStore& store = *stores[i];
    if (top_k == 0) continue;
    // Each store is asked for the full number, since all the best hits may lie in one of them.
    // With top_k 3 and two stores, up to 6 hits are merged and then cut to 3.
    const auto k = static_cast<std::size_t>(top_k);
    std::optional<std::vector<embeddings::VectorHit>> hits;
    if (!exact) hits = embeddings::hnsw_route_search(store, store.slot_to_entity, true, q, k);
    // Must be read before the next line fills `hits`, or an exact search would be reported as
    // hnsw. An index search that answers with no hits still counts as an answer; the exact search
    // runs when there was no answer at all, or when `exact` was asked for.
    const bool hnsw = hits.has_value();
    if (!hits) hits = embeddings::score_candidates_parallel(store, store.slot_to_entity, q, k);
    for (const embeddings::VectorHit& h : *hits) ranked.push_back(RankedHit{h.score, &types[i], h.entity, hnsw});
  }
  // Best score first. Equal scores are ordered by type name and then slot, because std::sort
  // promises no order among equals and the cut below could otherwise keep different nodes. The
  // names are compared, not the pointers to them.
  std::sort(ranked.begin(), ranked.end(), [](const RankedHit& a, const RankedHit& b) {
    if (a.score != b.score) return a.score > b.score;
    return std::tie(*a.type, a.node) < std::tie(*b.type, b.node);
  });
  // The test keeps resize from lengthening a short list: the added hits would have a null `type`,
  // which the loop below dereferences.
  if (ranked.size() > top_k) ranked.resize(static_cast<std::size_t>(top_k));
  ProcedureRows rows;
  rows.reserve(ranked.size());
  for (const RankedHit& hit : ranked) {
    BindingRow row;
    row_set_node(row, "node", static_cast<std::uint32_t>(hit.node));
    row_set_value(row, "score", Value(static_cast<double>(hit.score)));
    // Chosen per store, so one result can hold both methods.
    row_set_value(row, "search_method", Value(hit.hnsw ? "hnsw" : "exact"));
    row_set_value(row, "type", Value(*hit.type));
    rows.push_back(std::move(row));
  }
  return rows;
}

// ---- node vector removal ----

namespace {

constexpr std::array<std::string_view, 3> kNodeRemoveKeys = {"type", "text_column", "nodes"};

}  // namespace

// The nodes are resolved before the store is looked up, so a bad node is reported ahead of a
// missing store.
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
    // A repeat has to be refused because the count below is taken over the list before anything is
    // removed, and a node listed twice would be counted twice.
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
  // Counts the listed nodes that have a vector; the others are passed over without an error. Three
  // nodes of which two are stored give 2.
  for (std::uint32_t slot : slots) removed += store->entity_to_slot.contains(slot) ? 1 : 0;
  // When no listed node has a vector, the store is neither copied nor installed again.
  if (removed > 0) {
    // The removal works on a copy because the store was found through a const pointer; the graph
    // keeps the old one until the install. Do not read through `store` after that point.
    embeddings::EmbeddingStore kept = *store;
    for (std::uint32_t slot : slots) (void)embeddings::embedding_store_remove(kept, slot);
    // The log carries the store whole: replay has no removal of single vectors.
    const std::vector<std::uint64_t> remaining(kept.slot_to_entity.begin(), kept.slot_to_entity.end());
    // The store goes in as a full replacement, with every remaining node listed as written.
    embeddings::install_node_store(call.g, key.type, key.column, std::move(kept), true, remaining);
  }
  BindingRow row;
  row_set_value(row, "removed", retrieval_count_value(removed));
  return ProcedureRows{std::move(row)};
}

}  // namespace retrieval_parts

}  // namespace tessel::cypher::exec
