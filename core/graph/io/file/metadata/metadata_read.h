// Readers of the nested members of the graph metadata record. Each takes the
// reader positioned at one value (an object member's value or an element of
// a record's array form), consumes exactly that value, and returns false with
// the error recorded in the reader (json_reader.h).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "datatypes/json_reader.h"
#include "datatypes/message_or.h"
#include "graph/io/file/metadata/file_metadata.h"

namespace tessel::metadata {

// --- shared field codecs ---------------------------------------------------------
bool read_string_pair(JsonReader& r, StringPair& out);
bool read_string_pair_list(JsonReader& r, std::vector<StringPair>& out);
bool read_string_and_list(JsonReader& r, CompositeKey& out);
bool read_string_and_list_list(JsonReader& r, std::vector<CompositeKey>& out);
bool read_optional_list_of_string_lists(JsonReader& r, std::optional<std::vector<std::vector<std::string>>>& out);
bool read_optional_string_set(JsonReader& r, std::optional<std::unordered_set<std::string>>& out);
bool read_optional_string_pair(JsonReader& r, std::optional<StringPair>& out);
bool read_string_map(JsonReader& r, StringMap& out);
bool read_alias_map(JsonReader& r, StringMap& out);
bool read_ordered_string_map(JsonReader& r, OrderedStringMap& out);
bool read_node_type_metadata(JsonReader& r, std::unordered_map<std::string, StringMap>& out);
bool read_field_pair(JsonReader& r, std::optional<StringPair>& out);
bool read_field_pair_map(JsonReader& r, std::unordered_map<std::string, StringPair>& out);
bool read_type_count_map(JsonReader& r, std::unordered_map<std::uint64_t, std::uint32_t>& out);
bool read_type_key_set(JsonReader& r, std::unordered_set<std::uint64_t>& out);
bool read_enforcement_level(JsonReader& r, EnforcementLevel& out);
bool read_optional_empty_when(JsonReader& r, std::optional<EmptyWhen>& out);

// --- statistics, build diagnostics, change capture ------------------------------
bool read_type_connectivity(JsonReader& r, std::optional<std::vector<ConnectivityTriple>>& out);
bool read_edge_type_counts(JsonReader& r, std::optional<std::unordered_map<std::string, std::uint64_t>>& out);
bool read_build_info(JsonReader& r, std::optional<BuildInfo>& out);
bool read_cdc_handoff(JsonReader& r, std::optional<CdcHandoff>& out);
bool read_diagnostic_summary(JsonReader& r, std::map<DiagnosticGroup, std::uint64_t>& out);
bool read_recorded_diagnostics(JsonReader& r, std::vector<RecordedDiagnostic>& out);
bool read_diagnostic_group(JsonReader& r, DiagnosticGroup& out);
// The group named exactly `name`, or the unknown-variant message.
MessageOr<DiagnosticGroup> match_diagnostic_group(std::string_view name);

// --- column sections and the constraint registry ----------------------------------
bool read_column_sections(JsonReader& r, std::vector<PortableColumnSection>& out);
bool read_constraint_names(JsonReader& r, std::unordered_map<std::string, NamedConstraint>& out);
bool read_constraint_kind(JsonReader& r, ConstraintKind& out);
bool read_constraint_entity(JsonReader& r, ConstraintEntity& out);
MessageOr<ConstraintKind> constraint_kind_from_name(std::string_view name);

// --- schema, ontology, constraint containers, shapes --------------------------------
bool read_schema_definition(JsonReader& r, std::optional<SchemaDefinition>& out);
// One declared schema (or "null") as the whole text, white space around it
// allowed; failures read "<message> at line <l> column <c>".
MessageOr<std::optional<SchemaDefinition>> read_schema_definition_text(std::string_view text);
bool read_connection_type_metadata(JsonReader& r, std::unordered_map<std::string, ConnectionTypeMetadata>& out);
bool read_ontology(JsonReader& r, std::optional<OntologyStore>& out);
bool read_managed_labels(JsonReader& r, std::map<std::string, ManagedLabelMode>& out);
bool read_property_type_constraints(JsonReader& r, PropertyTypeConstraints& out);
bool read_not_null_constraints(JsonReader& r, std::set<StringPair>& out);
bool read_unique_constraints(JsonReader& r, std::set<CompositeKey>& out);
bool read_section_digests(JsonReader& r, std::map<std::string, std::uint32_t>& out);
bool read_property_shapes(JsonReader& r, std::map<std::string, PropertyShape>& out);
bool read_property_shape(JsonReader& r, PropertyShape& out);
bool read_string_list_map(JsonReader& r, std::map<std::string, std::vector<std::string>>& out);
MessageOr<DeclaredPropertyType> declared_property_type_from_name(std::string_view name);

// --- spatial, timeseries, tables, valid time -----------------------------------------
bool read_spatial_configs(JsonReader& r, std::unordered_map<std::string, SpatialConfig>& out);
// One configuration as the whole text; failures read "<message> at line <l>
// column <c>".
MessageOr<SpatialConfig> read_spatial_config_text(std::string_view text);
bool read_timeseries_configs(JsonReader& r, std::unordered_map<std::string, TimeseriesConfig>& out);
bool read_temporal_config(JsonReader& r, TemporalConfig& out);
bool read_temporal_node_configs(JsonReader& r, std::unordered_map<std::string, TemporalConfig>& out);
bool read_temporal_edge_configs(JsonReader& r, std::unordered_map<std::string, std::vector<TemporalConfig>>& out);
bool read_table_property_meta(JsonReader& r, std::map<std::string, TablePropertyMeta>& out);
// Elements that are not valid declarations are dropped; only a value that is
// not an array, malformed JSON or the nesting limit fails.
bool read_temporal_declarations_lenient(JsonReader& r, std::vector<PersistedDeclaration>& out);

// Validity enumerations by exact spelling, or the unknown-variant message.
MessageOr<DeclarationKind> declaration_kind_from_name(std::string_view name);
MessageOr<ValidityConvention> convention_from_name(std::string_view name);
MessageOr<EmptyWhen> empty_when_from_name(std::string_view name);

// One journal record of a validity declaration change (compact JSON text);
// the failure text is the read error's full text.
MessageOr<JournaledDeclaration> read_journaled_declaration(std::string_view text);

}  // namespace tessel::metadata
