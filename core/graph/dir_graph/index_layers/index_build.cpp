#include "graph/dir_graph/index_layers/index_build.h"

#include <algorithm>
#include <utility>

#include "graph/dir_graph/index_layers/index_upkeep.h"
#include "graph/indexes/index_maintenance.h"

namespace tessel {
namespace {

std::vector<std::uint32_t> nodes_in_type_order(const DirGraph& g, std::string_view type) {
  auto slice = g.type_index.nodes_of_type(type);
  return slice ? slice->to_vector() : std::vector<std::uint32_t>{};
}

// A fresh index has one private level: each value moves straight into it as
// its key. When the first few thousand nodes hold mostly distinct values, a
// hash level makes room for a key per node at once instead of growing step
// by step.
template <class Index>
Result<void> fill_single(DirGraph& g, Index& index, std::string_view type, std::string_view property) {
  constexpr std::size_t kSampledNodes = 4096;
  index = Index{};
  const std::vector<std::uint32_t> nodes = nodes_in_type_order(g, type);
  if (nodes.empty()) return ok();
  auto* level = TESSEL_TRY(index.top_level_mut());
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if constexpr (requires { level->reserve(nodes.size()); })
      if (i == kSampledNodes && level->size() * 2 >= kSampledNodes) level->reserve(nodes.size());
    std::optional<Value> v = indexed_value(g, type, nodes[i], property);
    if (!v) continue;
    level->try_emplace(std::move(*v)).first->second.list.push_back(nodes[i]);
  }
  if (level->empty()) index = Index{};
  return ok();
}

template <class List, class Key>
void declare(List& declarations, Key key) {
  if (std::find(declarations.begin(), declarations.end(), key) == declarations.end())
    declarations.push_back(std::move(key));
}

}  // namespace

Result<void> rebuild_property_index(DirGraph& g, std::string_view type, std::string_view property) {
  std::pair<std::string, std::string> key{std::string(type), std::string(property)};
  TESSEL_TRY(fill_single(g, g.indexes.property[key], type, property));
  declare(g.property_index_keys, std::move(key));
  return ok();
}

Result<void> rebuild_range_index(DirGraph& g, std::string_view type, std::string_view property) {
  std::pair<std::string, std::string> key{std::string(type), std::string(property)};
  TESSEL_TRY(fill_single(g, g.indexes.range[key], type, property));
  declare(g.range_index_keys, std::move(key));
  return ok();
}

Result<void> rebuild_composite_index(DirGraph& g, std::string_view type, const std::vector<std::string>& properties) {
  std::pair<std::string, std::vector<std::string>> key{std::string(type), properties};
  CompositeIndex& index = g.indexes.composite[key];
  index = CompositeIndex{};
  for (std::uint32_t n : nodes_in_type_order(g, type)) {
    std::optional<ValueList> values = composite_indexed_values(g, type, n, properties);
    if (!values) continue;
    TESSEL_TRY(index.posting_mut(*values))->push_back(n);
  }
  declare(g.composite_index_keys, std::move(key));
  return ok();
}

Result<void> flush_pending_index_work(DirGraph& g) {
  TESSEL_TRY(indexes::rebuild_type_index(g));

  std::vector<std::pair<std::string, std::string>> declared = std::move(g.property_index_keys);
  g.property_index_keys.clear();
  for (const auto& [type, property] : declared) TESSEL_TRY(rebuild_property_index(g, type, property));
  g.property_index_keys = std::move(declared);

  std::vector<std::pair<std::string, std::vector<std::string>>> composites = std::move(g.composite_index_keys);
  g.composite_index_keys.clear();
  for (const auto& [type, properties] : composites) TESSEL_TRY(rebuild_composite_index(g, type, properties));
  g.composite_index_keys.clear();
  for (const auto& [key, _] : g.indexes.composite) g.composite_index_keys.push_back(key);  // the map is sorted

  declared = std::move(g.range_index_keys);
  g.range_index_keys.clear();
  for (const auto& [type, property] : declared) TESSEL_TRY(rebuild_range_index(g, type, property));
  g.range_index_keys = std::move(declared);
  return ok();
}

}  // namespace tessel
