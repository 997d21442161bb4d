// The nested members of the metadata record: what reads, what is refused
// and with which words, and how each is written back.
#include <string>

#include <gtest/gtest.h>

#include "graph/features/temporal/validity_journal_record.h"
#include "graph/io/file/metadata/file_metadata.h"
#include "graph/io/file/metadata/metadata_read.h"
#include "graph/io/file/metadata/metadata_write.h"

namespace tessel::metadata::metadata_members_test {
namespace {

// A failed read is recorded without stopping the test, and a default FileMetadata is returned.
// Later lookups with at() may then throw, so the first reported failure is the one to look at.
FileMetadata read_ok(const std::string& doc) {
  auto r = read_file_metadata_json(doc);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.message()) << "\n" << doc;
  return r.ok() ? r.value() : FileMetadata{};
}

// {"key": value}
FileMetadata member(std::string_view key, std::string_view value) {
  // The value is pasted in as raw JSON, so strings need their own quotes. The document holds this
  // single member, which means every call also relies on the other members being allowed to be
  // absent.
  return read_ok("{\"" + std::string(key) + "\": " + std::string(value) + "}");
}

// Turns a value into text so that tests can compare it exactly; member order and omitted members
// both count in such a comparison.
std::string compact(const JsonValue& v) {
  std::string out;
  print_json_compact(v, out);
  return out;
}

// Each row puts one bad value under one top-level key and gives the words the error must contain.
// The wording is part of what is tested, so changing a message in the readers means changing rows
// here.
TEST(MetadataMembers, RefusalsNameTheRecordAndField) {
  // message is a fragment, not the full text: some rows give just "expected u32" or "unknown
  // variant `Text`", and whatever surrounds the fragment is left open.
  struct Case {
    const char* key;
    const char* value;
    const char* message;
  };
  // Short arrays report the index of the first field that may not be omitted, not the number of
  // elements present. For constraint_names, ["Unique"] has one element but reports length 2: the
  // entity at index 1 may be left out, and node_type at index 2 may not. An empty array reports
  // length 0, because kind is already needed. Arrays that are too long report trailing characters
  // instead. Null is refused for several members, among them column_sections, spatial_configs and
  // property_shapes, so absent and null are not interchangeable there.
  const Case cases[] = {
      // type connectivity, build diagnostics, change capture
      {"type_connectivity", R"([{"src":"A","conn":"R","tgt":"B"}])", "missing field `count`"},
      {"type_connectivity", R"([{"tgt":"B","count":1}])", "missing field `src`"},
      {"type_connectivity", R"([["A","R","B"]])",
       "invalid length 3, expected struct ConnectivityTriple with 4 elements"},
      {"type_connectivity", R"([["A","R","B",1,2]])", "trailing characters"},
      {"type_connectivity", R"([["A","R","B",-1]])", "invalid value: integer `-1`, expected u64"},
      {"type_connectivity", R"([["A","R","B",1.5]])", "invalid type: floating point `1.5`, expected u64"},
      {"type_connectivity", R"([["A","R","B",3.0]])", "invalid type: floating point `3.0`, expected u64"},
      {"type_connectivity", R"([null])", "invalid type: null, expected struct ConnectivityTriple"},
      {"build_info", R"({"summary":{"Stubs":1},"diagnostics":[]})",
       "unknown variant `Stubs`, expected one of `declarations`, `stubs`, `data_shape`, `data_quality`, `cosmetic`"},
      {"build_info", R"({"summary":{}})", "missing field `diagnostics`"},
      {"build_info", R"({"summary":[],"diagnostics":[]})", "invalid type: sequence, expected a map"},
      {"build_info", R"([{}, [{"group":"stubs","kind":"k"}]])", "missing field `message`"},
      {"edge_type_counts", R"([["R", 1]])", "invalid type: sequence, expected a map"},
      {"cdc_handoff", R"({"epoch":1,"epoch":2,"last_seq":0})", "duplicate field `epoch`"},
      {"cdc_handoff", R"([7])", "invalid length 1, expected struct CdcHandoff with 2 elements"},
      // column sections
      {"column_sections", R"([{"type_name":"A","compressed_size":1,"row_count":4294967296,"columns":{}}])",
       "invalid value: integer `4294967296`, expected u32"},
      {"column_sections", R"([{"type_name":"A","type_name":"B"}])", "duplicate field `type_name`"},
      {"column_sections", R"([{"type_name":"A","compressed_size":1,"row_count":1}])", "missing field `columns`"},
      {"column_sections", R"([["A",1,1]])", "invalid length 3, expected struct PortableColumnSection with 4 elements"},
      {"column_sections", R"([["A",1,1,{"c":5}]])", "invalid type: integer `5`, expected a string"},
      {"column_sections", "null", "invalid type: null, expected a sequence"},
      {"column_sections", R"(["A"])", "invalid type: string \"A\", expected struct PortableColumnSection"},
      // constraint registry
      {"constraint_names", R"({"c":["Unique"]})", "invalid length 2, expected struct NamedConstraint with 4 elements"},
      {"constraint_names", R"({"c":[]})", "invalid length 0, expected struct NamedConstraint with 4 elements"},
      {"constraint_names", R"({"c":["Unique","Node","T"]})", "invalid length 3"},
      {"constraint_names", R"({"c":{"kind":"UNIQUE","node_type":"T","properties":[]}})",
       "unknown variant `UNIQUE`, expected one of `Unique`, `NotNull`, `NodeKey`, `PropertyType`"},
      {"constraint_names", R"({"c":{"kind":"Unique","kind":"Unique"}})", "duplicate field `kind`"},
      {"constraint_names", R"({"c":{"kind":"Unique","properties":[]}})", "missing field `node_type`"},
      {"constraint_names", R"({"c":{"kind":"Unique","entity":"Edge","node_type":"T","properties":[]}})",
       "unknown variant `Edge`, expected `Node` or `Relationship`"},
      {"constraint_names", R"(["c"])", "invalid type: sequence, expected a map"},
      // spatial and timeseries
      {"spatial_configs", R"({"P":{"location":["lat"]}})", "invalid length 1, expected a tuple of size 2"},
      {"spatial_configs", R"({"P":{"location":["a","b","c"]}})", "trailing characters"},
      {"spatial_configs", R"({"P":{"location":"lat"}})", "expected a tuple of size 2"},
      {"spatial_configs", R"({"P":{"points":{"x":null}}})", "invalid type: null, expected a tuple of size 2"},
      {"spatial_configs", R"({"P":{"points":{},"points":{}}})", "duplicate field `points`"},
      {"spatial_configs", R"({"P":[null,null,{},{},1]})", "trailing characters"},
      {"spatial_configs", R"({"P":5})", "expected struct SpatialConfig"},
      {"spatial_configs", "null", "invalid type: null, expected a map"},
      {"timeseries_configs", R"({"M":{"resolution":null}})", "invalid type: null, expected a string"},
      {"timeseries_configs", R"({"M":"day"})", "expected struct TimeseriesConfig"},
      // tables and valid time
      {"table_property_meta", R"({"t":{"columns":["a"]}})", "missing field `dtypes`"},
      {"table_property_meta", R"({"t":[["a"]]})",
       "invalid length 1, expected struct TablePropertyMeta with 3 elements"},
      {"table_property_meta", R"({"t":{"columns":[],"columns":[]}})", "duplicate field `columns`"},
      {"table_property_meta", R"({"t":"x"})", "expected struct TablePropertyMeta"},
      {"table_property_meta", "[]", "invalid type: sequence, expected a map"},
      {"temporal_node_configs", R"({"P":{"valid_from":"a","valid_to":"b","convention":"HALF_OPEN"}})",
       "unknown variant `HALF_OPEN`, expected `closed` or `half_open`"},
      {"temporal_node_configs", R"({"P":{"valid_from":"a"}})", "missing field `valid_to`"},
      {"temporal_node_configs", R"({"P":{"valid_from":"a","valid_from":"a"}})", "duplicate field `valid_from`"},
      {"temporal_node_configs", R"({"P":["a"]})", "invalid length 1, expected struct TemporalConfig with 5 elements"},
      {"temporal_edge_configs", R"({"R":{"valid_from":"a","valid_to":"b"}})", "expected a sequence"},
      // constraints, digests, shapes
      {"ddl_property_type_constraints", R"({"P":{"age":"integer"}})",
       "unknown variant `integer`, expected one of `Boolean`, `String`, `Integer`, `Float`, `Date`, "
       "`LocalDateTime`, `Duration`, `Point`"},
      {"ddl_property_type_constraints", R"({"P":{"age":{"Integer":1}}})", "expected unit variant"},
      {"ddl_property_type_constraints", R"({"P":{"age":{"Integer":null,"Float":null}}})", "expected `}`"},
      {"ddl_not_null_constraints", R"([["Person"]])", "invalid length 1, expected a tuple of size 2"},
      {"ddl_unique_constraints", R"([["T","x"]])", "invalid type: string \"x\", expected a sequence"},
      {"section_digests", R"({"t":4294967296})", "expected u32"},
      {"section_digests", R"({"t":-1})", "invalid value: integer `-1`, expected u32"},
      {"property_shapes", "[]", "invalid type: sequence, expected a map"},
      {"property_shapes", "null", "invalid type: null, expected a map"},
      {"property_shapes", R"({"s":"List"})", "expected newtype variant"},
      {"property_shapes", R"({"s":{"Set":{}}})", "unknown variant `Set`, expected one of `List`, `Map`, `Scalar`"},
      {"property_shapes", R"({"s":{"Scalar":"Text"}})", "unknown variant `Text`"},
      {"property_shapes", R"({"s":{"Map":{"f":[{"Scalar":"String"}]}}})",
       "invalid length 1, expected a tuple of size 2"},
      {"property_shapes", R"({"s":{"Map":[]}})", "invalid type: sequence, expected a map"},
      // schema and ontology
      {"schema_definition", R"({"node_schemas":{}})", "missing field `connection_schemas`"},
      {"schema_definition",
       R"({"node_schemas":{"A":{"required_fields":[],"optional_fields":[],"field_types":{},"unique":"x"}},"connection_schemas":{}})",
       "invalid type: string \"x\", expected a sequence"},
      {"schema_definition", R"({"node_schemas":{},"connection_schemas":{"R":["A","B"]}})",
       "invalid length 2, expected struct ConnectionSchemaDefinition with 6 elements"},
      {"schema_definition",
       R"({"node_schemas":{"A":{"required_fields":[],"optional_fields":[],"field_types":{},"auto_timestamp":"true"}},"connection_schemas":{}})",
       "invalid type: string \"true\", expected a boolean"},
      {"connection_type_metadata", "null", "invalid type: null, expected a map"},
      {"connection_type_metadata", R"({"R":null})", "invalid type: null, expected struct Legacy"},
      {"managed_labels", R"({"Doc":"Open"})", "unknown variant `Open`, expected `closed` or `open`"},
      {"ontology", R"({"relationships":{"R":{"cardinality":{"min":-1}}}})",
       "invalid value: integer `-1`, expected u64"},
      {"ontology", R"({"enforcement":"strict"})",
       "unknown variant `strict`, expected one of `advisory`, `warn`, `error`"},
      {"ontology", R"({"classes":{"A":{"abstract":1}}})", "invalid type: integer `1`, expected a boolean"},
  };
  for (const auto& c : cases) {
    std::string doc = std::string("{\"") + c.key + "\": " + c.value + "}";
    auto r = read_file_metadata_json(doc);
    // Stops at the first document that is wrongly accepted, since there would be no message to
    // inspect. A wrong message below is recorded and the loop goes on.
    ASSERT_FALSE(r.ok()) << doc;
    EXPECT_NE(r.message().find(c.message), std::string::npos) << doc << " => " << r.message();
  }
}

TEST(MetadataMembers, TypeConnectivityBuildInfoAndHandoff) {
  // For this member null reads the same as leaving it out, unlike column_sections, where null is
  // an error.
  EXPECT_FALSE(member("type_connectivity", "null").type_connectivity.has_value());
  // Mixes both record forms in one list. The array form carries the largest u64 to show that
  // counts do not pass through a double, and the object form has its keys out of order plus an
  // unknown key with nested content that must be skipped whole.
  auto triples =
      member("type_connectivity",
             R"([["A","R","B",18446744073709551615], {"count":2,"tgt":"B","extra":{"x":[1]},"conn":"R","src":"A"}])")
          .type_connectivity;
  ASSERT_TRUE(triples.has_value());
  ASSERT_EQ(triples->size(), 2u);
  EXPECT_EQ((*triples)[0], (ConnectivityTriple{"A", "R", "B", 18446744073709551615ull}));
  EXPECT_EQ((*triples)[1], (ConnectivityTriple{"A", "R", "B", 2}));

  // The group is given as an object with a null value, the long form of a variant. The summary
  // repeats a key, and since it is a map and not a record the later count, 4, replaces the 1
  // instead of failing as a duplicate.
  auto info =
      member("build_info",
             R"({"diagnostics":[{"group":{"stubs":null},"kind":"k","message":"m"}],"summary":{"stubs":1,"stubs":4}})")
          .build_info;
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->summary.at(DiagnosticGroup::Stubs), 4u);
  ASSERT_EQ(info->diagnostics.size(), 1u);
  EXPECT_EQ(info->diagnostics[0].group, DiagnosticGroup::Stubs);
  JsonValue obj = JsonValue::object();
  put_build_info(obj, *info);
  // The input had diagnostics first and the long variant form; the output has summary first and
  // the plain string, so writing normalizes both.
  EXPECT_EQ(compact(obj),
            R"({"build_info":{"summary":{"stubs":4},"diagnostics":[{"group":"stubs","kind":"k","message":"m"}]}})");
  // Variant names are matched with case: `cosmetic` is the accepted spelling, so the capitalized
  // one fails.
  EXPECT_FALSE(match_diagnostic_group("Cosmetic").ok());
  EXPECT_EQ(*match_diagnostic_group("data_quality"), DiagnosticGroup::DataQuality);

