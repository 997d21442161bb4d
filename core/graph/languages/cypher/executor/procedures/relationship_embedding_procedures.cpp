// The relationship embedding-store procedures: db.relationship_embeddings.set,
// remove, drop, build_index, refresh_index, drop_index, list and query (one
// call, or every call of a statement searched together).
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

// The keys relationship_store_remove accepts; check_keys runs against them before any value is
// read.
constexpr std::array<std::string_view, 3> kRelRemoveKeys = {"type", "text_column", "relationships"};

// Passed as `not_one` by both set and remove, so the two refuse a value of another kind in the
// same words.
constexpr std::string_view kNotARelationship = "expected a relationship value";

}  // namespace

// The refusal of a relationship listed twice in the list `list`.
GraphError repeated_relationship(const DirGraph& g, std::string_view name, storage::EdgeIndex slot,
                                 std::string_view list, std::size_t first, std::size_t again) {
  // Both positions are named, the earlier one first, for example "(entries[0] and entries[3])".
  return call_failure(name, fmt::format("relationship {} appears more than once ({}[{}] and {}[{}])",
                                        embeddings::describe_relationship(g, slot), list, first, list, again));
}

namespace {

// The keys of one map inside `entries`, checked per entry and apart from the keys of the call
// itself.
constexpr std::array<std::string_view, 2> kRelEntryKeys = {"relationship", "vector"};

}  // namespace

// The relationship a value names: of the type, bound by this statement and
// still live. A value that is no relationship is refused with `not_one`.
Result<storage::EdgeIndex> typed_relationship_arg(const ExecutionContext& ctx, const DirGraph& g, const Value& v,
                                                  const std::string& type, std::string_view name,
                                                  const std::string& label, std::string_view not_one) {
  // `label` is the position of the value in the caller's list, such as "entries[2]", and opens the
  // later messages. The type test on the value comes first because it needs no storage access; the
  // value is only a copy, though, so the stored type is compared again at the end.
  const RelValue* rel = v.as_rel();
  if (rel == nullptr) return call_failure(name, not_one);
  if (rel->rel_type != type)
    return call_failure(name, fmt::format("{} has type '{}', expected '{}'", label, rel->rel_type, type));
  // A record in the slot is not proof enough, since the slot may have been taken by a replacement.
  // Where the value carries an incarnation, its nonce and generation must match the registry as
  // well.
  bool live = storage::backend_edge_record(g.backend, rel->id) != nullptr;
  if (live && rel->incarnation) {
    live =
        identity_matches_registry(ctx.identity_registry.get(), rel->id,
                                  IdentityStamp{true, rel->incarnation->statement_nonce, rel->incarnation->generation});
  } else if (live) {
    // A value carried through a map or list keeps no incarnation: the slot
    // must still join the same two nodes.
    auto ends = storage::edge_endpoints_by_index(g.backend, rel->id);
    // Both ends must agree, and in the same direction: a value running from 4 to 7 does not match
    // a slot that now runs from 7 to 4.
    live = ends && ends->first == rel->start_id && ends->second == rel->end_id;
  }
  if (!live)
    return call_failure(name, fmt::format("{} is a '{}' relationship deleted or replaced earlier in this statement",
                                          label, rel->rel_type));
  // `rec` cannot be null here: `live` started as this same lookup being non-null, and the later
  // tests run only when it was.
  const storage::EdgeRecord* rec = storage::backend_edge_record(g.backend, rel->id);
  auto current = resolve_key(*g.interner, rec->connection_type);
  if (!current.ok()) return std::move(current).error();
  // Catches a slot reused between the same two nodes by a relationship of another type, which the
  // endpoint test alone lets through. The message therefore names the stored type, not the one in
  // the value.
  if (*current != type)
    return call_failure(name, fmt::format("{} has type '{}', expected '{}'", label, *current, type));
  return static_cast<storage::EdgeIndex>(rel->id);
}

