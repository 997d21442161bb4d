/*
 * Exercises the schema dictionary reader through its public entry point, together with the name
 * suggestion and list wording its messages use. Small builders assemble nested map and list
 * values, so a case reads much like the dictionary a caller would write. Refusals run from a table
 * that pins both the class and the full message, while the accepting tests inspect the resulting
 * definition. Because messages are compared exactly, rewording one in the reader or reordering its
 * key lists also means changing the table.
 */
#include "graph/schema/schema_dict.h"

#include <gtest/gtest.h>

#include "datatypes/name_suggestion.h"

namespace tessel {
namespace {

// A map value from (key, value) pairs; entries end sorted by key.
Value dict(std::vector<std::pair<std::string, Value>> entries) {
  // Cases list their entries in reading order, while the reader expects them sorted by key, so the
  // sort restores that rule. Keys should be distinct: equal ones would both stay, in no fixed
  // order.
  auto m = std::make_shared<PropMap>();
  m->entries = std::move(entries);
  std::sort(m->entries.begin(), m->entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return Value(m);
}
Value list(std::vector<Value> items) { return Value(ValueList(std::move(items))); }
// Wraps one declaration so that it reaches the node parser: nodes("P", d) stands for {'nodes':
// {'P': d}}.
Value nodes(std::string type, Value decl) { return dict({{"nodes", dict({{std::move(type), std::move(decl)}})}}); }
// Adds nothing to the declaration, so a case aimed at a later field must supply a good source and
// target itself or it would be refused for those first.
Value connections(std::string type, Value decl) {
  return dict({{"connections", dict({{std::move(type), std::move(decl)}})}});
}

using C = SchemaRefusalClass;

// Rows with two mistakes also pin which one is reported. {'target': 2} must complain of the absent
// source, and {'src': 'A'} of the unknown key rather than of the missing source.
TEST(SchemaDict, Refusals) {
  // The message serves twice, as the expected text and as the label that identifies a failing row.
  struct Case {
    Value input;
    C cls;
    std::string message;
  };
  // Written out by hand and not built with quoted_name_list, so the expected text does not depend
  // on the code under test.
  const std::string node_keys =
      "'required', 'optional', 'types', 'primary_key', 'unique', 'layer' and 'auto_timestamp'";
  // Several neighbouring rows differ in one respect only. A layer of 'Managed' is a ValueError and
  // a layer of 1 a TypeError; 'requird' earns a suggestion and 'zzz' the full list of keys; a null
  // primary_key fails on its kind and an empty one on its content.
  const std::vector<Case> cases = {
      {Value(5), C::TypeError, "schema must be a dictionary with 'nodes' and/or 'connections' keys, got Int64"},
      {dict({{"Person", dict({{"required", list({"name"})}})}}), C::KeyError,
       "Schema key 'Person' is not a top-level schema key. Node types go inside a 'nodes' wrapper: "
       "define_schema({'nodes': {'Person': {...}}}). Top-level keys are 'nodes' and 'connections'."},
      {dict({{"extra", Value(1)}}), C::KeyError,
       "Unknown top-level schema key 'extra'. Expected 'nodes' and 'connections'."},
      {dict({{"node", dict({})}}), C::KeyError, "Unknown schema key 'node'. Did you mean 'nodes'?"},
      {nodes("P", Value(1)), C::TypeError, "Schema for node type 'P' must be a dictionary"},
      {nodes("P", dict({{"requird", list({})}})), C::KeyError,
       "Unknown schema key 'requird'. Did you mean 'required'?"},
      {nodes("P", dict({{"zzz", list({})}})), C::KeyError,
       "Unknown key 'zzz' in the declaration for node type 'P'. Accepted keys are " + node_keys + "."},
      {nodes("P", dict({{"required", Value("name")}})), C::TypeError,
       "required for node type 'P' must be a list of property names"},
      {nodes("P", dict({{"optional", list({Value(1)})}})), C::TypeError,
       "optional for node type 'P' must be a list of property names"},
      {nodes("P", dict({{"types", list({})}})), C::TypeError, "types must be a dictionary"},
      {nodes("P", dict({{"types", dict({{"age", Value(5)}})}})), C::TypeError,
       "types entry 'age' must name a type as a string, got Int64"},
      {nodes("P", dict({{"primary_key", Value()}})), C::TypeError,
       "primary_key for node type 'P' must be a property name as a string, got Null"},
      {nodes("P", dict({{"primary_key", Value("")}})), C::ValueError,
       "primary_key for node type 'P' must name a property."},
      {nodes("P", dict({{"unique", list({Value("email"), list({"first", "last"})})}})), C::ValueError,
       "unique for node type 'P' must be a property name, a list of property names, or a list of property tuples — "
       "e.g. 'email', ['email'], or [['first', 'last']]."},
      {nodes("P", dict({{"unique", Value(3)}})), C::ValueError,
       "unique for node type 'P' must be a property name, a list of property names, or a list of property tuples — "
       "e.g. 'email', ['email'], or [['first', 'last']]."},
      {nodes("P", dict({{"unique", list({list({})})}})), C::ValueError,
       "unique for node type 'P' contains an empty property tuple."},
      {nodes("P", dict({{"layer", Value("Managed")}})), C::ValueError,
       "layer for node type 'P' must be 'managed' or 'runtime'. Got 'Managed'."},
      {nodes("P", dict({{"layer", Value(1)}})), C::TypeError, "layer for node type 'P' must be a string, got Int64"},
      {nodes("P", dict({{"auto_timestamp", Value(1)}})), C::TypeError,
       "auto_timestamp for node type 'P' must be true or false, got Int64"},
      {nodes("P", dict({{"auto_timestamp", Value()}})), C::TypeError,
       "auto_timestamp for node type 'P' must be true or false, got Null"},
      {nodes("Doc", dict({{"required", list({"title", "updated_at"})}})), C::ValueError,
       "cannot constrain 'updated_at' on node type 'Doc': updated_at, git_sha and modified_by are provenance keys the "
       "engine owns and stamps on writes to auto_timestamp types, so they cannot carry a constraint. Constrain a "
       "property of your own instead."},
      {connections("R", Value(1)), C::TypeError, "Schema for connection type 'R' must be a dictionary"},
      {connections("R", dict({{"source", Value("A")}})), C::KeyError, "Connection 'R' missing required 'target' field"},
      {connections("R", dict({{"target", Value(2)}})), C::KeyError, "Connection 'R' missing required 'source' field"},
      {connections("R", dict({{"source", Value("A")}, {"target", Value(2)}})), C::TypeError,
       "Connection 'R' field 'target' must name a node type as a string, got Int64"},
      {connections("R", dict({{"source", Value("A")}, {"target", Value("B")}, {"cardinality", Value(1)}})),
       C::TypeError, "cardinality for connection type 'R' must be a string"},
      {connections("R", dict({{"source", Value("A")}, {"target", Value("B")}, {"auto_timestamp", Value("yes")}})),
       C::TypeError, "auto_timestamp for connection type 'R' must be true or false, got String"},
      {connections("R", dict({{"source", Value("A")}, {"target", Value("B")}, {"required_properties", Value(1)}})),
       C::TypeError, "required_properties for connection type 'R' must be a list of property names"},
      {connections("R", dict({{"source", Value("A")}, {"target", Value("B")}, {"property_types", Value(1)}})),
       C::TypeError, "property_types must be a dictionary"},
      {connections("R", dict({{"source", Value("A")},
                              {"target", Value("B")},
                              {"property_types", dict({{"modified_by", Value("str")}})}})),
       C::ValueError,
       "cannot constrain 'modified_by' on connection type 'R': updated_at, git_sha and modified_by are provenance keys "
       "the engine owns and stamps on writes to auto_timestamp types, so they cannot carry a constraint. Constrain a "
       "property of your own instead."},
      {connections("R", dict({{"src", Value("A")}})), C::KeyError,
       "Unknown key 'src' in the declaration for connection type 'R'. Accepted keys are 'source', 'target', "
       "'cardinality', 'required_properties', 'property_types' and 'auto_timestamp'."},
      // node types are read before connection types
      {dict({{"connections", dict({{"R", Value(1)}})}, {"nodes", dict({{"P", Value(1)}})}}), C::TypeError,
       "Schema for node type 'P' must be a dictionary"},
  };
  for (const Case& c : cases) {
    auto r = parse_schema_dict(c.input);
    // Asserts instead of expecting, because the next lines read error(), which is meaningful only
    // for a refusal. A row that parses ends the test, and later rows do not run.
    ASSERT_FALSE(r.ok()) << c.message;
    EXPECT_EQ(r.error().cls, c.cls) << c.message;
    EXPECT_EQ(r.error().message, c.message);
  }
}

// Fills in the fields of a node and of a connection, and covers the accepted spellings of unique:
// Person has a flat list, Pair a nested one, Solo a bare string and None an empty list.
TEST(SchemaDict, ReadsEveryField) {
  Value input = dict({
      {"nodes", dict({{"Person", dict({{"required", list({"name", "age"})},
                                       {"optional", list({"nick"})},
                                       {"types", dict({{"age", Value("int")}, {"tags", Value("list<string>")}})},
                                       {"primary_key", Value("name")},
                                       {"unique", list({"email", "phone"})},
                                       {"layer", Value("runtime")},
                                       {"auto_timestamp", Value(false)}})},
                      {"Pair", dict({{"unique", list({list({"first", "last"})})}})},
                      {"Solo", dict({{"unique", Value("email")}})},
                      {"None", dict({{"unique", list({})}})}})},
      {"connections", dict({{"KNOWS", dict({{"source", Value("Person")},
                                            {"target", Value("Person")},
                                            {"cardinality", Value("whatever-word")},
                                            {"required_properties", list({"since"})},
                                            {"property_types", dict({{"since", Value("date")}})},
                                            {"auto_timestamp", Value(true)}})}})},
  });
  auto r = parse_schema_dict(input);
  // Has to stop on failure, since everything below dereferences r. The error text is evaluated
  // only when the assertion fails.
  ASSERT_TRUE(r.ok()) << r.error().message;
  // at() throws for an absent name, so a lost declaration fails the test instead of being compared
  // as a default one.
  const NodeSchemaDefinition& p = r->node_schemas.at("Person");
  EXPECT_EQ(p.required_fields, (std::vector<std::string>{"name", "age"}));
  EXPECT_EQ(p.optional_fields, (std::vector<std::string>{"nick"}));
  EXPECT_EQ(p.field_types.at("tags"), "list<string>");
  EXPECT_EQ(p.primary_key, "name");
  // Two names in a flat list give two tuples of one. Pair, checked below, keeps its nested list as
  // one tuple of two.
  EXPECT_EQ(p.unique, (std::vector<std::vector<std::string>>{{"email"}, {"phone"}}));
  EXPECT_EQ(p.layer, "runtime");
  // KNOWS sets the same flag to true, so a reader that ignored the written value would fail at
  // least one of the two checks.
  EXPECT_EQ(p.auto_timestamp, false);
  EXPECT_EQ(r->node_schemas.at("Pair").unique, (std::vector<std::vector<std::string>>{{"first", "last"}}));
  EXPECT_EQ(r->node_schemas.at("Solo").unique, (std::vector<std::vector<std::string>>{{"email"}}));
  // An empty outer list is allowed and asks for no tuples; only an empty inner list, [[]], is
  // refused.
  EXPECT_EQ(r->node_schemas.at("None").unique, (std::vector<std::vector<std::string>>{}));
  const ConnectionSchemaDefinition& k = r->connection_schemas.at("KNOWS");
  EXPECT_EQ(k.source_type, "Person");
  // A made-up word comes back unchanged, which shows that the reader does not hold cardinality to
  // a fixed set.
  EXPECT_EQ(k.cardinality, "whatever-word");
  EXPECT_EQ(k.required_properties, (std::vector<std::string>{"since"}));
  EXPECT_EQ(k.auto_timestamp, true);
}

// Covers a number in place of a section, an empty section beside a list, and a wholly empty
// dictionary. This leniency belongs to sections alone: a top-level value or a single declaration
// that is not a dictionary is refused.
TEST(SchemaDict, NonDictionarySectionsDeclareNothing) {
  for (Value v : {dict({{"nodes", Value(5)}}), dict({{"nodes", dict({})}, {"connections", list({})}}), dict({})}) {
    auto r = parse_schema_dict(v);
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->node_schemas.empty());
    EXPECT_TRUE(r->connection_schemas.empty());
  }
}

TEST(NameSuggestion, NearestAcceptedNameWithinAThird) {
  const std::vector<std::string_view> keys = {"is_a", "abstract", "description", "by", "required_properties"};
  // Getting from 'desc' to 'description' takes seven insertions, so being a prefix is not enough
  // for a suggestion.
  EXPECT_EQ(name_suggestion("desc", keys), "");
  // Here one missing letter is the whole difference.
  EXPECT_EQ(name_suggestion("descripton", keys), " Did you mean 'description'?");
  EXPECT_EQ(name_suggestion("by", keys), "");  // the key itself never counts
  // Two neighbouring letters have changed places, a common typing slip that must still find its
  // name.
  EXPECT_EQ(name_suggestion("domian", {"domain", "range"}), " Did you mean 'domain'?");
  EXPECT_EQ(name_suggestion("ab", {"a", "b"}), " Did you mean 'a'?");  // earliest wins a tie
  // Swapping to 'ac' and then inserting 'b' would take two edits. The expected 3 shows that
  // letters once swapped may not be edited again.
  EXPECT_EQ(osa_distance("ca", "abc"), 3u);
  // In UTF-8 the accented letter takes two bytes, so a comparison by bytes would give 2.
  EXPECT_EQ(osa_distance("héllo", "hello"), 1u);  // characters, not bytes
  // One name must come out without " and ", and three without a comma before the last.
  EXPECT_EQ(quoted_name_list({"a"}), "'a'");
  EXPECT_EQ(quoted_name_list({"a", "b", "c"}), "'a', 'b' and 'c'");
}

}  // namespace
}  // namespace tessel