  // The object form goes by name and the array form by position, with epoch first. Thus last_seq 3
  // and epoch 2 give {2, 3}, while [7, 0] gives epoch 7.
  EXPECT_EQ(member("cdc_handoff", R"({"last_seq":3,"epoch":2})").cdc_handoff, (CdcHandoff{2, 3}));
  EXPECT_EQ(member("cdc_handoff", "[7, 0]").cdc_handoff, (CdcHandoff{7, 0}));
  // Repeated keys in a count map are not summed: 1 then 2 gives 2.
  EXPECT_EQ(member("edge_type_counts", R"({"R":1,"R":2})").edge_type_counts->at("R"), 2u);
}

TEST(MetadataMembers, ColumnSectionsAndConstraintNames) {
  // The first section sits at the upper limits of its fields, u64 for compressed_size and u32 for
  // row_count; one more in row_count is refused in the table above. The repeated column `c` keeps
  // its last type, and the second section's unknown `extra` is skipped.
  auto sections =
      member(
          "column_sections",
          R"([["A",18446744073709551615,4294967295,{"c":"int64","c":"string"}], {"extra":{"n":[{}]},"columns":{},"row_count":0,"compressed_size":1,"type_name":"B"}])")
          .column_sections;
  ASSERT_EQ(sections.size(), 2u);
  EXPECT_EQ(sections[0].row_count, 4294967295u);
  EXPECT_EQ(sections[0].columns.at("c"), "string");
  EXPECT_EQ(sections[1], (PortableColumnSection{"B", 1, 0, {}}));
  JsonValue head = JsonValue::object();
  put_column_sections(head, sections);
  std::string sorted;
  // Printing with sorted keys keeps the expected text independent of the order in which members
  // were put into the object.
  print_json_compact_sorted(head, sorted);
  EXPECT_EQ(
      sorted,
      R"({"column_sections":[{"columns":{"c":"string"},"compressed_size":18446744073709551615,"row_count":4294967295,"type_name":"A"},{"columns":{},"compressed_size":1,"row_count":0,"type_name":"B"}]})");

  // Covers the array form, the object form with a long variant and an unknown key, and a repeated
  // constraint name. Both `d` entries leave out entity, which is allowed. A duplicate is refused
  // inside a record but accepted between names in the map, where the later record replaces the
  // earlier one.
  auto names = member("constraint_names",
                      R"({"k":["NodeKey","Relationship","KNOWS",["since"]],
                          "n":{"kind":{"NotNull":null},"entity":"Node","node_type":"T","properties":[],"note":[1,{"a":2}]},
                          "d":{"kind":"Unique","node_type":"X","properties":[]},
                          "d":{"kind":"PropertyType","node_type":"Y","properties":["p"]}})")
                   .constraint_names;
  EXPECT_EQ(names.at("k"),
            (NamedConstraint{ConstraintKind::NodeKey, ConstraintEntity::Relationship, "KNOWS", {"since"}}));
  EXPECT_EQ(names.at("n"), (NamedConstraint{ConstraintKind::NotNull, ConstraintEntity::Node, "T", {}}));
  // Y comes from the second `d`, so the first record was replaced and not merged.
  EXPECT_EQ(names.at("d").node_type, "Y");
  EXPECT_EQ(*constraint_kind_from_name("PropertyType"), ConstraintKind::PropertyType);
  // The lookup by name is as strict about case as the JSON reader: `Unique` is a kind, `unique` is
  // not.
  EXPECT_FALSE(constraint_kind_from_name("unique").ok());
}

