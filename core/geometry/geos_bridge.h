// The bridge to the GEOS geometry engine: one reentrant context per thread,
// conversion of a Geometry into a GEOS geometry, and the few GEOS operations
// the spatial code uses (DE-9IM relate, validity, exact orientation).
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "geometry/geometry.h"

namespace tessel::geo::geos {

// -1 clockwise, 0 collinear, 1 counter-clockwise: where p lies relative to
// the directed segment a -> b, decided exactly.
int orientation_index(Coord a, Coord b, Coord p);

// True when the DE-9IM matrix of (a, b) matches the pattern. False when
// either geometry cannot be represented (e.g. a ring of fewer than four
// coordinates).
bool relate_pattern(const Geometry& a, const Geometry& b, const char* pattern);

// Simple-features validity; false when the geometry cannot be represented.
bool is_valid(const Geometry& g);

enum class Overlay { Intersection, Union, Difference };

// The polygonal part of a OP b as a MultiPolygon (empty when nothing of area
// remains); none when GEOS cannot represent or overlay the inputs.
std::optional<Geometry> overlay(const Geometry& a, const Geometry& b, Overlay op);

// The area within `radius` (plane degrees) of g, with round caps and joins
// and 8 segments per quarter circle, as a MultiPolygon; none on failure.
std::optional<Geometry> buffer(const Geometry& g, double radius);

// The weighted centroid of g as GEOS computes it (the parts of the highest
// dimension decide, so a collection combines its members); none for an empty
// geometry or on failure.
std::optional<Coord> weighted_centroid(const Geometry& g);

// The convex hull of the points, as GEOS gives it: a Polygon, a LineString
// (collinear points) or a Point; none on failure.
std::optional<Geometry> convex_hull(const std::vector<Coord>& points);

// An R-tree (the GEOS STRtree) over boxes, loaded once and built in bulk on
// the first query: it answers which boxes hold a point, edges included. It is
// built and queried on one thread.
class BoxTree {
 public:
  explicit BoxTree(const std::vector<BoundingBox>& boxes);
  ~BoxTree();
  BoxTree(const BoxTree&) = delete;
  BoxTree& operator=(const BoxTree&) = delete;

  // Replaces `out` by the positions (into the boxes given) of the boxes that
  // hold the point, ascending.
  void boxes_holding(Coord point, std::vector<std::size_t>& out) const;

 private:
  struct Tree;
  std::unique_ptr<Tree> tree_;
};

}  // namespace tessel::geo::geos
