// How the graph tools name a JSON value of the wrong type in their
// "invalid type: {found}, expected {expected}" messages.
#pragma once

#include <string>

#include "rivet/server/json_rpc.h"

namespace tessel::mcp {

// "integer `5`", "string \"x\"", "boolean `true`", "sequence", "map", "null".
inline std::string json_value_kind(const rivet::Json& v) {
  if (v.is_number_integer() || v.is_number_unsigned()) return "integer `" + v.dump() + "`";
  if (v.is_number_float()) return "floating point `" + v.dump() + "`";
  if (v.is_string()) return "string " + v.dump();
  if (v.is_boolean()) return "boolean `" + v.dump() + "`";
  if (v.is_array()) return "sequence";
  if (v.is_object()) return "map";
  return "null";
}

}  // namespace tessel::mcp
