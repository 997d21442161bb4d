#include "graph/languages/cypher/executor/match/path_binding.h"

#include <gtest/gtest.h>

#include <limits>

#include "graph/dir_graph/index_layers/index_build.h"
#include "graph/languages/cypher/executor/execution_support.h"
#include "graph/languages/cypher/executor/expression/evaluate.h"
#include "graph/languages/cypher/executor/match/exists_route.h"
#include "graph/languages/cypher/executor/match/match_testing.h"
#include "graph/languages/cypher/executor/match/where_clause.h"

namespace tessel::cypher::exec {
namespace {

using testing::GraphFixture;
using testing::match_clause_of;

class PathBindingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    a = g.node("P", 1, "A");
    b = g.node("P", 2, "B");
    c = g.node("P", 3, "C");
    ab = g.edge(a, b, "R");
    bc = g.edge(b, c, "S");
    ctx = g.context();
  }
  std::optional<std::string> assembled(const std::string& query, const BindingRow& row, std::uint64_t k = 0) {
    MatchClause clause = match_clause_of(query);
    auto path = assemble_path_binding(*ctx, g.graph(), clause.patterns.at(k).elements, k, row);
    if (!path) return std::nullopt;
    BindingRow shown;
    row_set_path(shown, "p", *path);
    return g.render(shown);
  }
  RelationshipBinding rel(EdgeIdx e, NodeIdx from, NodeIdx to) { return RelationshipBinding{{}, from, to, e}; }

  GraphFixture g;
  NodeIdx a = 0, b = 0, c = 0;
  EdgeIdx ab = 0, bc = 0;
  std::unique_ptr<ExecutionContext> ctx;
};

TEST_F(PathBindingTest, RebuiltPathPairsEachRelationshipWithTheNodeAfterIt) {
  BindingRow row;
  row_set_node(row, "a", a);
  row_set_node(row, "c", c);
  row_set_edge(row, "r", rel(ab, a, b));
  row_set_edge(row, "s", rel(bc, b, c));
  // The anonymous middle node is the first relationship's far end, not c.
  EXPECT_EQ(assembled("MATCH (a)-[r:R]->()-[s:S]->(c) RETURN a", row), "p=[A>B>C]");
  EXPECT_EQ(assembled("MATCH ()-[r:R]->(x)-[s:S]->(c) RETURN c", row), std::nullopt);  // x unbound
  EXPECT_EQ(assembled("MATCH ()-[r:R]->()-[s:S]->(c) RETURN c", row), "p=[A>B>C]");
  // A bound node that is not the relationship's far end gives no path.
  row_set_node(row, "c", a);
  EXPECT_EQ(assembled("MATCH (a)-[r:R]->()-[s:S]->(c) RETURN a", row), std::nullopt);
}

TEST_F(PathBindingTest, FixedPathsAndVariableLengthListsJoinInPatternOrder) {
  PatternMatch m;
  m.bindings.emplace_back("x", MatchBinding::of_node(a));
  MatchBinding list;
  list.kind = MatchBinding::Kind::VarLength;
  list.hops = {HopRecord{name_key("S").value, c, bc}};
  list.hop_count = 1;
  list.start = b;
  m.bindings.emplace_back(anon_var_length_name(3, 0), list);
  m.fixed_path = FixedPath{a, {HopRecord{name_key("R").value, b, ab}}};
  BindingRow row;
  bind_match_to_row(*ctx, row, PatternMatch(m), 0);
  EXPECT_EQ(assembled("MATCH (x)-[:R]->()-[*1..2]->() RETURN x", row), "p=[A>B>C]");
  // The same match as pattern 1 keeps its own names.
  BindingRow second;
  bind_match_to_row(*ctx, second, PatternMatch(m), 1);
  EXPECT_TRUE(row_has_path(second, "__fixed_path@1"));
  EXPECT_TRUE(row_has_path(second, "__anon_vlpath_4@1"));
  EXPECT_EQ(assembled("MATCH (y), (x)-[:R]->()-[*1..2]->() RETURN x", second, 1), "p=[A>B>C]");
  // A fixed path whose hop count differs from the pattern's fixed hops is unusable.
  EXPECT_EQ(assembled("MATCH (x)-[:R]->()-[:R]->()-[*1..2]->() RETURN x", row), std::nullopt);
}

