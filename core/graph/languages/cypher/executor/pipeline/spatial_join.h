// The spatial join: which containers' geometries hold which probes' points,
// answered with an R-tree over the containers' bounding boxes and an exact
// point-in-geometry test of each candidate, in place of a test of every
// (container, probe) pair.
//
// Spatial data comes from the node spatial cache, read as contains() reads
// it: a container's geometry; a probe's location (else its geometry's
// centroid) or, for a centroid probe, its geometry's centroid (else its
// location). Nodes without such data join nothing. Where the written
// clauses' test would fail instead (a container with a location but no
// geometry, a probe whose centroid cannot be taken), the join runs those
// clauses as written, so the answer and the error are theirs.
//
// Rows come in the order of the written MATCH (its first pattern's nodes
// outermost), each incoming row extended by every pair; the rest of the
// condition is then applied to them in that order.
#pragma once

#include "datatypes/result.h"
#include "graph/languages/cypher/executor/execution_context.h"
#include "graph/languages/cypher/executor/pipeline/row_set.h"
#include "graph/languages/cypher/parser/clause.h"

namespace tessel::cypher::exec {

// `input` with no rows stands for the opening clause (one empty row).
Result<RowSet> run_spatial_join(const ExecutionContext& ctx, const Clause::SpatialJoin& join, RowSet input);

}  // namespace tessel::cypher::exec
