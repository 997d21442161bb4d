#include "graph/io/file/legacy_endpoints.h"

#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "datatypes/stack_growth.h"
#include "datatypes/value_binary.h"
#include "datatypes/value_text.h"
#include "graph/embeddings/text_indexes.h"
#include "graph/io/file/disk_directory.h"
#include "graph/io/file/graph_file_io.h"
#include "graph/languages/cypher/executor/pipeline/mutable_entry.h"
#include "graph/storage/backend/backend_iter.h"
#include "graph/storage/backend/backend_write.h"
#include "graph/storage/backend/graph_backend.h"
#include "graph/storage/disk/disk_header.h"
#include "graph/storage/disk/file_checksums.h"
#include "graph/storage/mapped/scratch_dir.h"
#include "graph/storage/node_view/node_access.h"
#include "tests/file_bytes.h"
#include "tests/small_stack.h"

namespace tessel::graph_file {
namespace {

using test_support::message_of;

void run(SharedDirGraph& g, const std::string& text) {
  auto r = cypher::exec::execute_mut(dir_graph_make_mut(g), text, {});
  ASSERT_TRUE(r.ok()) << text << ": " << r.error().to_string();
}

NodeIndex node_titled(const DirGraph& g, const std::string& title) {
  storage::NodeIndexIter it = storage::iter_node_indices(g.backend);
  while (auto n = it.next())
    if (storage::backend_node_title(g.backend, *n) == Value(title)) return *n;
  ADD_FAILURE() << "no node titled " << title;
  return 0;
}

std::string property_text(const DirGraph& g, NodeIndex n, std::string_view key) {
  auto v = storage::node_property_by_index(g.backend, n, name_key(key));
  return v ? value_to_text(*v) : "absent";
}

// What an older writer left: node references inside stored values. No
// writer of this build stores them, so they are put into a graph by hand
// and the graph is written out as it is.
class LegacyEndpointsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    run(g_,
        "CREATE (:Person {id: 1, name: 'Alice'}), (:Person {id: 2, name: 'Bob'}), (:Person {id: 3, name: 'C'}), "
        "(:Person {id: 4, name: 'D'})");
    run(g_, "MATCH (a:Person {id: 1}), (b:Person {id: 2}) CREATE (a)-[:KNOWS {since: 2001}]->(b)");
    DirGraph& g = dir_graph_make_mut(g_);
    alice_ = node_titled(g, "Alice");
    bob_ = node_titled(g, "Bob");
    c_ = node_titled(g, "C");
    d_ = node_titled(g, "D");
    for (std::string_view key : {"friend", "nested", "gone"}) ASSERT_TRUE(intern_name(g.interner, key).ok());
  }
  void put(NodeIndex n, std::string_view key, Value v) {
    ASSERT_TRUE(
        storage::backend_set_node_property(dir_graph_make_mut(g_).backend, n, name_key(key), std::move(v)).ok());
  }
  // The properties of the graph's first relationship, for writing.
  storage::EdgeRecord* first_relationship(DirGraph& g) {
    storage::EdgeIndexIter edges = storage::iter_edge_indices(g.backend);
    auto e = edges.next();
    EXPECT_TRUE(e.has_value());
    return e ? storage::backend_edge_record_mut(g.backend, *e) : nullptr;
  }
  Result<LoadedGraph> reload(const LoadOptions& options = {}) {
    auto bytes = graph_to_bytes(g_);
    if (!bytes.ok()) return std::move(bytes).error();
    return load_graph_bytes(*bytes, options);
  }

  SharedDirGraph g_ = make_cow<DirGraph>(DirGraph::create());
  NodeIndex alice_ = 0, bob_ = 0, c_ = 0, d_ = 0;
};

