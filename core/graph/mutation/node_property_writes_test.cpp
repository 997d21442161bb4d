/*
 * Checks the property writers on a live node and on an index whose node was removed, and the Null
 * filter on a table of entry lists. The live-node test is one chain: each step starts from the
 * values the previous one left, so its steps cannot be reordered freely.
 */
#include "graph/mutation/node_property_writes.h"

#include <gtest/gtest.h>

#include "graph/dir_graph/node_write.h"
#include "graph/storage/backend/backend_write.h"
#include "graph/storage/test_values.h"

namespace tessel::mutation::node_property_writes_test {
namespace {

using storage::testing::same;

std::optional<Value> prop(const DirGraph& g, storage::NodeIndex n, std::string_view name) {
  auto v = storage::node_property_by_index(g.backend, n, name_key(name));
  if (v && v->tag() == ValueTag::Null) return std::nullopt;
  return v;
}

TEST(NodePropertyWritesTest, FourWritesOnAColumnarNode) {
  DirGraph g = DirGraph::create();
  auto n = write_node_row(g, Value("x"), Value("t"), "P", NodeProperties{{"a", Value(1)}, {"b", Value(2)}}).value();
  // The node is created with a and b only, so the name c enters the graph's interner here, before
  // its key is used for writing.
  ASSERT_TRUE(intern_name(g.interner, "c").ok());

  auto removed = remove_node_property(g, n, name_key("c"));
  ASSERT_TRUE(removed.ok());
  EXPECT_FALSE(removed->has_value()) << "nothing held: none";
  removed = remove_node_property(g, n, name_key("a"));
  ASSERT_TRUE(removed.ok() && removed->has_value());
  EXPECT_TRUE(same(**removed, Value(1)));
  EXPECT_FALSE(prop(g, n, "a").has_value());

  // b still holds 2, so 9 is dropped; a was removed above, so 7 is written.
  ASSERT_TRUE(set_node_property_if_absent(g, n, name_key("b"), Value(9)).ok());
  EXPECT_TRUE(same(*prop(g, n, "b"), Value(2))) << "an existing value is kept";
  ASSERT_TRUE(set_node_property_if_absent(g, n, name_key("a"), Value(7)).ok());
  EXPECT_TRUE(same(*prop(g, n, "a"), Value(7)));

  // Held at this point are a = 7 and b = 2. Neither is among the entries, so both are cleared
  // before c is written.
  ASSERT_TRUE(replace_node_properties(g, n, {{name_key("c"), Value("only")}}).ok());
  EXPECT_FALSE(prop(g, n, "a").has_value());
  EXPECT_FALSE(prop(g, n, "b").has_value());
  EXPECT_TRUE(same(*prop(g, n, "c"), Value("only")));
}

TEST(NodePropertyWritesTest, VacantNodeChangesNothing) {
  DirGraph g = DirGraph::create();
  auto n = write_node_row(g, Value("x"), Value("t"), "P", {}).value();
  ASSERT_TRUE(storage::backend_remove_node(g.backend, n).ok());
  EXPECT_TRUE(set_node_property(g, n, name_key("a"), Value(1)).ok());
  auto removed = remove_node_property(g, n, name_key("a"));
  ASSERT_TRUE(removed.ok());
  EXPECT_FALSE(removed->has_value());
  EXPECT_TRUE(replace_node_properties(g, n, {{name_key("a"), Value(1)}}).ok());
  // A count of 0 shows that none of the calls brought the node back.
  EXPECT_EQ(storage::backend_node_count(g.backend), 0u);
}

TEST(NodePropertyWritesTest, NonNullEntriesInOrder) {
  const InternedKey a = name_key("a"), b = name_key("b"), c = name_key("c");
  struct Case {
    std::vector<storage::KeyValue> entries;
    std::vector<storage::KeyValue> kept;
  };
  // false and 0 are values, not Null, so they stay. In the last case the key c appears twice and
  // only its Null entry goes.
  const Case cases[] = {
      {{}, {}},
      {{{a, Value::null()}, {b, Value::null()}}, {}},
      {{{a, Value(1)}, {b, Value::null()}, {c, Value("x")}}, {{a, Value(1)}, {c, Value("x")}}},
      {{{c, Value(false)}, {a, Value(0)}, {c, Value::null()}}, {{c, Value(false)}, {a, Value(0)}}},
  };
  for (const Case& t : cases) {
    const std::vector<storage::KeyValue> got = collect_non_null_values(t.entries);
    ASSERT_EQ(got.size(), t.kept.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].first, t.kept[i].first);
      EXPECT_TRUE(same(got[i].second, t.kept[i].second)) << storage::testing::show(got[i].second);
    }
  }
}

}  // namespace
}  // namespace tessel::mutation::node_property_writes_test
