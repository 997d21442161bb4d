#include "graph/io/file/metadata/file_metadata.h"

#include <cmath>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tessel::metadata {
namespace {

FileMetadata read_ok(std::string_view doc) {
  auto r = read_file_metadata_json(doc);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.message()) << "\n" << doc;
  return r.ok() ? r.value() : FileMetadata{};
}

std::string read_error(std::string_view doc) {
  auto r = read_file_metadata_json(doc);
  EXPECT_FALSE(r.ok()) << doc;
  return r.ok() ? "" : r.message();
}

// A record with every member set, nested records included.
FileMetadata full_fixture() {
  FileMetadata m;
  m.core_data_version = 3;
  m.library_version = "0.14.2";
  m.oldest_writer = "0.14.0";
  SchemaDefinition schema;
  NodeSchemaDefinition person;
  person.required_fields = {"name"};
  person.optional_fields = {"age", "email"};
  person.field_types = {{"name", "string"}, {"age", "int"}};
  person.primary_key = "name";
  person.unique = std::vector<std::vector<std::string>>{{"email"}};
  person.auto_timestamp = true;
  schema.node_schemas["Person"] = person;
  schema.node_schemas["Doc"] = NodeSchemaDefinition{};
  ConnectionSchemaDefinition knows;
  knows.source_type = "Person";
  knows.target_type = "Person";
  knows.cardinality = "many";
  knows.required_properties = {"since"};
  knows.property_types = {{"since", "date"}};
  schema.connection_schemas["KNOWS"] = knows;
  m.schema_definition = schema;
  m.property_index_keys = {{"Person", "name"}};
  m.composite_index_keys = {{"Person", {"name", "age"}}};
  m.range_index_keys = {{"Person", "age"}};
  m.unique_constraint_keys = {{"Person", {"email"}}};
  m.constraint_names["uniq_email"] =
      NamedConstraint{ConstraintKind::Unique, ConstraintEntity::Node, "Person", {"email"}};
  m.constraint_names["rel_key"] =
      NamedConstraint{ConstraintKind::NodeKey, ConstraintEntity::Relationship, "KNOWS", {"since"}};
  m.ddl_unique_constraints = {{"T", {"x", "y"}}, {"T", {"x"}}};
  m.ddl_not_null_constraints = {{"Person", "name"}};
  m.ddl_property_type_constraints["Person"]["age"] = DeclaredPropertyType::Integer;
  m.rel_ddl_not_null_constraints = {{"KNOWS", "since"}};
  m.rel_ddl_property_type_constraints["KNOWS"]["since"] = DeclaredPropertyType::Date;
  m.node_type_metadata["Person"] = {{"name", "String"}, {"age", "Int64"}};
  ConnectionTypeMetadata ctm;
  ctm.source_types = {"Beta", "Alpha", "Gamma"};
  ctm.target_types = {"Doc"};
  ctm.property_types = {{"w", "Float64"}};
  m.connection_type_metadata["LINKS"] = ctm;
  m.id_field_aliases = {{"Person", "person_id"}};
  m.title_field_aliases = {{"Person", "full name"}};
  m.auto_vacuum_threshold = 0.25;
  m.storage_mode = "disk";
  m.parent_types = {{"Address", "Person"}};
  OntologyStore onto;
  onto.version = 4;
  onto.closed_labels = true;
  onto.enforcement = EnforcementLevel::Warn;
  ClassDecl agent;
  agent.abstract = true;
  agent.description = "anything that acts";
  onto.classes["Agent"] = agent;
  ClassDecl person_class;
  person_class.is_a = "Agent";
  person_class.required_properties = {"name"};
  person_class.property_types = {{"name", "String"}};
  person_class.enforcement = EnforcementLevel::Error;
  person_class.enforcement_overrides = {{"required", EnforcementLevel::Advisory}};
  person_class.by = "kind";
  onto.classes["Person"] = person_class;
  RelationshipDecl rel;
  rel.domain = "Person";
  rel.range = "Person";
  rel.inverse_name = "KNOWN_BY";
  rel.inverse_enforced = true;
  rel.cardinality = CardinalityDecl{std::nullopt, 3};
  rel.symmetric = true;
  rel.exempt = {{"domain", {"Bot"}}};
  rel.description = "acquaintance";
  onto.relationships["KNOWS"] = rel;
  m.ontology = onto;
  m.managed_labels = {{"Doc", ManagedLabelMode::Open}, {"Area", ManagedLabelMode::Closed}};
  m.table_property_meta["Person:history"] = TablePropertyMeta{{"a", "b"}, {"b"}, {{"a", "int64"}, {"b", "object"}}};
  m.property_shapes["tags"] = PropertyShape::list_of(PropertyShape::of_scalar(ShapeScalar::String));
  m.property_shapes["address"] =
      PropertyShape::map_of({ShapeField{"city", PropertyShape::of_scalar(ShapeScalar::String), true},
                             ShapeField{"zip", PropertyShape::of_scalar(ShapeScalar::Integer), false}});
  m.graph_instructions = {{"agent", "Be \"careful\"\nwith dates"}};
  BuildInfo info;
  info.summary = {{DiagnosticGroup::Stubs, 2}, {DiagnosticGroup::Cosmetic, 1}};
  info.diagnostics = {{DiagnosticGroup::Stubs, "stub_node", "made a stub"},
                      {DiagnosticGroup::Cosmetic, "title", "no title"}};
  m.build_info = info;
  m.valid_time_default = "today";
  m.source_root = "/vault/ü";
  m.source_fingerprint = 18446744073709551615ull;
  m.source_dialect = "mdv";
  m.source_build_version = "7";
  m.source_options = "{\"strict\":true}";
  m.user_schema_version = 1;
  m.checkpoint_lsn = 99;
  m.cdc_handoff = CdcHandoff{7, 0};
  SpatialConfig sc;
  sc.location = StringPair{"lat", "lon"};
  sc.geometry = "wkt";
  sc.points = {{"home", {"hlat", "hlon"}}};
  sc.shapes = {{"area", "area_wkt"}};
  m.spatial_configs["Place"] = sc;
  m.spatial_configs["Empty"] = SpatialConfig{};
  TimeseriesConfig tc;
  tc.resolution = "month";
  tc.channels = {"b", "a", "b"};
  tc.units = {{"a", "kWh"}};
  tc.bin_type = "total";
  m.timeseries_configs["Meter"] = tc;
  m.temporal_node_configs["Person"] =
      TemporalConfig{"start", "end", ValidityConvention::HalfOpen, std::nullopt, EmptyWhen::ToBeforeFrom};
  m.temporal_edge_configs["KNOWS"] = {TemporalConfig{"since", "until", ValidityConvention::Closed, "Person", {}}};
  m.temporal_declarations = {PersistedDeclaration{DeclarationKind::Relationship, "KNOWS", "Person", "since", "until",
                                                  ValidityConvention::Closed, EmptyWhen::ToBeforeFrom, 12}};
  m.timeseries_data_version = 2;
  m.topology_compressed_size = 1000;
  m.column_sections = {PortableColumnSection{"Person", 512, 4294967295u, {{"name", "string"}, {"age", "int64"}}},
                       PortableColumnSection{"Doc", 18446744073709551615ull, 0, {}}};
  m.embeddings_compressed_size = 1;
  m.edge_embeddings_compressed_size = 2;
  m.timeseries_compressed_size = 3;
  m.secondary_labels_compressed_size = 4;
  m.vector_index_compressed_size = 5;
  m.text_index_compressed_size = 6;
  m.edge_vector_index_compressed_size = 7;
  m.edge_text_index_compressed_size = 8;
  m.section_digests = {{"topology", 4294967295u}, {"columns:Person", 5}};
  m.edge_type_counts = std::unordered_map<std::string, std::uint64_t>{{"KNOWS", 10}, {"LINKS", 0}};
  m.type_connectivity = std::vector<ConnectivityTriple>{{"Person", "KNOWS", "Person", 10}};
  m.next_node_id = 4294967295u;
  return m;
}

