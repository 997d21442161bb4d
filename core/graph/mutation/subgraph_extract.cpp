/*
 * Copies a list of nodes from one graph into a new one, together with the connections whose two
 * ends were both copied. extract_subgraph drives it: the empty target first borrows the source's
 * interner and type tables, copy_nodes fills it and returns a map from source index to new index,
 * and that map then decides which connections and secondary labels follow. Pruning waits until the
 * connection types in use are known, and ontology and schema come last, over the copied contents.
 * compute_subgraph_stats makes a similar walk over the source but just counts.
 */
#include "graph/mutation/subgraph_extract.h"

#include <algorithm>
#include <utility>

#include "datatypes/prop_map.h"
#include "graph/dir_graph/labels.h"
#include "graph/dir_graph/node_write.h"
#include "graph/ontology/installed_ontology.h"
#include "graph/schema/base/graph_key_reader.h"
#include "graph/schema/schema_install.h"
#include "graph/storage/backend/backend_iter.h"
#include "graph/storage/backend/graph_backend.h"
#include "graph/storage/column_store/column_store.h"
#include "graph/storage/node_view/node_access.h"

namespace tessel::mutation {

// Recurses through lists and maps, so a reference at any depth is replaced. A node index has
// meaning only in the graph that issued it, so the lookup must be against the source: the same
// number in the copy may name another node.
Value resolve_refs_against(const DirGraph& source, Value value) {
  switch (value.tag()) {
    case ValueTag::NodeRef:
      return storage::backend_node_id(source.backend, std::get<NodeRef>(value.data()).index).value_or(Value());
    case ValueTag::List: {
      if (!value_contains_node_ref(value)) return value;
      ValueList out;
      out.reserve(value.as_list()->size());
      for (Value& item : *value.as_list()) out.push_back(resolve_refs_against(source, std::move(item)));
      return Value(std::move(out));
    }
    case ValueTag::Map: {
      if (!value_contains_node_ref(value)) return value;
      PropEntries entries = value.as_map()->entries;
      for (auto& [key, item] : entries) item = resolve_refs_against(source, std::move(item));
      return Value(prop_map_from_entries(std::move(entries)));
    }
    default: return value;
  }
}

namespace {

// The first pass merely looks: when nothing has to go, the target keeps sharing the source's
// table. Otherwise a new table takes the place of the target's reference and the shared one stays
// as it was.
template <class Table>
void keep_present_node_types(const DirGraph& target, CowRef<Table>& table) {
  bool drop = false;
  for (const auto& [type, entry] : *table)
    if (!target.type_index.has_node_type(type)) drop = true;
  if (!drop) return;
  Table kept;
  for (const auto& [type, entry] : *table)
    if (target.type_index.has_node_type(type)) kept.emplace(type, entry);
  table = make_cow<Table>(std::move(kept));
}

// The declared words of the source's node types, each property that a heap
// layer of the type's store keeps in a column taking the kind of that column
// ("mixed" where two layers differ). The copy's stores are made with them, so
// that every cell keeps its kind: made with the declared word (the kind of
// the value last written), a column of floats would take the integers of a
// column that holds both by converting them.
NodeTypeMetadata stored_column_words(const DirGraph& source) {
  NodeTypeMetadata out = *source.node_type_metadata;
  for (const auto& [type, store] : storage::iter_column_stores(source.backend)) {
    const std::string* type_name = source.interner->find(type);
    if (type_name == nullptr || !store) continue;
    PropertyTypeMap& words = out[*type_name];
    // Names already met in some layer of this type. The first layer that has a name overrides the
    // declared word, and just the layers after it are compared, so a float column over an integer
    // column gives "mixed", while a lone integer column declared as float gives the integer word.
    absl::flat_hash_set<std::string> seen;
    for (const storage::ColumnStore* layer = store.get(); layer != nullptr; layer = layer->tail.get()) {
      if (!layer->key_slots) continue;
      const std::size_t n = std::min(layer->key_slots->keys.size(), layer->columns.size());
      for (std::size_t slot = 0; slot < n; ++slot) {
        const std::string* name = source.interner->find(layer->key_slots->keys[slot]);
        if (name == nullptr || !layer->columns[slot]) continue;
        const std::string word(storage::column_type_word(layer->columns[slot]->type()));
        if (seen.insert(*name).second)
          words.insert_or_assign(*name, word);
        else if (words[*name] != word)
          words[*name] = "mixed";
      }
    }
  }
  return out;
}

}  // namespace

// The interner has to be shared and not rebuilt: connection types and connection property keys are
// carried over as interned keys, which the target must resolve to the same names.
void share_graph_context(DirGraph& target, const DirGraph& source) {
  target.interner = source.interner;
  target.node_type_metadata = source.node_type_metadata;
  target.connection_type_metadata = source.connection_type_metadata;
  invalidate_alias_property_keys(target);
  target.id_field_aliases = source.id_field_aliases;
  target.title_field_aliases = source.title_field_aliases;
  target.parent_types = source.parent_types;
  target.user_schema_version = source.user_schema_version;
}

// Needs the target's nodes in place, since the type index decides which node types stay; on an
// empty target the node tables would end up empty.
void prune_type_metadata(DirGraph& target, const absl::flat_hash_set<InternedKey, InternedKeyHash>& connection_types) {
  keep_present_node_types(target, target.node_type_metadata);
  invalidate_alias_property_keys(target);
  keep_present_node_types(target, target.id_field_aliases);
  keep_present_node_types(target, target.title_field_aliases);
  // A supporting type stays when its own nodes were copied, with or without
  // its parent's.
  std::erase_if(target.parent_types, [&](const auto& entry) { return !target.type_index.has_node_type(entry.first); });
  // The metadata is keyed by name while the caller collects interned keys, hence the translation.
  // A key that does not resolve is passed over.
  absl::flat_hash_set<std::string> names;
  for (InternedKey key : connection_types)
    if (auto name = resolve_key(*target.interner, key); name.ok()) names.emplace(*name);
  ConnectionTypeMetadata kept;
  for (const auto& [type, meta] : *target.connection_type_metadata)
    if (names.contains(type)) kept.emplace(type, meta);
  target.connection_type_metadata = make_cow<ConnectionTypeMetadata>(std::move(kept));
}

Result<NodeIndexMap> copy_nodes(const DirGraph& source, std::span<const NodeIndex> nodes, DirGraph& target) {
  NodeIndexMap map;
  map.reserve(nodes.size());
  for (NodeIndex n : nodes) {
    // The first occurrence fixes a node's place in the copy: for the list 7, 3, 7 the map gets
    // entries for 7 and 3, and the second 7 writes nothing.
    if (map.contains(n)) continue;
    std::optional<storage::NodeView> view = storage::resolve_node_view(source.backend, n);
    if (!view) continue;
    storage::NodeInfo info = TESSEL_TRY(storage::node_record_from_view(*view, *source.interner));
    NodeProperties properties;
    for (auto& [name, value] : info.properties)
      properties.emplace(name, resolve_refs_against(source, std::move(value)));
    const std::uint32_t index = TESSEL_TRY(write_node_row(target, resolve_refs_against(source, std::move(info.id)),
                                                          resolve_refs_against(source, std::move(info.title)),
                                                          info.node_type, std::move(properties)));
    map.emplace(n, index);
  }
  return map;
}

Result<DirGraph> extract_subgraph(const DirGraph& source, std::span<const NodeIndex> nodes,
                                  const fluent::FluentFilter* date) {
  // The records it reads from a disk graph's maps live until it returns.
  const storage::ArenaGuard read_guard = storage::begin_arena_guard(source.backend);
  const bool dated = date != nullptr && !date->empty();
  DirGraph target = DirGraph::create();
  share_graph_context(target, source);
  target.node_type_metadata = make_cow<NodeTypeMetadata>(stored_column_words(source));
  const NodeIndexMap map = TESSEL_TRY(copy_nodes(source, nodes, target));
  // Puts the declared words back now that the rows are written. This has to come before
  // prune_type_metadata, whose cut-down table it would otherwise replace with the full one.
  target.node_type_metadata = source.node_type_metadata;

  absl::flat_hash_set<InternedKey, InternedKeyHash> connection_types;
  absl::flat_hash_set<NodeIndex> walked;
  for (NodeIndex u : nodes) {
    auto from = map.find(u);
    // Following outgoing connections alone meets each one once, from its start. A node listed
    // twice must not be walked twice, or its connections would be added again.
    if (from == map.end() || !walked.insert(u).second) continue;
    storage::EdgesIter it = storage::backend_edges_directed(source.backend, u, storage::Direction::Outgoing);
    while (auto e = it.next()) {
      if (e->record == nullptr) continue;
      auto to = map.find(e->target);
      if (to == map.end()) continue;
      const InternedKey type = e->record->connection_type;
      if (dated) {
        // A refusal that names no connection type drops them all; one that names a type lets the
        // others go on to the validity test.
        if (date->deferred_refusal && (!date->connection_type || *date->connection_type == type)) continue;
        if (!date->edge_valid(e->index)) continue;
      }
      std::vector<storage::KeyValue> properties;
      properties.reserve(e->record->properties.size());
      for (const auto& [key, value] : e->record->properties)
        properties.emplace_back(key, resolve_refs_against(source, value));
      connection_types.insert(type);
      TESSEL_TRY(add_graph_edge(target, from->second, to->second,
                                storage::EdgeRecord{storage::EdgeProperties(std::move(properties)), type}));
    }
  }
  prune_type_metadata(target, connection_types);

  // Secondary labels of the copied members.
  for (const auto& [label, members] : *source.secondary_labels) {
    std::vector<std::uint32_t> copied;
    for (std::uint32_t m : members)
      if (auto it = map.find(m); it != map.end()) copied.push_back(it->second);
    if (copied.empty()) continue;
    // New indices follow the order of the node list, which need not be the order of the label's
    // members, so they are sorted before they are handed over.
    std::sort(copied.begin(), copied.end());
    set_node_labels(target, copied, label);
  }

  if (source.ontology.ontology != nullptr) {
    target.ontology.ontology = source.ontology.ontology;
    TESSEL_TRY(derive_ontology_checks(target));
  }
  if (source.schema.schema) {
    // The key reader works on the target, so the rows must already be there. The install count is
    // required by the call and not used here.
    std::uint64_t installs = 0;
    auto installed =
        install_schema_definition(target.schema, key_reader_of(target), *source.schema.schema, false, installs);
    if (!installed.ok())
      return GraphError::argument("subgraph schema install failed: " + failure_message(installed.error()));
  }
  return target;
}

Result<SubgraphStats> compute_subgraph_stats(const DirGraph& source, std::span<const NodeIndex> nodes) {
  // The records it reads from a disk graph's maps live until it returns.
  const storage::ArenaGuard read_guard = storage::begin_arena_guard(source.backend);
  SubgraphStats stats;
  stats.node_count = nodes.size();
  const absl::flat_hash_set<NodeIndex> members(nodes.begin(), nodes.end());
  // A linear search over a vector keeps the names in the order they first turn up, which a hash
  // map would lose.
  auto bump = [](std::vector<std::pair<std::string, std::uint64_t>>& counts, std::string_view name) {
    for (auto& [n, c] : counts)
      if (n == name) return void(++c);
    counts.emplace_back(std::string(name), 1);
  };
  for (NodeIndex u : nodes) {
    std::optional<InternedKey> type = storage::backend_node_type(source.backend, u);
    if (!type) continue;
    bump(stats.node_types, TESSEL_TRY(resolve_key(*source.interner, *type)));
    storage::EdgesIter it = storage::backend_edges_directed(source.backend, u, storage::Direction::Outgoing);
    while (auto e = it.next()) {
      if (e->record == nullptr || !members.contains(e->target)) continue;
      bump(stats.connection_types, TESSEL_TRY(resolve_key(*source.interner, e->record->connection_type)));
      ++stats.edge_count;
    }
  }
  return stats;
}

}  // namespace tessel::mutation
