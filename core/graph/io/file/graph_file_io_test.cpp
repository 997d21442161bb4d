/*
 * Exercises writing a DirGraph as a .tqz container and reading it back, from disk and from a byte
 * string. The round-trip tests build a graph, turn it into text with describe, save it, load it
 * and compare the text, so vacant slots, value tags and adjacency order count as much as the
 * values. The refusal tests take the pieces of an encoded container or a section payload, alter
 * one part, and check the exact message or error kind. A test that replaces the topology or the
 * head must also write matching sizes and digests into the metadata, because a digest mismatch
 * would otherwise be the refusal it sees.
 */
#include "graph/io/file/graph_file_io.h"

#include <stdlib.h>
#include <zstd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "datatypes/date.h"
#include "graph/dir_graph/index_layers/index_build.h"
#include "graph/dir_graph/node_write.h"
#include "graph/dir_graph/timeseries_payload.h"
#include "graph/dir_graph/vacuum.h"
#include "graph/embeddings/embedding_payload.h"
#include "graph/io/file/container_head.h"
#include "graph/io/file/graph_sections.h"
#include "graph/storage/backend/backend_iter.h"
#include "graph/storage/backend/backend_write.h"
#include "graph/storage/test_values.h"
#include "platform/fault_injection.h"
#include "tests/file_bytes.h"

namespace tessel::graph_file {
namespace {

namespace fsys = std::filesystem;
using storage::testing::same;
using storage::testing::show;

using test_support::slurp;
using test_support::spit;

// Gives the text of a FileIo error, or a marker for another error alternative, so that comparing
// messages also fails when the kind of error is wrong. The argument must really be an error, which
// is why the tests assert that the result is not ok before they call this.
std::string io_message(const GraphError& e) {
  const auto* io = e.as<GraphError::FileIo>();
  return io == nullptr ? "<not an I/O error>" : io->error.message;
}

// Everything a node or edge slot holds, as text, by slot: vacant slots too.
std::vector<std::string> describe(const DirGraph& g) {
  std::vector<std::string> out;
  // Both loops run to the slot bound and not to a live count, so a vacant slot gives its own line.
  // Two graphs with the same nodes in different slots therefore give different text.
  const auto& heap = g.backend.heap().graph;
  for (storage::NodeIndex n = 0; n < heap.node_bound(); ++n) {
    const auto* rec = heap.node(n);
    if (rec == nullptr) {
      out.push_back(fmt::format("node {} vacant", n));
      continue;
    }
    std::vector<storage::KeyValue> props;
    auto view = storage::resolve_node_view(g.backend, n);
    // A node keeps its properties either in a row of its type's column store or inline in its
    // record. Reading both into one list lets a graph be compared with its loaded form even when
    // the two hold the values differently.
    if (view->is_columnar())
      storage::column_store_row_values(*view->store, view->row, props);
    else
      props = *rec->inline_properties();
    // Sorting by name takes the store's column order out of the comparison. Null properties are
    // skipped here, so a node with an explicit null reads the same as one without that key. The
    // tag number is part of the text, so a value that came back as another type differs even if it
    // prints alike.
    std::map<std::string, std::string> shown;
    for (const auto& [k, v] : props)
      if (!v.is_null()) shown[*g.interner->find(k)] = fmt::format("{}:{}", static_cast<int>(v.tag()), show(v));
    std::string line =
        fmt::format("node {} {} id={} title={}", n, *g.interner->find(rec->node_type),
                    show(*storage::backend_node_id(g.backend, n)), show(*storage::backend_node_title(g.backend, n)));
    for (const auto& [name, v] : shown) line += fmt::format(" {}={}", name, v);
    out.push_back(line);
  }
  for (storage::EdgeIndex e = 0; e < heap.edge_bound(); ++e) {
    const auto* rec = heap.edge(e);
    if (rec == nullptr) {
      out.push_back(fmt::format("edge {} vacant", e));
      continue;
    }
    auto [s, t] = *heap.endpoints(e);
    // Relationship properties go through the same sorting by name, but nulls stay in the text. The
    // null "w" on the TAGS relationship of sample_graph must therefore survive a save as a stored
    // property.
    std::map<std::string, std::string> shown;
    for (const auto& [k, v] : rec->properties)
      shown[*g.interner->find(k)] = fmt::format("{}:{}", static_cast<int>(v.tag()), show(v));
    std::string line = fmt::format("edge {} {}->{} {}", e, s, t, *g.interner->find(rec->connection_type));
    for (const auto& [name, v] : shown) line += fmt::format(" {}={}", name, v);
    out.push_back(line);
  }
  // Adjacency order: a node lists its relationships from the highest slot down.
  for (storage::NodeIndex n = 0; n < heap.node_bound(); ++n) {
    // The outgoing chain is walked link by link. A load that restored the right relationships but
    // linked them in another order would give the same edge lines above and still differ here.
    std::string adj = fmt::format("out {}:", n);
    for (auto e = heap.first_out(n); e != storage::kNoIndex; e = heap.next_out(e)) adj += fmt::format(" {}", e);
    out.push_back(adj);
  }
  return out;
}

// Interns the type and property names and adds the relationship with its properties in the order
// given. The fatal assertion returns from this helper alone: the calling test continues after a
// failure, although it is marked as failed.
void add_edge(DirGraph& g, std::uint32_t s, std::uint32_t t, std::string_view type,
              std::vector<std::pair<std::string, Value>> props) {
  storage::EdgeRecord rec{{}, intern_name(g.interner, type).value()};
  for (auto& [name, v] : props) rec.properties.emplace_back(intern_name(g.interner, name).value(), std::move(v));
  ASSERT_TRUE(storage::backend_add_edge(g.backend, s, t, std::move(rec)).ok());
}

// Several node types, typed and mixed columns, nulls, titles, a deleted node
// and a deleted edge in the middle, edges with properties.
DirGraph sample_graph(storage::GraphBackend backend) {
  // The backend is passed in so that one fixture serves both the memory and the mapped form. The
  // graph owns it from here on.
  DirGraph g = DirGraph::from_backend(std::move(backend));
  g.library_version = "0.19.6";
  // Writes one node and returns its slot. In this fresh graph the five calls below take slots 0 to
  // 4, which is what the tests rely on when they look at node 0 and expect slot 1 to be vacant.
  auto node = [&](Value id, Value title, std::string_view type, NodeProperties props) {
    return write_node_row(g, std::move(id), std::move(title), type, std::move(props)).value();
  };
  std::uint32_t ann = node(Value("ann"), Value("Ann"), "Person",
                           {{"age", Value(41)},
                            {"score", Value(2.5)},
                            {"born", Value(Date{3000})},
                            {"misc", Value("text")},
                            {"ok", Value(true)}});
  // Exists to be deleted further down. Its slot lies between ann and bob, so a writer that closed
  // up the numbering would move each later node and change the endpoints of their relationships.
  std::uint32_t gone = node(Value("gone"), Value("Gone"), "Person", {{"age", Value(1)}});
  // Bob shares keys with Ann but not their types: "misc" is a text there and an integer here,
  // "age" is null, and "tags" is a list that itself mixes a text and an integer. The Person
  // columns thus have to cope with mixed and absent values.
  std::uint32_t bob =
      node(Value("bob"), Value::null(), "Person",
           {{"age", Value::null()}, {"misc", Value(7)}, {"tags", Value(ValueList{Value("a"), Value(2)})}});
  // An integer id beside the text ids of the other nodes, so ids of both types have to keep their
  // type through a save.
  std::uint32_t oslo = node(Value(17), Value("Oslo"), "City", {{"pop", Value(std::int64_t{709000})}});
  // A type whose single node has no properties still needs a section of its own; the truncation
  // test counts three column sections and cuts into this one.
  std::uint32_t empty = node(Value("e"), Value("E"), "Tag", {});
  EXPECT_TRUE(storage::backend_remove_node(g.backend, gone).ok());
  add_edge(g, ann, bob, "KNOWS", {{"since", Value(2019)}, {"b", Value("x")}, {"a", Value(1.25)}});
  add_edge(g, bob, ann, "KNOWS", {});
  add_edge(g, ann, oslo, "LIVES_IN", {{"from", Value(Date{100})}});
  add_edge(g, bob, oslo, "LIVES_IN", {});
  storage::backend_remove_edge(g.backend, 1);
  add_edge(g, empty, ann, "TAGS", {{"w", Value::null()}});
  EXPECT_TRUE(upsert_connection_type_metadata(g, "KNOWS", "Person", "Person", {{"since", "Int64"}}).ok());
  // Out of order and with one pair twice on purpose. The round trip expects the loaded list sorted
  // and without the repeat: City/pop, then Person/age.
  g.property_index_keys = {{"Person", "age"}, {"City", "pop"}, {"Person", "age"}};
  g.schema.schema.emplace();
  g.schema.schema->node_schemas["Person"].required_fields = {"age"};
  g.schema.schema->node_schemas["Person"].field_types = {{"age", "int"}};
  g.schema.schema->connection_schemas["KNOWS"].source_type = "Person";
  g.schema.ddl_not_null_constraints = {{"Person", "age"}};
  // This pair, the log position and the constraint name below are state beside the nodes and
  // relationships. describe does not show them, so the round-trip test compares them one by one.
  g.cdc_handoff = std::pair<std::uint64_t, std::uint64_t>{3, 41};
  g.checkpoint_lsn = 77;
  g.schema.constraint_names["person_age"] =
      NamedConstraint{ConstraintKind::NotNull, "Person", ConstraintEntity::Node, {"age"}};
  return g;
}

// Gives each test a fresh directory and a default file path inside it, and removes the directory
// with its contents afterwards. Tests that inspect the directory listing depend on nothing else
// being written there.
class GraphFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so the template has to be a writable array
    // and not a pointer to a string literal.
    char tmpl[] = "/tmp/tessel_graph_file_test_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/g.tqz";
  }
  void TearDown() override { fsys::remove_all(dir_); }
  std::string dir_, path_;
};

