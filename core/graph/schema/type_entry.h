// Small schema-module operations other subsystems call: interning a node type
// with one row of named properties, finding a type's column store, testing
// a value for NaN anywhere inside it, and pairing names with numbers.
#pragma once

#include <cstdint>
#include <string>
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
// iteration order). Two names sharing one key stop the operation with the
// interner-collision error (key, stored name, new name) before the later
// name is entered.
Result<TypeEntry> type_entry_for_name(std::string_view type_name, const absl::flat_hash_map<std::string, Value>& row,
                                      SharedInterner& interner);

// The type's column store, or nullptr.
const storage::SharedColumnStore* type_entry_lookup(const storage::GraphBackend& backend, InternedKey type);

// True when a float NaN sits anywhere inside the value (points, lists, maps,
// and the properties of nodes, relationships and paths).
bool value_contains_nan(const Value& value);

// (name, number) for each name of `names` that `numbers` also holds, in the
// iteration order of `names`; the other names are passed over.
template <class Names, class Numbers>
std::vector<std::pair<std::string, std::uint32_t>> names_with_numbers(const Names& names, const Numbers& numbers) {
  std::vector<std::pair<std::string, std::uint32_t>> out;
  for (const auto& entry : names) {
    auto it = numbers.find(entry.first);
    if (it != numbers.end()) out.emplace_back(std::string(entry.first), static_cast<std::uint32_t>(it->second));
  }
  return out;
}

}  // namespace tessel
