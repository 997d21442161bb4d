/*
 * Queries are parsed, run through the planner, and their relationship patterns read back for two
 * marks: whether the matched path must be kept, and whether the label test on the reached node can
 * be dropped. `planned` runs the optimizer against a given schema view, while `marked` runs just
 * the variable-length pass on an empty one. `flags` turns the marks into a short string that the
 * tables compare with. The trail test stands apart: it hands parsed pattern elements directly to
 * the check.
 */
#include "graph/languages/cypher/planner/plan_annotations.h"

#include <gtest/gtest.h>

#include "graph/languages/cypher/parser/parser.h"
#include "graph/languages/cypher/planner/graph_view.h"

namespace tessel::cypher {
namespace {

// The whole optimizer, but patterns keep the direction they are written in.
CypherQuery planned(std::string_view text, const StaticGraphView& graph) {
  // A text that does not parse is recorded as a failure and replaced by an empty query, so the
  // remaining rows of a table still run.
  auto q = parse_query(text);
  EXPECT_TRUE(q.ok()) << text;
  CypherQuery out = q.ok() ? std::move(q).value() : CypherQuery{};
  // The expected strings are positional: "-,s" speaks of the first and the second relationship as
  // written. A pass that turned the pattern round or moved its edges would change what each
  // position means.
  optimize_query(out, graph, {}, {"optimize_pattern_start_node", "reorder_cyclic_pattern_edges"});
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
          // Both marks may be set, giving "ps"; a first edge with both and a second with neither
          // give "ps,-".
          std::string f = std::string(e->needs_path_info ? "p" : "") + (e->skip_target_type_check ? "s" : "");
          out += (out.empty() ? "" : ",") + (f.empty() ? std::string("-") : f);
        }
    // Returning here, inside the clause loop, is what limits the result to the first MATCH or
    // OPTIONAL MATCH. If that clause has no relationship the string is empty, not "-".
    return out;
  }
  return out;
}

// The endpoint pairs decide which reached labels are guaranteed. OWNS starts at two types but ends
// at one, so its two directions give different answers. LIKES is left out on purpose of the rows
// that need a type with nothing recorded.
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
  // Which end is reached depends on the arrow. In `(a)<-[:WORKS_AT]-(b:Person)` the reached b is
  // the source, recorded as Person, so its check is skipped; `(a)-[:WORKS_AT]->(b:Person)` reaches
  // a Company, so the check stays.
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

// Running the one pass by itself means that a "-" in the table below is its own doing, not the
// work of another pass.
CypherQuery marked(std::string_view text) {
  auto q = parse_query(text);
  EXPECT_TRUE(q.ok()) << text;
  CypherQuery out = q.ok() ? std::move(q).value() : CypherQuery{};
  StaticGraphView graph;
  PassContext ctx;
  ctx.graph = &graph;
  mark_fast_var_length_paths(out, ctx);
  return out;
}

