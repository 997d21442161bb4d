// The graph a server serves, shared by every graph tool.
//
// Readers hold `mu` shared for a whole call; lifecycle tools and the writes
// of a write-enabled server hold it exclusively. The graph itself is a
// copy-on-write handle, so a reader's snapshot stays valid while a writer
// replaces it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "graph/dir_graph/dir_graph.h"
#include "platform/mutex.h"

namespace tessel::mcp {

struct ServedGraph {
  mutable SharedMutex mu;
  // None while no graph is active.
  std::optional<SharedDirGraph> graph ABSL_GUARDED_BY(mu);
  // The file a save writes to; none for a graph served without one.
  std::optional<std::string> save_path ABSL_GUARDED_BY(mu);
  // The graph's version when it was loaded or last saved.
  std::uint64_t saved_version ABSL_GUARDED_BY(mu) = 0;
};

// Server-wide settings the graph tools read.
struct GraphToolSettings {
  bool writable = false;
  bool parallel = false;
  std::optional<std::vector<std::string>> pinned_write_scope;
  std::optional<std::string> valid_time_default;
};

}  // namespace tessel::mcp