TEST(MetadataMembers, SpatialAndTimeseriesConfigs) {
  // `P` is a one-element array, so only location is given and the remaining fields are left at
  // their defaults. `Q` shows a null location reading as absent, an unknown key being skipped and
  // the later of two equal point names winning.
  auto spatial =
      member(
          "spatial_configs",
          R"({"P":[["lat","lon"]], "Q":{"location":null,"geometry":"g","note":5,"points":{"a":["1","2"],"a":["3","4"]}}, "P2":{}, "P2":[]})")
          .spatial_configs;
  EXPECT_EQ(spatial.at("P").location, (StringPair{"lat", "lon"}));
  EXPECT_FALSE(spatial.at("Q").location.has_value());
  EXPECT_EQ(spatial.at("Q").points.at("a"), (StringPair{"3", "4"}));
  // `P2` appears as {} and then as []; both are complete, because no field of this record is
  // required.
  EXPECT_EQ(spatial.at("P2"), SpatialConfig{});
  SpatialConfig only_geometry;
  only_geometry.geometry = "wkt";
  // Only members that hold something are written, so absent pairs and empty maps leave no trace
  // and a default config becomes an empty object.
  EXPECT_EQ(compact(spatial_config_to_value(only_geometry)), R"({"geometry":"wkt"})");
  EXPECT_EQ(compact(spatial_config_to_value(SpatialConfig{})), "{}");

  // The array form gives resolution first and channels second. bin_type may be null, whereas the
  // refusal table shows that a null resolution is an error even though leaving it out is fine.
  auto series =
      member("timeseries_configs", R"({"M":["month",["flow"]], "E":{}, "B":{"resolution":"day","bin_type":null}})")
          .timeseries_configs;
  EXPECT_EQ(series.at("M").resolution, "month");
  EXPECT_EQ(series.at("M").channels, std::vector<std::string>{"flow"});
  EXPECT_EQ(series.at("E"), TimeseriesConfig{});
  EXPECT_FALSE(series.at("B").bin_type.has_value());
  // resolution is written even for a default config, unlike the optional members, which are
  // dropped.
  EXPECT_EQ(compact(timeseries_config_to_value(TimeseriesConfig{})), R"({"resolution":""})");

  // JSON keys are strings, so the integer type keys have to be parsed out of the key text; "17"
  // must land under the number 17. The count 4294967295 is the largest that fits the u32 value.
  JsonReader r(R"({"17": 3, "18": 4294967295})");
  std::unordered_map<std::uint64_t, std::uint32_t> counts;
  ASSERT_TRUE(read_type_count_map(r, counts));
  EXPECT_EQ(counts.at(17), 3u);
  // The first three fail on the key: a letter, a minus sign and a leading space. The last has a
  // good key, but its count is one above the u32 range.
  for (const char* bad : {R"({"x": 1})", R"({"-1": 1})", R"({" 1": 1})", R"({"1": 4294967296})"}) {
    JsonReader br(bad);
    EXPECT_FALSE(read_type_count_map(br, counts)) << bad;
  }
  JsonReader kr("[5, 5, 7]");
  std::unordered_set<std::uint64_t> keys;
  ASSERT_TRUE(read_type_key_set(kr, keys));
  // A repeated key is not an error in the set form; the two 5s collapse into one.
  EXPECT_EQ(keys, (std::unordered_set<std::uint64_t>{5, 7}));
}

