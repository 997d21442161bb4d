#include "graph/storage/mapped/block_check.h"

#include <libdeflate.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <utility>

#include <fmt/format.h>

namespace tessel::indexes {

GraphError damaged_block_error(const std::string& path, std::uint64_t from, std::uint64_t to) {
  return GraphError::file_io(
      IoError::with_kind(IoErrorKind::InvalidData,
                         fmt::format("disk graph file '{}' is damaged: bytes {} to {} do not match the checksum its "
                                     "generation recorded when it was written; restore the graph directory from a "
                                     "backup",
                                     path, from, to)));
}

void StorageDamage::record(GraphError error) {
  MutexLock lock(mu_);
  if (first_) return;
  first_ = std::move(error);
  found_.store(true, std::memory_order_release);
}

Result<void> StorageDamage::status() const {
  if (!found()) return ok();
  MutexLock lock(mu_);
  return *first_;
}

BlockCheck::BlockCheck(std::string path, std::uint64_t size, std::uint64_t block_bytes,
                       std::vector<std::uint32_t> blocks, std::shared_ptr<StorageDamage> damage, BlockRule rule)
    : path_(std::move(path)),
      size_(size),
      block_bytes_(block_bytes),
      shift_(static_cast<unsigned>(std::countr_zero(block_bytes))),
      expected_(std::move(blocks)),
      bits_(std::make_unique<std::atomic<std::uint64_t>[]>((expected_.size() + 63) / 64)),
      damage_(std::move(damage)),
      rule_(std::move(rule)) {}

void BlockCheck::check_block(const std::uint8_t* base, std::uint64_t b) const {
  const std::uint64_t from = b * block_bytes_;
  const std::uint64_t to = std::min(size_, from + block_bytes_);
  // The block is read whole now: asked for in one request, its pages come
  // in together rather than a fault at a time (the arrays are mapped for
  // random reads, which read no page ahead). Only a hint.
  static const std::uint64_t page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  const std::uint64_t first = (reinterpret_cast<std::uintptr_t>(base) + from) / page * page;
  const std::uint64_t last = reinterpret_cast<std::uintptr_t>(base) + to;
  (void)::posix_madvise(reinterpret_cast<void*>(first), last - first, POSIX_MADV_WILLNEED);
  const std::uint32_t crc = ::libdeflate_crc32(0, base + from, static_cast<std::size_t>(to - from));
  // A damaged block is marked too: its damage is recorded once, and the
  // graph refuses every statement from then on. A reader that sees the mark
  // also sees the damage it stands for.
  if (crc != expected_[b]) {
    damage_->record(damaged_block_error(path_, from, to));
  } else if (rule_) {
    if (std::optional<GraphError> broken = rule_(base, from, to)) damage_->record(std::move(*broken));
  }
  bits_[b >> 6].fetch_or(std::uint64_t{1} << (b & 63), std::memory_order_release);
}

}  // namespace tessel::indexes
