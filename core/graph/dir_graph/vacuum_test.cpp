/*
 * Builds graphs, deletes from them, compacts them with vacuum() and checks that slot numbers
 * change while the content does not. The helpers write nodes and edges below the statement layer,
 * so the test that reads property and key indexes fills them through rebuild_index_registries()
 * first. Comparisons across a compaction rest on describe() and read(), whose text names nodes by
 * type, id and values instead of slots. Other tests pin exact slots, per-slot payloads, list
 * order, isolation of a forked copy and the refusal while captured changes wait. The last group
 * runs with_tombstones() graphs through the two trigger functions at the edges of their limits.
 */
#include "graph/dir_graph/vacuum.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "datatypes/value_text.h"
#include "graph/dir_graph/index_layers/index_upkeep.h"
#include "graph/dir_graph/labels.h"
#include "graph/dir_graph/node_write.h"
#include "graph/dir_graph/type_id_index_entries.h"
#include "graph/languages/cypher/executor/pipeline/dir_graph_view.h"
#include "graph/languages/cypher/executor/pipeline/query_entry.h"
#include "graph/languages/cypher/executor/pipeline/result_rows.h"
#include "graph/schema/base/graph_key_reader.h"
#include "graph/storage/backend/backend_write.h"

namespace tessel {
namespace {

using storage::kNoIndex;

// Takes a mutable graph because interning a name not seen before adds it to the graph's interner.
InternedKey key(DirGraph& g, std::string_view name) { return intern_name(g.interner, name).value(); }

// Returns the new node's slot. The title is the type followed by the id, so type T with id 3 is
// titled "T3". A failed write is recorded as a test failure and yields 0, which is also a valid
// slot, so later checks in that test may then concern the wrong node.
std::uint32_t add(DirGraph& g, std::string_view type, std::int64_t id, NodeProperties props = {}) {
  auto n = write_node_row(g, Value(id), Value(std::string(type) + std::to_string(id)), type, std::move(props));
  EXPECT_TRUE(n.ok()) << (n.ok() ? "" : n.error().to_string());
  return n.ok() ? *n : 0;
}

// Gives the edge exactly one property, w, which describe() relies on when it prints only the first
// one. The ASSERT leaves this helper alone; the calling test goes on.
void link(DirGraph& g, std::uint32_t s, std::uint32_t t, std::string_view type, std::int64_t w) {
  storage::EdgeRecord rec{{{key(g, "w"), Value(w)}}, key(g, type)};
  ASSERT_TRUE(add_graph_edge(g, s, t, std::move(rec)).ok());
}

// An absent value prints as "-", so a property lost in a compaction changes the text instead of
// dropping out of it.
std::string text(const std::optional<Value>& v) { return v ? value_display_string(*v) : "-"; }

// Names a node by type and id, for example "T#3". That name survives renumbering, which a slot
// number would not, so it can be compared before and after a compaction.
std::string who(const DirGraph& g, std::uint32_t n) {
  auto type = storage::backend_node_type(g.backend, n);
  std::string name = type ? std::string(resolve_key(*g.interner, *type).value()) : "?";
  return name + "#" + text(storage::backend_node_id(g.backend, n));
}

// The whole graph by identity, independent of slots: one line per node (type,
// id, title, properties, labels) and per edge; sorted.
std::vector<std::string> describe(DirGraph& g) {
  std::vector<std::string> lines;
  // A fixed list of keys gives each line the same columns: a node without one of these properties
  // shows "-" in that position.
  const InternedKey props[] = {key(g, "score"), key(g, "name"), key(g, "opt")};
  g.backend.heap().graph.for_each_node([&](std::uint32_t n, const storage::NodeRecord&) {
    std::string line = who(g, n) + " title=" + text(storage::backend_node_title(g.backend, n));
    for (InternedKey k : props) line += " " + text(storage::node_property_by_index(g.backend, n, k));
    // The list is held in a named variable because label_names_of() returns a temporary result;
    // looping directly over its value() would leave the loop reading a destroyed object.
    const std::vector<std::string> labels = label_names_of(g, n).value();
    for (const std::string& label : labels) line += " :" + label;
    lines.push_back(line);
  });
  g.backend.heap().graph.for_each_edge(
      [&](std::uint32_t, std::uint32_t s, std::uint32_t t, const storage::EdgeRecord& rec) {
        std::string w = rec.properties.empty() ? "-" : value_display_string(rec.properties[0].second);
        lines.push_back(who(g, s) + " -" + std::string(resolve_key(*g.interner, rec.connection_type).value()) + "{" +
                        w + "}-> " + who(g, t));
      });
  // Slot order says nothing about identity, so lines are sorted to make two descriptions
  // comparable as plain vectors.
  std::sort(lines.begin(), lines.end());
  return lines;
}

// Sorted rows of a read query.
std::vector<std::string> read(const DirGraph& g, const std::string& query) {
  // The view has to outlive the query call, since its reader is used again below to resolve lazy
  // rows.
  cypher::exec::DirGraphQuery view(g);
  auto result = cypher::exec::execute_read(view.query(), query, {});
  EXPECT_TRUE(result.ok()) << query << ": " << (result.ok() ? "" : result.error().to_string());
  if (!result.ok()) return {};
  std::vector<std::vector<Value>> values = result->rows;
  // A result can arrive with its rows still unresolved. They are then turned into values over the
  // whole range, 0 to the row count, and replace the eager rows; without this step such a query
  // would seem to return nothing.
  if (result->lazy_rows) {
    auto resolved =
        cypher::exec::lazy_range_values(*result, view.reader, result->graph_stamp, 0, result->lazy_rows->size());
    EXPECT_TRUE(resolved.ok());
    if (resolved.ok()) values = std::move(*resolved);
  }
  std::vector<std::string> out;
  for (const auto& row : values) {
    // Each cell is followed by "|", so a row holding 1 and 3 becomes "1|3|" and a single count of
    // 10 becomes "10|".
    std::string line;
    for (const Value& v : row) line += value_display_string(v) + "|";
    out.push_back(line);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Together these cover total counts, a type scan, equality and range filters on score, titles,
// edge traversal in both directions and a secondary label. The equality query cannot come back
// empty in the random test, because that test adds 20 A nodes with score 7 after its deletions.
const char* const kQueries[] = {
    "MATCH (n) RETURN count(n)",
    "MATCH ()-[r]->() RETURN count(r)",
    "MATCH (a:A) RETURN a.id, a.score, a.name, a.opt",
    "MATCH (a:A {score: 7}) RETURN a.id",
    "MATCH (a:A) WHERE a.score > 60 RETURN a.id",
    "MATCH (b:B) RETURN b.id, b.title",
    "MATCH (a)-[r:R]->(b) RETURN a.id, b.id, r.w",
    "MATCH (a:A)-[:S]->(b)<-[:R]-(c) RETURN a.id, b.id, c.id",
    "MATCH (x:Extra) RETURN x.id",
};

// Every index answer equals what the stored data says, and names only live
// nodes.
void expect_indexes_match_data(DirGraph& g) {
  // The caller must have registered all four indexes on type A: equality and range on score, the
  // composite on score and name, and the key on name. A missing one makes at() throw.
  auto nodes = g.type_index.nodes_of_type("A")->to_vector();
  const PropertyIndex& equality = g.indexes.property.at({"A", "score"});
  const LayeredRangeIndex& range = g.indexes.range.at({"A", "score"});
  const CompositeIndex& composite = g.indexes.composite.at({"A", {"score", "name"}});
  const TupleIndex& unique = *g.schema.key_indexes.at(KeyConstraintId{"A", {"name"}});
  std::size_t posted = 0;
  // Totals the entries of all posting lists. Each scored node is found in its own list further
  // down, so if this total equals the number of scored nodes, no room is left for a stale or
  // duplicate entry.
  for (const auto* entry : {&equality}) {
    for (const auto& [k, list] : entry->visible_entries()) posted += list->size();
  }
  std::size_t with_score = 0;
  for (std::uint32_t n : nodes) {
    auto score = indexed_value(g, "A", n, "score");
    auto name = indexed_value(g, "A", n, "name");
    if (score) {
      ++with_score;
      const PostingList* list = equality.lookup(*score);
      ASSERT_NE(list, nullptr);
      EXPECT_NE(std::find(list->begin(), list->end(), n), list->end());
      const PostingList* ranged = range.lookup(*score);
      ASSERT_NE(ranged, nullptr);
      EXPECT_NE(std::find(ranged->begin(), ranged->end(), n), ranged->end());
    }
    // A missing part of the composite key is looked up as null, so a node is expected in this
    // index even when it lacks one of the two properties.
    const PostingList* both = composite.lookup({score.value_or(Value::null()), name.value_or(Value::null())});
    ASSERT_NE(both, nullptr);
    EXPECT_NE(std::find(both->begin(), both->end(), n), both->end());
    // Dereferences the name without a check, so each A node must have one. The random test gives a
    // name to every A node it writes.
    auto hit = unique.find(ValueList{*name});
    ASSERT_NE(hit, unique.end());
    EXPECT_EQ(hit->second, n);
    // A rebuild empties the id indexes, so after a compaction the first of these lookups also
    // exercises building the index again from the renumbered nodes.
    auto by_id = indexes::lookup_node_by_id(g, "A", *storage::backend_node_id(g.backend, n));
    EXPECT_EQ(by_id, n);
  }
  EXPECT_EQ(posted, with_score) << "the equality index lists exactly the live nodes with a score";
  // Each node was found under its own name above; equal sizes then rule out tuples left over from
  // deleted nodes.
  EXPECT_EQ(unique.size(), nodes.size());
}

// Tests write through g(), which asks dir_graph_make_mut() for the mutable graph on each call, and
// mostly read through `graph`, which needs no mutable access.
class VacuumTest : public ::testing::Test {
 protected:
  SharedDirGraph graph = make_cow<DirGraph>(DirGraph::create());
  DirGraph& g() { return dir_graph_make_mut(graph); }
};

TEST_F(VacuumTest, RemovedMiddleNodeRenumbersTheRestInOrder) {
  std::uint32_t a = add(g(), "T", 1), b = add(g(), "T", 2), c = add(g(), "T", 3);
  ASSERT_EQ((std::vector<std::uint32_t>{a, b, c}), (std::vector<std::uint32_t>{0, 1, 2}));
  // Joins the two nodes that survive, so the edge itself stays and only its endpoints have to be
  // rewritten: 2 to 0 becomes 1 to 0.
  link(g(), c, a, "R", 5);
  ASSERT_TRUE(remove_graph_node(g(), b).ok());

  auto report = vacuum(g());
  ASSERT_TRUE(report.ok()) << report.error().to_string();
  // Slot 1 was vacant and maps to kNoIndex; slot 2 moves down to 1. The remap keeps an entry for
  // each old slot, so it is longer than the count of moved nodes.
  EXPECT_EQ(report->node_remap, (std::vector<std::uint32_t>{0, kNoIndex, 1}));
  EXPECT_EQ(report->nodes_remapped, 2u);
  const auto& heap = graph->backend.heap().graph;
  EXPECT_EQ(heap.node_bound(), 2u);
  EXPECT_EQ(heap.endpoints(0), (std::pair<std::uint32_t, std::uint32_t>{1, 0}));
  EXPECT_EQ(text(storage::backend_node_id(graph->backend, 1)), "3");
  EXPECT_EQ(graph->type_index.nodes_of_type("T")->to_vector(), (std::vector<std::uint32_t>{0, 1}));
  // The rows follow the new order: no dead row of node 2 is left.
  EXPECT_EQ(column_row_usage(*graph), (std::pair<std::uint64_t, std::uint64_t>{2, 2}));
  // New slots continue after the compacted ones.
  EXPECT_EQ(add(g(), "T", 4), 2u);
}

// Per-node and per-edge payloads move with their slots; those of removed
// slots go.
TEST_F(VacuumTest, VectorsAndTimeSeriesFollowTheirSlots) {
  std::uint32_t a = add(g(), "T", 1), b = add(g(), "T", 2), c = add(g(), "T", 3);
  // This edge takes slot 0 and goes when b is removed. The next one takes slot 1 and moves to 0,
  // so the relationship embeddings below must be remapped by edge slot, independently of the node
  // remap.
  link(g(), b, c, "R", 6);
  link(g(), c, a, "R", 5);
  // Builds a store of one-component vectors keyed by slot. The text hash is the original slot plus
  // 100, so it still tells where an entry came from after its key has changed.
  auto store = [](std::vector<std::pair<std::uint64_t, float>> rows) {
    embeddings::EmbeddingStore s = embeddings::embedding_store_new_with_metric(1, std::nullopt);
    for (auto [entity, x] : rows) {
      const float v[1] = {x};
      EXPECT_TRUE(embeddings::embedding_store_set(s, entity, v).ok());
      s.text_hashes[entity] = entity + 100;
    }
    return s;
  };
  g().node_embeddings.make_mut().emplace(std::pair{std::string("T"), std::string("t")},
                                         store({{a, 1.0f}, {b, 2.0f}, {c, 3.0f}}));
  g().relationship_embeddings.make_mut().emplace(std::pair{std::string("R"), std::string("w")},
                                                 store({{0, 6.0f}, {1, 5.0f}}));
  // Only b and c get a series, with different values. Once b is gone, a single entry must remain,
  // under c's new slot 1 and with c's value 3.0.
  g().node_timeseries.make_mut()[c] = NodeTimeseries{{Date{1}}, {{"x", {3.0}}}};
  g().node_timeseries.make_mut()[b] = NodeTimeseries{{Date{1}}, {{"x", {2.0}}}};
  ASSERT_TRUE(remove_graph_node(g(), b).ok());
  ASSERT_TRUE(vacuum(g()).ok());

  const embeddings::EmbeddingStore& nodes = graph->node_embeddings->at({"T", "t"});
  EXPECT_EQ(nodes.slot_to_entity, (std::vector<std::uint64_t>{0, 1}));
  EXPECT_EQ(embeddings::embedding_store_get(nodes, 1)->vector, std::vector<float>{3.0f}) << "c is slot 1 now";
  // 102 is the hash stored for old slot 2, so the hash moved together with its vector and was not
  // computed again from the new slot.
  EXPECT_EQ(nodes.text_hashes.at(1), 102u);
  const embeddings::EmbeddingStore& edges = graph->relationship_embeddings->at({"R", "w"});
  EXPECT_EQ(edges.slot_to_entity, (std::vector<std::uint64_t>{0}));
  EXPECT_EQ(embeddings::embedding_store_get(edges, 0)->vector, std::vector<float>{5.0f});
  ASSERT_EQ(graph->node_timeseries->size(), 1u);
  EXPECT_EQ(graph->node_timeseries->at(1).channels.at("x"), std::vector<double>{3.0});
}

TEST_F(VacuumTest, NoHolesKeepsIndicesButDropsDeadColumnRows) {
  for (int i = 0; i < 3; ++i) add(g(), "T", i);
  // Set only so that the last check can show the limit is still there after the column stores were
  // rebuilt.
  g().memory_limit = 1u << 20;
  auto untouched = vacuum(g());
  ASSERT_TRUE(untouched.ok());
  EXPECT_TRUE(untouched->node_remap.empty());
  EXPECT_FALSE(untouched->columns_rebuilt);

  // The vacated slot is reused, but the removed node's row stays behind.
  ASSERT_TRUE(remove_graph_node(g(), 1).ok());
  EXPECT_EQ(add(g(), "T", 9), 1u);
  // Three original rows plus one for the new node make 4, while the type index lists 3 nodes.
  // There is a dead row although no node slot is vacant.
  EXPECT_EQ(column_row_usage(*graph), (std::pair<std::uint64_t, std::uint64_t>{4, 3}));
  const auto before = describe(g());
  auto report = vacuum(g());
  ASSERT_TRUE(report.ok());
  // An empty remap means that old indices still hold, so a caller must not read it as "all nodes
  // gone". The columns can be rebuilt all the same.
  EXPECT_TRUE(report->node_remap.empty());
  EXPECT_TRUE(report->columns_rebuilt);
  EXPECT_EQ(column_row_usage(*graph), (std::pair<std::uint64_t, std::uint64_t>{3, 3}));
  EXPECT_EQ(describe(g()), before);
  EXPECT_EQ(text(storage::backend_node_id(graph->backend, 1)), "9");
  EXPECT_EQ(graph->memory_limit, std::optional<std::uint64_t>(1u << 20));
}

TEST_F(VacuumTest, SeededRandomGraphAnswersEveryQueryAlikeAfterCompaction) {
  // The fixed seed lets a failing run be repeated with the same build.
  std::mt19937 rng(20261217);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  // Indexing with operator[] registers an empty index. The nodes written later do not fill it; the
  // rebuild before the comparison does.
  g().indexes.property[{"A", "score"}];
  g().indexes.range[{"A", "score"}];
  g().indexes.composite[{"A", {"score", "name"}}];
  // The result holds a value only when the constraint is refused. It is added while the graph has
  // no nodes, so there is nothing yet that could violate it.
  ASSERT_FALSE(add_key_constraint(g().schema, key_reader_of(g()), "A", {"name"}).has_value());

  std::vector<std::uint32_t> nodes;
  for (int i = 0; i < 600; ++i) {
    NodeProperties props;
    const bool is_a = pick(3) != 0;
    props["score"] = Value(std::int64_t{pick(100)});
    // The loop counter makes each name unique, as the key on name requires. The nodes added later
    // use the prefix "n" and cannot collide with these.
    if (is_a) props["name"] = Value("a" + std::to_string(i));
    if (pick(4) == 0) props["opt"] = Value(std::string(pick(2) ? "x" : "y"));
    nodes.push_back(add(g(), is_a ? "A" : "B", i, std::move(props)));
  }
  std::vector<std::uint32_t> extra;
  for (std::uint32_t n : nodes)
    if (pick(5) == 0) extra.push_back(n);
  set_node_labels(g(), extra, key(g(), "Extra"));
  // Ends are drawn independently, so self-loops and several edges between the same two nodes can
  // occur.
  for (int i = 0; i < 1500; ++i) link(g(), nodes[pick(600)], nodes[pick(600)], pick(2) ? "R" : "S", pick(1000));

  // A share of nodes (with their edges) and of the other edges goes; new
  // nodes reuse some of the vacated slots.
  for (std::uint32_t n : nodes)
    if (pick(10) < 4) ASSERT_TRUE(remove_graph_node(g(), n).ok());
  // Some of these slots were already vacated with their nodes, so the outcome of a removal is
  // ignored here.
  for (std::uint32_t e = 0; e < g().backend.heap().graph.edge_bound(); ++e)
    if (pick(5) == 0) (void)storage::backend_remove_edge(g().backend, e);
  // About 40 percent of 600 nodes are gone by now, roughly 240, so 20 additions refill only some
  // of the holes and leave the others for the compaction.
  for (int i = 600; i < 620; ++i)
    add(g(), "A", i, {{"score", Value(std::int64_t{7})}, {"name", Value("n" + std::to_string(i))}});

  // The nodes were written below the statement layer, which keeps the
  // property indexes and key tuples: fill them from the data once.
  ASSERT_TRUE(rebuild_index_registries(g()).ok());

  // These two checks make sure there is something to compact; without holes among nodes and edges
  // the comparison below would prove nothing.
  const StorageUsage usage = storage_usage(*graph);
  ASSERT_GT(usage.node_slots, usage.live_nodes);
  ASSERT_GT(usage.edge_high_water, usage.live_edges);
  const auto before = describe(g());
  std::vector<std::vector<std::string>> answers;
  for (const char* q : kQueries) answers.push_back(read(*graph, q));

  auto report = vacuum(g());
  ASSERT_TRUE(report.ok()) << report.error().to_string();
  // Measured before the compaction, so it also shows that no live node was skipped or counted
  // twice.
  EXPECT_EQ(report->nodes_remapped, usage.live_nodes);
  const StorageUsage after = storage_usage(*graph);
  EXPECT_EQ(after.node_slots, after.live_nodes);
  EXPECT_EQ(after.edge_slots, after.live_edges);
  EXPECT_EQ(after.live_edges, usage.live_edges);
  EXPECT_EQ(after.column_rows, after.live_rows);

  EXPECT_EQ(describe(g()), before);
  for (std::size_t i = 0; i < std::size(kQueries); ++i) EXPECT_EQ(read(*graph, kQueries[i]), answers[i]) << kQueries[i];
  expect_indexes_match_data(g());
  // The labels stay ascending, as their binary searches need.
  for (const auto& [label, members] : *graph->secondary_labels)
    EXPECT_TRUE(std::is_sorted(members.begin(), members.end()));

  // Writes after the compaction keep everything in step.
  std::uint32_t fresh = add(g(), "A", 5000, {{"score", Value(std::int64_t{7})}, {"name", Value(std::string("z"))}});
  // The compacted nodes fill slots 0 to live_nodes - 1, so the next free slot equals the live
  // count.
  EXPECT_EQ(fresh, after.live_nodes);
  EXPECT_EQ(indexes::lookup_node_by_id(*graph, "A", Value(std::int64_t{5000})), fresh);
  EXPECT_EQ(read(*graph, "MATCH (a:A {id: 5000}) RETURN a.score"), std::vector<std::string>{"7|"});
}

// A graph past one range of slots: each live node and relationship moves to
// its rank among the live ones, and every list holds its relationships
// newest slot first, as a slot-by-slot rebuild makes them.
TEST_F(VacuumTest, SlotsOfManyRangesMoveToTheirRanksWithListsNewestFirst) {
  constexpr std::uint32_t kNodes = 70000, kEdges = 150000;
  std::mt19937 rng(5);
  const InternedKey type = key(g(), "T"), rel = key(g(), "R");
  // Nodes go straight to the backend with an id equal to their insertion number, which later
  // identifies a node after it has moved.
  for (std::uint32_t i = 0; i < kNodes; ++i)
    ASSERT_TRUE(storage::backend_add_node(g().backend, storage::NodeRecord{Value(std::int64_t{i}), {}, type, {}}).ok());
  for (std::uint32_t e = 0; e < kEdges; ++e) {
    // Every thirteenth edge, starting with edge 0, is a self-loop and must appear in both the
    // outgoing and the incoming list of its node.
    const std::uint32_t s = rng() % kNodes, t = e % 13 == 0 ? s : rng() % kNodes;
    // The edge carries its insertion number as its only property, so it can be recognised once its
    // slot has changed.
    ASSERT_TRUE(add_graph_edge(g(), s, t, storage::EdgeRecord{{{rel, Value(std::int64_t{e})}}, rel}).ok());
  }
  // Removes nodes 0, 3, 6 and so on up to 69999, the last slot. The remap must therefore also have
  // an entry for a vacant slot at the very end.
  for (std::uint32_t n = 0; n < kNodes; n += 3) ASSERT_TRUE(storage::backend_remove_node(g().backend, n).ok());
  // Edges that already went with a removed node are hit here too, hence the ignored result.
  for (std::uint32_t e = 1; e < kEdges; e += 7) (void)storage::backend_remove_edge(g().backend, e);

  const storage::HeapGraph& before = g().backend.heap().graph;
  // Computes the expected remap independently, by counting live nodes in slot order: node 0 stays
  // kNoIndex, 1 becomes 0, 2 becomes 1, 3 stays kNoIndex and 4 becomes 2. All expectations are
  // gathered before vacuum() runs, because it renumbers the graph they are read from.
  std::vector<std::uint32_t> node_rank(kNodes, kNoIndex);
  std::uint32_t live_nodes = 0;
  for (std::uint32_t n = 0; n < kNodes; ++n)
    if (before.node(n) != nullptr) node_rank[n] = live_nodes++;
  // Each kept node's lists, by the relationships' own numbers, newest first.
  std::vector<std::vector<std::int64_t>> out(live_nodes), in(live_nodes);
  for (std::uint32_t e = 0; e < before.edge_bound(); ++e) {
    const auto ends = before.endpoints(e);
    if (!ends) continue;
    const std::int64_t number = *before.edge(e)->properties[0].second.as_int();
    // Edges are visited in ascending slot order and put at the front, which leaves the highest
    // number first. The lookup relies on both ends being live, since a removed node's rank is
    // kNoIndex and would index outside the vector.
    out[node_rank[ends->first]].insert(out[node_rank[ends->first]].begin(), number);
    in[node_rank[ends->second]].insert(in[node_rank[ends->second]].begin(), number);
  }

  auto report = vacuum(g());
  ASSERT_TRUE(report.ok()) << report.error().to_string();
  EXPECT_EQ(report->node_remap, node_rank);
  const storage::HeapGraph& after = g().backend.heap().graph;
  ASSERT_EQ(after.node_bound(), live_nodes);
  for (std::uint32_t n = 0; n < kNodes; ++n)
    if (node_rank[n] != kNoIndex) ASSERT_EQ(after.node(node_rank[n])->id, Value(std::int64_t{n}));
  // Collects edge numbers in the order the stored list yields them. They are not sorted, so the
  // comparisons below check the order as well as the membership.
  auto listed = [&](std::uint32_t n, bool outgoing) {
    std::vector<std::int64_t> numbers;
    after.for_each_listed_edge(n, outgoing,
                               [&](std::uint32_t, std::uint32_t, std::uint32_t, const storage::EdgeRecord& rec) {
                                 numbers.push_back(*rec.properties[0].second.as_int());
                               });
    return numbers;
  };
  for (std::uint32_t n = 0; n < live_nodes; ++n) {
    ASSERT_EQ(listed(n, true), out[n]) << n;
    ASSERT_EQ(listed(n, false), in[n]) << n;
  }
}

TEST_F(VacuumTest, ForkedCopyIsCompactedWithoutTouchingItsBase) {
  for (int i = 0; i < 10; ++i) add(g(), "T", i, {{"score", Value(std::int64_t{i})}});
  link(g(), 9, 0, "R", 1);
  SharedDirGraph copy = make_cow<DirGraph>(*graph);  // shares the heap graph
  DirGraph& w = dir_graph_make_mut(copy);
  // Removes 0, 2, 4, 6 and 8 from the copy only, leaving five nodes. The edge from 9 to 0 loses an
  // end in the copy but has to survive in the base.
  for (std::uint32_t n = 0; n < 9; n += 2) ASSERT_TRUE(remove_graph_node(w, n).ok());
  const auto before_base = describe(g());
  auto report = vacuum(w);
  ASSERT_TRUE(report.ok()) << report.error().to_string();
  EXPECT_EQ(report->nodes_remapped, 5u);
  EXPECT_EQ(w.backend.heap().graph.node_bound(), 5u);
  EXPECT_EQ(describe(g()), before_base);
  EXPECT_EQ(read(w, "MATCH (t:T) RETURN t.id, t.score"),
            (std::vector<std::string>{"1|1|", "3|3|", "5|5|", "7|7|", "9|9|"}));
  // The base description above was taken after the copy's deletions, so it covers only the
  // compaction. The count of 10 shows that the deletions did not reach the base either.
  EXPECT_EQ(read(*graph, "MATCH (t:T) RETURN count(t)"), std::vector<std::string>{"10|"});
}

TEST_F(VacuumTest, WaitingCapturedChangesRefuseTheCompaction) {
  for (int i = 0; i < 3; ++i) add(g(), "T", i);
  // With capture on, the following removal leaves a recorded change waiting. Such changes refer to
  // slots as they were, and a compaction would renumber those slots.
  storage::wrap_for_capture(g().backend).durable_capture = true;
  ASSERT_TRUE(remove_graph_node(g(), 1).ok());
  auto refused = vacuum(g());
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().to_string().find("captured changes"), std::string::npos);
  // The bound of 3 still includes the vacant middle slot, so the refusal came before any slot
  // moved.
  EXPECT_EQ(graph->backend.heap().graph.node_bound(), 3u) << "nothing was renumbered";
  // Emptying the list plays the part of a caller that has taken the changes; the same call then
  // succeeds and leaves 2 slots.
  g().backend.recording()->changes.clear();
  ASSERT_TRUE(vacuum(g()).ok());
  EXPECT_EQ(graph->backend.heap().graph.node_bound(), 2u);
}

// --- The automatic trigger ---

// A graph of `total` T nodes of which `removed` (the first ones) are deleted.
SharedDirGraph with_tombstones(int total, int removed) {
  SharedDirGraph shared = make_cow<DirGraph>(DirGraph::create());
  DirGraph& g = dir_graph_make_mut(shared);
  for (int i = 0; i < total; ++i) add(g, "T", i);
  // Uses the loop counter as the slot, which holds because a fresh graph hands out slots in order
  // from 0.
  for (int i = 0; i < removed; ++i) EXPECT_TRUE(remove_graph_node(g, static_cast<std::uint32_t>(i)).ok());
  return shared;
}

TEST(VacuumTrigger, CommitRuleCountsNodeTombstonesAgainstTheThreshold) {
  struct Case {
    int total, removed;
    std::optional<double> threshold;
    bool wants;
  };
  // Both conditions are strict and both must hold. With 100 of 200 removed the ratio of 0.5 passes
  // but the count does not exceed 100; one more gives 101 and 0.505, and the rule fires. Without a
  // threshold, 400 tombstones change nothing.
  const Case cases[] = {
      {1000, 150, 0.3, false},  // ratio 0.15
      {1000, 400, 0.3, true},   // ratio 0.4
      {200, 100, 0.3, false},   // exactly 100 tombstones
      {200, 101, 0.3, true},   {1000, 400, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SharedDirGraph shared = with_tombstones(c.total, c.removed);
    dir_graph_make_mut(shared).auto_vacuum_threshold = c.threshold;
    EXPECT_EQ(commit_wants_vacuum(*shared), c.wants) << c.total << " " << c.removed;
  }
  // Mapped storage is never compacted at commit.
  SharedDirGraph mapped = make_cow<DirGraph>(DirGraph::from_backend(storage::GraphBackend::mapped()));
  DirGraph& m = dir_graph_make_mut(mapped);
  for (int i = 0; i < 300; ++i) add(m, "T", i);
  for (std::uint32_t i = 0; i < 200; ++i) ASSERT_TRUE(remove_graph_node(m, i).ok());
  EXPECT_FALSE(commit_wants_vacuum(m));
}

TEST(VacuumTrigger, AutoCheckTakesTheWorstOfNodesRowsAndEdges) {
  struct Case {
    int total, removed;
    double threshold;
    bool runs;
  };
  // Node 0 is removed first, so the high-water mark stays at `total`.
  const Case cases[] = {
      {400, 100, 0.1, false},  // exactly 100 dead slots
      {400, 101, 0.1, true},
      {400, 200, 0.5, false},  // the fraction equals the threshold
      {400, 201, 0.5, true},
  };
  // The counter has to follow the decision: 1 after a run, 0 otherwise. For 101 of 400 the
  // fraction is 0.2525, above 0.1, and the run leaves 299 slots.
  for (const Case& c : cases) {
    SharedDirGraph shared = with_tombstones(c.total, c.removed);
    DirGraph& g = dir_graph_make_mut(shared);
    g.auto_vacuum_threshold = c.threshold;
    auto report = auto_vacuum_check(g);
    ASSERT_TRUE(report.ok());
    EXPECT_EQ(report->has_value(), c.runs) << c.removed;
    EXPECT_EQ(g.auto_vacuums_run, c.runs ? 1u : 0u);
    if (c.runs) EXPECT_EQ(g.backend.heap().graph.node_bound(), static_cast<std::uint32_t>(c.total - c.removed));
  }

  // Unset: nothing is measured or run.
  SharedDirGraph off = with_tombstones(400, 300);
  // Cleared explicitly, because a newly created graph already carries a threshold; the next case
  // relies on that.
  dir_graph_make_mut(off).auto_vacuum_threshold.reset();
  EXPECT_FALSE(auto_vacuum_check(dir_graph_make_mut(off)).value().has_value());

  // Only dead column rows (every vacated slot reused) still trigger it.
  SharedDirGraph rows = with_tombstones(300, 150);
  DirGraph& r = dir_graph_make_mut(rows);
  for (int i = 0; i < 150; ++i) add(r, "T", 1000 + i);
  // Confirms that no node slot is vacant, so node tombstones cannot be what triggers the run.
  ASSERT_EQ(r.backend.heap().graph.node_bound(), r.backend.heap().graph.node_count());
  auto report = auto_vacuum_check(r);
  ASSERT_TRUE(report.ok());
  ASSERT_TRUE(report->has_value());
  EXPECT_TRUE((*report)->columns_rebuilt);
  EXPECT_EQ(column_row_usage(r), (std::pair<std::uint64_t, std::uint64_t>{300, 300}));
}

}  // namespace
}  // namespace tessel
