// The guard plans at an instant: masks shared between instants that cut the
// endpoint indexes at the same positions, the bounded mask cache, the hidden
// counts the echo reports, and the caps' messages.
#include "graph/features/temporal/valid_time_masks.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "datatypes/date.h"

#include "graph/features/temporal/declare_validity.h"
#include "graph/features/temporal/valid_time_cache.h"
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
  EXPECT_EQ(first->counts->hidden.at("P"), 1u);
  EXPECT_EQ(first->counts->hidden.at("R"), 0u);
  EXPECT_EQ(first->counts->endpoint_invalid, 1u);
  EXPECT_EQ(first->mask->hidden_nodes, 1u);
  // Both targets are indexed: the plan lists their hidden counts and counts
  // the relationship that lost its end.
  EXPECT_EQ(first->masks.fallback.size(), 0u);
  EXPECT_EQ(first->masks.mask, first->mask);
  ASSERT_EQ(first->hidden.size(), 2u);
  EXPECT_EQ(first->hidden[0], std::pair(DeclarationTarget{false, "P", std::nullopt}, std::uint64_t{1}));
  EXPECT_EQ(first->hidden[1], std::pair(DeclarationTarget{true, "R", std::nullopt}, std::uint64_t{0}));
  EXPECT_EQ(first->endpoint_invalid, std::optional<std::uint64_t>(1));
  EXPECT_EQ(guard_cache_counts(*graph).endpoint_invalid, 1u);
}

TEST_F(GuardPlans, ChangingTheDeclarationsEmptiesThePlansAndKeepsTheMasks) {
  auto before = plan(2013);
  ASSERT_TRUE(before && before->mask);
  const std::uint64_t version = graph->version;
  // Made on the graph itself, with no write moving its version.
  insert_validity_declaration(g(), DeclarationTarget{false, "Q", std::nullopt}, TemporalConfig{"start", "stop"},
                              std::nullopt);
  ASSERT_EQ(graph->version, version);
  GuardCacheCounts counts = guard_cache_counts(*graph);
  EXPECT_EQ(counts.plans, 0u);
  // Masks are kept by index positions, indexes by declaration.
  EXPECT_EQ(counts.masks, 1u);
  auto declared = plan(2013);
  ASSERT_TRUE(declared);
  EXPECT_TRUE(declared->counts->hidden.contains("Q"));
  EXPECT_EQ(guard_cache_counts(*graph).plans, 1u);
  EXPECT_TRUE(remove_validity_declaration(g(), DeclarationTarget{false, "Q", std::nullopt}));
  EXPECT_EQ(guard_cache_counts(*graph).plans, 0u);
  auto undeclared = plan(2013);
  ASSERT_TRUE(undeclared);
  EXPECT_FALSE(undeclared->counts->hidden.contains("Q"));
  EXPECT_EQ(undeclared->counts->hidden, before->counts->hidden);
}

TEST_F(GuardPlans, AGuardOverFewerTargetsReusesAMaskCutForMore) {
  auto all = plan(2013);
  ASSERT_TRUE(all && all->mask);
  const std::vector<GuardTarget> only_p{GuardTarget{DeclarationTarget{false, "P", std::nullopt}, "start", "stop"}};
  auto p = plan_valid_time_guard(*graph, only_p, ValidInstant{make_date(2013, 6, 1).value(), std::nullopt});
  ASSERT_TRUE(p.ok());
  EXPECT_EQ((*p)->masks.mask, all->masks.mask);
  EXPECT_EQ(guard_cache_counts(*graph).mask_builds, 1u);
  // No relationship target: nothing is lost with an end.
  EXPECT_EQ((*p)->endpoint_invalid, std::optional<std::uint64_t>(0));
}

