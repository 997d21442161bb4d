// EmbeddingStore: the vectors of one (type, text column) pair, one per
// entity (a node slot or a relationship slot, widened to 64 bits).
//
// Vectors lie back to back in `data`: row r holds the floats
// [r * dimension, (r + 1) * dimension). Invariant: `entity_to_slot` and
// `slot_to_entity` are inverse maps over the rows in use, `norms` has one
// entry per row, and every key of `text_hashes` has a row.
//
// The approximate index, when present, covers the rows below the tracker's
// mark as they were when it was last built or refreshed; rows overwritten
// since are the tracker's dirty rows. Rows at or above the mark and dirty
// rows are the store's outstanding rows: a search through the index scores
// them exactly, and a refresh folds them in. Removing an entity moves rows,
// so it drops the index and resets the tracker. Copies of a store share its
// index (a refresh changes it only where no other copy holds it) and each
// has a tracker of its own with the same state.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <memory>

#include "datatypes/message_or.h"
#include "datatypes/value_binary.h"
#include "graph/embeddings/entity_slots.h"
#include "graph/storage/change_tracker.h"
#include "graph/storage/removed_vector.h"

namespace tessel::embeddings {

struct HnswIndex;

struct EmbeddingStore {
  std::uint64_t dimension = 0;
  std::vector<float> data;
  EntitySlots entity_to_slot;
  std::vector<std::uint64_t> slot_to_entity;
  // "cosine", "dot_product", "euclidean" or "poincare"; absent reads as "cosine".
  std::optional<std::string> metric;
  // The embedder that produced the vectors; absent for supplied vectors.
  std::optional<std::string> model;
  // Per entity: the hash of the text its vector was generated from.
  absl::flat_hash_map<std::uint64_t, std::uint64_t> text_hashes;
  std::vector<float> norms;  // L2 norm of each row
  // Made as a mutable HnswIndex, so that a refresh may change one no other
  // copy holds in place.
  std::shared_ptr<const HnswIndex> index;
  // Rows changed since the index took them in: `mark` is the row count the
  // index covered when it was built or last refreshed (0 without an index),
  // `dirty` the rows below it overwritten since, `consumed` the rows the
  // refreshes of a running statement took in (present only while one that
  // may roll back runs), `auto_refresh_limit` the most outstanding rows a
  // search scores exactly beside the index (past it the whole search is
  // exact; a new store: 1000).
  storage::ChangeTracker tracker;
};

// Rows the index does not hold as they are now: the tracker's dirty rows
// and the rows at or above its mark.
std::uint64_t outstanding_rows(const EmbeddingStore& store);
// Whether a tracker snapshot holds the row among its dirty ones (a search
// reads the tracker once, with snapshot_tracker, and scores those rows and
// the rows from the mark on exactly beside the index).
bool is_dirty(const storage::TrackerSnapshot& tracked, std::uint64_t row);
// The index now covers every row as it is: nothing dirty, the mark at the
// row count, the limit kept.
void mark_store_indexed(EmbeddingStore& store);
// Drops the index and resets the tracker (nothing dirty, mark 0), keeping
// its auto_refresh_limit.
void drop_store_index(EmbeddingStore& store);
// Folds the outstanding rows into the index in ascending row order: a dirty
// row is linked again, a row at or above the mark is inserted. Answers how
// many rows were folded in: 0 without an index or with nothing outstanding,
// and 0 when a fold fails, in which case the index is dropped (the store is
// searched exactly until it is built again).
std::uint64_t embedding_store_refresh_index(EmbeddingStore& store);

// A new empty store without a model.
EmbeddingStore embedding_store_new_with_metric(std::uint64_t dimension, std::optional<std::string> metric);

// Number of stored vectors.
std::size_t embedding_store_len(const EmbeddingStore& store);

// The entity's vector and its text hash, or none.
std::optional<VectorEntry> embedding_store_get(const EmbeddingStore& store, std::uint64_t entity);

// Stores the vector under the entity, overwriting its row when it has one;
// answers the row. Leaves `text_hashes`, `model` and `metric` alone.
// Fails when the vector's length is not the store's dimension.
MessageOr<std::uint64_t> embedding_store_set(EmbeddingStore& store, std::uint64_t entity,
                                             std::span<const float> vector);

// Removes the entity's vector (the last row moves into its place) and its
// text hash; answers what was removed, or none when it had no vector.
std::optional<RemovedVector> embedding_store_remove(EmbeddingStore& store, std::uint64_t entity);
// The exact inverse of embedding_store_remove: the entity returns to its old
// slot, the entity that moved into it goes back to the end, and its text
// hash is restored. REQUIRES: the store is as the removal left it.
void embedding_store_reinsert(EmbeddingStore& store, std::uint64_t entity, RemovedVector removed);

// Gives the store a dimension, metric and model (an absent name clears the
// store's). A store holding vectors keeps its dimension.
MessageOr<void> edge_embedding_store_set_dimension(EmbeddingStore& store, std::uint64_t dimension,
                                                   std::optional<std::string> metric, std::optional<std::string> model);

// "vector coordinate {} must be finite (got {})" for the first coordinate
// that is NaN or infinite; none when all are finite.
std::optional<std::string> non_finite_coordinate(std::span<const float> vector);

// A float as messages show it: "NaN", "inf", "-inf", or its shortest form.
std::string float_text(float f);

}  // namespace tessel::embeddings
