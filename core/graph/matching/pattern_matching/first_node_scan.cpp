// Node tests, node bindings and the default candidate scan of a pattern's
// first node.
#include <algorithm>

#include "datatypes/value_text.h"
#include "graph/dir_graph/dir_graph.h"
#include "graph/dir_graph/labels.h"
#include "graph/matching/pattern_matching/matcher.h"
#include "graph/parallel/deadline_node_scan.h"

namespace tessel::matching {
namespace {

// Tests single nodes against a node element and gathers the nodes a pattern can start from. The
// scan first fills a pool from one source: the anchored node, the type index joined with the
// secondary label members, or every node of the backend. It then passes the pool through the mask
// and node_passes_element until the cap is met. Bindings are built apart from the scan, either as
// a bare index or as a copy of the node's texts and properties, and binding_node reads the index
// back from both forms.
constexpr std::size_t kScanCheckInterval = 4096;

const std::string* anchor_of(const MatcherOptions& opts, const std::optional<std::string>& variable) {
  if (!variable) return nullptr;
  for (const auto& [name, node] : opts.anchors)
    if (name == *variable) return &name;
  return nullptr;
}

}  // namespace

std::optional<NodeIndex> binding_node(const MatchBinding& b) {
  if (const auto* n = std::get_if<NodeBinding>(&b)) return n->index;
  if (const auto* r = std::get_if<NodeRefBinding>(&b)) return r->index;
  return std::nullopt;
}

bool node_carries_label(const DirGraph& g, NodeIndex n, InternedKey label) { return node_has_label(g, n, label); }

// Alternatives take the place of node_type when both are set, and one match among them is enough,
// while every extra label is required. With alternatives A and B and extra C, a node needs C and
// at least one of A or B. An alternatives list that is present but empty rejects every node.
bool node_passes_type_test(const DirGraph& g, NodeIndex n, const NodeElement& element) {
  if (element.alt_labels) {
    const auto& alts = *element.alt_labels;
    if (!std::any_of(alts.begin(), alts.end(),
                     [&](const std::string& l) { return node_carries_label(g, n, name_key(l)); }))
      return false;
  } else if (element.node_type && !node_carries_label(g, n, name_key(*element.node_type))) {
    return false;
  }
  return std::all_of(element.extra_labels.begin(), element.extra_labels.end(),
                     [&](const std::string& l) { return node_carries_label(g, n, name_key(l)); });
}

bool node_passes_element(const DirGraph& g, NodeIndex n, const NodeElement& element, bool skip_type_check) {
  if (!skip_type_check && !node_passes_type_test(g, n, element)) return false;
  return !element.properties || element.properties(g, n);
}

// With index_only_bindings no storage is read. Otherwise a node that cannot be resolved still
// gives a binding, with its index set and the other fields left at their defaults.
MatchBinding materialize_node_binding(const MatcherOptions& opts, NodeIndex n) {
  if (opts.index_only_bindings) return NodeRefBinding{n};
  const DirGraph& g = *opts.graph;
  NodeBinding out;
  out.index = n;
  auto view = storage::resolve_node_view(g.backend, n);
  if (!view) return out;
  if (const std::string* type = g.interner->find(view->record->node_type)) out.node_type = *type;
  out.id = value_to_text(storage::backend_node_id(g.backend, n).value_or(Value()));
  out.title = storage::backend_node_title(g.backend, n).value_or(Value());
  // The keys come from the record's inline properties or, failing those, from its column store
  // row. The values are then read the same way for both layouts.
  std::vector<InternedKey> keys;
  if (const auto* props = view->record->inline_properties()) {
    for (const auto& [k, v] : *props) keys.push_back(k);
  } else if (view->store != nullptr) {
    keys = storage::column_store_row_keys(*view->store, view->row);
  }
  for (InternedKey k : keys) {
    const std::string* name = g.interner->find(k);
    if (name == nullptr) continue;
    if (auto v = storage::node_get_property(*view, k)) out.properties.emplace_back(*name, std::move(*v));
  }
  // Sorting by name makes the order of properties independent of how the node is stored.
  std::sort(out.properties.begin(), out.properties.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

Result<std::vector<NodeIndex>> scan_first_node_candidates(const MatcherOptions& opts,
                                                          const std::vector<PatternElement>& /*elements*/,
                                                          const NodeElement& first, bool /*more_elements*/,
                                                          std::optional<std::size_t> cap) {
  const DirGraph& g = *opts.graph;
  std::vector<NodeIndex> pool;
  // An anchored variable gives at most one candidate, and none if the backend has no record of the
  // node. The element's own tests still apply to it below.
  if (anchor_of(opts, first.variable) != nullptr) {
    for (const auto& [name, node] : opts.anchors)
      if (name == *first.variable) {
        if (storage::backend_node_record(g.backend, node) != nullptr) pool.push_back(node);
        break;
      }
  } else if (first.alt_labels || first.node_type) {
    std::vector<std::string> types = first.alt_labels ? *first.alt_labels : std::vector<std::string>{*first.node_type};
    bool secondary = false;
    for (const std::string& t : types) {
      if (auto slice = g.type_index.nodes_of_type(t)) pool.insert(pool.end(), slice->begin(), slice->end());
      if (const auto* carriers = secondary_label_members(g, name_key(t))) {
        pool.insert(pool.end(), carriers->begin(), carriers->end());
        secondary = true;
      }
    }
    // A node can enter the pool twice, once by its type and once as a carrier of another listed
    // label. Sorting brings the copies together for unique. A single type without carriers skips
    // this and keeps the index's order.
    if (types.size() > 1 || secondary) {
      std::sort(pool.begin(), pool.end());
      pool.erase(std::unique(pool.begin(), pool.end()), pool.end());
    }
  } else {
    storage::for_each_backend_node(g.backend, [&](NodeIndex n, const storage::NodeRecord&) { pool.push_back(n); });
  }
  std::vector<NodeIndex> out;
  for (std::size_t i = 0; i < pool.size(); ++i) {
    // Index 0 passes this test too, so a query already cancelled or expired stops before any node
    // of the pool is tested.
    if (i % kScanCheckInterval == 0) {
      if (opts.deadline.cancelled()) return GraphError::cancelled();
      if (opts.deadline.expired()) return GraphError::timed_out(std::string(kNodeScanTimedOutMessage));
    }
    if (opts.mask != nullptr && !opts.mask->node_visible(pool[i])) continue;
    if (!node_passes_element(g, pool[i], first)) continue;
    // The cap is tested after the filters, so the flag means that one more fitting node exists.
    // With a cap of 2 and fitting nodes 5, 9 and 12, reaching 12 sets it; with 5 and 9 alone it
    // stays clear.
    if (cap && out.size() >= *cap) {
      opts.truncated.store(true, std::memory_order_relaxed);
      break;
    }
    out.push_back(pool[i]);
  }
  return out;
}

}  // namespace tessel::matching
