/*
 * Collects the slots changed since a derived index last caught up and hands them over in ascending
 * order. Writes arrive through the watch functions, which mark the trackers of a type; a catch-up
 * then takes the slots with take_changes, which empties `dirty` and raises the mark. A statement
 * that may roll back starts with install_consumed and ends with drop_consumed, or with
 * return_consumed or settle_consumed when it is undone. `mutex` guards `dirty` and the mark,
 * `consumed_mutex` guards `consumed`; code that holds both takes `mutex` first, and a new function
 * must keep that order or risk a deadlock.
 */
#include "graph/storage/change_tracker.h"

#include <algorithm>

namespace tessel::storage {

ChangeTracker::ChangeTracker(const ChangeTracker& other) { *this = other; }

// Reads the other tracker into locals before locking this one, so no two locks are held at once
// and two trackers assigned to each other from two threads cannot deadlock.
ChangeTracker& ChangeTracker::operator=(const ChangeTracker& other) {
  if (this == &other) return *this;
  absl::flat_hash_set<std::uint32_t> other_dirty;
  std::uint32_t other_mark = 0;
  {
    MutexLock lock(other.mutex);
    other_dirty = other.dirty;
    other_mark = other.mark;
  }
  std::optional<absl::flat_hash_set<std::uint32_t>> other_consumed;
  {
    MutexLock lock(other.consumed_mutex);
    other_consumed = other.consumed;
  }
  {
    MutexLock lock(mutex);
    dirty = std::move(other_dirty);
    mark = other_mark;
    pending.store(dirty.size(), std::memory_order_relaxed);
  }
  {
    MutexLock lock(consumed_mutex);
    consumed = std::move(other_consumed);
  }
  auto_refresh_limit = other.auto_refresh_limit;
  whole.store(other.whole.load(std::memory_order_relaxed), std::memory_order_relaxed);
  return *this;
}

void mark_dirty(ChangeTracker& tracker, std::uint32_t slot) {
  MutexLock lock(tracker.mutex);
  if (slot >= tracker.mark) return;
  tracker.dirty.insert(slot);
  // Stored from the set's size, not incremented: a slot marked twice is in the set once and must
  // count once.
  tracker.pending.store(tracker.dirty.size(), std::memory_order_relaxed);
}

void mark_whole(ChangeTracker& tracker) { tracker.whole.store(true, std::memory_order_relaxed); }

// Neither looks at `whole` nor clears it; a catch-up that compared everything clears it through
// reset_tracker.
std::optional<TakenChanges> take_changes(ChangeTracker& tracker, std::uint32_t bound) {
  MutexLock lock(tracker.mutex);
  if (tracker.dirty.empty() && tracker.mark >= bound) return std::nullopt;
  TakenChanges out;
  out.dirty.assign(tracker.dirty.begin(), tracker.dirty.end());
  std::sort(out.dirty.begin(), out.dirty.end());
  tracker.dirty.clear();
  tracker.pending.store(0, std::memory_order_relaxed);
  out.old_mark = tracker.mark;
  // A bound below the mark does not lower it; old and new mark are then equal and the range of new
  // slots is empty.
  tracker.mark = std::max(tracker.mark, bound);
  out.new_mark = tracker.mark;
  // Taken while `mutex` is still held, so a rollback cannot run between the slots leaving `dirty`
  // and their entry in `consumed`, which would lose them.
  MutexLock consumed_lock(tracker.consumed_mutex);
  if (tracker.consumed) {
    tracker.consumed->insert(out.dirty.begin(), out.dirty.end());
    // New slots were examined too and must come back on a rollback: marks 5 and 8 add slots 5, 6
    // and 7.
    for (std::uint32_t s = out.old_mark; s < out.new_mark; ++s) tracker.consumed->insert(s);
  }
  return out;
}

TrackerSnapshot snapshot_tracker(const ChangeTracker& tracker) {
  MutexLock lock(tracker.mutex);
  TrackerSnapshot out;
  out.auto_refresh_limit = tracker.auto_refresh_limit;
  out.mark = tracker.mark;
  out.dirty.assign(tracker.dirty.begin(), tracker.dirty.end());
  std::sort(out.dirty.begin(), out.dirty.end());
  return out;
}

// Leaves `consumed` and the refresh limit alone, so a running statement can still give its slots
// back.
void reset_tracker(ChangeTracker& tracker, std::uint32_t mark) {
  MutexLock lock(tracker.mutex);
  tracker.dirty.clear();
  tracker.pending.store(0, std::memory_order_relaxed);
  tracker.mark = mark;
  tracker.whole.store(false, std::memory_order_relaxed);
}

void clear_tracker(ChangeTracker& tracker, std::uint32_t mark) {
  reset_tracker(tracker, mark);
  MutexLock lock(tracker.consumed_mutex);
  tracker.consumed.reset();
}

std::uint32_t tracker_mark(const ChangeTracker& tracker) {
  MutexLock lock(tracker.mutex);
  return tracker.mark;
}

bool install_consumed(ChangeTracker& tracker) {
  MutexLock lock(tracker.consumed_mutex);
  if (tracker.consumed) return false;
  tracker.consumed.emplace();
  return true;
}

void note_consumed(ChangeTracker& tracker, std::span<const std::uint32_t> slots) {
  MutexLock lock(tracker.consumed_mutex);
  if (tracker.consumed) tracker.consumed->insert(slots.begin(), slots.end());
}

void drop_consumed(ChangeTracker& tracker) {
  MutexLock lock(tracker.consumed_mutex);
  tracker.consumed.reset();
}

bool has_consumed(const ChangeTracker& tracker) {
  MutexLock lock(tracker.consumed_mutex);
  return tracker.consumed.has_value();
}

// An empty set gives an empty vector, not none; restore_consumed relies on the difference.
std::optional<std::vector<std::uint32_t>> consumed_slots(const ChangeTracker& tracker) {
  MutexLock lock(tracker.consumed_mutex);
  if (!tracker.consumed) return std::nullopt;
  std::vector<std::uint32_t> out(tracker.consumed->begin(), tracker.consumed->end());
  std::sort(out.begin(), out.end());
  return out;
}

void restore_consumed(ChangeTracker& tracker, const std::optional<std::vector<std::uint32_t>>& slots) {
  MutexLock lock(tracker.consumed_mutex);
  if (!slots) {
    tracker.consumed.reset();
    return;
  }
  tracker.consumed.emplace(slots->begin(), slots->end());
}

// With mark 6 and consumed slots 2 and 7, slot 2 becomes dirty again and 7 is dropped, as the next
// catch-up examines it as new.
void return_consumed(ChangeTracker& tracker) {
  MutexLock lock(tracker.mutex);
  MutexLock consumed_lock(tracker.consumed_mutex);
  if (!tracker.consumed) return;
  for (std::uint32_t s : *tracker.consumed)
    if (s < tracker.mark) tracker.dirty.insert(s);
  tracker.consumed.reset();
  tracker.pending.store(tracker.dirty.size(), std::memory_order_relaxed);
}

std::vector<std::uint32_t> settle_consumed(ChangeTracker& tracker) {
  MutexLock lock(tracker.mutex);
  MutexLock consumed_lock(tracker.consumed_mutex);
  std::vector<std::uint32_t> out;
  if (!tracker.consumed) return out;
  out.assign(tracker.consumed->begin(), tracker.consumed->end());
  tracker.consumed.reset();
  std::sort(out.begin(), out.end());
  // The caller reads these slots now, so leaving them dirty would only have them read twice.
  for (std::uint32_t s : out) tracker.dirty.erase(s);
  tracker.pending.store(tracker.dirty.size(), std::memory_order_relaxed);
  return out;
}

// Slots at or above the mark are filtered out to keep `dirty` below it; `whole` and `consumed`
// stay as they are.
void restore_tracker(ChangeTracker& tracker, const std::vector<std::uint32_t>& dirty, std::uint32_t mark) {
  MutexLock lock(tracker.mutex);
  tracker.mark = mark;
  tracker.dirty.clear();
  for (std::uint32_t s : dirty)
    if (s < mark) tracker.dirty.insert(s);
  tracker.pending.store(tracker.dirty.size(), std::memory_order_relaxed);
}

std::uint64_t stale_count(const ChangeTracker& tracker, std::uint32_t bound) {
  std::uint32_t mark = 0;
  {
    MutexLock lock(tracker.mutex);
    mark = tracker.mark;
  }
  // The comparison keeps the unsigned subtraction from wrapping. Mark 10, bound 12 and three dirty
  // slots give 5.
  const std::uint32_t fresh = bound > mark ? bound - mark : 0;
  return tracker.pending.load(std::memory_order_relaxed) + fresh;
}

void watch_node_changed(const TextWatch& watch, std::optional<InternedKey> type, std::uint32_t slot) {
  for (const TextWatch::Entry& e : watch.nodes)
    if (!type || e.type == *type) mark_dirty(*e.tracker, slot);
}

void watch_relationship_changed(const TextWatch& watch, InternedKey type, std::uint32_t slot) {
  for (const TextWatch::Entry& e : watch.relationships)
    if (e.type == type) mark_dirty(*e.tracker, slot);
}

// Sets flags without touching `dirty` or `pending`, so stale_count does not show it.
void watch_all_changed(const TextWatch& watch) {
  for (const TextWatch::Entry& e : watch.nodes) mark_whole(*e.tracker);
  for (const TextWatch::Entry& e : watch.relationships) mark_whole(*e.tracker);
}

}  // namespace tessel::storage
