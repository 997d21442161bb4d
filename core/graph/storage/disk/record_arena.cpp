/*
 * Keeps node and edge records alive while a read guard may still refer to them. A guard takes the
 * arena's epoch number and moves the epoch on; a record pushed under guards is stamped with the
 * epoch of that moment, and the end of the oldest guard lets earlier stamps be reclaimed. guard_mu
 * covers the set of active guards, and a separate list tells whether the calling thread holds one.
 * Records read outside a guard go to queues of their own and leave a fault message to be
 * collected.
 */
#include "graph/storage/disk/record_arena.h"

#include <algorithm>
#include <string>
#include <string_view>

#include "datatypes/result.h"
#include "graph/parallel/query_pool.h"

namespace tessel::storage {

namespace {

// The arenas the calling thread holds guards on, one entry per guard (a
// region of the query pool carries them into the ranges it runs).
std::vector<const void*>& guards_here() { return held_read_guards(); }

void empty_queues(RecordArena& arena) ABSL_EXCLUSIVE_LOCKS_REQUIRED(arena.guard_mu) {
  arena.nodes.clear();
  arena.edges.clear();
}

}  // namespace

std::shared_ptr<RecordArena> new_record_arena(std::size_t capacity) { return std::make_shared<RecordArena>(capacity); }

ArenaGuard begin_arena_guard(const std::shared_ptr<RecordArena>& arena) {
  ArenaGuard guard;
  if (arena == nullptr) return guard;
  {
    MutexLock lock(arena->guard_mu);
    if (arena->active.empty()) empty_queues(*arena);
    const std::uint64_t e = arena->epoch.fetch_add(1, std::memory_order_acq_rel);
    arena->active.insert(e);
    guard.epoch_ = e;
  }
  guard.arena_ = arena;
  guards_here().push_back(arena.get());
  return guard;
}

void end_arena_guard(ArenaGuard& guard) {
  if (guard.arena_ == nullptr) return;
  // Taking the pointer out makes a second end do nothing. The local copy is declared before the
  // lock, so the arena outlives the unlocking of its own mutex.
  std::shared_ptr<RecordArena> arena = std::move(guard.arena_);
  std::vector<const void*>& here = guards_here();
  // next(it).base() is the forward iterator to the element that it names. One entry goes, so
  // another guard on the same arena still counts.
  if (auto it = std::find(here.rbegin(), here.rend(), arena.get()); it != here.rend()) here.erase(std::next(it).base());
  MutexLock lock(arena->guard_mu);
  auto it = arena->active.find(guard.epoch_);
  if (it == arena->active.end()) return;
  const bool oldest = it == arena->active.begin();
  arena->active.erase(it);
  if (arena->active.empty()) {
    empty_queues(*arena);
  } else if (oldest) {
    // Say guard A took 5 and B took 6: records stamped before B began carry at most 6, later ones
    // at least 7. When A ends, m is 6, so what B may have read lies above the bound.
    const std::uint64_t m = *arena->active.begin();
    arena->nodes.reclaim_through(m);
    arena->edges.reclaim_through(m);
  }
}

ArenaGuard& ArenaGuard::operator=(ArenaGuard&& other) noexcept {
  if (this != &other) {
    end_arena_guard(*this);
    arena_ = std::move(other.arena_);
    epoch_ = other.epoch_;
  }
  return *this;
}

ArenaGuard::~ArenaGuard() { end_arena_guard(*this); }

bool arena_guard_held_here(const RecordArena& arena) {
  const std::vector<const void*>& here = guards_here();
  return std::find(here.begin(), here.end(), static_cast<const void*>(&arena)) != here.end();
}

const NodeRecord& pin_materialized_node(RecordArena& arena, NodeRecord record) {
  auto held = std::make_unique<NodeRecord>(std::move(record));
  const std::uint64_t stamp = arena.epoch.load(std::memory_order_acquire);
  return arena.nodes.push(stamp, std::move(held));
}

const EdgeRecord& locked_arena_push(RecordArena& arena, EdgeRecord record) {
  auto held = std::make_unique<EdgeRecord>(std::move(record));
  const std::uint64_t stamp = arena.epoch.load(std::memory_order_acquire);
  return arena.edges.push(stamp, std::move(held));
}

void clear_record_arena(RecordArena& arena) {
  MutexLock lock(arena.guard_mu);
  empty_queues(arena);
  // Starting and ending guards leave these two queues alone, so they are emptied here.
  arena.unguarded_nodes.clear();
  arena.unguarded_edges.clear();
}

namespace {

constexpr std::string_view kUnguardedRead = "a disk graph's record was read outside a read guard";

void note_unguarded_read() {
  std::string& noted = noted_read_fault();
  if (noted.empty()) noted = kUnguardedRead;
}

}  // namespace

const NodeRecord& keep_unguarded_node(RecordArena& arena, NodeRecord record) {
  note_unguarded_read();
  return arena.unguarded_nodes.push(0, std::make_unique<NodeRecord>(std::move(record)));
}

const EdgeRecord& keep_unguarded_edge(RecordArena& arena, EdgeRecord record) {
  note_unguarded_read();
  return arena.unguarded_edges.push(0, std::make_unique<EdgeRecord>(std::move(record)));
}

std::optional<GraphError> take_unguarded_read_fault() {
  std::string& noted = noted_read_fault();
  if (noted.empty()) return std::nullopt;
  std::string message = std::move(noted);
  // A moved-from string may hold anything; clearing it makes the next call find no fault.
  noted.clear();
  return GraphError::internal(std::move(message), TESSEL_HERE);
}

}  // namespace tessel::storage
