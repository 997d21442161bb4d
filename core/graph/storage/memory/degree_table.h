// DegreeTable: each node's number of outgoing and incoming relationships in
// a heap graph, and the one relationship type every live relationship has
// (when they share one). Counted from the relationship slots the first time
// a reader asks, then kept up to date by every change the graph makes after
// that, so that a count of a node's relationships costs no walk of its
// lists. A bulk fill forgets it; the next reader counts again.
//
// Readers may ask from several threads at once (the count is made once,
// under the table's lock); changes come from the graph's one writer, which
// no reader runs beside.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <vector>

#include "datatypes/slot_index.h"
#include "graph/storage/interner/interned_key.h"
#include "platform/mutex.h"

namespace tessel::storage {

class DegreeTable {
 public:
  struct Degrees {
    std::uint32_t out = 0;
    std::uint32_t in = 0;
  };

  DegreeTable() = default;
  DegreeTable(const DegreeTable& other) { copy_from(other); }
  DegreeTable(DegreeTable&& other) noexcept { take(other); }
  DegreeTable& operator=(const DegreeTable& other) {
    if (this != &other) copy_from(other);
    return *this;
  }
  DegreeTable& operator=(DegreeTable&& other) noexcept {
    if (this != &other) take(other);
    return *this;
  }

  bool ready() const { return ready_.load(std::memory_order_acquire); }

  // Counts once, under the lock, when not ready: `each(add)` calls
  // add(source, target, type) for every live relationship.
  template <class Each>
  void ensure(Each&& each) const {
    if (ready()) return;
    MutexLock lock(mutex_);
    if (ready_.load(std::memory_order_relaxed)) return;
    degrees_.clear();
    type_.reset();
    several_types_ = false;
    each([this](NodeIndex source, NodeIndex target, InternedKey type) { note_added(source, target, type); });
    ready_.store(true, std::memory_order_release);
  }

  // REQUIRES: ready().
  std::uint32_t out(NodeIndex n) const { return n < degrees_.size() ? degrees_[n].out : 0; }
  std::uint32_t in(NodeIndex n) const { return n < degrees_.size() ? degrees_[n].in : 0; }
  // The type every live relationship has; none when there are none or when
  // two types were live together since the count (a type whose last
  // relationship went keeps that answer none until the next count).
  std::optional<InternedKey> sole_type() const { return several_types_ ? std::nullopt : type_; }

  // The writer's changes: kept when ready, else nothing to keep.
  void added(NodeIndex source, NodeIndex target, InternedKey type) {
    if (ready_.load(std::memory_order_relaxed)) note_added(source, target, type);
  }
  // `live_after`: the live relationships once this one is gone.
  void removed(NodeIndex source, NodeIndex target, std::uint32_t live_after) {
    if (!ready_.load(std::memory_order_relaxed)) return;
    if (source < degrees_.size() && degrees_[source].out > 0) --degrees_[source].out;
    if (target < degrees_.size() && degrees_[target].in > 0) --degrees_[target].in;
    if (live_after == 0) {
      type_.reset();
      several_types_ = false;
    }
  }
  // Drops the counts (a bulk fill rewrote the lists).
  void forget() {
    if (!ready_.load(std::memory_order_relaxed)) return;
    ready_.store(false, std::memory_order_relaxed);
    degrees_ = {};
    type_.reset();
    several_types_ = false;
  }

 private:
  void note_added(NodeIndex source, NodeIndex target, InternedKey type) const {
    const NodeIndex top = source > target ? source : target;
    if (top >= degrees_.size()) degrees_.resize(std::size_t{top} + 1 + degrees_.size() / 8);
    ++degrees_[source].out;
    ++degrees_[target].in;
    if (!type_)
      type_ = type;
    else if (*type_ != type)
      several_types_ = true;
  }
  void copy_from(const DegreeTable& other) {
    MutexLock lock(other.mutex_);
    const bool was = other.ready_.load(std::memory_order_relaxed);
    degrees_ = was ? other.degrees_ : std::vector<Degrees>{};
    type_ = was ? other.type_ : std::nullopt;
    several_types_ = was && other.several_types_;
    ready_.store(was, std::memory_order_relaxed);
  }
  void take(DegreeTable& other) {
    degrees_ = std::move(other.degrees_);
    type_ = other.type_;
    several_types_ = other.several_types_;
    ready_.store(other.ready_.load(std::memory_order_relaxed), std::memory_order_relaxed);
    other.degrees_ = {};
    other.type_.reset();
    other.several_types_ = false;
    other.ready_.store(false, std::memory_order_relaxed);
  }

  mutable Mutex mutex_;
  mutable std::atomic<bool> ready_{false};
  // Written only under mutex_ before ready_ is set, or by the writer.
  mutable std::vector<Degrees> degrees_;
  mutable std::optional<InternedKey> type_;
  mutable bool several_types_ = false;
};

}  // namespace tessel::storage