TEST_F(GuardPlans, TargetsNoDeclarationMatchesAreTestedOneByOne) {
  const ValidInstant at{make_date(2013, 6, 1).value(), std::nullopt};
  // Q is not declared; P with other bounds matches no declaration.
  const std::vector<GuardTarget> guard{GuardTarget{DeclarationTarget{false, "Q", std::nullopt}, "start", "stop"},
                                       GuardTarget{DeclarationTarget{false, "P", std::nullopt}, "start", "end"}};
  auto resolved = resolve_guard_targets(*graph, guard);
  ASSERT_EQ(resolved.size(), 2u);
  EXPECT_FALSE(resolved[0].config || resolved[1].config);
  auto masks = masks_for_guard(*graph, guard, at);
  ASSERT_TRUE(masks.ok());
  EXPECT_TRUE(masks->indexed.empty());
  EXPECT_EQ(masks->fallback.size(), 2u);
  EXPECT_FALSE(masks->mask);
  EXPECT_FALSE(masks->all_visible);
  auto p = plan_valid_time_guard(*graph, guard, at);
  ASSERT_TRUE(p.ok());
  EXPECT_TRUE((*p)->hidden.empty());
  EXPECT_EQ((*p)->endpoint_invalid, std::nullopt);
  // P read with the guard's bounds: c starts in 2016.
  ASSERT_TRUE((*p)->mask);
  EXPECT_FALSE((*p)->mask->node_visible(2));
  EXPECT_TRUE((*p)->mask->node_visible(0));
}

TEST_F(GuardPlans, ARangeIsTestedElementByElement) {
  const ValidRange range{ValidInstant{make_date(2013, 1, 1).value(), std::nullopt},
                         ValidInstant{make_date(2016, 6, 1).value(), std::nullopt}};
  auto masks = masks_for_guard(*graph, declarations_guard(graph->validity), range);
  ASSERT_TRUE(masks.ok());
  EXPECT_TRUE(masks->indexed.empty());
  EXPECT_EQ(masks->fallback, (std::vector<DeclarationTarget>{DeclarationTarget{false, "P", std::nullopt},
                                                             DeclarationTarget{true, "R", std::nullopt}}));
  EXPECT_FALSE(masks->mask);
  EXPECT_FALSE(masks->all_visible);
  EXPECT_EQ(guard_cache_counts(*graph).mask_builds, 0u);
}

TEST_F(GuardPlans, WithNoRoomForAMaskEveryTargetFallsBackAndAnswersAlike) {
  auto expected = plan(2013);
  ASSERT_TRUE(expected && expected->mask);
  // Only the indexes fit: the mask is refused and every element is tested.
  write("CREATE (:Other)");
  std::uint64_t index_bytes = 0;
  for (const CountedDeclaration& d : count_declaration_rows(*graph))
    index_bytes += build_endpoint_index(*graph, d.row.target, d.row.config).outcome.index->bytes();
  setenv("TESSEL_TEMPORAL_INDEX_MAX_BYTES", std::to_string(index_bytes + 8).c_str(), 1);
  auto p = plan(2013);
  unsetenv("TESSEL_TEMPORAL_INDEX_MAX_BYTES");
  ASSERT_TRUE(p && p->mask);
  EXPECT_TRUE(p->masks.indexed.empty());
  EXPECT_EQ(p->masks.fallback.size(), 2u);
  EXPECT_FALSE(p->masks.mask);
  EXPECT_EQ(p->endpoint_invalid, std::nullopt);
  EXPECT_EQ(p->hidden.size(), 2u);
  for (std::uint32_t n = 0; n < 3; ++n) EXPECT_EQ(p->mask->node_visible(n), expected->mask->node_visible(n)) << n;
  EXPECT_EQ(p->counts->hidden, expected->counts->hidden);
  EXPECT_EQ(p->counts->endpoint_invalid, expected->counts->endpoint_invalid);
  EXPECT_EQ(guard_cache_counts(*graph).masks, 0u);
}