TEST_F(GraphFileTest, RoundTripKeepsEverySlotValueTypeAndKey) {
  for (bool mapped : {false, true}) {
    SCOPED_TRACE(mapped ? "mapped" : "memory");
    SharedDirGraph g =
        make_cow<DirGraph>(sample_graph(mapped ? storage::GraphBackend::mapped() : storage::GraphBackend::memory()));
    // Taken before the save, so the expectation does not depend on anything that saving does to
    // the graph behind the shared handle.
    std::vector<std::string> before = describe(*g);
    ASSERT_TRUE(save_graph(g, path_, false).ok());
    auto bytes = graph_to_bytes(g);
    ASSERT_TRUE(bytes.ok());
    EXPECT_EQ(*bytes, slurp(path_)) << "to_bytes writes what a save writes";

    auto loaded = load_graph_file(path_);
    ASSERT_TRUE(loaded.ok()) << loaded.error().to_string();
    const DirGraph& h = *loaded->graph;
    EXPECT_EQ(describe(h), before);
    // The load was given no storage mode, so the backend kind has to come from the file itself: a
    // graph saved from a mapped backend opens mapped, and one saved from memory opens in memory.
    EXPECT_EQ(h.backend.innermost().kind(), mapped ? storage::BackendKind::Mapped : storage::BackendKind::Memory);
    EXPECT_TRUE(h.backend.heap().graph.node(0)->is_columnar());
    EXPECT_TRUE(h.backend.heap().graph.drops_node_slots_unvisited()) << "every node a row of its store";
    EXPECT_FALSE(h.backend.heap().graph.drops_edge_slots_unvisited()) << "a text in a relationship's block";
    EXPECT_EQ(h.backend.heap().graph.node(1), nullptr) << "the deleted slot stays a tombstone";
    EXPECT_EQ(h.property_index_keys,
              (std::vector<std::pair<std::string, std::string>>{{"City", "pop"}, {"Person", "age"}}));
    EXPECT_EQ(h.oldest_writer, "0.19.6");
    ASSERT_TRUE(h.schema.schema.has_value());
    // The optional is asserted to hold a value first, because dereferencing an empty one on this
    // line would be undefined behaviour and not a test failure.
    EXPECT_EQ(*h.schema.schema, *g->schema.schema);
    EXPECT_EQ(h.schema.constraint_names, g->schema.constraint_names);
    EXPECT_EQ(h.cdc_handoff, g->cdc_handoff);
    EXPECT_EQ(h.checkpoint_lsn, 77u);
    EXPECT_EQ(h.schema.ddl_not_null_constraints, g->schema.ddl_not_null_constraints);
    EXPECT_EQ(h.connection_type_metadata->at("KNOWS").property_types.at("since"), "Int64");
    // sample_graph sets no metadata for Person by hand; the type recorded for "age" comes from
    // writing the nodes. Bob's null age must not turn it into something other than Int64.
    EXPECT_EQ(h.node_type_metadata->at("Person").at("age"), "Int64");

    auto from_bytes = load_graph_bytes(*bytes);
    ASSERT_TRUE(from_bytes.ok()) << from_bytes.error().to_string();
    EXPECT_EQ(describe(*from_bytes->graph), before);
    // Saving the loaded graph again gives the same bytes.
    SharedDirGraph again = loaded->graph;
    EXPECT_EQ(graph_to_bytes(again).value(), *bytes);
    if (mapped) {
      // A mapped load has a private scratch directory that goes with the
      // graph; arrays this small stay on the heap, so no type spilled into it.
      std::vector<std::string> dirs = loaded->scratch->dirs();
      // dirs is a copy of the names, so it can still be used after the assignment below has
      // replaced the load result and released the scratch handle the names came from.
      ASSERT_EQ(dirs.size(), 1u);
      EXPECT_TRUE(fsys::exists(dirs[0]));
      EXPECT_FALSE(fsys::exists(dirs[0] + "/type_1"));
      loaded = Result<LoadedGraph>(LoadedGraph{});
      EXPECT_FALSE(fsys::exists(dirs[0]));
    }
  }
}

// A graph large enough for its topology to be read in parts, of one node
// type (whose nodes the topology read makes naming their rows) and of two
// (whose rows are bound once the stores are filled), with vacant slots
// between the nodes: every node reads back with its own row.
TEST_F(GraphFileTest, LargeGraphsReadEachNodesRowWhetherOfOneTypeOrOfSeveral) {
  for (bool two_types : {false, true}) {
    SCOPED_TRACE(two_types ? "two types" : "one type");
    SharedDirGraph g = make_cow<DirGraph>(DirGraph::from_backend(storage::GraphBackend::memory()));
    DirGraph& built = dir_graph_make_mut(g);
    // Counting from zero, ids equal slots until the two removals, and removals leave later slots
    // where they are. The last node is therefore slot 131099 in both rounds.
    constexpr std::int64_t kNodes = 131100;
    for (std::int64_t i = 0; i < kNodes; ++i) {
      // In the two-type round each third node, starting with 0, is a Q: 43700 of the 131100. Rows
      // of the two stores then interleave along the slots, so a row number cannot be worked out
      // from the slot alone.
      const std::string_view type = two_types && i % 3 == 0 ? "Q" : "P";
      ASSERT_TRUE(write_node_row(built, Value(i), Value::null(), type, {{"age", Value(i % 90)}}).ok());
    }
    // Neither 5 nor 70000 is divisible by 3, so both removed nodes are of type P in both rounds.
    // That is why the expected row below drops by two whichever round is running.
    for (NodeIndex n : {NodeIndex{5}, NodeIndex{70000}})
      ASSERT_TRUE(storage::backend_remove_node(built.backend, n).ok());
    add_edge(built, 1, 2, "KNOWS", {});
    const std::vector<std::string> before = describe(*g);
    ASSERT_TRUE(save_graph(g, path_, false).ok());
    auto loaded = load_graph_file(path_);
    ASSERT_TRUE(loaded.ok()) << loaded.error().to_string();
    EXPECT_EQ(describe(*loaded->graph), before);
    // Rows number the live nodes of one type from 0. With one type, 131100 nodes less 2 removed
    // leave 131098 rows, so the last node has row 131097, which is kNodes - 3. With two types, the
    // 43700 Q nodes have a store of their own and the last P node has row 87397.
    EXPECT_EQ(loaded->graph->backend.heap().graph.node(kNodes - 1)->row(), kNodes - 3 - (two_types ? kNodes / 3 : 0));
    EXPECT_TRUE(loaded->graph->backend.heap().graph.drops_node_slots_unvisited());
  }
}

