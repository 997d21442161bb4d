#include "graph/languages/cypher/executor/binding_row.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace tessel::cypher::exec {
namespace {

// Names longer than a string's inline room, so a wrong move or copy of an
// entry shows as a wrong or dangling name.
std::string long_name(int i) { return "a-variable-name-past-the-inline-room-" + std::to_string(i); }

std::vector<std::pair<std::string, std::uint32_t>> nodes_of(const BindingRow& row) {
  std::vector<std::pair<std::string, std::uint32_t>> out;
  for (const auto& [name, node] : row.nodes) out.emplace_back(name, node);
  return out;
}

TEST(BindingRow, NodeListsOfEverySizeSurviveCopyMoveAndRebinding) {
  for (int count : {0, 1, 2, 3, 9}) {
    SCOPED_TRACE(count);
    BindingRow row;
    std::vector<std::pair<std::string, std::uint32_t>> expected;
    for (int i = 0; i < count; ++i) {
      row_set_node(row, long_name(i), static_cast<std::uint32_t>(i));
      expected.emplace_back(long_name(i), static_cast<std::uint32_t>(i));
    }
    // A name bound twice keeps its first place and takes the new node.
    if (count > 0) {
      row_set_node(row, long_name(0), 100);
      expected[0].second = 100;
    }
    EXPECT_EQ(nodes_of(row), expected);
    for (int i = 0; i < count; ++i) EXPECT_EQ(row_node(row, long_name(i)), expected[i].second);
    EXPECT_EQ(row_node(row, "absent"), std::nullopt);

    BindingRow copy = row;
    EXPECT_EQ(nodes_of(copy), expected);
    BindingRow moved = std::move(row);
    EXPECT_EQ(nodes_of(moved), expected);
    EXPECT_TRUE(row.nodes.empty());  // NOLINT(bugprone-use-after-move): a moved-from list is left empty
    row_set_node(row, "n", 7);       // and can be filled again
    EXPECT_EQ(nodes_of(row), (std::vector<std::pair<std::string, std::uint32_t>>{{"n", 7}}));

    copy = moved;  // onto a list that already holds entries
    EXPECT_EQ(nodes_of(copy), expected);
    copy = std::move(row);
    EXPECT_EQ(nodes_of(copy), (std::vector<std::pair<std::string, std::uint32_t>>{{"n", 7}}));
  }
}

TEST(BindingRow, RowsHeldInAGrowingVectorKeepEveryKindOfBinding) {
  // A path, a relationship list and values beside nodes, in rows moved by the
  // vector's growth as a merge of parallel parts moves them.
  std::vector<BindingRow> rows;
  for (std::uint32_t r = 0; r < 200; ++r) {
    BindingRow row;
    row_set_node(row, "a", r);
    if (r % 2) row_set_node(row, long_name(1), r + 1);
    row_set_value(row, long_name(2), Value(static_cast<std::int64_t>(r)));
    row.relationships.emplace_back("r", RelationshipBinding{{}, r, r + 1, r + 2});
    PathBinding path;
    path.start = r;
    path.hops.push_back(HopRecord{1, r + 1, r + 2});
    row_set_path(row, "p", path);
    path.var_length = true;
    row_set_path(row, long_name(3), std::move(path));
    rows.push_back(std::move(row));
  }
  for (std::uint32_t r = 0; r < rows.size(); ++r) {
    const BindingRow& row = rows[r];
    EXPECT_EQ(row_node(row, "a"), r);
    EXPECT_EQ(row_node(row, long_name(1)), r % 2 ? std::optional<std::uint32_t>(r + 1) : std::nullopt);
    const Value* v = row_value(row, long_name(2));
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(*v, Value(static_cast<std::int64_t>(r)));
    const RelationshipBinding* rel = row_edge(row, "r");
    ASSERT_NE(rel, nullptr);
    EXPECT_EQ(rel->edge, r + 2);
    const PathBinding* p = row_path(row, "p");
    const PathBinding* list = row_path(row, long_name(3));
    ASSERT_TRUE(p && list);
    EXPECT_FALSE(p->var_length);
    EXPECT_TRUE(list->var_length);
    ASSERT_EQ(list->hops.size(), 1u);
    EXPECT_EQ(list->hops[0].node, r + 1);
  }
}

TEST(BindingRow, ErasingEntriesKeepsTheRestInOrder) {
  BindingRow row;
  for (int i = 0; i < 5; ++i) row_set_value(row, long_name(i), Value(static_cast<std::int64_t>(i)));
  EXPECT_EQ(erase_if(row.values, [](const auto& e) { return e.first == long_name(1) || e.first == long_name(3); }), 2u);
  std::vector<std::string> names;
  for (const auto& [name, value] : row.values) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{long_name(0), long_name(2), long_name(4)}));
  EXPECT_EQ(*row_value(row, long_name(4)), Value(static_cast<std::int64_t>(4)));
}

}  // namespace
}  // namespace tessel::cypher::exec
