// Node time series across a replayed group: the folded SetNodeTimeseries
// records of the plan (plan.h) put on the replayed graph's nodes, found by
// (node type, id), after the nodes are installed.
#pragma once

#include "datatypes/message_or.h"
#include "graph/dir_graph/dir_graph.h"
#include "graph/mutation/wal_replay/plan.h"

namespace tessel::replay {

// Checks every logged series first (each channel one value per key, keys
// ascending), then replaces the series of each node the graph holds; an
// empty logged series removes the node's. Series of nodes the graph does not
// hold are passed over. REQUIRES: g held exclusively.
MessageOr<void> apply_logged_node_series(const ReplayPlan& plan, DirGraph& g);

}  // namespace tessel::replay
