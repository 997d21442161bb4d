// SipHash over byte strings, and the fixed-seed text key that the parse cache
// and the plan cache share. The key has both 64-bit key halves zero, so a text
// gets the same key in every process and on every run.
#pragma once

#include <cstdint>
#include <string_view>

namespace tessel::cypher {

// SipHash with `c_rounds` compression and `d_rounds` finalisation rounds over
// `bytes`, keyed by (k0, k1). SipHash-1-3 is (1, 3); the reference SipHash is
// (2, 4).
std::uint64_t siphash(std::string_view bytes, std::uint64_t k0, std::uint64_t k1, int c_rounds, int d_rounds);

// The key of a query text: SipHash-1-3, zero keys, over the text's bytes
// followed by one byte 0xFF. No normalisation: texts differing in any byte get
// (almost surely) different keys, and equal keys never prove equal texts.
std::uint64_t query_text_hash(std::string_view text);

}  // namespace tessel::cypher
