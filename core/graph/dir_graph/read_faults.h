// The graph's read faults as its callers see them: a record of a disk graph
// read on a thread that held no read guard is kept apart and noted on that
// thread; a front end asks once per call whether its call made one.
#pragma once

#include <optional>

#include "datatypes/graph_error.h"

namespace tessel {

// The internal error of a graph record read outside its read guard on the
// calling thread since the last call (or since the thread began), if any;
// the note is cleared.
std::optional<GraphError> take_read_guard_fault();

}  // namespace tessel
