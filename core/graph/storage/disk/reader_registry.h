// The readers registered on a disk storage. A long reader (an export) holds
// a pin: its sequence number stays in the registry's ordered set until the
// pin is let go, so the oldest registration still held is known. Every copy
// of a disk storage shares one registry. Memory and mapped storages keep no
// registry and hand out no pin.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include <atomic>

#include <absl/base/thread_annotations.h>
#include <absl/container/btree_set.h>

#include "platform/mutex.h"

namespace tessel::storage {

struct GraphBackend;

class ReaderRegistry {
 public:
  std::uint64_t add();
  void remove(std::uint64_t sequence);
  std::size_t count() const;
  // The lowest sequence number still registered.
  std::optional<std::uint64_t> oldest() const;

 private:
  std::atomic<std::uint64_t> next_{1};
  mutable Mutex mu_;
  absl::btree_set<std::uint64_t> live_ ABSL_GUARDED_BY(mu_);
};

// One registration; letting it go removes its number.
class ReaderPin {
 public:
  explicit ReaderPin(std::shared_ptr<ReaderRegistry> registry);
  ReaderPin(ReaderPin&& other) noexcept;
  ReaderPin& operator=(ReaderPin&& other) noexcept;
  ReaderPin(const ReaderPin&) = delete;
  ReaderPin& operator=(const ReaderPin&) = delete;
  ~ReaderPin();
  std::uint64_t sequence() const { return sequence_; }

 private:
  void release();
  std::shared_ptr<ReaderRegistry> registry_;
  std::uint64_t sequence_ = 0;
};

// A pin on the storage under every wrapper: a disk storage registers the
// reader; other storages give none.
std::optional<ReaderPin> pin_storage_reader(const GraphBackend& backend);

}  // namespace tessel::storage
