// The records nested in the graph metadata record, in the form in which the
// metadata document stores them.
//
// Several of them mirror records owned by the schema, ontology, table and
// valid-time code (declared schemas, the ontology, property shapes, validity
// configurations); they are kept here as plain field-for-field records of the
// stored form, and the owners convert to and from their live types.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "graph/dir_graph/dir_graph.h"
#include "graph/features/temporal/validity_journal_record.h"

namespace tessel::metadata {

using StringMap = std::unordered_map<std::string, std::string>;
using OrderedStringMap = std::map<std::string, std::string>;
// (type name, property name)
using StringPair = std::pair<std::string, std::string>;
// (type name, property names)
using CompositeKey = std::pair<std::string, std::vector<std::string>>;

// --- statistics, build diagnostics, change capture ---------------------------

// One row of the graph's type-connectivity table, shared with the graph.
using ConnectivityTriple = tessel::ConnectivityTriple;

// Strictness groups of build advisories, in sort order.
enum class DiagnosticGroup : std::uint8_t { Declarations, Stubs, DataShape, DataQuality, Cosmetic };

struct RecordedDiagnostic {
  DiagnosticGroup group = DiagnosticGroup::Declarations;
  std::string kind;
  std::string message;
  friend bool operator==(const RecordedDiagnostic&, const RecordedDiagnostic&) = default;
};

struct BuildInfo {
  std::map<DiagnosticGroup, std::uint64_t> summary;
  std::vector<RecordedDiagnostic> diagnostics;
  friend bool operator==(const BuildInfo&, const BuildInfo&) = default;
};

// Where the change stream stood at the last save.
struct CdcHandoff {
  std::uint64_t epoch = 0;
  std::uint64_t last_seq = 0;  // 0: nothing was published
  friend bool operator==(const CdcHandoff&, const CdcHandoff&) = default;
};

// --- column sections -----------------------------------------------------------

struct PortableColumnSection {
  std::string type_name;
  std::uint64_t compressed_size = 0;
  std::uint32_t row_count = 0;
  StringMap columns;  // column name -> type tag
  friend bool operator==(const PortableColumnSection&, const PortableColumnSection&) = default;
};

// --- constraints -----------------------------------------------------------------

enum class ConstraintKind : std::uint8_t { Unique, NotNull, NodeKey, PropertyType };
enum class ConstraintEntity : std::uint8_t { Node, Relationship };

struct NamedConstraint {
  ConstraintKind kind = ConstraintKind::Unique;
  ConstraintEntity entity = ConstraintEntity::Node;
  std::string node_type;
  std::vector<std::string> properties;
  friend bool operator==(const NamedConstraint&, const NamedConstraint&) = default;
};

enum class DeclaredPropertyType : std::uint8_t {
  Boolean,
  String,
  Integer,
  Float,
  Date,
  LocalDateTime,
  Duration,
  Point,
};

using PropertyTypeConstraints = std::map<std::string, std::map<std::string, DeclaredPropertyType>>;

// --- declared schema ---------------------------------------------------------------

struct NodeSchemaDefinition {
  std::vector<std::string> required_fields;
  std::vector<std::string> optional_fields;
  StringMap field_types;
  std::optional<std::string> primary_key;
  std::optional<std::vector<std::vector<std::string>>> unique;
  std::optional<std::string> layer;
  std::optional<bool> auto_timestamp;
  friend bool operator==(const NodeSchemaDefinition&, const NodeSchemaDefinition&) = default;
};

struct ConnectionSchemaDefinition {
  std::string source_type;
  std::string target_type;
  std::optional<std::string> cardinality;
  std::vector<std::string> required_properties;
  StringMap property_types;
  std::optional<bool> auto_timestamp;
  friend bool operator==(const ConnectionSchemaDefinition&, const ConnectionSchemaDefinition&) = default;
};

struct SchemaDefinition {
  std::unordered_map<std::string, NodeSchemaDefinition> node_schemas;
  std::unordered_map<std::string, ConnectionSchemaDefinition> connection_schemas;
  friend bool operator==(const SchemaDefinition&, const SchemaDefinition&) = default;
};

struct ConnectionTypeMetadata {
  std::unordered_set<std::string> source_types;
  std::unordered_set<std::string> target_types;
  StringMap property_types;
  friend bool operator==(const ConnectionTypeMetadata&, const ConnectionTypeMetadata&) = default;
};

// --- ontology ------------------------------------------------------------------------

enum class EnforcementLevel : std::uint8_t { Advisory, Warn, Error };

struct ClassDecl {
  std::optional<std::string> is_a;
  bool abstract = false;
  std::optional<std::string> description;
  std::vector<std::string> required_properties;
  OrderedStringMap property_types;
  EnforcementLevel enforcement = EnforcementLevel::Advisory;
  std::map<std::string, EnforcementLevel> enforcement_overrides;
  std::optional<std::string> by;
  friend bool operator==(const ClassDecl&, const ClassDecl&) = default;
};

struct CardinalityDecl {
  std::optional<std::uint64_t> min;
  std::optional<std::uint64_t> max;
  friend bool operator==(const CardinalityDecl&, const CardinalityDecl&) = default;
};

struct RelationshipDecl {
  std::optional<std::string> domain;
  std::optional<std::string> range;
  std::vector<std::string> required_properties;
  OrderedStringMap property_types;
  std::optional<std::string> inverse_name;
  bool inverse_enforced = false;
  std::optional<CardinalityDecl> cardinality;
  bool required = false;
  bool transitive = false;
  bool ancestry = false;
  bool symmetric = false;
  EnforcementLevel enforcement = EnforcementLevel::Advisory;
  std::map<std::string, EnforcementLevel> enforcement_overrides;
  std::map<std::string, std::vector<std::string>> exempt;
  std::optional<std::string> description;
  friend bool operator==(const RelationshipDecl&, const RelationshipDecl&) = default;
};

struct OntologyStore {
  std::uint32_t version = 0;
  bool closed_labels = false;
  EnforcementLevel enforcement = EnforcementLevel::Advisory;
  std::map<std::string, ClassDecl> classes;
  std::map<std::string, RelationshipDecl> relationships;
  bool empty() const { return classes.empty() && relationships.empty(); }
  friend bool operator==(const OntologyStore&, const OntologyStore&) = default;
};

enum class ManagedLabelMode : std::uint8_t { Closed, Open };

// --- property shapes -------------------------------------------------------------------

enum class ShapeScalar : std::uint8_t { String, Integer, Float, Boolean, DateTime };

struct ShapeField;

// A structured property value: a scalar, a list of a shape, or a map of
// named fields (kept sorted by name, each with the flag the shape inference
// sets).
struct PropertyShape {
  enum class Kind : std::uint8_t { List, Map, Scalar };
  Kind kind = Kind::Scalar;
  ShapeScalar scalar = ShapeScalar::String;  // Scalar
  std::vector<PropertyShape> element;        // List: exactly one
  std::vector<ShapeField> fields;            // Map: ascending by name, unique

