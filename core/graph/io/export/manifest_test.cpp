/*
 * Checks the JSON text of an export manifest and the planning of CSV file paths. A hand-built
 * manifest is written, read back and written again, which holds writer and reader to each other as
 * well as to fixed text. Further tests feed the reader hand-written JSON, some loosely formed and
 * accepted, some refused with the fault message compared. The last test runs the path planner on
 * names that collide, are reserved or sit at the length limit.
 */
#include "graph/io/export/manifest.h"

#include <gtest/gtest.h>

#include "graph/io/export/paths.h"

namespace tessel::exports {
namespace {

// Covers both states of the optional fields: a has no parent and B has one, and the second
// temporal entry fills the two values that the first leaves empty.
ExportManifest sample() {
  ExportManifest m;
  NodeTypeManifest person;
  person.count = 2;
  person.id_kind = PropertyKind::Int64;
  person.title_kind = PropertyKind::String;
  person.labels = {"L"};
  person.partial_labels = {"M"};
  person.properties = {{"age", PropertyKind::Int64}, {"tags", PropertyKind::List}};
  m.node_types["a"] = NodeTypeManifest{};
  m.node_types["B"] = person;
  m.node_types["B"].parent = "Org";
  RelTypeManifest knows;
  knows.count = 5;
  // The counts per source, 3 for B and 2 for a, add up to the 5 set on the type.
  knows.sources["B"] = RelSourceManifest{3, {"B"}, {{"since", PropertyKind::DateTime}}};
  knows.sources["a"] = RelSourceManifest{2, {"B", "a"}, {}};
  m.relationship_types["KNOWS"] = knows;
  m.temporal.push_back({"node", "B", std::nullopt, "from", "to", "closed", std::nullopt});
  m.temporal.push_back({"relationship", "KNOWS", "a", "s", "e", "half_open", "to_before_from"});
  return m;
}

TEST(ExportManifest, WritesPrettyKeyOrderedTextThatReadsBack) {
  const ExportManifest m = sample();
  const std::string text = export_manifest_to_json(m);
  EXPECT_TRUE(text.starts_with("{\n  \"format\": \"tessel-export/1\",\n  \"node_types\": {\n    \"B\": {\n"));
  // Keys come in byte order, where upper case precedes lower case, although a was inserted first.
  EXPECT_LT(text.find("\"B\""), text.find("\"a\""));
  EXPECT_NE(text.find("\"parent\": null"), std::string::npos);
  EXPECT_NE(text.back(), '\n');
  auto back = read_export_manifest(text);
  ASSERT_TRUE(back.ok()) << back.message();
  // The first comparison shows that reading loses nothing, the second that writing the result
  // again gives the same bytes.
  EXPECT_EQ(*back, m);
  EXPECT_EQ(export_manifest_to_json(*back), text);

  const std::string empty = export_manifest_to_json(ExportManifest{});
  // Empty members are still written out, because the reader refuses a manifest that lacks one, as
  // the temporal case in the refusal test shows.
  EXPECT_EQ(empty,
            "{\n  \"format\": \"tessel-export/1\",\n  \"node_types\": {},\n  \"relationship_types\": {},\n"
            "  \"temporal\": []\n}");
  auto empty_back = read_export_manifest(empty);
  ASSERT_TRUE(empty_back.ok());
  EXPECT_TRUE(empty_back->node_types.empty() && empty_back->temporal.empty());
}

TEST(ExportManifest, ReadsTheLenientForms) {
  // Unknown keys skipped, a missing parent, the array form of records, a
  // kind given as a one-key object, a repeated map key keeping the later.
  const char* text = R"({"comment": 1, "format": "tessel-export/1",
    "node_types": {"T": {"count": 1, "id_kind": {"String": null}, "title_kind": "Null", "labels": [],
                         "partial_labels": [], "properties": {}, "extra": [1]},
                   "U": [4, "Int64", "Int64", ["x"], [], "T", {"p": "Mixed"}],
                   "T": {"count": 9, "id_kind": "Int64", "title_kind": "Null", "labels": [],
                         "partial_labels": [], "properties": {}}},
    "relationship_types": {},
    "temporal": [["node", "T", null, "f", "t", "closed"]]})";
  auto m = read_export_manifest(text);
  ASSERT_TRUE(m.ok()) << m.message();
  // T occurs twice, first with count 1 and then with 9; the later record replaces the earlier one.
  EXPECT_EQ(m->node_types.at("T").count, 9u);
  // In the array form the position selects the field: count, id kind, title kind, labels, partial
  // labels, parent, properties. The sixth element of U is therefore its parent.
  EXPECT_EQ(m->node_types.at("U").parent, "T");
  EXPECT_EQ(m->node_types.at("U").properties.at("p"), PropertyKind::Mixed);
  // This record has six elements where sample() gives seven values; the last may be left off.
  ASSERT_EQ(m->temporal.size(), 1u);
  EXPECT_EQ(m->temporal[0].source_type, std::nullopt);
}

