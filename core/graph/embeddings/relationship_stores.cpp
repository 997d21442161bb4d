/*
 * Keeps relationship vectors in step with the relationships they belong to, and prepares their
 * state for the commit encoder. The stores sit in one copy-on-write map keyed by relationship type
 * and store name: lookups read the shared map, and removal takes a mutable copy only once it knows
 * there is something to remove. Removing a relationship clears its vectors and text documents
 * before storage gives up the slot. Stores being restored are checked in full against the graph
 * before they replace the current map. For logging, callbacks report a store's settings, a node's
 * labels and the embedding state of a whole relationship group.
 */
#include "graph/embeddings/relationship_stores.h"

#include <algorithm>
#include <utility>

#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>

#include "graph/dir_graph/labels.h"
#include "graph/embeddings/text_indexes.h"
#include "graph/storage/backend/backend_iter.h"
#include "graph/storage/backend/backend_write.h"
#include "graph/wal/frame_encoder.h"

namespace tessel::embeddings {
namespace {

// Ascending slots of the group's relationships, as the topology record lists
// its members; none when either endpoint no longer holds the group's node.
std::vector<storage::EdgeIndex> logged_group_edges(const DirGraph& g, const wal::CoalescedGroup& group) {
  const storage::GroupIdentity& id = group.group;
  // Type and id are both compared because a node index alone does not prove that it still refers
  // to the group's node. The stored id is put into canonical form first, as the group's id is held
  // in that form.
  auto holds = [&](storage::NodeIndex n, InternedKey type, const Value& canonical) {
    const storage::NodeRecord* rec = storage::backend_node_record(g.backend, n);
    if (rec == nullptr || rec->node_type != type) return false;
    auto node_id = storage::backend_node_id(g.backend, n);
    return node_id && wal::canonical_id(*node_id) == canonical;
  };
  std::vector<storage::EdgeIndex> out;
  if (!holds(group.source, id.source_type, id.source_id) || !holds(group.target, id.target_type, id.target_id)) {
    return out;
  }
  // The same walk the topology record's members come from.
  storage::EdgesIter edges = storage::backend_edges_connecting(g.backend, group.source, group.target);
  while (auto r = edges.next())
    if (r->record != nullptr && r->record->connection_type == id.connection_type) out.push_back(r->index);
  std::sort(out.begin(), out.end());
  return out;
}

// Appends one record with the group's cells from every store of its type, or nothing when the type
// has no store. Problems are reported through fail_encoder, since there is no return value to
// carry them.
void append_group_state(wal::FramePayloadEncoder& out, const DirGraph& g, const wal::CoalescedGroup& group,
                        std::span<const wal::PropertyList> members) {
  const storage::GroupIdentity& id = group.group;
  auto type = interned_name_owned(*g.interner, id.connection_type);
  auto source_type = interned_name_owned(*g.interner, id.source_type);
  auto target_type = interned_name_owned(*g.interner, id.target_type);
  if (!type.ok() || !source_type.ok() || !target_type.ok()) {
    wal::fail_encoder(out, !type.ok()
                               ? std::move(type).error()
                               : (!source_type.ok() ? std::move(source_type).error() : std::move(target_type).error()));
    return;
  }
  const RelationshipEmbeddingStores& stores = *g.relationship_embeddings;
  // An empty store name sorts before any other, so this lands on the type's first store if it has
  // one. If it has none, the iterator is at the end or on a later type, which the next test
  // catches.
  auto first = stores.lower_bound({type.value(), std::string()});
  if (first == stores.end() || first->first.first != type.value()) return;

  std::vector<storage::EdgeIndex> edges = logged_group_edges(g, group);
  // The state record holds a member count and cells but no slots, so cells can be tied to members
  // only by position. A differing count means that correspondence is lost, and encoding fails.
  if (edges.size() != members.size()) {
    wal::fail_encoder(out, GraphError::internal("a relationship group changed between its topology and its "
                                                "embedding state",
                                                TESSEL_HERE));
    return;
  }
  wal::RelationshipGroupFullState state;
  state.member_count = edges.size();
  // Stores of one type are adjacent in the map, so the walk ends at the first key of another type.
  for (auto it = first; it != stores.end() && it->first.first == type.value(); ++it) {
    auto column = strip_store_suffix(it->first.second);
    if (!column) {
      wal::fail_encoder(out, GraphError::internal("edge embedding store keys are canonical", TESSEL_HERE));
      return;
    }
    wal::StoreCells cells{std::move(*column), {}};
    cells.cells.reserve(edges.size());
    // Every store is read in the same slot order, so cell i belongs to the same relationship in
    // each of them.
    for (storage::EdgeIndex e : edges) cells.cells.push_back(embedding_store_get(it->second, e));
    state.stores.push_back(std::move(cells));
  }
  // Stores are keyed by their name; the names without the suffix keep that order
  // unless one column is a prefix of another, so sort by column.
  std::sort(state.stores.begin(), state.stores.end(),
            [](const wal::StoreCells& a, const wal::StoreCells& b) { return a.store < b.store; });
  // The names are moved out only now because the loop above still compares against type.value().
  state.key = wal::RelationshipGroupKey{std::move(type).value(), std::move(source_type).value(), id.source_id,
                                        std::move(target_type).value(), id.target_id};
  wal::append_wal_record(out, wal::WalRecord{std::move(state)});
}

}  // namespace

// The suffix is added unconditionally: a column already called "bio_emb" gives "bio_emb_emb".
std::string store_name_for(std::string_view text_column) {
  std::string out(text_column);
  out += kStoreSuffix;
  return out;
}

// Takes off exactly one suffix and so undoes store_name_for. The bare name "_emb" yields an empty
// column, not none.
std::optional<std::string> strip_store_suffix(std::string_view store_name) {
  if (store_name.size() < kStoreSuffix.size() || !store_name.ends_with(kStoreSuffix)) return std::nullopt;
  return std::string(store_name.substr(0, store_name.size() - kStoreSuffix.size()));
}

// Takes the text column and adds the suffix itself. The pointer refers into the shared map, so it
// must not be kept across a call that changes or replaces the stores.
const EmbeddingStore* find_relationship_store(const DirGraph& g, std::string_view relationship_type,
                                              std::string_view text_column) {
  auto it = g.relationship_embeddings->find({std::string(relationship_type), store_name_for(text_column)});
  return it == g.relationship_embeddings->end() ? nullptr : &it->second;
}

bool has_relationship_stores(const DirGraph& g) { return !g.relationship_embeddings->empty(); }

void drop_relationship_vectors(DirGraph& g, storage::EdgeIndex edge) {
  if (!has_relationship_stores(g)) return;
  bool holds = false;
  // This pass is read-only, so it does not trigger a copy of the map.
  for (const auto& [key, store] : *g.relationship_embeddings) holds = holds || store.entity_to_slot.contains(edge);
  if (!holds) return;  // a shared map is copied only when something changes
  UndoJournal* journal = g.backend.journal();
  for (auto& [key, store] : g.relationship_embeddings.make_mut()) {
    std::optional<RemovedVector> removed = embedding_store_remove(store, edge);
    // The journal entry carries the store's key, the slot and the removed vector, since the store
    // no longer has them. Without a journal the vector is discarded.
    if (removed && journal != nullptr) journal->push(undo::EdgeVectorRemoved{key, edge, std::move(*removed)});
  }
}

void drop_node_relationship_vectors(DirGraph& g, storage::NodeIndex node) {
  if (!has_relationship_stores(g)) return;
  // The slots are collected before any vector is dropped. Should a relationship from the node to
  // itself be listed in both directions, the second drop finds no vector and returns.
  std::vector<storage::EdgeIndex> edges;
  for (auto direction : {storage::Direction::Outgoing, storage::Direction::Incoming}) {
    auto it = storage::backend_edges_directed(g.backend, node, direction);
    while (auto e = it.next()) edges.push_back(e->index);
  }
  for (storage::EdgeIndex e : edges) drop_relationship_vectors(g, e);
}

std::optional<std::vector<storage::KeyValue>> remove_relationship(DirGraph& g, storage::EdgeIndex edge) {
  // Tested before anything is dropped, so a call on a dead slot changes nothing.
  if (storage::backend_edge_record(g.backend, edge) == nullptr) return std::nullopt;
  drop_relationship_vectors(g, edge);
  drop_relationship_text_documents(g, edge);
  auto removed = storage::backend_remove_edge(g.backend, edge);
  if (!removed) return std::nullopt;
  return std::move(removed->properties);
}

// Takes the stores by value and installs them only after every one has passed, so a failure leaves
// the graph's current stores in place.
MessageOr<void> restore_edge_embeddings(DirGraph& g, RelationshipEmbeddingStores stores) {
  for (const auto& [key, store] : stores) {
    absl::flat_hash_set<std::uint64_t> seen;
    for (const std::uint64_t slot : store.slot_to_entity) {
      // The range is tested before the narrowed index is used: 4294967296 cut down to 32 bits
      // would otherwise pass for slot 0.
      const bool in_range = slot <= UINT32_MAX;
      const auto edge = static_cast<storage::EdgeIndex>(slot);
      if (!in_range || storage::backend_edge_record(g.backend, edge) == nullptr)
        return fail_text(fmt::format("relationship slot {} is not live", slot));
      if (!storage::edge_endpoints_by_index(g.backend, edge))
        return fail_text(fmt::format("relationship slot {} has no endpoints", slot));
      if (!seen.insert(slot).second) return fail_text(fmt::format("relationship slot {} appears more than once", slot));
    }
    // Equal sizes plus a matching row for each map entry prove the two maps inverse. Rows [5, 9]
    // with {5: 0, 9: 1} pass; {5: 0, 9: 0} fails because row 0 holds 5. The flag also skips the
    // remaining entries after a mismatch, as the callback does not stop the iteration.
    bool bijective = store.entity_to_slot.size() == store.slot_to_entity.size();
    const std::vector<std::uint64_t>& rows = store.slot_to_entity;
    store.entity_to_slot.for_each([&](std::uint64_t entity, std::uint64_t row) {
      if (!bijective || row >= rows.size() || rows[row] != entity) bijective = false;
    });
    if (!bijective) return fail_text("embedding node/slot maps are not a bijection");
    // Three slots of dimension 4 need exactly 12 floats; any other count would shift or cut off
    // the rows.
    if (store.data.size() != store.slot_to_entity.size() * store.dimension)
      return fail_text("embedding data cardinality does not match its slot count");
  }
  // Replaces the whole map; stores the graph held before are not merged in.
  g.relationship_embeddings = make_cow<RelationshipEmbeddingStores>(std::move(stores));
  return {};
}

// Expects the full store name with its suffix, unlike find_relationship_store, which takes the
// bare column.
std::optional<wal::RelationshipStoreConfig> relationship_store_config(const DirGraph& g,
                                                                      std::string_view relationship_type,
                                                                      std::string_view store_name) {
  auto it = g.relationship_embeddings->find({std::string(relationship_type), std::string(store_name)});
  if (it == g.relationship_embeddings->end()) return std::nullopt;
  return wal::RelationshipStoreConfig{it->second.dimension, it->second.metric, it->second.model};
}

wal::CommitEncoderServices relationship_embedding_services() {
  wal::CommitEncoderServices services;
  services.relationship_store = [](const DirGraph& g, std::string_view type, std::string_view store_name) {
    return relationship_store_config(g, type, store_name);
  };
  services.relationship_embeddings = append_group_state;
  // A logged node carries its secondary labels.
  services.labels_of = [](const DirGraph& g, storage::NodeIndex n) {
    // A node for which no label list is returned is logged with an empty one.
    return label_names_of(g, n).value_or(wal::TextList{});
  };
  return services;
}

}  // namespace tessel::embeddings
