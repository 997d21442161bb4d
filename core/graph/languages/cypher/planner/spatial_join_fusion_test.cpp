/*
 * Parses query texts, runs the fusion against a small hand-built schema and compares the outcome.
 * Most cases go through a table that pairs a text with a rendering of its first clause: the join's
 * sides, probe kind and remainder, or just the clause kind when nothing was fused. The second test
 * looks at what the table cannot show, namely the kept clauses, variables bound earlier and
 * secondary labels.
 */
#include "graph/languages/cypher/planner/spatial_join_fusion.h"

#include <gtest/gtest.h>

#include "graph/languages/cypher/parser/cypher_text.h"
#include "graph/languages/cypher/parser/parser.h"

namespace tessel::cypher {
namespace {

StaticGraphView spatial_graph() {
  StaticGraphView g;
  // The flags are location, then geometry. Block and Parcel can therefore be containers or
  // centroid probes, and Well only a location probe.
  g.spatial["Block"] = {false, true};
  g.spatial["Well"] = {true, false};
  g.spatial["Parcel"] = {false, true};
  return g;
}

// A text that does not parse is reported and carried on as an empty query, for which join_of
// returns an empty string, so the remaining rows still run. The outer names stand for variables
// bound outside the query.
CypherQuery fused(std::string_view text, const StaticGraphView& graph, std::set<std::string> outer = {}) {
  auto q = parse_query(text);
  EXPECT_TRUE(q.ok()) << text;
  CypherQuery out = q.ok() ? std::move(q).value() : CypherQuery{};
  PassContext ctx;
  ctx.graph = &graph;
  ctx.outer_variables = std::move(outer);
  fuse_spatial_join(out, ctx);
  return out;
}

// "container ⊇ probe kind | remainder" of the query's first clause, or its kind.
std::string join_of(const CypherQuery& q) {
  // Only the first clause is rendered, so a join further down has to be looked up by its index, as
  // the UNWIND case does.
  if (q.clauses.empty()) return "";
  const auto* j = q.clauses[0].as<Clause::SpatialJoin>();
  if (j == nullptr) return std::string(clause_kind_name(q.clauses[0].kind()));
  std::string out = j->container_var + ":" + j->container_type + " contains " + j->probe_var + ":" + j->probe_type +
                    (j->probe_kind == SpatialProbeKind::Centroid ? " centroid" : " location");
  if (j->remainder) out += " | " + cypher_text(*j->remainder);
  return out;
}

TEST(SpatialJoinFusion, ShapesThatFuseAndShapesThatStay) {
  const StaticGraphView graph = spatial_graph();
  struct Row {
    const char* text;
    const char* expected;
  };
  // The rows with three conditions show the effect of AND grouping to the left. With contains
  // written last it is an operand of the top-level AND and the other two form the remainder;
  // written first it lies one level deeper, and the MATCH stays.
  const Row rows[] = {
      {"MATCH (a:Block), (w:Well) WHERE contains(a, w) RETURN a", "a:Block contains w:Well location"},
      {"MATCH (w:Well), (a:Block) WHERE contains(a, w) RETURN a", "a:Block contains w:Well location"},
      {"MATCH (a:Block), (p:Parcel) WHERE contains(a, centroid(p)) RETURN a", "a:Block contains p:Parcel centroid"},
      {"MATCH (a:Block), (w:Well) WHERE contains(a, w) AND w.x > 1 RETURN a",
       "a:Block contains w:Well location | w.x > 1"},
      {"MATCH (a:Block), (w:Well) WHERE a.x > a.y AND contains(a, w) RETURN a",
       "a:Block contains w:Well location | a.x > a.y"},
      {"MATCH (a:Block), (w:Well) WHERE a.x > 1 AND w.y > 2 AND contains(a, w) RETURN a",
       "a:Block contains w:Well location | a.x > 1 AND w.y > 2"},
      {"MATCH (a:Block) WHERE a.y > a.x MATCH (p:Parcel) WHERE contains(a, centroid(p)) RETURN a",
       "a:Block contains p:Parcel centroid | a.y > a.x"},
      // The container needs a geometry, a location probe a location, a
      // centroid probe a geometry.
      {"MATCH (a:Block), (w:Well) WHERE contains(w, a) RETURN a", "Match"},
      {"MATCH (a:Block), (w:Well) WHERE contains(a, centroid(w)) RETURN a", "Match"},
      {"MATCH (a:Block), (u:Unknown) WHERE contains(a, u) RETURN a", "Match"},
      // Not a contains test, or not one the top-level AND holds.
      {"MATCH (a:Block), (w:Well) WHERE contains(a, w) = true RETURN a", "Match"},
      {"MATCH (a:Block), (w:Well) WHERE contains(a, a) RETURN a", "Match"},
      {"MATCH (a:Block), (w:Well) WHERE contains(a, w) AND a.x > 1 AND w.y > 2 RETURN a", "Match"},
      {"MATCH (a:Block), (w:Well) WHERE intersects(a, w) RETURN a", "Match"},
      // Sides that are not one plain typed node.
      {"MATCH (a:Block {name: 'N'}), (w:Well) WHERE contains(a, w) RETURN a", "Match"},
      {"MATCH (a:Block|Parcel), (w:Well) WHERE contains(a, w) RETURN a", "Match"},
      {"MATCH (a:Block)-[:R]->(b), (w:Well) WHERE contains(a, w) RETURN a", "Match"},
      {"MATCH p = (a:Block), (w:Well) WHERE contains(a, w) RETURN a", "Match"},
      {"OPTIONAL MATCH (a:Block), (w:Well) WHERE contains(a, w) RETURN a", "OptionalMatch"},
      // Two MATCH clauses take only a centroid probe.
      {"MATCH (a:Block) MATCH (w:Well) WHERE contains(a, w) RETURN a", "Match"},
      // A rest read before the test that could fail runs on every pair.
      {"MATCH (a:Block), (w:Well) WHERE size(a.name) > 1 AND contains(a, w) RETURN a", "Match"},
      {"MATCH (a:Block) WHERE size(a.name) > 1 MATCH (p:Parcel) WHERE contains(a, centroid(p)) RETURN a", "Match"},
  };
  // The text is added to the message because the rows share one assertion, which alone would not
  // tell which query failed.
  for (const Row& r : rows) EXPECT_EQ(join_of(fused(r.text, graph)), r.expected) << r.text;
}

TEST(SpatialJoinFusion, KeepsTheWrittenClausesAndLeavesBoundVariables) {
  const StaticGraphView graph = spatial_graph();
  CypherQuery q =
      fused("MATCH (a:Block) WHERE a.y > 1 MATCH (p:Parcel) WHERE contains(a, centroid(p)) RETURN a", graph);
  // Five clauses are written: MATCH, WHERE, MATCH, WHERE and RETURN. The first four collapse into
  // the join, leaving two. The sizes are asserted because the lines after them index into the
  // lists.
  ASSERT_EQ(q.clauses.size(), 2u);
  const auto& join = *q.clauses[0].as<Clause::SpatialJoin>();
  ASSERT_EQ(join.general_route.size(), 4u);
  // Index 2 is the second MATCH, so this also shows that the WHERE between the two was kept in its
  // place.
  EXPECT_EQ(clause_kind_name(join.general_route[2].kind()), "Match");
  EXPECT_EQ(clause_kind_name(q.clauses[1].kind()), "Return");

  // A join variable bound before (here imported into a subquery body) keeps
  // the written MATCH, which reads it.
  EXPECT_EQ(join_of(fused("MATCH (a:Block), (w:Well) WHERE contains(a, w) RETURN a", graph, {"a"})), "Match");
  // The UNWIND binds a, which is neither side of the join, so an earlier binding alone does not
  // prevent fusion. The join appears at index 1, behind the UNWIND.
  CypherQuery later = fused("UNWIND [1] AS a MATCH (b:Block), (w:Well) WHERE contains(b, w) RETURN b", graph);
  EXPECT_EQ(clause_kind_name(later.clauses[1].kind()), "SpatialJoin");

  // A copy is changed, so the schema used above stays as it was. The same query fuses in the
  // table; here the secondary label alone makes the difference.
  StaticGraphView labelled = graph;
  labelled.secondary_labels.insert("Block");
  EXPECT_EQ(join_of(fused("MATCH (a:Block), (w:Well) WHERE contains(a, w) RETURN a", labelled)), "Match");
}

}  // namespace
}  // namespace tessel::cypher
