// Role words of the column types of a data-frame ingestion: a column may be
// the latitude or longitude of a node's location, its geometry, a named
// point or shape, or a bound of its validity interval. The two parses turn
// the caller's (column, word) pairs into the pairs the ingestion stores
// (the role words replaced by storage types) and the configuration the
// roles describe; nothing is installed by them.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "datatypes/message_or.h"
#include "graph/dir_graph/spatial_config.h"

namespace tessel::mutation {

using ColumnTypePairs = std::vector<std::pair<std::string, std::string>>;

struct SpatialColumnTypes {
  ColumnTypePairs pairs;                // one per input pair, in input order
  std::optional<SpatialConfig> config;  // present when a spatial word occurred
};

// "location.lat" / "location.lon" (stored as "float"), "geometry" ("str"),
// "point.<name>.lat" / "point.<name>.lon" ("float") and "shape.<name>"
// ("str"), matched after lower-casing; a later column for the same role
// replaces an earlier one, and every other word passes through as written.
// The messages: an incomplete location or point, or a "point." word that is
// not "point.<name>.lat" or "point.<name>.lon".
MessageOr<SpatialColumnTypes> parse_spatial_column_types(const ColumnTypePairs& pairs);

struct ValidityColumnTypes {
  ColumnTypePairs pairs;
  std::optional<std::pair<std::string, std::string>> columns;  // (from column, to column)
};

// "validFrom" and "validTo" in any case, both stored as "datetime"; the
// message when only one of them is given.
MessageOr<ValidityColumnTypes> parse_validity_column_types(const ColumnTypePairs& pairs);

}  // namespace tessel::mutation
