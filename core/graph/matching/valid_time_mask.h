// What a statement read as of one valid-time instant may see: one bit per
// node slot and one per relationship slot, set = visible. A relationship is
// seen only when its own bit and the bits of both its ends are set; a slot
// past the end of a bit set is visible.
//
// Kept light (standard headers only): the executor's contexts and the
// pattern matcher's options carry a mask.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace tessel::temporal {

struct ValidTimeMask {
  std::vector<std::uint64_t> node_bits;
  std::vector<std::uint64_t> rel_bits;
  // Live nodes whose bit is cleared.
  std::uint64_t hidden_nodes = 0;

  static bool visible(const std::vector<std::uint64_t>& bits, std::uint32_t i) {
    return (i >> 6) >= bits.size() || ((bits[i >> 6] >> (i & 63)) & 1u) != 0;
  }
  bool node_visible(std::uint32_t n) const { return visible(node_bits, n); }
  // The relationship's own interval only.
  bool rel_visible(std::uint32_t e) const { return visible(rel_bits, e); }
  // The relationship and both its ends.
  bool edge_visible(std::uint32_t e, std::uint32_t source, std::uint32_t target) const {
    return rel_visible(e) && node_visible(source) && node_visible(target);
  }

  // The bytes the mask holds as the cache's cap counts them: 16, 8 per word
  // of each bit set and 24 per counted type.
  std::uint64_t bytes() const {
    std::lock_guard lock(tallies_->mutex);
    return 16 + 8 * (node_bits.size() + rel_bits.size()) + 24 * tallies_->hidden_by_type.size();
  }

  ValidTimeMask() = default;
  ValidTimeMask(const ValidTimeMask&) = delete;
  ValidTimeMask& operator=(const ValidTimeMask&) = delete;
  ValidTimeMask(ValidTimeMask&&) = default;
  ValidTimeMask& operator=(ValidTimeMask&&) = default;

  // Per node type key, how many of the type's own nodes the mask hides;
  // counted on first ask and kept with the mask.
  std::optional<std::uint64_t> cached_hidden_of_type(std::uint64_t type) const {
    std::lock_guard lock(tallies_->mutex);
    auto it = tallies_->hidden_by_type.find(type);
    if (it == tallies_->hidden_by_type.end()) return std::nullopt;
    return it->second;
  }
  void remember_hidden_of_type(std::uint64_t type, std::uint64_t count) const {
    std::lock_guard lock(tallies_->mutex);
    tallies_->hidden_by_type.emplace(type, count);
  }

 private:
  struct Tallies {
    std::mutex mutex;
    std::map<std::uint64_t, std::uint64_t> hidden_by_type;
  };
  std::shared_ptr<Tallies> tallies_ = std::make_shared<Tallies>();
};

}  // namespace tessel::temporal
