/*
 * Feeds bytes to a SipHasher in two ways, with the caller's keys and rounds or as a fixed text key
 * whose closing byte is passed with an explicit length.
 */
#include "graph/languages/cypher/planner/siphash.h"

#include "datatypes/sip_hasher.h"

namespace tessel::cypher {

std::uint64_t siphash(std::string_view bytes, std::uint64_t k0, std::uint64_t k1, int c_rounds, int d_rounds) {
  SipHasher hasher(c_rounds, d_rounds, k0, k1);
  hasher.write(bytes);
  return hasher.finish();
}

std::uint64_t query_text_hash(std::string_view text) {
  static constexpr char kTerminator[1] = {static_cast<char>(0xff)};
  SipHasher hasher(1, 3);
  hasher.write(text);
  hasher.write(std::string_view(kTerminator, 1));
  return hasher.finish();
}

}  // namespace tessel::cypher
