/*
 * Checks the id_indices.bin format from both ends: id maps are encoded, written to a temporary
 * directory, loaded back and then queried in place. The fixture supplies the directory and an
 * interner with three type names, through which the loader resolves the type keys in the file.
 * Refusal tests take a valid file or a hand-built payload, alter chosen bytes and compare the
 * loader's exact message. Their offsets assume a 32-byte header, then 48-byte directory records,
 * then the payloads, so a layout change has to be carried into them.
 */
#include "graph/indexes/id_index_file.h"

#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "datatypes/postcard.h"
#include "datatypes/value_binary.h"

namespace tessel::indexes {
namespace {

class IdIndexFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tessel_idx_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // The directory identifies types by key, so load() can resolve only the names entered here; an
    // unknown type that has ids is refused.
    for (const char* name : {"Person", "City", "Doc"}) interner_.insert_unchecked(name_key(name), name);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Bypasses write_id_index_file so that damaged images reach the loader. The stream closes at the
  // end of the scope, before the next load() opens the file.
  void write_bytes(const std::vector<std::uint8_t>& bytes) {
    std::ofstream f(dir_ + "/id_indices.bin", std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  // The default mode decodes General payloads during the open, so refusal() also sees faults
  // inside them.
  Result<std::optional<SharedMappedIdIndex>> load() { return load_id_indices(dir_, interner_); }
  // The message of a refused file.
  std::string refusal(const std::vector<std::uint8_t>& bytes) {
    write_bytes(bytes);
    auto r = load();
    if (r.ok()) return "<accepted>";
    const auto* io = r.error().as<GraphError::FileIo>();
    if (io == nullptr || io->error.kind != IoErrorKind::InvalidData) return "<other error>";
    return io->error.message;
  }

  std::string dir_;
  StringInterner interner_;
};

PreparedIdEntry prepared(const IdMap& m, std::string_view type) {
  auto p = prepare_owned_id_entry(m, name_key(type), std::nullopt);
  EXPECT_TRUE(p.ok() && p->has_value());
  return **p;
}

// The file of three types: Integer Person, Int64 City, General Doc.
std::vector<std::uint8_t> sample_file() {
  // Ids go in as 7 then 3, while the payload needs rising keys, so encoding must sort them and
  // keep each node with its key: 3, 7 with nodes 2, 1.
  IdMap person = IdMap::integer();
  person.insert(Value(UniqueId{7}), 1);
  person.insert(Value(UniqueId{3}), 2);
  // A general map that holds Int64 ids alone is still written in the Int64 form; doc mixes a
  // string with a number and stays General.
  IdMap city = IdMap::general();
  city.insert(Value(std::int64_t{-5}), 10);
  city.insert(Value(std::int64_t{40}), 11);
  IdMap doc = IdMap::general();
  doc.insert(Value("a"), 20);
  doc.insert(Value(std::int64_t{9}), 21);
  return encode_id_index_file({prepared(person, "Person"), prepared(city, "City"), prepared(doc, "Doc")});
}

// Stores v lowest byte first over eight bytes that must already exist: 40 becomes 0x28 followed by
// seven zeros.
void put64(std::vector<std::uint8_t>& b, std::size_t at, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

TEST_F(IdIndexFileTest, RoundTripAnswersInPlace) {
  auto bytes = sample_file();
  ASSERT_TRUE(write_id_index_file(dir_, bytes).ok());
  auto loaded = load();
  ASSERT_TRUE(loaded.ok()) << loaded.error().to_string();
  ASSERT_TRUE(loaded->has_value());
  const MappedIdIndex& idx = ***loaded;
  EXPECT_EQ(idx.version, 3u);
  EXPECT_EQ(idx.entry("Person")->kind, IdPayloadKind::Integer);
  EXPECT_EQ(idx.entry("City")->kind, IdPayloadKind::Int64);
  EXPECT_EQ(idx.entry("Doc")->kind, IdPayloadKind::General);

  EXPECT_EQ(mapped_id_lookup(idx, "Person", Value(UniqueId{7})), 1u);
  // Numeric kinds match when they hold the same whole number, so 7.0 finds uniqueid 7.
  EXPECT_EQ(mapped_id_lookup(idx, "Person", Value(7.0)), 1u);
  EXPECT_EQ(mapped_id_lookup(idx, "Person", Value(std::int64_t{3})), 2u);
  for (const Value& miss : {Value(std::int64_t{-1}), Value(2.5), Value("7"), Value(UniqueId{4})})
    EXPECT_FALSE(mapped_id_lookup(idx, "Person", miss).has_value());
  EXPECT_EQ(mapped_id_lookup(idx, "City", Value(std::int64_t{-5})), 10u);
  EXPECT_EQ(mapped_id_lookup(idx, "City", Value(UniqueId{40})), 11u);
  EXPECT_EQ(mapped_id_lookup(idx, "City", Value(40.0)), 11u);
  EXPECT_FALSE(mapped_id_lookup(idx, "City", Value(std::int64_t{41})).has_value());
  EXPECT_EQ(mapped_id_lookup(idx, "Doc", Value("a")), 20u);
  EXPECT_EQ(mapped_id_lookup(idx, "Doc", Value(UniqueId{9})), 21u);
  EXPECT_FALSE(mapped_id_lookup(idx, "Nobody", Value("a")).has_value());

  EXPECT_EQ(mapped_id_count(idx, "Doc"), 2u);
  EXPECT_EQ(mapped_id_count(idx, "City"), 2u);
  auto city = materialize_mapped_ids(idx, "City");
  ASSERT_TRUE(city.has_value());
  EXPECT_FALSE(city->is_integer());
  EXPECT_EQ(city->lookup(Value(std::int64_t{40})), 11u);
  auto person = materialize_mapped_ids(idx, "Person");
  ASSERT_TRUE(person && person->is_integer());
  EXPECT_EQ(person->size(), 2u);
}

// Int64 ids held in an Integer map of their own kind are written as Int64
// ids, and read back as the same ids of the same kind.
TEST_F(IdIndexFileTest, AnIntegerMapOfInt64IdsIsWrittenAsInt64Ids) {
  IdMap city = IdMap::integer();
  city.insert(Value(std::int64_t{8}), 30);
  city.insert(Value(std::int64_t{4}), 31);
  ASSERT_TRUE(city.is_integer());
  ASSERT_TRUE(write_id_index_file(dir_, encode_id_index_file({prepared(city, "City")})).ok());
  auto loaded = load();
  ASSERT_TRUE(loaded.ok() && loaded->has_value());
  const MappedIdIndex& idx = ***loaded;
  EXPECT_EQ(idx.entry("City")->kind, IdPayloadKind::Int64);
  EXPECT_EQ(mapped_id_lookup(idx, "City", Value(std::int64_t{8})), 30u);
  EXPECT_EQ(mapped_id_lookup(idx, "City", Value(UniqueId{4})), 31u);
  auto read = materialize_mapped_ids(idx, "City");
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->lookup(Value(std::int64_t{4})), 31u);
  EXPECT_EQ(read->size(), 2u);
}

// A missing file, one a byte shorter than the 32-byte header and one with a foreign first byte all
// load successfully as no index, whereas the damaged files further down give an error.
TEST_F(IdIndexFileTest, AbsentFilesAreNoIndex) {
  auto missing = load();
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());
  auto bytes = sample_file();
  write_bytes(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 31));
  EXPECT_FALSE(load()->has_value());
  bytes[0] = 'X';
  write_bytes(bytes);
  EXPECT_FALSE(load()->has_value());
}

// With no types the file is its header alone and loads as an index with an empty directory; one
// more byte belongs to no payload and is refused.
TEST_F(IdIndexFileTest, EmptyIndex) {
  auto empty = encode_id_index_file({});
  ASSERT_EQ(empty.size(), 32u);
  write_bytes(empty);
  auto r = load();
  ASSERT_TRUE(r.ok() && r->has_value());
  EXPECT_TRUE((**r)->directory.empty());
  empty.push_back(0);
  EXPECT_EQ(refusal(empty), "invalid id_indices.bin: payload directory does not cover the file exactly");
}

// The expected texts also fix the order of the loader's checks wherever one change breaks several
// rules.
TEST_F(IdIndexFileTest, CorruptFilesAreRefusedWithTheirReason) {
  const auto good = sample_file();
  // Directory order is by type key; find each record's slot by its key.
  auto record_of = [&](std::string_view type) -> std::size_t {
    // Reads the key from its highest byte down to undo the little-endian order. The three records
    // start at 32, 80 and 128, so the 0 returned for an unknown type cannot be a real slot.
    for (std::size_t r = 0; r < 3; ++r) {
      std::uint64_t k = 0;
      for (int i = 7; i >= 0; --i) k = (k << 8) | good[32 + 48 * r + i];
      if (k == name_key(type).value) return 32 + 48 * r;
    }
    return 0;
  };
  const std::size_t person = record_of("Person"), city = record_of("City"), doc = record_of("Doc");
  auto payload_at = [&](std::size_t rec) {
    std::uint64_t off = 0;
    for (int i = 7; i >= 0; --i) off = (off << 8) | good[rec + 24 + i];
    return static_cast<std::size_t>(off);
  };
  struct Case {
    const char* what;
    std::function<void(std::vector<std::uint8_t>&)> damage;
    std::string message;
  };
  const std::string p = "invalid id_indices.bin: ";
  // The header has its version at 8, entry count at 12, directory offset at 16 and payload offset
  // at 24. Three records end at 32 + 3 * 48 = 176, so a payload offset of 32 or a count of 1000
  // breaks the boundary. In a record the kind is at 8, the id count at 16, the payload offset at
  // 24 and its length at 32. The order cases turn Person's keys 3, 7 into 3, 3 and City's -5, 40
  // into 40, 40.
  std::vector<Case> cases = {
      {"version 1", [](auto& b) { put32(b, 8, 1); }, "Unsupported pre-0.14 bincode persistence: id_indices.bin v1"},
      {"version 0", [](auto& b) { put32(b, 8, 0); }, p + "unsupported raw index version"},
      {"version 4", [](auto& b) { put32(b, 8, 4); }, p + "unsupported raw index version"},
      {"directory offset", [](auto& b) { put64(b, 16, 33); }, p + "invalid directory/data boundary"},
      {"directory overflow", [](auto& b) { put64(b, 16, UINT64_MAX - 8); }, p + "directory range overflow"},
      {"payload offset", [](auto& b) { put64(b, 24, 32); }, p + "invalid directory/data boundary"},
      {"entry count too big", [](auto& b) { put32(b, 12, 1000); }, p + "invalid directory/data boundary"},
      {"repeated key", [&](auto& b) { std::memcpy(&b[32 + 48], &b[32], 8); },
       p + "directory keys are not strictly increasing"},
      {"unknown kind", [&](auto& b) { b[person + 8] = 3; }, p + "directory contains an unknown variant"},
      {"count over u32", [&](auto& b) { put64(b, person + 16, 1ull << 32); }, p + "entry count exceeds u32"},
      {"range overflow", [&](auto& b) { put64(b, person + 32, UINT64_MAX); }, p + "payload range overflow"},
      {"gap", [&](auto& b) { put64(b, city + 24, payload_at(city) + 1); },
       p + "payloads overlap, contain gaps, or exceed the file"},
      {"integer size", [&](auto& b) { put64(b, person + 16, 1); }, p + "integer payload has invalid size"},
      {"integer order", [&](auto& b) { put32(b, payload_at(person) + 4, 3); },
       p + "integer keys are not strictly increasing"},
      {"int64 size", [&](auto& b) { put64(b, city + 16, 1); }, p + "int64 payload has invalid size"},
      {"int64 order", [&](auto& b) { put64(b, payload_at(city), 40); }, p + "int64 keys are not strictly increasing"},
      {"general garbage", [&](auto& b) { b[payload_at(doc) + 1] = 0xEE; }, p + "general payload Postcard is malformed"},
      {"general count", [&](auto& b) { put64(b, doc + 16, 3); }, p + "general payload has duplicate or missing keys"},
      {"unresolved type", [&](auto& b) { put64(b, doc, name_key("Zzz").value); },
       p + "directory contains an unresolved type key"},
  };
  for (const Case& c : cases) {
    auto bytes = good;
    c.damage(bytes);
    EXPECT_EQ(refusal(bytes), c.message) << c.what;
  }
  auto trailing = good;
  trailing.push_back(0);
  EXPECT_EQ(refusal(trailing), p + "payload directory does not cover the file exactly");
}

// A type's keys are read in pieces side by side: a key that does not rise
// is refused wherever it lies, in the first piece, at a later piece's start
// or last; a file whose keys rise answers for its last key.
TEST_F(IdIndexFileTest, LongKeyListsAreRefusedWhereverTheyStopRising) {
  constexpr std::uint32_t kIds = 400'000;
  IdMap person = IdMap::integer();
  IdMap city = IdMap::general();
  for (std::uint32_t i = 0; i < kIds; ++i) {
    // Person's keys end at 799,998, which fits the four bytes of an Integer key; City's run from
    // -1,000 to 1,198,997.
    person.insert(Value(UniqueId{2 * i}), i);
    city.insert(Value(std::int64_t{i} * 3 - 1'000), i);
  }
  const auto good = encode_id_index_file({prepared(person, "Person"), prepared(city, "City")});
  write_bytes(good);
  auto loaded = load();
  ASSERT_TRUE(loaded.ok() && loaded->has_value());
  EXPECT_EQ(mapped_id_lookup(***loaded, "City", Value(std::int64_t{kIds - 1} * 3 - 1'000)), NodeIndex{kIds - 1});
  auto payload_of = [&](std::string_view type) {
    for (std::size_t r = 0; r < 2; ++r) {
      std::uint64_t k = 0, off = 0;
      for (int i = 7; i >= 0; --i) k = (k << 8) | good[32 + 48 * r + i];
      for (int i = 7; i >= 0; --i) off = (off << 8) | good[32 + 48 * r + 24 + i];
      if (k == name_key(type).value) return static_cast<std::size_t>(off);
    }
    return std::size_t{0};
  };
  const std::string p = "invalid id_indices.bin: ";
  for (const std::size_t k : {std::size_t{1}, std::size_t{1} << 17, std::size_t{3} << 17, std::size_t{kIds - 1}}) {
    SCOPED_TRACE(k);
    auto integer = good;
    // Copying key k - 1 over key k makes one equal pair and leaves the rest rising, so only
    // position k can cause the refusal. Integer keys take 4 bytes and Int64 keys 8, and the whole
    // key list comes before the nodes.
    std::memcpy(&integer[payload_of("Person") + 4 * k], &good[payload_of("Person") + 4 * (k - 1)], 4);
    EXPECT_EQ(refusal(integer), p + "integer keys are not strictly increasing");
    auto wide = good;
    std::memcpy(&wide[payload_of("City") + 8 * k], &good[payload_of("City") + 8 * (k - 1)], 8);
    EXPECT_EQ(refusal(wide), p + "int64 keys are not strictly increasing");
  }
}

// Hand-built files for the General payload rules.
std::vector<std::uint8_t> one_general(std::string_view type, std::uint64_t count,
                                      const std::vector<std::uint8_t>& payload) {
  // The payload goes in as given, without prepare_owned_id_entry, so it may repeat a key or
  // disagree with the count.
  PreparedIdEntry e{name_key(type), IdPayloadKind::General, static_cast<std::uint32_t>(count), payload};
  return encode_id_index_file({e});
}

TEST_F(IdIndexFileTest, GeneralPayloadRules) {
  // A General payload is a varint pair count, then each key with its varint node. Three pairs are
  // announced and present, but "a" comes twice, which leaves two distinct keys against a count of
  // 3.
  std::vector<std::uint8_t> dup;
  PostcardWriter w(dup);
  w.write_varint_u64(3);
  for (const Value& k : {Value("a"), Value("b"), Value("a")}) {
    encode_value_binary(k, w);
    w.write_varint_u32(1);
  }
  EXPECT_EQ(refusal(one_general("Doc", 3, dup)),
            "invalid id_indices.bin: general payload has duplicate or missing keys");
  // A byte left after the last pair makes the payload malformed, and that is reported even though
  // the repeated key is still there.
  auto extra = dup;
  extra.push_back(0);
  EXPECT_EQ(refusal(one_general("Doc", 3, extra)), "invalid id_indices.bin: general payload Postcard is malformed");

  // A type the interner does not know, with no ids, is skipped; its payload still counts.
  std::vector<std::uint8_t> empty_payload{0};
  // Having no ids is what lets the unknown type pass; the corrupt-file test refuses one that has
  // two.
  write_bytes(one_general("Unknown", 0, empty_payload));
  auto r = load();
  ASSERT_TRUE(r.ok() && r->has_value());
  EXPECT_TRUE((**r)->directory.empty());

  // Normalised on load: UniqueId 5 then Int64 5 keep one key.
  std::vector<std::uint8_t> mixed;
  // The pairs are uniqueid 5 with node 1 and Int64 6 with node 2. Both stay, and each is then
  // found through another numeric kind, as Int64 5 and as 6.0.
  PostcardWriter m(mixed);
  m.write_varint_u64(2);
  encode_value_binary(Value(UniqueId{5}), m);
  m.write_varint_u32(1);
  encode_value_binary(Value(std::int64_t{6}), m);
  m.write_varint_u32(2);
  write_bytes(one_general("Doc", 2, mixed));
  auto n = load();
  ASSERT_TRUE(n.ok() && n->has_value());
  EXPECT_EQ(mapped_id_lookup(***n, "Doc", Value(std::int64_t{5})), 1u);
  EXPECT_EQ(mapped_id_lookup(***n, "Doc", Value(6.0)), 2u);
}

// Opened with its General payloads left for their first use: the open
// decodes none, a lookup decodes its type's once, and the open's checks of
// a payload are still there to be made.
TEST_F(IdIndexFileTest, GeneralPayloadsDecodedOnFirstUse) {
  // general_cache can grow during a lookup on a const index, so its size is read under the index's
  // own mutex.
  auto cached = [](const MappedIdIndex& idx) {
    ReaderLock lock(idx.general_mutex);
    return idx.general_cache.size();
  };
  ASSERT_TRUE(write_id_index_file(dir_, sample_file()).ok());
  auto loaded = load_id_indices(dir_, interner_, GeneralPayloads::DecodeOnFirstUse);
  ASSERT_TRUE(loaded.ok() && loaded->has_value());
  const MappedIdIndex& idx = ***loaded;
  EXPECT_EQ(cached(idx), 0u);
  EXPECT_EQ(mapped_id_lookup(idx, "Person", Value(UniqueId{7})), 1u);
  EXPECT_EQ(cached(idx), 0u);
  EXPECT_EQ(mapped_id_lookup(idx, "Doc", Value(UniqueId{9})), 21u);
  EXPECT_EQ(cached(idx), 1u);
  EXPECT_EQ(mapped_id_count(idx, "Doc"), 2u);
  EXPECT_TRUE(decode_general_payloads(idx).ok());

  auto at_open = load();
  ASSERT_TRUE(at_open.ok() && at_open->has_value());
  EXPECT_EQ(cached(***at_open), 1u);

  std::vector<std::uint8_t> dup;
  PostcardWriter w(dup);
  w.write_varint_u64(2);
  for (const Value& k : {Value("a"), Value("a")}) {
    encode_value_binary(k, w);
    w.write_varint_u32(1);
  }
  write_bytes(one_general("Doc", 2, dup));
  // In this mode the repeated key goes unnoticed at the open. decode_general_payloads reports it
  // as an error, while a lookup returns only an optional and so finds no id.
  auto deferred = load_id_indices(dir_, interner_, GeneralPayloads::DecodeOnFirstUse);
  ASSERT_TRUE(deferred.ok() && deferred->has_value());
  Result<void> checked = decode_general_payloads(***deferred);
  ASSERT_FALSE(checked.ok());
  EXPECT_EQ(checked.error().as<GraphError::FileIo>()->error.message,
            "invalid id_indices.bin: general payload has duplicate or missing keys");
  EXPECT_FALSE(mapped_id_lookup(***deferred, "Doc", Value("a")).has_value());
}

// Keys must be compared as signed: taken as unsigned, -1 would be the largest 64-bit value and the
// list -1, 0 would be refused as falling. The payload is two 8-byte keys, then two 4-byte nodes.
TEST_F(IdIndexFileTest, Int64NegativeKeysOrderSigned) {
  std::vector<std::uint8_t> payload;
  for (std::int64_t k : {-1, 0})
    for (int i = 0; i < 8; ++i) payload.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(k) >> (8 * i)));
  for (std::uint32_t n : {4u, 5u})
    for (int i = 0; i < 4; ++i) payload.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
  PreparedIdEntry e{name_key("City"), IdPayloadKind::Int64, 2, payload};
  write_bytes(encode_id_index_file({e}));
  auto r = load();
  ASSERT_TRUE(r.ok() && r->has_value());
  EXPECT_EQ(mapped_id_lookup(***r, "City", Value(std::int64_t{-1})), 4u);
  EXPECT_EQ(mapped_id_lookup(***r, "City", Value(std::int64_t{0})), 5u);
}

TEST(PrepareOwnedIdEntry, CoverageAndForms) {
  IdMap ints = IdMap::integer();
  for (std::uint32_t i = 0; i < 3; ++i) ints.insert(Value(UniqueId{i}), i);
  // The last argument is how many ids the map must account for: three against 4 give no entry, and
  // a fourth completes it. The payload is then 4 * (4 + 4) = 32 bytes.
  EXPECT_FALSE(prepare_owned_id_entry(ints, name_key("T"), 4)->has_value());
  ints.insert(Value(UniqueId{9}), 3);
  auto full = prepare_owned_id_entry(ints, name_key("T"), 4);
  ASSERT_TRUE(full->has_value());
  EXPECT_EQ((*full)->kind, IdPayloadKind::Integer);
  EXPECT_EQ((*full)->payload.size(), 32u);

  GeneralIdTable t;
  // Uniqueid 5 and Int64 5 are one id in two kinds, so for coverage these three pairs make two
  // ids, failing against 3 and passing against 2. The entry's count is still 3, one for each
  // stored pair.
  t.emplace(Value(UniqueId{5}), 0);
  t.emplace(Value(std::int64_t{5}), 1);
  t.emplace(Value(std::int64_t{6}), 2);
  IdMap mixed{std::move(t)};  // not normalised on purpose
  EXPECT_FALSE(prepare_owned_id_entry(mixed, name_key("T"), 3)->has_value());
  auto two = prepare_owned_id_entry(mixed, name_key("T"), 2);
  ASSERT_TRUE(two->has_value());
  EXPECT_EQ((*two)->kind, IdPayloadKind::General);
  EXPECT_EQ((*two)->count, 3u);

  // An empty map is written as General, with the varint count 0 as its whole payload.
  auto empty = prepare_owned_id_entry(IdMap::general(), name_key("T"), std::nullopt);
  EXPECT_EQ((*empty)->kind, IdPayloadKind::General);
  EXPECT_EQ((*empty)->payload, std::vector<std::uint8_t>{0});
}

}  // namespace
}  // namespace tessel::indexes
