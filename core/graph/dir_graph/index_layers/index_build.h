// Building one property, range or composite index of a node type from the
// stored nodes, in the type index's order. Each build replaces whatever the
// index held and registers the index's declaration when it is not yet
// declared.
//
// REQUIRES for every function here: the graph is held exclusively.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "datatypes/result.h"
#include "graph/dir_graph/dir_graph.h"

namespace tessel {

Result<void> rebuild_property_index(DirGraph& g, std::string_view type, std::string_view property);
Result<void> rebuild_range_index(DirGraph& g, std::string_view type, std::string_view property);
Result<void> rebuild_composite_index(DirGraph& g, std::string_view type, const std::vector<std::string>& properties);

// The deferred index work of a loaded graph: the type lists regrouped from
// the stored nodes, then every declared property, composite and range index
// built. The property and range declarations come out as they went in; the
// composite ones list exactly the built indexes, sorted.
Result<void> flush_pending_index_work(DirGraph& g);
// The guard of every entry point that needs exact indexes: clears the flag
// first, so the work runs once per setting.
inline Result<void> run_pending_index_work(DirGraph& g) {
  if (!g.pending_index_work) return ok();
  g.pending_index_work = false;
  return flush_pending_index_work(g);
}

}  // namespace tessel
