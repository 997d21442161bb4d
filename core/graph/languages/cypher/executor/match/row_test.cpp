/*
 * Checks on hand-built rows and matches, with no graph behind them, that setting a relationship
 * replaces by name, that edge collection drops repeats in a fixed order, and that generated names
 * carry the right suffixes.
 */
#include "graph/languages/cypher/executor/match/row.h"

#include <gtest/gtest.h>

namespace tessel::cypher::exec {
namespace {

TEST(MatchRow, RelationshipBindingsReplaceInPlace) {
  BindingRow row;
  row_set_edge(row, "r", RelationshipBinding{{}, 1, 2, 10});
  row_set_edge(row, "s", RelationshipBinding{{}, 2, 3, 11});
  // The second "r" differs in every field, so the checks below show the whole binding replaced
  // while "r" stays ahead of "s".
  row_set_edge(row, "r", RelationshipBinding{{true, 4, 1}, 5, 6, 12});
  ASSERT_EQ(row.relationships.size(), 2u);
  EXPECT_EQ(row.relationships[0].first, "r");
  EXPECT_EQ(row.relationships[0].second.edge, 12u);
  EXPECT_TRUE(row.relationships[0].second.identity.present);
  // A name differing only in case is another name; a node of the same name
  // lives in its own list.
  row_set_edge(row, "R", RelationshipBinding{{}, 1, 2, 13});
  row_set_node(row, "r", 7);
  EXPECT_EQ(row.relationships.size(), 3u);
  EXPECT_EQ(row_node(row, "r"), 7u);
  // A clone is independent of its source.
  BindingRow clone = row;
  // Edge 99 goes to the clone only; the source row must still give 12.
  row_set_edge(clone, "r", RelationshipBinding{{}, 0, 0, 99});
  EXPECT_EQ(row_edge(row, "r")->edge, 12u);
}

TEST(MatchRow, EdgesOfMatchesAndRows) {
  PatternMatch m;
  m.fixed_path = FixedPath{0, {HopRecord{0, 1, 5}, HopRecord{0, 2, 6}}};
  m.bindings.emplace_back("r", MatchBinding::of_edge(6, 1, 2));
  MatchBinding list;
  list.kind = MatchBinding::Kind::VarLength;
  list.hops = {HopRecord{0, 3, 7}, HopRecord{0, 4, 5}};
  m.bindings.emplace_back("l", list);
  // The fixed path gives 5 and 6, "r" repeats 6, and the list adds 7 before repeating 5.
  EXPECT_EQ(match_edge_indices(m), (std::vector<EdgeIdx>{5, 6, 7}));

  BindingRow row;
  row_set_edge(row, "r", RelationshipBinding{{}, 1, 2, 9});
  row_set_path(row, "p", PathBinding{{HopRecord{0, 1, 8}, HopRecord{0, 2, 9}}, std::nullopt, 2, 0, false});
  // Edge 9 comes first from the relationship; the path then adds 8, and its own 9 is dropped.
  EXPECT_EQ(row_used_edges(row), (std::vector<EdgeIdx>{9, 8}));
  EXPECT_EQ(fixed_path_name(0), "__fixed_path");
  EXPECT_EQ(fixed_path_name(2), "__fixed_path@2");
  EXPECT_EQ(anon_var_length_name(3, 1), "__anon_vlpath_4@1");
}

}  // namespace
}  // namespace tessel::cypher::exec