TEST_F(LegacyEndpointsTest, ReferencesBecomeTitlesAndMissingOrCyclicOnesNull) {
  put(bob_, "friend", Value(NodeRef{alice_}));
  auto inner = std::make_shared<PropMap>();
  inner->entries.emplace_back("xs", Value(ValueList{Value(NodeRef{bob_}), Value(std::int64_t{7})}));
  put(alice_, "nested", Value(inner));
  put(alice_, "gone", Value(NodeRef{999}));
  {
    DirGraph& g = dir_graph_make_mut(g_);
    ASSERT_TRUE(storage::backend_set_node_title(g.backend, c_, Value(NodeRef{d_})).ok());
    ASSERT_TRUE(storage::backend_set_node_title(g.backend, d_, Value(NodeRef{c_})).ok());
    storage::EdgeIndexIter edges = storage::iter_edge_indices(g.backend);
    auto e = edges.next();
    ASSERT_TRUE(e.has_value());
    storage::EdgeRecord* rec = storage::backend_edge_record_mut(g.backend, *e);
    rec->properties.data()[0].second = Value(NodeRef{bob_});
  }
  auto loaded = reload();
  ASSERT_TRUE(loaded.ok()) << loaded.error().to_string();
  const DirGraph& g = *loaded->graph;
  EXPECT_EQ(property_text(g, bob_, "friend"), value_to_text(Value("Alice")));
  auto expected = std::make_shared<PropMap>();
  expected->entries.emplace_back("xs", Value(ValueList{Value("Bob"), Value(std::int64_t{7})}));
  EXPECT_EQ(property_text(g, alice_, "nested"), value_to_text(Value(expected)));
  EXPECT_EQ(property_text(g, alice_, "gone"), "absent");  // Null
  EXPECT_TRUE(storage::backend_node_title(g.backend, c_)->is_null());
  EXPECT_TRUE(storage::backend_node_title(g.backend, d_)->is_null());
  storage::EdgeIndexIter edges = storage::iter_edge_indices(g.backend);
  const storage::EdgeRecord* rec = storage::backend_edge_record(g.backend, *edges.next());
  EXPECT_EQ(rec->properties.data()[0].second, Value("Bob"));
  EXPECT_EQ(storage::backend_node_title(g.backend, alice_), Value("Alice"));
}

TEST_F(LegacyEndpointsTest, TheRewriteIsChargedAgainstTheCeiling) {
  put(bob_, "friend", Value(NodeRef{alice_}));
  DirGraph copy = *g_;
  // One node record (88) and one value: 40 + the string "Alice" (32 + 5).
  const std::uint64_t state = 88 + 40 + 32 + 5;
  auto over = normalize_legacy_endpoint_refs(copy, LoadCeiling{1000, 1000 + state - 1});
  ASSERT_FALSE(over.ok());
  const auto* io = over.error().as<GraphError::FileIo>();
  ASSERT_NE(io, nullptr);
  EXPECT_EQ(io->error.kind, IoErrorKind::OutOfMemory);
  EXPECT_TRUE(io->error.message.starts_with("loading this .tqz is estimated to peak at ")) << io->error.message;
  EXPECT_NE(io->error.message.find("of legacy endpoint-reference normalization state, over the "), std::string::npos);
  EXPECT_EQ(property_text(copy, bob_, "friend"), value_to_text(Value(NodeRef{alice_})));  // nothing written
  auto fits = normalize_legacy_endpoint_refs(copy, LoadCeiling{1000, 1000 + state});
  ASSERT_TRUE(fits.ok()) << fits.error().to_string();
  EXPECT_EQ(fits->nodes, (std::set<std::pair<std::string, std::string>>{{"Person", "friend"}}));
  // A graph without references is left alone.
  auto none = normalize_legacy_endpoint_refs(copy, LoadCeiling{0, 0});
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->nodes.empty() && none->relationships.empty());
}

TEST_F(LegacyEndpointsTest, ARewriteThatBreaksAUniqueKeyRefusesTheLoad) {
  run(g_, "CREATE CONSTRAINT FOR (p:Person) REQUIRE p.friend IS UNIQUE");
  put(c_, "friend", Value("Alice"));
  put(d_, "friend", Value(NodeRef{alice_}));
  auto refused = reload();
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(message_of(refused.error())
                  .starts_with("legacy endpoint-reference normalization was refused before publication: legacy "
                               "endpoint-reference normalization introduces a UNIQUE/NODE KEY violation on "
                               "Person(friend)"))
      << message_of(refused.error());
}

}  // namespace
}  // namespace tessel::graph_file