TEST(MetadataMembers, TablePropertyMetaAndTemporalConfigs) {
  // nullable may be left out in both forms, so `B` is valid with two of its three elements. One
  // element is too few, as the refusal table shows, because dtypes is required.
  auto tables = member("table_property_meta",
                       R"({"a":{"columns":["a","b"],"dtypes":{"a":"int64","b":"object"},"comment":"x"},
                           "B":[["a"],{"a":"int64","a":"float64"}],
                           "c":{"columns":["a"],"dtypes":{},"nullable":["a"]}})")
                    .table_property_meta;
  EXPECT_TRUE(tables.at("a").nullable.empty());
  EXPECT_EQ(tables.at("B").dtypes.at("a"), "float64");
  JsonValue obj = JsonValue::object();
  head_put_table_property_meta(obj, tables);
  // Tables come out in byte order of their names, with `B` before `a`, and not in input order. An
  // empty nullable list is not written, and the unknown `comment` from the input is gone.
  EXPECT_EQ(
      compact(obj),
      R"({"table_property_meta":{"B":{"columns":["a"],"dtypes":{"a":"float64"}},"a":{"columns":["a","b"],"dtypes":{"a":"int64","b":"object"}},"c":{"columns":["a"],"dtypes":{},"nullable":["a"]}}})");

  // `A` leaves the convention out, `B` gives it as the third array element, and `C` uses the long
  // variant form for both enumerations along with a null source_type.
  auto configs = member("temporal_node_configs",
                        R"({"A":{"valid_from":"start","valid_to":"end"}, "B":["start","end","half_open"],
                            "C":{"valid_from":"s","valid_to":"e","convention":{"half_open":null},"source_type":null,"empty_when":{"to_before_from":null}}})")
                     .temporal_node_configs;
  // Nothing that was left out on reading appears on writing, so `A` returns to the same two
  // members.
  EXPECT_EQ(compact(temporal_config_to_value(configs.at("A"))), R"({"valid_from":"start","valid_to":"end"})");
  EXPECT_EQ(configs.at("B").convention, ValidityConvention::HalfOpen);
  // Long variant forms are written back as plain strings, and the null source_type is omitted.
  EXPECT_EQ(compact(temporal_config_to_value(configs.at("C"))),
            R"({"valid_from":"s","valid_to":"e","convention":"half_open","empty_when":"to_before_from"})");
  // Each relationship type maps to a list of configs, where a node type maps to a single one; a
  // bare config object is refused for edges. The fourth array position is source_type.
  auto edges = member("temporal_edge_configs", R"({"R":[["a","b"],["c","d","closed","P"]]})").temporal_edge_configs;
  ASSERT_EQ(edges.at("R").size(), 2u);
  EXPECT_EQ(edges.at("R")[1].source_type, "P");
}

