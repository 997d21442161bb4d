#include "graph/languages/cypher/executor/slot_incarnations.h"

#include <algorithm>

namespace tessel::cypher::exec {
namespace {

// A flat array is kept once the slots to hold are at least an eighth of
// those below the highest: its 8 bytes a slot then cost no more memory than
// the two map entries a retired slot takes, and far less time.
constexpr std::size_t kFlatDensity = 8;

}  // namespace

std::uint32_t SlotIncarnations::of(std::uint32_t slot) const {
  if (slot < flat_.size()) return flat_[slot].incarnation;
  if (sparse_.empty()) return 0;
  auto it = sparse_.find(slot);
  return it == sparse_.end() ? 0 : it->second;
}

void SlotIncarnations::reserve_for(std::span<const std::uint32_t> slots) {
  if (slots.empty()) return;
  const std::uint32_t highest = *std::max_element(slots.begin(), slots.end());
  if (highest < flat_.size()) return;
  const std::size_t held = slots.size() + sparse_.size();
  if (held * kFlatDensity >= std::size_t{highest} + 1) {
    grow_flat(std::size_t{highest} + 1);
    return;
  }
  sparse_.reserve(sparse_.size() + slots.size());
  sparse_types_.reserve(sparse_types_.size() + slots.size());
}

void SlotIncarnations::grow_flat(std::size_t slots) {
  flat_.resize(slots);
  // What the maps hold below the new size moves into the array.
  for (auto it = sparse_.begin(); it != sparse_.end();) {
    if (it->first < slots) {
      flat_[it->first].incarnation = it->second;
      sparse_.erase(it++);
    } else {
      ++it;
    }
  }
  for (auto it = sparse_types_.begin(); it != sparse_types_.end();) {
    if (it->first.first < slots && it->first.second == 0) {
      const std::uint32_t code = code_of(it->second);
      flat_[it->first.first].first_type = code;
      sparse_types_.erase(it++);
    } else {
      ++it;
    }
  }
}

std::uint32_t SlotIncarnations::code_of(std::uint64_t key) {
  if (last_code_ != 0 && last_key_ == key) return last_code_;
  auto [it, added] = codes_.try_emplace(key, static_cast<std::uint32_t>(type_keys_.size()) + 1);
  if (added) type_keys_.push_back(key);
  last_key_ = key;
  last_code_ = it->second;
  return last_code_;
}

bool SlotIncarnations::retire(std::uint32_t slot, std::optional<std::uint64_t> type) {
  if (slot < flat_.size()) {
    Flat& f = flat_[slot];
    if (f.incarnation == UINT32_MAX) return false;
    if (type) {
      if (f.incarnation == 0)
        f.first_type = code_of(*type);
      else
        sparse_types_.insert_or_assign(std::pair{slot, f.incarnation}, *type);
    }
    ++f.incarnation;
    return true;
  }
  std::uint32_t& incarnation = sparse_[slot];
  if (incarnation == UINT32_MAX) return false;
  if (type) sparse_types_.insert_or_assign(std::pair{slot, incarnation}, *type);
  ++incarnation;
  return true;
}

std::optional<std::uint64_t> SlotIncarnations::retired_type(std::uint32_t slot, std::uint32_t incarnation) const {
  if (slot < flat_.size() && incarnation == 0) {
    const std::uint32_t code = flat_[slot].first_type;
    if (code == 0) return std::nullopt;
    return type_keys_[code - 1];
  }
  auto it = sparse_types_.find(std::pair{slot, incarnation});
  if (it == sparse_types_.end()) return std::nullopt;
  return it->second;
}

}  // namespace tessel::cypher::exec
