/*
 * Checks typed columns through the public functions and, where a row read could hide a difference,
 * by looking straight into the variant's arrays. Several tests build a reference column by single
 * pushes and a second one by a bulk call, then compare the two row by row and, for text, array by
 * array. Rows are read back through expect_row, where none stands for a null as well as for a row
 * past the end. Text columns get extra checks because a replaced text can sit in the bytes or
 * among the overrides. References taken with std::get stay usable across later calls, as those
 * change the column's parts and not the variant it holds.
 */
#include "graph/storage/column_store/typed_column.h"

#include <algorithm>
#include <array>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "datatypes/text_util.h"
#include "graph/storage/mapped/scratch_dir.h"
#include "graph/storage/test_values.h"
#include "platform/file_system.h"

namespace tessel::storage {
namespace {

using testing::same;
using testing::show;

// Pass std::nullopt as want for a row that must read as none, be it a stored null or a row past
// the end; the two cannot be told apart here.
void expect_row(const TypedColumn& c, std::uint32_t row, const std::optional<Value>& want) {
  auto got = typed_column_get(c, row);
  // A failed ASSERT returns from this helper alone, so the calling test goes on to its next line.
  // The return is still needed: it keeps the comparison below from dereferencing an empty got.
  ASSERT_EQ(got.has_value(), want.has_value()) << "row " << row << (got ? " got " + show(*got) : " got none");
  if (want) {
    EXPECT_TRUE(same(*got, *want)) << show(*got) << " vs " << show(*want);
  }
}

// Names match whatever their letter case. Two kinds of unlisted name differ: "unknown" has no
// canonical word yet selects String, while "" and "list" fall through to Mixed.
TEST(TypedColumnTest, TypeNames) {
  EXPECT_EQ(typed_column_new("Boolean").type(), ColumnType::Bool);
  EXPECT_EQ(typed_column_new("DATETIME").type(), ColumnType::Date);
  EXPECT_EQ(typed_column_new("unknown").type(), ColumnType::String);
  EXPECT_FALSE(column_type_word("unknown").has_value());
  EXPECT_EQ(typed_column_new("").type(), ColumnType::Mixed);
  EXPECT_EQ(typed_column_new("list").type(), ColumnType::Mixed);
  EXPECT_EQ(column_type_word("Int64").value(), "int64");
}

// Each case pushes into a fresh column, so the row count afterwards (1 or 0) also shows that a
// refused value left nothing behind.
TEST(TypedColumnTest, AcceptanceTable) {
  struct Case {
    const char* type;
    Value value;
    bool accepted;
  };
  // 1500 ns is one whole microsecond plus 500 ns, which a microsecond count would lose; the
  // accepted case below uses 2000 ns, exactly two.
  Timestamp ts_frac{Date{0}, 1, 1500};
  // The float64 cases sit on the edge of what a double holds exactly: 9007199254740992 is 2^53 and
  // survives, the next integer does not. INT64_MAX would round up to 2^63, outside the integer
  // range, while INT64_MIN is -2^63, a power of two, and is exact. Int64 takes a UniqueId, but a
  // UniqueId column refuses an Int64.
  const Case cases[] = {
      {"int64", Value(UniqueId{7}), true},
      {"int64", Value(1.5), false},
      {"float64", Value(std::int64_t{9007199254740992}), true},
      {"float64", Value(std::int64_t{9007199254740993}), false},
      {"float64", Value(INT64_MAX), false},
      {"float64", Value(INT64_MIN), true},
      {"uniqueid", Value(5), false},
      {"bool", Value(true), true},
      {"bool", Value(1), false},
      {"date", Value(Date{3}), true},
      {"timestamp", Value(ts_frac), false},
      {"timestamp", Value(Timestamp{Date{0}, 1, 2000}), true},
      {"string", Value("x"), true},
      {"string", Value(3), false},
      {"mixed", Value(ValueList{Value(1)}), true},
      {"date", Value::null(), true},
  };
  for (const auto& c : cases) {
    TypedColumn col = typed_column_new(c.type);
    auto r = typed_column_push(col, c.value);
    // A refusal is an ok result holding false; an error is kept for file trouble. This therefore
    // has to hold for the rejected cases as well.
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, c.accepted) << c.type << " " << show(c.value);
    EXPECT_EQ(col.rows(), c.accepted ? 1u : 0u);
  }
}

TEST(TypedColumnTest, EncodingsRoundTrip) {
  TypedColumn dates = typed_column_new("date");
  for (int d : {1, -1, 0}) ASSERT_TRUE(*typed_column_push(dates, Value(Date{d})));
  // The stored element is the signed day number itself, so days before the epoch are plain
  // negative integers.
  EXPECT_EQ(std::get<DateColumn>(dates.data).data.at(0), 1);
  EXPECT_EQ(std::get<DateColumn>(dates.data).data.at(1), -1);
  expect_row(dates, 1, Value(Date{-1}));

  TypedColumn ts = typed_column_new("timestamp");
  Timestamp before{Date{-1}, 86399, 500'000'000};  // 1969-12-31T23:59:59.5
  ASSERT_TRUE(*typed_column_push(ts, Value(before)));
  // Day -1 starts at -86,400,000,000 us and the time of day adds 86,399,500,000 us, which leaves
  // -500,000. The day is negative but the time of day counts forward from it.
  EXPECT_EQ(std::get<TimestampColumn>(ts.data).data.at(0), -500'000);
  expect_row(ts, 0, Value(before));
  Timestamp whole{Date{19000}, 3600, 2000};
  ASSERT_TRUE(*typed_column_push(ts, Value(whole)));
  expect_row(ts, 1, Value(whole));
  ASSERT_TRUE(*typed_column_push(ts, Value::null()));
  // Row 2 is a stored null and row 3 lies past the end; both must read as none.
  expect_row(ts, 2, std::nullopt);
  expect_row(ts, 3, std::nullopt);
}

// Runs each timestamp to microseconds and back, then starts from raw counts and goes the other
// way, so the two functions are held to be inverses in both directions.
TEST(TypedColumnTest, TimestampMicrosConversions) {
  constexpr std::int64_t kDay = 86'400'000'000LL;
  struct Case {
    const char* name;
    Timestamp ts;
    std::optional<std::int64_t> micros;
  };
  // A leap second is written as second 86399 with nanos of 1,000,000,000 or more; it is refused
  // even at a whole microsecond, since the count would equal one of the next day and could not be
  // turned back. INT32_MAX days come to about 1.9e20 us, far above the 64-bit limit of about
  // 9.2e18.
  const std::vector<Case> cases = {
      {"epoch", Timestamp{Date{0}, 0, 0}, 0},
      {"last microsecond before the epoch", Timestamp{Date{-1}, 86399, 999'999'000}, -1},
      {"one day before the epoch", Timestamp{Date{-1}, 0, 0}, -kDay},
      {"2022-01-08T01:00:00.000002", Timestamp{Date{19000}, 3600, 2000}, 19000 * kDay + 3'600'000'002LL},
      {"500 nanoseconds", Timestamp{Date{0}, 0, 500}, std::nullopt},
      {"a fraction below a microsecond", Timestamp{Date{0}, 1, 1500}, std::nullopt},
      {"leap second", Timestamp{Date{0}, 86399, 1'000'000'000}, std::nullopt},
      {"leap second's last microsecond", Timestamp{Date{0}, 86399, 1'999'999'000}, std::nullopt},
      // Days beyond what 64-bit microseconds hold give nothing instead of a wrapped count.
      {"past the 64-bit range", Timestamp{Date{INT32_MAX}, 0, 0}, std::nullopt},
      {"before the 64-bit range", Timestamp{Date{INT32_MIN}, 0, 0}, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(timestamp_to_micros_exact(c.ts), c.micros) << c.name;
    // Refused timestamps have no count to convert back.
    if (!c.micros) continue;
    auto back = micros_to_timestamp(*c.micros);
    ASSERT_TRUE(back.has_value()) << c.name;
    EXPECT_EQ(*back, c.ts) << c.name;
  }
  // Floor division keeps the time of day non-negative at either end of the range.
  for (std::int64_t micros : {std::int64_t{-1}, std::numeric_limits<std::int64_t>::min(),
                              std::numeric_limits<std::int64_t>::max(), -kDay - 1}) {
    // With -kDay - 1 the floor gives day -2 and 86399.999999 s; division that truncates toward
    // zero would give day -1 and a time of day of -1 us. Both 64-bit extremes are about 106.75
    // million days from the epoch, well within the 32-bit day, so a value is due for each.
    auto ts = micros_to_timestamp(micros);
    ASSERT_TRUE(ts.has_value()) << micros;
    EXPECT_LT(ts->seconds, 86400u) << micros;
    EXPECT_LT(ts->nanos, 1'000'000'000u) << micros;
    // INT64_MIN floors to day -106751992, whose midnight lies below the 64-bit range; adding the
    // time of day brings the sum back in. A conversion that multiplied the day in 64 bits, or
    // range-checked it alone, would fail on this count.
    EXPECT_EQ(timestamp_to_micros_exact(*ts), micros) << micros;
  }
  EXPECT_EQ(micros_to_timestamp(-1), (Timestamp{Date{-1}, 86399, 999'999'000}));
}

TEST(TypedColumnTest, EveryRowBelowHoldsAValueExactlyWhenEachRowDoes) {
  // Nulls on both sides of an eight-row step and in a short tail.
  auto pushed = [](const char* type, std::size_t rows, std::vector<std::size_t> nulls, Value value) {
    TypedColumn col = typed_column_new(type);
    for (std::size_t r = 0; r < rows; ++r) {
      const bool null = std::find(nulls.begin(), nulls.end(), r) != nulls.end();
      // EXPECT is used because ASSERT needs a function returning void, and this lambda returns the
      // column.
      EXPECT_TRUE(typed_column_push(col, null ? Value::null() : value).value());
    }
    return col;
  };
  // Nineteen rows are two groups of eight and a tail of three. Nulls at 7 and 8 end one group and
  // begin the next, 18 falls inside a tail, and 8 of 9 and 16 of 17 are tails of a single row. The
  // last two columns are Mixed, where there are no null bytes and a null is a Null value.
  std::vector<TypedColumn> columns;
  columns.push_back(pushed("int64", 19, {}, Value(3)));
  columns.push_back(pushed("int64", 19, {0}, Value(3)));
  columns.push_back(pushed("int64", 19, {7, 8}, Value(3)));
  columns.push_back(pushed("float64", 21, {18}, Value(0.5)));
  columns.push_back(pushed("bool", 9, {8}, Value(false)));
  columns.push_back(pushed("string", 17, {16}, Value("x")));
  columns.push_back(pushed("", 12, {5}, Value(ValueList{})));
  columns.push_back(pushed("", 12, {}, Value(1)));
  for (std::size_t c = 0; c < columns.size(); ++c) {
    // Zero rows must give true, as nothing is missing. Counts up to 23 exceed the longest column
    // (21 rows), so both functions also have to agree about rows past the end.
    for (std::uint64_t rows = 0; rows <= 23; ++rows) {
      bool each = true;
      for (std::uint64_t r = 0; r < rows; ++r) each = each && typed_column_has(columns[c], r);
      EXPECT_EQ(typed_column_has_rows_below(columns[c], rows), each) << "column " << c << ", rows " << rows;
    }
  }
}

// Follows the caller's two steps: a plain push reports the mismatch and changes nothing, then the
// promoting call builds a new column from the old rows and the refused value.
TEST(TypedColumnTest, PromotionKeepsEarlierRows) {
  TypedColumn ints = typed_column_new("int64");
  ASSERT_TRUE(*typed_column_push(ints, Value(4)));
  ASSERT_TRUE(*typed_column_push(ints, Value::null()));
  ASSERT_FALSE(*typed_column_push(ints, Value(1.5)));
  TypedColumn mixed = typed_column_push_promoting(ints, Value(1.5)).value();
  ASSERT_EQ(mixed.type(), ColumnType::Mixed);
  expect_row(mixed, 0, Value(4));
  expect_row(mixed, 1, std::nullopt);
  expect_row(mixed, 2, Value(1.5));

  TypedColumn ids = typed_column_new("uniqueid");
  ASSERT_TRUE(*typed_column_push(ids, Value(UniqueId{9})));
  ASSERT_FALSE(*typed_column_push(ids, Value(5)));
  TypedColumn wide = typed_column_push_promoting(ids, Value(5)).value();
  // A UniqueId column meeting an Int64 widens to Int64 and keeps a fixed-width layout instead of
  // falling back to Mixed. The price is that the earlier id 9 now reads as the integer 9.
  ASSERT_EQ(wide.type(), ColumnType::Int64);
  expect_row(wide, 0, Value(9));
  expect_row(wide, 1, Value(5));
}

TEST(TypedColumnTest, StringSetOverridesAndTruncate) {
  TypedColumn s = typed_column_new("string");
  for (const char* t : {"abc", "de", "fgh"}) ASSERT_TRUE(*typed_column_push(s, Value(t)));
  // The new text is as long as "abc", so it is written over it in the bytes and the offsets stay
  // valid.
  ASSERT_TRUE(typed_column_set(s, 0, Value("xyz")));
  auto& sc = std::get<StringColumn>(s.data);
  EXPECT_EQ(sc.bytes.view(), "xyzdefgh");
  EXPECT_TRUE(sc.overrides.empty());
  // Five bytes do not fit the three of "fgh"; writing them in place would shift the offsets of
  // later rows, so the text goes to the overrides and the bytes keep "fgh".
  ASSERT_TRUE(typed_column_set(s, 2, Value("long!")));
  EXPECT_EQ(sc.overrides.size(), 1u);
  expect_row(s, 2, Value("long!"));
  EXPECT_EQ(typed_column_str_at(s, 2).text, "long!");
  ASSERT_TRUE(typed_column_set(s, 1, Value::null()));
  expect_row(s, 1, std::nullopt);
  // Row 3 is one past the end: set does not append. The integer in the next call is refused by
  // type.
  EXPECT_FALSE(typed_column_set(s, 3, Value("x")));
  EXPECT_FALSE(typed_column_set(s, 0, Value(3)));
  // Dropping row 2 must drop its override too, or a row pushed later at that index would read the
  // old text.
  typed_column_truncate(s, 2);
  EXPECT_TRUE(sc.overrides.empty());
  EXPECT_EQ(sc.offsets.len(), 3u);
  // Row 1 is null by now, yet its "de" stays: setting the null changed its flag, not its bytes or
  // offsets. The offsets left are 0, 3 and 5.
  EXPECT_EQ(sc.bytes.view(), "xyzde");
  expect_row(s, 0, Value("xyz"));

  // Offsets that run past the bytes read as none, never an error.
  ASSERT_TRUE(sc.offsets.set(2, 99).ok());
  // Row 1 was set to null above; with the flag left on, the read would give none before reaching
  // the bad offset and the check would prove nothing.
  ASSERT_TRUE(sc.nulls.set(1, 0).ok());
  expect_row(s, 1, std::nullopt);
}

// Values pushed in one step leave the column as single pushes do, starting
// on rows already held; a refused value anywhere leaves it as it was.
TEST(TypedColumnTest, PushingValuesAtOnceMatchesSinglePushes) {
  struct Case {
    const char* type;
    std::vector<Value> held;
    std::vector<Value> values;
    bool accepted;
  };
  // A refused value comes last or in the middle, after acceptable ones, so a version that appended
  // until it met the mismatch would leave extra rows and fail.
  const std::vector<Case> cases = {
      {"int64", {Value(1)}, {Value(2), Value::null(), Value(UniqueId{7}), Value(-3)}, true},
      {"int64", {}, {Value(2), Value(1.5), Value(3)}, false},
      {"float64", {}, {Value(0.5), Value(4), Value::null()}, true},
      {"uniqueid", {Value(UniqueId{1})}, {Value(UniqueId{2}), Value(3)}, false},
      {"bool", {}, {Value(true), Value::null(), Value(false)}, true},
      {"date", {}, {Value(Date{3}), Value::null()}, true},
      {"string",
       {Value("ab"), Value::null()},
       {Value::null(), Value("cde"), Value(""), Value("f"), Value::null()},
       true},
      {"string", {}, {Value::null(), Value::null()}, true},
      {"string", {Value("ab")}, {Value("x"), Value(1)}, false},
      {"", {Value(1)}, {Value("x"), Value::null(), Value(2.5)}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " after " + std::to_string(c.held.size()) + " rows");
    TypedColumn one = typed_column_new(c.type);
    for (const Value& v : c.held) ASSERT_TRUE(*typed_column_push(one, v));
    TypedColumn all = typed_column_new(c.type);
    for (const Value& v : c.held) ASSERT_TRUE(*typed_column_push(all, v));
    ASSERT_EQ(*typed_column_push_values(all, c.values), c.accepted);
    // On a refusal the reference keeps just the held rows, so the comparisons below then check
    // that the bulk call changed nothing.
    if (c.accepted) {
      for (const Value& v : c.values) ASSERT_TRUE(*typed_column_push(one, v));
    }
    ASSERT_EQ(all.rows(), one.rows());
    for (std::uint32_t r = 0; r < one.rows(); ++r) expect_row(all, r, typed_column_get(one, r));
    // Row reads cannot show a wrong offset on a null row, hence the arrays. In the long text case
    // they must be bytes "abcdef" and offsets 0, 2, 2, 2, 5, 5, 6, 6; an empty text and a null
    // both repeat an offset and differ in the null byte alone.
    if (const auto* s = std::get_if<StringColumn>(&one.data)) {
      const auto& t = std::get<StringColumn>(all.data);
      EXPECT_EQ(t.bytes.view(), s->bytes.view());
      EXPECT_EQ(t.offsets.to_vec().value(), s->offsets.to_vec().value());
      EXPECT_EQ(t.nulls.to_vec().value(), s->nulls.to_vec().value());
    }
  }
}

// A gathered column is what pushing the chosen rows' values one by one
// makes: nulls, a string set in place and one set beside the bytes, a
// repeated row, rows in another order and a row past the end.
TEST(TypedColumnTest, GatheringRowsMatchesPushingTheirValues) {
  struct Case {
    const char* type;
    std::vector<Value> held;
  };
  const std::vector<Case> cases = {
      {"int64", {Value(1), Value::null(), Value(-3), Value(9)}},
      {"float64", {Value(0.5), Value::null(), Value(-0.0), Value(4.25)}},
      {"bool", {Value(true), Value::null(), Value(false), Value(true)}},
      {"date", {Value(Date{3}), Value::null(), Value(Date{-5}), Value(Date{0})}},
      {"string", {Value("ab"), Value::null(), Value(""), Value("cde")}},
      {"", {Value(1), Value("x"), Value::null(), Value(2.5)}},
  };
  // Row 0 is taken twice and row 7 lies past the four held rows.
  const std::vector<std::uint32_t> rows = {3, 0, 2, 0, 1, 7};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    TypedColumn col = typed_column_new(c.type);
    for (const Value& v : c.held) ASSERT_TRUE(*typed_column_push(col, v));
    if (std::holds_alternative<StringColumn>(col.data)) {
      ASSERT_TRUE(typed_column_set(col, 0, Value("zz")));      // same length: in the bytes
      ASSERT_TRUE(typed_column_set(col, 3, Value("longer")));  // an override
    }
    // The reference pushes what a read returns, with none turned into Null, so row 7 becomes a
    // null row.
    TypedColumn pushed = typed_column_new(c.type);
    for (std::uint32_t r : rows)
      ASSERT_TRUE(*typed_column_push(pushed, typed_column_get(col, r).value_or(Value::null())));
    const TypedColumn gathered = typed_column_gather(col, rows).value();
    ASSERT_EQ(gathered.type(), pushed.type());
    ASSERT_EQ(gathered.rows(), pushed.rows());
    for (std::uint32_t r = 0; r < pushed.rows(); ++r) expect_row(gathered, r, typed_column_get(pushed, r));
    // The override has to be merged into the new bytes: they read "longerzzzz", with offsets 0, 6,
    // 8, 8, 10, 10, 10.
    if (const auto* s = std::get_if<StringColumn>(&pushed.data)) {
      const auto& t = std::get<StringColumn>(gathered.data);
      EXPECT_EQ(t.bytes.view(), s->bytes.view());
      EXPECT_EQ(t.offsets.to_vec().value(), s->offsets.to_vec().value());
      EXPECT_EQ(t.nulls.to_vec().value(), s->nulls.to_vec().value());
    }
  }
}

// A new column padded to a type's row count takes its nulls at once; the
// arrays must be those of one push per row (a run longer than one piece too).
TEST(TypedColumnTest, PushingNullsAtOnceMatchesSinglePushes) {
  const std::vector<std::pair<const char*, Value>> kinds = {
      {"int64", Value(5)},   {"float64", Value(0.5)},  {"uniqueid", Value(UniqueId{3})},
      {"bool", Value(true)}, {"date", Value(Date{9})}, {"string", Value("ab")},
      {"", Value("x")}};
  for (const auto& [type, held] : kinds) {
    for (std::uint64_t count : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{70000}}) {
      SCOPED_TRACE(std::string(type) + " x" + std::to_string(count));
      TypedColumn one = typed_column_new(type);
      TypedColumn all = typed_column_new(type);
      // A held row before the run makes the nulls repeat a non-zero offset in the text column (2,
      // after "ab"); one pushed after the run shows that appending carries on from the right
      // place.
      for (TypedColumn* c : {&one, &all}) ASSERT_TRUE(*typed_column_push(*c, held));
      for (std::uint64_t i = 0; i < count; ++i) ASSERT_TRUE(typed_column_push_null(one).ok());
      ASSERT_TRUE(typed_column_push_nulls(all, count).ok());
      ASSERT_TRUE(*typed_column_push(one, held));
      ASSERT_TRUE(*typed_column_push(all, held));
      ASSERT_EQ(all.type(), one.type());
      ASSERT_EQ(all.rows(), one.rows());
      // The generic lambda serves the six fixed-width variants, since the exact overloads win for
      // Mixed and String. Mixed has no arrays to compare, so its size is checked: the nulls plus
      // the two held rows.
      std::visit(Overloaded{[&](const MixedColumn& m) { EXPECT_EQ(m.values.size(), count + 2); },
                            [&](const StringColumn& s) {
                              const auto& t = std::get<StringColumn>(all.data);
                              EXPECT_EQ(t.bytes.view(), s.bytes.view());
                              EXPECT_EQ(t.offsets.to_vec().value(), s.offsets.to_vec().value());
                              EXPECT_EQ(t.nulls.to_vec().value(), s.nulls.to_vec().value());
                            },
                            [&](const auto& c) {
                              const auto& t = std::get<std::decay_t<decltype(c)>>(all.data);
                              EXPECT_EQ(t.data.to_vec().value(), c.data.to_vec().value());
                              EXPECT_EQ(t.nulls.to_vec().value(), c.nulls.to_vec().value());
                            }},
                 one.data);
      expect_row(all, static_cast<std::uint32_t>(count + 1), held);
    }
  }
}

// A Mixed column answers per row: text is borrowed, another value is NotString, and a Null or a
// row past the end is Absent.
TEST(TypedColumnTest, StrAtAndMixed) {
  TypedColumn m = typed_column_new("mixed");
  ASSERT_TRUE(*typed_column_push(m, Value("t")));
  ASSERT_TRUE(*typed_column_push(m, Value(2)));
  ASSERT_TRUE(*typed_column_push(m, Value::null()));
  EXPECT_EQ(typed_column_str_at(m, 0).kind, StrAt::Kind::Borrowed);
  EXPECT_EQ(typed_column_str_at(m, 1).kind, StrAt::Kind::NotString);
  EXPECT_EQ(typed_column_str_at(m, 2).kind, StrAt::Kind::Absent);
  EXPECT_EQ(typed_column_str_at(m, 9).kind, StrAt::Kind::Absent);
  TypedColumn i = typed_column_new("int64");
  ASSERT_TRUE(*typed_column_push(i, Value(1)));
  EXPECT_EQ(typed_column_str_at(i, 0).kind, StrAt::Kind::NotString);
  EXPECT_EQ(typed_column_heap_bytes(m), 96u);
  // One row takes eight bytes for the element and one for its null flag.
  EXPECT_EQ(typed_column_heap_bytes(i), 9u);
  // Row 0 of an empty column must read as none in each of the eight types, including String, whose
  // offsets hold an entry before there is any row.
  for (const char* t : {"int64", "float64", "uniqueid", "bool", "date", "timestamp", "string", "mixed"})
    expect_row(typed_column_new(t), 0, std::nullopt);
}

TEST(TypedColumnTest, SpillMovesPartsIntoFreshFiles) {
  auto dir = ScratchDir::create("tessel_col_test_").value();
  TypedColumn s = typed_column_new("string");
  ASSERT_TRUE(*typed_column_push(s, Value("hello")));
  ASSERT_TRUE(*typed_column_push(s, Value::null()));
  ASSERT_TRUE(typed_column_spill(s, dir.path(), "slot_0").ok());
  auto& sc = std::get<StringColumn>(s.data);
  EXPECT_TRUE(sc.offsets.is_mapped() && sc.bytes.is_mapped() && sc.nulls.is_mapped());
  // File sizes exceed the live content, which is 5 bytes of text and three offsets of 8 bytes, so
  // the live length cannot be taken from the file size.
  EXPECT_EQ(platform::file_system().stat(dir.file("slot_0.str")).value().size, 4096u);
  EXPECT_EQ(platform::file_system().stat(dir.file("slot_0.off")).value().size, 512u);
  ASSERT_TRUE(*typed_column_push(s, Value("again")));
  expect_row(s, 0, Value("hello"));
  expect_row(s, 2, Value("again"));
  // Overwrite in a mapped buffer declines, so the new text becomes an override.
  ASSERT_TRUE(typed_column_set(s, 0, Value("HELLO")));
  // On the heap a text of equal length is written in place; here the mapped bytes keep "hello" and
  // the read finds the override first.
  EXPECT_EQ(sc.bytes.view().substr(0, 5), "hello");
  expect_row(s, 0, Value("HELLO"));

  // A second column spilled under the same stem gets fresh files; the first
  // column's files are not truncated under it.
  TypedColumn s2 = typed_column_new("string");
  ASSERT_TRUE(*typed_column_push(s2, Value("other")));
  ASSERT_TRUE(typed_column_spill(s2, dir.path(), "slot_0").ok());
  // The name slot_0.str is taken, so a numbered one is used. Reusing the file would pull the bytes
  // from under the first column, which is why its rows are read again below.
  EXPECT_EQ(std::get<StringColumn>(s2.data).bytes.path(), dir.file("slot_0~1.str"));
  expect_row(s, 0, Value("HELLO"));
  expect_row(s, 2, Value("again"));

  TypedColumn m = typed_column_new("mixed");
  ASSERT_TRUE(*typed_column_push(m, Value(1)));
  ASSERT_TRUE(typed_column_spill(m, dir.path(), "slot_9").ok());
  // Spilling a Mixed column succeeds without writing anything. The separate stem matters, as
  // slot_0.null already exists from the text columns.
  EXPECT_FALSE(platform::file_system().stat(dir.file("slot_9.null")).ok());

  // Copies to the heap keep rows, with room when asked.
  TypedColumn h = typed_column_to_heap(s, true, 10).value();
  auto& hc = std::get<StringColumn>(h.data);
  EXPECT_FALSE(hc.bytes.is_mapped());
  // "hello" and "again" take 10 bytes and the announced text another 10. The null flags get room
  // for at least 8 rows though just three are held.
  EXPECT_GE(hc.bytes.capacity(), 20u);
  EXPECT_GE(hc.nulls.capacity(), 8u);
  expect_row(h, 0, Value("HELLO"));
}

TEST(TypedColumnTest, RowPlacesLieOneElementARowApart) {
  // A prefetch of a nearby row works its places out from one row's.
  for (const char* type : {"int", "string", ""}) {
    SCOPED_TRACE(type);
    TypedColumn col = typed_column_new(type);
    for (int i = 0; i < 40; ++i) {
      // Text lengths cycle from 0 to 4, so the texts themselves are unevenly spaced; the even step
      // checked below can hold for the offsets but not for the text bytes.
      const Value v = std::string_view(type) == "int" ? Value(std::int64_t{i}) : Value(std::string(i % 5, 'x'));
      ASSERT_TRUE(typed_column_push(col, v).value());
    }
    std::array<RowPlace, 2> at{}, later{};
    const std::size_t n = typed_column_row_places(col, 3, at);
    ASSERT_GE(n, 1u);
    ASSERT_EQ(typed_column_row_places(col, 30, later), n);
    // Rows 3 and 30 are 27 apart, so each place must move by 27 elements of its own array. The
    // size is given per place because a column's arrays can have different widths, such as 8-byte
    // offsets beside 1-byte null flags.
    for (std::size_t i = 0; i < n; ++i)
      EXPECT_EQ(static_cast<const char*>(later[i].at) - static_cast<const char*>(at[i].at),
                std::ptrdiff_t{27} * at[i].element_bytes);
    EXPECT_EQ(typed_column_row_places(col, 1000, at), 0u);  // far past the last row
  }
}

}  // namespace
}  // namespace tessel::storage
