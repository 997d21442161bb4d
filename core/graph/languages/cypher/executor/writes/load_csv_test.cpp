// LOAD CSV in write statements: the file is read batch by batch and every
// batch runs the clauses after LOAD CSV; a failure in any batch rolls the
// whole statement back.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "datatypes/value_text.h"
#include "graph/languages/cypher/executor/pipeline/dir_graph_view.h"
#include "graph/languages/cypher/executor/pipeline/mutable_entry.h"
#include "graph/languages/cypher/executor/pipeline/result_rows.h"

namespace tessel::cypher::exec {
namespace {

namespace fs = std::filesystem;

// Runs LOAD CSV statements against a fresh graph and compares the rows, counters and error texts
// that come back. file writes the CSV bytes into the fixture's directory, run executes a write
// with that path as $p, and read queries the graph afterwards as rendered lines. Statements in one
// test share the graph, so an expected count may include what an earlier statement wrote.
class LoadCsvWrite : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's files.
    dir = fs::temp_directory_path() / ("tessel_load_csv_" + std::to_string(::getpid()));
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  std::string file(const std::string& name, const std::string& body) {
    // Binary mode keeps \r\n and stray bytes exactly as given. The temporary stream closes at the
    // end of the statement, so the file is complete before its path is returned.
    std::ofstream((dir / name).string(), std::ios::binary) << body;
    return (dir / name).string();
  }

  // Hands back the result unjudged, so a test can also assert on a refusal.
  Result<QueryResult> run(const std::string& text, const std::string& path) {
    QueryOptions options;
    options.params = {{"p", Value(path)}};
    return execute_mut(dir_graph_make_mut(graph), text, options);
  }

  std::vector<std::string> read(const std::string& text) {
    DirGraphQuery view(*graph);
    return read_rows(execute_read(view.query(), text, {}));
  }

  // Renders a row as one line with strings in quotes, which keeps the text '30' apart from the
  // number 30. A failed result marks the test as failed and yields no rows.
  std::vector<std::string> read_rows(Result<QueryResult> result) {
    DirGraphQuery view(*graph);
    EXPECT_TRUE(result.ok()) << result.error().to_string();
    if (!result.ok()) return {};
    std::vector<std::vector<Value>> values = result->rows;
    // A lazy result has its values resolved here, over its whole range, in place of the plain
    // rows.
    if (result->lazy_rows)
      values = lazy_range_values(*result, view.reader, result->graph_stamp, 0, result->lazy_rows->size()).value();
    std::vector<std::string> out;
    for (const auto& row : values) {
      std::string line;
      for (std::size_t i = 0; i < row.size(); ++i) {
        const Value& v = row[i];
        line += (i ? " | " : "") + (v.as_string() ? "'" + *v.as_string() + "'" : value_display_string(v));
      }
      out.push_back(line);
    }
    return out;
  }

