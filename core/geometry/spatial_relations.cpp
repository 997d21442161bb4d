/*
 * Answers intersection, containment and distance questions about geometries. The sign from orient
 * drives both the segment tests and ring_position, and the polygon tests are built from those two.
 * Containment of lines and polygons is left to the GEOS relate call, while containment of points
 * is decided here. The distance functions return 0 when a first test finds the inputs together;
 * otherwise they pick one point on each side in plane degrees and measure the geodesic between
 * them.
 */
#include "geometry/spatial_relations.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "geometry/geodesic.h"
#include "geometry/geos_bridge.h"
#include "geometry/measures.h"

namespace tessel::geo {
namespace {

using K = GeometryKind;

// 1 when p lies left of a -> b, -1 right, 0 collinear. A fast determinant is
// accepted when it clears the error bound; otherwise it is decided exactly.
int orient(Coord a, Coord b, Coord p) {
  // Twice the signed area of the triangle a, b, p. With a = (0,0), b = (2,0), p = (1,1), detleft
  // is 1, detright is -1 and det is 2, so p lies left.
  double detleft = (a.x - p.x) * (b.y - p.y);
  double detright = (a.y - p.y) * (b.x - p.x);
  double det = detleft - detright;
  double bound = 3.3306690621773724e-16 * (std::fabs(detleft) + std::fabs(detright));
  if (det > bound) return 1;
  if (-det > bound) return -1;
  // NaN and infinite values fail both comparisons above; they count as collinear and skip the
  // exact test.
  if (!std::isfinite(det)) return 0;
  return geos::orientation_index(a, b, p);
}

bool within(double v, double a, double b) { return v >= std::min(a, b) && v <= std::max(a, b); }

bool on_segment(Coord a, Coord b, Coord p) {
  return orient(a, b, p) == 0 && within(p.x, a.x, b.x) && within(p.y, a.y, b.y);
}

// Closed segments meet (touching counts).
bool segments_meet(Coord a, Coord b, Coord c, Coord d) {
  int o1 = orient(a, b, c), o2 = orient(a, b, d), o3 = orient(c, d, a), o4 = orient(c, d, b);
  // Each segment's ends lie strictly on opposite sides of the other, a plain crossing. The checks
  // below cover touching ends and collinear overlap: for (0,0)-(2,0) and (1,0)-(3,0) all four
  // signs are 0, and x = 1 lies within 0 to 2.
  if (o1 * o2 < 0 && o3 * o4 < 0) return true;
  if (o1 == 0 && within(c.x, a.x, b.x) && within(c.y, a.y, b.y)) return true;
  if (o2 == 0 && within(d.x, a.x, b.x) && within(d.y, a.y, b.y)) return true;
  if (o3 == 0 && within(a.x, c.x, d.x) && within(a.y, c.y, d.y)) return true;
  if (o4 == 0 && within(b.x, c.x, d.x) && within(b.y, c.y, d.y)) return true;
  return false;
}

// A chain of fewer than two coordinates has no segment and meets nothing.
bool lines_meet(const std::vector<Coord>& l1, const std::vector<Coord>& l2) {
  for (std::size_t i = 1; i < l1.size(); ++i)
    for (std::size_t j = 1; j < l2.size(); ++j)
      if (segments_meet(l1[i - 1], l1[i], l2[j - 1], l2[j])) return true;
  return false;
}

bool strictly_inside(const Polygon& p, Coord c) {
  if (ring_position(p.exterior, c) != RingPosition::Inside) return false;
  for (const Ring& h : p.interiors)
    if (ring_position(h, c) != RingPosition::Outside) return false;
  return true;
}

// In the closed region: on a ring, or inside the exterior and not strictly
// inside a hole.
bool in_closed_region(const Polygon& p, Coord c) {
  RingPosition e = ring_position(p.exterior, c);
  if (e == RingPosition::OnBoundary) return true;
  if (e == RingPosition::Outside) return false;
  for (const Ring& h : p.interiors)
    if (ring_position(h, c) == RingPosition::Inside) return false;
  return true;
}

// Relies on coords[0] being the lower corner and coords[1] the upper one. Points on the edge are
// outside.
bool strictly_inside_rect(const Geometry& r, Coord c) {
  return r.coords[0].x < c.x && c.x < r.coords[1].x && r.coords[0].y < c.y && c.y < r.coords[1].y;
}

std::optional<BoundingBox> coords_box(const std::vector<Coord>& cs) {
  if (cs.empty()) return std::nullopt;
  BoundingBox b{cs[0], cs[0]};
  for (Coord c : cs) {
    b.min.x = std::min(b.min.x, c.x), b.min.y = std::min(b.min.y, c.y);
    b.max.x = std::max(b.max.x, c.x), b.max.y = std::max(b.max.y, c.y);
  }
  return b;
}

bool polygon_edges_meet(const Polygon& p, const std::vector<Coord>& line) {
  if (lines_meet(line, p.exterior)) return true;
  for (const Ring& h : p.interiors)
    if (lines_meet(line, h)) return true;
  return false;
}

bool line_meets_polygon(const std::vector<Coord>& line, const Polygon& p) {
  if (line.empty()) return false;
  auto lb = coords_box(line);
  auto pb = coords_box(p.exterior);
  if (!pb || !boxes_overlap(*lb, *pb)) return false;
  // One coordinate is enough: if it lies outside the region, the line can reach the polygon only
  // by meeting a ring.
  Coord first = line[0];
  RingPosition e = ring_position(p.exterior, first);
  if (e == RingPosition::OnBoundary) return true;
  if (e == RingPosition::Inside) {
    // Starting in a hole settles nothing, because the line may still leave the hole across its
    // ring.
    bool in_hole = false;
    for (const Ring& h : p.interiors) {
      RingPosition hp = ring_position(h, first);
      if (hp == RingPosition::OnBoundary) return true;
      if (hp == RingPosition::Inside) in_hole = true;
    }
    if (!in_hole) return true;
  }
  if (line.size() == 1) return false;
  return polygon_edges_meet(p, line);
}

bool polygons_meet(const Polygon& a, const Polygon& b) {
  if (a.exterior.empty() || b.exterior.empty()) return false;
  if (polygon_edges_meet(b, a.exterior)) return true;
  for (const Ring& h : a.interiors)
    if (polygon_edges_meet(b, h)) return true;
  // With no edges meeting, one polygon lies wholly within the other's region or they are apart, so
  // one vertex of each decides. A polygon sitting inside the other's hole is apart.
  return in_closed_region(b, a.exterior[0]) || in_closed_region(a, b.exterior[0]);
}

const Polygon* single_polygon(const Geometry& g) { return g.polygons.empty() ? nullptr : &g.polygons[0]; }

// Needs the lower-ranked kind in a; pairs not listed give false, the Multi kinds and collections
// among them. Points count only strictly inside an area, whereas lines and polygons also meet by
// touching.
bool intersect_ordered(const Geometry& a, const Geometry& b) {
  switch (a.kind) {
    case K::Point:
      if (b.kind == K::Point) return a.coords[0].x == b.coords[0].x && a.coords[0].y == b.coords[0].y;
      if (b.kind == K::Polygon) return single_polygon(b) && strictly_inside(*single_polygon(b), a.coords[0]);
      if (b.kind == K::Rect) return strictly_inside_rect(b, a.coords[0]);
      return false;
    case K::LineString:
      if (b.kind == K::LineString) return lines_meet(a.coords, b.coords);
      if (b.kind == K::Polygon) return single_polygon(b) && line_meets_polygon(a.coords, *single_polygon(b));
      return false;
    case K::Polygon:
      if (!single_polygon(a)) return false;
      if (b.kind == K::Polygon) return single_polygon(b) && polygons_meet(*single_polygon(a), *single_polygon(b));
      if (b.kind == K::Rect) return polygons_meet(*single_polygon(a), rect_polygon(b.coords[0], b.coords[1]));
      return false;
    case K::Rect:
      if (b.kind == K::Rect) {
        BoundingBox x{a.coords[0], a.coords[1]}, y{b.coords[0], b.coords[1]};
        return boxes_overlap(x, y);
      }
      return false;
    default: return false;
  }
}

int kind_rank(K k) {
  switch (k) {
    case K::Point: return 0;
    case K::LineString: return 1;
    case K::Polygon: return 2;
    case K::Rect: return 3;
    default: return 4;
  }
}

// DE-9IM pattern: the interiors must meet, and neither the interior nor the boundary of the item
// may reach the container's exterior. A line running only along the container's edge is therefore
// not contained.
constexpr const char* kContainsPattern = "T*****FF*";

// The closest point of a chain of segments, as the best candidate so far.
struct Closest {
  std::optional<Coord> best;
  // In plane degrees, and meaningful only once best is set. It carries over between scan calls, so
  // several rings compete for one candidate.
  double best_d = 0.0;
  bool on_boundary = false;

