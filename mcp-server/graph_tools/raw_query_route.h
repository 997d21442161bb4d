// Query tools re-read their parameter values from the exact text of the
// request line: a number the JSON decoding would have changed (an integer
// beyond 64 bits, a float beyond the finite range) is refused with its path
// instead of running the query with an altered value.
#pragma once

#include <string>
#include <vector>

#include "rivet/server/rivet_server.h"

namespace tessel::mcp {

// Wraps `tool`'s handler; `key_path` leads from the top of the request to
// the object holding the parameter values.
void attach_raw_query_route(const rivet::RivetServer& server, const std::string& tool,
                            std::vector<std::string> key_path);

}  // namespace tessel::mcp
