/*
 * Exercises the embedding store directly, then through graph statements and relationship removals,
 * and ends with two small helpers. The index tests turn on one sum: outstanding rows are the dirty
 * rows below the tracker's mark plus the rows at or above it. A store is filled, indexed, changed
 * and refreshed in that order, because a row counts as dirty only once an index has covered it.
 * The statement tests then check that a rollback makes refreshed rows outstanding again while a
 * commit leaves them folded in.
 */
#include "graph/embeddings/embedding_store.h"

#include <limits>

#include <gtest/gtest.h>

#include "graph/dir_graph/node_write.h"
#include "graph/dir_graph/statement_snapshot.h"
#include "graph/embeddings/embedding_store_checks.h"
#include "graph/embeddings/hnsw.h"
#include "graph/embeddings/load_then_get.h"
#include "graph/embeddings/node_stores.h"
#include "graph/embeddings/relationship_stores.h"

namespace tessel::embeddings {
namespace {

std::vector<float> v(float a, float b) { return {a, b}; }

// Entities 10, 11 and 12 take rows 0, 1 and 2, so an entity and its row never share a number here
// and a mix-up of the two would show. Removing entity 10 frees row 0, entity 12 moves there from
// row 2, and entity 11 stays on row 1.
TEST(EmbeddingStoreTest, SetOverwritesAndRemoveMovesTheLastRow) {
  EmbeddingStore s = embedding_store_new_with_metric(2, "euclidean");
  EXPECT_EQ(embedding_store_set(s, 10, v(3, 4)).value(), 0u);
  EXPECT_EQ(embedding_store_set(s, 11, v(1, 0)).value(), 1u);
  EXPECT_EQ(embedding_store_set(s, 12, v(0, 2)).value(), 2u);
  EXPECT_EQ(embedding_store_set(s, 10, v(6, 8)).value(), 0u) << "an entity keeps its row";
  // The norm follows the overwrite: (3, 4) has norm 5, and (6, 8) has sqrt(36 + 64) = 10.
  EXPECT_FLOAT_EQ(s.norms[0], 10.0f);
  // Written by hand because setting a vector leaves the text hashes alone; the removal below has
  // to hand this hash back and drop it from the store.
  s.text_hashes[10] = 7;

  auto removed = embedding_store_remove(s, 10);
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(removed->vector, v(6, 8));
  EXPECT_EQ(removed->text_hash, 7u);
  EXPECT_EQ(removed->slot, 0u);
  EXPECT_FALSE(s.text_hashes.contains(10));
  EXPECT_EQ(embedding_store_len(s), 2u);
  EXPECT_EQ(s.entity_to_slot.slot_of(12), 0u) << "the last row moved into the freed one";
  EXPECT_EQ(embedding_store_get(s, 12)->vector, v(0, 2));
  // The norm has to move along with the vector: row 0 now holds (0, 2) of entity 12, so its norm
  // goes from 10 to 2.
  EXPECT_FLOAT_EQ(s.norms[0], 2.0f);
  EXPECT_EQ(embedding_store_get(s, 11)->vector, v(1, 0));
  EXPECT_FALSE(embedding_store_remove(s, 10).has_value());

  EXPECT_FALSE(embedding_store_set(s, 13, std::vector<float>{1, 2, 3}).ok());
  // Two vectors are still stored, so a new dimension is refused. Giving the same dimension 2 again
  // is accepted, which is how the metric and model of a filled store are changed.
  auto refused = edge_embedding_store_set_dimension(s, 3, std::nullopt, std::nullopt);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.message(), "cannot change a non-empty relationship embedding store from dimension 2 to 3");
  ASSERT_TRUE(edge_embedding_store_set_dimension(s, 2, std::nullopt, "model").ok());
  EXPECT_FALSE(s.metric.has_value()) << "an absent name clears the store's";
  EXPECT_EQ(s.model, "model");