  static PropertyShape of_scalar(ShapeScalar s);
  static PropertyShape list_of(PropertyShape element);
  // Sorts the fields by name; of two fields with one name the later stays.
  static PropertyShape map_of(std::vector<ShapeField> fields);
};

struct ShapeField {
  std::string name;
  PropertyShape shape;
  bool flag = false;
};

bool operator==(const PropertyShape& a, const PropertyShape& b);
bool operator==(const ShapeField& a, const ShapeField& b);

// --- tables and valid time -----------------------------------------------------------

// The graph's own record, stored field for field.
using TablePropertyMeta = tessel::TablePropertyMeta;

// DeclarationKind, ValidityConvention and EmptyWhen, shared with the log's
// validity record: features/temporal/validity_journal_record.h.

struct TemporalConfig {
  std::string valid_from;
  std::string valid_to;
  ValidityConvention convention = ValidityConvention::Closed;
  std::optional<std::string> source_type;
  std::optional<EmptyWhen> empty_when;
  friend bool operator==(const TemporalConfig&, const TemporalConfig&) = default;
};

struct PersistedDeclaration {
  DeclarationKind kind = DeclarationKind::Node;
  std::string name;
  std::optional<std::string> source_type;
  std::string from;
  std::string to;
  ValidityConvention convention = ValidityConvention::Closed;
  std::optional<EmptyWhen> empty_when;
  std::optional<std::uint64_t> abutting_rows;
  friend bool operator==(const PersistedDeclaration&, const PersistedDeclaration&) = default;
};

// --- spatial and timeseries --------------------------------------------------------------

// The graph's own record; the metadata document stores it as it is.
using SpatialConfig = tessel::SpatialConfig;

struct TimeseriesConfig {
  std::string resolution;
  std::vector<std::string> channels;
  StringMap units;
  std::optional<std::string> bin_type;
  friend bool operator==(const TimeseriesConfig&, const TimeseriesConfig&) = default;
};

// --- enumeration names ---------------------------------------------------------------------

std::string_view diagnostic_group_name(DiagnosticGroup g);
std::string_view constraint_kind_name(ConstraintKind k);
std::string_view constraint_entity_name(ConstraintEntity e);
std::string_view declared_property_type_name(DeclaredPropertyType t);
std::string_view enforcement_level_name(EnforcementLevel l);
std::string_view managed_label_mode_name(ManagedLabelMode m);
std::string_view shape_scalar_name(ShapeScalar s);

}  // namespace tessel::metadata
