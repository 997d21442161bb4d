/*
 * Ranks relationship embeddings against query vectors in two stages. Planning turns the requested
 * types, text column and options into a list of stores and one metric, and refuses bad input
 * before anything is scored. Running asks each planned store for its own best k, labels the hits
 * with their relationship type and merges them per query. A plan holds plain pointers into the
 * graph's store map, so it has to be used before that map changes. The hint functions serve the
 * refusals: they compare the name that was not found with the stores that exist.
 */
#include "graph/embeddings/relationship_vector_search.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "datatypes/name_suggestion.h"
#include "graph/embeddings/hnsw_route.h"
#include "graph/embeddings/relationship_stores.h"

namespace tessel::embeddings {

namespace {

// The (type, text column) pairs of one entity's stores, sorted, without
// repeats; a store name without the suffix is listed whole.
std::vector<std::pair<std::string, std::string>> store_columns(const DirGraph& g, bool relationship) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [key, store] : relationship ? *g.relationship_embeddings : *g.node_embeddings)
    out.emplace_back(key.first, strip_store_suffix(key.second).value_or(key.second));
  std::sort(out.begin(), out.end());
  // std::unique drops only neighbouring equals, so the sort has to come first. A repeat arises
  // when one type has both a suffixed and an unsuffixed store name that reduce to the same column.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Starts with a space because callers append a hint directly after the full stop of their message;
// an empty hint then leaves no trailing blank.
std::string store_name_given_hint(std::string_view plain, std::string_view text_column) {
  return fmt::format(" Did you mean '{}'? The text column is '{}'; '{}' is the embedding store's own name.", plain,
                     plain, text_column);
}

// How to reach the other entity's stores.
std::string other_entity_advice(bool other_is_relationship, bool for_procedure) {
  const std::string_view word = other_is_relationship ? "relationship" : "node";
  if (for_procedure) return fmt::format("use db.{}_embeddings.*", word);
  return fmt::format("pass entity='{}' (or call the {}_* method)", word, word);
}

// The views borrow from `candidates`, which outlives the call. Both hint functions read an empty
// result as "no near name" and move on to their next attempt.
std::string closest(std::string_view name, const std::vector<std::string>& candidates) {
  const std::vector<std::string_view> views(candidates.begin(), candidates.end());
  return name_suggestion(name, views);
}

}  // namespace

// Tries the most specific explanation first and returns at the first that fits: a store's own
// name, a node store of that name, a near spelling, then the full list of columns.
std::string relationship_text_column_hint(const DirGraph& g, std::string_view text_column, bool for_procedure) {
  const auto relationship_columns = store_columns(g, true);
  // The suffix alone proves nothing: the shortened name must also be the column of an existing
  // relationship store, otherwise the later attempts still get their turn.
  if (text_column.ends_with(kStoreSuffix)) {
    const std::string_view plain = text_column.substr(0, text_column.size() - kStoreSuffix.size());
    for (const auto& [type, column] : relationship_columns)
      if (column == plain) return store_name_given_hint(plain, text_column);
  }
  std::vector<std::string> node_types;
  for (const auto& [type, column] : store_columns(g, false))
    if (column == text_column) node_types.push_back(type);
  if (!node_types.empty())
    return fmt::format(" '{}' is a node embedding store (on {}) — {}.", text_column, fmt::join(node_types, ", "),
                       other_entity_advice(false, for_procedure));
  // Several types can share one column, so KNOWS.context and LIKES.context contribute a single
  // "context" to the suggestions and the list.
  std::set<std::string> distinct;
  for (const auto& [type, column] : relationship_columns) distinct.insert(column);
  const std::vector<std::string> columns(distinct.begin(), distinct.end());
  if (std::string near = closest(text_column, columns); !near.empty()) return near;
  if (!columns.empty()) return fmt::format(" Relationship embedding text columns: {}.", fmt::join(columns, ", "));
  return {};
}

