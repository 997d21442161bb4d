/*
 * Checks the sidecar writers and readers against bodies assembled byte by byte with local helpers,
 * so that the expected layout does not come from the code under test. Written files are
 * decompressed and compared whole, then read back. Hand-made bodies cover headers that must be
 * ignored and damage that must be refused. The connectivity cases go through real files, because
 * that reader takes a directory and a graph, while the type metadata decoders are given bodies
 * directly.
 */
#include "graph/io/file/fast_load_sidecars.h"

#include <zstd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "graph/io/file/graph_sections.h"
#include "graph/storage/mapped/scratch_dir.h"
#include "tests/file_bytes.h"

namespace tessel::graph_file {
namespace {

using test_support::message_of;
using test_support::slurp;
using test_support::spit;

std::string u32(std::uint32_t v) {
  std::string out;
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return out;
}
// The low half goes first, which makes the eight bytes little-endian as a whole.
std::string u64(std::uint64_t v) {
  return u32(static_cast<std::uint32_t>(v)) + u32(static_cast<std::uint32_t>(v >> 32));
}
std::string str(std::string_view s) { return u32(static_cast<std::uint32_t>(s.size())) + std::string(s); }
std::string zstd(std::string_view body) {
  std::string out(ZSTD_compressBound(body.size()), '\0');
  // The compression is evaluated as the argument while `out` still has its full bound, and resize
  // then trims it to the frame's size.
  out.resize(ZSTD_compress(out.data(), out.size(), body.data(), body.size(), 3));
  return out;
}

// Gives each test its own scratch directory; `scratch_` is an optional because it can only be
// filled once create() has succeeded in SetUp.
class FastLoadSidecarsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = storage::ScratchDir::create("tessel_sidecar_test_");
    ASSERT_TRUE(made.ok());
    scratch_.emplace(std::move(made).value());
    dir_ = scratch_->path();
  }
  std::string body(std::string_view file) {
    auto out = decompress_section(slurp(dir_ + "/" + std::string(file)));
    // EXPECT rather than ASSERT, as gtest's fatal assertions need a function returning void; a
    // failure yields an empty string.
    EXPECT_TRUE(out.ok());
    return out.ok() ? *out : std::string();
  }
  std::optional<storage::ScratchDir> scratch_;
  std::string dir_;
};

TEST_F(FastLoadSidecarsTest, TypeMetadataBodiesAreWrittenInNameOrderAndReadBack) {
  NodeTypeMetadata nodes;
  // Inserted out of order, with "ab" to show that it sorts after its prefix "a" and before "b",
  // and without properties to cover a zero entry count.
  nodes["b"] = {{"z", "String"}, {"k", "Int64"}};
  nodes["ab"] = {};
  nodes["a"] = {{"x", "Float64"}};
  ASSERT_TRUE(write_node_type_metadata(dir_, nodes).ok());
  // The explicit length 8 keeps the zero byte that ends the magic; a plain C string would stop
  // before it.
  const std::string expected = std::string("TQZNTM1\0", 8) + u32(1) + u32(3) + str("a") + u32(1) + str("x") +
                               str("Float64") + str("ab") + u32(0) + str("b") + u32(2) + str("k") + str("Int64") +
                               str("z") + str("String");
  EXPECT_EQ(body(kNodeTypeMetadataFile), expected);
  auto decoded = decode_node_type_metadata(expected);
  ASSERT_TRUE(decoded.ok() && decoded->has_value());
  EXPECT_EQ((**decoded)["b"], (metadata::StringMap{{"z", "String"}, {"k", "Int64"}}));
  EXPECT_TRUE((**decoded)["ab"].empty());

  ConnectionTypeMetadata conns;
  conns["KNOWS"] = ConnectionTypeMeta{{"Person", "Bot"}, {"Person"}, {{"since", "Int64"}}};
  ASSERT_TRUE(write_connection_type_metadata(dir_, conns).ok());
  EXPECT_EQ(body(kConnectionTypeMetadataFile), std::string("TQZCTM1\0", 8) + u32(1) + u32(1) + str("KNOWS") + u32(2) +
                                                   str("Bot") + str("Person") + u32(1) + str("Person") + u32(1) +
                                                   str("since") + str("Int64"));
  auto read = decode_connection_type_metadata(body(kConnectionTypeMetadataFile));
  ASSERT_TRUE(read.ok() && read->has_value());
  const metadata::ConnectionTypeMetadata& knows = (**read).at("KNOWS");
  EXPECT_EQ(knows.source_types, (std::unordered_set<std::string>{"Person", "Bot"}));
  EXPECT_EQ(knows.target_types, (std::unordered_set<std::string>{"Person"}));
  EXPECT_EQ(knows.property_types, (metadata::StringMap{{"since", "Int64"}}));

  // Empty tables write nothing.
  std::filesystem::remove(dir_ + "/" + std::string(kNodeTypeMetadataFile));
  ASSERT_TRUE(write_node_type_metadata(dir_, {}).ok());
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/" + std::string(kNodeTypeMetadataFile)));
}