// An entry that can't be understood is dropped here and the rest of the list is kept, whereas the
// other members fail the whole document. A bad declaration therefore disappears without an error,
// and positions in the result do not match positions in the input.
TEST(MetadataMembers, TemporalDeclarationsAreReadLeniently) {
  // Of fourteen entries four survive. Dropped are the three that are not records, the unknown kind
  // `edge`, the convention with two keys, the negative and the fractional abutting_rows, the
  // object without a convention, and the arrays with four and nine elements. Kept are entries 1,
  // 6, 11 and 14. The arrays show the accepted lengths at both ends: six elements reach up to the
  // convention, and eight fill every field.
  auto decls = member("temporal_declarations",
                      R"([{"kind":"node","name":"P","name":"Q","from":"f","to":"t","convention":"closed"},
                          7, "x", null,
                          {"kind":"edge","name":"P","from":"f","to":"t","convention":"closed"},
                          {"kind":"node","name":"P","from":"f","to":"t","convention":{"half_open":null},"source_type":null},
                          {"kind":"node","name":"P","from":"f","to":"t","convention":{"closed":null,"half_open":null}},
                          {"kind":"node","name":"P","from":"f","to":"t","convention":"closed","abutting_rows":-1},
                          {"kind":"node","name":"P","from":"f","to":"t","convention":"closed","abutting_rows":2.5},
                          {"kind":"node","name":"P","from":"f","to":"t"},
                          ["relationship","KNOWS",null,"since","until","closed"],
                          ["relationship","KNOWS",null,"since"],
                          ["relationship","KNOWS","P","since","until","half_open","to_before_from",3,9],
                          ["relationship","KNOWS","P","since","until","half_open","to_before_from",3]])")
                   .temporal_declarations;
  ASSERT_EQ(decls.size(), 4u);
  // The name is given twice and the later one wins, while the strict record reader would refuse
  // the duplicate.
  EXPECT_EQ(decls[0].name, "Q");
  EXPECT_EQ(decls[1].convention, ValidityConvention::HalfOpen);
  EXPECT_FALSE(decls[1].source_type.has_value());
  EXPECT_EQ(decls[2].kind, DeclarationKind::Relationship);
  EXPECT_EQ(decls[3], (PersistedDeclaration{DeclarationKind::Relationship, "KNOWS", "P", "since", "until",
                                            ValidityConvention::HalfOpen, EmptyWhen::ToBeforeFrom, 3}));
  EXPECT_TRUE(member("temporal_declarations", "[]").temporal_declarations.empty());
  JsonValue obj = JsonValue::object();
  // Only the first declaration is written; its unset source_type, empty_when and abutting_rows do
  // not appear in the text.
  head_put_temporal_declarations(obj, {decls[0]});
  EXPECT_EQ(compact(obj),
            R"({"temporal_declarations":[{"kind":"node","name":"Q","from":"f","to":"t","convention":"closed"}]})");
}

