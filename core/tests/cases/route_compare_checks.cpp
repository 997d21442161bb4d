// The route comparison of route_compare.h on small outcomes: the runs of
// equal keys, the cuts of LIMIT and SKIP, and messages by kind. (Not a
// *_test.cpp: the case binary builds it, not the unit-test binary.)
#include "route_compare.h"

#include <gtest/gtest.h>

#include "case_values.h"

namespace tessel::cases {
namespace {

Outcome rows_of(std::vector<std::vector<Value>> rows, std::vector<std::string> columns = {"k", "v"}) {
  Outcome o;
  o.got.columns = std::move(columns);
  for (const auto& row : rows) o.got.rows.push_back(case_row_text(row));
  o.values = std::move(rows);
  return o;
}

Outcome failed(std::string kind, std::string text) {
  Outcome o;
  o.got.error.emplace(std::move(kind), std::move(text));
  return o;
}

// Which key columns the final ORDER BY names, and where LIMIT and SKIP cut.
TEST(RouteCompare, ReadsTheOrderTheStatementPins) {
  RowOrder o = row_order_of("MATCH (n) RETURN n.k AS k, n.v ORDER BY k DESC, n.v LIMIT 3");
  EXPECT_EQ(o.key_columns, (std::vector<std::size_t>{0, 1}));
  EXPECT_FALSE(o.specs[0].ascending);
  EXPECT_TRUE(o.cut);
  EXPECT_EQ(o.limit, 3u);
  EXPECT_FALSE(o.skipped);
  // A key that is no result column leaves the order unknown.
  o = row_order_of("MATCH (n) RETURN n.k AS k ORDER BY n.v SKIP 1");
  EXPECT_TRUE(o.key_columns.empty());
  EXPECT_TRUE(o.skipped);
  // A WITH's ORDER BY pins nothing of the result; neither does a set operation.
  EXPECT_TRUE(row_order_of("MATCH (n) WITH n ORDER BY n.k RETURN n.k AS k").key_columns.empty());
  EXPECT_TRUE(row_order_of("RETURN 1 AS k UNION RETURN 2 AS k ORDER BY k").key_columns.empty());
}

TEST(RouteCompare, RowsCompareAsRunsOfEqualKeys) {
  const Outcome want = rows_of({{1, "a"}, {1, "b"}, {2, "c"}, {3, "d"}});
  struct Case {
    const char* statement;
    Outcome have;
    bool agrees;
  };
  const Case cases[] = {
      // Without ORDER BY the rows are a multiset.
      {"MATCH (n) RETURN n.k AS k, n.v AS v", rows_of({{3, "d"}, {2, "c"}, {1, "b"}, {1, "a"}}), true},
      {"MATCH (n) RETURN n.k AS k, n.v AS v", rows_of({{3, "d"}, {2, "c"}, {1, "b"}, {1, "b"}}), false},
      // Ties may come in any order, runs may not; 1 and 1.0 tie.
      {"MATCH (n) RETURN n.k AS k, n.v AS v ORDER BY k", rows_of({{1, "b"}, {1, "a"}, {2, "c"}, {3, "d"}}), true},
      {"MATCH (n) RETURN n.k AS k, n.v AS v ORDER BY k", rows_of({{1, "a"}, {1, "b"}, {3, "d"}, {2, "c"}}), false},
      {"MATCH (n) RETURN n.k AS k, n.v AS v ORDER BY k", rows_of({{1.0, "a"}, {1, "b"}, {2, "c"}, {3, "d"}}), false},
      // Keys that tell every row apart pin the sequence.
      {"MATCH (n) RETURN n.k AS k, n.v AS v ORDER BY k, v", rows_of({{1, "b"}, {1, "a"}, {2, "c"}, {3, "d"}}), false},
      // At a LIMIT's cut any of the tied rows may be kept.
      {"MATCH (n) RETURN n.k AS k, n.v AS v ORDER BY k DESC LIMIT 4", rows_of({{1, "a"}, {1, "x"}, {2, "c"}, {3, "d"}}),
       false},
      {"MATCH (n) RETURN n.k AS k, n.v AS v ORDER BY -k LIMIT 4", rows_of({{1, "a"}, {1, "x"}, {2, "c"}, {3, "d"}}),
       true},
      {"MATCH (n) RETURN n.k AS k, n.v AS v ORDER BY k LIMIT 5", rows_of({{1, "a"}, {1, "x"}, {2, "c"}, {3, "d"}}),
       false},
      {"MATCH (n) RETURN n.k AS k, n.v AS v ORDER BY k LIMIT $n", rows_of({{1, "a"}, {1, "b"}, {2, "c"}, {3, "x"}}),
       true},
      {"MATCH (n) RETURN n.k AS k, n.v AS v ORDER BY k LIMIT $n", rows_of({{1, "a"}, {1, "b"}, {2, "x"}, {3, "d"}}),
       false},
      {"MATCH (n) RETURN n.k AS k, n.v AS v ORDER BY k SKIP 1", rows_of({{1, "z"}, {1, "b"}, {2, "c"}, {3, "d"}}),
       true},
      // A cut from unordered rows keeps any rows, but as many.
      {"MATCH (n) RETURN n.k AS k, n.v AS v LIMIT 4", rows_of({{7, "a"}, {8, "b"}, {9, "c"}, {3, "d"}}), true},
      {"MATCH (n) RETURN n.k AS k, n.v AS v LIMIT 4", rows_of({{7, "a"}, {8, "b"}, {9, "c"}}), false},
      {"MATCH (n) RETURN n.k AS k, n.v AS v", rows_of({{1, "a"}, {1, "b"}, {2, "c"}, {3, "d"}}, {"k", "w"}), false},
  };
  for (const Case& c : cases) {
    std::optional<std::string> difference = route_difference(want, c.have, row_order_of(c.statement));
    EXPECT_EQ(!difference.has_value(), c.agrees) << c.statement << "\n" << difference.value_or("agrees");
  }
}

// Where equal values merge, either may stand; under a LIMIT that no order
// fixes, a route may stop before the row that fails.
TEST(RouteCompare, MergedValuesAndRoutesStoppedApart) {
  const Outcome want = rows_of({{1, "a"}, {0.0, "b"}, {2, "c"}, {3, "d"}});
  struct Case {
    const char* statement;
    Outcome have;
    bool agrees;
  };
  const Case cases[] = {
      {"MATCH (n) RETURN DISTINCT n.k AS k, n.v AS v", rows_of({{1.0, "a"}, {-0.0, "b"}, {2, "c"}, {3, "d"}}), true},
      {"MATCH (n) RETURN n.k AS k, collect(n.v) AS v", rows_of({{-0.0, "b"}, {1.0, "a"}, {2, "c"}, {3, "d"}}), true},
      {"MATCH (n) RETURN n.k AS k, variance(n.w) AS v", rows_of({{-0.0, "b"}, {1.0, "a"}, {2, "c"}, {3, "d"}}), true},
      {"MATCH (n) RETURN n.k AS k, percentile_disc(n.w, 0.5) AS v",
       rows_of({{-0.0, "b"}, {1, "a"}, {2, "c"}, {3, "d"}}), true},
      {"MATCH (n) RETURN n.k AS k, n.v AS v UNION ALL RETURN 1 AS k, 2 AS v",
       rows_of({{1.0, "a"}, {0.0, "b"}, {2, "c"}, {3, "d"}}), false},
      {"MATCH (n) RETURN n.k AS k, n.v AS v", rows_of({{1, "a"}, {-0.0, "b"}, {2, "c"}, {3, "d"}}), false},
      {"MATCH (n) RETURN n.k AS k, n.v AS v LIMIT 4", failed("CypherExecution", "division"), true},
      {"MATCH (n) RETURN n.k AS k, n.v AS v ORDER BY k LIMIT $n", failed("CypherExecution", "division"), true},
      {"MATCH (n) RETURN n.k AS k, n.v AS v LIMIT 5", failed("CypherExecution", "division"), false},
      {"MATCH (n) RETURN n.k AS k, n.v AS v ORDER BY v, k LIMIT 4", failed("CypherExecution", "division"), false},
      {"MATCH (n) RETURN n.k AS k, n.v AS v", failed("CypherExecution", "division"), false},
  };
  for (const Case& c : cases) {
    const RowOrder order = row_order_of(c.statement);
    std::optional<std::string> difference = route_difference(want, c.have, order);
    EXPECT_EQ(!difference.has_value(), c.agrees) << c.statement << "\n" << difference.value_or("agrees");
    // The comparison is the same either way round.
    EXPECT_EQ(!route_difference(c.have, want, order).has_value(), c.agrees) << c.statement;
  }
}

TEST(RouteCompare, MessagesCompareByKind) {
  EXPECT_EQ(warning_kind("Result truncated by row_limit: showing 2 of 15 rows."),
            "Result truncated by row_limit: showing # of # rows.");
  EXPECT_EQ(warning_kind("MATCH references unknown node label 'Robot' — the graph has `x 1`"),
            "MATCH references unknown node label '' — the graph has ``");
  const RowOrder none;
  EXPECT_FALSE(route_difference(failed("CypherExecution", "a"), failed("CypherExecution", "b"), none));
  EXPECT_TRUE(route_difference(failed("CypherExecution", "a"), failed("CypherSyntax", "a"), none));
  EXPECT_TRUE(route_difference(failed("CypherExecution", "a"), rows_of({}), none));
  Outcome warned = rows_of({{1, "a"}});
  warned.got.warnings = {"showing 2 of 5 rows", "label 'A'"};
  Outcome other = warned;
  other.got.warnings = {"label 'B'", "showing 3 of 5 rows"};
  EXPECT_FALSE(route_difference(warned, other, none));
  other.got.warnings = {"label 'B'"};
  EXPECT_TRUE(route_difference(warned, other, none));
  other = warned;
  other.got.counters = std::map<std::string, std::uint64_t>{{"nodes_created", 1}};
  EXPECT_TRUE(route_difference(warned, other, none));
}

}  // namespace
}  // namespace tessel::cases
