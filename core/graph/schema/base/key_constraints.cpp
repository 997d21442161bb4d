/*
 * Keeps unique and node keys over node properties: each key has an index from value tuple to the
 * node holding it, in SchemaState beside the required fields and primary keys that decide which
 * kind a key is. Declaring a key scans the stored nodes through a NodeKeyReader and refuses on
 * duplicates. For a write, node_key_tuples makes the candidates, find_key_conflict tests them and
 * insert_key_tuples then records them; drop_constraint_tuples takes a node's tuples out. A node
 * with a missing or Null key value stays out of the index, so it conflicts with nothing.
 */
#include "graph/schema/base/key_constraints.h"

#include <algorithm>

namespace tessel {
namespace {

std::vector<std::string> sorted_distinct(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

// Two keys are the same when they cover the same set of properties: (b, a) and (a, b, b) both
// match a sorted (a, b). The third argument must already have gone through sorted_distinct.
bool same_identity(const KeyConstraintId& key, std::string_view node_type, const std::vector<std::string>& sorted) {
  return key.node_type == node_type && sorted_distinct(key.properties) == sorted;
}

void flush(const NodeKeyReader& reader) {
  if (reader.flush_pending_index_work) reader.flush_pending_index_work();
}

// The node's tuple for a property list, or nothing when a value is absent or Null.
std::optional<ValueList> tuple_of(const NodeKeyReader& reader, std::uint32_t node,
                                  const std::vector<std::string>& properties) {
  ValueList tuple;
  tuple.reserve(properties.size());
  for (const std::string& p : properties) {
    std::optional<Value> v = reader.node_value(node, p);
    if (!v || v->is_null()) return std::nullopt;
    tuple.push_back(std::move(*v));
  }
  return tuple;
}

bool contains(const std::vector<std::string>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

}  // namespace

void add_schema_required_field(SchemaState& state, std::string_view node_type, std::string_view property) {
  if (!state.schema) state.schema.emplace();
  NodeSchemaDefinition& decl = state.schema->node_schemas[std::string(node_type)];
  // Sorting after the append also removes a repeat, so adding the same property twice leaves one
  // entry.
  decl.required_fields.emplace_back(property);
  decl.required_fields = sorted_distinct(std::move(decl.required_fields));
}

std::vector<std::string> declared_required_fields(const SchemaState& state, std::string_view node_type) {
  if (!state.schema) return {};
  auto it = state.schema->node_schemas.find(std::string(node_type));
  if (it == state.schema->node_schemas.end()) return {};
  return it->second.required_fields;
}

std::optional<std::string> primary_key_of(const SchemaState& state, std::string_view node_type) {
  if (!state.schema) return std::nullopt;
  auto it = state.schema->node_schemas.find(std::string(node_type));
  if (it == state.schema->node_schemas.end()) return std::nullopt;
  return it->second.primary_key;
}

// A primary key counts as required even when not declared so. It is appended at the end, so the
// list may be unsorted; callers here only search it.
std::vector<std::string> required_or_key_fields(const SchemaState& state, std::string_view node_type) {
  std::vector<std::string> out = declared_required_fields(state, node_type);
  if (std::optional<std::string> pk = primary_key_of(state, node_type); pk && !contains(out, *pk)) {
    out.push_back(std::move(*pk));
  }
  return out;
}

bool auto_timestamp_enabled(const SchemaState& state, std::string_view connection_type) {
  if (!state.schema) return false;
  auto it = state.schema->connection_schemas.find(std::string(connection_type));
  return it != state.schema->connection_schemas.end() && it->second.auto_timestamp.value_or(false);
}

// Judges by the schema as it is now. With first and last required, (last, first) is a NodeKey;
// with only first required it is Unique. A lone primary key is a NodeKey too.
ConstraintKind key_constraint_kind(const SchemaState& state, std::string_view node_type,
                                   const std::vector<std::string>& properties) {
  if (properties.size() == 1) {
    if (std::optional<std::string> pk = primary_key_of(state, node_type); pk && *pk == properties[0]) {
      return ConstraintKind::NodeKey;
    }
  }
  if (!properties.empty()) {
    const std::vector<std::string> required = required_or_key_fields(state, node_type);
    if (!required.empty() && std::all_of(properties.begin(), properties.end(),
                                         [&](const std::string& p) { return contains(required, p); })) {
      return ConstraintKind::NodeKey;
    }
  }
  return ConstraintKind::Unique;
}

const KeyConstraintId* find_key_constraint(const SchemaState& state, std::string_view node_type,
                                           const std::vector<std::string>& properties) {
  const std::vector<std::string> wanted = sorted_distinct(properties);
  // lower_bound with an empty property list lands on the type's first key, and the loop ends at
  // the next type. This relies on KeyConstraintId ordering by node_type first, with the empty list
  // ahead of others.
  for (auto it = state.key_indexes.lower_bound(KeyConstraintId{std::string(node_type), {}});
       it != state.key_indexes.end() && it->first.node_type == node_type; ++it) {
    if (same_identity(it->first, node_type, wanted)) return &it->first;
  }
  return nullptr;
}

void drop_key_index(SchemaState& state, std::string_view node_type, const std::vector<std::string>& properties) {
  KeyConstraintId key{std::string(node_type), properties};
  state.key_indexes.erase(key);
  std::erase(state.unique_constraint_keys, key);
}

// The first node read with a tuple keeps the entry. If nodes 4, 7 and 9 share one, the index holds
// 4, duplicates is 2 and first_duplicate is that tuple, so the count is of surplus nodes, not of
// distinct values.
KeyTupleScan collect_key_tuples_of_type(const NodeKeyReader& reader, std::string_view node_type,
                                        const std::vector<std::string>& properties) {
  KeyTupleScan scan;
  for (std::uint32_t node : reader.nodes_of_type(node_type)) {
    std::optional<ValueList> tuple = tuple_of(reader, node, properties);
    if (!tuple) continue;
    auto [it, inserted] = scan.index.try_emplace(std::move(*tuple), node);
    if (!inserted) {
      ++scan.duplicates;
      if (!scan.first_duplicate) scan.first_duplicate = it->first;
    }
  }
  return scan;
}

std::optional<ConstraintFinding> add_key_constraint(SchemaState& state, const NodeKeyReader& reader,
                                                    std::string_view node_type,
                                                    const std::vector<std::string>& properties) {
  flush(reader);
  // tuple_of gives an empty tuple for an empty list, so all nodes of the type would collide with
  // each other; the case is refused before any scan, with a count of 0.
  if (properties.empty()) {
    return ConstraintFinding{
        std::string(node_type), {}, {FindingDetail::DuplicatesInData{{}, 0}}, false, ConstraintKind::Unique};
  }
  // Declaring (b, a) over a stored (a, b) replaces it, so the two never stand side by side as
  // separate keys.
  if (const KeyConstraintId* existing = find_key_constraint(state, node_type, properties)) {
    // existing points at the map entry about to be erased; the copy keeps the arguments valid
    // throughout the call.
    const KeyConstraintId copy = *existing;
    drop_key_index(state, copy.node_type, copy.properties);
  }
  KeyTupleScan scan = collect_key_tuples_of_type(reader, node_type, properties);
  if (scan.duplicates != 0) {
    return ConstraintFinding{
        std::string(node_type),
        properties,
        {FindingDetail::DuplicatesInData{scan.first_duplicate.value_or(ValueList{}), scan.duplicates}},
        false,
        key_constraint_kind(state, node_type, properties)};
  }
  KeyConstraintId key{std::string(node_type), properties};
  state.key_indexes.insert_or_assign(key, CowRef<TupleIndex>::make(std::move(scan.index)));
  state.unique_constraint_keys.push_back(std::move(key));
  return std::nullopt;
}

bool drop_unique_constraint(SchemaState& state, const NodeKeyReader& reader, std::string_view node_type,
                            const std::vector<std::string>& properties) {
  flush(reader);
  // This record goes even when no key index is found; the result reports only the index.
  state.ddl_unique_constraints.erase({std::string(node_type), sorted_distinct(properties)});
  if (const KeyConstraintId* existing = find_key_constraint(state, node_type, properties)) {
    const KeyConstraintId copy = *existing;
    drop_key_index(state, copy.node_type, copy.properties);
    return true;
  }
  return false;
}

void drop_schema_key_constraint(SchemaState& state, const NodeKeyReader& reader, const KeyConstraintId& key) {
  // A key still listed in ddl_unique_constraints is kept. The test must come first, since
  // drop_unique_constraint erases that record.
  if (state.ddl_unique_constraints.contains({key.node_type, sorted_distinct(key.properties)})) return;
  drop_unique_constraint(state, reader, key.node_type, key.properties);
}

// Gives one candidate per key of the type that the node fills completely; a key on (a, b) is left
// out when b is Null.
std::vector<KeyCandidate> node_key_tuples(const SchemaState& state, const NodeKeyReader& reader,
                                          std::string_view node_type, std::uint32_t node) {
  std::vector<KeyCandidate> out;
  const auto first = state.key_indexes.lower_bound(KeyConstraintId{std::string(node_type), {}});
  // Each property is read once, however many keys of the type share it.
  std::map<std::string, std::optional<Value>, std::less<>> values;
  for (auto it = first; it != state.key_indexes.end() && it->first.node_type == node_type; ++it) {
    for (const std::string& p : it->first.properties) {
      if (!values.contains(p)) values.emplace(p, reader.node_value(node, p));
    }
  }
  for (auto it = first; it != state.key_indexes.end() && it->first.node_type == node_type; ++it) {
    KeyCandidate c{it->first.node_type, it->first.properties, {}};
    bool complete = true;
    for (const std::string& p : it->first.properties) {
      // The first pass has put every property in the map, absent ones as nullopt, so find cannot
      // fail here.
      const std::optional<Value>& v = values.find(p)->second;
      if (!v || v->is_null()) {
        complete = false;
        break;
      }
      c.values.push_back(*v);
    }
    if (complete) out.push_back(std::move(c));
  }
  return out;
}

ConstraintFinding duplicate_finding(const SchemaState& state, const KeyCandidate& candidate) {
  return ConstraintFinding{candidate.node_type,
                           candidate.properties,
                           {FindingDetail::DuplicateOnWrite{candidate.values}},
                           false,
                           key_constraint_kind(state, candidate.node_type, candidate.properties)};
}

// With update set, a hit on node itself is no conflict: node 5 saved again with the same email
// passes, but fails if the entry holds 8. Without it any hit conflicts and node is not looked at.
// Only the indexes are read, so candidates are not compared with one another.
std::optional<ConstraintFinding> find_key_conflict(const SchemaState& state,
                                                   const std::vector<KeyCandidate>& candidates, bool update,
                                                   std::uint32_t node) {
  if (state.key_indexes.empty()) return std::nullopt;
  for (const KeyCandidate& c : candidates) {
    auto idx = state.key_indexes.find(KeyConstraintId{c.node_type, c.properties});
    if (idx == state.key_indexes.end()) continue;
    auto hit = idx->second->find(c.values);
    if (hit == idx->second->end()) continue;
    if (!update || hit->second != node) return duplicate_finding(state, c);
  }
  return std::nullopt;
}

void insert_key_tuples(SchemaState& state, const std::vector<KeyCandidate>& candidates, std::uint32_t node) {
  for (const KeyCandidate& c : candidates) {
    auto idx = state.key_indexes.find(KeyConstraintId{c.node_type, c.properties});
    if (idx == state.key_indexes.end()) continue;
    // Replaces the present holder without asking, so find_key_conflict has to run first.
    idx->second.make_mut().insert_or_assign(c.values, node);
  }
}

void drop_constraint_tuples(SchemaState& state, const std::vector<KeyCandidate>& candidates, std::uint32_t node) {
  for (const KeyCandidate& c : candidates) {
    auto idx = state.key_indexes.find(KeyConstraintId{c.node_type, c.properties});
    if (idx == state.key_indexes.end()) continue;
    auto hit = idx->second->find(c.values);
    // Removes only what this node holds; if the tuple now belongs to another node, erasing it
    // would let a later duplicate through. Checking before make_mut also leaves the index alone
    // when there is nothing to remove.
    if (hit == idx->second->end() || hit->second != node) continue;
    idx->second.make_mut().erase(c.values);
  }
}

// Duplicates met on the way are not reported: the first node read keeps the tuple.
// audit_key_constraints is the function that reports them.
void rebuild_key_tuple_indexes(SchemaState& state, const NodeKeyReader& reader, const std::set<std::string>& types) {
  if (types.empty() || state.key_indexes.empty()) return;
  for (auto& [key, index] : state.key_indexes) {
    if (!types.contains(key.node_type)) continue;
    index = CowRef<TupleIndex>::make(collect_key_tuples_of_type(reader, key.node_type, key.properties).index);
  }
}

// The result tells whether the field was listed as required. A primary key goes on counting as
// required through required_or_key_fields.
bool drop_node_not_null(SchemaState& state, std::string_view node_type, std::string_view property) {
  state.ddl_not_null_constraints.erase({std::string(node_type), std::string(property)});
  if (!state.schema) return false;
  auto it = state.schema->node_schemas.find(std::string(node_type));
  if (it == state.schema->node_schemas.end()) return false;
  return std::erase(it->second.required_fields, property) > 0;
}

void register_named_constraint(SchemaState& state, std::string name, NamedConstraint constraint) {
  state.constraint_names.insert_or_assign(std::move(name), std::move(constraint));
}

// Checks whether what a named constraint stands for is still in force: node keys and required
// fields are looked up in the state, the rest through the callbacks. An unset callback counts as
// not backed.
bool constraint_is_backed(const SchemaState& state, const NamedConstraint& c, const OtherConstraintRegistries& others) {
  auto every = [&](auto&& pred) { return std::all_of(c.properties.begin(), c.properties.end(), pred); };
  if (c.entity == ConstraintEntity::Relationship) {
    switch (c.kind) {
      case ConstraintKind::NotNull:
        return every([&](const std::string& p) {
          return others.relationship_not_null && others.relationship_not_null(c.node_type, p);
        });
      case ConstraintKind::PropertyType:
        return every([&](const std::string& p) {
          return others.relationship_property_type && others.relationship_property_type(c.node_type, p);
        });
      case ConstraintKind::Unique:
      case ConstraintKind::NodeKey: return false;  // relationship keys live with the relationship gate
    }
    return false;
  }
  switch (c.kind) {
    case ConstraintKind::Unique: return find_key_constraint(state, c.node_type, c.properties) != nullptr;
    // Needs both halves: the key index, and each property required. Dropping NOT NULL from one
    // property that is not the primary key is enough to make this false.
    case ConstraintKind::NodeKey: {
      if (!find_key_constraint(state, c.node_type, c.properties)) return false;
      const std::vector<std::string> required = required_or_key_fields(state, c.node_type);
      return every([&](const std::string& p) { return contains(required, p); });
    }
    case ConstraintKind::NotNull: {
      const std::vector<std::string> required = required_or_key_fields(state, c.node_type);
      return every([&](const std::string& p) { return contains(required, p); });
    }
    case ConstraintKind::PropertyType:
      return every(
          [&](const std::string& p) { return others.node_property_type && others.node_property_type(c.node_type, p); });
  }
  return false;
}

// Scans the stored nodes again instead of reading the indexes, since an index keeps one node per
// tuple and cannot show a duplicate. The indexes stay as they are.
std::vector<ConstraintFinding> audit_key_constraints(SchemaState& state, const NodeKeyReader& reader) {
  flush(reader);
  std::vector<ConstraintFinding> out;
  for (const auto& [key, _] : state.key_indexes) {
    KeyTupleScan scan = collect_key_tuples_of_type(reader, key.node_type, key.properties);
    if (scan.duplicates == 0) continue;
    out.push_back(ConstraintFinding{
        key.node_type,
        key.properties,
        {FindingDetail::DuplicatesInData{scan.first_duplicate.value_or(ValueList{}), scan.duplicates}},
        false,
        key_constraint_kind(state, key.node_type, key.properties)});
  }
  return out;
}

}  // namespace tessel
