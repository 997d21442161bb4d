#include "graph/storage/memory/boxed_value.h"

#include "graph/storage/memory/heap_graph.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace tessel::storage {
namespace {

const std::string kLong(64, 'x');  // past any short-string buffer

TEST(BoxedValueTest, EmptyReadsAsNullAndSetValuesOwnABlock) {
  static_assert(sizeof(BoxedValue) == 8);
  BoxedValue box;
  EXPECT_TRUE(box.is_null());
  EXPECT_FALSE(box.holds_block());
  EXPECT_EQ(box.tag(), ValueTag::Null);
  EXPECT_TRUE(static_cast<const Value&>(box).is_null());
  // Every empty box reads the one shared Null.
  const BoxedValue other;
  EXPECT_EQ(&other.get(), &box.get());

  box = Value(kLong);
  ASSERT_TRUE(box.holds_block());
  ASSERT_NE(box.as_string(), nullptr);
  EXPECT_EQ(*box.as_string(), kLong);
  EXPECT_TRUE(box == Value(kLong));
  EXPECT_TRUE(Value(kLong) == box);
  EXPECT_FALSE(box == Value(1));

  box = Value(std::int64_t{7});  // replaced in its block
  EXPECT_EQ(*box.as_int(), 7);
  EXPECT_EQ(box.as_string(), nullptr);

  box = Value::null();  // Null gives the block back
  EXPECT_FALSE(box.holds_block());
  EXPECT_TRUE(box.is_null());
  box = Value(1.5);
  box = BoxedValue();
  EXPECT_FALSE(box.holds_block());
}

TEST(BoxedValueTest, CopiesAreDeepAndMovesAndTakesLeaveTheSourceEmpty) {
  BoxedValue a = Value(kLong);
  BoxedValue copy = a;
  ASSERT_TRUE(copy.holds_block());
  EXPECT_NE(&copy.get(), &a.get());
  EXPECT_TRUE(copy == a);
  copy = Value("other");
  EXPECT_EQ(*a.as_string(), kLong);  // the copy's change stays there

  BoxedValue assigned;
  assigned = a;
  EXPECT_TRUE(assigned == a);
  assigned = assigned;  // NOLINT: self-assignment keeps the value
  EXPECT_TRUE(assigned == a);
  BoxedValue empty;
  assigned = empty;  // copying an empty box frees the block
  EXPECT_FALSE(assigned.holds_block());

  BoxedValue moved = std::move(a);
  EXPECT_EQ(*moved.as_string(), kLong);
  EXPECT_FALSE(a.holds_block());  // NOLINT: a moved-from box is empty
  EXPECT_TRUE(a.is_null());       // NOLINT

  Value out = moved.take();
  EXPECT_EQ(*out.as_string(), kLong);
  EXPECT_FALSE(moved.holds_block());
  EXPECT_TRUE(moved.take().is_null());
}

TEST(BoxedValueTest, NodeRecordsKeepTheirIdAndTitleAcrossCopyMoveAndSlotReuse) {
  EXPECT_LE(HeapGraph::node_slot_bytes(), 72u);
  const NodeRecord inline_node{Value(kLong), Value("title"), InternedKey{3}, std::vector<KeyValue>{}};
  NodeRecord copy = inline_node;
  EXPECT_TRUE(copy.id == inline_node.id);
  EXPECT_NE(&copy.id.get(), &inline_node.id.get());
  EXPECT_EQ(*copy.title.as_string(), "title");
  NodeRecord moved = std::move(copy);
  EXPECT_EQ(*moved.id.as_string(), kLong);
  EXPECT_FALSE(copy.id.holds_block());  // NOLINT: a moved-from record is empty

  HeapGraph graph;
  const NodeIndex kept = graph.add_node(NodeRecord{Value(1), Value::null(), InternedKey{3}, {}}).value();
  const NodeIndex n = graph.add_node(inline_node).value();
  HeapGraph snapshot = graph;  // a copy of the graph owns its own boxes
  // A record taken out of its slot keeps what the slot held.
  std::optional<NodeRecord> removed = graph.remove_node(n);
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(*removed->id.as_string(), kLong);
  EXPECT_EQ(*removed->title.as_string(), "title");
  ASSERT_NE(snapshot.node(n), nullptr);
  EXPECT_EQ(*snapshot.node(n)->id.as_string(), kLong);

  // The freed slot is reused by a columnar node, which reads Null for both.
  EXPECT_EQ(graph.add_node(NodeRecord{Value::null(), Value::null(), InternedKey{4}, ColumnarRow{9}}).value(), n);
  const NodeRecord* reused = graph.node(n);
  ASSERT_NE(reused, nullptr);
  EXPECT_TRUE(reused->id.is_null());
  EXPECT_FALSE(reused->title.holds_block());
  EXPECT_EQ(reused->row(), 9u);
  EXPECT_EQ(*graph.node(kept)->id.as_int(), 1);

  // Written in place through node_mut, and back to Null.
  NodeRecord* edited = graph.node_mut(n);
  edited->title = Value("late");
  EXPECT_EQ(*graph.node(n)->title.as_string(), "late");
  edited->title = Value::null();
  EXPECT_FALSE(graph.node(n)->title.holds_block());
  EXPECT_TRUE(snapshot.node(n)->title == Value("title"));
}

}  // namespace
}  // namespace tessel::storage
