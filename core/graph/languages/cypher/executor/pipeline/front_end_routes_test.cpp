// The routes only a front end takes, which the query cases cannot reach:
// the warm lookup the Python binding keeps for a repeated point lookup or
// anchored count, the row stream the command line reads, and the persisted
// bundle a disk graph's index (built through the binding's create_index)
// keeps for a WHERE's text tests, and the global bundles of a disk graph
// for the texts of a pattern's map. Each answers what the general route
// answers, and counts itself in the table of routes.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <variant>

#include "graph/dir_graph/disk_property_indexes.h"
#include "graph/io/file/disk_directory.h"
#include "graph/languages/cypher/executor/match/dir_graph_reader.h"
#include "graph/languages/cypher/executor/pipeline/dir_graph_view.h"
#include "graph/languages/cypher/executor/pipeline/mutable_entry.h"
#include "graph/languages/cypher/executor/pipeline/owned_read.h"
#include "graph/languages/cypher/executor/pipeline/query_entry.h"
#include "graph/languages/cypher/executor/pipeline/streamed_read.h"
#include "graph/schema/index_declarations.h"
#include "graph/storage/mapped/scratch_dir.h"
#include "platform/fast_routes.h"

namespace tessel::cypher::exec {
namespace {

using fast_routes::Route;

// Twenty P nodes with ids 1 to 20, each linked to the next two ids where those exist. Ids 1 to 18
// have two outgoing relationships, 19 has one and 20 has none, which gives the count test three
// different answers.
class FrontEndRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    DirGraph g = DirGraph::create();
    ASSERT_TRUE(execute_mut(g, "UNWIND range(1, 20) AS i CREATE (:P {id: i, name: 'n' + toString(i)})", {}).ok());
    // Both endpoints must already exist, so the relationships are made by a second statement.
    ASSERT_TRUE(
        execute_mut(g, "MATCH (a:P), (b:P) WHERE b.id = a.id + 1 OR b.id = a.id + 2 CREATE (a)-[:R]->(b)", {}).ok());
    graph_ = make_cow<DirGraph>(std::move(g));
  }

  // The id travels as a parameter, so one statement text, and the plan cached for it, serves many
  // ids.
  QueryOptions with_id(std::int64_t id) const {
    QueryOptions options;
    options.params.emplace("id", Value(id));
    return options;
  }

  // The one value of the general route's one row, or null for no row.
  Value general(const std::string& text, std::int64_t id) {
    // The reference answer: the same text with the optimizer switched off. A failed run is
    // recorded as a test failure and then also yields null.
    DirGraphQuery views(*graph_);
    QueryOptions options = with_id(id);
    options.disable_optimizer = true;
    auto run = execute_read(views.query(), text, options);
    EXPECT_TRUE(run.ok()) << run.error().to_string();
    if (!run.ok() || run->rows.empty()) return Value();
    return run->rows[0][0];
  }

  // The lookup the binding keeps after a warm call of `text`.
  SharedWarmLookup warm_lookup(const std::string& text) {
    DirGraphQuery views(*graph_);
    // The order matters: this first run fills the plan cache, and the short read after it is the
    // warm call that hands back a lookup.
    EXPECT_TRUE(execute_read(views.query(), text, with_id(1)).ok());  // plans and caches the statement
    ShortReadAttempt attempt = execute_read_short(views.query(), text, with_id(1), true, true);
    EXPECT_TRUE(attempt.result && attempt.result->ok());
    EXPECT_TRUE(attempt.lookup != nullptr);
    // A lookup is tied to the graph it was made for, so its fit is checked before a test reuses it
    // with other ids.
    if (attempt.lookup) EXPECT_TRUE(warm_lookup_fits(*attempt.lookup, *graph_, true));
    return attempt.lookup;
  }

  // Shared by the general route and the lookups, so both answer from the same data.
  SharedDirGraph graph_;
};

