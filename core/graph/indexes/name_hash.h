// Transparent hashing of type names, so maps keyed by std::string can be
// probed with a std::string_view without building a string.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

namespace tessel::indexes {

struct NameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
struct NameEq {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const { return a == b; }
};

template <class V>
using NameMap = absl::flat_hash_map<std::string, V, NameHash, NameEq>;
using NameSet = absl::flat_hash_set<std::string, NameHash, NameEq>;

}  // namespace tessel::indexes