TEST_F(PathBindingTest, MissingPathsBindNullUnlessBound) {
  BindingRow row;
  row_set_value(row, "q", Value(std::int64_t{1}));
  bind_missing_to_null({"p", "q"}, row);
  ASSERT_NE(row_value(row, "p"), nullptr);
  EXPECT_TRUE(row_value(row, "p")->is_null());
  EXPECT_EQ(*row_value(row, "q"), Value(std::int64_t{1}));
}

TEST_F(PathBindingTest, BindingConsistency) {
  BindingRow row;
  row_set_node(row, "n", a);
  row_set_edge(row, "r", rel(ab, a, b));
  row_set_path(row, "l", PathBinding{{HopRecord{0, b, ab}, HopRecord{0, c, bc}}, std::nullopt, 2, a, true});
  RelValue rv;
  rv.id = bc;
  rv.properties = std::make_shared<PropMap>();
  row_set_value(row, "v", Value(ValueList{Value(rv)}));
  row_set_value(row, "k", Value(std::int64_t{1}));
  auto list = [](std::vector<EdgeIdx> edges) {
    MatchBinding m;
    m.kind = MatchBinding::Kind::VarLength;
    for (EdgeIdx e : edges) m.hops.push_back(HopRecord{0, 0, e});
    return m;
  };
  struct Case {
    std::string name;
    MatchBinding binding;
    bool consistent;
  };
  const std::vector<Case> cases = {
      {"n", MatchBinding::of_node(a), true},
      {"n", MatchBinding::of_node(b), false},
      {"n", MatchBinding::of_edge(ab, a, b), false},  // a node name bound to a relationship
      {"r", MatchBinding::of_edge(ab, a, b), true},
      {"r", MatchBinding::of_edge(bc, b, c), false},
      {"l", list({ab, bc}), true},
      {"l", list({bc, ab}), false},
      {"__anon_vlpath_2", list({bc, ab}), true},
      {"v", list({bc}), true},
      {"v", list({ab}), false},
      {"k", MatchBinding::of_node(a), false},
      {"fresh", MatchBinding::of_node(c), true},
  };
  for (const auto& c : cases) {
    PatternMatch m;
    m.bindings.emplace_back(c.name, c.binding);
    EXPECT_EQ(binding_consistent(row, m), c.consistent) << c.name;
  }
}

TEST_F(PathBindingTest, NextConsistentMatchSkipsDisagreeingAndReusedEdges) {
  BindingRow row;
  row_set_node(row, "x", b);
  std::vector<PatternMatch> matches(3);
  matches[0].bindings.emplace_back("x", MatchBinding::of_node(a));  // disagrees with the row
  matches[1].bindings.emplace_back("r", MatchBinding::of_edge(ab, a, b));
  matches[2].bindings.emplace_back("r", MatchBinding::of_edge(bc, b, c));
  auto first = next_consistent_match(matches, 0, row, true, {ab});
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->position, 2u);
  EXPECT_EQ(first->used, (std::vector<EdgeIdx>{ab, bc}));
  EXPECT_EQ(next_consistent_match(matches, 0, row, false, {ab})->position, 1u);
  EXPECT_FALSE(next_consistent_match(matches, 3, row, false, {}).has_value());
}

TEST_F(PathBindingTest, RowFilterKeepsTrueRowsAndReportsTheFirstError) {
  std::vector<BindingRow> rows(5);
  // Rows two and four hold invalid regular expressions.
  const std::vector<Value> xs = {Value("a.*"), Value("["), Value("z"), Value("("), Value("abc")};
  for (std::size_t i = 0; i < rows.size(); ++i) row_set_value(rows[i], "x", xs[i]);
  auto pred = testing::where_of("MATCH (n) WHERE 'abc' =~ x RETURN n");
  ASSERT_TRUE(pred);
  auto r = filter_rows_by_predicate(*ctx, *pred, rows);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(failure_message(r.error()).starts_with("Invalid regular expression '['")) << failure_message(r.error());
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(*row_value(rows[0], "x"), Value("a.*"));
  EXPECT_EQ(*row_value(rows[1], "x"), Value("abc"));
}

TEST_F(PathBindingTest, InListFiltersComeFromTheAndChainOnly) {
  auto pred = testing::where_of(
      "MATCH (n) WHERE n.a IN [1, 2] AND (n.b IN [3] OR n.c IN [4]) AND n.d IN [5, $p] AND NOT n.e IN [6] RETURN n");
  ASSERT_TRUE(pred);
  std::vector<InListFilter> out;
  collect_in_list_filters(*pred, out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].variable, "n");
  EXPECT_EQ(out[0].property, "a");
  EXPECT_EQ(out[0].values.size(), 2u);
}