TEST(PlanAnnotations, FastVariableLengthPaths) {
  struct Row {
    const char* text;
    const char* expected;
  };
  // The path can go when repeated arrivals at the same node cannot change the answer. DISTINCT and
  // max ignore repeats, but count(b) and a plain RETURN b give one result per route. A following
  // hop that could reuse a relationship of the walk, by the same type or by no type, keeps the
  // path. In the last row LIMIT counts rows before DISTINCT removes repeats, so the repeats
  // matter.
  const Row rows[] = {
      {"MATCH (a)-[*1..5]->(b) RETURN count(DISTINCT b)", "-"},
      {"MATCH (a)-[*2..5]->(b) RETURN count(DISTINCT b)", "p"},
      {"MATCH (a)-[r*1..3]->(b) RETURN count(DISTINCT b)", "p"},
      {"MATCH (a)-[*1..3]->(b) RETURN count(b)", "p"},
      {"MATCH (a)-[*1..3]->(b) RETURN max(b.x)", "-"},
      {"MATCH (a)-[*1..3]->(b) RETURN DISTINCT b", "-"},
      {"MATCH (a)-[*1..3]->(b) RETURN b", "p"},
      {"MATCH (a)-[:KNOWS*1..3]->(b)-[:LIKES]->(c) RETURN DISTINCT c", "-,p"},
      {"MATCH (a)-[:KNOWS*1..3]->(b)-[:KNOWS]->(c) RETURN DISTINCT c", "p,p"},
      {"MATCH (a)-[:KNOWS*1..3]->(b)-->(c) RETURN DISTINCT c", "p,p"},
      {"MATCH p = (a)-[*1..3]->(b) RETURN count(DISTINCT b)", "p"},
      {"MATCH (a)-[*1..3]->(b) WITH DISTINCT b MATCH (b)-->(c) RETURN c", "-"},
      {"MATCH (a)-[*1..3]->(b) WITH b LIMIT 1 WITH DISTINCT b RETURN b", "p"},
  };
  for (const Row& r : rows) EXPECT_EQ(flags(marked(r.text)), r.expected) << r.text;

  // Inside EXISTS the walk is marked whatever follows.
  CypherQuery q = marked("MATCH (a) WHERE EXISTS { (a)-[*1..4]->(:X) } RETURN a");
  const Predicate* exists = nullptr;
  // The condition may be a clause of its own or be attached to the MATCH, so both places are
  // searched.
  for (const Clause& c : q.clauses) {
    if (const auto* w = c.as<Clause::Where>()) exists = &w->clause.predicate;
    if (const auto* m = c.as<Clause::Match>(); m && m->clause.where_clause) exists = &m->clause.where_clause->predicate;
  }
  ASSERT_NE(exists, nullptr);
  ASSERT_NE(exists->as<Predicate::Exists>(), nullptr);
  // Pattern elements alternate node, edge, node, so index 1 is the walk.
  EXPECT_FALSE(exists->as<Predicate::Exists>()->patterns[0].elements[1].edge()->needs_path_info);
}

TEST(PlanAnnotations, NothingRecordedMarksNothing) {
  // With no endpoints recorded, KNOWS guarantees no label and "s" is missing. The path is still
  // dropped, as that needs only the shape of the pattern.
  EXPECT_EQ(flags(planned("MATCH (a)-[:KNOWS]->(b:Person) RETURN b", StaticGraphView{})), "-");
}

TEST(PlanAnnotations, DisjointFixedTrail) {
  // The elements are returned by value, because the parsed query they belong to ends with the
  // call.
  auto elements = [](std::string_view text) {
    auto q = parse_query(text);
    EXPECT_TRUE(q.ok()) << text;
    return q->clauses.front().as<Clause::Match>()->clause.patterns.front().elements;
  };
  // Direction and alternatives do not matter as long as no type can occur twice: {A} and {B, C}
  // share nothing. The refusals below are a pattern without a relationship, a type repeated within
  // one hop or across hops, an untyped hop, which could be an A, and a variable length.
  EXPECT_TRUE(pattern_is_disjoint_fixed_trail(elements("MATCH (a)-[:A]->(b)<-[:B|C]-(c) RETURN c")));
  EXPECT_FALSE(pattern_is_disjoint_fixed_trail(elements("MATCH (a) RETURN a")));
  EXPECT_FALSE(pattern_is_disjoint_fixed_trail(elements("MATCH (a)-[:A|A]->(b) RETURN b")));
  EXPECT_FALSE(pattern_is_disjoint_fixed_trail(elements("MATCH (a)-[:A]->(b)-[:B|A]->(c) RETURN c")));
  EXPECT_FALSE(pattern_is_disjoint_fixed_trail(elements("MATCH (a)-[:A]->(b)-->(c) RETURN c")));
  EXPECT_FALSE(pattern_is_disjoint_fixed_trail(elements("MATCH (a)-[:A*1..2]->(b) RETURN b")));
}

}  // namespace
}  // namespace tessel::cypher
