/*
 * Finds, for the nodes of the selection's last level, the target nodes that they contain,
 * intersect, lie near or resemble, or splits those nodes themselves into clusters.
 * compare_selection is the entry: it takes the arena guard, refuses unknown method names and hands
 * over to run_cluster or run_pairwise. The pairwise path checks the settings, builds a
 * ComparisonInput, lets one match_ function fill a ComparisonMatches and turns that into a new
 * selection level. The spatial matchers read the targets once up front into vectors parallel to
 * the target list, then scan them per source. run_pairwise must check the optional settings first,
 * because the matchers dereference them unchecked.
 */
#include "graph/fluent/compare.h"

#include <cmath>
#include <utility>

#include <absl/container/flat_hash_map.h>
#include <fmt/format.h>

#include "geometry/geodesic.h"
#include "geometry/measures.h"
#include "geometry/spatial_relations.h"
#include "graph/algorithms/point_clusters.h"
#include "graph/embeddings/node_stores.h"
#include "graph/embeddings/vector_scoring.h"
#include "graph/fluent/node_reads.h"
#include "graph/fluent/node_sort.h"
#include "graph/fluent/spatial_filters.h"
#include "graph/storage/backend/graph_backend.h"

namespace tessel::fluent {
namespace {

// The matches of each source node in first-occurrence order; a later
// occurrence of a source replaces its earlier entry.
class ComparisonMatches {
 public:
  // Setting A, then B, then A again leaves the order A, B, with A holding its second list. The map
  // only finds the slot; the vector keeps the order, which a hash map alone would not.
  void set(NodeIndex source, std::vector<NodeIndex> matches) {
    auto [it, inserted] = position_.try_emplace(source, entries_.size());
    if (inserted)
      entries_.emplace_back(source, std::move(matches));
    else
      entries_[it->second].second = std::move(matches);
  }
  // Mutable so that store_comparison_level can move the match lists out instead of copying them.
  std::vector<std::pair<NodeIndex, std::vector<NodeIndex>>>& entries() { return entries_; }

