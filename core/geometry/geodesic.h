// Geodesic measures on the WGS-84 ellipsoid (equatorial radius 6378137 m,
// flattening 1/298.257223563), by Karney's algorithms. The ellipsoid's
// constants are computed once per process, on first use, under a one-time
// guard; afterwards any thread reads them without a lock.
#pragma once

#include "geometry/geometry.h"

namespace tessel::geo {

// Length in metres of the shortest geodesic between two positions given in
// degrees, latitude before longitude. Never fails.
double wgs84_geodesic(double lat1, double lon1, double lat2, double lon2);

// Unsigned area in square metres enclosed by a ring (x = longitude,
// y = latitude): the magnitude of its signed geodesic area, so a ring gives
// the same area whichever way it runs (a clockwise city never measures as the
// rest of the Earth).
double ring_geodesic_area(const Ring& ring);

// Sum of wgs84_geodesic over consecutive coordinates; 0 below two.
double ring_geodesic_length(const Ring& ring);

}  // namespace tessel::geo
