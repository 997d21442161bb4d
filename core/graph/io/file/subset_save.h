// Saving the subgraph of a selection to a path without handing it to the
// caller: a single graph file up to `kSubsetSingleFileLimit` nodes, a
// disk-mode directory above. The target's writer lease is taken for the
// write (refused while another holder has it), and the file is written under
// a temporary name and renamed into place.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "datatypes/result.h"
#include "datatypes/slot_index.h"
#include "graph/dir_graph/dir_graph.h"
#include "graph/mutation/date_context.h"

namespace tessel::mutation {

inline constexpr std::uint64_t kSubsetSingleFileLimit = 1'000'000;

// Writes an extracted subgraph to `path`. A failed file write reads
// "save_subset: write_tqz failed: <the I/O error>"; a lease held elsewhere
// is the lease refusal; a failed directory conversion keeps its own text.
Result<void> write_subset(DirGraph subgraph, const std::string& path,
                          std::uint64_t single_file_limit = kSubsetSingleFileLimit);

}  // namespace tessel::mutation
