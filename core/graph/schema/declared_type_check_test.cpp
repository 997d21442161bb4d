/*
 * Tests the type checks on two levels. The word and shape tables call check_type_word and
 * check_value_shape directly and compare the whole message, or an empty optional when the value
 * fits. The last test installs a schema and goes through json_type_check, which covers the lookup
 * by node type and property and the choice between shape and word.
 */
#include "graph/schema/declared_type_check.h"

#include <gtest/gtest.h>

#include "graph/schema/schema_install.h"

namespace tessel::declared_type_check_test {
namespace {

// Sorts by key, so the PropMap gets its entries in ascending order however a case lists them;
// {name, age} is stored as age, name.
Value map_of(std::vector<std::pair<std::string, Value>> entries) {
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return Value(std::make_shared<PropMap>(PropMap{std::move(entries)}));
}
Value list_of(ValueList items) { return Value(std::move(items)); }

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. After a failed
// parse the caller still receives p.shape and the test goes on.
PropertyShape parse(std::string_view text) {
  ShapeParse p = parse_property_shape(text);
  EXPECT_EQ(p.kind, ShapeParse::Kind::Shape) << p.error;
  return p.shape;
}

TEST(DeclaredTypeCheck, TypeWords) {
  struct Case {
    std::string_view word;
    Value value;
    std::optional<std::string> failure;
  };
  // An Int64 is refused for float but accepted for number, as nothing is widened. The last two
  // alias cases show that "Integer" and "int" are both reported as "integer".
  const Case cases[] = {
      {"string", Value("x"), std::nullopt},
      {"string", Value(std::int64_t{1}), "p: expected string, got Int64"},
      {"integer", Value(UniqueId{3}), std::nullopt},
      {"integer", Value(1.5), "p: expected integer, got Float64"},
      {"float", Value(std::int64_t{5}), "p: expected float, got Int64"},
      {"number", Value(std::int64_t{5}), std::nullopt},
      {"number", Value(true), "p: expected number, got Boolean"},
      {"boolean", Value(true), std::nullopt},
      {"object", map_of({{"a", Value(1.0)}}), std::nullopt},
      {"array", Value("x"), "p: expected array, got String"},
      {"array", list_of({}), std::nullopt},
      {"Integer", Value("7"), "p: expected integer, got String"},
      {"int", Value("7"), "p: expected integer, got String"},
      {"string", Value::null(), std::nullopt},
      {"uuid", Value(std::int64_t{1}), std::nullopt},  // a word this check does not know
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.word));
    EXPECT_EQ(check_type_word(c.word, "p", c.value), c.failure);
  }
}

TEST(DeclaredTypeCheck, ShapesNameThePathInsideTheValue) {
  const PropertyShape people = parse("list<map{name: string!, born: date}>");
  // The text is not the one parsed: born now comes before name, and date is shown as datetime.
  EXPECT_EQ(format_shape(people), "list<map{born: datetime, name: string!}>");
  const PropertyShape counted = parse("map{a: int!, b: str}");
  EXPECT_EQ(format_shape(counted), "map{a: integer!, b: string}");

  struct Case {
    // Points at people or counted above, which live until the end of the test.
    const PropertyShape* shape;
    Value value;
    std::optional<std::string> failure;
  };
  // With only born: Null given, born is visited first and passes as a Null scalar, then name fails
  // as missing. The counted cases also report "people" because the path is the text passed to the
  // call, not something taken from the shape.
  const Case cases[] = {
      {&people, list_of({map_of({{"name", Value("Ann")}})}), std::nullopt},
      {&people, list_of({}), std::nullopt},
      {&people, Value("Ann"), "people: expected a list, got String"},
      {&people, list_of({map_of({{"name", Value("Ann")}}), Value(std::int64_t{2})}),
       "people[1]: expected a map, got Int64"},
      {&people, list_of({map_of({{"born", Value::null()}})}), "people[0].name: required key is missing"},
      {&people, list_of({map_of({{"name", Value::null()}})}), "people[0].name: required key is missing"},
      {&people, list_of({map_of({{"name", Value(std::int64_t{1})}})}), "people[0].name: expected string, got Int64"},
      {&people, list_of({map_of({{"name", Value("A")}, {"age", Value(std::int64_t{1})}})}),
       "people[0].age: key is not in the declared shape (map{born: datetime, name: string!})"},
      {&counted, map_of({{"a", Value(std::int64_t{1})}, {"b", Value::null()}}), std::nullopt},
      {&counted, map_of({{"a", Value(1.0)}}), "people.a: expected integer, got Float64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failure.value_or("fits"));
    EXPECT_EQ(check_value_shape(*c.shape, "people", c.value), c.failure);
  }
}

TEST(DeclaredTypeCheck, LooksUpTheInstalledSchema) {
  // This reader reports no nodes and no values, so the installation has no stored data to work on.
  SchemaState state;
  NodeKeyReader reader{[](std::string_view) { return std::vector<std::uint32_t>{}; },
                       [](std::uint32_t, std::string_view) { return std::optional<Value>{}; }, [] {}};
  SchemaDefinition def;
  def.node_schemas["T"].field_types = {{"age", "integer"}, {"tags", "list<string>"}};
  std::uint64_t installs = 0;
  // ASSERT, since the lookups below mean nothing unless the schema is installed.
  ASSERT_TRUE(install_schema_definition(state, reader, def, false, installs).ok());
  EXPECT_TRUE(declares_field_types(state, "T"));
  EXPECT_FALSE(declares_field_types(state, "U"));
  EXPECT_EQ(json_type_check(state, "T", "age", Value("x")), "age: expected integer, got String");
  // The index in "tags[0]" can come only from the shape check, so this also shows that installing
  // turned "list<string>" into a declared shape.
  EXPECT_EQ(json_type_check(state, "T", "tags", list_of({Value(std::int64_t{1})})),
            "tags[0]: expected string, got Int64");
  // Nothing is checked for an undeclared property, an undeclared node type or a Null value.
  EXPECT_EQ(json_type_check(state, "T", "other", Value("x")), std::nullopt);
  EXPECT_EQ(json_type_check(state, "U", "age", Value("x")), std::nullopt);
  EXPECT_EQ(json_type_check(state, "T", "age", Value::null()), std::nullopt);
}

}  // namespace
}  // namespace tessel::declared_type_check_test