  fs::path dir;
  SharedDirGraph graph = make_cow<DirGraph>(DirGraph::create());
};

TEST_F(LoadCsvWrite, CreatesOneNodePerRecord) {
  // Mixes both line endings, a quoted comma and doubled quotes. Bob's empty age and the two fields
  // Cy's record lacks must all read as null, while 30 stays a string.
  std::string path = file("people.csv", "name,age,note\r\nAnn,30,\"say \"\"hi\"\", ok\"\nBob,,x\nCy\n");
  auto result =
      run("LOAD CSV WITH HEADERS FROM $p AS row CREATE (:Person {name: row.name, age: row.age, note: row.note})", path);
  ASSERT_TRUE(result.ok()) << result.error().to_string();
  EXPECT_EQ(result->stats->nodes_created, 3u);
  EXPECT_EQ(read("MATCH (p:Person) RETURN p.name, p.age, p.note ORDER BY p.name"),
            (std::vector<std::string>{"'Ann' | '30' | 'say \"hi\", ok'", "'Bob' | null | 'x'", "'Cy' | null | null"}));

  // Without headers a record is a list read by position, and the empty first field of the second
  // record is null. The doubled backslash leaves the escape for the Cypher parser to read as a
  // tab.
  std::string plain = file("plain.tsv", "a\tb\n\tc\n");
  result = run("LOAD CSV FROM $p AS r FIELDTERMINATOR '\\t' CREATE (:Pair {x: r[0], y: r[1]})", plain);
  ASSERT_TRUE(result.ok()) << result.error().to_string();
  EXPECT_EQ(read("MATCH (p:Pair) RETURN p.x, p.y ORDER BY p.y"), (std::vector<std::string>{"'a' | 'b'", "null | 'c'"}));
}

TEST_F(LoadCsvWrite, ManyBatchesAndRollback) {
  std::string body;
  for (int i = 0; i < 2500; ++i) body += std::to_string(i) + "\n";
  std::string path = file("many.csv", body);
  // These nodes stay in the graph and are the 2500 counted after the failing load.
  auto ok = run("LOAD CSV FROM $p AS r CREATE (:N {v: r[0]})", path);
  ASSERT_TRUE(ok.ok()) << ok.error().to_string();
  EXPECT_EQ(ok->stats->nodes_created, 2500u);

  // The last record fails after two full batches were written: nothing stays.
  std::string bad = file("bad.csv", body + "x\n");
  // Ordinary records set n.m to an empty map, so n.m.k = 1 succeeds. Only the final x stores 5,
  // and setting .k on an integer fails, which places the error in record 2501.
  auto failed =
      run("LOAD CSV FROM $p AS r CREATE (n:M) SET n.m = CASE WHEN r[0] = 'x' THEN 5 ELSE {} END, n.m.k = 1", bad);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().to_string(), "Cypher execution error: m: expected a map for '.k', found Int64");
  EXPECT_EQ(read("MATCH (n) RETURN count(n)"), std::vector<std::string>{"2500"});
}

TEST_F(LoadCsvWrite, RecordShapesAndWholeFileClauses) {
  // The short record leaves b null, and the 4, which has no header, is dropped.
  std::string ragged = file("ragged.csv", "a,b\n1\n2,3,4\n");
  auto result = run("LOAD CSV WITH HEADERS FROM $p AS r CREATE (:R {a: r.a, b: r.b})", ragged);
  ASSERT_TRUE(result.ok()) << result.error().to_string();
  EXPECT_EQ(read("MATCH (n:R) RETURN n.a, n.b ORDER BY n.a"), (std::vector<std::string>{"'1' | null", "'2' | '3'"}));

  // An aggregate needs every row at once: the file is one batch and the
  // count covers all of it.
  std::string two = file("two.csv", "x\ny\n");
  result = run("LOAD CSV FROM $p AS r CREATE (n:C {v: r[0]}) RETURN count(n) AS c", two);
  ASSERT_TRUE(result.ok()) << result.error().to_string();
  EXPECT_EQ(result->columns, std::vector<std::string>{"c"});
  ASSERT_EQ(result->rows.size(), 1u);
  EXPECT_EQ(value_display_string(result->rows[0][0]), "2");

  // A header with no records is valid and creates nothing, unlike the empty file in SourceErrors.
  std::string header_only = file("header.csv", "a,b\n");
  result = run("LOAD CSV WITH HEADERS FROM $p AS r CREATE (:H)", header_only);
  ASSERT_TRUE(result.ok()) << result.error().to_string();
  EXPECT_EQ(result->stats->nodes_created, 0u);

  // The byte 0xFF never occurs in valid UTF-8. The first record is fine, so the final count of 0
  // also shows that its node was not kept.
  std::string broken = file("broken.csv", "ok\n\xff\n");
  result = run("LOAD CSV FROM $p AS r CREATE (:B)", broken);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().to_string(),
            "Cypher execution error: LOAD CSV failed reading " + broken + " at row 2: invalid UTF-8 in a field");
  EXPECT_EQ(read("MATCH (n:B) RETURN count(n)"), std::vector<std::string>{"0"});
}

