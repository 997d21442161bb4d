/*
 * Turns a FileMetadata record into a JSON tree and prints that tree in one of two forms. The
 * record is walked once in a fixed sequence, and members are added to a single root object either
 * directly or by helpers that build a value and put it under its key. Parts that are unset, empty
 * or zero follow one of two rules: some leave their member out, others still write null, 0 or an
 * empty container. Maps and sets without an order of their own are sorted before they are walked
 * here, so that hash order does not decide the output, while vectors keep the order they come in.
 */
#include "graph/io/file/metadata/metadata_write.h"
#include "datatypes/json_tree_helpers.h"

#include <algorithm>
#include <cmath>

namespace tessel::metadata {

namespace {

using json_tree_detail::sorted_entries;
using json_tree_detail::str;

}  // namespace

// --- shared shapes -----------------------------------------------------------

JsonValue string_list_to_value(const std::vector<std::string>& list) {
  // Order and duplicates are kept, and an empty list gives an empty array, not null.
  JsonValue v = JsonValue::array();
  v.items.reserve(list.size());
  for (const auto& s : list) v.push(JsonValue::from_string(s));
  return v;
}

JsonValue ordered_string_map_to_value(const OrderedStringMap& map) {
  JsonValue v = JsonValue::object();
  // The ordered map already iterates by ascending key and holds each key once, so plain appending
  // needs neither a sort nor a check for repeats.
  for (const auto& [k, s] : map) v.append(k, JsonValue::from_string(s));
  return v;
}

// The pair becomes an array of two entries, the type name and then the array of properties:
// (Person, [first, last]) gives ["Person", ["first", "last"]]. The order of the properties is
// kept.
JsonValue composite_key_to_value(const CompositeKey& key) {
  JsonValue v = JsonValue::array();
  v.push(JsonValue::from_string(key.first));
  v.push(string_list_to_value(key.second));
  return v;
}

void head_put_string_map(JsonValue& obj, std::string key, const StringMap& map) {
  obj.put(std::move(key), string_map_to_value(map));
}

void head_put_ordered_string_map(JsonValue& obj, std::string key, const OrderedStringMap& map) {
  obj.put(std::move(key), ordered_string_map_to_value(map));
}

void head_put_sorted_string_list(JsonValue& obj, std::string key, const std::unordered_set<std::string>& set) {
  // Pointers are sorted to avoid copying the strings. They point into the set, which must stay
  // unchanged until the loop below is done, and the comparison has to dereference them, since
  // comparing the pointers would sort by address.
  std::vector<const std::string*> sorted;
  sorted.reserve(set.size());
  for (const auto& s : set) sorted.push_back(&s);
  std::sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) { return *a < *b; });
  JsonValue v = JsonValue::array();
  for (const auto* s : sorted) v.push(JsonValue::from_string(*s));
  obj.put(std::move(key), std::move(v));
}

namespace {
// Takes any container of string pairs; the array follows that container's own iteration order, as
// nothing is sorted here.
template <class Pairs>
JsonValue pair_list_to_value(const Pairs& pairs) {
  JsonValue v = JsonValue::array();
  for (const auto& p : pairs) v.push(string_pair_to_value(p));
  return v;
}
// Works like pair_list_to_value, but for entries that pair a name with a list, so each one becomes
// a nested array.
template <class Keys>
JsonValue composite_list_to_value(const Keys& keys) {
  JsonValue v = JsonValue::array();
  for (const auto& k : keys) v.push(composite_key_to_value(k));
  return v;
}
}  // namespace

// --- statistics, build diagnostics, change capture ----------------------------

void put_type_connectivity(JsonValue& obj, const std::vector<ConnectivityTriple>& triples) {
  JsonValue list = JsonValue::array();
  list.items.reserve(triples.size());
  // Rows keep the order of the vector, and each has all four members, even when its count is 0.
  for (const auto& t : triples) {
    JsonValue e = JsonValue::object();
    e.append("src", JsonValue::from_string(t.src));
    e.append("conn", JsonValue::from_string(t.conn));
    e.append("tgt", JsonValue::from_string(t.tgt));
    e.append("count", JsonValue::from_u64(t.count));
    list.push(std::move(e));
  }
  obj.put("type_connectivity", std::move(list));
}

