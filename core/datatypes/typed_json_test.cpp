/*
 * Tests reading, writing and refusing typed JSON, together with the scan that finds numbers JSON
 * parsing cannot hold. The tests run through tables of cases, mostly pairing an input text with
 * the value, path or message it must give. The same input is often put through two routes, strict
 * and lenient reading or plain and typed writing, so a table row shows how they differ. Expected
 * values are built with small helpers and compared through the engine's own equality, not through
 * their JSON.
 */
#include "datatypes/typed_json.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "datatypes/date.h"
#include "datatypes/prop_map.h"
#include "datatypes/raw_json_check.h"
#include "datatypes/tagged_json_members.h"
#include "datatypes/value_text.h"

namespace tessel::typed_json_test {
namespace {

using nlohmann::json;

Value map_of(PropEntries entries) { return Value(prop_map_from_entries(std::move(entries))); }
// The result of make_date is dereferenced without a check, so cases must pass dates that exist.
Value date(std::int64_t y, unsigned m, unsigned d) { return Value(*make_date(y, m, d)); }
// Builds long expected paths, such as 126 times "[0]" for a deeply nested array.
std::string repeat(std::string_view piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

// Reads each text both ways from the same parsed tree. Where the strict reading refuses a marker,
// the lenient one must keep the object as a plain map with its original key.
TEST(TypedJsonTest, StrictAndLenientReadingOfMarkers) {
  struct Case {
    const char* text;
    Value strict;  // Null with a kind below means the strict reading fails
    std::optional<TypedJsonErrorKind> strict_error;
    std::string error_path;
    Value lenient;
  };
  // The boundary rows carry the most meaning. 2147483648 is one more than a 32-bit month count can
  // hold. 18446744073709551615 fits an unsigned but not a signed 64-bit integer, so strict fails
  // at $[2] and lenient gives a float. 23:30 at offset -01:00 is 00:30 UTC on the next day, hence
  // 1800 seconds on March 1. A bad payload is reported at the marker object, so its path is "$"
  // and not "$.$date".
  const Case cases[] = {
      {R"({"$date": "2024-02-29"})", date(2024, 2, 29), {}, "", date(2024, 2, 29)},
      {R"({"$date": "2024-02-30"})", Value(), TypedJsonErrorKind::InvalidTaggedPayload, "$",
       map_of({{"$date", "2024-02-30"}})},
      {R"({"$date": "2024-02-29", "x": 1})",
       map_of({{"$date", "2024-02-29"}, {"x", 1}}),
       {},
       "",
       map_of({{"$date", "2024-02-29"}, {"x", 1}})},
      {R"({"$datetime": "2024-02-29T23:30:00-01:00"})",
       Value(Timestamp{*make_date(2024, 3, 1), 1800, 0}),
       {},
       "",
       Value(Timestamp{*make_date(2024, 3, 1), 1800, 0})},
      {R"({"$duration": {"days": 1.5}})", Value(), TypedJsonErrorKind::InvalidTaggedPayload, "$",
       map_of({{"$duration", map_of({{"days", 1.5}})}})},
      {R"({"$duration": {"weeks": 1}})", Value(), TypedJsonErrorKind::InvalidTaggedPayload, "$",
       map_of({{"$duration", map_of({{"weeks", 1}})}})},
      {R"({"$duration": {"months": 2147483648}})", Value(), TypedJsonErrorKind::InvalidTaggedPayload, "$",
       map_of({{"$duration", map_of({{"months", std::int64_t{2147483648}}})}})},
      {R"({"$duration": {}})", Duration{}, {}, "", Duration{}},
      {R"({"$duration": {"months": 1, "seconds": -5}})", Duration{1, 0, -5}, {}, "", Duration{1, 0, -5}},
      {R"({"$point": {"lat": 1, "lon": 2, "alt": 3}})", Value(), TypedJsonErrorKind::InvalidTaggedPayload, "$",
       map_of({{"$point", map_of({{"alt", 3}, {"lat", 1}, {"lon", 2}})}})},
      {R"({"$point": {"lat": 59.9, "lon": {"$float": "inf"}}})",
       Point{59.9, std::numeric_limits<double>::infinity()},
       {},
       "",
       Point{59.9, std::numeric_limits<double>::infinity()}},
      {R"({"$float": "-inf"})",
       -std::numeric_limits<double>::infinity(),
       {},
       "",
       -std::numeric_limits<double>::infinity()},
      {R"({"$float": "Infinity"})", Value(), TypedJsonErrorKind::InvalidTaggedPayload, "$",
       map_of({{"$float", "Infinity"}})},
      {R"({"$map": {"$date": "2024-01-01"}})",
       map_of({{"$date", "2024-01-01"}}),
       {},
       "",
       map_of({{"$date", "2024-01-01"}})},
      {R"({"$other": 1})", map_of({{"$other", 1}}), {}, "", map_of({{"$other", 1}})},
      {R"([1, 2, 18446744073709551615])", Value(), TypedJsonErrorKind::IntegerOutOfRange, "$[2]",
       ValueList{1, 2, 18446744073709551615.0}},
      {R"({"a b": [{"$date": 5}]})", Value(), TypedJsonErrorKind::InvalidTaggedPayload, R"($["a b"][0])",
       map_of({{"a b", ValueList{map_of({{"$date", 5}})}}})},
      {R"(["2024-01-01", 9223372036854775807, -1.5e3, true, null])",
       ValueList{"2024-01-01", std::numeric_limits<std::int64_t>::max(), -1500.0, true, Value()},
       {},
       "",
       ValueList{"2024-01-01", std::numeric_limits<std::int64_t>::max(), -1500.0, true, Value()}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const json j = json::parse(c.text);
    auto strict = decode_typed_json(j);
    if (c.strict_error) {
      // The pointer is asserted before use, so a reading that wrongly succeeds ends the test here
      // instead of dereferencing null.
      auto* e = std::get_if<TypedJsonError>(&strict);
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->kind, *c.strict_error);
      EXPECT_EQ(e->path_text(), c.error_path);
    } else {
      auto* v = std::get_if<Value>(&strict);
      ASSERT_NE(v, nullptr);
      EXPECT_TRUE(value_equals(*v, c.strict)) << value_to_text(*v);
    }
    const Value lenient = value_coerce_from_json(j);
    EXPECT_TRUE(value_equals(lenient, c.lenient)) << value_debug_string(lenient);
  }
}

TEST(TypedJsonTest, ParameterTextsNameTheFailingPath) {
  struct Case {
    std::string text;
    std::string message;  // empty: decodes
  };
  // The parameter object is itself a level: with 126 arrays inside it the text has 127 containers,
  // exactly the limit, and one more array is refused.
  const std::string deep_ok = std::string(126, '[') + std::string(126, ']');
  const std::string too_deep = std::string(127, '[') + std::string(127, ']');
  // The two oversized integers take different routes to the same message: 18446744073709551615
  // parses as unsigned and is refused by the decoder, while 99999999999999999999 is rounded by the
  // parser and found by the scan. In the row that is too deep, the refused array is the 127th, so
  // 126 indexes follow $.d.
  const Case cases[] = {
      {R"({"p": [1, 2, 18446744073709551615]})", "Query parameter $.p[2] integer is outside the signed 64-bit range"},
      {R"({"p": [1, 2, 99999999999999999999]})", "Query parameter $.p[2] integer is outside the signed 64-bit range"},
      {R"({"x": {"y": 1e400}})", "Query parameter $.x.y number is outside the finite 64-bit float range"},
      {R"({"start date": {"$date": "x"}})",
       R"(Query parameter $["start date"] is a tagged date, datetime, duration, point or float with an invalid payload)"},
      {R"({"a": 99999999999999999999, "a": 1})", ""},
      {R"({"d": )" + deep_ok + "}", ""},
      {R"({"d": )" + too_deep + "}", "Query parameter $.d" + repeat("[0]", 126) + " is nested deeper than 127 levels"},
      {R"({"p": 1,})", "query parameters are not valid JSON"},
      {R"([1])", "query parameters must be a JSON object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 60));
    auto out = decode_typed_params_text(c.text);
    // When decoding unexpectedly fails, the refusal text is printed with the failure.
    if (c.message.empty()) {
      EXPECT_TRUE(std::holds_alternative<TypedParams>(out)) << std::get<ParamsTextError>(out).message;
      continue;
    }
    auto* e = std::get_if<ParamsTextError>(&out);
    ASSERT_NE(e, nullptr);
    // Compares only the beginning, because the message for invalid JSON goes on with the parser's
    // own words.
    EXPECT_EQ(e->message.substr(0, c.message.size()), c.message);
  }
  // Goes beyond the table by looking at the decoded value: the oversized first "a" must leave no
  // trace, and the later member must still be read as a marker.
  auto ok = decode_typed_params_text(R"({"a": 99999999999999999999, "a": {"$date": "2024-01-01"}})");
  ASSERT_TRUE(std::holds_alternative<TypedParams>(ok));
  EXPECT_TRUE(value_equals(std::get<TypedParams>(ok).at("a"), date(2024, 1, 1)));
}

// Writes each value in both forms and compares the exact text, which also pins the sorted key
// order and the compact layout.
TEST(TypedJsonTest, WritesPlainAndTypedForms) {
  RelValue rel{7, 1, 2, "R", prop_map_from_entries({{"w", 1.5}}), std::nullopt};
  NodeValue node{1, {"P"}, prop_map_from_entries({{"name", "a"}})};
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    Value v;
    const char* plain;
    const char* typed;
  };
  // 3723 seconds are 01:02:03. The relationship and path rows have equal texts in both columns,
  // because these objects and their property maps get no marker, whereas the free-standing map in
  // the last row is wrapped in "$map". Its id and node reference come out as the bare numbers 3
  // and 4.
  const Case cases[] = {
      {nan, "null", R"({"$float":"NaN"})"},
      {Point{nan, 2.5}, R"({"latitude":null,"longitude":2.5})", R"({"$point":{"lat":{"$float":"NaN"},"lon":2.5}})"},
      {date(2024, 2, 29), R"("2024-02-29")", R"({"$date":"2024-02-29"})"},
      {Timestamp{*make_date(2024, 1, 2), 3723, 500'000'000}, R"("2024-01-02T01:02:03.500")",
       R"({"$datetime":"2024-01-02T01:02:03.500"})"},
      {Duration{1, 2, 3}, R"({"days":2,"months":1,"seconds":3})", R"({"$duration":{"days":2,"months":1,"seconds":3}})"},
      {rel, R"({"end":2,"id":7,"properties":{"w":1.5},"start":1,"type":"R"})",
       R"({"end":2,"id":7,"properties":{"w":1.5},"start":1,"type":"R"})"},
      {PathValue{{node}, {}}, R"({"nodes":[{"id":1,"labels":["P"],"properties":{"name":"a"}}],"relationships":[]})",
       R"({"nodes":[{"id":1,"labels":["P"],"properties":{"name":"a"}}],"relationships":[]})"},
      {map_of({{"b", ValueList{UniqueId{3}, NodeRef{4}}}, {"a", Value()}}), R"({"a":null,"b":[3,4]})",
       R"({"$map":{"a":null,"b":[3,4]}})"},
  };
  for (const Case& c : cases) {
    // Leaves the second argument out on purpose of the table's plain column, so the default marker
    // setting is covered as well.
    EXPECT_EQ(value_to_json_text(c.v), c.plain);
    EXPECT_EQ(value_to_json_text(c.v, JsonMarkers::On), c.typed);
  }
}

// Writes with markers and reads strictly from the tree, without going through text.
TEST(TypedJsonTest, TypedFormReadsBackEqual) {
  // The first map has an ordinary "$date" key next to a real date, so the map wrapper and a marker
  // inside it are both exercised. The timestamp sits in the last second of its day with nine
  // fraction digits, which would show a lost digit or a wrong day carry.
  const Value values[] = {
      map_of({{"$date", "not a marker"}, {"when", date(2024, 2, 29)}}),
      ValueList{Duration{-1, 2, -3}, Point{1.5, -2.25}, -std::numeric_limits<double>::infinity(), "x", 3},
      Value(Timestamp{*make_date(1999, 12, 31), 86'399, 123'456'789}),
  };
  for (const Value& v : values) {
    auto back = decode_typed_json(value_to_json(v, JsonMarkers::On));
    ASSERT_TRUE(std::holds_alternative<Value>(back)) << value_debug_string(v);
    EXPECT_TRUE(value_equals(std::get<Value>(back), v)) << value_debug_string(std::get<Value>(back));
  }
}

// The scan works on raw text, and the reported path starts below the prefix. For the "rows" prefix
// it still begins with the element's index, as in $[2].v.
TEST(RawJsonCheckTest, NamesTheFirstLossyNumberBelowThePrefix) {
  const std::vector<std::string> params{"params"};
  const std::vector<std::string> rows{"rows", "[]"};
  struct Case {
    std::string text;
    const std::vector<std::string>* prefix;
    std::optional<std::string> path;
    TypedJsonErrorKind kind = TypedJsonErrorKind::IntegerOutOfRange;
  };
  const auto F = TypedJsonErrorKind::FloatOutOfRange;
  // Both ends of the signed 64-bit range are accepted and the next integer on either side is
  // reported. 1e-400 is not reported, although it is too small for a double. With repeated keys
  // the last one decides. Malformed text gives no result, even when the fault comes after the
  // lossy number. Depth counts containers: 127 arrays are still searched but 128 are not, and the
  // "params" row reaches 128 with two objects and 126 arrays.
  const Case cases[] = {
      {R"({"params": {"n": 9223372036854775808}})", &params, "$.n"},
      {R"({"params": {"n": 9223372036854775807, "m": -9223372036854775808}})", &params, std::nullopt},
      {R"({"params": {"n": -9223372036854775809}})", &params, "$.n"},
      {R"({"params": {"x": 1e400}})", &params, "$.x", F},
      {R"({"params": {"x": -1.5E+400}})", &params, "$.x", F},
      {R"({"params": {"x": 1e300, "y": 1e-400}})", &params, std::nullopt},
      {R"({"other": 1e400, "params": {}})", &params, std::nullopt},
      {R"({"params": {"a": 99999999999999999999, "a": 1}})", &params, std::nullopt},
      {R"({"params": {"a": 1, "a": 99999999999999999999}})", &params, "$.a"},
      {R"({"rows": [1, 2, {"v": 1e999}]})", &rows, "$[2].v", F},
      {R"({"params": {"a b": [0, 1e999], "c_1": 2}})", &params, R"($["a b"][1])", F},
      {R"({"params": {"\u0061": 1e999}})", &params, "$.a", F},
      {R"({"params": {"x": 1e400}} x)", &params, std::nullopt},
      {R"({"params": {"x": 01}})", &params, std::nullopt},
      {R"({"params": {"x": -}})", &params, std::nullopt},
      {R"({"params": {"x": 1.}})", &params, std::nullopt},
      {R"({"params": {"x": "\q", "y": 1e400}})", &params, std::nullopt},
      {"{\"params\": {\"x\": \"\x01\", \"y\": 1e400}}", &params, std::nullopt},
      {R"({"params": {"x": 1e400)", &params, std::nullopt},
      {R"({"params": {"x": [)" + std::string(125, '[') + "1e400" + std::string(126, ']') + "}}", &params, std::nullopt},
      {std::string(127, '[') + "1e400" + std::string(127, ']'), nullptr, "$" + repeat("[0]", 127), F},
      {std::string(128, '[') + "1e400" + std::string(128, ']'), nullptr, std::nullopt},
  };
  // Stands in for a null prefix, which means the search starts at the root of the text.
  const std::vector<std::string> none;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 60));
    auto found = find_lossy_json_number(c.text, c.prefix ? *c.prefix : none);
    // Asserting that both sides agree makes it valid to dereference the expected path once
    // something was found.
    ASSERT_EQ(found.has_value(), c.path.has_value());
    if (!found) continue;
    EXPECT_EQ(found->path, *c.path);
    EXPECT_EQ(found->kind, c.kind);
  }
}

// The coordinates of a "$point" marker: numbers and the "$float" form count,
// texts never do, and a point is read only when both coordinates count.
TEST(TypedJsonTest, PointCoordinatesMustBeNumbers) {
  // The latitude check and the whole point are recorded separately, since a good latitude does not
  // make a point: in the last row the longitude is a text.
  struct Case {
    const char* object;
    bool lat_is_number;
    const char* point;  // value_to_text of decode_typed_marker({"$point": object}), or "invalid"
  };
  // A "$float" object counts only with one entry and a known word, so an extra "x" or the text
  // "1.5" rules it out. The "$date" row is a valid marker but not a float. The row without "lat"
  // has two members, so it passes the size check and must be stopped by the missing name.
  const Case cases[] = {
      {R"({"lat": 59.9, "lon": 10})", true, "point(59.9, 10)"},
      {R"({"lat": "1.5", "lon": 10})", false, "invalid"},
      {R"({"lat": {"$float": "NaN"}, "lon": 2.5})", true, "point(NaN, 2.5)"},
      {R"({"lat": {"$float": "1.5"}, "lon": 2.5})", false, "invalid"},
      {R"({"lat": {"$float": "inf", "x": 1}, "lon": 2.5})", false, "invalid"},
      {R"({"lat": {"$date": "2024-01-01"}, "lon": 2.5})", false, "invalid"},
      {R"({"lat": true, "lon": 2.5})", false, "invalid"},
      {R"({"lat": null, "lon": 2.5})", false, "invalid"},
      {R"({"lon": 2.5, "x": 1})", false, "invalid"},
      {R"({"lat": 1, "lon": "2"})", true, "invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.object);
    const json object = json::parse(c.object);
    EXPECT_EQ(json_member_is_number(object, "lat"), c.lat_is_number);
    // The nested braces build an object with the single key "$point", because the JSON library
    // reads a list of pairs that start with strings as an object.
    const TypedMarker m = decode_typed_marker(json{{"$point", object}});
    EXPECT_EQ(m.outcome == TypedMarker::Outcome::Decoded ? value_to_text(m.value) : "invalid", c.point);
  }
  // An array has no named members, so the check must answer false rather than throw.
  EXPECT_FALSE(json_member_is_number(json::array({1}), "lat"));
}

// Calls parse_tagged_date directly, without a JSON object around the text.
TEST(TypedJsonTest, TaggedDateTexts) {
  struct Case {
    const char* text;
    Value date;  // Null: the invalid-payload outcome
  };
  // 2023 is not a leap year, so its February 29 is refused. The other invalid rows cover missing
  // zero padding, a missing month and day, a leading space and an empty text.
  const Case cases[] = {
      {"2024-02-29", date(2024, 2, 29)}, {"2023-02-29", Value()}, {"2024-2-9", Value()}, {"2024", Value()},
      {" 2024-02-29", Value()},          {"", Value()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const TypedMarker m = parse_tagged_date(c.text);
    if (c.date.is_null()) {
      EXPECT_EQ(m.outcome, TypedMarker::Outcome::InvalidPayload);
    } else {
      ASSERT_EQ(m.outcome, TypedMarker::Outcome::Decoded);
      EXPECT_TRUE(m.value == c.date);
    }
  }
}

}  // namespace
}  // namespace tessel::typed_json_test