TEST(ExportManifest, RefusesWithOneMessage) {
  struct Case {
    const char* text;
    const char* starts;
    const char* contains;
  };
  // The third text names an unsupported format but also breaks off early, and the syntax fault is
  // the one reported. The fourth is refused although its second format value is supported: a
  // repeated field is a fault, unlike a repeated type name in node_types. An empty contains
  // matches any message.
  const Case cases[] = {
      {R"({"format": "tessel-export/1", "node_types": {}, "relationship_types": {}})",
       "Invalid export manifest: ", "missing field `temporal`"},
      {R"({"format": "tessel-export/2", "node_types": {}, "relationship_types": {}, "temporal": []})",
       "Unsupported export manifest format 'tessel-export/2' (this build reads 'tessel-export/1')", ""},
      {R"({"format": "tessel-export/2", "node_types": {)", "Invalid export manifest: ", "line 1"},
      {R"({"format": "x", "format": "tessel-export/1", "node_types": {}, "relationship_types": {}, "temporal": []})",
       "Invalid export manifest: ", "duplicate field `format`"},
      {R"({"format": "tessel-export/1", "node_types": {"T": {"count": 1, "id_kind": "int64", "title_kind": "Null",
         "labels": [], "partial_labels": [], "properties": {}}}, "relationship_types": {}, "temporal": []})",
       "Invalid export manifest: ", "unknown variant `int64`"},
      {R"({"format": "tessel-export/1", "node_types": {"T": {"count": -1, "id_kind": "Int64", "title_kind": "Null",
         "labels": [], "partial_labels": [], "properties": {}}}, "relationship_types": {}, "temporal": []})",
       "Invalid export manifest: ", "u64"},
      {R"({"format": "tessel-export/1", "node_types": {}, "relationship_types": {}, "temporal": []} x)",
       "Invalid export manifest: ", "line 1"},
      {R"({"format": "tessel-export/1", "node_types": {"T": [1, "Int64"]}, "relationship_types": {},
         "temporal": []})",
       "Invalid export manifest: ", "invalid length 2"},
  };
  for (const auto& c : cases) {
    auto m = read_export_manifest(c.text);
    ASSERT_FALSE(m.ok()) << c.text;
    EXPECT_TRUE(m.message().starts_with(c.starts)) << m.message();
    EXPECT_NE(m.message().find(c.contains), std::string::npos) << m.message();
  }
}

// A fault names the line and column where the reader met it: a missing field
// at the end of its record, a wrong value or a repeated key where it ends.
TEST(ExportManifest, FaultsNameLineAndColumn) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"{\n  \"format\": \"tessel-export/1\",\n  \"node_types\": {},\n  \"relationship_types\": {}\n}",
       "Invalid export manifest: missing field `temporal` at line 5 column 1"},
      {"{\"format\": 7, \"node_types\": {}, \"relationship_types\": {}, \"temporal\": []}",
       "Invalid export manifest: invalid type: expected a string at line 1 column 12"},
      {"{\"format\": \"x\",\n \"format\": \"tessel-export/1\", \"node_types\": {}, \"relationship_types\": {}, "
       "\"temporal\": []}",
       "Invalid export manifest: duplicate field `format` at line 2 column 9"},
      {"{\"format\": \"tessel-export/1\",\n\"node_types\": {\"T\": {\"count\": -1, \"id_kind\": \"Int64\", "
       "\"title_kind\": \"Null\", \"labels\": [], \"partial_labels\": [], \"properties\": {}}},\n"
       "\"relationship_types\": {}, \"temporal\": []}",
       "Invalid export manifest: invalid value: integer `-1`, expected u64 at line 2 column 32"},
      {"{\"format\": \"tessel-export/1\", \"node_types\": {\"T\": {\"count\": 1, \"id_kind\": \"int64\", "
       "\"title_kind\": \"Null\", \"labels\": [], \"partial_labels\": [], \"properties\": {}}}, "
       "\"relationship_types\": {}, \"temporal\": []}",
       "Invalid export manifest: unknown variant `int64`, expected one of `UniqueId`, `Int64`, `Float64`, `String`, "
       "`Boolean`, `DateTime`, `Timestamp`, `Point`, `Duration`, `List`, `Map`, `Null`, `Mixed` at line 1 column 81"},
  };
  for (const auto& c : cases) {
    auto m = read_export_manifest(c.text);
    ASSERT_FALSE(m.ok()) << c.text;
    EXPECT_EQ(m.message(), c.message) << c.text;
  }
}

