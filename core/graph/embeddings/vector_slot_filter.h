// A vector search's view of an entity predicate: the slots of a store map to
// their entities, and the predicate, supplied by the caller, decides which
// entities the search may return.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "datatypes/result.h"

namespace tessel::embeddings {

// slot -> entity -> verdict.
struct VectorSlotFilter {
  const std::vector<std::uint64_t>* slot_to_entity = nullptr;
  std::function<bool(std::uint64_t entity)> predicate;
};

// The predicate's verdict on the entity of a vector slot; a slot past the
// store's entity list is an internal error.
inline Result<bool> vector_slot_visibility(const VectorSlotFilter& filter, std::size_t slot) {
  if (filter.slot_to_entity == nullptr || slot >= filter.slot_to_entity->size())
    return GraphError::internal("a vector slot past the store's entity list", TESSEL_HERE);
  return filter.predicate((*filter.slot_to_entity)[slot]);
}

}  // namespace tessel::embeddings
