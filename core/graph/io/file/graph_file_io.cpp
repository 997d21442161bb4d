#include "graph/io/file/graph_file_io.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <iterator>
#include <limits>
#include <tuple>

#include <fmt/format.h>

#include "graph/cdc/cdc_log.h"
#include "graph/dir_graph/column_consolidation.h"
#include "graph/dir_graph/graph_ontology.h"
#include "graph/dir_graph/index_maintenance.h"
#include "graph/dir_graph/timeseries_payload.h"
#include "graph/embeddings/embedding_payload.h"
#include "graph/embeddings/relationship_stores.h"
#include "graph/embeddings/text_index_section.h"
#include "graph/embeddings/vector_index_section.h"
#include "graph/features/temporal/validity_persistence.h"
#include "graph/io/file/checkpoint_paths.h"
#include "graph/io/file/column_keys_check.h"
#include "graph/io/file/data_advisories.h"
#include "graph/io/file/destination_wal.h"
#include "graph/io/file/disk_directory.h"
#include "graph/io/file/frame_stream.h"
#include "graph/io/file/graph_sections.h"
#include "graph/io/file/legacy_endpoints.h"
#include "graph/io/file/metadata/metadata_read.h"
#include "graph/io/file/metadata/metadata_write.h"
#include "graph/io/file/provenance_scrub.h"
#include "graph/io/file/saved_frames.h"
#include "graph/io/file/secondary_labels_section.h"
#include "graph/io/file/topology_frames.h"
#include "graph/parallel/query_pool.h"
#include "graph/schema/base/graph_key_reader.h"
#include "graph/schema/schema_install.h"
#include "graph/storage/backend/graph_backend.h"
#include "graph/storage/disk/element_files.h"
#include "graph/storage/mapped/scratch_dir.h"
#include "platform/file_system.h"

