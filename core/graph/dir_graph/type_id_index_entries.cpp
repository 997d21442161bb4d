#include "graph/dir_graph/type_id_index_entries.h"

#include <algorithm>
#include <functional>
#include <utility>

#include "graph/dir_graph/id_probe.h"
#include "graph/storage/backend/node_record_reads.h"

namespace tessel::indexes {
namespace {

// Whether the storage holds one edge of the key. Only the mapped and disk
// storages answer from their edge data; the memory storage answers no.
bool storage_has_edge_of_type(const storage::GraphBackend& b, InternedKey key) {
  if (const storage::DiskStorage* disk = b.innermost().disk())
    return storage::disk_storage_has_connection_type(*disk, key);
  if (b.kind() != storage::BackendKind::Mapped) return false;
  const storage::HeapGraph& graph = b.heap().graph;
  for (storage::EdgeIndex e = 0; e < graph.edge_bound(); ++e) {
    const storage::EdgeRecord* rec = graph.edge(e);
    if (rec != nullptr && rec->connection_type == key) return true;
  }
  return false;
}

}  // namespace

IdMap build_id_map(const DirGraph& g, std::string_view type) {
  // A type without nodes starts as an Integer map: it turns General the
  // first time an id of another kind goes in.
  auto nodes = g.type_index.nodes_of_type(type);
  if (!nodes) return IdMap::integer();
  std::vector<std::pair<Value, NodeIndex>> pairs;
  pairs.reserve(nodes->size());
  bool all_unique_ids = true;
  const bool ascending = std::adjacent_find(nodes->begin(), nodes->end(), std::greater_equal<>()) == nodes->end();
  if (g.backend.disk() != nullptr && ascending) {
    // A disk graph makes a node's record from its slot on first lookup and
    // keeps it; a scan hands each record over without keeping it, here in
    // the order of the type's list.
    std::size_t next = 0;
    storage::for_each_backend_node(g.backend, [&](NodeIndex n, const storage::NodeRecord& rec) {
      while (next < nodes->size() && (*nodes)[next] < n) ++next;
      if (next == nodes->size() || (*nodes)[next] != n) return;
      Value id = storage::node_record_id(g.backend, rec);
      all_unique_ids = all_unique_ids && id.tag() == ValueTag::UniqueId;
      pairs.emplace_back(std::move(id), n);
    });
  } else if (g.backend.disk() != nullptr) {
    // As above, the ids placed in the order of the list, which edits that
    // reuse slots leave unsorted.
    constexpr NodeIndex kNotListed = 0xFFFFFFFFu;
    std::vector<NodeIndex> position(storage::backend_node_bound(g.backend), kNotListed);
    for (std::size_t i = 0; i < nodes->size(); ++i)
      if ((*nodes)[i] < position.size()) position[(*nodes)[i]] = static_cast<NodeIndex>(i);
    std::vector<std::optional<Value>> ids(nodes->size());
    storage::for_each_backend_node(g.backend, [&](NodeIndex n, const storage::NodeRecord& rec) {
      if (n < position.size() && position[n] != kNotListed) ids[position[n]] = storage::node_record_id(g.backend, rec);
    });
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if (!ids[i]) continue;
      all_unique_ids = all_unique_ids && ids[i]->tag() == ValueTag::UniqueId;
      pairs.emplace_back(std::move(*ids[i]), (*nodes)[i]);
    }
  } else {
    for (NodeIndex n : *nodes) {
      if (storage::backend_node_record(g.backend, n) == nullptr) continue;
      Value id = storage::backend_node_id(g.backend, n).value_or(Value());
      all_unique_ids = all_unique_ids && id.tag() == ValueTag::UniqueId;
      pairs.emplace_back(std::move(id), n);
    }
  }
  // Ids that are all integers from 0 to 2^32 - 1, of one kind, make an
  // Integer map of that kind.
  const bool all_small_int64 =
      !all_unique_ids && !pairs.empty() && std::all_of(pairs.begin(), pairs.end(), [](const auto& pair) {
        return pair.first.tag() == ValueTag::Int64 && id_u32_form(pair.first).has_value();
      });
  IdMap map = IdMap::general();
  if (all_unique_ids) {
    IntegerIdTable table;
    table.reserve(pairs.size());
    for (const auto& [id, n] : pairs) table.insert_or_assign(std::get<UniqueId>(id.data()).value, n);
    map = IdMap(std::move(table));
  } else if (all_small_int64) {
    IntegerIdTable table;
    table.reserve(pairs.size());
    for (const auto& [id, n] : pairs) table.insert_or_assign(*id_u32_form(id), n);
    map = IdMap(std::move(table), ValueTag::Int64);
  } else {
    map = build_general_map(pairs);
  }
  warn_duplicate_id(type, pairs.size(), map.size());
  return map;
}

