/*
 * Pins which variant each C++ type turns into when a Value is built from it, the size limit of a
 * Value, and that copying one copies a boxed payload too.
 */
#include <gtest/gtest.h>

#include "datatypes/value.h"

namespace tessel {
namespace {

TEST(ValueLayoutTest, TagsMatchVariantIndicesAndPayloadsCopyDeeply) {
  EXPECT_EQ(Value(UniqueId{3}).tag(), ValueTag::UniqueId);
  EXPECT_EQ(Value(std::int64_t{3}).tag(), ValueTag::Int64);
  EXPECT_EQ(Value(3).tag(), ValueTag::Int64);
  EXPECT_EQ(Value(3.5).tag(), ValueTag::Float64);
  EXPECT_EQ(Value("x").tag(), ValueTag::String);
  EXPECT_EQ(Value(true).tag(), ValueTag::Boolean);
  EXPECT_EQ(Value(Date{1}).tag(), ValueTag::Date);
  EXPECT_EQ(Value(Point{1, 2}).tag(), ValueTag::Point);
  EXPECT_EQ(Value().tag(), ValueTag::Null);
  EXPECT_EQ(Value(NodeRef{1}).tag(), ValueTag::NodeRef);
  EXPECT_EQ(Value(Duration{1, 2, 3}).tag(), ValueTag::Duration);
  EXPECT_EQ(Value(NodeValue{}).tag(), ValueTag::Node);
  EXPECT_EQ(Value(RelValue{}).tag(), ValueTag::Relationship);
  EXPECT_EQ(Value(PathValue{}).tag(), ValueTag::Path);
  EXPECT_EQ(Value(ValueList{}).tag(), ValueTag::List);
  EXPECT_EQ(Value(SharedPropMap{}).tag(), ValueTag::Map);
  EXPECT_EQ(Value(Timestamp{}).tag(), ValueTag::Timestamp);
  // With a 32-byte std::string and the variant's index this leaves no room for a larger payload
  // held inline; such types need a box or pointer.
  EXPECT_LE(sizeof(Value), 40u);

  Value path = PathValue{{NodeValue{7, {"A"}, nullptr}}, {}};
  Value copy = path;
  // Changes the copy through its box; if both shared one path, the original would show 8 as well.
  std::get<Box<PathValue>>(copy.data())->nodes[0].id = 8;
  EXPECT_EQ(path.as_path()->nodes[0].id, 7u);
}

}  // namespace
}  // namespace tessel
