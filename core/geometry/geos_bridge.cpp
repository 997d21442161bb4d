/*
 * Converts geometries into GEOS objects, runs a GEOS operation on them and copies the answer back
 * into plain values, so no GEOS pointer reaches a caller. Geometry inputs go through to_geos
 * first; overlay and buffer then read their result with multi_polygon_of, while convex_hull reads
 * it by type. A null pointer marks a failed conversion and becomes none or false at the public
 * functions. GeomPtr owns geometries between calls, and ctx supplies the calling thread's handle.
 */
#include "geometry/geos_bridge.h"

#include <geos_c.h>

#include <algorithm>
#include <vector>

namespace tessel::geo::geos {
namespace {

void ignore_message(const char*, void*) {}

// One GEOS context per thread: the reentrant API is not safe to share.
struct ThreadContext {
  GEOSContextHandle_t handle;
  ThreadContext() : handle(GEOS_init_r()) {
    GEOSContext_setNoticeMessageHandler_r(handle, &ignore_message, nullptr);
    GEOSContext_setErrorMessageHandler_r(handle, &ignore_message, nullptr);
  }
  ~ThreadContext() { GEOS_finish_r(handle); }
  ThreadContext(const ThreadContext&) = delete;
  ThreadContext& operator=(const ThreadContext&) = delete;
};

GEOSContextHandle_t ctx() {
  thread_local ThreadContext context;
  return context.handle;
}

// Frees a geometry with the handle of whichever thread drops it, since the pointer stores no
// handle of its own.
struct GeomDeleter {
  void operator()(GEOSGeometry* g) const { GEOSGeom_destroy_r(ctx(), g); }
};
using GeomPtr = std::unique_ptr<GEOSGeometry, GeomDeleter>;

// Interleaves the coordinates, so (1,2), (3,4) becomes 1, 2, 3, 4 with a count of 2. The two zeros
// at the end say there is no Z and no M value. GEOS copies the buffer, so the local vector may go
// away on return.
GEOSCoordSequence* make_sequence(const std::vector<Coord>& coords) {
  std::vector<double> flat;
  flat.reserve(coords.size() * 2);
  for (Coord c : coords) {
    flat.push_back(c.x);
    flat.push_back(c.y);
  }
  return GEOSCoordSeq_copyFromBuffer_r(ctx(), flat.data(), static_cast<unsigned>(coords.size()), 0, 0);
}

GEOSGeometry* make_point(Coord c) { return GEOSGeom_createPointFromXY_r(ctx(), c.x, c.y); }

GEOSGeometry* make_line(const std::vector<Coord>& coords) {
  // An empty line is a legal geometry; a line of one coordinate is not, and GEOS answers it with
  // null.
  if (coords.empty()) return GEOSGeom_createEmptyLineString_r(ctx());
  GEOSCoordSequence* seq = make_sequence(coords);
  return seq ? GEOSGeom_createLineString_r(ctx(), seq) : nullptr;
}

GEOSGeometry* make_ring(const std::vector<Coord>& coords) {
  GEOSCoordSequence* seq = make_sequence(coords);
  return seq ? GEOSGeom_createLinearRing_r(ctx(), seq) : nullptr;  // takes the sequence, even on failure
}

// Shell and holes stay in GeomPtr until all of them exist, so an early return frees those already
// built. Only then are they released to GEOS.
GEOSGeometry* make_polygon_geom(const Polygon& p) {
  if (p.exterior.empty()) return GEOSGeom_createEmptyPolygon_r(ctx());
  GeomPtr shell(make_ring(p.exterior));
  if (!shell) return nullptr;
  std::vector<GeomPtr> holes;
  for (const Ring& r : p.interiors) {
    if (r.empty()) continue;
    holes.emplace_back(make_ring(r));
    if (!holes.back()) return nullptr;
  }
  // GEOS takes the rings whether or not it succeeds.
  std::vector<GEOSGeometry*> raw;
  for (GeomPtr& h : holes) raw.push_back(h.release());
  return GEOSGeom_createPolygon_r(ctx(), shell.release(), raw.data(), static_cast<unsigned>(raw.size()));
}

GEOSGeometry* make_collection(int type, std::vector<GeomPtr> parts) {
  // GEOS takes the parts whether or not it succeeds.
  std::vector<GEOSGeometry*> raw;
  for (GeomPtr& p : parts) raw.push_back(p.release());
  return GEOSGeom_createCollection_r(ctx(), type, raw.data(), static_cast<unsigned>(raw.size()));
}

// Returns null when any part fails to convert: one bad member fails the whole collection, and the
// parts built so far are freed with their vector. Point, Rect and Triangle index coords directly,
// so they need at least one, two and three coordinates.
GeomPtr to_geos(const Geometry& g) {
  switch (g.kind) {
    case GeometryKind::Point: return GeomPtr(make_point(g.coords[0]));
    case GeometryKind::Line:
    case GeometryKind::LineString: return GeomPtr(make_line(g.coords));
    case GeometryKind::Polygon:
      return GeomPtr(g.polygons.empty() ? GEOSGeom_createEmptyPolygon_r(ctx()) : make_polygon_geom(g.polygons[0]));
    case GeometryKind::Rect: return GeomPtr(make_polygon_geom(rect_polygon(g.coords[0], g.coords[1])));
    case GeometryKind::Triangle:
      return GeomPtr(make_polygon_geom(make_polygon(Ring{g.coords[0], g.coords[1], g.coords[2]})));
    case GeometryKind::MultiPoint: {
      std::vector<GeomPtr> parts;
      for (Coord c : g.coords) {
        parts.emplace_back(make_point(c));
        if (!parts.back()) return nullptr;
      }
      return GeomPtr(make_collection(GEOS_MULTIPOINT, std::move(parts)));
    }
    case GeometryKind::MultiLineString: {
      std::vector<GeomPtr> parts;
      for (const Ring& l : g.lines) {
        parts.emplace_back(make_line(l));
        if (!parts.back()) return nullptr;
      }
      return GeomPtr(make_collection(GEOS_MULTILINESTRING, std::move(parts)));
    }
    case GeometryKind::MultiPolygon: {
      std::vector<GeomPtr> parts;
      for (const Polygon& p : g.polygons) {
        parts.emplace_back(make_polygon_geom(p));
        if (!parts.back()) return nullptr;
      }
      return GeomPtr(make_collection(GEOS_MULTIPOLYGON, std::move(parts)));
    }
    case GeometryKind::GeometryCollection: {
      std::vector<GeomPtr> parts;
      for (const Geometry& m : g.members) {
        parts.push_back(to_geos(m));
        if (!parts.back()) return nullptr;
      }
      return GeomPtr(make_collection(GEOS_GEOMETRYCOLLECTION, std::move(parts)));
    }
  }
  return nullptr;
}

// Works for points, lines and rings, the types that have a coordinate sequence. The sequence
// belongs to g and must not be freed here. After a failure, out may hold partly read coordinates.
bool read_sequence(const GEOSGeometry* g, std::vector<Coord>& out) {
  const GEOSCoordSequence* seq = GEOSGeom_getCoordSeq_r(ctx(), g);
  if (seq == nullptr) return false;
  unsigned n = 0;
  if (GEOSCoordSeq_getSize_r(ctx(), seq, &n) == 0) return false;
  out.resize(n);
  for (unsigned i = 0; i < n; ++i)
    if (GEOSCoordSeq_getXY_r(ctx(), seq, i, &out[i].x, &out[i].y) == 0) return false;
  return true;
}

// Appends holes to out, so out should start empty. An empty polygon leaves it untouched and still
// counts as success. The ring pointers are borrowed from g.
bool read_polygon(const GEOSGeometry* g, Polygon& out) {
  if (GEOSisEmpty_r(ctx(), g) == 1) return true;
  const GEOSGeometry* shell = GEOSGetExteriorRing_r(ctx(), g);
  if (shell == nullptr || !read_sequence(shell, out.exterior)) return false;
  int holes = GEOSGetNumInteriorRings_r(ctx(), g);
  for (int i = 0; i < holes; ++i) {
    out.interiors.emplace_back();
    const GEOSGeometry* ring = GEOSGetInteriorRingN_r(ctx(), g, i);
    if (ring == nullptr || !read_sequence(ring, out.interiors.back())) return false;
  }
  return true;
}

// Collects every polygon with area of a GEOS result, however it is nested.
bool collect_polygons(const GEOSGeometry* g, std::vector<Polygon>& out) {
  // Lines and points fall through to the final return and are dropped without failing: two squares
  // that share only an edge intersect in a line, so nothing is collected.
  int type = GEOSGeomTypeId_r(ctx(), g);
  if (type == GEOS_POLYGON) {
    if (GEOSisEmpty_r(ctx(), g) == 1) return true;
    double area = 0.0;
    // Flat polygons are skipped; one whose area GEOS cannot compute is kept.
    if (GEOSArea_r(ctx(), g, &area) == 1 && area <= 0.0) return true;
    out.emplace_back();
    return read_polygon(g, out.back());
  }
  if (type == GEOS_MULTIPOLYGON || type == GEOS_GEOMETRYCOLLECTION) {
    int n = GEOSGetNumGeometries_r(ctx(), g);
    for (int i = 0; i < n; ++i)
      if (!collect_polygons(GEOSGetGeometryN_r(ctx(), g, i), out)) return false;
  }
  return true;
}

// Twice the signed area, positive for a counter-clockwise ring. The closed unit square (0,0),
// (1,0), (1,1), (0,1), (0,0) sums 0 + 1 + 1 + 0 = 2. It is not halved because the caller uses only
// the sign.
double ring_signed_area(const Ring& r) {
  double a = 0.0;
  for (std::size_t i = 1; i < r.size(); ++i) a += r[i - 1].x * r[i].y - r[i].x * r[i - 1].y;
  return a;
}

// Exterior rings counter-clockwise, holes clockwise: the orientation the
// geodesic area reads as "the area enclosed".
void orient_for_area(Polygon& p) {
  if (ring_signed_area(p.exterior) < 0) std::reverse(p.exterior.begin(), p.exterior.end());
  for (Ring& h : p.interiors)
    if (ring_signed_area(h) > 0) std::reverse(h.begin(), h.end());
}

// Finding no polygon is a success with an empty list. The result holds copies, so g can be freed
// afterwards.
std::optional<Geometry> multi_polygon_of(const GEOSGeometry* g) {
  std::vector<Polygon> polys;
  if (!collect_polygons(g, polys)) return std::nullopt;
  for (Polygon& p : polys) orient_for_area(p);
  Geometry out;
  out.kind = GeometryKind::MultiPolygon;
  out.polygons = std::move(polys);
  return out;
}

}  // namespace

std::optional<Geometry> overlay(const Geometry& a, const Geometry& b, Overlay op) {
  GeomPtr ga = to_geos(a);
  GeomPtr gb = to_geos(b);
  if (!ga || !gb) return std::nullopt;
  GeomPtr result;
  switch (op) {
    case Overlay::Intersection: result.reset(GEOSIntersection_r(ctx(), ga.get(), gb.get())); break;
    case Overlay::Union: result.reset(GEOSUnion_r(ctx(), ga.get(), gb.get())); break;
    case Overlay::Difference: result.reset(GEOSDifference_r(ctx(), ga.get(), gb.get())); break;
  }
  if (!result) return std::nullopt;
  return multi_polygon_of(result.get());
}

std::optional<Geometry> buffer(const Geometry& g, double radius) {
  GeomPtr gg = to_geos(g);
  if (!gg) return std::nullopt;
  // The 5.0 is the mitre limit, which has no effect with round joins.
  GeomPtr result(GEOSBufferWithStyle_r(ctx(), gg.get(), radius, 8, GEOSBUF_CAP_ROUND, GEOSBUF_JOIN_ROUND, 5.0));
  if (!result) return std::nullopt;
  return multi_polygon_of(result.get());
}

std::optional<Coord> weighted_centroid(const Geometry& g) {
  GeomPtr gg = to_geos(g);
  // GEOSisEmpty_r gives 2 on an exception, so comparing with 0 treats a failed check like an empty
  // geometry.
  if (!gg || GEOSisEmpty_r(ctx(), gg.get()) != 0) return std::nullopt;
  GeomPtr c(GEOSGetCentroid_r(ctx(), gg.get()));
  if (!c || GEOSisEmpty_r(ctx(), c.get()) != 0) return std::nullopt;
  double x = 0.0, y = 0.0;
  if (GEOSGeomGetX_r(ctx(), c.get(), &x) == 0 || GEOSGeomGetY_r(ctx(), c.get(), &y) == 0) return std::nullopt;
  return Coord{x, y};
}

std::optional<Geometry> convex_hull(const std::vector<Coord>& points) {
  GeomPtr mp = to_geos(Geometry::multi_point(points));
  if (!mp) return std::nullopt;
  GeomPtr hull(GEOSConvexHull_r(ctx(), mp.get()));
  if (!hull) return std::nullopt;
  Geometry out;
  // The hull's type depends on the points: (0,0), (1,1), (2,2) collapse to a line from (0,0) to
  // (2,2), and repeats of one point to a point.
  switch (GEOSGeomTypeId_r(ctx(), hull.get())) {
    case GEOS_POLYGON: {
      Polygon p;
      if (!read_polygon(hull.get(), p)) return std::nullopt;
      return Geometry::polygon(std::move(p));
    }
    case GEOS_LINESTRING: {
      std::vector<Coord> line;
      if (!read_sequence(hull.get(), line)) return std::nullopt;
      return Geometry::line_string(std::move(line));
    }
    case GEOS_POINT: {
      double x = 0.0, y = 0.0;
      if (GEOSGeomGetX_r(ctx(), hull.get(), &x) == 0 || GEOSGeomGetY_r(ctx(), hull.get(), &y) == 0) return std::nullopt;
      return Geometry::point(Coord{x, y});
    }
    default: return std::nullopt;
  }
}

int orientation_index(Coord a, Coord b, Coord p) { return GEOSOrientationIndex_r(ctx(), a.x, a.y, b.x, b.y, p.x, p.y); }

bool relate_pattern(const Geometry& a, const Geometry& b, const char* pattern) {
  GeomPtr ga = to_geos(a);
  GeomPtr gb = to_geos(b);
  if (!ga || !gb) return false;
  // The call gives 2 on an exception; only 1 counts as a match, so a failure reads as false.
  return GEOSRelatePattern_r(ctx(), ga.get(), gb.get(), pattern) == 1;
}

bool is_valid(const Geometry& g) {
  GeomPtr gg = to_geos(g);
  if (!gg) return false;
  return GEOSisValid_r(ctx(), gg.get()) == 1;
}

// Once constructed, a set index holds every box; when it is null, queries scan boxes, which is
// filled either way.
struct BoxTree::Tree {
  GEOSSTRtree* index = nullptr;
  // The tree keeps pointers to its items' geometries: they live with it.
  std::vector<GeomPtr> envelopes;
  std::vector<BoundingBox> boxes;
};

BoxTree::BoxTree(const std::vector<BoundingBox>& boxes) : tree_(std::make_unique<Tree>()) {
  tree_->boxes = boxes;
  tree_->index = GEOSSTRtree_create_r(ctx(), 10);
  tree_->envelopes.reserve(boxes.size());
  for (std::size_t i = 0; i < boxes.size(); ++i) {
    // A two-point line spans exactly the box, a degenerate one included.
    if (tree_->index == nullptr) return;
    GeomPtr envelope(make_line({boxes[i].min, boxes[i].max}));
    if (!envelope) {
      // Without every box in the tree, queries scan the boxes instead.
      GEOSSTRtree_destroy_r(ctx(), tree_->index);
      tree_->index = nullptr;
      return;
    }
    // The item is the box position plus one, packed into a pointer, so that position 0 is not
    // stored as null. The query callback subtracts the one again.
    GEOSSTRtree_insert_r(ctx(), tree_->index, envelope.get(), reinterpret_cast<void*>(i + 1));
    tree_->envelopes.push_back(std::move(envelope));
  }
}

BoxTree::~BoxTree() {
  // The index goes first, while the envelopes it points to still exist; tree_ frees those
  // afterwards.
  if (tree_->index != nullptr) GEOSSTRtree_destroy_r(ctx(), tree_->index);
}

void BoxTree::boxes_holding(Coord point, std::vector<std::size_t>& out) const {
  out.clear();
  if (tree_->index == nullptr) {
    for (std::size_t i = 0; i < tree_->boxes.size(); ++i)
      if (box_holds(tree_->boxes[i], point)) out.push_back(i);
    return;
  }
  GeomPtr probe(make_point(point));
  if (!probe) return;
  struct Found {
    const std::vector<BoundingBox>* boxes;
    Coord point;
    std::vector<std::size_t>* out;
  } found{&tree_->boxes, point, &out};
  // The C callback cannot capture, so its inputs travel through found. The tree compares envelopes
  // only, and box_holds makes the final decision on each candidate, the same test the scan uses.
  GEOSSTRtree_query_r(
      ctx(), tree_->index, probe.get(),
      [](void* item, void* data) {
        auto* f = static_cast<Found*>(data);
        const std::size_t at = reinterpret_cast<std::size_t>(item) - 1;
        if (box_holds((*f->boxes)[at], f->point)) f->out->push_back(at);
      },
      &found);
  // The tree reports hits in its own order, while callers are promised ascending positions.
  std::sort(out.begin(), out.end());
}

}  // namespace tessel::geo::geos
