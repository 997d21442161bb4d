// Secondary labels: labels a node carries beside its type. The graph keeps,
// per label key, the ascending list of the nodes carrying it; a node's type
// is always its first label and is never stored as a secondary one.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "datatypes/result.h"
#include "graph/dir_graph/dir_graph.h"

namespace tessel {

struct LabelCounts {
  std::uint64_t added = 0;
  std::uint64_t skipped = 0;
  friend bool operator==(const LabelCounts&, const LabelCounts&) = default;
};

// Gives the label to every listed node that lacks it. A missing node, a node
// whose type is the label, a repeated index and a node that already carries
// the label are counted as skipped. The statement journal (when one is
// installed) receives one entry per labelled node; a write-ahead-log capture
// notes each labelled node. REQUIRES: g held exclusively.
LabelCounts set_node_labels(DirGraph& g, std::span<const std::uint32_t> nodes, InternedKey label);

// Takes one secondary label from a node; false when the node did not carry
// it (its type is never a secondary label). Journalled like
// drop_node_labels; a write-ahead-log capture notes the node.
// REQUIRES: g held exclusively.
bool remove_node_label(DirGraph& g, std::uint32_t node, InternedKey label);

// Takes a removed node out of every secondary label (journalled, so that a
// rollback gives the labels back). REQUIRES: g held exclusively.
void drop_node_labels(DirGraph& g, std::uint32_t node);

// The secondary labels carried by the node, ordered by their names; empty for
// a vacant index or a graph without secondary labels.
Result<std::vector<InternedKey>> secondary_labels_of(const DirGraph& g, std::uint32_t node);
// The node's type, then its secondary labels; empty for a vacant index.
Result<std::vector<InternedKey>> node_labels(const DirGraph& g, std::uint32_t node);
// The ascending nodes carrying the label as a secondary label; null when
// none does.
const std::vector<std::uint32_t>* secondary_label_members(const DirGraph& g, InternedKey label);
// The nodes of the type of that name (in the type index's order), then the
// nodes carrying it as a secondary label; the two never overlap.
std::vector<std::uint32_t> nodes_with_label(const DirGraph& g, std::string_view label);
// The same count without building the list.
std::uint64_t count_nodes_with_label(const DirGraph& g, std::string_view label);
// True when the label is the node's type or one of its secondary labels.
bool node_has_label(const DirGraph& g, std::uint32_t node, InternedKey label);
// The names of the node's secondary labels (its type not among them).
Result<std::vector<std::string>> label_names_of(const DirGraph& g, std::uint32_t node);

}  // namespace tessel
