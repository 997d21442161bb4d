/*
 * Checks the JSON readers, the pretty writers and the Value trees of the schema and the connection
 * metadata. Inputs are small literal texts in object, array and null form; refusals are compared
 * with the full message, position included. The writer tests read their own output back and
 * compare the structs, then look at layout and key order where equality alone would show nothing.
 */
#include "graph/schema/schema_json.h"

#include <gtest/gtest.h>

#include "tests/small_stack.h"

namespace tessel {
namespace {

// Folds both outcomes into one string, so a text that is wrongly accepted shows up as "<read>" in
// a failed comparison.
std::string schema_error(std::string_view text) {
  auto r = read_schema_definition_text(text);
  return r.ok() ? std::string("<read>") : r.error();
}

TEST(SchemaJson, ReadsObjectsArraysAndNull) {
  auto none = read_schema_definition_text(" null ");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());

  auto empty = read_schema_definition_text(R"({"node_schemas": {}, "connection_schemas": {}})");
  ASSERT_TRUE(empty.ok());
  // An empty schema is present, in contrast to the null above, which reads as none.
  ASSERT_TRUE(empty->has_value());
  EXPECT_TRUE((*empty)->node_schemas.empty());

  auto full = read_schema_definition_text(R"({
    "comment": {"ignored": [1, 2]},
    "node_schemas": {"P": {"required_fields": ["a"], "optional_fields": [], "field_types": {"a": "str"}},
                     "Q": [["x"], [], {}, "x", [["x", "y"]], "managed", true]},
    "connection_schemas": {"R": ["P", "Q", null, [], {}],
                           "S": {"source_type": "P", "target_type": "Q", "required_properties": ["w"],
                                 "property_types": {}, "auto_timestamp": false}}})");
  ASSERT_TRUE(full.ok()) << full.error();
  // The first star opens the result, the second the optional schema inside it.
  const SchemaDefinition& s = **full;
  const NodeSchemaDefinition& p = s.node_schemas.at("P");
  // The object form of P names only the three required members, so the other four stay unset.
  EXPECT_FALSE(p.primary_key || p.unique || p.layer || p.auto_timestamp);
  // Q is an array, so its members go by position: the fourth element is the primary key and the
  // fifth the unique sets.
  const NodeSchemaDefinition& q = s.node_schemas.at("Q");
  EXPECT_EQ(q.primary_key, "x");
  EXPECT_EQ(q.unique, (std::vector<std::vector<std::string>>{{"x", "y"}}));
  EXPECT_EQ(q.auto_timestamp, true);
  // R's array stops after five elements, which leaves the sixth member unset.
  EXPECT_FALSE(s.connection_schemas.at("R").auto_timestamp);
  // S is an object and may omit cardinality, where R's array had to hold a null in its place.
  EXPECT_FALSE(s.connection_schemas.at("S").cardinality);
  EXPECT_EQ(s.connection_schemas.at("S").auto_timestamp, false);
}

TEST(SchemaJson, Refusals) {
  struct Case {
    const char* text;
    const char* message;
  };
  // The columns are part of the contract. In the first case column 20 is the closing brace, since
  // a missing member is known only once the object ends. The repeated auto_timestamp is refused at
  // its name, before P's missing required members matter. The plural source_types counts as an
  // unknown member here, because only the connection metadata takes both spellings.
  const Case cases[] = {
      {R"({"node_schemas": {}})", "missing field `connection_schemas` at line 1 column 20"},
      {R"({"node_schemas": {"P": {"required_fields": [], "optional_fields": []}}, "connection_schemas": {}})",
       "missing field `field_types` at line 1 column 69"},
      {R"({"node_schemas": {}, "connection_schemas": {"R": ["A", "B"]}})",
       "invalid length 2, expected struct ConnectionSchemaDefinition with 6 elements at line 1 column 59"},
      {R"({"node_schemas": {}, "connection_schemas": {"R": {"source_types": ["A"], "target_type": "B",
          "required_properties": [], "property_types": {}}}})",
       "missing field `source_type` at line 2 column 58"},
      {R"({"node_schemas": {"P": {"auto_timestamp": true, "auto_timestamp": false}}, "connection_schemas": {}})",
       "duplicate field `auto_timestamp` at line 1 column 64"},
      {R"({"node_schemas": {"P": null}, "connection_schemas": {}})",
       "invalid type: null, expected struct NodeSchemaDefinition at line 1 column 27"},
      {R"({"node_schemas": null, "connection_schemas": {}})", "invalid type: null, expected a map at line 1 column 21"},
      {R"(7)", "invalid type: integer `7`, expected struct SchemaDefinition at line 1 column 1"},
      {R"([{}, {}, {}])", "trailing characters at line 1 column 10"},
      {R"({"node_schemas": {"P": [[1], [], {}]}, "connection_schemas": {}})",
       "invalid type: integer `1`, expected a string at line 1 column 26"},
  };
  for (const Case& c : cases) EXPECT_EQ(schema_error(c.text), c.message) << c.text;
}