  EXPECT_EQ(non_finite_coordinate(std::vector<float>{0, -std::numeric_limits<float>::infinity()}),
            "vector coordinate 1 must be finite (got -inf)");
  EXPECT_FALSE(non_finite_coordinate(v(1, 2)).has_value());
}

// The store's rows changed since its index took them in, on the tracker the
// text indexes use: overwrites below the mark are dirty, new rows lie above
// it, a copy keeps its own marks, a refresh under a statement that may roll
// back notes what it took, and a removal resets what an undo puts back.
TEST(EmbeddingStoreTest, TracksChangedRowsOnItsChangeTracker) {
  EmbeddingStore s = embedding_store_new_with_metric(2, std::nullopt);
  for (std::uint64_t e = 0; e < 4; ++e) ASSERT_TRUE(embedding_store_set(s, e, v(1, static_cast<float>(e))).ok());
  EXPECT_EQ(s.tracker.auto_refresh_limit, 1000u);
  EXPECT_EQ(outstanding_rows(s), 4u) << "no index: every row is outstanding";
  // An absent metric reads as cosine, so the index is built with cosine to match the store.
  // Building it does not move the tracker's mark; without the next call the mark would stay 0 and
  // the four rows would still count as outstanding.
  s.index = std::make_shared<HnswIndex>(build_hnsw_index(s, SimilarityMetric::Cosine, HnswParams{4, 20, 8, 1}));
  mark_store_indexed(s);
  EXPECT_EQ(outstanding_rows(s), 0u);

  // Entity 1 already sits on row 1, below the mark of 4, so that row becomes dirty. Entity 9 is
  // new and gets row 4, which is outstanding by its position alone: 1 dirty + 1 above the mark =
  // 2.
  ASSERT_TRUE(embedding_store_set(s, 1, v(2, 2)).ok());
  ASSERT_TRUE(embedding_store_set(s, 9, v(3, 1)).ok());
  EXPECT_EQ(storage::snapshot_tracker(s.tracker).dirty, (std::vector<std::uint32_t>{1})) << "a new row is not dirty";
  EXPECT_EQ(outstanding_rows(s), 2u);

  EmbeddingStore copy = s;
  ASSERT_TRUE(embedding_store_set(copy, 2, v(5, 5)).ok());
  EXPECT_EQ(storage::snapshot_tracker(copy.tracker).dirty, (std::vector<std::uint32_t>{1, 2}));
  EXPECT_EQ(storage::snapshot_tracker(s.tracker).dirty, (std::vector<std::uint32_t>{1}))
      << "the copy marked the original";

  // The consumed set has to be in place before the refresh, since the refresh notes the rows it
  // takes in there. It takes rows 1 and 4 and moves the mark from 4 to 5.
  ASSERT_TRUE(storage::install_consumed(s.tracker));
  EXPECT_EQ(embedding_store_refresh_index(s), 2u);
  EXPECT_EQ(outstanding_rows(s), 0u);
  EXPECT_EQ(storage::tracker_mark(s.tracker), 5u);
  storage::return_consumed(s.tracker);
  // Row 4 was above the mark before the refresh but lies below it now that the mark is 5, so it
  // can only be outstanding again as a dirty row.
  EXPECT_EQ(storage::snapshot_tracker(s.tracker).dirty, (std::vector<std::uint32_t>{1, 4}))
      << "a rollback folds the taken rows again";
  EXPECT_EQ(embedding_store_refresh_index(s), 2u);

  ASSERT_TRUE(embedding_store_set(s, 3, v(4, 1)).ok());
  s.tracker.auto_refresh_limit = 7;
  // Entity 0 is on row 0, so the last row, row 4 of entity 9, moves into its place. The index was
  // built over the old row numbers, which is why it is dropped along with the mark and the dirty
  // rows.
  auto removed = embedding_store_remove(s, 0);
  ASSERT_TRUE(removed.has_value());
  EXPECT_FALSE(s.index);
  EXPECT_EQ(storage::tracker_mark(s.tracker), 0u);
  EXPECT_TRUE(storage::snapshot_tracker(s.tracker).dirty.empty());
  EXPECT_EQ(s.tracker.auto_refresh_limit, 7u) << "a removal keeps the limit";
  // The reinsert puts the rows back where the index expects them, so the index can return with its
  // mark of 5 and with row 3, overwritten just before the removal, still dirty.
  embedding_store_reinsert(s, 0, std::move(*removed));
  ASSERT_TRUE(s.index);
  EXPECT_EQ(storage::tracker_mark(s.tracker), 5u);
  EXPECT_EQ(storage::snapshot_tracker(s.tracker).dirty, (std::vector<std::uint32_t>{3}));
}

// A refresh inside a statement that may roll back copies nothing of the
// store into the undo journal: the tracker collects the rows it takes in, a
// rollback puts them back among the dirty rows (the index keeps its links,
// so they are outstanding as before the statement), a commit drops the
// set, and a removal's undo puts the set back with the index.
TEST(EmbeddingStoreTest, AStatementsRefreshCollectsTheRowsItTakesIn) {
  std::vector<std::uint32_t> nodes;
  // Builds a graph whose index is behind its store. The first four vectors fill rows 0 to 3 and
  // are indexed; the later write overwrites row 1 and appends rows 4 and 5, leaving three rows
  // outstanding. The node list is cleared first because the lambda runs several times and `nodes`
  // must describe the latest graph.
  auto graph = [&] {
    DirGraph g = DirGraph::create();
    nodes.clear();
    for (std::int64_t id = 0; id < 6; ++id)
      nodes.push_back(write_node_row(g, Value(id), Value::null(), "T", NodeProperties{{"body", Value("x")}}).value());
    std::vector<NodeVectorEntry> first;
    for (std::int64_t id = 0; id < 4; ++id) first.push_back({Value(id), v(1, static_cast<float>(id))});
    EXPECT_TRUE(write_node_embedding_entries(g, "T", "body", std::nullopt, first, false).ok());
    EXPECT_TRUE(build_node_vector_index(g, "T", "body", {}).ok());
    const std::vector<NodeVectorEntry> later{{Value(1), v(2, 1)}, {Value(4), v(1, 4)}, {Value(5), v(1, 5)}};
    EXPECT_TRUE(write_node_embedding_entries(g, "T", "body", std::nullopt, later, false).ok());
    return g;
  };
  auto store = [](const DirGraph& g) { return find_node_store(g, "T", "body"); };
  const std::vector<std::uint32_t> taken{1, 4, 5};

  for (const bool remove_a_node : {false, true}) {
    SCOPED_TRACE(remove_a_node ? "refresh, remove an embedded node, roll back" : "refresh, roll back");
    DirGraph g = graph();
    ASSERT_EQ(outstanding_rows(*store(g)), 3u);
    StatementSnapshot snap = begin_statement_snapshot(g);
    // Counted after the statement begins and before the refresh, so that the comparison below sees
    // only what the refresh itself adds to the journal.
    const std::size_t records = g.backend.journal()->records.size();
    EXPECT_EQ(refresh_node_vector_index(g, "T", "body").value(), 3u);
    EXPECT_EQ(g.backend.journal()->records.size(), records) << "the refresh journals no copy of the store";
    EXPECT_EQ(storage::consumed_slots(store(g)->tracker), taken);
    // Removing an embedded node drops the index in the middle of the statement. The rollback then
    // has to bring back the index and its consumed set before the taken rows can become dirty
    // again, and both variants must end in the same state.
    if (remove_a_node) {
      ASSERT_TRUE(remove_graph_node(g, nodes[2]).ok());
      EXPECT_FALSE(store(g)->index);
    }
    ASSERT_TRUE(rollback_statement_snapshot(std::move(snap), g).ok());
    const EmbeddingStore& s = *store(g);
    ASSERT_TRUE(s.index);
    const storage::TrackerSnapshot t = storage::snapshot_tracker(s.tracker);
    EXPECT_EQ(t.mark, 6u) << "the index keeps the rows it linked";
    EXPECT_EQ(t.dirty, taken) << "and links them again at the next refresh";
    EXPECT_FALSE(storage::has_consumed(s.tracker));
    // The count is 3 as before the statement but made up differently: then 1 dirty row and 2 above
    // the mark of 4, now 3 dirty rows and none above the mark of 6.
    EXPECT_EQ(outstanding_rows(s), 3u);
    EXPECT_EQ(refresh_node_vector_index(g, "T", "body").value(), 3u);
  }

  DirGraph g = graph();
  StatementSnapshot snap = begin_statement_snapshot(g);
  EXPECT_EQ(refresh_node_vector_index(g, "T", "body").value(), 3u);
  commit_statement_snapshot(std::move(snap), g);
  EXPECT_FALSE(storage::has_consumed(store(g)->tracker)) << "a commit drops the set";
  EXPECT_EQ(outstanding_rows(*store(g)), 0u);
  EXPECT_FALSE(storage::has_consumed(store(graph())->tracker)) << "a refresh outside a statement collects nothing";
}

// The three relationships form a ring over three nodes, and vectors are keyed by relationship
// slot. Removing the first leaves two vectors; the third node is an endpoint of both remaining
// relationships, so removing it empties the store.
TEST(RelationshipStoresTest, RemovingARelationshipOrItsNodeTakesItsVectors) {
  DirGraph g = DirGraph::create();
  std::vector<std::uint32_t> n;
  for (std::int64_t id : {1, 2, 3}) n.push_back(write_node_row(g, Value(id), Value::null(), "P", {}).value());
  const InternedKey knows = intern_name(g.interner, "KNOWS").value();
  auto edge = [&](std::uint32_t a, std::uint32_t b) {
    return add_graph_edge(g, a, b, storage::EdgeRecord{{}, knows}).value();
  };
  const auto e01 = edge(n[0], n[1]), e12 = edge(n[1], n[2]), e20 = edge(n[2], n[0]);
  EmbeddingStore& s = g.relationship_embeddings.make_mut()[{"KNOWS", store_name_for("summary")}];
  s = embedding_store_new_with_metric(2, std::nullopt);
  for (auto e : {e01, e12, e20}) ASSERT_TRUE(embedding_store_set(s, e, v(1, 1)).ok());

  ASSERT_TRUE(remove_relationship(g, e01).has_value());
  EXPECT_FALSE(remove_relationship(g, e01).has_value()) << "a free slot";
  const EmbeddingStore* held = find_relationship_store(g, "KNOWS", "summary");
  ASSERT_NE(held, nullptr);
  EXPECT_FALSE(embedding_store_get(*held, e01).has_value());
  EXPECT_EQ(embedding_store_len(*held), 2u);

  ASSERT_TRUE(remove_graph_node(g, n[2]).ok());
  EXPECT_EQ(embedding_store_len(*find_relationship_store(g, "KNOWS", "summary")), 0u)
      << "both relationships of the removed node lose their vectors";
  // The emptied store stays in place and keeps its dimension. This lookup takes the store's name
  // with its suffix, while the find call above takes the bare column name.
  EXPECT_EQ(relationship_store_config(g, "KNOWS", "summary_emb")->dimension, 2u);
  EXPECT_FALSE(relationship_store_config(g, "KNOWS", "summary").has_value());
  EXPECT_EQ(strip_store_suffix("summary_emb"), "summary");
  EXPECT_FALSE(strip_store_suffix("emb").has_value());
}

TEST(EmbeddingStoreTest, StaleEntriesAreThoseOutsideTheLiveSet) {
  struct Case {
    absl::flat_hash_set<std::uint64_t> live;
    std::vector<std::uint64_t> entities;
    bool stale;
  };
  // The empty list comes first against an empty set, then against a filled one, and is not stale
  // either way. In the fifth case only 4 is missing from the live set, and one such entity in the
  // middle of the list is enough. The last case uses the largest 32-bit value, which must survive
  // widening to 64 bits.
  const Case cases[] = {
      {{}, {}, false},
      {{1, 2}, {}, false},
      {{}, {7}, true},
      {{1, 2, 3}, {3, 1}, false},
      {{1, 2, 3}, {3, 4, 1}, true},
      {{4294967295u}, {4294967295u}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(has_stale_entries(c.live, c.entities), c.stale);
  EXPECT_EQ(unknown_model_name(), "unknown");
}

// The model name read through get, load and finish: load only when the first
// read finds nothing, finish only after a load that worked.
TEST(EmbeddingStoreTest, LoadThenGetLoadsOnlyWhenTheFirstReadMisses) {
  struct Case {
    std::optional<std::string> before_load, after_load;
    bool load_fails;
    std::string outcome;  // the name, "none" or "failed: <message>"
    int loads, finishes, gets;
  };
  // Each `after_load` that differs from the expected outcome is a trap: "other" would appear if a
  // hit still led to a load and a second read, and "m2" in the last case if a failed load were
  // ignored.
  const Case cases[] = {
      {"m", "other", false, "m", 0, 0, 1},
      {std::nullopt, "m2", false, "m2", 1, 1, 2},
      {std::nullopt, std::nullopt, false, "none", 1, 1, 2},
      {std::nullopt, "m2", true, "failed: no model", 1, 0, 1},
  };
  for (const Case& c : cases) {
    int loads = 0, finishes = 0, gets = 0;
    bool loaded = false;
    auto got = load_then_get(
        [&] {
          ++gets;
          return loaded ? c.after_load : c.before_load;
        },
        [&]() -> MessageOr<void> {
          ++loads;
          if (c.load_fails) return fail_text("no model");
          loaded = true;
          return {};
        },
        [&] { ++finishes; });
    // Keeps three results apart: a failed load, a success that found no name, and a name.
    const std::string outcome = !got.ok() ? "failed: " + got.message() : got->value_or("none");
    EXPECT_EQ(outcome, c.outcome);
    EXPECT_EQ(loads, c.loads) << c.outcome;
    EXPECT_EQ(finishes, c.finishes) << c.outcome;
    EXPECT_EQ(gets, c.gets) << c.outcome;
  }
}

}  // namespace
}  // namespace tessel::embeddings
