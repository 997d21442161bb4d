/*
 * Plays one property change through on value maps. The names that the type's keys, required fields
 * and primary key mention are read into a map of current values, the change is applied to a copy
 * of it, and the required-field test and the key tuples are then worked out from these maps. The
 * first failure ends the check, in the order declared type, missing field, duplicate key.
 */
#include "graph/mutation/update_check.h"

#include <algorithm>
#include <map>

#include "graph/mutation/mutation_batch.h"
#include "graph/storage/backend/graph_backend.h"

namespace tessel::mutation {

namespace {

using ValueMap = std::map<std::string, Value, std::less<>>;

std::optional<Value> read_named(const DirGraph& g, std::string_view type, storage::NodeIndex n, std::string_view name) {
  std::string_view resolved = resolve_field_alias(g, type, name);
  std::optional<Value> v;
  if (resolved == "title") {
    v = storage::backend_node_title(g.backend, n);
  } else if (resolved == "id") {
    v = storage::backend_node_id(g.backend, n);
  } else {
    v = storage::node_property_by_index(g.backend, n, name_key(resolved));
  }
  // Null counts as absent. Together with the erase on a Null update this keeps Null out of both
  // maps, so finding a name there means it has a value.
  if (v && v->tag() == ValueTag::Null) return std::nullopt;
  return v;
}

// A key with a part missing gives no tuple, and so takes no part in the duplicate test.
std::optional<ValueList> tuple_from(const ValueMap& values, const std::vector<std::string>& properties) {
  ValueList out;
  for (const auto& p : properties) {
    auto it = values.find(p);
    if (it == values.end()) return std::nullopt;
    out.push_back(it->second);
  }
  return out;
}

}  // namespace

std::variant<KeyTupleChange, ConstraintFinding> check_update_constraints(
    const DirGraph& g, const ConstraintRegistries& registries, std::string_view node_type, storage::NodeIndex node,
    std::string_view property, const std::optional<Value>& value) {
  const SchemaState& schema = g.schema;
  if (value) {
    if (auto declared = declared_type_of(registries.ddl_property_type_constraints, node_type, property)) {
      if (auto f = property_type_mismatch(*declared, node_type, property, value->tag())) return *f;
    }
  }

  std::vector<const KeyConstraintId*> keys;
  // Relies on ids sorting by node type first, so that the type's keys lie next to each other from
  // the empty property list on.
  for (auto it = schema.key_indexes.lower_bound(KeyConstraintId{std::string(node_type), {}});
       it != schema.key_indexes.end() && it->first.node_type == node_type; ++it)
    keys.push_back(&it->first);
  const std::vector<std::string> required = declared_required_fields(schema, node_type);
  const std::optional<std::string> primary = primary_key_of(schema, node_type);

  std::vector<std::string> names;
  for (const auto* k : keys) names.insert(names.end(), k->properties.begin(), k->properties.end());
  names.insert(names.end(), required.begin(), required.end());
  if (primary) names.push_back(*primary);
  if (names.empty()) return KeyTupleChange{};
  names.emplace_back(kProvisionalProperty);
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());

  ValueMap before;
  for (const auto& n : names)
    if (auto v = read_named(g, node_type, node, n)) before.emplace(n, std::move(*v));
  ValueMap after = before;
  if (value && value->tag() != ValueTag::Null) {
    after.insert_or_assign(std::string(property), *value);
  } else if (auto it = after.find(property); it != after.end()) {
    after.erase(it);
  }

  // Read after the change, so setting the flag lifts the required-field test at once and clearing
  // it brings the test back. Key duplicates are tested either way.
  auto prov = after.find(kProvisionalProperty);
  const bool provisional = prov != after.end() && prov->second.as_bool() && *prov->second.as_bool();
  if (!provisional) {
    std::vector<std::string> must = required;
    if (primary) must.push_back(*primary);
    for (const auto& name : must) {
      if (name == "type" || after.contains(name)) continue;
      ConstraintFinding f;
      f.node_type = std::string(node_type);
      f.properties = {name};
      f.detail.v = FindingDetail::MissingOnWrite{name};
      f.kind = primary && *primary == name ? ConstraintKind::NodeKey : ConstraintKind::NotNull;
      return std::move(f);
    }
  }

  KeyTupleChange change;
  // For a key on (a, b), a node with a = 1 that gains b = 2 removes nothing and adds (1, 2). A
  // complete key the change does not touch appears in both lists with the same tuple.
  for (const auto* k : keys) {
    if (auto t = tuple_from(before, k->properties)) change.removed.push_back({*k, std::move(*t)});
    if (auto t = tuple_from(after, k->properties)) change.added.push_back({*k, std::move(*t)});
  }
  for (const auto& t : change.added) {
    const TupleIndex& index = *schema.key_indexes.at(t.key);
    auto hit = index.find(t.values);
    // The node's own entry is no duplicate: an untouched key finds it here.
    if (hit == index.end() || hit->second == node) continue;
    ConstraintFinding f;
    f.node_type = std::string(node_type);
    f.properties = t.key.properties;
    f.detail.v = FindingDetail::DuplicateOnWrite{t.values};
    f.kind = key_constraint_kind(schema, node_type, t.key.properties);
    return std::move(f);
  }
  return change;
}

}  // namespace tessel::mutation
