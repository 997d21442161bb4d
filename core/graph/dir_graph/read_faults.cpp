/*
 * Collects the calling thread's read faults; both notes are taken before one is chosen, so neither
 * lingers into a later call.
 */
#include "graph/dir_graph/read_faults.h"

#include "graph/storage/disk/disk_storage.h"
#include "graph/storage/disk/record_arena.h"

namespace tessel {

std::optional<GraphError> take_read_guard_fault() {
  std::optional<GraphError> fault = storage::take_unguarded_read_fault();
  std::optional<GraphError> damage = storage::take_disk_read_damage();
  return fault ? fault : damage;
}

}  // namespace tessel
