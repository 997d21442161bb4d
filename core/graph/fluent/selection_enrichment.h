// add_properties: values carried along a selection's chain of levels. Each
// leaf (a node of the last level) takes properties of its ancestor on the
// level where a named source type first occurs: copies under the same or a
// new name, every property, or a spatial measure between leaf and ancestor.
// Aggregate expressions ("mean(depth)") run the other way and write onto
// each ancestor a value gathered over the leaves beneath it.
//
// Everything is read before anything is written, so a value copied from a
// node the same call writes is the value it held before the call. The
// writes go through the node property writer as one unit: a refusal leaves
// the graph as it was.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "datatypes/result.h"
#include "datatypes/value.h"
#include "graph/dir_graph/dir_graph.h"
#include "graph/fluent/selection.h"

namespace tessel::fluent {

// What to take from one source node type.
struct EnrichmentSpec {
  enum class Kind : std::uint8_t { List, All, Map };
  Kind kind = Kind::All;
  std::vector<std::string> names;                            // List
  std::vector<std::pair<std::string, std::string>> mapping;  // Map: (new name, expression)
};

// Source node type name to what to take from it, in the caller's order.
using EnrichmentRequest = std::vector<std::pair<std::string, EnrichmentSpec>>;

struct EnrichmentResult {
  std::vector<std::string> warnings;
  std::uint64_t nodes_written = 0;
  std::uint64_t properties_written = 0;
};

// "count(*)", or a text starting with sum(, mean(, avg(, min(, max(, std( or
// collect( (lower case, after trimming white space).
bool is_aggregate_expression(std::string_view expression);

// "area", "perimeter", "centroid_lat", "centroid_lon" of the source node's
// geometry, or the geodesic "distance" from the leaf to the source node, by
// their types' spatial configurations; none when it cannot be computed.
std::optional<Value> spatial_enrichment_value(const DirGraph& g, NodeIndex leaf, NodeIndex source,
                                              std::string_view expression);

// The aggregate of a list of numbers under an expression's head; none for a
// text that is no aggregate. `members` is the group's leaf count.
std::optional<Value> aggregate_values(std::string_view expression, const std::vector<double>& values,
                                      std::uint64_t members);

// REQUIRES: g held exclusively.
Result<EnrichmentResult> add_properties(DirGraph& g, const Selection& selection, const EnrichmentRequest& request);

}  // namespace tessel::fluent
