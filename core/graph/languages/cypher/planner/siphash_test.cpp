#include "graph/languages/cypher/planner/siphash.h"

#include <gtest/gtest.h>

#include <string>

namespace tessel::cypher {
namespace {

TEST(SipHash, ReferenceVectorsOfTheTwoFourVariant) {
  // Key 00..0f, message 00..(n-1), from the SipHash reference implementation.
  const std::uint64_t k0 = 0x0706050403020100ULL, k1 = 0x0f0e0d0c0b0a0908ULL;
  std::string msg;
  for (int i = 0; i < 15; ++i) msg.push_back(static_cast<char>(i));
  EXPECT_EQ(siphash(msg.substr(0, 0), k0, k1, 2, 4), 0x726fdb47dd0e0e31ULL);
  EXPECT_EQ(siphash(msg.substr(0, 1), k0, k1, 2, 4), 0x74f839c593dc67fdULL);
  EXPECT_EQ(siphash(msg, k0, k1, 2, 4), 0xa129ca6149be45e5ULL);
}

TEST(SipHash, QueryTextKeyIsOneThreeWithZeroKeysOverTextAndTerminator) {
  // Values of SipHash-1-3 with zero keys over the text followed by 0xFF, as an
  // independent implementation computes them; lengths cover the block edges.
  EXPECT_EQ(query_text_hash(""), 3476900567878811119ULL);
  EXPECT_EQ(query_text_hash("MATCH (n) RETURN n"), 5431827308005346771ULL);
  EXPECT_EQ(query_text_hash("0123456789abcdef_"), 3035803108170813462ULL);
  EXPECT_NE(query_text_hash("MATCH (n) RETURN n"), query_text_hash("MATCH (n) RETURN n "));
}

}  // namespace
}  // namespace tessel::cypher
