// The node-and-link JSON document that force-directed drawing libraries
// read, and the two-file CSV form (nodes and edges) that shares its choice
// of nodes and links. Link ends are positions in the node array, counting
// only the node objects actually written. Neither is read back: values are
// plain JSON, with no kinds marked.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "datatypes/value.h"
#include "graph/dir_graph/dir_graph.h"

namespace tessel {
namespace fluent {
struct Selection;
}

namespace storage {
struct EdgeRecord;
}

namespace exports {

// The nodes an export writes (the selection's last level, or every live
// node; vacant slots skipped) and the links between them: each written
// node's outgoing edges, in node order, whose target is written too. A visit
// returning false stops the walk, which then returns false.
using ExportNodeVisit = std::function<bool(NodeIndex)>;
using ExportLinkVisit = std::function<bool(NodeIndex from, std::uint64_t from_position, NodeIndex to,
                                           std::uint64_t to_position, const storage::EdgeRecord& record)>;
bool walk_export_graph(const DirGraph& g, const fluent::Selection* selection, const ExportNodeVisit& on_node,
                       const ExportLinkVisit& on_link);

// Dates and date-times as strings, points as {"lat","lon"}, durations as
// {"months","days","seconds"}, non-finite floats as null.
std::string value_to_plain_json(const Value& value);
// A JSON string: quotes, backslashes and control characters escaped.
void append_plain_json_string(std::string& out, std::string_view text);

std::string export_d3_json(const DirGraph& g, const fluent::Selection* selection);

// ("id,type,title\n" + one line per node, "source,target,type\n" + one line
// per link), nodes named by their storage index.
std::pair<std::string, std::string> export_csv_pair(const DirGraph& g, const fluent::Selection* selection);

}  // namespace exports
}  // namespace tessel