TEST_F(FastLoadSidecarsTest, TypeMetadataDecodingIgnoresForeignHeadersAndRefusesDamagedBodies) {
  const std::string head = std::string("TQZNTM1\0", 8) + u32(1);
  // Type A comes twice, first with property p, then with none, which tells the two records apart.
  const std::string whole = head + u32(2) + str("A") + u32(1) + str("p") + str("Int64") + str("A") + u32(0);
  auto repeated = decode_node_type_metadata(whole);
  ASSERT_TRUE(repeated.ok() && repeated->has_value());
  EXPECT_TRUE((**repeated).at("A").empty());  // the later record wins

  // In turn: the right magic with version 2, a header cut to 8 of its 16 bytes, and the connection
  // type magic given to the node type decoder.
  for (const std::string& foreign : {std::string("TQZNTM1\0", 8) + u32(2) + u32(0), std::string("TQZNTM1\0", 8),
                                     std::string("TQZCTM1\0", 8) + u32(1) + u32(0)}) {
    auto ignored = decode_node_type_metadata(foreign);
    ASSERT_TRUE(ignored.ok());
    EXPECT_FALSE(ignored->has_value());
  }
  struct Case {
    std::string body, message;
    IoErrorKind kind;
  };
  // In turn: a type record announced but absent, a 5-byte string with 3 bytes left, a 3-byte
  // string with none, a single byte where a 4-byte length belongs, and 0xFF, which no valid UTF-8
  // contains. The last has an empty message, so just its kind is compared.
  const Case cases[] = {
      {head + u32(1), "metadata sidecar truncated", IoErrorKind::InvalidData},
      {head + u32(1) + str("A") + u32(1) + str("p") + u32(5) + "Int", "metadata sidecar string truncated",
       IoErrorKind::InvalidData},
      {head + u32(1) + str("A") + u32(1) + str("p") + u32(3), "metadata sidecar string truncated",
       IoErrorKind::InvalidData},
      {head + u32(1) + str("A") + u32(1) + str("p") + "\x01", "metadata sidecar truncated", IoErrorKind::InvalidData},
      {head + u32(1) + str("\xff"), "", IoErrorKind::Other},
  };
  for (const Case& c : cases) {
    auto refused = decode_node_type_metadata(c.body);
    ASSERT_FALSE(refused.ok()) << c.message;
    const auto* io = refused.error().as<GraphError::FileIo>();
    ASSERT_NE(io, nullptr);
    EXPECT_EQ(io->error.kind, c.kind) << c.message;
    if (!c.message.empty()) EXPECT_EQ(io->error.message, c.message);
  }
}

TEST_F(FastLoadSidecarsTest, TypeConnectivityIsWrittenSortedAndReadBackThroughTheInterner) {
  DirGraph g = DirGraph::create();
  // The reader turns keys back into names through the interner, so the names must be interned
  // before reading.
  for (std::string_view name : {"Person", "KNOWS", "City", "LIVES_IN"}) ASSERT_TRUE(intern_name(g.interner, name).ok());
  auto absent = read_type_connectivity_sidecar(dir_, g);
  ASSERT_TRUE(absent.ok());
  EXPECT_FALSE(absent->has_value());
  ASSERT_TRUE(write_type_connectivity_sidecar(dir_, g).ok());  // no list: no file
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/" + std::string(kTypeConnectivityFile)));

  // Set with LIVES_IN before KNOWS, so the expected bytes below, KNOWS first, show the sort.
  g.type_connectivity.set(
      std::vector<ConnectivityTriple>{{"Person", "LIVES_IN", "City", 3}, {"Person", "KNOWS", "Person", 7}});
  ASSERT_TRUE(write_type_connectivity_sidecar(dir_, g).ok());
  auto key = [](std::string_view n) { return u64(name_key(n).value); };
  EXPECT_EQ(body(kTypeConnectivityFile), std::string("TQZTCN1\0", 8) + u32(1) + u32(2) + key("Person") + key("KNOWS") +
                                             key("Person") + u64(7) + key("Person") + key("LIVES_IN") + key("City") +
                                             u64(3));
  auto read = read_type_connectivity_sidecar(dir_, g);
  ASSERT_TRUE(read.ok() && read->has_value());
  EXPECT_EQ(**read,
            (std::vector<ConnectivityTriple>{{"Person", "KNOWS", "Person", 7}, {"Person", "LIVES_IN", "City", 3}}));

  // A record whose names the interner no longer holds is skipped.
  DirGraph other = DirGraph::create();
  for (std::string_view name : {"Person", "KNOWS"}) ASSERT_TRUE(intern_name(other.interner, name).ok());
  auto skipped = read_type_connectivity_sidecar(dir_, other);
  ASSERT_TRUE(skipped.ok() && skipped->has_value());
  EXPECT_EQ(**skipped, (std::vector<ConnectivityTriple>{{"Person", "KNOWS", "Person", 7}}));

  // A body announcing more records than it holds; foreign headers read as none.
  const std::string file = dir_ + "/" + std::string(kTypeConnectivityFile);
  // A bare 16-byte header announcing one record: (16 - 16) / 32 = 0 is less than 1.
  spit(file, zstd(std::string("TQZTCN1\0", 8) + u32(1) + u32(1)));
  auto cut = read_type_connectivity_sidecar(dir_, g);
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(message_of(cut.error()), "type_connectivity.bin.zst is truncated");
  // The magic matches here, and version 2 alone makes the header foreign.
  spit(file, zstd(std::string("TQZTCN1\0", 8) + u32(2) + u32(0)));
  auto foreign = read_type_connectivity_sidecar(dir_, g);
  ASSERT_TRUE(foreign.ok());
  EXPECT_FALSE(foreign->has_value());
}

}  // namespace
}  // namespace tessel::graph_file
