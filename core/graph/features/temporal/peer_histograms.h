// Peer histograms kept beside a graph's valid-time structures: a small store
// of lazily built count arrays, one per key, handed out as shared slots so
// that users of one key share one build.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace tessel::temporal {

struct PeerHistogramKey {
  std::vector<std::string> first_names;
  std::vector<std::string> second_names;
  std::uint64_t number = 0;
  std::uint8_t flag = 0;
  friend bool operator==(const PeerHistogramKey&, const PeerHistogramKey&) = default;
};

// Empty until a user builds its histogram; then the counts.
struct PeerHistogramSlot {
  std::mutex mutex;
  std::shared_ptr<const std::vector<std::uint32_t>> histogram;  // guarded by mutex
};

// At most 6 keys, the oldest leaving first; a slot lives on for its users.
class PeerHistogramStore {
 public:
  static constexpr std::size_t kMaxEntries = 6;

  // The key's slot, made empty when the store has none.
  friend std::shared_ptr<PeerHistogramSlot> peer_histogram_slot(PeerHistogramStore& store,
                                                                const PeerHistogramKey& key) {
    std::lock_guard lock(store.mutex_);
    for (const auto& [k, s] : store.entries_)
      if (k == key) return s;
    if (store.entries_.size() >= kMaxEntries) store.entries_.erase(store.entries_.begin());
    auto made = std::make_shared<PeerHistogramSlot>();
    store.entries_.emplace_back(key, made);
    return made;
  }

  // 4 bytes per count of every built histogram; slots not built count 0.
  friend std::uint64_t peer_histogram_bytes(const PeerHistogramStore& store) {
    std::lock_guard lock(store.mutex_);
    std::uint64_t total = 0;
    for (const auto& [k, s] : store.entries_) {
      std::lock_guard slot_lock(s->mutex);
      if (s->histogram) total += 4 * static_cast<std::uint64_t>(s->histogram->size());
    }
    return total;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<PeerHistogramKey, std::shared_ptr<PeerHistogramSlot>>> entries_;
};

}  // namespace tessel::temporal