std::string embedding_store_hint(const DirGraph& g, bool relationship, std::string_view type,
                                 std::string_view text_column, bool for_procedure) {
  const auto mine = store_columns(g, relationship);
  // Both halves of the address must match in the same pair; a type and a column that exist only in
  // separate stores do not count.
  auto holds = [](const auto& pairs, std::string_view t, std::string_view c) {
    return std::any_of(pairs.begin(), pairs.end(), [&](const auto& p) { return p.first == t && p.second == c; });
  };
  if (text_column.ends_with(kStoreSuffix)) {
    const std::string_view plain = text_column.substr(0, text_column.size() - kStoreSuffix.size());
    if (holds(mine, type, plain)) return store_name_given_hint(plain, text_column);
  }
  if (holds(store_columns(g, !relationship), type, text_column))
    return fmt::format(" '{}.{}' is a {} embedding store — {}.", type, text_column,
                       relationship ? "node" : "relationship", other_entity_advice(!relationship, for_procedure));
  const std::string_view entity = relationship ? "Relationship" : "Node";
  std::vector<std::string> columns_of_type, types_of_column;
  // One pass gathers both ways of being half right: the type exists with other columns, or the
  // column exists under other types. The first is reported in preference to the second.
  for (const auto& [t, c] : mine) {
    if (t == type) columns_of_type.push_back(c);
    if (c == text_column) types_of_column.push_back(t);
  }
  if (!columns_of_type.empty()) {
    if (std::string near = closest(text_column, columns_of_type); !near.empty()) return near;
    return fmt::format(" {} embedding stores of '{}': {}.", entity, type, fmt::join(columns_of_type, ", "));
  }
  // Reached only when the type has no store at all. Only types that do hold this column are
  // offered, so following the suggestion leads to an existing store.
  if (std::string near = closest(type, types_of_column); !near.empty()) return near;
  if (mine.empty()) return {};
  std::vector<std::string> listed;
  // The list stops at 12 entries to keep the message short: with 15 stores it names 12 and ends in
  // "and 3 more".
  for (std::size_t i = 0; i < mine.size() && i < 12; ++i) listed.push_back(mine[i].first + "." + mine[i].second);
  const std::string more = mine.size() > 12 ? fmt::format(" and {} more", mine.size() - 12) : std::string();
  return fmt::format(" {} embedding stores: {}{}.", entity, fmt::join(listed, ", "), more);
}

MessageOr<RelationshipSearchPlan> plan_relationship_search(const DirGraph& g,
                                                           const std::optional<std::vector<std::string>>& types,
                                                           std::string_view text_column, std::span<const float> query,
                                                           const RelationshipSearchOptions& options) {
  // An empty list is not the same as an absent one, which means every store of the column. Let
  // through, it would leave the plan without stores, and the front() call below needs one.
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

  RelationshipSearchPlan plan;
  plan.exact = options.exact;
  const std::string store_name = store_name_for(text_column);
  if (types) {
    // The set removes repeated names; a type given twice would otherwise be ranked twice and
    // return each of its hits twice. It also puts the stores in name order.
    std::set<std::string> unique(types->begin(), types->end());
    for (const std::string& type : unique) {
      const EmbeddingStore* store = find_relationship_store(g, type, text_column);
      if (store == nullptr)
        return fail_text(fmt::format("No relationship embedding store '{}.{}'.{}", type, text_column,
                                     embedding_store_hint(g, true, type, text_column, options.for_procedure)));
      plan.stores.emplace_back(type, store);
    }
  } else {
    for (const auto& [key, store] : *g.relationship_embeddings)
      if (key.second == store_name) plan.stores.emplace_back(key.first, &store);
    if (plan.stores.empty())
      return fail_text(fmt::format("No relationship embedding store for text column '{}'.{}", text_column,
                                   relationship_text_column_hint(g, text_column, options.for_procedure)));
  }
  // One store of another dimension refuses the whole search instead of being left out of the
  // ranking unnoticed.
  for (const auto& [type, store] : plan.stores)
    if (store->dimension != query.size())
      return fail_text(fmt::format("Query dimension {} does not match store dimension {} of '{}.{}'", query.size(),
                                   store->dimension, type, text_column));
  // Scores of different metrics cannot be ranked together, so without a requested metric the
  // stores must agree. An undeclared metric counts as cosine: undeclared and "cosine" merge,
  // undeclared and "euclidean" are refused. A requested metric skips this comparison.
  if (!asked) {
    const auto& [first_type, first] = plan.stores.front();
    const std::string first_metric = first->metric.value_or("cosine");
    for (const auto& [type, store] : plan.stores)
      if (const std::string metric = store->metric.value_or("cosine"); metric != first_metric)
        return fail_text(merged_metric_refusal("Relationship", first_type, type, text_column, first_metric, metric));
    auto parsed = parse_store_metric(first_metric);
    if (!parsed.ok()) return std::move(parsed).failure();
    asked = *parsed;
  }
  plan.metric = *asked;
  return plan;
}

