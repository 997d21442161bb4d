// The pipeline's walk (PROFILE rows, starting rows, row budget) and the
// statement analyses the write route asks of a parsed query.
#include <gtest/gtest.h>

#include "graph/languages/cypher/executor/match/dir_graph_reader.h"
#include "graph/languages/cypher/executor/match/match_testing.h"
#include "graph/languages/cypher/executor/pipeline/clause_pipeline.h"
#include "graph/languages/cypher/executor/pipeline/mutable_entry.h"
#include "graph/languages/cypher/executor/pipeline/query_entry.h"
#include "graph/languages/cypher/executor/testing.h"
#include "graph/languages/cypher/planner/planned_query.h"
#include "platform/fast_routes.h"

namespace tessel::cypher::exec {
namespace {

// A failed parse is recorded as a non-fatal failure with the text and error, and the test goes on
// with an empty query.
CypherQuery parsed(const std::string& text) {
  auto q = parse_query(text);
  EXPECT_TRUE(q.ok()) << text << ": " << (q.ok() ? "" : q.error().to_string());
  return q.ok() ? std::move(q).value() : CypherQuery{};
}

// UNWIND starts from one row and makes three, the WHERE on WITH drops the value 1 and leaves two,
// and RETURN passes both on. Without the PROFILE prefix the result has no profile at all.
TEST(ClausePipeline, ProfileRowsCountRowsInAndOut) {
  StaticGraphView planner;
  testing::FakeGraph reader;
  QueryGraph graph{planner, reader, {}};
  auto result = execute_read(graph, "PROFILE UNWIND [1, 2, 3] AS x WITH x WHERE x > 1 RETURN x", {});
  ASSERT_TRUE(result.ok()) << result.error().to_string();
  ASSERT_TRUE(result->profile);
  std::vector<std::tuple<std::string, std::uint64_t, std::uint64_t>> got;
  for (const ProfileRow& r : *result->profile) got.emplace_back(r.clause, r.rows_in, r.rows_out);
  EXPECT_EQ(got, (std::vector<std::tuple<std::string, std::uint64_t, std::uint64_t>>{
                     {"Unwind", 1, 3}, {"With", 3, 2}, {"Return", 2, 2}}));
  auto plain = execute_read(graph, "UNWIND [1] AS x RETURN x", {});
  ASSERT_TRUE(plain.ok());
  EXPECT_FALSE(plain->profile);
}

// With no clauses to run, rows and columns come back as they went in. The second half shows that
// the work budget applies to each step and not to their sum.
TEST(ClausePipeline, EmptyPlanReturnsTheInputAndBudgetsCountEachStep) {
  ExecutionContext ctx;
  CypherQuery empty;
  RowSet input;
  input.rows.resize(2);
  input.columns = {"a"};
  auto out = run_clause_pipeline(ctx, empty, std::move(input), nullptr);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->rows.size(), 2u);
  EXPECT_EQ(out->columns, std::vector<std::string>{"a"});

