// Compare: relates the nodes of the selection's last level (the sources) to
// the nodes of one target type by position ("contains", "intersects",
// "distance"), by the similarity of embedded texts ("text_score"), or
// partitions them by numeric properties ("cluster"), and appends the result
// as a new level in which each source is the parent of what it matched.
//
// Spatial values come through each type's spatial configuration: a node's
// point from its location pair (falling back to the centroid of its
// geometry), its shape from its geometry field. A node whose values are
// missing or unreadable only loses matches; it never fails the call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "datatypes/message_or.h"
#include "datatypes/result.h"
#include "graph/dir_graph/dir_graph.h"
#include "graph/fluent/fluent_types.h"
#include "graph/fluent/selection.h"
#include "graph/mutation/date_context.h"

namespace tessel::fluent {

// How a node becomes a point or a shape.
enum class ResolveMode : std::uint8_t { Centroid = 0, Closest = 1, Geometry = 2 };

// "centroid", "closest" or "geometry"; anything else is refused with the
// three names.
MessageOr<ResolveMode> parse_resolve_mode(std::string_view text);

struct CompareMethod {
  std::string type;  // contains, intersects, distance, text_score, cluster
  std::optional<ResolveMode> resolve;
  std::optional<double> max_m;                       // distance: metres, inclusive
  std::optional<std::string> geometry;               // a WKT property replacing both types' geometry field
  std::optional<std::string> property;               // text_score: the embedded text column
  std::optional<double> threshold;                   // text_score: least score
  std::optional<std::string> metric;                 // text_score: dot_product, euclidean, poincare; else cosine
  std::optional<std::string> algorithm;              // cluster: kmeans or dbscan
  std::optional<std::vector<std::string>> features;  // cluster: the feature properties
  std::optional<std::uint64_t> k;                    // cluster: k-means cluster count
  std::optional<double> eps;                         // cluster: DBSCAN radius
  std::optional<std::uint64_t> min_samples;          // cluster: DBSCAN density (default 5)
};

// compare()'s method settings as the caller read them, the resolve mode
// still as its text.
struct CompareArguments {
  CompareMethod settings;  // its resolve mode is ignored
  std::optional<std::string> resolve;
};

// The settings as one method record, with the resolve mode parsed (absent:
// no mode); the resolve mode's refusal instead of the record.
MessageOr<CompareMethod> compare_spatial_options(const CompareArguments& arguments);

struct CompareRequest {
  std::optional<std::string> target_type;
  CompareMethod method;
  const ConditionMap* filter = nullptr;  // on the matched targets
  const SortSpec* sort = nullptr;
  std::optional<std::uint64_t> limit;   // per source
  const FluentFilter* dates = nullptr;  // none or empty: no validity filtering
};

// Appends one level and makes it current; on failure the selection is left
// as it was, except after a date context's refusal, which leaves the new
// level in place (the caller drops its working copy). Failures are argument
// errors carrying the method's message.
Result<void> compare_selection(const DirGraph& g, Selection& selection, const CompareRequest& request);

}  // namespace tessel::fluent
