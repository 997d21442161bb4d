// The graph's own settings as a caller reads and sets them: the schema
// lock, the caller's data-model version, and what a vault build recorded of
// the source directory the graph was made from.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "graph/dir_graph/dir_graph.h"

namespace tessel {

// While locked, writes and schema statements stay within the node types,
// connection types and properties the graph already knows.
inline bool schema_is_locked(const DirGraph& g) { return g.schema_locked; }
// REQUIRES: write access to the graph.
inline void set_schema_locked(DirGraph& g, bool locked) { g.schema_locked = locked; }

// The data-model version the caller declared (0 when none was).
inline std::uint32_t declared_user_schema_version(const DirGraph& g) { return g.user_schema_version; }

// What the build recorded of its source: the directory, the dialect it was
// read with and its fingerprint; each absent when the graph was not built
// from a source directory. The views live as long as the graph.
struct GraphSource {
  const std::optional<std::string>& root;
  const std::optional<std::string>& dialect;
  std::optional<std::uint64_t> fingerprint;
};

inline GraphSource graph_source(const DirGraph& g) {
  return GraphSource{g.source_root, g.source_dialect, g.source_fingerprint};
}

}  // namespace tessel