// Validates the whole list before the one write at the end, so a refusal at entries[3] leaves
// entries 0 to 2 unwritten too. A new check belongs ahead of the upsert to keep this.
Result<ProcedureRows> relationship_store_set(WriteCall& call) {
  TESSEL_TRY(check_keys(call.name, call.params, kSetKeys));
  const TypeColumn key = TESSEL_TRY(read_type_column(call.params, call.name));
  const Value* entries = find_param(call.params, "entries");
  if (entries == nullptr) return call_failure(call.name, "missing parameter 'entries'");
  const ValueList* list = entries->as_list();
  if (list == nullptr)
    return call_failure(call.name, fmt::format("'entries' must be a list, got {}", builtin_value_type_name(*entries)));
  std::vector<embeddings::RelationshipVectorEntry> written;
  // Maps each slot to the index where it was first seen. Two separate values can name the same
  // relationship, so repeats are found by slot.
  absl::flat_hash_map<storage::EdgeIndex, std::size_t> seen;
  const std::string entry_label = fmt::format("CALL {}: entry", call.name);
  for (std::size_t i = 0; i < list->size(); ++i) {
    const PropMap* entry = (*list)[i].as_map();
    if (entry == nullptr) return call_failure(call.name, "each entry must be a map");
    // Copying the map into ProcedureParams lets the key check and lookup for call parameters serve
    // for an entry too. With `entry_label` a stray key reads "CALL {name}: entry: unknown
    // parameter ...".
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
    // Starts false, so an absent `vector` and one that is no list fail by the same test as a list
    // that numeric_list does not accept.
    bool numeric = false;
    std::vector<float> values;
    if (vector != nullptr && vector->as_list() != nullptr) values = numeric_list(*vector->as_list(), numeric);
    if (!numeric) return call_failure(call.name, "'vector' must be a numeric list");
    written.push_back(embeddings::RelationshipVectorEntry{slot, std::move(values)});
  }
  const auto metric = PROCEDURE_TRY(optional_string_param(call.params, "metric", call.name));
  // Only a write that has entries and finds no store for the type and column goes through the text
  // column check. An existing store is written without it, and an empty `entries` goes straight to
  // the upsert.
  if (!written.empty() && embeddings::find_relationship_store(call.g, key.type, key.column) == nullptr) {
    auto carried = embeddings::check_relationship_text_column(call.g, key.type, key.column);
    if (!carried.ok()) return call_failure(call.name, carried.message());
  }
  // `written` keeps the order of `entries`. A failure here is passed up with its message
  // unchanged, not through call_failure.
  auto outcome = embeddings::upsert_relationship_vectors(call.g, key.type, key.column, written, metric, "entries");
  if (!outcome.ok()) return GraphError::execution(outcome.message());
  BindingRow row;
  // Comes from the outcome's `changed`, not from the length of `entries`, so the two numbers need
  // not agree.
  row_set_value(row, "stored", retrieval_count_value(outcome->changed));
  row_set_value(row, "dimension", retrieval_count_value(outcome->dimension));
  return ProcedureRows{std::move(row)};
}

// Follows the order of set: the whole list is checked for kind, type, liveness and repeats before
// anything is removed, so one bad element means no vector is taken out.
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
  // Looked up only after the list has been checked, so a bad element is reported ahead of a
  // missing store. An empty list still needs the store to exist.
  if (embeddings::find_relationship_store(call.g, key.type, key.column) == nullptr)
    return GraphError::execution(fmt::format("No embedding store '{}.{}'", key.type, key.column));
  auto removed = embeddings::remove_relationship_vectors(call.g, key.type, key.column, slots);
  if (!removed.ok()) return call_failure(call.name, removed.message());
  BindingRow row;
  row_set_value(row, "removed", retrieval_count_value(*removed));
  return ProcedureRows{std::move(row)};
}

// Unlike remove, no lookup of the store comes first: whatever the removal returns goes into
// `dropped`.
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
  // The request is read in full before the build starts, so a bad index option is refused with the
  // graph untouched.
  const embeddings::IndexBuildRequest request = TESSEL_TRY(read_index_build_request(call));
  auto built = embeddings::build_relationship_vector_index(call.g, key.type, key.column, request, true);
  if (!built.ok()) return call_failure(call.name, built.message());
  BindingRow row;
  // The row is filled from the build result, not from the request, so it shows the metric and `m`
  // the build settled on.
  row_set_value(row, "indexed", retrieval_count_value(built->indexed));
  row_set_value(row, "metric", Value(std::string(embeddings::metric_name(built->metric))));
  row_set_value(row, "m", retrieval_count_value(built->m));
  return ProcedureRows{std::move(row)};
}

Result<ProcedureRows> relationship_store_refresh_index(WriteCall& call) {
  TESSEL_TRY(check_keys(call.name, call.params, kTypeColumnKeys));
  const TypeColumn key = TESSEL_TRY(read_type_column(call.params, call.name));
  // The store is not looked up here; a failure of the refresh itself becomes the call's error, and
  // its count becomes `refreshed`.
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
  // Touches the index through its own function, apart from the one that drops a store, and reports
  // the return value in `dropped`.
  row_set_value(row, "dropped", Value(embeddings::drop_relationship_vector_index(call.g, key.type, key.column)));
  return ProcedureRows{std::move(row)};
}