TEST_F(GuardPlans, ThreadsAskingForOnePlanShareOneMask) {
  std::vector<std::shared_ptr<const GuardPlan>> plans(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < plans.size(); ++i) threads.emplace_back([this, &plans, i] { plans[i] = plan(2013); });
  for (std::thread& t : threads) t.join();
  for (const auto& p : plans) {
    ASSERT_TRUE(p && p->mask);
    EXPECT_EQ(p->mask, plans[0]->mask);
  }
  const GuardCacheCounts counts = guard_cache_counts(*graph);
  EXPECT_EQ(counts.mask_builds, 1u);
  EXPECT_EQ(counts.plans, 1u);
}

TEST_F(GuardPlans, AnInstantThatHidesNothingHasNoMask) {
  write("MATCH (c:P {name: 'c'}) DETACH DELETE c");
  write("MATCH (a:P {name: 'a'}) SET a.stop = null, a.start = null");
  auto p = plan(2013);
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->mask);
  EXPECT_EQ(p->counts->hidden.at("P"), 0u);
}

TEST_F(GuardPlans, TheOldestMaskLeavesAfterEightOthers) {
  // Nodes starting on nine different days give nine distinct masks.
  for (int month = 1; month <= 9; ++month) write("CREATE (:P {start: date('2030-0" + std::to_string(month) + "-01')})");
  for (int month = 1; month <= 9; ++month) plan(2030, month);
  GuardCacheCounts counts = guard_cache_counts(*graph);
  EXPECT_EQ(counts.mask_builds, 9u);
  EXPECT_EQ(counts.masks, 8u);
  // The ninth emptied the plan cache, then kept its own plan.
  EXPECT_EQ(counts.plans, 1u);
  plan(2030, 1);
  EXPECT_EQ(guard_cache_counts(*graph).mask_builds, 10u);
}

TEST_F(GuardPlans, AMaskThatLeftTheCacheIsReusedWhileAStatementHoldsIt) {
  for (int month = 1; month <= 9; ++month) write("CREATE (:P {start: date('2030-0" + std::to_string(month) + "-01')})");
  std::shared_ptr<const GuardPlan> held = plan(2030, 1);
  ASSERT_TRUE(held && held->mask);
  for (int month = 2; month <= 9; ++month) plan(2030, month);
  GuardCacheCounts counts = guard_cache_counts(*graph);
  EXPECT_EQ(counts.masks, 8u);
  EXPECT_EQ(counts.weak_masks, 1u);
  auto again = plan(2030, 1);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->mask, held->mask);
  EXPECT_EQ(guard_cache_counts(*graph).mask_builds, 9u);
}

TEST_F(GuardPlans, AMaskOverTheCapIsUsedButNotKept) {
  setenv("TESSEL_TEMPORAL_INDEX_MAX_BYTES", "4096", 1);
  write("CREATE (:P {name: 'late', start: date('2040-01-01')})");
  auto p = plan(2013);
  unsetenv("TESSEL_TEMPORAL_INDEX_MAX_BYTES");
  ASSERT_TRUE(p && p->mask);
  EXPECT_EQ(p->counts->hidden.at("P"), 2u);
  EXPECT_EQ(guard_cache_counts(*graph).masks, 1u);
  setenv("TESSEL_TEMPORAL_INDEX_MAX_BYTES", "0", 1);
  write("CREATE (:P {name: 'later', start: date('2041-01-01')})");
  auto q = plan(2013);
  unsetenv("TESSEL_TEMPORAL_INDEX_MAX_BYTES");
  ASSERT_TRUE(q && q->mask);
  // Every index is refused, so the declarations are tested node by node.
  EXPECT_EQ(q->counts->hidden.at("P"), 3u);
  EXPECT_EQ(q->masks.fallback.size(), 2u);
  EXPECT_FALSE(q->masks.mask);
  EXPECT_EQ(guard_cache_counts(*graph).masks, 0u);
}