// The lookup is made once with id 1 and then run with other ids, which shows that it keeps the
// shape of the statement and not the first answer.
TEST_F(FrontEndRoutes, AWarmLookupAnswersAsTheGeneralRoute) {
  const std::string read = "MATCH (p:P {id: $id}) RETURN p.name AS name";
  SharedWarmLookup lookup = warm_lookup(read);
  ASSERT_TRUE(lookup != nullptr);
  const DirGraphReader reader(*graph_);
  // Ids 3 and 20 exist and 99 does not. For 99 the answer carries no node, so the value compared
  // is null, as the general route gives for no row.
  for (std::int64_t id : {3, 20, 99}) {
    // The counter is read before the call and compared as a difference, so earlier uses of the
    // route do not matter.
    const std::uint64_t before = fast_routes::route_count(Route::WarmLookup);
    const Value asked(id);
    auto answer = run_warm_lookup(*lookup, *graph_, &asked, {});
    ASSERT_TRUE(answer && answer->ok());
    EXPECT_EQ(fast_routes::route_count(Route::WarmLookup), before + 1);
    // The lookup returns a node and not the projected column, so the name is read here through the
    // reader.
    const Value got = (*answer)->node ? reader.node_property(*(*answer)->node, "name") : Value();
    EXPECT_EQ(got, general(read, id)) << id;
  }

  const std::string count = "MATCH (p:P {id: $id})-[:R]->(q:P) RETURN count(q) AS n";
  lookup = warm_lookup(count);
  ASSERT_TRUE(lookup != nullptr);
  // The expected counts are 2, 1, 0 and 0. Id 20 exists without outgoing relationships and 99 is
  // missing, yet both must give a count of zero and not an absent one.
  for (std::int64_t id : {1, 19, 20, 99}) {
    const Value asked(id);
    auto answer = run_warm_lookup(*lookup, *graph_, &asked, {});
    ASSERT_TRUE(answer && answer->ok());
    ASSERT_TRUE((*answer)->count.has_value());
    // The count is cast to a signed integer so that it is compared as the integer value the query
    // returns.
    EXPECT_EQ(Value(static_cast<std::int64_t>(*(*answer)->count)), general(count, id)) << id;
  }
}

TEST_F(FrontEndRoutes, AStreamedReturnGivesTheGeneralRoutesRows) {
  const std::string text = "MATCH (p:P) RETURN p.name AS name, p.id AS id";
  // Both callbacks below append here, so the rows come out the same whether the route sends whole
  // rows, cell pieces or a mix.
  std::vector<std::vector<Value>> streamed;
  RowStream stream;
  stream.begin = [](const std::vector<std::string>&) -> Result<void> { return {}; };
  stream.rows = [&](const std::vector<std::vector<Value>>& rows) -> Result<void> {
    streamed.insert(streamed.end(), rows.begin(), rows.end());
    return {};
  };
  stream.cells = [&](const CellPiece& piece) -> Result<void> {
    for (std::size_t r = 0; r < piece.rows; ++r) {
      auto& row = streamed.emplace_back();
      for (std::size_t i = 0; i < piece.width; ++i) {
        // Cells lie row after row: with a width of 2, row 3 column 1 is cell 7.
        const StreamedCell& c = piece.cells[r * piece.width + i];
        switch (c.kind) {
          case StreamedCell::Kind::Int: row.emplace_back(c.i); break;
          case StreamedCell::Kind::Float: row.emplace_back(c.f); break;
          case StreamedCell::Kind::Text: row.emplace_back(std::string(c.text)); break;
          // For this kind the integer is an index into the piece's own values, not a number to
          // return.
          case StreamedCell::Kind::Value: row.push_back(piece.values[static_cast<std::size_t>(c.i)]); break;
          // Neither returned column should be of this kind, so meeting one fails the run.
          case StreamedCell::Kind::UniqueId: return GraphError::execution("no unique ids here");
        }
      }
    }
    return {};
  };
  DirGraphQuery views(*graph_);
  const std::uint64_t before = fast_routes::route_count(Route::StreamedReturn);
  // A successful run alone does not prove that the callbacks were used; this flag does.
  bool was_streamed = false;
  auto run = execute_read_streamed(views.query(), text, {}, stream, was_streamed);
  ASSERT_TRUE(run.ok()) << run.error().to_string();
  ASSERT_TRUE(was_streamed);
  EXPECT_EQ(fast_routes::route_count(Route::StreamedReturn), before + 1);
  QueryOptions general;
  general.disable_optimizer = true;
  // The reference must come back as collected rows, so streaming is off as well as the optimizer.
  general.streaming = false;
  auto whole = execute_read(views.query(), text, general);
  ASSERT_TRUE(whole.ok());
  // The query has no ORDER BY, so this comparison also requires both routes to give the rows in
  // the same order.
  EXPECT_EQ(streamed, whole->rows);
}

