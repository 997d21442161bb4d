/*
 * Tests the key hash, the shared name table and the key codec. Most tests build a table through
 * intern, then check both the result and what the call left behind: the entry count, whether two
 * handles still share one table, or how much input was consumed. Real 64-bit collisions are
 * impractical to produce, so insert_unchecked plants a wrong name under a key. The codec tests set
 * the thread's slot with a scoped guard and compare exact bytes.
 */
#include "graph/storage/interner/string_interner.h"

#include <thread>

#include <gtest/gtest.h>

namespace tessel {
namespace {

TEST(InternedKeyTest, NameKeyIsFnv1a64) {
  // No round runs for an empty name, so its key is the offset basis itself, here in decimal.
  EXPECT_EQ(name_key("").value, 14695981039346656037ULL);
  EXPECT_EQ(name_key("a").value, 0xaf63dc4c8601ec8cULL);
  EXPECT_EQ(name_key("foobar").value, 0x85944171f73967e8ULL);
  EXPECT_EQ(debug_string(InternedKey{42}), "InternedKey(42)");
  EXPECT_EQ(to_string(InternedKey{42}), "42");
}

TEST(StringInternerTest, InternResolveAndEmptyName) {
  SharedInterner in = make_interner();
  ASSERT_TRUE(intern(in, name_key(""), "").ok());
  ASSERT_TRUE(intern(in, name_key("Person"), "Person").ok());
  ASSERT_TRUE(intern(in, name_key("Person"), "Person").ok());
  // Two entries from three calls: the empty name counts like any other, and the repeated "Person"
  // adds nothing.
  EXPECT_EQ(in->size(), 2u);
  EXPECT_EQ(*resolve_key(*in, name_key("")), "");
  EXPECT_EQ(*interned_name_owned(*in, name_key("Person")), "Person");
}

TEST(StringInternerTest, NamesLongerThanAGraphFileRecordsAreRefused) {
  SharedInterner in = make_interner();
  const std::string longest(kMaxNameBytes, 'k');
  ASSERT_TRUE(intern(in, name_key(longest), longest).ok());
  const std::string too_long = "\xc3\xa9" + std::string(kMaxNameBytes, 'k');  // starts with "é"
  auto refused = intern_name(in, too_long);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().is<GraphError::Argument>());
  // The two bytes of the first character and 38 k's fill the 40 bytes shown; the full length is 2
  // + 65535 = 65537. The bytes after the k's are the UTF-8 form of the ellipsis.
  EXPECT_EQ(refused.error().to_string(),
            "Invalid argument: the name '\xc3\xa9" + std::string(38, 'k') +
                "\xe2\x80\xa6' is 65537 bytes long; a graph file records labels, types and property keys of at "
                "most 65535 bytes, so it is refused rather than making every later save fail. Use a shorter name and "
                "keep long text in a property value.");
  EXPECT_FALSE(in->contains(name_key(too_long)));
  EXPECT_EQ(in->size(), 1u);
}

TEST(StringInternerTest, MissingKeyIsInternalErrorWithEntryCount) {
  SharedInterner in = make_interner();
  auto r = resolve_key(*in, InternedKey{7});
  ASSERT_FALSE(r.ok());
  ASSERT_EQ(r.error().kind(), GraphErrorKind::Internal);
  EXPECT_EQ(r.error().as<GraphError::Internal>()->message, "InternedKey 7 not found in StringInterner (0 entries)");
  ASSERT_TRUE(intern(in, name_key("x"), "x").ok());
  // The first key resolves, so the error comes from the second, and the entry count in the message
  // has gone from 0 to 1.
  auto c = compare_key_names(*in, name_key("x"), InternedKey{7});
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().as<GraphError::Internal>()->message, "InternedKey 7 not found in StringInterner (1 entries)");
}

TEST(StringInternerTest, CopiesShareUntilANewNameIsInterned) {
  SharedInterner a = make_interner();
  ASSERT_TRUE(intern(a, name_key("one"), "one").ok());
  SharedInterner b = a;  // a graph copy
  ASSERT_TRUE(intern(b, name_key("one"), "one").ok());
  EXPECT_TRUE(a.same(b)) << "re-interning an existing name must not copy a shared table";
  ASSERT_TRUE(intern(b, name_key("two"), "two").ok());
  // The insertion gave b a table of its own holding both names, while a keeps the one it had.
  EXPECT_FALSE(a.same(b));
  EXPECT_FALSE(a->contains(name_key("two")));
  EXPECT_TRUE(b->contains(name_key("one")));
  EXPECT_TRUE(b->contains(name_key("two")));
}

TEST(StringInternerTest, CollisionReportsNewNameFirstAndKeepsStoredName) {
  SharedInterner in = make_interner();
  // A forged entry stands in for a second name with the same hash.
  in.make_mut().insert_unchecked(name_key("beta"), "alpha");
  // The second handle makes the table shared, so a needless copy would show as same() turning
  // false.
  SharedInterner other = in;
  auto r = intern(other, name_key("beta"), "beta");
  ASSERT_FALSE(r.ok());
  ASSERT_EQ(r.error().kind(), GraphErrorKind::InternerCollision);
  // The message puts the new name first, the reverse of the argument order of interner_collision.
  EXPECT_EQ(r.error().to_string(), "InternedKey hash collision at " + std::to_string(name_key("beta").value) +
                                       ": 'beta' conflicts with 'alpha'");
  EXPECT_TRUE(other.same(in)) << "a refused name must not copy the table";
  EXPECT_EQ(*resolve_key(*in, name_key("beta")), "alpha");
}

