// Two members of the typed JSON reader, for the marker forms that carry a
// date text or a pair of coordinates: {"$date": "2024-02-29"} and
// {"$point": {"lat": 59.9, "lon": {"$float": "NaN"}}}.
#pragma once

#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "datatypes/typed_json.h"

namespace tessel {

// Whether `object` has the member `name` and it holds a JSON number or a
// one-member object the reader takes as a Float64 (the "$float" form). A
// string never counts, even one that reads as a number. A "$point" marker
// is read only when both "lat" and "lon" pass.
bool json_member_is_number(const nlohmann::json& object, std::string_view name);

// The text of a "$date" marker read as a Date ("YYYY-MM-DD"), or the
// reader's invalid-payload outcome; why it failed is not kept.
TypedMarker parse_tagged_date(std::string_view text);

}  // namespace tessel
