// A save's new generation: the arrays, the column files (written on a
// thread of their own), the type tables, the interned names, the payload
// sidecars, the indexes and the metadata, written into the stage in the
// layout disk_generation_parts.h describes.
#include "graph/io/file/disk_directory.h"
#include "graph/io/file/disk_generation_parts.h"

#include <mutex>

#include <absl/container/flat_hash_map.h>

#include "datatypes/binary_codec.h"
#include "graph/dir_graph/disk_property_indexes.h"
#include "graph/indexes/id_index_write.h"
#include "graph/io/file/column_keys_check.h"
#include "graph/io/file/column_metadata.h"
#include "graph/io/file/fast_load_sidecars.h"
#include "graph/storage/backend/graph_backend.h"
#include "graph/storage/column_store/column_store.h"
#include "graph/storage/disk/bundle_carry.h"
#include "graph/storage/disk/disk_storage_files.h"

namespace tessel::graph_file {

using namespace disk_generation_parts;

namespace {

Result<void> write_disk_sidecar(const std::string& dir, std::string_view name, std::string_view stored) {
  return disk::write_new_file(path_join(dir, name), stored.data(), stored.size());
}

// Each live node's row: its rank among the live nodes of its type, the
// order in which the column files hold them.
std::vector<std::uint32_t> disk_column_rows(const storage::HeapGraph& graph) {
  std::vector<std::uint32_t> rows(graph.node_bound(), 0);
  absl::flat_hash_map<InternedKey, std::uint32_t, InternedKeyHash> next;
  graph.for_each_node([&](NodeIndex n, const storage::NodeRecord& rec) { rows[n] = next[rec.node_type]++; });
  return rows;
}

}  // namespace

Result<disk::DiskGraphMeta> write_generation_snapshot(const DirGraph& g, const std::string& stage_dir,
                                                      const SnapshotOptions& options) {
  // The records it reads from a disk graph's maps live until it returns.
  const storage::ArenaGuard reading = storage::begin_arena_guard(g.backend);
  // A graph whose mapped files were found damaged (block_check.h) is not
  // saved: the damaged bytes would pass into the new generation as sound.
  TESSEL_TRY(storage::storage_damage(g.backend));
  const bool fold_overflow = options.fold_overflow;
  TESSEL_TRY(check_column_keys_registered(g));
  PhaseTimer timer;
  const storage::DiskStorage* disk = g.backend.innermost().disk();
  // Each store goes out as one layer, its columns as narrow as its values
  // allow; the graph itself is left as it is.
  std::vector<PreparedColumnStore> prepared = TESSEL_TRY(prepare_column_stores(g));
  timer.mark("save_columns_prepare");
  auto declared_types = [&g](const std::string& type) {
    auto it = g.node_type_metadata->find(type);
    return it == g.node_type_metadata->end() ? std::optional<PropertyTypeMap>() : std::optional(it->second);
  };
  // The published file of a node type still holds exactly its nodes when
  // the graph holds the very store written there (held by the binding, so
  // unchanged), no node of the type was added, changed or removed over the
  // maps, and the type declares the same property types: the file is linked.
  auto published_file = [&](const std::string& type, std::size_t rows) -> const PublishedColumnFile* {
    if (options.reuse == nullptr || disk == nullptr) return nullptr;
    auto it = options.reuse->find(type);
    if (it == options.reuse->end()) return nullptr;
    const PublishedColumnFile& file = it->second;
    const InternedKey key = name_key(type);
    const storage::SharedColumnStore* held = storage::column_store_for_type(g.backend, key);
    if (held == nullptr || !file.store || !held->same(file.store) || file.descriptor.row_count != rows) return nullptr;
    for (const PreparedColumnStore& p : prepared)
      if (p.type == key) return nullptr;
    if (!file.rows || storage::disk_storage_type_rows(*disk, key) != file.rows || declared_types(type) != file.declared)
      return nullptr;
    return &file;
  };
  // The published files of the current layout that still hold their
  // type's nodes are linked; the rest are written beside the arrays.
  std::map<std::string, const PublishedColumnFile*> reused;
  if (options.reuse != nullptr)
    for (const auto& [type, file] : *options.reuse)
      if ((file.meta || file.raw_sidecar) && published_file(type, file.descriptor.row_count) != nullptr)
        reused.emplace(type, &file);
  auto fresh_record = [&](const std::string& type) {
    PublishedColumnFile out;
    const InternedKey key = name_key(type);
    for (const PreparedColumnStore& p : prepared)
      if (p.type == key) out.store = p.prepared;
    if (!out.store)
      if (const storage::SharedColumnStore* held = storage::column_store_for_type(g.backend, key)) out.store = *held;
    out.declared = declared_types(type);
    out.written = true;
    return out;
  };
  ColumnFileWriter column_writer([&]() {
    // Its own thread: the records it reads live until it is done.
    const storage::ArenaGuard reading = storage::begin_arena_guard(g.backend);
    return write_generation_columns(g, stage_dir, prepared, reused, fresh_record);
  });

  // A graph not written since it was opened keeps its generation's arrays
  // (its overflow relationships too, unless they are to be folded).
  std::optional<disk::DiskGraphMeta> carried;
  // Each node's column row, made on first need: a seal over untouched
  // mapped nodes needs none.
  std::optional<std::vector<std::uint32_t>> rows_made;
  auto disk_rows = [&]() -> const std::vector<std::uint32_t>& {
    if (!rows_made) rows_made = storage::disk_storage_column_rows(*disk);
    return *rows_made;
  };
  const bool folds = disk != nullptr && fold_overflow && storage::disk_storage_relationships_outside_csr(*disk) != 0;
  // Arrays built ahead for the graph as it stands (a bulk load's CSR phase)
  // are taken over as they are.
  if (disk != nullptr) {
    auto ahead = storage::carry_disk_arrays_ahead(*disk, stage_dir);
    if (!ahead.ok()) return disk_prefixed("DiskGraph save failed: ", std::move(ahead).error());
    carried = std::move(ahead).value();
  }
  if (!carried && disk != nullptr && !folds && !storage::disk_storage_adds_nodes(*disk) &&
      storage::disk_arrays_unchanged(*disk, disk_rows)) {
    auto linked = storage::carry_disk_arrays(*disk, stage_dir);
    if (!linked.ok()) return disk_prefixed("DiskGraph save failed: ", std::move(linked).error());
    carried = std::move(linked).value();
  } else if (!carried && disk != nullptr && !folds) {
    // Only additions: they are sealed into a segment of their own.
    auto sealed = storage::seal_disk_additions(*disk, disk_rows, stage_dir);
    if (!sealed.ok()) return disk_prefixed("DiskGraph save failed: ", std::move(sealed).error());
    carried = std::move(sealed).value();
  }
  disk::DiskGraphMeta header;
  if (carried) {
    header = std::move(*carried);
  } else if (disk != nullptr) {
    storage::expect_edited_array_reads(*disk);
    // An edited disk storage: new arrays from the maps plus the overlay,
    // with every array the edits left as it was linked from the generation.
    // Ranges and records the edits left alone are copied from the maps.
    // A bulk load's relationships are written through files instead.
    // A CSR built anew (a bulk load's relationships, or edits too many to
    // patch in) is built through files.
    // Building a bulk load's pending relationships into the CSR, and folding
    // the relationships kept beside it into new arrays, fail as such.
    const std::string_view failed = disk->edits && disk->edits->pending_count != 0 ? "disk CSR build failed: "
                                    : folds                                        ? "disk compaction failed: "
                                                                                   : "DiskGraph save failed: ";
    // A fold builds its endpoint records in the compaction's work file.
    const std::string& work_dir = folds ? options.compact_work_dir : std::string();
    auto over_maps = storage::build_disk_arrays_over_maps(*disk, disk_rows(), fold_overflow, stage_dir, work_dir);
    if (!over_maps.ok()) return disk_prefixed(failed, std::move(over_maps).error());
    std::optional<disk::DiskArrays> patched = std::move(over_maps).value();
    auto written = patched ? disk::write_disk_arrays(*patched, stage_dir, storage::disk_storage_segment_dir(*disk))
                           : disk::write_disk_arrays_through_files(storage::disk_array_source(*disk), disk_rows(),
                                                                   stage_dir, work_dir);
    if (!written.ok()) return disk_prefixed(failed, std::move(written).error());
    header = std::move(written).value();
  } else {
    const storage::MemoryGraph& heap = g.backend.heap();
    auto written = disk::write_disk_arrays_through_files(disk::heap_array_source(heap.graph),
                                                         disk_column_rows(heap.graph), stage_dir);
    if (!written.ok()) return disk_prefixed("DiskGraph save failed: ", std::move(written).error());
    header = std::move(written).value();
  }
  timer.mark("save_csr_and_edges");
  // The arrays are complete: their maps are opened while the column files
  // are still being encoded, for the rebase after publication.
  if (options.staged_maps_out != nullptr && disk != nullptr) {
    *options.staged_maps_out = storage::open_staged_generation_maps(stage_dir);
    timer.mark("save_open_staged_maps");
  }

  TESSEL_TRY(write_node_type_metadata(stage_dir, *g.node_type_metadata));
  TESSEL_TRY(write_connection_type_metadata(stage_dir, *g.connection_type_metadata));
  timer.mark("save_type_metadata");

  TESSEL_TRY(write_type_connectivity_sidecar(stage_dir, g));
  const std::string names_payload = disk_interner_payload(*g.interner);
  auto names = metadata::compress_framed_sidecar(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(names_payload.data()), names_payload.size()));
  if (!names.ok()) {
    return GraphError::file_io(IoError::with_kind(
        IoErrorKind::Other, fmt::format("interner compression failed: {}", names.error().to_string())));
  }
  TESSEL_TRY(
      write_disk_sidecar(stage_dir, kDiskInternerFile,
                         std::string_view(reinterpret_cast<const char*>(names.value().data()), names.value().size())));
  timer.mark("save_interner_and_metadata");

