#include "graph/embeddings/text_indexes.h"

#include <gtest/gtest.h>

#include <map>

#include <fmt/format.h>

#include "graph/languages/cypher/executor/pipeline/mutable_entry.h"
#include "graph/session/session.h"

namespace tessel::embeddings {
namespace {

TEST(ChangeTracker, MarksOnlySlotsBelowTheMarkAndTakesThemOnce) {
  storage::ChangeTracker t;
  storage::reset_tracker(t, 10);
  storage::mark_dirty(t, 3);
  storage::mark_dirty(t, 3);
  storage::mark_dirty(t, 10);  // new: examined by the catch-up anyway
  EXPECT_EQ(t.pending.load(), 1u);
  EXPECT_EQ(storage::stale_count(t, 12), 3u);
  EXPECT_EQ(storage::stale_count(t, 4), 1u);  // a bound below the mark adds nothing
  {
    MutexLock lock(t.consumed_mutex);
    t.consumed.emplace();
  }
  auto taken = storage::take_changes(t, 12);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->dirty, std::vector<std::uint32_t>{3});
  EXPECT_EQ(taken->old_mark, 10u);
  EXPECT_EQ(taken->new_mark, 12u);
  EXPECT_EQ(storage::stale_count(t, 12), 0u);
  EXPECT_FALSE(storage::take_changes(t, 12));
  EXPECT_FALSE(storage::take_changes(t, 5));  // the mark never goes back
  MutexLock lock(t.consumed_mutex);
  EXPECT_EQ(*t.consumed, (absl::flat_hash_set<std::uint32_t>{3, 10, 11}));
}

TEST(TextIndexCatchUp, ChoosesItsPathByTheRelevantCount) {
  struct Case {
    std::uint64_t relevant, documents;
    CatchUpPath path;
  };
  for (const Case& c : {Case{99, 19999, CatchUpPath::PerDocument}, Case{100, 19999, CatchUpPath::BatchMerge},
                        Case{1500, 19999, CatchUpPath::BatchMerge}, Case{1501, 19999, CatchUpPath::FullRebuild},
                        Case{1501, 20000, CatchUpPath::BatchMerge}, Case{5000, 20000, CatchUpPath::BatchMerge},
                        Case{5001, 20000, CatchUpPath::FullRebuild}})
    EXPECT_EQ(catch_up_path(c.relevant, c.documents), c.path) << c.relevant << " of " << c.documents;
}

void run(DirGraph& g, const std::string& text) {
  auto r = cypher::exec::execute_mut(g, text, {});
  ASSERT_TRUE(r.ok()) << text << ": " << r.error().to_string();
}

// The documents as terms and frequencies, whatever the term ids.
using Documents = std::map<std::uint32_t, std::map<std::string, std::uint32_t>>;
Documents documents_of(const NodeTextIndex& index) {
  ReaderLock lock(index.mutex);
  Documents out;
  for (const auto& [slot, doc] : index.index().docs) {
    auto& terms = out[slot];
    for (const text_index::TermFrequency& t : doc.terms) terms[*index.index().names[t.term]] = t.tf;
  }
  return out;
}

std::uint64_t generation_of(const NodeTextIndex& index) {
  ReaderLock lock(index.mutex);
  return index.generation;
}

// Doc nodes 0..n-1 with a text body each, indexed.
DirGraph indexed_docs(int n) {
  DirGraph g = DirGraph::create();
  run(g, fmt::format("UNWIND range(0, {}) AS i CREATE (:Doc {{id: i, body: 'word' + toString(i % 50) + ' common'}})",
                     n - 1));
  EXPECT_TRUE(build_node_text_index(g, "Doc", "body", std::nullopt).ok());
  return g;
}

// The index after a catch-up holds what a new build over the graph holds.
void expect_as_built(DirGraph& g) {
  std::shared_ptr<NodeTextIndex> index = find_node_text_index(g, "Doc", "body");
  ASSERT_TRUE(index);
  const Documents caught_up = documents_of(*index);
  {
    ReaderLock lock(index->mutex);
    EXPECT_FALSE(text_index::self_check(index->index()));
  }
  ASSERT_TRUE(build_node_text_index(g, "Doc", "body", std::nullopt).ok());
  EXPECT_EQ(caught_up, documents_of(*find_node_text_index(g, "Doc", "body")));
}

TEST(TextIndexCatchUp, EveryPathFoldsTheChangesAsABuildWould) {
  // 2000 documents: 5 changes go one by one, 150 merge, 1600 rebuild.
  for (int changed : {5, 150, 1600}) {
    SCOPED_TRACE(changed);
    DirGraph g = indexed_docs(2000);
    std::shared_ptr<NodeTextIndex> index = find_node_text_index(g, "Doc", "body");
    run(g, fmt::format("MATCH (d:Doc) WHERE d.id < {} SET d.body = 'fresh ' + toString(d.id)", changed));
    // A number is no document; a deleted node loses its own; a node of
    // another type above the mark gets none.
    run(g, "MATCH (d:Doc {id: 1}) SET d.body = 42");
    run(g, "MATCH (d:Doc {id: 2}) DELETE d");
    run(g, "CREATE (:Other {body: 'word1 elsewhere'})");
    run(g, "MATCH (d:Doc {id: 1999}) SET d.body = 'last one'");
    EXPECT_GT(text_index_status(g, *index, TextIndexEntity::Node, "Doc", "body").pending, 0u);
    const std::uint64_t before = generation_of(*index);
    EXPECT_GT(refresh_node_text_index(g, *index, "Doc", "body"), 0u);
    EXPECT_EQ(generation_of(*index), before + 1);
    EXPECT_EQ(text_index_status(g, *index, TextIndexEntity::Node, "Doc", "body").pending, 0u);
    expect_as_built(g);
  }
}

TEST(TextIndexCatchUp, NothingRecordedChangesNothing) {
  DirGraph g = indexed_docs(10);
  std::shared_ptr<NodeTextIndex> index = find_node_text_index(g, "Doc", "body");
  EXPECT_EQ(refresh_node_text_index(g, *index, "Doc", "body"), 0u);
  EXPECT_FALSE(catch_up_node_text_index(g, *index, "Doc", "body").stale);
  EXPECT_EQ(generation_of(*index), 0u);
  // A written slot counts whatever it now holds: the writer marked it.
  run(g, "MATCH (d:Doc {id: 3}) SET d.body = d.body");
  EXPECT_EQ(text_index_status(g, *index, TextIndexEntity::Node, "Doc", "body").pending, 1u);
  EXPECT_EQ(refresh_node_text_index(g, *index, "Doc", "body"), 1u);
  EXPECT_EQ(generation_of(*index), 1u);
  // A node of another type is examined as a new slot but is not relevant.
  run(g, "CREATE (:Other {body: 'x'})");
  EXPECT_EQ(refresh_node_text_index(g, *index, "Doc", "body"), 0u);
  EXPECT_EQ(documents_of(*index).size(), 10u);
}

TEST(TextIndexCatchUp, AReadOnlyGraphLeavesTheTrackerAndStaysStale) {
  DirGraph g = indexed_docs(10);
  std::shared_ptr<NodeTextIndex> index = find_node_text_index(g, "Doc", "body");
  run(g, "MATCH (d:Doc {id: 3}) SET d.body = 'changed'");
  g.read_only = true;
  const TextIndexFreshness fresh = catch_up_node_text_index(g, *index, "Doc", "body");
  EXPECT_TRUE(fresh.stale);
  EXPECT_TRUE(fresh.read_only);
  EXPECT_EQ(fresh.pending, 1u);
  EXPECT_EQ(refresh_node_text_index(g, *index, "Doc", "body"), 0u);
  EXPECT_EQ(storage::snapshot_tracker(*index->tracker).dirty.size(), 1u);
  g.read_only = false;
  EXPECT_FALSE(catch_up_node_text_index(g, *index, "Doc", "body").stale);
  expect_as_built(g);
}

TEST(TextIndexCatchUp, OverTheLimitTheIndexIsReportedStale) {
  DirGraph g = DirGraph::create();
  run(g, "UNWIND range(0, 9) AS i CREATE (:Doc {id: i, body: 'a'})");
  ASSERT_TRUE(build_node_text_index(g, "Doc", "body", 3).ok());
  std::shared_ptr<NodeTextIndex> index = find_node_text_index(g, "Doc", "body");
  run(g, "MATCH (d:Doc) WHERE d.id < 4 SET d.body = 'b'");
  EXPECT_EQ(catch_up_node_text_index(g, *index, "Doc", "body").pending, 4u);
  run(g, "MATCH (d:Doc) WHERE d.id = 0 SET d.body = 'a'");  // the same slot again
  EXPECT_EQ(catch_up_node_text_index(g, *index, "Doc", "body").pending, 4u);
  EXPECT_EQ(refresh_node_text_index(g, *index, "Doc", "body"), 4u);
  expect_as_built(g);
}

// Copies of a graph each have entries and trackers of their own, sharing the
// documents until one side changes them: a write in one marks only its own
// tracker, and each catches up to its own texts.
TEST(TextIndexCatchUp, CopiesOfAGraphEachSeeTheirOwnTexts) {
  SharedDirGraph original = make_cow<DirGraph>(indexed_docs(20));
  SharedDirGraph copy = original;
  run(dir_graph_make_mut(copy), "MATCH (d:Doc {id: 5}) SET d.body = 'only in the copy'");
  EXPECT_TRUE(text_index_in_step(*original, *find_node_text_index(*original, "Doc", "body"), TextIndexEntity::Node));
  for (int round = 0; round < 2; ++round) {
    for (SharedDirGraph* g : {&original, &copy}) {
      std::shared_ptr<NodeTextIndex> index = find_node_text_index(**g, "Doc", "body");
      EXPECT_FALSE(catch_up_node_text_index(**g, *index, "Doc", "body").stale);
      const Documents docs = documents_of(*index);
      const bool copied = g == &copy;
      EXPECT_EQ(docs.at(5).contains("copy"), copied) << "round " << round;
    }
  }
  run(dir_graph_make_mut(original), "MATCH (d:Doc {id: 6}) SET d.body = 'only in the original'");
  std::shared_ptr<NodeTextIndex> index = find_node_text_index(*copy, "Doc", "body");
  EXPECT_TRUE(text_index_in_step(*copy, *index, TextIndexEntity::Node));
  EXPECT_FALSE(catch_up_node_text_index(*copy, *index, "Doc", "body").stale);
  EXPECT_FALSE(documents_of(*index).at(6).contains("original"));
}

TEST(TextIndexCatchUp, ACopySharesTheDocumentsUntilItChangesThemAndKeepsTheTracking) {
  SharedDirGraph original = make_cow<DirGraph>(indexed_docs(20));
  run(dir_graph_make_mut(original), "MATCH (d:Doc {id: 3}) SET d.body = 'marked before the copy'");
  SharedDirGraph copy = original;
  DirGraph& writer = dir_graph_make_mut(copy);
  std::shared_ptr<NodeTextIndex> mine = find_node_text_index(writer, "Doc", "body");
  std::shared_ptr<NodeTextIndex> theirs = find_node_text_index(*original, "Doc", "body");
  ASSERT_NE(mine, theirs);
  ASSERT_NE(mine->tracker, theirs->tracker);
  // Each index's documents read under its own lock alone: a copy is made
  // holding the source's lock and then its own, never the other way round.
  auto shared = [&] {
    std::shared_ptr<TextIndexDocuments> a, b;
    {
      ReaderLock lock(mine->mutex);
      a = mine->documents;
    }
    {
      ReaderLock lock(theirs->mutex);
      b = theirs->documents;
    }
    return a == b;
  };
  EXPECT_TRUE(shared());
  // The copy keeps the marks and follows its own writes: its catch-up takes
  // exactly the two marked slots instead of comparing every document.
  run(writer, "MATCH (d:Doc {id: 4}) SET d.body = 'only in the copy'");
  EXPECT_EQ(storage::snapshot_tracker(*mine->tracker).dirty, (std::vector<std::uint32_t>{3, 4}));
  EXPECT_EQ(storage::snapshot_tracker(*theirs->tracker).dirty, (std::vector<std::uint32_t>{3}));
  EXPECT_EQ(refresh_node_text_index(writer, *mine, "Doc", "body"), 2u);
  EXPECT_FALSE(shared());
  EXPECT_FALSE(documents_of(*theirs).at(4).contains("copy"));
  EXPECT_EQ(text_index_status(*original, *theirs, TextIndexEntity::Node, "Doc", "body").pending, 1u);
  expect_as_built(writer);
}

// A Session write runs on a copy of the published graph; the copy that is
// published next keeps following the writes, so its first catch-up takes the
// written slot (a text written again unchanged still counts) instead of
// comparing every document with the graph (which would find none).
TEST(TextIndexCatchUp, ASessionWriteIsCaughtUpFromItsTracker) {
  session::Session s(make_cow<DirGraph>(indexed_docs(20)));
  session::Transaction tx = s.begin();
  run(*session::transaction_working_copy(tx).value(), "MATCH (d:Doc {id: 3}) SET d.body = d.body");
  ASSERT_TRUE(std::holds_alternative<session::Committed>(s.commit(std::move(tx))));
  const SharedDirGraph published = s.current_snapshot();
  std::shared_ptr<NodeTextIndex> index = find_node_text_index(*published, "Doc", "body");
  EXPECT_EQ(refresh_node_text_index(*published, *index, "Doc", "body"), 1u);
  EXPECT_TRUE(text_index_in_step(*published, *index, TextIndexEntity::Node));
}

}  // namespace
}  // namespace tessel::embeddings