TEST(FileMetadataWrite, EmptyRecordWritesExactlyTheAlwaysWrittenKeys) {
  FileMetadata m;
  m.auto_vacuum_threshold.reset();
  const std::string expected =
      "{\n"
      "  \"core_data_version\": 0,\n"
      "  \"library_version\": \"\",\n"
      "  \"schema_definition\": null,\n"
      "  \"property_index_keys\": [],\n"
      "  \"composite_index_keys\": [],\n"
      "  \"range_index_keys\": [],\n"
      "  \"node_type_metadata\": {},\n"
      "  \"connection_type_metadata\": {},\n"
      "  \"id_field_aliases\": {},\n"
      "  \"title_field_aliases\": {},\n"
      "  \"auto_vacuum_threshold\": null,\n"
      "  \"parent_types\": {},\n"
      "  \"spatial_configs\": {},\n"
      "  \"timeseries_configs\": {},\n"
      "  \"temporal_node_configs\": {},\n"
      "  \"temporal_edge_configs\": {},\n"
      "  \"timeseries_data_version\": 2,\n"
      "  \"topology_compressed_size\": 0,\n"
      "  \"column_sections\": [],\n"
      "  \"embeddings_compressed_size\": 0,\n"
      "  \"timeseries_compressed_size\": 0,\n"
      "  \"secondary_labels_compressed_size\": 0,\n"
      "  \"vector_index_compressed_size\": 0\n"
      "}";
  EXPECT_EQ(write_file_metadata_json(m), expected);
  EXPECT_EQ(write_file_metadata_head(m),
            "{\"auto_vacuum_threshold\":null,\"column_sections\":[],\"composite_index_keys\":[],"
            "\"connection_type_metadata\":{},\"core_data_version\":0,\"embeddings_compressed_size\":0,"
            "\"id_field_aliases\":{},\"library_version\":\"\",\"node_type_metadata\":{},\"parent_types\":{},"
            "\"property_index_keys\":[],\"range_index_keys\":[],\"schema_definition\":null,"
            "\"secondary_labels_compressed_size\":0,\"spatial_configs\":{},\"temporal_edge_configs\":{},"
            "\"temporal_node_configs\":{},\"timeseries_compressed_size\":0,\"timeseries_configs\":{},"
            "\"timeseries_data_version\":2,\"title_field_aliases\":{},\"topology_compressed_size\":0,"
            "\"vector_index_compressed_size\":0}");
  EXPECT_EQ(read_ok(expected), m);
}

