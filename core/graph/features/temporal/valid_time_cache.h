// A graph's cache of derived valid-time structures: its endpoint indexes,
// the masks cut from them and the guard plans that hold them, the hidden
// counts of relationships with an end not valid, the disk-mode masks, the
// duplicate-id groups, the peer-histogram store and the valid slices.
//
// One cache per graph (instance), behind its own reader-writer lock and
// stamped with the graph version it was filled at: a cache filled at
// another version is never read, and the first writer that finds it so
// resets it as a whole, so any change of the graph discards every structure
// at once. Nothing is updated in place. A change of the declarations also
// empties the guard plans and the guard over every declaration at once, on
// the graph it is made on. The caches of the 8 graphs used last are kept.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "graph/dir_graph/dir_graph.h"
#include "graph/dir_graph/validity_registry.h"
#include "graph/features/temporal/endpoint_index.h"
#include "graph/features/temporal/peer_histograms.h"
#include "graph/features/temporal/valid_slice.h"
#include "graph/matching/valid_time_mask.h"

namespace tessel::temporal {

// One target of a valid-time guard: a label, or a relationship type with an
// optional source type, and the bounds the guard expects of it.
struct GuardTarget {
  DeclarationTarget key;
  std::string valid_from;
  std::string valid_to;
  Convention convention = Convention::Closed;
  friend bool operator==(const GuardTarget&, const GuardTarget&) = default;
};

// A target of a mask: the declaration's key and the positions its endpoint
// index was cut at. Two mask targets are equal when their keys and positions
// are: a mask depends on the positions, not on the instant.
struct MaskTarget {
  DeclarationTarget key;
  std::uint64_t from_pos = 0;
  std::uint64_t to_pos = 0;
  bool is_relationship = false;
  std::shared_ptr<const EndpointIndex> index;
  friend bool operator==(const MaskTarget& a, const MaskTarget& b) {
    return a.key == b.key && a.from_pos == b.from_pos && a.to_pos == b.to_pos;
  }
};

struct EndpointIndexEntry {
  TemporalConfig config;
  DeclarationTarget target;
  IndexOutcome outcome;
  IndexBuildStats stats;
};

// For every node sharing its id with others of its type: the canonical node
// the id index answers with, the member's position in the type's node list
// and the member.
struct DuplicateIdEntry {
  std::uint32_t canonical = 0;
  std::uint32_t position = 0;
  std::uint32_t member = 0;
};
using DuplicateIdGroups = std::vector<DuplicateIdEntry>;

struct GuardPlan;

struct PlanCacheEntry {
  std::vector<GuardTarget> guard;
  ValidInstant instant;
  std::shared_ptr<const GuardPlan> plan;
};

// A kept valid slice: the mask targets of the declarations' guard it was
// cut through, and its instant.
struct SliceCacheEntry {
  std::vector<MaskTarget> targets;
  std::optional<ValidInstant> instant;
  std::shared_ptr<const ValidSlice> slice;
};

struct ValidTimeCache {
  // The graph version the contents are current for.
  std::uint64_t stamp = 0;
  // The byte cap of this graph's cache in place of the environment's, when
  // set (an engine test sets it through the cache's writer); a reset keeps
  // it.
  std::optional<std::uint64_t> cap_override;
  std::vector<EndpointIndexEntry> index_entries;  // in insertion order
  // Oldest first, at most 8.
  std::deque<std::pair<std::vector<MaskTarget>, std::shared_ptr<const ValidTimeMask>>> mask_lru;
  // Masks that left `mask_lru` while a statement still held them: reused
  // while they live, and their bytes still count.
  std::vector<std::pair<std::vector<MaskTarget>, std::weak_ptr<const ValidTimeMask>>> weak_masks;
  // Oldest first, at most 8.
  std::deque<std::pair<std::vector<MaskTarget>, std::uint64_t>> endpoint_invalid_cache;
  std::deque<PlanCacheEntry> plan_cache;  // oldest first, at most 8
  // The guard over every declaration, as a statement read as of an instant
  // prepares it; made on first use.
  std::shared_ptr<const std::vector<GuardTarget>> guard_entry;
  // A disk-mode graph's complete masks by instant, oldest first, at most 2;
  // bounded by the disk mask cap alone.
  std::deque<std::pair<ValidInstant, std::shared_ptr<const ValidTimeMask>>> disk_masks;
  // By node type; a type whose groups did not fit keeps a null entry.
  std::vector<std::pair<std::string, std::shared_ptr<const DuplicateIdGroups>>> duplicate_ids;
  std::shared_ptr<PeerHistogramStore> peer_histograms = std::make_shared<PeerHistogramStore>();
  // Oldest first; their sizes together stay within the slice cap in force
  // when the newest was added.
  std::deque<SliceCacheEntry> slice_cache;
  std::size_t mask_builds = 0;       // index masks built for this graph state so far
  std::size_t disk_mask_builds = 0;  // complete disk-mode masks built

  // The built endpoint indexes, 12 bytes per duplicate-id entry of capacity
  // and the peer-histogram store.
  std::uint64_t bytes_outside_masks() const;
  // The byte cap in force: the override, else the environment's or the
  // default (temporal_index_max_bytes).
  std::uint64_t cap() const { return temporal_index_max_bytes(cap_override); }
};

struct ValidTimeCacheSlot {
  std::shared_mutex mu;
  bool initialised = false;  // set by the first writer
  ValidTimeCache cache;
};

// The graph's cache under its read lock: `cache()` is null when the graph
// has none or it was filled at another version.
class ValidTimeCacheReader {
 public:
  explicit ValidTimeCacheReader(const DirGraph& g);
  const ValidTimeCache* cache() const { return cache_; }
  // The byte cap in force, also while the cache is stale (its override
  // outlives a reset); without an initialised cache the environment's or
  // the default.
  std::uint64_t cap() const;

 private:
  std::shared_ptr<ValidTimeCacheSlot> slot_;
  std::shared_lock<std::shared_mutex> lock_;
  const ValidTimeCache* cache_ = nullptr;
};

// The graph's cache under its write lock, made when missing and reset and
// stamped first when it was filled at another version.
class ValidTimeCacheWriter {
 public:
  explicit ValidTimeCacheWriter(const DirGraph& g);
  ValidTimeCache& cache() { return slot_->cache; }

 private:
  std::shared_ptr<ValidTimeCacheSlot> slot_;
  std::unique_lock<std::shared_mutex> lock_;
};

// Makes room for `bytes` more under `cap`: true when the bytes held outside
// the masks, the masks of `mask_lru`, the live masks of `weak_masks` not also
// there and `bytes` fit; else drops the oldest mask (emptying the plan cache,
// whose plans hold masks) and tries again, false once no mask is left to drop
// or when the bytes outside the masks alone exceed the cap.
bool reserve_cache_bytes(ValidTimeCache& cache, std::uint64_t bytes, std::uint64_t cap);

// Drops every structure the cache holds (a new empty peer-histogram store in
// place of the old one); the stamp and the cap override stay.
void reset_valid_time_cache(ValidTimeCache& cache);

// After a change of the graph's declarations: when its cache was made,
// empties the guard plans and drops the guard over every declaration, under
// the cache's write lock. The endpoint indexes stay: each is kept under its
// declaration and the graph version.
void invalidate_guard_plans(const DirGraph& g);

}  // namespace tessel::temporal
