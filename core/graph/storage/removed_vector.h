// What the removal of an entity's vector takes out of an embedding store,
// kept apart from the store so that the storage's undo journal can hold it
// without the embeddings layer.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace tessel::embeddings {

struct HnswIndex;

// What a removal takes out of a store, enough to put it back exactly.
struct RemovedVector {
  std::optional<std::uint64_t> text_hash;
  std::vector<float> vector;
  std::uint64_t slot = 0;  // the slot the entity occupied
  // The index the removal dropped, with the store's change tracker as it
  // was (none when the store had no index), so that putting the entity back
  // restores them too: the tracker's mark, its dirty rows, and the rows a
  // refresh of the running statement took in (none when no statement
  // collects them).
  std::shared_ptr<const HnswIndex> index;
  std::uint32_t mark = 0;
  std::vector<std::uint32_t> dirty;  // ascending
  std::optional<std::vector<std::uint32_t>> consumed;
  friend bool operator==(const RemovedVector&, const RemovedVector&) = default;
};

}  // namespace tessel::embeddings
