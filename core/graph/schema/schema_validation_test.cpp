/*
 * Checks the audit of uniqueness keys on a small graph whose rows are written before the unique
 * sets are assigned to the schema, so the duplicates are already stored when
 * find_unique_violations runs.
 */
#include "graph/schema/schema_validation.h"

#include <gtest/gtest.h>

#include "datatypes/value_text.h"
#include "graph/dir_graph/node_write.h"

namespace tessel::schema_validation_test {
namespace {

// Declared after the data went in, the way a loader that bypasses
// enforcement leaves a graph.
TEST(SchemaValidationTest, UniqueAuditCountsDistinctCollidingTuples) {
  DirGraph g = DirGraph::create();
  const char* emails[] = {"x", "x", "x", "y", "y", "z"};
  std::int64_t id = 0;
  for (const char* e : emails) {
    ASSERT_TRUE(
        write_node_row(g, Value(++id), Value::null(), "Person", {{"email", Value(e)}, {"team", Value(1)}}).ok());
  }
  // This seventh node has no email, so it lacks a full tuple for either key and must add to
  // neither count.
  ASSERT_TRUE(write_node_row(g, Value(++id), Value::null(), "Person", {{"team", Value(2)}}).ok());
  SchemaDefinition schema;
  schema.node_schemas["Person"].unique = std::vector<std::vector<std::string>>{{"email"}, {"email", "team"}};
  g.schema.schema = schema;

  std::vector<UniqueViolation> found = find_unique_violations(g);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].constraint, "UNIQUE");
  EXPECT_EQ(found[0].properties, std::vector<std::string>{"email"});
  EXPECT_EQ(found[0].duplicate_tuples, 2u) << "x thrice and y twice are two tuples; z and the node without email none";
  ASSERT_EQ(found[0].sample.size(), 1u);
  const std::string shown = value_display_string(found[0].sample[0]);
  EXPECT_EQ(found[0].message,
            "UNIQUE constraint on Person.email is violated by 2 duplicate values (for example " + shown + ").");
  // Every row with an email has team 1, so the pairs collide just as the emails do: (x, 1) and (y,
  // 1). The 76 characters compared stop one letter into the word after "value", which leaves the
  // rest of the message unpinned.
  EXPECT_EQ(found[1].message.substr(0, 76),
            "UNIQUE constraint on Person.(email, team) is violated by 2 duplicate value t");
}

}  // namespace
}  // namespace tessel::schema_validation_test
