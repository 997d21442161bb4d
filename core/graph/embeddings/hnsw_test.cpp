#include "graph/embeddings/hnsw.h"

#include <algorithm>
#include <cstring>
#include <random>

#include <gtest/gtest.h>

#include "graph/embeddings/hnsw_route.h"

namespace tessel::embeddings {
namespace {

void add_random_rows(EmbeddingStore& s, std::mt19937& gen, std::uint64_t count) {
  std::normal_distribution<float> normal;
  const std::uint64_t first = s.slot_to_entity.size();
  for (std::uint64_t row = first; row < first + count; ++row) {
    std::vector<float> v(s.dimension);
    for (float& x : v) x = normal(gen);
    ASSERT_TRUE(embedding_store_set(s, 1000 + row, v).ok());
  }
}

EmbeddingStore random_store(std::uint64_t rows, std::uint32_t seed = 5) {
  EmbeddingStore s = embedding_store_new_with_metric(8, "cosine");
  std::mt19937 gen(seed);
  add_random_rows(s, gen, rows);
  return s;
}

HnswParams small_params() { return HnswParams{8, 64, 32, 0x5eed}; }

std::vector<std::uint32_t> links(const HnswIndex& index, std::uint32_t n, std::uint8_t level) {
  const auto held = hnsw_links(index, n, level);
  return {held.begin(), held.end()};
}

// Every list within its bound, never its owner or a node twice, only nodes
// that have the level; the entry point at the top level.
void expect_sound(const HnswIndex& index) {
  ASSERT_EQ(index.level_draws, index.size());
  ASSERT_LT(index.entry, index.size());
  EXPECT_EQ(index.levels[index.entry], index.max_level);
  for (std::uint32_t n = 0; n < index.size(); ++n) {
    for (std::uint8_t level = 0; level <= index.levels[n]; ++level) {
      std::vector<std::uint32_t> held = links(index, n, level);
      ASSERT_LE(held.size(), level == 0 ? 2 * index.params.m : index.params.m);
      for (std::uint32_t other : held) {
        ASSERT_LT(other, index.size());
        EXPECT_NE(other, n);
        EXPECT_GE(index.levels[other], level);
      }
      std::sort(held.begin(), held.end());
      EXPECT_EQ(std::adjacent_find(held.begin(), held.end()), held.end()) << "node " << n << " repeats a link";
    }
  }
}

double recall_at_10(const HnswIndex& index, const EmbeddingStore& s, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<float> normal;
  double hits = 0;
  constexpr int kQueries = 40;
  const auto rows = static_cast<std::uint32_t>(s.slot_to_entity.size());
  for (int i = 0; i < kQueries; ++i) {
    std::vector<float> q(s.dimension);
    for (float& x : q) x = normal(gen);
    const VectorQuery query = make_vector_query(q, index.metric);
    std::vector<std::pair<float, std::uint32_t>> exact;
    for (std::uint32_t row = 0; row < rows; ++row) exact.emplace_back(-score_row(s, row, query), row);
    std::partial_sort(exact.begin(), exact.begin() + 10, exact.end());
    auto found = hnsw_search(index, s, query, 64);
    found.resize(std::min<std::size_t>(found.size(), 10));
    for (int j = 0; j < 10; ++j)
      hits += std::any_of(found.begin(), found.end(), [&](const auto& f) { return f.second == exact[j].second; });
  }
  return hits / (10.0 * kQueries);
}

// The exhaustive answer: every row by distance, the row number breaking ties.
std::vector<std::pair<float, std::uint32_t>> exhaustive(const EmbeddingStore& s, const VectorQuery& query) {
  std::vector<std::pair<float, std::uint32_t>> out;
  for (std::uint32_t row = 0; row < s.slot_to_entity.size(); ++row) out.emplace_back(-score_row(s, row, query), row);
  std::sort(out.begin(), out.end());
  return out;
}

// A search as wide as the store reaches every row and ranks them as the
// exhaustive search does, with the same distances; searches that reuse one
// thread's heaps and visited marks, over indexes of other sizes and with
// filtered searches in between, answer as a first search does.
TEST(HnswSearch, AsWideAsTheStoreItAnswersTheExhaustiveRanking) {
  for (SimilarityMetric metric :
       {SimilarityMetric::Cosine, SimilarityMetric::DotProduct, SimilarityMetric::Euclidean}) {
    const EmbeddingStore small = random_store(300, 17);
    const EmbeddingStore large = random_store(2000, 19);
    const HnswIndex a = build_hnsw_index(small, metric, HnswParams{8, 64, 32, 3});
    const HnswIndex b = build_hnsw_index(large, metric, HnswParams{8, 64, 32, 4});
    std::mt19937 gen(23);
    std::normal_distribution<float> normal;
    std::vector<std::vector<std::pair<float, std::uint32_t>>> first;
    std::vector<std::vector<float>> queries;
    for (int i = 0; i < 6; ++i) {
      std::vector<float> q(8);
      for (float& x : q) x = normal(gen);
      queries.push_back(q);
    }
    for (const auto& q : queries) {
      const VectorQuery query = make_vector_query(q, metric);
      const auto found = hnsw_search(a, small, query, 300);
      // The exhaustive ranking of the rows found: all of them, unless the
      // build left a row unreachable (rare, and the links depend on the
      // order the build's workers took the rows: with eight links a node,
      // now and then a few more than five of the 300).
      std::vector<bool> seen(300, false);
      for (const auto& f : found) seen[f.second] = true;
      std::vector<std::pair<float, std::uint32_t>> expected;
      for (const auto& e : exhaustive(small, query))
        if (seen[e.second]) expected.push_back(e);
      EXPECT_EQ(found, expected) << metric_name(metric);
      EXPECT_GE(found.size(), 285u);
      first.push_back(found);
      (void)hnsw_search(b, large, query, 40);
      (void)hnsw_search_filtered(
          b, large, query, 5, 40, [](std::uint32_t row) { return row % 3 == 0; }, 100000);
    }
    for (std::size_t i = 0; i < queries.size(); ++i)
      EXPECT_EQ(hnsw_search(a, small, make_vector_query(queries[i], metric), 300), first[i]) << "again";
  }
}

// A zero row and a zero query have no cosine: the search measures them as
// the scores do (score 0), to the bit.
TEST(HnswSearch, ZeroNormsMeasureAsTheScoresDo) {
  EmbeddingStore s = random_store(500, 29);
  ASSERT_TRUE(embedding_store_set(s, 1000 + 7, std::vector<float>(8, 0.0f)).ok());
  const HnswIndex index = build_hnsw_index(s, SimilarityMetric::Cosine, small_params());
  const std::vector<float> zero(8, 0.0f);
  const std::vector<float> some(8, 0.5f);
  for (const std::vector<float>* q : {&zero, &some}) {
    const VectorQuery query = make_vector_query(*q, SimilarityMetric::Cosine);
    const auto found = hnsw_search(index, s, query, 500);
    ASSERT_GE(found.size(), 490u);
    for (const auto& [distance, row] : found) {
      const float expected = -score_row(s, row, query);
      EXPECT_EQ(std::memcmp(&distance, &expected, sizeof(float)), 0) << "row " << row;
    }
  }
}

// A thread's visited marks are reused from search to search and cleared
// when their epoch wraps; no search before or after the wrap may see a node
// as visited that it has not reached.
TEST(HnswSearch, AnswersStayTheSameAcrossTheWrapOfTheVisitedMarks) {
  const EmbeddingStore s = random_store(300, 29);
  const HnswIndex index = build_hnsw_index(s, SimilarityMetric::Cosine, HnswParams{8, 64, 32, 5});
  const std::vector<float> q{0.3f, -1.0f, 0.2f, 0.9f, -0.4f, 0.0f, 1.1f, -0.7f};
  const VectorQuery query = make_vector_query(q, SimilarityMetric::Cosine);
  const auto first = hnsw_search(index, s, query, 20);
  ASSERT_EQ(first.size(), 20u);
  std::size_t differing = 0;
  for (int i = 0; i < 70000; ++i)
    if (hnsw_search(index, s, query, 20) != first) ++differing;
  EXPECT_EQ(differing, 0u);
}

TEST(HnswLevels, DependOnlyOnTheSeedAndTheRow) {
  // A build over 600 rows and a build over 100 rows grown by 500 inserts
  // draw the same levels.
  const EmbeddingStore s = random_store(600);
  const HnswIndex whole = build_hnsw_index(s, SimilarityMetric::Cosine, small_params());
  EmbeddingStore first = s;
  first.slot_to_entity.resize(100);
  HnswIndex grown = build_hnsw_index(first, SimilarityMetric::Cosine, small_params());
  for (std::uint64_t row = 100; row < 600; ++row) ASSERT_TRUE(hnsw_insert(grown, row, s).ok()) << row;
  EXPECT_EQ(grown.levels, whole.levels);
  EXPECT_EQ(grown.level_draws, 600u);
  // m 16: about one row in 16 reaches level 1.
  std::size_t upper = 0;
  for (std::uint64_t j = 0; j < 16000; ++j) upper += hnsw_level(42, j, 16) > 0 ? 1 : 0;
  EXPECT_GT(upper, 800u);
  EXPECT_LT(upper, 1200u);
}

TEST(HnswInsert, GrowsASoundIndexThatFindsTheNewRows) {
  EmbeddingStore s = random_store(1000);
  HnswIndex index = build_hnsw_index(s, SimilarityMetric::Cosine, HnswParams{16, 200, 64, 7});
  std::mt19937 gen(9);
  add_random_rows(s, gen, 1000);
  for (std::uint64_t row = 1000; row < 2000; ++row) ASSERT_TRUE(hnsw_insert(index, row, s).ok()) << row;
  ASSERT_EQ(index.size(), 2000u);
  expect_sound(index);
  EXPECT_GE(recall_at_10(index, s, 11), 0.95);
  // Each inserted row is its own nearest.
  for (std::uint32_t row = 1000; row < 2000; row += 97) {
    const VectorQuery query{std::span<const float>(s.data).subspan(row * 8, 8), s.norms[row], SimilarityMetric::Cosine};
    auto found = hnsw_search(index, s, query, 16);
    ASSERT_FALSE(found.empty());
    EXPECT_EQ(found.front().second, row);
  }
}

TEST(HnswInsert, IntoAnEmptyIndexTheFirstRowIsTheEntryPoint) {
  EmbeddingStore s = random_store(0);
  HnswIndex index = build_hnsw_index(s, SimilarityMetric::Euclidean, small_params());
  ASSERT_EQ(index.size(), 0u);
  const float q[8] = {1, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_TRUE(hnsw_search(index, s, make_vector_query(q, SimilarityMetric::Euclidean), 10).empty());
  std::mt19937 gen(3);
  add_random_rows(s, gen, 3);
  ASSERT_TRUE(hnsw_insert(index, 0, s).ok());
  EXPECT_EQ(index.entry, 0u);
  EXPECT_EQ(index.max_level, index.levels[0]);
  EXPECT_TRUE(links(index, 0, 0).empty());
  ASSERT_TRUE(hnsw_insert(index, 1, s).ok());
  ASSERT_TRUE(hnsw_insert(index, 2, s).ok());
  expect_sound(index);
  EXPECT_EQ(hnsw_search(index, s, make_vector_query(q, SimilarityMetric::Euclidean), 10).size(), 3u);
}

TEST(HnswRelink, FindsTheChangedRowAndKeepsTheLinksOthersHoldToIt) {
  EmbeddingStore s = random_store(1500);
  HnswIndex index = build_hnsw_index(s, SimilarityMetric::Cosine, HnswParams{16, 200, 64, 3});
  const std::uint32_t changed = 321;
  std::vector<std::uint32_t> holders;
  for (std::uint32_t n = 0; n < index.size(); ++n) {
    const auto held = links(index, n, 0);
    if (std::find(held.begin(), held.end(), changed) != held.end()) holders.push_back(n);
  }
  ASSERT_FALSE(holders.empty());
  // Point the row far from where it was, then link it again.
  std::vector<float> moved(8, -0.1f);
  moved[5] = 9.0f;
  ASSERT_TRUE(embedding_store_set(s, 1000 + changed, moved).ok());
  ASSERT_TRUE(hnsw_relink(index, changed, s).ok());
  expect_sound(index);
  for (std::uint32_t n : holders) {
    const auto held = links(index, n, 0);
    EXPECT_NE(std::find(held.begin(), held.end(), changed), held.end()) << "node " << n << " lost its link";
  }
  auto found = hnsw_search(index, s, make_vector_query(moved, SimilarityMetric::Cosine), 16);
  ASSERT_FALSE(found.empty());
  EXPECT_EQ(found.front().second, changed);
  EXPECT_GE(recall_at_10(index, s, 13), 0.95);
}

TEST(HnswIncremental, RefusalsNameTheFirstFailedCheckAndChangeNothing) {
  const EmbeddingStore s = random_store(60);
  EmbeddingStore shorter = s;
  shorter.slot_to_entity.resize(50);
  const HnswIndex built = build_hnsw_index(shorter, SimilarityMetric::Cosine, small_params());
  EmbeddingStore wide = embedding_store_new_with_metric(9, "cosine");
  EmbeddingStore partial = s;
  partial.data.pop_back();
  EmbeddingStore few_norms = s;
  few_norms.norms.resize(50);
  EmbeddingStore no_new_row = s;
  no_new_row.data.resize(50 * 8);
  no_new_row.norms.resize(50);
  EmbeddingStore uncovering = no_new_row;
  uncovering.data.resize(40 * 8);
  uncovering.norms.resize(40);
  EmbeddingStore flat = s;
  flat.dimension = 0;
  auto with = [&](auto change) {
    HnswIndex index = built;
    change(index);
    return index;
  };
  const HnswIndex m_one = with([](HnswIndex& i) { i.params.m = 1; });
  const HnswIndex no_ef = with([](HnswIndex& i) { i.params.ef_search = 0; });
  const HnswIndex drawn = with([](HnswIndex& i) { ++i.level_draws; });
  const HnswIndex entry_past = with([](HnswIndex& i) { i.entry = 50; });
  const HnswIndex entry_low = with([](HnswIndex& i) { ++i.max_level; });
  HnswIndex empty_high = hnsw_empty_index(SimilarityMetric::Cosine, 8, small_params());
  empty_high.max_level = 1;
  const HnswIndex flat_index = with([](HnswIndex& i) { i.dimension = 0; });

  const struct {
    const HnswIndex* index;
    bool insert;
    std::uint64_t slot;
    const EmbeddingStore* store;
    const char* message;
  } cases[] = {
      {&m_one, true, 50, &s, "HNSW tuning parameters are outside their valid range"},
      {&no_ef, false, 3, &s, "HNSW tuning parameters are outside their valid range"},
      {&drawn, true, 50, &s, "HNSW incremental topology cardinalities are inconsistent"},
      {&entry_past, false, 3, &s, "HNSW incremental entry-point state is inconsistent"},
      {&entry_low, true, 50, &s, "HNSW entry point does not participate in the maximum layer"},
      {&empty_high, true, 0, &s, "HNSW incremental entry-point state is inconsistent"},
      {&built, true, 50, &wide, "dimension mismatch on incremental insert"},
      {&flat_index, true, 50, &flat, "incremental insert requires a non-zero dimension"},
      {&built, true, 51, &s, "incremental insert slot must be the next contiguous slot"},
      {&built, true, 50, &partial, "incremental insert vector buffer has a partial vector"},
      {&built, true, 50, &few_norms, "incremental insert vector and norm cardinalities differ"},
      {&built, true, 50, &no_new_row, "incremental insert buffers do not contain the new slot"},
      {&built, false, 3, &wide, "dimension mismatch on relink"},
      {&flat_index, false, 3, &flat, "relink requires a non-zero dimension"},
      {&built, false, 50, &s, "relink slot is outside the topology"},
      {&built, false, 3, &partial, "relink vector buffer has a partial vector"},
      {&built, false, 3, &few_norms, "relink vector and norm cardinalities differ"},
      {&built, false, 3, &uncovering, "relink buffers do not cover the topology"},
  };
  for (const auto& c : cases) {
    HnswIndex index = *c.index;
    auto done = c.insert ? hnsw_insert(index, c.slot, *c.store) : hnsw_relink(index, c.slot, *c.store);
    ASSERT_FALSE(done.ok()) << c.message;
    EXPECT_EQ(done.message(), c.message);
    EXPECT_EQ(index.levels, c.index->levels) << c.message;
    EXPECT_EQ(index.level0, c.index->level0) << c.message;
    EXPECT_EQ(index.level_draws, c.index->level_draws) << c.message;
  }
}

TEST(StoreRefresh, FoldsNewAndChangedRowsInOrderAndLeavesSharedIndexesAlone) {
  EmbeddingStore s = random_store(800);
  s.index = std::make_shared<HnswIndex>(build_hnsw_index(s, SimilarityMetric::Cosine, HnswParams{16, 200, 64, 1}));
  mark_store_indexed(s);
  EXPECT_EQ(embedding_store_refresh_index(s), 0u) << "nothing outstanding";
  const EmbeddingStore before = s;  // shares the index
  std::mt19937 gen(21);
  add_random_rows(s, gen, 200);
  std::vector<float> moved(8, 0.0f);
  moved[2] = -4.0f;
  ASSERT_TRUE(embedding_store_set(s, 1000 + 17, moved).ok());
  EXPECT_EQ(outstanding_rows(s), 201u);
  EXPECT_EQ(embedding_store_refresh_index(s), 201u);
  EXPECT_EQ(outstanding_rows(s), 0u);
  EXPECT_EQ(storage::tracker_mark(s.tracker), 1000u);
  ASSERT_EQ(s.index->size(), 1000u);
  EXPECT_EQ(before.index->size(), 800u) << "the copy's index changed";
  expect_sound(*s.index);
  auto found = hnsw_search(*s.index, s, make_vector_query(moved, SimilarityMetric::Cosine), 16);
  ASSERT_FALSE(found.empty());
  EXPECT_EQ(found.front().second, 17u);
  EXPECT_GE(recall_at_10(*s.index, s, 23), 0.95);

  // A fold that fails drops the index: the store is searched exactly.
  add_random_rows(s, gen, 5);
  HnswIndex broken = *s.index;
  broken.params.m = 1;
  s.index = std::make_shared<HnswIndex>(std::move(broken));
  EXPECT_EQ(embedding_store_refresh_index(s), 0u);
  EXPECT_FALSE(s.index);
  EXPECT_EQ(storage::tracker_mark(s.tracker), 0u);
  EXPECT_EQ(embedding_store_refresh_index(s), 0u) << "no index";
}

// The workers of a build link their nodes at once: a node one of them steps
// down through must already hold its lower links, or the nodes linked
// through it form an island no search reaches. Every row, searched for with
// the default breadth, is its own nearest in every build.
TEST(HnswBuild, AParallelBuildLeavesEveryRowReachable) {
  for (std::uint32_t trial = 0; trial < 24; ++trial) {
    const EmbeddingStore s = random_store(500, 31 + trial % 4);
    const HnswIndex index =
        build_hnsw_index(s, SimilarityMetric::Cosine, HnswParams{16, 200, 64, 500 ^ 0x9E3779B97F4A7C15ull});
    for (std::uint32_t row = 0; row < 500; ++row) {
      const VectorQuery query{std::span<const float>(s.data).subspan(row * 8, 8), s.norms[row],
                              SimilarityMetric::Cosine};
      const auto found = hnsw_search(index, s, query, 64);
      ASSERT_FALSE(found.empty());
      ASSERT_EQ(found.front().second, row) << "build " << trial;
    }
  }
}

// Nodes no level-0 list names (what a build whose workers raced leaves) are
// linked again: afterwards every node but the entry point is named by some
// list, no node lost its last link on the way, and each of them is found.
TEST(HnswBuild, NodesNoListNamesAreLinkedAgain) {
  for (const std::uint32_t m : {2u, 4u, 16u}) {
    SCOPED_TRACE(m);
    const EmbeddingStore s = random_store(400, 41 + m);
    HnswIndex index = build_hnsw_index(s, SimilarityMetric::Cosine, HnswParams{m, 64, 64, 7});
    std::vector<std::uint32_t> cut;
    for (std::uint32_t q = 3; q < 400 && cut.size() < 12; q += 31)
      if (q != index.entry) cut.push_back(q);
    for (std::uint32_t n = 0; n < index.size(); ++n) {
      std::vector<std::uint32_t> held = links(index, n, 0);
      std::erase_if(held, [&](std::uint32_t x) { return std::find(cut.begin(), cut.end(), x) != cut.end(); });
      hnsw_replace_links(index, n, 0, held);
    }
    hnsw_link_unreached(index, s);
    expect_sound(index);
    std::vector<std::uint32_t> in(index.size(), 0);
    for (std::uint32_t n = 0; n < index.size(); ++n)
      for (std::uint32_t x : links(index, n, 0)) ++in[x];
    for (std::uint32_t n = 0; n < index.size(); ++n)
      if (n != index.entry) EXPECT_GT(in[n], 0u) << "node " << n << " is named by no list";
    for (std::uint32_t row : cut) {
      const VectorQuery query{std::span<const float>(s.data).subspan(row * 8, 8), s.norms[row],
                              SimilarityMetric::Cosine};
      const auto found = hnsw_search(index, s, query, 64);
      ASSERT_FALSE(found.empty());
      EXPECT_EQ(found.front().second, row);
    }
  }
}

}  // namespace
}  // namespace tessel::embeddings