// Checks the journal text exactly and then reads it back, so both the member order and the meaning
// are pinned. Inside config the bounds are called `from` and `to`, not `valid_from` and `valid_to`
// as in the temporal configs.
TEST(MetadataMembers, JournaledDeclarationRoundTrip) {
  JournaledDeclaration made{DeclarationKind::Relationship, "KNOWS", "P",
                            JournaledConfig{"since", "until", ValidityConvention::Closed, EmptyWhen::ToBeforeFrom, 4}};
  const std::string text = write_journaled_declaration(made);
  EXPECT_EQ(
      text,
      R"({"kind":"relationship","name":"KNOWS","source_type":"P","config":{"from":"since","to":"until","convention":"closed","empty_when":"to_before_from","abutting_rows":4}})");
  EXPECT_EQ(*read_journaled_declaration(text), made);
  // A declaration without a config is written with an explicit null for config, while the absent
  // source_type is simply left out.
  JournaledDeclaration removed{DeclarationKind::Node, "P", std::nullopt, std::nullopt};
  EXPECT_EQ(write_journaled_declaration(removed), R"({"kind":"node","name":"P","config":null})");
  // In the object form a missing config means the same as null, so both texts read to the same
  // value.
  EXPECT_EQ(*read_journaled_declaration(R"({"kind":"node","name":"P"})"), removed);
  EXPECT_EQ(*read_journaled_declaration(R"(["node","P",null,null])"), removed);
  // In the array form the last element may be null but not missing. Three elements are refused
  // with length 3, although an object may leave config out.
  auto short_array = read_journaled_declaration(R"(["node","P",null])");
  ASSERT_FALSE(short_array.ok());
  EXPECT_NE(short_array.message().find("invalid length 3, expected struct JournaledDeclaration with 4 elements"),
            std::string::npos);
  // Once a config is present its convention is required; the temporal_node_configs member, by
  // contrast, accepts a config without one.
  EXPECT_FALSE(read_journaled_declaration(R"({"kind":"node","name":"P","config":{"from":"a","to":"b"}})").ok());
}

