// Helpers shared by the writers of JSON value trees (json_tree.h).
#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "datatypes/json_tree.h"

namespace tessel::json_tree_detail {

inline JsonValue str(std::string_view s) { return JsonValue::from_string(std::string(s)); }

// The entries of a map in ascending key order, so written documents are deterministic.
template <class Map>
std::vector<const typename Map::value_type*> sorted_entries(const Map& map) {
  std::vector<const typename Map::value_type*> out;
  out.reserve(map.size());
  for (const auto& e : map) out.push_back(&e);
  std::sort(out.begin(), out.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
  return out;
}

}  // namespace tessel::json_tree_detail
