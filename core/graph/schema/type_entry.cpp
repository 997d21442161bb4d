/*
 * Turns a type name and its property row into interned keys, forwards column store lookups to the
 * backend, and searches values for NaN. The search is a mutual recursion: value_contains_nan hands
 * property maps to map_contains_nan, which calls it back for each entry, and the first NaN found
 * ends the walk.
 */
#include "graph/schema/type_entry.h"

#include <cmath>

namespace tessel {
namespace {

bool map_contains_nan(const SharedPropMap& map) {
  // A null map pointer counts as an empty map, so callers pass properties on untested.
  if (!map) return false;
  for (const auto& [_, v] : map->entries) {
    if (value_contains_nan(v)) return true;
  }
  return false;
}

}  // namespace

Result<TypeEntry> type_entry_for_name(std::string_view type_name, const absl::flat_hash_map<std::string, Value>& row,
                                      SharedInterner& interner) {
  TypeEntry out;
  out.type = TESSEL_TRY(intern_name(interner, type_name));
  out.row.reserve(row.size());
  // The hash map has no fixed iteration order, so find entries of out.row by key, not by position.
  for (const auto& [name, value] : row) {
    const InternedKey key = TESSEL_TRY(intern_name(interner, name));
    out.row.emplace_back(key, value);
  }
  return out;
}

const storage::SharedColumnStore* type_entry_lookup(const storage::GraphBackend& backend, InternedKey type) {
  return storage::column_store_for_type(backend, type);
}

bool value_contains_nan(const Value& v) {
  switch (v.tag()) {
    case ValueTag::Float64: return std::isnan(*v.as_float());
    case ValueTag::Point: {
      const Point& p = std::get<Point>(v.data());
      return std::isnan(p.lat) || std::isnan(p.lon);
    }
    case ValueTag::Node: return map_contains_nan(v.as_node()->properties);
    case ValueTag::Relationship: return map_contains_nan(v.as_rel()->properties);
    case ValueTag::Path: {
      const PathValue& path = *v.as_path();
      for (const NodeValue& n : path.nodes) {
        if (map_contains_nan(n.properties)) return true;
      }
      for (const RelValue& r : path.rels) {
        if (map_contains_nan(r.properties)) return true;
      }
      return false;
    }
    case ValueTag::List:
      for (const Value& e : *v.as_list()) {
        if (value_contains_nan(e)) return true;
      }
      return false;
    case ValueTag::Map: return map_contains_nan(std::get<SharedPropMap>(v.data()));
    // Kinds not listed count as free of NaN, so a new kind that can hold a float needs its own
    // case.
    default: return false;
  }
}

}  // namespace tessel
