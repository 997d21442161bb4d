/*
 * Checks the node routines on small hand-built views. Most cases start from ada() and change one
 * aspect: a stored type, aliases, spatial settings or a columnar name list. The expected values
 * pin down precedence between stored, reserved and derived names, and the last test holds
 * take_visible_properties to the result of build_node_value.
 */
#include "graph/languages/cypher/executor/expression/node_value_keys.h"

#include <gtest/gtest.h>

#include "datatypes/value_text.h"
#include "graph/languages/cypher/executor/expression/node_visible_properties.h"

namespace tessel::cypher::exec {
namespace {

// The index 4 and the id 7 differ so that a mix-up shows. Of the stored names only "age" is
// visible; the others are hidden ones.
NodeView ada() {
  NodeView v;
  v.index = 4;
  v.type_name = "Person";
  v.id = Value(7);
  v.title = Value("Ada");
  v.stored = {{"age", Value(36)}, {"git_sha", Value("abc")}, {"updated_at", Value(1)}, {"modified_by", Value("x")}};
  return v;
}

// Keeps the map's own order, so comparisons with a sorted list also check the sorting.
std::vector<std::string> keys_of(const NodeValue& n) {
  std::vector<std::string> out;
  for (const auto& e : n.properties->entries) out.push_back(e.first);
  return out;
}

TEST(NodeValue, ReservedEntriesAndHiddenNames) {
  NodeValue n = build_node_value(ada());
  EXPECT_EQ(n.id, 4u);
  EXPECT_EQ(n.labels, std::vector<std::string>{"Person"});
  EXPECT_EQ(keys_of(n), (std::vector<std::string>{"age", "id", "title", "type"}));
  EXPECT_EQ(*prop_map_get(n.properties, "type")->as_string(), "Person");
  EXPECT_EQ(node_property_keys(ada()), (std::vector<std::string>{"age", "id", "title", "type"}));
}

TEST(NodeValue, StoredTypeAliasesAndLabels) {
  NodeView v = ada();
  // Stored under a reserved name: it must replace "Person" as the property while the first label
  // stays "Person".
  v.stored.emplace_back("type", Value("admin"));
  v.title_alias = "headline";
  v.secondary_labels = {"Admin", "Staff"};
  NodeValue n = build_node_value(v);
  EXPECT_EQ(*prop_map_get(n.properties, "type")->as_string(), "admin");
  EXPECT_EQ(*prop_map_get(n.properties, "headline")->as_string(), "Ada");
  EXPECT_EQ(n.labels, (std::vector<std::string>{"Person", "Admin", "Staff"}));

  // With a Null title the alias entry disappears from both the values and the key list.
  v.title = Value();
  EXPECT_EQ(prop_map_get(build_node_value(v).properties, "headline"), nullptr);
  auto keys = node_property_keys(v);
  EXPECT_EQ(std::count(keys.begin(), keys.end(), "headline"), 0);

  // Aliases spelled like reserved keys add nothing, leaving "age", "id", "title" and "type".
  NodeView odd = ada();
  odd.title_alias = "type";
  odd.id_alias = "id";
  EXPECT_EQ(build_node_value(odd).properties->entries.size(), 4u);
}

TEST(NodeProperty, ReservedAliasAndSpatialKeys) {
  SpatialConfig spatial;
  spatial.location = {{"lat", "lon"}};
  // No "wkt" property is stored below, so "area" is a known key that still answers Null.
  spatial.shapes = {{"area", "wkt"}};
  NodeView v = ada();
  v.stored.emplace_back("id", Value("stored id"));
  v.stored.emplace_back("lat", Value(59));
  v.stored.emplace_back("lon", Value(10.5));
  v.spatial = &spatial;
  v.title_alias = "headline";

  // The integer 59 and the float 10.5 both count as coordinates, giving the point (59.0, 10.5).
  const std::vector<std::pair<std::string, Value>> cases = {
      {"id", Value(7)},  // never the stored id
      {"title", Value("Ada")},
      {"headline", Value("Ada")},
      {"name", Value("Ada")},
      {"type", Value("Person")},
      {"label", Value("Person")},
      {"age", Value(36)},
      {"location", Value(Point{59.0, 10.5})},
      {"area", Value()},
      {"missing", Value()},
  };
  for (const auto& [key, expected] : cases) {
    Value got = node_property_with_aliases(v, key);
    EXPECT_TRUE(value_equals(got, expected)) << key << " gave " << value_display_string(got);
  }
  // Entry 5 is "lat", after the four from ada() and the stored id. As text it is no longer a
  // coordinate, so the point cannot be built.
  v.stored[5].second = Value("59");
  EXPECT_TRUE(node_property_with_aliases(v, "location").is_null());

  // If this alias were honoured, "title" would answer the id 7 instead of "Ada".
  NodeView id_titled = ada();
  id_titled.id_alias = "title";
  EXPECT_EQ(*node_property_with_aliases(id_titled, "title").as_string(), "Ada");
}

TEST(NodeValue, ColumnarTypesAddListedReservedNames) {
  SpatialConfig spatial;
  spatial.location = {{"lat", "lon"}};
  std::vector<std::string> listed = {"name", "location", "lat", "lon"};
  NodeView v = ada();
  // Replaces ada()'s properties, so the expected keys come from the coordinates, the reserved
  // entries and the listed names.
  v.stored = {{"lat", Value(1.0)}, {"lon", Value(2.0)}};
  v.spatial = &spatial;
  v.column_property_names = &listed;
  NodeValue n = build_node_value(v);
  EXPECT_EQ(*prop_map_get(n.properties, "name")->as_string(), "Ada");
  EXPECT_TRUE(value_equals(*prop_map_get(n.properties, "location"), Value(Point{1.0, 2.0})));
  EXPECT_EQ(prop_map_get(n.properties, "label"), nullptr);  // not listed by the type
  // "name" and "location" are derived and not stored, yet keys must report them just as the node
  // value does.
  EXPECT_EQ(node_property_keys(v), (std::vector<std::string>{"id", "lat", "location", "lon", "name", "title", "type"}));
}

TEST(NodeValue, VisiblePropertiesAreTheValuesEntriesLessTheReservedOnes) {
  SpatialConfig spatial;
  spatial.location = {{"lat", "lon"}};
  // "type" is listed although hidden, and "headline" is both listed and an alias, so the views
  // below exercise the checks against repeated names.
  std::vector<std::string> listed = {"name", "type", "label", "location", "lat", "lon", "headline"};
  auto views = [&] {
    std::vector<NodeView> out;
    out.push_back(ada());
    NodeView typed = ada();
    typed.stored.emplace_back("type", Value("admin"));
    typed.stored.emplace_back("note", Value());  // a stored Null stays
    typed.title_alias = "headline";
    typed.id_alias = "code";
    out.push_back(typed);
    NodeView columnar = ada();
    // The stored "headline" must keep "own" although the title alias would supply "Ada".
    columnar.stored = {{"lat", Value(1.0)}, {"lon", Value(2.0)}, {"headline", Value("own")}};
    columnar.spatial = &spatial;
    columnar.title_alias = "headline";
    columnar.column_property_names = &listed;
    out.push_back(columnar);
    // Same data as the columnar view, but the candidate names now come from the type's full list,
    // which includes the stored ones.
    NodeView unnamed = columnar;
    unnamed.has_unnamed_key = true;
    out.push_back(unnamed);
    return out;
  };
  for (NodeView& v : views()) {
    PropEntries expected;
    // Must be built before take_visible_properties runs, since that call empties v.stored.
    const NodeValue value = build_node_value(v);
    for (const auto& entry : value.properties->entries)
      if (entry.first != "id" && entry.first != "title" && entry.first != "type") expected.push_back(entry);
    // Passing the unsorted entries through the same map builder puts both sides in one order, so
    // they can be compared by position.
    SharedPropMap got = prop_map_from_entries(take_visible_properties(v));
    ASSERT_EQ(got->entries.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(got->entries[i].first, expected[i].first);
      const Value& a = got->entries[i].second;
      const Value& b = expected[i].second;
      // Nulls are matched by tag alone, which lets the stored Null "note" be checked; value_equals
      // decides for other values.
      EXPECT_TRUE(a.tag() == b.tag() && (b.is_null() || value_equals(a, b))) << expected[i].first;
    }
  }
}

}  // namespace
}  // namespace tessel::cypher::exec