  metadata::FileMetadata meta = file_metadata_from_graph(g);
  meta.core_data_version = 3;
  meta.storage_mode = "disk";
  GenerationColumns columns = TESSEL_TRY(column_writer.take());
  if (file_system().stat(path_join(stage_dir, kPendingTypeColumns)).ok()) {
    const std::string from = path_join(stage_dir, kPendingTypeColumns);
    const std::string to = path_join(path_join(stage_dir, disk::kSegmentDir), kTypeColumnsDir);
    if (auto made = make_dirs(path_join(stage_dir, disk::kSegmentDir)); !made.ok())
      return column_write_failed("unified columns write failed: ", made.error());
    if (auto moved = file_system().rename(from, to); !moved.ok())
      return column_write_failed("unified columns write failed: ",
                                 platform::io_context(moved.error(), "renaming", from));
  }
  if (!columns.envelope.types.empty() || !columns.envelope.sidecars.empty()) {
    const std::string seg = path_join(stage_dir, disk::kSegmentDir);
    Result<std::string> written = [&]() -> Result<std::string> {
      TESSEL_TRY(make_dirs(seg));
      return write_column_metadata(seg, columns.envelope);
    }();
    if (!written.ok()) return column_write_failed("Failed to write column metadata: ", written.error());
  }
  if (options.columns_out != nullptr)
    for (auto& [type, file] : columns.published)
      if (file.store) options.columns_out->insert_or_assign(type, std::move(file));
  meta.column_sections.clear();
  timer.mark("save_columns_files");
  if (options.prepared_out != nullptr) *options.prepared_out = std::move(prepared);

