// Every JSON form the engine writes reads back with Python's json module into
// what a Python reader expects.
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "bridge/embedded_python.h"
#include "datatypes/date.h"
#include "datatypes/prop_map.h"
#include "datatypes/typed_json.h"
#include "datatypes/value_json.h"

namespace tessel::py {
namespace {

using testing::run_python;
using testing::set_main_attr;

// Binds the text and checks `json.loads(text) == expected` in Python.
void expect_reads_back(const std::string& text, const std::string& expected) {
  // Adds the JSON text to each failure message, since all cases share the checks below.
  SCOPED_TRACE(text);
  // The explicit length passes the text on whole, even if it held a zero byte.
  ASSERT_TRUE(set_main_attr("_text", PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()))));
  // `expected` is pasted in as Python source, so it may be an expression such as -2**63. Python's
  // equality ignores dict order and takes 1 and 1.0 as equal, so neither key order nor the int or
  // float spelling is checked here.
  EXPECT_TRUE(run_python("import json, math\n_got = json.loads(_text)\n_expected = " + expected +
                         "\nassert _got == _expected, (_got, _expected)\n"));
}

TEST(JsonForms, PythonReadsEveryFormBack) {
  // NaN is unequal to itself, so the cases expect None or a marker string in its place, which can
  // be compared.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Date leap = *make_date(2024, 2, 29);
  // 0.1 must read back as exactly the same double, so the writer has to give enough digits.
  NodeValue node{1, {"P", "Q"}, prop_map_from_entries({{"name", "Ann"}, {"w", 0.1}})};
  RelValue rel{9, 1, 2, "KNOWS", prop_map_from_entries({{"since", 2020}}), std::nullopt};
  // A null `serial` or `typed` means that this form is not compared for the case; `plain` is
  // compared for each one.
  struct Case {
    Value v;
    const char* serial;  // the tagged form of exports
    const char* plain;
    const char* typed;
  };
  // The lowest int64 is written as a subtraction because its magnitude does not fit the type as a
  // literal. In the timestamp, 3723 seconds are 01:02:03 and 5000 nanoseconds are the .000005. The
  // map with a key "$date" is wrapped in "$map" in the typed form, as it would otherwise look just
  // like a marked date. Backslashes in the expected strings are unescaped twice, first by C++ and
  // then by Python.
  const Case cases[] = {
      {Value(), "'Null'", "None", "None"},
      {Value(std::int64_t{-9223372036854775807 - 1}), "{'Int64': -2**63}", "-2**63", "-2**63"},
      {Value(UniqueId{4000000000u}), "{'UniqueId': 4000000000}", "4000000000", "4000000000"},
      {Value(1e21), "{'Float64': 1e21}", "1e21", "1e21"},
      {Value(nan), "{'Float64': None}", "None", "{'$float': 'NaN'}"},
      {Value(-std::numeric_limits<double>::infinity()), "{'Float64': None}", "None", "{'$float': '-inf'}"},
      {Value("q\"\\\n\t\x01\x7f é ✓ 😀"), "{'String': 'q\"\\\\\\n\\t\\x01\\x7f é ✓ 😀'}",
       "'q\"\\\\\\n\\t\\x01\\x7f é ✓ 😀'", "'q\"\\\\\\n\\t\\x01\\x7f é ✓ 😀'"},
      {Value(leap), "{'DateTime': '2024-02-29'}", "'2024-02-29'", "{'$date': '2024-02-29'}"},
      {Value(Timestamp{leap, 3723, 5000}), "{'Timestamp': '2024-02-29T01:02:03.000005'}",
       "'2024-02-29T01:02:03.000005'", "{'$datetime': '2024-02-29T01:02:03.000005'}"},
      {Value(Duration{1, -2, 3}), "{'Duration': {'months': 1, 'days': -2, 'seconds': 3}}",
       "{'days': -2, 'months': 1, 'seconds': 3}", "{'$duration': {'days': -2, 'months': 1, 'seconds': 3}}"},
      {Value(Point{59.9, nan}), "{'Point': {'lat': 59.9, 'lon': None}}", "{'latitude': 59.9, 'longitude': None}",
       "{'$point': {'lat': 59.9, 'lon': {'$float': 'NaN'}}}"},
      {Value(ValueList{1, Value(), ValueList{}}), "{'List': [{'Int64': 1}, 'Null', {'List': []}]}", "[1, None, []]",
       "[1, None, []]"},
      {Value(prop_map_from_entries({{"$date", "x"}, {"a b", true}})),
       "{'Map': {'$date': {'String': 'x'}, 'a b': {'Boolean': True}}}", "{'$date': 'x', 'a b': True}",
       "{'$map': {'$date': 'x', 'a b': True}}"},
      {Value(node), nullptr, "{'id': 1, 'labels': ['P', 'Q'], 'properties': {'name': 'Ann', 'w': 0.1}}",
       "{'id': 1, 'labels': ['P', 'Q'], 'properties': {'name': 'Ann', 'w': 0.1}}"},
      {Value(rel), nullptr, "{'end': 2, 'id': 9, 'properties': {'since': 2020}, 'start': 1, 'type': 'KNOWS'}",
       "{'end': 2, 'id': 9, 'properties': {'since': 2020}, 'start': 1, 'type': 'KNOWS'}"},
      {Value(PathValue{{node}, {rel}}), nullptr,
       "{'nodes': [{'id': 1, 'labels': ['P', 'Q'], 'properties': {'name': 'Ann', 'w': 0.1}}], 'relationships': "
       "[{'end': 2, 'id': 9, 'properties': {'since': 2020}, 'start': 1, 'type': 'KNOWS'}]}",
       nullptr},
  };
  for (const Case& c : cases) {
    if (c.serial) expect_reads_back(value_json_text(c.v), c.serial);
    // Without markers the text loses the kind: a date and its ISO string read back alike, and NaN
    // becomes None.
    expect_reads_back(value_to_json_text(c.v), c.plain);
    if (c.typed) expect_reads_back(value_to_json_text(c.v, JsonMarkers::On), c.typed);
  }
  // The tagged form of nodes, relationships and paths reads as JSON too.
  ASSERT_TRUE(set_main_attr("_text", PyUnicode_FromString(value_json_text(Value(PathValue{{node}, {rel}})).c_str())));
  // This checks that the text parses and has a 'Path' key, not what is under it.
  EXPECT_TRUE(run_python("import json\nassert 'Path' in json.loads(_text)\n"));
}

}  // namespace
}  // namespace tessel::py
