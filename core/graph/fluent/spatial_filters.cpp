/*
 * Answers spatial questions about a list of nodes from their properties: two coordinate fields, or
 * a field with a WKT shape. The configured_* functions pick the field names from the settings of
 * the selected node type, the filters and measures work on a plain node list without touching the
 * selection, and replace_with_spatial_result puts a kept list back into it. A node whose location
 * is absent or unreadable is passed over without an error, while a query shape that does not parse
 * is reported.
 */
#include "graph/fluent/spatial_filters.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <string_view>

#include "geometry/geodesic.h"
#include "geometry/measures.h"
#include "geometry/spatial_relations.h"
#include "geometry/wkt.h"
#include "graph/storage/backend/graph_backend.h"
#include "graph/storage/interner/string_interner.h"

namespace tessel::fluent {
namespace {

// Calls keep(node) for each live node, collecting those it accepts.
template <class Keep>
std::vector<NodeIndex> kept_nodes(const DirGraph& g, std::span<const NodeIndex> nodes, Keep&& keep) {
  // The result keeps the input's order and any repeats; an index that resolves to no node is
  // dropped before `keep` sees it.
  std::vector<NodeIndex> out;
  for (NodeIndex n : nodes) {
    auto node = resolve_fluent_node(g, n);
    if (node && keep(*node)) out.push_back(n);
  }
  return out;
}

// Calls visit(point) for each live node that resolve_node_point can place. Nodes without a point
// are passed over, so a caller must count visits, not input nodes.
template <class Visit>
void for_each_point(const DirGraph& g, std::span<const NodeIndex> nodes, const CoordinateFields& fields,
                    Visit&& visit) {
  for (NodeIndex n : nodes) {
    auto node = resolve_fluent_node(g, n);
    if (!node) continue;
    if (auto p = resolve_node_point(*node, fields)) visit(*p);
  }
}

}  // namespace

// An Int64, a Float64, or a text that is a whole floating-point number (a
// leading "+" or "-" allowed, no blanks around it).
std::optional<double> coordinate_value(const Value& v) {
  if (const auto* i = std::get_if<std::int64_t>(&v.data())) return static_cast<double>(*i);
  if (const auto* d = std::get_if<double>(&v.data())) return *d;
  if (const std::string* text = v.as_string()) {
    const char* begin = text->data();
    const char* end = begin + text->size();
    // from_chars reads a leading minus but no plus, and a "nan(...)" payload
    // that is no number word.
    if (begin != end && *begin == '+') {
      ++begin;
      // Without this test "+-5" would pass as -5, since from_chars accepts the minus left after
      // the plus is skipped.
      if (begin != end && *begin == '-') return std::nullopt;
    }
    if (std::string_view(begin, static_cast<std::size_t>(end - begin)).find('(') != std::string_view::npos)
      return std::nullopt;
    double out = 0.0;
    auto [ptr, ec] = std::from_chars(begin, end, out);
    // The whole text must be consumed: "12.5N" stops at the N and yields nothing, and so does a
    // number too large for a double, such as "1e999".
    if (ec == std::errc() && ptr == end && begin != end) return out;
  }
  return std::nullopt;
}

// A value that is not text and a text that does not parse as WKT both yield nothing, so callers
// cannot tell a missing shape from a malformed one.
std::optional<geo::Geometry> read_node_geometry(const FluentNode& node, const std::string& field) {
  const Value v = read_property_value(node, field);
  const std::string* text = v.as_string();
  if (text == nullptr) return std::nullopt;
  auto parsed = geo::parse_wkt(*text);
  if (!parsed.ok()) return std::nullopt;
  return std::move(parsed).value();
}

// The single-part geometries a geometry is made of: a multi-part geometry
// intersects another when one of its parts does.
void single_part_geometries(const geo::Geometry& g, std::vector<geo::Geometry>& out) {
  // Parts are appended to `out`, which is not cleared; that lets the collection case call itself
  // for each member. A collection of a point and a multi-polygon of two polygons gives three
  // parts, and a multi-part geometry with no members gives none.
  switch (g.kind) {
    case geo::GeometryKind::MultiPolygon:
      for (const geo::Polygon& p : g.polygons) out.push_back(geo::Geometry::polygon(p));
      return;
    case geo::GeometryKind::MultiPoint:
      for (const geo::Coord& c : g.coords) out.push_back(geo::Geometry::point(c));
      return;
    case geo::GeometryKind::MultiLineString:
      for (const geo::Ring& line : g.lines) out.push_back(geo::Geometry::line_string(line));
      return;
    case geo::GeometryKind::GeometryCollection:
      for (const geo::Geometry& member : g.members) single_part_geometries(member, out);
      return;
    default: out.push_back(g);
  }
}

bool shapes_intersect_by_parts(const std::vector<geo::Geometry>& a, const std::vector<geo::Geometry>& b) {
  for (const geo::Geometry& x : a)
    for (const geo::Geometry& y : b)
      if (geo::geometries_intersect(x, y)) return true;
  return false;
}

bool shapes_intersect(const geo::Geometry& a, const geo::Geometry& b) {
  std::vector<geo::Geometry> a_parts, b_parts;
  single_part_geometries(a, a_parts);
  single_part_geometries(b, b_parts);
  return shapes_intersect_by_parts(a_parts, b_parts);
}

std::optional<LatLon> resolve_node_point(const FluentNode& node, const CoordinateFields& fields) {
  auto lat = coordinate_value(read_property_value(node, fields.latitude));
  auto lon = coordinate_value(read_property_value(node, fields.longitude));
  // Both coordinates must be readable. If only one is, it is discarded and the fallback geometry
  // decides, so a point never mixes a property with a centroid.
  if (lat && lon) return LatLon{*lat, *lon};
  if (!fields.fallback_geometry) return std::nullopt;
  auto shape = read_node_geometry(node, *fields.fallback_geometry);
  if (!shape) return std::nullopt;
  auto centre = geo::geometry_centroid(*shape);
  if (!centre.ok()) return std::nullopt;
  return LatLon{centre->first, centre->second};
}

std::vector<NodeIndex> filter_within_bounds(const DirGraph& g, std::span<const NodeIndex> nodes,
                                            const CoordinateFields& fields, double min_lat, double max_lat,
                                            double min_lon, double max_lon) {
  // The records it reads from a disk graph's maps live until it returns.
  const storage::ArenaGuard read_guard = storage::begin_arena_guard(g.backend);
  return kept_nodes(g, nodes, [&](const FluentNode& node) {
    auto p = resolve_node_point(node, fields);
    // All four edges count as inside. A NaN coordinate fails every comparison, so its node is
    // dropped.
    return p && p->latitude >= min_lat && p->latitude <= max_lat && p->longitude >= min_lon && p->longitude <= max_lon;
  });
}

std::vector<NodeIndex> filter_near_point(const DirGraph& g, std::span<const NodeIndex> nodes,
                                         const CoordinateFields& fields, double lat, double lon, double max_degrees) {
  // The records it reads from a disk graph's maps live until it returns.
  const storage::ArenaGuard read_guard = storage::begin_arena_guard(g.backend);
  return kept_nodes(g, nodes, [&](const FluentNode& node) {
    auto p = resolve_node_point(node, fields);
    // Plain planar distance in degrees, with a degree of longitude weighing as much as one of
    // latitude: a node 3 degrees of latitude and 4 of longitude away is at distance 5.
    // filter_near_point_m measures the geodesic in metres instead.
    return p && std::hypot(p->latitude - lat, p->longitude - lon) <= max_degrees;
  });
}

std::vector<NodeIndex> filter_near_point_m(const DirGraph& g, std::span<const NodeIndex> nodes,
                                           const CoordinateFields& fields, double lat, double lon, double max_metres) {
  // The records it reads from a disk graph's maps live until it returns.
  const storage::ArenaGuard read_guard = storage::begin_arena_guard(g.backend);
  return kept_nodes(g, nodes, [&](const FluentNode& node) {
    auto p = resolve_node_point(node, fields);
    return p && geo::wgs84_geodesic(lat, lon, p->latitude, p->longitude) <= max_metres;
  });
}

std::vector<NodeIndex> filter_contains_point(const DirGraph& g, std::span<const NodeIndex> nodes,
                                             const std::string& geometry_field, double lat, double lon) {
  // The records it reads from a disk graph's maps live until it returns.
  const storage::ArenaGuard read_guard = storage::begin_arena_guard(g.backend);
  return kept_nodes(g, nodes, [&](const FluentNode& node) {
    auto shape = read_node_geometry(node, geometry_field);
    // A geometry collection is turned down even when it holds a polygon, because only the kind of
    // the whole shape is tested.
    if (!shape || (shape->kind != geo::GeometryKind::Polygon && shape->kind != geo::GeometryKind::MultiPolygon))
      return false;
    // This call takes longitude first, as x, while the function's own parameters have latitude
    // first.
    return geo::point_in_geometry(*shape, lon, lat);
  });
}

MessageOr<std::vector<NodeIndex>> filter_intersects_geometry(const DirGraph& g, std::span<const NodeIndex> nodes,
                                                             const std::string& geometry_field,
                                                             std::string_view query_wkt) {
  // The records it reads from a disk graph's maps live until it returns.
  const storage::ArenaGuard read_guard = storage::begin_arena_guard(g.backend);
  auto query = geo::parse_wkt(query_wkt);
  // A query that does not parse fails the whole call before any node is read, unlike a node's own
  // shape, which only drops that node.
  if (!query.ok()) return std::move(query).failure();
  // The query is split once here and reused for each node; calling shapes_intersect in the loop
  // would split it again every time.
  std::vector<geo::Geometry> query_parts;
  single_part_geometries(*query, query_parts);
  return kept_nodes(g, nodes, [&](const FluentNode& node) {
    auto shape = read_node_geometry(node, geometry_field);
    if (!shape) return false;
    std::vector<geo::Geometry> parts;
    single_part_geometries(*shape, parts);
    return shapes_intersect_by_parts(parts, query_parts);
  });
}

std::optional<LatLonBounds> selection_bounds(const DirGraph& g, std::span<const NodeIndex> nodes,
                                             const CoordinateFields& fields) {
  // The records it reads from a disk graph's maps live until it returns.
  const storage::ArenaGuard read_guard = storage::begin_arena_guard(g.backend);
  constexpr double kMax = std::numeric_limits<double>::max();
  // The bounds start inverted so that the first ordinary point replaces both ends: (59, 10) and
  // then (60, 5) give latitudes 59 to 60 and longitudes 5 to 10. `any` keeps these start values
  // from being returned when no point was seen.
  LatLonBounds b{kMax, -kMax, kMax, -kMax};
  bool any = false;
  // fmin/fmax ignore a NaN operand, so a NaN never moves a bound.
  for_each_point(g, nodes, fields, [&](const LatLon& p) {
    any = true;
    b.min_lat = std::fmin(b.min_lat, p.latitude);
    b.max_lat = std::fmax(b.max_lat, p.latitude);
    b.min_lon = std::fmin(b.min_lon, p.longitude);
    b.max_lon = std::fmax(b.max_lon, p.longitude);
  });
  if (!any) return std::nullopt;
  return b;
}

std::optional<LatLon> selection_centroid(const DirGraph& g, std::span<const NodeIndex> nodes,
                                         const CoordinateFields& fields) {
  // The records it reads from a disk graph's maps live until it returns.
  const storage::ArenaGuard read_guard = storage::begin_arena_guard(g.backend);
  double lat = 0.0, lon = 0.0;
  std::size_t count = 0;
  for_each_point(g, nodes, fields, [&](const LatLon& p) {
    lat += p.latitude;
    lon += p.longitude;
    ++count;
  });
  // Without a point there is no centroid, and the division below needs a count above zero. The
  // result is the plain mean of the coordinates: (10, 20) and (20, 40) give (15, 30).
  if (count == 0) return std::nullopt;
  return LatLon{lat / static_cast<double>(count), lon / static_cast<double>(count)};
}

std::optional<std::string> first_selected_node_type(const DirGraph& g, const Selection& selection) {
  if (selection.levels.empty()) return std::nullopt;
  for (const SelectionGroup& group : selection.levels.back().groups.entries()) {
    if (group.nodes.empty()) continue;
    // Only the first node of the first non-empty group is asked, so a mixed selection is judged by
    // that one node. If it no longer resolves, the answer is none rather than the type of a later
    // node.
    auto node = resolve_fluent_node(g, group.nodes.front());
    if (!node) return std::nullopt;
    auto name = resolve_key(*g.interner, node->type);
    if (!name.ok()) return std::nullopt;
    return std::string(*name);
  }
  return std::nullopt;
}

// The pointer leads into g.spatial_configs, so the graph keeps ownership. Null means that no
// setting applies: there are no configs, no type was found, or that type has none.
const SpatialConfig* selected_spatial_config(const DirGraph& g, const Selection& selection) {
  if (g.spatial_configs.empty()) return nullptr;
  auto type = first_selected_node_type(g, selection);
  if (!type) return nullptr;
  auto it = g.spatial_configs.find(*type);
  return it == g.spatial_configs.end() ? nullptr : &it->second;
}

CoordinateFields configured_coordinate_fields(const DirGraph& g, const Selection& selection,
                                              std::optional<std::string> latitude,
                                              std::optional<std::string> longitude) {
  CoordinateFields fields;
  if (const SpatialConfig* config = selected_spatial_config(g, selection)) {
    if (config->location) {
      fields.latitude = config->location->first;
      fields.longitude = config->location->second;
    }
    fields.fallback_geometry = config->geometry;
  }
  // Names given by the caller win over the configured ones, each on its own: a given latitude
  // still pairs with the configured longitude. The configured fallback geometry stays in either
  // case.
  if (latitude) fields.latitude = std::move(*latitude);
  if (longitude) fields.longitude = std::move(*longitude);
  return fields;
}

std::string configured_geometry_field(const DirGraph& g, const Selection& selection, std::optional<std::string> given) {
  if (given) return std::move(*given);
  const SpatialConfig* config = selected_spatial_config(g, selection);
  return config && config->geometry ? *config->geometry : std::string("geometry");
}

void replace_with_spatial_result(Selection& selection, std::vector<NodeIndex> kept, std::string level_text,
                                 std::string log_name) {
  reset_selection(selection);
  const std::uint64_t count = kept.size();
  SelectionLevel& level = selection.levels.back();
  // An empty result adds no group, but the level is still marked applied and the step recorded.
  // The count was taken above because `kept` is moved from here.
  if (!kept.empty()) level.groups.put(std::nullopt, std::move(kept));
  level.applied = true;
  level.operations.push_back(SelectionOperation{std::move(level_text)});
  record_selection_step(selection, SelectionStep{count, std::move(log_name), std::nullopt, count});
}

}  // namespace tessel::fluent