TEST(FileMetadataWrite, SmallFixtureIsByteExact) {
  FileMetadata m;
  m.core_data_version = 3;
  m.library_version = "0.14.2";
  m.storage_mode = "disk";
  m.checkpoint_lsn = 1;
  m.constraint_names["u"] = NamedConstraint{ConstraintKind::NotNull, ConstraintEntity::Relationship, "R", {}};
  m.parent_types = {{"B", "x"}, {"A", "y"}};
  m.cdc_handoff = CdcHandoff{7, 0};
  m.edge_type_counts.emplace();
  m.type_connectivity = std::vector<ConnectivityTriple>{{"A", "R", "B", 2}};
  BuildInfo info;
  info.summary = {{DiagnosticGroup::Cosmetic, 1}, {DiagnosticGroup::Declarations, 3}};
  m.build_info = info;
  const std::string expected =
      "{\n"
      "  \"core_data_version\": 3,\n"
      "  \"library_version\": \"0.14.2\",\n"
      "  \"schema_definition\": null,\n"
      "  \"property_index_keys\": [],\n"
      "  \"composite_index_keys\": [],\n"
      "  \"range_index_keys\": [],\n"
      "  \"constraint_names\": {\n"
      "    \"u\": {\n"
      "      \"kind\": \"NotNull\",\n"
      "      \"entity\": \"Relationship\",\n"
      "      \"node_type\": \"R\",\n"
      "      \"properties\": []\n"
      "    }\n"
      "  },\n"
      "  \"node_type_metadata\": {},\n"
      "  \"connection_type_metadata\": {},\n"
      "  \"id_field_aliases\": {},\n"
      "  \"title_field_aliases\": {},\n"
      "  \"auto_vacuum_threshold\": 0.3,\n"
      "  \"storage_mode\": \"disk\",\n"
      "  \"parent_types\": {\n"
      "    \"A\": \"y\",\n"
      "    \"B\": \"x\"\n"
      "  },\n"
      "  \"build_info\": {\n"
      "    \"summary\": {\n"
      "      \"declarations\": 3,\n"
      "      \"cosmetic\": 1\n"
      "    },\n"
      "    \"diagnostics\": []\n"
      "  },\n"
      "  \"checkpoint_lsn\": 1,\n"
      "  \"cdc_handoff\": {\n"
      "    \"epoch\": 7,\n"
      "    \"last_seq\": 0\n"
      "  },\n"
      "  \"spatial_configs\": {},\n"
      "  \"timeseries_configs\": {},\n"
      "  \"temporal_node_configs\": {},\n"
      "  \"temporal_edge_configs\": {},\n"
      "  \"timeseries_data_version\": 2,\n"
      "  \"topology_compressed_size\": 0,\n"
      "  \"column_sections\": [],\n"
      "  \"embeddings_compressed_size\": 0,\n"
      "  \"timeseries_compressed_size\": 0,\n"
      "  \"secondary_labels_compressed_size\": 0,\n"
      "  \"vector_index_compressed_size\": 0,\n"
      "  \"edge_type_counts\": {},\n"
      "  \"type_connectivity\": [\n"
      "    {\n"
      "      \"src\": \"A\",\n"
      "      \"conn\": \"R\",\n"
      "      \"tgt\": \"B\",\n"
      "      \"count\": 2\n"
      "    }\n"
      "  ]\n"
      "}";
  EXPECT_EQ(write_file_metadata_json(m), expected);
  const std::string head = write_file_metadata_head(m);
  EXPECT_NE(head.find("\"build_info\":{\"diagnostics\":[],\"summary\":{\"cosmetic\":1,\"declarations\":3}}"),
            std::string::npos)
      << head;
  EXPECT_NE(head.find("\"constraint_names\":{\"u\":{\"entity\":\"Relationship\",\"kind\":\"NotNull\","
                      "\"node_type\":\"R\",\"properties\":[]}}"),
            std::string::npos);
  EXPECT_NE(head.find("\"type_connectivity\":[{\"conn\":\"R\",\"count\":2,\"src\":\"A\",\"tgt\":\"B\"}]"),
            std::string::npos);
  EXPECT_EQ(read_ok(expected), m);
  EXPECT_EQ(read_ok(head), m);
}

