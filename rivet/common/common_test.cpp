/*
 * Checks three helpers on their own: SipHasher with chosen round counts, conversion between time
 * points and UTC text, and the rule that service addresses can be overridden only by loopback
 * ones. The last test sets environment variables and unsets them right after reading, so they do
 * not carry over into tests that run later in the process.
 */
#include <gtest/gtest.h>

#include "datatypes/sip_hasher.h"
#include "rivet/common/service_hosts.h"
#include "rivet/common/utc_time.h"

namespace tessel::rivet {
namespace {

TEST(SipHash, ReferenceVectorsOfTwoFour) {
  // Key 00..0f, messages 00..(n-1): the first vectors of the reference set.
  std::uint64_t k0 = 0, k1 = 0;
  // Both keys are read as little-endian bytes: k0 becomes 0x0706050403020100 and k1
  // 0x0f0e0d0c0b0a0908.
  for (int i = 0; i < 8; ++i) k0 |= static_cast<std::uint64_t>(i) << (8 * i);
  for (int i = 0; i < 8; ++i) k1 |= static_cast<std::uint64_t>(i + 8) << (8 * i);
  const std::uint64_t expected[] = {0x726fdb47dd0e0e31ULL, 0x74f839c593dc67fdULL, 0x0d6c8009d9a94f5aULL,
                                    0x85676696d7fb7e2dULL, 0xcf2794e0277187b7ULL, 0x18765564cd99a68dULL,
                                    0xcbc9466e58fee3ceULL, 0xab0200f58b01d137ULL, 0x93f5f5799a932462ULL,
                                    0x9e0082df0ba9e4b0ULL};
  std::string message;
  // Byte n is appended only after the checks, so round n hashes n bytes. The lengths 0 to 9 cover
  // the empty message, a full eight-byte word and one byte beyond it.
  for (std::size_t n = 0; n < std::size(expected); ++n) {
    SipHasher whole(2, 4, k0, k1);
    whole.write(message);
    EXPECT_EQ(whole.finish(), expected[n]) << n;
    // Splitting the input must not change the hash, so bytes left over between writes have to be
    // carried along.
    SipHasher pieces(2, 4, k0, k1);  // fed byte by byte
    for (char c : message) pieces.write(std::string_view(&c, 1));
    EXPECT_EQ(pieces.finish(), expected[n]) << n;
    message.push_back(static_cast<char>(n));
  }
}

TEST(SipHash, OneThreeWithZeroKeys) {
  // Values from an independent SipHash-1-3 with both keys zero.
  const std::pair<std::string_view, std::uint64_t> cases[] = {
      {"a", 0x407448d2b89b1813ULL},
      {"abcdefgh", 0x3f7b849c0b8e35eaULL},
      {std::string_view("local fingerprint\xff"
                        "12345678"),
       0xd8fb8b41530fa844ULL},
  };
  for (const auto& [message, expected] : cases) {
    SipHasher h(1, 3);
    h.write(message);
    EXPECT_EQ(h.finish(), expected) << message;
  }
}

TEST(UtcTime, FormatAndParse) {
  using namespace std::chrono;
  // The 900 ms must be dropped, not rounded up to second 42.
  const auto t = system_clock::time_point(seconds(1741107761)) + milliseconds(900);
  EXPECT_EQ(format_utc_timestamp(t), "2025-03-04T17:02:41");
  EXPECT_EQ(format_utc_timestamp_z(t), "2025-03-04T17:02:41Z");
  // Times before 1970 are formatted as the epoch itself, while parsing such a text gives nullopt.
  EXPECT_EQ(format_utc_timestamp(system_clock::time_point(seconds(-5))), "1970-01-01T00:00:00");
  EXPECT_EQ(parse_utc_timestamp("2025-03-04T17:02:41"), 1741107761);
  EXPECT_EQ(parse_utc_timestamp("2000-02-29T00:00:00Z"), 951782400);
  EXPECT_EQ(parse_utc_timestamp("2025-03-04T17:02"), std::nullopt);
  EXPECT_EQ(parse_utc_timestamp("2025-0x-04T17:02:41"), std::nullopt);
  EXPECT_EQ(parse_utc_timestamp("1969-12-31T23:59:59"), std::nullopt);
}

TEST(ServiceHosts, OverridesOnlyForLoopback) {
  EXPECT_TRUE(is_loopback_url("http://127.0.0.1:8080"));
  EXPECT_TRUE(is_loopback_url("https://localhost/x"));
  EXPECT_TRUE(is_loopback_url("http://[::1]:9"));
  // The host must match as a whole, not as a prefix.
  EXPECT_FALSE(is_loopback_url("http://127.0.0.1.evil.example"));
  EXPECT_FALSE(is_loopback_url("http://user@127.0.0.1@evil.example"));
  EXPECT_FALSE(is_loopback_url("ftp://127.0.0.1"));
  ::setenv("TESSEL_GITHUB_API_URL", "https://evil.example", 1);
  ::setenv("TESSEL_GITHUB_WEB_URL", "http://127.0.0.1:4000/", 1);
  // The first override is not loopback, so the default stays; the second is taken without its
  // trailing slash.
  const ServiceHosts hosts = read_service_hosts();
  ::unsetenv("TESSEL_GITHUB_API_URL");
  ::unsetenv("TESSEL_GITHUB_WEB_URL");
  EXPECT_EQ(hosts.api, "https://api.github.com");
  EXPECT_EQ(hosts.web, "http://127.0.0.1:4000");
  EXPECT_EQ(hosts.web_host(), "127.0.0.1:4000");
}

}  // namespace
}  // namespace tessel::rivet
