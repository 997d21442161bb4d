// The reads of a reopened disk graph outside a Cypher statement (exports,
// algorithms, fluent selections, lazy rows) each hold a read guard on the
// storage's record arena while they run, so the records they build from the
// maps are freed when they return instead of being kept with the maps.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "graph/algorithms/centrality.h"
#include "graph/algorithms/components.h"
#include "graph/describe/describe.h"
#include "graph/dir_graph/index_layers/index_build.h"
#include "graph/fluent/selection.h"
#include "graph/fluent/selection_ops.h"
#include "graph/fluent/traverse.h"
#include "graph/introspection/node_rows.h"
#include "graph/introspection/property_summaries.h"
#include "graph/io/export/d3_json.h"
#include "graph/io/export/sql_export.h"
#include "graph/io/export/text_listing.h"
#include "graph/io/file/disk_directory.h"
#include "graph/languages/cypher/executor/pipeline/dir_graph_view.h"
#include "graph/languages/cypher/executor/pipeline/mutable_entry.h"
#include "graph/languages/cypher/executor/pipeline/query_entry.h"
#include "graph/languages/cypher/executor/pipeline/result_rows.h"
#include "graph/mutation/subgraph_extract.h"
#include "graph/parallel/query_pool.h"
#include "graph/storage/mapped/scratch_dir.h"

namespace tessel::graph_file {
namespace {

class DiskReadGuardsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = storage::ScratchDir::create("tessel_read_guards_");
    ASSERT_TRUE(made.ok());
    scratch_.emplace(std::move(made).value());
    const std::string root = scratch_->file("graph");
    auto created = create_disk_directory(root);
    ASSERT_TRUE(created.ok()) << created.error().to_string();
    for (const char* text : {"UNWIND range(0, 39) AS i CREATE (:P {id: i, title: 'n' + toString(i), w: i})",
                             "MATCH (a:P), (b:P) WHERE b.id = (a.id * 7 + 1) % 40 CREATE (a)-[:R {w: a.id}]->(b)"}) {
      auto r = cypher::exec::execute_mut(dir_graph_make_mut(created->graph), text, {});
      ASSERT_TRUE(r.ok()) << text << ": " << r.error().to_string();
    }
    ASSERT_TRUE(save_disk_generation(*created->disk, *created->graph, root).ok());
    end_disk_ownership(*created->disk);
    auto reopened = load_disk_directory(root);
    ASSERT_TRUE(reopened.ok()) << reopened.error().to_string();
    loaded_.emplace(std::move(reopened).value());
    ASSERT_NE(graph().backend.innermost().disk(), nullptr);
    // Earlier tests of this binary read records outside guards on purpose.
    (void)storage::take_unguarded_read_fault();
  }
  const DirGraph& graph() const { return *loaded_->graph; }
  storage::RecordArena& arena() const { return *graph().backend.innermost().disk()->arena; }

  std::optional<storage::ScratchDir> scratch_;
  std::optional<LoadedGraph> loaded_;
};

TEST_F(DiskReadGuardsTest, ReadsOutsideAStatementGuardTheirRecordsAndFreeThemOnReturn) {
  const fluent::SortSpec by_w{{"w", false}};
  struct Case {
    const char* name;
    std::function<void(const DirGraph&)> read;
  };
  const Case cases[] = {
      {"d3 export", [](const DirGraph& g) { EXPECT_FALSE(exports::export_d3_json(g, nullptr).empty()); }},
      {"sql export", [](const DirGraph& g) { EXPECT_FALSE(exports::export_sql(g, nullptr).empty()); }},
      {"text listing", [](const DirGraph& g) { EXPECT_FALSE(exports::export_text(g).empty()); }},
      {"pagerank", [](const DirGraph& g) { EXPECT_TRUE(algo::pagerank(g, {}).ok()); }},
      {"weak components", [](const DirGraph& g) { EXPECT_FALSE(algo::weak_components_whole_graph(g).empty()); }},
      {"fluent select, filter and sort",
       [&by_w](const DirGraph& g) {
         fluent::Selection s = fluent::new_selection();
         ASSERT_TRUE(fluent::select_nodes(g, s, "P", false, nullptr, std::nullopt, nullptr).ok());
         fluent::ConditionMap at_least{
             {"w", fluent::FilterCondition::of(fluent::FilterCondition::Kind::GreaterThanEquals, Value(10))}};
         ASSERT_TRUE(fluent::filter_selection(g, s, std::move(at_least), nullptr, std::nullopt).ok());
         ASSERT_TRUE(fluent::sort_selection(g, s, by_w).ok());
         EXPECT_EQ(fluent::last_level_node_count(s), 30u);
       }},
      {"fluent traverse",
       [](const DirGraph& g) {
         fluent::Selection s = fluent::new_selection();
         ASSERT_TRUE(fluent::select_nodes(g, s, "P", false, nullptr, std::nullopt, nullptr).ok());
         fluent::TraverseRequest request;
         request.connection_type = "R";
         ASSERT_TRUE(fluent::traverse_connections(g, s, request).ok());
       }},
      {"describe of the type",
       [](const DirGraph& g) {
         describe::DescribeOptions options;
         options.types = std::vector<std::string>{"P"};
         options.connections = describe::SectionRequest::all();
         EXPECT_TRUE(describe::describe(g, options).ok());
       }},
      {"node rows and property summaries",
       [](const DirGraph& g) {
         const std::vector<NodeIndex> some{0, 1, 2, 3};
         auto rows = introspection::build_node_rows(g, some);
         ASSERT_TRUE(rows.ok()) << rows.error().to_string();
         EXPECT_EQ(rows->rows.size(), 4u);
         EXPECT_TRUE(introspection::properties_overview(g, "P", 10, false, 0).ok());
         EXPECT_TRUE(introspection::neighbors_schema(g, "P").ok());
       }},
      {"subgraph of every node",
       [](const DirGraph& g) {
         std::vector<NodeIndex> all;
         for (NodeIndex n = 0; n < 40; ++n) all.push_back(n);
         auto sub = mutation::extract_subgraph(g, all, nullptr);
         ASSERT_TRUE(sub.ok()) << sub.error().to_string();
         EXPECT_EQ(storage::backend_node_count(sub->backend), 40u);
       }},
  };
  for (const Case& c : cases) {
    const std::uint64_t epoch = arena().epoch.load();
    c.read(graph());
    EXPECT_GT(arena().epoch.load(), epoch) << c.name << " began no read guard";
    EXPECT_EQ(arena().nodes.size(), 0u) << c.name;
    EXPECT_EQ(arena().edges.size(), 0u) << c.name;
    EXPECT_FALSE(storage::take_unguarded_read_fault().has_value()) << c.name << " read a record outside its guard";
  }
}