TEST(FileMetadataWrite, FullRecordRoundTripsThroughBothForms) {
  FileMetadata m = full_fixture();
  std::string pretty = write_file_metadata_json(m);
  std::string head = write_file_metadata_head(m);
  EXPECT_EQ(read_ok(pretty), m);
  EXPECT_EQ(read_ok(head), m);
  // The head is compact: the only blanks are inside strings.
  std::string outside;
  bool in_string = false;
  for (std::size_t i = 0; i < head.size(); ++i) {
    char c = head[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == '"')
      in_string = true;
    else
      outside.push_back(c);
  }
  EXPECT_EQ(outside.find_first_of(" \n\t"), std::string::npos);
  // Sets and hash maps come out sorted in both forms.
  EXPECT_NE(pretty.find("\"source_types\": [\n        \"Alpha\",\n        \"Beta\",\n        \"Gamma\"\n      ]"),
            std::string::npos);
  EXPECT_LT(pretty.find("[\n      \"T\",\n      [\n        \"x\"\n      ]"),
            pretty.find("[\n      \"T\",\n      [\n        \"x\",\n        \"y\""));
  EXPECT_LT(pretty.find("\"Area\": \"closed\""), pretty.find("\"Doc\": \"open\""));
  EXPECT_NE(head.find("\"location\":[\"lat\",\"lon\"]"), std::string::npos);
  EXPECT_LT(head.find("\"geometry\":\"wkt\""), head.find("\"location\""));
  EXPECT_NE(pretty.find("\"channels\": [\n        \"b\",\n        \"a\",\n        \"b\"\n      ]"), std::string::npos);
}