TEST(PersistedWhereBundle, AnswersTheWheresTextTestsAsTheGeneralRoute) {
  // Declared before the graph, so it is destroyed after it and the directory object outlives the
  // graph stored there.
  auto dir = storage::ScratchDir::create("tessel_bundle_route_");
  ASSERT_TRUE(dir.ok()) << dir.error().to_string();
  auto loaded = graph_file::create_disk_directory(dir->file("graph"));
  ASSERT_TRUE(loaded.ok()) << loaded.error().to_string();
  SharedDirGraph graph = std::move(loaded->graph);
  ASSERT_TRUE(execute_mut(dir_graph_make_mut(graph),
                          "UNWIND range(0, 40) AS i CREATE (:P {id: i, name: 'n' + toString(i)})", {})
                  .ok());
  // The index is built after the nodes exist, so it covers the names n0 to n40.
  auto built = build_property_index(dir_graph_make_mut(graph), "P", "name");
  ASSERT_TRUE(built.ok()) << built.error().to_string();
  ASSERT_TRUE(std::holds_alternative<PropertyIndexReport>(*built));
  // Requires the disk form of the index, the one this route reads.
  EXPECT_TRUE(std::get<PropertyIndexReport>(*built).persistent);
  // Views are made anew for each call. A failed run gives an empty list, which the check for a
  // non-empty answer below also catches.
  auto ids = [&](const std::string& text, const QueryOptions& options) {
    DirGraphQuery views(*graph);
    auto run = execute_read(views.query(), text, options);
    EXPECT_TRUE(run.ok()) << run.error().to_string();
    std::vector<Value> out;
    if (run.ok())
      for (const auto& row : run->rows) out.push_back(row[0]);
    return out;
  };
  QueryOptions general;
  general.disable_optimizer = true;
  // The three tests match eleven ids (3 and 30 to 39), id 17 and id 4. The last has its literal on
  // the left and carries a second condition that the name index cannot decide.
  for (const char* test : {"n.name STARTS WITH 'n3'", "n.name = 'n17'", "'n4' = n.name AND n.id > 0"}) {
    const std::uint64_t before = fast_routes::route_count(Route::PersistedWhereBundle);
    // ORDER BY fixes the row order, so the comparison does not depend on how a route visits the
    // nodes.
    const std::vector<Value> fast = ids(fmt::format("MATCH (n:P) WHERE {} RETURN n.id AS id ORDER BY id", test), {});
    EXPECT_GT(fast_routes::route_count(Route::PersistedWhereBundle), before) << test;
    // The WITH separates the WHERE from the MATCH, so the reference tests the names on rows
    // already matched.
    EXPECT_EQ(fast, ids(fmt::format("MATCH (n:P) WITH n WHERE {} RETURN n.id AS id ORDER BY id", test), general))
        << test;
    // Two empty answers would agree and prove nothing.
    EXPECT_FALSE(fast.empty()) << test;
  }
}