namespace tessel::graph_file {

using storage::EdgeIndex;
using storage::NodeIndex;

namespace {

// The node and relationship embedding stores and the node time series, each
// written as its own section when the graph holds any.
Result<void> encode_payload_sections(const DirGraph& g, ContainerPieces& pieces, metadata::FileMetadata& meta) {
  return for_each_payload_section(g, meta, [&](std::size_t at, std::string stored) -> Result<void> {
    meta.section_digests[std::string(kOptionalSectionNames[at])] = section_crc32(stored);
    pieces.optional_sections[at] = std::move(stored);
    return ok();
  });
}

// A container but for its topology section: the column and optional
// sections, and the metadata every section but the topology has filled in.
struct ContainerRest {
  ContainerPieces pieces;
  metadata::FileMetadata meta;
};

// The topology's stored size and digest in the metadata.
void record_topology(metadata::FileMetadata& meta, std::uint64_t stored, std::uint32_t digest) {
  meta.topology_compressed_size = stored;
  meta.section_digests["topology"] = digest;
}

// The room a streamed file leaves for its head: the head with the stored
// sizes and digests of the topology and the column sections at their
// widest. It depends on nothing the compression decides, so it is known
// once the column stores are packed.
std::size_t widest_head_size(const metadata::FileMetadata& meta,
                             std::span<const metadata::PortableColumnSection> columns) {
  metadata::FileMetadata widest = meta;
  record_topology(widest, std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::uint32_t>::max());
  widest.column_sections.assign(columns.begin(), columns.end());
  for (metadata::PortableColumnSection& desc : widest.column_sections) {
    desc.compressed_size = std::numeric_limits<std::uint64_t>::max();
    widest.section_digests["columns:" + desc.type_name] = std::numeric_limits<std::uint32_t>::max();
  }
  return metadata::write_file_metadata_head(widest).size();
}

// The metadata from the graph and the optional sections.
Result<ContainerRest> begin_container_rest(const DirGraph& g, std::optional<std::uint64_t> checkpoint_lsn) {
  ContainerRest rest;
  rest.meta = file_metadata_from_graph(g);
  TESSEL_TRY(encode_payload_sections(g, rest.pieces, rest.meta));
  // Version 4 marks a file with relationship embeddings, which builds that
  // know only version 3 must refuse rather than drop; any other file stays
  // at 3 (text indexes and relationship vector indexes are never written).
  rest.pieces.core_data_version = rest.meta.edge_embeddings_compressed_size != 0 ? 4 : 3;
  rest.meta.core_data_version = rest.pieces.core_data_version;
  if (checkpoint_lsn) rest.meta.checkpoint_lsn = *checkpoint_lsn;
  return rest;
}

// The column sections into the rest.
Result<void> finish_container_rest(ContainerRest& rest, Result<ColumnSections> encoded) {
  ColumnSections columns = TESSEL_TRY(std::move(encoded));
  for (std::size_t i = 0; i < columns.descriptors.size(); ++i)
    rest.meta.section_digests["columns:" + columns.descriptors[i].type_name] = columns.digests[i];
  rest.meta.column_sections = std::move(columns.descriptors);
  rest.pieces.column_sections = std::move(columns.stored);
  return ok();
}

// The topology's frames. A streamed save of a graph over a memory backend
// writes the frames of the graph's last streamed save again when the heap
// holds what it held then, and keeps what it writes for the next one.
Result<std::vector<std::string>> topology_frames(const DirGraph& g, std::uint32_t* digest, FrameStream* stream) {
  const storage::GraphBackend& inner = g.backend.innermost();
  if (stream == nullptr || inner.kind() != storage::BackendKind::Memory)
    return encode_topology_frames(g, TopologyEdgeForm::Laned, NodeIdentity::InColumnSections, digest, stream);
  const std::uint64_t stamp = inner.heap().graph.content_stamp();
  if (std::shared_ptr<const SavedTopology> saved = g.saved_topology.get().value_or(nullptr);
      saved != nullptr && saved->heap_stamp == stamp)
    return stream_saved_topology(*saved, digest, *stream);
  // The last save's frames go first: this one's take their room.
  g.saved_topology.set(nullptr);
  auto kept = std::make_shared<SavedTopology>();
  Result<std::vector<std::string>> frames =
      encode_topology_frames(g, TopologyEdgeForm::Laned, NodeIdentity::InColumnSections, digest, stream, kept.get());
  if (frames.ok() && !kept->frames.empty()) {
    kept->heap_stamp = stamp;
    g.saved_topology.set(std::shared_ptr<const SavedTopology>(std::move(kept)));
  }
  return frames;
}

// The topology and the column sections read the graph independently: they
// are encoded and compressed side by side on the query pool. `columns`
// makes the column sections. Each side waits only for its own parallel
// steps: a thread of the columns waiting for a pass of its own must not
// take on a worker of the topology, which encodes parts until none is left.
template <class Columns>
void encode_side_by_side(const DirGraph& g, FrameStream* stream,
                         std::optional<Result<std::vector<std::string>>>& topology, std::uint32_t& topology_digest,
                         std::optional<Result<ColumnSections>>& column_sections, Columns&& columns) {
  run_in_query_pool([&] {
    parallel_detail::for_each_range(2, 1, [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) {
        parallel_detail::run_isolated([&] {
          if (i == 0)
            topology.emplace(topology_frames(g, &topology_digest, stream));
          else
            column_sections.emplace(columns());
        });
      }
    });
  });
}

// The frames of the graph's last save, for this one to take again.
FrameReuse last_saved_frames(const DirGraph& g) { return FrameReuse(g.saved_column_frames.get().value_or(nullptr)); }

// Once the column sections are made, their frames are the graph's for its
// next save (whatever becomes of the rest of this one: each frame is what
// its payload compresses to).
void keep_saved_frames(const DirGraph& g, FrameReuse frames, const Result<ColumnSections>& columns) {
  if (columns.ok()) g.saved_column_frames.set(std::move(frames).made());
}

// Graphs of fewer records are written whole; larger ones stream their file
// (write_portable_file) and their head fills the room the stream leaves.
bool streams_its_file(const DirGraph& g) {
  const storage::HeapGraph& heap = g.backend.heap().graph;
  return std::size_t{heap.node_count()} + heap.edge_count() >= kPartedTopologyFrom;
}

std::uint8_t container_version_of(std::string_view first_topology_frame) {
  switch (topology_edge_form(first_topology_frame)) {
    case TopologyEdgeForm::Rows: return kContainerVersionWritten;
    case TopologyEdgeForm::Columns: return kContainerVersionColumns;
    case TopologyEdgeForm::Packed: return kContainerVersionPacked;
    case TopologyEdgeForm::Laned: return kContainerVersionLaned;
  }
  return kContainerVersionLaned;
}

}  // namespace