TEST(FileMetadataRead, ArrayFormOfEveryMember) {
  FileMetadata m = full_fixture();
  auto object = nlohmann::ordered_json::parse(write_file_metadata_json(m));
  ASSERT_EQ(object.size(), 56u);
  std::string array = "[";
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (array.size() > 1) array += ",";
    array += it.value().dump();
  }
  EXPECT_EQ(read_ok(array + "]"), m);
  EXPECT_NE(read_error(array + ",0]").find("trailing characters"), std::string::npos);
  EXPECT_NE(read_error(array + ",]").find("trailing comma"), std::string::npos);
}

TEST(FileMetadataRead, UnreadableSchemaOrOntologyRecordIsNamed) {
  for (auto [doc, record] : std::vector<std::pair<std::string, std::string>>{
           {R"({"ontology": {"version": 4294967296}})", "the ontology record cannot be read: "},
           {R"({"ontology": {"classes": {"A": {"abstract": null}}}})", "the ontology record cannot be read: "},
           {R"({"schema_definition": {"node_schemas": 7}})", "the schema_definition record cannot be read: "},
       }) {
    std::string error = read_error(doc);
    EXPECT_EQ(error.rfind(record, 0), 0u) << error;
    EXPECT_NE(error.find(" at line 1 column "), std::string::npos) << error;
  }
  EXPECT_EQ(read_error(R"({"checkpoint_lsn": -1})").find("record cannot be read"), std::string::npos);
}

TEST(FileMetadataRead, DamagedDocumentsFailCleanly) {
  const std::string doc = write_file_metadata_json(full_fixture());
  // Every proper prefix leaves the record open.
  for (std::size_t n = 0; n < doc.size(); ++n) {
    EXPECT_FALSE(read_file_metadata_json(std::string_view(doc).substr(0, n)).ok()) << n;
  }
  // Any single damaged byte either still reads or fails with a positioned
  // error; it never reads past the input.
  for (std::size_t i = 0; i < doc.size(); ++i) {
    for (char c : {'"', '}', '\xff'}) {
      std::string damaged = doc;
      damaged[i] = c;
      auto r = read_file_metadata_json(damaged);
      if (!r.ok()) {
        EXPECT_NE(r.message().find(" at line "), std::string::npos) << r.message();
      }
    }
  }
}

TEST(FileMetadataWrite, OmissionRules) {
  FileMetadata m;
  OntologyStore settings_only;
  settings_only.closed_labels = true;
  settings_only.enforcement = EnforcementLevel::Error;
  m.ontology = settings_only;
  m.auto_vacuum_threshold = std::nan("");
  std::string doc = write_file_metadata_json(m);
  EXPECT_EQ(doc.find("ontology"), std::string::npos);
  EXPECT_NE(doc.find("\"auto_vacuum_threshold\": null"), std::string::npos);
  EXPECT_EQ(doc.find("storage_mode"), std::string::npos);
  EXPECT_EQ(doc.find("user_schema_version"), std::string::npos);
  EXPECT_EQ(doc.find("edge_type_counts"), std::string::npos);
  EXPECT_EQ(doc.find("text_index_compressed_size"), std::string::npos);
  FileMetadata back = read_ok(doc);
  EXPECT_FALSE(back.auto_vacuum_threshold.has_value());
  EXPECT_FALSE(back.ontology.has_value());

  m.user_schema_version = 1;
  m.type_connectivity.emplace();
  m.edge_type_counts.emplace();
  doc = write_file_metadata_json(m);
  EXPECT_NE(doc.find("\"user_schema_version\": 1"), std::string::npos);
  EXPECT_NE(doc.find("\"type_connectivity\": []"), std::string::npos);
  EXPECT_NE(doc.find("\"edge_type_counts\": {}"), std::string::npos);
  back = read_ok(doc);
  ASSERT_TRUE(back.type_connectivity.has_value());
  EXPECT_TRUE(back.type_connectivity->empty());
}