TEST_F(GraphFileTest, TruncatedAndDamagedFilesAreRefusedWithTheirTexts) {
  DirGraph g = sample_graph(storage::GraphBackend::memory());
  ContainerPieces pieces = encode_container(g).value();
  std::string bytes = assemble_container(pieces).value();
  // The offsets follow the layout of the assembled file: the fixed header, the head, the topology,
  // the column sections, and the seal at the very end. A change to that order has to be followed
  // here, or the damage below lands in another section.
  std::size_t topo_at = kHeaderSize + pieces.head.size();
  std::size_t last_at = bytes.size() - kHeadSealSize - pieces.column_sections.back().size();
  ASSERT_EQ(pieces.column_sections.size(), 3u);  // City, Person, Tag

  // Removes the seal and one byte more. Taking off the seal alone would leave the last column
  // section whole; the extra byte makes the Tag section one byte short, and that is the section
  // the message has to name.
  spit(path_, bytes.substr(0, bytes.size() - kHeadSealSize - 1));
  auto cut = load_graph_file(path_);
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(io_message(cut.error()), fmt::format("file is truncated — columns:Tag section needs {} bytes at offset {}",
                                                 pieces.column_sections.back().size(), last_at));

  // One flipped bit inside the topology leaves each length and offset as it was, so the bounds
  // checks pass and the digest is what catches it. Both digests are worked out here from the
  // intact and the damaged bytes, which pins the whole message, hexadecimal values included.
  std::string flipped = bytes;
  flipped[topo_at + 3] ^= 0x40;
  std::uint32_t recorded = section_crc32(pieces.topology);
  std::uint32_t computed = section_crc32(std::string_view(flipped).substr(topo_at, pieces.topology.size()));
  auto bad = load_graph_bytes(flipped);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(io_message(bad.error()),
            fmt::format("the 'topology' section of this .tqz file is corrupt — it does not match the CRC32 digest "
                        "recorded when the file was written (recorded 0x{:08x}, computed 0x{:08x}). Restore the file "
                        "from a backup or rebuild the graph from its source.",
                        recorded, computed));
  // Two bytes are shorter than a header can be. The size has to be checked before a header field
  // is read.
  EXPECT_EQ(io_message(load_graph_bytes("RG").error()), "Byte buffer is too small to be a valid tessel graph.");
}

TEST_F(GraphFileTest, FailedRenameKeepsThePreviousFile) {
  SharedDirGraph g = make_cow<DirGraph>(sample_graph(storage::GraphBackend::memory()));
  ASSERT_TRUE(save_graph(g, path_, true).ok());
  std::string first = slurp(path_);
  // The graph must differ from the saved one. Otherwise a save that did overwrite the file could
  // leave the same bytes, and the comparison with first would prove nothing.
  ASSERT_TRUE(write_node_row(dir_graph_make_mut(g), Value("z"), Value("Z"), "Person", {}).ok());

  // The file system object has to be declared before the scope that installs it. Destruction runs
  // in reverse, so the scope ends while the object it refers to still exists.
  platform::FaultInjectingFileSystem faults;
  platform::ScopedFileSystem scoped(faults);
  faults.fail(platform::FsOp::Rename, EIO);
  ASSERT_FALSE(save_graph(g, path_, true).ok());
  EXPECT_EQ(slurp(path_), first);
  // A save writes its bytes under another name and then renames them over the target. A failed
  // rename therefore has two duties, leaving the old file as it was and removing the new one, and
  // the listing checks the second.
  std::vector<std::string> names;
  for (const auto& e : fsys::directory_iterator(dir_)) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"g.tqz"}) << "no temporary file is left behind";
  // Without this the injected EIO would still apply to the rename of the next save.
  faults.clear();
  // A path that ends in a slash names a directory, and the save picks the file name graph.tqz
  // inside it.
  ASSERT_TRUE(save_graph(g, dir_ + "/", false).ok());
  EXPECT_TRUE(fsys::exists(dir_ + "/graph.tqz"));
}

TEST_F(GraphFileTest, LargeFilesAreMappedAndDirectoriesAreNotGraphFiles) {
  SharedDirGraph g = make_cow<DirGraph>(DirGraph::create());
  // Seed of a 64-bit xorshift generator. The state must never be zero, since shifts and
  // exclusive-ors of zero stay zero. A fixed seed keeps the file the same from run to run.
  std::uint64_t x = 88172645463325252ULL;
  for (int i = 0; i < 12000; ++i) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    // Shifting right by 11 leaves 53 bits, which a double holds exactly. The 12000 values thus
    // carry 53 pseudo-random bits each, nearly 80 kB that compression cannot remove. A regular
    // series would shrink and could leave the file below the mapping threshold.
    ASSERT_TRUE(write_node_row(dir_graph_make_mut(g), Value(i), Value::null(), "N",
                               {{"r", Value(static_cast<double>(x >> 11))}})
                    .ok());
  }
  ASSERT_TRUE(save_graph(g, path_, false).ok());
  // Guards the premise of the test. If the threshold grew past this file, the map count below
  // would fail for a reason that has nothing to do with the reader.
  ASSERT_GE(fsys::file_size(path_), kMapThreshold);
  // No fault is set here; the object serves as a counter of file system calls. It is installed
  // after the save, so the single map call counted belongs to the load.
  platform::FaultInjectingFileSystem faults;
  platform::ScopedFileSystem scoped(faults);
  auto loaded = load_graph_file(path_);
  ASSERT_TRUE(loaded.ok()) << loaded.error().to_string();
  EXPECT_EQ(faults.calls(platform::FsOp::Map), 1u);
  EXPECT_EQ(describe(*loaded->graph), describe(*g));

  LoadOptions mapped;
  mapped.storage_mode = StorageMode::Mapped;
  // dir_ is an ordinary directory, yet the refusal has to name the requested storage mode and not
  // come out as a generic read error. Searching backwards from position 0 makes this a test of the
  // beginning of the text.
  auto dir = load_graph_file(dir_, mapped);
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(
      io_message(dir.error()).rfind("this graph is a disk-mode directory, which cannot be converted to 'mapped'", 0),
      0u);
  auto missing = load_graph_file(dir_ + "/nope.tqz");
  ASSERT_FALSE(missing.ok());
  // Only the beginning is compared, because the rest of the text is the operating system's wording
  // of the error and differs between platforms.
  EXPECT_EQ(io_message(missing.error()).rfind("opening '" + dir_ + "/nope.tqz': ", 0), 0u)
      << io_message(missing.error());
}

