// Streamed reads whose rows come as cells straight from a loaded graph's
// typed columns: the cells give the values the whole-result path gives, in
// its order, after edits that leave changed and removed rows beside the
// columns; a failing sink ends the run.
#include "graph/languages/cypher/executor/pipeline/streamed_read.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "datatypes/value_text.h"
#include "graph/io/file/graph_file_io.h"
#include "graph/languages/cypher/executor/pipeline/dir_graph_view.h"
#include "graph/languages/cypher/executor/pipeline/mutable_entry.h"
#include "graph/languages/cypher/executor/pipeline/result_rows.h"

namespace tessel::cypher::exec {
namespace {

namespace fsys = std::filesystem;

// Fixture that saves a built graph and loads it back, so the reads run on the loaded copy. Its two
// helpers turn the streamed cells and the whole result into the same kind of debug strings, which
// makes the two runs comparable row by row.
class StreamedCells : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = (fsys::path(::testing::TempDir()) / "streamed_cells.tqz").string();
    // 5000 rows are more than the 4096 that fill one piece, so a scan needs two. For i = 7, s is
    // null and m is 'x'; for i = 8, f is 2.0, s is 'v,8' and m is the integer 8. Only the first
    // ten rows have an o.
    DirGraph made = DirGraph::create();
    // Columns of each kind, with gaps, and one column of mixed kinds.
    ASSERT_TRUE(execute_mut(made,
                            "UNWIND range(0, 4999) AS i CREATE (:R {i: i, f: toFloat(i) / 4, "
                            "s: CASE WHEN i % 7 = 0 THEN null ELSE 'v,' + toString(i) END, "
                            "m: CASE WHEN i % 2 = 0 THEN i ELSE 'x' END, o: CASE WHEN i < 10 THEN i END})",
                            {})
                    .ok());
    SharedDirGraph shared = make_cow<DirGraph>(std::move(made));
    ASSERT_TRUE(graph_file::save_graph(shared, path_, false).ok());
    auto loaded = graph_file::load_graph_file(path_);
    ASSERT_TRUE(loaded.ok()) << loaded.error().to_string();
    // From here the tests read and edit the loaded graph, not the one built above.
    graph_ = std::move(loaded->graph);
  }
  // Runs even when SetUp stopped early; removing a file that does not exist returns false and does
  // not throw.
  void TearDown() override { fsys::remove(path_); }

  // Each streamed cell as the value it stands for, a row per match.
  Result<std::vector<std::vector<std::string>>> streamed(const std::string& text, std::size_t& pieces) {
    std::vector<std::vector<std::string>> rows;
    RowStream stream;
    stream.begin = [](const std::vector<std::string>&) -> Result<void> { return {}; };
    // Failing here ends the run with an error, so a scan that fell back to whole rows cannot pass
    // unnoticed.
    stream.rows = [](const std::vector<std::vector<Value>>&) -> Result<void> {
      return GraphError::execution("a node scan's rows come as cells");
    };
    // The piece is cleared and refilled for the next call and its texts are borrowed, so every
    // cell is turned into an owned string before returning.
    stream.cells = [&](const CellPiece& piece) -> Result<void> {
      ++pieces;
      for (std::size_t r = 0; r < piece.rows; ++r) {
        auto& row = rows.emplace_back();
        for (std::size_t i = 0; i < piece.width; ++i) {
          // Cells lie row after row: with a width of 5, column 3 of row 2 is cell 13.
          const StreamedCell& c = piece.cells[r * piece.width + i];
          switch (c.kind) {
            case StreamedCell::Kind::Int: row.push_back(value_debug_string(Value(c.i))); break;
            case StreamedCell::Kind::UniqueId: row.push_back("id " + std::to_string(c.i)); break;
            case StreamedCell::Kind::Float: row.push_back(value_debug_string(Value(c.f))); break;
            case StreamedCell::Kind::Text: row.push_back(value_debug_string(Value(std::string(c.text)))); break;
            case StreamedCell::Kind::Value:
              // For this kind `i` is no value but the position in the piece's `values`.
              row.push_back(value_debug_string(piece.values[static_cast<std::size_t>(c.i)]));
              break;
          }
        }
      }
      return {};
    };
    DirGraphQuery views(*graph_);
    bool was_streamed = false;
    auto run = execute_read_streamed(views.query(), text, {}, stream, was_streamed);
    if (!run.ok()) return std::move(run).error();
    // Without streaming the callbacks are never called, and `rows` would be empty for that reason
    // alone.
    EXPECT_TRUE(was_streamed);
    return rows;
  }

