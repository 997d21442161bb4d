#include "graph/dir_graph/read_faults.h"

#include "graph/storage/disk/record_arena.h"

namespace tessel {

std::optional<GraphError> take_read_guard_fault() { return storage::take_unguarded_read_fault(); }

}  // namespace tessel
