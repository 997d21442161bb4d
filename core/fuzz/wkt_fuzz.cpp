// libFuzzer target: any bytes as WKT text. A parse either refuses with an
// "Invalid WKT: " message or gives a geometry that writes back to WKT, which
// is read again; the measures and predicates then run on it
// (and on the pair of it with a fixed polygon) without crashing. Set
// operations and buffers go to GEOS only for small inputs, so a run spends
// its time in our reader rather than in overlay.
//
//   build/fuzz/core/fuzz/wkt_fuzz -max_total_time=180 corpus/ core/fuzz/seeds/wkt_fuzz
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "geometry/constructions.h"
#include "geometry/measures.h"
#include "geometry/spatial_relations.h"
#include "geometry/wkt.h"

namespace {

using namespace tessel;
using namespace tessel::geo;

std::size_t coordinate_count(const Geometry& g) {
  std::size_t n = g.coords.size();
  for (const Polygon& p : g.polygons) {
    n += p.exterior.size();
    for (const Ring& r : p.interiors) n += r.size();
  }
  for (const Ring& l : g.lines) n += l.size();
  for (const Geometry& m : g.members) n += coordinate_count(m);
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = parse_wkt(text);
  if (!parsed.ok()) {
    if (!parsed.message().starts_with("Invalid WKT: ")) std::abort();
    return 0;
  }
  const Geometry& g = *parsed;
  const std::string written = format_wkt(g);
  // The written text is read again (a polygon with an empty ring does not
  // write back to text that reads, so equality is not required).
  if (auto again = parse_wkt(written); again.ok()) (void)format_wkt(*again);

  (void)geometry_centroid(g);
  (void)geometry_area(g);
  (void)geometry_perimeter(g);
  (void)geometry_length(g);
  (void)geometry_is_valid(g);
  static const Geometry square = *parse_wkt("POLYGON((0 0,1 0,1 1,0 1,0 0))");
  (void)geometries_intersect(g, square);
  (void)geometry_contains(square, g);
  (void)point_in_geometry(g, 0.5, 0.5);
  (void)geometry_near_point(g, 0.5, 0.5);
  if (coordinate_count(g) <= 64) {
    (void)geometry_distance(g, square);
    (void)geometry_union(g, square);
    (void)geometry_difference(square, g);
    (void)geometry_buffer(g, 1000.0);
    (void)geometry_convex_hull({g, square});
  }
  return 0;
}