// A read on a thread holding no guard is an internal fault of its caller:
// noted for the caller's entry to report, never a freed record.
TEST_F(DiskReadGuardsTest, ARecordReadOutsideAGuardIsAFaultAndStaysReadable) {
  const storage::GraphBackend& backend = graph().backend;
  const storage::NodeRecord* node = storage::backend_node_record(backend, 3);
  ASSERT_NE(node, nullptr);
  const std::uint64_t type = node->node_type.value;
  const std::optional<std::uint32_t> row = node->row();
  std::optional<EdgeIndex> with_props;
  for (EdgeIndex e = 0; e < storage::backend_edge_count(backend) && !with_props; ++e)
    if (const storage::EdgeRecord* r = storage::backend_edge_record(backend, e); r != nullptr && !r->properties.empty())
      with_props = e;
  ASSERT_TRUE(with_props.has_value());
  const storage::EdgeRecord* edge = storage::backend_edge_record(backend, *with_props);
  const storage::EdgeProperties props = edge->properties;

  std::optional<GraphError> fault = storage::take_unguarded_read_fault();
  ASSERT_TRUE(fault.has_value());
  EXPECT_TRUE(fault->is<GraphError::Internal>()) << fault->to_string();
  EXPECT_NE(fault->to_string().find("a disk graph's record was read outside a read guard"), std::string::npos);
  EXPECT_FALSE(storage::take_unguarded_read_fault().has_value()) << "taken once";

  // Guards of another thread begin and end, reclaiming everything they may:
  // the records read outside a guard still read as they did.
  std::thread other([&] {
    for (int round = 0; round < 20; ++round) {
      storage::ArenaGuard g = storage::begin_arena_guard(backend);
      for (NodeIndex n = 0; n < 40; ++n) (void)storage::backend_node_record(backend, n);
    }
    EXPECT_FALSE(storage::take_unguarded_read_fault().has_value());
  });
  other.join();
  EXPECT_EQ(arena().nodes.size(), 0u);
  EXPECT_EQ(node->node_type.value, type);
  EXPECT_EQ(node->row(), row);
  EXPECT_EQ(edge->properties, props);

  // Under a guard: no fault, the record in the arena until the guard ends.
  {
    storage::ArenaGuard g = storage::begin_arena_guard(backend);
    ASSERT_NE(storage::backend_node_record(backend, 5), nullptr);
    EXPECT_EQ(arena().nodes.size(), 1u);
  }
  EXPECT_EQ(arena().nodes.size(), 0u);
  EXPECT_FALSE(storage::take_unguarded_read_fault().has_value());

  // Ranges of a query pool region note theirs on the thread that opened it.
  for_each_index(4096, [&](std::size_t i) { (void)storage::backend_node_record(backend, NodeIndex(i % 40)); });
  EXPECT_TRUE(storage::take_unguarded_read_fault().has_value());
}