namespace tessel::graph_file {
namespace {

std::optional<Value> relationship_property(const DirGraph& g, std::string_view key) {
  storage::EdgeIndexIter edges = storage::iter_edge_indices(g.backend);
  while (auto e = edges.next())
    if (auto v = storage::backend_edge_property(g.backend, *e, name_key(key))) return v;
  return std::nullopt;
}

// A node's property and title and a relationship's property, among nodes
// without any: only those three change, whatever the storage mode (a disk
// graph finds its nodes through the rows of its column stores).
TEST_F(LegacyEndpointsTest, ReferencesAreRewrittenInEveryStorageMode) {
  run(g_, "UNWIND range(10, 300) AS i CREATE (:Person {id: i, name: 'p' + toString(i), age: i})");
  put(bob_, "friend", Value(NodeRef{alice_}));
  ASSERT_TRUE(storage::backend_set_node_title(dir_graph_make_mut(g_).backend, c_, Value(NodeRef{d_})).ok());
  first_relationship(dir_graph_make_mut(g_))->properties.data()[0].second = Value(NodeRef{bob_});
  auto check = [&](const DirGraph& g, const std::string& mode) {
    EXPECT_EQ(relationship_property(g, "since"), Value("Bob")) << mode;
    EXPECT_EQ(property_text(g, node_titled(g, "Bob"), "friend"), value_to_text(Value("Alice"))) << mode;
    EXPECT_EQ(storage::backend_node_title(g.backend, node_titled(g, "D")), Value("D")) << mode;
    std::uint64_t nodes = 0, friends = 0, titled_d = 0;
    storage::NodeIndexIter it = storage::iter_node_indices(g.backend);
    while (auto n = it.next()) {
      ++nodes;
      friends += storage::node_property_by_index(g.backend, *n, name_key("friend")).has_value();
      titled_d += storage::backend_node_title(g.backend, *n) == Value("D");
    }
    EXPECT_EQ(nodes, 295u) << mode;
    EXPECT_EQ(friends, 1u) << mode;
    EXPECT_EQ(titled_d, 2u) << mode;  // D itself, and C whose title named D
  };
  for (StorageMode mode : {StorageMode::Memory, StorageMode::Mapped}) {
    LoadOptions options;
    options.storage_mode = mode;
    auto loaded = reload(options);
    ASSERT_TRUE(loaded.ok()) << loaded.error().to_string();
    check(*loaded->graph, std::string(storage_mode_name(mode)));
  }
  // A disk graph read from its generation's maps.
  auto scratch = storage::ScratchDir::create("tessel_legacy_disk_");
  ASSERT_TRUE(scratch.ok());
  const std::string root = scratch->file("graph");
  ASSERT_TRUE(convert_to_disk_directory(*g_, root).ok());
  auto loaded = load_disk_directory(root);
  ASSERT_TRUE(loaded.ok()) << loaded.error().to_string();
  ASSERT_NE(loaded->graph->backend.innermost().disk(), nullptr);
  check(*loaded->graph, "disk");
}

// Nodes of two types in alternating runs of slots, references only in the
// rows of one: a node right after a run of the other type is still judged
// by its own type's rows.
TEST_F(LegacyEndpointsTest, NodesAfterARunOfAnotherTypeAreJudgedByTheirOwnRows) {
  run(g_, "UNWIND range(0, 199) AS i CREATE (:Tag {id: i, name: 't' + toString(i)})");
  run(g_, "UNWIND range(10, 19) AS i CREATE (:Person {id: i, name: 'p' + toString(i)})");
  run(g_, "UNWIND range(200, 209) AS i CREATE (:Tag {id: i, name: 't' + toString(i)})");
  const NodeIndex person = node_titled(*g_, "p15");
  const NodeIndex tag = node_titled(*g_, "t205");
  put(person, "friend", Value(NodeRef{bob_}));
  put(tag, "friend", Value(NodeRef{alice_}));
  auto loaded = reload();
  ASSERT_TRUE(loaded.ok()) << loaded.error().to_string();
  const DirGraph& g = *loaded->graph;
  EXPECT_EQ(property_text(g, person, "friend"), value_to_text(Value("Bob")));
  EXPECT_EQ(property_text(g, tag, "friend"), value_to_text(Value("Alice")));
  EXPECT_EQ(property_text(g, node_titled(g, "t5"), "friend"), "absent");
}

// A ring of 70,000 nodes that keep their own ids ("t" and the number as
// titles), each relationship with an integer property `w`: a topology large
// enough to be read in parts, property files large enough to be checked a
// block at a time.
constexpr std::uint32_t kRingNodes = 70000;
void build_ring(DirGraph& built) {
  const InternedKey type = intern_name(built.interner, "T").value();
  const InternedKey rel = intern_name(built.interner, "R").value();
  const InternedKey w = intern_name(built.interner, "w").value();
  for (std::uint32_t n = 0; n < kRingNodes; ++n)
    ASSERT_TRUE(storage::backend_add_node(
                    built.backend, storage::NodeRecord{Value(std::int64_t{n}), Value(fmt::format("t{}", n)), type,
                                                       std::vector<storage::KeyValue>{}})
                    .ok());
  for (std::uint32_t e = 0; e < kRingNodes; ++e) {
    storage::EdgeRecord rec{{}, rel};
    rec.properties.emplace_back(w, Value(std::int64_t{e}));
    ASSERT_TRUE(storage::backend_add_edge(built.backend, e, (e + 1) % kRingNodes, std::move(rec)).ok());
  }
}

// A topology large enough to be read in parts, whose node records keep
// their own ids and titles: a reference in a record's title and one in a
// relationship's property are met as the parts are read, and rewritten.
TEST(LegacyEndpointsPartedTest, ReferencesMetInTheTopologysPartsAreRewritten) {
  for (bool with_refs : {true, false}) {
    SCOPED_TRACE(with_refs ? "with references" : "without");
    SharedDirGraph g = make_cow<DirGraph>(DirGraph::create());
    DirGraph& built = dir_graph_make_mut(g);
    ASSERT_NO_FATAL_FAILURE(build_ring(built));
    if (with_refs) {
      ASSERT_TRUE(storage::backend_set_node_title(built.backend, 69999, Value(NodeRef{5})).ok());
      storage::backend_edge_record_mut(built.backend, 66000)->properties.data()[0].second = Value(NodeRef{7});
    }
    auto bytes = graph_to_bytes(g);
    ASSERT_TRUE(bytes.ok()) << bytes.error().to_string();
    auto loaded = load_graph_bytes(*bytes, {});
    ASSERT_TRUE(loaded.ok()) << loaded.error().to_string();
    const storage::GraphBackend& backend = loaded->graph->backend;
    EXPECT_EQ(storage::backend_node_title(backend, 69999), Value(with_refs ? "t5" : "t69999"));
    EXPECT_EQ(storage::backend_edge_record(backend, 66000)->properties.data()[0].second,
              with_refs ? Value("t7") : Value(std::int64_t{66000}));
  }
}

// A disk generation records whether its relationship properties hold a
// node reference. One that holds a reference reads back with it rewritten
// whether its header says so or says nothing (as an earlier build's header,
// whose heap the open then searches); the graph read back, its reference
// rewritten, is saved as holding none. Property files large enough to be
// checked a block at a time as they are read.
TEST(LegacyEndpointsDiskTest, ARelationshipsReferenceReadsBackWhateverTheHeaderRecords) {
  SharedDirGraph g = make_cow<DirGraph>(DirGraph::create());
  DirGraph& built = dir_graph_make_mut(g);
  ASSERT_NO_FATAL_FAILURE(build_ring(built));
  const InternedKey w = intern_name(built.interner, "w").value();
  storage::backend_edge_record_mut(built.backend, 66000)->properties.data()[0].second = Value(NodeRef{7});

  auto scratch = storage::ScratchDir::create("tessel_legacy_disk_refs_");
  ASSERT_TRUE(scratch.ok());
  const std::string root = scratch->file("graph");
  ASSERT_TRUE(convert_to_disk_directory(*g, root).ok());
  auto generation = [&] {
    std::string name = test_support::slurp(root + "/CURRENT");
    while (!name.empty() && name.back() == '\n') name.pop_back();
    return root + "/generations/" + name;
  };
  auto header = [&] {
    auto read = disk::read_disk_graph_meta(test_support::slurp(generation() + "/" + std::string(disk::kHeaderFile)));
    EXPECT_TRUE(read.ok());
    return read.ok() ? *read : disk::DiskGraphMeta{};
  };
  ASSERT_GT(header().edge_properties_meta.heap_len, std::uint64_t{4} << 16);
  EXPECT_EQ(header().edge_properties_node_refs, std::optional<bool>(true));
  auto read_back = [&](const std::string& what) {
    SCOPED_TRACE(what);
    auto loaded = load_disk_directory(root);
    ASSERT_TRUE(loaded.ok()) << loaded.error().to_string();
    const storage::GraphBackend& backend = loaded->graph->backend;
    ASSERT_NE(backend.innermost().disk(), nullptr);
    std::uint64_t ints = 0, titles = 0;
    storage::EdgeIndexIter edges = storage::iter_edge_indices(backend);
    while (auto e = edges.next()) {
      const std::optional<Value> v = storage::backend_edge_property(backend, *e, w);
      ASSERT_TRUE(v.has_value()) << *e;
      if (*v == Value("t7"))
        ++titles;
      else if (v->is<ValueTag::Int64>())
        ++ints;
    }
    EXPECT_EQ(titles, 1u);
    EXPECT_EQ(ints, kRingNodes - 1);
  };
  read_back("recorded");

  // The header as an earlier build wrote it, without the key; the
  // generation's checksum record written again to match.
  disk::DiskGraphMeta earlier = header();
  earlier.edge_properties_node_refs.reset();
  const std::string header_path = generation() + "/" + std::string(disk::kHeaderFile);
  test_support::spit(header_path, disk::render_disk_graph_meta(earlier));
  std::filesystem::remove(generation() + "/" + std::string(disk::kChecksumsFile));
  ASSERT_TRUE(disk::record_stage_checksums(generation(), std::nullopt).ok());
  EXPECT_EQ(header().edge_properties_node_refs, std::nullopt);
  read_back("not recorded");

  // Saved after the open rewrote the reference: none recorded.
  {
    auto loaded = load_disk_directory(root);
    ASSERT_TRUE(loaded.ok()) << loaded.error().to_string();
    const std::string before = generation();
    ASSERT_TRUE(save_disk_generation(*loaded->disk, *loaded->graph, root).ok());
    ASSERT_NE(generation(), before);
  }
  EXPECT_EQ(header().edge_properties_node_refs, std::optional<bool>(false));
  read_back("saved");
}

// Relationships in several chunks of slots, some holding a reference alone
// and a run of them holding the same one (a loaded graph shares one block of
// properties between such equal relationships): every one is rewritten,
// every other keeps its value, in memory and in mapped storage.
TEST_F(LegacyEndpointsTest, ReferencesInRelationshipsOfEveryChunkAreRewritten) {
  run(g_,
      "MATCH (a:Person {id: 1}), (b:Person {id: 2}) UNWIND range(1, 140000) AS i CREATE (a)-[:KNOWS {since: 7}]->(b)");
  auto to_bob = [](EdgeIndex e) { return e == 0 || e == 65535 || e == 65536 || e == 140000; };
  auto to_alice = [](EdgeIndex e) { return e >= 1000 && e < 2000; };
  {
    DirGraph& g = dir_graph_make_mut(g_);
    storage::EdgeIndexIter edges = storage::iter_edge_indices(g.backend);
    while (auto e = edges.next()) {
      if (!to_bob(*e) && !to_alice(*e)) continue;
      storage::EdgeRecord* rec = storage::backend_edge_record_mut(g.backend, *e);
      ASSERT_NE(rec, nullptr);
      rec->properties.data()[0].second = Value(NodeRef{to_bob(*e) ? bob_ : alice_});
    }
  }
  for (StorageMode mode : {StorageMode::Memory, StorageMode::Mapped}) {
    LoadOptions options;
    options.storage_mode = mode;
    auto loaded = reload(options);
    ASSERT_TRUE(loaded.ok()) << loaded.error().to_string();
    const DirGraph& g = *loaded->graph;
    std::uint64_t relationships = 0, wrong = 0;
    storage::EdgeIndexIter edges = storage::iter_edge_indices(g.backend);
    while (auto e = edges.next()) {
      ++relationships;
      const storage::EdgeRecord* rec = storage::backend_edge_record(g.backend, *e);
      ASSERT_NE(rec, nullptr);
      // (Relationship 0, made with since 2001, holds a reference.)
      const Value want = to_bob(*e) ? Value("Bob") : to_alice(*e) ? Value("Alice") : Value(std::int64_t{7});
      if (rec->properties.data()[0].second != want) {
        ++wrong;
        ADD_FAILURE() << storage_mode_name(mode) << ": relationship " << *e << " holds "
                      << value_to_text(rec->properties.data()[0].second);
        if (wrong > 5) return;
      }
    }
    EXPECT_EQ(relationships, 140001u) << storage_mode_name(mode);
  }
}

TEST_F(LegacyEndpointsTest, ATextIndexOverARewrittenPropertyIsLeftOutOnLoad) {
  run(g_, "MATCH (c:Person {id: 3}), (d:Person {id: 4}) CREATE (c)-[:KNOWS {since: 'long ago', note: 'school'}]->(d)");
  put(bob_, "friend", Value(NodeRef{alice_}));
  put(c_, "friend", Value("Alice Cooper"));
  {
    DirGraph& g = dir_graph_make_mut(g_);
    first_relationship(g)->properties.data()[0].second = Value(NodeRef{bob_});
    for (std::string_view property : {"friend", "name"})
      ASSERT_TRUE(embeddings::build_node_text_index(g, "Person", property, std::nullopt).ok()) << property;
    for (std::string_view property : {"since", "note"})
      ASSERT_TRUE(embeddings::build_relationship_text_index(g, "KNOWS", property, std::nullopt).ok()) << property;
  }
  auto loaded = reload();
  ASSERT_TRUE(loaded.ok()) << loaded.error().to_string();
  const DirGraph& g = *loaded->graph;
  EXPECT_EQ(embeddings::find_node_text_index(g, "Person", "friend"), nullptr);
  EXPECT_NE(embeddings::find_node_text_index(g, "Person", "name"), nullptr);
  EXPECT_EQ(embeddings::find_relationship_text_index(g, "KNOWS", "since"), nullptr);
  EXPECT_NE(embeddings::find_relationship_text_index(g, "KNOWS", "note"), nullptr);
  std::vector<std::string> dropped;
  for (const GraphDiagnostic& d : g.diagnostics)
    if (d.kind == "text_index_dropped") dropped.push_back(d.message);
  ASSERT_EQ(dropped.size(), 2u);
  EXPECT_NE(dropped[0].find("text index 'Person.friend' was not loaded"), std::string::npos) << dropped[0];
  EXPECT_NE(dropped[1].find("relationship text index 'KNOWS.since' was not loaded"), std::string::npos) << dropped[1];
}

// As deep as a stored value can be, on a thread whose stack holds little
// more than the reserve a walk keeps before it moves to a new segment.
TEST_F(LegacyEndpointsTest, DeeplyNestedReferencesResolveOnAShortStack) {
  Value deep(NodeRef{alice_});
  for (int i = 0; i < kMaxDecodeDepth; ++i) {
    auto map = std::make_shared<PropMap>();
    map->entries.emplace_back("k", std::move(deep));
    deep = Value(std::move(map));
  }
  put(bob_, "nested", deep);
  DirGraph copy = *g_;
  Result<LegacyRewriteKeys> keys = GraphError::internal("not run", TESSEL_HERE);
  test_support::run_on_small_stack([&] { keys = normalize_legacy_endpoint_refs(copy, std::nullopt); },
                                   kStackRedZone + 64 * 1024 * test_support::kSanitizerFrameFactor);
  ASSERT_TRUE(keys.ok()) << keys.error().to_string();
  auto v = storage::node_property_by_index(copy.backend, bob_, name_key("nested"));
  ASSERT_TRUE(v.has_value());
  const Value* at = &*v;
  for (int i = 0; i < kMaxDecodeDepth; ++i) {
    ASSERT_EQ(at->tag(), ValueTag::Map) << "level " << i;
    at = &at->as_map()->entries.at(0).second;
  }
  EXPECT_EQ(*at, Value("Alice"));
}

}  // namespace
}  // namespace tessel::graph_file
