#include "graph/fluent/node_sort.h"

#include <algorithm>
#include <numeric>

#include "graph/fluent/filter_eval.h"
#include "graph/fluent/node_reads.h"
#include "graph/matching/filtering/value_order.h"

namespace tessel::fluent {
namespace {

struct KeyedNode {
  std::vector<Value> keys;
  NodeIndex node = 0;
};

// Whether a sorts before b under the spec.
bool key_less(const std::vector<Value>& a, const std::vector<Value>& b, const SortSpec& spec) {
  for (std::size_t i = 0; i < spec.size(); ++i) {
    const std::weak_ordering o = filtering::compare_values_total(a[i], b[i]);
    if (o == std::weak_ordering::equivalent) continue;
    return spec[i].ascending ? o == std::weak_ordering::less : o == std::weak_ordering::greater;
  }
  return false;
}

Result<std::vector<KeyedNode>> keyed(const DirGraph& g, std::span<const NodeIndex> nodes, const SortSpec& spec) {
  std::vector<std::vector<Value>> keys = TESSEL_TRY(build_sort_keys(g, nodes, spec));
  std::vector<KeyedNode> out;
  out.reserve(nodes.size());
  for (std::size_t i = 0; i < nodes.size(); ++i) out.push_back(KeyedNode{std::move(keys[i]), nodes[i]});
  return out;
}

std::vector<NodeIndex> nodes_of(std::vector<KeyedNode>& entries) {
  std::vector<NodeIndex> out;
  out.reserve(entries.size());
  for (const KeyedNode& e : entries) out.push_back(e.node);
  return out;
}

}  // namespace

Result<std::vector<std::vector<Value>>> build_sort_keys(const DirGraph& g, std::span<const NodeIndex> nodes,
                                                        const SortSpec& spec) {
  std::vector<std::string> names;
  names.reserve(spec.size());
  for (const SortKey& k : spec) names.push_back(k.property);
  TypeNameCache types(g);
  std::vector<std::vector<Value>> out;
  out.reserve(nodes.size());
  for (NodeIndex n : nodes) {
    std::vector<Value> keys(spec.size());
    if (auto node = resolve_fluent_node(g, n)) {
      const std::vector<std::string>* resolved = TESSEL_TRY(types.resolved(node->type, names));
      for (std::size_t i = 0; i < names.size(); ++i) keys[i] = read_property_value(*node, (*resolved)[i]);
    }
    out.push_back(std::move(keys));
  }
  return out;
}

Result<std::vector<NodeIndex>> sort_nodes_by_spec(const DirGraph& g, std::span<const NodeIndex> nodes,
                                                  const SortSpec& spec) {
  std::vector<KeyedNode> entries = TESSEL_TRY(keyed(g, nodes, spec));
  std::stable_sort(entries.begin(), entries.end(),
                   [&](const KeyedNode& a, const KeyedNode& b) { return key_less(a.keys, b.keys, spec); });
  return nodes_of(entries);
}

Result<std::vector<NodeIndex>> filter_sort_limit_nodes(const DirGraph& g, std::vector<NodeIndex> nodes,
                                                       const ConditionMap* conditions, const SortSpec* spec,
                                                       std::optional<std::uint64_t> limit) {
  if (conditions != nullptr) nodes = TESSEL_TRY(evaluate_filter_conditions(g, nodes, *conditions));
  if (spec != nullptr && !spec->empty()) {
    if (limit && *limit < nodes.size()) {
      if (*limit == 0) return std::vector<NodeIndex>{};
      std::vector<KeyedNode> entries = TESSEL_TRY(keyed(g, nodes, *spec));
      auto less = [&](const KeyedNode& a, const KeyedNode& b) { return key_less(a.keys, b.keys, *spec); };
      const auto cut = entries.begin() + static_cast<std::ptrdiff_t>(*limit);
      std::nth_element(entries.begin(), cut - 1, entries.end(), less);
      entries.erase(cut, entries.end());
      std::stable_sort(entries.begin(), entries.end(), less);
      return nodes_of(entries);
    }
    nodes = TESSEL_TRY(sort_nodes_by_spec(g, nodes, *spec));
  }
  if (limit && *limit < nodes.size()) nodes.resize(*limit);
  return nodes;
}

}  // namespace tessel::fluent
