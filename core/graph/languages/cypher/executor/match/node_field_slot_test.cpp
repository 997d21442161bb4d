#include "graph/languages/cypher/executor/match/node_field_slot.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "graph/languages/cypher/executor/match/match_testing.h"

namespace tessel::cypher::exec {
namespace {

TEST(NodeFieldSlotTest, KindsReadTheFieldOrTheirFallback) {
  testing::GraphFixture fx;
  const NodeIdx with = fx.node("Person", 7, "Ada", {{"age", Value(std::int64_t{36})}, {"type", Value("pilot")}});
  const NodeIdx without = fx.node("Person", 8, "Bob");
  DirGraph& g = fx.graph();
  struct Case {
    std::string name;
    NodeFieldKind kind;
    Value with, without;
  };
  const std::vector<Case> cases = {
      {"id", NodeFieldKind::Id, Value(std::int64_t{7}), Value(std::int64_t{8})},
      {"title", NodeFieldKind::Title, Value("Ada"), Value("Bob")},
      {"age", NodeFieldKind::Property, Value(std::int64_t{36}), Value()},
      {"type", NodeFieldKind::PropertyOrType, Value("pilot"), Value("Person")},
      {"node_type", NodeFieldKind::PropertyOrType, Value("Person"), Value("Person")},
  };
  for (const Case& c : cases) {
    const NodeFieldSlot slot = node_field_slot_for(c.name);
    EXPECT_EQ(slot.kind, c.kind) << c.name;
    EXPECT_EQ(read_node_slot(slot, *g.backend.heap().graph.node(with), g), c.with) << c.name;
    EXPECT_EQ(read_node_slot(slot, *g.backend.heap().graph.node(without), g), c.without) << c.name;
  }
  // A missing property under the title kind reads the title.
  const NodeFieldSlot or_title{NodeFieldKind::PropertyOrTitle, name_key("nickname")};
  EXPECT_EQ(read_node_slot(or_title, *g.backend.heap().graph.node(without), g), Value("Bob"));
  EXPECT_EQ(node_field_slot_for("name").kind, NodeFieldKind::PropertyOrTitle);
}

}  // namespace
}  // namespace tessel::cypher::exec