TEST(FileMetadataRead, DefaultsOfEmptyForms) {
  FileMetadata defaults;
  for (std::string_view doc : {"{}", "[]", "  \n{ }\t", "[ ]"}) EXPECT_EQ(read_ok(doc), defaults) << doc;
  EXPECT_EQ(defaults.timeseries_data_version, 2u);
  EXPECT_EQ(defaults.auto_vacuum_threshold, 0.3);
  EXPECT_FALSE(read_ok(R"({"auto_vacuum_threshold": null})").auto_vacuum_threshold.has_value());
  EXPECT_EQ(read_ok(R"({"auto_vacuum_threshold": 1})").auto_vacuum_threshold, 1.0);
  FileMetadata three = read_ok(R"([7, "lib", null])");
  EXPECT_EQ(three.core_data_version, 7u);
  EXPECT_EQ(three.library_version, "lib");
  EXPECT_EQ(three.timeseries_data_version, 2u);
  // Keys that only resemble a known key are unknown; escapes unescape first.
  EXPECT_FALSE(read_ok(R"({"Storage_mode": 5})").storage_mode.has_value());
  EXPECT_EQ(read_ok(R"({"storage_\u006dode": "disk"})").storage_mode, "disk");
  EXPECT_EQ(read_ok(R"({"x": 1, "x": [2], "checkpoint_lsn": 18446744073709551615})").checkpoint_lsn,
            18446744073709551615ull);
  std::string deep(500, '[');
  deep += std::string(500, ']');
  EXPECT_EQ(read_ok("{\"skipped\": " + deep + "}"), defaults);
}

TEST(FileMetadataRead, Refusals) {
  struct Case {
    std::string doc;
    std::string message;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"null", "invalid type: null, expected struct FileMetadata at line 1 column 4"},
      {"5", "invalid type: integer `5`, expected struct FileMetadata at line 1 column 1"},
      {"x", "expected value at line 1 column 1"},
      {"{} {}", "trailing characters at line 1 column 4"},
      {"{}x", "trailing characters at line 1 column 3"},
      {R"({"ontology": null})", "invalid type: null, expected struct OntologyStore at line 1 column 17"},
      {R"({"storage_mode": null, "storage_mode": null})", "duplicate field `storage_mode` at line 1 column 37"},
      {R"({"core_data_version": 1, "core_data_version": 1})", "duplicate field `core_data_version`"},
      {R"({"core_data_version": 4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"core_data_version": -1})", "invalid value: integer `-1`, expected u32"},
      {R"({"core_data_version": 1.0})", "invalid type: floating point `1.0`, expected u32"},
      {R"({"checkpoint_lsn": 1e3})", "invalid type: floating point `1000.0`, expected u64"},
      {R"({"checkpoint_lsn": 18446744073709551616})", "invalid type: floating point"},
      {R"({"x": [1,}, "y": 2})", "expected value"},
      {R"({"x": 1,})", "trailing comma"},
      {R"({"x" 1})", "expected `:`"},
      {R"({"x": 1 "y": 2})", "expected `,` or `}`"},
      {R"({5: 1})", "key must be a string"},
      {R"({"x": 1)", "EOF while parsing an object"},
      {R"({"x": 1,)", "EOF while parsing a value"},
      {"[1, \"a\"", "EOF while parsing a list"},
      {"[1,", "EOF while parsing a value"},
      {"[1 2]", "expected `,` or `]`"},
      {"[1,]", "trailing comma"},
      {R"({"library_version": "a\qb"})", "invalid escape"},
      {"{\"library_version\": \"a\nb\"}", "control character (\\u0000-\\u001F) found while parsing a string"},
      {R"({"temporal_declarations": null})", "invalid type: null, expected a sequence"},
      {"{\"property_index_keys\": null}", "invalid type: null, expected a sequence"},
      {"{\"library_version\": \"\xff\"}", "invalid unicode code point"},
      // Values skipped under unknown keys are still checked for syntax.
      {R"({"x": {"a" 1}})", "expected `:` at line 1 column 12"},
      {R"({"x": {"a":1,}})", "trailing comma"},
      {R"({"x": [1 2]})", "expected `,` or `]`"},
      {R"({"x": {1:2}})", "key must be a string"},
      {R"({"x": tru})", "expected ident"},
      {R"({"x": 01})", "invalid number"},
      {R"({"x": -})", "invalid number"},
      {R"({"x": 1.})", "invalid number"},
      {R"({"x": 1e})", "invalid number"},
      {R"({"x": "\ud800"})", "unexpected end of hex escape"},
      {R"({"x": "\udc00"})", "lone leading surrogate in hex escape"},
      {R"({"x": "abc)", "EOF while parsing a string"},
      {R"({"x": [)", "EOF while parsing a list"},
      {R"({"x": {)", "EOF while parsing an object"},
      {R"({"x": 1e999})", "number out of range"},
  };
  for (const auto& c : cases) {
    std::string e = read_error(c.doc);
    EXPECT_NE(e.find(c.message), std::string::npos) << c.doc << " => " << e;
  }
  // The position names the line and column where reading stopped.
  EXPECT_EQ(read_error("{\n  \"oldest_writer\": 5\n}"),
            "invalid type: integer `5`, expected a string at line 2 column 20");
}