  // The rows the whole-result path gives (WITH keeps the match order).
  std::vector<std::vector<std::string>> whole(const std::string& text) {
    DirGraphQuery views(*graph_);
    auto run = execute_read(views.query(), text, {});
    EXPECT_TRUE(run.ok()) << run.error().to_string();
    std::vector<std::vector<std::string>> rows;
    if (!run.ok()) return rows;
    std::vector<std::vector<Value>> values = run->rows;
    // A result may come back with its rows still unread; they are then read over the full range,
    // from the same graph instance and version, and take the place of `rows`.
    if (run->lazy_rows) {
      auto read = lazy_range_values(*run, views.reader, {graph_->instance, graph_->version}, 0, run->lazy_rows->size());
      EXPECT_TRUE(read.ok());
      if (read.ok()) values = std::move(read).value();
    }
    for (const auto& row : values) {
      auto& out = rows.emplace_back();
      for (const Value& v : row) out.push_back(value_debug_string(v));
    }
    return rows;
  }

  std::string path_;
  SharedDirGraph graph_;
};

TEST_F(StreamedCells, GiveTheWholeResultsValuesBeforeAndAfterEdits) {
  const std::string streamed_text = "MATCH (r:R) RETURN r.i AS i, r.f AS f, r.s AS s, r.m AS m, r.o AS o";
  const std::string whole_text = "MATCH (r:R) WITH r RETURN r.i AS i, r.f AS f, r.s AS s, r.m AS m, r.o AS o";
  // The edits add up on one graph. The second changes the ten rows 1, 501, ... 4501 and puts a
  // text where f held floats; the third deletes the eleven rows 3, 502, ... 4993, which leaves
  // 4989.
  for (const char* edit : {"", "MATCH (r:R) WHERE r.i % 500 = 1 SET r.s = 'changed', r.f = 'now text' REMOVE r.m",
                           "MATCH (r:R) WHERE r.i % 499 = 3 DETACH DELETE r"}) {
    SCOPED_TRACE(edit);
    if (*edit != '\0') ASSERT_TRUE(execute_mut(dir_graph_make_mut(graph_), edit, {}).ok());
    std::size_t pieces = 0;
    auto cells = streamed(streamed_text, pieces);
    ASSERT_TRUE(cells.ok()) << cells.error().to_string();
    // Even the 4989 rows left after the deletes exceed one piece of 4096.
    EXPECT_GT(pieces, 1u);
    const auto expected = whole(whole_text);
    // Keeps two empty results from counting as a match.
    ASSERT_GT(expected.size(), 4900u);
    EXPECT_EQ(*cells, expected);
  }
}

TEST_F(StreamedCells, AFailingSinkEndsTheRun) {
  std::size_t calls = 0;
  RowStream stream;
  stream.begin = [](const std::vector<std::string>&) -> Result<void> { return {}; };
  stream.rows = [](const std::vector<std::vector<Value>>&) -> Result<void> { return {}; };
  stream.cells = [&](const CellPiece&) -> Result<void> {
    ++calls;
    return GraphError::cancelled();
  };
  DirGraphQuery views(*graph_);
  bool was_streamed = false;
  auto run = execute_read_streamed(views.query(), "MATCH (r:R) RETURN r.i AS i", {}, stream, was_streamed);
  EXPECT_FALSE(run.ok());
  // The 5000 rows would make a second piece; the first failure returns before it is built.
  EXPECT_EQ(calls, 1u);
}

// A streamed row that binds a relationship reads r.key as the evaluator
// does: the reserved keys answer where nothing is stored under them.
TEST(StreamedRows, ReadRelationshipKeysAsTheEvaluatorDoes) {
  DirGraph g = DirGraph::create();
  ASSERT_TRUE(execute_mut(g, "CREATE (:A {n: 1})-[:T {w: 2}]->(:A {n: 2})", {}).ok());
  std::vector<std::vector<std::string>> rows;
  // `cells` stays unset, and the pattern is more than one node, so the rows arrive through `rows`.
  RowStream stream;
  stream.begin = [](const std::vector<std::string>&) -> Result<void> { return {}; };
  stream.rows = [&](const std::vector<std::vector<Value>>& piece) -> Result<void> {
    for (const auto& row : piece) {
      auto& out = rows.emplace_back();
      for (const Value& v : row) out.push_back(value_debug_string(v));
    }
    return {};
  };
  DirGraphQuery views(g);
  bool was_streamed = false;
  auto run = execute_read_streamed(
      views.query(), "MATCH (a {n: 1})-[r:T]->(b) RETURN r.w AS w, r.type AS t, r.id AS i, r.start AS s, r.end_id AS e",
      {}, stream, was_streamed);
  ASSERT_TRUE(run.ok()) << run.error().to_string();
  EXPECT_TRUE(was_streamed);
  // Only w is stored on the relationship. The id comes back as a plain integer, while the start
  // and end nodes come back as UniqueId values, 0 and 1 in order of creation.
  const std::vector<std::vector<std::string>> expected = {
      {value_debug_string(Value(std::int64_t{2})), value_debug_string(Value(std::string("T"))),
       value_debug_string(Value(std::int64_t{0})), value_debug_string(Value(UniqueId{0})),
       value_debug_string(Value(UniqueId{1}))}};
  EXPECT_EQ(rows, expected);
}

}  // namespace
}  // namespace tessel::cypher::exec
