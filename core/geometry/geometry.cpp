/*
 * Builds Geometry values and measures their bounding boxes. The factories set the kind and fill
 * the one container that kind uses, which lets the box code walk every container without looking
 * at the kind. Polygon rings go through make_polygon, which keeps them closed.
 */
#include "geometry/geometry.h"

#include <algorithm>

namespace tessel::geo {
namespace {

// An empty ring has no front to copy and stays empty; a single coordinate already counts as
// closed.
void close_ring(Ring& ring) {
  if (!ring.empty() && !(ring.front() == ring.back())) ring.push_back(ring.front());
}

// The first coordinate becomes both corners, so a shape far from the origin is not stretched to
// include (0,0).
void extend_box(std::optional<BoundingBox>& box, Coord c) {
  if (!box) {
    box = BoundingBox{c, c};
    return;
  }
  box->min.x = std::min(box->min.x, c.x);
  box->min.y = std::min(box->min.y, c.y);
  box->max.x = std::max(box->max.x, c.x);
  box->max.y = std::max(box->max.y, c.y);
}

void extend_box(std::optional<BoundingBox>& box, const Geometry& g) {
  for (Coord c : g.coords) extend_box(box, c);
  for (const Ring& l : g.lines)
    for (Coord c : l) extend_box(box, c);
  // A polygon's holes lie inside its exterior ring.
  for (const Polygon& p : g.polygons)
    for (Coord c : p.exterior) extend_box(box, c);
  // The same box is passed down, so nested members widen one result and empty ones leave it alone.
  for (const Geometry& m : g.members) extend_box(box, m);
}

}  // namespace

Geometry Geometry::point(Coord c) {
  Geometry g;
  g.kind = GeometryKind::Point;
  g.coords = {c};
  return g;
}
Geometry Geometry::line(Coord a, Coord b) {
  Geometry g;
  g.kind = GeometryKind::Line;
  g.coords = {a, b};
  return g;
}
// Takes any number of coordinates, including none or one; users of the line must allow for that.
Geometry Geometry::line_string(std::vector<Coord> coords) {
  Geometry g;
  g.kind = GeometryKind::LineString;
  g.coords = std::move(coords);
  return g;
}
Geometry Geometry::polygon(Polygon p) {
  Geometry g;
  g.kind = GeometryKind::Polygon;
  g.polygons.push_back(make_polygon(std::move(p.exterior), std::move(p.interiors)));
  return g;
}
Geometry Geometry::multi_point(std::vector<Coord> coords) {
  Geometry g;
  g.kind = GeometryKind::MultiPoint;
  g.coords = std::move(coords);
  return g;
}
Geometry Geometry::multi_line_string(std::vector<Ring> lines) {
  Geometry g;
  g.kind = GeometryKind::MultiLineString;
  g.lines = std::move(lines);
  return g;
}
// Each polygon is rebuilt, so callers may pass open rings.
Geometry Geometry::multi_polygon(std::vector<Polygon> polygons) {
  Geometry g;
  g.kind = GeometryKind::MultiPolygon;
  for (Polygon& p : polygons) g.polygons.push_back(make_polygon(std::move(p.exterior), std::move(p.interiors)));
  return g;
}
Geometry Geometry::collection(std::vector<Geometry> members) {
  Geometry g;
  g.kind = GeometryKind::GeometryCollection;
  g.members = std::move(members);
  return g;
}
// The corners may come in any order: (2,0) and (0,1) are stored as (0,0) and (2,1). Code that
// reads coords[0] as the minimum relies on this.
Geometry Geometry::rect(Coord a, Coord b) {
  Geometry g;
  g.kind = GeometryKind::Rect;
  g.coords = {Coord{std::min(a.x, b.x), std::min(a.y, b.y)}, Coord{std::max(a.x, b.x), std::max(a.y, b.y)}};
  return g;
}
Geometry Geometry::triangle(Coord a, Coord b, Coord c) {
  Geometry g;
  g.kind = GeometryKind::Triangle;
  g.coords = {a, b, c};
  return g;
}

Polygon make_polygon(Ring exterior, std::vector<Ring> interiors) {
  Polygon p{std::move(exterior), std::move(interiors)};
  close_ring(p.exterior);
  for (Ring& r : p.interiors) close_ring(r);
  return p;
}

// Lists four corners and lets make_polygon add the fifth: (0,0) and (2,1) give 0 0, 2 0, 2 1, 0 1,
// 0 0. Swapping the corners along one axis only would reverse the direction.
Polygon rect_polygon(Coord min, Coord max) {
  return make_polygon(Ring{min, Coord{max.x, min.y}, max, Coord{min.x, max.y}});
}

std::optional<BoundingBox> bounding_box(const Geometry& g) {
  std::optional<BoundingBox> box;
  extend_box(box, g);
  return box;
}

}  // namespace tessel::geo
