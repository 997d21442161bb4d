/*
 * Moves relationship vectors between graphs by trading edge slots for endpoint ids on the way out
 * and ids for slots on the way in. Capture walks the rows of each store and writes down who each
 * vector belongs to; resolution looks those ids up in the target and pairs each hit with the
 * position of its vector; installation builds fresh stores from the pairs. Capture and resolution
 * share one group listing and one key check, so both sides judge a parallel group by the same
 * rule. The pairs hold raw slots that installation does not look up again, so the target must not
 * change between the last two steps.
 */
#include "graph/embeddings/relationship_carry.h"

#include <algorithm>
#include <map>
#include <set>

#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>

#include "datatypes/value_text.h"
#include "graph/dir_graph/type_id_index_entries.h"
#include "graph/embeddings/embedding_store.h"
#include "graph/embeddings/relationship_stores.h"
#include "graph/embeddings/relationship_writes.h"
#include "graph/storage/backend/backend_iter.h"
#include "graph/storage/backend/graph_backend.h"
#include "graph/storage/interner/string_interner.h"

namespace tessel::embeddings {
namespace {

using NodePair = std::pair<storage::NodeIndex, storage::NodeIndex>;

// Gives an empty string when the node has no type or its key has no interned name; capture leaves
// out a vector with such an endpoint.
std::string endpoint_type_name(const DirGraph& g, storage::NodeIndex n) {
  if (auto key = storage::backend_node_type(g.backend, n))
    if (const std::string* name = g.interner->find(*key)) return *name;
  return std::string();
}

std::string carried_store_name(std::string_view type, std::string_view text_column) {
  return fmt::format("{}.{}", type, text_column);
}

// The doubled braces are fmt escapes: for type KNOWS the hint reads relationship_keys={'KNOWS':
// '<property>'}.
std::string cannot_carry(std::string_view store_name, const std::string& group, std::string_view reason,
                         std::string_view type) {
  return fmt::format(
      "Relationship embedding store '{}' cannot be carried: {}, and {}. A parallel group is carried only under a key "
      "property whose value is unique within the group: pass relationship_keys={{'{}': '<property>'}}.",
      store_name, group, reason, type);
}

std::optional<std::string> key_property_for(const RelationshipKeys& keys, std::string_view type) {
  if (auto it = keys.find(type); it != keys.end()) return it->second;
  return std::nullopt;
}

// Entries are counted from 0: with dimension 3, a vector of 2 floats at position 5 is refused as
// "at entry 5: expected width 3, got 2".
MessageOr<void> check_carried_store(const CarriedRelationshipStore& s) {
  const std::string name = carried_store_name(s.relationship_type, s.text_column);
  if (s.dimension == 0) return fail_text(fmt::format("Relationship embedding store '{}' has dimension 0", name));
  if (auto metric = check_metric_name(s.metric); !metric.ok())
    return fail_text(fmt::format("Relationship embedding store '{}': {}", name, metric.message()));
  for (std::size_t i = 0; i < s.vectors.size(); ++i) {
    const std::vector<float>& v = s.vectors[i].vector;
    if (v.size() != s.dimension)
      return fail_text(
          fmt::format("Invalid embedding in relationship store '{}' at entry {}: expected width {}, got {}", name, i,
                      s.dimension, v.size()));
    if (auto bad = non_finite_coordinate(v))
      return fail_text(fmt::format("Invalid embedding in relationship store '{}' at entry {}: {}", name, i, *bad));
  }
  return MessageOr<void>();
}

}  // namespace

std::vector<storage::EdgeIndex> relationship_group_members(const DirGraph& g, storage::NodeIndex source,
                                                           storage::NodeIndex target,
                                                           std::string_view relationship_type) {
  const InternedKey type = name_key(relationship_type);
  std::vector<storage::EdgeIndex> out;
  auto it = storage::backend_edges_connecting(g.backend, source, target);
  // The target test keeps direction: an edge running the other way between the two nodes is no
  // member of the group.
  while (auto e = it.next())
    if (e->record != nullptr && e->target == target && e->record->connection_type == type) out.push_back(e->index);
  // Callers take the size as the test for a parallel group, so a slot listed twice would turn a
  // lone relationship into a false group of two.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Compares each value with those before it, so keys 1, 2, 1 fail at the third member. The message
// is only a clause, which callers place into the full refusal as its reason.
MessageOr<std::vector<std::pair<storage::EdgeIndex, Value>>> check_group_keys(
    const DirGraph& g, std::span<const storage::EdgeIndex> members, std::string_view key_property) {
  std::vector<std::pair<storage::EdgeIndex, Value>> out;
  out.reserve(members.size());
  for (storage::EdgeIndex e : members) {
    std::optional<Value> v = relationship_property_value(g, e, key_property);
    if (!v || v->is_null()) return fail_text(fmt::format("a member has no '{}' value", key_property));
    for (const auto& [_, seen] : out)
      if (value_equals(seen, *v))
        return fail_text(
            fmt::format("'{}' repeats the value {} within the group", key_property, value_display_string(*v)));
    out.emplace_back(e, std::move(*v));
  }
  return out;
}

std::string describe_relationship_group(const DirGraph& g, std::string_view relationship_type,
                                        storage::NodeIndex source, storage::NodeIndex target,
                                        std::size_t member_count) {
  auto node = [&](storage::NodeIndex n) {
    const Value id = storage::backend_node_id(g.backend, n).value_or(Value::null());
    return fmt::format("{} id={}", endpoint_type_name(g, n), value_display_string(id));
  };
  return fmt::format("{} '{}' relationships connect ({}) to ({})", member_count, relationship_type, node(source),
                     node(target));
}

MessageOr<std::vector<CarriedRelationshipStore>> capture_relationship_stores(const DirGraph& g,
                                                                             const RelationshipKeys& keys) {
  // The map is ordered by (type, store name), bytewise.
  std::vector<CarriedRelationshipStore> out;
  for (const auto& [store_key, store] : *g.relationship_embeddings) {
    const std::string& type = store_key.first;
    CarriedRelationshipStore carried;
    carried.relationship_type = type;
    // A store name without the suffix is carried as it stands.
    carried.text_column = strip_store_suffix(store_key.second).value_or(store_key.second);
    carried.dimension = store.dimension;
    carried.metric = store.metric;
    carried.model = store.model;
    carried.key_property = key_property_for(keys, type);
    const std::string name = carried_store_name(type, carried.text_column);
    // Many rows can share one pair of endpoints; remembering the pairs checks each group once per
    // store.
    std::set<NodePair> groups_checked;
    const auto dim = static_cast<std::size_t>(store.dimension);
    for (std::size_t row = 0; row < store.slot_to_entity.size(); ++row) {
      const auto slot = static_cast<storage::EdgeIndex>(store.slot_to_entity[row]);
      // Rows whose slot holds no relationship are left out without an error, so a carried store
      // may have fewer vectors than the store has rows.
      if (storage::backend_edge_record(g.backend, slot) == nullptr) continue;
      auto ends = storage::edge_endpoints_by_index(g.backend, slot);
      if (!ends) continue;
      const NodePair pair{ends->first, ends->second};
      if (groups_checked.insert(pair).second) {
        const std::vector<storage::EdgeIndex> members = relationship_group_members(g, pair.first, pair.second, type);
        // The whole group is checked even when only one member has a vector, since the others
        // would compete for that vector in the target.
        if (members.size() > 1) {
          const std::string group = describe_relationship_group(g, type, pair.first, pair.second, members.size());
          if (!carried.key_property)
            return fail_text(
                cannot_carry(name, group, fmt::format("relationship_keys names no key for '{}'", type), type));
          auto keyed = check_group_keys(g, members, *carried.key_property);
          if (!keyed.ok()) return fail_text(cannot_carry(name, group, keyed.message(), type));
        }
      }
      const std::string source_type = endpoint_type_name(g, pair.first);
      const std::string target_type = endpoint_type_name(g, pair.second);
      if (source_type.empty() || target_type.empty()) continue;
      CarriedRelationshipVector v;
      v.source_type = source_type;
      v.target_type = target_type;
      v.source_id = storage::backend_node_id(g.backend, pair.first).value_or(Value::null());
      v.target_id = storage::backend_node_id(g.backend, pair.second).value_or(Value::null());
      // The key is recorded for a lone relationship too, because the target may hold several
      // between the same nodes. A null value counts as no key.
      if (carried.key_property) {
        v.key = relationship_property_value(g, slot, *carried.key_property);
        if (v.key && v.key->is_null()) v.key.reset();
      }
      // Rows lie back to back: with dimension 3, row 2 takes floats 6 to 8.
      const auto begin = store.data.begin() + static_cast<std::ptrdiff_t>(row * dim);
      v.vector.assign(begin, begin + static_cast<std::ptrdiff_t>(dim));
      if (auto h = store.text_hashes.find(slot); h != store.text_hashes.end()) v.text_hash = h->second;
      carried.vectors.push_back(std::move(v));
    }
    // A store that yielded no vectors is still carried, with its dimension, metric and model.
    out.push_back(std::move(carried));
  }
  return out;
}

MessageOr<std::vector<ResolvedRelationshipStore>> resolve_carried_relationship_stores(
    const DirGraph& g, std::vector<CarriedRelationshipStore> stores, const RelationshipKeys& keys) {
  // All stores are checked before the first lookup, so a malformed last store is reported ahead of
  // any matching failure in the first.
  for (const CarriedRelationshipStore& s : stores) TESSEL_TRY_MSG(check_carried_store(s));
  std::vector<ResolvedRelationshipStore> out;
  out.reserve(stores.size());
  for (CarriedRelationshipStore& s : stores) {
    ResolvedRelationshipStore resolved;
    const std::string& type = s.relationship_type;
    const std::string name = carried_store_name(type, s.text_column);
    std::optional<std::string> key_property = key_property_for(keys, type);
    // A key named by the caller wins over the one the store carries; the target's values are read
    // under the property chosen here.
    if (!key_property) key_property = s.key_property;
    // Each parallel group is keyed once per store, then reused for its other vectors.
    std::map<NodePair, std::vector<std::pair<storage::EdgeIndex, Value>>> keyed_groups;
    absl::flat_hash_set<storage::EdgeIndex> matched;
    for (std::size_t i = 0; i < s.vectors.size(); ++i) {
      const CarriedRelationshipVector& v = s.vectors[i];
      auto source = indexes::lookup_node_by_id(g, v.source_type, v.source_id);
      auto target = source ? indexes::lookup_node_by_id(g, v.target_type, v.target_id) : std::nullopt;
      if (!source || !target) {
        ++resolved.skipped;
        continue;
      }
      const std::vector<storage::EdgeIndex> members = relationship_group_members(g, *source, *target, type);
      std::optional<storage::EdgeIndex> match;
      // A lone relationship matches by its endpoints unless both sides have a key and the keys
      // differ. Carried key 2021 against a held 2022 is skipped; against no held value it matches.
      // `held` is set only when `v.key` is, which makes reading `*v.key` valid.
      if (members.size() == 1) {
        const storage::EdgeIndex only = members.front();
        std::optional<Value> held;
        if (key_property && v.key) held = relationship_property_value(g, only, *key_property);
        if (held && held->is_null()) held.reset();
        if (!held || value_equals(*held, *v.key)) match = only;
      } else if (members.size() > 1) {
        const NodePair pair{*source, *target};
        // Without a key any choice of member would be a guess, so the whole resolution is refused
        // instead of skipping the vector.
        if (!key_property || !v.key)
          return fail_text(cannot_carry(name, describe_relationship_group(g, type, *source, *target, members.size()),
                                        "the carried vector names no key value to choose a member by", type));
        auto group = keyed_groups.find(pair);
        if (group == keyed_groups.end()) {
          auto keyed = check_group_keys(g, members, *key_property);
          if (!keyed.ok())
            return fail_text(cannot_carry(name, describe_relationship_group(g, type, *source, *target, members.size()),
                                          keyed.message(), type));
          group = keyed_groups.emplace(pair, std::move(keyed).value()).first;
        }
        // The group check has refused repeated values, so the loop needs no early exit.
        for (const auto& [edge, value] : group->second)
          if (value_equals(value, *v.key)) match = edge;
      }
      if (!match) {
        ++resolved.skipped;
        continue;
      }
      // Two vectors can name one relationship, for example two without keys between the same
      // nodes. Setting both would let the later one overwrite the earlier.
      if (!matched.insert(*match).second)
        return fail_text(
            fmt::format("Relationship embedding store '{}' cannot be carried: two carried vectors resolve to the same "
                        "relationship of this graph.",
                        name));
      resolved.matches.emplace_back(*match, i);
    }
    // Moved only after the loop, because `type` and `v` refer into `s`. Matches hold positions,
    // not pointers, so they stay valid in the moved store.
    resolved.carried = std::move(s);
    out.push_back(std::move(resolved));
  }
  return out;
}

// Of 5 carried vectors with 3 matches, 3 count as vectors and 2 as skipped; with no match, 5 count
// as skipped and the store as dropped.
RelationshipInstallCounts install_resolved_relationship_stores(DirGraph& g,
                                                               std::vector<ResolvedRelationshipStore> stores) {
  RelationshipInstallCounts counts;
  for (ResolvedRelationshipStore& r : stores) {
    counts.skipped += r.skipped;
    CarriedRelationshipStore& c = r.carried;
    // The graph's own store under this key is left as it is. A store carried without vectors is
    // passed over and not counted as dropped.
    if (r.matches.empty()) {
      if (!c.vectors.empty()) ++counts.dropped;
      continue;
    }
    // Starts from an empty store, so no vector of the store being replaced survives beside the
    // carried ones.
    EmbeddingStore store = embedding_store_new_with_metric(c.dimension, c.metric);
    store.model = c.model;
    std::vector<storage::EdgeIndex> written;
    written.reserve(r.matches.size());
    for (const auto& [edge, at] : r.matches) {
      const CarriedRelationshipVector& v = c.vectors[at];
      // Checked by the resolution: one width, finite values.
      if (!embedding_store_set(store, edge, v.vector).ok()) continue;
      // Hashes are keyed by edge slot, so each is filed under the target's slot, not the one it
      // had at capture.
      if (v.text_hash) store.text_hashes.insert_or_assign(edge, *v.text_hash);
      written.push_back(edge);
    }
    install_relationship_store(g, c.relationship_type, c.text_column, std::move(store), true, written);
    ++counts.stores;
    // Counts what was set, not what matched: a vector the store refuses gets no hash and no place
    // in `written`.
    counts.vectors += written.size();
  }
  return counts;
}

}  // namespace tessel::embeddings
