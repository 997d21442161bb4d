/*
 * Turns rows that name a relationship by its endpoints into relationship slots, and lists the
 * vectors of a store under the same kind of address. For a batch, missing endpoint types are
 * filled in from one scan of the graph, then each row has its two nodes looked up, the
 * relationships between them collected and, where there are several, one picked by key. A resolver
 * shared by the batch remembers each parallel group it has read, with either its keyed members or
 * the reason it was refused. Listing works from the store's rows back to the endpoints, and sorts
 * the result so that its order does not depend on the store.
 */
#include "graph/embeddings/relationship_keys.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <absl/container/flat_hash_map.h>

#include "datatypes/value_text.h"
#include "graph/dir_graph/relationship_key_messages.h"
#include "graph/dir_graph/type_id_index_entries.h"
#include "graph/embeddings/relationship_carry.h"
#include "graph/embeddings/relationship_stores.h"
#include "graph/storage/backend/backend_iter.h"
#include "graph/storage/backend/graph_backend.h"
#include "graph/storage/interner/string_interner.h"

namespace tessel::embeddings {
namespace {

std::string address_value_text(const Value& v) { return value_display_string(v); }

// The relationships of the type from source to target, in the storage's order.
std::vector<storage::EdgeIndex> relationships_between(const DirGraph& g, InternedKey type, storage::NodeIndex source,
                                                      storage::NodeIndex target) {
  std::vector<storage::EdgeIndex> out;
  auto it = storage::backend_edges_connecting(g.backend, source, target);
  while (auto e = it.next())
    if (e->record != nullptr && e->target == target && e->record->connection_type == type) out.push_back(e->index);
  return out;
}

// Answers a row from a group entry. The refusal text is tested first, so a group that cannot be
// keyed gives its recorded reason even to a row without a key. The member list holds no two keys
// that value_equals calls equal, so the search can stop at the first match.
MessageOr<storage::EdgeIndex> pick_in_group(RelationshipKeyResolver& r,
                                            const RelationshipKeyResolver::GroupEntry& entry,
                                            const std::optional<Value>& key, storage::NodeIndex source,
                                            storage::NodeIndex target, const std::string& label) {
  if (const std::string* reason = std::get_if<std::string>(&entry))
    return fail_text(
        mutation::relationship_key_ambiguity_message(r.graph, r.relationship_type, source, target, label, *reason));
  if (!key)
    return fail_text(mutation::relationship_key_ambiguity_message(r.graph, r.relationship_type, source, target, label,
                                                                  mutation::kRowGivesNoKeyValue));
  for (const RelationshipKeyResolver::Member& m : std::get<std::vector<RelationshipKeyResolver::Member>>(entry))
    if (value_equals(m.key, *key)) return m.slot;
  // Dereferencing key_property relies on resolve_relationship_row, which builds a member list only
  // when a key property is named.
  return fail_text(fmt::format("{}: {}, and none has {}={}", label,
                               mutation::relationship_group_description(r.graph, r.relationship_type, source, target),
                               *r.key_property, address_value_text(*key)));
}

}  // namespace

// Scans the record's properties for the interned name and returns a copy of the value. None stands
// for both a slot without a record and a property that is absent, while a property stored as null
// comes back as a present null Value, so callers that need a real value must test is_null as well.
std::optional<Value> relationship_property_value(const DirGraph& g, storage::EdgeIndex edge,
                                                 std::string_view property) {
  const storage::EdgeRecord* rec = storage::backend_edge_record(g.backend, edge);
  if (rec == nullptr) return std::nullopt;
  const InternedKey key = name_key(property);
  for (const auto& kv : rec->properties)
    if (kv.first == key) return kv.second;
  return std::nullopt;
}

// Walks every relationship in the graph, not just those of the type, so callers should run it once
// per batch rather than once per row.
EndpointTypes relationship_endpoint_types(const DirGraph& g, std::string_view relationship_type) {
  const InternedKey type = name_key(relationship_type);
  std::set<InternedKey> sources, targets;
  auto it = storage::iter_edge_indices(g.backend);
  while (auto e = it.next()) {
    const storage::EdgeRecord* rec = storage::backend_edge_record(g.backend, *e);
    if (rec == nullptr || rec->connection_type != type) continue;
    auto ends = storage::edge_endpoints_by_index(g.backend, *e);
    if (!ends) continue;
    if (auto t = storage::backend_node_type(g.backend, ends->first)) sources.insert(*t);
    if (auto t = storage::backend_node_type(g.backend, ends->second)) targets.insert(*t);
  }
  // The sets are ordered by interned key, not by text, so the names are sorted again here. A key
  // the interner cannot find is left out of the list.
  auto names = [&](const std::set<InternedKey>& keys) {
    std::vector<std::string> out;
    for (InternedKey k : keys)
      if (const std::string* name = g.interner->find(k)) out.push_back(*name);
    std::sort(out.begin(), out.end());
    return out;
  };
  return EndpointTypes{names(sources), names(targets)};
}

// An explicit type is returned without being compared with the types seen; a wrong one shows up
// later, when the node lookup fails.
MessageOr<std::string> resolve_endpoint_type(const EndpointTypes& types,
                                             const std::optional<std::string>& explicit_type, std::string_view role,
                                             std::string_view relationship_type, std::optional<std::size_t> row) {
  if (explicit_type) return *explicit_type;
  const std::vector<std::string>& seen = role == "source" ? types.source_types : types.target_types;
  // Only a single candidate settles the type. Seen types {Person} give Person, {Company, Person}
  // fail with both listed, and an empty list fails saying that no such relationship exists.
  if (seen.size() == 1) return seen.front();
  const std::string prefix = row ? fmt::format("rows[{}] ", *row) : std::string();
  const std::string detail = seen.empty() ? fmt::format("no '{}' relationship exists", relationship_type)
                                          : fmt::format("'{}' relationships have {} nodes of types {}",
                                                        relationship_type, role, fmt::join(seen, ", "));
  return fail_text(
      fmt::format("{}names no {} node type, and {}; address it by (source_type, source_id, target_type, target_id)",
                  prefix, role, detail));
}

// The resolver keeps a reference to the graph, which must outlive it, but copies the type name and
// the key property. A type absent from `keys` leaves key_property empty, which is not an error
// until a row supplies a key or meets a parallel group.
RelationshipKeyResolver::RelationshipKeyResolver(const DirGraph& g, std::string_view type, const RelationshipKeys& keys)
    : graph(g), relationship_type(type) {
  if (auto it = keys.find(type); it != keys.end()) key_property = it->second;
}

MessageOr<storage::EdgeIndex> resolve_relationship_row(RelationshipKeyResolver& r, std::string_view label_prefix,
                                                       std::string_view source_type, const Value& source_id,
                                                       std::string_view target_type, const Value& target_id,
                                                       const std::optional<Value>& key) {
  // Built before any lookup so that each failure below can name the row. With prefix "rows[2] "
  // and ids displayed as 7 and 9 it reads "rows[2] (Person id=7)-[:KNOWS]->(Person id=9)".
  const std::string label =
      fmt::format("{}({} id={})-[:{}]->({} id={})", label_prefix, source_type, address_value_text(source_id),
                  r.relationship_type, target_type, address_value_text(target_id));
  auto source = indexes::lookup_node_by_id(r.graph, source_type, source_id);
  if (!source)
    return fail_text(fmt::format("{}: no '{}' node has id {}", label, source_type, address_value_text(source_id)));
  auto target = indexes::lookup_node_by_id(r.graph, target_type, target_id);
  if (!target)
    return fail_text(fmt::format("{}: no '{}' node has id {}", label, target_type, address_value_text(target_id)));
  // The pair is directed: (a, b) and (b, a) are separate groups with separate entries.
  const std::pair<storage::NodeIndex, storage::NodeIndex> pair{*source, *target};
  // Only pairs joined by several relationships reach the cache. A pair with none or one returns
  // before the emplace below and is walked again for the next row that names it.
  if (auto cached = r.groups.find(pair); cached != r.groups.end())
    return pick_in_group(r, cached->second, key, *source, *target, label);
  const std::vector<storage::EdgeIndex> members =
      relationships_between(r.graph, name_key(r.relationship_type), *source, *target);
  if (members.empty())
    return fail_text(fmt::format("{}: no '{}' relationship connects those nodes", label, r.relationship_type));
  if (members.size() == 1) {
    // A lone relationship is unambiguous, so no key is needed even if the type has a key property.
    // A key that is given must still match, otherwise the row would silently land on a
    // relationship other than the one it describes.
    if (!key) return members.front();
    if (!r.key_property)
      return fail_text(fmt::format("{} gives key {}, but relationship_keys names no key property for '{}'", label,
                                   address_value_text(*key), r.relationship_type));
    std::optional<Value> stored = relationship_property_value(r.graph, members.front(), *r.key_property);
    if (stored && value_equals(*stored, *key)) return members.front();
    return fail_text(fmt::format("{}: the '{}' relationship between those nodes has {}={}, not {}", label,
                                 r.relationship_type, *r.key_property,
                                 stored ? address_value_text(*stored) : "no value", address_value_text(*key)));
  }
  // Starts as an empty member list, the variant's first alternative. Holding a string instead is
  // what marks the group as refused.
  RelationshipKeyResolver::GroupEntry entry;
  if (!r.key_property) {
    entry = fmt::format("relationship_keys names no key property for '{}'", r.relationship_type);
  } else {
    std::vector<RelationshipKeyResolver::Member> keyed;
    for (storage::EdgeIndex e : members) {
      std::optional<Value> v = relationship_property_value(r.graph, e, *r.key_property);
      // A null value counts as no value, since it cannot tell one member from another.
      if (!v || v->is_null()) {
        entry = fmt::format("a member has no '{}' value", *r.key_property);
        break;
      }
      // Uses the same value_equals as the search in pick_in_group, so two members that one key
      // would match directly as duplicates are caught here. For keys 1, 2, 1 the third member
      // stops the loop and the entry becomes the "repeats the value 1" reason.
      const bool repeated =
          std::any_of(keyed.begin(), keyed.end(), [&](const auto& m) { return value_equals(m.key, *v); });
      if (repeated) {
        entry = fmt::format("'{}' repeats the value {} within the group", *r.key_property, address_value_text(*v));
        break;
      }
      keyed.push_back(RelationshipKeyResolver::Member{std::move(*v), e});
    }
    // The members gathered before a break are dropped; they are installed only if no reason was
    // recorded.
    if (!std::holds_alternative<std::string>(entry)) entry = std::move(keyed);
  }
  // Refusals are stored as well, so later rows on this pair get the same reason without reading
  // the group again. The entry depends on the group alone and not on this row's key, which
  // pick_in_group applies afterwards.
  auto [it, inserted] = r.groups.emplace(pair, std::move(entry));
  return pick_in_group(r, it->second, key, *source, *target, label);
}

MessageOr<std::vector<storage::EdgeIndex>> resolve_relationship_addresses(const DirGraph& g,
                                                                          std::string_view relationship_type,
                                                                          std::span<const RelationshipAddress> rows,
                                                                          const RelationshipKeys& keys) {
  // The records it reads from a disk graph's maps live until it returns.
  const storage::ArenaGuard read_guard = storage::begin_arena_guard(g.backend);
  std::optional<EndpointTypes> seen;
  // The graph scan is paid for only if at least one row leaves out a type. The same condition
  // guarantees that `seen` is set wherever it is dereferenced in the loop.
  const bool untyped = std::any_of(rows.begin(), rows.end(),
                                   [](const RelationshipAddress& a) { return !a.source_type || !a.target_type; });
  if (untyped) seen = relationship_endpoint_types(g, relationship_type);
  RelationshipKeyResolver resolver(g, relationship_type, keys);
  std::vector<storage::EdgeIndex> out;
  out.reserve(rows.size());
  // Maps each resolved slot to the first row that named it.
  absl::flat_hash_map<storage::EdgeIndex, std::size_t> first_row;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const RelationshipAddress& a = rows[i];
    std::string source_type, target_type;
    if (a.source_type && a.target_type) {
      source_type = *a.source_type;
      target_type = *a.target_type;
    } else {
      // A row may give just one of its two types; the given one passes through unchanged and the
      // other is inferred.
      source_type = TESSEL_TRY_MSG(resolve_endpoint_type(*seen, a.source_type, "source", relationship_type, i));
      target_type = TESSEL_TRY_MSG(resolve_endpoint_type(*seen, a.target_type, "target", relationship_type, i));
    }
    const std::string prefix = fmt::format("rows[{}] ", i);
    storage::EdgeIndex slot = TESSEL_TRY_MSG(
        resolve_relationship_row(resolver, prefix, source_type, a.source_id, target_type, a.target_id, a.key));
    // Differently written rows can reach one relationship, for example one with its types spelled
    // out and one with them inferred. try_emplace keeps the earlier index on a duplicate, so if
    // rows 0 and 4 collide the message names rows[0] and rows[4].
    auto [it, inserted] = first_row.try_emplace(slot, i);
    if (!inserted)
      return fail_text(fmt::format("rows[{}] and rows[{}] both name relationship {}; give each relationship one row",
                                   it->second, i, slot));
    out.push_back(slot);
  }
  return out;
}

