// Writers of the schema, ontology, shape, configuration, table and validity
// members of the graph metadata record.
#include <algorithm>

#include "datatypes/json_tree_helpers.h"
#include "graph/io/file/metadata/metadata_write.h"

namespace tessel::metadata {

namespace {

using json_tree_detail::sorted_entries;
using json_tree_detail::str;

// An unset optional writes no member at all, while a set but empty string still writes "", so the
// two stay apart in the stored record.
void optional_text(JsonValue& o, const char* key, const std::optional<std::string>& s) {
  if (s) o.append(key, JsonValue::from_string(*s));
}

// False is stored by leaving the key out, so a reader has to take a missing flag as false; the
// value written is never anything but true.
void flag_when_set(JsonValue& o, const char* key, bool flag) {
  if (flag) o.append(key, JsonValue::from_bool(true));
}

// For records that keep the key in place whatever the value: unset becomes an explicit null
// instead of a missing member, unlike optional_text.
JsonValue text_or_null(const std::optional<std::string>& s) {
  return s ? JsonValue::from_string(*s) : JsonValue::null();
}

// Needs no sorting step, because std::map already iterates in key order. Each level is stored by
// name rather than by number, so the order of the enumeration's values does not reach the stored
// text.
JsonValue level_map_to_value(const std::map<std::string, EnforcementLevel>& map) {
  JsonValue v = JsonValue::object();
  for (const auto& [k, level] : map) v.append(k, str(enforcement_level_name(level)));
  return v;
}

}  // namespace

// --- schema ----------------------------------------------------------------------

void head_put_auto_timestamp(JsonValue& obj, std::optional<bool> flag) {
  // Three states are kept: null for not declared, true and false for an explicit choice. Folding
  // null into false would lose the difference.
  obj.put("auto_timestamp", flag ? JsonValue::from_bool(*flag) : JsonValue::null());
}

// Every member of a node or connection record is written, even when empty or unset, so these
// records have a fixed set of keys. That differs from ontology_to_value, which leaves defaults
// out. Both hash maps go through sorted_entries, so equal schemas give the same tree whatever
// their hash order.
JsonValue schema_definition_to_value(const SchemaDefinition& schema) {
  JsonValue v = JsonValue::object();
  JsonValue nodes = JsonValue::object();
  for (const auto* e : sorted_entries(schema.node_schemas)) {
    const NodeSchemaDefinition& n = e->second;
    JsonValue rec = JsonValue::object();
    rec.append("required_fields", string_list_to_value(n.required_fields));
    rec.append("optional_fields", string_list_to_value(n.optional_fields));
    rec.append("field_types", string_map_to_value(n.field_types));
    rec.append("primary_key", text_or_null(n.primary_key));
    // Unset and empty are different here: no declaration gives null, a declared empty list gives
    // []. Each inner list is one group of names, so groups {a, b} and {c} are written as
    // [["a","b"],["c"]].
    if (n.unique) {
      JsonValue lists = JsonValue::array();
      for (const auto& l : *n.unique) lists.push(string_list_to_value(l));
      rec.append("unique", std::move(lists));
    } else {
      rec.append("unique", JsonValue::null());
    }
    rec.append("layer", text_or_null(n.layer));
    // The shared writer also serves nested records. Calling it at this point makes auto_timestamp
    // the last member of the record, and the call order is what fixes the member order.
    head_put_auto_timestamp(rec, n.auto_timestamp);
    nodes.append(e->first, std::move(rec));
  }
  v.append("node_schemas", std::move(nodes));
  JsonValue conns = JsonValue::object();
  for (const auto* e : sorted_entries(schema.connection_schemas)) {
    const ConnectionSchemaDefinition& c = e->second;
    JsonValue rec = JsonValue::object();
    rec.append("source_type", JsonValue::from_string(c.source_type));
    rec.append("target_type", JsonValue::from_string(c.target_type));
    rec.append("cardinality", text_or_null(c.cardinality));
    rec.append("required_properties", string_list_to_value(c.required_properties));
    rec.append("property_types", string_map_to_value(c.property_types));
    head_put_auto_timestamp(rec, c.auto_timestamp);
    conns.append(e->first, std::move(rec));
  }
  v.append("connection_schemas", std::move(conns));
  return v;
}

// Printing starts from an empty string and covers one value, so the result holds nothing but that
// value's text. Since the builder sorts the hash maps, two equal schemas print the same text and
// can be compared as strings.
std::string schema_definition_text(const std::optional<SchemaDefinition>& schema) {
  std::string out;
  print_json_compact(schema ? schema_definition_to_value(*schema) : JsonValue::null(), out);
  return out;
}

void head_put_connection_type_metadata(JsonValue& obj,
                                       const std::unordered_map<std::string, ConnectionTypeMetadata>& map) {
  // The endpoint types are hash sets and the map itself is hashed, so both levels are sorted;
  // otherwise the same graph could print differently from one run to the next.
  JsonValue v = JsonValue::object();
  for (const auto* e : sorted_entries(map)) {
    JsonValue rec = JsonValue::object();
    head_put_sorted_string_list(rec, "source_types", e->second.source_types);
    head_put_sorted_string_list(rec, "target_types", e->second.target_types);
    rec.append("property_types", string_map_to_value(e->second.property_types));
    v.append(e->first, std::move(rec));
  }
  obj.put("connection_type_metadata", std::move(v));
}

// --- ontology --------------------------------------------------------------------

JsonValue ontology_to_value(const OntologyStore& ontology) {
  // Only the version is always written; every other member appears just when it differs from its
  // default. An ontology at version 3 with nothing else set becomes {"version":3}. A new member
  // should follow the same rule, so that records which do not use it keep their text.
  JsonValue v = JsonValue::object();
  v.append("version", JsonValue::from_u64(ontology.version));
  flag_when_set(v, "closed_labels", ontology.closed_labels);
  // Advisory is the default level and is left out, so a reader must take a missing enforcement
  // member as advisory. Changing the default would change the meaning of records already stored.
  if (ontology.enforcement != EnforcementLevel::Advisory) {
    v.append("enforcement", str(enforcement_level_name(ontology.enforcement)));
  }
  if (!ontology.classes.empty()) {
    JsonValue classes = JsonValue::object();
    for (const auto& [name, c] : ontology.classes) {
      JsonValue rec = JsonValue::object();
      optional_text(rec, "is_a", c.is_a);
      flag_when_set(rec, "abstract", c.abstract);
      optional_text(rec, "description", c.description);
      if (!c.required_properties.empty())
        rec.append("required_properties", string_list_to_value(c.required_properties));
      if (!c.property_types.empty()) rec.append("property_types", ordered_string_map_to_value(c.property_types));
      // The class level is compared with Advisory, not with the level of the whole ontology. A
      // class at Advisory inside an ontology at Error therefore writes no enforcement member of
      // its own.
      if (c.enforcement != EnforcementLevel::Advisory)
        rec.append("enforcement", str(enforcement_level_name(c.enforcement)));
      if (!c.enforcement_overrides.empty())
        rec.append("enforcement_overrides", level_map_to_value(c.enforcement_overrides));
      optional_text(rec, "by", c.by);
      classes.append(name, std::move(rec));
    }
    v.append("classes", std::move(classes));
  }
  if (!ontology.relationships.empty()) {
    JsonValue rels = JsonValue::object();
    for (const auto& [name, r] : ontology.relationships) {
      JsonValue rec = JsonValue::object();
      optional_text(rec, "domain", r.domain);
      optional_text(rec, "range", r.range);
      if (!r.required_properties.empty())
        rec.append("required_properties", string_list_to_value(r.required_properties));
      if (!r.property_types.empty()) rec.append("property_types", ordered_string_map_to_value(r.property_types));
      optional_text(rec, "inverse_name", r.inverse_name);
      flag_when_set(rec, "inverse_enforced", r.inverse_enforced);
      // A cardinality that is set but has neither bound is still written, as {}. With only a
      // minimum of 1 it becomes {"min":1}, and the absent maximum stays absent rather than turning
      // into 0 or null.
      if (r.cardinality) {
        JsonValue card = JsonValue::object();
        if (r.cardinality->min) card.append("min", JsonValue::from_u64(*r.cardinality->min));
        if (r.cardinality->max) card.append("max", JsonValue::from_u64(*r.cardinality->max));
        rec.append("cardinality", std::move(card));
      }
      flag_when_set(rec, "required", r.required);
      flag_when_set(rec, "transitive", r.transitive);
      flag_when_set(rec, "ancestry", r.ancestry);
      flag_when_set(rec, "symmetric", r.symmetric);
      if (r.enforcement != EnforcementLevel::Advisory)
        rec.append("enforcement", str(enforcement_level_name(r.enforcement)));
      if (!r.enforcement_overrides.empty())
        rec.append("enforcement_overrides", level_map_to_value(r.enforcement_overrides));
      // Maps each rule name to its list of classes. The member is dropped only when the whole map
      // is empty; a rule with an empty list keeps its key with [].
      if (!r.exempt.empty()) {
        JsonValue ex = JsonValue::object();
        for (const auto& [rule, classes] : r.exempt) ex.append(rule, string_list_to_value(classes));
        rec.append("exempt", std::move(ex));
      }
      optional_text(rec, "description", r.description);
      rels.append(name, std::move(rec));
    }
    v.append("relationships", std::move(rels));
  }
  return v;
}

// --- property shapes -----------------------------------------------------------------

JsonValue property_shape_to_value(const PropertyShape& shape) {
  // A shape becomes an object with a single key naming its kind, and nested shapes are built by
  // recursion. A list of integers gives {"List":{"Scalar":"Integer"}}.
  JsonValue v = JsonValue::object();
  switch (shape.kind) {
    case PropertyShape::Kind::List:
      // Only the first entry of element is used, and an empty element means that the list's item
      // shape is not known, written as null. The emptiness test must come first, since front() on
      // an empty container is undefined.
      v.append("List", shape.element.empty() ? JsonValue::null() : property_shape_to_value(shape.element.front()));
      break;
    case PropertyShape::Kind::Map: {
      JsonValue fields = JsonValue::object();
      // Fields are written in their stored order, not sorted. Each value is a two-item array with
      // the shape first and the flag second, so a field x of scalar String with the flag set gives
      // "x":[{"Scalar":"String"},true]. Readers depend on these positions, as the items carry no
      // names.
      for (const auto& f : shape.fields) {
        JsonValue pair = JsonValue::array();
        pair.push(property_shape_to_value(f.shape));
        pair.push(JsonValue::from_bool(f.flag));
        fields.append(f.name, std::move(pair));
      }
      v.append("Map", std::move(fields));
      break;
    }
    case PropertyShape::Kind::Scalar: v.append("Scalar", str(shape_scalar_name(shape.scalar))); break;
  }
  return v;
}

// An empty map still writes the member, as {}. The same holds for the other head_put writers below
// that take a whole map or list; whether to leave an empty member out is up to their caller.
void head_put_property_shapes(JsonValue& obj, const std::map<std::string, PropertyShape>& shapes) {
  JsonValue v = JsonValue::object();
  for (const auto& [name, shape] : shapes) v.append(name, property_shape_to_value(shape));
  obj.put("property_shapes", std::move(v));
}

// --- spatial and timeseries ----------------------------------------------------------

JsonValue timeseries_config_to_value(const TimeseriesConfig& c) {
  // Only the resolution is always present; channels, units and bin_type are left out when empty or
  // unset.
  JsonValue v = JsonValue::object();
  v.append("resolution", JsonValue::from_string(c.resolution));
  if (!c.channels.empty()) v.append("channels", string_list_to_value(c.channels));
  if (!c.units.empty()) v.append("units", string_map_to_value(c.units));
  optional_text(v, "bin_type", c.bin_type);
  return v;
}

void head_put_spatial_configs(JsonValue& obj, const std::unordered_map<std::string, SpatialConfig>& map) {
  JsonValue v = JsonValue::object();
  for (const auto* e : sorted_entries(map)) v.append(e->first, spatial_config_to_value(e->second));
  obj.put("spatial_configs", std::move(v));
}

void head_put_timeseries_configs(JsonValue& obj, const std::unordered_map<std::string, TimeseriesConfig>& map) {
  JsonValue v = JsonValue::object();
  for (const auto* e : sorted_entries(map)) v.append(e->first, timeseries_config_to_value(e->second));
  obj.put("timeseries_configs", std::move(v));
}

// --- valid time --------------------------------------------------------------------------

void head_put_empty_when(JsonValue& obj) { obj.put("empty_when", str(empty_when_name(EmptyWhen::ToBeforeFrom))); }

JsonValue temporal_config_to_value(const TemporalConfig& c) {
  JsonValue v = JsonValue::object();
  v.append("valid_from", JsonValue::from_string(c.valid_from));
  v.append("valid_to", JsonValue::from_string(c.valid_to));
  // HalfOpen is the only convention spelled out here, so a record without this member has to be
  // read as not half-open. Declarations written by head_put_temporal_declarations always name
  // theirs.
  if (c.convention == ValidityConvention::HalfOpen) v.append("convention", str(convention_name(c.convention)));
  optional_text(v, "source_type", c.source_type);
  // What counts here is whether empty_when is set: the writer called takes no value from the
  // configuration and stores the one ToBeforeFrom spelling.
  if (c.empty_when) head_put_empty_when(v);
  return v;
}

void head_put_temporal_node_configs(JsonValue& obj, const std::unordered_map<std::string, TemporalConfig>& map) {
  JsonValue v = JsonValue::object();
  for (const auto* e : sorted_entries(map)) v.append(e->first, temporal_config_to_value(e->second));
  obj.put("temporal_node_configs", std::move(v));
}

// An edge type may carry several configurations, so each key holds an array even for a single one.
// The types are sorted, but the configurations inside a type keep their stored order.
void head_put_temporal_edge_configs(JsonValue& obj,
                                    const std::unordered_map<std::string, std::vector<TemporalConfig>>& map) {
  JsonValue v = JsonValue::object();
  for (const auto* e : sorted_entries(map)) {
    JsonValue list = JsonValue::array();
    for (const auto& c : e->second) list.push(temporal_config_to_value(c));
    v.append(e->first, std::move(list));
  }
  obj.put("temporal_edge_configs", std::move(v));
}

// Written as an array in the order of the list, without sorting, so two lists with the same
// declarations in another order give different text.
void head_put_temporal_declarations(JsonValue& obj, const std::vector<PersistedDeclaration>& list) {
  JsonValue v = JsonValue::array();
  for (const auto& d : list) {
    JsonValue rec = JsonValue::object();
    rec.append("kind", str(declaration_kind_name(d.kind)));
    rec.append("name", JsonValue::from_string(d.name));
    optional_text(rec, "source_type", d.source_type);
    rec.append("from", JsonValue::from_string(d.from));
    rec.append("to", JsonValue::from_string(d.to));
    rec.append("convention", str(convention_name(d.convention)));
    if (d.empty_when) head_put_empty_when(rec);
    // Tested as an optional, not as a number: a count of 0 is written, and a missing member means
    // that no count was recorded.
    if (d.abutting_rows) rec.append("abutting_rows", JsonValue::from_u64(*d.abutting_rows));
    v.push(std::move(rec));
  }
  obj.put("temporal_declarations", std::move(v));
}

// The map is already ordered by key. Columns and dtypes are written even when empty, while
// nullable appears only if it names at least one column.
void head_put_table_property_meta(JsonValue& obj, const std::map<std::string, TablePropertyMeta>& map) {
  JsonValue v = JsonValue::object();
  for (const auto& [key, t] : map) {
    JsonValue rec = JsonValue::object();
    rec.append("columns", string_list_to_value(t.columns));
    rec.append("dtypes", ordered_string_map_to_value(t.dtypes));
    if (!t.nullable.empty()) rec.append("nullable", string_list_to_value(t.nullable));
    v.append(key, std::move(rec));
  }
  obj.put("table_property_meta", std::move(v));
}

}  // namespace tessel::metadata
