// The geom_ functions of the spatial family: buffer, convex hull, the polygon
// set operations, validity and length over geometry operands (a node's
// geometry, a WKT text, a Point). Geometry results are WKT text.
#pragma once

#include "graph/languages/cypher/executor/scalar_functions/dispatch.h"

namespace tessel::cypher::exec {

// Answers the geom_ functions.
Result<Value> eval_geometry_construction(const ExecutionContext& ctx, FunctionId id,
                                         const std::vector<Expression>& args, const BindingRow& row);

}  // namespace tessel::cypher::exec
