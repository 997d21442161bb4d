// Disk-mode directories: the open, creation and conversion of a disk graph,
// its writer's working directory and lease, compaction and the end of its
// ownership. A generation is read in disk_generation_load.cpp, written in
// disk_generation_write.cpp and published in disk_generation_publish.cpp.
#include "graph/io/file/disk_directory.h"
#include "graph/io/file/destination_wal.h"
#include "graph/io/file/disk_generation_parts.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "graph/dir_graph/disk_property_indexes.h"
#include "graph/dir_graph/index_layers/index_build.h"
#include "graph/storage/backend/backend_iter.h"
#include "graph/storage/backend/graph_backend.h"
#include "graph/storage/disk/disk_storage_files.h"
#include "graph/storage/disk/file_checksums.h"
#include "graph/storage/disk/generation_names.h"
#include "graph/storage/mapped/scratch_dir.h"
#include "platform/spill_dirs.h"

namespace tessel::graph_file {

using namespace disk_generation_parts;

namespace disk_generation_parts {

// The persisted property indexes of a graph read from (or just published
// into) `generation_dir`; builds take the binding's writer lock.
std::shared_ptr<disk::DiskIndexState> attach_disk_indexes(const std::shared_ptr<DiskBinding>& binding,
                                                          const std::string& generation_dir, std::uint32_t nodes) {
  auto state = std::make_shared<disk::DiskIndexState>(binding->root, generation_dir, nodes);
  std::weak_ptr<DiskBinding> weak = binding;
  state->claim_working_dir = [weak]() -> Result<std::string> {
    auto held = weak.lock();
    // Every handle of the directory has let go of it: the graph's handle was
    // closed and keeps it only to read.
    if (held == nullptr) return disk::disk_error(IoErrorKind::PermissionDenied, "disk writer ownership has ended");
    const std::lock_guard<BindingMutex> serial(held->mutex);
    TESSEL_TRY(ensure_working_dir(*held));
    return held->working_dir->segment_dir;
  };
  binding->indexes = state;
  return state;
}

// Where the graph places each published type's nodes now that it reads
// the generation the binding names.
void note_published_rows(DiskBinding& binding, const DirGraph& g) {
  const storage::DiskStorage* disk = g.backend.innermost().disk();
  for (auto& [type, file] : binding.published_columns)
    file.rows = disk != nullptr ? storage::disk_storage_type_rows(*disk, name_key(type)) : std::nullopt;
}

}  // namespace disk_generation_parts

Result<LoadedGraph> load_disk_directory(const std::string& root) {
  const std::optional<LoadInstant> total = load_timer_start();
  // A generation pruned between reading CURRENT and locking it is gone by
  // the time its files are read: read CURRENT again.
  for (int attempt = 0;; ++attempt) {
    auto resolved = TESSEL_TRY(disk::resolve_current_generation(root));
    if (!resolved) {
      // The older flat layout: the graph's files lie in the root itself.
      if (!file_system().stat(path_join(root, disk::kHeaderFile)).ok())
        return disk::disk_error(IoErrorKind::InvalidData,
                                "Directory does not contain a valid disk graph (missing disk_graph_meta.json)");
      auto pin = disk::GenerationPin::take(root);
      if (!pin.ok()) return std::move(pin).error();
      return load_disk_generation(root, disk::ResolvedGeneration{0, root}, std::move(pin).value(), total, true);
    }
    if (const std::string header = path_join(resolved->dir, disk::kHeaderFile); !file_system().stat(header).ok()) {
      if (attempt < 4 && !file_system().stat(resolved->dir).ok()) continue;  // pruned meanwhile
      TESSEL_TRY(disk::check_generation_file_absent(header));
      return disk::disk_error(IoErrorKind::InvalidData,
                              "Directory does not contain a valid disk graph (missing disk_graph_meta.json)");
    }
    auto pin = disk::GenerationPin::take(resolved->dir);
    if (pin.ok()) {
      auto loaded = load_disk_generation(root, *resolved, std::move(pin).value(), total);
      if (loaded.ok() || attempt >= 4 || !disk::has_io_kind(loaded.error(), IoErrorKind::NotFound)) return loaded;
    } else if (attempt >= 4 || !disk::has_io_kind(pin.error(), IoErrorKind::NotFound)) {
      return std::move(pin).error();
    }
  }
}

Result<LoadedGraph> create_disk_directory(const std::string& root) {
  // A disk graph already there, in generations or in the older flat layout.
  if (file_system().stat(path_join(root, disk::kCurrentFile)).ok() ||
      file_system().stat(path_join(root, disk::kHeaderFile)).ok())
    return load_disk_directory(root);
  auto ownership = disk::new_weak_slot();
  auto lock = disk::acquire_writer_lock(*ownership, root);
  if (!lock.ok())
    return disk_prefixed(fmt::format("Failed to create disk graph at '{}': Failed to acquire disk writer lock: ", root),
                         std::move(lock).error());
  {
    std::lock_guard<std::mutex> authority((*lock)->mutex);
    // Another creator may have published while this one waited for the lock.
    if (!file_system().stat(path_join(root, disk::kCurrentFile)).ok()) {
      auto initial_step = [&](std::string_view step, GraphError e) {
        return disk_prefixed(
            fmt::format("Failed to publish the initial generation for disk graph at '{}': {}: ", root, step),
            std::move(e));
      };
      auto stage = disk::begin_generation(root);
      if (!stage.ok()) return initial_step("begin", std::move(stage).error());
      DirGraph empty = DirGraph::from_backend(storage::GraphBackend::mapped());
      const DirGraph fresh = DirGraph::create();
      empty.library_version = fresh.library_version;
      empty.core_data_version = fresh.core_data_version;
      // The writer's own message, unprefixed.
      TESSEL_TRY(write_generation_snapshot(empty, stage->stage_dir));
      auto published = disk::publish_generation(*stage);
      if (!published.ok()) return initial_step("publish", std::move(published).error());
    }
  }
  auto loaded = load_disk_directory(root);
  if (!loaded.ok()) return disk_prefixed("Failed to read the initial generation: ", std::move(loaded).error());
  return loaded;
}

const std::string& writable_root(const DiskBinding& binding) {
  return binding.writable_root.empty() ? binding.root : binding.writable_root;
}

bool detach_from_ended_owner(DiskBinding& binding) {
  const std::lock_guard<BindingMutex> serial(binding.mutex);
  {
    std::lock_guard<std::mutex> guard(binding.ownership->mutex);
    if (!binding.ownership->ended) return false;
  }
  if (binding.working_dir != nullptr) binding.retired_working_dirs.push_back(std::move(binding.working_dir));
  binding.working_dir.reset();
  auto scratch = std::make_shared<disk::ScratchRoot>(disk::unique_temp_name(), std::move(binding.scratch_dir));
  binding.writable_root = scratch->path;
  binding.writer_lock.reset();
  binding.ownership = disk::new_weak_slot();
  binding.scratch_dir = std::move(scratch);
  return true;
}

Result<void> ensure_working_dir(DiskBinding& binding) {
  const std::lock_guard<BindingMutex> serial(binding.mutex);
  detach_from_ended_owner(binding);
  const std::string root = writable_root(binding);
  const std::shared_ptr<disk::WriterLock>& held = binding.writer_lock;
  if (held == nullptr || !held->active || !disk_workspace::same_path_components(held->root, root)) {
    // A scratch root is this process's own: made private, never adopted.
    if (binding.scratch_dir != nullptr && root == binding.scratch_dir->path && !file_system().lstat(root).ok())
      TESSEL_TRY(platform::with_io_context(storage::create_private_dir(root), "creating", root));
    binding.writer_lock = TESSEL_TRY(disk::acquire_writer_lock(*binding.ownership, root));
  }
  if (binding.working_dir != nullptr) return ok();
  disk::sweep_dead_working_dirs(root);
  binding.working_dir = TESSEL_TRY(disk::make_working_dir(root));
  return ok();
}

Result<void> take_disk_mutation_lease(DiskBinding& binding) {
  const std::lock_guard<BindingMutex> serial(binding.mutex);
  auto taken = ensure_working_dir(binding);
  if (taken.ok()) return taken;
  return disk_prefixed("disk mutation lease failed: ", std::move(taken).error());
}

void bind_disk_mutation_lease(DirGraph& g, const std::shared_ptr<DiskBinding>& binding) {
  g.disk_mutation_lease = [weak = std::weak_ptr<DiskBinding>(binding)]() -> Result<void> {
    const std::shared_ptr<DiskBinding> held = weak.lock();
    if (held == nullptr) return ok();
    return take_disk_mutation_lease(*held);
  };
  g.disk_working_segment = [weak = std::weak_ptr<DiskBinding>(binding)]() -> std::string {
    const std::shared_ptr<DiskBinding> held = weak.lock();
    if (held == nullptr) return {};
    const std::lock_guard<BindingMutex> serial(held->mutex);
    return held->working_dir != nullptr ? held->working_dir->segment_dir : std::string();
  };
}

Result<std::shared_ptr<DiskBinding>> convert_to_disk_directory(const DirGraph& g, const std::string& root) {
  auto binding = std::make_shared<DiskBinding>();
  binding->root = root;
  TESSEL_TRY(save_disk_generation(*binding, g, root));
  auto generation = disk::resolve_current_generation(root);
  const std::string dir = generation.ok() && *generation ? (*generation)->dir : std::string();
  attach_disk_indexes(binding, dir, storage::backend_node_bound(g.backend));
  return binding;
}

Result<std::shared_ptr<DiskBinding>> enable_disk_mode_at(SharedDirGraph& graph, const std::string& root) {
  TESSEL_TRY(check_wal_before_save(dir_graph_make_mut(graph), root));
  DirGraph* g = TESSEL_TRY(graph_mut(graph));
  return convert_to_disk_directory(*g, root);
}

std::uint64_t relationships_since_build(const DiskBinding& binding, const DirGraph& g) {
  const std::lock_guard<BindingMutex> serial(binding.mutex);
  std::uint64_t added = 0;
  // A graph read from a generation's maps: the relationships its CSR does
  // not list (kept beside it by earlier saves, or added since).
  if (const storage::DiskStorage* disk = g.backend.innermost().disk())
    return storage::disk_storage_relationships_outside_csr(*disk);
  storage::EdgeIndexIter edges = storage::iter_edge_indices(g.backend);
  while (auto e = edges.next()) {
    if (*e >= binding.built_edge_bound ||
        std::binary_search(binding.built_free_edges.begin(), binding.built_free_edges.end(), *e))
      ++added;
  }
  return added;
}

Result<std::uint64_t> compact_disk_graph(DiskBinding& binding, DirGraph& g) {
  const std::lock_guard<BindingMutex> serial(binding.mutex);
  // The lease comes first, whether or not there is anything to fold: a
  // compaction is a write of the directory.
  TESSEL_TRY(take_disk_mutation_lease(binding));
  // The generation it publishes carries the graph's indexes: deferred index
  // work is run before anything is folded.
  TESSEL_TRY(run_pending_index_work(g));
  const std::uint64_t added = relationships_since_build(binding, g);
  if (added == 0) return added;
  const bool debug = std::getenv("TESSEL_BUILD_DEBUG") != nullptr;
  const std::uint64_t live = storage::backend_edge_count(g.backend);
  if (debug)
    std::fprintf(stderr, "Compacting: %llu CSR edges + %llu overflow edges\n",
                 static_cast<unsigned long long>(live - added), static_cast<unsigned long long>(added));
  TESSEL_TRY(save_disk_generation(binding, g, binding.root, true));
  if (debug)
    std::fprintf(stderr, "Compaction done: %llu live edges (removed %llu tombstoned)\n",
                 static_cast<unsigned long long>(live),
                 static_cast<unsigned long long>(binding.built_free_edges.size()));
  return added;
}

void end_disk_ownership(DiskBinding& binding) {
  const std::lock_guard<BindingMutex> serial(binding.mutex);
  disk::end_writer_ownership(*binding.ownership);
  binding.writer_lock.reset();
}

std::size_t adopt_published_column_stores(DiskBinding& binding, DirGraph& g) {
  const std::lock_guard<BindingMutex> serial(binding.mutex);
  std::vector<PreparedColumnStore> published = std::move(binding.published_stores);
  binding.published_stores.clear();
  return adopt_prepared_column_stores(g, published);
}

}  // namespace tessel::graph_file
