// Snapshots as of one valid time, built directly: the view prefixes every
// statement with its instant and refuses a second one.
#include <gtest/gtest.h>

#include "bridge/embedded_python.h"
#include "pyapi/cypher_entry.h"
#include "pyapi/knowledge_graph.h"

namespace tessel::py {
namespace {

using testing::main_attr;
using testing::run_python;
using testing::set_main_attr;

// Goes through new_frozen_view because that skips the declaration check of build_frozen_graph. The
// graph here declares no validity, and the error about the missing declaration is what later
// proves that the instant reached the engine.
TEST(FrozenView, PrefixesItsInstantAndRefusesAnother) {
  ASSERT_TRUE(
      run_python("import datetime, tessel\n"
                 "g = tessel.KnowledgeGraph()\n"
                 "g.cypher(\"CREATE (:A {x: 1}), (:A {x: 2})\")\n"));
  const Ref g = main_attr("g");
  ASSERT_TRUE(g);
  // Copies the shared pointer, so the view and g start out on the same graph. The count on g at
  // the end then shows that the refused CREATE changed nothing.
  SharedDirGraph graph = instance_of<KgHandle, true>(g.get())->value.graph;

  ASSERT_TRUE(run_python("_instant = datetime.date(2024, 1, 31)\n"));
  auto choice = read_valid_at(main_attr("_instant").get());
  ASSERT_TRUE(choice.has_value());
  // The two forms have different uses: text appears in the repr and in the refusal message, while
  // literal is written as a Cypher expression.
  EXPECT_EQ(choice->text, "2024-01-31");
  EXPECT_EQ(choice->literal, "date('2024-01-31')");
  ASSERT_TRUE(set_main_attr("fz", new_frozen_view(graph, {}, nullptr, *choice)));

  // The four calls cover both ways to ask for a second instant, the valid_at argument and a FOR
  // context in the query, with a lower-case one among them. Messages are compared whole, so a
  // change of wording in the refusal has to be made here too. The else branches catch a call that
  // raises nothing.
  EXPECT_TRUE(run_python(
      "assert repr(fz) == 'FrozenGraph(valid_at=2024-01-31, snapshot_nodes=2)'\n"
      "refusal = ('this view is already as of 2024-01-31, and the query asks for another instant (its own FOR '\n"
      "           '\\u2026 AS OF context, or valid_at=); drop that, or take a fresh view (freeze(valid_at=\\u2026)) '\n"
      "           'at the other instant')\n"
      "for call in (lambda: fz.cypher('MATCH (n) RETURN n', valid_at='all'),\n"
      "             lambda: fz.cypher('MATCH (n) RETURN n', valid_at=datetime.date(2020, 1, 1)),\n"
      "             lambda: fz.cypher('FOR VALID_TIME ALL MATCH (n) RETURN n'),\n"
      "             lambda: fz.cypher('for valid_time as of date(\"2020-01-01\") MATCH (n) RETURN n')):\n"
      "    try:\n"
      "        call()\n"
      "    except ValueError as e:\n"
      "        assert str(e) == refusal, str(e)\n"
      "    else:\n"
      "        raise AssertionError('no refusal')\n"
      // A plain statement runs as of the instant: the engine refuses the
      // context because this graph declares no validity.
      "try:\n"
      "    fz.cypher('MATCH (n) RETURN count(n)')\n"
      "except tessel.KgError as e:\n"
      "    assert 'FOR VALID_TIME AS OF needs a validity declaration' in str(e), str(e)\n"
      "else:\n"
      "    raise AssertionError('ran without the context')\n"
      "# Without declarations nothing is hidden: every node counts, every type is listed.\n"
      "assert fz.node_count() == 2 and fz.node_types == ['A']\n"
      "try:\n"
      "    fz.cypher('CREATE (:A)')\n"
      "except tessel.ReadOnlyError:\n"
      "    pass\n"
      "else:\n"
      "    raise AssertionError('a write ran')\n"
      "assert g.cypher('MATCH (n) RETURN count(n) AS c').scalar() == 2\n"
      "del fz, g\n"));
}

// A graph of an older layout holds two declarations of one relationship
// type without a source type; a view's counts refuse them as its statements
// do, and a statement that does not reach the type still runs.
TEST(FrozenView, RefusesARelationshipTypeDeclaredSeveralTimesWithoutSourceType) {
  ASSERT_TRUE(
      run_python("import datetime, tessel\n"
                 "g = tessel.KnowledgeGraph()\n"
                 "g.cypher(\"CREATE (:A {x: 1})-[:R]->(:A {x: 2})\")\n"));
  const Ref g = main_attr("g");
  ASSERT_TRUE(g);
  // The declarations are edited in place through the handle of g, so this must come before the
  // freeze below for the snapshot to hold them.
  DirGraph& graph = dir_graph_make_mut(instance_of<KgHandle, true>(g.get())->value.graph);
  // The two entries name different fields and different conventions, so the choice between them
  // would change the answer. With no source type on either, nothing in the graph settles which one
  // applies.
  graph.validity.edge_configs["R"] = {
      temporal::TemporalConfig{"since", "until", temporal::Convention::Closed, std::nullopt, std::nullopt},
      temporal::TemporalConfig{"from", "to", temporal::Convention::HalfOpen, std::nullopt, std::nullopt}};

  // The freeze itself succeeds; the refusal comes when a read needs the plan. The counts raise
  // ArgumentError with a fixed prefix and are compared whole, while the Cypher error is searched
  // for the same text. The last query touches just nodes of type A, so it still returns 2.
  EXPECT_TRUE(run_python(
      "fz = g.freeze(valid_at=datetime.date(2024, 1, 31))\n"
      "refusal = (\"relationship type 'R' holds several declarations with no source type, so which one applies \"\n"
      "           \"depends on declaration order; remove them with CALL db.temporal.undeclare({relationship: 'R'}) \"\n"
      "           \"and declare one per source type with CALL db.temporal.declare({relationship: 'R', source_type: \"\n"
      "           \"..., ...}) before querying it under FOR VALID_TIME AS OF\")\n"
      "for read in (lambda: fz.node_count(), lambda: fz.node_types):\n"
      "    try:\n"
      "        read()\n"
      "    except tessel.ArgumentError as e:\n"
      "        assert str(e) == 'Invalid argument: ' + refusal, str(e)\n"
      "    else:\n"
      "        raise AssertionError('no refusal')\n"
      "try:\n"
      "    fz.cypher('MATCH ()-[r:R]->() RETURN count(r)')\n"
      "except tessel.KgError as e:\n"
      "    assert refusal in str(e), str(e)\n"
      "else:\n"
      "    raise AssertionError('no refusal')\n"
      "assert fz.cypher('MATCH (n:A) RETURN count(n) AS c').scalar() == 2\n"
      "del fz, g\n"));
}

}  // namespace
}  // namespace tessel::py
