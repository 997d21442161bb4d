// The open of one generation of a disk graph: its metadata and type tables,
// its maps (or, for a generation whose CSR does not list every relationship,
// a heap graph built from its arrays), the column stores, the sidecars and
// the indexes, and the binding that records what was read.
#include "graph/io/file/disk_directory.h"
#include "graph/io/file/disk_generation_parts.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "datatypes/binary_codec.h"
#include "graph/dir_graph/disk_property_indexes.h"
#include "graph/io/file/container_head.h"
#include "graph/io/file/fast_load_sidecars.h"
#include "graph/io/file/legacy_endpoints.h"
#include "graph/io/file/secondary_labels_section.h"
#include "graph/storage/backend/graph_backend.h"
#include "graph/storage/column_store/column_store.h"
#include "graph/storage/disk/disk_storage_files.h"
#include "graph/storage/disk/file_checksums.h"
#include "graph/storage/mapped/scratch_dir.h"
#include "platform/process_probe.h"
#include "platform/spill_dirs.h"

namespace tessel::graph_file {

using namespace disk_generation_parts;

namespace {

std::atomic<std::uint64_t> zst_cache_counter{0};

// Where an open expands the arrays a generation keeps only in ".bin.zst"
// form: the decompression cache "_zst_cache" of the generation directory,
// in a subdirectory of the open's own ("<pid>-<n>", made 0700 by the first
// expansion, none when nothing is compressed), so that no open truncates a
// file another one maps and none reads a file it did not write; the
// subdirectories of dead processes are removed first. A generation this
// process cannot write into expands into `fallback` instead.
std::string zst_cache_dir(const std::string& generation_dir, const std::string& fallback) {
  const std::string cache = path_join(generation_dir, disk::kZstCacheDir);
  if (file_system().lstat(cache).ok()) {
    if (::access(cache.c_str(), W_OK | X_OK) != 0) return fallback;
    if (auto names = file_system().list_dir(cache); names.ok()) {
      for (const std::string& name : *names) {
        std::uint32_t pid = 0;
        const auto parsed = std::from_chars(name.data(), name.data() + name.size(), pid);
        if (parsed.ec != std::errc() || parsed.ptr == name.data() + name.size() || *parsed.ptr != '-') continue;
        if (pid != disk_workspace::own_pid() &&
            disk_workspace::probe_process(pid) == disk_workspace::ProcessProbe::Gone)
          storage::remove_tree(path_join(cache, name));
      }
    }
  } else if (::access(generation_dir.c_str(), W_OK | X_OK) != 0) {
    return fallback;
  }
  return path_join(cache, fmt::format("{}-{:x}", disk_workspace::own_pid(), zst_cache_counter.fetch_add(1)));
}

// A framed sidecar's payload in place of its decompressed content. Content
// without the frame is the retired format and is refused, naming the file.
Result<void> unframe_disk_payload(const std::string& path, std::size_t slot, std::string& content) {
  if (slot >= kFramedSidecars) return ok();
  const auto bytes =
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(content.data()), content.size());
  auto payload = metadata::detail::admit_disk_sidecar(bytes, content.capacity());
  if (!payload.ok()) return metadata::payload_file_error(path, std::move(payload).message());
  content.erase(0, metadata::kDiskSidecarHeaderSize);
  return ok();
}

GraphError corrupt_sidecar_error(std::string_view file, std::string_view why) {
  return disk::disk_error(
      IoErrorKind::InvalidData,
      fmt::format("disk graph sidecar '{}' exists but is corrupt ({}); refusing to load the graph with this data "
                  "silently missing. Restore '{}' from a backup, rebuild the graph, or delete the file to load "
                  "without it.",
                  file, why, file));
}

// The node and connection type tables of the generation's type metadata
// sidecars, in place of those "metadata.json" holds: a file that is absent,
// or whose header is not the sidecar's, leaves the table as it is.
Result<void> read_type_metadata_sidecars(const std::string& dir, metadata::FileMetadata& meta) {
  auto body_of = [&](std::string_view file) -> Result<std::optional<std::string>> {
    const std::string path = path_join(dir, file);
    if (!file_system().stat(path).ok()) {
      TESSEL_TRY(disk::check_generation_file_absent(path));
      return std::optional<std::string>();
    }
    const std::string stored = TESSEL_TRY(platform::read_file(path));
    TESSEL_TRY(disk::check_generation_bytes(path, stored));
    return std::optional<std::string>(TESSEL_TRY(decompress_section(stored, kMaxSectionOutput, nullptr, file)));
  };
  if (auto body = TESSEL_TRY(body_of(kNodeTypeMetadataFile)))
    if (auto table = TESSEL_TRY(decode_node_type_metadata(*body))) meta.node_type_metadata = std::move(*table);
  if (auto body = TESSEL_TRY(body_of(kConnectionTypeMetadataFile)))
    if (auto table = TESSEL_TRY(decode_connection_type_metadata(*body)))
      meta.connection_type_metadata = std::move(*table);
  return ok();
}

// A disk directory is a disk graph whatever its metadata says: a record of
// another known mode contradicts the layout and is refused; an unknown one
// is refused as the graph file's reader refuses it; none is no claim.
Result<void> check_disk_storage_mode(const metadata::FileMetadata& meta) {
  if (!meta.storage_mode) return ok();
  if (TESSEL_TRY(recorded_storage_mode(meta)) == StorageMode::Disk) return ok();
  return disk::disk_error(
      IoErrorKind::InvalidData,
      fmt::format("disk graph metadata records storage mode '{}', but this is a disk-graph directory, whose only "
                  "valid mode is 'disk'. Refusing to load a graph whose metadata contradicts its own layout "
                  "\xe2\x80\x94 restore metadata.json from a backup or rebuild the graph.",
                  *meta.storage_mode));
}

// The slot table of the arrays, every slot checked against the others.
Result<void> install_disk_topology(DirGraph& g, const disk::DiskArrays& a) {
  auto bad = [](std::string why) { return disk::disk_error(IoErrorKind::InvalidData, "disk graph arrays: " + why); };
  const std::size_t nodes = a.node_slots.size(), edges = a.edge_endpoints.size();
  if (nodes >= storage::kNoIndex || edges >= storage::kNoIndex) return bad("too many slots");
  storage::MemoryGraph& heap = g.backend.heap_mut();
  heap.graph.grow_slots(static_cast<std::uint32_t>(nodes), static_cast<std::uint32_t>(edges));
  std::uint64_t live = 0;
  for (std::size_t n = 0; n < nodes; ++n) {
    const disk::NodeSlot& s = a.node_slots[n];
    if ((s.flags & disk::kLiveNode) == 0) continue;
    heap.graph.put_node(
        static_cast<NodeIndex>(n),
        storage::NodeRecord{Value::null(), Value::null(), InternedKey{s.node_type}, std::vector<storage::KeyValue>{}});
    ++live;
  }
  if (live != a.node_count) return bad(fmt::format("{} live node slots, header counts {}", live, a.node_count));
  std::uint64_t live_edges = 0;
  for (std::size_t e = 0; e < edges; ++e) {
    const disk::EdgeEndpoints& ep = a.edge_endpoints[e];
    if (ep.removed()) continue;
    storage::EdgeRecord rec{{}, InternedKey{ep.conn_type}};
    if (e + 1 < a.edge_prop_offsets.size() && a.edge_prop_offsets[e] < a.edge_prop_offsets[e + 1]) {
      const std::string_view blob(a.edge_prop_heap.data() + a.edge_prop_offsets[e],
                                  a.edge_prop_offsets[e + 1] - a.edge_prop_offsets[e]);
      auto props = disk::decode_edge_property_blob(blob);
      if (!props.ok()) return disk_prefixed(fmt::format("edge {}: ", e), std::move(props).error());
      rec.properties = std::move(props).value();
    }
    if (!heap.graph.put_edge(static_cast<EdgeIndex>(e), ep.source, ep.target, std::move(rec)))
      return bad(fmt::format("edge {} joins a node slot that is not live", e));
    ++live_edges;
  }
  if (live_edges != a.edge_count)
    return bad(fmt::format("{} live edge slots, header counts {}", live_edges, a.edge_count));
  for (std::uint32_t n : a.free_node_slots)
    if (n >= nodes || heap.graph.node(n) != nullptr) return bad(fmt::format("free node slot {} is not vacant", n));
  for (std::uint32_t e : a.free_edge_slots)
    if (e >= edges || heap.graph.edge(e) != nullptr) return bad(fmt::format("free edge slot {} is not vacant", e));
  heap.graph.set_free_slots(a.free_node_slots, a.free_edge_slots);
  heap.vacated_nodes = a.free_node_slots;
  heap.vacated_edges = a.free_edge_slots;
  return ok();
}

}  // namespace