// A graph's own cap in place of the environment's: it decides what its
// cache keeps, and it outlives the reset that a write of the graph causes.
TEST_F(GuardPlans, TheCacheCapOverrideTakesThePlaceOfTheEnvironmentsCap) {
  auto expected = plan(2013);
  ASSERT_TRUE(expected && expected->mask && expected->masks.fallback.empty());
  const DeclarationTarget persons{false, "P", std::nullopt};
  const TemporalConfig& config = graph->validity.node_configs.at("P");
  auto set_cap = [&](std::optional<std::uint64_t> cap) { ValidTimeCacheWriter(*graph).cache().cap_override = cap; };
  // Room under the graph's cap although the environment leaves none.
  setenv("TESSEL_TEMPORAL_INDEX_MAX_BYTES", "0", 1);
  write("CREATE (:Other)");
  set_cap(std::uint64_t{1} << 30);
  EXPECT_TRUE(build_endpoint_index(*graph, persons, config).outcome.index);
  unsetenv("TESSEL_TEMPORAL_INDEX_MAX_BYTES");
  // No room under it, though the environment's default would give plenty;
  // after a write of the graph it still holds.
  set_cap(0);
  write("CREATE (:Other)");
  EndpointIndexResult refused = build_endpoint_index(*graph, persons, config);
  EXPECT_FALSE(refused.outcome.index);
  EXPECT_EQ(refused.outcome.unavailable, IndexUnavailable::OverBudget);
  EXPECT_EQ(refused.stats.scanned_rows, 3u);
  // Every target is then tested element by element, with the same answers.
  auto p = plan(2013);
  ASSERT_TRUE(p && p->mask);
  EXPECT_EQ(p->masks.fallback.size(), 2u);
  for (std::uint32_t n = 0; n < 3; ++n) EXPECT_EQ(p->mask->node_visible(n), expected->mask->node_visible(n)) << n;
  EXPECT_EQ(p->counts->hidden, expected->counts->hidden);
  EXPECT_EQ(guard_cache_counts(*graph).masks, 0u);
  // Without it the environment's cap applies again.
  set_cap(std::nullopt);
  write("CREATE (:Other)");
  EXPECT_TRUE(build_endpoint_index(*graph, persons, config).outcome.index);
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
  auto slot = peer_histogram_slot(*store, PeerHistogramKey{{"a"}, {"b"}, 1, 0});
  EXPECT_EQ(peer_histogram_slot(*store, PeerHistogramKey{{"a"}, {"b"}, 1, 0}), slot);
  EXPECT_EQ(peer_histogram_bytes(*store), 0u);
  {
    std::lock_guard lock(slot->mutex);
    slot->histogram = std::make_shared<const std::vector<std::uint32_t>>(1000, 1);
  }
  EXPECT_EQ(peer_histogram_bytes(*store), 4000u);
  for (std::uint64_t k = 2; k <= 7; ++k) peer_histogram_slot(*store, PeerHistogramKey{{}, {}, k, 0});
  EXPECT_NE(peer_histogram_slot(*store, PeerHistogramKey{{"a"}, {"b"}, 1, 0}), slot);  // the oldest left
  EXPECT_EQ(peer_histogram_store(*graph), store);
  write("CREATE (:P {name: 'd'})");
  EXPECT_NE(peer_histogram_store(*graph), store);
}

