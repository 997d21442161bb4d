/*
 * Wraps an OpenSSL digest context as a hasher whose failure sticks: once a step fails, ok_ stays
 * false, later input is dropped and finish() yields nothing.
 */
#include "datatypes/sha256.h"

#include <openssl/evp.h>

namespace tessel {

struct Sha256::Context {
  struct Free {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> md;
};

Sha256::Sha256() : ctx_(std::make_unique<Context>()) {
  ctx_->md.reset(EVP_MD_CTX_new());
  ok_ = ctx_->md && EVP_DigestInit_ex(ctx_->md.get(), EVP_sha256(), nullptr) == 1;
}

Sha256::~Sha256() = default;

void Sha256::bytes(const void* p, std::size_t n) {
  // Empty input never reaches the library, so p may be null when n is zero.
  if (ok_ && n > 0) ok_ = EVP_DigestUpdate(ctx_->md.get(), p, n) == 1;
}

void Sha256::u64(std::uint64_t v) {
  std::uint8_t le[8];
  for (int i = 0; i < 8; ++i) le[i] = static_cast<std::uint8_t>(v >> (8 * i));
  bytes(le, 8);
}

void Sha256::text(std::string_view t) {
  // The length goes first to keep neighbouring texts apart: "ab" then "c" hashes differently from
  // "a" then "bc".
  u64(t.size());
  bytes(t.data(), t.size());
}

std::optional<std::array<std::uint8_t, 32>> Sha256::finish() {
  std::array<std::uint8_t, 32> out{};
  unsigned int len = 0;
  if (!ok_ || EVP_DigestFinal_ex(ctx_->md.get(), out.data(), &len) != 1 || len != out.size()) return std::nullopt;
  // The context is spent, so later bytes are ignored and a second finish() returns none.
  ok_ = false;
  return out;
}

std::string hex_digest(const std::array<std::uint8_t, 32>& digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (std::uint8_t b : digest) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

}  // namespace tessel
