// point() of one map argument: a WGS-84 Point from {latitude, longitude} or,
// with crs 'wgs-84' / srid 4326, from {x, y}. Other coordinate systems and 3D
// points are refused with a message that says what to write instead.
#pragma once

#include <optional>
#include <string_view>

#include "datatypes/message_or.h"
#include "datatypes/value.h"

namespace tessel {

// A Point, Null when a coordinate is Null, or the refusal.
MessageOr<Value> point_from_map(const PropMap& map);

// One coordinate entry: its number, none for Null, or the refusal
// ("point(): missing 'key'", "point(): key must be numeric").
MessageOr<std::optional<double>> point_coordinate(const PropMap& map, std::string_view key);

}  // namespace tessel
