// The graph's self-description for agents: one XML-like text telling what a
// graph holds and how to ask it, disclosed progressively. A bare call gives
// an overview shaped by the number of node types; options ask for named
// types, a type search, connection types and the query references.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "datatypes/message_or.h"
#include "graph/dir_graph/dir_graph.h"

namespace tessel::describe {

// Who asks; decides how follow-up calls are worded.
enum class DescribeSurface : std::uint8_t { Python = 0, CommandLine = 1, Mcp = 2 };

struct SectionRequest {
  enum class Mode : std::uint8_t { Off, All, Named };
  Mode mode = Mode::Off;
  std::vector<std::string> names;
  static SectionRequest off() { return {}; }
  static SectionRequest all() { return {Mode::All, {}}; }
  static SectionRequest named(std::vector<std::string> n) { return {Mode::Named, std::move(n)}; }
};

struct DescribeOptions {
  std::optional<std::vector<std::string>> types;
  std::optional<std::string> type_search;
  SectionRequest connections, cypher, fluent;
  std::optional<std::uint64_t> max_pairs;        // absent: 50
  std::optional<std::uint64_t> sample_truncate;  // absent: no cutting
  DescribeSurface surface = DescribeSurface::Python;
};

// The document, or the message of a name that does not exist (a node type,
// a connection type, a reference topic). Reads the graph; may fill its
// connectivity cache.
MessageOr<std::string> describe(const DirGraph& g, const DescribeOptions& options);

}  // namespace tessel::describe
