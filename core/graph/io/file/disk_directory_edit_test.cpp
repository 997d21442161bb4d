// Disk directories edited: second writers, private working directories, saves
// over the maps, injected failures and power loss at every step.
#include "graph/io/file/disk_directory.h"

#include <errno.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "datatypes/value_text.h"
#include "graph/dir_graph/connection_overview.h"
#include "graph/dir_graph/disk_property_indexes.h"
#include "graph/indexes/type_index_file.h"
#include "graph/io/file/column_metadata.h"
#include "graph/io/file/container_head.h"
#include "graph/io/file/fast_load_sidecars.h"
#include "graph/io/file/graph_sections.h"
#include "graph/languages/cypher/executor/pipeline/dir_graph_view.h"
#include "graph/languages/cypher/executor/pipeline/mutable_entry.h"
#include "graph/languages/cypher/executor/pipeline/query_entry.h"
#include "graph/storage/disk/disk_header.h"
#include "graph/storage/disk/disk_storage_files.h"
#include "graph/storage/disk/generation_names.h"
#include "graph/storage/disk/property_index_bundle.h"
#include "graph/storage/mapped/scratch_dir.h"
#include "platform/fault_injection.h"
#include "platform/spill_dirs.h"
#include "tests/file_bytes.h"

#include "graph/io/file/disk_directory_test_fixture.h"