// A lazy result's rows, read after the statement ended, are read under a
// guard of their own.
TEST_F(DiskReadGuardsTest, LazyRowsReadAfterTheStatementHoldAGuard) {
  cypher::exec::DirGraphQuery views(graph());
  auto result =
      cypher::exec::execute_read(views.query(), "MATCH (a:P)-[r:R]->(b) RETURN a.title AS t, r.w AS w, b.id AS b", {});
  ASSERT_TRUE(result.ok()) << result.error().to_string();
  if (!result->lazy_rows) GTEST_SKIP() << "the statement materialised its rows";
  const std::uint64_t epoch = arena().epoch.load();
  auto rows = cypher::exec::lazy_range_values(*result, views.reader, result->graph_stamp, 0, result->lazy_rows->size());
  ASSERT_TRUE(rows.ok()) << rows.error().to_string();
  EXPECT_EQ(rows->size(), 40u);
  EXPECT_GT(arena().epoch.load(), epoch);
  EXPECT_EQ(arena().nodes.size(), 0u);
}

// A statement that tests or reads the properties of every node of a
// reopened disk graph keeps no record per node it walks: under a guard held
// around it (so nothing it placed is freed yet) the arena holds none after it.
TEST_F(DiskReadGuardsTest, ScansThatReadPropertiesHoldNoRecordPerNode) {
  struct Case {
    const char* text;
    std::int64_t count;
  };
  const Case cases[] = {
      {"MATCH (p:P) WHERE p.w >= 10 RETURN count(p) AS c", 30},
      {"MATCH (p:P) WHERE p.w >= 10 AND p.w < 30 RETURN count(p) AS c", 20},
      {"MATCH (p:P) WHERE p.w * 2 > 70 RETURN count(p) AS c", 4},
      {"MATCH (p:P {w: 7}) RETURN count(p) AS c", 1},
      {"MATCH (p:P) RETURN sum(p.w) AS c", 780},
      {"MATCH (p:P) WHERE p.title = 'n5' RETURN count(p) AS c", 1},
  };
  cypher::exec::DirGraphQuery views(graph());
  for (const Case& c : cases) {
    storage::ArenaGuard around = storage::begin_arena_guard(graph().backend);
    auto result = cypher::exec::execute_read(views.query(), c.text, {});
    ASSERT_TRUE(result.ok()) << c.text << ": " << result.error().to_string();
    ASSERT_EQ(result->rows.size(), 1u) << c.text;
    const std::int64_t* got = result->rows[0][0].as_int();
    ASSERT_NE(got, nullptr) << c.text;
    EXPECT_EQ(*got, c.count) << c.text;
    EXPECT_LT(arena().nodes.size(), 4u) << c.text << " kept a record per node";
  }
  EXPECT_FALSE(storage::take_unguarded_read_fault().has_value());
}

// A property index filled over every node of a reopened disk graph reads
// its keys piece by piece, each piece under a guard of its own: the records
// the arena holds at any moment stay a few pieces' worth, not one per node.
TEST(DiskScanGuardsTest, AnIndexFillFreesItsRecordsAsItGoes) {
  constexpr std::int64_t kNodes = 60000;
  auto made = storage::ScratchDir::create("tessel_scan_guards_");
  ASSERT_TRUE(made.ok());
  const std::string root = made->file("graph");
  auto created = create_disk_directory(root);
  ASSERT_TRUE(created.ok()) << created.error().to_string();
  auto r = cypher::exec::execute_mut(
      dir_graph_make_mut(created->graph),
      "UNWIND range(0, " + std::to_string(kNodes - 1) + ") AS i CREATE (:P {id: i, w: i % 100})", {});
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  ASSERT_TRUE(save_disk_generation(*created->disk, *created->graph, root).ok());
  end_disk_ownership(*created->disk);
  auto reopened = load_disk_directory(root);
  ASSERT_TRUE(reopened.ok()) << reopened.error().to_string();
  DirGraph& g = dir_graph_make_mut(reopened->graph);
  ASSERT_NE(g.backend.innermost().disk(), nullptr);
  storage::RecordArena& arena = *g.backend.innermost().disk()->arena;
  // In a forked child the pieces are read one after another (the pool's
  // workers are not there), so what the arena holds is one or two pieces.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::atomic<bool> done{false};
    std::atomic<std::size_t> most{0};
    std::thread watch([&] {
      while (!done.load()) most = std::max(most.load(), arena.nodes.size());
    });
    const bool filled = rebuild_property_index(g, "P", "w").ok();
    done = true;
    watch.join();
    std::fprintf(stderr, "the arena held at most %zu node records\n", most.load());
    ::_exit(filled && most.load() < static_cast<std::size_t>(kNodes / 4) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  ASSERT_TRUE(rebuild_property_index(g, "P", "w").ok());
  EXPECT_FALSE(storage::take_unguarded_read_fault().has_value());
  auto counted = cypher::exec::execute_mut(g, "MATCH (p:P {w: 7}) RETURN count(p) AS c", {});
  ASSERT_TRUE(counted.ok()) << counted.error().to_string();
}

}  // namespace
}  // namespace tessel::graph_file
