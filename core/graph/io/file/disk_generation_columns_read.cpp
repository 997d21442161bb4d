// The column files a generation holds, read at its open: those its
// metadata names, decoded beside the open of the maps, and the column files
// and raw column sidecars its column metadata lists, mapped in place.
#include "graph/io/file/disk_directory.h"
#include "graph/io/file/disk_generation_parts.h"

#include <fcntl.h>

#include <algorithm>
#include <filesystem>

#include <absl/container/flat_hash_map.h>

#include "datatypes/utf8.h"
#include "graph/io/file/column_metadata.h"
#include "graph/io/file/container.h"
#include "graph/io/file/type_column_file.h"
#include "graph/parallel/query_pool.h"
#include "graph/storage/backend/backend_write.h"
#include "graph/storage/backend/graph_backend.h"
#include "graph/storage/column_store/column_store.h"
#include "graph/storage/disk/file_checksums.h"
#include "graph/storage/mapped/mapped_file.h"

namespace tessel::graph_file {

using namespace disk_generation_parts;

namespace {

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

// A column file's payload up to this size is decompressed into memory (it
// is let go once its columns are decoded); a larger one into a file.
constexpr std::uint64_t kColumnPayloadInMemoryBytes = std::uint64_t{256} << 20;

}  // namespace

namespace disk_generation_parts {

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
    return it == by_type.end() ? 0 : it->second->list().size();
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
    const std::span<const NodeIndex> nodes = it->second->list();
    for (std::size_t row = 0; row < nodes.size(); ++row)
      if (storage::NodeRecord* rec = heap->node_mut(nodes[row])) {
        rec->properties = storage::ColumnarRow{static_cast<std::uint32_t>(row)};
        rec->id = Value::null();
        rec->title = Value::null();
      }
  };

  const bool check_text = !skip_utf8_validation();
  // A disk storage's column files are checked a block at a time as they are
  // read, their damage recorded with the maps'. The open's validation of
  // their text reads it whole but checks its blocks only when it fails: the
  // readers check them on first touch. A heap graph's column files are
  // checked whole here.
  const std::shared_ptr<indexes::StorageDamage> damage = storage::storage_damage_sink(g.backend);
  auto open_checked = [&](const std::string& at) -> Result<CowRef<storage::MappedFile>> {
    platform::FileStat st = TESSEL_TRY(platform::with_io_context(file_system().stat(at), "reading", at));
    std::shared_ptr<const indexes::BlockCheck> lazy = TESSEL_TRY(disk::generation_block_check(at, st.size, damage));
    if (lazy != nullptr) return storage::MappedFile::open(at, std::move(lazy));
    CowRef<storage::MappedFile> opened = TESSEL_TRY(storage::MappedFile::open(at));
    TESSEL_TRY(disk::check_generation_bytes(at, opened->bytes()));
    return opened;
  };
  std::optional<CowRef<storage::MappedFile>> shared_file;
  for (const ColumnTypeMeta& t : envelope.types) {
    CowRef<storage::MappedFile> file;
    std::string path;
    if (auto named = envelope.files.find(t.type_name); named != envelope.files.end()) {
      path = TESSEL_TRY(resolve_column_file(seg, named->second));
      file = TESSEL_TRY(open_checked(path));
    } else if (const std::string shared = path_join(seg, kSharedColumnFile); file_system().stat(shared).ok()) {
      if (!shared_file) shared_file = TESSEL_TRY(open_checked(shared));
      file = *shared_file;
      path = shared;
    } else {
      continue;
    }
    Result<storage::MappedColumnStore> made = mapped_store_from_meta(t, std::move(file), check_text);
    // Damaged bytes the validation read are refused as damage, ahead of
    // whatever they made it find.
    if (damage != nullptr && damage->found()) TESSEL_TRY(damage->status());
    storage::MappedColumnStore mapped = TESSEL_TRY(std::move(made));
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

}  // namespace disk_generation_parts

}  // namespace tessel::graph_file
