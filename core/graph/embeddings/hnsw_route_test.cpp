#include "graph/embeddings/hnsw_route.h"

#include <algorithm>
#include <cstdlib>
#include <random>

#include <gtest/gtest.h>

#include "graph/embeddings/hnsw.h"
#include "graph/embeddings/relationship_vector_search.h"

namespace tessel::embeddings {
namespace {

// 2000 random 8-dimensional vectors of entities 1000 + row, with an index.
EmbeddingStore indexed_store() {
  EmbeddingStore s = embedding_store_new_with_metric(8, "cosine");
  std::mt19937 gen(5);
  std::normal_distribution<float> normal;
  for (std::uint64_t row = 0; row < 2000; ++row) {
    std::vector<float> v(8);
    for (float& x : v) x = normal(gen);
    EXPECT_TRUE(embedding_store_set(s, 1000 + row, v).ok());
  }
  s.index = std::make_shared<HnswIndex>(build_hnsw_index(s, SimilarityMetric::Cosine, HnswParams{}));
  mark_store_indexed(s);
  return s;
}

TEST(VectorSlots, ASlotPastTheEntityListIsAnInternalError) {
  const std::vector<std::uint64_t> entities{10, 11};
  VectorSlotFilter filter{&entities, [](std::uint64_t e) { return e == 11; }};
  EXPECT_FALSE(*vector_slot_visibility(filter, 0));
  EXPECT_TRUE(*vector_slot_visibility(filter, 1));
  EXPECT_FALSE(vector_slot_visibility(filter, 2).ok());
}

TEST(MaskedSearchRule, ThresholdFromTheEnvironment) {
  const struct {
    const char* text;
    std::uint64_t threshold;
  } cases[] = {
      {"+2000", 2000}, {"0", 0}, {" 5", 1500}, {"-1", 1500}, {"", 1500}, {"+", 1500}, {"18446744073709551616", 1500}};
  for (const auto& c : cases) {
    setenv("TESSEL_TEMPORAL_VECTOR_EXACT_MAX", c.text, 1);
    EXPECT_EQ(masked_search_threshold(), c.threshold) << c.text;
  }
  unsetenv("TESSEL_TEMPORAL_VECTOR_EXACT_MAX");
  EXPECT_EQ(masked_search_threshold(), 1500u);
  // ceil(m^2 / n) >= 1500: 3872 of 10000 is the fewest.
  EXPECT_TRUE(masked_search_worthwhile(3872, 10000));
  EXPECT_FALSE(masked_search_worthwhile(3871, 10000));
  EXPECT_TRUE(masked_search_worthwhile(39, 0)) << "an empty store counts as one vector";
  EXPECT_TRUE(masked_search_worthwhile(~std::uint64_t{0}, 1)) << "the square saturates";
}

TEST(FilteredHnsw, AnswersAdmittedRowsOnlyOrStopsAtItsBudget) {
  const EmbeddingStore s = indexed_store();
  std::vector<float> q(8, 0.5f);
  const VectorQuery query = make_vector_query(q, SimilarityMetric::Cosine);
  auto even = [](std::uint32_t row) { return row % 2 == 0; };
  auto found = hnsw_search_filtered(*s.index, s, query, 10, 64, even, 2000);
  ASSERT_TRUE(found.has_value());
  ASSERT_EQ(found->size(), 10u);
  for (const auto& [d, row] : *found) EXPECT_EQ(row % 2, 0u);
  EXPECT_TRUE(std::is_sorted(found->begin(), found->end()));
  // The exact best even row is among them.
  std::uint32_t best = 0;
  for (std::uint32_t row = 0; row < 2000; row += 2)
    if (score_row(s, row, query) > score_row(s, best, query)) best = row;
  EXPECT_TRUE(std::any_of(found->begin(), found->end(), [&](const auto& p) { return p.second == best; }));
  EXPECT_FALSE(hnsw_search_filtered(*s.index, s, query, 10, 64, even, 20).has_value());
  EXPECT_TRUE(hnsw_search_filtered(*s.index, s, query, 0, 64, even, 20)->empty());
}

TEST(MaskedHnswSearch, FindsAdmittedRowsAndNamesWhyItStops) {
  EmbeddingStore s = indexed_store();
  std::vector<float> q(8, -0.25f);
  q[3] = 1.0f;
  const VectorQuery query = make_vector_query(q, SimilarityMetric::Cosine);
  // Seven of eight admitted: the budget covers every row.
  const VectorSlotFilter most{&s.slot_to_entity, [](std::uint64_t e) { return e % 8 != 0; }};
  auto wide = masked_hnsw_search(s, query, 5, 1750, most);
  ASSERT_TRUE(wide.ok());
  EXPECT_EQ(wide->stop, MaskedSearch::Stop::None);
  EXPECT_GE(wide->rows.size(), 5u);
  for (std::uint64_t row : wide->rows) EXPECT_NE(s.slot_to_entity[row] % 8, 0u);
  // A row written after the build is scored beside the index's finds.
  EXPECT_TRUE(embedding_store_set(s, 5001, q).ok());
  auto with_new = masked_hnsw_search(s, query, 5, 1751, most);
  ASSERT_TRUE(with_new.ok());
  EXPECT_EQ(with_new->rows.back(), 2000u);
  // Twenty admitted rows of 2000: more visits than scoring them would take.
  const VectorSlotFilter few{&s.slot_to_entity, [](std::uint64_t e) { return e % 100 == 0; }};
  auto narrow = masked_hnsw_search(s, query, 5, 20, few);
  ASSERT_TRUE(narrow.ok());
  EXPECT_EQ(narrow->stop, MaskedSearch::Stop::VisitLimit);
  // Nothing admitted: an empty answer.
  const VectorSlotFilter none{&s.slot_to_entity, [](std::uint64_t) { return false; }};
  auto empty = masked_hnsw_search(s, query, 5, 0, none);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->stop, MaskedSearch::Stop::None);
  EXPECT_TRUE(empty->rows.empty());
}

// The build runs on every worker of the query pool: whatever order they take
// the nodes in, each list stays within its bound, never names its owner or a
// node twice, links only nodes that have the level, and the index finds the
// exact nearest rows.
TEST(ParallelHnswBuild, KeepsEveryListSoundAndFindsTheNearestRows) {
  const EmbeddingStore s = indexed_store();
  const HnswIndex& index = *s.index;
  ASSERT_EQ(index.size(), 2000u);
  EXPECT_EQ(index.levels[index.entry], index.max_level);
  const std::uint32_t m = index.params.m;
  for (std::uint32_t n = 0; n < index.size(); ++n) {
    for (std::uint8_t level = 0; level <= index.levels[n]; ++level) {
      const std::uint32_t* at = level == 0 ? index.level0.data() + std::size_t{n} * index.level0_stride
                                           : index.upper.data() + index.upper_at[n] + (level - 1) * (m + 1);
      std::vector<std::uint32_t> links(at + 1, at + 1 + at[0]);
      ASSERT_LE(links.size(), level == 0 ? 2 * m : m);
      if (level == 0) EXPECT_FALSE(links.empty()) << "node " << n << " is linked to nothing";
      for (std::uint32_t other : links) {
        ASSERT_LT(other, index.size());
        EXPECT_NE(other, n);
        EXPECT_GE(index.levels[other], level);
      }
      std::sort(links.begin(), links.end());
      EXPECT_EQ(std::adjacent_find(links.begin(), links.end()), links.end()) << "node " << n << " repeats a link";
    }
  }
  std::mt19937 gen(11);
  std::normal_distribution<float> normal;
  double hits = 0;
  constexpr int kQueries = 50;
  for (int i = 0; i < kQueries; ++i) {
    std::vector<float> q(8);
    for (float& x : q) x = normal(gen);
    const VectorQuery query = make_vector_query(q, SimilarityMetric::Cosine);
    std::vector<std::pair<float, std::uint32_t>> exact;
    for (std::uint32_t row = 0; row < 2000; ++row) exact.emplace_back(-score_row(s, row, query), row);
    std::partial_sort(exact.begin(), exact.begin() + 10, exact.end());
    auto found = hnsw_search(index, s, query, 64);
    found.resize(std::min<std::size_t>(found.size(), 10));
    for (int j = 0; j < 10; ++j)
      hits += std::any_of(found.begin(), found.end(), [&](const auto& f) { return f.second == exact[j].second; });
  }
  EXPECT_GE(hits / (10.0 * kQueries), 0.95);
}

// A store search whose route is set by the query: "hnsw" for a query whose
// first component is positive unless exact search is forced. Each call is
// counted, with the exact flag it got.
std::vector<bool> g_searched_exact;
RelationshipQueryAnswer routed_by_query(const EmbeddingStore& store, const VectorQuery& query, std::size_t k,
                                        bool exact) {
  g_searched_exact.push_back(exact);
  const bool hnsw = !exact && query.vector[0] > 0;
  return RelationshipQueryAnswer{score_candidates(store, store.slot_to_entity, query, k), hnsw ? "hnsw" : "exact"};
}

TEST(RelationshipQueries, OneStoreAnswersEveryQueryByOneRoute) {
  const EmbeddingStore s = indexed_store();
  const std::vector<float> up(8, 0.5f), down(8, -0.5f);
  auto queries = [&](std::initializer_list<const std::vector<float>*> vs, std::size_t k) {
    std::vector<StoreQuery> out;
    for (const auto* v : vs) out.push_back(StoreQuery{make_vector_query(*v, SimilarityMetric::Cosine), k});
    return out;
  };
  const struct {
    std::vector<StoreQuery> queries;
    bool exact;
    std::vector<std::string_view> routes;
    std::vector<bool> searches;  // the exact flag of each search made
  } cases[] = {
      {queries({&up, &up}, 5), false, {"hnsw", "hnsw"}, {false, false}},
      {queries({&down, &down}, 5), false, {"exact", "exact"}, {false, false}},
      // Routes that differ: both searched again, exactly.
      {queries({&up, &down}, 5), false, {"exact", "exact"}, {false, false, true, true}},
      {queries({&down, &up, &up}, 3), false, {"exact", "exact", "exact"}, {false, false, false, true, true, true}},
      {queries({&up, &up}, 5), true, {"exact", "exact"}, {true, true}},
      {{}, false, {}, {}},
  };
  for (const auto& c : cases) {
    g_searched_exact.clear();
    const std::vector<RelationshipQueryAnswer> answers =
        search_relationship_queries(s, c.queries, c.exact, &routed_by_query);
    ASSERT_EQ(answers.size(), c.queries.size());
    for (std::size_t i = 0; i < answers.size(); ++i) {
      EXPECT_EQ(answers[i].route, c.routes[i]) << i;
      EXPECT_EQ(answers[i].hits, score_candidates(s, s.slot_to_entity, c.queries[i].query, c.queries[i].k)) << i;
    }
    EXPECT_EQ(g_searched_exact, c.searches);
  }
  // The store's own search: its index over 2000 rows serves every query, and
  // a forced exact search scores every row.
  const std::vector<StoreQuery> two = queries({&up, &down}, 10);
  for (const RelationshipQueryAnswer& a : search_relationship_queries(s, two, false)) EXPECT_EQ(a.route, "hnsw");
  const std::vector<RelationshipQueryAnswer> forced = search_relationship_queries(s, two, true);
  for (std::size_t i = 0; i < forced.size(); ++i) {
    EXPECT_EQ(forced[i].route, "exact");
    EXPECT_EQ(forced[i].hits, score_candidates(s, s.slot_to_entity, two[i].query, 10));
  }
}

}  // namespace
}  // namespace tessel::embeddings
