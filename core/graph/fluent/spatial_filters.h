// Position tests over the nodes of a selection: a node's point is read from
// a latitude and a longitude property (numbers, or texts holding numbers),
// else from the centroid of the WKT text in a fallback geometry property;
// shapes are read as WKT from one property. The graph is only read.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "datatypes/message_or.h"
#include "geometry/geometry.h"
#include "graph/dir_graph/dir_graph.h"
#include "graph/fluent/node_reads.h"
#include "graph/fluent/selection.h"

namespace tessel::fluent {

struct CoordinateFields {
  std::string latitude = "latitude";
  std::string longitude = "longitude";
  std::optional<std::string> fallback_geometry;
};

struct LatLon {
  double latitude = 0.0;
  double longitude = 0.0;
};

// An Int64, a Float64, or a text that is a whole floating-point number.
std::optional<double> coordinate_value(const Value& v);
// The node's value of `field` parsed as WKT; none for a missing property, a
// value that is no text, or text that does not parse.
std::optional<geo::Geometry> read_node_geometry(const FluentNode& node, const std::string& field);
// The single-part geometries a geometry is made of, appended to `out`.
void single_part_geometries(const geo::Geometry& g, std::vector<geo::Geometry>& out);
// Whether a part of one list intersects a part of the other.
bool shapes_intersect_by_parts(const std::vector<geo::Geometry>& a, const std::vector<geo::Geometry>& b);
// Two geometries intersect when one part of each does.
bool shapes_intersect(const geo::Geometry& a, const geo::Geometry& b);

// The node's point, or none.
std::optional<LatLon> resolve_node_point(const FluentNode& node, const CoordinateFields& fields);

// The kept nodes, in list order (vacant slots skipped). Every comparison is
// inclusive; a NaN fails it.
std::vector<NodeIndex> filter_within_bounds(const DirGraph& g, std::span<const NodeIndex> nodes,
                                            const CoordinateFields& fields, double min_lat, double max_lat,
                                            double min_lon, double max_lon);
// Plain Euclidean distance in degrees.
std::vector<NodeIndex> filter_near_point(const DirGraph& g, std::span<const NodeIndex> nodes,
                                         const CoordinateFields& fields, double lat, double lon, double max_degrees);
// Geodesic distance on the WGS-84 ellipsoid, in metres.
std::vector<NodeIndex> filter_near_point_m(const DirGraph& g, std::span<const NodeIndex> nodes,
                                           const CoordinateFields& fields, double lat, double lon, double max_metres);
// Nodes whose (multi)polygon holds the point strictly inside; a node whose
// property is no valid WKT text is dropped.
std::vector<NodeIndex> filter_contains_point(const DirGraph& g, std::span<const NodeIndex> nodes,
                                             const std::string& geometry_field, double lat, double lon);
// The query text is parsed first: its refusal ("Invalid WKT: ...") is the
// failure, even for an empty list. Multi-part geometries and collections
// intersect when one of their parts does.
MessageOr<std::vector<NodeIndex>> filter_intersects_geometry(const DirGraph& g, std::span<const NodeIndex> nodes,
                                                             const std::string& geometry_field,
                                                             std::string_view query_wkt);

struct LatLonBounds {
  double min_lat = 0.0, max_lat = 0.0, min_lon = 0.0, max_lon = 0.0;
};
// Over the nodes that have a point; none when no node has one.
std::optional<LatLonBounds> selection_bounds(const DirGraph& g, std::span<const NodeIndex> nodes,
                                             const CoordinateFields& fields);
// The plain mean of the points' latitudes and longitudes.
std::optional<LatLon> selection_centroid(const DirGraph& g, std::span<const NodeIndex> nodes,
                                         const CoordinateFields& fields);

// The type of the first node of the last level (none when it holds none).
std::optional<std::string> first_selected_node_type(const DirGraph& g, const Selection& selection);

// The spatial configuration of the first selected node's type, or null.
const SpatialConfig* selected_spatial_config(const DirGraph& g, const Selection& selection);
// The coordinate fields of a call over the selection: the configured
// location of the first selected node's type, else "latitude" and
// "longitude", each replaced by a given name on its own; the fallback
// geometry is the type's configured geometry field.
CoordinateFields configured_coordinate_fields(const DirGraph& g, const Selection& selection,
                                              std::optional<std::string> latitude,
                                              std::optional<std::string> longitude);
// A given geometry field as it is; else the first selected type's configured
// geometry field, else "geometry".
std::string configured_geometry_field(const DirGraph& g, const Selection& selection, std::optional<std::string> given);

// Replaces the selection by one level holding the kept nodes as a root
// group (no group when nothing was kept), logged under `level_text`, and a
// query log of one entry `log_name` with the kept count.
void replace_with_spatial_result(Selection& selection, std::vector<NodeIndex> kept, std::string level_text,
                                 std::string log_name);

}  // namespace tessel::fluent