TEST(MetadataMembers, ConstraintContainersAndShapes) {
  // Repeats occur at several levels here. Maps keep the last value for a key, and the two
  // constraint lists are read into containers that hold equal entries once.
  auto m = read_ok(R"({"ddl_property_type_constraints": {"Person": {"age": "Integer", "name": {"String": null}}},
                       "rel_ddl_property_type_constraints": {"R": {"a": "Point"}, "R": {"b": "Duration"}},
                       "ddl_not_null_constraints": [["Person","name"],["Person","name"]],
                       "ddl_unique_constraints": [["T",["x","y"]],["T",["x"]],["T",["x"]]],
                       "section_digests": {"topology": 5, "topology": 7}})");
  EXPECT_EQ(m.ddl_property_type_constraints.at("Person").size(), 2u);
  EXPECT_EQ(m.ddl_property_type_constraints.at("Person").at("name"), DeclaredPropertyType::String);
  // The second `R` replaces the whole inner map, so `a` is lost and not merged with `b`.
  EXPECT_EQ(m.rel_ddl_property_type_constraints.at("R").count("a"), 0u);
  EXPECT_EQ(m.ddl_not_null_constraints.size(), 1u);
  EXPECT_EQ(m.ddl_unique_constraints.size(), 2u);
  // Three entries reduce to two, since ["x"] is given twice. The container is ordered, and ["x"]
  // sorts before ["x","y"], so it comes first although it was given later.
  EXPECT_EQ(m.ddl_unique_constraints.begin()->second, std::vector<std::string>{"x"});
  EXPECT_EQ(m.section_digests.at("topology"), 7u);

  // Builds the shape used for both directions below: a list of maps in which each field pairs a
  // shape with a flag, written as a two-element array.
  PropertyShape shape = PropertyShape::list_of(
      PropertyShape::map_of({ShapeField{"a", PropertyShape::of_scalar(ShapeScalar::String), false},
                             ShapeField{"b", PropertyShape::of_scalar(ShapeScalar::Integer), true}}));
  EXPECT_EQ(compact(property_shape_to_value(shape)),
            R"({"List":{"Map":{"a":[{"Scalar":"String"},false],"b":[{"Scalar":"Integer"},true]}}})");
  auto shapes =
      member(
          "property_shapes",
          R"({"s":{"List":{"Map":{"b":[{"Scalar":"Integer"},true],"a":[{"Scalar":{"String":null}},false],"b":[{"Scalar":"Integer"},true]}}}})")
          .property_shapes;
  // The text gives `b` before `a`, repeats `b` and uses the long form for one scalar, yet the
  // result equals the shape built above. Reading must therefore put fields in name order and keep
  // one per name, or comparisons between shapes would depend on the input order.
  EXPECT_EQ(shapes.at("s"), shape);
}

