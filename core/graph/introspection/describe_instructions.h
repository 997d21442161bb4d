// The free text describe() shows first, kept per channel on the graph.
#pragma once

#include <string>
#include <string_view>

#include "graph/dir_graph/dir_graph.h"

namespace tessel::introspection {

// Stores `text` under `channel` (the empty name is the default channel),
// replacing what was there; an empty text removes the channel's entry.
// REQUIRES: g held exclusively.
inline void set_describe_instructions(DirGraph& g, std::string_view channel, std::string_view text) {
  if (text.empty()) {
    g.graph_instructions.erase(std::string(channel));
  } else {
    g.graph_instructions.insert_or_assign(std::string(channel), std::string(text));
  }
}

}  // namespace tessel::introspection
