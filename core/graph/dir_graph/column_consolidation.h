// The graph's column stores made ready to persist: tail layers folded back
// into their head stores, and stores whose Mixed columns in fact hold one
// type rebuilt with narrow columns. Neither changes a value a reader sees.
#pragma once

#include <cstddef>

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

}  // namespace tessel
