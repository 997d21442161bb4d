// collect_children: the values of one property of each parent's children,
// as texts joined with ", ", read from the parented groups of the last
// level of a selection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "datatypes/value.h"
#include "graph/dir_graph/dir_graph.h"
#include "graph/fluent/selection.h"

namespace tessel::fluent {

struct ChildValues {
  std::string label;  // the parent's text title, else "node_<index>"
  std::vector<std::string> values;
  NodeIndex parent = 0;
};

// A child's value as collect_children writes it: texts bare, floats in their
// shortest form, dates as %Y-%m-%d, points as "point(lat, lon)".
std::string child_value_text(const Value& v);

// One record per parent of the last level's parented groups, in group
// order, each child's value (missing ones left out) in list order. A parent
// whose group a filter took away has no record.
std::vector<ChildValues> collect_child_values(const DirGraph& g, const Selection& selection, std::string_view property);

// The texts joined with ", "; longer than max_length bytes: cut to
// max_length - 3 bytes (at a character boundary) and "..." appended.
std::string join_value_texts(const std::vector<std::string>& texts, std::optional<std::uint64_t> max_length);

}  // namespace tessel::fluent
