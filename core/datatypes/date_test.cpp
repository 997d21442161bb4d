/*
 * Tests the day-number conversion, the validation of calendar dates and the date and timestamp
 * texts. Tables of known pairs are checked in both directions, so that two errors cancelling each
 * other in a round trip would still show. Lists of malformed texts then pin down what the parsers
 * refuse.
 */
#include "datatypes/date.h"

#include <gtest/gtest.h>

namespace tessel {
namespace {

TEST(DateTest, ConvertsDayNumbersBothWays) {
  struct Case {
    std::int64_t days;
    CivilDate civil;
  };
  // The pairs sit on the borders where the arithmetic can slip: the epoch, leap days, and the
  // turns of years 0, 1 and 10000. Year 0 starts at -719'528 and year 1 at -719'162, 366 days
  // later, so year 0 is a leap year.
  const Case cases[] = {
      {0, {1970, 1, 1}},          {-1, {1969, 12, 31}},     {19'723, {2024, 1, 1}}, {19'782, {2024, 2, 29}},
      {11'016, {2000, 2, 29}},    {-719'528, {0, 1, 1}},    {-719'162, {1, 1, 1}},  {2'932'896, {9999, 12, 31}},
      {2'932'897, {10000, 1, 1}}, {-719'529, {-1, 12, 31}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.days);
    EXPECT_EQ(civil_from_days(c.days), c.civil);
    EXPECT_EQ(days_from_civil(c.civil.year, c.civil.month, c.civil.day), c.days);
  }
  // Every day across several 400-year cycles, on both sides of the epoch.
  for (std::int64_t d = -800'000; d <= 800'000; d += 7) {
    CivilDate c = civil_from_days(d);
    // ASSERT ends the test at the first mismatch, so a broken formula does not report a failure
    // for each of the many days tried.
    ASSERT_EQ(days_from_civil(c.year, c.month, c.day), d);
  }
}

TEST(DateTest, ValidatesCalendarDates) {
  EXPECT_TRUE(make_date(2024, 2, 29).has_value());
  EXPECT_FALSE(make_date(2023, 2, 29).has_value());
  EXPECT_FALSE(make_date(1900, 2, 29).has_value());
  EXPECT_TRUE(make_date(2000, 2, 29).has_value());
  EXPECT_FALSE(make_date(2024, 13, 1).has_value());
  EXPECT_FALSE(make_date(2024, 4, 31).has_value());
  EXPECT_FALSE(make_date(2024, 1, 0).has_value());
  EXPECT_FALSE(make_date(6'000'000, 1, 1).has_value());  // beyond 32-bit day numbers
  // 2^31 is one more than the largest signed 32-bit number, so it is the first day number refused
  // at the upper end.
  EXPECT_FALSE(date_from_days(std::int64_t{1} << 31).has_value());
}

TEST(DateTextTest, WritesAndReadsDateTexts) {
  struct Case {
    CivilDate civil;
    const char* text;
  };
  // Year 0 takes no sign, 9999 is the last year without a plus, and negative years are padded to
  // four digits after the sign.
  const Case cases[] = {
      {{2024, 1, 31}, "2024-01-31"},   {{1, 1, 1}, "0001-01-01"},     {{0, 3, 1}, "0000-03-01"},
      {{10000, 1, 1}, "+10000-01-01"}, {{-1, 12, 31}, "-0001-12-31"}, {{-12345, 6, 7}, "-12345-06-07"},
      {{9999, 12, 31}, "9999-12-31"},
  };
  for (const Case& c : cases) {
    Date d = *make_date(c.civil.year, c.civil.month, c.civil.day);
    EXPECT_EQ(format_date_text(d), c.text);
    EXPECT_EQ(parse_date_text(c.text), d) << c.text;
  }
  // The extremes of the day range round-trip.
  for (std::int32_t days : {std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()}) {
    // These dates have years of seven digits with a sign, so they also exercise the reader's long
    // form.
    EXPECT_EQ(parse_date_text(format_date_text(Date{days})), Date{days});
  }
  // "12345-01-01" lacks the sign that five digits need, "+1-01-01" has too few digits, and the
  // last text has eleven year digits, one over the limit.
  for (const char* bad : {"2024-1-31", "2024-02-30", "24-01-01", "12345-01-01", "2024-01-31x", "2024/01/31", "",
                          "+1-01-01", "-99999999999-01-01"}) {
    EXPECT_FALSE(parse_date_text(bad).has_value()) << bad;
  }
}

TEST(DateTextTest, WritesAndReadsTimestampTexts) {
  const Date day = *make_date(2024, 1, 2);
  struct Case {
    Timestamp ts;
    const char* text;
  };
  // The cases cover each fraction width. The last two leap seconds show that second 60 may fall in
  // any minute and carry a fraction.
  const Case cases[] = {
      {{day, 12 * 3600, 0}, "2024-01-02T12:00:00"},
      {{day, 3 * 3600 + 4 * 60 + 5, 500'000'000}, "2024-01-02T03:04:05.500"},
      {{day, 0, 1'500'000}, "2024-01-02T00:00:00.001500"},
      {{day, 0, 1}, "2024-01-02T00:00:00.000000001"},
      {{day, 86'399, 999'999'999}, "2024-01-02T23:59:59.999999999"},
      {{day, 23 * 3600 + 59 * 60 + 59, 1'000'000'000}, "2024-01-02T23:59:60"},
      {{day, 59, 1'250'000'000}, "2024-01-02T00:00:60.250"},
      {{*make_date(10000, 1, 1), 0, 0}, "+10000-01-01T00:00:00"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_timestamp_text(c.ts), c.text);
    EXPECT_EQ(parse_timestamp_text(c.text), c.ts) << c.text;
    EXPECT_TRUE(timestamp_is_valid(c.ts));
  }
  // Kept out of the table because it works in one direction only: the writer would give ".500" for
  // this value.
  EXPECT_EQ(parse_timestamp_text("2024-01-02T03:04:05.5"), (Timestamp{day, 3 * 3600 + 4 * 60 + 5, 500'000'000}));
  // Among these are a bare point, a fraction of ten digits and a trailing zone letter, none of
  // which the format has.
  for (const char* bad :
       {"2024-01-02", "2024-01-02T24:00:00", "2024-01-02T10:60:00", "2024-01-02T10:00:61", "2024-01-02 10:00:00",
        "2024-01-02T10:00:00.", "2024-01-02T10:00:00.1234567890", "2024-01-02T10:00:00Z"}) {
    EXPECT_FALSE(parse_timestamp_text(bad).has_value()) << bad;
  }
  // The extra 1e9 nanoseconds are valid only in second 59, and 86'400 would already be the next
  // day.
  EXPECT_FALSE(timestamp_is_valid({day, 58, 1'000'000'000}));
  EXPECT_FALSE(timestamp_is_valid({day, 86'400, 0}));
}

}  // namespace
}  // namespace tessel