// Gives one row per store that passes the filters, in the order of the graph's map. No match gives
// no rows, which is not an error.
Result<ProcedureRows> relationship_store_list(ReadCall& call) {
  const ListFilters filters = TESSEL_TRY(read_filters(call));
  ProcedureRows rows;
  for (const auto& [key, store] : *call.g.relationship_embeddings) {
    // The map key holds the store name, while callers filter by column, so the suffix is stripped
    // before comparing. A name that has no suffix to strip stands for itself.
    const std::string column = embeddings::strip_store_suffix(key.second).value_or(key.second);
    if ((filters.type && *filters.type != key.first) || (filters.column && *filters.column != column)) continue;
    const std::uint64_t count = embeddings::embedding_store_len(store);
    // Without an index every stored vector counts as outstanding: a store of 7 vectors and no
    // index shows delta 7 and state "none". With an index, delta 0 reads "online" and anything
    // above it "stale".
    const std::uint64_t delta = store.index ? embeddings::outstanding_rows(store) : count;
    const std::uint64_t live = embeddings::relationship_slots_of_type(call.g, key.first).size();
    BindingRow row;
    row_set_value(row, "entity", Value("relationship"));
    row_set_value(row, "type", Value(key.first));
    row_set_value(row, "text_column", Value(column));
    row_set_value(row, "store", Value(key.second));
    row_set_value(row, "dimension", retrieval_count_value(store.dimension));
    row_set_value(row, "count", retrieval_count_value(count));
    // A store that records no metric is listed as "cosine", whereas a missing model is shown as
    // Null.
    row_set_value(row, "metric", Value(store.metric.value_or("cosine")));
    row_set_value(row, "model", store.model ? Value(*store.model) : Value());
    row_set_value(row, "index_state", Value(!store.index ? "none" : delta == 0 ? "online" : "stale"));
    row_set_value(row, "delta", retrieval_count_value(delta));
    // The counts are unsigned, so the comparison guards the subtraction: 10 live and 7 stored give
    // 3, while 5 live and 7 stored give 0 and not a huge wrapped number.
    row_set_value(row, "unembedded", retrieval_count_value(live > count ? live - count : 0));
    rows.push_back(std::move(row));
  }
  return rows;
}