TEST_F(GuardPlans, TheGraphKeepsItsSlicesWithinTheSliceCap) {
  auto at = [](int year) { return ValidInstant{make_date(year, 6, 1).value(), std::nullopt}; };
  const std::vector<int> years{2009, 2011, 2013, 2015, 2016, 2017};
  // The same graph under another instance: its slices have the same sizes.
  SharedDirGraph twin = make_cow<DirGraph>(*graph);
  auto last = valid_slice_view(*twin, at(years.back()));
  ASSERT_TRUE(last.ok()) << last.error().to_string();
  std::vector<std::shared_ptr<const ValidSlice>> first;
  for (int year : years) {
    auto slice = valid_slice_view(*graph, at(year));
    ASSERT_TRUE(slice.ok()) << slice.error().to_string();
    first.push_back(*slice);
  }
  // No entry limit: every slice fits the default cap and stays.
  EXPECT_EQ(guard_cache_counts(*graph).slices, years.size());
  auto again = valid_slice_view(*graph, at(years.front()));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, first.front());
  // 2013: a and b, not c; the slice's nodes keep their indices.
  EXPECT_EQ(first[2]->node_indices, (std::vector<std::uint32_t>{0, 1}));
  // A slice whose size equals the cap empties the queue and stays alone.
  write("CREATE (:Q)");
  twin = make_cow<DirGraph>(*graph);
  last = valid_slice_view(*twin, at(years.back()));
  ASSERT_TRUE(last.ok());
  for (std::size_t i = 0; i + 1 < years.size(); ++i) ASSERT_TRUE(valid_slice_view(*graph, at(years[i])).ok());
  EXPECT_EQ(guard_cache_counts(*graph).slices, years.size() - 1);
  setenv("TESSEL_TEMPORAL_SLICE_MAX_BYTES", std::to_string((*last)->size_bytes).c_str(), 1);
  auto alone = valid_slice_view(*graph, at(years.back()));
  unsetenv("TESSEL_TEMPORAL_SLICE_MAX_BYTES");
  ASSERT_TRUE(alone.ok()) << alone.error().to_string();
  EXPECT_EQ(guard_cache_counts(*graph).slices, 1u);
  // A write in between: the next call builds a new slice.
  EXPECT_NE(*valid_slice_view(*graph, at(years.front())), first.front());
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
  EXPECT_EQ(counts.disk_mask_builds, 3u);
  // The first instant left when the third came; the latest stays.
  EXPECT_NE(plan(2012), first);
  plan(2012);
  EXPECT_EQ(guard_cache_counts(*graph).disk_mask_builds, 4u);
  // The plan reads the instant's kept mask; 2013 left when 2012 came back.
  const ValidInstant y2012{make_date(2012, 6, 1).value(), std::nullopt};
  auto kept = find_disk_mask(*graph, y2012);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(*kept, plan(2012)->mask);
  EXPECT_FALSE(find_disk_mask(*graph, ValidInstant{make_date(2013, 6, 1).value(), std::nullopt}).has_value());
  EXPECT_TRUE(find_disk_mask(*graph, ValidInstant{make_date(2017, 6, 1).value(), std::nullopt}).has_value());
  // Without keep the mask is built and not cached; a guard reaching no
  // declared target needs no mask.
  const ValidInstant y2000{make_date(2000, 6, 1).value(), std::nullopt};
  auto unkept =
      disk_valid_mask(*graph, declarations_guard(graph->validity), y2000, temporal_disk_mask_max_bytes(), false);
  ASSERT_TRUE(unkept.ok()) << unkept.error().to_string();
  ASSERT_NE(*unkept, nullptr);
  EXPECT_FALSE((*unkept)->node_visible(0));
  EXPECT_FALSE((*unkept)->node_visible(1));
  EXPECT_FALSE(find_disk_mask(*graph, y2000).has_value());
  auto none = disk_valid_mask(*graph, {}, y2000, temporal_disk_mask_max_bytes(), false);
  ASSERT_TRUE(none.ok()) << none.error().to_string();
  EXPECT_EQ(*none, nullptr);
}