 private:
  std::vector<std::pair<NodeIndex, std::vector<NodeIndex>>> entries_;
  // Index of each source in entries_. Indexes rather than pointers, since the vector may
  // reallocate as it grows; they stay valid because entries are never erased.
  absl::flat_hash_map<NodeIndex, std::size_t> position_;
};

// What the pairwise methods compare: the sources (flattened last level), the
// first source's type, the target type and its nodes.
struct ComparisonInput {
  // May mix node types; only the first node decides source_type, and with it the spatial
  // configuration or embedding store used for the whole list.
  std::vector<NodeIndex> sources;
  std::string source_type;
  std::string target_type;
  // The matchers' cached points and shapes share this list's indexes, so it must not be reordered
  // or trimmed while they run.
  std::vector<NodeIndex> targets;
};

// Null when the type has no spatial configuration, which callers must check. The pointer refers
// into the graph's own map, so it is good only while that map is left unchanged.
const SpatialConfig* spatial_config_named(const DirGraph& g, const std::string& type) {
  auto it = g.spatial_configs.find(type);
  return it == g.spatial_configs.end() ? nullptr : &it->second;
}

// Turns the node's interned type key back into text, needed because spatial configurations are
// looked up by name; none when the key does not resolve.
std::optional<std::string> node_type_name(const DirGraph& g, const FluentNode& node) {
  auto name = resolve_key(*g.interner, node.type);
  if (!name.ok()) return std::nullopt;
  return std::string(*name);
}

// A missing shape and a failed centroid both come back as none, so one bad geometry costs the node
// its matches and not the whole call. The centroid pair is latitude first.
std::optional<LatLon> geometry_centre(const FluentNode& node, const std::string& field) {
  auto shape = read_node_geometry(node, field);
  if (!shape) return std::nullopt;
  auto centre = geo::geometry_centroid(*shape);
  if (!centre.ok()) return std::nullopt;
  return LatLon{centre->first, centre->second};
}

// A node's point under a resolve mode: without one, the configured location
// (numbers or numeric texts), else the centroid of the configured geometry;
// with one, the centroid of the method's geometry field, else the
// configured one.
std::optional<LatLon> compare_point(const FluentNode& node, const SpatialConfig* config,
                                    std::optional<ResolveMode> resolve, const std::optional<std::string>& geometry) {
  if (!resolve) {
    if (config != nullptr && config->location) {
      // Both coordinates must be readable. A node with a latitude but no usable longitude falls
      // through to the geometry centroid below.
      auto lat = coordinate_value(read_property_value(node, config->location->first));
      auto lon = coordinate_value(read_property_value(node, config->location->second));
      if (lat && lon) return LatLon{*lat, *lon};
    }
    if (config == nullptr || !config->geometry) return std::nullopt;
    return geometry_centre(node, *config->geometry);
  }
  // An explicit field is final: if this node has nothing readable there, the configured geometry
  // is not tried as a second choice.
  if (geometry) return geometry_centre(node, *geometry);
  if (config == nullptr || !config->geometry) return std::nullopt;
  return geometry_centre(node, *config->geometry);
}

// The method's geometry field, else the type's configured one.
std::optional<std::string> geometry_field_for(const CompareMethod& m, const SpatialConfig* config) {
  if (m.geometry) return m.geometry;
  if (config != nullptr) return config->geometry;
  return std::nullopt;
}

std::string missing_geometry(std::string_view method, std::string_view side, std::string_view type) {
  return fmt::format(
      "method '{}' requires {} type '{}' to have a geometry. Set via set_spatial() or pass geometry='field' in method "
      "dict",
      method, side, type);
}

// Per target, a value read once (a point or a shape); none when unreadable.
template <class T, class Read>
std::vector<std::optional<T>> read_targets(const DirGraph& g, const std::vector<NodeIndex>& targets, Read&& read) {
  // Stays parallel to targets: a node that cannot be resolved still adds an empty entry, because
  // callers use the index here to pick the node from in.targets. Skipping it would shift later
  // matches onto the wrong nodes.
  std::vector<std::optional<T>> out;
  out.reserve(targets.size());
  for (NodeIndex t : targets) {
    auto node = resolve_fluent_node(g, t);
    out.push_back(node ? read(*node) : std::nullopt);
  }
  return out;
}

// Calls match(source node) -> matches for every live source and records the
// non-empty answers.
template <class Match>
ComparisonMatches match_sources(const DirGraph& g, const std::vector<NodeIndex>& sources, Match&& match) {
  ComparisonMatches out;
  // A source listed twice is matched twice, and the second answer takes the first one's place
  // through set(). Sources without matches are left out, so they get no group in the new level.
  for (NodeIndex s : sources) {
    auto node = resolve_fluent_node(g, s);
    if (!node) continue;
    std::vector<NodeIndex> matches = match(s, *node);
    if (!matches.empty()) out.set(s, std::move(matches));
  }
  return out;
}

// Only a source type without a geometry field is an error. Targets are tested as whole shapes
// under the geometry resolve mode, otherwise as single points chosen by compare_point.
Result<ComparisonMatches> match_contains(const DirGraph& g, const ComparisonInput& in, const CompareMethod& m) {
  const SpatialConfig* source_config = spatial_config_named(g, in.source_type);
  const SpatialConfig* target_config = spatial_config_named(g, in.target_type);
  const std::optional<std::string> source_field = geometry_field_for(m, source_config);
  if (!source_field) return GraphError::argument(missing_geometry("contains", "source", in.source_type));
  const bool by_shape = m.resolve == ResolveMode::Geometry;
  std::vector<std::optional<geo::Geometry>> target_shapes;
  std::vector<std::optional<LatLon>> target_points;
  if (by_shape) {
    const std::optional<std::string> field = geometry_field_for(m, target_config);
    // With no field to read, target_shapes stays empty and the scan below finds nothing, so an
    // unconfigured target type gives an empty result and no error.
    if (field)
      target_shapes = read_targets<geo::Geometry>(
          g, in.targets, [&](const FluentNode& node) { return read_node_geometry(node, *field); });
  } else {
    target_points = read_targets<LatLon>(g, in.targets, [&](const FluentNode& node) {
      return compare_point(node, target_config, m.resolve, m.geometry);
    });
  }
  return match_sources(g, in.sources, [&](NodeIndex, const FluentNode& node) {
    std::vector<NodeIndex> matches;
    auto shape = read_node_geometry(node, *source_field);
    if (!shape) return matches;
    if (by_shape) {
      for (std::size_t i = 0; i < target_shapes.size(); ++i)
        if (target_shapes[i] && geo::geometry_contains(*shape, *target_shapes[i])) matches.push_back(in.targets[i]);
      return matches;
    }
    // The box is worked out once per source and rejects far points with four comparisons, before
    // the costlier exact test.
    auto box = geo::bounding_box(*shape);
    if (!box) return matches;
    for (std::size_t i = 0; i < target_points.size(); ++i) {
      const auto& p = target_points[i];
      // x is longitude and y latitude. The comparisons are strict, so a point on the box's edge
      // still reaches the exact test: with a box from 10 to 20 in x, longitude 10 goes on and 9.9
      // is skipped.
      if (!p || p->longitude < box->min.x || p->longitude > box->max.x || p->latitude < box->min.y ||
          p->latitude > box->max.y)
        continue;
      if (geo::point_in_geometry(*shape, p->longitude, p->latitude)) matches.push_back(in.targets[i]);
    }
    return matches;
  });
}

Result<ComparisonMatches> match_intersects(const DirGraph& g, const ComparisonInput& in, const CompareMethod& m) {
  // A field given in the method serves both sides and needs no spatial configuration. Without it
  // each type must have its own configured geometry, so past the block below both optionals hold a
  // value and can be dereferenced.
  std::optional<std::string> source_field = m.geometry, target_field = m.geometry;
  if (!m.geometry) {
    const SpatialConfig* source_config = spatial_config_named(g, in.source_type);
    const SpatialConfig* target_config = spatial_config_named(g, in.target_type);
    if (source_config == nullptr || !source_config->geometry)
      return GraphError::argument(missing_geometry("intersects", "source", in.source_type));
    if (target_config == nullptr || !target_config->geometry)
      return GraphError::argument(missing_geometry("intersects", "target", in.target_type));
    source_field = source_config->geometry;
    target_field = target_config->geometry;
  }
  auto target_shapes = read_targets<geo::Geometry>(
      g, in.targets, [&](const FluentNode& node) { return read_node_geometry(node, *target_field); });
  return match_sources(g, in.sources, [&](NodeIndex, const FluentNode& node) {
    std::vector<NodeIndex> matches;
    auto shape = read_node_geometry(node, *source_field);
    if (!shape) return matches;
    // Targets are visited in list order, so each source's matches keep that order until a sort is
    // applied.
    for (std::size_t i = 0; i < target_shapes.size(); ++i)
      if (target_shapes[i] && shapes_intersect(*shape, *target_shapes[i])) matches.push_back(in.targets[i]);
    return matches;
  });
}

// The shape-aware distance of "closest": the smaller of the distances from
// each side's centroid to the other side's shape, or the centroid distance
// of the two shapes when neither centroid exists; none when no distance can
// be had.
std::optional<double> closest_distance(const std::optional<geo::Geometry>& source_shape,
                                       const std::optional<LatLon>& source_point,
                                       const std::optional<geo::Geometry>& target_shape,
                                       const std::optional<LatLon>& target_centre) {
  if (!target_shape) return std::nullopt;
  // Without a source shape the source is only a point, and its distance to the target's shape is
  // the answer.
  if (!source_shape) {
    if (!source_point) return std::nullopt;
    auto d = geo::geometry_near_point(*target_shape, source_point->latitude, source_point->longitude);
    return d.ok() ? std::optional<double>(*d) : std::nullopt;
  }
  // Must come before the centroid comparison: with neither centroid present, that part would have
  // nothing to measure and would return none.
  if (!source_point && !target_centre) {
    auto d = geo::geometry_distance(*source_shape, *target_shape);
    return d.ok() ? std::optional<double>(*d) : std::nullopt;
  }
  // Takes whichever direction can be measured. If the source's centroid is 40 m from the target
  // shape and the target's centroid is 25 m from the source shape, the answer is 25; if one
  // measurement fails, the other stands alone.
  std::optional<double> best;
  if (source_point) {
    auto d = geo::geometry_near_point(*target_shape, source_point->latitude, source_point->longitude);
    if (d.ok()) best = *d;
  }
  if (target_centre) {
    auto d = geo::geometry_near_point(*source_shape, target_centre->latitude, target_centre->longitude);
    if (d.ok() && (!best || *d < *best)) best = *d;
  }
  return best;
}

// Compares points, unless the closest mode asks for distances to shapes. max_m is dereferenced
// without a check, relying on run_pairwise having refused a distance request that lacks it.
Result<ComparisonMatches> match_distance(const DirGraph& g, const ComparisonInput& in, const CompareMethod& m) {
  const SpatialConfig* source_config = spatial_config_named(g, in.source_type);
  const SpatialConfig* target_config = spatial_config_named(g, in.target_type);
  const double max_m = *m.max_m;
  // An unset mode is unequal to Closest as well, so it takes this point-to-point path, where
  // compare_point prefers the configured location pair.
  if (m.resolve != ResolveMode::Closest) {
    auto target_points = read_targets<LatLon>(g, in.targets, [&](const FluentNode& node) {
      return compare_point(node, target_config, m.resolve, m.geometry);
    });
    return match_sources(g, in.sources, [&](NodeIndex, const FluentNode& node) {
      std::vector<NodeIndex> matches;
      auto p = compare_point(node, source_config, m.resolve, m.geometry);
      if (!p) return matches;
      for (std::size_t i = 0; i < target_points.size(); ++i) {
        const auto& t = target_points[i];
        // The limit is inclusive: with max_m 500, a target at exactly 500 m matches.
        if (t && geo::wgs84_geodesic(p->latitude, p->longitude, t->latitude, t->longitude) <= max_m)
          matches.push_back(in.targets[i]);
      }
      return matches;
    });
  }
  const std::optional<std::string> source_field = geometry_field_for(m, source_config);
  const std::optional<std::string> target_field = geometry_field_for(m, target_config);
  // A target's shape with its centroid, computed once here because each source is measured against
  // both.
  struct TargetShape {
    geo::Geometry shape;
    std::optional<LatLon> centre;
  };
  auto targets = read_targets<TargetShape>(g, in.targets, [&](const FluentNode& node) -> std::optional<TargetShape> {
    // A missing target field empties each entry, so the sources match nothing and the call still
    // succeeds.
    if (!target_field) return std::nullopt;
    auto shape = read_node_geometry(node, *target_field);
    if (!shape) return std::nullopt;
    std::optional<LatLon> centre;
    // The centroid is taken while shape is still intact; the return below moves the shape away. A
    // failed centroid leaves the target usable through its shape alone.
    if (auto c = geo::geometry_centroid(*shape); c.ok()) centre = LatLon{c->first, c->second};
    return TargetShape{std::move(*shape), centre};
  });
  return match_sources(g, in.sources, [&](NodeIndex, const FluentNode& node) {
    std::vector<NodeIndex> matches;
    std::optional<geo::Geometry> shape = source_field ? read_node_geometry(node, *source_field) : std::nullopt;
    // Centroid mode is passed outright so that the configured location pair is not consulted: the
    // point must belong to the same geometry as the shape.
    const std::optional<LatLon> centre = compare_point(node, source_config, ResolveMode::Centroid, m.geometry);
    if (!shape && !centre) return matches;
    for (std::size_t i = 0; i < targets.size(); ++i) {
      if (!targets[i]) continue;
      auto d = closest_distance(shape, centre, targets[i]->shape, targets[i]->centre);
      if (d && *d <= max_m) matches.push_back(in.targets[i]);
    }
    return matches;
  });
}

// Vectors lie end to end in one flat array: with dimension 4, slot 3 covers floats 12 to 15. The
// span views the store's memory without copying, and the slot must come from that same store, as
// subspan does not check its bounds.
std::span<const float> store_row(const embeddings::EmbeddingStore& store, std::uint64_t slot) {
  return std::span<const float>(store.data).subspan(slot * store.dimension, store.dimension);
}

// Scores each source's stored vector against each target's and keeps targets reaching the
// threshold. A type with no store for the property is an error, whereas a single node without a
// vector is just skipped.
Result<ComparisonMatches> match_text_score(const DirGraph& g, const ComparisonInput& in, const CompareMethod& m) {
  const std::string& property = *m.property;
  const auto missing = [&](const std::string& type) {
    return GraphError::argument(
        fmt::format("No embeddings found for type '{}', property '{}'. Use set_embedder() first.", type, property));
  };
  const embeddings::EmbeddingStore* sources = embeddings::find_node_store(g, in.source_type, property);
  if (sources == nullptr) return missing(in.source_type);
  const embeddings::EmbeddingStore* targets = embeddings::find_node_store(g, in.target_type, property);
  if (targets == nullptr) return missing(in.target_type);
  const std::string metric = m.metric.value_or("cosine");
  // Without a threshold the cut is at 0, which under cosine drops targets pointing away from the
  // source. The score must reach the threshold, not exceed it.
  const float threshold = static_cast<float>(m.threshold.value_or(0.0));
  return match_sources(g, in.sources, [&](NodeIndex s, const FluentNode&) {
    std::vector<NodeIndex> matches;
    const std::optional<std::uint64_t> source_slot = sources->entity_to_slot.slot_of(s);
    if (!source_slot) return matches;
    const std::span<const float> a = store_row(*sources, *source_slot);
    // Computed once per source, outside the target loop; only the cosine branch uses it, while
    // target norms come ready from the store.
    const float source_norm = embeddings::l2_norm_of(a);
    for (NodeIndex t : in.targets) {
      // When source and target types are the same, a node would otherwise match itself.
      if (t == s) continue;
      const std::optional<std::uint64_t> target_slot = targets->entity_to_slot.slot_of(t);
      // Two stores may hold vectors of different lengths, which cannot be scored against each
      // other; such pairs are passed over and do not fail the call.
      if (!target_slot || targets->dimension != sources->dimension) continue;
      const std::span<const float> b = store_row(*targets, *target_slot);
      float score = 0.0f;
      if (metric == "dot_product") {
        score = embeddings::dot_product_score(a, b);
      } else if (metric == "euclidean") {
        score = embeddings::euclidean_score(a, b);
      } else if (metric == "poincare") {
        score = embeddings::poincare_score(a, b);
      } else {
        // Cosine: a dot product of 6 with norms 2 and 4 gives 6 / 8 = 0.75. A zero vector has norm
        // 0 and scores 0 instead of dividing by it, and that 0 still meets the default threshold.
        const float norms = source_norm * targets->norms[*target_slot];
        score = norms > 0.0f ? embeddings::dot_product_score(a, b) / norms : 0.0f;
      }
      if (score >= threshold) matches.push_back(t);
    }
    return matches;
  });
}

// Appends the result level: each source's matches run through filter, sort
// and limit, stored only when something is left.
Result<void> store_comparison_level(const DirGraph& g, Selection& selection, ComparisonMatches matches,
                                    std::string log_text, const ConditionMap* filter, const SortSpec* sort,
                                    std::optional<std::uint64_t> limit) {
  // Built aside and pushed only after the loop has finished, so a filter or sort error returns
  // with the selection untouched.
  SelectionLevel level;
  level.applied = true;
  level.operations.push_back(SelectionOperation{std::move(log_text)});
  for (auto& [source, found] : matches.entries()) {
    auto kept = filter_sort_limit_nodes(g, std::move(found), filter, sort, limit);
    if (!kept.ok()) return std::move(kept).error();
    // A source whose matches are filtered away gets no group, just like one that never matched.
    if (!kept->empty()) level.groups.put(source, std::move(kept).value());
  }
  selection.levels.push_back(std::move(level));
  selection.current_level = selection.levels.size() - 1;
  return {};
}

// Validates, resolves source and target types, then dispatches. The checks for max_m and property
// must stay ahead of the dispatch, since match_distance and match_text_score dereference them.
Result<void> run_pairwise(const DirGraph& g, Selection& selection, const CompareRequest& request, const SortSpec* sort,
                          std::optional<std::uint64_t> limit) {
  const CompareMethod& m = request.method;
  if (!request.target_type)
    return GraphError::argument(fmt::format("method '{}' requires a target_type (first arg to compare())", m.type));
  if (m.type == "distance" && !m.max_m)
    return GraphError::argument("method 'distance' requires 'max_m' (dict) or max_distance_m parameter");
  if (m.type == "text_score" && !m.property) return GraphError::argument("method 'text_score' requires 'property'");
  if (selection.levels.empty()) return GraphError::argument("No source level for comparison traversal");
  const std::string log_text = fmt::format("compare(method='{}')", m.type);
  ComparisonInput in;
  in.sources = last_level_nodes(selection);
  // No sources is a success with an empty level. It returns before the target type is looked up,
  // so an unknown target type goes unreported in this case.
  if (in.sources.empty()) return store_comparison_level(g, selection, {}, log_text, nullptr, nullptr, std::nullopt);
  // The front node speaks for the whole list. If it cannot be resolved or its type has no name,
  // the call fails even when later sources could be read.
  auto first = resolve_fluent_node(g, in.sources.front());
  std::optional<std::string> source_type = first ? node_type_name(g, *first) : std::nullopt;
  if (!source_type) return GraphError::argument("Cannot determine source node type");
  in.source_type = std::move(*source_type);
  in.target_type = *request.target_type;
  auto slice = g.type_index.nodes_of_type(in.target_type);
  if (!slice) {
    std::string names;
    // Collects the known type names so that the message shows the caller what could have been
    // meant.
    for (const auto& [name, nodes] : g.type_index.entries())
      names += fmt::format("{}\"{}\"", names.empty() ? "" : ", ", name);
    return GraphError::argument(
        fmt::format("Target type '{}' not found in graph. Available: [{}]", in.target_type, names));
  }
  in.targets = slice->to_vector();
  // An immediately called lambda, so that the chain of cases yields one Result. The last return
  // needs no name test because compare_selection has already refused anything outside the four
  // pairwise names.
  Result<ComparisonMatches> matches = [&]() -> Result<ComparisonMatches> {
    if (m.type == "contains") return match_contains(g, in, m);
    if (m.type == "intersects") return match_intersects(g, in, m);
    if (m.type == "distance") return match_distance(g, in, m);
    return match_text_score(g, in, m);
  }();
  if (!matches.ok()) return std::move(matches).error();
  return store_comparison_level(g, selection, std::move(matches).value(), log_text, request.filter, sort, limit);
}

// A feature value: an integer or a float as itself, a numeric text parsed,
// anything else 0.
double feature_value(const FluentNode& node, const std::string& name) {
  return coordinate_value(read_property_value(node, name)).value_or(0.0);
}

// Groups the selected nodes by a clustering of their feature values. Each cluster of two or more
// becomes a group keyed by its first member, and clusters of one are gathered in a single group
// without a parent.
Result<void> run_cluster(const DirGraph& g, Selection& selection, const CompareRequest& request) {
  const CompareMethod& m = request.method;
  if (!m.algorithm) return GraphError::argument("method 'cluster' requires 'algorithm' (e.g. 'kmeans')");
  if (!m.features) return GraphError::argument("method 'cluster' requires 'features'");
  if (selection.levels.empty()) return GraphError::argument("No source level for cluster traversal");
  const std::string& algorithm = *m.algorithm;
  const auto unknown = [&] {
    return GraphError::argument(
        fmt::format("Unknown clustering algorithm: '{}'. Valid: 'kmeans', 'dbscan'", algorithm));
  };
  std::vector<NodeIndex> selected = last_level_nodes(selection);
  SelectionLevel level;
  level.applied = true;
  level.operations.push_back(SelectionOperation{fmt::format("compare(method='cluster', algorithm='{}')", algorithm)});
  // With nothing selected, only the algorithm's name is still checked; a missing k or eps is not
  // reported. An empty level is appended, as in the pairwise case.
  if (selected.empty()) {
    if (algorithm != "kmeans" && algorithm != "dbscan") return unknown();
    selection.levels.push_back(std::move(level));
    selection.current_level = selection.levels.size() - 1;
    return {};
  }
  // nodes, views and later rows share one index. The positions in the labels refer to it, so a
  // node skipped below must be absent from each of them.
  std::vector<NodeIndex> nodes;
  std::vector<FluentNode> views;
  const std::optional<InternedKey> wanted =
      request.target_type ? std::optional<InternedKey>(name_key(*request.target_type)) : std::nullopt;
  for (NodeIndex n : selected) {
    auto node = resolve_fluent_node(g, n);
    if (!node || (wanted && node->type != *wanted)) continue;
    nodes.push_back(n);
    views.push_back(std::move(*node));
  }
  if (nodes.empty()) return GraphError::argument("No nodes remain after type filter for clustering");

  const std::vector<std::string>& features = *m.features;
  // Where the configured latitude and longitude stand among the features, judged by the first
  // node's type. Features "lat", "depth", "lon" with the location pair "lat", "lon" give 0 and 2.
  // If either is missing, the data is treated as plain numbers.
  std::optional<std::size_t> lat_at, lon_at;
  if (auto type = node_type_name(g, views.front()); type && features.size() >= 2) {
    const SpatialConfig* config = spatial_config_named(g, *type);
    if (config != nullptr && config->location) {
      for (std::size_t i = 0; i < features.size(); ++i) {
        if (!lat_at && features[i] == config->location->first) lat_at = i;
        if (!lon_at && features[i] == config->location->second) lon_at = i;
      }
    }
  }
  const bool geographic = lat_at && lon_at;
  algo::FeatureRows rows;
  rows.reserve(views.size());
  for (const FluentNode& node : views) {
    std::vector<double> row;
    row.reserve(features.size());
    // One value per requested feature, in the requested order, so that lat_at and lon_at index the
    // row as well.
    for (const std::string& name : features) row.push_back(feature_value(node, name));
    rows.push_back(std::move(row));
  }
  const algo::AlgorithmDeadline no_deadline;
  algo::Labelled labels;
  if (algorithm == "kmeans") {
    if (!m.k) return GraphError::argument("method='cluster' with algorithm='kmeans' requires k parameter");
    labels = algo::kmeans_clusters(rows, *m.k, 100, no_deadline);
  } else if (algorithm == "dbscan") {
    if (!m.eps) return GraphError::argument("method='cluster' with algorithm='dbscan' requires eps parameter");
    const std::uint64_t min_samples = m.min_samples.value_or(5);
    // With both coordinates among the features, only those two are clustered, as geographic
    // points; any further feature has no effect on this branch.
    if (geographic) {
      std::vector<algo::GeoPoint> points;
      points.reserve(rows.size());
      for (const auto& row : rows) points.emplace_back(row[*lat_at], row[*lon_at]);
      labels = algo::geo_dbscan_clusters(points, min_samples, no_deadline, *m.eps);
    } else {
      // Changes rows in place and must precede the distance matrix, so eps is compared with
      // distances between the normalized features, not the raw values.
      algo::normalize_features(rows);
      labels =
          algo::dbscan_clusters(algo::feature_distance_matrix(rows, no_deadline), min_samples, no_deadline, *m.eps);
    }
  } else {
    return unknown();
  }

  // Members per label in node-list order; labels in order of first member.
  std::vector<std::int64_t> label_order;
  absl::flat_hash_map<std::int64_t, std::vector<NodeIndex>> members;
  // Sorted by position because the grouping depends on visiting nodes in list order. Labels (2,1),
  // (0,1), (1,0) become (0,1), (1,0), (2,1), giving label order 1, 0, where label 1 holds nodes 0
  // and 2.
  std::vector<std::pair<std::uint64_t, std::int64_t>> ordered(labels.begin(), labels.end());
  std::stable_sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [position, label] : ordered) {
    auto [it, inserted] = members.try_emplace(label);
    if (inserted) label_order.push_back(label);
    it->second.push_back(nodes[position]);
  }
  std::vector<NodeIndex> singles;
  for (std::int64_t label : label_order) {
    std::vector<NodeIndex>& group = members[label];
    if (group.size() == 1) {
      singles.push_back(group.front());
      continue;
    }
    // A cluster A, C, D is stored as A with children C and D. The key is left out of its own list,
    // which is why a cluster of one cannot be stored this way.
    const NodeIndex key = group.front();
    level.groups.put(key, std::vector<NodeIndex>(group.begin() + 1, group.end()));
  }
  if (!singles.empty()) level.groups.put(std::nullopt, std::move(singles));
  selection.levels.push_back(std::move(level));
  selection.current_level = selection.levels.size() - 1;
  return {};
}

}  // namespace

