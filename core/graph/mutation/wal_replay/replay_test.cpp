/*
 * Exercises WAL replay in stages: folding records into a plan with one entry per identity, staging
 * frames against a checkpoint, and installing the result into a graph. The plan tests need no
 * graph; the InstallTest fixture supplies one that tests fill directly and then replay records
 * over. Some tests install a folded plan in place to inspect the report, while others run
 * replay_staged_frames on a copy, which also covers the constraint audit and logged declarations.
 * Refusals are matched by message text, often by prefix alone, so rewording a message in the
 * replay code breaks these tests.
 */
#include <gtest/gtest.h>

#include "graph/dir_graph/node_write.h"
#include "graph/dir_graph/type_id_index_entries.h"
#include "graph/io/file/graph_file_io.h"
#include "graph/mutation/wal_replay/install.h"
#include "graph/mutation/wal_replay/plan.h"
#include "graph/schema/base/graph_key_reader.h"
#include "graph/schema/base/key_constraints.h"
#include "graph/storage/backend/backend_iter.h"

namespace tessel::replay {
namespace {

using namespace wal;

WalRecord add_node(std::string type, Value id, PropertyList props = {}) {
  return WalRecord{AddNode{std::move(type), std::move(id), Value::null(), std::move(props)}};
}
WalRecord remove_node(std::string type, Value id) { return WalRecord{RemoveNode{std::move(type), std::move(id)}}; }
// The edge helpers fix the type to KNOWS and both endpoint types to P, so records built with the
// same two ids address the same relationship group.
WalRecord add_edge(Value s, Value t, PropertyList props = {}) {
  return WalRecord{AddConnection{"KNOWS", "P", std::move(s), "P", std::move(t), std::move(props)}};
}
WalRecord remove_edge(Value s, Value t) {
  return WalRecord{RemoveConnection{"KNOWS", "P", std::move(s), "P", std::move(t)}};
}
// Takes one property list per parallel relationship: {} states an empty group, while {{}} states a
// single relationship without properties.
WalRecord topology(Value s, Value t, std::vector<PropertyList> members) {
  return WalRecord{RelationshipGroupTopology{{"KNOWS", "P", std::move(s), "P", std::move(t)}, std::move(members)}};
}

// Folds records straight into a plan, past stage_wal_frame, so neither the checkpoint gate nor the
// refusal of endpoint references applies.
ReplayPlan fold(const std::vector<WalRecord>& records) {
  ReplayPlan plan;
  for (const auto& r : records) fold_record(plan, r);
  return plan;
}

TEST(ReplayPlanTest, FoldsToTheFinalStatePerIdentity) {
  // One identity for every numeric spelling of one number, spelled as last written.
  ReplayPlan p = fold({add_node("P", Value(std::int64_t{7})), add_node("P", Value(7.0)), add_node("P", Value("7"))});
  // Three records leave two entries: integer 7 and 7.0 are one identity, while the string "7" is
  // another.
  ASSERT_EQ(p.nodes.size(), 2u);
  EXPECT_TRUE(p.nodes.entries[0].second.id == Value(7.0));

  // Deleted, then written again.
  p = fold({add_node("P", Value(1)), remove_node("P", Value(1)), WalRecord{SetNodeLabels{"P", Value(2), {"L"}}},
            remove_node("P", Value(2)), add_node("P", Value(1))});
  // Add, remove, add: node 1 ends up present but marked as recreated, and its single removal shows
  // as incarnation 1. The install needs that mark, since the stored node and its relationships
  // must not survive as if merely updated.
  const NodeReplayEntry& again = *p.nodes.find(node_key_of("P", Value(1)));
  EXPECT_FALSE(again.deleted);
  EXPECT_TRUE(again.recreated);
  EXPECT_EQ(again.incarnation, 1u);
  // The labels were logged for node 2 and must not reach node 1.
  EXPECT_FALSE(again.labels.has_value());
  // The entry outlives the node, so that the deletion can still be applied to a graph that holds
  // it. The labels logged before the removal leave no state behind.
  const NodeReplayEntry& gone = *p.nodes.find(node_key_of("P", Value(2)));
  EXPECT_TRUE(gone.deleted);
  EXPECT_FALSE(gone.state.has_value());

  // A relationship logged before its endpoint was deleted is detached.
  p = fold({add_edge(Value(1), Value(2)), remove_node("P", Value(1))});
  // The edge entry remains in the plan after node 1 is removed; it is the endpoint check that
  // tells it is out of date.
  EXPECT_FALSE(edge_endpoints_current(p, p.edges.entries[0].second));
  p = fold({add_edge(Value(1), Value(2))});
  EXPECT_TRUE(edge_endpoints_current(p, p.edges.entries[0].second));
  EXPECT_FALSE(p.edges.entries[0].second.replaced);
  // Removing and then adding must be told apart from a plain add, which leaves replaced unset just
  // above.
  p = fold({remove_edge(Value(1), Value(2)), add_edge(Value(1), Value(2), {{"w", Value(1)}})});
  EXPECT_TRUE(p.edges.entries[0].second.replaced);
  // A later single add supersedes the stated member list, yet the entry stays marked as replaced
  // because the topology had already set the whole group.
  p = fold({topology(Value(1), Value(2), {{}}), add_edge(Value(1), Value(2))});
  EXPECT_FALSE(p.edges.entries[0].second.members.has_value());
  EXPECT_TRUE(p.edges.entries[0].second.replaced);

  // An index created and later dropped leaves one entry: the drop.
  p = fold({WalRecord{IndexDeclaration{"P", {"b", "a", "a"}, wal::IndexKind::Property, true}},
            WalRecord{ConstraintDeclaration{
                "c1", wal::ConstraintEntity::Node, wal::ConstraintKind::Unique, "P", {"a"}, {}, true}},
            WalRecord{IndexDeclaration{"P", {"a", "b"}, wal::IndexKind::Property, false}},
            WalRecord{ConstraintDeclaration{
                "c2", wal::ConstraintEntity::Node, wal::ConstraintKind::Unique, "P", {"a"}, {}, true}}});
  // Four records fold to two entries. The index on b, a, a and the one on a, b share an identity,
  // so order and repeats of a property index's columns do not count. The constraints c1 and c2
  // share one too, as the same rule on P(a), and the later name wins.
  ASSERT_EQ(p.declarations.size(), 2u);
  EXPECT_FALSE(std::get<IndexDeclaration>(p.declarations.entries[0].second.record.kind).create);
  EXPECT_EQ(std::get<ConstraintDeclaration>(p.declarations.entries[1].second.record.kind).name, "c2");
}

TEST(ReplayPlanTest, StagingGatesAndRefuses) {
  // The argument is the checkpoint's position: frame 5 is skipped and frame 6 is the first one
  // taken.
  ReplayState s = new_replay_state(5);
  stage_wal_frame(s, WalFrame{5, {add_node("P", Value(1))}});
  EXPECT_TRUE(s.plan.nodes.empty()) << "the checkpoint already holds frame 5";
  // A frame without records still advances the highest position.
  stage_wal_frame(s, WalFrame{6, {}});
  EXPECT_EQ(s.highest_lsn, 6u);
  // The reference sits inside a list, so the check has to look into nested values as well as the
  // property itself.
  ValueList with_ref{Value(NodeRef{3})};
  stage_wal_frame(s, WalFrame{7, {add_node("P", Value(2), {{"r", Value(with_ref)}})}});
  ASSERT_TRUE(s.refusal.has_value());
  // Finding the text at position 0 makes this a prefix test; the rest of the message is left open.
  EXPECT_EQ(s.refusal->rfind("WAL frame 7 contains a legacy endpoint reference", 0), 0u);
  stage_wal_frame(s, WalFrame{8, {add_node("P", Value(3))}});
  EXPECT_TRUE(s.plan.nodes.empty()) << "nothing is staged after a refused frame";
  // Neither the refused frame 7 nor the later frame 8 moves the position past 6.
  EXPECT_EQ(s.highest_lsn, 6u);

  ReplayState ok = new_replay_state(0);
  // The reference here is the node's id rather than a property value, and the frame is accepted.
  stage_wal_frame(ok, WalFrame{1, {remove_node("P", Value(NodeRef{1}))}});
  EXPECT_FALSE(ok.refusal.has_value()) << "identifier values are not checked";
}

// Holds one graph per test, since the framework builds a new fixture object for each. The helpers
// write to the graph directly, without logging, to set up what it held before a replay.
class InstallTest : public ::testing::Test {
 protected:
  std::uint32_t node(Value id, NodeProperties props = {}) {
    return write_node_row(g, std::move(id), Value::null(), "P", std::move(props)).value();
  }
  void edge(std::uint32_t a, std::uint32_t b, std::vector<storage::KeyValue> props) {
    // A fatal assertion in a helper returns from the helper only, so the calling test carries on
    // after a failure here.
    ASSERT_TRUE(
        add_graph_edge(g, a, b, storage::EdgeRecord{std::move(props), intern_name(g.interner, "KNOWS").value()}).ok());
  }
  std::optional<std::uint32_t> find(const Value& id) { return indexes::lookup_node_by_id(g, "P", id); }
  // Reduces the parallel relationships from a to b to a sorted list of their w values, so tests
  // compare them as a multiset, independent of iteration order.
  std::vector<std::int64_t> weights(std::uint32_t a, std::uint32_t b) {
    std::vector<std::int64_t> out;
    auto it = storage::backend_edges_connecting(g.backend, a, b);
    while (auto e = it.next()) {
      // Stays -1 for a relationship without an integer w, so that it still shows up in the count.
      std::int64_t w = -1;
      for (const auto& [k, v] : e->record->properties)
        if (k == name_key("w") && v.as_int() != nullptr) w = *v.as_int();
      out.push_back(w);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  // Changes the fixture's graph itself, so consecutive installs in one test build on each other.
  MessageOr<ReplayInstallReport> install(const std::vector<WalRecord>& records) {
    return install_replay_plan(g, fold(records));
  }
  DirGraph g = DirGraph::create();
};

TEST_F(InstallTest, NodesByLogicalIdentity) {
  // Stored with integer id 7 but logged below as 7.0; the replay must update this row and not add
  // a second one.
  const std::uint32_t seven = node(Value(std::int64_t{7}), {{"v", Value(1)}, {"old", Value(1)}});
  const std::uint32_t doomed = node(Value(8));
  node(Value(9));
  // Gives node 8 a relationship, to show that removing and adding it in one log does not carry old
  // relationships over to the new node.
  edge(doomed, seven, {});
  auto report = install({add_node("P", Value(7.0), {{"v", Value(2)}}), remove_node("P", Value(8)),
                         add_node("P", Value(8), {{"v", Value(3)}}), remove_node("P", Value(9))});
  ASSERT_TRUE(report.ok()) << report.message();
  EXPECT_EQ(find(Value(7)), seven) << "7.0 names the stored node 7";
  auto reader = key_reader_of(g);
  // The log states v as 2 and leaves out old, so v is updated and old is gone.
  EXPECT_TRUE(*reader.node_value(seven, "v") == Value(2));
  EXPECT_FALSE(reader.node_value(seven, "old").has_value()) << "the logged state is the whole state";
  auto eight = find(Value(8));
  ASSERT_TRUE(eight.has_value());
  // Node 8 existed before and exists after, yet it has to be reported as created, which the
  // uniqueness audit depends on when a slot is reused.
  EXPECT_TRUE(report->created_nodes.contains(*eight));
  EXPECT_FALSE(find(Value(9)).has_value());
  EXPECT_EQ(storage::backend_edge_count(g.backend), 0u) << "the recreated node's old relationships went with it";
}

TEST_F(InstallTest, RelationshipsAndGroups) {
  const std::uint32_t a = node(Value(1)), b = node(Value(2));
  const InternedKey w = intern_name(g.interner, "w").value();
  edge(a, b, {{w, Value(1)}});
  edge(a, b, {{w, Value(2)}});
  // Stored weights are 1 and 2, and the log asks for 1 and 1. One stored 1 satisfies one member,
  // the 2 has to go, and one new relationship is created, hence a single entry in created_edges.
  auto report = install({topology(Value(1), Value(2), {{{"w", Value(1)}}, {{"w", Value(1)}}})});
  ASSERT_TRUE(report.ok()) << report.message();
  EXPECT_EQ(weights(a, b), (std::vector<std::int64_t>{1, 1}));
  EXPECT_EQ(report->created_edges.size(), 1u) << "the matching relationship stays";

  // Two parallel relationships now join the pair, and a single-edge record does not say which one
  // it means, so the install refuses instead of choosing.
  auto ambiguous = install({add_edge(Value(1), Value(2), {{"w", Value(5)}})});
  ASSERT_FALSE(ambiguous.ok());
  EXPECT_EQ(ambiguous.message().rfind("ambiguous legacy WAL edge action for KNOWS from P(Int64(1)) to P(Int64(2))", 0),
            0u);

  ASSERT_TRUE(install({topology(Value(1), Value(2), {})}).ok());
  EXPECT_TRUE(weights(a, b).empty()) << "an empty group removes every relationship";
  ASSERT_TRUE(install({remove_edge(Value(1), Value(2))}).ok()) << "deleting what is not there changes nothing";

  // A missing endpoint becomes a provisional node.
  auto stub = install({add_edge(Value(1), Value(42), {{"w", Value(4)}})});
  ASSERT_TRUE(stub.ok()) << stub.message();
  auto missing = find(Value(42));
  ASSERT_TRUE(missing.has_value());
  EXPECT_TRUE(*key_reader_of(g).node_value(*missing, "_provisional") == Value(true));
  EXPECT_EQ(weights(a, *missing), (std::vector<std::int64_t>{4}));
  EXPECT_FALSE(install({topology(Value(1), Value(43), {{}})}).ok()) << "groups get no provisional endpoints";
}

TEST_F(InstallTest, ReplayThatBreaksAUniqueConstraintIsRefused) {
  node(Value(1), {{"email", Value("a@x")}});
  // Registered directly in the schema, so the rule predates the log and the violation arises only
  // between stored node 1 and replayed node 2.
  g.schema.ddl_unique_constraints.insert({"P", {"email"}});
  ReplayState state = new_replay_state(0);
  stage_wal_frame(state, WalFrame{1, {add_node("P", Value(2), {{"email", Value("a@x")}})}});
  // Replays over a copy, so the fixture's graph stays as it was set up.
  auto result = replay_staged_frames(make_cow<DirGraph>(DirGraph(g)), state);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.message(), "WAL replay introduces a UNIQUE/NODE KEY violation on P(email): [String(\"a@x\")]");

  // A logged constraint the replayed data breaks fails the whole replay.
  DirGraph fresh = DirGraph::create();
  // Here the rule comes from the log, in the same frame as the two nodes that share k = 1. The
  // failure is therefore one of reinstating the declaration and carries a different message from
  // the audit's.
  ReplayState logged = new_replay_state(0);
  stage_wal_frame(
      logged,
      WalFrame{1,
               {add_node("P", Value(1), {{"k", Value(1)}}), add_node("P", Value(2), {{"k", Value(1)}}),
                WalRecord{ConstraintDeclaration{
                    std::nullopt, wal::ConstraintEntity::Node, wal::ConstraintKind::Unique, "P", {"k"}, {}, true}}}});
  auto refused = replay_staged_frames(make_cow<DirGraph>(std::move(fresh)), logged);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.message().rfind("WAL replay could not reinstate a logged constraint declaration", 0), 0u);
}

// Duplicates the graph held before are tolerated, but a replay that deletes
// one of them and gives its freed slot to a new node with the same key has
// added a duplicate, though the group's slots are the same as before.
TEST_F(InstallTest, ReplayThatReusesADuplicatesSlotForANewDuplicateIsRefused) {
  node(Value(1), {{"email", Value("a@x")}});
  const std::uint32_t second = node(Value(2), {{"email", Value("a@x")}});
  // Added after both nodes share the address, so the graph starts out already breaking the rule.
  g.schema.ddl_unique_constraints.insert({"P", {"email"}});

  // The new node has a different email, so the set of duplicates stays as it was and the replay
  // must pass.
  ReplayState untouched = new_replay_state(0);
  stage_wal_frame(untouched, WalFrame{1, {add_node("P", Value(9), {{"email", Value("b@x")}})}});
  auto kept = replay_staged_frames(make_cow<DirGraph>(DirGraph(g)), untouched);
  EXPECT_TRUE(kept.ok()) << "the duplicates already held are tolerated: " << kept.message();

  ReplayState state = new_replay_state(0);
  // Removing node 2 frees its slot and node 3 takes it with the same email. The slots holding a@x
  // are the same before and after, so comparing slots alone would miss the new duplicate; the
  // record of created nodes tells them apart.
  stage_wal_frame(state, WalFrame{1, {remove_node("P", Value(2)), add_node("P", Value(3), {{"email", Value("a@x")}})}});
  // A separate copy that proves the slot really is reused. Without this check the refusal below
  // could come from a simpler case, a duplicate in a slot that was not in the group before.
  DirGraph probe(g);
  auto report = install_replay_plan(probe, state.plan);
  ASSERT_TRUE(report.ok()) << report.message();
  ASSERT_TRUE(report->created_nodes.contains(second)) << "the new node takes the freed slot";
  auto result = replay_staged_frames(make_cow<DirGraph>(DirGraph(g)), state);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.message(), "WAL replay introduces a UNIQUE/NODE KEY violation on P(email): [String(\"a@x\")]");
}

// The audit also holds node PROPERTY TYPE declarations and the relationship
// NOT NULL and PROPERTY TYPE declarations to what the graph held before.
TEST_F(InstallTest, ReplayThatBreaksATypedOrRelationshipConstraintIsRefused) {
  const std::uint32_t a = node(Value(1), {{"age", Value(1)}});
  const std::uint32_t b = node(Value(2));
  edge(a, b, {{name_key("since"), Value(2020)}, {name_key("w"), Value(1)}});
  // Written straight into the registries; the stored values of age, since and w satisfy them, so
  // each violation reported below comes from the replay.
  g.constraint_registries.ddl_property_type_constraints["P"]["age"] = DeclaredPropertyType::Integer;
  g.constraint_registries.rel_ddl_not_null_constraints.insert({"KNOWS", "since"});
  g.constraint_registries.rel_ddl_property_type_constraints["KNOWS"]["w"] = DeclaredPropertyType::Integer;
  struct Case {
    WalRecord record;
    std::string message;
  };
  // One record per kind of rule: a string for an integer node property, a relationship logged
  // without since, and a string for an integer relationship property. The relationship messages
  // stop before the identifier, which is why the loop compares prefixes.
  const Case cases[] = {
      {add_node("P", Value(1), {{"age", Value("old")}}),
       "WAL replay introduces a Typed(Integer) constraint violation on P.age at node " + std::to_string(a)},
      {add_edge(Value(1), Value(2), {{"w", Value(1)}}),
       "WAL replay introduces a Required constraint violation on KNOWS.since at relationship "},
      {add_edge(Value(1), Value(2), {{"since", Value(2021)}, {"w", Value("heavy")}}),
       "WAL replay introduces a Typed(Integer) constraint violation on KNOWS.w at relationship "},
  };
  for (const Case& c : cases) {
    // A new state and a new copy of the graph for each case, so that no case sees the effects of
    // another.
    ReplayState state = new_replay_state(0);
    stage_wal_frame(state, WalFrame{1, {c.record}});
    auto result = replay_staged_frames(make_cow<DirGraph>(DirGraph(g)), state);
    ASSERT_FALSE(result.ok()) << c.message;
    EXPECT_EQ(result.message().rfind(c.message, 0), 0u) << result.message();
  }
  // Values that keep the declarations pass.
  ReplayState fine = new_replay_state(0);
  // The same node and relationship as in the failing cases, now with integers and with since
  // present, which shows that the refusals come from the values and not from the records as such.
  stage_wal_frame(fine, WalFrame{1,
                                 {add_node("P", Value(1), {{"age", Value(2)}}),
                                  add_edge(Value(1), Value(2), {{"since", Value(2021)}, {"w", Value(3)}})}});
  auto result = replay_staged_frames(make_cow<DirGraph>(DirGraph(g)), fine);
  EXPECT_TRUE(result.ok()) << result.message();
}

TEST_F(InstallTest, UndecodableDeclarationIsReportedNotDropped) {
  ReplayState state = new_replay_state(0);
  // The first record's text is not valid JSON, and the second is sound. Both share a frame, so the
  // version check below shows that replay goes on past the record it could not read.
  stage_wal_frame(state,
                  WalFrame{4, {WalRecord{OntologyDeclaration{"{not json"}}, WalRecord{SchemaVersionDeclaration{3}}}});
  ::testing::internal::CaptureStderr();
  auto result = replay_staged_frames(make_cow<DirGraph>(DirGraph(g)), state);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(result.ok()) << result.message();
  const DirGraph& out = **result->graph;
  EXPECT_EQ(out.user_schema_version, 3u);
  // The problem is kept in the graph's diagnostics as well as printed. Its message names commit 4,
  // the number of the frame that carried the record.
  ASSERT_EQ(out.diagnostics.size(), 1u);
  EXPECT_EQ(out.diagnostics[0].source, "OntologyDeclaration");
  EXPECT_NE(out.diagnostics[0].message.find("record of commit 4"), std::string::npos);
  EXPECT_EQ(err.rfind("[tessel] WARN ", 0), 0u) << err;
}

// An index build logged for a store that a later write removed has nothing
// to index: recovery passes over it without a warning.
TEST_F(InstallTest, IndexBuildsOfAbsentStoresArePassedOver) {
  // The graph is empty, so neither the node column body nor the relationship column note has a
  // store behind it.
  ReplayState state = new_replay_state(0);
  stage_wal_frame(
      state, WalFrame{5,
                      {WalRecord{NodeVectorIndexDeclaration{"P", "body", std::nullopt, 16, std::nullopt, std::nullopt,
                                                            std::nullopt, true}},
                       WalRecord{RelationshipVectorIndexDeclaration{"KNOWS", "note", std::nullopt, 16, std::nullopt,
                                                                    std::nullopt, std::nullopt, true}}}});
  ::testing::internal::CaptureStderr();
  auto result = replay_staged_frames(make_cow<DirGraph>(DirGraph(g)), state);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(result.ok()) << result.message();
  // Checked on both channels, because an unreadable declaration reports to the diagnostics and to
  // standard error.
  EXPECT_TRUE((**result->graph).diagnostics.empty());
  EXPECT_EQ(err, "");
}

// A schema installed from the host is one record of the whole schema; it and
// constraint statements apply in the order they were last made, and a
// composite index keeps its declared key order.
TEST_F(InstallTest, LoggedSchemaReplaysInOrderWithConstraintStatements) {
  // Varies only the create flag, so both statements concern the same rule and the later one
  // decides.
  auto not_null = [](bool create) {
    return WalRecord{ConstraintDeclaration{
        std::nullopt, wal::ConstraintEntity::Node, wal::ConstraintKind::NotNull, "P", {"k"}, {}, create}};
  };
  SchemaDefinition schema;
  schema.node_schemas["P"].required_fields = {"k"};  // as the NOT NULL statement left it
  schema.node_schemas["P"].unique = std::vector<std::vector<std::string>>{{"email"}};
  // Produced by the program's own writer, so the test follows the logged format instead of fixing
  // a copy of it.
  const std::string text = graph_file::schema_definition_record_text(schema);

  ReplayState state = new_replay_state(0);
  stage_wal_frame(state,
                  WalFrame{1, {add_node("P", Value(1), {{"k", Value(1)}, {"email", Value("a")}}), not_null(true)}});
  stage_wal_frame(state, WalFrame{2, {WalRecord{SchemaDefinitionDeclaration{text}}}});
  // The drop comes after the schema record that still requires k, so replaying in the wrong order
  // would bring the requirement back. The composite keys are given as w, v, out of alphabetical
  // order, to expose any sorting.
  stage_wal_frame(
      state, WalFrame{3, {not_null(false), WalRecord{IndexDeclaration{"P", {"w", "v"}, IndexKind::Composite, true}}}});
  auto result = replay_staged_frames(make_cow<DirGraph>(DirGraph(g)), state);
  ASSERT_TRUE(result.ok()) << result.message();
  const DirGraph& out = **result->graph;
  ASSERT_TRUE(out.schema.schema.has_value());
  EXPECT_TRUE(out.schema.schema->node_schemas.at("P").required_fields.empty()) << "the later DROP wins";
  EXPECT_TRUE(out.schema.ddl_not_null_constraints.empty());
  // The schema lists email as unique without any constraint statement in the log, so installing
  // the schema must register the key by itself.
  EXPECT_NE(find_key_constraint(out.schema, "P", {"email"}), nullptr) << "the schema's key is registered";
  EXPECT_EQ(out.composite_index_keys,
            (std::vector<std::pair<std::string, std::vector<std::string>>>{{"P", {"w", "v"}}}));

  // A cleared schema is logged as "null"; an unreadable record fails the replay.
  ReplayState cleared = new_replay_state(0);
  stage_wal_frame(cleared, WalFrame{1, {WalRecord{SchemaDefinitionDeclaration{text}}}});
  // The later record wins over the full schema of frame 1, leaving no schema at all rather than an
  // empty one.
  stage_wal_frame(cleared, WalFrame{2, {WalRecord{SchemaDefinitionDeclaration{"null"}}}});
  auto none = replay_staged_frames(make_cow<DirGraph>(DirGraph(g)), cleared);
  ASSERT_TRUE(none.ok()) << none.message();
  EXPECT_FALSE((**none->graph).schema.schema.has_value());
  ReplayState broken = new_replay_state(0);
  // Well-formed JSON of the wrong shape, a number where the node schemas belong. Unlike the
  // unreadable ontology record, which only leaves a diagnostic, this stops the replay.
  stage_wal_frame(broken, WalFrame{1, {WalRecord{SchemaDefinitionDeclaration{"{\"node_schemas\": 3}"}}}});
  auto refused = replay_staged_frames(make_cow<DirGraph>(DirGraph(g)), broken);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.message().rfind("WAL replay could not read a logged schema declaration: ", 0), 0u)
      << refused.message();
}

}  // namespace
}  // namespace tessel::replay
