// Geometry: the in-memory planar shape behind every spatial operation.
//
// Coordinates are degrees with x = longitude (east positive) and
// y = latitude (north positive); WKT lists x first. Operations treat them as
// plane coordinates except where a result is said to be geodesic (metres on
// the WGS-84 ellipsoid). A Geometry is plain data: it owns its coordinates and
// is copied or moved by value.
//
// Invariant: every Polygon ring that is not empty is closed (its last
// coordinate equals its first); `make_polygon` and the WKT reader close them.
#pragma once

#include <optional>
#include <vector>

namespace tessel::geo {

struct Coord {
  double x = 0.0;
  double y = 0.0;
  friend bool operator==(const Coord&, const Coord&) = default;
};

using Ring = std::vector<Coord>;

struct Polygon {
  Ring exterior;
  std::vector<Ring> interiors;  // holes
};

enum class GeometryKind {
  Point,               // coords: one
  Line,                // coords: start, end
  LineString,          // coords
  Polygon,             // polygons: exactly one
  MultiPoint,          // coords: one per member point
  MultiLineString,     // lines
  MultiPolygon,        // polygons
  GeometryCollection,  // members
  Rect,                // coords: min, max (componentwise)
  Triangle,            // coords: three corners
};

struct Geometry {
  GeometryKind kind = GeometryKind::GeometryCollection;
  std::vector<Coord> coords;
  std::vector<Ring> lines;
  std::vector<Polygon> polygons;
  std::vector<Geometry> members;

  static Geometry point(Coord c);
  static Geometry line(Coord a, Coord b);
  static Geometry line_string(std::vector<Coord> coords);
  static Geometry polygon(Polygon p);
  static Geometry multi_point(std::vector<Coord> coords);
  static Geometry multi_line_string(std::vector<Ring> lines);
  static Geometry multi_polygon(std::vector<Polygon> polygons);
  static Geometry collection(std::vector<Geometry> members);
  // Orders the two corners componentwise.
  static Geometry rect(Coord a, Coord b);
  static Geometry triangle(Coord a, Coord b, Coord c);
};

// Closes every non-empty ring whose last coordinate differs from its first.
Polygon make_polygon(Ring exterior, std::vector<Ring> interiors = {});

// The Polygon of a rectangle's four corners, counter-clockwise from min.
Polygon rect_polygon(Coord min, Coord max);

struct BoundingBox {
  Coord min;
  Coord max;
};

// The box around every coordinate; none for a geometry without any.
std::optional<BoundingBox> bounding_box(const Geometry& g);

// Closed boxes overlap (touching counts); a point is inside when on an edge.
inline bool boxes_overlap(const BoundingBox& a, const BoundingBox& b) {
  return !(a.max.x < b.min.x || b.max.x < a.min.x || a.max.y < b.min.y || b.max.y < a.min.y);
}
inline bool box_holds(const BoundingBox& box, Coord c) {
  return c.x >= box.min.x && c.x <= box.max.x && c.y >= box.min.y && c.y <= box.max.y;
}

}  // namespace tessel::geo
