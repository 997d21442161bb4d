// Geometries built from given ones: the polygon set operations, the buffer by
// a distance in metres and the convex hull. The set operations and the buffer
// give a MultiPolygon (possibly empty), the hull a counter-clockwise Polygon.
#pragma once

#include <vector>

#include "datatypes/message_or.h"
#include "geometry/geometry.h"

namespace tessel::geo {

// Polygon, MultiPolygon or Rect as a MultiPolygon; anything else is refused.
MessageOr<Geometry> polygonal_operand(const Geometry& g);

MessageOr<Geometry> geometry_union(const Geometry& a, const Geometry& b);
MessageOr<Geometry> geometry_intersection(const Geometry& a, const Geometry& b);
MessageOr<Geometry> geometry_difference(const Geometry& a, const Geometry& b);

// The distance is converted to degrees at the latitude of the geometry's
// centroid (the mean of the metres per degree of latitude and of longitude).
MessageOr<Geometry> geometry_buffer(const Geometry& g, double metres);

MessageOr<Geometry> geometry_convex_hull(const std::vector<Geometry>& geometries);

}  // namespace tessel::geo
