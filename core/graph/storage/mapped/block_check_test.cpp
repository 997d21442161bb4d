#include "graph/storage/mapped/block_check.h"

#include <libdeflate.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tessel::indexes {
namespace {

constexpr std::uint64_t kBlock = 64;

struct Bytes {
  std::vector<std::uint8_t> data;
  std::vector<std::uint32_t> crcs;
};

// `size` bytes and the CRC of each kBlock-byte block, taken before any damage.
Bytes make_bytes(std::uint64_t size) {
  Bytes out;
  out.data.resize(size);
  for (std::uint64_t i = 0; i < size; ++i) out.data[i] = static_cast<std::uint8_t>(i * 31 + 7);
  for (std::uint64_t at = 0; at < size; at += kBlock)
    out.crcs.push_back(::libdeflate_crc32(0, out.data.data() + at, std::min(kBlock, size - at)));
  return out;
}

TEST(BlockCheck, ChecksOnlyTheBlocksARangeCoversAndRecordsTheFirstDamage) {
  Bytes b = make_bytes(kBlock * 5 + 10);  // six blocks, the last one short
  b.data[kBlock * 3 + 5] ^= 0xFF;
  b.data[kBlock * 5 + 2] ^= 0xFF;
  auto damage = std::make_shared<StorageDamage>();
  const BlockCheck check("gen/seg_000/out_edges.bin", b.data.size(), kBlock, b.crcs, damage);
  ASSERT_EQ(check.block_count(), 6u);

  // A range inside blocks 0 and 1, and one that ends on the last byte of 2.
  check.ensure(b.data.data(), kBlock - 4, 8);
  check.ensure(b.data.data(), kBlock * 2, kBlock);
  for (std::uint64_t i = 0; i < 6; ++i) EXPECT_EQ(check.checked(i), i <= 2) << i;
  EXPECT_FALSE(damage->found());
  EXPECT_TRUE(damage->status().ok());
  check.ensure(b.data.data(), 0, 0);  // an empty range checks nothing
  EXPECT_FALSE(check.checked(3));

  // The damaged block 3 is found and named; the later one does not replace it.
  check.ensure(b.data.data(), kBlock * 3, 1);
  ASSERT_TRUE(damage->found());
  check.ensure_all(b.data.data());
  for (std::uint64_t i = 0; i < 6; ++i) EXPECT_TRUE(check.checked(i)) << i;
  auto status = damage->status();
  ASSERT_FALSE(status.ok());
  const std::string message = status.error().to_string();
  EXPECT_NE(message.find("disk graph file 'gen/seg_000/out_edges.bin' is damaged: bytes 192 to 256 do not match"),
            std::string::npos)
      << message;
  EXPECT_EQ(message, damaged_block_error("gen/seg_000/out_edges.bin", 192, 256).to_string());
}

TEST(BlockCheck, ReadersOnSeveralThreadsAgree) {
  Bytes b = make_bytes(kBlock * 256);
  b.data[kBlock * 200] ^= 0x01;
  auto damage = std::make_shared<StorageDamage>();
  const BlockCheck check("f.bin", b.data.size(), kBlock, b.crcs, damage);
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t)
    readers.emplace_back([&] {
      for (std::uint64_t at = 0; at < b.data.size(); at += 16) check.ensure(b.data.data(), at, 16);
    });
  for (std::thread& r : readers) r.join();
  for (std::uint64_t i = 0; i < check.block_count(); ++i) EXPECT_TRUE(check.checked(i)) << i;
  auto status = damage->status();
  ASSERT_FALSE(status.ok());
  EXPECT_NE(status.error().to_string().find("bytes 12800 to 12864"), std::string::npos) << status.error().to_string();
}

}  // namespace
}  // namespace tessel::indexes