void put_edge_type_counts(JsonValue& obj, const std::unordered_map<std::string, std::uint64_t>& counts) {
  JsonValue v = JsonValue::object();
  // Walking the unordered map directly would give hash order. The entries are reached by pointer,
  // so the map must outlive the loop.
  for (const auto* e : sorted_entries(counts)) v.append(e->first, JsonValue::from_u64(e->second));
  obj.put("edge_type_counts", std::move(v));
}

void put_build_info(JsonValue& obj, const BuildInfo& info) {
  JsonValue v = JsonValue::object();
  JsonValue summary = JsonValue::object();
  // The summary map is keyed by the enum, so groups are appended in enumerator order, Declarations
  // before Stubs, and not alphabetically by name. A group without an entry in the map gets no
  // member; one with a count of 0 does.
  for (const auto& [group, count] : info.summary) {
    summary.append(std::string(diagnostic_group_name(group)), JsonValue::from_u64(count));
  }
  v.append("summary", std::move(summary));
  JsonValue diags = JsonValue::array();
  for (const auto& d : info.diagnostics) {
    JsonValue e = JsonValue::object();
    e.append("group", str(diagnostic_group_name(d.group)));
    e.append("kind", JsonValue::from_string(d.kind));
    e.append("message", JsonValue::from_string(d.message));
    diags.push(std::move(e));
  }
  v.append("diagnostics", std::move(diags));
  obj.put("build_info", std::move(v));
}

void put_cdc_handoff(JsonValue& obj, const CdcHandoff& handoff) {
  JsonValue v = JsonValue::object();
  v.append("epoch", JsonValue::from_u64(handoff.epoch));
  // Written even when 0, which says that nothing was published; a record without any handoff is
  // told apart by having no cdc_handoff member at all.
  v.append("last_seq", JsonValue::from_u64(handoff.last_seq));
  obj.put("cdc_handoff", std::move(v));
}

// --- column sections and constraints ----------------------------------------

void put_column_sections(JsonValue& obj, const std::vector<PortableColumnSection>& sections) {
  JsonValue list = JsonValue::array();
  list.items.reserve(sections.size());
  for (const auto& s : sections) {
    JsonValue e = JsonValue::object();
    e.append("type_name", JsonValue::from_string(s.type_name));
    e.append("compressed_size", JsonValue::from_u64(s.compressed_size));
    // The row count is 32 bits wide in the record and widens to 64 without loss.
    e.append("row_count", JsonValue::from_u64(s.row_count));
    e.append("columns", string_map_to_value(s.columns));
    list.push(std::move(e));
  }
  obj.put("column_sections", std::move(list));
}

void head_put_constraint_names(JsonValue& obj, const std::unordered_map<std::string, NamedConstraint>& names) {
  JsonValue v = JsonValue::object();
  for (const auto* e : sorted_entries(names)) {
    const NamedConstraint& c = e->second;
    JsonValue rec = JsonValue::object();
    rec.append("kind", str(constraint_kind_name(c.kind)));
    // The entity is named only for relationship constraints, so a record without this member
    // describes a node constraint, which is also the default of NamedConstraint. A unique
    // constraint on a node type thus holds just kind, node_type and properties.
    if (c.entity == ConstraintEntity::Relationship) rec.append("entity", str(constraint_entity_name(c.entity)));
    rec.append("node_type", JsonValue::from_string(c.node_type));
    rec.append("properties", string_list_to_value(c.properties));
    v.append(e->first, std::move(rec));
  }
  obj.put("constraint_names", std::move(v));
}

void head_put_property_type_constraints(JsonValue& obj, std::string key, const PropertyTypeConstraints& map) {
  // Gives an object of objects, type name to property name to the name of the declared type. Both
  // levels are ordered maps and come out ascending by key, and a type with no properties still
  // gets an empty object.
  JsonValue v = JsonValue::object();
  for (const auto& [type, props] : map) {
    JsonValue inner = JsonValue::object();
    for (const auto& [prop, t] : props) inner.append(prop, str(declared_property_type_name(t)));
    v.append(type, std::move(inner));
  }
  obj.put(std::move(key), std::move(v));
}

