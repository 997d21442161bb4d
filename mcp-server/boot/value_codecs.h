// The manifest's `extensions.value_codecs`: per property, how the text an
// agent writes and the value the graph stores convert into each other. The
// list travels with every query of the graph tools; the engine decodes the
// query's literals and encodes the returned columns.
#pragma once

#include <cstddef>
#include <vector>

#include "datatypes/message_or.h"
#include "graph/languages/cypher/planner/value_codec.h"
#include "rivet/server/json_rpc.h"

namespace tessel::mcp {

// One entry of the list, at zero-based `index`; the first problem found as
// its message.
MessageOr<cypher::ValueCodec> parse_value_codec(std::size_t index, const rivet::Json& entry);

// The whole key's value: a list of codec mappings.
MessageOr<std::vector<cypher::ValueCodec>> parse_value_codecs(const rivet::Json& value);

}  // namespace tessel::mcp