// Properties a store holds outside its columns travel in the overflow column
// and come back there; a key the type does not declare travels in a column.
TEST_F(GraphFileTest, OverflowColumnRoundTrips) {
  SharedDirGraph g = make_cow<DirGraph>(DirGraph::create());
  DirGraph& w = dir_graph_make_mut(g);
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(write_node_row(w, Value(i), Value::null(), "Person", {{"age", Value(40 + i)}}).ok());
  // Declares "nick" and "score" without giving them a column, which is the state in which their
  // values belong in the overflow. "ghost" is interned below but deliberately left out of this
  // list.
  update_node_type_metadata(w, "Person", {{"nick", "String"}, {"score", "Float64"}, {"age", "Int64"}});
  const InternedKey nick = intern_name(w.interner, "nick").value();
  const InternedKey score = intern_name(w.interner, "score").value();
  const InternedKey ghost = intern_name(w.interner, "ghost").value();
  const InternedKey age = intern_name(w.interner, "age").value();
  // Row 0: two overflow values; row 1: none; row 2: an undeclared key and
  // an age the column already holds (the column wins).
  std::string r0 = storage::overflow_encode_record({{nick, Value("Bø")}, {score, Value(-0.0)}});
  std::string r2 = storage::overflow_encode_record({{ghost, Value(ValueList{Value(1), Value("x")})}, {age, Value(9)}});
  // One offset more than there are rows: row i occupies the bytes from offs[i] up to offs[i + 1].
  // Row 1 starts and ends at the length of r0 and so has no record, and the last offset equals the
  // length of the data.
  std::vector<std::uint64_t> offs{0, r0.size(), r0.size(), r0.size() + r2.size()};
  std::string data = r0 + r2;
  storage::ColumnStore* store = ensure_column_store_for_push(w, "Person").value();
  // The two arrays are put straight into the store, past the normal write path. They have to agree
  // with each other and with the three rows, because the readers find a record through the
  // offsets.
  store->overflow_offsets =
      make_cow<storage::MmapOrVec<std::uint64_t>>(storage::MmapOrVec<std::uint64_t>::from_values(offs).value());
  store->overflow_data = make_cow<storage::MmapOrVec<std::uint8_t>>(
      storage::MmapOrVec<std::uint8_t>::from_values(
          std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()))
          .value());
  std::vector<std::string> before = describe(*g);
  // Makes sure that reading already sees the overflow values in the graph as built. If describe
  // missed them on both sides, the comparison after the load would succeed without testing them.
  ASSERT_NE(before[0].find("nick="), std::string::npos) << before[0];
  ASSERT_NE(before[2].find("ghost="), std::string::npos) << before[2];

  std::string bytes = graph_to_bytes(g).value();
  auto loaded = load_graph_bytes(bytes);
  ASSERT_TRUE(loaded.ok()) << loaded.error().to_string();
  EXPECT_EQ(describe(*loaded->graph), before);
  const DirGraph& h = *loaded->graph;
  auto view = storage::resolve_node_view(h.backend, 0);
  ASSERT_TRUE(view && view->is_columnar());
  EXPECT_TRUE(view->store->overflow_offsets) << "overflow values stay in the overflow column";
  // The declared key must not gain a column on the way. If it did, the overflow record and the
  // column would be two places for one value.
  EXPECT_FALSE(view->store->key_slots->slot_of(nick).has_value());
  EXPECT_TRUE(view->store->key_slots->slot_of(ghost).has_value()) << "an undeclared key gets a column";
  SharedDirGraph again = loaded->graph;
  // The first save already moved "ghost" out of the overflow into a column, so saving the loaded
  // graph starts from the form that was written and gives the same bytes.
  EXPECT_EQ(graph_to_bytes(again).value(), bytes);

  // A reader refuses an overflow record whose key the type does not declare:
  // the same sections under a head that no longer declares "nick".
  ContainerPieces pieces = encode_container(*g).value();
  // A copy, so that the graph behind g keeps its declarations. The metadata map is copied as well,
  // changed, and put back as a new shared value.
  DirGraph stripped = *g;
  auto types = *stripped.node_type_metadata;
  types["Person"].erase("nick");
  stripped.node_type_metadata = make_cow<NodeTypeMetadata>(std::move(types));
  metadata::FileMetadata meta = file_metadata_from_graph(stripped);
  // The new head describes sections that are not encoded again, so the version, the compressed
  // size and the column layout are taken from the original pieces, and the digests are computed
  // over the same bytes. What differs for the reader is the missing declaration of "nick".
  meta.core_data_version = pieces.core_data_version;
  meta.topology_compressed_size = pieces.topology.size();
  meta.section_digests["topology"] = section_crc32(pieces.topology);
  // Person is the only node type in this graph, so its column section is the first and last one.
  meta.section_digests["columns:Person"] = section_crc32(pieces.column_sections[0]);
  meta.column_sections = metadata::read_file_metadata_json(pieces.head).value().column_sections;
  pieces.head = metadata::write_file_metadata_head(meta);
  auto refused = load_graph_bytes(assemble_container(pieces).value());
  ASSERT_FALSE(refused.ok());
  // The message gives the key as a number and not as a name. Row 0 is the first with a record, and
  // "score" in the same record is still declared, so the refusal can only be about "nick".
  EXPECT_EQ(io_message(refused.error()),
            fmt::format("overflow record of 'Person' row 0 names property key {}, which the node type does not declare",
                        nick.value));
}

TEST(SaveStampTest, OldestWriterKeepsOnlyAnOlderRelease) {
  // Each pair is the recorded oldest writer and what stamping by release 0.19.6 must leave. An
  // older version stays, suffix included; a newer, empty or unreadable one gives way to the
  // current release.
  for (auto [recorded, kept] : std::vector<std::pair<std::string, std::string>>{{"0.18.2", "0.18.2"},
                                                                                {"0.18.2-dev", "0.18.2-dev"},
                                                                                {"0.20.0", "0.19.6"},
                                                                                {"", "0.19.6"},
                                                                                {"x.y", "0.19.6"}}) {
    DirGraph g = DirGraph::create();
    g.oldest_writer = recorded;
    // A version that stamping has to overwrite. It is lower than each recorded version above, so a
    // mix-up of the two fields would show in the results.
    g.library_version = "0.1.0";
    stamp_library_version(g);
    EXPECT_EQ(g.oldest_writer, kept) << recorded;
    EXPECT_EQ(g.library_version, "0.19.6");
  }
}

TEST(SaveStampTest, MetadataRecordsOnlyAnOlderWriter) {
  // The field is written when it says something the file's own writer does not. A version equal to
  // the current one, newer, empty or unreadable is left out, and a reader then falls back to the
  // writer, as the end of the test shows.
  for (auto [stored, written] :
       std::vector<std::pair<std::string, std::optional<std::string>>>{{"0.18.2", "0.18.2"},
                                                                       {"0.19.6", std::nullopt},
                                                                       {"0.20.0", std::nullopt},
                                                                       {"", std::nullopt},
                                                                       {"x.y", std::nullopt}}) {
    DirGraph g = DirGraph::create();
    g.oldest_writer = stored;
    EXPECT_EQ(file_metadata_from_graph(g).oldest_writer, written) << stored;
  }
  // A graph read back from a file without the field takes its writer.
  SharedDirGraph shared = make_cow<DirGraph>(DirGraph::create());
  auto loaded = load_graph_bytes(graph_to_bytes(shared).value());
  ASSERT_TRUE(loaded.ok()) << loaded.error().to_string();
  // The new graph had nothing older recorded, so the save left the field out. The value found here
  // has to come from the library version stamped into the file.
  EXPECT_EQ(loaded->graph->oldest_writer, "0.19.6");
}

TEST(SaveStampTest, MetadataListsTheCachedConnectivityInNameOrder) {
  DirGraph g = DirGraph::create();
  // Triples are source, connection, target and count. Sorting compares bytes, so "B" comes before
  // "a"; within source "a" the connection R comes before S, and within R the target "a" comes
  // before "b". The counts take no part and only show which input each triple came from.
  g.type_connectivity.set(std::vector<ConnectivityTriple>{
      {"b", "R", "a", 1}, {"a", "S", "a", 2}, {"a", "R", "b", 3}, {"a", "R", "a", 4}, {"B", "R", "a", 5}});
  EXPECT_EQ(file_metadata_from_graph(g).type_connectivity,
            (std::vector<ConnectivityTriple>{
                {"B", "R", "a", 5}, {"a", "R", "a", 4}, {"a", "R", "b", 3}, {"a", "S", "a", 2}, {"b", "R", "a", 1}}));
  // A list the load derived from the edge counts, in connection order, is
  // still left out of the save.
  metadata::FileMetadata meta;
  meta.edge_type_counts = std::unordered_map<std::string, std::uint64_t>{{"A", 1}, {"B", 2}};
  meta.connection_type_metadata["A"] = metadata::ConnectionTypeMetadata{{"Z"}, {"Z"}, {}};
  meta.connection_type_metadata["B"] = metadata::ConnectionTypeMetadata{{"Y"}, {"Y"}, {}};
  DirGraph loaded = DirGraph::create();
  restore_graph_state(meta, loaded, true);
  // Derivation goes by connection name, A before B, which puts source Z before Y. That is not the
  // name order a stored list would have, so the omission checked next cannot depend on the list
  // being sorted.
  ASSERT_EQ(loaded.type_connectivity.get(), (std::vector<ConnectivityTriple>{{"Z", "A", "Z", 1}, {"Y", "B", "Y", 2}}));
  // Leaving the list out means the next load derives it again from the edge counts. Writing it
  // would turn a derived list into a recorded one.
  EXPECT_FALSE(file_metadata_from_graph(loaded).type_connectivity.has_value());
}

TEST(SaveStampTest, LoadedGraphsCarryTheirWritersAdvisories) {
  DirGraph g = sample_graph(storage::GraphBackend::memory());
  // The sample declares KNOWS from Person to Person; this gives the same connection a second
  // source type. The advisory expected below names this connection and no other.
  ASSERT_TRUE(upsert_connection_type_metadata(g, "KNOWS", "City", "Person", {}).ok());
  // Older than the current release, so the stamping during the save keeps it. The advisories of
  // the load are tied to the writer recorded here.
  g.oldest_writer = "0.18.5";
  SharedDirGraph shared = make_cow<DirGraph>(std::move(g));
  auto loaded = load_graph_bytes(graph_to_bytes(shared).value());
  ASSERT_TRUE(loaded.ok()) << loaded.error().to_string();
  EXPECT_EQ(loaded->graph->oldest_writer, "0.18.5");
  ASSERT_EQ(loaded->advisories.size(), 1u);
  EXPECT_EQ(loaded->advisories[0].code, "folded_history_edges");
  EXPECT_EQ(loaded->advisories[0].affected, std::vector<std::string>{"KNOWS"});
}