void head_put_auto_vacuum_threshold(JsonValue& obj, std::optional<double> threshold) {
  // JSON has no form for NaN or infinity, so such a threshold is written as null, just like one
  // that is not set: 0.3 gives a number, infinity gives null. The member itself is present either
  // way, and a reader cannot tell the two null cases apart.
  if (threshold && std::isfinite(*threshold)) {
    obj.put("auto_vacuum_threshold", JsonValue::from_f64(*threshold));
  } else {
    obj.put("auto_vacuum_threshold", JsonValue::null());
  }
}

// --- the whole record ---------------------------------------------------------

JsonValue file_metadata_to_value(const FileMetadata& m) {
  JsonValue o = JsonValue::object();
  // This sets capacity only, to avoid regrowing while members are added; it need not equal the
  // number written.
  o.members.reserve(56);
  // Only an unset optional leaves the member out; a string that is set but empty is still written.
  auto optional_string = [&](const char* key, const std::optional<std::string>& s) {
    if (s) o.append(key, JsonValue::from_string(*s));
  };
  // Zero and absence share one form here: 7 is written as 7, while 0 writes nothing, so a missing
  // member has to be read as 0.
  auto nonzero = [&](const char* key, std::uint64_t n) {
    if (n != 0) o.append(key, JsonValue::from_u64(n));
  };

  o.append("core_data_version", JsonValue::from_u64(m.core_data_version));
  o.append("library_version", JsonValue::from_string(m.library_version));
  optional_string("oldest_writer", m.oldest_writer);
  // An unset schema is written as null, unlike the optional strings, which leave no member behind.
  o.append("schema_definition",
           m.schema_definition ? schema_definition_to_value(*m.schema_definition) : JsonValue::null());
  // The three index key lists are written even when empty, as empty arrays, whereas the constraint
  // lists after them appear only when they have entries.
  o.append("property_index_keys", pair_list_to_value(m.property_index_keys));
  o.append("composite_index_keys", composite_list_to_value(m.composite_index_keys));
  o.append("range_index_keys", pair_list_to_value(m.range_index_keys));
  if (!m.unique_constraint_keys.empty()) {
    o.append("unique_constraint_keys", composite_list_to_value(m.unique_constraint_keys));
  }
  if (!m.constraint_names.empty()) head_put_constraint_names(o, m.constraint_names);
  if (!m.ddl_unique_constraints.empty()) {
    o.append("ddl_unique_constraints", composite_list_to_value(m.ddl_unique_constraints));
  }
  if (!m.ddl_not_null_constraints.empty()) {
    o.append("ddl_not_null_constraints", pair_list_to_value(m.ddl_not_null_constraints));
  }
  if (!m.ddl_property_type_constraints.empty()) {
    head_put_property_type_constraints(o, "ddl_property_type_constraints", m.ddl_property_type_constraints);
  }
  if (!m.rel_ddl_not_null_constraints.empty()) {
    o.append("rel_ddl_not_null_constraints", pair_list_to_value(m.rel_ddl_not_null_constraints));
  }
  if (!m.rel_ddl_property_type_constraints.empty()) {
    head_put_property_type_constraints(o, "rel_ddl_property_type_constraints", m.rel_ddl_property_type_constraints);
  }
  {
    JsonValue v = JsonValue::object();
    // Each node type gets a member, whether or not its own map has entries.
    for (const auto* e : sorted_entries(m.node_type_metadata)) v.append(e->first, string_map_to_value(e->second));
    o.append("node_type_metadata", std::move(v));
  }
  head_put_connection_type_metadata(o, m.connection_type_metadata);
  head_put_string_map(o, "id_field_aliases", m.id_field_aliases);
  head_put_string_map(o, "title_field_aliases", m.title_field_aliases);
  head_put_auto_vacuum_threshold(o, m.auto_vacuum_threshold);
  optional_string("storage_mode", m.storage_mode);
  head_put_string_map(o, "parent_types", m.parent_types);
  // The empty() test looks at classes and relationships only, so an ontology with neither is left
  // out whole, along with its version, closed_labels and enforcement values.
  if (m.ontology && !m.ontology->empty()) o.append("ontology", ontology_to_value(*m.ontology));
  if (!m.managed_labels.empty()) {
    JsonValue v = JsonValue::object();
    for (const auto& [label, mode] : m.managed_labels) v.append(label, str(managed_label_mode_name(mode)));
    o.append("managed_labels", std::move(v));
  }
  if (!m.table_property_meta.empty()) head_put_table_property_meta(o, m.table_property_meta);
  if (!m.property_shapes.empty()) head_put_property_shapes(o, m.property_shapes);
  if (!m.graph_instructions.empty()) head_put_string_map(o, "graph_instructions", m.graph_instructions);
  // Presence decides here, not content: build info that is set but has no entries is written with
  // an empty summary and an empty diagnostics list.
  if (m.build_info) put_build_info(o, *m.build_info);
  optional_string("valid_time_default", m.valid_time_default);
  optional_string("source_root", m.source_root);
  // The optional is tested for presence, so a fingerprint of 0 is written; passing it through
  // nonzero would make it look unset.
  if (m.source_fingerprint) o.append("source_fingerprint", JsonValue::from_u64(*m.source_fingerprint));
  optional_string("source_dialect", m.source_dialect);
  optional_string("source_build_version", m.source_build_version);
  optional_string("source_options", m.source_options);
  nonzero("user_schema_version", m.user_schema_version);
  nonzero("checkpoint_lsn", m.checkpoint_lsn);
  if (m.cdc_handoff) put_cdc_handoff(o, *m.cdc_handoff);
  head_put_spatial_configs(o, m.spatial_configs);
  head_put_timeseries_configs(o, m.timeseries_configs);
  head_put_temporal_node_configs(o, m.temporal_node_configs);
  head_put_temporal_edge_configs(o, m.temporal_edge_configs);
  if (!m.temporal_declarations.empty()) head_put_temporal_declarations(o, m.temporal_declarations);
  o.append("timeseries_data_version", JsonValue::from_u64(m.timeseries_data_version));
  // Among the section sizes, topology, embeddings, timeseries, secondary labels and the vector
  // index are written even at 0, while the edge embedding, text index and edge index sizes go
  // through nonzero and vanish at 0. Moving a size from one group to the other changes the output
  // of records that hold 0 there.
  o.append("topology_compressed_size", JsonValue::from_u64(m.topology_compressed_size));
  put_column_sections(o, m.column_sections);
  o.append("embeddings_compressed_size", JsonValue::from_u64(m.embeddings_compressed_size));
  nonzero("edge_embeddings_compressed_size", m.edge_embeddings_compressed_size);
  o.append("timeseries_compressed_size", JsonValue::from_u64(m.timeseries_compressed_size));
  o.append("secondary_labels_compressed_size", JsonValue::from_u64(m.secondary_labels_compressed_size));
  o.append("vector_index_compressed_size", JsonValue::from_u64(m.vector_index_compressed_size));
  nonzero("text_index_compressed_size", m.text_index_compressed_size);
  nonzero("edge_vector_index_compressed_size", m.edge_vector_index_compressed_size);
  nonzero("edge_text_index_compressed_size", m.edge_text_index_compressed_size);
  if (!m.section_digests.empty()) {
    JsonValue v = JsonValue::object();
    // A digest of 0 is written like any other, since having an entry in the map is what counts.
    for (const auto& [name, digest] : m.section_digests) v.append(name, JsonValue::from_u64(digest));
    o.append("section_digests", std::move(v));
  }
  // For both of these optionals, set but empty differs from unset: the first writes an empty
  // object or array, the second writes no member.
  if (m.edge_type_counts) put_edge_type_counts(o, *m.edge_type_counts);
  if (m.type_connectivity) put_type_connectivity(o, *m.type_connectivity);
  nonzero("next_node_id", m.next_node_id);
  return o;
}

std::string write_file_metadata_json(const FileMetadata& meta) {
  std::string out;
  // This is only a starting capacity; the string grows as the printer fills it.
  out.reserve(128);
  print_json_pretty(file_metadata_to_value(meta), out);
  return out;
}

std::string write_file_metadata_head(const FileMetadata& meta) {
  std::string out;
  out.reserve(128);
  // Prints the same tree as write_file_metadata_json, so a change to file_metadata_to_value
  // reaches both outputs, and a member omitted from one is omitted from the other.
  print_json_compact_sorted(file_metadata_to_value(meta), out);
  return out;
}

}  // namespace tessel::metadata