TEST(ExportPathPlan, NamesFilesSafelyAndUniquelyIgnoringCase) {
  // The length limit applies with .csv added: 116 + 4 = 120 is still accepted, 117 + 4 = 121 is
  // not.
  const std::string long116(116, 'a');
  const std::string long117(117, 'a');
  // Dept is both a child of Org and the parent of Team, and Solo has a parent, Gone, that is not
  // among the exported types.
  auto plan =
      plan_export_paths({"Person", "person", "CON", "con.txt", "COM0", "COM10", "export_0", "a/b", "Foo Bar", "Foo.",
                         long116, long117, "Dept", "Team", "Org", "Solo"},
                        {"KNOWS", "LIKES.Bot", "LIKES.Person"}, {{"Dept", "Org"}, {"Team", "Dept"}, {"Solo", "Gone"}});
  ASSERT_TRUE(plan.ok());
  const auto& p = plan->node_paths;
  // Only COM1 to COM9 count as reserved, so COM0 and COM10 keep their names.
  EXPECT_EQ(p.at("COM0"), "nodes/COM0.csv");
  EXPECT_EQ(p.at("COM10"), "nodes/COM10.csv");
  EXPECT_EQ(p.at("export_0"), "nodes/export_0.csv");
  EXPECT_EQ(p.at("Foo Bar"), "nodes/Foo Bar.csv");
  // With .csv added the name no longer ends in a dot, so it is kept. As a directory name, in the
  // last case below, it is replaced.
  EXPECT_EQ(p.at("Foo."), "nodes/Foo..csv");
  EXPECT_EQ(p.at(long116), "nodes/" + long116 + ".csv");
  EXPECT_EQ(p.at("Org"), "nodes/Org.csv");
  EXPECT_EQ(p.at("Dept"), "nodes/Org/Dept.csv");
  // Nesting stops at one level: Team goes under nodes/Dept, not nodes/Org/Dept.
  EXPECT_EQ(p.at("Team"), "nodes/Dept/Team.csv");
  EXPECT_EQ(p.at("Solo"), "nodes/Gone/Solo.csv");
  EXPECT_EQ(plan->directories, (std::set<std::string>{"nodes/Dept", "nodes/Gone", "nodes/Org"}));
  // Fallbacks, in entry order: CON, Person, a/b, long117, con.txt, person.
  EXPECT_EQ(p.at("CON"), "nodes/export_1.csv");
  // Numbers start at 1 because the type export_0 already holds export_0.csv. Neither Person nor
  // person has precedence, so both lose their own name.
  EXPECT_EQ(p.at("Person"), "nodes/export_2.csv");
  EXPECT_EQ(p.at("a/b"), "nodes/export_3.csv");
  EXPECT_EQ(p.at(long117), "nodes/export_4.csv");
  EXPECT_EQ(p.at("con.txt"), "nodes/export_5.csv");
  EXPECT_EQ(p.at("person"), "nodes/export_6.csv");
  EXPECT_EQ(plan->connection_paths.at("LIKES.Bot"), "connections/LIKES.Bot.csv");
  EXPECT_EQ(plan->connection_paths.at("KNOWS"), "connections/KNOWS.csv");

  auto parent_dot = plan_export_paths({"Child"}, {}, {{"Child", "Foo."}});
  ASSERT_TRUE(parent_dot.ok());
  EXPECT_EQ(parent_dot->node_paths.at("Child"), "nodes/export_0/Child.csv");
}

}  // namespace
}  // namespace tessel::exports
