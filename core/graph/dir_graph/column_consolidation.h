// The graph's column stores made ready to persist: tail layers folded back
// into their head stores, and stores whose Mixed columns in fact hold one
// type rebuilt with narrow columns. Neither changes a value a reader sees.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "datatypes/result.h"
#include "graph/dir_graph/dir_graph.h"

namespace tessel {

// Folds every store's tail layers into it (stores over a mapped base stay
// as they are). A graph none of whose stores has a tail is not touched, so a
// graph shared with readers is not copied when nothing changes.
// REQUIRES: g held exclusively.
Result<void> absorb_column_tails(DirGraph& g);

// Rebuilds, by the type word rules of retype_column_store, each heap store
// holding a Mixed column, and installs the rebuilt store when it has fewer
// Mixed columns; returns how many stores were replaced. Stores over a mapped
// base are left as they are. REQUIRES: g held exclusively.
Result<std::size_t> narrow_mixed_column_stores(DirGraph& g);

// Before a type's nodes are written again (log replay): a store still
// holding tail layers or a null overlay is replaced by one plain layer, its
// columns typed by the type's declared words and what its values vote for
// (retype_column_store). Stores over a mapped base are left as they are.
// Returns whether the store was replaced. REQUIRES: g held exclusively.
Result<bool> merge_column_store_layers(DirGraph& g, InternedKey type);

// One store as a save writes it, beside the store of the graph it was made
// from: its tail layers folded back, and rebuilt with narrow columns where a
// Mixed column holds values of one type.
struct PreparedColumnStore {
  InternedKey type;
  storage::SharedColumnStore source;
  storage::SharedColumnStore prepared;
};

// The stores of `g` that a save writes in another form than the graph holds
// them (the rules of narrow_mixed_column_stores and absorb_column_tails);
// stores written as they are, and stores over a mapped base, are not
// listed. The graph is not changed.
Result<std::vector<PreparedColumnStore>> prepare_column_stores(const DirGraph& g);

// Installs each prepared store whose type still holds the store it was made
// from (so the graph's rows and values are those it was made of); returns
// how many were installed. REQUIRES: g held exclusively.
std::size_t adopt_prepared_column_stores(DirGraph& g, std::span<const PreparedColumnStore> prepared);

}  // namespace tessel
