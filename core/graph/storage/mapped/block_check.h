// Checking a mapped file block by block as it is first read, instead of
// reading it whole when it is mapped: the recorded CRC-32 of every block,
// and a bit per block that says it was found to match.
//
// A reader that hands out records of the file first makes sure the blocks
// they lie in are checked (`ensure`): one load per block once a block is
// checked (an acquire load, a plain load on the common processors); the
// first reader of a block computes its CRC (two readers may both compute it;
// both reach the same answer). A block that
// does not match cannot fail the read that met it, which returns a value:
// the damage is recorded in the `StorageDamage` the graph shares with the
// checks of its files, and the statement that read it fails when it ends.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "datatypes/graph_error.h"
#include "datatypes/result.h"
#include "platform/mutex.h"

namespace tessel::indexes {

// The refusal of a file whose bytes [from, to) differ from the checksum its
// generation recorded.
GraphError damaged_block_error(const std::string& path, std::uint64_t from, std::uint64_t to);

// The first damage a graph's block checks found; once found, it stays.
class StorageDamage {
 public:
  bool found() const { return found_.load(std::memory_order_acquire); }
  // Keeps the first error recorded; later ones are dropped.
  void record(GraphError error);
  // The recorded error, or ok while none was found.
  Result<void> status() const;

 private:
  std::atomic<bool> found_{false};
  mutable Mutex mu_;
  std::optional<GraphError> first_ ABSL_GUARDED_BY(mu_);
};

// What a reader of the file needs of the records of bytes [from, to) beyond
// their checksum (offsets that rise, say), run on a block once its checksum
// matched: the refusal of the first record that breaks it, or none. It may
// read the bytes before `from` too, unchecked.
using BlockRule =
    std::function<std::optional<GraphError>(const std::uint8_t* base, std::uint64_t from, std::uint64_t to)>;

class BlockCheck {
 public:
  // `blocks`: the recorded CRC-32 of each `block_bytes`-byte block of the
  // `size`-byte file at `path` (the last one shorter); `rule`, when given, is
  // run on each block as it is checked. REQUIRES: block_bytes is a power of
  // two and blocks holds one CRC per block.
  BlockCheck(std::string path, std::uint64_t size, std::uint64_t block_bytes, std::vector<std::uint32_t> blocks,
             std::shared_ptr<StorageDamage> damage, BlockRule rule = {});

  // Makes sure the blocks holding bytes [at, at + length) of the file,
  // mapped at `base`, are checked. REQUIRES: the range lies in the file.
  void ensure(const std::uint8_t* base, std::uint64_t at, std::uint64_t length) const {
    if (length == 0) return;
    const std::uint64_t last = (at + length - 1) >> shift_;
    for (std::uint64_t b = at >> shift_; b <= last; ++b)
      if ((bits_[b >> 6].load(std::memory_order_acquire) >> (b & 63) & 1) == 0) check_block(base, b);
  }
  // Every block of the file.
  void ensure_all(const std::uint8_t* base) const { ensure(base, 0, size_); }
  // Whether block b was checked (a damaged one counts as checked).
  bool checked(std::uint64_t b) const { return (bits_[b >> 6].load(std::memory_order_relaxed) >> (b & 63) & 1) != 0; }
  std::uint64_t block_count() const { return expected_.size(); }
  // The recorded CRC-32 of each block, and the bytes a block covers.
  const std::vector<std::uint32_t>& recorded() const { return expected_; }
  std::uint64_t block_bytes() const { return block_bytes_; }
  const StorageDamage& damage() const { return *damage_; }

 private:
  void check_block(const std::uint8_t* base, std::uint64_t b) const;

  std::string path_;
  std::uint64_t size_ = 0;
  std::uint64_t block_bytes_ = 0;
  unsigned shift_ = 0;
  std::vector<std::uint32_t> expected_;
  std::unique_ptr<std::atomic<std::uint64_t>[]> bits_;
  std::shared_ptr<StorageDamage> damage_;
  BlockRule rule_;
};

}  // namespace tessel::indexes
