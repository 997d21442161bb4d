// The graph's read faults as its callers see them: a record of a disk graph
// read on a thread that held no read guard is kept apart and noted on that
// thread; a front end asks once per call whether its call made one. A
// disk graph read under a guard whose block checks found damage fails the
// call the same way, with that damage, so no answer is built from a damaged
// block.
#pragma once

#include <optional>

#include "datatypes/graph_error.h"

namespace tessel {

// The internal error of a graph record read outside its read guard on the
// calling thread since the last call (or since the thread began), if any;
// else the damage recorded in a disk graph the calling thread began a read
// guard on since the last call; the notes are cleared.
std::optional<GraphError> take_read_guard_fault();

}  // namespace tessel
