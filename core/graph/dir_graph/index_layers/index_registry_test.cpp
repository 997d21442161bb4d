/*
 * Checks the registry questions on small graphs built in memory. The first test follows one type
 * through range, property and composite builds and then through pending work, so its steps depend
 * on their order. The second sets up one label for each way out of the refusal, and the third runs
 * a table of lookups with and without a type.
 */
#include "graph/dir_graph/index_layers/index_registry.h"

#include <gtest/gtest.h>

#include "graph/dir_graph/index_layers/index_build.h"
#include "graph/dir_graph/labels.h"
#include "graph/dir_graph/node_write.h"

namespace tessel {
namespace {

TEST(IndexRegistryTest, HasIndexAndCompositeListingFollowTheDeferredWork) {
  DirGraph g = DirGraph::create();
  ASSERT_TRUE(write_node_row(g, Value("a"), Value::null(), "T", NodeProperties{{"x", Value(1)}}).ok());
  ASSERT_TRUE(rebuild_range_index(g, "T", "x").ok());
  EXPECT_FALSE(has_index(g, "T", "x")) << "a range index is not a property index";
  ASSERT_TRUE(rebuild_property_index(g, "T", "x").ok());
  EXPECT_TRUE(has_index(g, "T", "x"));
  ASSERT_TRUE(rebuild_composite_index(g, "T", {"x", "y"}).ok());
  EXPECT_EQ(list_composite_indexes(g), (std::vector<CompositeIndexInfo>{{"T", {"x", "y"}, false}}));
  // The declared keys are set by hand with {"y"} twice and out of order, so the listing below can
  // match only if it copies them unchanged, although {"x", "y"} is already built.
  g.composite_index_keys = {{"T", {"y"}}, {"T", {"x", "y"}}, {"T", {"y"}}};
  g.pending_index_work = true;
  EXPECT_EQ(list_composite_indexes(g),
            (std::vector<CompositeIndexInfo>{{"T", {"y"}, true}, {"T", {"x", "y"}, true}, {"T", {"y"}, true}}));
  // Running the work turns three declarations into two: the repeated {"y"} collapses, the keys
  // come out ascending, and the declared list is rewritten to match the built one.
  ASSERT_TRUE(run_pending_index_work(g).ok());
  EXPECT_EQ(list_composite_indexes(g),
            (std::vector<CompositeIndexInfo>{{"T", {"x", "y"}, false}, {"T", {"y"}, false}}));
  EXPECT_EQ(g.composite_index_keys,
            (std::vector<std::pair<std::string, std::vector<std::string>>>{{"T", {"x", "y"}}, {"T", {"y"}}}));
}

TEST(IndexRegistryTest, SecondaryLabelIndexesAreRefusedUnlessTheNameIsAType) {
  DirGraph g = DirGraph::create();
  std::uint32_t n = write_node_row(g, Value("a"), Value::null(), "T", {}).value();
  ASSERT_TRUE(write_node_row(g, Value("b"), Value::null(), "U", {}).ok());
  // The T node carries all three labels. "U" is also the type of the second node and "Declared"
  // gets a schema below, which leaves "Tag" as the one name that must be refused.
  for (const char* label : {"Tag", "U", "Declared"}) {
    InternedKey key = intern_name(g.interner, label).value();
    set_node_labels(g, std::span<const std::uint32_t>(&n, 1), key);
  }
  g.schema.schema = SchemaDefinition{};
  g.schema.schema->node_schemas["Declared"] = NodeSchemaDefinition{};
  // Proves the labels are registered, so that the empty results for "U" and "Declared" come from
  // the type and schema checks and not from an unknown label.
  ASSERT_EQ(g.secondary_labels->size(), 3u);
  EXPECT_EQ(secondary_label_index_error(g, "U"), std::nullopt) << "a label that is also a node type";
  EXPECT_EQ(secondary_label_index_error(g, "Declared"), std::nullopt);
  EXPECT_EQ(secondary_label_index_error(g, "Other"), std::nullopt);
  EXPECT_EQ(secondary_label_index_error(g, "Tag"),
            "'Tag' is a secondary label, not a node type: property indexes are keyed by primary type, so this index "
            "would never be consulted. MATCH (n:Tag) already resolves through the secondary-label candidate index; "
            "create property indexes on the nodes' primary type instead.");
}

TEST(IndexRegistryTest, LookupKeys) {
  DirGraph g = DirGraph::create();
  // For "Titled" both "name" and "title" resolve to the title, so either index serves; for "P" the
  // name stays "name" and the "title" candidate is turned down.
  g.title_field_aliases.make_mut()["Titled"] = "name";
  struct Case {
    std::optional<std::string> type;
    const char* property;
    const char* candidate;
    bool allowed;
  };
  for (const Case& c : std::vector<Case>{{std::nullopt, "name", "name", false},
                                         {std::nullopt, "age", "age", true},
                                         {std::nullopt, "age", "type", false},
                                         {"P", "name", "name", true},
                                         {"P", "name", "title", false},
                                         {"Titled", "name", "name", true},
                                         {"Titled", "name", "title", true},
                                         {"P", "label", "label", false},
                                         {"P", "id", "id", true},
                                         {"P", "age", "label", false}}) {
    EXPECT_EQ(lookup_key_allowed(g, c.type, c.property, c.candidate), c.allowed)
        << c.type.value_or("-") << " " << c.property << " " << c.candidate;
  }
}

}  // namespace
}  // namespace tessel
