// LoadLinks: the list links of a load that makes its edge slots in runs of
// consecutive slots, each run in slot order from one thread, and reads each
// run's endpoints before it makes the run's slots (a file load reads them
// first, then the records).
//
// The lists come out as HeapGraph::link_all_edges makes them: an edge's
// next link is the previous edge (by slot) of the same endpoint, a node's
// head its last edge. Finding the previous edge of an endpoint means a look-up
// by node, at random over all nodes for every edge; here it is made in
// buckets of nodes small enough to stay in a core's cache:
//
// 1. Each run notes its live edges in slot order (Run::note): every edge
//    goes, with its endpoint, onto the chain of its run, direction and
//    bucket of endpoint (bucket = node >> bucket_shift), each chain in slot
//    order. Chains are blocks of a pool the run's thread writes in order.
// 2. link() takes the buckets side by side: for bucket b it walks the
//    chains of b run by run, keeps the last edge of each of b's nodes in a
//    small array, and writes over each chain entry the previous edge of its
//    endpoint; then gives b's nodes their heads (HeapGraph::set_loaded_heads).
// 3. Each run makes its slots in slot order (Run::take hands each live
//    edge its two next links, read back from its chains in order).
//
// Every memory access of the three steps is a stream, save the small array
// of one bucket: no step waits on a read at random over all nodes.
//
// Most graphs add their edges source by source, so a run's sources seldom
// fall: while they do not, a run keeps no outgoing chain but one stretch per
// source (its first and last edge), whose edges' next links are each the
// previous edge of the stretch, and the first one's the previous edge of
// its source in the runs before, found by link() in the stretch's bucket.
// Edges after the first fall of the sources (or past the stretches' room)
// go onto the outgoing chains as above.
//
// REQUIRES: every endpoint noted is below the node count; Run::take is
// called for the same live edges, with the same endpoints and in the same
// order, as Run::note was. A run that notes more edges than its room, or
// takes past its chains' end (kNoIndex), reports it (Run::overrun).
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "datatypes/slot_index.h"
#include "graph/storage/memory/heap_graph.h"
#include "graph/storage/memory/slot_table.h"

namespace tessel::storage {

class LoadLinks {
 public:
  // Entries a chain block holds. An entry is four bytes: while noting, its
  // edge (less the block's first edge) above its endpoint's place in the
  // bucket; after link(), the edge's next link.
  static constexpr std::size_t kBlockEntries = 256;

  class Run {
   public:
    void note(EdgeIndex e, NodeIndex source, NodeIndex target) {
      if (!in_stretch(e, source)) append(source >> shift_, e, source & node_mask_);
      append(buckets_ + (target >> shift_), e, target & node_mask_);
    }
    // The next links of the run's next live edge, e.
    void take(EdgeIndex e, NodeIndex source, NodeIndex target, EdgeIndex& next_out, EdgeIndex& next_in) {
      next_out = taken_ < stretched_ ? next_in_stretch(e, source) : next(source >> shift_);
      next_in = next(buckets_ + (target >> shift_));
    }
    // True when the run noted more edges than its room or took more than
    // it noted.
    bool overrun() const { return overrun_; }

   private:
    friend class LoadLinks;
    static constexpr std::uint32_t kNoBlock = 0xFFFFFFFFu;
    struct Cursor {
      std::uint32_t* at = nullptr;
      std::uint32_t* end = nullptr;
      EdgeIndex base = 0;  // while noting: the first edge of the block
    };
    // One chain per direction and bucket (outgoing by bucket, then
    // incoming): its first and last blocks of the pool, the entries of its
    // last block and, while taking, the block read now.
    struct Chain {
      std::uint32_t first = kNoBlock, last = kNoBlock, last_fill = 0, reading = kNoBlock;
    };