std::optional<NodeIndex> lookup_node_by_id(const DirGraph& g, std::string_view type, const Value& id) {
  return g.id_index.lookup_node_by_id(type, id, [&] { return build_id_map(g, type); });
}

void lookup_nodes_by_ids(const DirGraph& g, std::string_view type, std::span<const Value* const> ids,
                         std::span<std::optional<NodeIndex>> out) {
  if (ids.empty()) return;
  auto from_entry = [&] {
    return g.id_index.with_entries([&](const NameMap<IdIndexEntry>& entries) {
      auto it = entries.find(type);
      if (it == entries.end()) return false;
      lookup_each_in_entry(it->second, ids, out);
      return true;
    });
  };
  if (from_entry()) return;
  // The first lookup builds the type's entry; a graph whose index keeps no
  // entry (a mapped file) answers each id by itself.
  out[0] = lookup_node_by_id(g, type, *ids[0]);
  if (from_entry()) return;
  for (std::size_t i = 1; i < ids.size(); ++i) out[i] = lookup_node_by_id(g, type, *ids[i]);
}

std::optional<NodeIndex> lookup_node_by_hashed_id(const DirGraph& g, const HashedTypeName& type, const Value& id) {
  // A type that has its entry is found by the hash kept; anything else takes
  // the lookup by name.
  const std::optional<std::optional<NodeIndex>> entered =
      g.id_index.with_entries([&](const NameMap<IdIndexEntry>& entries) -> std::optional<std::optional<NodeIndex>> {
        auto it = entries.find(type.name, type.hash);
        if (it == entries.end()) return std::nullopt;
        return lookup_in_entry(it->second, id);
      });
  if (entered) return *entered;
  return lookup_node_by_id(g, type.name, id);
}

const void* id_slot_address(const DirGraph& g, const HashedTypeName& type, std::uint32_t key) {
  return g.id_index.with_entries([&](const NameMap<IdIndexEntry>& entries) -> const void* {
    auto it = entries.find(type.name, type.hash);
    if (it == entries.end() || !it->second.is_owned()) return nullptr;
    const IntegerIdTable* table = std::get<IdMap>(it->second.form).integer_table();
    return table != nullptr ? table->slot_address(key) : nullptr;
  });
}

void ensure_id_index(DirGraph& g, std::string_view type) {
  g.id_index.ensure_id_index(type, [&] { return build_id_map(g, type); });
}

void build_missing_id_indexes(const DirGraph& g, const std::optional<std::vector<std::string>>& types) {
  const std::vector<std::string> names = types ? *types : node_type_names(g);
  for (const std::string& name : names) {
    if (!g.type_index.has_node_type(name) || g.id_index.has_id_index(name)) continue;
    g.id_index.build_id_index(name, [&] { return build_id_map(g, name); });
  }
}

std::vector<std::string> node_type_names(const DirGraph& g) {
  std::vector<std::string> out;
  for (std::string_view name : g.type_index.type_names()) {
    if (name == "TesselRecipe" || name == "TesselSkill") continue;
    out.emplace_back(name);
  }
  return out;
}

std::optional<std::string> id_alias_for_type(const DirGraph& g, std::string_view type) {
  auto it = g.id_field_aliases->find(std::string(type));
  if (it == g.id_field_aliases->end() || it->second == "title") return std::nullopt;
  return it->second;
}

bool has_connection_type(const DirGraph& g, std::string_view name) {
  const InternedKey key = name_key(name);
  if (!g.connection_type_keys.empty()) return g.connection_type_keys.contains(key);
  if (!g.connection_type_metadata->empty()) {
    if (g.connection_type_metadata->contains(std::string(name))) return true;
    return storage_has_edge_of_type(g.backend, key);
  }
  // No names recorded: any edge of that type in storage.
  if (const storage::DiskStorage* disk = g.backend.innermost().disk())
    return storage::disk_storage_has_connection_type(*disk, key);
  const storage::HeapGraph& graph = g.backend.heap().graph;
  for (storage::EdgeIndex e = 0; e < graph.edge_bound(); ++e) {
    const storage::EdgeRecord* rec = graph.edge(e);
    if (rec != nullptr && rec->connection_type == key) return true;
  }
  return false;
}

std::optional<std::string> merged_property_type(std::string_view current, std::string_view incoming) {
  return merge_type_word(current, incoming);
}

}  // namespace tessel::indexes
