// The write-ahead log beside a destination a graph is about to be written to
// ("<path>-wal"). A new checkpoint written over a path whose log holds frames
// would have those frames replayed over it by the next durable open, so before
// a save or backup writes such a path its log is judged: refused when it holds
// commits the destination's current checkpoint lacks, emptied otherwise.
#pragma once

#include <string>

#include "datatypes/result.h"
#include "graph/dir_graph/dir_graph.h"

namespace tessel::graph_file {

// Checks and empties the log beside `destination`. Returns nothing when the
// write may go on; a refusal as GraphError::Argument with its text (the log
// holds commits the destination's checkpoint lacks); any other failure as an
// I/O error carrying its text. The log is changed only after the refusal test
// has passed; a missing log, or one without frames, is left untouched.
//
// A durable owner that wants a fresh open log for the destination opens it
// itself after this call.
Result<void> prepare_destination_wal(const std::string& destination);

// Before a save writes `destination`: when the graph remembers the log its
// checkpoint stamp belongs to (taken out here: the graph forgets it) and that
// file is the log beside `destination`, refuses (GraphError::Argument) when
// the log holds commits past the graph's checkpoint sequence number (another
// writer appended them; the save would strand them); otherwise, when it is
// another file or none, prepare_destination_wal.
Result<void> check_wal_before_save(DirGraph& g, const std::string& destination);

}  // namespace tessel::graph_file