RelationshipQueryAnswer search_relationship_store(const EmbeddingStore& store, const VectorQuery& query, std::size_t k,
                                                  bool exact) {
  // No value from the index route means it did not answer, and control falls through to scoring
  // every row.
  if (!exact)
    if (auto hits = hnsw_route_search(store, store.slot_to_entity, true, query, k))
      return RelationshipQueryAnswer{std::move(*hits), "hnsw"};
  // The row count only decides how the scoring is spread out; both forms report "exact", so a
  // change between them never counts as a change of route.
  if (store.slot_to_entity.size() > kSequentialScoringLimit)
    return RelationshipQueryAnswer{score_candidates_parallel(store, store.slot_to_entity, query, k), "exact"};
  return RelationshipQueryAnswer{score_candidates(store, store.slot_to_entity, query, k), "exact"};
}

std::vector<RelationshipQueryAnswer> search_relationship_queries(const EmbeddingStore& store,
                                                                 std::span<const StoreQuery> queries, bool exact,
                                                                 RelationshipStoreSearch search) {
  std::vector<RelationshipQueryAnswer> answers;
  answers.reserve(queries.size());
  for (const StoreQuery& q : queries) answers.push_back(search(store, q.query, q.k, exact));
  // With no queries the lambda is never called, so front() is not reached on an empty vector.
  const bool one_route = std::all_of(answers.begin(), answers.end(), [&](const RelationshipQueryAnswer& a) {
    return a.route == answers.front().route;
  });
  if (one_route) return answers;
  // For routes hnsw, exact, hnsw all three queries are searched again, including the one that was
  // already exact.
  for (std::size_t i = 0; i < queries.size(); ++i) answers[i] = search(store, queries[i].query, queries[i].k, true);
  return answers;
}

std::vector<std::vector<RelationshipVectorHit>> run_relationship_searches(
    const RelationshipSearchPlan& plan, std::span<const RelationshipSearchQuery> queries) {
  std::vector<std::vector<RelationshipVectorHit>> merged(queries.size());
  std::vector<StoreQuery> asked;
  std::vector<std::size_t> position;  // the query each asked one answers
  // Queries wanting no hits are left out but keep their empty place in the result. For top_k
  // values 10, 0, 5 `position` is {0, 2}, so the second answer lands in merged[2].
  for (std::size_t i = 0; i < queries.size(); ++i) {
    if (queries[i].top_k == 0) continue;
    asked.push_back(
        StoreQuery{make_vector_query(queries[i].vector, plan.metric), static_cast<std::size_t>(queries[i].top_k)});
    position.push_back(i);
  }
  if (asked.empty()) return merged;
  // Each store is asked for the full k because the overall best may all sit in one store. With k =
  // 10 and three stores, up to 30 hits are merged and then cut to 10.
  for (const auto& [type, store] : plan.stores) {
    const std::vector<RelationshipQueryAnswer> answers = search_relationship_queries(*store, asked, plan.exact);
    for (std::size_t a = 0; a < answers.size(); ++a) {
      const bool hnsw = answers[a].route == "hnsw";
      for (const VectorHit& h : answers[a].hits)
        merged[position[a]].push_back(
            RelationshipVectorHit{static_cast<storage::EdgeIndex>(h.entity), type, h.score, hnsw});
    }
  }
  for (std::size_t a = 0; a < asked.size(); ++a) {
    std::vector<RelationshipVectorHit>& hits = merged[position[a]];
    // std::sort is not stable, so type and slot settle equal scores; without them the cut below
    // could keep different hits from run to run.
    std::sort(hits.begin(), hits.end(), [](const RelationshipVectorHit& x, const RelationshipVectorHit& y) {
      if (x.score != y.score) return x.score > y.score;
      if (x.relationship_type != y.relationship_type) return x.relationship_type < y.relationship_type;
      return x.slot < y.slot;
    });
    if (hits.size() > asked[a].k) hits.resize(asked[a].k);
  }
  return merged;
}

MessageOr<std::vector<RelationshipVectorHit>> search_relationship_vectors(
    const DirGraph& g, const std::optional<std::vector<std::string>>& types, std::string_view text_column,
    std::span<const float> query, const RelationshipSearchOptions& options) {
  RelationshipSearchPlan plan = TESSEL_TRY_MSG(plan_relationship_search(g, types, text_column, query, options));
  const RelationshipSearchQuery one{query, options.top_k};
  // One query yields exactly one list, so front() exists, and the temporary lives until its list
  // has been moved into the return value.
  return std::move(run_relationship_searches(plan, std::span(&one, 1)).front());
}

}  // namespace tessel::embeddings
