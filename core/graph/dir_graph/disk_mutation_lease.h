// The disk mutation lease a write of a disk-mode graph takes first: the
// directory's writer lock and a private working directory.
#pragma once

#include <string>
#include <string_view>

#include "datatypes/result.h"
#include "graph/dir_graph/dir_graph.h"
#include "platform/file_system.h"

namespace tessel::disk {

// Takes the lease of the directory the graph is bound to; a graph bound to
// none (in memory, or its directory let go) needs none. A failure reads
// "disk mutation lease failed: {}". Blocks while a save through another
// handle of the directory writes: call it with the interpreter lock released.
inline Result<void> take_disk_mutation_lease(const DirGraph& g) {
  if (!g.disk_mutation_lease) return ok();
  return g.disk_mutation_lease();
}

// The segment directory of the private working directory the lease made;
// empty for a graph bound to no directory or before the lease is taken.
inline std::string disk_working_segment(const DirGraph& g) {
  if (!g.disk_working_segment) return {};
  return g.disk_working_segment();
}

// The file of the working segment where a bulk write keeps the 16-byte
// slots of the nodes it appends until a save; empty when the graph has no
// working directory (the slots then stay on the heap).
inline constexpr std::string_view kAppendedNodeSlotsFile = "_appended_node_slots.bin";
inline std::string appended_node_slots_path(const DirGraph& g) {
  const std::string segment = disk_working_segment(g);
  if (segment.empty()) return {};
  return platform::path_join(segment, kAppendedNodeSlotsFile);
}

// The folder of the working segment where a bulk write keeps the column
// stores of the nodes it appends until a save (one folder per store);
// empty when the graph has no working directory.
inline constexpr std::string_view kAppendedNodeColumnsDir = "_appended_node_columns";
inline std::string appended_node_columns_dir(const DirGraph& g) {
  const std::string segment = disk_working_segment(g);
  if (segment.empty()) return {};
  return platform::path_join(segment, kAppendedNodeColumnsDir);
}

}  // namespace tessel::disk