// The match is exact and case-sensitive, and the refused text is repeated in the message.
MessageOr<ResolveMode> parse_resolve_mode(std::string_view text) {
  if (text == "centroid") return ResolveMode::Centroid;
  if (text == "closest") return ResolveMode::Closest;
  if (text == "geometry") return ResolveMode::Geometry;
  return fail_text(fmt::format("Unknown resolve mode: '{}'. Valid: 'centroid', 'closest', 'geometry'", text));
}

MessageOr<CompareMethod> compare_spatial_options(const CompareArguments& arguments) {
  CompareMethod method = arguments.settings;
  // Clears whatever mode the settings carry, so that only the separately given text can set one.
  // Absent text therefore means no mode, which compare_point treats differently from centroid.
  method.resolve.reset();
  if (arguments.resolve) {
    auto mode = parse_resolve_mode(*arguments.resolve);
    if (!mode.ok()) return std::move(mode).failure();
    method.resolve = *mode;
  }
  return method;
}

Result<void> compare_selection(const DirGraph& g, Selection& selection, const CompareRequest& request) {
  // The records it reads from a disk graph's maps live until it returns.
  const storage::ArenaGuard read_guard = storage::begin_arena_guard(g.backend);
  const std::string& type = request.method.type;
  if (type == "cluster") return run_cluster(g, selection, request);
  if (type != "contains" && type != "intersects" && type != "distance" && type != "text_score")
    return GraphError::argument(fmt::format(
        "Unknown traversal method: '{}'. Valid: 'contains', 'intersects', 'distance', 'text_score', 'cluster'", type));
  const FluentFilter* dates = request.dates;
  // Without date filtering, sort and limit can be applied straight away while the level is built.
  if (dates == nullptr || dates->empty()) return run_pairwise(g, selection, request, request.sort, request.limit);

  // With dates: match and filter first, keep only the targets valid under
  // the context (a group it empties stays), then sort and cut per group.
  TESSEL_TRY(run_pairwise(g, selection, request, nullptr, std::nullopt));
  // Runs on the level just appended, before any cut. With limit 2 and matches a, b, c where a is
  // not valid, the result is b, c; cutting first would have kept a, b and left only b.
  for (SelectionGroup& group : selection.levels.back().groups.entries_mut())
    std::erase_if(group.nodes, [&](NodeIndex n) { return !dates->node_valid(n); });
  // Both refusals are looked at only after the validity pass above, and before the remaining nodes
  // are sorted or cut.
  if (dates->deferred_refusal) return GraphError::argument(*dates->deferred_refusal);
  if (dates->filter != nullptr && dates->filter->refusal)
    if (auto refusal = dates->filter->refusal()) return GraphError::argument(*refusal);
  if (request.sort == nullptr && !request.limit) return {};
  for (SelectionGroup& group : selection.levels.back().groups.entries_mut()) {
    // The filter is null here because run_pairwise has already applied it; only sort and limit are
    // left to do.
    auto kept = filter_sort_limit_nodes(g, std::move(group.nodes), nullptr, request.sort, request.limit);
    if (!kept.ok()) return std::move(kept).error();
    group.nodes = std::move(kept).value();
  }
  return {};
}

}  // namespace tessel::fluent