Result<ContainerPieces> encode_container(const DirGraph& g, std::optional<std::uint64_t> checkpoint_lsn) {
  TESSEL_TRY(check_column_keys_registered(g));
  // A disk graph's records read while the container is made (a type packed
  // node by node reads each node's id) are read under this guard, on this
  // thread and on the pool's threads that encode beside it.
  const storage::ArenaGuard reading = storage::begin_arena_guard(g.backend);
  ContainerRest made = TESSEL_TRY(begin_container_rest(g, checkpoint_lsn));
  std::optional<Result<std::vector<std::string>>> topology;
  std::uint32_t topology_digest = 0;
  std::optional<Result<ColumnSections>> columns;
  FrameReuse frames = last_saved_frames(g);
  encode_side_by_side(g, nullptr, topology, topology_digest, columns,
                      [&] { return encode_column_sections(g, true, {}, {}, &frames); });
  TESSEL_CHECK(topology && columns, "both parts of the container were encoded");
  keep_saved_frames(g, std::move(frames), *columns);
  // The frames are written one after another, never joined.
  std::vector<std::string> topology_frames = TESSEL_TRY(std::move(*topology));
  TESSEL_CHECK(!topology_frames.empty(), "the topology section has a frame");
  TESSEL_TRY(finish_container_rest(made, std::move(*columns)));
  ContainerPieces pieces = std::move(made.pieces);
  pieces.topology = std::move(topology_frames.front());
  pieces.container_version = container_version_of(pieces.topology);
  pieces.topology_more.assign(std::make_move_iterator(topology_frames.begin() + 1),
                              std::make_move_iterator(topology_frames.end()));
  std::uint64_t stored = pieces.topology.size();
  for (const std::string& frame : pieces.topology_more) stored += frame.size();
  // A graph whose file streams has the streamed file's bytes here too:
  // saved or made into bytes, it is the same container.
  const std::size_t room = streams_its_file(g) ? widest_head_size(made.meta, made.meta.column_sections) : 0;
  record_topology(made.meta, stored, topology_digest);
  pieces.head = metadata::write_file_metadata_head(made.meta);
  if (pieces.head.size() < room) pieces.head.append(room - pieces.head.size(), ' ');
  return pieces;
}

