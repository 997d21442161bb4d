/*
 * Runs bulk loads of nodes and relationships against small graphs and checks the report, the
 * stored data and the indexes afterwards. The helpers at the top build a ColumnFrame, pass it to
 * add_nodes_batch and fail the test when the load is refused. The index tests flatten postings and
 * key tuples to text lines, then compare a patched graph with a reindexed copy, or a rolled-back
 * graph with its earlier self. Undo journals show which path a load took, since patching and
 * rebuilding should leave the same contents. Tests that roll back take their snapshot before the
 * load and hand it back afterwards.
 */
#include "graph/mutation/bulk_node_write.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "datatypes/value_text.h"
#include "graph/dir_graph/edge_run_journal.h"
#include "graph/dir_graph/index_layers/index_build.h"
#include "graph/dir_graph/labels.h"
#include "graph/dir_graph/node_set_removal.h"
#include "graph/dir_graph/statement_snapshot.h"
#include "graph/dir_graph/type_id_index_entries.h"
#include "graph/io/file/disk_directory.h"
#include "graph/mutation/batch_index_upkeep.h"
#include "graph/mutation/bulk_connection_write.h"
#include "graph/schema/base/graph_key_reader.h"
#include "graph/storage/backend/backend_iter.h"
#include "graph/storage/backend/backend_write.h"
#include "graph/storage/backend/graph_backend.h"
#include "graph/storage/mapped/scratch_dir.h"
#include "graph/storage/undo_journal.h"

namespace tessel::mutation {
namespace {

ColumnFrame frame_of(std::vector<FrameColumn> columns) { return ColumnFrame{std::move(columns)}; }

FrameColumn ints(std::string name, std::vector<Value> cells) {
  return FrameColumn{std::move(name), ColumnKind::Int64, std::move(cells)};
}

// A refused load is recorded as a test failure and yields an empty report, so the calling test
// runs on with zero counts and no warnings. Tests that expect a refusal call add_nodes_batch
// directly instead.
NodeAddReport load(DirGraph& g, ColumnFrame frame, NodeLoadSpec spec) {
  auto report = add_nodes_batch(g, std::move(frame), spec);
  EXPECT_TRUE(report.ok()) << (report.ok() ? "" : report.error().to_string());
  return report.ok() ? *report : NodeAddReport{};
}

// The counter normally ends one past the largest id, but 4294967295 is the largest 32-bit value
// and one more would wrap to 0. The counter must therefore stay at 4294967295 and not start
// handing out low ids again.
TEST(BulkNodeWriteTest, IdCounterSaturatesAtTheLargestId) {
  DirGraph g = DirGraph::create();
  load(g, frame_of({ints("id", {Value(std::int64_t{5}), Value(std::int64_t{4294967295})})}), {"N", "id"});
  EXPECT_EQ(g.next_node_id, 4294967295u);
  DirGraph empty = DirGraph::create();
  load(empty, frame_of({ints("id", {})}), {"N", "id"});
  EXPECT_EQ(empty.next_node_id, 1u) << "a load without rows still raises the counter to 1";
}

// The rows hold the ids 1, 1, 2 and null. The second 1 meets the node made by the first, and the
// null row names no node, so the label set must end with two members and not three or four.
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

// Whether the recorded type survives depends on the value fitting a double exactly.
// 9007199254740992 is 2^53 and fits, so the column stays Float64; 9007199254740993 is 2^53 + 1,
// which no double can hold, so the integer is kept and the type becomes "mixed". The null in the
// second row must not add a note of its own.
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
    // rfind with position 0 returns 0 just when the text starts with the given prefix, so the
    // case's tail may stop short of the end of the message.
    EXPECT_EQ(r.errors[0].rfind("Type mismatch for property 'w': existing schema has 'Float64', but data has "
                                "'Int64'. The values " +
                                    tc.tail,
                                0),
              0u)
        << r.errors[0];
    EXPECT_EQ(g.node_type_metadata->at("N").at("w"), tc.recorded_after);
  }
}

// A column without a single value says nothing about its type. It is recorded as "Unknown" the
// first time, and a later empty String column must not turn a recorded Int64 into "mixed".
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