// The declarations a graph carries besides its data come back from a save:
// schema, ontology with its managed labels, the automatic id counter, and the
// declared indexes, built again from the stored nodes on first write access.
TEST(SaveStampTest, DeclarationsCountersAndIndexesSurviveSaveAndLoad) {
  DirGraph g = DirGraph::create();
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(write_node_row(g, Value(std::int64_t{i}), Value::null(), "Dog",
                               NodeProperties{{"v", Value(std::int64_t{i % 2})}, {"w", Value(std::int64_t{i})}})
                    .ok());
  }
  // With ids 0 to 3, "v" alternates 0, 1, 0, 1 and "w" equals the id. The lookups below then have
  // known answers: v = 1 finds two nodes, w = 2 finds one, and the composite pair (3, 1) finds the
  // last node.
  ASSERT_TRUE(rebuild_property_index(g, "Dog", "v").ok());
  ASSERT_TRUE(rebuild_range_index(g, "Dog", "w").ok());
  // Declared as (w, v): the key order is the index's own and is kept.
  ASSERT_TRUE(rebuild_composite_index(g, "Dog", {"w", "v"}).ok());
  SchemaDefinition schema;
  schema.node_schemas["Dog"].required_fields = {"v"};
  g.schema.schema = schema;
  OntologyStore onto;
  // The largest unsigned 32-bit number. A reader or writer that went through a signed or narrower
  // type would return something else.
  onto.version = 4294967295u;
  onto.enforcement = EnforcementLevel::Warn;
  onto.classes["Animal"].abstract = true;
  onto.classes["Dog"].is_a = "Animal";
  onto.classes["Dog"].enforcement_overrides = {{"required", EnforcementLevel::Error}};
  // One bound is absent and the other is 3, so absence has to be stored as such and not as zero.
  onto.relationships["CHASES"].cardinality = CardinalityDecl{std::nullopt, 3};
  g.ontology.ontology = std::make_shared<const OntologyStore>(onto);
  g.managed_labels = {{"Animal", ManagedLabelMode::Open}};
  g.next_node_id = 42;
  const auto postings = [](const DirGraph& d) {
    // Looking up an index that is not there throws from at, so a missing index fails the test
    // instead of passing as an empty answer. The composite lookup gives its values in the declared
    // key order, w first.
    return std::tuple{
        *d.indexes.property.at({"Dog", "v"}).lookup(Value(std::int64_t{1})),
        *d.indexes.range.at({"Dog", "w"}).lookup(Value(std::int64_t{2})),
        *d.indexes.composite.at({"Dog", {"w", "v"}}).lookup({Value(std::int64_t{3}), Value(std::int64_t{1})})};
  };
  // Computed before the graph is moved into the shared handle; afterwards g can no longer be read.
  const auto expected = postings(g);

  SharedDirGraph shared = make_cow<DirGraph>(std::move(g));
  auto loaded = load_graph_bytes(graph_to_bytes(shared).value());
  ASSERT_TRUE(loaded.ok()) << loaded.error().to_string();
  const DirGraph& back = *loaded->graph;
  EXPECT_EQ(back.schema.schema, schema);
  ASSERT_NE(back.ontology.ontology, nullptr);
  EXPECT_EQ(*back.ontology.ontology, onto);
  EXPECT_EQ(back.managed_labels, (std::map<std::string, ManagedLabelMode>{{"Animal", ManagedLabelMode::Open}}));
  EXPECT_FALSE(back.ontology.class_ancestor_keys.empty()) << "the derived checks follow the loaded store";
  EXPECT_EQ(back.next_node_id, 42u);
  // The load brings back the index declarations but leaves the building for later. The postings
  // can therefore be compared only after graph_mut below, which does the pending work before it
  // hands out the graph.
  EXPECT_TRUE(back.pending_index_work);
  DirGraph* writable = graph_mut(loaded->graph).value();
  EXPECT_EQ(postings(*writable), expected);
  // Building the indexes must not add to the declarations: the property list still has its single
  // pair, and the composite list keeps w before v.
  EXPECT_EQ(writable->property_index_keys, (std::vector<std::pair<std::string, std::string>>{{"Dog", "v"}}));
  EXPECT_EQ(writable->composite_index_keys,
            (std::vector<std::pair<std::string, std::vector<std::string>>>{{"Dog", {"w", "v"}}}));
}

// Vectors and time series are saved on their node slots, holes included, and
// a vacuum of the loaded graph keeps them on their nodes.
TEST(SaveStampTest, EmbeddingsAndTimeSeriesSurviveSaveLoadAndVacuum) {
  DirGraph g = DirGraph::create();
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(write_node_row(g, Value(std::int64_t{i}), Value::null(), "Doc", NodeProperties{}).ok());
  }
  ASSERT_TRUE(remove_graph_node(g, 1).ok());  // a hole at slot 1
  embeddings::EmbeddingStore store = embeddings::embedding_store_new_with_metric(2, std::string("dot_product"));
  store.model = "m";
  // Vectors are added in the order 3, 0, 2, so their positions inside the store do not follow the
  // node slots. Slot 1 is the hole and gets none. The first component and the text hash both carry
  // the slot, which shows later whether a vector or a hash went to the wrong node.
  for (std::uint64_t slot : {3u, 0u, 2u}) {
    const float v[2] = {static_cast<float>(slot), 0.5f};
    ASSERT_TRUE(embeddings::embedding_store_set(store, slot, v).ok());
    store.text_hashes[slot] = 1000 + slot;
  }
  g.node_embeddings.make_mut().emplace(std::pair{std::string("Doc"), std::string("body_emb")}, store);
  // A store that has a dimension but no vectors. It must come back as an empty store of dimension
  // 3 and not disappear, hence the count of two stores below.
  g.node_embeddings.make_mut().emplace(std::pair{std::string("Doc"), std::string("empty_emb")},
                                       embeddings::embedding_store_new_with_metric(3, std::nullopt));
  // The channels are given with "temp" before "rain", the reverse of name order, and each has one
  // value for each of the two dates, as the reader requires.
  g.node_timeseries.make_mut()[3] = NodeTimeseries{{Date{0}, Date{40}}, {{"temp", {1.5, 2.5}}, {"rain", {0.0, 1.0}}}};

  SharedDirGraph shared = make_cow<DirGraph>(std::move(g));
  auto loaded = load_graph_bytes(graph_to_bytes(shared).value());
  ASSERT_TRUE(loaded.ok()) << loaded.error().to_string();
  // Compares the maps in both directions, the norms, the hashes and the metric as well as the
  // vectors, so a load that rebuilt one of them differently is noticed even when lookups still
  // work.
  const auto same_store = [](const embeddings::EmbeddingStore& a, const embeddings::EmbeddingStore& b) {
    return a.dimension == b.dimension && a.data == b.data && a.slot_to_entity == b.slot_to_entity &&
           a.entity_to_slot == b.entity_to_slot && a.text_hashes == b.text_hashes && a.metric == b.metric &&
           a.model == b.model && a.norms == b.norms;
  };
  ASSERT_EQ(loaded->graph->node_embeddings->size(), 2u);
  for (const auto& [key, original] : *shared->node_embeddings)
    EXPECT_TRUE(same_store(loaded->graph->node_embeddings->at(key), original)) << key.second;
  EXPECT_EQ(*loaded->graph->node_timeseries, *shared->node_timeseries);

  DirGraph& back = dir_graph_make_mut(loaded->graph);
  // Slot numbers may change here, and the embeddings and series are keyed by slot. They have to be
  // moved along with their nodes, so the checks below find each node by id and never by its old
  // slot.
  ASSERT_TRUE(vacuum(back).ok());
  auto slot_of = [&](std::int64_t id) {
    auto it = storage::iter_node_indices(back.backend);
    while (auto n = it.next())
      if (*storage::backend_node_id(back.backend, *n) == Value(id)) return *n;
    // Returned when no node has the id. It lies far outside this small graph, so the lookups that
    // use it fail and do not hit another node.
    return std::uint32_t{999};
  };
  const embeddings::EmbeddingStore& moved = back.node_embeddings->at({"Doc", "body_emb"});
  EXPECT_EQ(embeddings::embedding_store_get(moved, slot_of(3))->vector, (std::vector<float>{3.0f, 0.5f}));
  EXPECT_EQ(moved.text_hashes.at(slot_of(3)), 1003u);
  EXPECT_EQ(back.node_timeseries->at(slot_of(3)).channels.at("rain"), (std::vector<double>{0.0, 1.0}));
}

