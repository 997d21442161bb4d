/*
 * Dispatches on the geometry kind and adds up contributions per segment or per ring. Centroids are
 * planar averages computed here: line kinds go through LineAccumulator, polygon kinds through
 * ring_moments and polygon_moments, and polygons without area fall back to LineAccumulator over
 * their exterior rings. Area, perimeter and length instead sum the geodesic helpers ring by ring.
 * Centroids come back latitude first, although coordinates hold x, the longitude, first.
 */
#include "geometry/measures.h"

#include <cmath>

#include "geometry/geodesic.h"
#include "geometry/geos_bridge.h"
#include "geometry/wkt.h"

namespace tessel::geo {
namespace {

using LatLon = std::pair<double, double>;

FailureText no_centroid() { return fail_text(std::string(kNoCentroid)); }

// Length-weighted mean of segment midpoints over a set of line strings.
// Segments of zero length count only when all have zero length; then the
// centroid is the mean of the segments' start points.
struct LineAccumulator {
  double weight = 0.0, sx = 0.0, sy = 0.0;   // weighted sums
  double starts = 0.0, px = 0.0, py = 0.0;   // segment start points
  double singles = 0.0, qx = 0.0, qy = 0.0;  // one-coordinate lines

  // An empty line adds nothing. A line of one coordinate has no segment, so it is kept apart in
  // singles.
  void add(const std::vector<Coord>& line) {
    if (line.size() == 1) {
      singles += 1, qx += line[0].x, qy += line[0].y;
      return;
    }
    for (std::size_t i = 1; i < line.size(); ++i) {
      Coord a = line[i - 1], b = line[i];
      double len = std::hypot(b.x - a.x, b.y - a.y);
      starts += 1, px += a.x, py += a.y;
      // Each midpoint is weighted by its segment's length. For (0,0), (4,0), (4,2) the weights are
      // 4 and 2, sx is 8 + 8 and sy is 0 + 2, so the centroid is x = 16/6, y = 2/6.
      if (len > 0.0) weight += len, sx += len * (a.x + b.x) * 0.5, sy += len * (a.y + b.y) * 0.5;
    }
  }
  // The first sum with any content decides, so one-coordinate lines matter only when no line has a
  // segment.
  MessageOr<LatLon> result() const {
    if (weight > 0.0) return LatLon{sy / weight, sx / weight};
    if (starts > 0.0) return LatLon{py / starts, px / starts};
    if (singles > 0.0) return LatLon{qy / singles, qx / singles};
    return no_centroid();
  }
};

// Signed area and first moments of a ring (shoelace), taken relative to an
// origin for precision.
struct RingMoments {
  double area = 0.0, mx = 0.0, my = 0.0;
};
// Dividing mx and my by area gives the centroid relative to o. For the closed triangle (0,0),
// (3,0), (0,3) with o at zero, only the second edge counts: cross is 9, area 4.5 and mx 4.5, hence
// x = 1. The ring must repeat its first coordinate at the end, since no closing edge is added.
RingMoments ring_moments(const Ring& r, Coord o) {
  RingMoments m;
  for (std::size_t i = 1; i < r.size(); ++i) {
    double x0 = r[i - 1].x - o.x, y0 = r[i - 1].y - o.y, x1 = r[i].x - o.x, y1 = r[i].y - o.y;
    double cross = x0 * y1 - x1 * y0;
    m.area += cross * 0.5;
    m.mx += (x0 + x1) * cross / 6.0;
    m.my += (y0 + y1) * cross / 6.0;
  }
  return m;
}

// The area and moment sums of a polygon (exterior minus holes), unsigned.
struct AreaMoments {
  double area = 0.0, mx = 0.0, my = 0.0;
};
AreaMoments polygon_moments(const Polygon& p, Coord o) {
  AreaMoments out;
  auto add = [&](const Ring& r, double sign) {
    RingMoments m = ring_moments(r, o);
    // Makes the ring's direction irrelevant: a clockwise exterior of area -10 gets s = -1 and adds
    // 10, a clockwise hole of area -2 gets s = +1 and adds -2. The moments take the same factor,
    // so they stay consistent with the area.
    double s = m.area < 0 ? -sign : sign;
    out.area += s * m.area;
    out.mx += s * m.mx;
    out.my += s * m.my;
  };
  add(p.exterior, 1.0);
  for (const Ring& h : p.interiors) add(h, -1.0);
  return out;
}

MessageOr<LatLon> polygons_centroid(const std::vector<Polygon>& polys) {
  // One origin serves all polygons; otherwise their moments could not be summed. It is added back
  // at the end.
  Coord origin;
  bool found = false;
  for (const Polygon& p : polys)
    if (!p.exterior.empty()) {
      origin = p.exterior[0];
      found = true;
      break;
    }
  if (!found) return no_centroid();
  double area = 0.0, mx = 0.0, my = 0.0;
  for (const Polygon& p : polys) {
    if (p.exterior.empty()) continue;
    AreaMoments m = polygon_moments(p, origin);
    // A polygon without area has no weight here; it counts only when the total is zero.
    if (m.area == 0.0) continue;
    area += m.area, mx += m.mx, my += m.my;
  }
  if (area != 0.0) return LatLon{my / area + origin.y, mx / area + origin.x};
  // A flat polygon such as (0,0), (4,0), (0,0) has no area to divide by, so the length-weighted
  // centroid of its outline, (2,0), is used.
  LineAccumulator lines;
  for (const Polygon& p : polys) lines.add(p.exterior);
  return lines.result();
}

// Checks every coordinate container whatever the kind, and recurses into members.
bool all_finite(const Geometry& g) {
  auto ok = [](const std::vector<Coord>& cs) {
    for (Coord c : cs)
      if (!std::isfinite(c.x) || !std::isfinite(c.y)) return false;
    return true;
  };
  if (!ok(g.coords)) return false;
  for (const Ring& l : g.lines)
    if (!ok(l)) return false;
  for (const Polygon& p : g.polygons) {
    if (!ok(p.exterior)) return false;
    for (const Ring& h : p.interiors)
      if (!ok(h)) return false;
  }
  for (const Geometry& m : g.members)
    if (!all_finite(m)) return false;
  return true;
}

double polygon_area(const Polygon& p) {
  double a = ring_geodesic_area(p.exterior);
  for (const Ring& h : p.interiors) a -= ring_geodesic_area(h);
  return a;
}

}  // namespace

MessageOr<LatLon> geometry_centroid(const Geometry& g) {
  switch (g.kind) {
    case GeometryKind::Point: return LatLon{g.coords[0].y, g.coords[0].x};
    case GeometryKind::LineString: {
      if (g.coords.empty()) return no_centroid();
      LineAccumulator acc;
      acc.add(g.coords);
      return acc.result();
    }
    case GeometryKind::Polygon:
      if (g.polygons.empty() || g.polygons[0].exterior.empty()) return no_centroid();
      return polygons_centroid(g.polygons);
    case GeometryKind::MultiPoint: {
      // Guards the division below: zero points would give 0/0.
      if (g.coords.empty()) return no_centroid();
      double sx = 0.0, sy = 0.0;
      for (Coord c : g.coords) sx += c.x, sy += c.y;
      auto n = static_cast<double>(g.coords.size());
      return LatLon{sy / n, sx / n};
    }
    case GeometryKind::MultiLineString: {
      LineAccumulator acc;
      for (const Ring& l : g.lines) acc.add(l);
      return acc.result();
    }
    case GeometryKind::MultiPolygon: return polygons_centroid(g.polygons);
    case GeometryKind::Rect:
      return LatLon{(g.coords[0].y + g.coords[1].y) * 0.5, (g.coords[0].x + g.coords[1].x) * 0.5};
    case GeometryKind::Line:
    case GeometryKind::GeometryCollection:
    case GeometryKind::Triangle: return no_centroid();
  }
  return no_centroid();
}

MessageOr<LatLon> wkt_centroid(std::string_view text) {
  Geometry g = TESSEL_TRY_MSG(parse_wkt(text));
  return geometry_centroid(g);
}

MessageOr<double> geometry_area(const Geometry& g) {
  switch (g.kind) {
    case GeometryKind::Polygon: return g.polygons.empty() ? 0.0 : polygon_area(g.polygons[0]);
    case GeometryKind::MultiPolygon: {
      double total = 0.0;
      for (const Polygon& p : g.polygons) total += polygon_area(p);
      return total;
    }
    case GeometryKind::Rect: return polygon_area(rect_polygon(g.coords[0], g.coords[1]));
    default: return fail_text("area() requires a polygon geometry");
  }
}

MessageOr<double> geometry_perimeter(const Geometry& g) {
  switch (g.kind) {
    case GeometryKind::LineString: return ring_geodesic_length(g.coords);
    case GeometryKind::Polygon: return g.polygons.empty() ? 0.0 : ring_geodesic_length(g.polygons[0].exterior);
    case GeometryKind::MultiLineString: {
      // Negative zero leaves any first summand unchanged, even -0.0; with no members the total
      // still compares equal to 0.0.
      double total = -0.0;
      for (const Ring& l : g.lines) total += ring_geodesic_length(l);
      return total;
    }
    case GeometryKind::MultiPolygon: {
      double total = -0.0;
      for (const Polygon& p : g.polygons) total += ring_geodesic_length(p.exterior);
      return total;
    }
    case GeometryKind::Rect: return ring_geodesic_length(rect_polygon(g.coords[0], g.coords[1]).exterior);
    default: return fail_text("perimeter() requires a polygon or line geometry");
  }
}

// Cannot refuse, unlike geometry_perimeter: kinds not listed, Rect among them, give 0.
double geometry_length(const Geometry& g) {
  auto polygon_length = [](const Polygon& p) {
    double total = ring_geodesic_length(p.exterior);
    for (const Ring& h : p.interiors) total += ring_geodesic_length(h);
    return total;
  };
  switch (g.kind) {
    case GeometryKind::LineString: return ring_geodesic_length(g.coords);
    case GeometryKind::Polygon: return g.polygons.empty() ? 0.0 : polygon_length(g.polygons[0]);
    case GeometryKind::MultiLineString: {
      double total = -0.0;
      for (const Ring& l : g.lines) total += ring_geodesic_length(l);
      return total;
    }
    case GeometryKind::MultiPolygon: {
      double total = -0.0;
      for (const Polygon& p : g.polygons) total += polygon_length(p);
      return total;
    }
    default: return 0.0;
  }
}

// The finite check comes first, so NaN or infinite coordinates are not handed to GEOS.
bool geometry_is_valid(const Geometry& g) { return all_finite(g) && geos::is_valid(g); }

}  // namespace tessel::geo
