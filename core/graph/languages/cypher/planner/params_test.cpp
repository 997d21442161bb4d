/*
 * Compares map addresses to check that copies of a parameter set share storage until one writes,
 * and that a default-constructed set reads as empty.
 */
#include "graph/languages/cypher/planner/params.h"

#include <gtest/gtest.h>

namespace tessel::cypher {
namespace {

TEST(SharedParams, CopiesShareOneMapUntilOneOfThemWrites) {
  SharedParams first(ParamMap{{"rows", Value(ValueList{Value(1), Value(2)})}});
  SharedParams copy = first;
  EXPECT_EQ(&first.map(), &copy.map());  // a per-row context copies nothing

  // The write detaches copy first, so first still holds one entry.
  copy["extra"] = Value(3);
  EXPECT_NE(&first.map(), &copy.map());
  EXPECT_EQ(first.find(std::string("extra")), first.end());
  EXPECT_EQ(copy.size(), 2u);

  SharedParams none;
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(none.find(std::string("rows")), none.end());
}

}  // namespace
}  // namespace tessel::cypher
