// The graph side of relationship embedding replay: the store summary, the
// snapshot before the install, and the rebuild of logged groups after it.
#include "graph/mutation/wal_replay/relationship_embeddings.h"

#include <set>

#include <fmt/format.h>

#include "graph/dir_graph/node_write.h"
#include "graph/embeddings/relationship_stores.h"
#include "graph/mutation/node_property_writes.h"
#include "graph/storage/backend/backend_iter.h"
#include "graph/wal/commit_encoder.h"

namespace tessel::replay {
namespace {

using storage::EdgeIndex;
using storage::NodeIndex;

// Turns an interned key into an owned string. A failed lookup becomes a text error, so callers can
// pass it on with TESSEL_TRY_MSG.
MessageOr<std::string> key_name(const DirGraph& g, InternedKey key) {
  auto name = interned_name_owned(*g.interner, key);
  if (!name.ok()) return fail_text(name.error().to_string());
  return std::move(name).value();
}

MessageOr<wal::PropertyList> named_properties(const DirGraph& g, const std::vector<storage::KeyValue>& props) {
  wal::PropertyList out;
  out.reserve(props.size());
  // A Null cell is an absent property, as the log writes it.
  for (auto& [key, value] : mutation::collect_non_null_values(props)) {
    std::string name = TESSEL_TRY_MSG(key_name(g, key));
    out.emplace_back(std::move(name), std::move(value));
  }
  return out;
}

// The node's type name and normalised id; a dead node has none.
MessageOr<std::optional<std::pair<std::string, Value>>> endpoint_identity(const DirGraph& g, NodeIndex n) {
  // Two outcomes are kept apart: a node without a record gives an empty optional, which the caller
  // reports as a dead endpoint, while a type name that cannot be resolved is an error here.
  const storage::NodeRecord* rec = storage::backend_node_record(g.backend, n);
  if (rec == nullptr) return std::optional<std::pair<std::string, Value>>{};
  std::string type = TESSEL_TRY_MSG(key_name(g, rec->node_type));
  // A node without a stored id gets the Null id. Normalising matters because this key is later
  // matched against logged keys, where the same node may be named by 7.0 instead of 7.
  Value id = wal::canonical_id(storage::backend_node_id(g.backend, n).value_or(Value::null()));
  return std::optional<std::pair<std::string, Value>>(std::pair{std::move(type), std::move(id)});
}

// Records the property names of one rebuilt member with the type name of each value. It runs once
// per member, so a group whose members carry different properties contributes all of them to the
// connection type's metadata.
MessageOr<void> register_final_member(DirGraph& g, const LogicalEdgeKey& key, const wal::PropertyList& props) {
  PropertyTypeMap words;
  for (const auto& [name, value] : props) words[name] = std::string(builtin_value_type_name(value));
  auto r = upsert_connection_type_metadata(g, key.relationship_type, key.source_type, key.target_type, words);
  if (!r.ok()) return fail_text(r.error().to_string());
  return {};
}

}  // namespace

MessageOr<StoreSummary> relationship_store_summary(const DirGraph& g) {
  StoreSummary summary;
  for (const auto& [key, store] : *g.relationship_embeddings) {
    // The graph names stores with a suffix, the summary by bare text column: "summary_emb" of
    // KNOWS becomes (KNOWS, summary). One name without the suffix fails the whole summary.
    auto column = embeddings::strip_store_suffix(key.second);
    if (!column) return fail_text(fmt::format("invalid relationship embedding store key '{}'", key.second));
    summary.emplace(LogicalStoreKey{key.first, std::move(*column)},
                    StoreSettings{store.metric, store.model, store.dimension});
  }
  return summary;
}

MessageOr<RelationshipVectorSnapshot> take_relationship_snapshot(const DirGraph& g, const StoreSummary& summary) {
  RelationshipVectorSnapshot snapshot;
  std::set<std::string> typed;
  // Only types that own a store matter here; relationships of other types are skipped before their
  // endpoints and properties are read.
  for (const auto& [key, settings] : summary) typed.insert(key.first);
  auto it = storage::iter_edge_indices(g.backend);  // ascending slots
  // Ascending slots fix the order of push_back below, and so each member's position in its group.
  // A patch record refers to prior members by that position.
  while (auto e = it.next()) {
    const storage::EdgeRecord* rec = storage::backend_edge_record(g.backend, *e);
    if (rec == nullptr) continue;
    std::string type = TESSEL_TRY_MSG(key_name(g, rec->connection_type));
    if (!typed.contains(type)) continue;
    auto ends = storage::edge_endpoints_by_index(g.backend, *e);
    // Missing or dead endpoints are errors rather than skips: dropping one member would shift the
    // position of those after it.
    if (!ends) return fail_text(fmt::format("relationship slot {} has no endpoints", *e));
    auto source = TESSEL_TRY_MSG(endpoint_identity(g, ends->first));
    if (!source) return fail_text(fmt::format("relationship slot {} has a dead source", *e));
    auto target = TESSEL_TRY_MSG(endpoint_identity(g, ends->second));
    if (!target) return fail_text(fmt::format("relationship slot {} has a dead target", *e));
    SnapshotMember member;
    member.properties = TESSEL_TRY_MSG(named_properties(g, rec->properties));
    // The summary is sorted by type and then by column, so the columns of one type lie next to
    // each other. The loop starts at the first of them and stops at the next type.
    for (auto s = summary.lower_bound({type, std::string()}); s != summary.end() && s->first.first == type; ++s) {
      const std::string& column = s->first.second;
      auto store = g.relationship_embeddings->find({type, embeddings::store_name_for(column)});
      // The summary must describe this same graph; a column it lists without a matching store ends
      // the snapshot.
      if (store == g.relationship_embeddings->end()) return fail_text("all matching stores were initialized");
      // An absent vector is stored as an empty cell, so each member has an entry for each column
      // of its type.
      member.vectors.emplace(column, embeddings::embedding_store_get(store->second, *e));
    }
    // The moves must stay after the column loop, which still compares and looks up by `type`.
    LogicalEdgeKey key{std::move(type), std::move(source->first), std::move(source->second), std::move(target->first),
                       std::move(target->second)};
    snapshot[std::move(key)].push_back(std::move(member));
  }
  return snapshot;
}

MessageOr<void> check_relationship_snapshot(const RelationshipVectorSnapshot& snapshot, const StoreSummary& summary) {
  for (const auto& [key, members] : snapshot) {
    for (const SnapshotMember& m : members) {
      for (const auto& [column, cell] : m.vectors) {
        // An empty cell means the relationship has no vector in that column, which is allowed.
        if (!cell) continue;
        auto settings = summary.find({key.relationship_type, column});
        // A column the summary does not know has no dimension to compare with and is passed over,
        // coordinates included.
        if (settings == summary.end()) continue;
        // The length is checked before the coordinates, so a vector wrong in both ways is reported
        // by its dimension, such as 3 where 2 is expected.
        if (cell->vector.size() != settings->second.dimension) {
          return fail_text(fmt::format("relationship embedding '{}.{}' has dimension {}, expected {}",
                                       key.relationship_type, column, cell->vector.size(), settings->second.dimension));
        }
        if (auto bad = embeddings::non_finite_coordinate(cell->vector)) return fail_text(std::move(*bad));
      }
    }
  }
  return {};
}

MessageOr<void> apply_relationship_embedding_patch(DirGraph& g, const RelationshipEmbeddingPatch& patch,
                                                   std::span<const wal::WalRecord> records,
                                                   const LogicalEdgeKeySet& detached) {
  // The stores become exactly the final ones.
  std::set<std::pair<std::string, std::string>> final_names;
  // The patch names stores by column and the graph by suffixed name, so the final names are
  // converted before the two are compared.
  for (const auto& [key, settings] : patch.stores) {
    final_names.emplace(key.first, embeddings::store_name_for(key.second));
  }
  RelationshipEmbeddingStores& stores = g.relationship_embeddings.make_mut();
  // Stores the patch no longer lists go first, together with their vectors.
  std::erase_if(stores, [&](const auto& entry) { return !final_names.contains(entry.first); });
  for (const auto& [key, settings] : patch.stores) {
    std::pair<std::string, std::string> name{key.first, embeddings::store_name_for(key.second)};
    auto it = stores.find(name);
    // Vectors of the old length cannot stay in a store of another dimension. The store is replaced
    // by an empty one, and the logged groups write their vectors into it further down.
    if (it == stores.end() || it->second.dimension != settings.dimension) {
      stores.insert_or_assign(name, embeddings::embedding_store_new_with_metric(settings.dimension, settings.metric));
      it = stores.find(name);
    }
    // Also runs for a store that was kept: the metric or model may have changed while the
    // dimension did not. For a new store this is where the model is set.
    TESSEL_TRY_MSG(embeddings::edge_embedding_store_set_dimension(it->second, settings.dimension, settings.metric,
                                                                  settings.model));
  }

  // The groups the records name, each once, in key order.
  LogicalEdgeKeySet logged;
  // Tags 6, 19 and 20 are the topology, full state and patch records. The tag has to be tested
  // first, since std::get throws when the variant holds another kind. The set merges a group's
  // topology and state records into one rebuild.
  for (const wal::WalRecord& r : records) {
    if (r.tag() == 6) logged.insert(logical_edge_key(std::get<wal::RelationshipGroupTopology>(r.kind).key));
    if (r.tag() == 19) logged.insert(logical_edge_key(std::get<wal::RelationshipGroupFullState>(r.kind).key));
    if (r.tag() == 20) logged.insert(logical_edge_key(std::get<wal::RelationshipGroupPatch>(r.kind).key));
  }

  // Each logged group is rebuilt from its final members and vectors.
  for (const LogicalEdgeKey& key : logged) {
    if (detached.contains(key)) continue;
    auto final_group = patch.groups.find(key);
    // A logged group needs an entry in the patch, even an empty one; otherwise its final members
    // are unknown and the replay fails.
    if (final_group == patch.groups.end()) {
      return fail_text(fmt::format("missing final relationship group '{}'", key.relationship_type));
    }
    const FinalGroup& group = final_group->second;
    auto source = find_node_by_type_and_id(g, key.source_type, key.source_id);
    auto target = find_node_by_type_and_id(g, key.target_type, key.target_id);
    // A group that ends without members needs no endpoints. One with members cannot be built
    // without both, so it is an error.
    if (!source || !target) {
      if (group.members.empty()) continue;
      return fail_text(fmt::format("relationship embedding group '{}' has missing endpoints", key.relationship_type));
    }
    auto type_key = intern_name(g.interner, key.relationship_type);
    if (!type_key.ok()) return fail_text(type_key.error().to_string());

    // The group's relationships are all removed and then added again. That way the slot of member
    // m is known when its vector is written. They are collected first because removing them during
    // the walk would change what is being iterated.
    std::vector<EdgeIndex> existing;
    auto it = storage::backend_edges_connecting(g.backend, *source, *target);
    while (auto e = it.next()) {
      // Relationships of other types between the same two nodes are left alone.
      if (e->record != nullptr && e->target == *target && e->record->connection_type == type_key.value()) {
        existing.push_back(e->index);
      }
    }
    for (EdgeIndex e : existing) (void)embeddings::remove_relationship(g, e);

    // `m` is the link between the two halves of the group: members[m] owns cells[m] in each
    // column.
    for (std::size_t m = 0; m < group.members.size(); ++m) {
      const wal::PropertyList& member = group.members[m];
      std::vector<storage::KeyValue> props;
      props.reserve(member.size());
      for (const auto& [name, value] : member) {
        auto prop_key = intern_name(g.interner, name);
        if (!prop_key.ok()) return fail_text(prop_key.error().to_string());
        props.emplace_back(prop_key.value(), value);
      }
      auto added = add_graph_edge(g, *source, *target, storage::EdgeRecord{std::move(props), type_key.value()});
      if (!added.ok()) return fail_text(added.error().to_string());
      TESSEL_TRY_MSG(register_final_member(g, key, member));
      for (const auto& [column, cells] : group.vectors) {
        // A short cell list or an empty cell leaves this member without a vector in the column.
        if (m >= cells.size() || !cells[m]) continue;
        RelationshipEmbeddingStores& held = g.relationship_embeddings.make_mut();
        auto store = held.find({key.relationship_type, embeddings::store_name_for(column)});
        // Guards the rule that each column of a final group has its store among the patch's
        // stores, which were set up above.
        if (store == held.end()) return fail_text("validated logical store exists");
        TESSEL_TRY_MSG(embeddings::embedding_store_set(store->second, added.value(), cells[m]->vector));
        // The text hash follows its vector. Without a stamp, a hash already held under this slot
        // is erased, so it cannot be taken for the hash of the new vector.
        if (cells[m]->stamp) {
          store->second.text_hashes.insert_or_assign(added.value(), *cells[m]->stamp);
        } else {
          store->second.text_hashes.erase(added.value());
        }
      }
    }
  }
  // Settle: the connection type tables follow the rebuilt groups.
  invalidate_edge_caches(g);
  if (auto r = ensure_connection_type_keys(g); !r.ok()) return fail_text(r.error().to_string());
  return {};
}

std::optional<NodeIndex> find_node_by_type_and_id(const DirGraph& g, std::string_view node_type, const Value& id) {
  // Both sides are normalised, so 7.0 finds the node with id 7, while 7.5 matches only a node with
  // id 7.5. This walks the nodes until the first match, so each rebuilt group costs two scans.
  const Value wanted = wal::canonical_id(id);
  auto it = storage::iter_node_indices(g.backend);
  while (auto n = it.next()) {
    auto type_key = storage::backend_node_type(g.backend, *n);
    // A node whose type is missing or cannot be resolved counts as no match instead of failing the
    // search.
    if (!type_key) continue;
    auto name = resolve_key(*g.interner, *type_key);
    if (!name.ok() || name.value() != node_type) continue;
    auto node_id = storage::backend_node_id(g.backend, *n);
    if (node_id && wal::canonical_id(*node_id) == wanted) return *n;
  }
  return std::nullopt;
}

}  // namespace tessel::replay