// A built-in name is shadowed only if the frame has that column and the call uses it for neither
// key. In the second case "id" serves as the title column, so its values can still be reached and
// no warning is due; in the third, "title" is the id column and just "id" is lost.
TEST(BulkNodeWriteTest, AnIdentityColumnOfTheCallIsNeverReportedAsShadowed) {
  struct Case {
    const char* name;
    const char* id_column;
    const char* title_column;
    std::vector<std::string> columns;
    std::vector<std::string> shadowed;  // the first word of each warning's subject
  };
  const Case cases[] = {
      {"id is the id column", "id", "name", {"id", "name", "title"}, {"title"}},
      {"id is the title column", "code", "id", {"code", "id"}, {}},
      {"title is the id column", "title", "name", {"title", "name", "id"}, {"id"}},
      {"both shadowed", "code", "name", {"code", "name", "id", "title"}, {"id", "title"}},
      {"no such columns", "code", "name", {"code", "name"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> got;
    for (const WarningRecord& w : identity_column_warning("N", c.id_column, c.title_column, c.columns, std::nullopt)) {
      EXPECT_EQ(w.code, "identity_column_shadowed");
      EXPECT_EQ(w.level, 2);
      // Both warnings carry the same code, so they are told apart by wording: the id advisory
      // contains "takes its id", and the rest count as title advisories.
      got.push_back(w.message.find("takes its id") != std::string::npos ? "id" : "title");
    }
    EXPECT_EQ(got, c.shadowed);
  }
  // With a declared title field the message has to name that field, here 'label', and advise
  // renaming the column, while n.title still answers from the column the call passed.
  const std::vector<std::string> columns{"code", "name", "title"};
  const auto declared = identity_column_warning("N", "code", "name", columns, std::string("label"));
  ASSERT_EQ(declared.size(), 1u);
  EXPECT_EQ(declared[0].message,
            "add_nodes: node type 'N' declares 'label' as its title field, so its 'title' column is not readable — it "
            "is stored as an ordinary property, and n.title answers with the 'name' value. Rename the 'title' column "
            "to keep it readable.");
}

// The fraction is as short as the value allows: none for whole seconds, three digits for whole
// milliseconds, six otherwise. 250 ms prints as .250, while 250001 microseconds needs .250001.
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

TEST(BulkNodeWriteTest, AnAbstractClassIsRefusedBeforeTheKeyFields) {
  // A type with nodes keyed by "id" that the ontology (installed past the
  // declaration's own checks) calls abstract: a batch keyed by "code" fails
  // both checks and is refused as an abstract class.
  DirGraph g = DirGraph::create();
  load(g, frame_of({ints("id", {Value(1)})}), {"Animal", "id"});
  auto store = std::make_shared<OntologyStore>();
  // The refusal lists classes that can be created instead. Dog is declared a child of Animal and
  // is not abstract, which is why the expected message ends in "create one of: Dog".
  store->classes["Animal"].abstract = true;
  store->classes["Dog"].is_a = "Animal";
  g.ontology.ontology = store;
  auto refused = add_nodes_batch(g, frame_of({ints("code", {Value(2)})}), {"Animal", "code"});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().to_string(),
            "Invalid argument: add_nodes: 'Animal' is an abstract ontology class \u2014 create one of: Dog");
  // Without the ontology the same batch meets the key-field check.
  g.ontology.ontology.reset();
  auto keyed = add_nodes_batch(g, frame_of({ints("code", {Value(2)})}), {"Animal", "code"});
  ASSERT_FALSE(keyed.ok());
  EXPECT_NE(keyed.error().to_string().find("add_nodes: node type 'Animal' already has 1 node keyed by 'id'"),
            std::string::npos);
}

// The loaded Person has no WORKS_AT relationship, so the required rule is broken at both levels.
// Error must come back as a failed result, whereas Warn must succeed and leave one record in the
// report's warnings.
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

    // The guard has to open before the load and close after it. Opening it empties the touched
    // lists, which drops the planted 12345; opening it after the load would drop the new Person
    // too, and finish would have nothing to judge.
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

namespace tessel::mutation {
namespace {

// Every posting of the node type's property, range and composite indexes and
// every key tuple, one line each; lists in their order, or sorted.
std::vector<std::string> index_lines(const DirGraph& g, bool sorted_lists) {
  std::vector<std::string> lines;
  // The list is taken by value, so sorting it here leaves the index itself as it was.
  auto add = [&](std::string_view kind, const std::string& name, const std::string& key, PostingList list) {
    // An empty list is left out, so an index that keeps a value after its last node moved away
    // compares equal to a rebuilt one that never had the value.
    if (list.empty()) return;
    if (sorted_lists) std::sort(list.begin(), list.end());
    lines.push_back(fmt::format("{} {} {} -> {}", kind, name, key, fmt::join(list, ",")));
  };
  for (const auto& [key, index] : g.indexes.property)
    for (const auto& [v, list] : index.visible_entries()) add("property", key.second, value_display_string(*v), *list);
  for (const auto& [key, index] : g.indexes.range)
    for (const auto& [v, list] :
         index.range_entries(LayeredRangeIndex::Bound::unbounded(), LayeredRangeIndex::Bound::unbounded()))
      add("range", key.second, value_display_string(*v), *list);
  for (const auto& [key, index] : g.indexes.composite)
    for (const auto& [vs, list] : index.visible_entries()) {
      std::string text;
      for (const Value& v : *vs) text += value_display_string(v) + ";";
      add("composite", fmt::format("{}", fmt::join(key.second, "+")), text, *list);
    }
  for (const auto& [key, tuples] : g.schema.key_indexes)
    for (const auto& [vs, node] : *tuples) {
      std::string text;
      for (const Value& v : vs) text += value_display_string(v) + ";";
      add("key", fmt::format("{}", fmt::join(key.properties, "+")), text, {node});
    }
  // Sorting the lines removes any effect of the order in which the maps are walked. The order
  // inside a posting list is still visible when sorted_lists is false, which the rollback test
  // depends on.
  std::sort(lines.begin(), lines.end());
  return lines;
}

// The indexes as a rebuild from the stored nodes makes them.
std::vector<std::string> reindexed_lines(const DirGraph& g) {
  // The reindex runs on a copy, so the graph under test keeps the indexes it is about to be
  // compared by. The lists are sorted because a patch may append a node where a rebuild would
  // place it earlier.
  DirGraph copy = g;
  EXPECT_TRUE(reindex_nodes(copy, "N").ok());
  return index_lines(copy, true);
}

// 40 nodes of N with p = id % 3, q = "s" + id % 2 and k = 10 x id, indexed
// on p (equality and range) and on (p, q); k a key when `keyed`.
DirGraph indexed_graph(bool keyed) {
  DirGraph g = DirGraph::create();
  std::vector<Value> ids, p, q, k;
  // Later tests count on these values: id 4, for instance, starts with p = 1, q = "s0" and k = 40.
  // With 40 nodes, a batch of 9 changes is still under a quarter of the type and a batch of 10 is
  // not.
  for (int i = 1; i <= 40; ++i) {
    ids.emplace_back(i);
    p.emplace_back(i % 3);
    q.emplace_back(fmt::format("s{}", i % 2));
    k.emplace_back(i * 10);
  }
  load(g, frame_of({ints("id", ids), ints("p", p), FrameColumn{"q", ColumnKind::String, q}, ints("k", k)}),
       {"N", "id"});
  EXPECT_TRUE(rebuild_property_index(g, "N", "p").ok());
  EXPECT_TRUE(rebuild_range_index(g, "N", "p").ok());
  EXPECT_TRUE(rebuild_composite_index(g, "N", {"p", "q"}).ok());
  // An empty optional means the constraint was accepted. It can be, because k = 10 x id differs
  // for every node.
  if (keyed) EXPECT_FALSE(add_key_constraint(g.schema, key_reader_of(g), "N", {"k"}).has_value());
  return g;
}

// Rows (id, p, k = 10 x id); p none leaves the cell empty.
ColumnFrame batch_rows(const std::vector<std::pair<int, std::optional<int>>>& rows) {
  std::vector<Value> ids, p, k;
  for (const auto& [id, value] : rows) {
    ids.emplace_back(id);
    p.push_back(value ? Value(*value) : Value::null());
    // k repeats the value an existing node already has, so updating a node on a keyed graph
    // neither moves its key tuple nor clashes with another node.
    k.emplace_back(id * 10);
  }
  return frame_of({ints("id", ids), ints("p", p), ints("k", k)});
}

struct Journalled {
  std::size_t removed = 0;  // index entries taken out
  std::size_t added = 0;
};

// Runs one batch under an undo log and counts its index records.
Journalled load_journalled(DirGraph& g, ColumnFrame frame, std::optional<std::string> mode = std::nullopt) {
  // The journal must be in place before the load, since it records changes as they happen, and is
  // taken out afterwards so that the next call starts with a fresh one.
  g.backend.install_journal();
  NodeLoadSpec spec{"N", "id"};
  spec.conflict_handling = std::move(mode);
  load(g, std::move(frame), spec);
  std::unique_ptr<UndoJournal> journal = g.backend.take_journal();
  Journalled out;
  // Creating a node also touches the type and label lists, which exist whether or not anything is
  // indexed. Leaving those keys out keeps the counts to entries of the indexes proper.
  auto on_index = [](const undo::PostingKey& key) {
    return !std::holds_alternative<undo::TypeKey>(key) && !std::holds_alternative<undo::LabelKey>(key);
  };
  for (const UndoRecord& r : journal->records) {
    if (const auto* removed = r.as<undo::IndexEntryRemoved>(); removed != nullptr && on_index(removed->key))
      ++out.removed;
    if (const auto* added = r.as<undo::IndexEntryAdded>(); added != nullptr && on_index(added->key)) ++out.added;
  }
  return out;
}

// Returns a copy, so a list fetched before a load can still be examined after it. A value the
// index does not hold gives an empty list.
std::vector<std::uint32_t> posting_of(const DirGraph& g, int p) {
  const PostingList* list = g.indexes.property.at({"N", "p"}).lookup(Value(p));
  return list == nullptr ? std::vector<std::uint32_t>{} : *list;
}

TEST(BatchIndexUpkeepTest, PlanAndCostRules) {
  DirGraph g = indexed_graph(false);
  EXPECT_TRUE(plan_batch_index_upkeep(g, "N", 9).incremental) << "4 x 9 < 40";
  EXPECT_FALSE(plan_batch_index_upkeep(g, "N", 10).incremental) << "4 x 10 is not below 40";
  const BatchIndexPlan plan = plan_batch_index_upkeep(g, "N", 1);
  // Only properties that some index covers are listed. k and id are stored on the nodes too, but
  // no index was built on them here.
  EXPECT_EQ(plan.indexed_keys, (std::set<std::string>{"p", "q"}));
  EXPECT_FALSE(plan_batch_index_upkeep(g, "Other", 0).has_work);
  EXPECT_FALSE(plan_batch_index_upkeep(g, "Other", 0).incremental);

  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::uint64_t changes, worst, nodes, indexes;
    bool rebuild;
  };
  // A rebuild pays off when changes x worst exceeds 16 x nodes x indexes, and a tie keeps the
  // patch: 32 x 10 and 16 x 10 x 2 are both 320. The case with kMax on both sides guards against
  // overflow: wrapped to 64 bits, 2 x kMax becomes 2^64 - 2 and 16 x kMax becomes 2^64 - 16, which
  // would wrongly choose a rebuild.
  for (const Case& c : {Case{16, 1, 1, 1, false}, Case{17, 1, 1, 1, true}, Case{32, 10, 10, 2, false},
                        Case{kMax, 2, 1, 1, true}, Case{kMax, 2, kMax, 1, false}, Case{0, 1, 0, 0, false}}) {
    SCOPED_TRACE(fmt::format("{} x {} against 16 x {} x {}", c.changes, c.worst, c.nodes, c.indexes));
    EXPECT_EQ(changes_cost_more_than_rebuild(c.changes, c.worst, c.nodes, c.indexes), c.rebuild);
  }
}

TEST(BatchIndexUpkeepTest, PatchedOrRebuiltIndexesAgreeWithAFullReindex) {
  struct Case {
    std::string name;
    bool keyed;
    std::vector<std::pair<int, std::optional<int>>> rows;
    bool rebuilt;
  };
  std::vector<std::pair<int, std::optional<int>>> many_new, quarter_updated;
  for (int i = 0; i < 100; ++i) many_new.emplace_back(100 + i, i % 5);
  // Ten updates among 40 nodes are exactly a quarter, the smallest batch of updates that is no
  // longer patched, as 4 x 10 is not below 40.
  for (int i = 1; i <= 10; ++i) quarter_updated.emplace_back(i, 7);
  std::vector<std::pair<int, std::optional<int>>> fifth_new;
  // Eleven new nodes bring the type to 51, and 11 is more than a fifth of that (10.2).
  for (int i = 0; i < 11; ++i) fifth_new.emplace_back(500 + i, 1);
  const std::vector<Case> cases = {
      {"create-only batch, any size, no key", false, many_new, false},
      {"one update and one new node", false, {{4, 2}, {41, 0}}, false},
      {"updates of a quarter of the type", false, quarter_updated, true},
      {"new nodes within a fifth of a keyed type", true, {{41, 1}, {42, 2}}, false},
      {"new nodes over a fifth of a keyed type", true, fifth_new, true},
      {"update and create on a keyed type", true, {{5, 0}, {43, 1}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DirGraph g = indexed_graph(c.keyed);
    const Journalled j = load_journalled(g, batch_rows(c.rows));
    if (c.rebuilt) {
      // Three indexes, p by equality, p by range and (p, q), hold one entry for each of the 40
      // nodes, so a rebuild takes out at least 120.
      EXPECT_GE(j.removed, 40u * 3) << "a rebuild journals every entry of the three indexes as taken out";
    } else {
      // The patched cases update at most one existing node, which leaves one list in each of the
      // three indexes. New nodes only add entries, so a create-only batch takes out nothing.
      EXPECT_LE(j.removed, 3u) << "a patch takes out only the moved nodes' entries";
    }
    EXPECT_EQ(index_lines(g, true), reindexed_lines(g));
  }
}

TEST(BatchIndexUpkeepTest, UnchangedAndRemovedValues) {
  DirGraph g = indexed_graph(false);
  const std::uint32_t node = *indexes::lookup_node_by_id(g, "N", Value(4));
  // Id 4 already has p = 4 % 3 = 1 and k = 40, so the row writes back what is stored.
  const Journalled same = load_journalled(g, batch_rows({{4, 1}}));
  EXPECT_EQ(same.removed + same.added, 0u) << "writing the value the node held changes no index";

  // Replacing the row without p takes the node out of p = 1.
  const std::vector<std::uint32_t> held = posting_of(g, 1);
  // Makes sure the node was listed to begin with; otherwise its absence after the replace would
  // prove nothing.
  ASSERT_NE(std::find(held.begin(), held.end(), node), held.end());
  load_journalled(g, batch_rows({{4, std::nullopt}}), "replace");
  const std::vector<std::uint32_t> after = posting_of(g, 1);
  EXPECT_EQ(std::find(after.begin(), after.end(), node), after.end());
  EXPECT_EQ(index_lines(g, true), reindexed_lines(g));
}

// Id 41 is new and adds the tuple 410. Id 3 writes its own k = 30 again, which must neither count
// as a duplicate of itself nor add a second tuple, so 40 tuples become 41.
TEST(BatchIndexUpkeepTest, KeyTuplesFollowTheBatch) {
  DirGraph g = indexed_graph(true);
  load(g, batch_rows({{41, 1}, {3, 2}}), {"N", "id"});
  const TupleIndex& tuples = *g.schema.key_indexes.at(KeyConstraintId{"N", {"k"}});
  EXPECT_EQ(tuples.at(ValueList{Value(410)}), *indexes::lookup_node_by_id(g, "N", Value(41)));
  EXPECT_EQ(tuples.size(), 41u);
}

TEST(BatchIndexUpkeepTest, RollbackPutsEveryIndexBack) {
  for (bool keyed : {false, true}) {
    SCOPED_TRACE(keyed ? "keyed" : "not keyed");
    DirGraph g = indexed_graph(keyed);
    // Entries out of type order, so that a rebuild would reorder them.
    load(g, batch_rows({{2, 0}, {1, 0}}), {"N", "id"});
    // The lists are taken unsorted, so a rollback that restores the right members in a different
    // order fails the comparison.
    const std::vector<std::string> before = index_lines(g, false);
    StatementSnapshot snap = begin_statement_snapshot(g);
    std::vector<std::pair<int, std::optional<int>>> rows;
    for (int i = 1; i <= 20; ++i) rows.emplace_back(i, std::nullopt);
    // Twenty updates are half the type, well over the quarter at which patching stops, while the
    // next batch changes two nodes. Rollback thus has to undo a patch laid on top of a rebuild.
    load(g, batch_rows(rows), {"N", "id"});                // rebuilt
    load(g, batch_rows({{30, 2}, {60, 1}}), {"N", "id"});  // patched
    // Confirms that the two loads changed the indexes, so that the equality after the rollback
    // means something.
    ASSERT_NE(index_lines(g, false), before);
    ASSERT_TRUE(rollback_statement_snapshot(std::move(snap), g).ok());
    EXPECT_EQ(index_lines(g, false), before);
  }
}

// Relationships as the graph lists them: per node, its outgoing edges
// (slot, target, "w") and its incoming edges (slot, source), newest first.
std::vector<std::string> adjacency_lines(const DirGraph& g, std::uint32_t nodes) {
  std::vector<std::string> lines;
  const InternedKey w = name_key("w");
  for (std::uint32_t n = 0; n < nodes; ++n) {
    std::string line = fmt::format("{}:", n);
    auto out = storage::backend_edges_directed(g.backend, n, storage::Direction::Outgoing);
    while (auto e = out.next()) {
      // The dash marks an edge without "w", so a dropped property and a stored value give
      // different lines.
      std::string shown = "-";
      for (const auto& [key, value] : e->record->properties)
        if (key == w) shown = value_to_text(value);
      line += fmt::format(" >{}:{}:{}", e->index, e->target, shown);
    }
    auto in = storage::backend_edges_directed(g.backend, n, storage::Direction::Incoming);
    while (auto e = in.next()) line += fmt::format(" <{}:{}", e->index, e->source);
    lines.push_back(std::move(line));
  }
  return lines;
}

TEST(BulkConnectionWriteTest, FirstEdgesFilledSideBySideListAsOneByOne) {
  // Enough rows for several runs of the side-by-side fill; every fifth
  // row without its property.
  constexpr std::int64_t kNodes = 1000;
  constexpr std::int64_t kRows = 200'000;
  std::vector<Value> ids, src, dst, weights;
  for (std::int64_t i = 0; i < kNodes; ++i) ids.emplace_back(i);
  for (std::int64_t i = 0; i < kRows; ++i) {
    src.emplace_back(i % kNodes);
    // Source and target both depend on i % 1000 alone, so rows 0, 1000, 2000 and so on all run
    // from node 0 to node 3. Each source gets 200 parallel edges to a single target, and the slots
    // and weights in the listing show whether their order was kept.
    dst.emplace_back((i * 7 + 3) % kNodes);
    weights.push_back(i % 5 == 0 ? Value::null() : Value(i));
  }
  const ColumnFrame edges = frame_of({ints("s", src), ints("t", dst), ints("w", weights)});
  const ConnectionLoadSpec spec{"KNOWS", "P", "s", "P", "t"};
  auto make = [&](bool vacant_node) {
    DirGraph g = DirGraph::create();
    load(g, frame_of({ints("id", ids)}), {"P", "id"});
    if (vacant_node) {
      // A vacant node slot after the people sends the load down the
      // one-by-one path.
      load(g, frame_of({ints("id", {Value(std::int64_t{0})})}), {"X", "id"});
      // The argument is a node slot, not an id. The people fill slots 0 to 999, so the X node sits
      // in slot 1000, and deleting it leaves a gap outside the range that adjacency_lines reads.
      EXPECT_TRUE(detach_delete_nodes(g, {static_cast<std::uint32_t>(kNodes)}).ok());
    }
    return g;
  };
  DirGraph one_by_one = make(true);
  DirGraph side_by_side = make(false);
  for (DirGraph* g : {&one_by_one, &side_by_side}) {
    auto report = add_connections_batch(*g, edges, spec);
    ASSERT_TRUE(report.ok()) << report.error().to_string();
    EXPECT_EQ(report->connections_created, static_cast<std::uint64_t>(kRows));
  }
  // The chunk counts prove that the two graphs really took different paths. Without them the
  // comparison below could pass by checking one path against itself.
  EXPECT_GT(side_by_side.backend.heap().graph.property_blocks().chunk_count(), 0u)
      << "the side-by-side fill takes the property blocks from arenas";
  EXPECT_EQ(one_by_one.backend.heap().graph.property_blocks().chunk_count(), 0u);
  EXPECT_EQ(adjacency_lines(side_by_side, kNodes), adjacency_lines(one_by_one, kNodes));

  // Rolled back, the fill leaves no edge; loaded again it lists the same.
  DirGraph again = make(false);
  StatementSnapshot snap = begin_statement_snapshot(again);
  ASSERT_TRUE(add_connections_batch(again, edges, spec).ok());
  ASSERT_TRUE(rollback_statement_snapshot(std::move(snap), again).ok());
  EXPECT_EQ(again.backend.heap().graph.edge_count(), 0u);
  // The edge count alone is not enough: a node's list could still lead to an edge that is no
  // longer counted, so each node's outgoing list is walked as well.
  for (std::uint32_t n = 0; n < kNodes; ++n)
    ASSERT_FALSE(storage::backend_edges_directed(again.backend, n, storage::Direction::Outgoing).next().has_value());
}

TEST(BulkConnectionWriteTest, EndpointTitlesAKeyForbidsRefuseTheLoadBeforeAnyWrite) {
  // Two missing targets given one title under a UNIQUE title: the load is
  // refused before its first write, so no stub and no relationship is left
  // for a caller that does not roll back.
  DirGraph g = DirGraph::create();
  load(g, frame_of({ints("id", {Value(std::int64_t{1}), Value(std::int64_t{2})})}), {"P", "id"});
  load(g, frame_of({ints("id", {Value(std::int64_t{10})})}), {"T", "id"});
  ASSERT_FALSE(add_key_constraint(g.schema, key_reader_of(g), "T", {"title"}).has_value());
  ColumnFrame rows =
      frame_of({ints("s", {Value(std::int64_t{1}), Value(std::int64_t{2})}),
                ints("t", {Value(std::int64_t{20}), Value(std::int64_t{21})}),
                FrameColumn{"tt", ColumnKind::String, {Value(std::string("z")), Value(std::string("z"))}}});
  // The last two fields are the title columns of the two ends: none for the sources, "tt" for the
  // targets. Both sources exist, so the missing targets 20 and 21 are the only nodes this load
  // would have to create.
  const ConnectionLoadSpec spec{"R", "P", "s", "T", "t", std::nullopt, std::string("tt")};
  auto report = add_connections_batch(g, rows, spec);
  ASSERT_FALSE(report.ok());
  EXPECT_EQ(report.error().kind(), GraphErrorKind::ConstraintViolation) << report.error().to_string();
  EXPECT_FALSE(indexes::lookup_node_by_id(g, "T", Value(std::int64_t{20})).has_value());
  EXPECT_FALSE(indexes::lookup_node_by_id(g, "T", Value(std::int64_t{21})).has_value());
  EXPECT_EQ(storage::backend_edge_count(g.backend), 0u);
  // Distinct titles are written.
  rows.columns[2].cells[1] = Value(std::string("y"));
  ASSERT_TRUE(add_connections_batch(g, rows, spec).ok());
  EXPECT_EQ(storage::backend_edge_count(g.backend), 2u);
}

// A bulk node batch into a disk graph journals the slot nodes it appends as
// runs, not as one record and two set members per node, and rollback takes
// them back as the records would.
// Rows [lo, hi) of type P: an id, an age of id + `age_offset`, and from id
// `nick_from` on a column the earlier rows lack.
ColumnFrame disk_people(int lo, int hi, int age_offset, int nick_from) {
  FrameColumn id{"id", ColumnKind::Int64, {}};
  FrameColumn age{"age", ColumnKind::Int64, {}};
  FrameColumn nick{"nick", ColumnKind::String, {}};
  for (int i = lo; i < hi; ++i) {
    id.cells.emplace_back(std::int64_t{i});
    age.cells.emplace_back(std::int64_t{i + age_offset});
    // The column is in the frame even when no row reaches nick_from. The first load passes 1,500
    // for rows 0 to 1,499, so its nick column is entirely empty.
    nick.cells.push_back(i >= nick_from ? Value("n" + std::to_string(i)) : Value::null());
  }
  return ColumnFrame{{std::move(id), std::move(age), std::move(nick)}};
}

// Gives no value both when the id has no node and when the node has no integer age, so a
// rolled-back node reads as nullopt.
std::optional<std::int64_t> disk_age_of(const DirGraph& g, int id) {
  auto n = indexes::lookup_node_by_id(g, "P", Value(std::int64_t{id}));
  if (!n) return std::nullopt;
  auto age = storage::node_property_by_index(g.backend, *n, name_key("age"));
  if (!age || age->as_int() == nullptr) return std::nullopt;
  return *age->as_int();
}

TEST(BulkNodeDiskRunTest, APartsNewSlotsAreRunsAndRollBackAsRecordsWould) {
  // Declared ahead of the graph and therefore destroyed after it, so the directory outlasts the
  // graph stored in it.
  auto scratch = storage::ScratchDir::create("tessel_node_run_test_");
  ASSERT_TRUE(scratch.ok());
  auto made = graph_file::create_disk_directory(scratch->file("graph"));
  ASSERT_TRUE(made.ok()) << made.error().to_string();
  DirGraph& g = dir_graph_make_mut(made->graph);
  ASSERT_EQ(g.backend.kind(), storage::BackendKind::Disk);
  ASSERT_TRUE(add_nodes_batch(g, disk_people(0, 1'500, 0, 1'500), {"P", "id"}).ok());
  const std::uint32_t bound = storage::backend_node_bound(g.backend);
  ASSERT_EQ(bound, 1'500u);

  // 500 rows meet nodes of the first part; 2,000 are new, in three flushes,
  // and the later ones bring a column the store has no slot for yet.
  StatementSnapshot snap = begin_statement_snapshot(g);
  auto report = add_nodes_batch(g, disk_people(1'000, 3'500, 100, 2'800), {"P", "id"});
  ASSERT_TRUE(report.ok()) << report.error().to_string();
  EXPECT_EQ(report->nodes_created, 2'000u);
  EXPECT_EQ(report->nodes_updated, 500u);
  // The journal has to be read while the snapshot is still open, before the rollback uses it up.
  const UndoJournal* journal = g.backend.journal();
  ASSERT_NE(journal, nullptr);
  std::size_t added = 0;
  for (const UndoRecord& r : journal->records) added += r.as<undo::NodeAdded>() != nullptr ? 1 : 0;
  EXPECT_EQ(added, 0u);
  EXPECT_TRUE(journal->created_nodes.empty());
  EXPECT_TRUE(journal->imaged_nodes.empty());
  // The runs cover the new slots once each, in order; only the flushes and
  // the new column start new ones.
  const std::vector<NodeRun> runs = node_runs_of(*journal);
  ASSERT_FALSE(runs.empty());
  // Three flushes give three runs, and the first row with a nick may split one of them, which
  // makes four at most.
  EXPECT_LE(runs.size(), 4u);
  // Runs are half-open, so each must begin where the one before ended. Starting from 1,500 and
  // finishing at 3,500 then accounts for the 2,000 new slots without a gap or an overlap.
  std::uint32_t next = bound;
  for (const NodeRun& run : runs) {
    EXPECT_EQ(run.first, next);
    EXPECT_EQ(run.node_type, "P");
    next = run.end;
  }
  EXPECT_EQ(next, 3'500u);
  // Id 3,000 was created by this load and id 1,200 updated by it, both with the age offset of 100.
  // After the rollback the first must be gone and the second back at 1,200.
  EXPECT_EQ(disk_age_of(g, 3'000), 3'100);
  EXPECT_EQ(disk_age_of(g, 1'200), 1'300);

  ASSERT_TRUE(rollback_statement_snapshot(std::move(snap), g).ok());
  EXPECT_EQ(storage::backend_node_count(g.backend), 1'500u);
  EXPECT_EQ(g.type_index.nodes_of_type("P")->size(), 1'500u);
  EXPECT_EQ(disk_age_of(g, 1'200), 1'200);
  EXPECT_EQ(disk_age_of(g, 3'000), std::nullopt);
  // The slots handed back are the next ones handed out.
  ASSERT_TRUE(add_nodes_batch(g, disk_people(5'000, 5'010, 0, 0), {"P", "id"}).ok());
  // Id 5,000 landing in slot 1,500 shows that the rollback lowered the node bound as well as the
  // node count.
  EXPECT_EQ(indexes::lookup_node_by_id(g, "P", Value(std::int64_t{5'000})), std::optional<std::uint32_t>(1'500u));
  EXPECT_EQ(g.type_index.nodes_of_type("P")->size(), 1'510u);
}

}  // namespace
}  // namespace tessel::mutation