TEST(StringInternerTest, InternNamesChecksWithoutInterning) {
  SharedInterner in = make_interner();
  std::vector<std::string_view> names{"a", "b", "a"};
  auto keys = intern_names(*in, names);
  ASSERT_TRUE(keys.ok());
  ASSERT_EQ(keys->size(), 3u);
  EXPECT_EQ((*keys)[0], (*keys)[2]);
  EXPECT_NE((*keys)[0], (*keys)[1]);
  EXPECT_TRUE(in->empty());

  in.make_mut().insert_unchecked(name_key("c"), "not-c");
  // "z" is acceptable and "c" is not: one bad name turns the whole call into an error, with no
  // partial list of keys.
  std::vector<std::string> owned{"z", "c"};
  auto bad = intern_name_slice(*in, owned);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().as<GraphError::InternerCollision>()->collision.existing, "not-c");
  EXPECT_TRUE(intern_names(*in, {}).value().empty());
}

TEST(StringInternerTest, SortByNameOrder) {
  SharedInterner in = make_interner();
  for (const char* n : {"b", "a", "ab"}) ASSERT_TRUE(intern(in, name_key(n), n).ok());
  std::vector<InternedKey> keys{name_key("b"), name_key("a"), name_key("ab")};
  ASSERT_TRUE(sort_keys_by_name(*in, keys).ok());
  // "ab" falls between "a" and "b": a prefix sorts before the longer name, and the first differing
  // byte decides the rest.
  EXPECT_EQ(keys, (std::vector<InternedKey>{name_key("a"), name_key("ab"), name_key("b")}));
  std::vector<std::string_view> sorted = in->sorted_names();
  EXPECT_EQ(sorted, (std::vector<std::string_view>{"a", "ab", "b"}));
}

TEST(StringInternerTest, SerializeWritesNameAndDeserializeRecomputesKey) {
  SharedInterner in = make_interner();
  ASSERT_TRUE(intern(in, name_key("Person"), "Person").ok());
  std::string buf;
  // No guard is active yet, so the check comes back as an error the test can inspect, and buf
  // stays empty for the exact comparison below.
  auto no_slot = serialize_interned_key(name_key("Person"), buf);
  ASSERT_FALSE(no_slot.ok());
  EXPECT_EQ(no_slot.error().as<GraphError::Internal>()->message,
            "BUG: SERIALIZE_INTERNER not set during InternedKey serialization");
  {
    ScopedSerializeInterner guard(*in);
    ASSERT_TRUE(serialize_interned_key(name_key("Person"), buf).ok());
  }
  // The guard ended with its block and put back the previous value, which was null.
  EXPECT_EQ(current_serialize_interner(), nullptr);
  EXPECT_EQ(buf, std::string("\x06Person"));

  std::string_view src = buf;
  // With no decode slot set, the key is still recomputed from the name in the bytes.
  auto key = deserialize_interned_key(src);
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(*key, name_key("Person"));
  EXPECT_TRUE(src.empty());

  SharedInterner fresh = make_interner();
  {
    ScopedDeserializeInterner guard(fresh);
    std::string_view again = buf;
    ASSERT_TRUE(deserialize_interned_key(again).ok());
    // Another thread sees its own, empty slot.
    std::thread([] { EXPECT_EQ(current_deserialize_interner(), nullptr); }).join();
  }
  // The name outlasts the guard, because decoding stored it in fresh itself through the slot.
  EXPECT_EQ(*resolve_key(*fresh, name_key("Person")), "Person");
}

TEST(StringInternerTest, DeserializeRefusesTruncatedOrInvalidInput) {
  // In order: a length of 5 with three bytes behind it, a length byte that promises another, no
  // input, and a two-byte name whose second byte is no UTF-8 continuation. The first literal is
  // split because "abc" would otherwise be read as more hex digits of the escape.
  for (std::string bad : {std::string("\x05"
                                      "abc"),
                          std::string("\x80"), std::string(""), std::string("\x02\xC3\x28")}) {
    std::string_view src = bad;
    EXPECT_FALSE(deserialize_interned_key(src).ok()) << bad.size();
    EXPECT_EQ(src.size(), bad.size()) << "a failed read consumes nothing";
  }
  std::string long_name(200, 'x');
  SharedInterner in = make_interner();
  ASSERT_TRUE(intern(in, name_key(long_name), long_name).ok());
  std::string buf;
  ScopedSerializeInterner guard(*in);
  ASSERT_TRUE(serialize_interned_key(name_key(long_name), buf).ok());
  // 200 needs two length bytes: its low seven bits are 0x48, which with the continuation bit gives
  // 0xC8, and the remaining 1 follows.
  EXPECT_EQ(buf.substr(0, 2), std::string("\xC8\x01"));
  std::string_view src = buf;
  EXPECT_EQ(deserialize_interned_key(src).value(), name_key(long_name));
}

}  // namespace
}  // namespace tessel
