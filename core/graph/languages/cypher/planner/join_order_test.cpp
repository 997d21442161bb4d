#include "graph/languages/cypher/planner/join_order.h"

#include <gtest/gtest.h>

#include "graph/languages/cypher/parser/cypher_text.h"
#include "graph/languages/cypher/parser/parser.h"
#include "graph/languages/cypher/planner/graph_view.h"
#include "graph/languages/cypher/planner/optimizer.h"

namespace tessel::cypher {
namespace {

StaticGraphView counted_graph() {
  StaticGraphView g;
  g.live_nodes = 1100;
  g.type_counts = {{"Person", 1000}, {"City", 20}, {"A", 10}, {"B", 20}, {"Big", 5000}, {"Small", 3}};
  g.secondary_counts = {{"Person", 5}};
  return g;
}

NodePattern first_node(std::string_view text) {
  auto q = parse_query(std::string("MATCH ") + std::string(text) + " RETURN 1");
  EXPECT_TRUE(q.ok()) << text;
  return *q->clauses[0].as<Clause::Match>()->clause.patterns[0].elements[0].node();
}

TEST(JoinOrder, NodeEstimates) {
  const StaticGraphView g = counted_graph();
  struct Row {
    const char* pattern;
    std::uint64_t expected;
  };
  const Row rows[] = {
      {"(n)", kUnknownRows}, {"(n {name: 'x'})", 11},           {"(n:Person)", 1005}, {"(n:Person {id: 7})", 6},
      {"(n {id: 7})", 1},    {"(n:Person {city: 'Oslo'})", 10}, {"(n:A|B)", 30},      {"(n:A|B {x: 1})", 30},
  };
  for (const Row& r : rows) EXPECT_EQ(estimate_node_cardinality(first_node(r.pattern), g), r.expected) << r.pattern;
  EXPECT_EQ(estimate_start_cost(first_node("(n:Person {id: 7})"), g, {"n"}), 1u);
  EXPECT_TRUE(node_pattern_is_anchored(first_node("(n:Person {id: 7})"), g, {}));
  EXPECT_FALSE(node_pattern_is_anchored(first_node("(n:Person {city: 'Oslo'})"), g, {}));
}

// A node pattern holding an IN list, as a pushed-down WHERE leaves it.
NodePattern node_with_in(std::string_view label, const std::string& property, std::vector<Value> values) {
  NodePattern n = first_node(std::string("(n:") + std::string(label) + ")");
  PropertyPredicate::In in;
  in.set.values = std::move(values);
  n.properties.emplace();
  n.properties->emplace(property, PropertyPredicate(std::move(in)));
  return n;
}

// Exact answers where the graph has them: an index's postings, the id
// index, the per-label statistics.
TEST(JoinOrder, NodeEstimatesFromIndexesAndStatistics) {
  StaticGraphView g = counted_graph();
  g.indexed_properties = {{"Person", "city"}};
  g.index_lookup = [](const std::string& type, const std::string& property,
                      const Value& v) -> std::optional<std::vector<std::uint32_t>> {
    if (type != "Person" || property != "city") return std::nullopt;
    const std::string* s = v.as_string();
    if (s && *s == "Oslo") {
      std::vector<std::uint32_t> out;
      for (std::uint32_t i = 0; i < 37; ++i) out.push_back(i);
      return out;
    }
    if (s && *s == "Bergen") return std::vector<std::uint32_t>{3, 40};
    return std::vector<std::uint32_t>{};
  };
  g.id_lookup = [](const std::string&, const Value& v) -> std::optional<std::uint32_t> {
    const std::int64_t* i = v.as_int();
    if (i && *i < 3) return static_cast<std::uint32_t>(*i);
    return std::nullopt;
  };
  // 37 postings plus the 5 secondary Person nodes.
  EXPECT_EQ(estimate_node_cardinality(first_node("(n:Person {city: 'Oslo'})"), g), 42u);
  EXPECT_EQ(estimate_node_cardinality(first_node("(n:Person {city: 'Nowhere'})"), g), 5u);
  // Distinct nodes over the listed values (node 3 twice); without an answer for a value the
  // selectivity rule applies (1005 / 10).
  EXPECT_EQ(estimate_node_cardinality(node_with_in("Person", "city", {Value("Oslo"), Value("Bergen")}), g), 43u);
  g.index_lookup = [inner = g.index_lookup](const std::string& t, const std::string& p, const Value& v) {
    const std::string* s = v.as_string();
    if (s && *s == "Bergen") return std::optional<std::vector<std::uint32_t>>{};
    return inner(t, p, v);
  };
  EXPECT_EQ(estimate_node_cardinality(node_with_in("Person", "city", {Value("Oslo"), Value("Bergen")}), g), 101u);
  // IN on id: the distinct nodes the id index finds, plus B; without a label
  // the distinct listed values.
  const std::vector<Value> ids{Value(std::int64_t{1}), Value(std::int64_t{2}), Value(std::int64_t{2}),
                               Value(std::int64_t{9})};
  EXPECT_EQ(estimate_node_cardinality(node_with_in("Person", "id", ids), g), 7u);
  NodePattern unlabelled = node_with_in("Person", "id", ids);
  unlabelled.node_type.reset();
  EXPECT_EQ(estimate_node_cardinality(unlabelled, g), 3u);
  // Statistics narrow the base to the smallest count they hold for the labels.
  const LabelCounts stats{{"Person", 900}, {"Admin", 4}, {"A", 2}};
  EXPECT_EQ(estimate_node_cardinality(first_node("(n:Person:Admin)"), g, &stats), 4u);
  EXPECT_EQ(estimate_node_cardinality(first_node("(n:Person)"), g, &stats), 900u);
  EXPECT_EQ(estimate_node_cardinality(first_node("(n:A|B)"), g, &stats), 22u);
}

std::string patterns_after(std::string_view text, void (*pass)(CypherQuery&, const PassContext&),
                           const StaticGraphView& g = counted_graph()) {
  auto q = parse_query(text);
  EXPECT_TRUE(q.ok()) << text;
  PassContext ctx;
  ctx.graph = &g;
  pass(*q, ctx);
  std::string out;
  for (const Clause& c : q->clauses) {
    const MatchClause* m = nullptr;
    if (const auto* x = c.as<Clause::Match>()) m = &x->clause;
    if (const auto* x = c.as<Clause::OptionalMatch>()) m = &x->clause;
    if (m == nullptr) continue;
    for (const Pattern& p : m->patterns) out += (out.empty() ? "" : ", ") + cypher_text(p);
  }
  return out;
}

TEST(JoinOrder, PatternsStartWhereTheyAreCheapest) {
  struct Row {
    const char* text;
    void (*pass)(CypherQuery&, const PassContext&);
    const char* expected;
  };
  const Row rows[] = {
      // A path walks from its end when the end is more than five times cheaper.
      {"MATCH (a:Big)-[:R]->(b:Small) RETURN a", optimize_pattern_start_node, "(b:Small)<-[:R]-(a:Big)"},
      {"MATCH (a:Big)-[:R]->(b {id: 7}) RETURN a", optimize_pattern_start_node, "(b {id: 7})<-[:R]-(a:Big)"},
      {"MATCH (a:B)-[:R]->(b:Small) RETURN a", optimize_pattern_start_node, "(b:Small)<-[:R]-(a:B)"},
      {"MATCH (a:A)-[:R]->(b:Small) RETURN a", optimize_pattern_start_node, "(a:A)-[:R]->(b:Small)"},
      {"MATCH (x:Person)-[:R]->(y:Person) RETURN x", optimize_pattern_start_node, "(x:Person)-[:R]->(y:Person)"},
      {"MATCH p = (a:Big)-[:R]->(b:Small) RETURN p", optimize_pattern_start_node, "(a:Big)-[:R]->(b:Small)"},
      {"MATCH (a:Big)-[r:R*1..2]->(b:Small) RETURN r", optimize_pattern_start_node, "(a:Big)-[r:R*1..2]->(b:Small)"},
      {"MATCH (a:Big)-[:R]->(b:Small {x: a.x}) RETURN a", optimize_pattern_start_node,
       "(a:Big)-[:R]->(b:Small {x: a.x})"},
      // A bound start is as cheap as it gets.
      {"MATCH (a:Big) WITH a MATCH (a)-[:R]->(b:Small) RETURN a", optimize_pattern_start_node,
       "(a:Big), (a)-[:R]->(b:Small)"},
      // Comma-separated patterns, cheapest start first; ties keep their order.
      {"MATCH (n:Big), (m:Small) RETURN n", reorder_match_patterns, "(m:Small), (n:Big)"},
      {"MATCH (n:A), (m:A) RETURN n", reorder_match_patterns, "(n:A), (m:A)"},
      {"MATCH (m:Small) WITH m MATCH (n:A), (m)-[:R]->(x) RETURN n", reorder_match_patterns,
       "(m:Small), (m)-[:R]->(x), (n:A)"},
      {"MATCH (n:Big), (m:Small {x: n.x}) RETURN n", reorder_match_patterns, "(n:Big), (m:Small {x: n.x})"},
      // A cycle is entered at its node more than four times cheaper.
      {"MATCH (a:Big)-[:R]->(b:Small)-[:S]->(c:B)-[:T]->(a) RETURN a", reorder_cyclic_pattern_edges,
       "(b:Small)-[:S]->(c:B)-[:T]->(a:Big)-[:R]->(b:Small)"},
      {"MATCH (a:B)-[:R]->(b:A)-[:S]->(c:Big)-[:T]->(a) RETURN a", reorder_cyclic_pattern_edges,
       "(a:B)-[:R]->(b:A)-[:S]->(c:Big)-[:T]->(a)"},
      // Without per-label statistics a rotated cycle is walked forwards.
      {"MATCH (a:A)-[:R]->(b:Big {id: 1})-[:S]->(c:B)-[:T]->(a) RETURN a", reorder_cyclic_pattern_edges,
       "(b:Big {id: 1})-[:S]->(c:B)-[:T]->(a:A)-[:R]->(b:Big {id: 1})"},
      // The closing node carries a label of its own: left as written.
      {"MATCH (a:Big)-[:R]->(b:Small)-[:S]->(a:Big) RETURN a", reorder_cyclic_pattern_edges,
       "(a:Big)-[:R]->(b:Small)-[:S]->(a:Big)"},
  };
  for (const Row& r : rows) EXPECT_EQ(patterns_after(r.text, r.pass), r.expected) << r.text;
}

// The counted graph with its statistics built: nodes per label and
// relationships per (source, type, target).
StaticGraphView graph_with_statistics() {
  StaticGraphView g = counted_graph();
  g.label_stats = LabelCounts{{"Person", 1005}, {"City", 20}, {"A", 10}, {"B", 20}, {"Big", 5000}, {"Small", 3}};
  g.label_pairs = LabelPairCounts{{{"Person", "KNOWS", "Person"}, 4000},
                                  {{"Person", "LIVES_IN", "City"}, 1000},
                                  {{"Big", "R", "Small"}, 6},
                                  {{"A", "R", "B"}, 40}};
  return g;
}

TEST(JoinOrder, MatchClauseEstimatesFromTheStatistics) {
  const StaticGraphView g = graph_with_statistics();
  struct Row {
    const char* text;
    std::optional<std::uint64_t> with_pairs;
    std::optional<std::uint64_t> without_pairs;
  };
  const Row rows[] = {
      {"MATCH (n:Person) RETURN n", 1005, 1005},
      {"MATCH (n:Person {id: 7}) RETURN n", 1, 1},
      {"MATCH (n:Person {id: 7}) WHERE n.x = 1 RETURN n", 1, 1},
      {"MATCH (n:A|B) RETURN n", 30, 30},
      {"MATCH (n:Nowhere) RETURN n", 0, 0},
      // No label, no estimate: the statistics do not count every node.
      {"MATCH (n) RETURN n", std::nullopt, std::nullopt},
      // Relationships: the matching label-pair counts, either way for an
      // undirected hop, multiplied through later hops per node.
      {"MATCH (a:Person)-[:LIVES_IN]->(c:City) RETURN a", 1000, std::nullopt},
      {"MATCH (c:City)<-[:LIVES_IN]-(a) RETURN a", 1000, std::nullopt},
      {"MATCH (a:Person)-[:KNOWS]-(b:Person) RETURN a", 8000, std::nullopt},
      {"MATCH (a:Person)-[]->(b) RETURN a", 5000, std::nullopt},
      {"MATCH (a:Person)-[:KNOWS|LIVES_IN]->(b:City) RETURN a", 1000, std::nullopt},
      {"MATCH (a:Person {id: 1})-[:KNOWS]->(b:Person) RETURN a", 4, std::nullopt},
      {"MATCH (a:Person)-[:KNOWS]->(b:Person)-[:LIVES_IN]->(c:City) RETURN a", 3981, std::nullopt},
      {"MATCH (a:Person)-[:KNOWS*1..2]->(b:Person) RETURN a", std::nullopt, std::nullopt},
      // Comma-separated patterns multiply.
      {"MATCH (a:A), (b:Small) RETURN a", 30, 30},
  };
  for (const Row& r : rows) {
    auto q = parse_query(r.text);
    ASSERT_TRUE(q.ok()) << r.text;
    EXPECT_EQ(estimate_match_clause_rows(q->clauses, 0, *g.label_stats, &*g.label_pairs), r.with_pairs) << r.text;
    EXPECT_EQ(estimate_match_clause_rows(q->clauses, 0, *g.label_stats, nullptr), r.without_pairs) << r.text;
  }
  auto q = parse_query("MATCH (a:A) WITH a RETURN a");
  ASSERT_TRUE(q.ok());
  EXPECT_EQ(estimate_match_clause_rows(q->clauses, 1, *g.label_stats, nullptr), std::nullopt) << "not a MATCH";
  EXPECT_EQ(estimate_match_clause_rows(q->clauses, 9, *g.label_stats, nullptr), std::nullopt) << "past the end";
}

TEST(JoinOrder, MatchClauseRunsFollowTheStatisticsWhenBuilt) {
  const StaticGraphView built = graph_with_statistics();
  const StaticGraphView unbuilt = counted_graph();
  struct Row {
    const char* text;
    const StaticGraphView* graph;
    const char* expected;
  };
  const Row rows[] = {
      // Cheapest estimate first.
      {"MATCH (a:Big) MATCH (b:Small) MATCH (c:A) RETURN a", &built, "(b:Small), (c:A), (a:Big)"},
      {"MATCH (a:Person)-[:KNOWS]->(b:Person) MATCH (c:City) RETURN a", &built,
       "(c:City), (a:Person)-[:KNOWS]->(b:Person)"},
      // Equal estimates keep their written order.
      {"MATCH (a:B) MATCH (b:City) RETURN a", &built, "(a:B), (b:City)"},
      // Without the statistics only id-anchored clauses move first.
      {"MATCH (a:Big) MATCH (b:Small) RETURN a", &unbuilt, "(a:Big), (b:Small)"},
      {"MATCH (a:Big) MATCH (b:Small {id: 1}) RETURN a", &unbuilt, "(b:Small {id: 1}), (a:Big)"},
      // A clause without an estimate sends the whole run to that rule.
      {"MATCH (a:Big) MATCH (b:Small) MATCH (c) RETURN a", &built, "(a:Big), (b:Small), (c)"},
      // A WITH ends a run.
      {"MATCH (a:Big) WITH a MATCH (b:Big) MATCH (c:Small) RETURN a", &built, "(a:Big), (c:Small), (b:Big)"},
  };
  for (const Row& r : rows) EXPECT_EQ(patterns_after(r.text, reorder_match_clauses, *r.graph), r.expected) << r.text;
}

TEST(JoinOrder, ARotatedCycleWalksTowardsTheSmallerLabel) {
  StaticGraphView g = graph_with_statistics();
  EXPECT_EQ(patterns_after("MATCH (a:A)-[:R]->(b:Big {id: 1})-[:S]->(c:B)-[:T]->(a) RETURN a",
                           reorder_cyclic_pattern_edges, g),
            "(b:Big {id: 1})<-[:R]-(a:A)<-[:T]-(c:B)<-[:S]-(b:Big {id: 1})");
  // A label the statistics do not know counts as the largest.
  g.label_stats->erase("A");
  EXPECT_EQ(patterns_after("MATCH (a:A)-[:R]->(b:Big {id: 1})-[:S]->(c:B)-[:T]->(a) RETURN a",
                           reorder_cyclic_pattern_edges, g),
            "(b:Big {id: 1})-[:S]->(c:B)-[:T]->(a:A)-[:R]->(b:Big {id: 1})");
}

}  // namespace
}  // namespace tessel::cypher
