// The guard plans at an instant: masks shared between instants that cut the
// endpoint indexes at the same positions, the bounded mask cache, the hidden
// counts the echo reports, and the caps' messages.
#include "graph/features/temporal/valid_time_masks.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "datatypes/date.h"

#include "graph/io/file/disk_directory.h"
#include "graph/languages/cypher/executor/pipeline/mutable_entry.h"
#include "graph/storage/mapped/scratch_dir.h"

namespace tessel::temporal {
namespace {

class GuardPlans : public ::testing::Test {
 protected:
  SharedDirGraph graph = make_cow<DirGraph>(DirGraph::create());
  DirGraph& g() { return dir_graph_make_mut(graph); }

  void write(const std::string& statement) {
    SCOPED_TRACE(statement);
    auto result = cypher::exec::execute_mut(g(), statement, {});
    ASSERT_TRUE(result.ok()) << result.error().to_string();
  }

  void SetUp() override {
    // a: 2010-2014, b: 2012 on, c: 2016-2016; a-R->b valid from 2011, b-R->c always.
    write(
        "CREATE (a:P {name: 'a', start: date('2010-01-01'), stop: date('2014-12-31')}), "
        "(b:P {name: 'b', start: date('2012-01-01')}), "
        "(c:P {name: 'c', start: date('2016-01-01'), stop: date('2016-12-31')}), "
        "(a)-[:R {since: date('2011-01-01')}]->(b), (b)-[:R]->(c)");
    write("CALL db.temporal.declare({node: 'P', from: 'start', to: 'stop', convention: 'closed'})");
    write("CALL db.temporal.declare({relationship: 'R', from: 'since', to: 'until', convention: 'closed'})");
  }

