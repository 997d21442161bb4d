/*
 * Pins the exact text the typed JSON writer gives for a range of values and what the reader makes
 * of such text. Writing is checked through the compact text form, so member order and spacing are
 * fixed too; reading goes through nlohmann's parser and then value_from_typed_json. Values that
 * lose their kind on the way, such as a UniqueId, are checked apart from those that must come back
 * equal.
 */
#include "graph/io/export/typed_json.h"

#include <cmath>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "datatypes/date.h"
#include "datatypes/prop_map.h"

namespace tessel::exports {
namespace {

using nlohmann::json;

Value map_of(PropEntries entries) { return Value(prop_map_from_entries(std::move(entries))); }
// Dereferences without a check, so the arguments must name a real calendar day.
Value date(int y, unsigned m, unsigned d) { return Value(*make_date(y, m, d)); }
// json::parse throws on invalid JSON, so a slip in a literal shows as an exception and not as a
// plain map.
Value read(std::string_view text) { return value_from_typed_json(json::parse(text)); }

TEST(TypedJson, WritesEveryKind) {
  const Timestamp noon{*make_date(2024, 1, 31), 12 * 3600, 0};
  struct Case {
    Value value;
    std::string text;
  };
  // A Timestamp's third field counts nanoseconds: 5'000'000 is written .005, 1 takes all nine
  // digits and 0 drops the fraction. An infinite coordinate becomes null, and a map is wrapped in
  // $map only when a marker name is its sole key.
  const Case cases[] = {
      {Value(UniqueId{7}), "7"},
      {Value(std::int64_t{-3}), "-3"},
      {Value(2.0), "2.0"},
      {Value(-0.0), "-0.0"},
      {Value(std::nan("")), R"({"$float":"NaN"})"},
      {Value(-INFINITY), R"({"$float":"-inf"})"},
      {date(2024, 2, 29), R"({"$date":"2024-02-29"})"},
      {Value(noon), R"({"$datetime":"2024-01-31T12:00:00"})"},
      {Value(Timestamp{noon.date, noon.seconds, 5'000'000}), R"({"$datetime":"2024-01-31T12:00:00.005"})"},
      {Value(Timestamp{noon.date, noon.seconds, 1'000}), R"({"$datetime":"2024-01-31T12:00:00.000001"})"},
      {Value(Timestamp{noon.date, noon.seconds, 1}), R"({"$datetime":"2024-01-31T12:00:00.000000001"})"},
      {Value(Point{52.5, INFINITY}), R"({"$point":{"lat":52.5,"lon":null}})"},
      {Value(Duration{1, 2, 3}), R"({"$duration":{"days":2,"months":1,"seconds":3}})"},
      {Value(NodeRef{4}), "null"},
      {map_of({{"$date", Value(1)}}), R"({"$map":{"$date":1}})"},
      {map_of({{"$date", Value(1)}, {"a", Value(2)}}), R"({"$date":1,"a":2})"},
      {map_of({}), "{}"},
      {Value(ValueList{date(2020, 1, 2), Value(Point{1.5, 2.0}), map_of({{"k", Value("v")}})}),
       R"([{"$date":"2020-01-02"},{"$point":{"lat":1.5,"lon":2.0}},{"k":"v"}])"},
  };
  for (const auto& c : cases) EXPECT_EQ(value_to_typed_json_text(c.value), c.text);
}

TEST(TypedJson, RoundTripsTheKindsItKeeps) {
  // The one-key maps here test the wrapper: without it, a map holding "$map" with an empty map
  // inside would read back as just the empty map.
  const Value values[] = {
      Value(std::int64_t{5}),
      Value(0.1),
      Value(INFINITY),
      Value("text"),
      Value(true),
      Value(),
      Value(Duration{-1, 0, 7}),
      date(1, 1, 1),
      date(9999, 12, 31),
      Value(Timestamp{*make_date(1999, 12, 31), 86399, 999'999'999}),
      Value(Point{-33.9, 151.2}),
      map_of({{"$float", Value("x")}}),
      Value(ValueList{date(2020, 1, 2), map_of({{"$map", map_of({})}})}),
  };
  for (const auto& v : values) {
    const std::string text = value_to_typed_json_text(v);
    EXPECT_EQ(read(text), v) << text;
  }
  // NaN is unequal to itself, so the float is taken out and tested with isnan.
  const Value nan_back = read(value_to_typed_json_text(Value(std::nan(""))));
  ASSERT_NE(nan_back.as_float(), nullptr);
  EXPECT_TRUE(std::isnan(*nan_back.as_float()));
  EXPECT_EQ(read(value_to_typed_json_text(Value(UniqueId{7}))), Value(std::int64_t{7}));
}

TEST(TypedJson, MalformedMarkersReadAsPlainMaps) {
  // 2147483648 is one more than a signed 32-bit integer holds.
  const char* plain[] = {
      R"({"$date":"2024-13-01"})",
      R"({"$date":1})",
      R"({"$float":"Infinity"})",
      R"({"$float":"nan"})",
      R"({"$point":{"lat":1}})",
      R"({"$point":{"lat":1,"lon":"2"}})",
      R"({"$duration":{"months":2147483648,"days":0,"seconds":0}})",
      R"({"$duration":{"months":0,"days":0,"seconds":1.5}})",
      R"({"$duration":{"months":0,"seconds":0}})",
      R"({"$datetime":"2024-01-01T00:00:00Z"})",
      R"({"$map":3})",
  };
  for (const char* text : plain) {
    const Value v = read(text);
    const PropMap* m = v.as_map();
    ASSERT_NE(m, nullptr) << text;
    EXPECT_EQ(m->entries.size(), 1u) << text;
  }
  // An extra member does not spoil a point, while a missing one does.
  EXPECT_EQ(read(R"({"$point":{"lat":1,"lon":2,"alt":3}})"), Value(Point{1.0, 2.0}));
  EXPECT_EQ(read(R"({"$map":{"a":1,"b":2}})"), map_of({{"a", Value(1)}, {"b", Value(2)}}));
}

TEST(TypedJson, NumbersKeepTheirForm) {
  // 2^64 - 1 is too large for a signed 64-bit integer, so it is read as a float.
  EXPECT_EQ(read("18446744073709551615"), Value(18446744073709551615.0));
  EXPECT_EQ(read("3.0").tag(), ValueTag::Float64);
  EXPECT_EQ(read("3"), Value(std::int64_t{3}));
  EXPECT_EQ(read("\"2024-01-01\""), Value("2024-01-01"));
}

}  // namespace
}  // namespace tessel::exports
