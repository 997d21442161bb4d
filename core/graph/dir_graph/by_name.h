// The container's calls with a node type or a label given by its name rather
// than by its key, for the front ends that hold names: a node's type test and
// the secondary label writes of labels.h with the refusal of a label removal.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "graph/dir_graph/dir_graph.h"
#include "graph/dir_graph/graph_reads.h"
#include "graph/dir_graph/labels.h"

namespace tessel {

// Whether the node is of the type of this name (false for a vacant index).
inline bool node_has_type(const DirGraph& g, NodeIndex n, std::string_view type) {
  const std::optional<InternedKey> key = node_type_at(g, n);
  return key && *key == name_key(type);
}

// set_node_labels with the label given by its name.
inline LabelCounts set_node_labels(DirGraph& g, std::span<const std::uint32_t> nodes, std::string_view label) {
  return set_node_labels(g, nodes, name_key(label));
}

// remove_node_label with the label given by its name.
inline bool remove_node_label(DirGraph& g, std::uint32_t node, std::string_view label) {
  return remove_node_label(g, node, name_key(label));
}

// Why `label` cannot be taken by hand from a node whose type is `node_type`,
// or none when it can: the materialized ontology manages the label (taking
// it would leave it out of step with the declarations), or it is the node's
// own type, which is immutable.
inline std::optional<std::string> label_removal_refusal(const DirGraph& g, std::string_view label,
                                                        std::string_view node_type) {
  if (g.managed_labels.contains(std::string(label)))
    return fmt::format(
        "label '{}' is managed by the materialized ontology; REMOVE would desynchronize it from the declarations. "
        "Use dematerialize_ontology() to withdraw materialized labels.",
        label);
  if (label == node_type)
    return std::string(
        "Cannot remove a node's primary label via REMOVE n:Label; the primary type is immutable — "
        "recreate or migrate the node to change it.");
  return std::nullopt;
}

}  // namespace tessel
