/*
 * Looks up, lists and removes constraint entries in registries the caller passes in, and decides
 * whether a write to one relationship property must be refused. The write check builds on the
 * lookups: a non-null value is tested only against the declared type, a null or absent one only
 * against the NOT NULL set. Nothing here locks, so a registry must not change while a call reads
 * it.
 */
#include "graph/mutation/base/constraint_registries.h"

namespace tessel::mutation {

bool has_relationship_not_null(const ConstraintRegistries& r, std::string_view type, std::string_view property) {
  return r.rel_ddl_not_null_constraints.contains(std::pair{std::string(type), std::string(property)});
}

std::vector<std::string> relationship_not_null_properties(const ConstraintRegistries& r, std::string_view type) {
  std::vector<std::string> out;
  // The empty property sorts before any other, so the search lands on the type's first entry. With
  // (KNOWS, since), (KNOWS, weight) and (LIKES, since), asking for KNOWS starts at since and ends
  // at LIKES.
  for (auto it = r.rel_ddl_not_null_constraints.lower_bound(std::pair{std::string(type), std::string()});
       it != r.rel_ddl_not_null_constraints.end() && it->first == type; ++it)
    out.push_back(it->second);
  return out;
}

bool relationship_type_has_constraints(const ConstraintRegistries& r, std::string_view type) {
  auto it = r.rel_ddl_not_null_constraints.lower_bound(std::pair{std::string(type), std::string()});
  if (it != r.rel_ddl_not_null_constraints.end() && it->first == type) return true;
  // The type's key alone counts as a constraint, which holds only while emptied inner maps are
  // dropped.
  return r.rel_ddl_property_type_constraints.find(type) != r.rel_ddl_property_type_constraints.end();
}

std::optional<DeclaredPropertyType> declared_type_of(const PropertyTypeRegistry& registry, std::string_view type,
                                                     std::string_view property) {
  // The transparent comparator lets the views be searched without building strings.
  auto t = registry.find(type);
  if (t == registry.end()) return std::nullopt;
  auto p = t->second.find(property);
  if (p == t->second.end()) return std::nullopt;
  return p->second;
}

std::vector<std::tuple<std::string, std::string, DeclaredPropertyType>> property_type_constraints(
    const PropertyTypeRegistry& registry) {
  std::vector<std::tuple<std::string, std::string, DeclaredPropertyType>> out;
  for (const auto& [type, props] : registry)
    for (const auto& [prop, declared] : props) out.emplace_back(type, prop, declared);
  return out;
}

bool remove_relationship_not_null(ConstraintRegistries& r, std::string_view type, std::string_view property) {
  return r.rel_ddl_not_null_constraints.erase(std::pair{std::string(type), std::string(property)}) > 0;
}

std::optional<DeclaredPropertyType> remove_property_type(PropertyTypeRegistry& registry, std::string_view type,
                                                         std::string_view property) {
  auto t = registry.find(type);
  if (t == registry.end()) return std::nullopt;
  auto p = t->second.find(property);
  if (p == t->second.end()) return std::nullopt;
  // Copied out first, because the erase invalidates p.
  DeclaredPropertyType removed = p->second;
  t->second.erase(p);
  // Otherwise relationship_type_has_constraints would still report a type with no declarations
  // left.
  if (t->second.empty()) registry.erase(t);
  return removed;
}

std::optional<ConstraintFinding> relationship_property_type_violation(DeclaredPropertyType declared,
                                                                      std::string_view type, std::string_view property,
                                                                      const Value& value) {
  auto f = property_type_mismatch(declared, type, property, value.tag());
  if (f) f->on_relationship = true;
  return f;
}

std::optional<GraphError> check_relationship_property_write(const ConstraintRegistries& r, std::string_view type,
                                                            std::string_view property, const Value* value) {
  // A null pointer and a Null value take the same path: setting a NOT NULL property to Null is
  // refused just as removing it is.
  if (value != nullptr && value->tag() != ValueTag::Null) {
    auto declared = declared_type_of(r.rel_ddl_property_type_constraints, type, property);
    if (!declared) return std::nullopt;
    auto violation = relationship_property_type_violation(*declared, type, property, *value);
    if (!violation) return std::nullopt;
    return constraint_refusal(std::move(*violation));
  }
  if (!has_relationship_not_null(r, type, property)) return std::nullopt;
  ConstraintFinding f;
  // The field holds the relationship type's name here; on_relationship marks it as such.
  f.node_type = std::string(type);
  f.properties = {std::string(property)};
  f.detail.v = FindingDetail::MissingOnWrite{std::string(property)};
  f.on_relationship = true;
  f.kind = ConstraintKind::NotNull;
  return constraint_refusal(std::move(f));
}

}  // namespace tessel::mutation
