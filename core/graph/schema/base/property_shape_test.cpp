/*
 * Exercises parse_property_shape through its three kinds of result, and declared_shape on a
 * SchemaState filled by hand. Accepted texts are checked by walking the parsed tree or by kind,
 * while the refusal table compares whole error texts, so rewording a parser message breaks those
 * cases.
 */
#include "graph/schema/base/property_shape.h"

#include <gtest/gtest.h>

#include "graph/schema/schema_install.h"

namespace tessel {
namespace {

TEST(PropertyShape, ParsesListsAndMaps) {
  ShapeParse p = parse_property_shape("list<map{name: string!, born: date}>");
  ASSERT_EQ(p.kind, ShapeParse::Kind::Shape) << p.error;
  const auto& list = std::get<PropertyShape::List>(p.shape.v);
  // These references point into p, which has to outlive them. Fields are ordered by name, born
  // before name, so they are looked up by key and not by position.
  const auto& fields = std::get<PropertyShape::Map>(list.element->v).fields;
  ASSERT_EQ(fields.size(), 2u);
  EXPECT_TRUE(fields.at("name").required);
  EXPECT_EQ(std::get<ShapeScalar>(fields.at("name").shape.v), ShapeScalar::String);
  EXPECT_FALSE(fields.at("born").required);
  EXPECT_EQ(std::get<ShapeScalar>(fields.at("born").shape.v), ShapeScalar::Date);

  // Outer blanks are trimmed, a map may be empty or end in a comma, and the comma between two
  // fields may be left out.
  for (const char* text : {"  map{}  ", "map{a: int,}", "map{a: int b: float}", "list<list<boolean>>"}) {
    EXPECT_EQ(parse_property_shape(text).kind, ShapeParse::Kind::Shape) << text;
  }
  EXPECT_EQ(std::get<PropertyShape::Map>(parse_property_shape("map{a: int b: float}").shape.v).fields.size(), 2u);
}

TEST(PropertyShape, PlainWordsAreNotShapes) {
  // The opening word counts only with its bracket directly after it, so "map {a: int}" and "list
  // <int>" are not shapes at all, rather than broken ones.
  for (const char* text : {"string", "list", "map {a: int}", "list <int>", "Int64", ""}) {
    EXPECT_EQ(parse_property_shape(text).kind, ShapeParse::Kind::NotAShape) << text;
  }
}

TEST(PropertyShape, Refusals) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Type words are case-sensitive, so Int is refused. As the comma is optional, the ';' after a
  // field stands where a next key could begin, hence the key name error. A letter outside ASCII
  // stays part of the word, so intλ is reported whole.
  const Case cases[] = {
      {"list<>", "property shape: unknown type '' (accepted: string, int, float, bool, date, list<...>, map{...})"},
      {"list<Int>",
       "property shape: unknown type 'Int' (accepted: string, int, float, bool, date, list<...>, map{...})"},
      {"map{a: int, a: float}", "property shape: duplicate key 'a'"},
      {"list<int", "property shape: expected '>', found None"},
      {"list<int>x", "property shape: unexpected trailing input at 'x'"},
      {"list<int> , y", "property shape: unexpected trailing input at ', y'"},
      {"map{a int}", "property shape: expected ':', found Some('i')"},
      {"map{: int}", "property shape: expected a key name in map{...}"},
      {"map{a: int;}", "property shape: expected a key name in map{...}"},
      {"list<int'", "property shape: expected '>', found Some('\\'')"},
      {"list<intλ>",
       "property shape: unknown type 'intλ' (accepted: string, int, float, bool, date, list<...>, map{...})"},
  };
  for (const Case& c : cases) {
    ShapeParse p = parse_property_shape(c.text);
    EXPECT_EQ(p.kind, ShapeParse::Kind::Error) << c.text;
    EXPECT_EQ(p.error, c.error) << c.text;
  }
}

TEST(PropertyShape, DeepNestingIsRefusedNotOverflowed) {
  std::string text;
  // Each of the 10000 levels adds five characters and none is closed.
  for (int i = 0; i < 10000; ++i) text += "list<";
  ShapeParse p = parse_property_shape(text);
  EXPECT_EQ(p.kind, ShapeParse::Kind::Error);
}

TEST(PropertyShape, DeclaredShapesAreFoundByTypeUnitSeparatorProperty) {
  SchemaState schema;
  EXPECT_EQ(declared_shape(schema, "Person", "tags"), nullptr);
  // The hex escape ends at 't' because that is no hex digit; a property name starting with 0-9 or
  // a-f would be drawn into the escape and need a split literal.
  schema.declared_shapes.emplace(std::string("Person\x1Ftags"), parse_property_shape("list<string>").shape);
  schema.declared_shapes.emplace(std::string("Person.nick"), parse_property_shape("list<int>").shape);
  const PropertyShape* tags = declared_shape(schema, "Person", "tags");
  ASSERT_NE(tags, nullptr);
  // Comparing addresses shows that the lookup hands out the stored entry itself, not a copy.
  EXPECT_EQ(tags, &schema.declared_shapes.at("Person\x1Ftags"));
  EXPECT_EQ(declared_shape(schema, "Person", "nick"), nullptr) << "a key joined with a full stop is not a shape key";
}

}  // namespace
}  // namespace tessel
