/*
 * Pins the exact text of each form, so any change in what users see has to be made here too. Most
 * rows carry one value with its four expected texts, which expect_forms compares side by side and
 * so documents where the forms part. Further tests cover timestamp patterns, nested values, the
 * debug form, formatting through fmt and the name list text.
 */
#include "datatypes/value_text.h"

#include <limits>

#include <gtest/gtest.h>

#include "datatypes/date.h"
#include "datatypes/prop_map.h"
#include "datatypes/value_format.h"

namespace tessel::value_text_test {
namespace {

const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Rows fill these fields by position, so their order is part of every table: plain text, string
// conversion, display, CSV cell.
struct Forms {
  const char* text;
  const char* string;
  const char* display;
  const char* csv;
};

// The display form is taken with kDisplayTimestampPattern, so a fraction of a second is missing
// from that column only.
void expect_forms(const Value& v, const Forms& f) {
  EXPECT_EQ(value_to_text(v), f.text);
  EXPECT_EQ(value_display_string(v), f.string);
  EXPECT_EQ(format_value(v, kDisplayTimestampPattern), f.display);
  EXPECT_EQ(value_to_csv_cell(v), f.csv);
}

TEST(ValueTextTest, ScalarsInAllFourForms) {
  // Seconds count from midnight, so 03:04:05 is 10800 + 240 + 5 = 11045, with half a second held
  // as nanoseconds.
  const Timestamp ts{*make_date(2024, 1, 2), 3 * 3600 + 4 * 60 + 5, 500'000'000};
  struct Case {
    const char* what;
    Value v;
    Forms forms;
  };
  // The float rows show the forms diverging: 2.0 is "2", "2.0", "2.00" and "2". At 1e-7 two
  // decimals leave only "0.00" while the others keep every digit, and NaN turns into "NULL" on
  // display alone. A year beyond four digits gains a plus sign.
  const Case cases[] = {
      {"float 2.0", Value(2.0), {"2", "2.0", "2.00", "2"}},
      {"float 0.1", Value(0.1), {"0.1", "0.1", "0.10", "0.1"}},
      {"float 3.14159", Value(3.14159), {"3.14159", "3.14159", "3.14", "3.14159"}},
      {"float 1.005 rounds down", Value(1.005), {"1.005", "1.005", "1.00", "1.005"}},
      {"float -0.0", Value(-0.0), {"-0", "-0.0", "-0.00", "-0"}},
      {"float 1e21",
       Value(1e21),
       {"1000000000000000000000", "1000000000000000000000.0", "1000000000000000000000.00", "1000000000000000000000"}},
      {"float 1e-7", Value(1e-7), {"0.0000001", "0.0000001", "0.00", "0.0000001"}},
      {"NaN", Value(kNaN), {"NaN", "NaN", "NULL", "NaN"}},
      {"inf", Value(kInf), {"inf", "inf", "inf", "inf"}},
      {"-inf", Value(-kInf), {"-inf", "-inf", "-inf", "-inf"}},
      {"null", Value(), {"", "null", "NULL", ""}},
      {"string", Value("say \"hi\""), {"say \"hi\"", "say \"hi\"", "\"say \"hi\"\"", "say \"hi\""}},
      {"int", Value(-42), {"-42", "-42", "-42", "-42"}},
      {"unique id", Value(UniqueId{4'000'000'000u}), {"4000000000", "4000000000", "4000000000", "4000000000"}},
      {"bool", Value(true), {"true", "true", "true", "true"}},
      {"date", Value(*make_date(2024, 1, 31)), {"2024-01-31", "2024-01-31", "\"2024-01-31\"", "2024-01-31"}},
      {"date year 12345",
       Value(*make_date(12345, 1, 1)),
       {"+12345-01-01", "+12345-01-01", "\"+12345-01-01\"", "+12345-01-01"}},
      {"point",
       Value(Point{59.9, 10.7}),
       {"point(59.9, 10.7)", "point(59.9, 10.7)", "point(59.9, 10.7)", "POINT(10.7 59.9)"}},
      {"node ref", Value(NodeRef{7}), {"node#7", "node#7", "node#7", "7"}},
      {"duration",
       Value(Duration{1, 2, 3}),
       {"duration(M=1, D=2, S=3)", "duration(M=1, D=2, S=3)", "duration(months=1, days=2, seconds=3)",
        "duration(M=1, D=2, S=3)"}},
      {"timestamp",
       Value(ts),
       {"2024-01-02 03:04:05.500", "2024-01-02T03:04:05.500", "\"2024-01-02T03:04:05\"", "2024-01-02T03:04:05.500"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    expect_forms(c.v, c.forms);
  }
}

// The fraction is written in groups of three digits as needed: half a second is ".500", 5
// nanoseconds are ".000000005", and a whole second has none. Second 59 with 1,000,000,000
// nanoseconds is a leap second and prints as 60.
TEST(ValueTextTest, TimestampPatternsAndFractions) {
  const Date day = *make_date(2024, 1, 2);
  const Value half{Timestamp{day, 3 * 3600 + 4 * 60 + 5, 500'000'000}};
  EXPECT_EQ(format_value(half, kDisplayTimestampPattern), "\"2024-01-02T03:04:05\"");  // dropped, not rounded
  EXPECT_EQ(format_value(half, kFractionTimestampPattern), "\"2024-01-02T03:04:05.500\"");
  EXPECT_EQ(value_to_text(Value(Timestamp{day, 0, 5})), "2024-01-02 00:00:00.000000005");
  EXPECT_EQ(value_to_text(Value(Timestamp{day, 0, 0})), "2024-01-02 00:00:00");
  EXPECT_EQ(value_display_string(Value(Timestamp{day, 59, 1'000'000'000})), "2024-01-02T00:00:60");
  // Nested timestamps follow the outer pattern.
  EXPECT_EQ(format_value(Value(ValueList{half}), kFractionTimestampPattern), "[\"2024-01-02T03:04:05.500\"]");
  // "%%" yields one percent sign, and the unknown "%q" comes through unchanged.
  EXPECT_EQ(format_value(half, "%H%% %q"), "\"03% %q\"");
}

// Inside a list or map the first three forms agree, because they all use the display writer; CSV
// alone has its own rules, such as "[1.5]" against "[1.50]".
TEST(ValueTextTest, CompositeValues) {
  const Value list = ValueList{1, "a", Value()};
  expect_forms(list, {"[1, \"a\", NULL]", "[1, \"a\", NULL]", "[1, \"a\", NULL]", "[1, \"a\", NULL]"});
  expect_forms(Value(ValueList{}), {"[]", "[]", "[]", "[]"});
  expect_forms(Value(prop_map_from_entries({})), {"{}", "{}", "{}", "{}"});
  expect_forms(Value(ValueList{1.5}), {"[1.50]", "[1.50]", "[1.50]", "[1.5]"});
  expect_forms(Value(ValueList{NodeRef{7}, Point{1, 2}, *make_date(2024, 1, 31)}),
               {"[node#7, point(1, 2), \"2024-01-31\"]", "[node#7, point(1, 2), \"2024-01-31\"]",
                "[node#7, point(1, 2), \"2024-01-31\"]", "[node#7, POINT(2 1), \"2024-01-31\"]"});
  // The entries are given as b, a and print as a, b, since the map keeps its keys sorted.
  Value map = prop_map_from_entries({{"b", ValueList{2.0}}, {"a", "x"}});
  expect_forms(map, {"{a: \"x\", b: [2.00]}", "{a: \"x\", b: [2.00]}", "{a: \"x\", b: [2.00]}", "{a: \"x\", b: [2]}"});

  const Value node = NodeValue{3, {"A", "B"}, prop_map_from_entries({{"p", 1}})};
  expect_forms(node, {"(:A:B {id: 3})", "(:A:B {id: 3})", "(:A:B {id: 3})", "(:A:B {id: 3})"});
  // The unset properties pointer does no harm, as the node text never reads the properties.
  EXPECT_EQ(format_value(Value(NodeValue{3, {}, nullptr}), kDisplayTimestampPattern), "(: {id: 3})");
  const Value rel = RelValue{5, 1, 2, "KNOWS", prop_map_from_entries({}), std::nullopt};
  expect_forms(rel, {"[:KNOWS {id: 5, start: 1, end: 2}]", "[:KNOWS {id: 5, start: 1, end: 2}]",
                     "[:KNOWS {id: 5, start: 1, end: 2}]", "[:KNOWS {id: 5, start: 1, end: 2}]"});
  // Default nodes and relationships are enough here because the text gives only their counts.
  const Value path = PathValue{{NodeValue{}, NodeValue{}}, {RelValue{}}};
  expect_forms(path,
               {"path(nodes=2, rels=1)", "path(nodes=2, rels=1)", "path(nodes=2, rels=1)", "path(nodes=2, rels=1)"});
  // Nested CSV: quoted strings, dates and timestamps, NULL for null.
  const Value ts = Timestamp{*make_date(2024, 1, 2), 0, 1'000'000};
  EXPECT_EQ(value_to_csv_cell(Value(ValueList{"s", ts, Value(), ValueList{"t"}})),
            "[\"s\", \"2024-01-02T00:00:00.001\", NULL, [\"t\"]]");
}

// The debug form names the kind, so values that look alike elsewhere stay apart: 5 is "Int64(5)"
// and 1.0 is "Float64(1.0)".
TEST(ValueDebugTest, VariantNameAndPayload) {
  struct Case {
    Value v;
    const char* debug;
  };
  // The floats sit around the switch to exponent form: 0.0001 is still positional, while 1.5e-7
  // and 1e16 are not. Strings are escaped here, unlike in the display form, and a null properties
  // pointer prints as "{}". A relationship's incarnation is not shown.
  const Case cases[] = {
      {Value(), "Null"},
      {Value(5), "Int64(5)"},
      {Value(UniqueId{3}), "UniqueId(3)"},
      {Value(1.0), "Float64(1.0)"},
      {Value(1.5), "Float64(1.5)"},
      {Value(1e16), "Float64(1e16)"},
      {Value(1.5e-7), "Float64(1.5e-7)"},
      {Value(0.0001), "Float64(0.0001)"},
      {Value(-0.0), "Float64(-0.0)"},
      {Value(kNaN), "Float64(NaN)"},
      {Value("a\"b\n"), "String(\"a\\\"b\\n\")"},
      {Value(true), "Boolean(true)"},
      {Value(*make_date(2024, 1, 31)), "DateTime(2024-01-31)"},
      {Value(Point{59.9, 10.0}), "Point(Point { lat: 59.9, lon: 10.0 })"},
      {Value(NodeRef{7}), "NodeRef(7)"},
      {Value(Duration{1, 2, 3}), "Duration(Duration { months: 1, days: 2, seconds: 3 })"},
      {Value(ValueList{"a", Value()}), "List([String(\"a\"), Null])"},
      {Value(prop_map_from_entries({{"k", 1}})), "Map({\"k\": Int64(1)})"},
      {Value(Timestamp{*make_date(2024, 1, 2), 1, 500'000'000}), "Timestamp(2024-01-02T00:00:01.500)"},
      {Value(NodeValue{1, {"A"}, nullptr}), "Node(NodeValue { id: 1, labels: [\"A\"], properties: {} })"},
      {Value(RelValue{2, 3, 4, "R", nullptr, std::nullopt}),
       "Relationship(RelValue { id: 2, start_id: 3, end_id: 4, rel_type: \"R\", properties: {} })"},
      {Value(PathValue{}), "Path(PathValue { nodes: [], rels: [] })"},
  };
  for (const Case& c : cases) EXPECT_EQ(value_debug_string(c.v), c.debug);
}

// "{}" must match format_value, with 2.0 as "2.00", and "{:?}" must match value_debug_string, with
// 2.0 as "2.0".
TEST(ValueFormatTest, FmtUsesDisplayAndDebugForms) {
  const Value list = ValueList{"a", 2.0, Value()};
  EXPECT_EQ(fmt::format("{} / {:?}", list, list), "[\"a\", 2.00, NULL] / List([String(\"a\"), Float64(2.0), Null])");
}

TEST(ValueTextTest, NameListMap) {
  EXPECT_EQ(format_name_list_map({{"b", {"x"}}, {"a", {"y", "z"}}}), "a: [y, z]; b: [x]");
  // A key without names still prints, with empty brackets; only a map without keys gives no text
  // at all.
  EXPECT_EQ(format_name_list_map({{"a", {}}}), "a: []");
  EXPECT_FALSE(format_name_list_map({}).has_value());
}

}  // namespace
}  // namespace tessel::value_text_test