// Relationship embeddings mark the file as core data version 4, which the
// reader demands for them; a file without them stays at version 3.
TEST(SaveStampTest, RelationshipEmbeddingsAreSavedAsCoreDataVersionFour) {
  DirGraph g = DirGraph::create();
  for (int i = 0; i < 2; ++i)
    ASSERT_TRUE(write_node_row(g, Value(std::int64_t{i}), Value::null(), "Doc", NodeProperties{}).ok());
  // name_key works from the text alone and does not touch the interner. The name has to be
  // interned first, or the key in the record could not be turned back into a name when the graph
  // is written.
  ASSERT_TRUE(intern_name(g.interner, "CITES").ok());
  ASSERT_TRUE(g.backend.heap_mut().graph.add_edge(0, 1, storage::EdgeRecord{{}, name_key("CITES")}).ok());
  // Reads the version from bytes 5 and 6 of the container, low byte first: 03 00 is 3. The cast to
  // unsigned char keeps a byte of 0x80 or more from being extended with its sign and filling the
  // upper bits.
  const auto core_version = [](const std::string& bytes) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[5])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[6])) << 8;
  };
  // A copy goes into the handle, so g stays here to receive the embeddings. The two saves then
  // differ in the embeddings alone.
  SharedDirGraph plain = make_cow<DirGraph>(DirGraph(g));
  const std::string without = graph_to_bytes(plain).value();
  EXPECT_EQ(core_version(without), 3u);

  embeddings::EmbeddingStore store = embeddings::embedding_store_new_with_metric(2, std::nullopt);
  const float v[2] = {1.0f, 2.0f};
  // In a relationship store the entity number is the slot of the relationship. The graph has one
  // relationship, in slot 0.
  ASSERT_TRUE(embeddings::embedding_store_set(store, 0, v).ok());
  g.relationship_embeddings.make_mut().emplace(std::pair{std::string("CITES"), std::string("why_emb")}, store);
  SharedDirGraph shared = make_cow<DirGraph>(std::move(g));
  const std::string with = graph_to_bytes(shared).value();
  EXPECT_EQ(core_version(with), 4u);
  auto loaded = load_graph_bytes(with);
  ASSERT_TRUE(loaded.ok()) << loaded.error().to_string();
  const embeddings::EmbeddingStore& back = loaded->graph->relationship_embeddings->at({"CITES", "why_emb"});
  EXPECT_EQ(embeddings::embedding_store_get(back, 0)->vector, (std::vector<float>{1.0f, 2.0f}));
  ASSERT_TRUE(load_graph_bytes(without).ok());
}

// The payload readers refuse what does not hold together.
TEST(PayloadSectionTest, InconsistentEmbeddingPayloadsAreRefused) {
  NodeEmbeddingStores stores;
  embeddings::EmbeddingStore store = embeddings::embedding_store_new_with_metric(1, std::nullopt);
  const float v[1] = {1.0f};
  // Entity 128 is the smallest number whose variable-length form needs two bytes: seven zero bits
  // with the continuation mark give 0x80, and the next byte adds 1 times 128.
  ASSERT_TRUE(embeddings::embedding_store_set(store, 128, v).ok());
  stores.emplace(std::pair{std::string("A"), std::string("x_emb")}, store);
  std::vector<std::uint8_t> bytes = embeddings::encode_embeddings_payload(stores).value();
  // count, "A", "x_emb", dimension 1, 1 float, {128 -> 0}: entity 128 is 0x80 0x01.
  const std::vector<std::uint8_t> head = {1, 1, 'A', 5, 'x', '_', 'e', 'm', 'b', 1, 1, 0, 0, 0x80, 0x3F, 1, 0x80, 1, 0};
  ASSERT_GE(bytes.size(), head.size());
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + head.size()), head);
  EXPECT_TRUE(embeddings::decode_embeddings_payload(bytes).ok());

  std::vector<std::uint8_t> wrong_slot = bytes;
  // Index 18 is the last byte of head: nine bytes for the count and the two names, two for
  // dimension and float count, four for the float, one for the map size, two for the entity and
  // then its slot. The store has one vector, on slot 0, so slot 1 cannot be right.
  wrong_slot[18] = 1;  // the entity map says slot 1
  EXPECT_EQ(embeddings::decode_embeddings_payload(wrong_slot).error().to_string(),
            "postcard-v1 decode failed: embedding store (A, x_emb): entity 128 is not on slot 1");
  std::vector<std::uint8_t> trailing = bytes;
  trailing.push_back(0);
  EXPECT_EQ(embeddings::decode_embeddings_payload(trailing).error().to_string(), "payload has 1 trailing bytes");
}

// Stores are written in byte order of (type, store name), and absent metric
// and model are one zero byte each.
TEST(PayloadSectionTest, NodeStoresAreWrittenInKeyOrderWithTheirOptionsAsOneByte) {
  NodeEmbeddingStores stores;
  // Inserted in the reverse of the expected order. Writing them in insertion order would fail; the
  // expected bytes are listed by type first and by store name within Doc.
  for (const char* type_and_name : {"Doc body_emb", "Doc abstract_emb", "Author name_emb"}) {
    const std::string both(type_and_name);
    const std::size_t blank = both.find(' ');
    stores.emplace(std::pair{both.substr(0, blank), both.substr(blank + 1)},
                   embeddings::embedding_store_new_with_metric(3, std::nullopt));
  }
  const std::vector<std::uint8_t> bytes = embeddings::encode_embeddings_payload(stores).value();
  std::vector<std::uint8_t> expected = {3};
  for (std::string_view type_and_name : {"Author name_emb", "Doc abstract_emb", "Doc body_emb"}) {
    const std::size_t blank = type_and_name.find(' ');
    for (std::string_view text : {type_and_name.substr(0, blank), type_and_name.substr(blank + 1)}) {
      // The lengths are variable-length numbers too. The longest text here has 12 bytes, well
      // below 128, so one byte is enough for each.
      expected.push_back(static_cast<std::uint8_t>(text.size()));
      expected.insert(expected.end(), text.begin(), text.end());
    }
    // dimension 3, no floats, no entity map, no slots, no metric, no model,
    // no text hashes
    expected.insert(expected.end(), {3, 0, 0, 0, 0, 0, 0});
  }
  EXPECT_EQ(bytes, expected);
}

// A series is written channel by channel in name order, each value as eight
// little-endian bytes; the reader refuses what a reader by key position could
// not use.
TEST(PayloadSectionTest, TimeSeriesPayloadLayoutAndRefusals) {
  NodeTimeseriesMap series;
  series[5] = NodeTimeseries{{*make_date(2024, 1, 2)}, {{"temp", {2.0}}, {"rain", {1.0}}}};
  const std::vector<std::uint8_t> bytes = encode_timeseries_payload(series).value();
  // One series for node 5 with one key, whose date is written as a ten-byte text. Two channels
  // follow, each with name, value count and values. "rain" comes first although "temp" was given
  // first. 1.0 is 0x3FF0000000000000 and 2.0 is 0x4000000000000000, so the non-zero bytes stand
  // last.
  const std::vector<std::uint8_t> expected = {1,   5,   1,   10,  '2', '0', '2', '4', '-', '0', '1', '-', '0',  '2',  2,
                                              4,   'r', 'a', 'i', 'n', 1,   0,   0,   0,   0,   0,   0,   0xF0, 0x3F, 4,
                                              't', 'e', 'm', 'p', 1,   0,   0,   0,   0,   0,   0,   0,   0x40};
  EXPECT_EQ(bytes, expected);
  EXPECT_EQ(*decode_timeseries_payload(bytes).value().at(5).channels.find("rain"),
            (std::pair<const std::string, std::vector<double>>{"rain", {1.0}}));

  // Returns the reader's message, or an empty text if the series is accepted. The encoder takes
  // the inconsistent series without complaint, so each refusal comes from decoding. Node 7 is used
  // to see the slot number in the messages.
  auto refusal = [](const NodeTimeseries& s) {
    NodeTimeseriesMap one;
    one[7] = s;
    auto decoded = decode_timeseries_payload(encode_timeseries_payload(one).value());
    return decoded.ok() ? std::string() : decoded.error().to_string();
  };
  const Date d1 = *make_date(2024, 1, 1), d2 = *make_date(2024, 1, 2);
  EXPECT_EQ(refusal(NodeTimeseries{{d1, d2}, {{"temp", {1.0}}}}),
            "postcard-v1 decode failed: time series of node 7: channel 'temp' holds 1 values for 2 keys");
  EXPECT_EQ(refusal(NodeTimeseries{{d1}, {{"temp", {1.0, 2.0}}}}),
            "postcard-v1 decode failed: time series of node 7: channel 'temp' holds 2 values for 1 keys");
  // The keys must not go backwards, and the message names the later entry first. The next case
  // shows the limit of the rule: equal neighbours are allowed.
  EXPECT_EQ(refusal(NodeTimeseries{{d2, d1}, {{"temp", {1.0, 2.0}}}}),
            "postcard-v1 decode failed: time series of node 7: key '2024-01-01' comes before '2024-01-02'");
  EXPECT_EQ(refusal(NodeTimeseries{{d1, d1}, {{"temp", {1.0, 2.0}}}}), "") << "equal keys are kept in order";
  EXPECT_EQ(refusal(NodeTimeseries{{}, {{"temp", {}}}}), "");
  // Every cut of a good payload is refused.
  for (std::size_t size = 0; size < bytes.size(); ++size)
    EXPECT_FALSE(decode_timeseries_payload(std::span(bytes).first(size)).ok()) << size;
}