namespace {

// A large graph is written while it is compressed: its topology's frames go
// to the file as they are made, behind room for the header and the head,
// which are written last. The room is sized once the column stores are
// packed (widest_head_size); the head written there is padded with spaces
// (white space after the JSON document, which every reader passes over).
Result<void> stream_container(const DirGraph& g, std::optional<std::uint64_t> checkpoint_lsn,
                              ReplacementWriter& writer) {
  const storage::ArenaGuard reading = storage::begin_arena_guard(g.backend);
  ContainerRest made = TESSEL_TRY(begin_container_rest(g, checkpoint_lsn));
  // The column stores are packed before the topology is encoded, so that the
  // room is known and the topology's frames go out as they are made.
  PackedColumnSections packed = TESSEL_TRY(pack_column_sections(g));
  const std::size_t head_room = widest_head_size(made.meta, packed.sections.descriptors);
  TESSEL_TRY(check_head_writable(kContainerVersionLaned, head_room));
  TESSEL_TRY(writer.append(std::string(kHeaderSize + head_room, '\0')));
  FrameStream stream;
  stream.open(writer);
  std::optional<Result<std::vector<std::string>>> topology;
  std::uint32_t topology_digest = 0;
  std::optional<Result<ColumnSections>> columns;
  FrameReuse frames = last_saved_frames(g);
  encode_side_by_side(g, &stream, topology, topology_digest, columns,
                      [&] { return compress_column_sections(std::move(packed), &frames); });
  TESSEL_CHECK(topology && columns, "both parts of the container were encoded");
  keep_saved_frames(g, std::move(frames), *columns);
  std::vector<std::string> first = TESSEL_TRY(std::move(*topology));
  TESSEL_CHECK(!first.empty(), "the topology section has a frame");
  TESSEL_TRY(finish_container_rest(made, std::move(*columns)));
  record_topology(made.meta, TESSEL_TRY(stream.finish()), topology_digest);
  ContainerPieces& pieces = made.pieces;
  pieces.head = metadata::write_file_metadata_head(made.meta);
  TESSEL_CHECK(pieces.head.size() <= head_room, "the head fits the room left for it");
  pieces.head.append(head_room - pieces.head.size(), ' ');
  pieces.container_version = container_version_of(first.front());
  // The container's views but for its topology, which the stream wrote:
  // header and head go into the room, the rest after the topology.
  ContainerFraming framing;
  const std::vector<std::string_view> views = TESSEL_TRY(container_views(pieces, framing));
  constexpr std::size_t kAfterTopology = 3;  // header, head, the (empty) topology
  for (std::size_t i = kAfterTopology; i < views.size(); ++i) TESSEL_TRY(writer.append(views[i]));
  return writer.write_at(0, framing.header + pieces.head);
}

}  // namespace

Result<std::string> graph_to_bytes(SharedDirGraph& graph) {
  if (graph->disk_indexes != nullptr) {
    return GraphError::argument(
        "to_bytes() is not supported for disk-mode graphs (a disk graph is a directory, not a single byte stream). "
        "Use save('dir/') instead.");
  }
  stamp_library_version(dir_graph_make_mut(graph));
  TESSEL_TRY(absorb_column_tails(dir_graph_make_mut(graph)));
  ContainerPieces pieces = TESSEL_TRY(encode_container(*graph));
  return assemble_container(pieces);
}

std::string save_target_file(const std::string& path) {
  if (path.empty() || path.back() == '/') return path + std::string(kDefaultGraphFileName);
  return path;
}

Result<std::uint64_t> write_portable_file(const DirGraph& g, const std::string& path, bool fsync,
                                          std::optional<std::uint64_t> checkpoint_lsn) {
  if (!streams_its_file(g)) {
    ContainerPieces pieces = TESSEL_TRY(encode_container(g, checkpoint_lsn));
    return write_container_file(path, pieces, fsync);
  }
  TESSEL_TRY(check_column_keys_registered(g));
  ReplaceOptions options;
  options.durable = fsync;
  return replace_file_with(
      path, [&](ReplacementWriter& writer) { return stream_container(g, checkpoint_lsn, writer); }, options);
}

Result<std::uint64_t> save_graph(SharedDirGraph& graph, const std::string& path, bool fsync) {
  const std::string target = save_target_file(path);
  TESSEL_TRY(check_regular_destination(target, "save()"));
  if (graph->wal_path)
    TESSEL_TRY(check_wal_before_save(dir_graph_make_mut(graph), target));
  else
    TESSEL_TRY(prepare_destination_wal(target));
  stamp_library_version(dir_graph_make_mut(graph));
  TESSEL_TRY(absorb_column_tails(dir_graph_make_mut(graph)));
  return write_portable_file(*graph, target, fsync);
}