    // The run's leading edges of one source, in slot order.
    struct Stretch {
      NodeIndex source = 0;
      EdgeIndex last = 0;
      EdgeIndex before = kNoIndex;  // after link(): the previous edge of the source
    };
    // Below this many stretches a run keeps them whatever their length; past
    // it, only while they average two edges or more.
    static constexpr std::size_t kFewStretches = 1024;
    bool in_stretch(EdgeIndex e, NodeIndex source) {
      if (!stretching_) return false;
      if (!stretches_.empty() && stretches_.back().source == source) {
        stretches_.back().last = e;
        ++stretched_;
        return true;
      }
      if ((stretches_.empty() || stretches_.back().source < source) &&
          (stretches_.size() < kFewStretches || 2 * stretches_.size() <= stretched_)) {
        stretches_.push_back(Stretch{source, e});
        ++stretched_;
        return true;
      }
      stretching_ = false;
      return false;
    }
    EdgeIndex next_in_stretch(EdgeIndex e, NodeIndex source) {
      ++taken_;
      const EdgeIndex previous = std::exchange(previous_, e);
      if (reading_stretch_ != 0 && stretches_[reading_stretch_ - 1].source == source) return previous;
      if (reading_stretch_ == stretches_.size() || stretches_[reading_stretch_].source != source) {
        overrun_ = true;
        return kNoIndex;
      }
      return stretches_[reading_stretch_++].before;
    }

    // A run writes and reads its chains as some hundred streams at once,
    // more than the hardware follows: each access asks for the line two
    // ahead of its stream.
    static constexpr std::size_t kAheadEntries = 32;
    void append(std::size_t k, EdgeIndex e, std::uint32_t place) {
      Cursor& c = cursors_[k];
      // A block spans at most the edges its entries can tell apart.
      if (c.at == c.end || ((e - c.base) >> (32 - shift_)) != 0) new_block(k, e);
      __builtin_prefetch(c.at + kAheadEntries, 1);
      *c.at++ = ((e - c.base) << shift_) | place;
    }
    EdgeIndex next(std::size_t k) {
      Cursor& c = cursors_[k];
      if (c.at == c.end && !next_block(k)) return kNoIndex;
      __builtin_prefetch(c.at + kAheadEntries);
      return *c.at++;
    }
    void new_block(std::size_t k, EdgeIndex e);
    bool next_block(std::size_t k);
    std::uint32_t* block_at(std::uint32_t block) { return pool_ + std::size_t{block} * kBlockEntries; }
    std::size_t fill_of(const Chain& chain, std::uint32_t block) const {
      return block == chain.last ? chain.last_fill : kBlockEntries;
    }

    int shift_ = 0;
    std::uint32_t node_mask_ = 0;
    std::size_t buckets_ = 0;
    std::vector<Cursor> cursors_;
    std::vector<Chain> chains_;
    std::vector<std::uint32_t> next_of_;  // per pool block: the next block of its chain
    std::vector<EdgeIndex> base_of_;      // per pool block: its first edge
    std::uint32_t* pool_ = nullptr;       // within the links' mapping
    std::uint32_t pool_blocks_ = 0;
    std::uint32_t next_free_ = 0;
    std::vector<std::uint32_t> spare_;  // takes the notes past the pool's room
    std::vector<Stretch> stretches_;
    bool stretching_ = true;           // no edge has gone onto an outgoing chain yet
    std::size_t stretched_ = 0;        // edges noted in stretches: the run's first live ones
    std::size_t taken_ = 0;            // edges taken from stretches
    std::size_t reading_stretch_ = 0;  // one past the stretch taken from now
    EdgeIndex previous_ = kNoIndex;    // the edge taken last from a stretch
    bool overrun_ = false;
  };

  // Links for `nodes` node slots and runs of run_slots[r] consecutive edge
  // slots, at most.
  LoadLinks(std::size_t nodes, const std::vector<std::size_t>& run_slots);
  LoadLinks(const LoadLinks&) = delete;
  LoadLinks& operator=(const LoadLinks&) = delete;
  ~LoadLinks();

  std::size_t runs() const { return runs_.size(); }
  std::size_t buckets() const { return buckets_; }
  // Run r, for its notes (its pool's pages are first touched by the
  // calling thread) and, after link(), for its takes.
  Run& run(std::size_t r) { return runs_[r]; }
  // Between the notes and the takes: buckets side by side through `split`.
  void link(HeapGraph& heap, RangeSplitter split);

 private:
  static int bucket_shift(std::size_t nodes);

  std::size_t nodes_ = 0;
  int shift_ = 0;
  std::size_t buckets_ = 0;
  std::vector<Run> runs_;
  std::uint32_t* pools_ = nullptr;  // every run's pool, one after another
  std::size_t pool_bytes_ = 0;
};

}  // namespace tessel::storage
