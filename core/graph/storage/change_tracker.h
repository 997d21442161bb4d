// ChangeTracker: the slots whose entity changed since an index derived from
// the graph last caught up, and TextWatch: the trackers that the storage's
// write operations mark as they change an entity.
//
// A tracker's `mark` is the slot bound the index last examined: slots at or
// above it are new and examined by the next catch-up anyway, so marking one
// is a no-op; a slot below it enters `dirty`. `pending` mirrors the size of
// `dirty` for readers that do not take the mutex. `whole` says that some
// write could not name its slots: every entity of the type may differ, and
// the next catch-up compares them all.
//
// Marking more than changed is always safe (a catch-up reads the slot again
// and finds it unchanged); marking less is not, so a write that cannot name
// what it changed sets `whole`.
//
// While a statement that may be rolled back runs, `consumed` is present and
// collects every slot a catch-up takes out; a rollback puts them back into
// `dirty` (or reads them again at once), so that the index follows the
// restored entities.
//
// A copy is a tracker of its own with the same state (an embedding store is
// copied with its graph; the copies' marks part from then on).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <absl/container/flat_hash_set.h>

#include "graph/storage/interner/interned_key.h"
#include "platform/mutex.h"

namespace tessel::storage {

struct ChangeTracker {
  ChangeTracker() = default;
  ChangeTracker(const ChangeTracker& other);
  ChangeTracker& operator=(const ChangeTracker& other);
  ~ChangeTracker() = default;

  mutable Mutex mutex;
  absl::flat_hash_set<std::uint32_t> dirty ABSL_GUARDED_BY(mutex);
  mutable Mutex consumed_mutex;
  std::optional<absl::flat_hash_set<std::uint32_t>> consumed ABSL_GUARDED_BY(consumed_mutex);
  std::atomic<std::uint64_t> pending{0};
  std::uint64_t auto_refresh_limit = 1000;
  std::uint32_t mark ABSL_GUARDED_BY(mutex) = 0;
  std::atomic<bool> whole{false};
};

// Records that the entity in the slot changed.
void mark_dirty(ChangeTracker& tracker, std::uint32_t slot);
// Records that any entity may have changed.
void mark_whole(ChangeTracker& tracker);

struct TakenChanges {
  std::vector<std::uint32_t> dirty;  // ascending
  std::uint32_t old_mark = 0;
  std::uint32_t new_mark = 0;
};
// Moves the dirty slots out and raises the mark to the bound; none when
// nothing is dirty and the mark has reached the bound.
std::optional<TakenChanges> take_changes(ChangeTracker& tracker, std::uint32_t bound);

struct TrackerSnapshot {
  std::uint64_t auto_refresh_limit = 0;
  std::uint32_t mark = 0;
  std::vector<std::uint32_t> dirty;  // ascending
};
TrackerSnapshot snapshot_tracker(const ChangeTracker& tracker);
// Empties the tracker (nothing dirty, nothing whole) with the given mark.
void reset_tracker(ChangeTracker& tracker, std::uint32_t mark);
// As reset_tracker, and without a `consumed` set.
void clear_tracker(ChangeTracker& tracker, std::uint32_t mark);
// Fills it: the dirty slots (each below the mark) and the mark.
void restore_tracker(ChangeTracker& tracker, const std::vector<std::uint32_t>& dirty, std::uint32_t mark);

// The tracker's mark.
std::uint32_t tracker_mark(const ChangeTracker& tracker);

// A statement that may be rolled back begins: an empty `consumed` set, unless
// one is present already (answers whether this call installed it).
bool install_consumed(ChangeTracker& tracker);
// Adds slots a catch-up took in other than through take_changes.
void note_consumed(ChangeTracker& tracker, std::span<const std::uint32_t> slots);
// The statement committed: the set goes.
void drop_consumed(ChangeTracker& tracker);
// Whether a `consumed` set is present.
bool has_consumed(const ChangeTracker& tracker);
// The `consumed` set, ascending, or none when absent; and the inverse, which
// puts such a set back as it was (none removes it).
std::optional<std::vector<std::uint32_t>> consumed_slots(const ChangeTracker& tracker);
void restore_consumed(ChangeTracker& tracker, const std::optional<std::vector<std::uint32_t>>& slots);
// The statement rolled back: its consumed slots below the mark are dirty
// again, and the set goes.
void return_consumed(ChangeTracker& tracker);
// The statement rolled back and its caller reads the consumed slots again
// at once: the set goes, and its slots leave `dirty`; answers them
// ascending.
std::vector<std::uint32_t> settle_consumed(ChangeTracker& tracker);

// `pending` + (bound - mark, or 0 when the bound is below the mark).
std::uint64_t stale_count(const ChangeTracker& tracker, std::uint32_t bound);

// The trackers of a graph's text indexes, by the entity type whose writes
// they follow. Held by the storage; a copy of the graph gives its storage a
// watch over the copy's own trackers.
struct TextWatch {
  struct Entry {
    InternedKey type;
    std::shared_ptr<ChangeTracker> tracker;
  };
  std::vector<Entry> nodes;
  std::vector<Entry> relationships;
  bool empty() const { return nodes.empty() && relationships.empty(); }
};

// Marks the slot in every tracker of the type (every node tracker when the
// type is none).
void watch_node_changed(const TextWatch& watch, std::optional<InternedKey> type, std::uint32_t slot);
void watch_relationship_changed(const TextWatch& watch, InternedKey type, std::uint32_t slot);
// Every tracker of the watch: any entity may have changed.
void watch_all_changed(const TextWatch& watch);

}  // namespace tessel::storage
