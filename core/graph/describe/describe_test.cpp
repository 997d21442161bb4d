/*
 * Checks two separate things: how capability flags move from child types to their parents, called
 * directly on a hand-made map, and how a stored data advisory is rendered, read back through the
 * full describe call on a graph without nodes.
 */
#include "graph/describe/describe.h"

#include <gtest/gtest.h>

#include "graph/describe/describe_parts.h"

namespace tessel::describe {
namespace {

TEST(DescribeSections, ChildCapabilitiesRollUpOneLevel) {
  CapabilityMap caps;
  caps["Parent"] = {};
  caps["Child"] = {.ts = true};
  caps["Grandchild"] = {.vec = true};
  caps["Orphan"] = {.geo = true};
  const std::unordered_map<std::string, std::string> parents = {
      {"Child", "Parent"}, {"Grandchild", "Child"}, {"Orphan", "Missing"}};
  roll_up_child_capabilities(caps, parents);
  // The flags are collected before any merge: the grandchild reaches its
  // parent, not its grandparent; a parent without an entry gets none.
  EXPECT_TRUE(caps["Parent"].ts);
  EXPECT_FALSE(caps["Parent"].vec);
  EXPECT_TRUE(caps["Child"].ts && caps["Child"].vec);
  // Tested with contains, because operator[] would insert the very entry whose absence is being
  // checked.
  EXPECT_FALSE(caps.contains("Missing"));
  // Five nodes give the size word vs and two properties give vl; ts is the only capability the
  // parent gained.
  EXPECT_EQ(compact_type_line("Parent", 5, 2, caps["Parent"]), "Parent[vs,vl,ts]");
}

TEST(DescribeSections, DataAdvisoriesFollowTheHead) {
  DirGraph g = DirGraph::create();
  g.data_advisories.push_back({"folded_history_edges", "0.18.5", "edges <folded> & kept", {}});
  auto text = describe(g, DescribeOptions{});
  ASSERT_TRUE(text.ok()) << text.message();
  EXPECT_NE(text->find("  <data-advisory code=\"folded_history_edges\" writer=\"0.18.5\">edges &lt;folded&gt; &amp; "
                       "kept</data-advisory>\n"),
            std::string::npos)
      << *text;
}

}  // namespace
}  // namespace tessel::describe
