// SipHash with c compression and d finalisation rounds over 64-bit keys, fed
// incrementally: SipHash-1-3 is (1, 3), the reference SipHash (2, 4). The
// query caches key texts with it, the MCP framework fingerprints trees.
#pragma once

#include <cstdint>
#include <string_view>

namespace tessel {

class SipHasher {
 public:
  SipHasher(int c_rounds, int d_rounds, std::uint64_t k0 = 0, std::uint64_t k1 = 0);
  void write(std::string_view bytes);
  void write_u64_le(std::uint64_t value);
  std::uint64_t finish() const;

 private:
  void compress(std::uint64_t m);
  int c_rounds_, d_rounds_;
  std::uint64_t v0_, v1_, v2_, v3_;
  std::uint64_t tail_ = 0;  // pending bytes, little-endian
  int tail_len_ = 0;
  std::uint64_t total_ = 0;
};

}  // namespace tessel
