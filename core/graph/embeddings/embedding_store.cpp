/*
 * Keeps one vector per entity in dense slots and keeps an optional HNSW index in step with them.
 * The float block, the norms and the two entity maps are parallel views of the same slots, so an
 * operation that adds, moves or drops a row has to change all of them. Writes only mark rows in
 * the tracker; embedding_store_refresh_index later folds the marked rows into the index. Removal
 * fills the hole with the last row and drops the index, and embedding_store_reinsert can undo it
 * from the returned record.
 */
#include "graph/embeddings/embedding_store.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "graph/embeddings/embedding_store_checks.h"
#include "graph/embeddings/hnsw.h"
#include "graph/embeddings/vector_scoring.h"

namespace tessel::embeddings {

EmbeddingStore embedding_store_new_with_metric(std::uint64_t dimension, std::optional<std::string> metric) {
  EmbeddingStore store;
  store.dimension = dimension;
  store.metric = std::move(metric);
  return store;
}

// Stops at the first entity missing from `live`; an empty list gives false.
bool has_stale_entries(const absl::flat_hash_set<std::uint64_t>& live, std::span<const std::uint64_t> entities) {
  return std::any_of(entities.begin(), entities.end(), [&](std::uint64_t entity) { return !live.contains(entity); });
}

std::size_t embedding_store_len(const EmbeddingStore& store) { return store.slot_to_entity.size(); }

std::optional<VectorEntry> embedding_store_get(const EmbeddingStore& store, std::uint64_t entity) {
  const std::optional<std::uint64_t> slot = store.entity_to_slot.slot_of(entity);
  if (!slot) return std::nullopt;
  // Slot 2 of a store with dimension 4 covers floats 8 to 11.
  const std::size_t begin = static_cast<std::size_t>(*slot * store.dimension);
  VectorEntry out;
  out.vector.assign(store.data.begin() + static_cast<std::ptrdiff_t>(begin),
                    store.data.begin() + static_cast<std::ptrdiff_t>(begin + store.dimension));
  if (auto h = store.text_hashes.find(entity); h != store.text_hashes.end()) out.stamp = h->second;
  return out;
}

MessageOr<std::uint64_t> embedding_store_set(EmbeddingStore& store, std::uint64_t entity,
                                             std::span<const float> vector) {
  // Checked before anything changes, so a refused vector leaves the store as it was.
  if (vector.size() != store.dimension) {
    return fail_text(
        fmt::format("Inconsistent embedding dimension: store has {} but got {}", store.dimension, vector.size()));
  }
  const float norm = l2_norm_of(vector);
  // A known entity keeps its slot and is overwritten in place. Neither path touches text_hashes,
  // so an earlier hash stays until the caller replaces it.
  if (const std::optional<std::uint64_t> slot = store.entity_to_slot.slot_of(entity)) {
    const std::size_t begin = static_cast<std::size_t>(*slot * store.dimension);
    std::copy(vector.begin(), vector.end(), store.data.begin() + static_cast<std::ptrdiff_t>(begin));
    store.norms[*slot] = norm;
    storage::mark_dirty(store.tracker, static_cast<std::uint32_t>(*slot));
    return *slot;
  }
  // The new slot is the row count before the append, which keeps slots dense.
  const std::uint64_t row = store.slot_to_entity.size();
  store.entity_to_slot.insert(entity, row);
  store.slot_to_entity.push_back(entity);
  store.data.insert(store.data.end(), vector.begin(), vector.end());
  store.norms.push_back(norm);
  // Outstanding by lying at or above the mark; marked in the rare case that
  // it lies below it.
  storage::mark_dirty(store.tracker, static_cast<std::uint32_t>(row));
  return row;
}

// Swaps with the last row instead of shifting: removing 10 from slots [10, 20, 30] leaves [30,
// 20]. The result holds what embedding_store_reinsert needs to restore the old numbering.
std::optional<RemovedVector> embedding_store_remove(EmbeddingStore& store, std::uint64_t entity) {
  const std::optional<std::uint64_t> found = store.entity_to_slot.slot_of(entity);
  if (!found) return std::nullopt;
  const std::uint64_t row = *found;
  const std::uint64_t last = store.slot_to_entity.size() - 1;
  const std::size_t dim = static_cast<std::size_t>(store.dimension);
  RemovedVector removed;
  removed.slot = row;
  removed.vector.assign(store.data.begin() + static_cast<std::ptrdiff_t>(row * dim),
                        store.data.begin() + static_cast<std::ptrdiff_t>((row + 1) * dim));
  if (auto h = store.text_hashes.find(entity); h != store.text_hashes.end()) {
    removed.text_hash = h->second;
    store.text_hashes.erase(h);
  }
  store.entity_to_slot.erase(entity);
  removed.index = std::move(store.index);
  // The tracker state has to be saved before drop_store_index clears it. The index moved out still
  // numbers the rows as they were before the removal.
  if (removed.index) {
    storage::TrackerSnapshot tracked = storage::snapshot_tracker(store.tracker);
    removed.mark = tracked.mark;
    removed.dirty = std::move(tracked.dirty);
    removed.consumed = storage::consumed_slots(store.tracker);
  }
  drop_store_index(store);
  // Removing the last row moves nothing; the truncation below is enough.
  if (row != last) {
    const std::uint64_t moved = store.slot_to_entity[last];
    std::copy(store.data.begin() + static_cast<std::ptrdiff_t>(last * dim),
              store.data.begin() + static_cast<std::ptrdiff_t>((last + 1) * dim),
              store.data.begin() + static_cast<std::ptrdiff_t>(row * dim));
    store.norms[row] = store.norms[last];
    store.slot_to_entity[row] = moved;
    store.entity_to_slot.assign(moved, row);
  }
  store.slot_to_entity.pop_back();
  store.norms.pop_back();
  store.data.resize(static_cast<std::size_t>(last * dim));
  return removed;
}

// Expects the store as the matching removal left it, so several removals are undone in reverse
// order. Putting 10 back at slot 0 of [30, 20] sends 30 to slot 2 and gives [10, 20, 30].
void embedding_store_reinsert(EmbeddingStore& store, std::uint64_t entity, RemovedVector removed) {
  const std::size_t dim = static_cast<std::size_t>(store.dimension);
  const float norm = l2_norm_of(removed.vector);
  const std::uint64_t slots = store.slot_to_entity.size();
  if (removed.slot < slots) {
    // The entity that took the slot goes back to the end.
    const std::uint64_t moved = store.slot_to_entity[removed.slot];
    const auto begin = store.data.begin() + static_cast<std::ptrdiff_t>(removed.slot * dim);
    // Copied out first, because a vector must not insert a range of its own elements: growth could
    // invalidate the source iterators.
    std::vector<float> moved_vector(begin, begin + static_cast<std::ptrdiff_t>(dim));
    store.data.insert(store.data.end(), moved_vector.begin(), moved_vector.end());
    store.norms.push_back(store.norms[removed.slot]);
    store.slot_to_entity.push_back(moved);
    store.entity_to_slot.assign(moved, slots);
    std::copy(removed.vector.begin(), removed.vector.end(),
              store.data.begin() + static_cast<std::ptrdiff_t>(removed.slot * dim));
    store.norms[removed.slot] = norm;
    store.slot_to_entity[removed.slot] = entity;
  } else {
    store.data.insert(store.data.end(), removed.vector.begin(), removed.vector.end());
    store.norms.push_back(norm);
    store.slot_to_entity.push_back(entity);
  }
  // `slots` is the count before the append, so the minimum is the old slot if another entity had
  // taken it, and otherwise the row just appended.
  store.entity_to_slot.assign(entity, std::min(removed.slot, slots));
  if (removed.text_hash) store.text_hashes[entity] = *removed.text_hash;
  // The old index fits again only now that the rows have their former numbers, and it needs the
  // tracker state saved with it.
  if (removed.index) {
    store.index = std::move(removed.index);
    storage::restore_tracker(store.tracker, removed.dirty, removed.mark);
    storage::restore_consumed(store.tracker, removed.consumed);
  }
}

// Rows are laid out in strides of the dimension, so it can change only while the store is empty.
// Metric and model are replaced even on a filled store, and an absent value clears them.
MessageOr<void> edge_embedding_store_set_dimension(EmbeddingStore& store, std::uint64_t dimension,
                                                   std::optional<std::string> metric,
                                                   std::optional<std::string> model) {
  if (store.dimension != dimension && embedding_store_len(store) > 0) {
    return fail_text(fmt::format("cannot change a non-empty relationship embedding store from dimension {} to {}",
                                 store.dimension, dimension));
  }
  store.dimension = dimension;
  store.metric = std::move(metric);
  store.model = std::move(model);
  return {};
}

namespace {

// The tracker numbers rows in 32 bits, so larger counts are clamped rather than wrapped.
std::uint32_t row_bound(const EmbeddingStore& store) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(store.slot_to_entity.size(), UINT32_MAX));
}

}  // namespace