TEST(MetadataMembers, SchemaAndOntologyForms) {
  SchemaDefinition schema;
  schema.node_schemas["A"] = NodeSchemaDefinition{};
  // Unset members of a node schema are written as explicit nulls, whereas the configs tested
  // earlier omit them. Code that compares or stores this text depends on the nulls being there.
  EXPECT_EQ(
      compact(schema_definition_to_value(schema)),
      R"({"node_schemas":{"A":{"required_fields":[],"optional_fields":[],"field_types":{},"primary_key":null,"unique":null,"layer":null,"auto_timestamp":null}},"connection_schemas":{}})");
  auto read_back = member("schema_definition", compact(schema_definition_to_value(schema))).schema_definition;
  EXPECT_EQ(read_back, schema);
  // Both the outer record and the inner ones are arrays. The node schema stops after layer and
  // omits auto_timestamp, and the connection schema stops after five of its six elements. Its
  // third element is null but can't be dropped: the refusal table shows ["A","B"] failing at
  // length 2.
  auto positional =
      member("schema_definition", R"([{"A":[["x"],[],{},null,[["x"]],"managed"]},{"R":["A","A",null,[],{}]}])")
          .schema_definition;
  ASSERT_TRUE(positional.has_value());
  EXPECT_EQ(positional->node_schemas.at("A").unique, (std::vector<std::vector<std::string>>{{"x"}}));
  EXPECT_EQ(positional->connection_schemas.at("R").target_type, "A");

  // The input has a single source_type string and it ends up as the one member of the source_types
  // set. target_types is a list in the text but a set in memory, so the repeated `B` counts once.
  auto legacy =
      member("connection_type_metadata", R"({"R":{"source_type":"A","target_types":["B","B"],"property_types":{}}})")
          .connection_type_metadata;
  EXPECT_EQ(legacy.at("R").source_types, (std::unordered_set<std::string>{"A"}));
  EXPECT_EQ(legacy.at("R").target_types, (std::unordered_set<std::string>{"B"}));

  // Sets up defaults next to explicit values to show what the writer leaves out. `C` has nothing
  // set and becomes an empty object, and `S` writes only its symmetric flag.
  OntologyStore onto;
  onto.classes["C"] = ClassDecl{};
  RelationshipDecl sym;
  sym.symmetric = true;
  onto.relationships["S"] = sym;
  RelationshipDecl card;
  // An empty cardinality is still present, so it has to be written as {}; dropping it would make
  // the relationship read back as having none.
  card.cardinality = CardinalityDecl{};
  card.enforcement_overrides = {{"domain", EnforcementLevel::Advisory}};
  onto.relationships["T"] = card;
  // version and classes are written, but enforcement at its default level is not, so the absence
  // of that member carries meaning for the reader.
  EXPECT_EQ(
      compact(ontology_to_value(onto)),
      R"({"version":0,"classes":{"C":{}},"relationships":{"S":{"symmetric":true},"T":{"cardinality":{},"enforcement_overrides":{"domain":"advisory"}}}})");
  onto.enforcement = EnforcementLevel::Warn;
  EXPECT_NE(compact(ontology_to_value(onto)).find(R"("enforcement":"warn")"), std::string::npos);
  // Writing and reading must give back an equal store, including the empty cardinality and the
  // enforcement level set just above.
  EXPECT_EQ(member("ontology", compact(ontology_to_value(onto))).ontology, onto);

  // An empty array is a complete relationship, because all its fields may be left out. In the
  // cardinality a null min reads as no lower bound, while max keeps its 3.
  auto read_onto =
      member("ontology", R"({"relationships":{"R":[],"Q":{"cardinality":{"min":null,"max":3}}}})").ontology;
  ASSERT_TRUE(read_onto.has_value());
  EXPECT_EQ(read_onto->relationships.at("R"), RelationshipDecl{});
  EXPECT_EQ(read_onto->relationships.at("Q").cardinality, (CardinalityDecl{std::nullopt, 3}));
}

}  // namespace
}  // namespace tessel::metadata::metadata_members_test
