#include "graph/languages/cypher/planner/siphash.h"

#include <cstring>
#include <string>

namespace tessel::cypher {
namespace {

inline std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
  std::uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }
};

inline std::uint64_t load_le64(const unsigned char* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// SipHash over the concatenation head ++ tail, without copying head.
std::uint64_t siphash_two(std::string_view head, std::string_view tail, std::uint64_t k0, std::uint64_t k1,
                          int c_rounds, int d_rounds) {
  SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
             k1 ^ 0x7465646279746573ULL};
  auto compress = [&](std::uint64_t m) {
    s.v3 ^= m;
    for (int r = 0; r < c_rounds; ++r) s.round();
    s.v0 ^= m;
  };
  const auto* p = reinterpret_cast<const unsigned char*>(head.data());
  const std::size_t whole = head.size() - (head.size() % 8);
  for (std::size_t i = 0; i < whole; i += 8) compress(load_le64(p + i));
  // The rest of head and all of tail, staged through a small buffer.
  std::string rest(head.substr(whole));
  rest.append(tail);
  const auto* q = reinterpret_cast<const unsigned char*>(rest.data());
  const std::size_t rest_whole = rest.size() - (rest.size() % 8);
  for (std::size_t i = 0; i < rest_whole; i += 8) compress(load_le64(q + i));
  const std::size_t total = head.size() + tail.size();
  std::uint64_t last = static_cast<std::uint64_t>(total & 0xff) << 56;
  for (std::size_t i = rest_whole; i < rest.size(); ++i)
    last |= static_cast<std::uint64_t>(q[i]) << (8 * (i - rest_whole));
  compress(last);
  s.v2 ^= 0xff;
  for (int r = 0; r < d_rounds; ++r) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace

std::uint64_t siphash(std::string_view bytes, std::uint64_t k0, std::uint64_t k1, int c_rounds, int d_rounds) {
  return siphash_two(bytes, {}, k0, k1, c_rounds, d_rounds);
}

std::uint64_t query_text_hash(std::string_view text) {
  static constexpr char kTerminator[1] = {static_cast<char>(0xff)};
  return siphash_two(text, std::string_view(kTerminator, 1), 0, 0, 1, 3);
}

}  // namespace tessel::cypher
