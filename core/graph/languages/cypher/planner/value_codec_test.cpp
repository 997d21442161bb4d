/*
 * Exercises the codecs through the public decode and encode functions, with small builders
 * supplying codecs for a property called id. Each kind is checked in both directions, and the
 * refusals matter as much as the conversions, because an empty result tells the caller to keep the
 * value it has.
 */
#include "graph/languages/cypher/planner/value_codec.h"

#include <gtest/gtest.h>

namespace tessel::cypher {
namespace {

// The property name plays no part in decoding or encoding; it matters in the last test, where two
// codecs share it.
ValueCodec prefix_codec(std::string prefix, CodecStoredType type) {
  return ValueCodec{"id", PrefixCodec{std::move(prefix), type}};
}

// value() expects the pattern to compile, so pass valid patterns here. Leaving out `enc` builds a
// codec that decodes but does not encode.
ValueCodec regex_codec(std::string_view match, std::string decode,
                       std::optional<std::pair<std::string, std::string>> enc = {}) {
  RegexCodec r{CodecRegex::compile(match).value(), std::move(decode), std::nullopt};
  if (enc) r.encode = RegexCodec::Encode{CodecRegex::compile(enc->first).value(), enc->second};
  return ValueCodec{"id", std::move(r)};
}

TEST(ValueCodec, PrefixIntDecodeTable) {
  const auto codec = prefix_codec("Q", CodecStoredType::Int);
  struct Case {
    const char* text;
    std::optional<std::int64_t> stored;
  };
  // The two int64 limits must pass while one above the maximum must fail. The twenty-digit case
  // fails earlier, as it overflows even the unsigned parse.
  const Case cases[] = {
      {"Q42", 42},
      {"Q+7", 7},
      {"Q-7", -7},
      {"Q-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"Q9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"Q", std::nullopt},
      {"Q+", std::nullopt},
      {"Q4a", std::nullopt},
      {"X42", std::nullopt},
      {"Q+-4", std::nullopt},
      {"Q 4", std::nullopt},
      {"Q99999999999999999999", std::nullopt},
      {"Q9223372036854775808", std::nullopt},
  };
  for (const auto& c : cases) {
    auto out = codec_decode(codec, Value(c.text));
    if (!c.stored) {
      EXPECT_FALSE(out.has_value()) << c.text;
    } else {
      ASSERT_TRUE(out.has_value()) << c.text;
      ASSERT_NE(out->as_int(), nullptr);
      EXPECT_EQ(*out->as_int(), *c.stored) << c.text;
    }
  }
  EXPECT_FALSE(codec_decode(codec, Value(std::int64_t{42})).has_value());  // only strings decode
  EXPECT_EQ(*codec_encode(codec, Value(std::int64_t{42}))->as_string(), "Q42");
  // A UniqueId encodes under the integer type as well, without being converted first.
  EXPECT_EQ(*codec_encode(codec, Value(UniqueId{7}))->as_string(), "Q7");
  // The string "42" is not an integer value, so it gets no prefix.
  EXPECT_FALSE(codec_encode(codec, Value("42")).has_value());
}

TEST(ValueCodec, PrefixFloatAndString) {
  const auto f = prefix_codec("w", CodecStoredType::Float);
  EXPECT_EQ(*codec_decode(f, Value("w1.5"))->as_float(), 1.5);
  EXPECT_EQ(*codec_decode(f, Value("w-2e3"))->as_float(), -2000.0);
  EXPECT_FALSE(codec_decode(f, Value("w1.5x")).has_value());
  EXPECT_FALSE(codec_decode(f, Value("w")).has_value());
  // An exponent letter needs at least one digit after it.
  EXPECT_FALSE(codec_decode(f, Value("w1e")).has_value());
  EXPECT_EQ(*codec_encode(f, Value(1.0))->as_string(), "w1");
  // 0.1 has no exact binary form; the shortest text that reads back as the same double is
  // expected, not a long expansion.
  EXPECT_EQ(*codec_encode(f, Value(0.1))->as_string(), "w0.1");
  // The float codec does not widen integers.
  EXPECT_FALSE(codec_encode(f, Value(std::int64_t{1})).has_value());

  const auto s = prefix_codec("user:", CodecStoredType::Str);
  EXPECT_EQ(*codec_decode(s, Value("user:ann"))->as_string(), "ann");
  EXPECT_EQ(*codec_encode(s, Value("ann"))->as_string(), "user:ann");
}

TEST(ValueCodec, MapCodecBothWays) {
  auto map = MapCodec::make({{"red", Value(std::int64_t{1})}, {"blue", Value(std::int64_t{2})}});
  ASSERT_TRUE(map.ok());
  const ValueCodec codec{"colour", std::move(*map)};
  EXPECT_EQ(*codec_decode(codec, Value("red"))->as_int(), 1);
  EXPECT_FALSE(codec_decode(codec, Value("green")).has_value());
  EXPECT_EQ(*codec_encode(codec, Value(std::int64_t{2}))->as_string(), "blue");
  EXPECT_FALSE(codec_encode(codec, Value(std::int64_t{3})).has_value());  // caller keeps the stored value
  EXPECT_FALSE(codec_encode(codec, Value(2.0)).has_value());              // a float is not the integer 2

  // Two display texts for the stored value 1 would leave encoding with no single answer, so
  // construction fails.
  auto clash = MapCodec::make({{"a", Value(std::int64_t{1})}, {"b", Value(std::int64_t{1})}});
  EXPECT_FALSE(clash.ok());
}

TEST(ValueCodec, RegexNeedsAWholeMatch) {
  const auto codec = regex_codec(R"((\d+)-(\d+))", "$2$1");
  // Group 1 is 12 and group 2 is 34, so `$2$1` swaps them into 3412, which stays a string.
  EXPECT_EQ(*codec_decode(codec, Value("12-34"))->as_string(), "3412");
  EXPECT_FALSE(codec_decode(codec, Value("x12-34")).has_value());
  EXPECT_FALSE(codec_decode(codec, Value("12-34x")).has_value());
  EXPECT_FALSE(codec_encode(codec, Value("12-34")).has_value());  // no encode configured

  // A full match exists although the leftmost-first match is shorter: the
  // codec still applies.
  const auto alt = regex_codec("a|ab", "<$0>");
  // `$0` inserts the whole match, which shows that the longer alternative was taken.
  EXPECT_EQ(*codec_decode(alt, Value("ab"))->as_string(), "<ab>");
}

TEST(ValueCodec, RegexTemplateForms) {
  // The template covers the reference forms in one go: braced name, bare number, doubled dollar,
  // braced number, unknown name and a trailing dollar sign.
  const auto codec = regex_codec(R"((?<a>\w)(\w)?-(x)?)", "${a}|$2|$$|${3}|$name|$", std::pair{"(.*)", "[$1]"});
  // Group 3 took no part and no group is called `name`, so both leave nothing between their bars.
  EXPECT_EQ(*codec_decode(codec, Value("pq-"))->as_string(), "p|q|$|||$");
  // Here group 2 is the one that took no part, while group 3 holds x.
  EXPECT_EQ(*codec_decode(codec, Value("p-x"))->as_string(), "p||$|x||$");
  EXPECT_EQ(*codec_encode(codec, Value("v"))->as_string(), "[v]");
  EXPECT_FALSE(CodecRegex::compile("(unclosed").ok());
}

TEST(ValueCodec, LaterCodecForAPropertyWins) {
  std::vector<ValueCodec> codecs;
  // Both codecs are added before the map is built, since it keeps pointers into this vector and a
  // later push_back could move the elements.
  codecs.push_back(prefix_codec("A", CodecStoredType::Str));
  codecs.push_back(prefix_codec("B", CodecStoredType::Str));
  auto map = build_codec_map(codecs);
  ASSERT_EQ(map.size(), 1u);
  EXPECT_EQ(std::get<PrefixCodec>(map.at("id")->kind).prefix, "B");
}

}  // namespace
}  // namespace tessel::cypher
