/*
 * Makes new shapes by handing checked input to GEOS through the geos bridge. A set operation first
 * turns both operands into MultiPolygons, the buffer turns its distance into degrees and replaces
 * degenerate lines by points, and the hull reduces its input to a flat list of coordinates. Each
 * path then passes overlay_safe before it reaches the bridge, and an empty answer from the bridge
 * becomes a failure text.
 */
#include "geometry/constructions.h"

#include <algorithm>
#include <cmath>

#include "geometry/geos_bridge.h"
#include "geometry/measures.h"

namespace tessel::geo {
namespace {

// The escaped bytes are a UTF-8 em dash. The tests compare this text whole, so its wording counts
// as behaviour.
constexpr std::string_view kNotPolygonal =
    "boolean ops require polygonal input \xE2\x80\x94 use buffer() to convert lines/points first";

bool overlay_safe(const Geometry& g);

// Operand kinds are settled before coordinates, so a point operand gets the polygonal refusal even
// when its coordinates are huge.
MessageOr<Geometry> set_operation(const Geometry& a, const Geometry& b, geos::Overlay op) {
  Geometry pa = TESSEL_TRY_MSG(polygonal_operand(a));
  Geometry pb = TESSEL_TRY_MSG(polygonal_operand(b));
  if (!overlay_safe(pa) || !overlay_safe(pb))
    return fail_text("boolean ops failed: the polygons could not be overlaid");
  auto out = geos::overlay(pa, pb, op);
  if (!out) return fail_text("boolean ops failed: the polygons could not be overlaid");
  return std::move(*out);
}

Geometry empty_multi_polygon() { return Geometry::multi_polygon({}); }

// True for an empty list too, so callers rule that out before they read element 0.
bool all_equal(const std::vector<Coord>& cs) {
  return std::all_of(cs.begin(), cs.end(), [&](Coord c) { return c == cs.front(); });
}

// Appends without clearing, which lets the hull gather several geometries into one list. The kinds
// in the last cases add nothing.
void collect_coords(const Geometry& g, std::vector<Coord>& out) {
  auto polygon = [&](const Polygon& p) {
    out.insert(out.end(), p.exterior.begin(), p.exterior.end());
    for (const Ring& h : p.interiors) out.insert(out.end(), h.begin(), h.end());
  };
  switch (g.kind) {
    case GeometryKind::Point:
    case GeometryKind::LineString:
    case GeometryKind::MultiPoint: out.insert(out.end(), g.coords.begin(), g.coords.end()); break;
    case GeometryKind::MultiLineString:
      for (const Ring& l : g.lines) out.insert(out.end(), l.begin(), l.end());
      break;
    case GeometryKind::Polygon:
    case GeometryKind::MultiPolygon:
      for (const Polygon& p : g.polygons) polygon(p);
      break;
    // A Rect stores two corners only; it is expanded so that all four take part.
    case GeometryKind::Rect: polygon(rect_polygon(g.coords[0], g.coords[1])); break;
    case GeometryKind::Line:
    case GeometryKind::GeometryCollection:
    case GeometryKind::Triangle: break;
  }
}

// Coordinates far beyond any longitude or latitude overflow the overlay and
// buffer arithmetic of the geometry library (a coordinate of 5e165 crashed
// its buffer); such input is refused before it gets there.
constexpr double kLargestOverlayCoordinate = 1e12;

// Collections are walked here because collect_coords adds nothing for them; the buffer of a
// MultiLineString depends on that. A geometry without coordinates passes.
bool overlay_safe(const Geometry& g) {
  if (g.kind == GeometryKind::GeometryCollection) {
    return std::all_of(g.members.begin(), g.members.end(), [](const Geometry& m) { return overlay_safe(m); });
  }
  std::vector<Coord> coords;
  collect_coords(g, coords);
  return std::all_of(coords.begin(), coords.end(), [](Coord c) {
    return std::isfinite(c.x) && std::isfinite(c.y) && std::fabs(c.x) <= kLargestOverlayCoordinate &&
           std::fabs(c.y) <= kLargestOverlayCoordinate;
  });
}

// Shoelace sum, positive for counter-clockwise. The ring must already be closed, since no last
// edge is added: (0,0),(2,0),(0,2),(0,0) sums to 4 and gives 2.
double signed_area(const Ring& r) {
  double a = 0.0;
  for (std::size_t i = 1; i < r.size(); ++i) a += r[i - 1].x * r[i].y - r[i].x * r[i - 1].y;
  return a * 0.5;
}

}  // namespace

MessageOr<Geometry> polygonal_operand(const Geometry& g) {
  switch (g.kind) {
    case GeometryKind::Polygon:
    case GeometryKind::MultiPolygon: return Geometry::multi_polygon(g.polygons);
    case GeometryKind::Rect: {
      Coord lo = g.coords[0], hi = g.coords[1];
      // Starts at the lower right corner and runs counter-clockwise, with the closing coordinate
      // written out, so make_polygon adds none.
      return Geometry::multi_polygon(
          {make_polygon(Ring{{hi.x, lo.y}, {hi.x, hi.y}, {lo.x, hi.y}, {lo.x, lo.y}, {hi.x, lo.y}})});
    }
    default: return fail_text(std::string(kNotPolygonal));
  }
}

MessageOr<Geometry> geometry_union(const Geometry& a, const Geometry& b) {
  return set_operation(a, b, geos::Overlay::Union);
}
MessageOr<Geometry> geometry_intersection(const Geometry& a, const Geometry& b) {
  return set_operation(a, b, geos::Overlay::Intersection);
}
MessageOr<Geometry> geometry_difference(const Geometry& a, const Geometry& b) {
  return set_operation(a, b, geos::Overlay::Difference);
}

// At the equator 111320 m gives r = 1 degree. At latitude 60 the scale is (0.5 * 111320 + 111320)
// / 2 = 83490, so r is about 1.333.
MessageOr<Geometry> geometry_buffer(const Geometry& g, double metres) {
  if (metres < 0) return fail_text("buffer(): negative distances are not supported");
  double scale = 111320.0;
  // Without a centroid the equatorial scale stays. The lower bound on the cosine keeps the
  // longitude part positive at and beyond the poles.
  if (auto c = geometry_centroid(g); c.ok())
    scale = (std::max(std::cos(c->first * 0.017453292519943295), 1e-12) * 111320.0 + 111320.0) * 0.5;
  double r = metres / scale;
  Geometry input;
  switch (g.kind) {
    case GeometryKind::Point:
      // Written as a negation so that a NaN radius also ends here.
      if (!(r > 0)) return empty_multi_polygon();
      input = g;
      break;
    case GeometryKind::LineString:
      if (!(r > 0) || g.coords.empty()) return empty_multi_polygon();
      // A line whose coordinates coincide has no direction, so it is buffered as a point and gives
      // a disc.
      input = all_equal(g.coords) ? Geometry::point(g.coords[0]) : g;
      break;
    case GeometryKind::MultiLineString: {
      if (!(r > 0)) return empty_multi_polygon();
      std::vector<Geometry> parts;
      for (const Ring& l : g.lines) {
        // Skipped because the next line reads l[0].
        if (l.empty()) continue;
        parts.push_back(all_equal(l) ? Geometry::point(l[0]) : Geometry::line_string(l));
      }
      input = Geometry::collection(std::move(parts));
      break;
    }
    case GeometryKind::Polygon:
    // No radius check here: a polygon has an area of its own, so a zero distance still gives a
    // result.
    case GeometryKind::MultiPolygon: input = g; break;
    default: return fail_text("buffer(): unsupported geometry type");
  }
  if (!overlay_safe(input)) return fail_text("buffer(): the geometry could not be buffered");
  auto out = geos::buffer(input, r);
  if (!out) return fail_text("buffer(): the geometry could not be buffered");
  return std::move(*out);
}

MessageOr<Geometry> geometry_convex_hull(const std::vector<Geometry>& geometries) {
  std::vector<Coord> coords;
  for (const Geometry& g : geometries) collect_coords(g, coords);
  if (coords.empty()) return fail_text("convex_hull(): no points to hull");
  if (!overlay_safe(Geometry::multi_point(coords))) return fail_text("convex_hull(): the points could not be hulled");
  auto hull = geos::convex_hull(coords);
  if (!hull) return fail_text("convex_hull(): the points could not be hulled");
  Ring ring;
  // Collinear points hull to a line and coinciding ones to a point; both are turned into a ring
  // below.
  switch (hull->kind) {
    case GeometryKind::Polygon: ring = hull->polygons[0].exterior; break;
    case GeometryKind::LineString: ring = hull->coords; break;
    default: ring = {hull->coords[0]}; break;
  }
  // Tested first because a lone coordinate equals itself and would otherwise pass as closed.
  if (ring.size() == 1)
    ring.push_back(ring[0]);  // a single coordinate: a degenerate ring
  else if (!(ring.front() == ring.back()))
    ring.push_back(ring.front());
  // Reversing keeps the ring closed, as both ends are equal. A degenerate ring has area 0 and
  // stays as it is.
  if (signed_area(ring) < 0) std::reverse(ring.begin(), ring.end());
  Geometry out;
  out.kind = GeometryKind::Polygon;
  out.polygons.push_back(Polygon{std::move(ring), {}});
  return out;
}

}  // namespace tessel::geo
