// WKT text to Geometry.
//
// parse_wkt reads the simple-features text forms POINT, LINESTRING, POLYGON,
// MULTIPOINT, MULTILINESTRING, MULTIPOLYGON and GEOMETRYCOLLECTION (any letter
// case, with an optional Z, M or ZM marker attached or as its own word, and
// EMPTY). Heights and measures are dropped, polygon rings are closed, and
// POINT EMPTY is an empty MultiPoint. A refusal is one message that begins
// "Invalid WKT: ", e.g. Invalid WKT: InvalidWKT("Invalid WKT format").
#pragma once

#include <string>
#include <string_view>

#include "datatypes/message_or.h"
#include "geometry/geometry.h"

namespace tessel::geo {

// The deepest GEOMETRYCOLLECTION nesting the reader descends into.
inline constexpr int kMaxCollectionDepth = 64;

MessageOr<Geometry> parse_wkt(std::string_view text);

// The WKT text of a geometry: x before y, no space after a comma or before a
// parenthesis, e.g. MULTIPOLYGON(((0 0,1 0,1 1,0 0))). A Rect is written as a
// POLYGON, a Line as a LINESTRING, a Triangle as a closed POLYGON.
std::string format_wkt(const Geometry& g);

}  // namespace tessel::geo
