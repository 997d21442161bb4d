// Writers of the nested members of the graph metadata record into a JSON
// value tree. The same tree prints as the pretty document or as the compact
// sorted head (datatypes/json_tree.h), so both forms always carry the same members.
//
// Every `put_*` / `head_put_*` writer adds one member to the object under
// construction, replacing a member of the same key; `*_to_value` builders
// return the value alone. Records add their keys in declaration order (the
// order of the pretty document); hash maps are added sorted by key. None of
// them fails.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "datatypes/json_tree.h"
#include "graph/dir_graph/spatial_config.h"
#include "graph/io/file/metadata/file_metadata.h"

namespace tessel::metadata {

// The whole record, members in declaration order under their write rules.
JsonValue file_metadata_to_value(const FileMetadata& meta);

// --- shared shapes ---------------------------------------------------------
JsonValue string_list_to_value(const std::vector<std::string>& list);
JsonValue ordered_string_map_to_value(const OrderedStringMap& map);
JsonValue composite_key_to_value(const CompositeKey& key);
void head_put_string_map(JsonValue& obj, std::string key, const StringMap& map);
void head_put_ordered_string_map(JsonValue& obj, std::string key, const OrderedStringMap& map);
void head_put_sorted_string_list(JsonValue& obj, std::string key, const std::unordered_set<std::string>& set);

// --- statistics, build diagnostics, change capture --------------------------
void put_type_connectivity(JsonValue& obj, const std::vector<ConnectivityTriple>& triples);
void put_edge_type_counts(JsonValue& obj, const std::unordered_map<std::string, std::uint64_t>& counts);
void put_build_info(JsonValue& obj, const BuildInfo& info);
void put_cdc_handoff(JsonValue& obj, const CdcHandoff& handoff);

// --- column sections and constraints ---------------------------------------
void put_column_sections(JsonValue& obj, const std::vector<PortableColumnSection>& sections);
void head_put_constraint_names(JsonValue& obj, const std::unordered_map<std::string, NamedConstraint>& names);
void head_put_property_type_constraints(JsonValue& obj, std::string key, const PropertyTypeConstraints& map);
void head_put_auto_vacuum_threshold(JsonValue& obj, std::optional<double> threshold);

// --- schema and ontology -----------------------------------------------------
JsonValue schema_definition_to_value(const SchemaDefinition& schema);
// The compact JSON text of a declared schema, "null" when there is none (the
// write-ahead log's schema record; read back by read_schema_definition_text).
std::string schema_definition_text(const std::optional<SchemaDefinition>& schema);
void head_put_auto_timestamp(JsonValue& obj, std::optional<bool> flag);
void head_put_connection_type_metadata(JsonValue& obj,
                                       const std::unordered_map<std::string, ConnectionTypeMetadata>& map);
JsonValue ontology_to_value(const OntologyStore& ontology);
JsonValue property_shape_to_value(const PropertyShape& shape);
void head_put_property_shapes(JsonValue& obj, const std::map<std::string, PropertyShape>& shapes);

// --- spatial, timeseries, tables, valid time -----------------------------------
// (One spatial configuration's value and log text: dir_graph/spatial_config.h.)
JsonValue timeseries_config_to_value(const TimeseriesConfig& config);
void head_put_spatial_configs(JsonValue& obj, const std::unordered_map<std::string, SpatialConfig>& map);
void head_put_timeseries_configs(JsonValue& obj, const std::unordered_map<std::string, TimeseriesConfig>& map);
JsonValue temporal_config_to_value(const TemporalConfig& config);
void head_put_temporal_node_configs(JsonValue& obj, const std::unordered_map<std::string, TemporalConfig>& map);
void head_put_temporal_edge_configs(JsonValue& obj,
                                    const std::unordered_map<std::string, std::vector<TemporalConfig>>& map);
void head_put_table_property_meta(JsonValue& obj, const std::map<std::string, TablePropertyMeta>& map);
void head_put_temporal_declarations(JsonValue& obj, const std::vector<PersistedDeclaration>& list);
void head_put_empty_when(JsonValue& obj);

// (The journal record of a validity declaration change:
// write_journaled_declaration, features/temporal/validity_journal_record.h.)

}  // namespace tessel::metadata
