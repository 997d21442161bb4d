// Building a graph from one inline JSON records document: node entries,
// then connection entries, then labels, all through the bulk writers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "datatypes/message_or.h"
#include "graph/dir_graph/dir_graph.h"
#include "graph/io/blueprint/build_report.h"

namespace tessel::blueprint {

struct RecordsReport {
  std::vector<std::string> node_types;
  std::vector<std::string> connection_types;
  std::vector<std::string> warnings;
  std::vector<Advisory> advisories;
  std::uint64_t nodes_written = 0;
  std::uint64_t connections_created = 0;
  std::uint64_t connections_skipped = 0;
};

// A failure of the step that turned entry `position` of "nodes" (or
// "connections") into a table or wrote it: "from_records: nodes[i]: {message}".
std::string records_node_entry_error(std::size_t position, std::string message);
std::string records_connection_entry_error(std::size_t position, std::string message);

// In "error" mode the build runs on a copy that replaces the graph only
// when the whole build succeeded.
MessageOr<RecordsReport> from_records(SharedDirGraph& graph, const nlohmann::json& document);

}  // namespace tessel::blueprint