// What a disk-mode graph's tested targets hide is counted in the pass that
// builds the instant's mask, a relationship's later end judged ahead of its
// turn; the counts are those of the indexes.
TEST(DiskGuardPlans, TestedTargetsAreCountedInTheMaskPass) {
  struct Case {
    const char* name;
    const char* index_cap;  // TESSEL_TEMPORAL_INDEX_MAX_BYTES, when set
    const char* until;      // of b-R->x, valid either way
    std::size_t tested;
  };
  for (const Case& c :
       std::vector<Case>{{"every target indexed", nullptr, "date('2030-01-01')", 0},
                         {"the relationships tested", nullptr, "datetime('2030-01-01T00:00:00.000000500')", 1},
                         {"every target tested", "0", "date('2030-01-01')", 2}}) {
    SCOPED_TRACE(c.name);
    auto scratch = storage::ScratchDir::create("tessel_vt_disk_count_");
    ASSERT_TRUE(scratch.ok());
    auto made = graph_file::create_disk_directory(scratch->file("graph"));
    ASSERT_TRUE(made.ok()) << made.error().to_string();
    SharedDirGraph graph = std::move(made->graph);
    // Nodes x, a, b, y in that order; x and y are not valid in 2013.
    const std::string create =
        "CREATE (x:P {start: date('2016-01-01')}), (a:P {start: date('2010-01-01')}), "
        "(b:P {start: date('2012-01-01')}), (y:P {stop: date('2005-01-01')}), "
        "(a)-[:R]->(x), (a)-[:R]->(y), (x)-[:R]->(b), (a)-[:R]->(b), (b)-[:R {since: date('2014-01-01')}]->(a), "
        "(b)-[:R {until: date('2000-01-01')}]->(y), (b)-[:R {until: " +
        std::string(c.until) + "}]->(x)";
    for (const std::string& statement :
         {create, std::string("CALL db.temporal.declare({node: 'P', from: 'start', to: 'stop', convention: 'closed'})"),
          std::string(
              "CALL db.temporal.declare({relationship: 'R', from: 'since', to: 'until', convention: 'closed'})")}) {
      auto r = cypher::exec::execute_mut(dir_graph_make_mut(graph), statement, {});
      ASSERT_TRUE(r.ok()) << r.error().to_string();
    }
    if (c.index_cap != nullptr) setenv("TESSEL_TEMPORAL_INDEX_MAX_BYTES", c.index_cap, 1);
    auto p = plan_valid_time_guard(*graph, ValidInstant{make_date(2013, 6, 1).value(), std::nullopt});
    unsetenv("TESSEL_TEMPORAL_INDEX_MAX_BYTES");
    ASSERT_TRUE(p.ok()) << p.error().to_string();
    const GuardPlan& plan = **p;
    EXPECT_EQ(plan.masks.fallback.size(), c.tested);
    EXPECT_EQ(plan.counts->hidden.at("P"), 2u);
    // b-R->a begins in 2014, b-R->y ended in 2000.
    EXPECT_EQ(plan.counts->hidden.at("R"), 2u);
    // a-R->x, a-R->y, x-R->b and b-R->x are valid while an end is not.
    EXPECT_EQ(plan.counts->endpoint_invalid, 4u);
    ASSERT_TRUE(plan.mask);
    for (std::uint32_t n = 0; n < 4; ++n) EXPECT_EQ(plan.mask->node_visible(n), n == 1 || n == 2) << n;
    EXPECT_EQ(plan.mask->hidden_nodes, 2u);
    EXPECT_EQ(guard_cache_counts(*graph).disk_mask_builds, 1u);
    EXPECT_EQ(find_disk_mask(*graph, ValidInstant{make_date(2013, 6, 1).value(), std::nullopt}).value_or(nullptr),
              plan.mask);
  }
}

MaskTarget mask_target(const char* label, std::uint64_t from_pos, std::uint64_t to_pos) {
  return MaskTarget{DeclarationTarget{false, label, std::nullopt}, from_pos, to_pos, false, nullptr};
}

