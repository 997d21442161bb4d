/*
 * Checks the write-once cells that keep prepared query vectors: lookup by key and refusal when
 * full from a single thread, then the same limit with six threads racing to fill them.
 */
#include "graph/languages/cypher/executor/scalar_functions/retrieval_caches.h"

#include <thread>

#include <gtest/gtest.h>

namespace tessel::cypher::exec {
namespace {

// The number serves as both the key's argument and the sole component, so a found entry shows
// which put it came from.
PreparedQueryVector prepared(const std::string& column, double x) {
  return PreparedQueryVector{column, {Value(x)}, {static_cast<float>(x)}, {}};
}

TEST(QueryVectorSlots, FourWriteOnceCellsKeyedByColumnAndArguments) {
  QueryVectorSlots slots;
  EXPECT_EQ(slots.find("a_emb", {Value(1.0)}), nullptr);
  const PreparedQueryVector* kept = slots.put(prepared("a_emb", 1.0));
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(slots.find("a_emb", {Value(1.0)}), kept);
  EXPECT_EQ(slots.find("b_emb", {Value(1.0)}), nullptr) << "another column";
  EXPECT_EQ(slots.find("a_emb", {Value(2.0)}), nullptr) << "other arguments";
  for (double x : {2.0, 3.0, 4.0}) EXPECT_NE(slots.put(prepared("a_emb", x)), nullptr);
  EXPECT_EQ(slots.put(prepared("a_emb", 5.0)), nullptr) << "all four cells are taken";
  // The refused put of 5.0 has displaced nothing; the entry for 4.0 is still found.
  EXPECT_EQ(slots.find("a_emb", {Value(4.0)})->components, std::vector<float>{4.0f});
}

TEST(QueryVectorSlots, RacingThreadsEachKeepOneCell) {
  QueryVectorSlots slots;
  // Each thread writes its own element, and the joins come before the reads, so the vector needs
  // no lock.
  std::vector<const PreparedQueryVector*> kept(6);
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i)
    threads.emplace_back([&, i] { kept[i] = slots.put(prepared("c", static_cast<double>(i))); });
  for (auto& t : threads) t.join();
  int filled = 0;
  for (int i = 0; i < 6; ++i)
    if (kept[i] != nullptr) {
      ++filled;
      EXPECT_EQ(slots.find("c", {Value(static_cast<double>(i))}), kept[i]);
    }
  // A thread that loses one cell moves on to the next, so exactly four of the six succeed,
  // whatever the order.
  EXPECT_EQ(filled, 4);
}

}  // namespace
}  // namespace tessel::cypher::exec
