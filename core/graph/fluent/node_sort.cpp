#include "graph/fluent/node_sort.h"

#include <algorithm>
#include <numeric>

#include <absl/container/flat_hash_set.h>

#include "graph/fluent/column_filter.h"
#include "graph/fluent/filter_eval.h"
#include "graph/fluent/node_reads.h"
#include "graph/matching/filtering/value_order.h"
#include "graph/storage/column_store/column_key_reader.h"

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

// The first `limit` nodes of the stable sort, kept in a bounded heap while
// the nodes are read once: a node whose first key already sorts after the
// worst kept entry is passed over without reading its other keys.
// REQUIRES: 0 < limit < nodes.size().
Result<std::vector<NodeIndex>> top_nodes_by_spec(const DirGraph& g, std::span<const NodeIndex> nodes,
                                                 const SortSpec& spec, std::size_t limit) {
  struct Kept {
    std::vector<Value> keys;
    std::size_t position = 0;
    NodeIndex node = 0;
  };
  // a before b: by the keys, then by input position.
  const auto before = [&](const Kept& a, const Kept& b) {
    if (key_less(a.keys.data(), b.keys.data(), spec)) return true;
    if (key_less(b.keys.data(), a.keys.data(), spec)) return false;
    return a.position < b.position;
  };
  std::vector<std::string> names;
  names.reserve(spec.size());
  for (const SortKey& k : spec) names.push_back(k.property);
  TypeNameCache types(g);
  std::vector<Kept> heap;  // a max-heap under `before`: the worst kept entry on top
  heap.reserve(limit + 1);
  // The names resolve once per run of nodes of one type; the first key of a
  // node in a column store is read through one key reader.
  std::optional<InternedKey> last_type;
  const std::vector<std::string>* type_names = nullptr;
  std::optional<storage::ColumnKeyReader> first_column;
  Kept candidate;
  for (std::size_t pos = 0; pos < nodes.size(); ++pos) {
    candidate.keys.assign(spec.size(), Value());
    candidate.position = pos;
    candidate.node = nodes[pos];
    auto node = resolve_fluent_node(g, nodes[pos]);
    const std::vector<std::string>* resolved = nullptr;
    if (node) {
      if (!last_type || *last_type != node->type) {
        last_type = node->type;
        type_names = TESSEL_TRY(types.resolved(node->type, names));
        first_column.reset();
        const std::string& first = (*type_names)[0];
        if (first != "id" && first != "title") first_column.emplace(name_key(first));
      }
      resolved = type_names;
    }
    const auto read_key = [&](std::size_t i) {
      if (resolved == nullptr) return;
      storage::StoreValue v = i == 0 && first_column && node->view.record != nullptr && node->view.store != nullptr
                                  ? first_column->get(*node->view.store, node->view.row)
                                  : read_property(*node, (*resolved)[i]);
      if (v.kind == storage::StoreValue::Kind::Owned)
        candidate.keys[i] = std::move(v.owned);
      else if (const Value* p = v.get())
        candidate.keys[i] = *p;
    };
    read_key(0);
    if (heap.size() == limit) {
      const std::weak_ordering o = filtering::compare_values_total(candidate.keys[0], heap.front().keys[0]);
      const bool worse = spec[0].ascending ? o == std::weak_ordering::greater : o == std::weak_ordering::less;
      if (worse) continue;
    }
    for (std::size_t i = 1; i < spec.size(); ++i) read_key(i);
    if (heap.size() == limit) {
      if (!before(candidate, heap.front())) continue;
      std::pop_heap(heap.begin(), heap.end(), before);
      heap.back() = std::move(candidate);
    } else {
      heap.push_back(std::move(candidate));
    }
    std::push_heap(heap.begin(), heap.end(), before);
    candidate = Kept{};
  }
  std::sort_heap(heap.begin(), heap.end(), before);
  std::vector<NodeIndex> out;
  out.reserve(heap.size());
  for (const Kept& k : heap) out.push_back(k.node);
  return out;
}

// Lists this long are cut on the query worker pool.
constexpr std::size_t kParallelTopMin = 16384;

// top_nodes_by_spec over chunks on the worker pool: each chunk keeps its own
// first `limit` (in input order, so equal keys still fall back to input
// order), and the kept nodes are cut once more.
// REQUIRES: 0 < limit < nodes.size().
Result<std::vector<NodeIndex>> top_nodes_parallel(const DirGraph& g, std::span<const NodeIndex> nodes,
                                                  const SortSpec& spec, std::size_t limit) {
  if (nodes.size() < kParallelTopMin) return top_nodes_by_spec(g, nodes, spec, limit);
  std::vector<NodeIndex> kept =
      TESSEL_TRY(parallel_chunk_collect(nodes, std::max(scan_chunk_size(nodes.size()), limit + 1),
                                        [&](std::span<const NodeIndex> chunk) -> Result<std::vector<NodeIndex>> {
                                          if (chunk.size() <= limit)
                                            return std::vector<NodeIndex>(chunk.begin(), chunk.end());
                                          auto top = TESSEL_TRY(top_nodes_by_spec(g, chunk, spec, limit));
                                          // Back to input order, so the final cut breaks ties as one pass would.
                                          std::vector<NodeIndex> ordered;
                                          ordered.reserve(top.size());
                                          absl::flat_hash_set<NodeIndex> chosen(top.begin(), top.end());
                                          for (NodeIndex n : chunk)
                                            if (chosen.contains(n)) ordered.push_back(n);
                                          return ordered;
                                        }));
  if (kept.size() <= limit) return sort_nodes_by_spec(g, kept, spec);
  return top_nodes_by_spec(g, kept, spec, limit);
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
      // A short cut of a long list: a bounded heap reads fewer keys than
      // the full key table.
      if (*limit <= nodes.size() / 16) return top_nodes_parallel(g, nodes, *spec, static_cast<std::size_t>(*limit));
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
