// Spilling the largest column stores of a graph to disk when their heap size
// exceeds the graph's column memory limit.
//
// Spill layout: <spill dir>/<node type key as 16 lowercase hex digits>/ holds
// what the column-store spill writes for that type's store.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "datatypes/result.h"
#include "graph/dir_graph/dir_graph.h"
#include "platform/spill_dirs.h"

namespace tessel::disk_workspace {

// Where a graph spills: the caller's directory, or one generated under the
// temporary base on first need (then listed in the registry, which every copy
// of the graph shares and which removes it with the last of them).
struct SpillSettings {
  std::optional<std::string> spill_dir;
  bool generated = false;
  std::shared_ptr<ScratchDirRegistry> registry = std::make_shared<ScratchDirRegistry>();
};

// Moves the largest column stores (largest heap first) into the spill
// directory until the heap bytes are within g.memory_limit. Never fails: a
// store that cannot be spilled stays on the heap and the next one is tried.
// REQUIRES: the caller holds the graph exclusively (copy-on-write); stores
// shared with a snapshot are copied before they are spilled.
void enforce_memory_limit(DirGraph& g, SpillSettings& spill);

// Whether the graph has a column memory limit.
inline bool has_memory_limit(const DirGraph& g) { return g.memory_limit.has_value(); }

// enforce_memory_limit when the graph has a limit, into the graph's spill
// directory or one generated on first need and listed in `registry` (made
// when null); a generated directory becomes the graph's.
// REQUIRES: as enforce_memory_limit.
void apply_memory_limit(DirGraph& g, std::shared_ptr<ScratchDirRegistry>& registry);

// Brings every spilled or mapped column store back onto the heap
// (flatten_to_memory_graph) with no limit in force meanwhile, so nothing
// spills again at once; the limit holds again afterwards.
Result<bool> unspill_column_stores(DirGraph& g);

}  // namespace tessel::disk_workspace
