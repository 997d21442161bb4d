/*
 * Removes from a graph the constraints and schema rules that name a provenance key.
 * drop_provenance_constraints takes the schemas, the unique keys, the NOT NULL sets and the
 * property type registries through small helpers, which erase entries in place and append texts to
 * one shared list. If that list has entries, prune_constraint_names drops the names whose
 * constraint is gone, and the sorted texts are printed and returned. The pruning compares names
 * with what the graph still declares, so it has to come after the erasing.
 */
#include "graph/io/file/provenance_scrub.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <string_view>

#include <fmt/format.h>

#include "graph/schema/base/key_constraints.h"
#include "graph/schema/base/provenance.h"

namespace tessel::graph_file {

namespace {

// One such key among several is enough. A unique group then goes as a whole; taking just the key k
// out of (a, k) would leave (a), a stricter rule than the one declared.
bool names_provenance_key(const std::vector<std::string>& properties) {
  return std::any_of(properties.begin(), properties.end(), [](const std::string& p) { return is_provenance_key(p); });
}

std::string rule_text(std::string_view prefix, std::string_view type, std::string_view property) {
  return fmt::format("{} {}.{}", prefix, type, property);
}

void scrub_node_schema(const std::string& type, NodeSchemaDefinition& schema, std::vector<std::string>& dropped) {
  // The predicate also records the text, which works because erase_if asks once per element.
  std::erase_if(schema.required_fields, [&](const std::string& f) {
    if (!is_provenance_key(f)) return false;
    dropped.push_back(rule_text("NOT NULL on", type, f));
    return true;
  });
  for (auto it = schema.field_types.begin(); it != schema.field_types.end();) {
    if (is_provenance_key(it->first)) {
      // Recorded before the erase, which destroys the key the text is built from.
      dropped.push_back(rule_text("schema type on", type, it->first));
      it = schema.field_types.erase(it);
    } else {
      ++it;
    }
  }
  if (schema.primary_key && is_provenance_key(*schema.primary_key)) {
    dropped.push_back(rule_text("primary key on", type, *schema.primary_key));
    schema.primary_key.reset();
  }
  if (schema.unique) std::erase_if(*schema.unique, names_provenance_key);
}

void scrub_connection_schema(const std::string& type, ConnectionSchemaDefinition& schema,
                             std::vector<std::string>& dropped) {
  std::erase_if(schema.required_properties, [&](const std::string& p) {
    if (!is_provenance_key(p)) return false;
    dropped.push_back(rule_text("required property on", type, p));
    return true;
  });
  for (auto it = schema.property_types.begin(); it != schema.property_types.end();) {
    if (is_provenance_key(it->first)) {
      dropped.push_back(rule_text("schema type on", type, it->first));
      it = schema.property_types.erase(it);
    } else {
      ++it;
    }
  }
}

// Works on a set of (type, property) pairs; the prefix alone tells node rules from relationship
// rules in the text.
template <class Set>
void scrub_not_null(Set& set, std::string_view prefix, std::vector<std::string>& dropped) {
  for (auto it = set.begin(); it != set.end();) {
    if (is_provenance_key(it->second)) {
      dropped.push_back(rule_text(prefix, it->first, it->second));
      it = set.erase(it);
    } else {
      ++it;
    }
  }
}

void scrub_property_types(mutation::PropertyTypeRegistry& registry, std::string_view prefix,
                          std::vector<std::string>& dropped) {
  for (auto& [type, properties] : registry) {
    for (auto it = properties.begin(); it != properties.end();) {
      if (is_provenance_key(it->first)) {
        dropped.push_back(rule_text(prefix, type, it->first));
        it = properties.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Types left without a property are removed, and so are types that were empty before.
  std::erase_if(registry, [](const auto& entry) { return entry.second.empty(); });
}

// Sorting comes first because unique drops only neighbouring duplicates: b, a, b becomes a, b.
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
  return v;
}

// A key constraint on (type, properties) is still declared somewhere: the
// unique-key list, the constraint statements' set, or the node schema's
// primary key or unique groups.
bool key_declared(const DirGraph& g, const std::string& type, const std::vector<std::string>& properties) {
  // Both sides are sorted, so a constraint on (a, b) matches a key declared as (b, a).
  const std::vector<std::string> wanted = sorted(properties);
  auto same = [&](const std::vector<std::string>& other) { return sorted(other) == wanted; };
  for (const auto& [t, props] : g.unique_constraint_keys)
    if (t == type && same(props)) return true;
  for (const auto& [t, props] : g.schema.ddl_unique_constraints)
    if (t == type && same(props)) return true;
  // Without a schema there is nowhere else to look, and the dereference below needs one.
  if (!g.schema.schema) return false;
  auto it = g.schema.schema->node_schemas.find(type);
  if (it == g.schema.schema->node_schemas.end()) return false;
  // A primary key is one property, so it can match only a constraint on that property alone.
  if (it->second.primary_key && same({*it->second.primary_key})) return true;
  if (it->second.unique) {
    for (const auto& group : *it->second.unique)
      if (same(group)) return true;
  }
  return false;
}

// Tells whether the rule behind a name still stands. A constraint over several properties needs
// the rule on each of them, and for an empty property list the test in every holds trivially.
bool constraint_present(const DirGraph& g, const NamedConstraint& c) {
  auto every = [&](auto&& pred) { return std::all_of(c.properties.begin(), c.properties.end(), pred); };
  const auto& registries = g.constraint_registries;
  if (c.entity == ConstraintEntity::Relationship) {
    switch (c.kind) {
      case ConstraintKind::NotNull:
        return every(
            [&](const std::string& p) { return mutation::has_relationship_not_null(registries, c.node_type, p); });
      case ConstraintKind::PropertyType:
        return every([&](const std::string& p) {
          return mutation::declared_type_of(registries.rel_ddl_property_type_constraints, c.node_type, p).has_value();
        });
      case ConstraintKind::Unique:
      case ConstraintKind::NodeKey: return true;  // kept with the relationship records, which this pass leaves alone
    }
    return true;
  }
  const std::vector<std::string> required = required_or_key_fields(g.schema, c.node_type);
  // A property counts as required through the schema or through the separate NOT NULL set.
  auto is_required = [&](const std::string& p) {
    return std::find(required.begin(), required.end(), p) != required.end() ||
           g.schema.ddl_not_null_constraints.contains({c.node_type, p});
  };
  switch (c.kind) {
    case ConstraintKind::Unique: return key_declared(g, c.node_type, c.properties);
    // A node key is a unique key whose properties are also required; losing either half loses the
    // name.
    case ConstraintKind::NodeKey: return key_declared(g, c.node_type, c.properties) && every(is_required);
    case ConstraintKind::NotNull: return every(is_required);
    case ConstraintKind::PropertyType:
      return every([&](const std::string& p) {
        return mutation::declared_type_of(registries.ddl_property_type_constraints, c.node_type, p).has_value();
      });
  }
  return true;
}

}  // namespace

// Returns false for an entry to be erased, after recording it, for type T and properties a and b,
// as UNIQUE on T(a, b). The caller negates the answer for erase_if.
bool retain_unique_constraint_key(std::vector<std::string>& dropped,
                                  const std::pair<std::string, std::vector<std::string>>& entry) {
  if (!names_provenance_key(entry.second)) return true;
  std::string joined;
  for (const std::string& p : entry.second) {
    if (!joined.empty()) joined += ", ";
    joined += p;
  }
  dropped.push_back(fmt::format("UNIQUE on {}({})", entry.first, joined));
  return false;
}

// Judges by the registries as they are now, so a call before the scrubbing would keep the names of
// rules about to go.
void prune_constraint_names(DirGraph& g) {
  std::erase_if(g.schema.constraint_names, [&](const auto& entry) { return !constraint_present(g, entry.second); });
}

std::vector<std::string> drop_provenance_constraints(DirGraph& g) {
  std::vector<std::string> dropped;
  if (g.schema.schema) {
    for (auto& [type, schema] : g.schema.schema->node_schemas) scrub_node_schema(type, schema, dropped);
    for (auto& [type, schema] : g.schema.schema->connection_schemas) scrub_connection_schema(type, schema, dropped);
  }
  std::erase_if(g.unique_constraint_keys,
                [&](const auto& entry) { return !retain_unique_constraint_key(dropped, entry); });
  std::erase_if(g.schema.ddl_unique_constraints, [](const auto& entry) { return names_provenance_key(entry.second); });
  scrub_not_null(g.schema.ddl_not_null_constraints, "NOT NULL on", dropped);
  scrub_not_null(g.constraint_registries.rel_ddl_not_null_constraints, "NOT NULL on relationship", dropped);
  scrub_property_types(g.constraint_registries.ddl_property_type_constraints, "property type on", dropped);
  scrub_property_types(g.constraint_registries.rel_ddl_property_type_constraints, "property type on relationship",
                       dropped);
  if (dropped.empty()) return dropped;
  prune_constraint_names(g);
  // A rule held both in the node schema and in the NOT NULL set gives the same text twice, such as
  // NOT NULL on T.p, and is reported once.
  dropped = sorted(std::move(dropped));
  for (const std::string& text : dropped) {
    std::string line = fmt::format(
        "tessel: dropped a constraint on load ({}): provenance keys are engine-owned and cannot be constrained\n",
        text);
    std::fputs(line.c_str(), stderr);
  }
  return dropped;
}

}  // namespace tessel::graph_file