namespace {

// One call of db.relationship_embeddings.query, read and checked: the
// stores it ranks with the metric, its query vector and its k.
struct RelationshipQueryCall {
  embeddings::RelationshipSearchPlan plan;
  std::vector<float> query;
  std::uint64_t top_k = 10;
};

// Turns the parameters into a plan without searching, so that the single query and the batch share
// the same checks and refusals in the same order.
Result<RelationshipQueryCall> read_relationship_query(ReadCall& call) {
  // Has to precede the key check and tests mere presence: even `text: null` stops here, with a
  // message that tells the caller what to pass.
  if (find_param(call.params, "text") != nullptr)
    return call_failure(call.name,
                        "'text' reached execution unembedded; this execution path skipped query preparation, so pass "
                        "the query as 'vector'");
  TESSEL_TRY(check_keys(call.name, call.params, kQueryKeys));
  const std::string column = TESSEL_TRY(required_name(call.params, "text_column", call.name));
  const std::optional<std::vector<std::string>> types = PROCEDURE_TRY(type_list_param(
      call.params, call.name, "relationship", fmt::format("or omit it to rank every '{}' store", column)));
  // With no types named, a column that matches no store would leave nothing to rank, so it is
  // refused with a hint. When types are named, this scan is skipped and planning decides about
  // them.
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
  // An absent `top_k` means 10 and an absent `exact` means false; an absent `metric` stays none
  // and is left to planning.
  out.top_k = TESSEL_TRY(non_negative_param(call.params, "top_k", call.name)).value_or(10);
  options.exact = PROCEDURE_TRY(bool_param(call.params, "exact", call.name)).value_or(false);
  options.metric = PROCEDURE_TRY(optional_string_param(call.params, "metric", call.name));
  options.for_procedure = true;
  // Planning needs the query vector as well as the options, so it comes after all of them are
  // read. The plan refers to the graph's stores and does not own them, so they must stay in place
  // until the search has run.
  auto plan = embeddings::plan_relationship_search(call.g, types, column, out.query, options);
  if (!plan.ok()) return call_failure(call.name, plan.message());
  out.plan = std::move(*plan);
  return out;
}

// Keeps the order of the hits and uses only the graph and context of `call`, never its name or
// parameters; relationship_store_queries relies on that.
Result<ProcedureRows> relationship_query_rows(ReadCall& call,
                                              const std::vector<embeddings::RelationshipVectorHit>& hits) {
  ProcedureRows rows;
  rows.reserve(hits.size());
  for (const embeddings::RelationshipVectorHit& hit : hits) {
    // The binding needs both end nodes. A hit whose slot has no endpoints means the store and the
    // graph disagree, so it is raised as an internal error and not skipped.
    auto ends = storage::edge_endpoints_by_index(call.g.backend, hit.slot);
    if (!ends)
      return GraphError::internal(fmt::format("Relationship embedding query returned deleted slot {}", hit.slot),
                                  TESSEL_HERE);
    BindingRow row;
    // Goes into the row's relationship bindings with its slot, ends and identity, not among the
    // plain values as the score and type do.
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
}  // namespace retrieval_parts

// Runs the batch search with a single query: the span covers one element, and the one answer list
// is taken from the front.
Result<ProcedureRows> relationship_store_query(ReadCall& call) {
  using namespace retrieval_parts;
  const RelationshipQueryCall one = TESSEL_TRY(read_relationship_query(call));
  const embeddings::RelationshipSearchQuery query{one.query, one.top_k};
  const auto hits = embeddings::run_relationship_searches(one.plan, std::span(&query, 1));
  return relationship_query_rows(call, hits.front());
}

// Works in three passes: read and plan each call, search the planned calls group by group, then
// build the rows. `answered` and `call_of_row` grow together, one element per incoming call, and
// tie the results back to the order of the calls.
Result<std::vector<ProcedureRows>> relationship_store_queries(const ExecutionContext& ctx, const DirGraph& g,
                                                              std::string_view name, NextCallParams next_params) {
  using namespace retrieval_parts;
  // Every call read and checked in row order first, so that a refusal is the
  // one the calls one by one would meet first. Through db.embeddings.query a
  // call may name node stores: it is answered as it comes.
  constexpr std::string_view kRelationshipQuery = "db.relationship_embeddings.query";
  std::vector<RelationshipQueryCall> calls;
  std::vector<std::optional<ProcedureRows>> answered;  // per row; none: the row's call is in `calls`
  // For a relationship, a node and a relationship call in turn, `calls` holds 2 plans, `answered`
  // is {none, rows, none} and `call_of_row` is {0, 0, 1}. The middle 0 is a filler that is never
  // read, because that row is already answered.
  std::vector<std::size_t> call_of_row;
  while (std::optional<ProcedureParams> params = TESSEL_TRY(next_params())) {
    std::string routed(kRelationshipQuery);
    // Routing reads the parameters, so it must happen before they are moved into the ReadCall
    // below.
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
  // Stores are compared by address and in plan order, so two calls share a group only if their
  // store lists match element by element. `top_k` is left out of the key because it travels with
  // each query.
  std::map<SearchKey, std::size_t> group_of;
  std::vector<std::vector<std::size_t>> groups;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const embeddings::RelationshipSearchPlan& plan = calls[i].plan;
    SearchKey key{plan.exact, plan.metric, {}};
    for (const auto& [type, store] : plan.stores) std::get<2>(key).push_back(store);
    // groups.size() is the index the new group will get, which holds only because the group is
    // appended right after a successful insert. Calls with keys A, B, A give groups {0, 2} and
    // {1}.
    auto [at, added] = group_of.try_emplace(std::move(key), groups.size());
    if (added) groups.emplace_back();
    groups[at->second].push_back(i);
  }
  std::vector<std::vector<embeddings::RelationshipVectorHit>> hits(calls.size());
  for (const std::vector<std::size_t>& group : groups) {
    // Checked before each group, so a statement past its deadline stops between searches.
    TESSEL_TRY(check_deadline(ctx));
    std::vector<embeddings::RelationshipSearchQuery> queries;
    queries.reserve(group.size());
    for (std::size_t i : group) queries.push_back(embeddings::RelationshipSearchQuery{calls[i].query, calls[i].top_k});
    // The first call's plan can stand for the whole group, since the key made exactness, metric
    // and stores equal. Answers come back in query order, so answers[j] belongs to call group[j]:
    // for group {0, 2}, answers[1] lands in hits[2].
    auto answers = embeddings::run_relationship_searches(calls[group.front()].plan, queries);
    for (std::size_t j = 0; j < group.size(); ++j) hits[group[j]] = std::move(answers[j]);
  }
  std::vector<ProcedureRows> out;
  out.reserve(answered.size());
  // Empty parameters are enough, as building rows reads only the context and the graph.
  ReadCall call{ctx, g, kRelationshipQuery, ProcedureParams{}};
  // Walks the incoming order, not the group order, so out[i] answers the i-th parameter set. Each
  // answered row is moved from once and not used again.
  for (std::size_t row = 0; row < answered.size(); ++row)
    out.push_back(answered[row] ? std::move(*answered[row])
                                : TESSEL_TRY(relationship_query_rows(call, hits[call_of_row[row]])));
  return out;
}

}  // namespace tessel::cypher::exec
