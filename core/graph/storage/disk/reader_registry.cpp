/*
 * Hands out increasing numbers to readers and keeps the live ones in an ordered set behind a
 * mutex. A ReaderPin takes its number on construction and gives it back on destruction or when
 * assigned over; a move passes that duty on and leaves the source with no registry.
 */
#include "graph/storage/disk/reader_registry.h"

#include <utility>

#include "graph/storage/backend/graph_backend.h"

namespace tessel::storage {

std::uint64_t ReaderRegistry::add() {
  const std::uint64_t sequence = next_.fetch_add(1, std::memory_order_relaxed);
  MutexLock lock(mu_);
  live_.insert(sequence);
  return sequence;
}

void ReaderRegistry::remove(std::uint64_t sequence) {
  MutexLock lock(mu_);
  live_.erase(sequence);
}

std::size_t ReaderRegistry::count() const {
  MutexLock lock(mu_);
  return live_.size();
}

std::optional<std::uint64_t> ReaderRegistry::oldest() const {
  MutexLock lock(mu_);
  if (live_.empty()) return std::nullopt;
  return *live_.begin();
}

ReaderPin::ReaderPin(std::shared_ptr<ReaderRegistry> registry)
    : registry_(std::move(registry)), sequence_(registry_->add()) {}

ReaderPin::ReaderPin(ReaderPin&& other) noexcept
    : registry_(std::move(other.registry_)), sequence_(std::exchange(other.sequence_, 0)) {}

ReaderPin& ReaderPin::operator=(ReaderPin&& other) noexcept {
  if (this != &other) {
    // The number held so far must go first, or it would stay registered with no pin to remove it.
    release();
    registry_ = std::move(other.registry_);
    sequence_ = std::exchange(other.sequence_, 0);
  }
  return *this;
}

ReaderPin::~ReaderPin() { release(); }

void ReaderPin::release() {
  if (registry_) registry_->remove(sequence_);
  // A second call then does nothing.
  registry_.reset();
}

std::optional<ReaderPin> pin_storage_reader(const GraphBackend& backend) {
  const DiskStorage* disk = backend.innermost().disk();
  if (disk == nullptr || !disk->readers) return std::nullopt;
  return ReaderPin(disk->readers);
}

}  // namespace tessel::storage
