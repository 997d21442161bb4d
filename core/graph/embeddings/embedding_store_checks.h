// Checks an embedding run makes of a store it is about to extend, and the
// word its messages use for a model that has no name.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include <absl/container/flat_hash_set.h>

namespace tessel::embeddings {

// Whether some entity of the store's list is not among `live` (the entities
// the caller keeps): an empty list has none, whatever the set; any entity
// against an empty set is one.
bool has_stale_entries(const absl::flat_hash_set<std::uint64_t>& live, std::span<const std::uint64_t> entities);

// Stands for a model without a name in the stores' messages.
constexpr std::string_view unknown_model_name() { return "unknown"; }

}  // namespace tessel::embeddings