  std::shared_ptr<const GuardPlan> plan(int year, int month = 6) {
    auto p = plan_valid_time_guard(
        *graph, ValidInstant{make_date(year, static_cast<unsigned>(month), 1).value(), std::nullopt});
    EXPECT_TRUE(p.ok());
    return p.ok() ? *p : nullptr;
  }
};

TEST_F(GuardPlans, InstantsBetweenTheSameEndpointsShareOneMask) {
  auto first = plan(2013, 3);
  auto second = plan(2013, 9);
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(first->mask);
  EXPECT_EQ(first->mask, second->mask);
  EXPECT_EQ(guard_cache_counts(*graph).mask_builds, 1u);
  // c hidden; b-R->c valid itself but its end c is not.
  EXPECT_EQ(first->hidden->hidden.at("P"), 1u);
  EXPECT_EQ(first->hidden->hidden.at("R"), 0u);
  EXPECT_EQ(first->hidden->endpoint_invalid, 1u);
  EXPECT_EQ(first->mask->hidden_nodes, 1u);
}

TEST_F(GuardPlans, AnInstantThatHidesNothingHasNoMask) {
  write("MATCH (c:P {name: 'c'}) DETACH DELETE c");
  write("MATCH (a:P {name: 'a'}) SET a.stop = null, a.start = null");
  auto p = plan(2013);
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->mask);
  EXPECT_EQ(p->hidden->hidden.at("P"), 0u);
}

TEST_F(GuardPlans, TheOldestMaskLeavesAfterEightOthers) {
  // Nodes starting on nine different days give nine distinct masks.
  for (int month = 1; month <= 9; ++month) write("CREATE (:P {start: date('2030-0" + std::to_string(month) + "-01')})");
  for (int month = 1; month <= 9; ++month) plan(2030, month);
  const GuardCacheCounts counts = guard_cache_counts(*graph);
  EXPECT_EQ(counts.mask_builds, 9u);
  EXPECT_EQ(counts.masks, 8u);
  plan(2030, 1);
  EXPECT_EQ(guard_cache_counts(*graph).mask_builds, 10u);
}

TEST_F(GuardPlans, AMaskOverTheCapIsUsedButNotKept) {
  setenv("TESSEL_TEMPORAL_INDEX_MAX_BYTES", "4096", 1);
  write("CREATE (:P {name: 'late', start: date('2040-01-01')})");
  auto p = plan(2013);
  unsetenv("TESSEL_TEMPORAL_INDEX_MAX_BYTES");
  ASSERT_TRUE(p && p->mask);
  EXPECT_EQ(p->hidden->hidden.at("P"), 2u);
  EXPECT_EQ(guard_cache_counts(*graph).masks, 1u);
  setenv("TESSEL_TEMPORAL_INDEX_MAX_BYTES", "0", 1);
  write("CREATE (:P {name: 'later', start: date('2041-01-01')})");
  auto q = plan(2013);
  unsetenv("TESSEL_TEMPORAL_INDEX_MAX_BYTES");
  ASSERT_TRUE(q && q->mask);
  // Every index is refused, so the declarations are tested node by node.
  EXPECT_EQ(q->hidden->hidden.at("P"), 3u);
  EXPECT_EQ(guard_cache_counts(*graph).masks, 0u);
}

TEST_F(GuardPlans, JoinCountsComeFromTheEndpointIndex) {
  const ValidInstant mid{make_date(2013, 6, 1).value(), std::nullopt};
  EXPECT_EQ(valid_at_join_endpoints(*graph, "P", mid), std::optional<std::uint64_t>(2));
  EXPECT_EQ(valid_at_join_endpoints(*graph, "Q", mid), std::nullopt);
  const ValidInstant leap_second{make_date(2013, 6, 1).value(), 43'200'000'000'500ULL};
  EXPECT_EQ(valid_at_join_endpoints(*graph, "P", leap_second), std::nullopt);
}

TEST_F(GuardPlans, RetrievalCandidatesKeepTheVisibleNodes) {
  auto p = plan(2013);
  ASSERT_TRUE(p && p->mask);
  // Nodes 0 (a), 1 (b) and 2 (c): c starts in 2016.
  EXPECT_EQ(retain_valid_candidates(p->mask.get(), {2, 0, 1}), (std::vector<std::uint32_t>{0, 1}));
  EXPECT_EQ(retain_valid_candidates(nullptr, {2, 0}), (std::vector<std::uint32_t>{2, 0}));
  const ValidInstant mid{make_date(2013, 6, 1).value(), std::nullopt};
  EXPECT_EQ(visible_type_count(*graph, p->mask.get(), "P", mid), std::optional<std::uint64_t>(2));
  EXPECT_EQ(visible_type_count(*graph, p->mask.get(), "Nothing", mid), std::optional<std::uint64_t>(0));
}

TEST_F(GuardPlans, PeerHistogramsAreSharedPerKeyAndDroppedWithTheGraphState) {
  std::shared_ptr<PeerHistogramStore> store = peer_histogram_store(*graph);
  auto slot = store->slot(PeerHistogramKey{{"a"}, {"b"}, 1, 0});
  EXPECT_EQ(store->slot(PeerHistogramKey{{"a"}, {"b"}, 1, 0}), slot);
  EXPECT_EQ(store->bytes(), 0u);
  {
    std::lock_guard lock(slot->mutex);
    slot->histogram = std::make_shared<const std::vector<std::uint32_t>>(1000, 1);
  }
  EXPECT_EQ(store->bytes(), 4000u);
  for (std::uint64_t k = 2; k <= 7; ++k) store->slot(PeerHistogramKey{{}, {}, k, 0});
  EXPECT_NE(store->slot(PeerHistogramKey{{"a"}, {"b"}, 1, 0}), slot);  // the oldest left
  EXPECT_EQ(peer_histogram_store(*graph), store);
  write("CREATE (:P {name: 'd'})");
  EXPECT_NE(peer_histogram_store(*graph), store);
}

// A disk-mode graph keeps the masks of its two latest instants, apart from
// the masks keyed by index positions.
TEST(DiskGuardPlans, TheTwoLatestInstantsKeepTheirMasks) {
  auto scratch = storage::ScratchDir::create("tessel_vt_disk_");
  ASSERT_TRUE(scratch.ok());
  auto made = graph_file::create_disk_directory(scratch->file("graph"));
  ASSERT_TRUE(made.ok()) << made.error().to_string();
  SharedDirGraph graph = std::move(made->graph);
  for (const char* statement :
       {"CREATE (:P {start: date('2010-01-01'), stop: date('2014-12-31')}), (:P {start: date('2016-01-01')})",
        "CALL db.temporal.declare({node: 'P', from: 'start', to: 'stop', convention: 'closed'})"}) {
    auto r = cypher::exec::execute_mut(dir_graph_make_mut(graph), statement, {});
    ASSERT_TRUE(r.ok()) << r.error().to_string();
  }
  ASSERT_NE(graph->backend.innermost().disk(), nullptr);
  auto plan = [&](int year) {
    auto p = plan_valid_time_guard(*graph, ValidInstant{make_date(year, 6, 1).value(), std::nullopt});
    EXPECT_TRUE(p.ok());
    return p.ok() ? *p : nullptr;
  };
  auto first = plan(2012);
  ASSERT_TRUE(first && first->mask);
  EXPECT_FALSE(first->mask->node_visible(1));
  EXPECT_EQ(plan(2012), first);
  plan(2013);
  plan(2017);
  GuardCacheCounts counts = guard_cache_counts(*graph);
  EXPECT_EQ(counts.disk_masks, 2u);
  EXPECT_EQ(counts.masks, 0u);
  EXPECT_EQ(counts.mask_builds, 3u);
  // The first instant left when the third came; the latest stays.
  EXPECT_NE(plan(2012), first);
  plan(2012);
  EXPECT_EQ(guard_cache_counts(*graph).mask_builds, 4u);
}

TEST(VectorSlots, ASlotPastTheEntityListIsAnInternalError) {
  const std::vector<std::uint64_t> entities{10, 11};
  VectorSlotFilter filter{&entities, [](std::uint64_t e) { return e == 11; }};
  EXPECT_FALSE(*filter.visible(0));
  EXPECT_TRUE(*filter.visible(1));
  EXPECT_FALSE(filter.visible(2).ok());
}

TEST(SliceCap, MessageRoundsTheNeedUpAndTheCapDown) {
  EXPECT_EQ(slice_cap_message(1'048'577, 1'048'576),
            "the valid slice would take about 2 MiB, over the 1 MiB slice cap (TESSEL_TEMPORAL_SLICE_MAX_BYTES)");
  EXPECT_EQ(slice_cap_message(1'048'576, 1'048'576), std::nullopt);
  EXPECT_EQ(mask_bytes_for(65, 1), 24u);
}

}  // namespace
}  // namespace tessel::temporal
