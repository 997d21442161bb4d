// A failed statement leaves every part of the graph as it was: seeded random
// write sequences, each rolled back (or now and then committed, so the next
// ones start from a changed graph), on memory, mapped and forked storage.
#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "graph/dir_graph/index_layers/index_build.h"
#include "graph/dir_graph/index_layers/index_upkeep.h"
#include "graph/dir_graph/labels.h"
#include "graph/dir_graph/node_set_removal.h"
#include "graph/dir_graph/node_write.h"
#include "graph/dir_graph/statement_snapshot.h"
#include "graph/dir_graph/type_id_index_entries.h"
#include "graph/embeddings/embedding_store.h"
#include "graph/languages/cypher/executor/pipeline/mutable_entry.h"
#include "graph/mutation/node_property_writes.h"
#include "graph/storage/backend/backend_iter.h"
#include "graph/storage/backend/backend_write.h"
#include "graph/storage/test_values.h"

namespace tessel {
namespace {

using storage::testing::show;

// Upper bound of the slot scans below. A node or edge at slot 512 or above would be missing from
// the fingerprint, so raise this if a test creates more.
constexpr std::uint32_t kSlotScan = 512;  // beyond every slot these tests make
// Key under which seeded_graph adds its embedding store.
const std::pair<std::string, std::string> kStore{"P", "text"};

// Selects the storage under test: the default one, a mapped backend put in its place, or the one a
// graph gets by being copied.
enum class Mode { Memory, Mapped, Forked };

// An unresolved key prints as "?" so that a fingerprint can still be built and compared.
std::string name_of(const DirGraph& g, InternedKey key) {
  auto name = resolve_key(*g.interner, key);
  return name.ok() ? std::string(*name) : "?";
}

// Live slots in ascending order; a slot without a record is skipped.
std::vector<std::uint32_t> live_nodes(const DirGraph& g) {
  std::vector<std::uint32_t> out;
  for (std::uint32_t n = 0; n < kSlotScan; ++n)
    if (storage::backend_node_record(g.backend, n) != nullptr) out.push_back(n);
  return out;
}

// Works on entries whose key and node list are both reached through a pointer. Lines are sorted,
// so the order of keys does not count, but the nodes inside each list print as stored, so their
// order does.
template <class Entries>
std::vector<std::string> posting_lines(const Entries& entries, auto key_text) {
  std::vector<std::string> lines;
  for (const auto& [key, list] : entries) {
    if (list->empty()) continue;  // an emptied list reads as no key
    lines.push_back(fmt::format("{} -> {}", key_text(*key), fmt::join(*list, ",")));
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

// Everything a statement may touch, as text: nodes with their ids, titles
// and properties, edges, the type lists in their order, the id index, the
// property, range and composite postings, the secondary labels, the
// embedding store and the time series.
std::string fingerprint(const DirGraph& g) {
  std::string out;
  // Nodes print by slot, so one restored to a different slot changes the text.
  for (std::uint32_t n : live_nodes(g)) {
    std::string type = name_of(g, *storage::backend_node_type(g.backend, n));
    Value id = storage::backend_node_id(g.backend, n).value_or(Value::null());
    out += fmt::format("node {} {} id={} title={}", n, type, show(id),
                       show(storage::backend_node_title(g.backend, n).value_or(Value::null())));
    // These are the properties the writers and the Cypher statements here set. An absent property
    // prints nothing, which keeps it distinct from a stored Null.
    for (std::string_view p : {"v", "w", "x"}) {
      if (auto v = storage::node_property_by_index(g.backend, n, name_key(p)))
        out += fmt::format(" {}={}", p, show(*v));
    }
    // Asks the id index rather than the record. The answer may name another node, since create
    // sometimes repeats an id; it is recorded, not judged.
    auto found = indexes::lookup_node_by_id(g, type, id);
    out += fmt::format(" by-id={}\n", found ? std::to_string(*found) : "none");
  }
  for (std::uint32_t e = 0; e < kSlotScan; ++e) {
    auto ends = storage::edge_endpoints_by_index(g.backend, e);
    if (!ends) continue;
    const storage::EdgeRecord* rec = storage::backend_edge_record(g.backend, e);
    out += fmt::format("edge {} {}->{} {}\n", e, ends->first, ends->second, name_of(g, rec->connection_type));
  }
  // Nodes are printed in list order, so a rollback that restores the members in another order is
  // caught.
  for (const auto& [type, nodes] : g.type_index.entries())
    out += fmt::format("type {}: {}\n", type, fmt::join(nodes.to_vector(), ","));
  for (const auto& [key, index] : g.indexes.property) {
    for (const auto& line : posting_lines(index.visible_entries(), [](const Value& v) { return show(v); }))
      out += fmt::format("property {}.{} {}\n", key.first, key.second, line);
  }
  for (const auto& [key, index] : g.indexes.range) {
    // Unbounded on both sides, so the listing covers every key of the index.
    auto entries = index.range_entries(LayeredRangeIndex::Bound::unbounded(), LayeredRangeIndex::Bound::unbounded());
    for (const auto& line : posting_lines(entries, [](const Value& v) { return show(v); }))
      out += fmt::format("range {}.{} {}\n", key.first, key.second, line);
  }
  for (const auto& [key, index] : g.indexes.composite) {
    auto text = [](const ValueList& values) {
      std::string s;
      for (const Value& v : values) s += show(v) + ";";
      return s;
    };
    for (const auto& line : posting_lines(index.visible_entries(), text))
      out += fmt::format("composite {}.{} {}\n", key.first, fmt::join(key.second, "+"), line);
  }
  std::vector<std::string> labels;
  // An emptied label reads the same as one never used.
  for (const auto& [label, nodes] : *g.secondary_labels)
    if (!nodes.empty()) labels.push_back(fmt::format("label {}: {}\n", name_of(g, label), fmt::join(nodes, ",")));
  std::sort(labels.begin(), labels.end());
  for (const auto& line : labels) out += line;
  for (const auto& [key, store] : *g.node_embeddings) {
    out += fmt::format("store {}.{}:", key.first, key.second);
    for (std::size_t slot = 0; slot < store.slot_to_entity.size(); ++slot) {
      std::uint64_t entity = store.slot_to_entity[slot];
      auto hash = store.text_hashes.find(entity);
      // Prints entity@slot=first component/text hash. Going from slot to entity and back through
      // slot_of checks both directions of the mapping. Node 4 is seeded with 5 and 104; a hash of
      // 0 means none, which no seeded hash equals.
      out += fmt::format(" {}@{}={}/{}", entity, *store.entity_to_slot.slot_of(entity),
                         store.data[slot * store.dimension], hash == store.text_hashes.end() ? 0 : hash->second);
    }
    out += "\n";
  }
  std::vector<std::string> series;
  // Reads the first value of the first channel, so each series must have a channel with at least
  // one value, as the seeded ones do.
  for (const auto& [n, ts] : *g.node_timeseries)
    series.push_back(fmt::format("series {}: {} {}\n", n, ts.keys.size(), ts.channels.begin()->second.front()));
  std::sort(series.begin(), series.end());
  for (const auto& line : series) out += line;
  return out;
}

// Each live node's relationships in the order its lists hold them.
std::string adjacency_lists(const DirGraph& g) {
  // Outgoing edge slots, a bar, then incoming ones. The fingerprint lists edges by slot and cannot
  // show this order, so it is compared separately.
  std::string out;
  for (std::uint32_t n : live_nodes(g)) {
    out += fmt::format("{}:", n);
    for (storage::Direction direction : {storage::Direction::Outgoing, storage::Direction::Incoming}) {
      storage::EdgesIter it = storage::backend_edges_directed(g.backend, n, direction);
      while (std::optional<storage::EdgeRef> edge = it.next()) out += fmt::format(" {}", edge->index);
      out += " |";
    }
    out += '\n';
  }
  return out;
}

// Draws random writes against a graph it refers to but does not own. The generator is shared with
// the caller, so one seed fixes the whole sequence. Ids count from 1000 in each Writer, so one
// made after seeded_graph starts with numbers the seeding already used.
struct Writer {
  DirGraph& g;
  std::mt19937& rng;
  InternedKey label;
  int next_id = 1000;

  // A number from 0 to n - 1; n must be positive.
  int pick(int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); }
  // Only four values, 0 to 3, so that many nodes share a posting list.
  Value small() { return Value(static_cast<std::int64_t>(pick(4))); }
  // Looks at the live nodes afresh each time, because earlier writes may have removed some; gives
  // none on an empty graph, and the callers then skip the write.
  std::optional<std::uint32_t> any_node() {
    auto nodes = live_nodes(g);
    if (nodes.empty()) return std::nullopt;
    return nodes[static_cast<std::size_t>(pick(static_cast<int>(nodes.size())))];
  }

  void create() {
    // Now and then an id that another node of the type already holds.
    Value id = pick(5) == 0 ? Value(std::int64_t{1}) : Value(std::int64_t{next_id++});
    NodeProperties props{{"v", small()}};
    // About half the nodes lack w, so the range and composite indexes on it meet nodes both with
    // and without a value.
    if (pick(2) == 0) props.emplace("w", small());
    ASSERT_TRUE(write_node_row(g, id, pick(3) == 0 ? Value("t") : Value::null(), pick(3) == 0 ? "Q" : "P", props).ok());
  }
  void set_or_remove(bool remove) {
    auto n = any_node();
    if (!n) return;
    std::string type = name_of(g, *storage::backend_node_type(g.backend, *n));
    const char* property = pick(2) == 0 ? "v" : "w";
    // Must run before the write: it records the indexed values that the write replaces, and
    // apply_index_change needs them afterwards to bring the postings up to date.
    IndexedValuesBefore before = capture_indexed_values(g, type, *n, property);
    if (remove) {
      // The node may not have the property; removing it must succeed all the same.
      ASSERT_TRUE(mutation::remove_node_property(g, *n, name_key(property)).ok());
    } else {
      ASSERT_TRUE(mutation::set_node_property(g, *n, name_key(property), small()).ok());
    }
    ASSERT_TRUE(apply_index_change(g, before).ok());
  }
  void remove_node() {
    if (auto n = any_node()) ASSERT_TRUE(remove_graph_node(g, *n).ok());
  }
  // Draws one to three nodes. Repeated draws collapse in the set, and on an empty graph an empty
  // set is passed, which must also succeed.
  void remove_set() {
    NodeRemovalSet set;
    for (int i = 1 + pick(3); i > 0; --i)
      if (auto n = any_node()) set.insert(*n);
    ASSERT_TRUE(detach_delete_nodes(g, set).ok());
  }
  void connect() {
    // Two independent draws, so a relationship may lead from a node to itself.
    auto a = any_node(), b = any_node();
    if (a && b) ASSERT_TRUE(add_graph_edge(g, *a, *b, storage::EdgeRecord{{}, name_key("R")}).ok());
  }
  void tag() {
    // Passes the one node as a span of length 1 over the optional's value.
    if (auto n = any_node()) set_node_labels(g, std::span<const std::uint32_t>(&*n, 1), label);
  }
  // Creation gets two of the eight outcomes and the others one each, so that the two kinds of
  // removal do not soon empty the graph.
  void random_write() {
    switch (pick(8)) {
      case 0:
      case 1: create(); break;
      case 2: set_or_remove(false); break;
      case 3: set_or_remove(true); break;
      case 4: remove_node(); break;
      case 5: remove_set(); break;
      case 6: connect(); break;
      default: tag(); break;
    }
  }
};

// Builds the common starting graph: indexes, 12 nodes, 10 relationships, labels, embeddings and
// time series. It uses EXPECT because ASSERT cannot be used in a function that returns a value.
DirGraph seeded_graph(Mode mode, std::mt19937& rng) {
  DirGraph g = DirGraph::create();
  // Replaces the backend while the graph is still empty; later it would discard the nodes.
  if (mode == Mode::Mapped) g.backend = storage::GraphBackend::mapped();
  // Writer and the tests build their keys with name_key, which enters no name, so "R" and "Tagged"
  // are interned here for the fingerprint to print.
  EXPECT_TRUE(intern_name(g.interner, "R").ok());
  InternedKey label = intern_name(g.interner, "Tagged").value();
  // Indexes exist before any node, so their contents come from the upkeep done by each write.
  EXPECT_TRUE(rebuild_property_index(g, "P", "v").ok());
  EXPECT_TRUE(rebuild_range_index(g, "P", "w").ok());
  EXPECT_TRUE(rebuild_composite_index(g, "P", {"v", "w"}).ok());
  EXPECT_TRUE(rebuild_property_index(g, "Q", "v").ok());
  Writer w{g, rng, label};
  for (int i = 0; i < 12; ++i) w.create();
  for (int i = 0; i < 10; ++i) w.connect();
  for (int i = 0; i < 4; ++i) w.tag();
  embeddings::EmbeddingStore store = embeddings::embedding_store_new_with_metric(2, std::nullopt);
  for (std::uint32_t n : live_nodes(g)) {
    if (n % 2 != 0) continue;
    // The first component differs for each node, so a vector left in the wrong slot shows in the
    // fingerprint.
    const float vec[2] = {static_cast<float>(n) + 1.0f, 1.0f};
    EXPECT_TRUE(embeddings::embedding_store_set(store, n, vec).ok());
    store.text_hashes[n] = 100 + n;
  }
  g.node_embeddings.make_mut().emplace(kStore, std::move(store));
  for (std::uint32_t n : live_nodes(g)) {
    // Every third slot gets a one-point series with its own value: slot 3 holds 4.5.
    if (n % 3 == 0)
      g.node_timeseries.make_mut()[n] =
          NodeTimeseries{{Date{19000 + static_cast<std::int32_t>(n)}}, {{"c", {n * 1.5}}}};
  }
  if (mode != Mode::Forked) return g;
  // Copying the graph is what produces forked storage; the check below makes sure the mode tests
  // what it names.
  DirGraph fork = g;
  EXPECT_EQ(fork.backend.innermost().kind(), storage::BackendKind::Forked);
  return fork;
}

class StatementRollbackTest : public ::testing::TestWithParam<Mode> {};

// Runs 120 rounds of one to eight writes. Every fifth round commits, 24 in all, and the other 96
// must restore the fingerprint taken before the snapshot.
TEST_P(StatementRollbackTest, SeededWritesUndoneExactly) {
  std::mt19937 rng(17);
  DirGraph g = seeded_graph(GetParam(), rng);
  Writer w{g, rng, name_key("Tagged")};
  for (int round = 0; round < 120; ++round) {
    const std::string before = fingerprint(g);
    // Taken before the first write of the round, and handed over by move to exactly one of commit
    // or rollback.
    StatementSnapshot snap = begin_statement_snapshot(g);
    const int writes = 1 + w.pick(8);
    for (int i = 0; i < writes; ++i) w.random_write();
    if (round % 5 == 4) {
      commit_statement_snapshot(std::move(snap), g);
      continue;
    }
    ASSERT_TRUE(rollback_statement_snapshot(std::move(snap), g).ok());
    // ASSERT stops at the first differing round, since later rounds would start from a graph
    // already off course.
    ASSERT_EQ(fingerprint(g), before) << "round " << round;
  }
}

// A set of nodes large enough to leave in one batch: the same graph as
// removing them one at a time (type lists in order, id index, postings,
// labels, edges), and rolled back exactly.
TEST_P(StatementRollbackTest, ManyNodesDetachedAtOnceAsOneByOne) {
  std::mt19937 rng(41);
  DirGraph g = seeded_graph(GetParam(), rng);
  Writer w{g, rng, name_key("Tagged")};
  // With the 12 seeded nodes this makes 162, few enough for the slot scan.
  for (int i = 0; i < 150; ++i) w.create();
  for (int i = 0; i < 200; ++i) w.connect();
  for (int i = 0; i < 30; ++i) w.tag();
  NodeRemovalSet set;
  std::vector<std::uint32_t> ascending;
  // Every even slot plus odd ones such as 3, 17 and 31, so removed and kept nodes are mixed and
  // the gaps are uneven.
  for (std::uint32_t n : live_nodes(g))
    if (n % 2 == 0 || n % 7 == 3) {
      set.insert(n);
      ascending.push_back(n);
    }
  // Guards the premise of the test: with a smaller set, the comparison might not exercise the
  // batch.
  ASSERT_GE(set.size(), 64u);
  const std::string before = fingerprint(g);

  StatementSnapshot snap = begin_statement_snapshot(g);
  // Sets of one node each, in ascending slot order, give the reference result.
  for (std::uint32_t n : ascending) ASSERT_TRUE(detach_delete_nodes(g, NodeRemovalSet{n}).ok());
  const std::string one_by_one = fingerprint(g);
  const std::string one_by_one_lists = adjacency_lists(g);
  // The batch must start from the same graph, so the reference run is undone and checked before
  // the comparison.
  ASSERT_TRUE(rollback_statement_snapshot(std::move(snap), g).ok());
  ASSERT_EQ(fingerprint(g), before);

  snap = begin_statement_snapshot(g);
  ASSERT_TRUE(detach_delete_nodes(g, set).ok());
  EXPECT_EQ(fingerprint(g), one_by_one);
  // The kept nodes' relationships also stay in the same order.
  EXPECT_EQ(adjacency_lists(g), one_by_one_lists);
  ASSERT_TRUE(rollback_statement_snapshot(std::move(snap), g).ok());
  ASSERT_EQ(fingerprint(g), before);

  // Third run: committing must keep the batch's result unchanged.
  snap = begin_statement_snapshot(g);
  ASSERT_TRUE(detach_delete_nodes(g, set).ok());
  commit_statement_snapshot(std::move(snap), g);
  EXPECT_EQ(fingerprint(g), one_by_one);
}

// Cypher statements that write and then fail part-way leave the graph as it
// was; each then runs without the failure, so the next starts from a
// changed graph.
TEST_P(StatementRollbackTest, FailingCypherStatementsChangeNothing) {
  // Runs each statement twice, first with a failing tail, then alone.
  std::mt19937 rng(29);
  DirGraph g = seeded_graph(GetParam(), rng);
  // Order matters: the second statement gives nodes with v = 1 the values v = 3 and w = 2, which
  // the third and fifth then match.
  const std::vector<std::string> writes = {
      "UNWIND [1, 2, 3] AS i CREATE (:P {id: 500 + i, v: i % 2, w: i})",
      "MATCH (n:P) WHERE n.v = 1 SET n.v = 3, n.w = 2",
      "MATCH (n:P) WHERE n.w = 2 REMOVE n.w",
      "MATCH (n:P {v: 0}) SET n.x = n.w + 1, n.title = 'z'",
      "MATCH (a:P {v: 3}), (b:Q) CREATE (a)-[:R]->(b)",
      "MATCH (n:Q) SET n.v = 2, n.title = 'q'",
  };
  cypher::exec::QueryOptions options;
  for (const std::string& text : writes) {
    const std::string before = fingerprint(g);
    // The aggregate has to consume every row before it yields one, so the division fails after the
    // writes. It yields a row even when nothing matched, so the failure does not depend on the
    // data.
    auto failed = cypher::exec::execute_mut(g, text + " WITH count(*) AS c RETURN c / 0", options);
    ASSERT_FALSE(failed.ok()) << text;
    // Makes sure the intended error ended the statement, not a parse error that would leave the
    // graph unchanged without testing the rollback.
    EXPECT_NE(failed.error().to_string().find("Integer division by zero"), std::string::npos)
        << failed.error().to_string();
    ASSERT_EQ(fingerprint(g), before) << text;
    auto ran = cypher::exec::execute_mut(g, text, options);
    ASSERT_TRUE(ran.ok()) << text << ": " << ran.error().to_string();
  }
}

INSTANTIATE_TEST_SUITE_P(Storage, StatementRollbackTest, ::testing::Values(Mode::Memory, Mode::Mapped, Mode::Forked),
                         [](const auto& info) {
                           // Names each instance by its storage, so a failing test shows the mode.
                           // The names must be unique and made of letters, digits or underscores.
                           switch (info.param) {
                             case Mode::Memory: return "Memory";
                             case Mode::Mapped: return "Mapped";
                             default: return "Forked";
                           }
                         });

}  // namespace
}  // namespace tessel
