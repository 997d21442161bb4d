// The JSON form of a Value: compact (no blanks, no line breaks), each value an
// object with one member named after its variant, whose value is the payload:
//
//   {"Int64":5}  {"Float64":1.0}  {"String":"a"}  {"DateTime":"2024-01-31"}
//   {"Point":{"lat":1.5,"lon":2.0}}  {"Duration":{"months":1,"days":2,"seconds":3}}
//   {"Node":{"id":1,"labels":["A"],"properties":{...}}}
//   {"Relationship":{"id":1,"start_id":2,"end_id":3,"rel_type":"R","properties":{...}}}
//   {"Path":{"nodes":[...],"rels":[...]}}  {"List":[...]}  {"Map":{"k":{"Int64":1}}}
//   {"Timestamp":"2024-01-02T03:04:05.500"}
//
// Null alone is the JSON string "Null". Floats are written in the shortest
// decimal that reads back to the same double (1.0, 0.3, 1e21, 1e-7); NaN and
// the infinities as null. Map members follow the map's sorted key order.
// Strings escape the double quote, the backslash and control characters;
// other bytes are written as they are.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "datatypes/value.h"

namespace tessel {

void write_value_json(const Value& value, std::string& out);
void write_node_value_json(const NodeValue& node, std::string& out);
void write_rel_value_json(const RelValue& rel, std::string& out);
// The map object: one member per entry, each value in the JSON form of a value.
void write_prop_map_json(const PropMap& map, std::string& out);
// A newtype around an unsigned 32-bit number is written as the bare number.
void write_newtype_u32_json(std::uint32_t v, std::string& out);

// The JSON form of the value in a new buffer.
std::string value_json_text(const Value& value);

// Building blocks shared with other JSON writers of the engine.
void write_json_string(std::string_view text, std::string& out);
// The text as a JSON string literal in a new buffer.
std::string json_quote_string(std::string_view text);
// Shortest round-trip decimal; NaN and infinities become null.
void write_json_f64(double v, std::string& out);

}  // namespace tessel
