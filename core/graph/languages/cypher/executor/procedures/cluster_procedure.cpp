// CALL cluster({...}): groups the nodes the preceding clauses bound, by
// numeric properties (k-means, or DBSCAN over Euclidean distances) or by
// where they lie (DBSCAN over geodesic metres, or k-means on latitude and
// longitude, read through each node type's spatial configuration), one row
// per clustered node.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cctype>
#include <cmath>

#include <absl/container/flat_hash_set.h>

#include "geometry/measures.h"
#include "graph/algorithms/point_clusters.h"
#include "graph/fluent/spatial_filters.h"
#include "graph/languages/cypher/executor/execution_support.h"
#include "graph/languages/cypher/executor/match/dir_graph_reader.h"
#include "graph/languages/cypher/executor/procedures/procedure_families.h"
#include "graph/storage/backend/graph_backend.h"

namespace tessel::cypher::exec {
namespace {

// Turns the nodes bound by earlier clauses into cluster labels. The parameters are read into one
// struct over its defaults, the nodes are gathered without repeats, each becomes a point or a row
// of features, and an algorithm labels them. An empty property list selects the spatial path, a
// filled one the feature path. On both, `kept` grows in step with the points or rows, so a label's
// position leads back to its node. Nodes without a usable value are left out, and the call fails
// when none remain.
struct ClusterParams {
  std::string method = "dbscan";
  double eps = 0.5;
  std::uint64_t min_points = 3, k = 5, max_iterations = 100;
  bool normalize = false;
  std::vector<std::string> properties;
};

// An integer, or a float truncated toward zero; negative and NaN give 0.
std::uint64_t cluster_count_param(const ProcedureParams& p, std::string_view key, std::uint64_t fallback) {
  const Value* v = find_param(p, key);
  if (v == nullptr) return fallback;
  if (const std::int64_t* i = v->as_int()) return *i < 0 ? 0 : static_cast<std::uint64_t>(*i);
  // NaN needs its own test: it compares false with 0 and would otherwise reach the cast, which has
  // no defined result for it. 7.9 gives 7 and -2.5 gives 0.
  if (const double* d = v->as_float()) return std::isnan(*d) || *d < 0 ? 0 : static_cast<std::uint64_t>(*d);
  // A value of another type, such as the text "5", is treated like an absent parameter.
  return fallback;
}

// The String elements of a list, or of a text holding a bracketed list.
std::vector<std::string> cluster_property_names(const Value* v) {
  std::vector<std::string> names;
  if (v == nullptr) return names;
  // Elements that are not strings are passed over without an error, so [1, 'age'] gives just age.
  if (const auto* list = v->as_list()) {
    for (const Value& item : *list)
      if (const std::string* s = item.as_string()) names.push_back(*s);
    return names;
  }
  const std::string* text = v->as_string();
  if (text == nullptr) return names;
  std::string_view t = *text;
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) t.remove_prefix(1);
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.remove_suffix(1);
  // Text without both brackets yields no names, which sends the call down the spatial path. The
  // length test also keeps the subtraction of 2 below from wrapping.
  if (t.size() < 2 || t.front() != '[' || t.back() != ']') return names;
  // Quoted names between the brackets.
  char quote = 0;
  std::string current;
  // `quote` holds the mark that opened the current name, or 0 between names, where everything but
  // a quote is ignored. The same mark must close the name, so ['age', "o'k"] gives age and o'k.
  for (char c : t.substr(1, t.size() - 2)) {
    if (quote != 0) {
      if (c == quote) {
        names.push_back(current);
        current.clear();
        quote = 0;
      } else {
        current += c;
      }
    } else if (c == '\'' || c == '"') {
      quote = c;
    }
  }
  return names;
}

// A value of the wrong type leaves the default in place instead of failing. The method is
// lowercased here and checked by the caller, so 'KMeans' is accepted.
ClusterParams read_cluster_params(const ProcedureParams& p) {
  ClusterParams out;
  if (const Value* v = find_param(p, "method"); v && v->as_string()) {
    out.method = *v->as_string();
    std::transform(out.method.begin(), out.method.end(), out.method.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  }
  // The same number is a distance in metres on the spatial path and a distance between feature
  // rows on the property path, where `normalize` changes the scale it is measured on.
  if (const Value* v = find_param(p, "eps")) {
    if (const double* d = v->as_float()) out.eps = *d;
    if (const std::int64_t* i = v->as_int()) out.eps = static_cast<double>(*i);
  }
  out.min_points = cluster_count_param(p, "min_points", 3);
  out.k = cluster_count_param(p, "k", 5);
  out.max_iterations = cluster_count_param(p, "max_iterations", 100);
  if (const Value* v = find_param(p, "normalize"); v && v->as_bool()) out.normalize = *v->as_bool();
  out.properties = cluster_property_names(find_param(p, "properties"));
  return out;
}

// An id counts as its number, so it can serve as a feature. Text gives none here, even when it
// spells a number, unlike the coordinates read below.
std::optional<double> numeric_feature(const std::optional<Value>& v) {
  if (!v) return std::nullopt;
  if (const auto* id = std::get_if<UniqueId>(&v->data())) return static_cast<double>(id->value);
  if (const std::int64_t* i = v->as_int()) return static_cast<double>(*i);
  if (const double* d = v->as_float()) return *d;
  return std::nullopt;
}

// The node's position through its type's spatial configuration: the
// location fields ("latitude" and "longitude" when none are named) holding
// numbers or numeric texts, else the centroid of the configured geometry;
// none for a type without a configuration.
std::optional<algo::GeoPoint> node_spatial_point(const DirGraph& g, storage::NodeIndex node) {
  if (g.spatial_configs.empty()) return std::nullopt;
  auto type = storage::backend_node_type(g.backend, node);
  if (!type) return std::nullopt;
  auto name = interned_name(g, type->value);
  if (!name) return std::nullopt;
  auto config = g.spatial_configs.find(std::string(*name));
  if (config == g.spatial_configs.end()) return std::nullopt;
  const SpatialConfig& c = config->second;
  const auto coordinate = [&](const std::string& field) -> std::optional<double> {
    auto v = storage::node_property_by_index(g.backend, node, name_key(field));
    return v ? fluent::coordinate_value(*v) : std::nullopt;
  };
  // A configured location names both fields, latitude first, so the default names apply to both or
  // to neither.
  auto lat = coordinate(c.location ? c.location->first : std::string("latitude"));
  auto lon = coordinate(c.location ? c.location->second : std::string("longitude"));
  // One coordinate without the other is not enough, and the geometry is tried instead.
  if (lat && lon) return algo::GeoPoint{*lat, *lon};
  if (!c.geometry) return std::nullopt;
  auto wkt = storage::node_property_by_index(g.backend, node, name_key(*c.geometry));
  const std::string* text = wkt ? wkt->as_string() : nullptr;
  if (text == nullptr) return std::nullopt;
  // Geometry text that cannot be read leaves the node without a position rather than failing the
  // call. The pair is taken latitude first, as in the point above, although WKT writes x before y.
  auto centre = geo::wkt_centroid(*text);
  if (!centre.ok()) return std::nullopt;
  return algo::GeoPoint{centre->first, centre->second};
}

// One row per clustered node: the node and its label.
Result<ProcedureRows> cluster_rows(ReadCall& call, const std::vector<storage::NodeIndex>& kept,
                                   const algo::Labelled& labels) {
  ProcedureRows out;
  out.reserve(labels.size());
  // A label pairs a position in `kept` with a cluster number: with `kept` {40, 7, 12}, the label
  // (2, 0) puts node 12 in cluster 0.
  for (std::size_t i = 0; i < labels.size(); ++i) {
    TESSEL_TRY(check_deadline_sampled(call.ctx, i));
    BindingRow row;
    row_set_node(row, "node", kept[labels[i].first]);
    row_set_value(row, "cluster", Value(labels[i].second));
    out.push_back(std::move(row));
  }
  return out;
}

}  // namespace

Result<ProcedureRows> cluster_procedure(ReadCall& call, const std::vector<BindingRow>& input) {
  const ClusterParams params = read_cluster_params(call.params);
  std::vector<storage::NodeIndex> nodes;
  absl::flat_hash_set<storage::NodeIndex> seen;
  for (std::size_t r = 0; r < input.size(); ++r) {
    TESSEL_TRY(check_deadline_sampled(call.ctx, r));
    // Every node variable of a row takes part, whatever its name. A node met again in another row
    // or under another name is skipped, since a second copy would count as a neighbour of the
    // first and distort density and means. The order of first meeting is kept.
    for (const auto& [name, node] : input[r].nodes)
      if (seen.insert(node).second) nodes.push_back(node);
  }
  if (nodes.empty()) return GraphError::execution("cluster() requires a preceding MATCH clause that binds nodes");
  if (params.method != "dbscan" && params.method != "kmeans")
    return GraphError::execution(
        fmt::format("Unknown clustering method '{}'. Available: dbscan, kmeans", params.method));
  const algo::AlgorithmDeadline deadline = algorithm_deadline(call.ctx);
  std::vector<storage::NodeIndex> kept;
  algo::Labelled labels;
  if (params.properties.empty()) {
    std::vector<algo::GeoPoint> points;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      TESSEL_TRY(check_deadline_sampled(call.ctx, i));
      if (auto point = node_spatial_point(call.g, nodes[i])) {
        kept.push_back(nodes[i]);
        points.push_back(*point);
      }
    }
    if (kept.empty()) {
      return GraphError::execution(
          "No nodes have spatial data. Either configure spatial fields with set_spatial_config() or provide "
          "explicit 'properties' parameter.");
    }
    // `normalize` plays no part on this path: k-means gets the raw degrees as two plain features,
    // while DBSCAN gets the points themselves.
    if (params.method == "kmeans") {
      algo::FeatureRows rows;
      rows.reserve(points.size());
      for (const auto& [lat, lon] : points) rows.push_back({lat, lon});
      labels = algo::kmeans_clusters(rows, params.k, params.max_iterations, deadline);
    } else {
      labels = algo::geo_dbscan_clusters(points, params.min_points, deadline, params.eps);
    }
    // The algorithms return labels, not a Result, so running out of time is reported by this
    // check, before rows are built.
    TESSEL_TRY(check_deadline(call.ctx));
    return cluster_rows(call, kept, labels);
  }
  // The names are turned into keys once, not again for each node.
  std::vector<InternedKey> keys;
  for (const std::string& name : params.properties) keys.push_back(name_key(name));
  algo::FeatureRows rows;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    TESSEL_TRY(check_deadline_sampled(call.ctx, i));
    std::vector<double> row;
    // The first missing or non-numeric property ends the row early, and its short length then
    // marks the node as incomplete. With three properties and the second missing, the row holds 1
    // value instead of 3 and the node is dropped.
    for (InternedKey key : keys) {
      auto x = numeric_feature(storage::node_property_by_index(call.g.backend, nodes[i], key));
      if (!x) break;
      row.push_back(*x);
    }
    if (row.size() != keys.size()) continue;
    kept.push_back(nodes[i]);
    rows.push_back(std::move(row));
  }
  if (kept.empty()) {
    std::vector<std::string> quoted;
    for (const std::string& name : params.properties) quoted.push_back(fmt::format("\"{}\"", name));
    return GraphError::execution(
        fmt::format("No nodes have all required numeric properties: [{}]", fmt::join(quoted, ", ")));
  }
  // This runs after incomplete nodes are gone, so the nodes that will be clustered alone shape the
  // scaling. `eps` then applies to the rescaled values.
  if (params.normalize) algo::normalize_features(rows);
  if (params.method == "kmeans") {
    labels = algo::kmeans_clusters(rows, params.k, params.max_iterations, deadline);
  } else {
    // Tested before the matrix is built, because pairs grow with the square of the nodes: 10,000
    // nodes make 49,995,000 pairs. A count equal to the cap still passes.
    if (kept.size() > algo::kFeatureDbscanPointCap)
      return GraphError::execution(fmt::format(
          "cluster(): DBSCAN over properties compares every pair of nodes; {} nodes matched (cap {}). Narrow the "
          "preceding MATCH, or use method 'kmeans'.",
          kept.size(), algo::kFeatureDbscanPointCap));
    const algo::DistanceMatrix distances = algo::feature_distance_matrix(rows, deadline);
    // The matrix carries no error of its own, so the deadline is checked before the clustering
    // relies on it.
    TESSEL_TRY(check_deadline(call.ctx));
    labels = algo::dbscan_clusters(distances, params.min_points, deadline, params.eps);
  }
  TESSEL_TRY(check_deadline(call.ctx));
  return cluster_rows(call, kept, labels);
}

}  // namespace tessel::cypher::exec