// Relationship stores that decode but do not fit the graph fail the load
// with a message that names the section; a payload that does not decode
// keeps the decoder's message.
TEST(PayloadSectionTest, RelationshipStoresThatDoNotFitTheGraphNameTheSection) {
  DirGraph g = DirGraph::create();
  for (int i = 0; i < 2; ++i)
    ASSERT_TRUE(write_node_row(g, Value(std::int64_t{i}), Value::null(), "Doc", NodeProperties{}).ok());
  ASSERT_TRUE(intern_name(g.interner, "CITES").ok());
  ASSERT_TRUE(g.backend.heap_mut().graph.add_edge(0, 1, storage::EdgeRecord{{}, name_key("CITES")}).ok());
  // Builds a relationship store with one vector for each given slot and encodes it without
  // checking the slots against a graph. That makes payloads possible that decode well but name
  // relationships the graph does not have.
  const auto payload_for = [](std::vector<std::uint64_t> slots) {
    RelationshipEmbeddingStores stores;
    embeddings::EmbeddingStore store = embeddings::embedding_store_new_with_metric(1, std::nullopt);
    for (std::uint64_t slot : slots) {
      const float v[1] = {1.0f};
      EXPECT_TRUE(embeddings::embedding_store_set(store, slot, v).ok());
    }
    stores.emplace(std::pair{std::string("CITES"), std::string("why_emb")}, store);
    const std::vector<std::uint8_t> bytes = embeddings::encode_edge_embeddings_payload(stores).value();
    return std::string(bytes.begin(), bytes.end());
  };
  // The good case comes first and on a copy. It shows that the refusals below are due to the slot
  // and not to the shape of the payload, and it leaves g unchanged for the later copies.
  DirGraph fits = g;
  ASSERT_TRUE(install_payload_section(fits, 1, payload_for({0})).ok());
  EXPECT_EQ(fits.relationship_embeddings->size(), 1u);

  // Slot 1 is the first past the single relationship. The other value, 2 to the 40th, has 32 zero
  // low bits: cut down to a 32-bit index it would become 0, which is live, so the check has to
  // compare the full number.
  for (const std::uint64_t slot : {std::uint64_t{1}, std::uint64_t{1} << 40}) {
    DirGraph copy = g;
    // The payload names the live slot 0 before the bad one. An install that went along vector by
    // vector would leave something behind, which the check for an empty map would catch.
    auto refused = install_payload_section(copy, 1, payload_for({0, slot}));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(io_message(refused.error()), fmt::format("edge_embeddings relationship slot {} is not live", slot));
    EXPECT_TRUE(copy.relationship_embeddings->empty()) << "nothing is installed";
  }
  DirGraph copy = g;
  // The extra byte makes decoding itself fail, before a slot is compared with the graph, so the
  // message must come without the section prefix.
  auto garbled = install_payload_section(copy, 1, payload_for({0}) + '\0');
  ASSERT_FALSE(garbled.ok());
  EXPECT_FALSE(io_message(garbled.error()).starts_with("edge_embeddings ")) << io_message(garbled.error());

  // The whole load fails the same way.
  embeddings::EmbeddingStore store = embeddings::embedding_store_new_with_metric(1, std::nullopt);
  const float v[1] = {1.0f};
  // The graph has one relationship, so slot 3 is not live. Saving accepts the store all the same;
  // the refusal comes from the load.
  ASSERT_TRUE(embeddings::embedding_store_set(store, 3, v).ok());
  g.relationship_embeddings.make_mut().emplace(std::pair{std::string("CITES"), std::string("why_emb")}, store);
  SharedDirGraph shared = make_cow<DirGraph>(std::move(g));
  auto loaded = load_graph_bytes(graph_to_bytes(shared).value());
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(io_message(loaded.error()), "edge_embeddings relationship slot 3 is not live");
  // The prefix is put in front even of an empty message, trailing blank included, and the error
  // counts as invalid data.
  EXPECT_EQ(io_message(edge_embeddings_error("")), "edge_embeddings ");
  EXPECT_TRUE(edge_embeddings_error("m").as<GraphError::FileIo>()->error.kind == IoErrorKind::InvalidData);
}

TEST(RestoreStateTest, ConnectivityIsDerivedFromEdgeCountsOnlyForGraphFiles) {
  metadata::FileMetadata meta;
  meta.edge_type_counts = std::unordered_map<std::string, std::uint64_t>{{"KNOWS", 10}};
  // Two source types and one target type give two triples. The recorded count covers the
  // connection as a whole and cannot be divided between them, so both carry the full 10.
  meta.connection_type_metadata["KNOWS"] = metadata::ConnectionTypeMetadata{{"Person", "Bot"}, {"Person"}, {}};
  meta.title_field_aliases = {{"Person", "id"}, {"City", "name"}};
  DirGraph file = DirGraph::create();
  restore_graph_state(meta, file, true);
  EXPECT_EQ(file.type_connectivity.get(),
            (std::vector<ConnectivityTriple>{{"Bot", "KNOWS", "Person", 10}, {"Person", "KNOWS", "Person", 10}}));
  EXPECT_EQ(*file.title_field_aliases, (FieldAliases{{"City", "name"}})) << "a title alias of id is dropped";
  // The recorded counts fill the edge-count cache, which a save writes back.
  ASSERT_TRUE(has_connection_type_counts(file));
  EXPECT_EQ(**file.connection_type_count_cache.get(), (ConnectionTypeCounts{{"KNOWS", 10}}));
  // Has to be checked before the call below, which takes the counts again for a graph without
  // relationships.
  EXPECT_EQ(file_metadata_from_graph(file).edge_type_counts, meta.edge_type_counts);
  // This graph holds no edges: the recorded total does not match them, so
  // the counts are taken again.
  EXPECT_TRUE(connection_type_counts(file).value()->empty());
  // A new graph has nothing in the count cache, and the save then leaves the field out instead of
  // writing an empty list or counting on the way.
  EXPECT_FALSE(file_metadata_from_graph(DirGraph::create()).edge_type_counts.has_value());
  // The metadata names no oldest writer, so the restored graph takes its library version for it.
  EXPECT_EQ(file.oldest_writer, file.library_version);
  DirGraph dir = DirGraph::create();
  // With the last argument false the same counts are not turned into triples. The list stays
  // unset, which is different from an empty one.
  restore_graph_state(meta, dir, false);
  EXPECT_FALSE(dir.type_connectivity.get().has_value());
  // A stored empty list stays empty.
  meta.type_connectivity = std::vector<ConnectivityTriple>{};
  DirGraph empty = DirGraph::create();
  restore_graph_state(meta, empty, true);
  // An empty list means that there are no connections and an unset one that nothing is known.
  // Deriving triples from the counts here would overwrite a recorded answer.
  EXPECT_EQ(empty.type_connectivity.get(), std::vector<ConnectivityTriple>{});
}