MessageOr<std::vector<RelationshipVectorRowOut>> relationship_vector_rows(const DirGraph& g,
                                                                          std::string_view relationship_type,
                                                                          std::string_view text_column,
                                                                          const RelationshipKeys& keys) {
  // The records it reads from a disk graph's maps live until it returns.
  const storage::ArenaGuard read_guard = storage::begin_arena_guard(g.backend);
  std::vector<RelationshipVectorRowOut> out;
  const EmbeddingStore* store = find_relationship_store(g, relationship_type, text_column);
  // A missing store is an empty result, not a failure.
  if (store == nullptr) return out;
  std::optional<std::string> key_property;
  if (auto it = keys.find(relationship_type); it != keys.end()) key_property = it->second;
  // A group whose members a named key cannot tell apart is refused, once per
  // (source, target) pair.
  std::set<std::pair<storage::NodeIndex, storage::NodeIndex>> groups_checked;
  const auto dim = static_cast<std::size_t>(store->dimension);
  for (std::size_t row = 0; row < store->slot_to_entity.size(); ++row) {
    const auto slot = static_cast<storage::EdgeIndex>(store->slot_to_entity[row]);
    auto ends = storage::edge_endpoints_by_index(g.backend, slot);
    if (!ends) continue;
    // The insert doubles as the test: it reports true only the first time a pair is seen, so a
    // group with many vectors is checked once.
    if (key_property && groups_checked.insert(*ends).second) {
      const std::vector<storage::EdgeIndex> members =
          relationship_group_members(g, ends->first, ends->second, relationship_type);
      // A pair with one relationship is not checked, so its row may be listed without a key even
      // when a key property is named.
      if (members.size() > 1) {
        auto keyed = check_group_keys(g, members, *key_property);
        if (!keyed.ok())
          return fail_text(fmt::format(
              "Relationship embedding store '{}.{}': {}, and {}; the key named in relationship_keys must be unique "
              "within each group",
              relationship_type, text_column,
              describe_relationship_group(g, relationship_type, ends->first, ends->second, members.size()),
              keyed.message()));
      }
    }
    auto source_type = storage::backend_node_type(g.backend, ends->first);
    auto target_type = storage::backend_node_type(g.backend, ends->second);
    const std::string* source_name = source_type ? g.interner->find(*source_type) : nullptr;
    const std::string* target_name = target_type ? g.interner->find(*target_type) : nullptr;
    if (source_name == nullptr || target_name == nullptr) continue;
    RelationshipVectorRowOut r;
    // A node without a readable id is listed with a default Value rather than being skipped.
    r.source_id = storage::backend_node_id(g.backend, ends->first).value_or(Value());
    r.target_id = storage::backend_node_id(g.backend, ends->second).value_or(Value());
    r.source_type = *source_name;
    r.target_type = *target_name;
    if (key_property) {
      r.key = relationship_property_value(g, slot, *key_property);
      // Null is folded into none, so both sort alike and the caller sees one form of "no key".
      if (r.key && r.key->is_null()) r.key.reset();
    }
    // Vectors lie end to end in the store's data in row order: with dimension 4, row 2 takes
    // floats 8 to 11.
    const auto begin = store->data.begin() + static_cast<std::ptrdiff_t>(row * dim);
    r.vector.assign(begin, begin + static_cast<std::ptrdiff_t>(dim));
    r.slot = slot;
    out.push_back(std::move(r));
  }
  auto key_order = [](const std::optional<Value>& a, const std::optional<Value>& b) {
    // With either side missing, only presence is compared. false orders before true, so a row
    // without a key comes first, and two such rows tie.
    if (!a || !b) return std::weak_ordering(a.has_value() <=> b.has_value());
    return compare_values(*a, *b);
  };
  std::sort(out.begin(), out.end(), [&](const RelationshipVectorRowOut& a, const RelationshipVectorRowOut& b) {
    if (a.source_type != b.source_type) return a.source_type < b.source_type;
    if (auto c = compare_values(a.source_id, b.source_id); c != 0) return c < 0;
    if (a.target_type != b.target_type) return a.target_type < b.target_type;
    if (auto c = compare_values(a.target_id, b.target_id); c != 0) return c < 0;
    if (auto c = key_order(a.key, b.key); c != 0) return c < 0;
    // std::sort is not stable, so the slot decides between rows whose addresses are equal.
    return a.slot < b.slot;
  });
  return out;
}

}  // namespace tessel::embeddings
