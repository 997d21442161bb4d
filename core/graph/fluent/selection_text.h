// The text forms of a selection: to_str (one block per node of the current
// level with every property) and show (one compact line per node, or per
// chain of nodes across the levels after traversals). Long values are cut
// in the middle at character boundaries.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "datatypes/result.h"
#include "graph/dir_graph/dir_graph.h"
#include "graph/fluent/selection.h"

namespace tessel::fluent {

// A text over 80 bytes as its first and last 37 bytes around " ... ", each
// part moved inward to a character boundary; shorter texts whole.
std::string cut_long_value(std::string_view text);

// "Type(v1, v2)" with the columns the node has a non-null value for; "?" for
// an index that names no live node.
Result<std::string> format_show_node(const DirGraph& g, const std::vector<std::string>& columns, NodeIndex n);

Result<std::string> selection_to_str(const DirGraph& g, const Selection& selection, std::uint64_t limit);
Result<std::string> selection_show(const DirGraph& g, const Selection& selection,
                                   const std::vector<std::string>& columns, std::uint64_t limit);

}  // namespace tessel::fluent
