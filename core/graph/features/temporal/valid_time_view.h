// A frozen graph as of one valid instant: what it refuses, the guard plan
// it reads through and what it shows of the graph's nodes and types at its
// instant, for the front end that holds the view.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "datatypes/result.h"
#include "graph/dir_graph/dir_graph.h"
#include "graph/features/temporal/valid_slice.h"
#include "graph/features/temporal/valid_time_masks.h"

namespace tessel::temporal {

// The refusal of a view as of an instant on a graph that declares no
// validity; none when the graph declares some.
std::optional<std::string_view> valid_time_view_refusal(const DirGraph& g);
// The refusal of a valid-time slice of a graph that declares no validity;
// none when the graph declares some.
std::optional<std::string_view> valid_time_slice_refusal(const DirGraph& g);

// The plan a view reads through: the guard of every declaration of the
// graph at the instant, whose mask hides the nodes not valid then (no mask:
// nothing is hidden). Declarations that make no guard and a plan that
// cannot be made are refused as argument errors.
Result<std::shared_ptr<const GuardPlan>> plan_valid_time_view(const DirGraph& g, const ValidInstant& at);

// The graph's nodes the plan leaves visible.
std::uint64_t visible_node_count(const DirGraph& g, const GuardPlan& plan);

// Of the node types `names`, in their order, those with a node the plan
// leaves visible.
std::vector<std::string> visible_node_types(const DirGraph& g, const GuardPlan& plan, std::vector<std::string> names);

}  // namespace tessel::temporal
