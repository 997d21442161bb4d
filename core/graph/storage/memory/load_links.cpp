#include "graph/storage/memory/load_links.h"

#include <algorithm>
#include <memory>

namespace tessel::storage {

namespace {

// A bucket's last edges take 4 bytes a node each way: up to 2^15 nodes, so
// that they stay within a core's L2 while its chains are walked.
constexpr int kMostBucketShift = 15;
constexpr int kLeastBucketShift = 10;
// Enough buckets that the linking spreads over the workers.
constexpr std::size_t kBucketsWanted = 64;

std::size_t blocks_for(std::size_t slots, std::size_t buckets, int shift) {
  // Each direction: its entries in whole blocks, plus the blocks a chain
  // leaves part filled: its last and one at each span of edges its entries
  // cannot tell apart.
  const std::size_t span = std::size_t{1} << (32 - shift);
  return 2 * ((slots + LoadLinks::kBlockEntries - 1) / LoadLinks::kBlockEntries +
              buckets * ((slots + span - 1) / span + 1));
}

}  // namespace

int LoadLinks::bucket_shift(std::size_t nodes) {
  int shift = kLeastBucketShift;
  while (shift < kMostBucketShift && (nodes >> (shift + 1)) >= kBucketsWanted) ++shift;
  return shift;
}

LoadLinks::LoadLinks(std::size_t nodes, const std::vector<std::size_t>& run_slots)
    : nodes_(nodes), shift_(bucket_shift(nodes)), buckets_((nodes >> shift_) + 1), runs_(run_slots.size()) {
  std::size_t blocks = 0;
  for (std::size_t r = 0; r < runs_.size(); ++r) {
    Run& run = runs_[r];
    run.shift_ = shift_;
    run.node_mask_ = (std::uint32_t{1} << shift_) - 1;
    run.buckets_ = buckets_;
    run.cursors_.resize(2 * buckets_);
    run.chains_.resize(2 * buckets_);
    run.pool_blocks_ =
        static_cast<std::uint32_t>(std::min<std::size_t>(blocks_for(run_slots[r], buckets_, shift_), 0xFFFFFFF0u));
    run.next_of_.assign(run.pool_blocks_, Run::kNoBlock);
    run.base_of_.resize(run.pool_blocks_);
    blocks += run.pool_blocks_;
  }
  pool_bytes_ = blocks * kBlockEntries * sizeof(std::uint32_t);
  if (pool_bytes_ == 0) return;
  // Pages are left untouched here: each run's thread touches its own.
  pools_ = static_cast<std::uint32_t*>(table_bytes(pool_bytes_));
  std::uint32_t* at = pools_;
  for (Run& run : runs_) {
    run.pool_ = at;
    at += std::size_t{run.pool_blocks_} * kBlockEntries;
  }
}

LoadLinks::~LoadLinks() {
  if (pools_ != nullptr) free_table_bytes(pools_, pool_bytes_);
}

void LoadLinks::Run::new_block(std::size_t k, EdgeIndex e) {
  Cursor& c = cursors_[k];
  c.base = e;
  if (next_free_ == pool_blocks_) {
    // More notes than the run has slots: the caller's fault, reported by
    // overrun(); the entries go to a spare block, reused over and over.
    overrun_ = true;
    spare_.resize(kBlockEntries);
    c.at = spare_.data();
    c.end = c.at + kBlockEntries;
    return;
  }
  Chain& chain = chains_[k];
  const std::uint32_t block = next_free_++;
  if (chain.first == kNoBlock)
    chain.first = block;
  else
    next_of_[chain.last] = block;
  chain.last = block;
  base_of_[block] = e;
  c.at = block_at(block);
  c.end = c.at + kBlockEntries;
}

bool LoadLinks::Run::next_block(std::size_t k) {
  Chain& chain = chains_[k];
  const std::uint32_t block = chain.reading == kNoBlock ? chain.first : next_of_[chain.reading];
  if (block == kNoBlock) {
    overrun_ = true;
    return false;
  }
  chain.reading = block;
  Cursor& c = cursors_[k];
  c.at = block_at(block);
  c.end = c.at + fill_of(chain, block);
  return true;
}

void LoadLinks::link(HeapGraph& heap, RangeSplitter split) {
  // Where each chain's notes stopped, then every cursor back at its
  // chain's start for the takes.
  for (Run& run : runs_) {
    for (std::size_t k = 0; k < run.chains_.size(); ++k) {
      Run::Chain& chain = run.chains_[k];
      Run::Cursor& c = run.cursors_[k];
      const std::uint32_t* last = chain.last == Run::kNoBlock ? nullptr : run.block_at(chain.last);
      // A cursor that spilled past the pool left its chain's last block full.
      const bool in_last = last != nullptr && c.at >= last && c.at <= last + kBlockEntries;
      chain.last_fill = last == nullptr ? 0 : in_last ? static_cast<std::uint32_t>(c.at - last) : kBlockEntries;
      c = Run::Cursor{};
    }
  }
  const std::size_t bucket_nodes = std::size_t{1} << shift_;
  const std::uint32_t mask = static_cast<std::uint32_t>(bucket_nodes - 1);
  split(buckets_, [&](std::size_t first, std::size_t last) {
    std::vector<EdgeIndex> out(bucket_nodes), in(bucket_nodes);
    for (std::size_t b = first; b < last; ++b) {
      const std::size_t base = b << shift_;
      const std::size_t count = std::min(bucket_nodes, nodes_ > base ? nodes_ - base : 0);
      for (std::size_t direction = 0; direction < 2; ++direction) {
        EdgeIndex* ends = direction == 0 ? out.data() : in.data();
        std::fill(ends, ends + count, kNoIndex);
        for (Run& run : runs_) {
          if (direction == 0) {
            // The run's stretches of b's nodes, which precede its chain.
            auto stretch = std::lower_bound(run.stretches_.begin(), run.stretches_.end(), base,
                                            [](const Run::Stretch& s, std::size_t node) { return s.source < node; });
            for (; stretch != run.stretches_.end() && stretch->source < base + bucket_nodes; ++stretch) {
              EdgeIndex& end = ends[stretch->source & mask];
              stretch->before = end;
              end = stretch->last;
            }
          }
          const Run::Chain& chain = run.chains_[direction * buckets_ + b];
          for (std::uint32_t block = chain.first; block != Run::kNoBlock; block = run.next_of_[block]) {
            const EdgeIndex first_edge = run.base_of_[block];
            std::uint32_t* entry = run.block_at(block);
            std::uint32_t* stop = entry + run.fill_of(chain, block);
            for (; entry != stop; ++entry) {
              const EdgeIndex e = first_edge + (*entry >> shift_);
              EdgeIndex& end = ends[*entry & mask];
              *entry = end;
              end = e;
            }
          }
        }
      }
      for (std::size_t k = 0; k < count; ++k) heap.set_loaded_heads(static_cast<NodeIndex>(base + k), out[k], in[k]);
    }
  });
}

}  // namespace tessel::storage
