/*
 * Carries a staged replay plan into a graph by logical identity rather than by stored slot. The
 * installer first maps the node keys of the touched types to slots, and the later steps share that
 * map: removals take entries out, and node writes put new ones in. Relationship entries resolve
 * their endpoints through it, so they run after the logged and the provisional nodes exist. The
 * report gathers the slots created on the way, which the caller's second constraint audit uses to
 * mark them. The last function wraps the group driver and turns its outcome into a result or an
 * error text.
 */
#include "graph/mutation/wal_replay/install.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "datatypes/value_format.h"
#include "graph/dir_graph/column_consolidation.h"
#include "graph/dir_graph/index_maintenance.h"
#include "graph/dir_graph/labels.h"
#include "graph/dir_graph/node_write.h"
#include "graph/dir_graph/type_id_index_entries.h"
#include "graph/embeddings/relationship_stores.h"
#include "graph/mutation/key_index.h"
#include "graph/mutation/mutation_batch.h"
#include "graph/schema/base/graph_key_reader.h"
#include "graph/storage/backend/backend_iter.h"
#include "graph/storage/backend/backend_write.h"
#include "graph/wal/commit_encoder.h"

namespace tessel::replay {
namespace {

using storage::EdgeIndex;
using storage::NodeIndex;
using IdentityMap = absl::flat_hash_map<NodeKey, NodeIndex>;

// Turns an interned type key back into its own copy of the name, with a lookup failure passed on
// as a plain message.
MessageOr<std::string> type_name(const DirGraph& g, InternedKey key) {
  auto name = interned_name_owned(*g.interner, key);
  if (!name.ok()) return fail_text(name.error().to_string());
  return std::move(name).value();
}

// Endpoint types of relationships count as touched even when the plan writes no node of them,
// because the identity map built from this set must be able to resolve those endpoints.
absl::flat_hash_set<std::string> touched_types(const ReplayPlan& plan) {
  absl::flat_hash_set<std::string> out;
  for (const auto& [key, e] : plan.nodes.entries) out.insert(e.node_type);
  for (const auto& [key, e] : plan.edges.entries) {
    out.insert(e.source_type);
    out.insert(e.target_type);
  }
  return out;
}

// Walks the whole node store once and keeps the nodes of the given types. A node without a type,
// or with an absent or null id, gets no entry and so cannot be reached by the replay. If two slots
// share a type and id, the one walked later wins.
MessageOr<IdentityMap> build_identity_map(const DirGraph& g, const absl::flat_hash_set<std::string>& types) {
  IdentityMap map;
  auto it = storage::iter_node_indices(g.backend);
  while (auto n = it.next()) {
    auto type_key = storage::backend_node_type(g.backend, *n);
    if (!type_key) continue;
    std::string name = TESSEL_TRY_MSG(type_name(g, *type_key));
    if (!types.contains(name)) continue;
    auto id = storage::backend_node_id(g.backend, *n);
    if (!id || id->tag() == ValueTag::Null) continue;
    map.insert_or_assign(node_key_of(name, *id), *n);
  }
  return map;
}

// One node to write, taken from a logged state or made up for a missing endpoint;
// install_node_states treats both alike.
struct NodeStateItem {
  std::string node_type;
  Value id;
  Value title;
  wal::PropertyList properties;
};

// The value type the logged states of one node type give each of their
// property names, "id" and "title": the first non-null value's variant, "mixed"
// when a later one differs or none is set; a recorded word other than the same,
// "Null" or "Unknown" makes it "mixed". The names merge into the type's
// metadata; properties the states do not name keep theirs.
void record_node_state_types(DirGraph& g, const std::string& type, const std::vector<NodeStateItem>& group) {
  // Seeding these two keeps them typed even when no state has properties. The search before each
  // push keeps a name from being handled twice.
  std::vector<std::string> names{"id", "title"};
  for (const NodeStateItem& item : group)
    for (const auto& [name, value] : item.properties)
      if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  const PropertyTypeMap* recorded = nullptr;
  if (auto it = g.node_type_metadata->find(type); it != g.node_type_metadata->end()) recorded = &it->second;
  PropertyTypeMap words;
  for (const std::string& name : names) {
    std::optional<std::string_view> word;
    bool mixed = false;
    for (const NodeStateItem& item : group) {
      const Value* v = nullptr;
      if (name == "id") {
        v = &item.id;
      } else if (name == "title") {
        v = &item.title;
      } else {
        // The loop does not stop at a match, so the last value counts when a name is repeated in
        // one list.
        for (const auto& [n, value] : item.properties)
          if (n == name) v = &value;
      }
      // Nulls and absent properties say nothing about the type, so they neither set the word nor
      // make it mixed.
      if (v == nullptr || v->is_null()) continue;
      const std::string_view variant = builtin_value_type_name(*v);
      if (!word) {
        word = variant;
      } else if (*word != variant) {
        mixed = true;
        break;
      }
    }
    // For example, states holding null, X and X give X. If the metadata already says Y the result
    // is mixed, while a recorded "Null" simply gives way to X.
    std::string out = (!word || mixed) ? std::string("mixed") : std::string(*word);
    if (recorded != nullptr)
      if (auto r = recorded->find(name);
          r != recorded->end() && r->second != out && r->second != "Null" && r->second != "Unknown")
        out = "mixed";
    // Only words that are new or differ are collected, so unchanged metadata leads to the early
    // return below.
    if (recorded == nullptr || !recorded->contains(name) || recorded->at(name) != out)
      words.emplace(name, std::move(out));
  }
  // Returning here avoids asking for a mutable copy of the metadata when there is nothing to
  // write. After make_mut the recorded pointer may refer to the old map, so it must not be read
  // past this point.
  if (words.empty()) return;
  PropertyTypeMap& entry = g.node_type_metadata.make_mut()[type];
  for (auto& [name, word] : words) entry.insert_or_assign(name, std::move(word));
}

// Writes node states type by type: an identity already present is updated
// to exactly the logged state, any other is created.
MessageOr<void> install_node_states(DirGraph& g, std::vector<NodeStateItem> items, IdentityMap& identities,
                                    ReplayInstallReport& report) {
  // The map sorts by type name, so this list keeps the order in which the types first appeared;
  // nodes are written in that order.
  std::vector<std::string> type_order;
  std::map<std::string, std::vector<NodeStateItem>> by_type;
  for (NodeStateItem& item : items) {
    auto [it, inserted] = by_type.try_emplace(item.node_type);
    if (inserted) type_order.push_back(item.node_type);
    it->second.push_back(std::move(item));
  }
  for (const std::string& type : type_order) {
    std::vector<NodeStateItem>& group = by_type[type];
    record_node_state_types(g, type, group);
    // The type's rows are written into one plain layer.
    if (auto merged = merge_column_store_layers(g, name_key(type)); !merged.ok())
      return fail_text(merged.error().to_string());
    mutation::MutationBatch batch = mutation::new_mutation_batch(group.size());
    // Ids are copied here before the rows take them by move, because the new slots can only be
    // looked up once the batch is finished.
    std::vector<Value> new_ids;
    for (NodeStateItem& item : group) {
      std::vector<std::pair<std::string, Value>> props(item.properties.begin(), item.properties.end());
      // The identity map is not updated until the whole type has been written. Callers must
      // therefore pass each identity once, or a new node would be queued for creation twice.
      auto found = identities.find(node_key_of(type, item.id));
      mutation::BatchRow row = mutation::NodeRow{type, {}, Value::null(), Value::null()};
      if (found != identities.end()) {
        row = mutation::UpdateRow{std::move(props), std::move(item.title), found->second,
                                  mutation::ConflictHandling::Replace};
      } else {
        new_ids.push_back(item.id);
        row = mutation::NodeRow{type, std::move(props), std::move(item.id), std::move(item.title)};
      }
      if (auto pushed = mutation::batch_push_row(batch, std::move(row), g); !pushed.ok()) {
        return fail_text(pushed.error().to_string());
      }
    }
    if (auto done = mutation::finish_mutation_batch(std::move(batch), g); !done.ok()) {
      return fail_text(done.error().to_string());
    }
    // Finds the slot of each created node by its id and publishes it, so that labels and
    // relationships resolve to it. A node that cannot be found again ends the replay instead of
    // leaving a later step with a missing identity.
    for (const Value& id : new_ids) {
      auto n = indexes::lookup_node_by_id(g, type, id);
      if (!n) return fail_text("WAL replay lost newly created node slots");
      identities.insert_or_assign(node_key_of(type, id), *n);
      report.created_nodes.insert(*n);
    }
  }
  return {};
}

// The relationships of `type_key` from `source` to `target`, in walk order.
std::vector<std::pair<EdgeIndex, std::vector<storage::KeyValue>>> connecting(const DirGraph& g, NodeIndex source,
                                                                             NodeIndex target, InternedKey type_key) {
  // Slots and property lists are copied out, so callers can remove relationships afterwards
  // without a store walk still being open.
  std::vector<std::pair<EdgeIndex, std::vector<storage::KeyValue>>> out;
  auto it = storage::backend_edges_connecting(g.backend, source, target);
  while (auto e = it.next()) {
    if (e->record != nullptr && e->record->connection_type == type_key && e->target == target) {
      out.emplace_back(e->index, e->record->properties);
    }
  }
  return out;
}

// Keeps the order and any repeated names of the logged list. It needs the graph mutable because
// names not seen before enter its interner.
MessageOr<std::vector<storage::KeyValue>> interned_properties(DirGraph& g, const wal::PropertyList& props) {
  std::vector<storage::KeyValue> out;
  out.reserve(props.size());
  for (const auto& [name, value] : props) {
    auto key = intern_name(g.interner, name);
    if (!key.ok()) return fail_text(key.error().to_string());
    out.emplace_back(key.value(), value);
  }
  return out;
}

// Merges the value types of one property list into the metadata of the relationship type for this
// pair of endpoint types. For a repeated name the last value decides.
MessageOr<void> record_property_types(DirGraph& g, const EdgeReplayEntry& e, const wal::PropertyList& props) {
  PropertyTypeMap words;
  for (const auto& [name, value] : props) words[name] = std::string(builtin_value_type_name(value));
  if (auto r = upsert_connection_type_metadata(g, e.connection_type, e.source_type, e.target_type, words); !r.ok()) {
    return fail_text(r.error().to_string());
  }
  return {};
}

// Both relationship paths create through here, so each new slot reaches the report.
MessageOr<void> create_edge(DirGraph& g, NodeIndex s, NodeIndex t, InternedKey type_key,
                            std::vector<storage::KeyValue> props, ReplayInstallReport& report) {
  auto added = add_graph_edge(g, s, t, storage::EdgeRecord{std::move(props), type_key});
  if (!added.ok()) return fail_text(added.error().to_string());
  report.created_edges.insert(added.value());
  return {};
}

// Applies an entry that names a relationship only by its type and endpoints. Without properties it
// is a deletion, which succeeds when nothing matches; with properties the old relationship is
// removed and a new one created, so its slot may change.
MessageOr<void> apply_single(DirGraph& g, const EdgeReplayEntry& e, NodeIndex s, NodeIndex t, InternedKey type_key,
                             ReplayInstallReport& report) {
  auto existing = connecting(g, s, t, type_key);
  // With two or more matches nothing in the entry tells which one is meant, so the replay stops
  // before changing any of them.
  if (existing.size() > 1) {
    return fail_text(fmt::format(
        "ambiguous legacy WAL edge action for {} from {}({:?}) to {}({:?}): multiple matching relationships have no "
        "v2/v3 edge discriminator; refusing recovery without complete group state",
        e.connection_type, e.source_type, e.source_id, e.target_type, e.target_id));
  }
  const bool exists = !existing.empty();
  // Handles deletions and replacements; the matching removal further down handles plain updates.
  // The two conditions exclude each other, so an existing relationship is removed exactly once.
  if (exists && (!e.properties || e.replaced)) (void)embeddings::remove_relationship(g, existing[0].first);
  if (!e.properties) return {};
  std::vector<storage::KeyValue> props = TESSEL_TRY_MSG(interned_properties(g, *e.properties));
  // The logged state replaces the whole property list of the relationship.
  if (exists && !e.replaced) (void)embeddings::remove_relationship(g, existing[0].first);
  TESSEL_TRY_MSG(create_edge(g, s, t, type_key, std::move(props), report));
  return record_property_types(g, e, *e.properties);
}

// Makes the relationships of the group, as a multiset of property lists,
// exactly the logged members; relationships matching a member stay as they are.
MessageOr<void> apply_group(DirGraph& g, const EdgeReplayEntry& e, NodeIndex s, NodeIndex t, InternedKey type_key,
                            ReplayInstallReport& report) {
  // Sorting by key makes lists with the same properties in a different order compare equal. The
  // sort is stable, so repeated keys keep their relative order.
  auto sorted = [](std::vector<storage::KeyValue> list) {
    std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return list;
  };
  // Compares position by position, which is only meaningful when both lists have been sorted as
  // above.
  auto same_list = [](const std::vector<storage::KeyValue>& a, const std::vector<storage::KeyValue>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (a[i].first != b[i].first || !(a[i].second == b[i].second)) return false;
    return true;
  };
  // Each bucket pairs one distinct property list with the slots that hold it, so parallel
  // relationships with equal properties are counted rather than merged.
  std::vector<std::pair<std::vector<storage::KeyValue>, std::vector<EdgeIndex>>> buckets;
  for (auto& [edge, props] : connecting(g, s, t, type_key)) {
    auto list = sorted(props);
    auto it = std::find_if(buckets.begin(), buckets.end(), [&](const auto& b) { return same_list(b.first, list); });
    if (it == buckets.end()) {
      buckets.emplace_back(std::move(list), std::vector<EdgeIndex>{edge});
    } else {
      it->second.push_back(edge);
    }
  }
  std::vector<std::vector<storage::KeyValue>> to_create;
  // Each member claims one slot from its bucket. If the graph holds {a=1} in e0 and e1 and {b=2}
  // in e2, the members {a=1}, {b=2}, {c=3} claim e1 and e2. Then {c=3} is created and the leftover
  // e0 removed.
  for (const wal::PropertyList& member : *e.members) {
    auto list = sorted(TESSEL_TRY_MSG(interned_properties(g, member)));
    // An emptied bucket no longer matches, so a member logged more often than the graph holds it
    // is created for the surplus.
    auto it = std::find_if(buckets.begin(), buckets.end(),
                           [&](const auto& b) { return !b.second.empty() && same_list(b.first, list); });
    if (it != buckets.end()) {
      it->second.pop_back();
    } else {
      to_create.push_back(std::move(list));
    }
    TESSEL_TRY_MSG(record_property_types(g, e, member));
  }
  // Slots still listed were claimed by no member. An empty member list claims nothing, so it
  // clears the whole group.
  for (auto& bucket : buckets)
    for (EdgeIndex edge : bucket.second) (void)embeddings::remove_relationship(g, edge);
  for (auto& list : to_create) TESSEL_TRY_MSG(create_edge(g, s, t, type_key, std::move(list), report));
  return {};
}

MessageOr<void> apply_edge_entry(DirGraph& g, const ReplayPlan& plan, const EdgeReplayEntry& e,
                                 const IdentityMap& identities, ReplayInstallReport& report) {
  // An entry whose endpoints are no longer current is passed over without error. The group driver
  // applies the same test to keep such groups out of the embedding repair.
  if (!edge_endpoints_current(plan, e)) return {};
  auto s = identities.find(node_key_of(e.source_type, e.source_id));
  auto t = identities.find(node_key_of(e.target_type, e.target_id));
  const bool resolved = s != identities.end() && t != identities.end();
  // A missing endpoint is an error only when there is something to write. A deletion or an empty
  // group is already satisfied, since a node that does not exist has no relationships. Provisional
  // nodes are made for single relationships only, so a group with members can still fail here.
  if (!e.members) {
    if (!resolved) {
      if (e.properties) return fail_text(fmt::format("WAL replay has missing endpoints for {}", e.connection_type));
      return {};
    }
  } else if (!resolved) {
    if (!e.members->empty()) return fail_text(fmt::format("WAL v4 group {} has missing endpoints", e.connection_type));
    return {};
  }
  auto key = intern_name(g.interner, e.connection_type);
  if (!key.ok()) return fail_text(key.error().to_string());
  if (!e.members) return apply_single(g, e, s->second, t->second, key.value(), report);
  return apply_group(g, e, s->second, t->second, key.value(), report);
}

// The node's secondary labels become exactly the logged ones (its type
// among them is skipped).
MessageOr<void> restore_node_labels(DirGraph& g, NodeIndex n, const wal::TextList& names) {
  auto type = storage::backend_node_type(g.backend, n);
  if (!type) return {};
  // All wanted names are interned before any label changes, so a failure there leaves the node's
  // labels as they were.
  std::vector<InternedKey> wanted;
  for (const std::string& name : names) {
    const InternedKey key = name_key(name);
    if (key == *type) continue;
    if (auto interned = intern(g.interner, key, name); !interned.ok()) return fail_text(interned.error().to_string());
    wanted.push_back(key);
  }
  auto held = secondary_labels_of(g, n);
  if (!held.ok()) return fail_text(held.error().to_string());
  // Held labels that were not logged go first, then the logged ones are set; an empty list strips
  // all secondary labels.
  for (InternedKey k : *held)
    if (std::find(wanted.begin(), wanted.end(), k) == wanted.end()) (void)remove_node_label(g, n, k);
  for (InternedKey k : wanted) (void)set_node_labels(g, std::span<const NodeIndex>(&n, 1), k);
  return {};
}

}  // namespace

MessageOr<ReplayInstallReport> install_replay_plan(DirGraph& g, const ReplayPlan& plan) {
  ReplayInstallReport report;
  const absl::flat_hash_set<std::string> types = touched_types(plan);
  IdentityMap identities = TESSEL_TRY_MSG(build_identity_map(g, types));

  // Nodes the log replaced or deleted go, with their relationships.
  std::vector<NodeIndex> doomed;
  // Erasing the identity along with the slot makes a logged state for the same key create a fresh
  // node instead of updating the removed one.
  for (const auto& [key, e] : plan.nodes.entries) {
    if (!e.recreated) continue;
    if (auto it = identities.find(key); it != identities.end()) {
      doomed.push_back(it->second);
      identities.erase(it);
    }
  }
  for (NodeIndex n : doomed) {
    if (auto removed = remove_graph_node(g, n); !removed.ok()) return fail_text(removed.error().to_string());
  }

  std::vector<NodeStateItem> states;
  // Entries without a state, such as those that only carry labels, write no node here. The state
  // pair holds the title first and the properties second.
  for (const auto& [key, e] : plan.nodes.entries) {
    if (e.deleted || !e.state) continue;
    states.push_back(NodeStateItem{e.node_type, e.id, e.state->first, e.state->second});
  }
  TESSEL_TRY_MSG(install_node_states(g, std::move(states), identities, report));

  // A single relationship whose endpoint neither the checkpoint nor the log
  // holds gets a provisional endpoint node.
  std::vector<NodeStateItem> provisional;
  // Provisional nodes enter the identity map only after their batch, so this set keeps a shared
  // endpoint from being queued twice. With A->B and A->C and none of the three present, it yields
  // three nodes, not four.
  absl::flat_hash_set<NodeKey> considered;
  for (const auto& [key, e] : plan.edges.entries) {
    // Groups, deletions and entries with outdated endpoints never call for a provisional node.
    if (e.members || !e.properties || !edge_endpoints_current(plan, e)) continue;
    for (auto [type, id] : {std::pair{&e.source_type, &e.source_id}, std::pair{&e.target_type, &e.target_id}}) {
      NodeKey k = node_key_of(*type, *id);
      if (identities.contains(k) || !considered.insert(k).second) continue;
      provisional.push_back(
          NodeStateItem{*type, *id, *id, {{std::string(mutation::kProvisionalProperty), Value(true)}}});
    }
  }
  TESSEL_TRY_MSG(install_node_states(g, std::move(provisional), identities, report));

  replay_declarations(plan, g);

  // Runs after the node writes so that a re-created node is reached at its new slot.
  for (const auto& [key, e] : plan.nodes.entries) {
    if (e.deleted || !e.labels) continue;
    if (auto it = identities.find(key); it != identities.end())
      TESSEL_TRY_MSG(restore_node_labels(g, it->second, *e.labels));
  }

  for (const auto& [key, e] : plan.edges.entries) TESSEL_TRY_MSG(apply_edge_entry(g, plan, e, identities, report));

  // Must follow the last relationship write, or caches filled from the earlier relationships could
  // outlive it.
  invalidate_edge_caches(g);
  if (auto r = ensure_connection_type_keys(g); !r.ok()) return fail_text(r.error().to_string());
  // The key indexes of the constraints the graph held follow the replayed
  // nodes, so a later write meets the duplicates they now hold.
  rebuild_constraint_key_indexes(g, std::set<std::string>(types.begin(), types.end()));
  // Nodes updated in place and relationships kept by a group are not in the report; it names only
  // slots this install filled.
  return report;
}

// An unchanged outcome returns no graph but still carries its sequence number. Once failure and
// unchanged are ruled out, the last alternative is certain, so its graph can be moved out
// directly.
MessageOr<ReplayResult> replay_staged_frames(const SharedDirGraph& graph, ReplayState& state) {
  GroupReplayOutcome outcome = replay_logged_group(graph, state);
  if (auto* failed = std::get_if<GroupFailed>(&outcome)) return fail_text(std::move(failed->message));
  if (auto* unchanged = std::get_if<GroupUnchanged>(&outcome)) return ReplayResult{std::nullopt, unchanged->lsn};
  auto& replayed = std::get<GroupReplayed>(outcome);
  return ReplayResult{std::move(replayed.graph), replayed.lsn};
}

}  // namespace tessel::replay
