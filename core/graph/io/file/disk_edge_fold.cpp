#include "graph/io/file/disk_edge_fold.h"

#include <fmt/format.h>

#include <atomic>
#include <mutex>
#include <string>

#include "graph/storage/disk/disk_storage.h"
#include "graph/storage/disk/disk_storage_files.h"
#include "graph/storage/disk/working_dir.h"
#include "platform/file_system.h"

namespace tessel::graph_file {

namespace {

std::atomic<std::uint64_t> fold_counter{0};

}  // namespace

Result<void> compact_pending_edges(DiskBinding& binding, DirGraph& g) {
  if (g.backend.kind() != storage::BackendKind::Disk) return ok();
  storage::DiskStorage* disk = g.backend.disk_mut();
  if (disk == nullptr || storage::disk_storage_relationships_outside_csr(*disk) == 0) return ok();
  // The records the fold reads from the maps live until it returns.
  const storage::ArenaGuard reading = storage::begin_arena_guard(g.backend);
  const std::lock_guard<BindingMutex> serial(binding.mutex);
  TESSEL_TRY(ensure_working_dir(binding));
  const std::string& working = binding.working_dir->dir;
  // The arrays of the earlier fold go once these are kept and no copy of the
  // storage holds them; a failed fold leaves them kept.
  const std::string dir = platform::path_join(working, fmt::format("csr-{}", fold_counter.fetch_add(1)));
  TESSEL_TRY(storage::build_disk_arrays_ahead(*disk, dir, /*removes_dir=*/true));
  return ok();
}

}  // namespace tessel::graph_file
