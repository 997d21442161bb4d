// Measures of one geometry: the planar centroid in degrees, and the geodesic
// area, perimeter and length on the WGS-84 ellipsoid in square metres and
// metres; and the simple-features validity check.
#pragma once

#include <string_view>
#include <utility>

#include "datatypes/message_or.h"
#include "geometry/geometry.h"

namespace tessel::geo {

inline constexpr std::string_view kNoCentroid = "Could not calculate centroid for geometry";

// (latitude, longitude), i.e. (y, x). Refused for Line, GeometryCollection,
// Triangle and empty geometries.
MessageOr<std::pair<double, double>> geometry_centroid(const Geometry& g);
// parse_wkt, then geometry_centroid; either refusal passes on unchanged.
MessageOr<std::pair<double, double>> wkt_centroid(std::string_view text);

// Polygon, MultiPolygon and Rect only.
MessageOr<double> geometry_area(const Geometry& g);
// LineString, Polygon (exterior ring only), MultiLineString, MultiPolygon, Rect.
MessageOr<double> geometry_perimeter(const Geometry& g);
// Every line and every ring, holes included; 0 for kinds without lines.
double geometry_length(const Geometry& g);
// False for a non-finite coordinate or a geometry the simple-features rules refuse.
bool geometry_is_valid(const Geometry& g);

}  // namespace tessel::geo