  // UNWIND and RETURN each handle 5 rows, 10 in total, and still fit a budget of 5.
  ctx.budget->max_work_units = 5;
  EXPECT_TRUE(run_clause_pipeline(ctx, parsed("UNWIND [1,2,3,4,5] AS x RETURN x"), RowSet{}, nullptr).ok());
  // Six starting rows make RETURN produce six, one above the same budget, so the error names
  // Return.
  RowSet six;
  six.rows.resize(6);
  auto over = run_clause_pipeline(ctx, parsed("RETURN 1 AS x"), std::move(six), nullptr);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(failure_message(over.error()),
            "Query produced 6 rows while executing Return, exceeding the max_work_units budget of 5. Add a LIMIT "
            "clause or raise max_work_units.");
}

// The check after a step names what produced its rows: a MATCH folded into
// the grouping after it names the streaming pipeline, any other step its
// clause.
TEST(ClausePipeline, TheCeilingAfterAStepNamesWhatProducedItsRows) {
  // The three names differ, so grouping by name gives three rows with a count of 1, one above the
  // ceiling of 2 used below.
  testing::GraphFixture fixture;
  fixture.node("Person", 1, "Alice");
  fixture.node("Person", 2, "Bob");
  fixture.node("Person", 3, "Carol");
  // No work budget is set in this test, so the expected text is the ceiling's "materialized"
  // wording, which differs from the budget's "produced" wording tested above.
  const auto ceiling_text = [](const std::string& operation) {
    return "Query materialized 3 rows while executing " + operation +
           ", exceeding the safety ceiling of 2 rows that applies when no max_work_units is set. Add a LIMIT "
           "clause, or set an explicit max_work_units (per query: max_work_units=\u2026; per graph or session: "
           "set_default_max_work_units(\u2026)) to choose your own ceiling.";
  };
  struct Case {
    const char* query;
    std::string operation;
  } cases[] = {
      {"MATCH (n:Person) RETURN n.name AS k, count(*) AS c", "streaming pipeline"},
      {"UNWIND [1, 2, 3] AS x RETURN x", "Unwind"},
  };
  for (const Case& c : cases) {
    auto ctx = fixture.context();
    // The last argument is the ceiling. Three rows fail under 2 and pass under 3 below, so the
    // limit itself is still allowed.
    auto over = run_clause_pipeline(*ctx, parsed(c.query), RowSet{}, nullptr, nullptr, 2);
    ASSERT_FALSE(over.ok()) << c.query;
    EXPECT_EQ(failure_message(over.error()), ceiling_text(c.operation)) << c.query;
    auto within = run_clause_pipeline(*ctx, parsed(c.query), RowSet{}, nullptr, nullptr, 3);
    ASSERT_TRUE(within.ok()) << c.query << ": " << within.error().to_string();
    EXPECT_EQ(within->rows.size(), 3u) << c.query;
  }
}

// A grouping over rows that no MATCH made just before folds them one at a
// time when the query streams: the check after it names the streaming
// pipeline; collected, it names the clause.
TEST(ClausePipeline, AGroupingOverHeldRowsIsStreamed) {
  // No graph is attached: the plan is a lone RETURN that reads only the rows handed to it.
  ExecutionContext ctx;
  const CypherQuery plan = parsed("RETURN x AS k, count(*) AS c");
  // Builds new rows on each call, because a run takes its input by value and the loop needs four
  // such inputs. The values 1, 2 and 3 are distinct, so each forms its own group.
  auto held = [] {
    RowSet rows;
    for (std::int64_t x : {1, 2, 3}) row_set_value(rows.rows.emplace_back(), "x", Value(x));
    return rows;
  };
  const auto ceiling_text = [](const std::string& operation) {
    return "Query materialized 3 rows while executing " + operation +
           ", exceeding the safety ceiling of 2 rows that applies when no max_work_units is set. Add a LIMIT "
           "clause, or set an explicit max_work_units (per query: max_work_units=\u2026; per graph or session: "
           "set_default_max_work_units(\u2026)) to choose your own ceiling.";
  };
  for (bool streaming : {true, false}) {
    ctx.streaming = streaming;
    // The counter may already have been raised by earlier runs, so the test compares the
    // difference and not the absolute count.
    const std::uint64_t before = fast_routes::route_count(fast_routes::Route::MaterializedStream);
    auto over = run_clause_pipeline(ctx, plan, held(), nullptr, nullptr, 2);
    ASSERT_FALSE(over.ok()) << streaming;
    EXPECT_EQ(failure_message(over.error()), ceiling_text(streaming ? "streaming pipeline" : "Return"));
    // The streamed route is counted once even though the ceiling then refused its rows. This is
    // read before the second run, which could raise the counter again.
    EXPECT_EQ(fast_routes::route_count(fast_routes::Route::MaterializedStream) - before, streaming ? 1u : 0u);
    auto within = run_clause_pipeline(ctx, plan, held(), nullptr, nullptr, 3);
    ASSERT_TRUE(within.ok()) << within.error().to_string();
    EXPECT_EQ(within->columns, (std::vector<std::string>{"k", "c"}));
    ASSERT_EQ(within->rows.size(), 3u);
    // Groups are expected in the order their keys first appeared, so the key x sits at index x -
    // 1, in both the streamed and the collected mode.
    for (std::int64_t x : {1, 2, 3}) {
      EXPECT_EQ(*row_value(within->rows[x - 1], "k"), Value(x));
      EXPECT_EQ(*row_value(within->rows[x - 1], "c"), Value(std::int64_t{1}));
    }
  }
}

// An opening MATCH answered with its top-k from the embedding store or the
// text index: the check after it names the retrieval.
TEST(ClausePipeline, TheCeilingAfterARetrievalNamesTheRetrieval) {
  // The setup makes four documents with ids 1 to 4: even ids hold 'solar roof', odd ids 'roof',
  // and each vector is [1.0, id]. The statements run in this order because the embeddings and the
  // text index are built over nodes that must already exist.
  SharedDirGraph graph = make_cow<DirGraph>(DirGraph::create());
  for (const char* setup : {
           "UNWIND range(1, 4) AS i CREATE (:Doc {id: i, body: CASE i % 2 WHEN 0 THEN 'solar roof' ELSE 'roof' END})",
           "MATCH (d:Doc) WITH d ORDER BY d.id WITH collect({node: d, vector: [1.0, toFloat(d.id)]}) AS es "
           "CALL db.node_embeddings.set({type: 'Doc', text_column: 'body', entries: es}) YIELD stored RETURN stored",
           "CALL db.node_text_index.build({type: 'Doc', text_column: 'body'}) YIELD indexed RETURN indexed",
       }) {
    auto done = execute_mut(dir_graph_make_mut(graph), setup, {});
    ASSERT_TRUE(done.ok()) << setup << ": " << done.error().to_string();
  }
  // Made after all setup statements, so the queries below see the nodes, the embeddings and the
  // text index.
  DirGraphReader reader(*graph);
  ExecutionContext ctx;
  ctx.graph = &reader;
  struct Case {
    const char* query;
    const char* operation;
  } cases[] = {
      {"MATCH (d:Doc) RETURN d.id AS id ORDER BY vector_score(d, 'body_emb', [1.0, 0.0]) DESC LIMIT 3",
       "vector retrieval"},
      {"MATCH (d:Doc) RETURN d.id AS id ORDER BY text_bm25(d, 'body', 'solar roof') DESC LIMIT 3", "FusedTextBm25TopK"},
  };
  for (const Case& c : cases) {
    // Uses the optimized plan, where the tests above run the parsed clauses as they stand; the
    // expected operation names are those of the retrieval and not of a written clause.
    const CypherQuery plan = cypher::testing::optimized_plan(c.query);
    const std::uint64_t served = fast_routes::route_count(fast_routes::Route::StoreRetrieval);
    auto over = run_clause_pipeline(ctx, plan, RowSet{}, nullptr, nullptr, 2);
    ASSERT_FALSE(over.ok()) << c.query;
    // Confirms that the rows came from a store retrieval, even though the run then failed at the
    // ceiling. Without this check only the error text would tell the routes apart.
    EXPECT_GT(fast_routes::route_count(fast_routes::Route::StoreRetrieval), served) << c.query;
    // LIMIT 3 over four documents leaves three rows, again one above the ceiling of 2.
    EXPECT_EQ(failure_message(over.error()),
              std::string("Query materialized 3 rows while executing ") + c.operation +
                  ", exceeding the safety ceiling of 2 rows that applies when no max_work_units is set. Add a "
                  "LIMIT clause, or set an explicit max_work_units (per query: max_work_units=\u2026; per graph or "
                  "session: set_default_max_work_units(\u2026)) to choose your own ceiling.")
        << c.query;
    auto within = run_clause_pipeline(ctx, plan, RowSet{}, nullptr, nullptr, 3);
    ASSERT_TRUE(within.ok()) << c.query << ": " << within.error().to_string();
    EXPECT_EQ(within->rows.size(), 3u) << c.query;
  }
}

// The deadline lies a millisecond in the past and the cancel flag is set before the run starts, so
// even a single RETURN that needs no graph must stop.
TEST(ClausePipeline, DeadlineAndCancelAreCheckedBeforeTheFirstClause) {
  ExecutionContext ctx;
  ctx.deadline = std::chrono::steady_clock::now() - std::chrono::milliseconds(1);
  auto late = run_clause_pipeline(ctx, parsed("RETURN 1 AS x"), RowSet{}, nullptr);
  ASSERT_FALSE(late.ok());
  // Only the opening of the message is compared, which leaves the hints free to change.
  EXPECT_TRUE(failure_message(late.error()).starts_with("Query timed out. Hints:"));
  ExecutionContext cancelled;
  cancelled.cancel_flag = std::make_shared<std::atomic<bool>>(true);
  auto stopped = run_clause_pipeline(cancelled, parsed("RETURN 1 AS x"), RowSet{}, nullptr);
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(failure_message(stopped.error()), "Query cancelled");
}

// One statement covers each source of names at once, and the expected list also fixes their order.
TEST(StatementAnalyses, WriteNamesFastPathAndChangeCapture) {
  std::vector<std::string> names;
  collect_write_names(parsed("CREATE (a:Person:Admin {name: 'x'})-[:KNOWS {since: 1}]->(b) "
                             "SET a.age = 3, a:Tagged REMOVE b.old MERGE (c:City {code: 1}) ON CREATE SET c.n = 1")
                          .clauses,
                      names);
  // The names follow the written order. The unlabelled (b) and the property values add nothing,
  // and MERGE gives its pattern's City and code before the n of its ON CREATE.
  EXPECT_EQ(names, (std::vector<std::string>{"Person", "Admin", "name", "KNOWS", "since", "age", "Tagged", "old",
                                             "City", "code", "n"}));

  // A plain property write passes; a label write, a statement with no write, and a write hidden in
  // a FOREACH body do not.
  EXPECT_TRUE(disk_write_fast_path(parsed("MATCH (n) SET n.a = 1").clauses));
  EXPECT_FALSE(disk_write_fast_path(parsed("MATCH (n) SET n:Label").clauses));
  EXPECT_FALSE(disk_write_fast_path(parsed("MATCH (n) RETURN n").clauses));
  EXPECT_FALSE(disk_write_fast_path(parsed("UNWIND [1] AS x FOREACH (y IN [1] | CREATE (:A))").clauses));

  // Covers a name in upper case, a procedure with the same prefix that switches nothing, and a
  // call nested in a subquery.
  EXPECT_TRUE(calls_change_capture_procedure(parsed("CALL DB.CDC.ENABLE()").clauses[0]));
  EXPECT_FALSE(calls_change_capture_procedure(parsed("CALL db.cdc.query()").clauses[0]));
  EXPECT_TRUE(calls_change_capture_procedure(parsed("CALL { CALL db.cdc.disable() RETURN 1 AS x }").clauses[0]));
}

// The caller's map already has a value under the store key, which shows when it survives: with no
// stores it stays 1, with two stores the copy holds the list instead. The other parameter is
// carried over, and the caller's own map is unchanged.
TEST(StatementAnalyses, SeriesStoreParameterIsAddedToACopy) {
  ParamMap params{{"__ts_stores", Value(1)}, {"a", Value(2)}};
  EXPECT_EQ(add_series_store_parameter(params, {}).at("__ts_stores"), Value(1));
  ParamMap out = add_series_store_parameter(params, {"s1", "s2"});
  EXPECT_EQ(out.at("__ts_stores"), Value(ValueList{Value("s1"), Value("s2")}));
  EXPECT_EQ(out.at("a"), Value(2));
  EXPECT_EQ(params.at("__ts_stores"), Value(1));
}

}  // namespace
}  // namespace tessel::cypher::exec