// A node-set filter constrains only nodes of its type: rows bound to another
// type or to a node that is gone pass, rows without the binding fail.
TEST_F(PathBindingTest, NodeSetFilterKeepsRowsOfOtherTypesAndVanishedNodes) {
  const NodeIdx q = g.node("Q", 9, "Q");
  const NodeIdx gone = g.node("P", 8, "Gone");
  g.remove_node(gone);
  const auto kept = [&](const absl::flat_hash_set<NodeIdx>& set) {
    std::vector<BindingRow> rows(6);
    row_set_node(rows[0], "n", a);
    row_set_node(rows[1], "n", b);
    row_set_node(rows[2], "n", q);
    row_set_node(rows[3], "n", gone);
    row_set_node(rows[4], "n", 4000);  // past every slot
    row_set_node(rows[5], "m", a);     // no binding of n
    retain_rows_in_node_set(*ctx, rows, "n", "P", set);
    std::string out;
    for (const BindingRow& row : rows) out += std::to_string(*row_node(row, "n")) + " ";
    return out;
  };
  const std::string others = std::to_string(q) + " " + std::to_string(gone) + " 4000 ";
  EXPECT_EQ(kept({b}), std::to_string(b) + " " + others);
  EXPECT_EQ(kept({}), others);
}

// The index pre-filter drops only rows bound to nodes of the first row's
// type that the index does not name for the value; rows of other types,
// conditions under OR or on a type without an index, and a name some row
// binds to a value leave the rows as they are.
TEST_F(PathBindingTest, IndexPrefilterDropsOnlyUnnamedNodesOfTheFirstRowsType) {
  const NodeIdx q = g.node("Q", 9, "A");
  ASSERT_TRUE(rebuild_property_index(g.graph(), "P", "name").ok());
  const auto kept = [&](const std::string& where, const std::vector<NodeIdx>& nodes, bool value_row = false) {
    std::vector<BindingRow> rows(nodes.size());
    for (std::size_t i = 0; i < nodes.size(); ++i) row_set_node(rows[i], "n", nodes[i]);
    if (value_row) row_set_value(rows.emplace_back(), "n", Value(NodeRef{a}));
    auto pred = testing::where_of("MATCH (n) WHERE " + where + " RETURN n");
    EXPECT_TRUE(pred) << where;
    if (!pred) return std::string();
    narrow_rows_by_property_indexes(*ctx, *pred, rows);
    std::string out;
    for (const BindingRow& row : rows) out += (row.nodes.empty() ? "value" : g.render(row)) + " ";
    return out;
  };
  EXPECT_EQ(kept("n.name = 'B'", {a, b, q, c}), "n=B n=A ");
  EXPECT_EQ(kept("'B' = n.name AND n.x = 1", {a, b, q, c}), "n=B n=A ");
  EXPECT_EQ(kept("n.name IN ['A', 'C', null]", {a, b, q, c}), "n=A n=A n=C ");
  EXPECT_EQ(kept("n.name = 'Z'", {a, b}), "");
  EXPECT_EQ(kept("n.name = 'B' OR n.name = 'C'", {a, b, c}), "n=A n=B n=C ");
  EXPECT_EQ(kept("n.name IN []", {a, b}), "n=A n=B ");
  EXPECT_EQ(kept("n.name = 'B'", {q, a, b}), "n=A n=A n=B ");  // Q first: no index on Q
  EXPECT_EQ(kept("n.name = 'B'", {a, b}, true), "n=A n=B value ");
}

TEST_F(PathBindingTest, ExistsRouteFailuresPropagate) {
  install_exists_route(*ctx);
  BindingRow row;
  row_set_node(row, "n", a);
  auto holds = [&](const std::string& where) -> Result<Tri> {
    auto pred = testing::where_of("MATCH (n) WHERE " + where + " RETURN n");
    if (!pred) return GraphError::execution("no predicate");
    return evaluate_predicate(*ctx, *pred, row);
  };
  EXPECT_EQ(*holds("EXISTS { (n)-[:R]->() }"), Tri::True);
  EXPECT_EQ(*holds("EXISTS { (n)-[:S]->() }"), Tri::False);
  auto missing = holds("NOT EXISTS { (n)-[:R]->(m) WHERE m.name = $missing }");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(failure_message(missing.error()), "Missing parameter: $missing");
  ctx->cancel_flag = std::make_shared<std::atomic<bool>>(true);
  auto cancelled = holds("NOT EXISTS { (n)-[:R]->() }");
  ASSERT_FALSE(cancelled.ok());
  EXPECT_EQ(failure_message(cancelled.error()), "Query cancelled");
}

