/*
 * Builds sidecar bodies by hand and runs the two readers over well-formed ones, ones that count as
 * no index, and damaged ones matched by their message. A last test saves a real generation,
 * replaces its current index files with the two older ones and loads it again, first with a
 * faithful id file and then with one that names the wrong nodes. The body builders serve all three
 * tests and check nothing themselves, which is what lets a test write counts, offsets and keys
 * that contradict each other.
 */
#include "graph/io/file/legacy_index_sidecars.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "graph/io/file/disk_directory.h"
#include "graph/io/file/graph_sections.h"
#include "graph/languages/cypher/executor/pipeline/mutable_entry.h"
#include "graph/storage/backend/graph_backend.h"
#include "graph/storage/interner/string_interner.h"
#include "graph/storage/mapped/scratch_dir.h"
#include "tests/file_bytes.h"

namespace tessel::graph_file {
namespace {

// Appends the low bytes of v, least significant first, the mirror of the readers' byte loop. Bytes
// above the width are dropped silently, so the value must fit its field.
void put(std::string& out, std::uint64_t v, int width) {
  for (int i = 0; i < width; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// Asking for a key also interns the name, so a body built from these keys resolves against the
// same interner when it is read.
struct Names {
  SharedInterner interner = make_interner();
  std::uint64_t key(const std::string& name) { return intern_name(interner, name).value().value; }
};

// Takes T and N from the list sizes but writes the offsets as given, without checking that there
// are T + 1 of them. One key with offsets {0, 1} and nodes {4, 5} therefore has the right size, 56
// bytes, and still leaves one node unclaimed.
std::string type_body(const std::vector<std::uint64_t>& keys, const std::vector<std::uint64_t>& offsets,
                      const std::vector<std::uint32_t>& nodes, std::uint32_t version = 1) {
  std::string out("TQZTIDX1");
  put(out, version, 4);
  put(out, keys.size(), 4);
  put(out, nodes.size(), 8);
  for (auto k : keys) put(out, k, 8);
  for (auto o : offsets) put(out, o, 8);
  for (auto n : nodes) put(out, n, 4);
  return out;
}

// Gives an empty string on success, so it can be streamed into an assertion without asking a good
// result for its error.
std::string message(const Result<std::optional<LegacyTypeIndex>>& r) { return r.ok() ? "" : r.error().to_string(); }
std::string message(const Result<std::optional<LegacyIdIndex>>& r) { return r.ok() ? "" : r.error().to_string(); }

TEST(LegacyIndexSidecarsTest, TypeIndexDecodesAndRefusesWhatIsDamaged) {
  Names names;
  const std::uint64_t a = names.key("A"), b = names.key("B");
  // The readers want rising keys, and nothing here fixes which name gets the smaller one, so the
  // pair is put in order first.
  const std::uint64_t lo = std::min(a, b), hi = std::max(a, b);
  const std::string lo_name = lo == a ? "A" : "B";

  // With no types the offset table still holds its single 0, which makes a body of 32 bytes. The
  // result is a present but empty map, not the absent one that a foreign body gives.
  auto empty = read_type_index_sidecar(type_body({}, {0}, {}), *names.interner);
  ASSERT_TRUE(empty.ok() && *empty);
  EXPECT_TRUE((*empty)->empty());

  auto two = read_type_index_sidecar(type_body({lo, hi}, {0, 2, 4}, {1, 5, 1, 5}), *names.interner);
  ASSERT_TRUE(two.ok() && *two) << message(two);
  EXPECT_EQ((**two).at(lo_name), (std::vector<std::uint32_t>{1, 5})) << "equal indices in two types are accepted";

  // The dereference reaches the optional inside a successful result, so these two expect absence
  // and not an error. The first has the right magic but only 13 bytes; the second is long enough
  // and fails on the magic.
  EXPECT_FALSE(*read_type_index_sidecar("TQZTIDX1short", *names.interner)) << "too short: not an index";
  EXPECT_FALSE(*read_type_index_sidecar(std::string(40, 'x'), *names.interner)) << "another magic";

  // The reader stops at the first fault, so each body has to get past the checks ahead of the one
  // whose message it expects. The added x, for instance, makes 53 bytes where the header calls for
  // 32 + 16 + 4 = 52.
  const struct {
    std::string body;
    std::string text;
  } refused[] = {
      {type_body({}, {0}, {}, 2), "unsupported type_indices.bin.zst version"},
      {type_body({lo, hi}, {0, 3, 2}, {1, 2, 3}), "type index offsets are not monotonic or contained"},
      {type_body({lo}, {0, 2}, {4, 4}), "type index node ids are not strictly increasing"},
      {type_body({lo}, {0, 1}, {4}) + "x", "type_indices.bin.zst size does not match header"},
      {type_body({lo}, {1, 1}, {4}), "type index offsets must start at zero"},
      {type_body({hi, lo}, {0, 1, 2}, {4, 5}), "type index keys are not strictly increasing"},
      {type_body({lo}, {0, 1}, {4, 5}), "type index final offset disagrees with node count"},
      {type_body({names.key("A") ^ 1}, {0, 1}, {4}), "type index contains an unresolved type key"},
  };
  for (const auto& c : refused) {
    auto r = read_type_index_sidecar(c.body, *names.interner);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_NE(message(r).find(c.text), std::string::npos) << message(r);
  }
}

// The block count is written as told, whatever is appended later, so a header for two blocks can
// be followed by just one.
std::string id_header(std::uint32_t blocks, std::uint32_t version = 1) {
  std::string out("TQZIIDX1");
  put(out, version, 4);
  put(out, blocks, 4);
  return out;
}

// Writes the ids first and then the node indices, so {{3, 9}, {7, 2}} is stored as 3, 7, 9, 2. The
// pairs are not sorted: a caller who wants a readable block must pass them by ascending id.
// Another tag changes that one byte only and leaves the integer layout.
std::string integer_block(std::uint64_t key, const std::vector<std::pair<std::uint32_t, std::uint32_t>>& pairs,
                          std::uint8_t tag = 0) {
  std::string out;
  put(out, key, 8);
  out.push_back(static_cast<char>(tag));
  out.append(7, '\0');
  put(out, pairs.size(), 8);
  for (const auto& p : pairs) put(out, p.first, 4);
  for (const auto& p : pairs) put(out, p.second, 4);
  return out;
}

TEST(LegacyIndexSidecarsTest, IdIndexDecodesSetsAsideAGeneralBlockAndRefusesWhatIsDamaged) {
  Names names;
  const std::uint64_t a = names.key("A"), b = names.key("B");
  const std::uint64_t lo = std::min(a, b), hi = std::max(a, b);

  auto empty = read_id_index_sidecar(id_header(0), *names.interner);
  ASSERT_TRUE(empty.ok() && *empty);
  EXPECT_TRUE((*empty)->empty());

  auto one = read_id_index_sidecar(id_header(1) + integer_block(lo, {{3, 9}, {7, 2}}), *names.interner);
  ASSERT_TRUE(one.ok() && *one) << message(one);
  EXPECT_EQ((**one).begin()->second, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{3, 9}, {7, 2}}));

  // A general block of 35 bytes: a 24-byte block header with tag 1, the blob length 3 and the
  // blob. It uses the higher key because it follows a block with the lower one.
  std::string general;
  put(general, hi, 8);
  general.push_back('\1');
  general.append(7, '\0');
  put(general, 0, 8);
  put(general, 3, 8);
  general += "abc";
  auto aside = read_id_index_sidecar(id_header(2) + integer_block(lo, {{1, 1}}) + general, *names.interner);
  ASSERT_TRUE(aside.ok());
  EXPECT_FALSE(*aside) << "a general block sets the whole file aside";

  // The cuts are placed to the byte. A block with one pair is 32 bytes, and 28 of them keep the id
  // but lose the node index; the general block keeps its stated length of 3 with only two bytes of
  // blob behind it.
  const struct {
    std::string body;
    std::string text;
  } refused[] = {
      {id_header(0) + "x", "id_indices.bin.zst has trailing bytes"},
      {id_header(0, 2), "unsupported id_indices.bin.zst version"},
      {id_header(2) + integer_block(lo, {}), "id_indices.bin.zst directory count is truncated"},
      {id_header(1) + integer_block(lo, {{1, 1}, {1, 2}}), "id index integer keys are not strictly increasing"},
      {id_header(2) + integer_block(hi, {}) + integer_block(lo, {}), "id index type keys are not strictly increasing"},
      {id_header(1) + integer_block(lo, {}, 2), "id_indices unknown variant tag 2"},
      {id_header(1) + integer_block(lo, {{1, 1}}).substr(0, 28), "id_indices Integer block truncated"},
      {id_header(1) + integer_block(lo, {}, 1), "id_indices General block missing blob length"},
      {id_header(1) + general.substr(0, 32) + "ab", "id_indices General blob truncated"},
      {id_header(1) + integer_block(a ^ b ^ 7, {}), "id index contains an unresolved type key"},
  };
  for (const auto& c : refused) {
    auto r = read_id_index_sidecar(c.body, *names.interner);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_NE(message(r).find(c.text), std::string::npos) << message(r);
  }
}

// An older generation keeps its indexes in the two sidecars only: the load
// takes them when they agree with the generation's nodes, and passes over a
// file that does not.
TEST(LegacyIndexSidecarsTest, AnOlderGenerationsIndexSidecarsServeItsLoad) {
  auto scratch = storage::ScratchDir::create("tessel_legacy_index_");
  ASSERT_TRUE(scratch.ok());
  const std::string root = scratch->file("graph");
  {
    // The scope releases the created disk and graph before the directory is read back.
    auto created = create_disk_directory(root);
    ASSERT_TRUE(created.ok()) << created.error().to_string();
    SharedDirGraph g = created->graph;
    ASSERT_TRUE(cypher::exec::execute_mut(dir_graph_make_mut(g),
                                          "CREATE (:Person {id: 1}), (:Person {id: 2}), (:City {id: 7}), "
                                          "(:Person {id: 3})",
                                          {})
                    .ok());
    ASSERT_TRUE(save_disk_generation(*created->disk, *g, root).ok());
  }
  // CURRENT names the generation on its first line. Without a newline find gives npos, and substr
  // then takes the whole text.
  std::string current = test_support::slurp(root + "/CURRENT");
  const std::string dir = root + "/generations/" + current.substr(0, current.find('\n'));
  std::vector<std::uint64_t> keys;
  std::vector<std::uint64_t> offsets{0};
  std::vector<std::uint32_t> nodes;
  std::map<std::uint64_t, std::vector<std::pair<std::uint32_t, std::uint32_t>>> ids;
  {
    auto loaded = load_disk_directory(root);
    ASSERT_TRUE(loaded.ok()) << loaded.error().to_string();
    // Going through a map ordered by key yields the rising keys that the type index body needs,
    // whatever order type_names() has.
    std::map<std::uint64_t, std::string> by_key;
    for (std::string_view type : loaded->graph->type_index.type_names()) by_key[name_key(type).value] = type;
    for (const auto& [key, type] : by_key) {
      keys.push_back(key);
      const std::optional<indexes::NodeSlice> slice = loaded->graph->type_index.nodes_of_type(type);
      ASSERT_TRUE(slice.has_value()) << type;
      for (const auto& part : slice->parts())
        for (std::uint32_t n : part) {
          nodes.push_back(n);
          const std::optional<Value> id = storage::backend_node_id(loaded->graph->backend, n);
          ASSERT_TRUE(id.has_value()) << n;
          ASSERT_TRUE(indexes::id_u32_form(*id).has_value()) << n;
          ids[key].emplace_back(*indexes::id_u32_form(*id), n);
        }
      // Pushed after each type's nodes, so the list ends one longer than the keys and its last
      // value is the node count. Three Person nodes and one City give 0, 3, 4 or 0, 1, 4,
      // depending on which key is smaller.
      offsets.push_back(nodes.size());
    }
  }
  // The pairs are copied in the loop, so sorting and swapping leave ids intact for the next call.
  // The swap exchanges the node indices of the two lowest ids, here Person 1 and 2, while the ids
  // still ascend; the body stays well formed, and only a comparison with the nodes can show that
  // it is wrong.
  auto id_body = [&](bool swap) {
    std::string out = id_header(static_cast<std::uint32_t>(ids.size()));
    for (auto [key, pairs] : ids) {
      std::sort(pairs.begin(), pairs.end());
      if (swap && pairs.size() > 1) std::swap(pairs[0].second, pairs[1].second);
      out += integer_block(key, pairs);
    }
    return out;
  };
  // The older sidecars are read only where the current index files are absent, so those have to go
  // first.
  for (const char* gone : {"type_indices.bin", "id_indices.bin", "checksums.txt"})
    std::filesystem::remove(dir + "/" + gone);
  // Written once, outside the loop, so the id file is all that differs between the two rounds.
  test_support::spit(dir + "/type_indices.bin.zst", compress_section(type_body(keys, offsets, nodes)).value());

  for (bool lying : {false, true}) {
    SCOPED_TRACE(lying ? "an id file naming the wrong nodes" : "a faithful id file");
    test_support::spit(dir + "/id_indices.bin.zst", compress_section(id_body(lying)).value());
    auto reopened = load_disk_directory(root);
    ASSERT_TRUE(reopened.ok()) << reopened.error().to_string();
    const DirGraph& back = *reopened->graph;
    ASSERT_TRUE(back.type_index.nodes_of_type("Person").has_value());
    EXPECT_EQ(back.type_index.nodes_of_type("Person")->size(), 3u);
    // The swapped file decodes without error, so its rejection shows as a missing id index and not
    // as a failed load.
    EXPECT_EQ(back.id_index.has_id_index("Person"), !lying);
    // The query must find id 2 in both rounds; the swapped file, if believed, would lead to the
    // node of id 1.
    auto found =
        cypher::exec::execute_mut(dir_graph_make_mut(reopened->graph), "MATCH (p:Person {id: 2}) RETURN p.id", {});
    ASSERT_TRUE(found.ok()) << found.error().to_string();
    ASSERT_EQ(found->rows.size(), 1u);
    ASSERT_EQ(found->rows[0].size(), 1u);
    EXPECT_EQ(indexes::id_u32_form(found->rows[0][0]), std::optional<std::uint32_t>(2));
  }
}

}  // namespace
}  // namespace tessel::graph_file
