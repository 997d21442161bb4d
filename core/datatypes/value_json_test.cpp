/*
 * Compares the JSON writer's output with exact texts and passes it by nlohmann::json as an
 * independent judge. The exact text fixes layout and member order, while the parser shows that it
 * is valid JSON and that floats read back to the same number.
 */
#include "datatypes/value_json.h"

#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "datatypes/date.h"
#include "datatypes/prop_map.h"

namespace tessel {
namespace {

std::string json_f64(double v) {
  std::string out;
  write_json_f64(v, out);
  return out;
}

TEST(ValueJsonTest, FloatsUseShortestRoundTripDecimal) {
  struct Case {
    double v;
    const char* text;
  };
  // The pairs 1e15 and 1e16, and 0.00001 and 1e-6, stand on either side of the switch between
  // positional and exponent form. 5e-324 and 1.7976931348623157e308 are the smallest and largest
  // positive doubles.
  const Case cases[] = {
      {1.0, "1.0"},
      {0.3, "0.3"},
      {1e21, "1e21"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {123.456, "123.456"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.5e16, "1.5e16"},
      {0.0001, "0.0001"},
      {0.00001, "0.00001"},
      {1e-6, "1e-6"},
      {1.25e-7, "1.25e-7"},
      {-2.5, "-2.5"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(json_f64(c.v), c.text);
    // NaN and infinity are written as null, which does not parse back to a double. For -0.0 only
    // the text check above sees the sign, as == treats both zeros alike.
    if (std::isfinite(c.v)) {
      EXPECT_EQ(nlohmann::json::parse(c.text).get<double>(), c.v) << c.text;
    }
  }
}

TEST(ValueJsonTest, WritesEachVariantAsOneNamedMember) {
  // The incarnation is set here but must not show up in the expected text. The node's properties
  // are given as b, a and come out as a, b.
  RelValue rel{4, 1, 2, "KNOWS", prop_map_from_entries({{"w", 1.5}}), RelationshipIncarnation{1, 1}};
  NodeValue node{1, {"A", "B"}, prop_map_from_entries({{"b", 1}, {"a", "x"}})};
  struct Case {
    Value v;
    const char* json;
  };
  const Case cases[] = {
      {Value(), "\"Null\""},
      {Value(UniqueId{300}), "{\"UniqueId\":300}"},
      {Value(-5), "{\"Int64\":-5}"},
      {Value(std::numeric_limits<double>::quiet_NaN()), "{\"Float64\":null}"},
      {Value("q\"\\\n\x01\xC3\xA9"), "{\"String\":\"q\\\"\\\\\\n\\u0001\xC3\xA9\"}"},
      {Value(false), "{\"Boolean\":false}"},
      {Value(*make_date(1, 1, 1)), "{\"DateTime\":\"0001-01-01\"}"},
      {Value(Point{1.5, 2.0}), "{\"Point\":{\"lat\":1.5,\"lon\":2.0}}"},
      {Value(NodeRef{9}), "{\"NodeRef\":9}"},
      {Value(Duration{1, -2, 3}), "{\"Duration\":{\"months\":1,\"days\":-2,\"seconds\":3}}"},
      {Value(node),
       "{\"Node\":{\"id\":1,\"labels\":[\"A\",\"B\"],\"properties\":{\"a\":{\"String\":\"x\"},\"b\":{\"Int64\":1}}}}"},
      {Value(rel),
       "{\"Relationship\":{\"id\":4,\"start_id\":1,\"end_id\":2,\"rel_type\":\"KNOWS\",\"properties\":{\"w\":{"
       "\"Float64\":1.5}}}}"},
      {Value(PathValue{{NodeValue{2, {}, nullptr}}, {}}),
       "{\"Path\":{\"nodes\":[{\"id\":2,\"labels\":[],\"properties\":{}}],\"rels\":[]}}"},
      {Value(ValueList{1, Value()}), "{\"List\":[{\"Int64\":1},\"Null\"]}"},
      {Value(prop_map_from_entries({})), "{\"Map\":{}}"},
      {Value(Timestamp{*make_date(2024, 1, 2), 43'200, 1'500'000}), "{\"Timestamp\":\"2024-01-02T12:00:00.001500\"}"},
  };
  for (const Case& c : cases) {
    const std::string json = value_json_text(c.v);
    EXPECT_EQ(json, c.json);
    // accept only reports whether the text is valid JSON and does not throw, so the loop goes on
    // to the next case after a failure.
    EXPECT_TRUE(nlohmann::json::accept(json)) << json;
  }
  // 0x1f is the last control character to be escaped; 0x7f and the slash stay as they are.
  EXPECT_EQ(json_quote_string("a\b\t\x1f\x7f\"/"), "\"a\\b\\t\\u001f\x7f\\\"/\"");
}

}  // namespace
}  // namespace tessel
