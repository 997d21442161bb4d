#include "geometry/geodesic.h"

#include <cmath>

#include <GeographicLib/Geodesic.hpp>
#include <GeographicLib/PolygonArea.hpp>

namespace tessel::geo {
namespace {

// Built once, on the first call anywhere in the process (function-local
// statics are initialised under the language's one-time guard).
const GeographicLib::Geodesic& wgs84() {
  static const GeographicLib::Geodesic ellipsoid(6378137.0, 1.0 / 298.257223563);
  return ellipsoid;
}

}  // namespace

double wgs84_geodesic(double lat1, double lon1, double lat2, double lon2) {
  double s12 = 0.0;
  wgs84().Inverse(lat1, lon1, lat2, lon2, s12);
  return s12;
}

double ring_geodesic_area(const Ring& ring) {
  GeographicLib::PolygonArea poly(wgs84(), false);
  std::size_t n = ring.size();
  // The closing coordinate repeats the first; the area closes the ring itself.
  if (n > 1 && ring.front() == ring.back()) --n;
  for (std::size_t i = 0; i < n; ++i) poly.AddPoint(ring[i].y, ring[i].x);
  double perimeter = 0.0;
  double area = 0.0;
  // Signed (counter-clockwise positive), then its magnitude: a ring encloses
  // the smaller region whichever way it runs.
  poly.Compute(false, true, perimeter, area);
  return std::fabs(area);
}

double ring_geodesic_length(const Ring& ring) {
  double total = 0.0;
  for (std::size_t i = 1; i < ring.size(); ++i)
    total += wgs84_geodesic(ring[i - 1].y, ring[i - 1].x, ring[i].y, ring[i].x);
  return total;
}

}  // namespace tessel::geo
