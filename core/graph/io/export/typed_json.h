// The typed JSON form of property values, as exported trees and RDF literals
// carry them: plain JSON wherever it is unambiguous, and one-member marker
// objects for what plain JSON cannot tell apart:
//   {"$date": "2024-02-29"}   {"$datetime": "2024-02-29T10:00:00.005"}
//   {"$duration": {"days": 2, "months": 1, "seconds": 3}}
//   {"$point": {"lat": 59.9, "lon": 10.7}}   {"$float": "NaN" | "inf" | "-inf"}
//   {"$map": {"$date": 1}}   (a map whose single key is itself a marker)
//
// The reader never fails: an object that is not a well-formed marker is read
// as a plain map. Finite floats are always written with a fraction or an
// exponent, so 2.0 reads back as a float and 2 as an integer.
#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

#include "datatypes/value.h"

namespace tessel::exports {

nlohmann::json value_to_typed_json(const Value& value);
// Compact text of value_to_typed_json (members in key order, no spaces).
std::string value_to_typed_json_text(const Value& value);

Value value_from_typed_json(const nlohmann::json& json);
// A Map of the object's members, each decoded; the object itself is never
// read as a marker.
Value typed_json_object_to_map(const nlohmann::json& object);

}  // namespace tessel::exports
