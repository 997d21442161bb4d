// The slot numbers of a graph: a node's or a relationship's position in the
// graph's arrays, kept for as long as it lives.
#pragma once

#include <cstdint>

namespace tessel {

using NodeIndex = std::uint32_t;
using EdgeIndex = std::uint32_t;

}  // namespace tessel
