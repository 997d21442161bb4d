#include "graph/mutation/bulk_node_write.h"

#include <gtest/gtest.h>

#include "graph/dir_graph/labels.h"
#include "graph/indexes/type_id_index_entries.h"
#include "graph/storage/backend/backend_write.h"

namespace tessel::mutation {
namespace {

ColumnFrame frame_of(std::vector<FrameColumn> columns) { return ColumnFrame{std::move(columns)}; }

FrameColumn ints(std::string name, std::vector<Value> cells) {
  return FrameColumn{std::move(name), ColumnKind::Int64, std::move(cells)};
}

NodeAddReport load(DirGraph& g, ColumnFrame frame, NodeLoadSpec spec) {
  auto report = add_nodes_batch(g, std::move(frame), spec);
  EXPECT_TRUE(report.ok()) << (report.ok() ? "" : report.error().to_string());
  return report.ok() ? *report : NodeAddReport{};
}

TEST(BulkNodeWriteTest, IdCounterSaturatesAtTheLargestId) {
  DirGraph g = DirGraph::create();
  load(g, frame_of({ints("id", {Value(std::int64_t{5}), Value(std::int64_t{4294967295})})}), {"N", "id"});
  EXPECT_EQ(g.next_node_id, 4294967295u);
  DirGraph empty = DirGraph::create();
  load(empty, frame_of({ints("id", {})}), {"N", "id"});
  EXPECT_EQ(empty.next_node_id, 1u) << "a load without rows still raises the counter to 1";
}

TEST(BulkNodeWriteTest, LabelsReachEveryNodeOnce) {
  DirGraph g = DirGraph::create();
  NodeLoadSpec spec{"N", "id"};
  spec.labels = {"Hot"};
  load(g, frame_of({ints("id", {Value(1), Value(1), Value(2), Value::null()})}), spec);
  for (int id : {1, 2}) {
    auto n = indexes::lookup_node_by_id(g, "N", Value(id));
    ASSERT_TRUE(n);
    EXPECT_TRUE(node_has_label(g, *n, name_key("Hot")));
  }
  EXPECT_EQ(g.secondary_labels->at(name_key("Hot")).size(), 2u);
}

TEST(BulkNodeWriteTest, IntegersArrivingForAFloatColumn) {
  struct Case {
    std::int64_t value;
    std::string recorded_after;
    std::string tail;
  };
  for (const Case& tc :
       {Case{2, "Float64", "were stored in the 'Float64' column, which stays the recorded type"},
        Case{9007199254740993, "mixed", "were written, and the property's recorded type is now 'mixed'"},
        Case{9007199254740992, "Float64", "were stored in the 'Float64' column"}}) {
    SCOPED_TRACE(tc.value);
    DirGraph g = DirGraph::create();
    load(g, frame_of({ints("id", {Value(1)}), FrameColumn{"w", ColumnKind::Float64, {Value(0.5)}}}), {"N", "id"});
    NodeAddReport r =
        load(g, frame_of({ints("id", {Value(2), Value(3)}), ints("w", {Value(tc.value), Value()})}), {"N", "id"});
    ASSERT_EQ(r.errors.size(), 1u);
    EXPECT_EQ(r.errors[0].rfind("Type mismatch for property 'w': existing schema has 'Float64', but data has "
                                "'Int64'. The values " +
                                    tc.tail,
                                0),
              0u)
        << r.errors[0];
    EXPECT_EQ(g.node_type_metadata->at("N").at("w"), tc.recorded_after);
  }
}

TEST(BulkNodeWriteTest, EmptyColumnsDoNotChangeRecordedTypes) {
  DirGraph g = DirGraph::create();
  load(g, frame_of({ints("id", {Value(1)}), FrameColumn{"s", ColumnKind::String, {Value()}}}), {"N", "id"});
  EXPECT_EQ(g.node_type_metadata->at("N").at("s"), "Unknown");
  load(g, frame_of({ints("id", {Value(2)}), ints("k", {Value(1)})}), {"N", "id"});
  load(g, frame_of({ints("id", {Value(3)}), FrameColumn{"k", ColumnKind::String, {Value()}}}), {"N", "id"});
  EXPECT_EQ(g.node_type_metadata->at("N").at("k"), "Int64");
}

TEST(BulkNodeWriteTest, ShadowedIdentityColumnsAreReported) {
  DirGraph g = DirGraph::create();
  NodeAddReport r = load(g,
                         frame_of({FrameColumn{"code", ColumnKind::String, {Value("a")}},
                                   FrameColumn{"id", ColumnKind::String, {Value("other")}}}),
                         {"N", "code"});
  ASSERT_EQ(r.warnings.size(), 1u);
  EXPECT_EQ(r.warnings[0].code, "identity_column_shadowed");
  EXPECT_EQ(r.warnings[0].message,
            "add_nodes: node type 'N' takes its id from column 'code', so its 'id' column is not readable — n.id "
            "answers with the 'code' value. Rename the 'id' column, or pass unique_id_field='id'.");
}

TEST(BulkReportTest, TimestampText) {
  using namespace std::chrono;
  const sys_seconds base = sys_days{year{2024} / 5 / 1} + hours{12} + minutes{30} + seconds{45};
  EXPECT_EQ(report_timestamp_text(base), "2024-05-01T12:30:45+00:00");
  EXPECT_EQ(report_timestamp_text(base + milliseconds{250}), "2024-05-01T12:30:45.250+00:00");
  EXPECT_EQ(report_timestamp_text(base + microseconds{250001}), "2024-05-01T12:30:45.250001+00:00");
}

}  // namespace
}  // namespace tessel::mutation

namespace tessel::mutation {
namespace {

TEST(BulkNodeWriteTest, RelationshipRulesJudgeTheLoadAlone) {
  for (EnforcementLevel level : {EnforcementLevel::Warn, EnforcementLevel::Error}) {
    DirGraph g = DirGraph::create();
    auto store = std::make_shared<OntologyStore>();
    store->classes["Person"];
    auto& decl = store->relationships["WORKS_AT"];
    decl.domain = "Person";
    decl.required = true;
    decl.enforcement = level;
    g.ontology.ontology = store;
    g.ontology.presence_rules_active = true;
    g.relationship_checks.relationship_rules_active = true;
    g.relationship_checks.added_nodes.push_back(12345);  // left by an earlier unit of work

    begin_relationship_guard(g);
    NodeAddReport report = load(g, frame_of({ints("id", {Value(1)})}), {"Person", "id"});
    auto judged = finish_relationship_guard(g, report.warnings);
    if (level == EnforcementLevel::Error) {
      ASSERT_FALSE(judged.ok());
      EXPECT_EQ(judged.error().kind(), GraphErrorKind::OntologyViolation);
    } else {
      ASSERT_TRUE(judged.ok()) << judged.error().to_string();
      ASSERT_EQ(report.warnings.size(), 1u);
      EXPECT_EQ(report.warnings[0].code, "ontology_warning");
    }
  }
}

}  // namespace
}  // namespace tessel::mutation