std::uint64_t outstanding_rows(const EmbeddingStore& store) {
  return storage::stale_count(store.tracker, row_bound(store));
}

// Without the range check the cast would wrap, and row 2^32 + 5 would be looked up as row 5. The
// binary search relies on `dirty` being ascending.
bool is_dirty(const storage::TrackerSnapshot& tracked, std::uint64_t row) {
  return row <= UINT32_MAX &&
         std::binary_search(tracked.dirty.begin(), tracked.dirty.end(), static_cast<std::uint32_t>(row));
}

// Call only once the index covers the present rows: a refresh looks at outstanding rows alone and
// would miss the others.
void mark_store_indexed(EmbeddingStore& store) { storage::clear_tracker(store.tracker, row_bound(store)); }

// Index and tracker are reset together, since the tracker records what the index has yet to take
// in. Other holders of the shared index keep it.
void drop_store_index(EmbeddingStore& store) {
  store.index.reset();
  storage::clear_tracker(store.tracker, 0);
}

// Returns the number of rows folded in. A 0 means no index, nothing pending or a failed fold;
// after a failure the store has no index left.
std::uint64_t embedding_store_refresh_index(EmbeddingStore& store) {
  if (!store.index) return 0;
  std::optional<storage::TakenChanges> taken = storage::take_changes(store.tracker, row_bound(store));
  if (!taken) return 0;
  // The dirty rows lie below the old mark: the list stays ascending.
  std::vector<std::uint32_t> pending = std::move(taken->dirty);
  // With dirty rows 3 and 7, old mark 10 and new mark 12, the list becomes 3, 7, 10, 11.
  for (std::uint32_t row = taken->old_mark; row < taken->new_mark; ++row) pending.push_back(row);
  if (pending.empty()) return 0;
  // Another copy of the store (a snapshot, a statement's undo journal) keeps
  // the index it holds.
  std::shared_ptr<HnswIndex> index = store.index.use_count() == 1 ? std::const_pointer_cast<HnswIndex>(store.index)
                                                                  : std::make_shared<HnswIndex>(*store.index);
  // The store goes without an index while rows are folded and gets it back only after the last one
  // succeeds. This must follow the use_count test, which counts the store's own reference.
  store.index.reset();
  // A row the index already holds is relinked to its new vector; one beyond its size is inserted.
  for (std::uint32_t row : pending) {
    const MessageOr<void> folded =
        row < index->size() ? hnsw_relink(*index, row, store) : hnsw_insert(*index, row, store);
    if (!folded.ok()) {
      drop_store_index(store);
      return 0;
    }
  }
  store.index = std::move(index);
  return pending.size();
}

// NaN is tested first and spelled one way whatever its sign bit.
std::string float_text(float f) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "inf" : "-inf";
  return fmt::format("{}", f);
}

// Reports only the first bad coordinate, counted from 0: {1, inf, NaN} gives "vector coordinate 1
// must be finite (got inf)". An empty vector passes.
std::optional<std::string> non_finite_coordinate(std::span<const float> vector) {
  for (std::size_t i = 0; i < vector.size(); ++i) {
    if (!std::isfinite(vector[i])) {
      return fmt::format("vector coordinate {} must be finite (got {})", i, float_text(vector[i]));
    }
  }
  return std::nullopt;
}

}  // namespace tessel::embeddings