namespace tessel::graph_file::disk_directory_testing {
namespace {

TEST_F(DiskDirectoryTest, StaleHandlesAndSecondWritersAreRefused) {
  LoadedGraph a = create();
  auto b = load_disk_directory(root_);
  ASSERT_TRUE(b.ok());
  // A handle that is not a copy of the writer cannot take the lock.
  ASSERT_TRUE(ensure_working_dir(*a.disk).ok());
  auto second = ensure_working_dir(*b->disk);
  ASSERT_FALSE(second.ok());
  EXPECT_NE(message_of(second.error()).find("already has an active writer"), std::string::npos);
  run(a.graph, "CREATE (:A {id: 1})");
  ASSERT_TRUE(save_disk_generation(*a.disk, *a.graph, root_).ok());
  // The publication released the lock; b now finds itself stale.
  run(b->graph, "CREATE (:B {id: 1})");
  auto stale = save_disk_generation(*b->disk, *b->graph, root_);
  ASSERT_FALSE(stale.ok());
  ASSERT_NE(stale.error().as<GraphError::Argument>(), nullptr);
  EXPECT_NE(stale.error().to_string().find("(generation 1, now 2); reload and reapply"), std::string::npos);
  EXPECT_EQ(slurp(root_ + "/CURRENT"), "gen_00000000000000000002\n");
  // Another spelling of the same directory is the same directory.
  auto spelt = save_disk_generation(*b->disk, *b->graph, root_ + "/./");
  EXPECT_FALSE(spelt.ok());
  // A stale handle can never publish here: its refused save lets the lock
  // go, and the next writer takes it at once.
  end_disk_ownership(*a.disk);
  EXPECT_TRUE(ensure_working_dir(*load_disk_directory(root_)->disk).ok());
  end_disk_ownership(*b->disk);
  auto c = load_disk_directory(root_);
  ASSERT_TRUE(c.ok());
  EXPECT_TRUE(ensure_working_dir(*c->disk).ok());
}

std::vector<std::string> working_dirs_in(const std::string& root) {
  std::vector<std::string> out;
  for (const auto& e : fsys::directory_iterator(root))
    if (e.path().filename().string().starts_with(".working-")) out.push_back(e.path().string());
  return out;
}

TEST_F(DiskDirectoryTest, AnEditWorksInAPrivateDirectoryUntilTheSavePublishesIt) {
  LoadedGraph a = create();
  ASSERT_TRUE(ensure_working_dir(*a.disk).ok());
  ASSERT_NE(a.disk->working_dir, nullptr);
  std::shared_ptr<disk::WorkingDir> first = a.disk->working_dir;
  EXPECT_EQ(first->dir.rfind(fmt::format("{}/.working-{}-", root_, ::getpid()), 0), 0u) << first->dir;
  EXPECT_TRUE(fsys::is_directory(first->segment_dir));
  ASSERT_TRUE(ensure_working_dir(*a.disk).ok());
  EXPECT_EQ(a.disk->working_dir, first);
  EXPECT_EQ(working_dirs_in(root_).size(), 1u);

  // Another handle of the directory gets neither the lock nor a directory.
  auto b = load_disk_directory(root_);
  ASSERT_TRUE(b.ok());
  auto refused = take_disk_mutation_lease(*b->disk);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(
      message_of(refused.error())
          .rfind(fmt::format("disk mutation lease failed: disk graph {} already has an active writer: ", root_), 0),
      0u)
      << message_of(refused.error());
  EXPECT_EQ(b->disk->working_dir, nullptr);
  EXPECT_EQ(working_dirs_in(root_).size(), 1u);

  // A persisted index build goes to the working directory, and the save
  // carries it into the generation it publishes.
  run(a.graph, "CREATE (:P {id: 1, name: 'Ann'})");
  ASSERT_NE(a.graph->disk_indexes, nullptr);
  ASSERT_TRUE(disk::build_persisted_property_index(*a.graph->disk_indexes, *a.graph, "P", "name").ok());
  EXPECT_FALSE(fsys::is_empty(first->segment_dir));
  const std::string dir = first->dir;
  first.reset();
  ASSERT_TRUE(save_disk_generation(*a.disk, *a.graph, root_).ok());
  rebase_disk_graph(*a.disk, dir_graph_make_mut(a.graph));
  EXPECT_EQ(a.disk->working_dir, nullptr);
  EXPECT_EQ(a.disk->writer_lock, nullptr);
  EXPECT_FALSE(fsys::exists(dir));
  EXPECT_TRUE(working_dirs_in(root_).empty());
  auto listed = disk::list_typed_bundles(gen(2));
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(listed->size(), 1u);

  // The next edit takes a new name.
  ASSERT_TRUE(ensure_working_dir(*a.disk).ok());
  EXPECT_NE(a.disk->working_dir->dir, dir);
}

TEST_F(DiskDirectoryTest, CopiesOfAClosedOwnerWorkInScratchRootsOfTheirOwn) {
  LoadedGraph owner = create();
  std::shared_ptr<DiskBinding> copy = owner.disk;    // a copy of the handle shares the binding
  DiskBinding one = *owner.disk, two = *owner.disk;  // and so the ownership
  ASSERT_TRUE(ensure_working_dir(*owner.disk).ok());
  const std::string owned = owner.disk->working_dir->dir;
  EXPECT_FALSE(detach_from_ended_owner(one));
  EXPECT_EQ(writable_root(one), root_);
  end_disk_ownership(*owner.disk);
  owner.disk.reset();

  ASSERT_TRUE(detach_from_ended_owner(one));
  EXPECT_FALSE(detach_from_ended_owner(one));
  ASSERT_TRUE(detach_from_ended_owner(two));
  const std::string prefix = fmt::format("tessel_copy_{}_", ::getpid());
  for (const DiskBinding* detached : {&one, &two}) {
    const fsys::path scratch = writable_root(*detached);
    EXPECT_EQ(scratch.parent_path(), fsys::path(disk_workspace::temp_base_dir()));
    EXPECT_EQ(scratch.filename().string().rfind(prefix, 0), 0u) << scratch;
    EXPECT_FALSE(fsys::exists(scratch));  // made by the first edit
    EXPECT_EQ(detached->root, root_);
  }
  EXPECT_NE(writable_root(one), writable_root(two));

  // Edits of the copy lock and work in its scratch root, not in the owner's
  // directory; its save into that directory takes the lock there anew.
  ASSERT_TRUE(ensure_working_dir(*copy).ok());
  const std::string scratch = writable_root(*copy);
  EXPECT_EQ(fsys::path(copy->working_dir->dir).parent_path(), fsys::path(scratch));
  EXPECT_TRUE(fsys::exists(scratch + "/.tessel.lock"));
  EXPECT_TRUE(fsys::exists(owned));  // given up, kept until the next publication
  EXPECT_EQ(working_dirs_in(root_).size(), 1u);
  run(owner.graph, "CREATE (:A {id: 1})");
  auto saved = save_disk_generation(*copy, *owner.graph, root_);
  ASSERT_TRUE(saved.ok()) << saved.error().to_string();
  EXPECT_FALSE(fsys::exists(scratch));
  EXPECT_TRUE(working_dirs_in(root_).empty());
  EXPECT_EQ(writable_root(*copy), root_);
  EXPECT_EQ(copy->working_dir, nullptr);
  EXPECT_EQ(slurp(root_ + "/CURRENT"), "gen_00000000000000000002\n");
}

// Readers that visit the whole graph (shortest paths, the algorithms, the
// connection overview, schema checks) read a graph kept on disk through its
// maps and edits, answering as a heap graph holding the same graph does.
TEST_F(DiskDirectoryTest, WholeGraphReadersReadThroughTheMaps) {
  const std::vector<std::string> built = {
      "UNWIND range(0, 11) AS i CREATE (:P {id: i})",
      "UNWIND range(0, 10) AS i MATCH (a:P {id: i}), (b:P {id: i + 1}) CREATE (a)-[:K {w: i}]->(b)",
      "MATCH (a:P {id: 0}), (b:P {id: 5}) CREATE (a)-[:J]->(b)",
      "MATCH (a:P {id: 3}), (b:P {id: 9}) CREATE (b)-[:K {w: 30}]->(a)", "CREATE (:Q {id: 1})-[:L]->(:Q {id: 2})"};
  const std::vector<std::string> edited = {
      "MATCH (a:P {id: 5})-[r:K]->() DELETE r", "MATCH (a:P {id: 2}), (b:P {id: 8}) CREATE (a)-[:K {w: 99}]->(b)",
      "MATCH (q:Q {id: 2}) DETACH DELETE q", "MATCH (a:P {id: 1})-[r:K]->() SET r.w = 7"};
  LoadedGraph created = create();
  SharedDirGraph memory = make_cow<DirGraph>(DirGraph::from_backend(storage::GraphBackend::memory()));
  for (const std::string& s : built) {
    run(created.graph, s);
    run(memory, s);
  }
  ASSERT_TRUE(save_disk_generation(*created.disk, *created.graph, root_).ok());
  auto loaded = load_disk_directory(root_);
  ASSERT_TRUE(loaded.ok()) << loaded.error().to_string();
  SharedDirGraph g = loaded->graph;
  // Edits over the maps stay in the storage's overlay, which the readers see.
  for (const std::string& s : edited) {
    run(g, s);
    run(memory, s);
  }
  ASSERT_EQ(g->backend.innermost().kind(), storage::BackendKind::Disk);

  auto rows = [](const SharedDirGraph& graph, const std::string& text) {
    cypher::exec::DirGraphQuery views(*graph);
    auto r = cypher::exec::execute_read(views.query(), text, {});
    if (!r.ok()) return "error: " + r.error().to_string();
    std::vector<std::string> lines;
    for (const auto& row : r->rows) {
      std::string line;
      for (const Value& v : row) line += value_to_text(v) + " | ";
      lines.push_back(line);
    }
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
  };
  const std::string queries[] = {
      "MATCH p = shortestPath((a:P {id: 0})-[*..8]->(b:P {id: 11})) RETURN [n IN nodes(p) | n.id], "
      "[r IN relationships(p) | r.w]",
      "MATCH p = shortestPath((a:P {id: 11})-[:K*..10]-(b:P {id: 0})) RETURN length(p)",
      "MATCH p = allShortestPaths((a:P {id: 2})-[*..10]-(b:P {id: 9})) RETURN [n IN nodes(p) | n.id]",
      "CALL pagerank() YIELD node, score RETURN node.id, round(score * 10000)",
      "CALL connected_components() YIELD node, component RETURN node.id, component",
      "CALL betweenness() YIELD node, score RETURN node.id, round(score * 1000)"};
  for (const std::string& q : queries) {
    const std::string expected = rows(memory, q);
    EXPECT_EQ(expected.rfind("error", 0), std::string::npos) << q << ": " << expected;
    EXPECT_EQ(rows(g, q), expected) << q;
  }
  auto overview = [](const DirGraph& graph) {
    std::string out;
    for (const auto& c : introspection::connection_type_overview(graph))
      out += fmt::format("{} {} {} {} {}\n", c.name, c.count, fmt::join(c.source_types, ","),
                         fmt::join(c.target_types, ","), fmt::join(c.property_names, ","));
    return out;
  };
  EXPECT_EQ(overview(*g), overview(*memory));
  EXPECT_FALSE(g->backend.innermost().disk()->whole.built()) << "no reader built a whole heap graph";
}

// After each edited save the graph reads the generation it published, from
// maps opened while the save was still writing it (or, when its stage holds
// a compressed array, opened after publication): they name the published
// directory, so the next save links from it, and every answer is the one a
// fresh open of that generation gives.
TEST_F(DiskDirectoryTest, EditedSavesReadTheGenerationTheyPublished) {
  for (const bool compressed : {false, true}) {
    fsys::remove_all(root_);
    {
      LoadedGraph made = create();
      run(made.graph, "UNWIND range(0, 40) AS i CREATE (:P {id: i, x: i % 7})");
      run(made.graph, "UNWIND range(0, 39) AS i MATCH (a:P {id: i}), (b:P {id: i + 1}) CREATE (a)-[:K {w: i}]->(b)");
      ASSERT_TRUE(save_disk_generation(*made.disk, *made.graph, root_).ok());
    }
    if (compressed) {
      // A CSR array kept as a ".bin.zst": carried into the next stage as it is.
      const std::string plain = gen(2) + "/seg_000/out_edges.bin";
      auto packed = compress_section(slurp(plain));
      ASSERT_TRUE(packed.ok());
      spit(plain + ".zst", *packed);
      fsys::remove(plain);
      // As a writer before checksum records left it: no record.
      fsys::remove(gen(2) + "/checksums.txt");
    }
    auto loaded = load_disk_directory(root_);
    ASSERT_TRUE(loaded.ok()) << loaded.error().to_string();
    LoadedGraph g = std::move(loaded).value();
    const std::vector<std::vector<std::string>> rounds = {
        {"MATCH (a:P {id: 3}) DETACH DELETE a", "MATCH (a:P {id: 9}) SET a.x = 100", "CREATE (:P {id: 50, x: 1})"},
        {"MATCH (a:P {id: 20}) DETACH DELETE a", "MATCH (a:P {id: 1}), (b:P {id: 50}) CREATE (a)-[:K {w: 77}]->(b)"}};
    std::uint64_t generation = 2;
    for (const auto& edits : rounds) {
      for (const std::string& e : edits) run(g.graph, e);
      const std::string edited = answers(g.graph);
      ASSERT_TRUE(save_disk_generation(*g.disk, *g.graph, root_).ok()) << compressed;
      rebase_disk_graph(*g.disk, dir_graph_make_mut(g.graph));
      ++generation;
      const storage::DiskStorage* disk = g.graph->backend.innermost().disk();
      ASSERT_NE(disk, nullptr);
      EXPECT_EQ(storage::disk_storage_segment_dir(*disk), gen(generation) + "/seg_000") << compressed;
      EXPECT_EQ(answers(g.graph), edited) << compressed;
      EXPECT_EQ(answers(load_disk_directory(root_)->graph), edited) << compressed;
    }
  }
}

TEST_F(DiskDirectoryTest, APublishedIndexThatDoesNotServeIsSaidAfterTheSave) {
  LoadedGraph w = create();
  std::uint64_t generation = 1;
  // Saves one more node, lets `damage` at the new generation's directory,
  // and answers what re-mapping onto it printed.
  auto save = [&](const std::function<void(const std::string&)>& damage) {
    run(w.graph, fmt::format("CREATE (:N {{id: {}}})", generation));
    run(w.graph, "MATCH (n:N {id: 1}) RETURN n");  // the type's ids indexed
    EXPECT_TRUE(save_disk_generation(*w.disk, *w.graph, root_).ok());
    ++generation;
    damage(gen(generation));
    ::testing::internal::CaptureStderr();
    rebase_disk_graph(*w.disk, dir_graph_make_mut(w.graph));
    return ::testing::internal::GetCapturedStderr();
  };
  // The file's magic kept, its format version one no build writes.
  auto damaged = [](const std::string& path) {
    std::string bytes = slurp(path);
    ASSERT_GE(bytes.size(), 12u) << path;
    bytes[8] = '\x7f';
    spit(path, bytes);
  };
  std::string earlier_types, earlier_ids;
  EXPECT_EQ(save([&](const std::string& dir) {
              earlier_types = slurp(dir + "/type_indices.bin");
              earlier_ids = slurp(dir + "/id_indices.bin");
            }),
            "");
  // The live id index is served from the published file.
  const indexes::SharedMappedIdIndex& served = w.graph->id_index.mapped();
  ASSERT_NE(served, nullptr);
  EXPECT_EQ(served->path, gen(2) + "/id_indices.bin");
  EXPECT_EQ(w.graph->id_index.find_indexed_node("N", Value(std::int64_t{1})).has_value(), true);
  const std::string types_failed = "warning: the save was published, but re-mapping the type index onto it failed (";
  const std::string ids_failed = "warning: the save was published, but re-mapping the id index onto it failed (";
  const std::string kept = "); continuing with the in-memory copy\n";
  // The type index of the save before: readable, but not this graph's, nor
  // the bytes the generation recorded (the file was written from the live
  // lists as they were held, so the record is what tells them apart).
  std::string err = save([&](const std::string& dir) { spit(dir + "/type_indices.bin", earlier_types); });
  EXPECT_TRUE(err.starts_with(types_failed) && err.ends_with(kept) &&
              err.find("but its generation recorded") != std::string::npos)
      << err;
  err = save([&](const std::string& dir) { damaged(dir + "/type_indices.bin"); });
  EXPECT_TRUE(err.starts_with(types_failed) && err.ends_with(kept) && err.find(ids_failed) == std::string::npos) << err;
  err = save([&](const std::string& dir) { damaged(dir + "/id_indices.bin"); });
  EXPECT_TRUE(err.starts_with(ids_failed) && err.ends_with(kept)) << err;
  EXPECT_EQ(save([&](const std::string& dir) { spit(dir + "/id_indices.bin", earlier_ids); }),
            ids_failed + "the published id index for type 'N' differs from the live one" + kept);
  // The graph goes on answering from what it holds.
  EXPECT_NE(answers(w.graph).find("| 4 |"), std::string::npos) << answers(w.graph);
}

// The file holds each type's nodes ascending and leaves out a type with no
// nodes whose name the interner does not hold: a live index that lists its
// nodes otherwise is not the published one, and the graph goes on reading
// its own lists. A type left out is said; a list held out of order (its
// order names the type's rows) is not, and no save says it again.
TEST_F(DiskDirectoryTest, ALiveTypeIndexTheFileDoesNotHoldAsItIsStaysInMemory) {
  const std::string warned =
      "warning: the save was published, but re-mapping the type index onto it failed (the published type index "
      "differs from the live one); continuing with the in-memory copy\n";
  struct Case {
    const char* what;
    std::function<void(SharedDirGraph&)> edit;
    bool said;
  };
  const std::vector<Case> cases = {
      // The new node takes the slot the deleted one left, at the end of the list.
      {"a node made in a freed slot",
       [](SharedDirGraph& g) {
         run(g, "MATCH (n:N {id: 1}) DETACH DELETE n");
         run(g, "CREATE (:N {id: 5})");
         const indexes::NodeList listed = g->type_index.nodes_of_type("N")->to_vector();
         EXPECT_FALSE(std::is_sorted(listed.begin(), listed.end())) << fmt::format("{}", listed);
       },
       false},
      {"an empty type the interner does not name",
       [](SharedDirGraph& g) { ASSERT_TRUE(dir_graph_make_mut(g).type_index.bucket_mut("Unnamed").ok()); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fsys::remove_all(root_);
    LoadedGraph w = create();
    run(w.graph, "CREATE (:N {id: 1}), (:N {id: 2}), (:N {id: 3}), (:M {id: 4})");
    ASSERT_TRUE(save_disk_generation(*w.disk, *w.graph, root_).ok());
    rebase_disk_graph(*w.disk, dir_graph_make_mut(w.graph));
    c.edit(w.graph);
    const std::string before = answers(w.graph);
    ASSERT_TRUE(save_disk_generation(*w.disk, *w.graph, root_).ok());
    ::testing::internal::CaptureStderr();
    rebase_disk_graph(*w.disk, dir_graph_make_mut(w.graph));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.said ? warned : "");
    const indexes::MappedTypeIndex* served = w.graph->type_index.mapped();
    EXPECT_TRUE(served == nullptr || served->path != gen(3) + "/type_indices.bin");
    EXPECT_EQ(answers(w.graph), before);
    // A save with nothing changed since links that file and stands as before.
    ASSERT_TRUE(save_disk_generation(*w.disk, *w.graph, root_).ok());
    ::testing::internal::CaptureStderr();
    rebase_disk_graph(*w.disk, dir_graph_make_mut(w.graph));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.said ? warned : "");
    EXPECT_EQ(answers(w.graph), before);
    // The published generation reads back as the same graph.
    auto opened = load_disk_directory(root_);
    ASSERT_TRUE(opened.ok()) << opened.error().to_string();
    EXPECT_EQ(answers(opened->graph), before);
  }
}

TEST_F(DiskDirectoryTest, AfterASaveTheTypeIndexIsReadFromThePublishedFile) {
  LoadedGraph w = create();
  std::uint64_t generation = 1;
  auto save = [&](const std::string& statement) {
    if (!statement.empty()) run(w.graph, statement);
    ASSERT_TRUE(save_disk_generation(*w.disk, *w.graph, root_).ok());
    ++generation;
    ::testing::internal::CaptureStderr();
    rebase_disk_graph(*w.disk, dir_graph_make_mut(w.graph));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  };
  auto mapped_from = [&]() -> std::string {
    const indexes::MappedTypeIndex* m = w.graph->type_index.mapped();
    return m == nullptr ? "" : m->path;
  };
  save("CREATE (:N {id: 1}), (:N {id: 2}), (:M {id: 3})");
  EXPECT_EQ(mapped_from(), gen(2) + "/type_indices.bin");
  EXPECT_EQ(w.graph->type_index.nodes_of_type("N")->kind(), indexes::NodeSlice::Kind::Mapped);
  // Unchanged since: the next generation links the file.
  save("");
  EXPECT_EQ(fsys::status(gen(3) + "/type_indices.bin").type(), fsys::file_type::regular);
  EXPECT_EQ(fsys::hard_link_count(gen(3) + "/type_indices.bin"), 2u);
  // Edits go over the file and are written and mapped again.
  save("CREATE (:N {id: 4}) WITH 1 AS one MATCH (n:N {id: 2}) DELETE n");
  EXPECT_EQ(mapped_from(), gen(4) + "/type_indices.bin");
  // An open reads it from the file too.
  LoadedGraph opened = *load_disk_directory(root_);
  const indexes::MappedTypeIndex* at_open = opened.graph->type_index.mapped();
  ASSERT_NE(at_open, nullptr);
  EXPECT_EQ(at_open->path, gen(4) + "/type_indices.bin");
  EXPECT_EQ(answers(w.graph), answers(opened.graph));
  EXPECT_NE(answers(w.graph).find("| 4 |"), std::string::npos) << answers(w.graph);
}

TEST_F(DiskDirectoryTest, TheStoresASaveWroteAreMappedFromItsFilesAfterTheSave) {
  LoadedGraph w = create();
  std::uint64_t generation = 1;
  auto held = [&]() -> const storage::ColumnStore* {
    const storage::SharedColumnStore* store = storage::column_store_for_type(w.graph->backend, name_key("N"));
    return store == nullptr ? nullptr : store->get();
  };
  // Saves after `statement`, lets `damage` at the new generation's
  // directory, and answers what the rebase printed and whether it replaced
  // the live store.
  auto save = [&](const std::string& statement, const std::function<void(const std::string&)>& damage) {
    run(w.graph, statement);
    EXPECT_TRUE(save_disk_generation(*w.disk, *w.graph, root_).ok());
    ++generation;
    damage(gen(generation));
    const storage::ColumnStore* before = held();
    ::testing::internal::CaptureStderr();
    rebase_disk_graph(*w.disk, dir_graph_make_mut(w.graph));
    std::string err = ::testing::internal::GetCapturedStderr();
    return std::pair(err, held() != before && held() != nullptr && held()->mapped_base);
  };
  auto intact = [](const std::string&) {};
  EXPECT_EQ(save("CREATE (:N {id: 1, s: 'a'}), (:N {id: 2, s: 'b', f: 1.5})", intact), std::pair(std::string(), true));
  // Edits over the mapped store: written, and mapped again.
  EXPECT_EQ(save("MATCH (n:N {id: 1}) SET n.s = 'c' CREATE (:N {id: 3, s: 'e'})", intact),
            std::pair(std::string(), true));
  EXPECT_EQ(answers(w.graph), answers(load_disk_directory(root_)->graph));
  EXPECT_NE(answers(w.graph).find("c"), std::string::npos) << answers(w.graph);
  // Unchanged since: the file is linked, and the mapped store stays.
  const storage::ColumnStore* kept_store = held();
  run(w.graph, "CREATE (:M {id: 9})");
  EXPECT_TRUE(save_disk_generation(*w.disk, *w.graph, root_).ok());
  ++generation;
  rebase_disk_graph(*w.disk, dir_graph_make_mut(w.graph));
  EXPECT_EQ(held(), kept_store);
  // A column file that does not map leaves the in-memory copy.
  auto [err, replaced] = save("CREATE (:N {id: 4, s: 'd'})",
                              [](const std::string& dir) { fsys::remove_all(dir + "/seg_000/type_columns"); });
  EXPECT_TRUE(err.starts_with("warning: the save was published, but re-mapping the column stores onto it failed (") &&
              err.ends_with("); continuing with the in-memory copies\n"))
      << err;
  EXPECT_FALSE(replaced);
  EXPECT_NE(answers(w.graph).find("d"), std::string::npos) << answers(w.graph);
}

TEST_F(DiskDirectoryTest, PruningSkipsGenerationsStillRead) {
  LoadedGraph w = create();
  auto read = load_disk_directory(root_);  // holds generation 1
  ASSERT_TRUE(read.ok());
  std::optional<LoadedGraph> reader(std::move(read).value());
  for (int i = 0; i < 3; ++i) {
    run(w.graph, fmt::format("CREATE (:N {{id: {}}})", i));
    ASSERT_TRUE(save_disk_generation(*w.disk, *w.graph, root_).ok());
    rebase_disk_graph(*w.disk, dir_graph_make_mut(w.graph));
  }
  // Default keep 1: generation 2 goes, 3 stays as the previous one, 1 is read.
  EXPECT_TRUE(fsys::exists(gen(1)));
  EXPECT_FALSE(fsys::exists(gen(2)));
  EXPECT_TRUE(fsys::exists(gen(3)));
  EXPECT_EQ(answers(reader->graph).find("N"), std::string::npos);
  reader.reset();
  auto report = disk::prune_generations(root_, 1);
  EXPECT_EQ(report.removed, std::vector<std::uint64_t>{1});
}

// Every failure of a save, injected at each fsync, rename and write in turn,
// leaves CURRENT naming the old generation, which still loads; the handle
// then saves on the next try.
TEST_F(DiskDirectoryTest, InjectedFailuresLeaveTheOldGenerationAndARetryWorks) {
  LoadedGraph g = create();
  run(g.graph, "CREATE (:A {id: 1, s: 'x'})-[:R {w: 1}]->(:A {id: 2})");
  const std::string expected = answers(g.graph);
  const std::pair<platform::FsOp, int> faults[] = {{platform::FsOp::Fsync, EIO},
                                                   {platform::FsOp::Rename, EIO},
                                                   {platform::FsOp::Write, ENOSPC},
                                                   {platform::FsOp::SyncDir, EIO},
                                                   {platform::FsOp::Mkdir, ENOSPC}};
  for (const auto& [op, err] : faults) {
    for (std::uint64_t nth = 1;; ++nth) {
      platform::FaultInjectingFileSystem fs;
      std::optional<Result<void>> saved;
      {
        platform::ScopedFileSystem use(fs);
        fs.fail(op, err, nth);
        saved.emplace(save_disk_generation(*g.disk, *g.graph, root_));
      }
      if (saved->ok()) break;  // the nth call is past the last one the save makes
      ASSERT_EQ(slurp(root_ + "/CURRENT"), "gen_00000000000000000001\n") << static_cast<int>(op) << " " << nth;
      auto old = load_disk_directory(root_);
      ASSERT_TRUE(old.ok()) << old.error().to_string();
      EXPECT_EQ(old->graph->backend.heap().graph.node_count(), 0u);
      ASSERT_LT(nth, 200u);
    }
    // That save went through: start the next fault from generation 1 again.
    ASSERT_EQ(answers(load_disk_directory(root_)->graph), expected);
    fsys::remove_all(root_);
    g = create();
    run(g.graph, "CREATE (:A {id: 1, s: 'x'})-[:R {w: 1}]->(:A {id: 2})");
  }
}

// Once CURRENT names the new generation, a failed flush of the root cannot
// take the publication back: the save warns and reports success, and the
// new generation is the one that loads.
TEST_F(DiskDirectoryTest, AFailedFlushAfterPublicationWarnsAndSucceeds) {
  LoadedGraph g = create();
  run(g.graph, "CREATE (:A {id: 1})-[:R]->(:A {id: 2})");
  const std::string expected = answers(g.graph);
  bool warned = false;
  for (std::uint64_t nth = 1; !warned; ++nth) {
    ASSERT_LT(nth, 100u);
    platform::FaultInjectingFileSystem fs;
    std::optional<Result<void>> saved;
    testing::internal::CaptureStderr();
    {
      platform::ScopedFileSystem use(fs);
      fs.fail(platform::FsOp::SyncDir, EIO, nth);
      saved.emplace(save_disk_generation(*g.disk, *g.graph, root_));
    }
    const std::string err = testing::internal::GetCapturedStderr();
    warned = err.find("warning: the generation was published, but flushing") != std::string::npos;
    if (warned) {
      ASSERT_TRUE(saved->ok()) << "published, so the save stands";
      EXPECT_NE(slurp(root_ + "/CURRENT"), "gen_00000000000000000001\n");
    } else {
      ASSERT_FALSE(saved->ok()) << nth;
      ASSERT_EQ(slurp(root_ + "/CURRENT"), "gen_00000000000000000001\n");
    }
  }
  EXPECT_EQ(answers(load_disk_directory(root_)->graph), expected);
}

// A loaded graph edited in place (its edits over the generation's maps) saves
// a new generation from those edits, or compacts them into new CSR arrays;
// a save or compaction failing at any fsync, rename or write leaves the
// loaded generation current and unchanged, the edits on the handle, and the
// retry publishes them.
TEST_F(DiskDirectoryTest, EditsOverTheMapsSaveOrLeaveTheLoadedGeneration) {
  for (const bool compacting : {false, true}) {
    EditsOverTheMapsSaveOrLeaveTheLoadedGeneration(compacting);
    fsys::remove_all(root_);
  }
}

}  // namespace

void DiskDirectoryTest::EditsOverTheMapsSaveOrLeaveTheLoadedGeneration(bool compacting) {
  SCOPED_TRACE(compacting ? "compacting" : "saving");
  {
    LoadedGraph made = create();
    run(made.graph,
        "CREATE (:A {id: 1, s: 'x'})-[:R {w: 1}]->(:A {id: 2})-[:R {w: 2}]->(:A {id: 3})-[:S]->(:B {id: 4})");
    ASSERT_TRUE(save_disk_generation(*made.disk, *made.graph, root_).ok());
  }
  const std::string before = answers(load_disk_directory(root_)->graph);
  const std::pair<platform::FsOp, int> faults[] = {
      {platform::FsOp::Fsync, EIO}, {platform::FsOp::Rename, EIO}, {platform::FsOp::Write, ENOSPC}};
  for (const auto& [op, err] : faults) {
    auto loaded = load_disk_directory(root_);
    ASSERT_TRUE(loaded.ok()) << loaded.error().to_string();
    LoadedGraph g = std::move(loaded).value();
    ASSERT_NE(g.graph->backend.innermost().disk(), nullptr);
    const std::string current = slurp(root_ + "/CURRENT");
    run(g.graph, "MATCH (a:A {id: 1}), (b:B {id: 4}) CREATE (b)-[:R {w: 9}]->(a)");
    run(g.graph, "MATCH (:A {id: 2})-[r:R]->() SET r.w = 20");
    run(g.graph, "MATCH (a:A {id: 3}) DETACH DELETE a");
    run(g.graph, "CREATE (:C {id: 5, t: 'new'})");
    run(g.graph, "MATCH (a:A {id: 1}) SET a.s = 'y' REMOVE a.t");
    ASSERT_NE(g.graph->backend.innermost().disk(), nullptr) << "the edits stay over the maps";
    ASSERT_FALSE(g.graph->backend.innermost().disk()->whole.built()) << "no whole graph was built";
    const std::string edited = answers(g.graph);
    ASSERT_NE(edited, before);
    for (std::uint64_t nth = 1;; ++nth) {
      platform::FaultInjectingFileSystem fs;
      std::optional<Result<void>> saved;
      {
        platform::ScopedFileSystem use(fs);
        fs.fail(op, err, nth);
        if (compacting) {
          auto compacted = compact_disk_graph(*g.disk, dir_graph_make_mut(g.graph));
          saved.emplace(compacted.ok() ? Result<void>(ok()) : Result<void>(std::move(compacted).error()));
          if (compacted.ok()) {
            EXPECT_GT(*compacted, 0u);
          }
        } else {
          saved.emplace(save_disk_generation(*g.disk, *g.graph, root_));
        }
      }
      if (saved->ok()) break;
      ASSERT_EQ(slurp(root_ + "/CURRENT"), current) << static_cast<int>(op) << " " << nth;
      ASSERT_EQ(answers(g.graph), edited) << "the handle keeps its edits";
      ASSERT_LT(nth, 200u);
    }
    EXPECT_NE(slurp(root_ + "/CURRENT"), current);
    auto published = load_disk_directory(root_);
    ASSERT_TRUE(published.ok()) << published.error().to_string();
    EXPECT_EQ(answers(published->graph), edited) << static_cast<int>(op);
    // A compaction publishes every relationship in new CSR arrays; a save
    // keeps the new ones beside the arrays it links.
    EXPECT_EQ(relationships_since_build(*published->disk, *published->graph) == 0, compacting);
    // The next fault starts from the generation before these edits again.
    fsys::remove_all(root_);
    LoadedGraph made = create();
    run(made.graph,
        "CREATE (:A {id: 1, s: 'x'})-[:R {w: 1}]->(:A {id: 2})-[:R {w: 2}]->(:A {id: 3})-[:S]->(:B {id: 4})");
    ASSERT_TRUE(save_disk_generation(*made.disk, *made.graph, root_).ok());
  }
}

namespace {

// A node type's column file is linked from the generation before while its
// store, nodes and declared types are those the file holds; a type edited
// in any way gets its file written again, and the others stay linked.
TEST_F(DiskDirectoryTest, UnchangedColumnFilesAreLinkedAndChangedOnesWritten) {
  {
    LoadedGraph made = create();
    run(made.graph, "UNWIND range(1, 50) AS i CREATE (:A {id: i, x: i * 2, s: 'a' + toString(i)})");
    run(made.graph, "UNWIND range(1, 30) AS i CREATE (:B {id: i, y: i})");
    run(made.graph, "UNWIND range(1, 20) AS i CREATE (:C {id: i, z: 'c'})");
    run(made.graph, "MATCH (a:A), (b:B) WHERE a.id = b.id CREATE (a)-[:R]->(b)");
    ASSERT_TRUE(save_disk_generation(*made.disk, *made.graph, root_).ok());
  }
  auto loaded = load_disk_directory(root_);
  ASSERT_TRUE(loaded.ok()) << loaded.error().to_string();
  LoadedGraph g = std::move(loaded).value();
  std::uint64_t last = 2;
  // Saves the graph and answers which of the files of A, B and C (in type
  // name order) are the files of the generation before.
  auto save_and_compare = [&](const std::string& edit) {
    if (!edit.empty()) run(g.graph, edit);
    const std::string expected = answers(g.graph);
    auto saved = save_disk_generation(*g.disk, *g.graph, root_);
    EXPECT_TRUE(saved.ok()) << saved.error().to_string();
    rebase_disk_graph(*g.disk, dir_graph_make_mut(g.graph));
    std::vector<bool> linked;
    for (const char* type : {"A", "B", "C"}) {
      const std::string name = "/seg_000/" + type_column_file_name(type, {});
      linked.push_back(fsys::equivalent(gen(last) + name, gen(last + 1) + name));
    }
    ++last;
    EXPECT_EQ(answers(load_disk_directory(root_)->graph), expected) << edit;
    EXPECT_EQ(answers(g.graph), expected) << edit;
    return linked;
  };
  const std::vector<bool> all = {true, true, true};
  EXPECT_EQ(save_and_compare(""), all) << "nothing changed since the load";
  EXPECT_EQ(save_and_compare("MATCH (a:A {id: 7}) SET a.x = -1"), (std::vector<bool>{false, true, true}));
  EXPECT_EQ(save_and_compare(""), all) << "the store the save wrote is the one it holds";
  EXPECT_EQ(save_and_compare("MATCH (a:A {id: 3}), (c:C {id: 4}) CREATE (a)-[:S]->(c)"), all)
      << "relationships are not in the column files";
  EXPECT_EQ(save_and_compare("CREATE (:B {id: 99, y: 0})"), (std::vector<bool>{true, false, true}));
  EXPECT_EQ(save_and_compare("MATCH (c:C {id: 5}) DETACH DELETE c"), (std::vector<bool>{true, true, false}));
  EXPECT_EQ(save_and_compare("MATCH (b:B {id: 2}) REMOVE b.y"), (std::vector<bool>{true, false, true}));
  EXPECT_EQ(save_and_compare("MATCH (a:A {id: 9}) SET a.title = 'nine'"), (std::vector<bool>{false, true, true}));
  // A write undone by a failed statement still leaves a copy of the store:
  // written again, the same content.
  auto failed = cypher::exec::execute_mut(dir_graph_make_mut(g.graph),
                                          "MATCH (c:C {id: 6}) SET c.z = 'changed' WITH c RETURN 1 / 0", {});
  EXPECT_FALSE(failed.ok());
  EXPECT_EQ(save_and_compare(""), (std::vector<bool>{true, true, false}));
  EXPECT_EQ(save_and_compare(""), all);
}

// A stage left by a process that is gone is removed by the next save, under
// the writer lock; the stage of a live process is left alone.
TEST_F(DiskDirectoryTest, StagesOfGoneProcessesAreSweptByTheNextSave) {
  LoadedGraph g = create();
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  const std::string gone = fmt::format("{}/generations/.stage-{}-1", root_, child);
  const std::string live = fmt::format("{}/generations/.stage-{}-1", root_, ::getppid());
  fsys::create_directories(gone + "/seg_000");
  spit(gone + "/seg_000/node_slots.bin", "partial");
  fsys::create_directory(live);
  run(g.graph, "CREATE (:A {id: 1})");
  ASSERT_TRUE(save_disk_generation(*g.disk, *g.graph, root_).ok());
  EXPECT_FALSE(fsys::exists(gone));
  EXPECT_TRUE(fsys::exists(live));
  EXPECT_EQ(answers(load_disk_directory(root_)->graph), answers(g.graph));
}

// A power loss after any number of changing calls of a save leaves either
// the old or the new generation, complete.
TEST_F(DiskDirectoryTest, PowerLossAtEveryStepLeavesOldOrNew) {
  LoadedGraph g = create();
  run(g.graph, "CREATE (:A {id: 1})");
  ASSERT_TRUE(save_disk_generation(*g.disk, *g.graph, root_).ok());
  const std::string old_answers = answers(g.graph);
  const std::string edit = "MATCH (a:A) CREATE (a)-[:R {w: 2}]->(:B {id: 'b'})";
  run(g.graph, edit);
  const std::string new_answers = answers(g.graph);
  bool reached_new = false;
  for (std::uint64_t steps = 0; !reached_new; ++steps) {
    ASSERT_LT(steps, 400u);
    platform::FaultInjectingFileSystem fs;
    {
      platform::ScopedFileSystem use(fs);
      fs.track_durability();
      fs.halt_after(steps);
      auto saved = save_disk_generation(*g.disk, *g.graph, root_);
      const bool halted = fs.halted();
      ASSERT_TRUE(fs.lose_unsynced_writes().ok());
      if (!halted) ASSERT_TRUE(saved.ok());
    }
    auto back = load_disk_directory(root_);
    ASSERT_TRUE(back.ok()) << steps << ": " << back.error().to_string();
    const std::string got = answers(back->graph);
    ASSERT_TRUE(got == old_answers || got == new_answers) << steps << ":\n" << got;
    reached_new = got == new_answers;
    // The next try starts from what is on disk, edited again.
    g = std::move(back).value();
    if (!reached_new) run(g.graph, edit);
  }
}

}  // namespace
}  // namespace tessel::graph_file::disk_directory_testing
