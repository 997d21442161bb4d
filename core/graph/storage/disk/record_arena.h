// The record arena of a disk storage: where the node and relationship
// records that disk reads build on demand live while readers use them.
//
// A record is moved into a heap allocation of its own and placed at the back
// of its queue (nodes and relationships each have one, a circular buffer of
// (epoch stamp, record) entries behind its own mutex), so a reference to it
// stays valid until the arena reclaims it. Reclaiming goes by epochs: an
// operation that reads a graph holds an `ArenaGuard` for its duration; a
// guard takes the current epoch and raises it by one, a record is stamped
// with the epoch in force when it is placed, and when the oldest guard ends,
// the records stamped at most the oldest guard still active are freed (all
// of them when none is left). A guard that begins while none is active
// first empties both queues; a clear empties them regardless of guards.
//
// Locks: the guard lock, then one queue mutex at a time (nodes first); a
// placement takes only its queue's mutex and reads the epoch without the
// guard lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "datatypes/graph_error.h"
#include "graph/storage/memory/heap_graph.h"
#include "platform/mutex.h"

namespace tessel::storage {

// A circular buffer of (epoch stamp, owned record) entries, oldest first.
template <class Record>
class ArenaQueue {
 public:
  struct Entry {
    std::uint64_t stamp = 0;
    std::unique_ptr<Record> record;
  };
  static_assert(sizeof(Entry) == 16);

  // A queue emptied while its buffer holds more than this many entries (and
  // more than it started with) goes back to the buffer it started with: a
  // long read that pinned millions of records does not leave their entries'
  // buffer behind for the life of the graph.
  static constexpr std::size_t kKeptEntries = std::size_t{1} << 16;

  explicit ArenaQueue(std::size_t capacity) : buf_(capacity), initial_(capacity) {}
  ArenaQueue(const ArenaQueue&) = delete;
  ArenaQueue& operator=(const ArenaQueue&) = delete;
  ~ArenaQueue() = default;

  const Record& push(std::uint64_t stamp, std::unique_ptr<Record> record) {
    const Record* held = record.get();
    MutexLock lock(mu_);
    if (len_ == buf_.size()) grow();
    buf_[(head_ + len_) % buf_.size()] = Entry{stamp, std::move(record)};
    ++len_;
    return *held;
  }

  // Frees entries from the front while their stamp is at most `up_to`;
  // stops at the first entry stamped later.
  void reclaim_through(std::uint64_t up_to) {
    MutexLock lock(mu_);
    while (len_ > 0 && buf_[head_].stamp <= up_to) {
      buf_[head_] = Entry{};
      head_ = (head_ + 1) % buf_.size();
      --len_;
    }
    if (len_ == 0) emptied();
  }

  // Frees every entry, front to back; the buffer keeps its capacity unless
  // it grew past kKeptEntries.
  void clear() {
    MutexLock lock(mu_);
    for (std::size_t i = 0; i < len_; ++i) {
      buf_[(head_ + i) % buf_.size()] = Entry{};
    }
    len_ = 0;
    emptied();
  }

  std::size_t size() const {
    MutexLock lock(mu_);
    return len_;
  }
  std::size_t capacity() const {
    MutexLock lock(mu_);
    return buf_.size();
  }

 private:
  // Doubles the capacity (at least one entry); entries keep their order.
  void grow() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    std::vector<Entry> bigger(buf_.empty() ? 1 : buf_.size() * 2);
    for (std::size_t i = 0; i < len_; ++i) bigger[i] = std::move(buf_[(head_ + i) % buf_.size()]);
    buf_ = std::move(bigger);
    head_ = 0;
  }

  void emptied() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    head_ = 0;
    if (buf_.size() > kKeptEntries && buf_.size() > initial_) std::vector<Entry>(initial_).swap(buf_);
  }

  mutable Mutex mu_;
  std::vector<Entry> buf_ ABSL_GUARDED_BY(mu_);
  std::size_t initial_ = 0;
  std::size_t head_ ABSL_GUARDED_BY(mu_) = 0;
  std::size_t len_ ABSL_GUARDED_BY(mu_) = 0;
};

struct RecordArena {
  explicit RecordArena(std::size_t capacity)
      : nodes(capacity), edges(capacity), unguarded_nodes(0), unguarded_edges(0) {}

  ArenaQueue<NodeRecord> nodes;
  ArenaQueue<EdgeRecord> edges;
  Mutex guard_mu;
  std::set<std::uint64_t> active ABSL_GUARDED_BY(guard_mu);  // epochs of the guards now active
  std::atomic<std::uint64_t> epoch{1};
  // Records read on a thread holding no guard on the arena (an internal
  // fault): kept until a clear or the arena's end, so no reference dangles.
  ArenaQueue<NodeRecord> unguarded_nodes;
  ArenaQueue<EdgeRecord> unguarded_edges;
};

// A new arena with room for `capacity` entries in each queue, epoch 1.
std::shared_ptr<RecordArena> new_record_arena(std::size_t capacity);

// A read guard on an arena, or the empty guard. Ending it (its destructor,
// or `end_arena_guard`) ends it once; ending the empty guard does nothing.
class ArenaGuard {
 public:
  ArenaGuard() = default;
  ArenaGuard(ArenaGuard&& other) noexcept : arena_(std::move(other.arena_)), epoch_(other.epoch_) {}
  ArenaGuard& operator=(ArenaGuard&& other) noexcept;
  ArenaGuard(const ArenaGuard&) = delete;
  ArenaGuard& operator=(const ArenaGuard&) = delete;
  ~ArenaGuard();

  bool empty() const { return arena_ == nullptr; }
  std::uint64_t epoch() const { return epoch_; }

 private:
  friend ArenaGuard begin_arena_guard(const std::shared_ptr<RecordArena>& arena);
  friend void end_arena_guard(ArenaGuard& guard);
  std::shared_ptr<RecordArena> arena_;
  std::uint64_t epoch_ = 0;
};

// Begins a guard on the arena (the empty guard for no arena).
ArenaGuard begin_arena_guard(const std::shared_ptr<RecordArena>& arena);
void end_arena_guard(ArenaGuard& guard);

// Whether the calling thread holds a guard on the arena: the records it
// places then stay valid until that guard ends.
bool arena_guard_held_here(const RecordArena& arena);

// Places a record in its queue, stamped with the current epoch, and returns
// a reference that stays valid until the arena reclaims it.
const NodeRecord& pin_materialized_node(RecordArena& arena, NodeRecord record);
const EdgeRecord& locked_arena_push(RecordArena& arena, EdgeRecord record);

// Frees every record of both queues, whatever guards are active; the
// active epochs and the epoch counter stay.
void clear_record_arena(RecordArena& arena);

// A record read on a thread that holds no guard on the arena: an internal
// fault of the caller, never a dangling reference. The record is kept
// apart (freed by a clear or with the arena) and the fault is noted on the
// calling thread, where `take_unguarded_read_fault` finds it.
const NodeRecord& keep_unguarded_node(RecordArena& arena, NodeRecord record);
const EdgeRecord& keep_unguarded_edge(RecordArena& arena, EdgeRecord record);

// The internal error of a record read outside a guard on the calling thread
// since the last call (or since the thread began), if any; the note is
// cleared. Ranges of a query pool region note theirs on the opening thread.
std::optional<GraphError> take_unguarded_read_fault();

}  // namespace tessel::storage
