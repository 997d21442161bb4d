// A save of a disk graph and its publication: the indexes settled, the
// generation written and published under the writer lock, and the graph
// rebased onto it (its maps, column stores and indexes read back from the
// published files).
#include "graph/io/file/disk_directory.h"
#include "graph/io/file/disk_generation_parts.h"

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "graph/dir_graph/disk_property_indexes.h"
#include "graph/io/file/column_metadata.h"
#include "graph/storage/backend/backend_write.h"
#include "graph/storage/backend/graph_backend.h"
#include "graph/storage/column_store/column_store.h"
#include "graph/storage/disk/disk_storage_files.h"
#include "graph/storage/disk/file_checksums.h"
#include "graph/storage/mapped/mapped_file.h"
#include "graph/storage/mapped/scratch_dir.h"
#include "platform/spill_dirs.h"

namespace tessel::graph_file {

using namespace disk_generation_parts;

namespace {

// Brings the persisted indexes up to date before a save writes them: the
// global "title" and "nid" bundles exist, stale bundles are rebuilt; each
// step is marked on `timer`.
Result<void> settle_disk_indexes(disk::DiskIndexState& s, const DirGraph& g, PhaseTimer& timer) {
  auto failed = [](std::string_view what, const GraphError& e) {
    return disk::disk_error(IoErrorKind::Other, fmt::format("{}: {}", what, disk_error_text(e)));
  };
  if (auto built = disk::ensure_global_property_index(s, g, "title"); !built.ok())
    return failed("title index build failed", built.error());
  timer.mark("save_consolidate_title_index");
  if (auto built = disk::ensure_global_property_index(s, g, "nid"); !built.ok())
    return failed("nid index build failed", built.error());
  timer.mark("save_consolidate_nid_index");
  if (auto refreshed = disk::refresh_persisted_indexes(s, g, false); !refreshed.ok())
    return failed("property index rebuild failed", refreshed.error());
  timer.mark("save_consolidate_refresh_indexes");
  return ok();
}

// Whether the disk storage reads the generation the save published now.
bool rebase_disk_maps(DiskBinding& binding, DirGraph& g) {
  PhaseTimer timer;
  std::shared_ptr<const storage::DiskGenerationMaps> staged = std::move(binding.published_maps);
  binding.published_maps.reset();
  storage::DiskStorage* disk = g.backend.innermost().disk_mut();
  if (disk == nullptr || binding.pin == nullptr) return false;
  auto current = disk::resolve_current_generation(binding.root);
  if (!current.ok() || !*current || (*current)->number != binding.generation) return false;
  // Opened from the stage by the save, or opened here. Written by this
  // process from maps checked when opened plus the edits.
  if (staged == nullptr || storage::disk_maps_generation_dir(*staged) != (*current)->dir) {
    // Expanded ".bin.zst" arrays stay readable through their maps once the
    // private directory is gone.
    auto expand = storage::make_private_dir(disk_workspace::temp_base_dir(), "tessel_disk_");
    if (!expand.ok()) return false;
    auto maps = storage::open_written_generation_maps((*current)->dir, *expand);
    storage::remove_tree(*expand);
    if (!maps.ok() || !*maps) return false;
    staged = std::move(**maps);
  }
  timer.mark("rebase_open_maps");
  if (!storage::rebase_disk_storage(*disk, storage::pin_disk_generation_maps(std::move(staged), binding.pin)))
    return false;
  timer.mark("rebase_node_records");
  // The generation read until now may go at once, when nothing else reads it.
  disk::prune_generations(binding.root, disk::keep_generations_from_env());
  return true;
}

// The column stores the save wrote, mapped from the files it published in
// place of the in-memory copies, as an open of the generation maps them:
// the stores of a disk storage that reads the published generation, each
// still the store its file was written from. When one does not map, none
// is replaced (said on standard error) and the graph keeps reading its
// in-memory copies, which hold the same rows.
// Whether the graph reads the type's nodes at the rows its published file
// holds them: the n-th live node of the type (in node order) at row n, and
// no other row in the store.
bool reads_published_rows(const DirGraph& g, const std::string& type, const storage::ColumnStore& store) {
  const storage::DiskStorage* disk = g.backend.innermost().disk();
  if (disk == nullptr) return false;
  const std::uint64_t held = storage::column_store_total_rows(store);
  // Read off the slots' survey when no node has an edit over the maps: the
  // type index lists the same nodes as the slots.
  if (const std::optional<bool> in_order =
          storage::disk_storage_reads_type_rows_in_order(*disk, name_key(type), held)) {
    const std::optional<indexes::NodeSlice> listed = g.type_index.nodes_of_type(type);
    return *in_order && (listed ? listed->size() : 0) == held;
  }
  const std::optional<indexes::NodeSlice> listed = g.type_index.nodes_of_type(type);
  indexes::NodeList nodes = listed ? listed->to_vector() : indexes::NodeList();
  if (!std::is_sorted(nodes.begin(), nodes.end())) std::sort(nodes.begin(), nodes.end());
  if (held != nodes.size()) return false;
  std::vector<std::uint32_t> rows;
  if (!storage::disk_storage_plain_rows(*disk, nodes, rows)) return false;
  for (std::size_t i = 0; i < rows.size(); ++i)
    if (rows[i] != i) return false;
  return true;
}

void remap_published_column_stores(DiskBinding& binding, DirGraph& g) {
  struct Mapped {
    InternedKey type;
    PublishedColumnFile* file;
    storage::SharedColumnStore store;
  };
  std::vector<Mapped> mapped;
  std::optional<std::string> failed;
  // The text was checked when it was read or written; the files hold what
  // this save wrote from it.
  constexpr bool check_text = false;
  for (auto& entry : binding.published_columns) {
    // Named apart: the lambda below may not capture structured bindings.
    const std::string& type = entry.first;
    PublishedColumnFile& file = entry.second;
    if (!file.written || !file.meta || file.raw_sidecar || !file.store) continue;
    const storage::SharedColumnStore* held = storage::column_store_for_type(g.backend, name_key(type));
    if (held == nullptr || !held->same(file.store) || !reads_published_rows(g, type, *file.store)) continue;
    Result<storage::SharedColumnStore> store = [&]() -> Result<storage::SharedColumnStore> {
      // Written by this save, its record made from the bytes it wrote: not
      // read again here (an open of the generation checks it).
      CowRef<storage::MappedFile> bytes = TESSEL_TRY(storage::MappedFile::open(file.path));
      storage::MappedColumnStore over = TESSEL_TRY(mapped_store_from_meta(*file.meta, std::move(bytes), check_text));
      if (over.row_count != storage::column_store_total_rows(*file.store))
        return disk::disk_error(IoErrorKind::InvalidData,
                                fmt::format("the column file of node type '{}' holds {} rows, the store {}", type,
                                            over.row_count, storage::column_store_total_rows(*file.store)));
      return make_cow<storage::ColumnStore>(
          storage::column_store_over_mapped(make_cow<storage::MappedColumnStore>(std::move(over))));
    }();
    if (!store.ok()) {
      failed = disk_error_text(store.error());
      break;
    }
    mapped.push_back(Mapped{name_key(type), &file, std::move(store).value()});
  }
  if (failed) {
    std::fprintf(stderr,
                 "warning: the save was published, but re-mapping the column stores onto it failed (%s); continuing "
                 "with the in-memory copies\n",
                 failed->c_str());
    return;
  }
  auto& stores = storage::backend_column_stores_mut(g.backend.innermost());
  for (Mapped& m : mapped) {
    stores.insert_or_assign(m.type, m.store);
    // The next save finds the file still holding the store it serves.
    m.file->store = std::move(m.store);
    m.file->written = false;
  }
}

// The id index of the generation a save just published, read back: served
// from the published file from now on when it agrees with the live one.
void check_published_id_index(const std::string& dir, DirGraph& g) {
  std::optional<std::string> ids_failed;
  // Written by this save from the live index, or linked from the file it
  // was serving: its keys are not read again to check their order.
  auto ids = indexes::load_id_indices(dir, *g.interner, indexes::GeneralPayloads::DecodeAtOpen, nullptr,
                                      indexes::KeyOrder::WrittenHere);
  if (!ids.ok())
    ids_failed = disk_error_text(ids.error());
  else if (*ids)
    ids_failed = g.id_index.install_mapped_id_index(std::move(**ids));
  if (ids_failed)
    std::fprintf(stderr,
                 "warning: the save was published, but re-mapping the id index onto it failed (%s); continuing "
                 "with the in-memory copy\n",
                 ids_failed->c_str());
}

// The type index of the generation a save just published. One resting on
// the very file the save linked into the generation (one inode) already
// serves its bytes: nothing is read back.
void check_published_type_index(DiskBinding& binding, const std::string& dir, DirGraph& g) {
  if (const std::optional<std::string> source = g.type_index.unchanged_source_path()) {
    auto was = file_system().stat(*source);
    auto now = file_system().stat(path_join(dir, indexes::kTypeIndexFileName));
    if (was.ok() && now.ok() && was->device == now->device && was->inode == now->inode) return;
  }
  // Written by this save from the live lists as they are held, with the
  // live index unchanged since: the file lists it exactly, so neither the
  // order of its lists nor their nodes are read again (its checksum is).
  const bool unchanged = binding.published_type_index && binding.published_type_index->stamp == g.type_index.stamp();
  const bool as_held = unchanged && binding.published_type_index->lists_as_held;
  // Written by this save with every live type, a list the live index holds
  // out of order (a node made in a freed slot) sorted: the file holds the
  // live nodes, but the live order names each type's rows, so the live
  // index stays. Nothing differs to be said.
  if (unchanged && !as_held && binding.published_type_index->types_as_held) return;
  std::optional<std::string> types_failed;
  auto types = indexes::load_type_indices(
      dir, *g.interner, as_held ? indexes::TypeListOrder::WrittenHere : indexes::TypeListOrder::Checked);
  if (!types.ok()) {
    types_failed = disk_error_text(types.error());
  } else if (*types) {
    const std::string path = path_join(dir, indexes::kTypeIndexFileName);
    if (!as_held && !published_type_index_serves(***types, g.type_index))
      types_failed = "the published type index differs from the live one";
    else if (auto checked = disk::check_generation_bytes(path, (**types)->bytes()); !checked.ok())
      types_failed = disk_error_text(checked.error());
    if (!types_failed) {
      g.type_index = indexes::TypeIndex::from_mmap(std::move(**types));
      if (binding.published_type_index) {
        binding.published_type_index->stamp = g.type_index.stamp();
        binding.published_type_index->lists_as_held = false;
      }
    }
  }
  if (types_failed)
    std::fprintf(stderr,
                 "warning: the save was published, but re-mapping the type index onto it failed (%s); continuing "
                 "with the in-memory copy\n",
                 types_failed->c_str());
}

// The type and id indexes of the generation a save just published, read
// back: one that does not read, or does not match the live graph, leaves
// the in-memory copy in use, said on standard error. A type index takes
// the live one's place, read from the file, only when it lists exactly
// the live one: as many types, each with the same nodes in the same order
// (the file holds each list ascending, so a live list kept in another
// order, or a type the file left out, keeps the in-memory copy).
void check_published_indexes(DiskBinding& binding, DirGraph& g) {
  if (binding.pin == nullptr) return;
  auto current = disk::resolve_current_generation(binding.root);
  if (!current.ok() || !*current || (*current)->number != binding.generation) return;
  const std::string& dir = (*current)->dir;
  check_published_type_index(binding, dir, g);
  check_published_id_index(dir, g);
}

}  // namespace

void rebase_disk_graph(DiskBinding& binding, DirGraph& g) {
  const std::lock_guard<BindingMutex> serial(binding.mutex);
  PhaseTimer timer;
  adopt_published_column_stores(binding, g);
  timer.mark("rebase_adopt_columns");
  if (rebase_disk_maps(binding, g)) remap_published_column_stores(binding, g);
  timer.mark("rebase_maps");
  check_published_indexes(binding, g);
  note_published_rows(binding, g);
  timer.mark("rebase_note_rows");
}

Result<void> save_disk_generation(DiskBinding& binding, const DirGraph& g, const std::string& root,
                                  bool fold_overflow) {
  const std::lock_guard<BindingMutex> serial(binding.mutex);
  // The records the save reads (indexes brought up to date, the arrays and
  // columns written) live until it returns.
  const storage::ArenaGuard reading = storage::begin_arena_guard(g.backend);
  // A closed graph saves again under a fresh ownership.
  detach_from_ended_owner(binding);
  std::shared_ptr<disk::WriterLock> lock = binding.writer_lock;
  if (lock == nullptr || !lock->active || lock->root != root) {
    auto got = disk::acquire_writer_lock(*binding.ownership, root);
    if (!got.ok()) return disk_prefixed("Failed to acquire disk writer lock: ", std::move(got).error());
    lock = std::move(got).value();
    binding.writer_lock = lock;
  }
  // Saved where its edits work: the working directory is this save's too.
  if (disk_workspace::same_path_components(root, writable_root(binding))) {
    if (auto prepared = ensure_working_dir(binding); !prepared.ok())
      return disk_prefixed("Failed to prepare disk workspace: ", std::move(prepared).error());
  }
  std::lock_guard<std::mutex> authority(lock->mutex);
  if (!lock->file.is_open())
    return disk::disk_error(IoErrorKind::PermissionDenied,
                            "Failed to retain disk publication authority: disk writer ownership has ended");

  // Stale handle: the same directory (by identity, not spelling) was
  // published by someone else since this handle loaded it.
  auto st = file_system().stat(root);
  const bool same_root = st.ok() && st->device == binding.root_device && st->inode == binding.root_inode;
  if (same_root) {
    auto current = disk::resolve_current_generation(root);
    if (!current.ok()) return disk_prefixed("Failed to read the current generation: ", std::move(current).error());
    const std::optional<disk::ResolvedGeneration>& now = *current;
    // Loaded from the flat layout: stale once a generation was published.
    if (now.has_value() == binding.flat || (now && now->number != binding.generation)) {
      // This handle can never publish here again: it keeps no other writer
      // of the directory out meanwhile (closing it, which saves first, fails
      // the same way). An edit takes the lock anew.
      disk::release_writer_lock_locked(*lock);
      binding.writer_lock.reset();
      return GraphError::argument(fmt::format(
          "the graph on disk was saved by another process since this handle loaded it (generation {}, now {}); "
          "reload and reapply",
          binding.flat ? std::string("none") : std::to_string(binding.generation),
          now ? std::to_string(now->number) : std::string("none")));
    }
  }

  PhaseTimer timer;
  auto stage = disk::begin_generation(root);
  if (!stage.ok()) return disk_prefixed("Failed to begin disk generation: ", std::move(stage).error());
  timer.mark("save_begin");
  {
    // The consolidation: each step on its own line, then all of it.
    PhaseTimer consolidation;
    PhaseTimer step;
    if (const storage::DiskStorage* disk = g.backend.innermost().disk()) storage::expect_save_reads(*disk);
    // A bulk load's pending relationships, the folding of the relationships
    // kept beside the CSR arrays and the dropping of dead column rows are
    // done as the snapshot writes the arrays and the columns, streamed from
    // the maps: the graph is not changed for them here.
    step.mark("save_consolidate_edges_built");
    step.mark("save_consolidate_compact");
    step.mark("save_consolidate_drop_dead_rows");
    if (g.disk_indexes != nullptr) TESSEL_TRY(settle_disk_indexes(*g.disk_indexes, g, step));
    consolidation.mark("save_consolidate");
  }
  binding.published_stores.clear();
  std::vector<PreparedColumnStore> prepared;
  PublishedColumns columns;
  SnapshotOptions options;
  options.prepared_out = &prepared;
  options.fold_overflow = fold_overflow;
  // The endpoint records a compaction writes anew are built in the working
  // directory, where a writer's work files go, and moved into the stage.
  if (fold_overflow && binding.working_dir != nullptr &&
      disk_workspace::same_path_components(root, writable_root(binding)))
    options.compact_work_dir = binding.working_dir->segment_dir;
  options.reuse = &binding.published_columns;
  options.columns_out = &columns;
  std::shared_ptr<const storage::DiskGenerationMaps> staged_maps;
  options.staged_maps_out = &staged_maps;
  const std::optional<PublishedTypeIndexFile> previous_types = std::move(binding.published_type_index);
  binding.published_type_index.reset();
  if (previous_types) options.reuse_type_index = &*previous_types;
  std::optional<PublishedTypeIndexFile> written_types;
  options.type_index_out = &written_types;
  binding.published_maps.reset();
  const disk::DiskGraphMeta built = TESSEL_TRY(write_generation_snapshot(g, stage->stage_dir, options));
  timer.mark("save_snapshot_total");
  auto published = disk::publish_generation(*stage);
  if (!published.ok()) return disk_prefixed("Failed to publish disk generation: ", std::move(published).error());
  timer.mark("save_publish");
  timer.mark("save_rebase");

  // Published: from here on the save has succeeded whatever else fails.
  auto pin = disk::GenerationPin::take(*published);
  binding.published_columns.clear();
  if (pin.ok()) {
    binding.pin = std::move(pin).value();
    // The column files stay while the pin holds the generation.
    for (auto& [type, file] : columns) file.path = path_join(*published, file.path);
    binding.published_columns = std::move(columns);
    if (written_types) {
      written_types->path = path_join(*published, written_types->path);
      binding.published_type_index = std::move(written_types);
    }
  } else {
    std::fprintf(stderr, "warning: Failed to activate published disk generation: %s\n",
                 disk_error_text(pin.error()).c_str());
  }
  binding.root = root;
  if (g.disk_indexes != nullptr) g.disk_indexes->adopt_generation(root, *published, disk::disk_node_count(g));
  if (auto now = file_system().stat(root); now.ok()) {
    binding.root_device = now->device;
    binding.root_inode = now->inode;
  }
  binding.generation = stage->number;
  binding.flat = false;
  binding.built_edge_bound = built.next_edge_idx;
  binding.built_free_edges = built.free_edge_slots;
  std::sort(binding.built_free_edges.begin(), binding.built_free_edges.end());
  binding.writer_lock.reset();
  // The published generation holds what the working directories held.
  binding.writable_root.clear();
  binding.working_dir.reset();
  binding.retired_working_dirs.clear();
  binding.scratch_dir.reset();
  binding.published_stores = std::move(prepared);
  if (staged_maps) binding.published_maps = storage::published_generation_maps(std::move(staged_maps), *published);
  timer.mark("save_finish_generation");
  disk::prune_generations(root, disk::keep_generations_from_env());
  timer.mark("save_prune_generations");
  return ok();
}

}  // namespace tessel::graph_file
