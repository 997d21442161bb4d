// The function catalogue: one row per scalar or aggregate function the
// engine answers, with its aliases, category, one-line description and typed
// signature. SHOW FUNCTIONS lists it; dispatch does not consult it.
#pragma once

#include <span>
#include <string_view>

namespace tessel::cypher::exec {

struct FunctionInfo {
  std::string_view name;
  std::span<const std::string_view> aliases;
  std::string_view category;
  std::string_view description;
  std::string_view signature;
};

inline constexpr std::size_t kFunctionCatalogueSize = 128;

// The rows grouped by category (string, numeric, temporal, graph,
// collection, spatial, timeseries, vector, utility, aggregate).
std::span<const FunctionInfo> function_catalogue();

}  // namespace tessel::cypher::exec