Result<LoadedGraph> read_portable_bytes(std::string_view bytes, std::string version_label, const LoadOptions& options) {
  disk::PhaseTimer timer;
  ContainerReadPlan plan = TESSEL_TRY(begin_container_read(bytes, std::move(version_label), options));
  const StorageMode recorded_mode = TESSEL_TRY(recorded_storage_mode(plan.head));
  const DecodeBudget budget{options.max_load_bytes};
  std::string_view topo = TESSEL_TRY(plan.cursor.take(plan.head.topology_compressed_size, "topology"));
  // The nodes grouped by type serve the column sections and the settling
  // below: no step of the load in between adds or removes a node. A parted
  // topology groups them as it decodes them.
  std::vector<indexes::TypeGroup> groups;
  std::vector<metadata::PortableColumnSection> sections = std::move(plan.head.column_sections);
  // The types the column sections hold, whose nodes the topology may make
  // naming their rows.
  std::vector<InternedKey> row_types;
  for (const auto& desc : sections) row_types.push_back(name_key(desc.type_name));
  // Whether the records the topology makes may hold node references of
  // their own: the scan for them after the columns reads only the column
  // stores' rows when they cannot.
  bool records_may_hold_refs = true;
  auto decode_topology = [&]() -> Result<DirGraph> {
    return decode_topology_section(topo, budget, &groups, row_types, &records_may_hold_refs);
  };
  LoadedGraph loaded;
  loaded.recorded_mode = recorded_mode;
  loaded.scratch = std::make_shared<disk_workspace::ScratchDirRegistry>();
  // A load into mapped storage spills the large arrays of its columns into
  // a private directory of its own, removed with the last holder of the graph
  // (or with the load, when it fails). A memory-mode load keeps them on the
  // heap: it writes no file the caller did not ask for.
  std::string spill_dir;
  if (plan.target_mode == StorageMode::Mapped) {
    spill_dir = disk_workspace::temp_dir_path(disk_workspace::kPortablePrefix);
    // Made here or refused: a directory or link planted at the name is never
    // adopted (nor removed later as ours).
    TESSEL_TRY(platform::with_io_context(platform::file_system().mkdir(spill_dir, 0700), "creating the spill directory",
                                         spill_dir));
    loaded.scratch->add(spill_dir);
  }
  // Without a ceiling the column sections are decompressed and decoded on the
  // query pool while the topology decodes; under a ceiling one section at a
  // time is held, as the estimate assumed.
  std::vector<std::optional<Result<DecodedColumnSection>>> column_payloads;
  std::optional<Result<DirGraph>> decoded;
  if (!options.max_load_bytes && !sections.empty()) {
    std::vector<std::string_view> stored;
    for (const auto& desc : sections)
      stored.push_back(TESSEL_TRY(plan.cursor.take(desc.compressed_size, "columns:" + desc.type_name)));
    column_payloads.resize(sections.size());
    // Each section waits only for its own parallel steps: the topology's
    // thread, waiting for a pass of its own, must not take on a column
    // section's work and hold up the passes after it.
    run_in_query_pool([&] {
      parallel_detail::for_each_range(sections.size() + 1, 1, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
          parallel_detail::run_isolated([&] {
            if (i == 0) {
              decoded.emplace(decode_topology());
              return;
            }
            const auto& desc = sections[i - 1];
            auto payload =
                decompress_section_frames_held(stored[i - 1], kMaxSectionPayload, &budget, "columns:" + desc.type_name);
            if (payload.ok())
              column_payloads[i - 1].emplace(
                  decode_column_section(std::move(payload).value(), desc, budget, column_spill_dir(spill_dir, i - 1)));
            else
              column_payloads[i - 1].emplace(std::move(payload).error());
          });
        }
      });
    });
  } else {
    decoded.emplace(decode_topology());
  }
  TESSEL_CHECK(decoded.has_value(), "the topology was decoded");
  DirGraph g = TESSEL_TRY(std::move(*decoded));
  decoded.reset();
  timer.mark("tqz.topology");
  std::array<std::uint64_t, 8> optional_sizes = {
      plan.head.embeddings_compressed_size,        plan.head.edge_embeddings_compressed_size,
      plan.head.timeseries_compressed_size,        plan.head.secondary_labels_compressed_size,
      plan.head.vector_index_compressed_size,      plan.head.text_index_compressed_size,
      plan.head.edge_vector_index_compressed_size, plan.head.edge_text_index_compressed_size};
  const std::uint32_t core_data_version = plan.head.core_data_version;
  restore_graph_state(std::move(plan.head), g, true);
  timer.mark("tqz.restore_state");

  if (plan.target_mode == StorageMode::Mapped) {
    // The mapped backend holds the same slot table; its large column arrays
    // are mapped from the spill files, and the rest go out to files at the
    // next check of its column memory.
    TESSEL_TRY(storage::collapse_overlay(g.backend));
    storage::GraphBackend mapped = storage::GraphBackend::mapped();
    std::get<storage::MappedBackend>(mapped.variant).graph = std::get<storage::MemoryBackend>(g.backend.variant).graph;
    g.backend = std::move(mapped);
    g.memory_limit = 0;  // its property columns go out to files
  }
  if (column_payloads.empty()) {
    TESSEL_TRY(load_packed_column_sections(g, plan.cursor, sections, spill_dir, budget, &groups));
  } else {
    TESSEL_TRY(load_decoded_column_sections(
        g, sections,
        [&](std::size_t i) -> Result<DecodedColumnSection> {
          TESSEL_CHECK(column_payloads[i].has_value(), "every column section was decoded");
          Result<DecodedColumnSection> out = std::move(*column_payloads[i]);
          column_payloads[i].reset();
          return out;
        },
        "", &groups));
  }
  timer.mark("tqz.columns");
  // Node references an older writer left in stored values become titles.
  const LegacyRewriteKeys rewritten =
      TESSEL_TRY(normalize_legacy_endpoint_refs(g, plan.ceiling, !records_may_hold_refs));
  timer.mark("tqz.legacy_refs");
  // Embeddings and time series are installed; the sections this build keeps
  // nothing of are still taken and verified, so a damaged file is refused
  // rather than half read.
  std::optional<std::string> text_index_payload;
  std::optional<std::string> edge_text_index_payload;
  for (std::size_t i = 0; i < optional_sizes.size(); ++i) {
    if (optional_sizes[i] == 0) continue;
    if (i == 0 && core_data_version < 3) {
      return invalid_data(
          "This .tqz was saved with an older embedding format (before per-vector model id + text-hash provenance, "
          "tessel 0.10.29). Its embeddings can't be loaded by this binary. The graph's nodes/edges are fine "
          "\xe2\x80\x94 "
          "reload, re-run embed_texts()/add_embeddings() to rebuild the vectors, and save again. (Embeddings are a "
          "rebuildable cache; only the vector section broke.)");
    }
    std::string_view stored = TESSEL_TRY(plan.cursor.take(optional_sizes[i], kOptionalSectionNames[i]));
    auto decoded = decompress_section(stored, kMaxSectionPayload, &budget, kOptionalSectionNames[i]);
    if (!decoded.ok() && i < 4) return std::move(decoded).error();
    if (!decoded.ok()) {
      // A derived index that does not inflate is left out, said aloud.
      std::string message =
          fmt::format("the graph file's '{}' section was not loaded: {}; build it again after loading",
                      kOptionalSectionNames[i], decoded.error().to_string());
      std::fprintf(stderr, "[tessel] WARN %s\n", message.c_str());
      g.diagnostics.push_back(
          GraphDiagnostic{"index_section_dropped", std::string(kOptionalSectionNames[i]), std::move(message), {}});
      continue;
    }
    // Text indexes name their types, which the graph knows once settled.
    if (i == 5) {
      text_index_payload = std::move(decoded).value();
      continue;
    }
    if (i == 7) {
      edge_text_index_payload = std::move(decoded).value();
      continue;
    }
    TESSEL_TRY(install_payload_section(g, i, decoded.value()));
  }

  timer.mark("tqz.optional_sections");
  TESSEL_TRY(settle_loaded_graph(g, std::move(groups)));
  timer.mark("tqz.settle");
  // A text index over a property the normalization rewrote indexes text
  // the graph no longer holds: it is left out.
  if (text_index_payload) TESSEL_TRY(install_payload_section(g, 5, *text_index_payload, rewritten.nodes));
  if (edge_text_index_payload) {
    embeddings::RewrittenProperties relationship_keys;
    for (const auto& [type, property] : rewritten.relationships) {
      const std::string* type_name = g.interner->find(InternedKey{type});
      const std::string* property_name = g.interner->find(InternedKey{property});
      if (type_name != nullptr && property_name != nullptr) relationship_keys.emplace(*type_name, *property_name);
    }
    TESSEL_TRY(install_payload_section(g, 7, *edge_text_index_payload, relationship_keys));
  }
  loaded.graph = make_cow<DirGraph>(std::move(g));
  timer.mark("tqz.text_indexes");
  loaded.advisories = compute_data_advisories(loaded.graph);
  if (!loaded.advisories.empty()) {
    // Kept on the graph for graph_info(); the graph was made just above, so
    // this takes no copy.
    DirGraph& kept = dir_graph_make_mut(loaded.graph);
    for (const DataAdvisory& a : loaded.advisories)
      kept.data_advisories.push_back(StoredDataAdvisory{a.code, a.writer, a.message, a.affected});
  }
  return loaded;
}

