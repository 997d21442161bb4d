/*
 * Turns one NodeView into what a query sees. A key lookup goes from resolve_field_alias to
 * resolve_reserved_property and ends in spatial_property, which answers Null when nothing matches.
 * build_node_value, take_visible_properties and node_property_keys collect names in the same
 * order: stored properties, then aliases, then the names a columnar type lists, with an earlier
 * name blocking a later one. A change to the rule in one of them has to be made in the others, or
 * a node's values and its key list will disagree.
 */
#include "graph/languages/cypher/executor/expression/node_value_keys.h"

#include "graph/languages/cypher/executor/expression/node_visible_properties.h"

#include <algorithm>
#include <array>
#include <set>

#include "datatypes/value_number.h"

namespace tessel::cypher::exec {
namespace {

// The first entry with the name wins. A null pointer means the name is not stored, while a stored
// Null gives a pointer to a Null value; callers rely on that difference. The pointer refers into
// view.stored, so it must not outlive a change to that vector.
const Value* stored_property(const NodeView& view, std::string_view name) {
  for (const auto& [k, v] : view.stored)
    if (k == name) return &v;
  return nullptr;
}

// Takes the null pointer of a failed lookup, so stored_property can be passed straight in.
std::optional<double> numeric(const Value* v) {
  if (!v) return std::nullopt;
  return number_as_double(*v);
}

// Both coordinates must be present and numeric: a latitude of 59 with no longitude gives no point.
std::optional<Value> point_from_fields(const NodeView& view, const std::string& lat_field,
                                       const std::string& lon_field) {
  auto lat = numeric(stored_property(view, lat_field));
  auto lon = numeric(stored_property(view, lon_field));
  if (!lat || !lon) return std::nullopt;
  return Value(Point{*lat, *lon});
}

// A location, geometry or named point that cannot be built does not end the search: a key
// "location" whose fields are incomplete may still be answered by a point or shape of that name. A
// matching shape does end it, with Null if its field is not stored.
Value spatial_property(const NodeView& view, std::string_view key) {
  const SpatialConfig* s = view.spatial;
  if (!s) return Value();
  if (key == "location" && s->location) {
    if (auto p = point_from_fields(view, s->location->first, s->location->second)) return *p;
  }
  if (key == "geometry" && s->geometry) {
    if (const Value* v = stored_property(view, *s->geometry)) return *v;
  }
  for (const auto& [name, fields] : s->points) {
    if (name != key) continue;
    if (auto p = point_from_fields(view, fields.first, fields.second)) return *p;
    break;
  }
  for (const auto& [name, field] : s->shapes) {
    if (name != key) continue;
    const Value* v = stored_property(view, field);
    return v ? *v : Value();
  }
  return Value();
}

bool has_entry(const PropEntries& entries, std::string_view name) {
  return std::any_of(entries.begin(), entries.end(), [&](const PropEntry& e) { return e.first == name; });
}

// The reserved and spatial names a columnar node answers when its type lists them.
std::vector<std::string> columnar_names(const NodeView& view) {
  // With a nameless stored key the type's whole list is tried, not just the reserved and spatial
  // names. A listed name that then resolves to Null is dropped by the callers, which also make
  // sure the list pointer is set before calling.
  if (view.has_unnamed_key) return *view.column_property_names;
  std::vector<std::string> names = {"name", "type", "node_type", "label"};
  if (view.spatial) {
    names.push_back("location");
    names.push_back("geometry");
    for (const auto& p : view.spatial->points) names.push_back(p.first);
    for (const auto& s : view.spatial->shapes) names.push_back(s.first);
  }
  const auto& listed = *view.column_property_names;
  // With "name", "location", "lat" and "lon" listed and a spatial config present, only "name" and
  // "location" remain. The result can repeat a name, such as a point called "location", so callers
  // check for names already taken.
  std::erase_if(names,
                [&](const std::string& n) { return std::find(listed.begin(), listed.end(), n) == listed.end(); });
  return names;
}

// The alias entries of steps shared by values and key lists: (alias, value).
std::vector<std::pair<std::string, Value>> alias_entries(const NodeView& view) {
  std::vector<std::pair<std::string, Value>> out;
  // An alias spelled like one of these would compete with the reserved entry of that name.
  auto usable = [](const std::optional<std::string>& alias) {
    return alias && *alias != "title" && *alias != "type" && *alias != "id";
  };
  if (usable(view.title_alias)) out.emplace_back(*view.title_alias, view.title);
  if (usable(view.id_alias)) out.emplace_back(*view.id_alias, view.id);
  return out;
}

}  // namespace

bool is_builtin_property_key(std::string_view name) {
  static constexpr std::array<std::string_view, 6> kHidden = {"id",      "type",       "title",
                                                              "git_sha", "updated_at", "modified_by"};
  return std::find(kHidden.begin(), kHidden.end(), name) != kHidden.end();
}

std::string resolve_field_alias(const NodeView& view, std::string_view key) {
  // The id alias is tested first, so it wins when both aliases have the same spelling.
  if (view.id_alias && *view.id_alias != "title" && *view.id_alias == key) return "id";
  if (view.title_alias && *view.title_alias == key) return "title";
  return std::string(key);
}

Value resolve_reserved_property(const NodeView& view, std::string_view key) {
  if (key == "title") return view.title;
  if (key == "id") return view.id;
  // Tests presence and not the value, so a stored "name" or "label" hides the derived one even
  // when it is Null.
  if (const Value* v = stored_property(view, key)) return *v;
  if (key == "label" || key == "type" || key == "node_type") return Value(view.type_name);
  if (key == "name") return view.title;
  return spatial_property(view, key);
}

Value node_property_with_aliases(const NodeView& view, std::string_view key) {
  return resolve_reserved_property(view, resolve_field_alias(view, key));
}

NodeValue build_node_value(const NodeView& view) {
  PropEntries entries;
  entries.reserve(16);
  entries.emplace_back("id", view.id);
  entries.emplace_back("title", view.title);
  entries.emplace_back("type", Value(view.type_name));
  // Added after the type name so that the stored value is the one a lookup of "type" finds: a
  // Person with a stored type "admin" shows "admin".
  if (const Value* t = stored_property(view, "type")) entries.emplace_back("type", *t);
  // Stored Nulls are kept here, whereas the alias and columnar entries below are left out when
  // Null.
  for (const auto& [k, v] : view.stored)
    if (!is_builtin_property_key(k)) entries.emplace_back(k, v);
  // A stored property with the alias's name keeps its own value.
  for (auto& [alias, value] : alias_entries(view))
    if (!has_entry(entries, alias) && !value.is_null()) entries.emplace_back(alias, value);
  if (view.column_property_names) {
    for (const std::string& name : columnar_names(view)) {
      if (is_builtin_property_key(name) || has_entry(entries, name)) continue;
      Value v = node_property_with_aliases(view, name);
      if (!v.is_null()) entries.emplace_back(name, std::move(v));
    }
  }
  NodeValue out;
  // This is the node's index in the graph; the record's id is the "id" property.
  out.id = view.index;
  out.labels.push_back(view.type_name);
  for (const auto& l : view.secondary_labels) out.labels.push_back(l);
  out.properties = prop_map_from_entries(std::move(entries));
  return out;
}

// Gives the same entries as build_node_value without copying the stored values. Afterwards
// view.stored is empty, so anything else that needs those properties must read the view first.
PropEntries take_visible_properties(NodeView& view) {
  // The alias and reserved entries read the stored values: they are found
  // before those move.
  auto stored_name = [&](std::string_view name) {
    return !is_builtin_property_key(name) && stored_property(view, name) != nullptr;
  };
  PropEntries extra;
  for (auto& [alias, value] : alias_entries(view))
    if (!stored_name(alias) && !has_entry(extra, alias) && !value.is_null())
      extra.emplace_back(std::move(alias), std::move(value));
  if (view.column_property_names) {
    for (const std::string& name : columnar_names(view)) {
      if (is_builtin_property_key(name) || stored_name(name) || has_entry(extra, name)) continue;
      Value v = node_property_with_aliases(view, name);
      if (!v.is_null()) extra.emplace_back(name, std::move(v));
    }
  }
  PropEntries out;
  out.reserve(view.stored.size() + extra.size());
  for (auto& [k, v] : view.stored)
    if (!is_builtin_property_key(k)) out.emplace_back(std::move(k), std::move(v));
  // Moving leaves the old entries with unspecified contents; clearing makes the view plainly
  // empty.
  view.stored.clear();
  for (auto& entry : extra) out.push_back(std::move(entry));
  return out;
}

// The set both sorts the names and removes duplicates. "type" is in it from the start, so a stored
// type adds no key.
std::vector<std::string> node_property_keys(const NodeView& view) {
  std::set<std::string> keys = {"id", "title", "type"};
  for (const auto& [k, v] : view.stored)
    if (!is_builtin_property_key(k)) keys.insert(k);
  for (auto& [alias, value] : alias_entries(view))
    if (!keys.contains(alias) && !value.is_null()) keys.insert(alias);
  if (view.column_property_names) {
    for (const std::string& name : columnar_names(view)) {
      if (is_builtin_property_key(name) || keys.contains(name)) continue;
      // The value is resolved just to test it: a listed "location" whose coordinate fields are
      // missing is not reported as a key.
      if (!node_property_with_aliases(view, name).is_null()) keys.insert(name);
    }
  }
  return {keys.begin(), keys.end()};
}

}  // namespace tessel::cypher::exec