  // Returns true when p lies on a segment: p is its own closest point.
  bool scan(const std::vector<Coord>& line, Coord p) {
    for (std::size_t i = 1; i < line.size(); ++i) {
      Coord a = line[i - 1], b = line[i];
      // A zero-length segment would make the division for t 0/0. If the chain has no other
      // segment, best stays unset.
      if (a == b) continue;
      if (on_segment(a, b, p)) {
        best = p, best_d = 0.0, on_boundary = true;
        return true;
      }
      double dx = b.x - a.x, dy = b.y - a.y;
      double t = ((p.x - a.x) * dx + (p.y - a.y) * dy) / (dx * dx + dy * dy);
      // Clamping keeps the foot on the segment. With a = (0,0) and b = (4,0), p = (1,3) gives t =
      // 0.25 and q = (1,0); p = (6,3) gives 1.5, clamped to 1, so q = (4,0).
      t = std::clamp(t, 0.0, 1.0);
      Coord q{a.x + t * dx, a.y + t * dy};
      double d = std::hypot(q.x - p.x, q.y - p.y);
      if (!best || d <= best_d) best = q, best_d = d;
    }
    return false;
  }
};

// Holes are scanned first; since scan accepts ties, the exterior wins over a hole at equal
// distance.
Closest polygon_closest(const Polygon& poly, Coord p) {
  Closest c;
  for (const Ring& h : poly.interiors)
    if (c.scan(h, p)) return c;
  c.scan(poly.exterior, p);
  return c;
}

}  // namespace

// Counts how often the ring winds around c, so either direction of the ring works. In the closed
// square (0,0), (4,0), (4,4), (0,4) with c = (1,1), the upward edge at x = 4 has c on its left and
// adds 1; the downward edge at x = 0 also has c on its left and adds nothing. That leaves 1, which
// is Inside.
RingPosition ring_position(const Ring& ring, Coord c) {
  if (ring.empty()) return RingPosition::Outside;
  if (ring.size() == 1) return ring[0] == c ? RingPosition::OnBoundary : RingPosition::Outside;
  int winding = 0;
  for (std::size_t i = 1; i < ring.size(); ++i) {
    Coord p1 = ring[i - 1], p2 = ring[i];
    if (p1.y <= c.y) {
      if (p2.y >= c.y) {
        int o = orient(p1, p2, c);
        if (o == 0 && within(c.x, p1.x, p2.x)) return RingPosition::OnBoundary;
        // An edge counts at its lower end but not at its upper one, so a vertex at c's height is
        // not counted twice. Horizontal edges serve only the boundary test.
        if (o > 0 && p2.y != c.y) ++winding;
      }
    } else if (p2.y <= c.y) {
      int o = orient(p1, p2, c);
      if (o == 0 && within(c.x, p1.x, p2.x)) return RingPosition::OnBoundary;
      if (o < 0) --winding;
    }
  }
  return winding != 0 ? RingPosition::Inside : RingPosition::Outside;
}

bool geometries_intersect(const Geometry& a, const Geometry& b) {
  // The relation is symmetric: ask with the lower-ranked kind first.
  if (kind_rank(a.kind) <= kind_rank(b.kind)) return intersect_ordered(a, b);
  return intersect_ordered(b, a);
}

bool point_in_geometry(const Geometry& g, double x, double y) {
  Coord c{x, y};
  switch (g.kind) {
    case K::Polygon: return single_polygon(g) && strictly_inside(*single_polygon(g), c);
    case K::MultiPolygon:
      // Each member is tested alone, so a point on an edge shared by two members is in neither.
      return std::any_of(g.polygons.begin(), g.polygons.end(), [&](const Polygon& p) { return strictly_inside(p, c); });
    case K::Rect: return strictly_inside_rect(g, c);
    default: return false;
  }
}

bool geometry_contains(const Geometry& container, const Geometry& item) {
  switch (container.kind) {
    case K::Rect:
      if (item.kind == K::Point) return strictly_inside_rect(container, item.coords[0]);
      if (item.kind == K::Polygon)
        return geos::relate_pattern(Geometry::polygon(rect_polygon(container.coords[0], container.coords[1])), item,
                                    kContainsPattern);
      return false;
    case K::Polygon:
      if (item.kind == K::Point) return point_in_geometry(container, item.coords[0].x, item.coords[0].y);
      if (item.kind == K::LineString || item.kind == K::Polygon)
        return geos::relate_pattern(container, item, kContainsPattern);
      return false;
    case K::MultiPolygon:
      if (item.kind == K::Point) return point_in_geometry(container, item.coords[0].x, item.coords[0].y);
      if (item.kind == K::LineString || item.kind == K::Polygon || item.kind == K::MultiPolygon)
        return geos::relate_pattern(container, item, kContainsPattern);
      return false;
    default: return false;
  }
}

MessageOr<double> geometry_near_point(const Geometry& g, double latitude, double longitude) {
  Coord p{longitude, latitude};
  // A point on the boundary is not caught here; it goes on and becomes its own closest point.
  if (point_in_geometry(g, p.x, p.y)) return 0.0;
  std::optional<Coord> best;
  switch (g.kind) {
    case K::Point: best = g.coords[0]; break;
    case K::LineString: {
      Closest c;
      c.scan(g.coords, p);
      best = c.best;
      break;
    }
    case K::Polygon:
      if (single_polygon(g)) best = polygon_closest(*single_polygon(g), p).best;
      break;
    case K::Rect: best = polygon_closest(rect_polygon(g.coords[0], g.coords[1]), p).best; break;
    case K::MultiPolygon: {
      double best_d = 0.0;
      for (const Polygon& member : g.polygons) {
        Closest c = polygon_closest(member, p);
        if (c.on_boundary) {
          best = c.best;
          break;
        }
        if (c.best && (!best || c.best_d <= best_d)) best = c.best, best_d = c.best_d;
      }
      break;
    }
    default: return fail_text("Unsupported geometry for distance");
  }
  // Empty lines and polygons end here, as do chains of one repeated coordinate.
  if (!best) return fail_text("Cannot determine closest point");
  return wgs84_geodesic(latitude, longitude, best->y, best->x);
}

// Not the gap between outlines: geometries that do not intersect are measured from centroid to
// centroid, so one without a centroid passes its refusal on, that of a first.
MessageOr<double> geometry_distance(const Geometry& a, const Geometry& b) {
  if (geometries_intersect(a, b)) return 0.0;
  auto ca = geometry_centroid(a);
  auto cb = geometry_centroid(b);
  if (!ca) return std::move(ca).failure();
  if (!cb) return std::move(cb).failure();
  return wgs84_geodesic(ca->first, ca->second, cb->first, cb->second);
}

}  // namespace tessel::geo
