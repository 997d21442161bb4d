// SHA-256 fed incrementally, with the little-endian framing the engine's
// digests use (a 64-bit length before each text). One routine for every
// digest the engine names or checks files by.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tessel {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void bytes(const void* p, std::size_t n);
  void byte(std::uint8_t b) { bytes(&b, 1); }
  void u64(std::uint64_t v);
  // The text's length as u64, then its bytes.
  void text(std::string_view t);
  // None when the digest library failed at any step.
  std::optional<std::array<std::uint8_t, 32>> finish();

 private:
  struct Context;
  std::unique_ptr<Context> ctx_;
  bool ok_ = false;
};

// Lowercase hexadecimal, two digits per byte.
std::string hex_digest(const std::array<std::uint8_t, 32>& digest);

}  // namespace tessel