  TESSEL_TRY(for_each_payload_section(
      g, meta,
      [&](std::size_t at, std::string stored) -> Result<void> {
        if (at >= kDiskPayloadFiles.size()) return ok();
        auto written = write_disk_sidecar(stage_dir, kDiskPayloadFiles[at], stored);
        if (written.ok() || at >= kFramedSidecars) return written;
        return disk_prefixed(fmt::format("Failed to write {}: ", kDiskPayloadFiles[at]), std::move(written).error());
      },
      true));
  meta.vector_index_compressed_size = 0;
  timer.mark("save_column_sidecars");

  if (const std::shared_ptr<disk::DiskIndexState>& indexes = g.disk_indexes) {
    absl::flat_hash_set<std::string> excluded;
    {
      std::lock_guard<std::mutex> guard(indexes->sets_mutex);
      for (const auto& [type, property] : indexes->dropped)
        for (std::string& name : TESSEL_TRY(disk::typed_bundle_member_names(type, property)))
          excluded.insert(std::move(name));
    }
    std::vector<std::string> sources = {indexes->own_dir()};
    for (std::string& working : indexes->working_dirs()) sources.push_back(std::move(working));
    TESSEL_TRY(disk::copy_persisted_indexes(sources, stage_dir, excluded));
  }
  timer.mark("save_copy_persisted_indexes");

