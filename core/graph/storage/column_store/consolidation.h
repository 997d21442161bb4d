// Consolidation of a column store before it is persisted: a chain of tail
// layers folded back into its head, and a store rebuilt with the narrowest
// column types its values allow.
#pragma once

#include <optional>
#include <string_view>

#include "datatypes/result.h"
#include "datatypes/value.h"
#include "graph/storage/column_store/column_store.h"
#include "graph/storage/interner/string_interner.h"

namespace tessel::storage {

// The column type word a value votes for: "uniqueid", "int64", "float64",
// "string", "bool", "date", "timestamp" (whole microseconds, no leap
// second), "mixed" for anything else; none for Null.
std::optional<std::string_view> inferred_type_word(const Value& value);

// Folds every tail layer into the store, in row order, so that each row
// keeps its number and removed rows stay removed; disarms the tail split.
// A store over a mapped base is left as it is.
// REQUIRES: the store is private.
Result<void> absorb_tail_layers(ColumnStore& store);

// A new single-layer heap store holding the rows of the whole chain, its
// columns typed by `types` merged with what the stored values vote for (a
// key whose values disagree becomes "mixed"). The old store is unchanged.
// A voted key the interner lacks is an internal error.
Result<ColumnStore> retype_column_store(const ColumnStore& store, const TypeWordMap& types,
                                        const StringInterner& interner);

// Whether retype_column_store could leave the store with fewer Mixed
// columns: false when every Mixed column of the chain already holds, in rows
// not removed, values that vote for two types (its key stays "mixed"
// whatever the other rows hold), so a rebuild would change nothing.
bool mixed_columns_may_narrow(const ColumnStore& store);

}  // namespace tessel::storage
