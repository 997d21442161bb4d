// calculate(): an arithmetic expression evaluated over the nodes of a
// selection level, per node, per parent group (an aggregate call), or over
// the connections between each parent and its children; read back as
// labelled items or stored on the nodes as a property.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "datatypes/message_or.h"
#include "datatypes/value.h"
#include "graph/dir_graph/dir_graph.h"
#include "graph/fluent/calc_expression.h"
#include "graph/fluent/selection.h"

namespace tessel::fluent {

// The nodes filed under one parent (none: the root group).
struct LevelGroup {
  std::vector<NodeIndex> nodes;
  std::optional<NodeIndex> parent;
};

// The groups of a level (the last when no index is given): one per entry when
// any entry has a parent, else one group holding every node. Empty for a
// missing level or one without entries.
std::vector<LevelGroup> level_groups(const Selection& selection, std::optional<std::uint64_t> level_index);

// A value as a number for statistics: integers, floats and unique ids as
// they are, a text that is entirely a number as that number; else none.
std::optional<double> statistic_number(const Value& v);

// The numbers of `property` over `nodes`, grouped by the display text of
// each node's `group_by` value ("null" when it has none): groups in order of
// first appearance, each group's numbers in node order; nodes without a
// number still open their group, indices naming no live node are passed
// over. Long lists are read in pieces on the query worker pool and joined in
// order, so the answer does not depend on the thread count.
using NumbersByGroup = std::vector<std::pair<std::string, std::vector<double>>>;
NumbersByGroup numbers_by_group(const DirGraph& g, const std::vector<NodeIndex>& nodes, const std::string& property,
                                const std::string& group_by);

// One result of a calculation or a grouped count.
struct CalcItem {
  std::optional<std::string> title;
  std::optional<std::string> error;
  std::optional<NodeIndex> node;    // per node, also when the slot is vacant
  std::optional<NodeIndex> parent;  // per group
  Value value;
};

struct CalculationReport {
  std::string operation;
  std::string expression;
  std::vector<std::string> errors;
  std::uint64_t nodes_processed = 0;
  std::uint64_t nodes_updated = 0;
  std::uint64_t nodes_with_errors = 0;
  double processing_time_ms = 0;
  bool is_aggregation = false;
};

// The node's properties by name, a String that reads wholly as a float
// entered as that Float64.
ValueMap node_value_map(const DirGraph& g, NodeIndex n);

// Per node, per parent group (an aggregate call) or per connection group
// (aggregate_connections). Fails with the compilation message, the level
// checks ("Invalid level index: 5. Selection only has 2 levels."), the
// schema check, or when nothing came out; failures of single items are the
// items' errors.
MessageOr<std::vector<CalcItem>> calculate_values(const DirGraph& g, const Selection& selection,
                                                  std::string_view expression, std::optional<std::uint64_t> level_index,
                                                  std::optional<bool> aggregate_connections);
// The same results written as `store_as`: an aggregate on each group's
// parent, a per-node value on each node of the level (an item that failed
// stores Null). Also fails with "No valid nodes found to store ..." and the
// write's own failure; nothing is written on a failure.
MessageOr<CalculationReport> store_calculation(DirGraph& g, const Selection& selection, std::string_view expression,
                                               std::optional<std::uint64_t> level_index, const std::string& store_as,
                                               std::optional<bool> aggregate_connections);

// count(store_as=...): grouped by parent, each group's parent gets the number
// of its nodes; else every node of the level (the last when no index is
// given) gets the level's total, a node under two parents counted twice.
// Slots holding no node are passed over, named in the report's errors. Fails
// with "No valid level found at index {n}" (ungrouped, a level past the last),
// "No valid nodes found to store '{name}' count values." and "Failed to update
// node properties: {reason}"; nothing is written on a failure.
MessageOr<CalculationReport> store_count(DirGraph& g, const Selection& selection,
                                         std::optional<std::uint64_t> level_index, bool group_by_parent,
                                         const std::string& name);

}  // namespace tessel::fluent