  // The type index and the id index, for the next open to read instead of
  // building them again: linked from the generation before when unchanged.
  const std::string type_file = path_join(stage_dir, indexes::kTypeIndexFileName);
  const std::string id_file = path_join(stage_dir, indexes::kIdIndexFileName);
  const PublishedTypeIndexFile* same_types = options.reuse_type_index;
  if (same_types != nullptr && same_types->stamp != g.type_index.stamp()) same_types = nullptr;
  if (same_types != nullptr && !disk::link_published_file(same_types->path, type_file).ok()) {
    (void)file_system().unlink(type_file);
    same_types = nullptr;
  }
  // A linked file stands to the unchanged index as it did when written.
  indexes::TypeIndexFileFit fit{false, false};
  if (same_types != nullptr) fit = indexes::TypeIndexFileFit{same_types->types_as_held, same_types->lists_as_held};
  if (same_types == nullptr) {
    auto written = indexes::write_type_indices(stage_dir, g.type_index, *g.interner);
    if (!written.ok()) return disk::disk_error(IoErrorKind::Other, std::move(written).message());
    fit = written.value();
  }
  if (options.type_index_out != nullptr)
    *options.type_index_out = PublishedTypeIndexFile{g.type_index.stamp(), std::string(indexes::kTypeIndexFileName),
                                                     fit.lists_as_held, fit.types_as_held};
  timer.mark("save_type_indices");
  bool ids_linked = false;
  if (same_types != nullptr) {
    // The file the id index still is exactly (a private copy made after an
    // open is gone by now, and is written instead).
    const std::optional<std::string> unchanged = g.id_index.reusable_id_index_file();
    if (unchanged) {
      ids_linked = disk::link_published_file(*unchanged, id_file).ok();
      if (!ids_linked) (void)file_system().unlink(id_file);
    }
  }
  if (!ids_linked) {
    if (auto written = indexes::write_id_indices(stage_dir, g.id_index, g.type_index, *g.interner); !written.ok())
      return disk::disk_error(IoErrorKind::Other, std::move(written).message());
  }
  timer.mark("save_id_indices");

  // The generation keeps the type tables in their own sidecars.
  meta.node_type_metadata.clear();
  meta.connection_type_metadata.clear();
  const std::string head = metadata::write_file_metadata_json(meta);
  if (auto written = disk::write_new_file(path_join(stage_dir, kDiskMetadataFile), head.data(), head.size());
      !written.ok())
    return disk_prefixed("Failed to publish metadata: ", std::move(written).error());
  // What the save read of the maps may have met a damaged block.
  TESSEL_TRY(storage::storage_damage(g.backend));
  return header;
}

}  // namespace tessel::graph_file
