#include "graph/fluent/node_sort.h"

#include <algorithm>
#include <numeric>

#include "graph/fluent/filter_eval.h"
#include "graph/fluent/node_reads.h"
#include "graph/matching/filtering/value_order.h"

namespace tessel::fluent {
namespace {

// The key values of every node in one flat table (one row per node), so a
// large sort allocates once; entries refer to their row.
struct KeyTable {
  std::vector<Value> cells;
  std::size_t width = 0;
  const Value* row(std::uint32_t r) const { return cells.data() + std::size_t{r} * width; }
};

struct KeyedNode {
  std::uint32_t row = 0;
  NodeIndex node = 0;
};

// Whether row a sorts before row b under the sort keys.
bool key_less(const Value* a, const Value* b, const SortSpec& spec) {
  for (std::size_t i = 0; i < spec.size(); ++i) {
    const std::weak_ordering o = filtering::compare_values_total(a[i], b[i]);
    if (o == std::weak_ordering::equivalent) continue;
    return spec[i].ascending ? o == std::weak_ordering::less : o == std::weak_ordering::greater;
  }
  return false;
}

Result<KeyTable> key_table(const DirGraph& g, std::span<const NodeIndex> nodes, const SortSpec& spec) {
  std::vector<std::string> names;
  names.reserve(spec.size());
  for (const SortKey& k : spec) names.push_back(k.property);
  TypeNameCache types(g);
  KeyTable table;
  table.width = spec.size();
  table.cells.resize(nodes.size() * spec.size());
  Value* cell = table.cells.data();
  for (NodeIndex n : nodes) {
    if (auto node = resolve_fluent_node(g, n)) {
      const std::vector<std::string>* resolved = TESSEL_TRY(types.resolved(node->type, names));
      for (std::size_t i = 0; i < names.size(); ++i) {
        storage::StoreValue v = read_property(*node, (*resolved)[i]);
        if (const Value* p = v.get()) cell[i] = *p;
      }
    }
    cell += spec.size();
  }
  return table;
}

std::vector<KeyedNode> entries_of(std::span<const NodeIndex> nodes) {
  std::vector<KeyedNode> out;
  out.reserve(nodes.size());
  for (std::size_t i = 0; i < nodes.size(); ++i) out.push_back(KeyedNode{static_cast<std::uint32_t>(i), nodes[i]});
  return out;
}

std::vector<NodeIndex> nodes_of(const std::vector<KeyedNode>& entries) {
  std::vector<NodeIndex> out;
  out.reserve(entries.size());
  for (const KeyedNode& e : entries) out.push_back(e.node);
  return out;
}

}  // namespace

Result<std::vector<std::vector<Value>>> build_sort_keys(const DirGraph& g, std::span<const NodeIndex> nodes,
                                                        const SortSpec& spec) {
  const KeyTable table = TESSEL_TRY(key_table(g, nodes, spec));
  std::vector<std::vector<Value>> out;
  out.reserve(nodes.size());
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const Value* row = table.row(static_cast<std::uint32_t>(i));
    out.emplace_back(row, row + table.width);
  }
  return out;
}

Result<std::vector<NodeIndex>> sort_nodes_by_spec(const DirGraph& g, std::span<const NodeIndex> nodes,
                                                  const SortSpec& spec) {
  const KeyTable table = TESSEL_TRY(key_table(g, nodes, spec));
  std::vector<KeyedNode> entries = entries_of(nodes);
  std::stable_sort(entries.begin(), entries.end(), [&](const KeyedNode& a, const KeyedNode& b) {
    return key_less(table.row(a.row), table.row(b.row), spec);
  });
  return nodes_of(entries);
}

Result<std::vector<NodeIndex>> filter_sort_limit_nodes(const DirGraph& g, std::vector<NodeIndex> nodes,
                                                       const ConditionMap* conditions, const SortSpec* spec,
                                                       std::optional<std::uint64_t> limit) {
  if (conditions != nullptr) nodes = TESSEL_TRY(evaluate_filter_conditions(g, nodes, *conditions));
  if (spec != nullptr && !spec->empty()) {
    if (limit && *limit < nodes.size()) {
      if (*limit == 0) return std::vector<NodeIndex>{};
      const KeyTable table = TESSEL_TRY(key_table(g, nodes, *spec));
      std::vector<KeyedNode> entries = entries_of(nodes);
      // Ties fall back to input order, so the cut equals the front of a
      // stable sort.
      auto less = [&](const KeyedNode& a, const KeyedNode& b) {
        if (key_less(table.row(a.row), table.row(b.row), *spec)) return true;
        if (key_less(table.row(b.row), table.row(a.row), *spec)) return false;
        return a.row < b.row;
      };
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
