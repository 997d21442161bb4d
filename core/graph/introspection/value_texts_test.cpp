#include "graph/introspection/value_texts.h"

#include <gtest/gtest.h>

#include <cmath>

#include "graph/dir_graph/node_write.h"

namespace tessel::introspection {
namespace {

// The distinct texts of a property: plain texts of every kind, no NaN, and
// at most 100 of them, read once per (type, property).
TEST(ValueTextsTest, DistinctPropertyValuesUsePlainTexts) {
  DirGraph g = DirGraph::create();
  const std::vector<Value> values{
      Value(1.5), Value(std::nan("")), Value(Point{59.5, 10.25}), Value(Duration{1, 2, 30}), Value(std::int64_t{-4}),
      Value("x")};
  for (std::size_t i = 0; i < values.size(); ++i)
    ASSERT_TRUE(write_node_row(g, Value(static_cast<std::int64_t>(i)), Value::null(), "T", {{"p", values[i]}}).ok());
  DistinctValueCache cache;
  distinct_property_values(cache, g, "T", "p");
  EXPECT_EQ(cache.at({"T", "p"}),
            (std::set<std::string>{"-4", "1.5", "duration(M=1, D=2, S=30)", "point(59.5, 10.25)", "x"}));
  distinct_property_values(cache, g, "Nope", "p");
  EXPECT_TRUE(cache.at({"Nope", "p"}).empty());

  DirGraph many = DirGraph::create();
  for (std::int64_t i = 0; i < 1000; ++i)
    ASSERT_TRUE(write_node_row(many, Value(i), Value::null(), "T", {{"p", Value(i % 300)}}).ok());
  DistinctValueCache full;
  distinct_property_values(full, many, "T", "p");
  EXPECT_EQ(full.at({"T", "p"}).size(), 100u);
}

}  // namespace
}  // namespace tessel::introspection