TEST(TopologySectionTest, MalformedPayloadsAreRefused) {
  DirGraph g = sample_graph(storage::GraphBackend::memory());
  // The section is compressed, so the bytes that the decoder checks exist only after
  // decompression. Tests of the decoder start from this text.
  std::string payload = decompress_section(encode_topology_section(g).value()).value();
  ASSERT_TRUE(decode_topology_payload(payload).ok());
  auto extra = decode_topology_payload(payload + '\0');
  ASSERT_FALSE(extra.ok());
  EXPECT_EQ(io_message(extra.error()), "binary deserialization failed: payload has 1 trailing bytes");
  // Hand-made payloads: L = 0, vacant list, edge kind, E = 0.
  auto payload_of = [](std::vector<std::uint8_t> b) { return std::string(b.begin(), b.end()); };
  EXPECT_TRUE(decode_topology_payload(payload_of({0, 0, 0, 0})).ok()) << "edge kind 0 is accepted";
  // With L = 0 and no vacant numbers, the third byte is the edge kind. The same four bytes with
  // kind 0 are accepted just above, so the value 2 is the single reason for the refusal.
  EXPECT_FALSE(decode_topology_payload(payload_of({0, 0, 2, 0})).ok()) << "edge kind 2";
  // The second byte announces two vacant numbers, and both are 0. They have to increase strictly,
  // or one slot would be counted twice.
  EXPECT_FALSE(decode_topology_payload(payload_of({0, 2, 0, 0, 1, 0})).ok()) << "vacant numbers not increasing";
  // One vacant number is announced, so L + H is 1 and slot 0 is the only one that exists. The
  // number 1 lies just outside.
  EXPECT_FALSE(decode_topology_payload(payload_of({0, 1, 1, 1, 0})).ok()) << "vacant number equal to L + H";
  // Two vacant numbers, 0 and 1, with L = 0: a graph whose slots are all empty is well formed. The
  // bound is 2 while the node count is 0.
  auto ok = decode_topology_payload(payload_of({0, 2, 0, 1, 1, 0}));
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->backend.heap().graph.node_bound(), 2u);
  EXPECT_EQ(storage::backend_node_count(ok->backend), 0u);
  EXPECT_EQ(io_message(decompress_section("not zstd").error()).rfind("invalid zstd section: ", 0), 0u);
}

// One zstd frame of `prefix` followed by zeros up to `total` bytes, fed a
// mebibyte at a time, with or without the size recorded in the frame.
std::string zero_bomb(std::string_view prefix, std::uint64_t total, bool record_size) {
  std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> cctx(ZSTD_createCCtx(), &ZSTD_freeCCtx);
  ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, 1);
  // The pledged size is what zstd stores in the frame header, and it has to equal the bytes fed or
  // closing the frame fails. Without it a streamed frame has no size, and a reader learns it only
  // by decompressing.
  if (record_size) ZSTD_CCtx_setPledgedSrcSize(cctx.get(), total);
  const std::string zeros(1 << 20, '\0');
  std::vector<char> buf(ZSTD_CStreamOutSize());
  std::string out;
  std::uint64_t fed = 0;
  auto feed = [&](std::string_view chunk) {
    // Counted before the choice of mode, so the last chunk already sees the full total and ends
    // the frame.
    fed += chunk.size();
    const ZSTD_EndDirective mode = fed == total ? ZSTD_e_end : ZSTD_e_continue;
    ZSTD_inBuffer in{chunk.data(), chunk.size(), 0};
    std::size_t left = 0;
    // One call may fill the output buffer before it is done. While more input follows, it is
    // enough that the chunk has been consumed; for the last chunk the loop runs until zstd reports
    // that nothing is left to flush, or the frame would be cut short.
    do {
      ZSTD_outBuffer ob{buf.data(), buf.size(), 0};
      left = ZSTD_compressStream2(cctx.get(), &ob, &in, mode);
      EXPECT_FALSE(ZSTD_isError(left));
      out.append(buf.data(), ob.pos);
    } while (mode == ZSTD_e_end ? left != 0 : in.pos < in.size);
  };
  feed(prefix);
  while (fed < total) feed(std::string_view(zeros).substr(0, std::min<std::uint64_t>(zeros.size(), total - fed)));
  return out;
}

// The bytes of a one-node graph whose topology section is `stored`.
std::string container_with_topology(const std::string& stored) {
  DirGraph g = DirGraph::create();
  EXPECT_TRUE(write_node_row(g, Value(std::int64_t{1}), Value("a"), "T", {}).ok());
  ContainerPieces pieces = encode_container(g).value();
  metadata::FileMetadata meta = parse_metadata_json(pieces.head, "v7").value();
  // The size and digest in the head have to describe the new section. With the old values the load
  // would stop at the digest check and never reach the decompression that the tests are about.
  meta.topology_compressed_size = stored.size();
  meta.section_digests["topology"] = section_crc32(stored);
  pieces.head = metadata::write_file_metadata_head(meta);
  pieces.topology = stored;
  return assemble_container(pieces).value();
}

// A topology section that expands to zeros read as vacant relationship slots:
// one node, then a slot count that the zeros fill to `total` bytes.
TEST(DecompressionBombTest, SlotCountsAndPayloadsAreJudgedBeforeAllocation) {
  DirGraph g = DirGraph::create();
  ASSERT_TRUE(write_node_row(g, Value(std::int64_t{1}), Value("a"), "T", {}).ok());
  // The uncompressed topology of the one-node graph. As it has no relationships, its last byte is
  // a slot count of zero, which bomb replaces with a count of its own.
  std::string prefix = decompress_section(encode_topology_section(g).value()).value();
  ASSERT_EQ(prefix.back(), '\0') << "the payload ends with its relationship slot count";
  prefix.pop_back();
  auto bomb = [&](std::uint64_t total, bool record_size) {
    std::string head = prefix;
    // Each vacant slot takes one zero byte, so the count is what remains of total after the prefix
    // and the five bytes of the count itself.
    std::uint64_t slots = total - prefix.size() - 5;
    // Writes the count as a variable-length number of exactly five bytes, seven bits each, low
    // bits first. The first four always carry the continuation mark, so the length is the same for
    // each total: near 2 GiB the fifth byte is 7, and for 16 MiB it is 0.
    for (int i = 0; i < 4; ++i, slots >>= 7) head.push_back(static_cast<char>((slots & 0x7f) | 0x80));
    head.push_back(static_cast<char>(slots));
    return container_with_topology(zero_bomb(head, total, record_size));
  };
  auto load_with = [](const std::string& bytes, std::optional<std::uint64_t> ceiling) {
    LoadOptions options;
    options.max_load_bytes = ceiling;
    return load_graph_bytes(bytes, options);
  };
  auto kind = [](const GraphError& e) {
    const auto* io = e.as<GraphError::FileIo>();
    return io == nullptr ? IoErrorKind::Other : io->error.kind;
  };
  constexpr std::uint64_t kTwoGiB = std::uint64_t{1} << 31;
  // 64 MiB, or 67108864 bytes: far less than the 2 GiB of the first cases and more than the 16 MiB
  // of the later one, which has to get past this limit to reach the check of its slot count.
  const std::uint64_t ceiling = std::uint64_t{64} << 20;
  // 2 GiB of zeros: refused by the ceiling from the recorded size, or after
  // the ceiling's worth of output when the frame does not record it.
  for (bool record_size : {true, false}) {
    const std::string bytes = bomb(kTwoGiB, record_size);
    // Confirms that the size of the stored file gives no warning. What has to be judged is the
    // size after decompression.
    ASSERT_LT(bytes.size(), 1u << 20) << "small on disk";
    auto r = load_with(bytes, ceiling);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(kind(r.error()), IoErrorKind::OutOfMemory);
    EXPECT_NE(io_message(r.error()).find("the 'topology' section of this .tqz needs"), std::string::npos)
        << io_message(r.error());
    EXPECT_NE(io_message(r.error()).find("over the 64 MB ceiling"), std::string::npos) << io_message(r.error());
  }
  // Without a ceiling a recorded size past the payload limit is refused at once.
  auto over = load_with(bomb(kTwoGiB + 1, true), std::nullopt);
  // The total is one byte over the limit of 2147483648 given in the message, so this also fixes on
  // which side of the boundary the refusal begins.
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(io_message(over.error()), "decompressed section exceeds the 2147483648 byte load limit");
  // 16 MiB within the ceiling still declares 16 million slots, refused before room is made for them.
  auto slots = load_with(bomb(std::uint64_t{16} << 20, true), ceiling);
  // 16777216 bytes pass the 67108864 byte ceiling, so the section is decompressed. The refusal
  // then has to come from the declared number of slots, which is why the message is searched for
  // them and not for the ceiling.
  ASSERT_FALSE(slots.ok());
  EXPECT_EQ(kind(slots.error()), IoErrorKind::OutOfMemory);
  EXPECT_NE(io_message(slots.error()).find("relationship slots"), std::string::npos) << io_message(slots.error());
  // An honest file under the same ceiling loads.
  EXPECT_TRUE(load_with(container_with_topology(encode_topology_section(g).value()), ceiling).ok());
}

}  // namespace
}  // namespace tessel::graph_file