TEST(FileMetadataRead, MetadataHeadOfAGraphFile) {
  FileMetadata m;
  m.column_sections.push_back(PortableColumnSection{"A", 1, 1, {}});
  std::string head = write_file_metadata_head(m);
  auto bytes = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(head.data()), head.size());
  auto read = parse_metadata_head(bytes, "graph file");
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(*read, m);
  auto bad = parse_metadata_head(bytes.first(3), "graph file");
  ASSERT_FALSE(bad.ok());
  const auto* io = bad.error().as<GraphError::FileIo>();
  ASSERT_NE(io, nullptr);
  EXPECT_EQ(io->error.kind, IoErrorKind::InvalidData);
  EXPECT_EQ(io->error.message.rfind("failed to parse graph file metadata: ", 0), 0u) << io->error.message;
  EXPECT_TRUE(check_column_section_count(1'000'000, "graph file").ok());
  auto too_many = check_column_section_count(1'000'001, "graph file");
  ASSERT_FALSE(too_many.ok());
  EXPECT_EQ(too_many.error().as<GraphError::FileIo>()->error.message,
            "graph file metadata declares too many column sections");
}

TEST(FileMetadataRead, NestingLimitCountsKeptLevels) {
  // The record is level 1 and the declarations list level 2; 125 more
  // levels inside one element reach the limit of 127 exactly.
  auto doc = [](int inner) {
    return "{\"temporal_declarations\": [" + std::string(inner, '[') + std::string(inner, ']') + "]}";
  };
  EXPECT_TRUE(read_file_metadata_json(doc(125)).ok());
  EXPECT_NE(read_error(doc(126)).find("recursion limit exceeded"), std::string::npos);
}

TEST(FileMetadataRead, TextSurvivesEscapingBothWays) {
  FileMetadata m;
  m.graph_instructions = {{"k\"ey\\\n", "v\u00e9\t\x01 \xf0\x9f\x98\x80"}};
  m.library_version = "\xe2\x82\xac";
  EXPECT_EQ(read_ok(write_file_metadata_json(m)), m);
  EXPECT_EQ(read_ok(write_file_metadata_head(m)), m);
  EXPECT_EQ(read_ok(R"({"library_version": "\ud83d\ude00\u00e9"})").library_version, "\xf0\x9f\x98\x80\xc3\xa9");
}

}  // namespace
}  // namespace tessel::metadata
