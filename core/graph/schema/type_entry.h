// Small schema-module operations other subsystems call: interning a node type
// with one row of named properties, finding a type's column store, and
// testing a value for NaN anywhere inside it.
#pragma once

#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "datatypes/result.h"
#include "datatypes/value.h"
#include "graph/storage/backend/graph_backend.h"
#include "graph/storage/interner/string_interner.h"

namespace tessel {

struct TypeEntry {
  InternedKey type;
  std::vector<storage::KeyValue> row;
};

// Interns the type name and every property name of the row (in the row's
// iteration order). Two names sharing one key stop the operation with an
// internal error carrying the collision message.
Result<TypeEntry> type_entry_for_name(std::string_view type_name, const absl::flat_hash_map<std::string, Value>& row,
                                      SharedInterner& interner);

// The type's column store, or nullptr.
const storage::SharedColumnStore* type_entry_lookup(const storage::GraphBackend& backend, InternedKey type);

// True when a float NaN sits anywhere inside the value (points, lists, maps,
// and the properties of nodes, relationships and paths).
bool value_contains_nan(const Value& value);

}  // namespace tessel
