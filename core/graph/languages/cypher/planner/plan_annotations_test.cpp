#include "graph/languages/cypher/planner/plan_annotations.h"

#include <gtest/gtest.h>

#include "graph/languages/cypher/parser/parser.h"
#include "graph/languages/cypher/planner/graph_view.h"

namespace tessel::cypher {
namespace {

CypherQuery planned(std::string_view text, const StaticGraphView& graph) {
  auto q = parse_query(text);
  EXPECT_TRUE(q.ok()) << text;
  CypherQuery out = q.ok() ? std::move(q).value() : CypherQuery{};
  optimize_query(out, graph, {}, {});
  return out;
}

// The flags of every relationship of the first MATCH, in order: "p" for
// needs_path_info, "s" for skip_target_type_check, "-" for neither.
std::string flags(const CypherQuery& q) {
  std::string out;
  for (const Clause& c : q.clauses) {
    const MatchClause* m = nullptr;
    if (const auto* x = c.as<Clause::Match>()) m = &x->clause;
    if (const auto* x = c.as<Clause::OptionalMatch>()) m = &x->clause;
    if (m == nullptr) continue;
    for (const Pattern& p : m->patterns)
      for (const PatternElement& el : p.elements)
        if (const EdgePattern* e = el.edge()) {
          std::string f = std::string(e->needs_path_info ? "p" : "") + (e->skip_target_type_check ? "s" : "");
          out += (out.empty() ? "" : ",") + (f.empty() ? std::string("-") : f);
        }
    return out;
  }
  return out;
}

StaticGraphView social() {
  StaticGraphView g;
  g.node_types["Person"] = {};
  g.node_types["Company"] = {};
  g.rel_types["KNOWS"].endpoints = {{"Person", "Person"}};
  g.rel_types["WORKS_AT"].endpoints = {{"Person", "Company"}};
  g.rel_types["OWNS"].endpoints = {{"Person", "Company"}, {"Company", "Company"}};
  return g;
}

TEST(PlanAnnotations, RelationshipFlags) {
  const StaticGraphView g = social();
  struct Row {
    const char* text;
    const char* expected;
  };
  const Row rows[] = {
      // One typed single hop: no path kept; the reached label is guaranteed.
      {"MATCH (a:Person)-[:KNOWS]->(b:Person) RETURN b.name", "s"},
      {"MATCH (a:Person)-[:KNOWS]->(b) RETURN b.name", "-"},
      {"MATCH (a:Person)<-[:WORKS_AT]-(b:Person) RETURN b", "s"},
      {"MATCH (a:Person)-[:WORKS_AT]->(b:Company) RETURN b", "s"},
      // Another label, several labels, alternatives, no direction: checked.
      {"MATCH (a)-[:WORKS_AT]->(b:Person) RETURN b", "-"},
      {"MATCH (a)-[:KNOWS]->(b:Person:Admin) RETURN b", "-"},
      {"MATCH (a)-[:KNOWS]->(b:Person|Company) RETURN b", "-"},
      {"MATCH (a)-[:KNOWS]-(b:Person) RETURN b", "-"},
      // Sources of OWNS are two types; targets one.
      {"MATCH (a)-[:OWNS]->(b:Company) RETURN b", "s"},
      {"MATCH (a)<-[:OWNS]-(b:Person) RETURN b", "-"},
      {"MATCH (a)-[:KNOWS|WORKS_AT]->(b:Person) RETURN b", "-"},
      {"MATCH (a)-[:KNOWS|OWNS]->(b:Company) RETURN b", "-"},
      {"MATCH (a)-[:LIKES]->(b:Person) RETURN b", "-"},
      {"MATCH (a)-->(b:Person) RETURN b", "p"},
      // The same type twice: relationships may collide, the path is kept.
      {"MATCH (a:Person)-[:KNOWS]->(:Person)-[:KNOWS]->(c:Person) RETURN c", "ps,ps"},
      {"MATCH (a)-[:KNOWS]->(b)-[:WORKS_AT]->(c:Company) RETURN c", "-,s"},
      {"MATCH (a)-[:KNOWS|WORKS_AT]->(b)-[:WORKS_AT]->(c) RETURN c", "p,p"},
      // A named path, a second pattern or a variable-length hop keeps it.
      {"MATCH q = (a)-[:KNOWS]->(b) RETURN q", "p"},
      {"MATCH (a)-[:KNOWS]->(b), (b)-[:WORKS_AT]->(c) RETURN c", "p,p"},
      {"MATCH (a)-[:KNOWS*2..3]->(b:Person) RETURN b", "ps"},
      // Zero hops reach the start node, whatever its label.
      {"MATCH (a)-[:KNOWS*0..2]->(b:Person) RETURN b", "p"},
      {"OPTIONAL MATCH (a)-[:KNOWS]->(b:Person) RETURN b", "s"},
  };
  for (const Row& r : rows) EXPECT_EQ(flags(planned(r.text, g)), r.expected) << r.text;
}

TEST(PlanAnnotations, NothingRecordedMarksNothing) {
  EXPECT_EQ(flags(planned("MATCH (a)-[:KNOWS]->(b:Person) RETURN b", StaticGraphView{})), "-");
}

TEST(PlanAnnotations, DisjointFixedTrail) {
  auto elements = [](std::string_view text) {
    auto q = parse_query(text);
    EXPECT_TRUE(q.ok()) << text;
    return q->clauses.front().as<Clause::Match>()->clause.patterns.front().elements;
  };
  EXPECT_TRUE(pattern_is_disjoint_fixed_trail(elements("MATCH (a)-[:A]->(b)<-[:B|C]-(c) RETURN c")));
  EXPECT_FALSE(pattern_is_disjoint_fixed_trail(elements("MATCH (a) RETURN a")));
  EXPECT_FALSE(pattern_is_disjoint_fixed_trail(elements("MATCH (a)-[:A|A]->(b) RETURN b")));
  EXPECT_FALSE(pattern_is_disjoint_fixed_trail(elements("MATCH (a)-[:A]->(b)-[:B|A]->(c) RETURN c")));
  EXPECT_FALSE(pattern_is_disjoint_fixed_trail(elements("MATCH (a)-[:A]->(b)-->(c) RETURN c")));
  EXPECT_FALSE(pattern_is_disjoint_fixed_trail(elements("MATCH (a)-[:A*1..2]->(b) RETURN b")));
}

}  // namespace
}  // namespace tessel::cypher