// Nesting under an unknown member and inside a known one stops at the limit,
// also on a thread with the smallest stack the engine runs on.
TEST(SchemaJson, NestingLimit) {
  // Kept in a lambda so that the same checks can run on two different stacks.
  auto body = [] {
    auto ignored = [](int levels) {
      return R"({"comment": )" + std::string(levels, '[') + std::string(levels, ']') +
             R"(, "node_schemas": {}, "connection_schemas": {}})";
    };
    // The surrounding object counts as a level too: 126 arrays inside it make 127 levels, which
    // are read, and one more is refused.
    EXPECT_EQ(schema_error(ignored(126)), "<read>");
    EXPECT_EQ(schema_error(ignored(127)).rfind("recursion limit exceeded", 0), 0u) << schema_error(ignored(127));
    // Far beyond the limit the reader has to give up early; following every bracket by recursion
    // could exhaust the stack.
    EXPECT_EQ(schema_error(ignored(100'000)).rfind("recursion limit exceeded", 0), 0u);
    // Places the brackets in the fifth element, unique, which is read by its own loop and not
    // skipped as unknown. The text never closes them, so the limit must be reported before the end
    // of input is.
    const std::string unique = R"({"node_schemas": {"P": [[], [], {}, null, )" + std::string(100'000, '[');
    EXPECT_EQ(schema_error(unique).rfind("recursion limit exceeded", 0), 0u) << schema_error(unique);
  };
  body();
  test_support::run_on_small_stack(body);
}

TEST(SchemaJson, ConnectionTypeMetadataTakesTheLegacyShape) {
  auto m = read_connection_type_metadata_text(R"({
    "A": {"source_type": "X"},
    "B": {"source_type": "X", "source_types": []},
    "C": {"source_types": null, "source_type": "X", "target_types": ["T", "T", "S"], "property_types": {"p": "int"}},
    "D": ["X", null]})");
  ASSERT_TRUE(m.ok()) << m.error();
  // The singular name becomes a set of one, and the absent target an empty set.
  EXPECT_EQ(m->at("A"), (ConnectionTypeInfo{{"X"}, {}, {}}));
  // The empty plural list overrides the singular name.
  EXPECT_EQ(m->at("B"), (ConnectionTypeInfo{{}, {}, {}}));
  // A null plural list falls back to the singular name, and the repeated T is kept once.
  EXPECT_EQ(m->at("C"), (ConnectionTypeInfo{{"X"}, {"S", "T"}, {{"p", "int"}}}));
  EXPECT_EQ(m->at("D"), (ConnectionTypeInfo{{"X"}, {}, {}}));

  auto bad = read_connection_type_metadata_text("null");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "invalid type: null, expected a map at line 1 column 4");
  // The message names all five members although two elements would have been enough.
  auto short_array = read_connection_type_metadata_text(R"({"A": ["X"]})");
  ASSERT_FALSE(short_array.ok());
  EXPECT_EQ(short_array.error(), "invalid length 1, expected struct Legacy with 5 elements at line 1 column 11");

  std::string out;
  write_connection_type_metadata_pretty(*m, out, 0);
  auto back = read_connection_type_metadata_text(out);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, *m);
  // The closing quote in the pattern matters: without it the search would also match source_types.
  EXPECT_EQ(out.find("source_type\""), std::string::npos);  // singular keys are never written
}

TEST(SchemaJson, PrettyWritingRoundTrips) {
  SchemaDefinition s;
  NodeSchemaDefinition& p = s.node_schemas["P"];
  p.required_fields = {"a", "b"};
  p.field_types = {{"tags", "list<string>"}};
  p.unique = std::vector<std::vector<std::string>>{{"a"}, {"a", "b"}};
  p.auto_timestamp = false;
  // Creates Q with nothing set, to cover the writing of absent members.
  s.node_schemas["Q"];
  ConnectionSchemaDefinition& r = s.connection_schemas["R"];
  r.source_type = "P";
  r.target_type = "Q";
  r.cardinality = "one";

  std::string out;
  // Level 1 puts the members at level 2, so node_schemas is indented by four spaces, P by six, its
  // members by eight and list items by ten.
  write_schema_definition_pretty(s, out, 1);
  auto back = read_schema_definition_text(out);
  ASSERT_TRUE(back.ok()) << back.error() << "\n" << out;
  EXPECT_EQ(**back, s);
  EXPECT_NE(out.find("\n    \"node_schemas\": {\n      \"P\": {\n        \"required_fields\": [\n          \"a\","),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("\"auto_timestamp\": null"), std::string::npos);  // Q's absent switch
  EXPECT_NE(out.find("\"optional_fields\": []"), std::string::npos);

  std::string none;
  write_schema_definition_pretty(std::nullopt, none, 0);
  EXPECT_EQ(none, "null");

  Value tree = schema_definition_to_value(s);
  const PropMap* top = tree.as_map();
  ASSERT_EQ(top->entries.size(), 2u);
  EXPECT_EQ(top->entries[0].first, "connection_schemas");  // keys ascending
  // Index 1 at the top is node_schemas, and index 1 below it is Q, which sorts after P.
  const PropMap* q = top->entries[1].second.as_map()->entries[1].second.as_map();
  // All seven members are there although Q sets none of them.
  ASSERT_EQ(q->entries.size(), 7u);
  EXPECT_EQ(q->entries[0].first, "auto_timestamp");
  EXPECT_TRUE(q->entries[0].second.is_null());
}

}  // namespace
}  // namespace tessel
