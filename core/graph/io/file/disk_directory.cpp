#include "graph/io/file/disk_directory.h"

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include <absl/container/flat_hash_map.h>
#include <fmt/format.h>

#include "datatypes/binary_codec.h"
#include "datatypes/json_reader.h"
#include "datatypes/postcard.h"
#include "datatypes/utf8.h"
#include "graph/dir_graph/disk_property_indexes.h"
#include "graph/dir_graph/index_maintenance.h"
#include "graph/indexes/id_index_file.h"
#include "graph/indexes/id_index_write.h"
#include "graph/indexes/type_index_file.h"
#include "graph/io/file/column_keys_check.h"
#include "graph/io/file/column_metadata.h"
#include "graph/io/file/container.h"
#include "graph/io/file/container_head.h"
#include "graph/io/file/fast_load_sidecars.h"
#include "graph/io/file/graph_sections.h"
#include "graph/io/file/legacy_endpoints.h"
#include "graph/io/file/legacy_index_sidecars.h"
#include "graph/io/file/secondary_labels_section.h"
#include "graph/io/file/type_column_file.h"
#include "graph/parallel/query_pool.h"
#include "graph/storage/backend/backend_iter.h"
#include "graph/storage/backend/backend_write.h"
#include "graph/storage/backend/graph_backend.h"
#include "graph/storage/column_store/column_store.h"
#include "graph/storage/disk/bundle_carry.h"
#include "graph/storage/disk/disk_error.h"
#include "graph/storage/disk/disk_storage.h"
#include "graph/storage/disk/disk_storage_files.h"
#include "graph/storage/disk/element_files.h"
#include "graph/storage/disk/file_checksums.h"
#include "graph/storage/disk/generation_names.h"
#include "graph/storage/mapped/mapped_file.h"
#include "graph/storage/mapped/scratch_dir.h"
#include "platform/file_system.h"
#include "platform/spill_dirs.h"