// A read statement that begins with LOAD CSV runs the same batches through
// the read pipeline; PROFILE shows the LOAD CSV row there, not on writes.
TEST_F(LoadCsvWrite, ReadStatementsAndProfile) {
  std::string body;
  for (int i = 0; i < 2500; ++i) body += std::to_string(i) + "\n";
  const std::string path = file("many.csv", body);
  QueryOptions options;
  options.params = {{"p", Value(path)}};
  // Takes options by reference, so the access change further down applies to later calls.
  auto read_with = [&](const std::string& text) {
    DirGraphQuery view(*graph);
    return execute_read(view.query(), text, options);
  };
  auto all = read_with("LOAD CSV FROM $p AS r RETURN r[0] AS v");
  ASSERT_TRUE(all.ok()) << all.error().to_string();
  EXPECT_EQ(all->columns, std::vector<std::string>{"v"});
  // The result may arrive lazy or materialised; the count is taken from whichever form it has.
  EXPECT_EQ(all->lazy_rows ? all->lazy_rows->size() : all->rows.size(), 2500u);
  // The two matches are the last records of the file, so the filter has to see every batch, and
  // 'x' matches none.
  EXPECT_EQ(read_rows(read_with("LOAD CSV FROM $p AS r WITH r WHERE r[0] IN ['2498', '2499', 'x'] RETURN r[0]")),
            (std::vector<std::string>{"'2498'", "'2499'"}));
  EXPECT_EQ(read_rows(read_with("LOAD CSV FROM $p AS r RETURN count(*) AS n")), std::vector<std::string>{"2500"});

  auto profiled = read_with("PROFILE LOAD CSV FROM $p AS r RETURN r[0] AS v");
  ASSERT_TRUE(profiled.ok()) << profiled.error().to_string();
  ASSERT_TRUE(profiled->profile.has_value());
  ASSERT_EQ(profiled->profile->size(), 2u);
  // The first entry is LOAD CSV itself: nothing flows in, and its output is the total over all
  // batches.
  EXPECT_EQ((*profiled->profile)[0].rows_in, 0u);
  EXPECT_EQ((*profiled->profile)[0].rows_out, 2500u);
  EXPECT_EQ((*profiled->profile)[1].clause, "Return");
  EXPECT_EQ((*profiled->profile)[1].rows_in, 2500u);

  auto written = run("PROFILE LOAD CSV FROM $p AS r CREATE (:N {v: r[0]})", path);
  ASSERT_TRUE(written.ok()) << written.error().to_string();
  ASSERT_TRUE(written->profile.has_value());
  // On a write the sole entry is Create, whose rows are again summed over the batches.
  ASSERT_EQ(written->profile->size(), 1u);
  EXPECT_EQ((*written->profile)[0].clause, "Create");
  EXPECT_EQ((*written->profile)[0].rows_out, 2500u);

  // The caller's grant decides on both routes.
  options.load_csv_access = CsvImportAccess{CsvImportAccess::Disabled{}};
  auto refused = read_with("LOAD CSV FROM $p AS r RETURN r");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().to_string(), "Cypher execution error: " + std::string(kLoadCsvDisabled));
  // Calls execute_mut directly because run builds its own options and would not carry the disabled
  // access.
  auto refused_write = execute_mut(dir_graph_make_mut(graph), "LOAD CSV FROM $p AS r CREATE (:T)", options);
  ASSERT_FALSE(refused_write.ok());
  EXPECT_EQ(refused_write.error().to_string(), "Cypher execution error: " + std::string(kLoadCsvDisabled));
}

TEST_F(LoadCsvWrite, SourceErrors) {
  const std::pair<std::string, std::string> cases[] = {
      {"LOAD CSV FROM null AS r CREATE (:T)",
       "Cypher execution error: LOAD CSV FROM evaluated to null — check the parameter you passed"},
      {"LOAD CSV FROM 5 AS r CREATE (:T)",
       "Cypher execution error: LOAD CSV FROM expects a string path or file:// URL, got Int64"},
      {"LOAD CSV WITH HEADERS FROM $p AS r CREATE (:T)",
       "Cypher execution error: LOAD CSV WITH HEADERS was given an empty file: " + (dir / "empty.csv").string()},
  };
  // The first two cases fail on the FROM expression and never use this path; the third needs the
  // file to exist and be empty.
  std::string empty = file("empty.csv", "");
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text);
    auto result = run(text, empty);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().to_string(), message);
  }
  // Without headers no first line is required, so the same empty file is a load of zero records.
  auto none = run("LOAD CSV FROM $p AS r CREATE (:T)", empty);
  ASSERT_TRUE(none.ok()) << none.error().to_string();
  EXPECT_EQ(none->stats->nodes_created, 0u);
}

}  // namespace
}  // namespace tessel::cypher::exec
