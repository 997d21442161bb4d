// Node embedding stores across a replayed group: the folded NodeEmbeddings
// records of the plan (plan.h) applied to the replayed graph, after its
// nodes are installed. Nodes are found by (node type, id): slots in the log
// and in the replayed graph need not agree.
#pragma once

#include "datatypes/message_or.h"
#include "graph/dir_graph/dir_graph.h"
#include "graph/mutation/wal_replay/plan.h"

namespace tessel::replay {

// Checks every logged vector before anything changes (length against the
// store's dimension, finite coordinates), then for each store in the plan's
// order: removes it, rebuilds it from the logged vectors, or merges them over
// the store the graph holds. Vectors of nodes the graph does not hold are
// passed over. REQUIRES: g held exclusively.
MessageOr<void> apply_node_embedding_records(const ReplayPlan& plan, DirGraph& g);

}  // namespace tessel::replay
