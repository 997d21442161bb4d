// The id and type indexes a generation holds, read at its open: the sorted
// mapped copy of integer ids, "id_indices.bin" and "type_indices.bin" checked
// against the generation's record, and the older generations' forms.
#include "graph/io/file/disk_directory.h"
#include "graph/io/file/disk_generation_parts.h"

#include <algorithm>

#include "graph/indexes/id_index_write.h"
#include "graph/io/file/legacy_index_sidecars.h"
#include "graph/storage/backend/graph_backend.h"
#include "graph/storage/column_store/column_store.h"
#include "graph/storage/disk/file_checksums.h"
#include "platform/spill_dirs.h"

namespace tessel::graph_file {

using namespace disk_generation_parts;

namespace {

// A node type's id column and node list as the open found them: the store
// and the list (a shared level, or the mapped type index file's own) are
// held, so edits made since leave them as they were.
struct OpenedTypeIds {
  std::string type;
  storage::SharedColumnStore store;
  std::span<const NodeIndex> list;
  indexes::TypeBucket nodes;
  std::shared_ptr<const indexes::MappedTypeIndex> file;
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
    const std::span<const NodeIndex> list = t.list;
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

}  // namespace

namespace disk_generation_parts {

// The ids of every node type whose ids are all integers (Int64 or UniqueId)
// are served from a sorted mapped copy instead of a heap map, made on the
// first lookup by id of one of them (a graph never looked up by id sorts and
// writes nothing) from the stores and lists the open found; edits since go
// to a layer over it, as they would over a copy made at once. A type that
// holds its ids in another form keeps the heap map; so does a type the copy
// leaves out, and every type when the copy cannot be made.
void defer_integer_ids(DirGraph& g, const indexes::SharedMappedIdIndex& filed,
                       const std::shared_ptr<const indexes::MappedTypeIndex>& type_file) {
  // The types whose lists are one level (at the open: a bucket of one
  // level, or the mapped file's list) and whose stores hold every id as an
  // integer.
  std::vector<std::pair<std::string_view, storage::SharedColumnStore>> typed;
  indexes::NameSet names;
  for (std::string_view type : g.type_index.type_names()) {
    const storage::SharedColumnStore* held = storage::column_store_for_type(g.backend, name_key(type));
    std::optional<indexes::NodeSlice> nodes = g.type_index.nodes_of_type(type);
    if (held == nullptr || !*held || !nodes || nodes->kind() == indexes::NodeSlice::Kind::Layered) continue;
    const storage::ColumnStore& store = **held;
    if (store.tail || store.mapped_base || !store.id_column || store.row_count != nodes->size()) continue;
    if (!std::holds_alternative<storage::Int64Column>(store.id_column->data) &&
        !std::holds_alternative<storage::UniqueIdColumn>(store.id_column->data))
      continue;
    names.insert(std::string(type));
    typed.emplace_back(type, *held);
  }
  // The generation's own id file serves when it lists every type the copy
  // would hold (types it leaves out are indexed on their first lookup).
  if (filed != nullptr &&
      std::all_of(names.begin(), names.end(), [&](const std::string& type) { return filed->lists(type); })) {
    g.id_index = indexes::IdIndex::from_mapped(filed);
    return;
  }
  if (typed.empty()) return;
  // The lists the copy is made from: the mapped file's in place while the
  // index rests on it, else the bucket's level, shared.
  const bool on_file = type_file != nullptr && g.type_index.mapped() == type_file.get();
  auto types = std::make_shared<std::vector<OpenedTypeIds>>();
  for (auto& [type, store] : typed) {
    OpenedTypeIds t{std::string(type), std::move(store), {}, {}, nullptr};
    const std::optional<indexes::NodeSlice> nodes = g.type_index.nodes_of_type(type);
    if (on_file && nodes->kind() == indexes::NodeSlice::Kind::Mapped) {
      t.list = nodes->parts().front();
      t.file = type_file;
    } else {
      t.nodes = *g.type_index.shared_bucket(type);
      if (t.nodes.levels.size() != 1) continue;
      t.list = *t.nodes.levels.front();
    }
    types->push_back(std::move(t));
  }
  if (types->empty()) return;
  g.id_index = indexes::IdIndex::deferred_mapped(
      std::move(names),
      [types, temp_base = disk_workspace::temp_base_dir()] { return sorted_id_copy(*types, temp_base); });
}

// The generation's "id_indices.bin", checked against the generation's
// record; none when it has none (written before the file was kept). Its
// General payloads are decoded on their first use when the record vouches
// for the file's bytes, else as it is opened. A large file is checked a
// block at a time as it is read, its damage recorded in `damage`: the
// open reads its header, directory and keys, and each node array is read
// (and its blocks checked) by the lookups that reach it.
Result<indexes::SharedMappedIdIndex> read_generation_id_index(const std::string& dir, const StringInterner& names,
                                                              const std::shared_ptr<indexes::StorageDamage>& damage) {
  const std::string path = path_join(dir, indexes::kIdIndexFileName);
  if (!file_system().stat(path).ok()) {
    TESSEL_TRY(disk::check_generation_file_absent(path));
    return indexes::SharedMappedIdIndex();
  }
  const std::shared_ptr<const disk::GenerationChecksums> record = TESSEL_TRY(disk::read_generation_checksums(dir));
  const bool vouched = record != nullptr && record->files.contains(indexes::kIdIndexFileName);
  auto read = indexes::load_id_indices(
      dir, names, vouched ? indexes::GeneralPayloads::DecodeOnFirstUse : indexes::GeneralPayloads::DecodeAtOpen,
      vouched ? damage : nullptr);
  // A file refused by its own checks is named as damaged when its bytes are
  // not the ones the generation recorded.
  if (!read.ok()) TESSEL_TRY(disk::check_generation_file(path));
  auto loaded = TESSEL_TRY(std::move(read));
  if (!loaded) {
    // Not an index of this kind: its bytes are still the generation's.
    TESSEL_TRY(disk::check_generation_file(path));
    return indexes::SharedMappedIdIndex();
  }
  if ((*loaded)->map->block_check() == nullptr) TESSEL_TRY(disk::check_generation_bytes(path, (*loaded)->map->bytes()));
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

std::shared_ptr<const indexes::MappedTypeIndex> read_generation_type_lists(const std::string& dir,
                                                                           const StringInterner& names,
                                                                           storage::DiskFiledTypes& lists) {
  auto read = indexes::load_type_indices(dir, names);
  if (!read.ok() || !*read) return nullptr;
  std::shared_ptr<const indexes::MappedTypeIndex> file = std::move(**read);
  if (!disk::check_generation_bytes(path_join(dir, indexes::kTypeIndexFileName), file->bytes()).ok()) return nullptr;
  lists.owner = file;
  lists.lists.clear();
  lists.lists.reserve(file->directory.size());
  for (const auto& [name, entry] : file->directory)
    lists.lists.push_back(storage::DiskTypeList{name_key(name), file->view_of(entry)});
  return file;
}

// The node lists of the generation's "type_indices.bin" as the open's type
// groups, checked against the generation's record and against the live
// slots the open counted per type; nothing (the lists are then made from
// the slots) when the generation has no such file or its counts differ.
Result<std::vector<indexes::TypeGroup>> read_generation_type_groups(
    const std::string& dir, const StringInterner& names, const storage::DiskGenerationMaps& maps,
    std::shared_ptr<const indexes::MappedTypeIndex>& file) {
  std::vector<indexes::TypeGroup> groups;
  std::optional<std::shared_ptr<const indexes::MappedTypeIndex>> loaded;
  if (file != nullptr) {
    loaded = std::move(file);  // read and checked before the maps opened
  } else {
    const std::string path = path_join(dir, indexes::kTypeIndexFileName);
    auto read = indexes::load_type_indices(dir, names);
    if (!read.ok()) TESSEL_TRY(disk::check_generation_file(path));
    loaded = TESSEL_TRY(std::move(read));
    if (!loaded) {
      TESSEL_TRY(disk::check_generation_file(path));
      return groups;
    }
    TESSEL_TRY(disk::check_generation_bytes(path, (*loaded)->bytes()));
  }
  const auto& counts = storage::disk_maps_type_counts(maps);
  std::size_t listed = 0;
  for (const auto& [name, entry] : (*loaded)->directory) {
    auto it = counts.find(name_key(name).value);
    const std::uint64_t live = it == counts.end() ? 0 : it->second;
    if (live != entry.count) return std::vector<indexes::TypeGroup>();
    if (entry.count == 0) continue;
    ++listed;
    // Read in place: the list is not copied.
    indexes::TypeGroup group;
    group.type = name_key(name);
    group.filed = (*loaded)->view_of(entry);
    group.filed_index = *loaded;
    groups.push_back(std::move(group));
  }
  std::size_t typed = 0;
  for (const auto& [key, live] : counts) typed += live != 0 ? 1 : 0;
  if (listed != typed) return std::vector<indexes::TypeGroup>();
  file = std::move(*loaded);
  return groups;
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

}  // namespace disk_generation_parts

}  // namespace tessel::graph_file