namespace disk_generation_parts {

std::optional<LoadInstant> load_timer_start() {
  if (std::getenv("TESSEL_LOAD_TIMING") == nullptr) return std::nullopt;
  return std::chrono::steady_clock::now();
}

void load_timer_report(std::string_view stage, std::optional<LoadInstant> start) {
  if (!start) return;
  const auto elapsed = std::chrono::steady_clock::now() - *start;
  const double ms = elapsed.count() > 0 ? std::chrono::duration<double, std::milli>(elapsed).count() : 0.0;
  std::fprintf(stderr, "[TIMING] stage=%.*s dur_ms=%.1f\n", static_cast<int>(stage.size()), stage.data(), ms);
}

Result<LoadedGraph> load_disk_generation(const std::string& root, const disk::ResolvedGeneration& gen,
                                         std::shared_ptr<disk::GenerationPin> pin, std::optional<LoadInstant> total,
                                         bool flat) {
  LoadedGraph loaded;
  loaded.scratch = std::make_shared<disk_workspace::ScratchDirRegistry>();
  // Expanded arrays and spilled columns of this open only: made here, 0700.
  const std::string scratch = TESSEL_TRY(storage::make_private_dir(disk_workspace::temp_base_dir(), "tessel_disk_"));
  loaded.scratch->add(scratch);

  // Every file the generation recorded is there at its length; each is
  // checked against its recorded checksum as it is read or mapped.
  TESSEL_TRY(disk::check_generation_files_present(gen.dir));
  DirGraph g = DirGraph::from_backend(storage::GraphBackend::mapped());
  std::optional<LoadInstant> stage = load_timer_start();

  // The metadata names the column files, which are decoded beside the open
  // of the maps. A fault of the metadata, of the type tables or of the
  // interner is reported after the maps' faults: `before_maps` holds the
  // first one until the maps are open, and what follows it is not read.
  const std::string head_path = path_join(gen.dir, kDiskMetadataFile);
  Result<std::string> head_text = platform::read_file(head_path);
  if (flat && !head_text.ok() && disk::has_io_kind(head_text.error(), IoErrorKind::NotFound))
    head_text = metadata::write_file_metadata_json(metadata::FileMetadata{});
  if (head_text.ok()) {
    if (auto checked = disk::check_generation_bytes(head_path, *head_text); !checked.ok())
      head_text = std::move(checked).error();
  }
  std::optional<Result<metadata::FileMetadata>> head;
  if (head_text.ok()) head.emplace(parse_metadata_json(*head_text, fmt::format("'{}'", gen.dir)));
  std::vector<metadata::PortableColumnSection> sections;
  std::map<std::string, std::uint32_t> digests;
  if (head && head->ok()) {
    sections = std::move((*head)->column_sections);
    digests = (*head)->section_digests;
  }
  ColumnFileDecoder decoder(gen.dir, scratch, sections, digests);
  metadata::FileMetadata meta;
  auto read_before_maps = [&]() -> Result<void> {
    if (!head_text.ok()) return std::move(head_text).error();
    meta = TESSEL_TRY(std::move(*head));
    TESSEL_TRY(check_disk_storage_mode(meta));
    TESSEL_TRY(read_type_metadata_sidecars(gen.dir, meta));
    load_timer_report("metadata_json", stage);
    stage = load_timer_start();
    TESSEL_TRY(read_generation_interner(g, gen.dir));
    load_timer_report("interner_load", stage);
    return ok();
  };
  Result<void> before_maps = read_before_maps();

  // The graph is served from the generation's maps; only a generation whose
  // CSR arrays do not list every relationship is rebuilt as a heap graph.
  // A generation that keeps its type index in a file has its node lists
  // read from there instead of grouped from the slots.
  std::vector<storage::DiskTypeNodes> slot_groups;
  const bool filed_types = file_system().stat(path_join(gen.dir, indexes::kTypeIndexFileName)).ok();
  stage = load_timer_start();
  // Removed with the last graph that holds the open's scratch directories.
  const std::string expand = zst_cache_dir(gen.dir, scratch);
  if (expand != scratch) loaded.scratch->add(expand);
  // The type index read first, its node lists in place: the open takes the
  // live slots from them rather than from a pass over every slot.
  std::shared_ptr<const indexes::MappedTypeIndex> type_file;
  storage::DiskFiledTypes type_lists;
  if (filed_types && before_maps.ok()) type_file = read_generation_type_lists(gen.dir, *g.interner, type_lists);
  auto maps = TESSEL_TRY(storage::open_disk_generation_maps(gen.dir, expand, filed_types ? nullptr : &slot_groups,
                                                            type_file != nullptr ? &type_lists : nullptr));
  type_lists = storage::DiskFiledTypes();
  std::uint32_t built_edge_bound = 0;
  std::vector<std::uint32_t> built_free_edges;
  disk::DiskArrays arrays;
  if (maps) {
    built_edge_bound = storage::disk_maps_edge_bound(**maps);
    built_free_edges = storage::disk_maps_free_edges(**maps);
  } else {
    arrays = TESSEL_TRY(disk::read_disk_arrays(gen.dir, expand));
    built_edge_bound = static_cast<std::uint32_t>(arrays.edge_endpoints.size());
    built_free_edges = arrays.free_edge_slots;
  }
  load_timer_report("disk_graph_load", stage);
  if (std::getenv("TESSEL_PREFETCH") != nullptr) {
    stage = load_timer_start();
    if (maps) storage::prefetch_hot_regions(**maps);
    load_timer_report("prefetch_hot_regions", stage);
  }
  std::sort(built_free_edges.begin(), built_free_edges.end());
  TESSEL_TRY(std::move(before_maps));

  stage = load_timer_start();
  std::vector<indexes::TypeGroup> groups;
  if (maps && filed_types) groups = TESSEL_TRY(read_generation_type_groups(gen.dir, *g.interner, **maps, type_file));
  const bool types_from_file = !groups.empty();
  if (maps) {
    // Served from the maps, nodes too: the column sections below fill the
    // stores the node slots name rows of. The maps hold the generation's
    // pin: pruning leaves it while they live.
    auto pinned = storage::pin_disk_generation_maps(std::move(*maps), pin);
    auto nodes = make_cow<storage::DiskNodes>(storage::disk_nodes_of_maps(*pinned));
    g.backend = storage::GraphBackend(storage::DiskStorage{std::move(pinned), std::move(nodes), {}, {}});
  } else {
    TESSEL_TRY(install_disk_topology(g, arrays));
    arrays = disk::DiskArrays();
  }
  if (maps && !filed_types) {
    if (std::vector<indexes::TypeGroup> legacy = read_legacy_type_groups(gen.dir, g); !legacy.empty()) {
      groups = std::move(legacy);
      slot_groups.clear();
    }
  }
  // The nodes grouped by type once, for the column rows and the type index:
  // as the open of the maps found them.
  groups.reserve(groups.size() + slot_groups.size());
  for (storage::DiskTypeNodes& t : slot_groups) groups.push_back(indexes::TypeGroup{t.type, std::move(t.nodes)});
  slot_groups.clear();
  load_timer_report("type_indices_load", stage);

  const std::array<std::uint64_t, 4> payload_sizes = {
      meta.embeddings_compressed_size, meta.edge_embeddings_compressed_size, meta.timeseries_compressed_size,
      meta.secondary_labels_compressed_size};
  restore_graph_state(std::move(meta), g, true);
  // The records the rest of the open reads (references rewritten, payloads
  // installed) live until it returns.
  const storage::ArenaGuard reading = storage::begin_arena_guard(g.backend);

  stage = load_timer_start();
  decoder.wait();
  TESSEL_TRY(load_decoded_column_sections(
      g, sections, [&](std::size_t i) { return decoder.take(i); }, scratch, &groups));
  const std::vector<LoadedColumnFile> column_files = TESSEL_TRY(load_generation_column_stores(g, gen.dir, groups));
  if (const storage::DiskStorage* disk = g.backend.innermost().disk()) TESSEL_TRY(storage::check_disk_node_rows(*disk));
  load_timer_report("column_stores_load", stage);
  TESSEL_TRY(normalize_legacy_endpoint_refs(g, std::nullopt));

  // Relationship embeddings written beside the arrays' edge property format
  // 3 are required, whatever size the metadata recorded for them.
  const std::string header_text = TESSEL_TRY(platform::read_file(path_join(gen.dir, disk::kHeaderFile)));
  const disk::DiskGraphMeta header = TESSEL_TRY(disk::read_disk_graph_meta(header_text));
  TESSEL_TRY(disk::check_disk_graph_meta_versions(header));
  const bool edge_embeddings_required = header.edge_properties_format == 3;

  // A sidecar that is there and cannot be read stops the load, naming the
  // file: its data never goes missing silently.
  for (std::size_t i = 0; i < kDiskPayloadFiles.size(); ++i) {
    const bool required = i == kEdgeEmbeddingsSidecar && edge_embeddings_required;
    if (payload_sizes[i] == 0 && !required) continue;
    const std::string path = path_join(gen.dir, kDiskPayloadFiles[i]);
    if (i == kEdgeEmbeddingsSidecar) {
      // A directory, or anything else that is not a file, counts as missing.
      auto st = file_system().stat(path);
      if (!st.ok() || !st->is_regular)
        return corrupt_sidecar_error(kDiskPayloadFiles[i], "required relationship-embedding sidecar is missing");
    }
    auto read_sidecar = [&]() -> Result<void> {
      const std::string stored = TESSEL_TRY(platform::read_file(path));
      TESSEL_TRY(disk::check_generation_bytes(path, stored));
      // A size of 0 records nothing to compare with.
      if (payload_sizes[i] != 0 && stored.size() != payload_sizes[i])
        return disk::disk_error(IoErrorKind::InvalidData,
                                fmt::format("sidecar '{}' does not match its metadata", path));
      std::string payload =
          TESSEL_TRY(decompress_section(stored, kMaxDiskSidecarPayload, nullptr, kDiskPayloadFiles[i]));
      TESSEL_TRY(unframe_disk_payload(path, i, payload));
      if (i == kSecondaryLabelsSidecar) {
        if (!TESSEL_TRY(load_secondary_labels_payload(payload, g)))
          return disk::disk_error(IoErrorKind::InvalidData,
                                  "secondary_labels.bin.zst decompressed but its header is unrecognised");
        return ok();
      }
      return install_payload_section(g, i, payload);
    };
    if (Result<void> read = read_sidecar(); !read.ok())
      return corrupt_sidecar_error(kDiskPayloadFiles[i], disk_error_text(read.error()));
  }
  TESSEL_TRY(settle_loaded_graph(g, std::move(groups)));
  stage = load_timer_start();
  indexes::SharedMappedIdIndex filed_ids =
      TESSEL_TRY(read_generation_id_index(gen.dir, *g.interner, storage::storage_damage_sink(g.backend)));
  if (g.backend.innermost().disk() != nullptr && (filed_ids != nullptr || !install_legacy_id_index(g, gen.dir)))
    defer_integer_ids(g, filed_ids, type_file);
  load_timer_report("id_indices_load", stage);
  // The lists settled as the file holds them: read from the file from here
  // on rather than kept in memory (the settle installs the file itself
  // when the lists were read from it in place).
  if (types_from_file && type_file != nullptr && g.type_index.mapped() != type_file.get() &&
      published_type_index_serves(*type_file, g.type_index))
    g.type_index = indexes::TypeIndex::from_mmap(std::move(type_file));
  // The type connectivity sidecar is read only when asked for; whatever is
  // wrong with it, the list is left to be counted when first needed.
  stage = load_timer_start();
  if (std::getenv("TESSEL_EAGER_TYPE_CONNECTIVITY") != nullptr && !g.type_connectivity.get()) {
    auto read = read_type_connectivity_sidecar(gen.dir, g);
    if (read.ok() && *read && !(*read)->empty() && !connectivity_counts_all_zero(**read, g))
      g.type_connectivity.set(std::move(**read));
  }
  load_timer_report("type_connectivity_load", stage);
  // What the open read of the mapped arrays was checked as it was read: a
  // damaged block there refuses the open, naming its file.
  TESSEL_TRY(storage::storage_damage(g.backend));

  auto binding = std::make_shared<DiskBinding>();
  // The column file each store was read from: the store holds what the file
  // does until it is written (then the graph holds a copy of it).
  if (g.backend.innermost().disk() != nullptr) {
    for (std::size_t i = 0; i < sections.size(); ++i) {
      const storage::SharedColumnStore* held =
          storage::column_store_for_type(g.backend, name_key(sections[i].type_name));
      auto digest = digests.find("columns:" + sections[i].type_name);
      if (held == nullptr || digest == digests.end()) continue;
      PublishedColumnFile file;
      file.store = *held;
      file.descriptor = sections[i];
      file.digest = digest->second;
      file.path = path_join(gen.dir, disk_column_file(i));
      if (auto it = g.node_type_metadata->find(sections[i].type_name); it != g.node_type_metadata->end())
        file.declared = it->second;
      binding->published_columns.insert_or_assign(sections[i].type_name, std::move(file));
    }
    for (const LoadedColumnFile& loaded_file : column_files) {
      const storage::SharedColumnStore* held = storage::column_store_for_type(g.backend, name_key(loaded_file.type));
      if (held == nullptr) continue;
      PublishedColumnFile file;
      file.store = *held;
      file.descriptor.type_name = loaded_file.type;
      file.descriptor.row_count = loaded_file.rows;
      file.meta = loaded_file.meta;
      file.raw_sidecar = !loaded_file.meta;
      file.name = loaded_file.name;
      file.path = loaded_file.path;
      // A column file the shared "columns.bin" holds is not linked again.
      if (file.meta && file.name.empty()) continue;
      if (auto it = g.node_type_metadata->find(loaded_file.type); it != g.node_type_metadata->end())
        file.declared = it->second;
      binding->published_columns.insert_or_assign(loaded_file.type, std::move(file));
    }
    note_published_rows(*binding, g);
  }
  binding->root = root;
  platform::FileStat st = TESSEL_TRY(platform::with_io_context(file_system().stat(root), "reading", root));
  binding->root_device = st.device;
  binding->root_inode = st.inode;
  binding->generation = gen.number;
  binding->flat = flat;
  binding->pin = std::move(pin);
  binding->built_edge_bound = built_edge_bound;
  binding->built_free_edges = std::move(built_free_edges);
  if (types_from_file)
    binding->published_type_index =
        PublishedTypeIndexFile{g.type_index.stamp(), path_join(gen.dir, indexes::kTypeIndexFileName)};
  g.disk_indexes = attach_disk_indexes(binding, gen.dir, disk::disk_node_count(g));
  bind_disk_mutation_lease(g, binding);
  loaded.graph = make_cow<DirGraph>(std::move(g));
  loaded.recorded_mode = StorageMode::Disk;
  loaded.disk = std::move(binding);
  load_timer_report("load_disk_dir_total", total);
  return loaded;
}

}  // namespace disk_generation_parts

}  // namespace tessel::graph_file
