// Node tables: one row per node with its type, title and id followed by its
// properties, for the readers that hand nodes rather than query rows to the
// caller (the quick sample of a node type or of the current selection).
#pragma once

#include <span>
#include <string>
#include <vector>

#include "datatypes/result.h"
#include "datatypes/value.h"
#include "graph/dir_graph/dir_graph.h"

namespace tessel::introspection {

struct NodeTable {
  // "type", "title", "id", then the property columns.
  std::vector<std::string> columns;
  std::vector<std::vector<Value>> rows;
};

// Above this many nodes of one type the property columns come from the
// type's recorded property names instead of from every node's keys.
inline constexpr std::size_t kNodeRowsFromMetadataAbove = 50;

// One row per live node, in the order given; deleted, vacant and
// out-of-range indices are skipped. Property columns are sorted bytewise and
// never hold "id", "title" or "type"; a node without a column's property
// holds Null there. A type key the interner cannot name is an internal error.
Result<NodeTable> build_node_rows(const DirGraph& g, std::span<const NodeIndex> indices);

}  // namespace tessel::introspection