TEST(GlobalIndex, AnswersAPatternsTextsAsTheGeneralRoute) {
  auto dir = storage::ScratchDir::create("tessel_global_route_");
  ASSERT_TRUE(dir.ok()) << dir.error().to_string();
  auto loaded = graph_file::create_disk_directory(dir->file("graph"));
  ASSERT_TRUE(loaded.ok()) << loaded.error().to_string();
  SharedDirGraph graph = std::move(loaded->graph);
  // Texts the bundles hold for nodes no test can pass: an empty title kept
  // under the id, a title of a one-element list text, a number.
  ASSERT_TRUE(execute_mut(dir_graph_make_mut(graph),
                          "UNWIND range(0, 40) AS i CREATE (:P {id: i, title: 't' + toString(i), nid: 'n' + "
                          "toString(i % 7), k: i % 3}) WITH count(*) AS c CREATE (:Q {id: 't17', title: ''}), "
                          "(:Q {id: 100, title: '[\"t17\"]', nid: 'n3'}), (:Q {id: 101, nid: 3})",
                          {})
                  .ok());
  // These indexes are built for a property over the whole graph, without naming a type, so a
  // pattern with no label can use them.
  for (const char* property : {"title", "nid"}) {
    auto built = disk::build_global_property_index(*graph->disk_indexes, *graph, property);
    ASSERT_TRUE(built.ok()) << built.error().to_string();
  }
  auto ids = [&](const std::string& text, const QueryOptions& options) {
    DirGraphQuery views(*graph);
    auto run = execute_read(views.query(), text, options);
    EXPECT_TRUE(run.ok()) << run.error().to_string();
    std::vector<Value> out;
    if (run.ok())
      for (const auto& row : run->rows) out.push_back(row[0]);
    return out;
  };
  QueryOptions general;
  general.disable_optimizer = true;
  struct Case {
    const char* pattern;
    const char* where;  // the same tests as a WHERE after the MATCH
  };
  // The matches are P 17; P 17 again, as 17 % 3 is 2; Q 100; P 3, 10, 17, 24, 31 and 38 with Q
  // 100; and P 3 with 30 to 39. The property k and the labels are not in the bundles, so those
  // cases also show that the remaining tests are applied.
  const Case cases[] = {
      {"(n {title: 't17'})", "n.title = 't17'"},
      {"(n:P {title: 't17', k: 2})", "n:P AND n.title = 't17' AND n.k = 2"},
      {"(n:Q {nid: 'n3'})", "n:Q AND n.nid = 'n3'"},
      {"(n {nid: 'n3'})", "n.nid = 'n3'"},
      {"(n) WHERE n.title STARTS WITH 't3'", "n.title STARTS WITH 't3'"},
  };
  for (const Case& c : cases) {
    const std::uint64_t before = fast_routes::route_count(Route::GlobalIndex);
    const std::vector<Value> fast = ids(fmt::format("MATCH {} RETURN n.id AS id ORDER BY id", c.pattern), {});
    // At least one use is required, not exactly one.
    EXPECT_GT(fast_routes::route_count(Route::GlobalIndex), before) << c.pattern;
    EXPECT_EQ(fast, ids(fmt::format("MATCH (n) WITH n WHERE {} RETURN n.id AS id ORDER BY id", c.where), general))
        << c.pattern;
    EXPECT_FALSE(fast.empty()) << c.pattern;
  }
  // A text no bundle can answer whole (empty, or one that reads as a date)
  // leaves the route alone.
  for (const char* pattern : {"(n {title: ''})", "(n {title: '2024-01-01'})"}) {
    const std::uint64_t before = fast_routes::route_count(Route::GlobalIndex);
    // The rows are ignored here; what matters is that the query succeeds and the counter stays
    // still.
    ids(fmt::format("MATCH {} RETURN n.id AS id", pattern), {});
    EXPECT_EQ(fast_routes::route_count(Route::GlobalIndex), before) << pattern;
  }
}

}  // namespace
}  // namespace tessel::cypher::exec
