/*
 * Checks how a disk graph is written to and read back from a directory whose CURRENT file names
 * one generation under "generations". The first tests feed literal text to the header, manifest
 * and generation name readers. Most of the others use a fixture: create() publishes generation 1,
 * Cypher statements change the graph, and a save publishes generation 2, so the files they edit
 * lie in gen(2). Each then changes files and loads the root again, comparing the text of answers()
 * or the refusal's message. A test that edits recorded files first removes "checksums.txt",
 * because the record would otherwise refuse the edit before the check under study is reached.
 */
#include "graph/io/file/disk_directory.h"

#include <errno.h>
#include <sys/wait.h>
#include <unistd.h>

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
#include "graph/io/file/disk_generation_parts.h"

namespace tessel::graph_file::disk_directory_testing {
namespace {

// Renders and rereads one header, then runs a table of texts through the parser and, where that
// accepts them, through the version check. Both stages share one table, so a case pins the message
// a user gets and not the stage that raised it.
TEST(DiskHeaderTest, RoundTripsAndRefusesBadHeaders) {
  disk::DiskGraphMeta m;
  m.serde_codec_version = 2;
  // The counts agree with each other: 3 live nodes and 1 vacated slot, number 2, make the 4 slots.
  // A nonempty free list also gives the layout check below something to find.
  m.node_count = 3;
  m.node_slots_len = 4;
  m.free_node_slots = {2};
  m.edge_properties_format = 2;
  m.edge_properties_meta = {5, 17};
  m.disk_format = 2;
  // The node reference key is written last when it is known.
  for (std::optional<bool> refs : {std::optional<bool>(), std::optional<bool>(true), std::optional<bool>(false)}) {
    m.edge_properties_node_refs = refs;
    const std::string text = disk::render_disk_graph_meta(m);
    auto back = disk::read_disk_graph_meta(text);
    ASSERT_TRUE(back.ok()) << back.error().to_string();
    EXPECT_EQ(*back, m);
    // !refs is true only for the unset optional, not for one that holds false. Unset,
    // "disk_format" closes the object; set to false, the text ends with "false" and the next
    // line's check applies. An unknown state is thus written by leaving the key out.
    EXPECT_EQ(text.ends_with("\"disk_format\": 2\n}"), !refs) << text;
    if (refs) EXPECT_TRUE(text.ends_with(*refs ? "\"edge_properties_node_refs\": true\n}" : "false\n}")) << text;
  }
  const std::string text = disk::render_disk_graph_meta(m);
  // Pins the layout of lists: an empty one stays on its key's line, while a filled one puts its
  // element on a line of its own, indented by four spaces.
  EXPECT_NE(text.find("\"free_edge_slots\": []"), std::string::npos) << text;
  EXPECT_NE(text.find("\"free_node_slots\": [\n    2\n  ]"), std::string::npos) << text;

  // The keys that have no default. Together with the two in "current" they make a header that
  // parses and passes the version check, as the lenient case at the end shows, so each case below
  // adds or spoils one thing.
  const std::string required =
      R"("node_count": 1, "node_slots_len": 1, "edge_count": 0, "next_edge_idx": 0, "out_offsets_len": 0,
      "out_edges_len": 0, "in_offsets_len": 0, "in_edges_len": 0, "edge_endpoints_len": 0, "free_node_slots": [],
      "free_edge_slots": [])";
  // Ends with a comma, so it has to stand before "required". A case that needs another value for
  // one of these two keys must spell out its own start, since a second copy of the key is refused
  // as a duplicate before its value matters.
  const std::string current = R"("serde_codec_version": 2, "edge_properties_format": 2, )";
  struct Case {
    std::string text;
    std::string message;  // of the parse, or of the version check when the parse succeeds
  };
  // Several cases also fix which fault is reported first. Format 3 together with codec version 1
  // is reported as the format. A second "next_edge_idx" of 4294967296, one past the largest 32-bit
  // value, is reported as a duplicate and not as out of range. The last array has 20 elements, so
  // the one after the 19th counts as trailing text.
  const Case cases[] = {
      {"{" + current + required + R"(, "disk_format": 3})",
       "disk graph uses on-disk format 3, but this library only supports up to format 2. Please upgrade tessel."},
      {"{" + required + R"(, "disk_format": 3, "serde_codec_version": 1})", "on-disk format 3"},
      {"{" + required + "}", "Unsupported pre-0.14 bincode persistence"},
      {"{" + current + required + R"(, "edge_properties_format": 4})", "duplicate field `edge_properties_format`"},
      {R"({"serde_codec_version": 2, "edge_properties_format": 4, )" + required + "}",
       "unsupported edge property format 4"},
      {"{" + current + required + R"(, "next_edge_idx": 4294967296})", "duplicate field `next_edge_idx`"},
      {R"({"node_count": -1})", "invalid value: integer `-1`, expected u64"},
      {R"({"node_count": 1.5})", "expected u64"},
      {R"({"node_count": 1})", "missing field `node_slots_len`"},
      {"{" + current + required + R"(, "edge_properties_meta": null})", "invalid type: null"},
      {"{" + current + required + "} x", "trailing characters"},
      {"[2, 1]", "invalid length 2, expected struct DiskGraphMeta with 19 elements"},
      {"{" + current + required + R"(, "edge_properties_node_refs": true, "edge_properties_node_refs": true})",
       "duplicate field `edge_properties_node_refs`"},
      {"{" + current + required + R"(, "edge_properties_node_refs": 1})", "invalid type: integer `1`"},
      // The array form holds the 19 fields only.
      {"[2, 1, 1, 0, 0, 0, 0, 0, 0, 0, [], [], true, false, 2, [0, 0], 1, 1, 2, false]", "trailing characters"},
  };
  for (const Case& c : cases) {
    auto parsed = disk::read_disk_graph_meta(c.text);
    // Stays empty when both the parse and the version check succeed. No expected message is empty,
    // so a text that is wrongly accepted fails the search below.
    std::string got;
    if (!parsed.ok())
      got = message_of(parsed.error());
    else if (auto checked = disk::check_disk_graph_meta_versions(*parsed); !checked.ok())
      got = message_of(checked.error());
    EXPECT_NE(got.find(c.message), std::string::npos) << c.text << "\n got: " << got;
  }
  // Unknown keys of any shape are skipped; defaults fill the optional fields.
  auto lenient = disk::read_disk_graph_meta("{" + current + required + R"(, "extra": {"a": [1, {}]}})");
  // "extra" nests an array and an empty object, so skipping it takes a reader that follows
  // nesting. The absent node reference key stays nullopt, which keeps "not recorded" apart from a
  // recorded false.
  ASSERT_TRUE(lenient.ok()) << lenient.error().to_string();
  EXPECT_TRUE(lenient->has_tombstones);
  EXPECT_EQ(lenient->csr_layout_version, 0);
  EXPECT_EQ(lenient->edge_properties_node_refs, std::nullopt);
  EXPECT_TRUE(disk::check_disk_graph_meta_versions(*lenient).ok());
}

// A manifest can be read from objects or from arrays in field order, at each level. The test
// covers the round trip, the accepted spellings with what they yield, and the refusals.
TEST(SegmentManifestTest, ReadsBothFormsAndRefusesWhatIsNotASummary) {
  disk::SegmentSummary full;
  full.segment_id = 3;
  full.node_id_lo = 10;
  full.node_id_hi = 20;
  full.edge_count = 7;
  // Deliberately not ascending: the round trip has to give back 9 before 4, so neither the writer
  // nor the reader may sort the list.
  full.conn_types = {9, 4};
  full.node_type_counts = {{11, 6}, {12, 4}};
  full.indexed_prop_ranges = {{11, 13, {}}, {12, 14, {disk::PropRange::Kind::NumericMinMax, -2.5, 1e300}}};
  for (const std::vector<disk::SegmentSummary>& list :
       {std::vector<disk::SegmentSummary>{}, std::vector<disk::SegmentSummary>{full, {}}}) {
    auto back = disk::read_segment_manifest(disk::render_segment_manifest(list));
    ASSERT_TRUE(back.ok()) << back.error().to_string();
    EXPECT_EQ(*back, list);
  }
  const std::string req = R"("segment_id": 1, "node_id_lo": 0, "node_id_hi": 5, "edge_count": 2)";
  auto one = [&](const std::string& rest) { return R"({"segments": [{)" + req + rest + "}]}"; };
  // Texts that read, and what the one summary holds.
  auto read = [](const std::string& text) {
    // Reads a text expected to hold exactly one summary. On failure it records the error and
    // returns a default summary, so the comparisons that follow still have a value to work on
    // instead of reaching into a failed result.
    auto got = disk::read_segment_manifest(text);
    EXPECT_TRUE(got.ok()) << text << ": " << got.error().to_string();
    return got.ok() && got->size() == 1 ? (*got)[0] : disk::SegmentSummary{};
  };
  const disk::SegmentSummary plain = read(one(""));
  EXPECT_EQ(plain.node_id_hi, 5u);
  EXPECT_TRUE(plain.conn_types.empty() && plain.node_type_counts.empty() && plain.indexed_prop_ranges.empty());
  // Repeats are dropped when a list is read: 5, 5, 7 becomes 5, 7.
  EXPECT_EQ(read(one(R"(, "conn_types": [5, 5, 7])")).conn_types, (std::vector<std::uint64_t>{5, 7}));
  // For a repeated key the last count wins but the first position is kept: "8" is read as 1, then
  // replaced by 3, and still stands before "9".
  EXPECT_EQ(read(one(R"(, "node_type_counts": {"8": 1, "9": 2, "8": 3})")).node_type_counts,
            (std::vector<std::pair<std::uint64_t, std::uint32_t>>{{8, 3}, {9, 2}}));
  // Four accepted spellings of a range, in order: a bare variant name, an object with named bounds
  // and an unknown key "x" that is ignored, an object whose bounds are an array, and a variant
  // name with null as its content. The integer 3 is read as the double 3.0.
  const disk::SegmentSummary ranged = read(one(
      R"(, "indexed_prop_ranges": [[1, 2, "StringBloomPlaceholder"], [3, 4, {"NumericMinMax": {"min": 3, "max": 4.5, "x": 0}}], [5, 6, {"NumericMinMax": [1, 2]}], [7, 8, {"StringBloomPlaceholder": null}]])"));
  ASSERT_EQ(ranged.indexed_prop_ranges.size(), 4u);
  EXPECT_EQ(ranged.indexed_prop_ranges[1].range, (disk::PropRange{disk::PropRange::Kind::NumericMinMax, 3.0, 4.5}));
  EXPECT_EQ(ranged.indexed_prop_ranges[3].range.kind, disk::PropRange::Kind::StringBloomPlaceholder);
  // Here everything is an array. The outermost is the manifest, inside it the list of segments,
  // inside that one summary in field order: segment 1, nodes 0 to 5, 2 relationships. Blank space
  // after the end is accepted, unlike the "x" refused below.
  EXPECT_EQ(read(R"([[[1, 0, 5, 2, [], {}, []]]] )").edge_count, 2u);
  // Four elements are enough for a summary in array form, because the last three fields have
  // defaults. The two elements in the refusal below are too few.
  EXPECT_EQ(read(R"({"other": 1, "segments": [[1, 0, 5, 2]]})").segment_id, 1u);

  // Each text departs from a readable manifest in one respect. A bare "NumericMinMax" is refused
  // although the bare bloom variant reads, because the numeric variant cannot do without its
  // bounds. 4294967296 is 2 to the 32nd, one more than a 32-bit segment id can hold.
  const std::pair<std::string, std::string> refused[] = {
      {"{}", "missing field `segments`"},
      {R"({"segments": [], "segments": []})", "duplicate field `segments`"},
      {R"({"segments": [{"segment_id": 1, "node_id_lo": 0, "edge_count": 2}]})", "missing field `node_id_hi`"},
      {R"({"segments": [[1, 0]]})", "invalid length 2, expected struct SegmentSummary with 7 elements"},
      {one(R"(, "segment_id": 2)"), "duplicate field `segment_id`"},
      {R"({"segments": [{"segment_id": 4294967296, "node_id_lo": 0, "node_id_hi": 5, "edge_count": 2}]})",
       "expected u32"},
      {one(R"(, "node_type_counts": {"x": 1})"), "invalid node type key `x`"},
      {one(R"(, "indexed_prop_ranges": [[1, 2, "NumericMinMax"]])"), "invalid type: unit variant"},
      {one(R"(, "indexed_prop_ranges": [[1, 2, "BloomPlaceholder"]])"),
       "unknown variant `BloomPlaceholder`, expected `NumericMinMax` or `StringBloomPlaceholder`"},
      {one(R"(, "indexed_prop_ranges": [[1, 2, {"NumericMinMax": {"min": 1}}]])"), "missing field `max`"},
      {one(R"(, "indexed_prop_ranges": [[1, 2]])"), "invalid length 2, expected a tuple of size 3"},
      {one(R"(, "indexed_prop_ranges": [[1, 2, null]])"), "invalid type: null"},
      {one("") + " x", "trailing characters"},
  };
  for (const auto& [text, message] : refused) {
    auto got = disk::read_segment_manifest(text);
    ASSERT_FALSE(got.ok()) << text;
    EXPECT_NE(message_of(got.error()).find(message), std::string::npos)
        << text << "\n got: " << message_of(got.error());
  }
}

TEST(GenerationNamesTest, ParsesAndFindsGenerations) {
  // An empty message means that the name parses. The number must have exactly 20 digits, zero
  // padded, so a digit too few or too many is an invalid name. 18446744073709551616 has the right
  // length but is one past the largest 64-bit value, so it gets the range message instead.
  const std::pair<std::string, std::string> cases[] = {
      {"gen_00000000000000000001", ""},
      {"gen_18446744073709551615", ""},
      {"gen_18446744073709551616", "CURRENT generation number is out of range"},
      {"gen_0000000000000000001", "CURRENT contains an invalid generation name"},
      {"gen_0000000000000000000a", "CURRENT contains an invalid generation name"},
      {"gen_000000000000000000001", "CURRENT contains an invalid generation name"},
      {"gen", "CURRENT does not name a Tessel generation"},
      {"GEN_00000000000000000001", "CURRENT does not name a Tessel generation"},
  };
  for (const auto& [name, message] : cases) {
    auto n = disk::parse_generation_dir_name(name);
    EXPECT_EQ(n.ok() ? std::string() : message_of(n.error()), message) << name;
  }
  EXPECT_EQ(*disk::parse_generation_dir_name("gen_18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(disk::find_generation_dir("/d/generations/gen_00000000000000000007/seg_000/node_slots.bin"),
            "/d/generations/gen_00000000000000000007");
  EXPECT_EQ(disk::generation_number_of("/d/generations/gen_00000000000000000007/seg_000"), 7u);
  // The name alone is not enough: the gen_ component has to lie directly in a directory called
  // "generations", so the same name under "other" finds nothing.
  EXPECT_FALSE(disk::find_generation_dir("/d/other/gen_00000000000000000007/x").has_value());
  EXPECT_FALSE(disk::find_generation_dir("relative/file").has_value());
}

// Takes a graph with vacated slots through a save and a reload, then checks the saved header and
// manifest against counts that follow from the statements run.
TEST_F(DiskDirectoryTest, CreatesPublishesAndReopensWithTheSameAnswers) {
  LoadedGraph created = create();
  EXPECT_EQ(slurp(root_ + "/CURRENT"), "gen_00000000000000000001\n");
  ASSERT_NE(created.disk, nullptr);
  EXPECT_EQ(created.disk->generation, 1u);

  SharedDirGraph g = created.graph;
  run(g, "CREATE (:Person {id: 1, name: 'Ann', age: 31}), (:Person {id: 2, name: 'Bo'}), (:City {id: 'x', pop: 2.5})");
  run(g, "MATCH (a:Person {id: 1}), (b:Person {id: 2}) CREATE (a)-[:KNOWS {since: 2001}]->(b)");
  // The pattern pairs both Person nodes with the one City, so it makes 2 relationships. With the
  // single KNOWS that gives the 3 relationships of 2 types expected below.
  run(g, "MATCH (a:Person), (c:City) CREATE (a)-[:LIVES_IN]->(c)");
  run(g, "CREATE (:Tmp {id: 9})-[:T]->(:Tmp {id: 10})");
  // Vacates two slots and removes the T relationship. Of five nodes created, 3 remain and 2 slots
  // are free, which is what the header has to record.
  run(g, "MATCH (t:Tmp) DETACH DELETE t");
  // Taken before the save, so the reopened graph is compared with what the graph in memory
  // answered and not with another reading of the same files.
  const std::string expected = answers(g);
  ASSERT_TRUE(save_disk_generation(*created.disk, *g, root_).ok());
  EXPECT_EQ(slurp(root_ + "/CURRENT"), "gen_00000000000000000002\n");

  auto reopened = load_disk_directory(root_);
  ASSERT_TRUE(reopened.ok()) << reopened.error().to_string();
  EXPECT_EQ(answers(reopened->graph), expected);
  // Answered from the generation's maps, without a heap graph of the whole.
  const storage::GraphBackend& served = reopened->graph->backend.innermost();
  ASSERT_EQ(served.kind(), storage::BackendKind::Disk);
  // Asked after answers() has run its queries on this graph, so it shows that serving them did not
  // build the whole graph, and not merely that loading did not.
  EXPECT_FALSE(served.disk()->whole.built());
  // The header records the vacated slots and the format.
  auto header = disk::read_disk_graph_meta(slurp(gen(2) + "/disk_graph_meta.json"));
  ASSERT_TRUE(header.ok());
  EXPECT_EQ(header->disk_format, 2);
  EXPECT_EQ(header->node_count, 3u);
  EXPECT_EQ(header->free_node_slots.size(), 2u);
  EXPECT_EQ(header->edge_count, 3u);
  // The manifest summarises the one segment: every slot, every relationship.
  auto manifest = disk::read_segment_manifest(slurp(gen(2) + "/seg_manifest.json"));
  ASSERT_TRUE(manifest.ok()) << manifest.error().to_string();
  ASSERT_EQ(manifest->size(), 1u);
  EXPECT_EQ((*manifest)[0].segment_id, 0u);
  EXPECT_EQ((*manifest)[0].node_id_lo, 0u);
  // The upper bound is exclusive and counts slots, not live nodes: it equals the slot count, so
  // vacated slots are inside the range.
  EXPECT_EQ((*manifest)[0].node_id_hi, header->node_slots_len);
  EXPECT_EQ((*manifest)[0].edge_count, 3u);
  EXPECT_EQ((*manifest)[0].conn_types.size(), 2u);

  // A second creation opens what is there and publishes nothing.
  LoadedGraph again = create();
  EXPECT_EQ(again.disk->generation, 2u);
  EXPECT_EQ(answers(again.graph), expected);
  EXPECT_FALSE(fsys::exists(gen(3)));
}

// Damages one thing at a time in a saved directory and puts it back, so that each refusal can be
// traced to a single change. The final load, after all repairs, shows that nothing else was left
// broken.
TEST_F(DiskDirectoryTest, RefusesDamagedGenerations) {
  LoadedGraph created = create();
  run(created.graph, "CREATE (:A {id: 1}), (:A {id: 2}), (:A {id: 3})");
  ASSERT_TRUE(save_disk_generation(*created.disk, *created.graph, root_).ok());
  const std::string header_path = gen(2) + "/disk_graph_meta.json";
  const std::string header = slurp(header_path);
  struct Case {
    std::string file, from, to, message;
  };
  // The first case keeps a node file of 3 slots at 16 bytes each, 48 bytes, while the header
  // claims 5 slots, which would take 80. The CURRENT cases cover a lost newline, a well-formed
  // name of a generation that does not exist, and a name that would climb out of the directory.
  const Case cases[] = {
      {header_path, "\"node_slots_len\": 3", "\"node_slots_len\": 5",
       "File too small: 48 bytes for 5 elements of size 16"},
      {header_path, "\"disk_format\": 2", "\"disk_format\": 3",
       "disk graph uses on-disk format 3, but this library only supports up to format 2. Please upgrade tessel."},
      {root_ + "/CURRENT", "\n", "", "CURRENT must end with one newline"},
      {root_ + "/CURRENT", "2\n", "7\n", "CURRENT selects incomplete or missing generation gen_00000000000000000007"},
      {root_ + "/CURRENT", "gen_", "../g", "CURRENT contains a path component"},
  };
  // The header's own checks stand behind the checksum record: they are met
  // without it, as by a generation written before records were kept. With
  // it, an edited header is refused as damaged.
  const std::string record_path = gen(2) + "/checksums.txt";
  const std::string record = slurp(record_path);
  fsys::remove(record_path);
  for (const Case& c : cases) {
    const std::string before = slurp(c.file);
    std::string changed = before;
    // If the text to replace is not in the file, find gives npos and replace throws
    // std::out_of_range. A change in the written format therefore stops the test here rather than
    // letting a case run on an unedited file.
    changed.replace(changed.find(c.from), c.from.size(), c.to);
    spit(c.file, changed);
    auto loaded = load_disk_directory(root_);
    ASSERT_FALSE(loaded.ok()) << c.message;
    EXPECT_NE(message_of(loaded.error()).find(c.message), std::string::npos) << message_of(loaded.error());
    // The same edited header is tried again with the record back in place: now the checksum
    // refusal has to come, not the header's own message. The record is removed again afterwards
    // because the remaining cases need it gone.
    if (c.file == header_path) {
      spit(record_path, record);
      auto refused = load_disk_directory(root_);
      ASSERT_FALSE(refused.ok());
      EXPECT_NE(message_of(refused.error()).find("disk_graph_meta.json' is damaged"), std::string::npos)
          << message_of(refused.error());
      fsys::remove(record_path);
    }
    // Restores the file before the next case, since each case starts from an undamaged directory.
    spit(c.file, before);
  }
  spit(record_path, record);
  // Element files and the lock file are regular files, never followed links.
  fsys::rename(gen(2) + "/seg_000/node_slots.bin", scratch_->file("slots"));
  // The link leads to the very bytes that were moved away, so a load that followed it would
  // succeed. The refusal can only come from the file being a link.
  fsys::create_symlink(scratch_->file("slots"), gen(2) + "/seg_000/node_slots.bin");
  EXPECT_FALSE(load_disk_directory(root_).ok());
  fsys::remove(gen(2) + "/seg_000/node_slots.bin");
  fsys::rename(scratch_->file("slots"), gen(2) + "/seg_000/node_slots.bin");
  // The link is made under another name and renamed into place because creating a link fails when
  // the name is taken, while a rename replaces an existing lock file.
  fsys::create_symlink(scratch_->file("elsewhere"), root_ + "/.tessel.lock.new");
  fsys::rename(root_ + "/.tessel.lock.new", root_ + "/.tessel.lock");
  EXPECT_FALSE(ensure_working_dir(*created.disk).ok());
  // The link's target never existed. Opening the lock through the link with leave to create would
  // have made it, so its absence shows that the link was not followed.
  EXPECT_FALSE(fsys::exists(scratch_->file("elsewhere")));
  fsys::remove(root_ + "/.tessel.lock");

  // A counted array whose file is gone is named, not read as empty.
  fsys::rename(gen(2) + "/seg_000/node_slots.bin", scratch_->file("slots"));
  auto missing = load_disk_directory(root_);
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(message_of(missing.error()).find("node_slots.bin' is missing"), std::string::npos);
  fsys::rename(scratch_->file("slots"), gen(2) + "/seg_000/node_slots.bin");
  EXPECT_TRUE(load_disk_directory(root_).ok());
  EXPECT_EQ(slurp(header_path), header);
}

// A generation keeps the node and connection type tables in their own
// sidecars, not in "metadata.json"; a generation written before them (the
// tables in "metadata.json", the names in "interner.json") still loads.
TEST_F(DiskDirectoryTest, TypeTablesTravelInTheirSidecars) {
  LoadedGraph made = create();
  run(made.graph, "CREATE (:Person {id: 1, name: 'Ann', age: 31})-[:KNOWS {since: 2001}]->(:City {id: 'x'})");
  const NodeTypeMetadata nodes = *made.graph->node_type_metadata;
  // Both tables are copied from the graph before the save, and required to be nonempty just below.
  // Otherwise a load that lost them would still compare equal.
  const auto conns = file_metadata_from_graph(*made.graph).connection_type_metadata;
  ASSERT_FALSE(nodes.empty());
  ASSERT_FALSE(conns.empty());
  const std::string expected = answers(made.graph);
  ASSERT_TRUE(save_disk_generation(*made.disk, *made.graph, root_).ok());
  const std::string dir = gen(2);
  EXPECT_TRUE(fsys::exists(dir + "/node_type_metadata.bin.zst"));
  EXPECT_TRUE(fsys::exists(dir + "/connection_type_metadata.bin.zst"));
  auto head = parse_metadata_json(slurp(dir + "/metadata.json"), "gen");
  ASSERT_TRUE(head.ok());
  EXPECT_TRUE(head->node_type_metadata.empty());
  EXPECT_TRUE(head->connection_type_metadata.empty());
  // Loads the directory afresh and compares both tables and the answers with the graph that was
  // saved. It is called again after each change to the files, so every accepted layout has to give
  // the same result.
  auto tables_of = [&]() -> std::optional<LoadedGraph> {
    auto loaded = load_disk_directory(root_);
    EXPECT_TRUE(loaded.ok()) << loaded.error().to_string();
    if (!loaded.ok()) return std::nullopt;
    EXPECT_EQ(*loaded->graph->node_type_metadata, nodes);
    EXPECT_EQ(file_metadata_from_graph(*loaded->graph).connection_type_metadata, conns);
    EXPECT_EQ(answers(loaded->graph), expected);
    return std::move(loaded).value();
  };
  tables_of();

  // As an earlier writer left it: the tables and no sidecars, no record.
  fsys::remove(dir + "/checksums.txt");
  const std::string node_file = dir + "/node_type_metadata.bin.zst";
  const std::string node_sidecar = slurp(node_file);
  fsys::remove(node_file);
  fsys::remove(dir + "/connection_type_metadata.bin.zst");
  // Starts from the metadata read back from disk, whose two tables are empty, and fills in only
  // those from the graph. All other fields stay as the save wrote them.
  metadata::FileMetadata older = *head;
  const metadata::FileMetadata full = file_metadata_from_graph(*made.graph);
  older.node_type_metadata = full.node_type_metadata;
  older.connection_type_metadata = full.connection_type_metadata;
  spit(dir + "/metadata.json", metadata::write_file_metadata_json(older));
  tables_of();
  // The names from an older "interner.json": its values, its keys unused.
  std::string names = "{";
  // The number in each key is the length of the text so far, which starts at 1 for the opening
  // brace and grows with every name. The keys are therefore distinct but say nothing about the
  // names, so a reader that used them would go wrong.
  for (std::string_view name : made.graph->interner->sorted_names())
    names += fmt::format("{}\"k{}\": \"{}\"", names.size() > 1 ? ", " : "", names.size(), name);
  spit(dir + "/interner.json", names + "}\n");
  const std::string interner = slurp(dir + "/interner.bin.zst");
  // With the binary file gone the names have to come from "interner.json". Its trailing "x"
  // further down then fails the load.
  fsys::remove(dir + "/interner.bin.zst");
  tables_of();
  spit(dir + "/interner.json", names + "} x");
  EXPECT_FALSE(load_disk_directory(root_).ok());
  // Putting the binary names back is what lets the next load pass, because the broken
  // "interner.json" is still there.
  spit(dir + "/interner.bin.zst", interner);

  // A sidecar of another version is passed over; a damaged one fails the load.
  auto body = decompress_section(node_sidecar);
  ASSERT_TRUE(body.ok());
  std::string other = *body;
  // Changes the version byte in the uncompressed body. The load still finds the table because
  // "metadata.json" was rewritten above to carry it; without that, passing over the sidecar would
  // lose the node types.
  other[8] = 2;
  spit(node_file, compress_section(other).value());
  tables_of();
  // Cuts two bytes off the body and compresses the rest anew. The compressed section itself is
  // whole, so the error has to come from reading the sidecar's strings and not from decompression.
  spit(node_file, compress_section(body->substr(0, body->size() - 2)).value());
  auto cut = load_disk_directory(root_);
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(message_of(cut.error()), "metadata sidecar string truncated");
}

// The type connectivity sidecar is read only when asked for, and never
// fails a load.
TEST_F(DiskDirectoryTest, TypeConnectivitySidecarIsReadOnlyWhenAskedFor) {
  LoadedGraph made = create();
  run(made.graph, "CREATE (:P {id: 1})-[:K]->(:P {id: 2})-[:L]->(:Q {id: 3})");
  auto triples = compute_type_connectivity(*made.graph);
  ASSERT_TRUE(triples.ok());
  // Puts the computed list on the graph before the save, so that there is a list for the
  // generation to carry.
  dir_graph_make_mut(made.graph).type_connectivity.set(*triples);
  ASSERT_TRUE(save_disk_generation(*made.disk, *made.graph, root_).ok());
  const std::string file = gen(2) + "/type_connectivity.bin.zst";
  ASSERT_TRUE(fsys::exists(file));
  // "metadata.json" carries the list too: drop it there to see the sidecar.
  fsys::remove(gen(2) + "/checksums.txt");
  auto head = parse_metadata_json(slurp(gen(2) + "/metadata.json"), "gen");
  ASSERT_TRUE(head.ok());
  // With the list left in "metadata.json", a load could fill the cache from there and the checks
  // below would not show whether the sidecar was read.
  head->type_connectivity.reset();
  spit(gen(2) + "/metadata.json", metadata::write_file_metadata_json(*head));
  auto sorted = *triples;
  // The loaded list is expected in order of source, connection and target, so the computed one is
  // brought into the same order before comparing.
  std::sort(sorted.begin(), sorted.end(), [](const ConnectivityTriple& a, const ConnectivityTriple& b) {
    return std::tie(a.src, a.conn, a.tgt) < std::tie(b.src, b.conn, b.tgt);
  });
  // Loads anew on each call, so each sees the current files and environment. It also expects every
  // load to succeed, which holds the rule that a bad sidecar costs only the cached list.
  auto cached = [&]() {
    auto loaded = load_disk_directory(root_);
    EXPECT_TRUE(loaded.ok()) << loaded.error().to_string();
    return loaded.ok() ? loaded->graph->type_connectivity.get() : std::nullopt;
  };
  EXPECT_FALSE(cached().has_value());
  ASSERT_EQ(setenv("TESSEL_EAGER_TYPE_CONNECTIVITY", "", 1), 0);
  EXPECT_EQ(cached(), sorted);
  // Damaged, or all counts 0 on a graph with relationships: left out.
  const std::string stored = slurp(file);
  spit(file, "not zstd");
  EXPECT_FALSE(cached().has_value());
  // The triples keep their names and lose only their counts. The file is well formed but
  // contradicts a graph that has relationships, so it has to be left out just as the unreadable
  // one is.
  for (ConnectivityTriple& t : sorted) t.count = 0;
  dir_graph_make_mut(made.graph).type_connectivity.set(sorted);
  fsys::remove(file);
  ASSERT_TRUE(write_type_connectivity_sidecar(gen(2), *made.graph).ok());
  EXPECT_FALSE(cached().has_value());
  unsetenv("TESSEL_EAGER_TYPE_CONNECTIVITY");
  spit(file, "not zstd");
  EXPECT_FALSE(cached().has_value());
}

// The storage mode "metadata.json" records is checked against the layout:
// any mode but "disk" is refused, an unknown one as a graph file's is, and a
// record without one loads.
TEST_F(DiskDirectoryTest, MetadataRecordingAnotherStorageModeIsRefused) {
  LoadedGraph made = create();
  run(made.graph, "CREATE (:P {id: 1})-[:K]->(:P {id: 2})");
  ASSERT_TRUE(save_disk_generation(*made.disk, *made.graph, root_).ok());
  const std::string expected = answers(made.graph);
  fsys::remove(gen(2) + "/checksums.txt");
  auto head = parse_metadata_json(slurp(gen(2) + "/metadata.json"), "gen");
  ASSERT_TRUE(head.ok());
  EXPECT_EQ(head->storage_mode, "disk");
  // Used with fmt::runtime because the pattern is a variable, which fmt will not check at compile
  // time. The "{}" takes the mode that the file recorded.
  const std::string refusal =
      "disk graph metadata records storage mode '{}', but this is a disk-graph directory, whose only valid mode is "
      "'disk'. Refusing to load a graph whose metadata contradicts its own layout \xe2\x80\x94 restore metadata.json "
      "from a backup or rebuild the graph.";
  struct Case {
    std::optional<std::string> mode;
    std::string error;  // empty: loads
  };
  const std::vector<Case> cases = {
      {"mapped", fmt::format(fmt::runtime(refusal), "mapped")},
      {"memory", fmt::format(fmt::runtime(refusal), "memory")},
      {"tape", "graph metadata records storage mode 'tape', which this build does not recognise"},
      {std::nullopt, ""},
      {"disk", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode.value_or("(none)"));
    head->storage_mode = c.mode;
    // Rewrites the whole file from the same parsed record for each case, so no case depends on
    // what the one before left behind.
    spit(gen(2) + "/metadata.json", metadata::write_file_metadata_json(*head));
    auto loaded = load_disk_directory(root_);
    if (c.error.empty()) {
      ASSERT_TRUE(loaded.ok()) << loaded.error().to_string();
      EXPECT_EQ(answers(loaded->graph), expected);
      continue;
    }
    ASSERT_FALSE(loaded.ok());
    // Compares only as much of the message as the case gives, from its start. For "tape" that is
    // the opening part; for the known modes it is the full refusal.
    EXPECT_EQ(message_of(loaded.error()).substr(0, c.error.size()), c.error);
    EXPECT_EQ(loaded.error().as<GraphError::FileIo>()->error.kind, IoErrorKind::InvalidData);
  }
}

// Index files are optional: without either type index file the lists are
// grouped from the node slots, each ascending; an id index sidecar that does
// not read is left out and ids are found by scanning.
TEST_F(DiskDirectoryTest, MissingOrUnreadableIndexFilesLeaveTheLoadWhole) {
  LoadedGraph made = create();
  // The two types alternate, so a list built from the slots has to pick out its own nodes and
  // cannot just take one run of them.
  run(made.graph, "CREATE (:P {id: 1}), (:C {id: 7}), (:P {id: 2}), (:C {id: 8}), (:P {id: 3})");
  ASSERT_TRUE(save_disk_generation(*made.disk, *made.graph, root_).ok());
  const std::string expected = answers(made.graph);
  // Two possible names are given for the type index file. Removing a file that does not exist
  // returns false without throwing, so the loop works whichever of them the save wrote.
  for (const char* gone : {"type_indices.bin", "type_indices.bin.zst", "id_indices.bin", "checksums.txt"})
    fsys::remove(gen(2) + "/" + gone);
  spit(gen(2) + "/id_indices.bin.zst", "not zstd");
  auto loaded = load_disk_directory(root_);
  ASSERT_TRUE(loaded.ok()) << loaded.error().to_string();
  EXPECT_EQ(answers(loaded->graph), expected);
  for (const char* type : {"P", "C"}) {
    SCOPED_TRACE(type);
    const std::optional<indexes::NodeSlice> slice = loaded->graph->type_index.nodes_of_type(type);
    ASSERT_TRUE(slice.has_value());
    std::vector<NodeIndex> nodes;
    // A type's nodes may come in several parts. They are joined first, so that the count and the
    // ascending order are checked across the whole list and not within each part.
    for (const auto& part : slice->parts()) nodes.insert(nodes.end(), part.begin(), part.end());
    // The conversion to string_view makes this a comparison of text; comparing the two character
    // pointers would compare addresses.
    EXPECT_EQ(nodes.size(), type == std::string_view("P") ? 3u : 2u);
    EXPECT_TRUE(std::is_sorted(nodes.begin(), nodes.end()));
    for (NodeIndex n : nodes)
      EXPECT_EQ(storage::backend_node_type(loaded->graph->backend, n).value_or(InternedKey{}).value,
                name_key(type).value);
  }
  // Checked before the query, so the row found next is not owed to an id index that came with the
  // load.
  EXPECT_FALSE(loaded->graph->id_index.has_id_index("P"));
  auto found = cypher::exec::execute_mut(dir_graph_make_mut(loaded->graph), "MATCH (p:P {id: 2}) RETURN p.id", {});
  ASSERT_TRUE(found.ok()) << found.error().to_string();
  EXPECT_EQ(found->rows.size(), 1u);
}

// A generation with neither interner file loads with no names.
TEST_F(DiskDirectoryTest, AGenerationWithoutAnInternerFileLoadsWithNoNames) {
  LoadedGraph made = create();
  // Lets go of the created graph before its files are taken away, so the load that follows works
  // from the directory alone. Nothing was saved, which is why the files are those of generation 1.
  made = LoadedGraph();
  for (const char* gone : {"interner.bin.zst", "interner.json", "checksums.txt"}) fsys::remove(gen(1) + "/" + gone);
  auto loaded = load_disk_directory(root_);
  ASSERT_TRUE(loaded.ok()) << loaded.error().to_string();
  EXPECT_TRUE(loaded->graph->interner->sorted_names().empty());
  EXPECT_EQ(answers(loaded->graph), "");
}

// The load's stage timer: nothing without TESSEL_LOAD_TIMING, one line with
// one decimal otherwise, 0.0 for a start the clock has not reached.
TEST(LoadTimerTest, PrintsOnlyWhenStartedUnderTheVariable) {
  unsetenv("TESSEL_LOAD_TIMING");
  EXPECT_FALSE(disk_generation_parts::load_timer_start().has_value());
  ::testing::internal::CaptureStderr();
  disk_generation_parts::load_timer_report("quiet", std::nullopt);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_EQ(setenv("TESSEL_LOAD_TIMING", "", 1), 0);
  const std::optional<disk_generation_parts::LoadInstant> start = disk_generation_parts::load_timer_start();
  // The variable is cleared once the start is taken, and the reports below still print. Only
  // load_timer_start looks at it; afterwards a start that holds a value is what makes a report
  // print.
  unsetenv("TESSEL_LOAD_TIMING");
  ASSERT_TRUE(start.has_value());
  ::testing::internal::CaptureStderr();
  // A start one hour ahead gives a negative duration, which has to be printed as 0.0.
  disk_generation_parts::load_timer_report("later", *start + std::chrono::hours(1));
  disk_generation_parts::load_timer_report("metadata_json", start);
  const std::string out = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(out.substr(0, out.find('\n') + 1), "[TIMING] stage=later dur_ms=0.0\n");
  const std::string second = out.substr(out.find('\n') + 1);
  ASSERT_EQ(second.rfind("[TIMING] stage=metadata_json dur_ms=", 0), 0u) << second;
  ASSERT_GE(second.size(), 4u);
  // Counted from the end, the line closes with a point, one digit and the newline, as in "0.4" and
  // a line break. The point at the third place from the end thus proves exactly one decimal.
  EXPECT_EQ(second[second.size() - 3], '.') << second;
  EXPECT_EQ(second.back(), '\n');
}

// The older flat layout, the graph's files directly in the directory and no
// CURRENT, loads; its first save publishes generation 1, and a handle that
// loaded the flat layout after that is stale.
TEST_F(DiskDirectoryTest, FlatLayoutLoadsAndItsFirstSavePublishesGenerationOne) {
  {
    // The block ends the creating graph's life before its files are moved, so everything below
    // works from what is on disk.
    LoadedGraph made = create();
    run(made.graph, "CREATE (:Person {id: 1, name: 'Ann'})-[:KNOWS {since: 2001}]->(:Person {id: 2, name: 'Bo'})");
    ASSERT_TRUE(save_disk_generation(*made.disk, *made.graph, root_).ok());
  }
  const std::string expected = answers(load_disk_directory(root_)->graph);
  // Flat: the generation's files moved up, written before checksum records.
  fsys::remove(gen(2) + "/checksums.txt");
  for (const auto& entry : fsys::directory_iterator(gen(2)))
    fsys::rename(entry.path(), root_ + "/" + entry.path().filename().string());
  fsys::remove_all(root_ + "/generations");
  fsys::remove(root_ + "/CURRENT");

  auto a = load_disk_directory(root_);
  ASSERT_TRUE(a.ok()) << a.error().to_string();
  EXPECT_EQ(answers(a->graph), expected);
  EXPECT_TRUE(a->disk->flat);
  // A creation opens the flat graph, publishing nothing over it.
  auto again = create_disk_directory(root_);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(answers(again->graph), expected);
  EXPECT_FALSE(fsys::exists(root_ + "/CURRENT"));
  end_disk_ownership(*again->disk);

  // Loaded while the directory is still flat, so this handle remembers having no generation. Once
  // the other handle has published generation 1, its own save is refused with "generation none,
  // now 1" and the other's edit is not overwritten.
  auto b = load_disk_directory(root_);
  ASSERT_TRUE(b.ok());
  run(a->graph, "CREATE (:Person {id: 3, name: 'Cy'})");
  const std::string edited = answers(a->graph);
  ASSERT_TRUE(save_disk_generation(*a->disk, *a->graph, root_).ok());
  EXPECT_EQ(slurp(root_ + "/CURRENT"), "gen_00000000000000000001\n");
  // The save also moves its own handle on: it no longer counts as flat, so it now belongs to the
  // generation it published.
  EXPECT_FALSE(a->disk->flat);
  EXPECT_EQ(answers(load_disk_directory(root_)->graph), edited);
  auto stale = save_disk_generation(*b->disk, *b->graph, root_);
  ASSERT_FALSE(stale.ok());
  EXPECT_NE(stale.error().to_string().find("(generation none, now 1); reload and reapply"), std::string::npos)
      << stale.error().to_string();

  // Without the header the directory holds no disk graph.
  fsys::remove_all(root_);
  fsys::create_directories(root_);
  auto empty = load_disk_directory(root_);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(message_of(empty.error()), "Directory does not contain a valid disk graph (missing disk_graph_meta.json)");
}

// A flat publication: the graph's files already lie in the root; writing
// metadata.json and retiring CURRENT makes the directory load them, and a
// refusal says which of the two steps failed.
TEST_F(DiskDirectoryTest, FlatPublicationRetiresThePointerAndTheRootLoadsItsOwnFiles) {
  {
    LoadedGraph made = create();
    run(made.graph, "CREATE (:Person {id: 1, name: 'Ann'})-[:KNOWS]->(:Person {id: 2, name: 'Bo'})");
    ASSERT_TRUE(save_disk_generation(*made.disk, *made.graph, root_).ok());
  }
  const std::string expected = answers(load_disk_directory(root_)->graph);
  fsys::remove(gen(2) + "/checksums.txt");
  for (const auto& entry : fsys::directory_iterator(gen(2)))
    fsys::rename(entry.path(), root_ + "/" + entry.path().filename().string());
  const std::string metadata = slurp(root_ + "/metadata.json");
  // Removed so that the publication has to write it: finding the same bytes later then proves the
  // write. It is also one of the files a load needs here.
  fsys::remove(root_ + "/metadata.json");
  // CURRENT still names generation 2, which no longer holds a graph.
  ASSERT_FALSE(load_disk_directory(root_).ok());

  ASSERT_TRUE(disk::publish_flat_metadata(root_, metadata).ok());
  EXPECT_FALSE(fsys::exists(root_ + "/CURRENT"));
  EXPECT_EQ(slurp(root_ + "/metadata.json"), metadata);
  auto flat = load_disk_directory(root_);
  ASSERT_TRUE(flat.ok()) << flat.error().to_string();
  EXPECT_TRUE(flat->disk->flat);
  EXPECT_EQ(answers(flat->graph), expected);
  // Published again over itself (no pointer left): the metadata is replaced
  // in place, not appended to.
  ASSERT_TRUE(disk::publish_flat_metadata(root_, metadata).ok());
  EXPECT_EQ(slurp(root_ + "/metadata.json"), metadata);

  struct Case {
    const char* name;
    std::function<void(const std::string&)> arrange;
    std::string prefix;  // of the refusal; empty for success
    bool metadata_written;
  };
  // The cases follow the order of the two steps. In the first two the metadata cannot be written;
  // in the third it is written and then CURRENT cannot be removed, since a directory that holds
  // another is not empty. That is why only the last expects "metadata.json" to exist.
  const Case cases[] = {
      {"a root that does not exist", [](const std::string& d) { fsys::remove_all(d); },
       "Failed to publish graph metadata: ", false},
      {"metadata.json a link to a file elsewhere",
       [this](const std::string& d) {
         std::ofstream(root_ + "-elsewhere") << "keep";
         fsys::create_symlink(root_ + "-elsewhere", d + "/metadata.json");
       },
       "Failed to publish graph metadata: ", false},
      {"CURRENT that cannot be removed (a directory)",
       [](const std::string& d) { fsys::create_directories(d + "/CURRENT/inside"); },
       "Failed to retire the previous generation pointer: ", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own empty directory beside the root, so a failed publication cannot
    // disturb the next case or the graph loaded above.
    const std::string dir = root_ + "-case";
    fsys::remove_all(dir);
    fsys::create_directories(dir);
    c.arrange(dir);
    auto published = disk::publish_flat_metadata(dir, "{}");
    ASSERT_FALSE(published.ok());
    // rfind with position 0 matches only at the start, so the message has to open with the step
    // that failed. The path may stand anywhere after it.
    EXPECT_EQ(published.message().rfind(c.prefix, 0), 0u) << published.message();
    EXPECT_NE(published.message().find(dir), std::string::npos) << "names the path: " << published.message();
    // symlink_status looks at the link itself. In the link case "metadata.json" is therefore not a
    // regular file although its target is one, and that counts as not written.
    EXPECT_EQ(fsys::is_regular_file(fsys::symlink_status(dir + "/metadata.json")), c.metadata_written);
  }
  EXPECT_EQ(slurp(root_ + "-elsewhere"), "keep") << "a link is not followed";
  fsys::remove_all(root_ + "-case");
  fsys::remove(root_ + "-elsewhere");
}

}  // namespace
}  // namespace tessel::graph_file::disk_directory_testing
