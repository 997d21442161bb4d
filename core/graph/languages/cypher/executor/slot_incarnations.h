// SlotIncarnations: how many times each relationship slot was retired in
// one statement (its incarnation; a slot never retired is at 0), and the
// connection type key of the relationship each retirement took from it, so
// that a binding of a retired relationship still answers its type.
//
// A DELETE that retires many relationships at once (a DETACH of hub nodes)
// announces them first (reserve_for): when they are dense among the slots
// below the highest one, those slots are kept in a flat array indexed by
// slot, else in hash maps. Invariant: a slot below the array's size is
// held in the array alone; the types of retirements after the first (a
// slot reused by a later write of the statement, then retired again) are
// held in the map.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>

namespace tessel::cypher::exec {

class SlotIncarnations {
 public:
  // The slot's incarnation: 0 until it is first retired.
  std::uint32_t of(std::uint32_t slot) const;
  // Room for retiring these slots (repeats allowed), each once.
  void reserve_for(std::span<const std::uint32_t> slots);
  // Notes the retirement of the relationship in `slot` at its current
  // incarnation, whose type key is `type` (none: nothing to keep), and
  // moves the slot to the next incarnation. False, with nothing changed,
  // when the incarnation cannot grow any further.
  bool retire(std::uint32_t slot, std::optional<std::uint64_t> type);
  // The type key of the relationship retired from `slot` at `incarnation`.
  std::optional<std::uint64_t> retired_type(std::uint32_t slot, std::uint32_t incarnation) const;

 private:
  struct Flat {
    std::uint32_t incarnation = 0;
    std::uint32_t first_type = 0;  // 0: none; else 1 + its place in type_keys_
  };
  // The code in Flat::first_type for the key.
  std::uint32_t code_of(std::uint64_t key);
  void grow_flat(std::size_t slots);

  std::vector<Flat> flat_;
  std::vector<std::uint64_t> type_keys_;  // by code - 1
  absl::flat_hash_map<std::uint64_t, std::uint32_t> codes_;
  std::uint64_t last_key_ = 0;  // the key code_of answered last, and its code (0: none yet)
  std::uint32_t last_code_ = 0;
  absl::flat_hash_map<std::uint32_t, std::uint32_t> sparse_;  // slots at or past flat_.size()
  absl::flat_hash_map<std::pair<std::uint32_t, std::uint32_t>, std::uint64_t> sparse_types_;
};

}  // namespace tessel::cypher::exec