// A one-hop COUNT { } prepared for a scan of n: the installed route's
// count, read from n's adjacency (parallel relationships each, a self-loop
// once in every direction, the far end's label tested); a count may stop at
// its bound; other shapes, and a budget the adjacency route does not take,
// are left to the general route; a deadline or a cancel fails the count.
TEST_F(PathBindingTest, PreparedHopCountsReadTheAdjacency) {
  g.edge(a, b, "R");
  g.edge(a, a, "R");
  g.edge(a, c, "S");
  const NodeIdx q = g.node("Q", 9, "Q");
  g.edge(a, q, "R");
  ctx = g.context();
  install_exists_route(*ctx);
  BindingRow row;
  row_set_node(row, "n", a);
  std::vector<Predicate> kept;  // the prepared counts point into their patterns
  auto count_of = [&](const std::string& count) -> const Expression* {
    auto pred = testing::where_of("MATCH (n) WHERE " + count + " > 0 RETURN n");
    if (!pred) return nullptr;
    kept.push_back(std::move(*pred));
    return &*kept.back().as<Predicate::Comparison>()->left;
  };
  kept.reserve(16);
  const struct {
    std::string count;
    std::uint64_t expected;
  } cases[] = {
      {"COUNT { (n)-[:R]->() }", 4}, {"COUNT { (n)-[:R]->(:P) }", 3}, {"COUNT { (n)-[:R]-(:P) }", 3},
      {"COUNT { (n)<-[:R]-() }", 1}, {"COUNT { (n)-[:S]->(:P) }", 1}, {"COUNT { (n)-[:T]->() }", 0},
  };
  for (const auto& c : cases) {
    const Expression* count = count_of(c.count);
    ASSERT_NE(count, nullptr) << c.count;
    std::optional<ScanHopCount> prepared = prepare_scan_hop_count(*ctx, *count, row);
    ASSERT_TRUE(prepared) << c.count;
    EXPECT_EQ(*scan_hop_count(*ctx, *prepared, a, std::numeric_limits<std::uint64_t>::max()), c.expected) << c.count;
    EXPECT_EQ(*ctx->pattern_routes.count(*ctx, *count, row), static_cast<std::int64_t>(c.expected)) << c.count;
  }
  std::optional<ScanHopCount> out_r = prepare_scan_hop_count(*ctx, *count_of("COUNT { (n)-[:R]->() }"), row);
  ASSERT_TRUE(out_r && out_r->may_stop);
  EXPECT_EQ(*scan_hop_count(*ctx, *out_r, a, 2), 2u);
  for (const char* other : {"COUNT { (n)-[:R]->() WHERE true }", "COUNT { (m)-[:R]->() }",
                            "COUNT { (n)-[:R*1..2]->() }", "COUNT { (n)-[:R]->(n) }"})
    EXPECT_FALSE(prepare_scan_hop_count(*ctx, *count_of(other), row)) << other;
  ctx->budget->max_work_units = 5;  // below twice the relationships
  EXPECT_FALSE(prepare_scan_hop_count(*ctx, *count_of("COUNT { (n)-[:R]->() }"), row));
  ctx->budget->max_work_units.reset();
  out_r->steps = 0;  // the clock is read at the first step
  ctx->deadline = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  auto late = scan_hop_count(*ctx, *out_r, a, std::numeric_limits<std::uint64_t>::max());
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(failure_message(late.error()), kQueryTimedOutHint);
  ctx->deadline.reset();
  ctx->cancel_flag = std::make_shared<std::atomic<bool>>(true);
  ScanHopCount fresh = *out_r;
  fresh.steps = 0;
  auto cancelled = scan_hop_count(*ctx, fresh, a, std::numeric_limits<std::uint64_t>::max());
  ASSERT_FALSE(cancelled.ok());
  EXPECT_EQ(failure_message(cancelled.error()), "Query cancelled");
}

}  // namespace
}  // namespace tessel::cypher::exec
