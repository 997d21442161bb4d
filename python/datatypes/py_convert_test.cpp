/*
 * Checks conversion between Python objects and engine Values in both directions, with a Python
 * interpreter running inside the test process. Inbound tests go through convert, which runs source
 * that leaves an object in _value, reads it back and converts it; outbound tests store the
 * converted object as a main attribute and let Python asserts judge it. Names defined by one piece
 * of source stay visible to later ones, and some cases rely on that. A pending Python error is
 * shared state too, so a test that expects a refusal reads or clears the error before it runs more
 * Python.
 */
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "bridge/bridge.h"
#include "bridge/embedded_python.h"
#include "datatypes/array_buffers.h"
#include "datatypes/date.h"
#include "datatypes/py_in.h"
#include "datatypes/py_out.h"

namespace tessel::py {
namespace {

using testing::main_attr;
using testing::run_python;
using testing::set_main_attr;

// Evaluates a Python expression (after `setup`) and converts it.
std::optional<Value> convert(const std::string& expr, const std::string& setup = "") {
  // The newline after setup lets it end inside an indented class or function body, with the
  // assignment back at column zero. An empty result can mean that the source failed, that the name
  // could not be read or that the conversion refused, so the refusal tests also compare the
  // pending error.
  if (!run_python(setup + "\n_value = " + expr + "\n")) return std::nullopt;
  const Ref object = main_attr("_value");
  if (!object) return std::nullopt;
  return py_to_value_fresh(object.get());
}

// The class and message of the pending error, cleared.
std::string pending_error() {
  // Normalising makes error.value an exception instance, which both the class name and the str()
  // text below are taken from.
  const FetchedError error = FetchedError::fetch(/*normalised=*/true);
  if (!error.pending()) return "<none>";
  std::string out = type_name_of(error.value.get());
  if (const Ref text = Ref::steal(PyObject_Str(error.value.get()))) {
    Py_ssize_t n = 0;
    if (const char* s = PyUnicode_AsUTF8AndSize(text.get(), &n))
      out += ": " + std::string(s, static_cast<std::size_t>(n));
  }
  // Also drops an error raised by str() or by the UTF-8 encoding above; in that case the result is
  // the class name alone.
  PyErr_Clear();
  return out;
}

// Dereferences the result of make_date unchecked, so pass only days that exist in the calendar.
Date date_of(int y, unsigned m, unsigned d) { return *make_date(y, m, d); }

// Python's bool and IntEnum are subclasses of int, yet True must stay a boolean while E.B reads as
// the integer 7. The two powers straddle the int64 limit: -2**63 is the smallest int64, and 2**63
// is one past the largest, so it becomes a double, which holds that power of two exactly.
TEST(PyToValue, ScalarsByTheirTests) {
  EXPECT_EQ(*convert("True"), Value(true));
  EXPECT_EQ(*convert("None"), Value::null());
  EXPECT_EQ(*convert("-2**63"), Value(std::int64_t{std::numeric_limits<std::int64_t>::min()}));
  EXPECT_EQ(*convert("2**63"), Value(9223372036854775808.0));
  EXPECT_EQ(*convert("E.B", "import enum\nclass E(enum.IntEnum):\n    B = 7"), Value(std::int64_t{7}));
  EXPECT_EQ(*convert("decimal.Decimal('1.5')", "import decimal"), Value(1.5));
  EXPECT_EQ(*convert("'42'"), Value("42"));
  // Values of no recognised kind read as null, leaving no error behind.
  for (const char* expr : {"10**400", "-10**400", "b'42'", "{1, 2}", "'\\ud800'", "object()"}) {
    auto value = convert(expr);
    // Separates a successful conversion to null from a refusal, which would come back as an empty
    // optional.
    ASSERT_TRUE(value.has_value()) << expr;
    EXPECT_EQ(*value, Value::null()) << expr;
    EXPECT_EQ(PyErr_Occurred(), nullptr) << expr;
  }
  // Inside a list an unrecognised element becomes null in its own place; it neither fails the list
  // nor shortens it.
  EXPECT_EQ(*convert("[b'a', {1}]"), Value(ValueList{Value::null(), Value::null()}));
  auto nan = convert("float('nan')");
  ASSERT_TRUE(nan && nan->as_float());
  // A NaN double compares unequal to itself, so the check uses isnan and not an expected value.
  EXPECT_TRUE(std::isnan(*nan->as_float()));
  EXPECT_EQ(PyErr_Occurred(), nullptr);
}

TEST(PyToValue, Containers) {
  // A tuple converts to the same list value as a Python list would.
  EXPECT_EQ(*convert("(1, 2)"), Value(ValueList{Value(1), Value(2)}));
  auto map = convert("collections.OrderedDict([('b', 1), ('a', [2.5])])", "import collections");
  ASSERT_TRUE(map && map->as_map());
  ASSERT_EQ(map->as_map()->entries.size(), 2u);
  // The source dict was filled with b before a, so finding a first shows that map entries come out
  // ordered by key and not by insertion.
  EXPECT_EQ(map->as_map()->entries[0].first, "a");
  EXPECT_EQ(map->as_map()->entries[0].second, Value(ValueList{Value(2.5)}));
  EXPECT_EQ(map->as_map()->entries[1].first, "b");
  // The same list twice side by side is not a cycle.
  EXPECT_EQ(*convert("[x, x]", "x = [1]"), Value(ValueList{Value(ValueList{Value(1)}), Value(ValueList{Value(1)})}));
}

// mutating(grow) is a dict whose one value, read as a number, adds a key
// (grow) or swaps its own key for another (the size stays).
constexpr const char* kMutatingDict =
    "class Sneaky:\n"
    "    def __init__(self, d, grow): self.d, self.grow = d, grow\n"
    "    def __float__(self):\n"
    "        if self.grow:\n"
    "            self.d['z'] = 1\n"
    "        else:\n"
    "            del self.d['a']\n"
    "            self.d['y'] = 2\n"
    "        return 1.0\n"
    "def mutating(grow):\n"
    "    d = {}\n"
    "    d['a'] = Sneaky(d, grow)\n"
    "    return d\n";

// Each case must return nothing and leave exactly the given exception class and message. The Huge
// subclass is needed because a plain timedelta is limited to 999999999 days, which still fits an
// i32; overriding days with 2**40 gets past that. With grow=False the dict loses 'a' and gains
// 'y', so its size stays 1 and a check of the size alone would not notice the change.
TEST(PyToValue, Refusals) {
  struct Case {
    const char* expr;
    const char* setup;
    const char* error;
  };
  const Case cases[] = {
      {"x", "x = [1]\nx.append(x)", "ValueError: Recursive Python containers cannot be converted"},
      {"d", "d = {}\nd['self'] = (d,)", "ValueError: Recursive Python containers cannot be converted"},
      {"nest(65)", "def nest(n):\n    v = 1\n    for _ in range(n): v = [v]\n    return v",
       "RecursionError: Python value exceeds the 64-container conversion depth"},
      {"{1: 'a'}", "", "TypeError: 'int' object is not an instance of 'str'"},
      {"datetime.timedelta(milliseconds=1)", "import datetime",
       "ValueError: datetime.timedelta(microseconds=1000) has a sub-second part; a duration holds whole seconds"},
      {"Huge()", "import datetime\nclass Huge(datetime.timedelta):\n    days = property(lambda self: 2**40)",
       "ValueError: timedelta days exceed the i32 range"},
      // A value whose conversion changes the dict being read stops the walk.
      {"mutating(grow=True)", kMutatingDict, "RuntimeError: dictionary changed size during iteration"},
      {"mutating(grow=False)", kMutatingDict, "RuntimeError: dictionary keys changed during iteration"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(convert(c.expr, c.setup).has_value()) << c.expr;
    // Reading the error here also clears it, so the next case starts with none pending.
    EXPECT_EQ(pending_error(), c.error) << c.expr;
  }
  // The accepted side of the limit: 64 nested lists convert, while the 65 in the table above are
  // refused.
  auto deep = convert("nest(64)", "def nest(n):\n    v = 1\n    for _ in range(n): v = [v]\n    return v");
  EXPECT_TRUE(deep.has_value());
}

// Checks for leaked references on both the successful and the refused route. The string is joined
// at run time so that it is an object of its own and not a literal shared with the compiled code.
// In bad, the integer key 2 causes the refusal although item itself is convertible.
TEST(PyToValue, ConversionsKeepReferenceCounts) {
  ASSERT_TRUE(run_python(
      "import datetime\nitem = ''.join(['it', 'em'])\nok = [item, {'k': (item, 1.5)}, datetime.datetime(2020, 1, 1, "
      "tzinfo=datetime.timezone.utc)]\nbad = [item, {'k': item, 2: 'x'}]\n"));
  const Ref item = main_attr("item"), ok = main_attr("ok"), bad = main_attr("bad");
  // Counted after the three Refs are taken, so the references they hold are in both readings.
  const Py_ssize_t before = Py_REFCNT(item.get());
  EXPECT_TRUE(py_to_value_fresh(ok.get()).has_value());
  EXPECT_FALSE(py_to_value_fresh(bad.get()).has_value());
  PyErr_Clear();
  EXPECT_EQ(Py_REFCNT(item.get()), before);
}

// Duration fields are months, days and seconds. Python stores timedelta(seconds=-1) as day -1 plus
// 86399 seconds, but the expected value splits the total towards zero. For days=-2, seconds=3600
// the total is -169200 seconds, giving -1 day and -82800 seconds. An aware datetime moves to UTC,
// so 12:00 at +02:00 is 10 * 3600 seconds into the day; a naive one keeps its clock time, and 7
// microseconds become 7000 nanoseconds.
TEST(PyToValue, TimeValues) {
  EXPECT_EQ(*convert("datetime.timedelta(days=1, seconds=5)", "import datetime"), Value(Duration{0, 1, 5}));
  EXPECT_EQ(*convert("datetime.timedelta(seconds=-1)", "import datetime"), Value(Duration{0, 0, -1}));
  EXPECT_EQ(*convert("datetime.timedelta(days=-2, seconds=3600)", "import datetime"), Value(Duration{0, -1, -82800}));
  EXPECT_EQ(*convert("datetime.date(2024, 2, 29)", "import datetime"), Value(date_of(2024, 2, 29)));
  EXPECT_EQ(*convert("datetime.datetime(2024, 1, 1, 12, tzinfo=datetime.timezone(datetime.timedelta(hours=2)))",
                     "import datetime"),
            Value(Timestamp{date_of(2024, 1, 1), 10 * 3600, 0}));
  EXPECT_EQ(*convert("datetime.datetime(2024, 1, 1, 23, 59, 58, 7)", "import datetime"),
            Value(Timestamp{date_of(2024, 1, 1), 86398, 7000}));
}

TEST(PyToValue, NumpyArrays) {
  // The first source turns a missing numpy into None and so succeeds; the assert in the second
  // then fails, which leads to the skip.
  if (!run_python("try:\n    import numpy as np\nexcept ImportError:\n    np = None\n") ||
      !run_python("assert np is not None\n")) {
    PyErr_Clear();
    GTEST_SKIP() << "numpy is not installed";
  }
  auto grid = convert("np.arange(6, dtype=np.float64).reshape(2, 3)");
  ASSERT_TRUE(grid && grid->as_list());
  ASSERT_EQ(grid->as_list()->size(), 2u);
  EXPECT_EQ((*grid->as_list())[1], Value(ValueList{Value(3.0), Value(4.0), Value(5.0)}));
  // The int8 and uint8 cases tell sign extension from zero extension: -1 and 255 have the same
  // byte.
  EXPECT_EQ(*convert("np.array([-1], dtype=np.int8)"), Value(ValueList{Value(-1)}));
  EXPECT_EQ(*convert("np.array([255], dtype=np.uint8)"), Value(ValueList{Value(255)}));
  EXPECT_EQ(*convert("np.array([1.5, -2.0], dtype=np.float32)"), Value(ValueList{Value(1.5), Value(-2.0)}));
  // uint64 and 3-D arrays take the tolist route, with the same result shape.
  EXPECT_EQ(*convert("np.array([2**64 - 1], dtype=np.uint64)"), Value(ValueList{Value(18446744073709551615.0)}));
  EXPECT_EQ(*convert("np.zeros((1, 1, 1), dtype=np.int32)"),
            Value(ValueList{Value(ValueList{Value(ValueList{Value(0)})})}));
  // With no rows the result is an empty list, and the second dimension of 3 leaves no trace.
  EXPECT_EQ(*convert("np.zeros((0, 3))"), Value(ValueList{}));
  // An array counts one level and its decoded lists one per dimension.
  EXPECT_FALSE(convert("nest(62)",
                       "def nest(n):\n    v = np.zeros((1, 1))\n    for _ in range(n): v = [v]\n"
                       "    return v")
                   .has_value());
  // 62 lists, one level for the array and two for its dimensions make 65, one over the limit.
  EXPECT_EQ(pending_error(), "RecursionError: Python value exceeds the 64-container conversion depth");
  // Uses the nest left defined by the previous source; 61 + 1 + 2 is exactly 64.
  EXPECT_TRUE(convert("nest(61)").has_value());
  // On the tolist route too: 61 lists, the array and its three levels are 65.
  EXPECT_FALSE(convert("nest3(61)",
                       "def nest3(n):\n    v = np.zeros((1, 1, 1), dtype=np.uint64)\n"
                       "    for _ in range(n): v = [v]\n    return v")
                   .has_value());
  EXPECT_EQ(pending_error(), "RecursionError: Python value exceeds the 64-container conversion depth");
  // 60 lists, the array and its three dimensions make 64, the deepest that is accepted.
  EXPECT_TRUE(convert("nest3(60)").has_value());
  EXPECT_EQ(*convert("np.int64(5)"), Value(5));
  EXPECT_EQ(*convert("np.float32(0.5)"), Value(0.5));
}

// The half-precision patterns cover one, infinity, the smallest subnormal, negative zero and NaN.
// Negative zero equals 0.0, so only signbit can show that the sign survived.
TEST(ArrayBuffers, HalfPrecisionAndSinglePrecisionDecoding) {
  EXPECT_EQ(half_to_double(0x3C00), 1.0);
  EXPECT_EQ(half_to_double(0x7C00), std::numeric_limits<double>::infinity());
  EXPECT_EQ(half_to_double(0x0001), std::ldexp(1.0, -24));
  EXPECT_TRUE(std::signbit(half_to_double(0x8000)) && half_to_double(0x8000) == 0.0);
  EXPECT_TRUE(std::isnan(half_to_double(0x7E00)));
  // Chosen to expose double rounding. Floats near 2^60 are 2^37 apart, so this number lies just
  // above the midpoint, and a direct conversion would round up. Passing through double first drops
  // the final 1, which leaves an exact tie that rounds to the even neighbour, the expected 2^60.
  const std::int64_t big = (std::int64_t{1} << 60) + (std::int64_t{1} << 36) + 1;
  EXPECT_EQ(decode_element_f32(ArrayElementClass::I64, reinterpret_cast<const unsigned char*>(&big)),
            std::ldexp(1.0f, 60));
}

// UniqueId and NodeRef both come out as plain integers, and a null SharedPropMap as an empty dict.
// The Timestamp's 999 nanoseconds are less than a microsecond and are cut off, not rounded up.
TEST(ValueToPy, FormsAndKeyOrder) {
  auto props = std::make_shared<PropMap>();
  props->entries = {{"age", Value(3)}, {"name", Value("x")}};
  NodeValue node{7, {"Person"}, props};
  RelValue rel{1, 7, 8, "KNOWS", std::make_shared<PropMap>(), std::nullopt};
  ValueList list{Value(UniqueId{4}),
                 Value(NodeRef{9}),
                 Value(Point{1.0, 2.0}),
                 Value(Duration{-1, 0, -30}),
                 Value(node),
                 Value(rel),
                 Value(PathValue{{node}, {}}),
                 Value(date_of(2024, 2, 29)),
                 Value(Timestamp{date_of(2024, 1, 1), 0, 999}),
                 Value(ValueList{}),
                 Value(SharedPropMap{}),
                 Value(""),
                 Value::null(),
                 Value(false)};
  ASSERT_TRUE(set_main_attr("out", value_to_py(Value(list))));
  // Python's dict equality ignores key order, so the order of the node and relationship keys needs
  // the separate list() asserts. The indexes follow the list above: 4 is the node, 5 the
  // relationship and 8 the timestamp.
  EXPECT_TRUE(run_python(R"(
import datetime
node = {'id': 7, 'labels': ['Person'], 'properties': {'age': 3, 'name': 'x'}}
expected = [4, 9, {'latitude': 1.0, 'longitude': 2.0}, {'months': -1, 'days': 0, 'seconds': -30}, node,
            {'id': 1, 'start': 7, 'end': 8, 'type': 'KNOWS', 'properties': {}},
            {'nodes': [node], 'relationships': []}, datetime.date(2024, 2, 29),
            datetime.datetime(2024, 1, 1), [], {}, '', None, False]
assert out == expected, out
assert list(out[5]) == ['id', 'start', 'end', 'type', 'properties']
assert list(out[4]) == ['id', 'labels', 'properties']
assert out[8].tzinfo is None and out[8].microsecond == 0
)"));
}

TEST(ValueToPy, LeapSecondWarnsAndStaysAtFiftyNine) {
  // The warnings context is entered by hand because it has to stay active across separate
  // run_python calls, until the later source exits it. The 'always' filter keeps an earlier
  // identical warning from suppressing this one.
  ASSERT_TRUE(
      run_python("import warnings\ncaught = warnings.catch_warnings(record=True)\nlog = caught.__enter__()\n"
                 "warnings.simplefilter('always')\n"));
  // Second 86399 is 23:59:59, and a nanosecond part of a full second or more marks the leap
  // second. Taking off that second leaves 500,000,000 ns, the 500000 microseconds expected below.
  ASSERT_TRUE(set_main_attr("out", value_to_py(Value(Timestamp{date_of(2016, 12, 31), 86399, 1'500'000'000}))));
  EXPECT_TRUE(run_python(R"(
caught.__exit__(None, None, None)
import datetime
assert out == datetime.datetime(2016, 12, 31, 23, 59, 59, 500000), out
assert [str(w.message) for w in log] == ['ignored leap-second, `datetime` does not support leap-seconds']
)"));
}

// The date lies one day before the Unix epoch, so the trip also covers a date on the negative side
// of it.
TEST(ValueToPy, RoundTripThroughBothConversions) {
  ASSERT_TRUE(run_python("import datetime\n_value = {'d': datetime.date(1969, 12, 31), 'l': [1, 2.5, 'x', None]}\n"));
  auto value = py_to_value_fresh(main_attr("_value").get());
  ASSERT_TRUE(value);
  ASSERT_TRUE(set_main_attr("back", value_to_py(*value)));
  EXPECT_TRUE(run_python("assert back == _value, back\n"));
}

}  // namespace
}  // namespace tessel::py
