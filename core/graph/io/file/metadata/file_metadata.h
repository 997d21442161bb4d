// FileMetadata: the one record that describes a saved graph apart from its
// bulk data, and its two JSON forms.
//
//   "metadata.json" of a disk generation   pretty: members in declaration
//                                          order, two-space indentation,
//                                          ": " after keys, no final newline
//   metadata head of a single graph file   compact: no whitespace, every
//                                          object's keys in ascending byte
//                                          order at every level
//
// Both forms carry the same members under the same rules: each member is
// always written, left out when absent, null when absent, left out when
// empty, or left out when zero (see the writer). Hash-map members are written
// sorted by key, which the readers do not rely on.
//
// Reading accepts either form, and the record as a positional array of its
// members in declaration order; every member has a default, so "{}" and "[]"
// are complete records. Reading is strict otherwise: a known key given twice,
// a value of the wrong kind or a malformed nested record fails the whole read
// with "{message} at line {l} column {c}".
//
// The declaration order below is the order of the array form and of the
// pretty document; it must not change.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "datatypes/message_or.h"
#include "datatypes/result.h"
#include "graph/io/file/metadata/metadata_records.h"

namespace tessel::metadata {

inline constexpr double kDefaultAutoVacuumThreshold = 0.3;
inline constexpr std::uint32_t kTimeseriesDataVersion = 2;

struct FileMetadata {
  std::uint32_t core_data_version = 0;                                                 // 1
  std::string library_version;                                                         // 2
  std::optional<std::string> oldest_writer;                                            // 3
  std::optional<SchemaDefinition> schema_definition;                                   // 4
  std::vector<StringPair> property_index_keys;                                         // 5
  std::vector<CompositeKey> composite_index_keys;                                      // 6
  std::vector<StringPair> range_index_keys;                                            // 7
  std::vector<CompositeKey> unique_constraint_keys;                                    // 8
  std::unordered_map<std::string, NamedConstraint> constraint_names;                   // 9
  std::set<CompositeKey> ddl_unique_constraints;                                       // 10
  std::set<StringPair> ddl_not_null_constraints;                                       // 11
  PropertyTypeConstraints ddl_property_type_constraints;                               // 12
  std::set<StringPair> rel_ddl_not_null_constraints;                                   // 13
  PropertyTypeConstraints rel_ddl_property_type_constraints;                           // 14
  std::unordered_map<std::string, StringMap> node_type_metadata;                       // 15
  std::unordered_map<std::string, ConnectionTypeMetadata> connection_type_metadata;    // 16
  StringMap id_field_aliases;                                                          // 17
  StringMap title_field_aliases;                                                       // 18
  std::optional<double> auto_vacuum_threshold = kDefaultAutoVacuumThreshold;           // 19
  std::optional<std::string> storage_mode;                                             // 20
  StringMap parent_types;                                                              // 21
  std::optional<OntologyStore> ontology;                                               // 22
  std::map<std::string, ManagedLabelMode> managed_labels;                              // 23
  std::map<std::string, TablePropertyMeta> table_property_meta;                        // 24
  std::map<std::string, PropertyShape> property_shapes;                                // 25
  StringMap graph_instructions;                                                        // 26
  std::optional<BuildInfo> build_info;                                                 // 27
  std::optional<std::string> valid_time_default;                                       // 28
  std::optional<std::string> source_root;                                              // 29
  std::optional<std::uint64_t> source_fingerprint;                                     // 30
  std::optional<std::string> source_dialect;                                           // 31
  std::optional<std::string> source_build_version;                                     // 32
  std::optional<std::string> source_options;                                           // 33
  std::uint32_t user_schema_version = 0;                                               // 34
  std::uint64_t checkpoint_lsn = 0;                                                    // 35
  std::optional<CdcHandoff> cdc_handoff;                                               // 36
  std::unordered_map<std::string, SpatialConfig> spatial_configs;                      // 37
  std::unordered_map<std::string, TimeseriesConfig> timeseries_configs;                // 38
  std::unordered_map<std::string, TemporalConfig> temporal_node_configs;               // 39
  std::unordered_map<std::string, std::vector<TemporalConfig>> temporal_edge_configs;  // 40
  std::vector<PersistedDeclaration> temporal_declarations;                             // 41
  std::uint32_t timeseries_data_version = kTimeseriesDataVersion;                      // 42
  std::uint64_t topology_compressed_size = 0;                                          // 43
  std::vector<PortableColumnSection> column_sections;                                  // 44
  std::uint64_t embeddings_compressed_size = 0;                                        // 45
  std::uint64_t edge_embeddings_compressed_size = 0;                                   // 46
  std::uint64_t timeseries_compressed_size = 0;                                        // 47
  std::uint64_t secondary_labels_compressed_size = 0;                                  // 48
  std::uint64_t vector_index_compressed_size = 0;                                      // 49
  std::uint64_t text_index_compressed_size = 0;                                        // 50
  std::uint64_t edge_vector_index_compressed_size = 0;                                 // 51
  std::uint64_t edge_text_index_compressed_size = 0;                                   // 52
  std::map<std::string, std::uint32_t> section_digests;                                // 53
  std::optional<std::unordered_map<std::string, std::uint64_t>> edge_type_counts;      // 54
  std::optional<std::vector<ConnectivityTriple>> type_connectivity;                    // 55
  // The next automatic node id; absent (zero) in files written before the
  // counter was kept, where it starts from the node count again.
  std::uint32_t next_node_id = 0;  // 56

  friend bool operator==(const FileMetadata&, const FileMetadata&) = default;
};

// The pretty document ("metadata.json"). Never fails.
std::string write_file_metadata_json(const FileMetadata& meta);
// The compact sorted form of a graph file's metadata head. Never fails.
std::string write_file_metadata_head(const FileMetadata& meta);

// Reads either form (object or positional array). The failure text is the
// read error's full text, "{message} at line {l} column {c}".
MessageOr<FileMetadata> read_file_metadata_json(std::string_view document);
inline MessageOr<FileMetadata> read_file_metadata_json(std::span<const std::uint8_t> bytes) {
  return read_file_metadata_json(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// A graph file's metadata head holds at most this many column sections.
inline constexpr std::size_t kMaxColumnSections = 1'000'000;

// Reads a graph file's metadata head (the bytes after the container header).
// A read error becomes an I/O error of kind invalid data, "failed to parse
// {context} metadata: {error}"; keys the record does not know are skipped, as
// read_file_metadata_json skips them; a head listing more than
// kMaxColumnSections column sections is refused with "{context} metadata
// declares too many column sections".
Result<FileMetadata> parse_metadata_head(std::span<const std::uint8_t> bytes, std::string_view context);
// The section-count check of parse_metadata_head on its own.
Result<void> check_column_section_count(std::size_t count, std::string_view context);

}  // namespace tessel::metadata
