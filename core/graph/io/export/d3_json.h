// The node-and-link JSON document that force-directed drawing libraries
// read, and the two-file CSV form (nodes and edges) that shares its choice
// of nodes and links. Link ends are positions in the node array, counting
// only the node objects actually written. Neither is read back: values are
// plain JSON, with no kinds marked.
#pragma once

#include <string>
#include <utility>

#include "datatypes/value.h"
#include "graph/dir_graph/dir_graph.h"

namespace tessel {
namespace fluent {
struct Selection;
}

namespace exports {

// Dates and date-times as strings, points as {"lat","lon"}, durations as
// {"months","days","seconds"}, non-finite floats as null.
std::string value_to_plain_json(const Value& value);

std::string export_d3_json(const DirGraph& g, const fluent::Selection* selection);

// ("id,type,title\n" + one line per node, "source,target,type\n" + one line
// per link), nodes named by their storage index.
std::pair<std::string, std::string> export_csv_pair(const DirGraph& g, const fluent::Selection* selection);

}  // namespace exports
}  // namespace tessel
