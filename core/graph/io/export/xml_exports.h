// GraphML and GEXF documents for graph-drawing and network-analysis tools,
// over the same nodes and links as the D3 document. Nodes are named by their
// storage index, edges by a running count in output order. GraphML carries
// every node's id, title and properties (as one escaped JSON object); GEXF
// only each node's type and title and each edge's connection type.
#pragma once

#include <string>
#include <string_view>

#include "datatypes/message_or.h"
#include "graph/dir_graph/dir_graph.h"

namespace tessel {
namespace fluent {
struct Selection;
}

namespace exports {

// The text escaped for XML 1.0 element content and attribute values; a
// character XML cannot carry is refused with
// "XML export cannot represent character U+XXXX".
MessageOr<std::string> xml_export_escape(std::string_view text);

MessageOr<std::string> export_graphml(const DirGraph& g, const fluent::Selection* selection);
MessageOr<std::string> export_gexf(const DirGraph& g, const fluent::Selection* selection);

}  // namespace exports
}  // namespace tessel