namespace tessel::graph_file {
namespace {

using platform::file_system;
using platform::path_join;

inline constexpr std::string_view kDiskMetadataFile = "metadata.json";
inline constexpr std::string_view kDiskInternerFile = "interner.bin.zst";
inline constexpr std::string_view kDiskJsonInternerFile = "interner.json";
inline constexpr std::uint64_t kMaxDiskSidecarPayload = 2147483648ULL;  // 2 GiB

// The sidecars of the graph's embedding stores, time series and secondary
// labels, by the slot install_payload_section knows them under. A generation
// keeps no vector index sidecar: its indexes are built again after a load.
constexpr std::array<std::string_view, 4> kDiskPayloadFiles = {"embeddings.bin.zst", "edge_embeddings.bin.zst",
                                                               "timeseries.bin.zst", "secondary_labels.bin.zst"};

std::string disk_error_text(const GraphError& e) {
  if (const auto* f = e.as<GraphError::FileIo>()) return f->error.message;
  return e.to_string();
}

// The same error with a fixed sentence in front, keeping its kind.
GraphError disk_prefixed(std::string_view prefix, GraphError e) {
  if (const auto* f = e.as<GraphError::FileIo>())
    return disk::disk_error(f->error.kind, fmt::format("{}{}", prefix, f->error.message));
  return e;
}

// The embedding and time-series sidecars (slots below this) are framed;
// the secondary labels are not.
constexpr std::size_t kFramedSidecars = 3;
constexpr std::size_t kSecondaryLabelsSidecar = 3;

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

std::string disk_column_file(std::size_t i) { return fmt::format("{}/columns_{:04}.bin.zst", disk::kSegmentDir, i); }

Result<void> write_disk_sidecar(const std::string& dir, std::string_view name, std::string_view stored) {
  return disk::write_new_file(path_join(dir, name), stored.data(), stored.size());
}

std::string disk_interner_payload(const StringInterner& interner) {
  std::vector<std::uint8_t> bytes;
  PostcardWriter w(bytes);
  std::vector<std::string_view> names = interner.sorted_names();
  w.write_length(names.size());
  for (std::string_view name : names) w.write_str(name);
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// The names of the interner, framed like every binary sidecar; a file
// without the frame is the retired format and is refused by name.
Result<void> read_disk_interner(DirGraph& g, const std::string& path) {
  const std::string stored = TESSEL_TRY(platform::read_file(path));
  TESSEL_TRY(disk::check_generation_bytes(path, stored));
  std::string content = TESSEL_TRY(decompress_section(stored, kMaxDiskSidecarPayload, nullptr, kDiskInternerFile));
  auto framed = metadata::detail::admit_disk_sidecar(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()),
      content.capacity());
  if (!framed.ok()) return metadata::payload_file_error(path, std::move(framed).message());
  PostcardReader r(*framed);
  auto fail = [&](std::string_view why) {
    return disk::disk_error(IoErrorKind::InvalidData, fmt::format("'{}': postcard-v1 decode failed: {}", path, why));
  };
  auto count = r.read_length(1);
  if (!count.ok()) return fail(count.message());
  for (std::size_t i = 0; i < *count; ++i) {
    auto name = r.read_str();
    if (!name.ok()) return fail(name.message());
    TESSEL_TRY(intern_name(g.interner, *name));
  }
  if (!r.at_end()) return fail(fmt::format("{} trailing bytes", r.remaining()));
  return ok();
}

// The names of an older generation's "interner.json": one JSON object whose
// values are the names (its keys are not used), only white space after it.
Result<void> read_json_interner(DirGraph& g, const std::string& path) {
  const std::string text = TESSEL_TRY(platform::read_file(path));
  TESSEL_TRY(disk::check_generation_bytes(path, text));
  metadata::JsonReader r(text);
  std::vector<std::string> names;
  bool parsed = [&] {
    if (r.peek_token() != '{') return r.invalid_type("a map");
    r.advance();
    bool first = true;
    std::string key;
    for (;;) {
      const int next = r.object_next(first, key);
      if (next < 0) return false;
      if (next == 0) break;
      std::string name;
      if (!r.object_colon() || !metadata::read_string(r, name)) return false;
      names.push_back(std::move(name));
    }
    r.skip_ws();
    return r.at_end() || r.fail_peek("trailing characters");
  }();
  if (!parsed) return disk::disk_error(IoErrorKind::InvalidData, fmt::format("'{}': {}", path, r.error().to_string()));
  for (const std::string& name : names) TESSEL_TRY(intern_name(g.interner, name));
  return ok();
}

// The interner of a generation: "interner.bin.zst", else an older
// generation's "interner.json", else none (it starts empty).
Result<void> read_generation_interner(DirGraph& g, const std::string& dir) {
  const std::string framed = path_join(dir, kDiskInternerFile);
  if (file_system().stat(framed).ok()) return read_disk_interner(g, framed);
  TESSEL_TRY(disk::check_generation_file_absent(framed));
  const std::string json = path_join(dir, kDiskJsonInternerFile);
  if (file_system().stat(json).ok()) return read_json_interner(g, json);
  return ok();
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

// Each live node's row: its rank among the live nodes of its type, the
// order in which the column files hold them.
std::vector<std::uint32_t> disk_column_rows(const storage::HeapGraph& graph) {
  std::vector<std::uint32_t> rows(graph.node_bound(), 0);
  absl::flat_hash_map<InternedKey, std::uint32_t, InternedKeyHash> next;
  graph.for_each_node([&](NodeIndex n, const storage::NodeRecord& rec) { rows[n] = next[rec.node_type]++; });
  return rows;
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

// Brings the persisted indexes up to date before a save writes them: the
// global "title" and "nid" bundles exist, stale bundles are rebuilt.
Result<void> settle_disk_indexes(disk::DiskIndexState& s, const DirGraph& g) {
  auto failed = [](std::string_view what, const GraphError& e) {
    return disk::disk_error(IoErrorKind::Other, fmt::format("{}: {}", what, disk_error_text(e)));
  };
  if (auto built = disk::ensure_global_property_index(s, g, "title"); !built.ok())
    return failed("title index build failed", built.error());
  if (auto built = disk::ensure_global_property_index(s, g, "nid"); !built.ok())
    return failed("nid index build failed", built.error());
  if (auto refreshed = disk::refresh_persisted_indexes(s, g, false); !refreshed.ok())
    return failed("property index rebuild failed", refreshed.error());
  return ok();
}

// Where the graph places each published type's nodes now that it reads
// the generation the binding names.
void note_published_rows(DiskBinding& binding, const DirGraph& g) {
  const storage::DiskStorage* disk = g.backend.innermost().disk();
  for (auto& [type, file] : binding.published_columns)
    file.rows = disk != nullptr ? storage::disk_storage_type_rows(*disk, name_key(type)) : std::nullopt;
}

// A generation file's bytes, mapped read-only (none for an empty file).
struct MappedGenerationFile {
  std::shared_ptr<const indexes::MappedFile> map;
  std::string_view bytes;
};

Result<MappedGenerationFile> map_generation_file(const std::string& path) {
  MappedGenerationFile out;
  platform::File file = TESSEL_TRY(platform::with_io_context(platform::File::open(path, O_RDONLY), "opening", path));
  const platform::FileStat st = TESSEL_TRY(platform::with_io_context(file_system().fstat(file.fd()), "reading", path));
  if (st.size == 0) return out;
  out.map = TESSEL_TRY(platform::with_io_context(
      indexes::MappedFile::map(std::move(file), static_cast<std::size_t>(st.size)), "mapping", path));
  out.bytes = std::string_view(reinterpret_cast<const char*>(out.map->bytes().data()), out.map->size());
  return out;
}

// A node type's id column and node list as the open found them: the store
// and the list's level are shared, so edits made since leave them as they
// were.
struct OpenedTypeIds {
  std::string type;
  storage::SharedColumnStore store;
  indexes::TypeBucket nodes;
};

// The sorted mapped copy of the types' ids: those whose ids are all Int64,
// or all UniqueIds, each id in the row of its node (row k of a type's store
// belongs to the k-th node of the type, as the open has checked). A type
// whose store misses an id, removed a row, or whose list does not ascend is
// left out, as is one whose ids repeat; none when no type is left or the
// copy cannot be made.
indexes::SharedMappedIdIndex sorted_id_copy(const std::vector<OpenedTypeIds>& types, const std::string& temp_base) {
  StringInterner names;
  std::vector<indexes::ListedIds> listed;
  for (const OpenedTypeIds& t : types) {
    const storage::ColumnStore& store = *t.store;
    const std::span<const NodeIndex> list = *t.nodes.levels.front();
    const auto* ids = std::get_if<storage::Int64Column>(&store.id_column->data);
    const auto* unique = std::get_if<storage::UniqueIdColumn>(&store.id_column->data);
    const storage::MmapOrVec<std::uint8_t>& null_bytes = ids ? ids->nulls : unique->nulls;
    const std::uint64_t rows = ids ? ids->data.len() : unique->data.len();
    if (rows != list.size() || null_bytes.len() != list.size()) continue;
    const std::span<const std::uint8_t> nulls = null_bytes.view();
    if (std::any_of(nulls.begin(), nulls.end(), [](std::uint8_t b) { return b != 0; })) continue;
    if (std::any_of(store.removed_rows.begin(), store.removed_rows.end(), [](std::uint8_t b) { return b != 0; }))
      continue;
    if (std::adjacent_find(list.begin(), list.end(), std::greater_equal<>()) != list.end()) continue;
    names.insert_unchecked(name_key(t.type), t.type);
    if (ids != nullptr)
      listed.push_back(indexes::ListedIds{t.type, ids->data.view(), list, {}});
    else
      listed.push_back(indexes::ListedIds{t.type, {}, list, unique->data.view()});
  }
  if (listed.empty()) return nullptr;
  auto mapped = indexes::write_scratch_id_index(listed, names, temp_base);
  if (!mapped.ok() || (*mapped)->directory.empty()) return nullptr;
  return std::move(mapped).value();
}

// The ids of every node type whose ids are all integers (Int64 or UniqueId)
// are served from a sorted mapped copy instead of a heap map, made on the
// first lookup by id of one of them (a graph never looked up by id sorts and
// writes nothing) from the stores and lists the open found; edits since go
// to a layer over it, as they would over a copy made at once. A type that
// holds its ids in another form keeps the heap map; so does a type the copy
// leaves out, and every type when the copy cannot be made.
void defer_integer_ids(DirGraph& g, const indexes::SharedMappedIdIndex& filed) {
  auto types = std::make_shared<std::vector<OpenedTypeIds>>();
  indexes::NameSet names;
  for (std::string_view type : g.type_index.type_names()) {
    const storage::SharedColumnStore* held = storage::column_store_for_type(g.backend, name_key(type));
    std::optional<indexes::TypeBucket> nodes = g.type_index.shared_bucket(type);
    if (held == nullptr || !*held || !nodes || nodes->levels.size() != 1) continue;
    const storage::ColumnStore& store = **held;
    if (store.tail || store.mapped_base || !store.id_column || store.row_count != nodes->size()) continue;
    if (!std::holds_alternative<storage::Int64Column>(store.id_column->data) &&
        !std::holds_alternative<storage::UniqueIdColumn>(store.id_column->data))
      continue;
    names.insert(std::string(type));
    types->push_back(OpenedTypeIds{std::string(type), *held, std::move(*nodes)});
  }
  // The generation's own id file serves when it lists every type the copy
  // would hold (types it leaves out are indexed on their first lookup).
  if (filed != nullptr &&
      std::all_of(names.begin(), names.end(), [&](const std::string& type) { return filed->lists(type); })) {
    g.id_index = indexes::IdIndex::from_mapped(filed);
    return;
  }
  if (types->empty()) return;
  g.id_index = indexes::IdIndex::deferred_mapped(
      std::move(names),
      [types, temp_base = disk_workspace::temp_base_dir()] { return sorted_id_copy(*types, temp_base); });
}

// The generation's "id_indices.bin", checked against the generation's
// record; none when it has none (written before the file was kept). Its
// General payloads are decoded on their first use when the record vouches
// for the file's bytes, else as it is opened.
Result<indexes::SharedMappedIdIndex> read_generation_id_index(const std::string& dir, const StringInterner& names) {
  const std::string path = path_join(dir, indexes::kIdIndexFileName);
  if (!file_system().stat(path).ok()) {
    TESSEL_TRY(disk::check_generation_file_absent(path));
    return indexes::SharedMappedIdIndex();
  }
  const std::shared_ptr<const disk::GenerationChecksums> record = TESSEL_TRY(disk::read_generation_checksums(dir));
  const bool vouched = record != nullptr && record->files.contains(indexes::kIdIndexFileName);
  auto read = indexes::load_id_indices(
      dir, names, vouched ? indexes::GeneralPayloads::DecodeOnFirstUse : indexes::GeneralPayloads::DecodeAtOpen);
  // A file refused by its own checks is named as damaged when its bytes are
  // not the ones the generation recorded.
  if (!read.ok()) TESSEL_TRY(disk::check_generation_file(path));
  auto loaded = TESSEL_TRY(std::move(read));
  if (!loaded) {
    // Not an index of this kind: its bytes are still the generation's.
    TESSEL_TRY(disk::check_generation_file(path));
    return indexes::SharedMappedIdIndex();
  }
  TESSEL_TRY(disk::check_generation_bytes(path, (*loaded)->map->bytes()));
  return std::move(*loaded);
}

// Whether the published type index lists exactly the live one: as many
// types, and every live type with the same nodes in the same order.
bool published_type_index_serves(const indexes::MappedTypeIndex& published, const indexes::TypeIndex& live) {
  std::size_t published_types = published.directory.size();
  if (live.type_count() != published_types) return false;
  for (const auto& [name, nodes] : live.entries()) {
    const indexes::MappedTypeEntry* entry = published.find(name);
    if (entry == nullptr || entry->count != nodes.size()) return false;
    const std::span<const NodeIndex> file = published.view_of(*entry);
    if (!std::equal(nodes.begin(), nodes.end(), file.begin())) return false;
  }
  return true;
}

// The node lists of the generation's "type_indices.bin" as the open's type
// groups, checked against the generation's record and against the live
// slots the open counted per type; nothing (the lists are then made from
// the slots) when the generation has no such file or its counts differ.
Result<std::vector<indexes::TypeGroup>> read_generation_type_groups(
    const std::string& dir, const StringInterner& names, const storage::DiskGenerationMaps& maps,
    std::shared_ptr<const indexes::MappedTypeIndex>& file) {
  std::vector<indexes::TypeGroup> groups;
  const std::string path = path_join(dir, indexes::kTypeIndexFileName);
  auto read = indexes::load_type_indices(dir, names);
  if (!read.ok()) TESSEL_TRY(disk::check_generation_file(path));
  auto loaded = TESSEL_TRY(std::move(read));
  if (!loaded) {
    TESSEL_TRY(disk::check_generation_file(path));
    return groups;
  }
  TESSEL_TRY(disk::check_generation_bytes(path, (*loaded)->bytes()));
  const auto& counts = storage::disk_maps_type_counts(maps);
  std::size_t listed = 0;
  for (const auto& [name, entry] : (*loaded)->directory) {
    auto it = counts.find(name_key(name).value);
    const std::uint64_t live = it == counts.end() ? 0 : it->second;
    if (live != entry.count) return std::vector<indexes::TypeGroup>();
    if (entry.count == 0) continue;
    ++listed;
    groups.push_back(indexes::TypeGroup{name_key(name), (*loaded)->nodes_of(entry)});
  }
  std::size_t typed = 0;
  for (const auto& [key, live] : counts) typed += live != 0 ? 1 : 0;
  if (listed != typed) return std::vector<indexes::TypeGroup>();
  file = std::move(*loaded);
  return groups;
}

// A column file's payload up to this size is decompressed into memory (it
// is let go once its columns are decoded); a larger one into a file.
constexpr std::uint64_t kColumnPayloadInMemoryBytes = std::uint64_t{256} << 20;

// Column file i of a generation, checked against its metadata and
// decompressed (a large one into a file of the open's scratch directory,
// file pages rather than heap memory); the columns are decoded from it into
// files of that directory.
Result<DecodedColumnSection> decode_disk_column_file(const std::string& generation_dir, const std::string& scratch,
                                                     const metadata::PortableColumnSection& section,
                                                     const std::map<std::string, std::uint32_t>& digests,
                                                     std::size_t i) {
  const DecodeBudget budget{};
  const std::string name = "columns:" + section.type_name;
  const std::string path = path_join(generation_dir, disk_column_file(i));
  const MappedGenerationFile stored = TESSEL_TRY(map_generation_file(path));
  TESSEL_TRY(disk::check_generation_bytes(path, stored.bytes));
  auto digest = digests.find(name);
  auto mismatch = [&] {
    return disk::disk_error(IoErrorKind::InvalidData,
                            fmt::format("column file '{}' does not match its metadata", path));
  };
  if (stored.bytes.size() != section.compressed_size || digest == digests.end()) return mismatch();
  // The digest is taken while the file is decompressed; a file that does
  // not match is refused as before, whatever its decompression gave.
  std::uint32_t crc = 0;
  std::optional<Result<HeldPayload>> decompressed;
  run_in_query_pool([&] {
    parallel_detail::for_each_range(2, 1, [&](std::size_t begin, std::size_t end) {
      for (std::size_t task = begin; task < end; ++task) {
        if (task == 0)
          crc = section_crc32(stored.bytes);
        else
          decompressed.emplace(decompress_section_to_file(stored.bytes, kMaxSectionPayload, &budget, name,
                                                          path_join(scratch, fmt::format("columns_{}", i)),
                                                          kColumnPayloadInMemoryBytes));
      }
    });
  });
  if (crc != digest->second) return mismatch();
  TESSEL_CHECK(decompressed.has_value(), "the column file was decompressed");
  HeldPayload payload = TESSEL_TRY(std::move(*decompressed));
  return decode_column_section(std::move(payload), section, budget, path_join(scratch, fmt::format("section_{}", i)));
}

// The column files of a generation, decoded on a thread of their own while
// the open reads the rest of the generation (they share no file); each
// section's outcome is taken in order once the thread has ended.
class ColumnFileDecoder {
 public:
  ColumnFileDecoder(const std::string& generation_dir, const std::string& scratch,
                    const std::vector<metadata::PortableColumnSection>& sections,
                    const std::map<std::string, std::uint32_t>& digests)
      : decoded_(sections.size()) {
    if (sections.empty()) return;
    auto run = [this, &generation_dir, &scratch, &sections, &digests] {
      for (std::size_t i = 0; i < sections.size(); ++i) {
        try {
          decoded_[i].emplace(decode_disk_column_file(generation_dir, scratch, sections[i], digests, i));
        } catch (const std::exception& e) {
          decoded_[i].emplace(GraphError::internal(fmt::format("decoding a column file: {}", e.what()), TESSEL_HERE));
        }
        // A section that fails ends the load when it is stored: the rest are
        // not needed.
        if (!decoded_[i]->ok() || (*decoded_[i])->failure) break;
      }
    };
    try {
      thread_ = std::thread(run);
    } catch (const std::system_error&) {
      run();  // no thread to be had: one after the other
    }
  }
  ColumnFileDecoder(const ColumnFileDecoder&) = delete;
  ColumnFileDecoder& operator=(const ColumnFileDecoder&) = delete;
  ~ColumnFileDecoder() { wait(); }

  void wait() {
    if (thread_.joinable()) thread_.join();
  }
  // Section i's outcome. REQUIRES: wait() has returned.
  Result<DecodedColumnSection> take(std::size_t i) {
    if (i >= decoded_.size() || !decoded_[i])
      return GraphError::internal("a column file was asked for after one that failed", TESSEL_HERE);
    Result<DecodedColumnSection> out = std::move(*decoded_[i]);
    decoded_[i].reset();
    return out;
  }

 private:
  std::vector<std::optional<Result<DecodedColumnSection>>> decoded_;
  std::thread thread_;
};

// What the column metadata of a generation gave a type's store: its column
// file (`meta`, `name` inside the segment directory) or its raw column
// sidecar (`name` inside the generation), with the path read.
struct LoadedColumnFile {
  std::string type;
  std::optional<ColumnTypeMeta> meta;
  std::string name;
  std::string path;
  std::uint32_t rows = 0;
};

// The node types' stores from the generation's column metadata: each type
// with a column file gets a store mapped from it (read in place, checked
// against the metadata, its string columns checked unless
// TESSEL_SKIP_UTF8_VALIDATION is set), every other type with a raw column
// sidecar (listed, or a directory of "columns" under its own name) one
// decoded from it. Every store holds the rows of its type's live nodes in
// node order. A generation without column metadata or "columns" installs
// nothing.
Result<std::vector<LoadedColumnFile>> load_generation_column_stores(DirGraph& g, const std::string& gen_dir,
                                                                    std::vector<indexes::TypeGroup>& groups) {
  std::vector<LoadedColumnFile> loaded;
  Envelope envelope;
  std::string seg = gen_dir;
  if (std::optional<std::string> found = find_column_metadata_file(gen_dir)) {
    envelope = TESSEL_TRY(load_column_metadata(*found));
    seg = platform::parent_dir(*found);
  }
  absl::flat_hash_map<InternedKey, const indexes::TypeGroup*, InternedKeyHash> by_type;
  for (const indexes::TypeGroup& group : groups) by_type.emplace(group.type, &group);
  auto rows_of = [&](const std::string& type) -> std::size_t {
    auto it = by_type.find(name_key(type));
    return it == by_type.end() ? 0 : it->second->nodes.size();
  };
  auto row_mismatch = [](const std::string& type, std::uint64_t rows, std::size_t nodes) {
    return disk::disk_error(
        IoErrorKind::InvalidData,
        fmt::format("the columns of node type '{}' hold {} rows; the generation has {} such nodes", type, rows, nodes));
  };
  storage::HeapGraph* heap = g.backend.innermost().disk() != nullptr ? nullptr : &g.backend.heap_mut().graph;
  // A heap graph's records name their rows here; a disk storage's node
  // slots name them already.
  auto bind = [&](const std::string& type) {
    if (heap == nullptr) return;
    auto it = by_type.find(name_key(type));
    if (it == by_type.end()) return;
    const std::vector<NodeIndex>& nodes = it->second->nodes;
    for (std::size_t row = 0; row < nodes.size(); ++row)
      if (storage::NodeRecord* rec = heap->node_mut(nodes[row])) {
        rec->properties = storage::ColumnarRow{static_cast<std::uint32_t>(row)};
        rec->id = Value::null();
        rec->title = Value::null();
      }
  };

  const bool check_text = !skip_utf8_validation();
  std::optional<CowRef<storage::MappedFile>> shared_file;
  for (const ColumnTypeMeta& t : envelope.types) {
    CowRef<storage::MappedFile> file;
    std::string path;
    if (auto named = envelope.files.find(t.type_name); named != envelope.files.end()) {
      path = TESSEL_TRY(resolve_column_file(seg, named->second));
      file = TESSEL_TRY(storage::MappedFile::open(path));
      TESSEL_TRY(disk::check_generation_bytes(path, file->bytes()));
    } else if (const std::string shared = path_join(seg, kSharedColumnFile); file_system().stat(shared).ok()) {
      if (!shared_file) {
        shared_file = TESSEL_TRY(storage::MappedFile::open(shared));
        TESSEL_TRY(disk::check_generation_bytes(shared, (*shared_file)->bytes()));
      }
      file = *shared_file;
      path = shared;
    } else {
      continue;
    }
    storage::MappedColumnStore mapped = TESSEL_TRY(mapped_store_from_meta(t, std::move(file), check_text));
    if (const std::size_t nodes = rows_of(t.type_name); nodes != t.row_count)
      return row_mismatch(t.type_name, t.row_count, nodes);
    storage::backend_column_stores_mut(g.backend.innermost())
        .insert_or_assign(name_key(t.type_name), make_cow<storage::ColumnStore>(storage::column_store_over_mapped(
                                                     make_cow<storage::MappedColumnStore>(std::move(mapped)))));
    std::vector<InternedKey> keys;
    for (const ColMapEntry& c : t.col_map) keys.push_back(InternedKey{c.key_u64});
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    TESSEL_TRY(register_property_keys(g, t.type_name, keys));
    bind(t.type_name);
    LoadedColumnFile out{t.type_name, t, std::string(), path, t.row_count};
    if (auto named = envelope.files.find(t.type_name); named != envelope.files.end()) out.name = named->second;
    loaded.push_back(std::move(out));
  }

  // Raw column sidecars: the listed ones in type-name order, then the
  // directories of "columns" no entry lists, under their own names.
  std::vector<std::pair<std::string, std::string>> dirs;  // type name, path
  std::vector<std::string> listed;
  for (const auto& [type, relative] : envelope.sidecars) {
    dirs.emplace_back(type, TESSEL_TRY(resolve_sidecar_dir(gen_dir, relative)));
    listed.push_back(std::string(relative.substr(relative.find_last_of("/\\") + 1)));
  }
  const std::string root = path_join(gen_dir, kRawSidecarRoot);
  if (file_system().stat(root).ok()) {
    std::error_code ec;
    for (std::filesystem::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code kind;
      if (!it->is_directory(kind) || kind) continue;
      const std::string name = it->path().filename().string();
      if (std::find(listed.begin(), listed.end(), name) == listed.end())
        dirs.emplace_back(storage::utf8_lossy(name), it->path().string());
    }
    if (ec) return GraphError::file_io(IoError::from_errno(ec.value()).with_context("listing", root));
  }
  std::vector<RawSidecarItem> items;
  std::vector<std::string> item_dirs;
  for (const auto& [type, dir] : dirs) {
    if (storage::column_store_for_type(g.backend, name_key(type)) != nullptr) continue;  // a column file wins
    const std::string file = path_join(dir, kRawSidecarFile);
    if (!file_system().stat(file).ok()) continue;
    items.push_back(RawSidecarItem{type, file});
    item_dirs.push_back(dir);
  }
  if (items.empty()) return loaded;
  std::vector<Result<DecodedRawSidecar>> decoded = decode_raw_column_sidecars(items);
  std::vector<metadata::PortableColumnSection> sections;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (!decoded[i].ok()) return std::move(decoded[i]).error();
    if (const std::size_t nodes = rows_of(items[i].type_name); nodes != decoded[i]->rows)
      return row_mismatch(items[i].type_name, decoded[i]->rows, nodes);
    metadata::PortableColumnSection desc;
    desc.type_name = items[i].type_name;
    desc.row_count = decoded[i]->rows;
    sections.push_back(std::move(desc));
  }
  TESSEL_TRY(load_decoded_column_sections(
      g, sections, [&](std::size_t i) -> Result<DecodedColumnSection> { return std::move(decoded[i]->section); },
      std::string(), &groups));
  for (std::size_t i = 0; i < items.size(); ++i) {
    std::string name(item_dirs[i].substr(gen_dir.size() + 1));
    loaded.push_back(
        LoadedColumnFile{items[i].type_name, std::nullopt, std::move(name), items[i].path, sections[i].row_count});
  }
  return loaded;
}

// The node lists of an older generation's "type_indices.bin.zst", when the
// generation has no index file of the current form: used when each list
// names live nodes of its type only and every typed node is listed; else
// (or when the file does not read) nothing, and the lists come from the
// slots.
std::vector<indexes::TypeGroup> read_legacy_type_groups(const std::string& dir, const DirGraph& g) {
  const std::string path = path_join(dir, kLegacyTypeIndexFile);
  if (!file_system().stat(path).ok()) return {};
  Result<std::string> stored = platform::read_file(path);
  if (!stored.ok()) return {};
  Result<std::string> body = decompress_section(*stored, kMaxDiskSidecarPayload, nullptr, kLegacyTypeIndexFile);
  if (!body.ok()) return {};
  Result<std::optional<LegacyTypeIndex>> decoded = read_type_index_sidecar(*body, *g.interner);
  if (!decoded.ok() || !*decoded) return {};
  std::vector<indexes::TypeGroup> groups;
  std::uint64_t listed = 0;
  for (auto& [name, nodes] : **decoded) {
    const InternedKey type = name_key(name);
    for (std::uint32_t n : nodes)
      if (storage::backend_node_type(g.backend, n) != std::optional<InternedKey>(type)) return {};
    listed += nodes.size();
    if (!nodes.empty()) groups.push_back(indexes::TypeGroup{type, std::move(nodes)});
  }
  if (listed != storage::backend_node_count(g.backend)) return {};
  return groups;
}

// An older generation's "id_indices.bin.zst" installed as the graph's id
// index, when the generation has no "id_indices.bin": each pair must name a
// live node of its type carrying that id, and every node of a listed type
// must be there. False (nothing installed) otherwise, or when the file does
// not read.
bool install_legacy_id_index(DirGraph& g, const std::string& dir) {
  const std::string path = path_join(dir, kLegacyIdIndexFile);
  if (!file_system().stat(path).ok()) return false;
  Result<std::string> stored = platform::read_file(path);
  if (!stored.ok()) return false;
  Result<std::string> body = decompress_section(*stored, kMaxDiskSidecarPayload, nullptr, kLegacyIdIndexFile);
  if (!body.ok()) return false;
  Result<std::optional<LegacyIdIndex>> decoded = read_id_index_sidecar(*body, *g.interner);
  if (!decoded.ok() || !*decoded) return false;
  std::vector<std::pair<std::string, indexes::IdMap>> maps;
  for (const auto& [name, pairs] : **decoded) {
    const InternedKey type = name_key(name);
    const std::optional<indexes::NodeSlice> nodes = g.type_index.nodes_of_type(name);
    if ((nodes ? nodes->size() : 0) != pairs.size()) return false;
    indexes::IdMap map = indexes::IdMap::integer();
    for (const auto& [id, node] : pairs) {
      if (storage::backend_node_type(g.backend, node) != std::optional<InternedKey>(type)) return false;
      std::optional<Value> held = storage::backend_node_id(g.backend, node);
      if (!held || indexes::id_u32_form(*held) != std::optional<std::uint32_t>(id)) return false;
      map.insert(*held, node);
    }
    maps.emplace_back(name, std::move(map));
  }
  for (auto& [name, map] : maps) g.id_index.install_id_index(name, std::move(map));
  return true;
}

// One generation directory, read while its pin is held.
// `flat`: the older layout, the graph's files directly in the root (no
// CURRENT), which may lack "metadata.json".
Result<LoadedGraph> load_disk_generation(const std::string& root, const disk::ResolvedGeneration& gen,
                                         std::shared_ptr<disk::GenerationPin> pin, bool flat = false) {
  LoadedGraph loaded;
  loaded.scratch = std::make_shared<disk_workspace::ScratchDirRegistry>();
  // Expanded arrays and spilled columns of this open only: made here, 0700.
  const std::string scratch = TESSEL_TRY(storage::make_private_dir(disk_workspace::temp_base_dir(), "tessel_disk_"));
  loaded.scratch->add(scratch);

  // Every file the generation recorded is there at its length; each is
  // checked against its recorded checksum as it is read or mapped.
  TESSEL_TRY(disk::check_generation_files_present(gen.dir));

  // The metadata names the column files, which are decoded beside the open
  // of the maps; a fault of the metadata is reported after the maps' faults.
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

  // The graph is served from the generation's maps; only a generation whose
  // CSR arrays do not list every relationship is rebuilt as a heap graph.
  // A generation that keeps its type index in a file has its node lists
  // read from there instead of grouped from the slots.
  std::vector<storage::DiskTypeNodes> slot_groups;
  const bool filed_types = file_system().stat(path_join(gen.dir, indexes::kTypeIndexFileName)).ok();
  auto maps = TESSEL_TRY(storage::open_disk_generation_maps(gen.dir, scratch, filed_types ? nullptr : &slot_groups));
  std::uint32_t built_edge_bound = 0;
  std::vector<std::uint32_t> built_free_edges;
  disk::DiskArrays arrays;
  if (maps) {
    built_edge_bound = storage::disk_maps_edge_bound(**maps);
    built_free_edges = storage::disk_maps_free_edges(**maps);
  } else {
    arrays = TESSEL_TRY(disk::read_disk_arrays(gen.dir, scratch));
    built_edge_bound = static_cast<std::uint32_t>(arrays.edge_endpoints.size());
    built_free_edges = arrays.free_edge_slots;
  }
  std::sort(built_free_edges.begin(), built_free_edges.end());
  if (!head_text.ok()) return std::move(head_text).error();
  metadata::FileMetadata meta = TESSEL_TRY(std::move(*head));
  TESSEL_TRY(read_type_metadata_sidecars(gen.dir, meta));

  DirGraph g = DirGraph::from_backend(storage::GraphBackend::mapped());
  TESSEL_TRY(read_generation_interner(g, gen.dir));
  std::vector<indexes::TypeGroup> groups;
  std::shared_ptr<const indexes::MappedTypeIndex> type_file;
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

  const std::array<std::uint64_t, 4> payload_sizes = {
      meta.embeddings_compressed_size, meta.edge_embeddings_compressed_size, meta.timeseries_compressed_size,
      meta.secondary_labels_compressed_size};
  restore_graph_state(std::move(meta), g, true);
  // The records the rest of the open reads (references rewritten, payloads
  // installed) live until it returns.
  const storage::ArenaGuard reading = storage::begin_arena_guard(g.backend);

  // The nodes grouped by type once, for the column rows and the type index:
  // as the open of the maps found them.
  groups.reserve(groups.size() + slot_groups.size());
  for (storage::DiskTypeNodes& t : slot_groups) groups.push_back(indexes::TypeGroup{t.type, std::move(t.nodes)});
  slot_groups.clear();
  decoder.wait();
  TESSEL_TRY(load_decoded_column_sections(
      g, sections, [&](std::size_t i) { return decoder.take(i); }, scratch, &groups));
  const std::vector<LoadedColumnFile> column_files = TESSEL_TRY(load_generation_column_stores(g, gen.dir, groups));
  if (const storage::DiskStorage* disk = g.backend.innermost().disk()) TESSEL_TRY(storage::check_disk_node_rows(*disk));
  TESSEL_TRY(normalize_legacy_endpoint_refs(g, std::nullopt));

  // A sidecar that is there and cannot be read stops the load, naming the
  // file: its data never goes missing silently.
  for (std::size_t i = 0; i < kDiskPayloadFiles.size(); ++i) {
    if (payload_sizes[i] == 0) continue;
    const std::string path = path_join(gen.dir, kDiskPayloadFiles[i]);
    auto read_sidecar = [&]() -> Result<void> {
      const std::string stored = TESSEL_TRY(platform::read_file(path));
      TESSEL_TRY(disk::check_generation_bytes(path, stored));
      if (stored.size() != payload_sizes[i])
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
  indexes::SharedMappedIdIndex filed_ids = TESSEL_TRY(read_generation_id_index(gen.dir, *g.interner));
  if (g.backend.innermost().disk() != nullptr && (filed_ids != nullptr || !install_legacy_id_index(g, gen.dir)))
    defer_integer_ids(g, filed_ids);
  // The lists settled as the file holds them: read from the file from here
  // on rather than kept in memory.
  if (types_from_file && type_file != nullptr && published_type_index_serves(*type_file, g.type_index))
    g.type_index = indexes::TypeIndex::from_mmap(std::move(type_file));
  // The type connectivity sidecar is read only when asked for; whatever is
  // wrong with it, the list is left to be counted when first needed.
  if (std::getenv("TESSEL_EAGER_TYPE_CONNECTIVITY") != nullptr && !g.type_connectivity.get()) {
    auto read = read_type_connectivity_sidecar(gen.dir, g);
    if (read.ok() && *read && !(*read)->empty() && !connectivity_counts_all_zero(**read, g))
      g.type_connectivity.set(std::move(**read));
  }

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
  loaded.graph = make_cow<DirGraph>(std::move(g));
  loaded.recorded_mode = StorageMode::Disk;
  loaded.disk = std::move(binding);
  return loaded;
}

// Where the column files of a save are written while the arrays are
// written into "seg_000" beside them; moved into "seg_000/type_columns" by
// one rename once both are done.
constexpr std::string_view kPendingTypeColumns = ".type_columns.pending";

// The column files and raw column sidecars a save wrote into its stage, and
// the column metadata describing them.
struct GenerationColumns {
  Envelope envelope;
  PublishedColumns published;  // paths inside the stage
};

Result<void> make_dirs(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return GraphError::file_io(IoError::from_errno(ec.value()).with_context("creating", path));
  return ok();
}

GraphError column_write_failed(std::string_view what, const GraphError& e) {
  return disk::disk_error(IoErrorKind::Other, fmt::format("{}{}", what, disk_error_text(e)));
}

// Writes the column file or raw column sidecar of every node type into the
// stage: a type `reused` lists is linked from the published generation under
// its old name (names taken first, in type-name order), every other one is
// packed, and written as a column file when one can hold it (named in
// "type_columns", written under kPendingTypeColumns), else as a raw column
// sidecar ("columns/…/columns.zst"). `fresh` makes the record of a type
// written afresh.
Result<GenerationColumns> write_generation_columns(
    const DirGraph& g, const std::string& stage_dir, std::span<const PreparedColumnStore> prepared,
    const std::map<std::string, const PublishedColumnFile*>& reused,
    const std::function<PublishedColumnFile(const std::string&)>& fresh) {
  GenerationColumns out;
  const std::string pending = path_join(stage_dir, kPendingTypeColumns);
  std::vector<std::string> taken_files, taken_dirs;
  for (const auto& [type, file] : reused) (file->raw_sidecar ? taken_dirs : taken_files).push_back(file->name);
  auto file_target = [&](const std::string& name) -> Result<std::string> {
    // "type_columns/<hex>.bin" below the pending directory.
    const std::string inside = name.substr(kTypeColumnsDir.size() + 1);
    std::string path = TESSEL_TRY(resolve_column_file(pending, inside));
    TESSEL_TRY(make_dirs(pending));
    return path;
  };
  for (const auto& [type, file] : reused) {
    PublishedColumnFile record = *file;
    record.written = false;
    if (file->raw_sidecar) {
      const std::string dir = path_join(stage_dir, file->name);
      if (auto made = make_dirs(dir); !made.ok())
        return column_write_failed("Failed to create type dir: ", made.error());
      const std::string target = path_join(dir, kRawSidecarFile);
      if (auto linked = disk::link_published_file(file->path, target); !linked.ok())
        return column_write_failed("Failed to write columns: ", linked.error());
      out.envelope.sidecars[type] = file->name;
      record.path = std::string(target.substr(stage_dir.size() + 1));
    } else {
      auto target = file_target(file->name);
      if (target.ok()) {
        if (auto linked = disk::link_published_file(file->path, *target); !linked.ok())
          target = std::move(linked).error();
      }
      if (!target.ok()) return column_write_failed("unified columns write failed: ", target.error());
      out.envelope.types.push_back(*file->meta);
      out.envelope.files[type] = file->name;
      record.path = fmt::format("{}/{}", disk::kSegmentDir, file->name);
    }
    out.published.insert_or_assign(type, std::move(record));
  }
  auto reuses = [&](const std::string& type, std::size_t) { return reused.contains(type); };
  // A type's column file under a fresh name, its record kept.
  auto put_column_file = [&](PublishedColumnFile record, BuiltColumnFile built) -> Result<void> {
    const std::string type = record.descriptor.type_name;
    record.name = type_column_file_name(type, taken_files);
    taken_files.push_back(record.name);
    auto target = file_target(record.name);
    if (target.ok()) {
      if (auto written = write_column_file(*target, built.pieces); !written.ok()) target = std::move(written).error();
    }
    if (!target.ok()) return column_write_failed("unified columns write failed: ", target.error());
    record.path = fmt::format("{}/{}", disk::kSegmentDir, record.name);
    out.envelope.types.push_back(built.meta);
    out.envelope.files[type] = record.name;
    record.meta = std::move(built.meta);
    out.published.insert_or_assign(type, std::move(record));
    return ok();
  };
  // A store over the published file of its type that only continues in
  // rows added since is written from that file's regions and the added
  // rows' buffers, when the type's live nodes read its rows in order.
  const storage::DiskStorage* disk = g.backend.innermost().disk();
  auto appended = [&](const metadata::PortableColumnSection& desc, std::span<const NodeIndex> nodes) -> Result<bool> {
    if (disk == nullptr) return false;
    const InternedKey key = name_key(desc.type_name);
    for (const PreparedColumnStore& p : prepared)
      if (p.type == key) return false;
    const storage::SharedColumnStore* held = storage::column_store_for_type(g.backend, key);
    if (held == nullptr || !(*held)->mapped_base || storage::column_store_total_rows(**held) != nodes.size())
      return false;
    std::vector<std::uint32_t> rows;
    if (!storage::disk_storage_plain_rows(*disk, nodes, rows)) return false;
    for (std::size_t i = 0; i < rows.size(); ++i)
      if (rows[i] != i) return false;
    std::optional<BuiltColumnFile> built = TESSEL_TRY(build_appended_column_file(desc.type_name, **held));
    if (!built) return false;
    PublishedColumnFile record = fresh(desc.type_name);
    record.descriptor = desc;
    TESSEL_TRY(put_column_file(std::move(record), std::move(*built)));
    return true;
  };
  TESSEL_TRY(for_each_packed_column_section(
      g, prepared, reuses,
      [&](const metadata::PortableColumnSection& desc, PackedType made) -> Result<void> {
        std::vector<std::string_view> pieces{made.payload};
        std::size_t total = made.payload.size();
        for (const EntryPiece& piece : made.more) {
          pieces.push_back(std::visit([](const auto& p) { return std::string_view(p); }, piece));
          total += pieces.back().size();
        }
        // One packed copy is held from here on: the joined one, which the
        // decoded columns and a raw column sidecar are made from.
        auto payload = std::make_shared<std::string>();
        payload->reserve(total);
        for (std::string_view piece : pieces) payload->append(piece);
        pieces.assign(1, *payload);
        made = PackedType{};
        DecodedColumnSection decoded = decode_column_section(HeldPayload{payload, *payload}, desc, DecodeBudget{});
        if (decoded.failure) return column_write_failed("Column pack failed: ", *decoded.failure);
        PublishedColumnFile record = fresh(desc.type_name);
        record.descriptor = desc;
        if (std::optional<BuiltColumnFile> built = build_type_column_file(desc.type_name, decoded, desc.row_count))
          return put_column_file(std::move(record), std::move(*built));
        record.raw_sidecar = true;
        record.name = raw_sidecar_dir_name(desc.type_name, taken_dirs);
        taken_dirs.push_back(record.name);
        const std::string dir = path_join(stage_dir, record.name);
        if (auto made_dir = make_dirs(dir); !made_dir.ok())
          return column_write_failed("Failed to create type dir: ", made_dir.error());
        const std::string stored = TESSEL_TRY(encode_raw_column_sidecar(desc.row_count, pieces));
        const std::string target = path_join(dir, kRawSidecarFile);
        if (auto written = disk::write_new_file(target, stored.data(), stored.size()); !written.ok())
          return column_write_failed("Failed to write columns: ", written.error());
        record.path = fmt::format("{}/{}", record.name, kRawSidecarFile);
        out.envelope.sidecars[desc.type_name] = record.name;
        out.published.insert_or_assign(desc.type_name, std::move(record));
        return ok();
      },
      appended));
  std::sort(out.envelope.types.begin(), out.envelope.types.end(),
            [](const ColumnTypeMeta& a, const ColumnTypeMeta& b) { return a.type_name < b.type_name; });
  return out;
}

// The column files of a save, written on a thread of their own while the
// save writes the arrays (both only read the graph; the column files go
// into a directory of their own); the outcome is taken once the thread has
// ended.
class ColumnFileWriter {
 public:
  explicit ColumnFileWriter(std::function<Result<GenerationColumns>()> write) : write_(std::move(write)) {
    auto run = [this] {
      try {
        outcome_.emplace(write_());
      } catch (const std::exception& e) {
        outcome_.emplace(GraphError::internal(fmt::format("writing the column files: {}", e.what()), TESSEL_HERE));
      }
    };
    try {
      thread_ = std::thread(run);
    } catch (const std::system_error&) {
      run();  // no thread to be had: written here, before the arrays
    }
  }
  ColumnFileWriter(const ColumnFileWriter&) = delete;
  ColumnFileWriter& operator=(const ColumnFileWriter&) = delete;
  ~ColumnFileWriter() { wait(); }

  Result<GenerationColumns> take() {
    wait();
    if (!outcome_) return GraphError::internal("the column files were taken twice", TESSEL_HERE);
    Result<GenerationColumns> out = std::move(*outcome_);
    outcome_.reset();
    return out;
  }

 private:
  void wait() {
    if (thread_.joinable()) thread_.join();
  }
  std::function<Result<GenerationColumns>()> write_;
  std::optional<Result<GenerationColumns>> outcome_;
  std::thread thread_;
};

// Marks the phases of a save on standard error under TESSEL_LOAD_TIMING.
using disk::PhaseTimer;

}  // namespace

Result<disk::DiskGraphMeta> write_generation_snapshot(const DirGraph& g, const std::string& stage_dir,
                                                      const SnapshotOptions& options) {
  // The records it reads from a disk graph's maps live until it returns.
  const storage::ArenaGuard reading = storage::begin_arena_guard(g.backend);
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
  std::vector<std::uint32_t> disk_rows;
  if (disk != nullptr) disk_rows = storage::disk_storage_column_rows(*disk);
  const bool folds = disk != nullptr && fold_overflow && storage::disk_storage_relationships_outside_csr(*disk) != 0;
  // Arrays built ahead for the graph as it stands (a bulk load's CSR phase)
  // are taken over as they are.
  if (disk != nullptr) {
    auto ahead = storage::carry_disk_arrays_ahead(*disk, stage_dir);
    if (!ahead.ok()) return disk_prefixed("DiskGraph save failed: ", std::move(ahead).error());
    carried = std::move(ahead).value();
  }
  if (!carried && disk != nullptr && !folds && storage::disk_arrays_unchanged(*disk, disk_rows)) {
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
    auto over_maps = storage::build_disk_arrays_over_maps(*disk, disk_rows, fold_overflow, stage_dir);
    if (!over_maps.ok()) return disk_prefixed("DiskGraph save failed: ", std::move(over_maps).error());
    std::optional<disk::DiskArrays> patched = std::move(over_maps).value();
    auto written = patched
                       ? disk::write_disk_arrays(*patched, stage_dir, storage::disk_storage_segment_dir(*disk))
                       : disk::write_disk_arrays_through_files(storage::disk_array_source(*disk), disk_rows, stage_dir);
    if (!written.ok()) return disk_prefixed("DiskGraph save failed: ", std::move(written).error());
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
  if (same_types == nullptr) {
    if (auto written = indexes::write_type_indices(stage_dir, g.type_index, *g.interner); !written.ok())
      return disk::disk_error(IoErrorKind::Other, std::move(written).message());
  }
  if (options.type_index_out != nullptr)
    *options.type_index_out = PublishedTypeIndexFile{g.type_index.stamp(), std::string(indexes::kTypeIndexFileName)};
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
  return header;
}

Result<LoadedGraph> load_disk_directory(const std::string& root) {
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
      return load_disk_generation(root, disk::ResolvedGeneration{0, root}, std::move(pin).value(), true);
    }
    if (const std::string header = path_join(resolved->dir, disk::kHeaderFile); !file_system().stat(header).ok()) {
      if (attempt < 4 && !file_system().stat(resolved->dir).ok()) continue;  // pruned meanwhile
      TESSEL_TRY(disk::check_generation_file_absent(header));
      return disk::disk_error(IoErrorKind::InvalidData,
                              "Directory does not contain a valid disk graph (missing disk_graph_meta.json)");
    }
    auto pin = disk::GenerationPin::take(resolved->dir);
    if (pin.ok()) {
      auto loaded = load_disk_generation(root, *resolved, std::move(pin).value());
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

Result<std::shared_ptr<DiskBinding>> convert_to_disk_directory(const DirGraph& g, const std::string& root) {
  auto binding = std::make_shared<DiskBinding>();
  binding->root = root;
  TESSEL_TRY(save_disk_generation(*binding, g, root));
  auto generation = disk::resolve_current_generation(root);
  const std::string dir = generation.ok() && *generation ? (*generation)->dir : std::string();
  attach_disk_indexes(binding, dir, storage::backend_node_bound(g.backend));
  return binding;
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

Result<std::uint64_t> compact_disk_graph(DiskBinding& binding, const DirGraph& g) {
  const std::lock_guard<BindingMutex> serial(binding.mutex);
  const std::uint64_t added = relationships_since_build(binding, g);
  if (added == 0) return added;
  TESSEL_TRY(take_disk_mutation_lease(binding));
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

namespace {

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
  const std::optional<indexes::NodeSlice> listed = g.type_index.nodes_of_type(type);
  indexes::NodeList nodes = listed ? listed->to_vector() : indexes::NodeList();
  std::sort(nodes.begin(), nodes.end());
  if (storage::column_store_total_rows(store) != nodes.size()) return false;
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
  const bool check_text = !skip_utf8_validation();
  for (auto& entry : binding.published_columns) {
    // Named apart: the lambda below may not capture structured bindings.
    const std::string& type = entry.first;
    PublishedColumnFile& file = entry.second;
    if (!file.written || !file.meta || file.raw_sidecar || !file.store) continue;
    const storage::SharedColumnStore* held = storage::column_store_for_type(g.backend, name_key(type));
    if (held == nullptr || !held->same(file.store) || !reads_published_rows(g, type, *file.store)) continue;
    Result<storage::SharedColumnStore> store = [&]() -> Result<storage::SharedColumnStore> {
      CowRef<storage::MappedFile> bytes = TESSEL_TRY(storage::MappedFile::open(file.path));
      TESSEL_TRY(disk::check_generation_bytes(file.path, bytes->bytes()));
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

// Why the type index a save published does not serve for the live one:
// it lists another set of types, or other nodes for one of them (types
// without nodes are not compared).
std::optional<std::string> published_type_index_difference(const indexes::MappedTypeIndex& published,
                                                           const indexes::TypeIndex& live) {
  constexpr std::string_view kDiffers = "the published type index differs from the live one";
  std::size_t listed = 0;
  for (const auto& [name, entry] : published.directory) {
    if (entry.count == 0) continue;
    ++listed;
    std::optional<indexes::NodeSlice> nodes = live.nodes_of_type(name);
    if (!nodes) return std::string(kDiffers);
    // The live lists keep nodes in the order they were added.
    indexes::NodeList held = nodes->to_vector();
    std::sort(held.begin(), held.end());
    if (held != published.nodes_of(entry)) return std::string(kDiffers);
  }
  std::size_t live_types = 0;
  for (const auto& [name, nodes] : live.entries()) live_types += nodes.empty() ? 0 : 1;
  if (live_types != listed) return std::string(kDiffers);
  return std::nullopt;
}

// The type and id indexes of the generation a save just published, read
// back: one that does not read, or does not match the live graph, leaves
// the in-memory copy in use, said on standard error. A type index that
// lists exactly the live one takes its place, read from the file.
void check_published_indexes(DiskBinding& binding, DirGraph& g) {
  if (binding.pin == nullptr) return;
  auto current = disk::resolve_current_generation(binding.root);
  if (!current.ok() || !*current || (*current)->number != binding.generation) return;
  const std::string& dir = (*current)->dir;
  std::optional<std::string> types_failed;
  auto types = indexes::load_type_indices(dir, *g.interner);
  if (!types.ok()) {
    types_failed = disk_error_text(types.error());
  } else if (*types) {
    types_failed = published_type_index_difference(***types, g.type_index);
    const std::string path = path_join(dir, indexes::kTypeIndexFileName);
    if (!types_failed)
      if (auto checked = disk::check_generation_bytes(path, (**types)->bytes()); !checked.ok())
        types_failed = disk_error_text(checked.error());
    // Lists kept in another order than the file's stay in memory.
    if (!types_failed && published_type_index_serves(***types, g.type_index)) {
      g.type_index = indexes::TypeIndex::from_mmap(std::move(**types));
      if (binding.published_type_index) binding.published_type_index->stamp = g.type_index.stamp();
    }
  }
  if (types_failed)
    std::fprintf(stderr,
                 "warning: the save was published, but re-mapping the type index onto it failed (%s); continuing "
                 "with the in-memory copy\n",
                 types_failed->c_str());
  // The id index: served from the published file from now on when it
  // agrees with the live one.
  std::optional<std::string> ids_failed;
  auto ids = indexes::load_id_indices(dir, *g.interner);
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
  if (const storage::DiskStorage* disk = g.backend.innermost().disk()) storage::expect_save_reads(*disk);
  if (g.disk_indexes != nullptr) TESSEL_TRY(settle_disk_indexes(*g.disk_indexes, g));
  timer.mark("save_consolidate_refresh_indexes");
  auto stage = disk::begin_generation(root);
  if (!stage.ok()) return disk_prefixed("Failed to begin disk generation: ", std::move(stage).error());
  timer.mark("save_begin");
  binding.published_stores.clear();
  std::vector<PreparedColumnStore> prepared;
  PublishedColumns columns;
  SnapshotOptions options;
  options.prepared_out = &prepared;
  options.fold_overflow = fold_overflow;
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