TEST(MaskKeys, CoverAndSameCompareKeysAndPositions) {
  const MaskTarget a1 = mask_target("A", 1, 0), a2 = mask_target("A", 2, 0), b1 = mask_target("B", 1, 0);
  using List = std::vector<MaskTarget>;
  struct Covers {
    List requested, cached;
    bool covered;
  };
  for (const Covers& c : std::vector<Covers>{{{}, {}, true},
                                             {{}, {a1}, true},
                                             {{a1}, {}, false},
                                             {{a1}, {a1, b1}, true},
                                             {{a1, b1}, {b1, a1}, true},
                                             {{a1, b1}, {a1}, false},
                                             {{a1}, {a2}, false}})
    EXPECT_EQ(mask_key_covers(c.requested, c.cached), c.covered) << c.requested.size() << "/" << c.cached.size();
  struct Same {
    List a, b;
    std::size_t length;
    bool same;
  };
  for (const Same& c : std::vector<Same>{{{a1, b1}, {a1, b1}, 2, true},
                                         {{a1, b1}, {b1, a1}, 2, false},
                                         {{a1}, {a1, b1}, 1, true},
                                         {{a1}, {a1}, 2, false},
                                         {{a1}, {a2}, 1, false}})
    EXPECT_EQ(same_mask_targets(c.a, c.b, c.length), c.same) << c.a.size() << "/" << c.b.size();
  // The index a target points at is not part of its key.
  MaskTarget with_index = a1;
  with_index.index = std::make_shared<const EndpointIndex>();
  EXPECT_TRUE(same_mask_targets({with_index}, {a1}, 1));
}

// Every mask below takes 24 bytes (one word of node bits).
std::shared_ptr<const ValidTimeMask> one_word_mask() {
  auto mask = std::make_shared<ValidTimeMask>();
  mask->node_bits.assign(1, ~std::uint64_t{0});
  return mask;
}

TEST(ReserveCacheBytes, DropsTheOldestMasksUntilTheRequestFits) {
  struct Case {
    const char* name;
    std::size_t cached;  // masks in the cache, oldest first
    bool weak_live;      // a 24-byte mask that left the cache but is still held
    std::uint64_t bytes, cap;
    bool fits;
    std::size_t kept, plans;
  };
  for (const Case& c : std::vector<Case>{{"fits as it is", 2, false, 10, 100, true, 2, 1},
                                         {"drops the oldest", 2, false, 10, 40, true, 1, 0},
                                         {"drops every mask", 2, false, 10, 20, true, 0, 0},
                                         {"over the cap alone", 1, false, 10, 5, false, 1, 1},
                                         {"a held mask still counts", 1, true, 10, 40, true, 0, 0},
                                         {"nothing left to drop", 0, true, 10, 30, false, 0, 0}}) {
    SCOPED_TRACE(c.name);
    ValidTimeCache cache;
    std::vector<std::shared_ptr<const ValidTimeMask>> cached;
    for (std::size_t i = 0; i < c.cached; ++i) {
      cached.push_back(one_word_mask());
      cache.mask_lru.emplace_back(std::vector{mask_target("A", i, 0)}, cached.back());
    }
    cached.clear();  // only the cache holds them
    std::shared_ptr<const ValidTimeMask> held = one_word_mask();
    if (c.weak_live) cache.weak_masks.emplace_back(std::vector{mask_target("B", 0, 0)}, held);
    cache.plan_cache.push_back(PlanCacheEntry{{}, ValidInstant{}, std::make_shared<const GuardPlan>()});
    EXPECT_EQ(reserve_cache_bytes(cache, c.bytes, c.cap), c.fits);
    EXPECT_EQ(cache.mask_lru.size(), c.kept);
    // Dropping a mask empties the plans, which may hold it.
    EXPECT_EQ(cache.plan_cache.size(), c.plans);
    if (c.kept < c.cached && c.kept > 0) EXPECT_EQ(cache.mask_lru.front().first[0].from_pos, c.cached - c.kept);
  }
}

TEST(SliceCap, MessageRoundsTheNeedUpAndTheCapDown) {
  EXPECT_EQ(slice_cap_message(1'048'577, 1'048'576),
            "the valid slice would take about 2 MiB, over the 1 MiB slice cap (TESSEL_TEMPORAL_SLICE_MAX_BYTES)");
  EXPECT_EQ(slice_cap_message(1'048'576, 1'048'576), std::nullopt);
  EXPECT_EQ(mask_bytes_for(65, 1), 24u);
}

}  // namespace
}  // namespace tessel::temporal
