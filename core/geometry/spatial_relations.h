// Relations and distances between spatial things. Each predicate is defined
// for a fixed set of kind pairs and answers false for every other pair, so
// callers never check kinds themselves. Predicates work in the plane of
// degrees; the distances are geodesic metres.
//
// Points on a boundary: a point on a polygon's or rectangle's edge is not
// inside it (`point_in_geometry`), and a Point meets a Polygon or Rect under
// `geometries_intersect` only from strictly inside.
#pragma once

#include "datatypes/message_or.h"
#include "geometry/geometry.h"

namespace tessel::geo {

enum class RingPosition { Outside, Inside, OnBoundary };

// Winding-number position of a coordinate relative to a ring, with exact
// orientation tests; a coordinate on a segment is on the boundary.
RingPosition ring_position(const Ring& ring, Coord c);

// Point / Point, Point / Polygon, Point / Rect, LineString / LineString,
// LineString / Polygon, Polygon / Polygon, Polygon / Rect, Rect / Rect.
bool geometries_intersect(const Geometry& a, const Geometry& b);
// Strictly inside a Polygon, a MultiPolygon's member or a Rect.
bool point_in_geometry(const Geometry& g, double x, double y);
// Rect, Polygon and MultiPolygon containers, by the DE-9IM "contains" rule
// (points: strictly inside).
bool geometry_contains(const Geometry& container, const Geometry& item);

// Metres from (latitude, longitude) to the geometry's closest point (found in
// the plane of degrees); 0 from strictly inside.
MessageOr<double> geometry_near_point(const Geometry& g, double latitude, double longitude);
// 0 when the two intersect, else metres between their centroids.
MessageOr<double> geometry_distance(const Geometry& a, const Geometry& b);

}  // namespace tessel::geo