Result<LoadedGraph> load_graph_bytes(std::string_view bytes, const LoadOptions& options) {
  if (bytes.size() < 4) return invalid_data("Byte buffer is too small to be a valid tessel graph.");
  std::string label = TESSEL_TRY(check_container_tag(bytes, "the byte buffer"));
  return read_portable_bytes(bytes, std::move(label), options);
}

Result<LoadedGraph> load_graph_file(const std::string& path, const LoadOptions& options) {
  platform::FileSystem& fs = platform::file_system();
  if (auto st = fs.stat(path); st.ok() && st->is_directory) {
    if (options.storage_mode && *options.storage_mode != StorageMode::Disk) {
      return GraphError::file_io(IoError::with_kind(
          IoErrorKind::InvalidInput,
          fmt::format("this graph is a disk-mode directory, which cannot be converted to '{}': the directory *is* "
                      "the graph (CSR + mmap), not a payload a portable backend could adopt. Open a `.tqz` file "
                      "rather than a disk-graph directory, or export the data and rebuild it in the mode you want.",
                      storage_mode_name(*options.storage_mode))));
    }
    return load_disk_directory(path);
  }
  platform::File file =
      TESSEL_TRY(platform::with_io_context(platform::File::open(path, O_RDONLY | O_CLOEXEC), "opening", path));
  platform::FileStat st = TESSEL_TRY(platform::with_io_context(fs.fstat(file.fd()), "reading the metadata of", path));
  std::string label = fmt::format("'{}'", path);
  auto read_from = [&](std::string_view bytes) -> Result<LoadedGraph> {
    if (bytes.size() < 4) return invalid_data("File is too small to be a valid tessel file.");
    std::string version = TESSEL_TRY(check_container_tag(bytes, label));
    return read_portable_bytes(bytes, std::move(version), options);
  };
  if (st.size < kMapThreshold) {
    std::string bytes(static_cast<std::size_t>(st.size), '\0');
    std::size_t got = 0;
    while (got < bytes.size()) {
      std::size_t n = TESSEL_TRY(
          platform::with_io_context(fs.read(file.fd(), bytes.data() + got, bytes.size() - got), "reading", path));
      if (n == 0) break;
      got += n;
    }
    bytes.resize(got);
    return read_from(bytes);
  }
  void* addr = TESSEL_TRY(
      platform::with_io_context(fs.map(file.fd(), static_cast<std::size_t>(st.size), platform::MapAccess::ReadWhole),
                                fmt::format("memory-mapping {} bytes of", st.size), path));
  auto result = read_from(std::string_view(static_cast<const char*>(addr), static_cast<std::size_t>(st.size)));
  (void)fs.unmap(addr, static_cast<std::size_t>(st.size));
  return result;
}

}  // namespace tessel::graph_file
