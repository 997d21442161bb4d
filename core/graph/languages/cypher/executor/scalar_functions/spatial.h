// The spatial family of scalar functions: point, distance, contains,
// intersects, centroid, area, perimeter, latitude, longitude and the geom_
// functions. Distances, lengths and areas are geodesic on the WGS-84
// ellipsoid (metres, square metres); containment and centroids are planar in
// degrees; geometry results are WKT text.
#pragma once

#include "graph/languages/cypher/executor/scalar_functions/dispatch.h"

namespace tessel::cypher::exec {

Result<Value> eval_spatial_function(const ExecutionContext& ctx, FunctionId id, const std::vector<Expression>& args,
                                    const BindingRow& row);

}  // namespace tessel::cypher::exec
