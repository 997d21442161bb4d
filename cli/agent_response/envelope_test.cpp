/*
 * Checks the JSON envelope that wraps a query result or a failure, calling the builders directly
 * with hand-made results so that no query is executed. Each test builds an envelope and reads
 * members back by key, or compares its dumped text. Because rows and query text are supplied
 * separately, the tests can make them disagree, as with a limit of 3 and two rows. They fix the
 * member order, the caps on the navigation part and the form of the JSON pointers offered for
 * follow-up.
 */
#include "cli/agent_response/envelope.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>

namespace tessel::cli {
namespace {

using cypher::exec::QueryResult;
using nlohmann::json;

// Sets the columns and rows and leaves every other member of the result at its default.
QueryResult result_of(std::vector<std::string> columns, std::vector<std::vector<Value>> rows) {
  QueryResult r;
  r.columns = std::move(columns);
  r.rows = std::move(rows);
  return r;
}

// Reduces a target list to its pointers in order, so that tests can compare position and spelling
// without the other target members.
std::vector<std::string> pointers(const json& targets) {
  std::vector<std::string> out;
  for (const auto& t : targets) out.push_back(t["json_pointer"].get<std::string>());
  return out;
}

TEST(Envelope, LiteralLimitCoverage) {
  struct Case {
    const char* query;
    std::size_t rows;
    json limits;
    const char* status;
  };
  // The row count is chosen independently of the query: three rows against LIMIT 3 match, two do
  // not. A parameter such as $n is not a literal, and the incomplete "MATCH (" yields no limit
  // instead of an error, so both report an empty list.
  const Case cases[] = {
      {"UNWIND range(1, 9) AS i RETURN i LIMIT 3", 3, json::array({3}), "executed_rows_match_a_literal_limit"},
      {"UNWIND range(1, 9) AS i RETURN i LIMIT 3", 2, json::array({3}), "executed_rows_do_not_match_a_literal_limit"},
      {"RETURN 1", 1, json::array(), "no_literal_limit"},
      {"UNWIND range(1, 9) AS i RETURN i LIMIT $n", 1, json::array(), "no_literal_limit"},
      {"MATCH (", 0, json::array(), "no_literal_limit"},
  };
  for (const Case& c : cases) {
    const json env =
        build_result_envelope(result_of({"i"}, std::vector<std::vector<Value>>(c.rows, {Value(1)})), c.query, "g.tqz");
    EXPECT_EQ(env["coverage"]["query_literal_limits"], c.limits) << c.query;
    EXPECT_EQ(env["coverage"]["literal_limit_status"], c.status) << c.query;
    EXPECT_EQ(env["coverage"]["executed_rows"], c.rows);
  }
}

TEST(Envelope, MembersAndNullDiagnostics) {
  const json env = build_result_envelope(result_of({"a"}, {{Value(1)}}), "RETURN 1 AS a", "dir/g.tqz");
  // The json type keeps object keys sorted, so the dump has a fixed order from "columns" to
  // "schema_version". Each marker's offset is collected, and ascending offsets prove that order.
  // The last marker also pins that the rows come directly before the schema version, which closes
  // the document.
  const std::string text = env.dump();
  std::vector<std::size_t> at;
  for (const char* member : {"{\"columns\"", ",\"coverage\"", ",\"diagnostics\"", ",\"identity\"", ",\"kind\"",
                             ",\"navigation\"", ",\"operation\"", ",\"representation\"", "]],\"schema_version\":1}"}) {
    at.push_back(text.find(member));
  }
  EXPECT_TRUE(std::is_sorted(at.begin(), at.end())) << text;
  EXPECT_TRUE(env["diagnostics"].is_null());
  EXPECT_TRUE(env["coverage"]["engine_row_limit"].is_null());
  EXPECT_EQ(env["identity"]["footer"], "Graph: dir/g.tqz");
  EXPECT_EQ(env["operation"], (json{{"mutation", false}, {"output_format", "rows"}}));
  EXPECT_EQ(env["representation"]["text_kind"], "agent_json");
  EXPECT_EQ(env["rows"], json::array({json::array({1})}));
}

TEST(Envelope, NavigationBounds) {
  // Thirty columns exceed the navigation cap of 24, which leaves 30 - 24 = 6 counted as omitted.
  // The 200-character name is cut to 128 in navigation but stays whole in the envelope's own
  // column list.
  std::vector<std::string> thirty;
  for (int i = 0; i < 30; ++i) thirty.push_back("c" + std::to_string(i));
  thirty[0] = std::string(200, 'n');
  const json wide = build_result_envelope(result_of(thirty, {}), "", "g");
  const json& nav = wide["navigation"];
  EXPECT_EQ(nav["available"]["column_count"], 30);
  EXPECT_EQ(nav["available"]["columns"].size(), 24u);
  EXPECT_EQ(nav["available"]["columns"][0], std::string(128, 'n'));
  EXPECT_EQ(wide["columns"][0], std::string(200, 'n'));
  EXPECT_EQ(nav["omission"]["column_names"], 6);
  EXPECT_EQ(nav["available"]["row_count"], 0);
  EXPECT_TRUE(nav["observed_value_targets"].empty());
  EXPECT_EQ(nav["targets"].size(), 4u);
  EXPECT_EQ(nav["sections"].size(), 7u);
  EXPECT_EQ(build_result_envelope(result_of(std::vector<std::string>(10, "x"), {}), "",
                                  "g")["navigation"]["omission"]["column_names"],
            0);

  // The grid holds 200 cells and 16 are offered, taken row by row. The first ten cover row 0, so
  // index 9 is column 9 of row 0 and index 15 is column 15 - 10 = 5 of row 1.
  std::vector<std::vector<Value>> grid(20, std::vector<Value>(10, Value(1)));
  const json many = build_result_envelope(result_of(std::vector<std::string>(10, "x"), grid), "", "g");
  const auto observed = pointers(many["navigation"]["observed_value_targets"]);
  ASSERT_EQ(observed.size(), 16u);
  EXPECT_EQ(observed[9], "/rows/0/9");
  EXPECT_EQ(observed[15], "/rows/1/5");
}

TEST(Envelope, ObservedTargetsEscapeAndStopAtDepth) {
  // In a JSON pointer "/" inside a key is written "~1" and "~" is written "~0". The map itself
  // gets no target here, just its two members.
  const json map_cell{{"a/b", 1}, {"c~d", 2}};
  json out = json::array();
  collect_observed_value_targets(map_cell, "/rows/0/0", 0, out);
  EXPECT_EQ(pointers(out), (std::vector<std::string>{"/rows/0/0/a~1b", "/rows/0/0/c~0d"}));

  json deep = 1;
  // Seven arrays surround the number, but the walk stops six levels below the cell. The pointer
  // therefore ends at the innermost array, [1], and not at the number inside it.
  for (int i = 0; i < 7; ++i) deep = json::array({deep});
  out = json::array();
  collect_observed_value_targets(deep, "/rows/0/0", 0, out);
  EXPECT_EQ(pointers(out), (std::vector<std::string>{"/rows/0/0/0/0/0/0/0/0"}));
}

TEST(Envelope, FailureShape) {
  const json env = build_failure_envelope("Cypher parse error: oops", "MATCH (", "g.tqz");
  EXPECT_EQ(env["columns"], json::array());
  EXPECT_EQ(env["rows"], json::array());
  EXPECT_EQ(env["diagnostics"], (json{{"errors", json::array({json{{"message", "Cypher parse error: oops"}}})}}));
  EXPECT_EQ(env["coverage"]["literal_limit_status"], "operation_failed");
  EXPECT_EQ(env["coverage"]["query_literal_limits"], json::array());
  EXPECT_EQ(env["representation"]["text_kind"], "error");
  // A failure reports null for mutation, not false, while rows and columns stay empty arrays so
  // that readers find the same types as in a success.
  EXPECT_TRUE(env["operation"]["mutation"].is_null());
  EXPECT_EQ(env["identity"]["steering"], json::array());
  // A literal limit is still taken from the query text when the operation failed, here 5.
  EXPECT_EQ(build_failure_envelope("e", "RETURN 1 LIMIT 5", "g")["coverage"]["query_literal_limits"], json::array({5}));
}

}  // namespace
}  // namespace tessel::cli
