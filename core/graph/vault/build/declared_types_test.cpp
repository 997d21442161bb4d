/*
 * Pins down how declared type words convert cell values, from the text readers up to whole rows.
 * The first two tests feed table-driven text to the date, boolean and date-time readers, and
 * render the results as text so that a refusal shows as "none". The row test runs
 * apply_declared_types on a fresh row and report for each case, checking both the value left in
 * the row and the warning. The last test follows the claim bookkeeping from building to erasing to
 * warning.
 */
#include "graph/vault/build/declared_types.h"

#include <gtest/gtest.h>

#include "datatypes/date.h"
#include "datatypes/value_text.h"

namespace tessel::vault {
namespace {

// Months and days are printed without padding, so 15 January 2024 reads 2024-1-15 in the expected
// values.
std::string declared_date_text(std::optional<Date> d) {
  if (!d) return "none";
  const CivilDate c = civil_from_date(*d);
  return std::to_string(c.year) + "-" + std::to_string(c.month) + "-" + std::to_string(c.day);
}

TEST(DeclaredTypes, TemporalCellsReadDatesCompactNumbersAndMillis) {
  const std::pair<const char*, const char*> cases[] = {
      {"2024-01-15", "2024-1-15"},
      {" 2024-01-15 08:30:00 ", "2024-1-15"},
      {"2024-01-15T08:30:00", "2024-1-15"},
      {"20240115", "2024-1-15"},
      {"1705276800000", "2024-1-15"},
      {"1705276800000.5", "2024-1-15"},
      {"12345", "none"},
      {"99999999", "none"},
      {"2024-02-30", "none"},
      {"", "none"},
      {"inf", "none"},
      {"-99999999999999999", "none"},
      {"2024-01-15 08:30", "none"},
      {"253402300800000", "none"},  // year 10000
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(declared_date_text(parse_temporal_cell(text)), want) << text;
  // One millisecond past a boundary shows the rounding: -186,400,001 ms is about -2.16 days, which
  // floors to day -3, 29 December 1969. Truncation toward zero would give the 30th.
  EXPECT_EQ(declared_date_text(date_from_epoch_millis(-186'400'001)), "1969-12-29");
  // The last magnitude that is refused; as milliseconds it would otherwise land on 2 January 1970.
  EXPECT_EQ(declared_date_text(date_from_epoch_millis(99'999'999)), "none");
  EXPECT_EQ(declared_date_text(parse_compact_date(" 20240229 ")), "2024-2-29");
  EXPECT_EQ(declared_date_text(parse_compact_date("2024011")), "none");
}

TEST(DeclaredTypes, BooleanAndDateTimeCells) {
  EXPECT_EQ(parse_bool_cell("  YES "), std::optional<bool>(true));
  EXPECT_EQ(parse_bool_cell("f"), std::optional<bool>(false));
  EXPECT_EQ(parse_bool_cell("2"), std::nullopt);
  EXPECT_EQ(parse_bool_cell(""), std::nullopt);
  // An offset moves the time to UTC, so 10:00 at +02:00 is 08:00. Leaving out the seconds works
  // after "T" but not after a blank.
  const std::pair<const char*, const char*> cases[] = {
      {"2024-03-01T10:00:00+02:00", "2024-03-01 08:00:00"},
      {"2024-03-01 10:00:00Z", "2024-03-01 10:00:00"},
      {"2024-03-01T10:00:00", "2024-03-01 10:00:00"},
      {"2024-03-01 10:00:00", "2024-03-01 10:00:00"},
      {"2024-03-01T10:00", "2024-03-01 10:00:00"},
      {"2024-03-01", "2024-03-01 00:00:00"},
      {"2024-03-01 10:00", "none"},
  };
  for (const auto& [text, want] : cases) {
    auto stamp = parse_datetime_cell(text);
    EXPECT_EQ(stamp ? value_to_text(Value(*stamp)) : "none", want) << text;
  }
}

TEST(DeclaredTypes, RowsConvertWhatTheWordTakesAndWarnOnTheRest) {
  struct Case {
    const char* word;
    Value given;
    std::optional<Value> want;  // none: unchanged, with a warning
  };
  // The refusals mark the limits of each word: "int" takes 2.0 but not 2.5 and clamps 1e300 to the
  // largest int64, "float" refuses an id, and "date" reads 20240115 as text but not as a number.
  const Case cases[] = {
      {"int", Value("3"), Value(std::int64_t{3})},
      {"int", Value(2.0), Value(std::int64_t{2})},
      {"int", Value(2.5), std::nullopt},
      {"int", Value("high"), std::nullopt},
      {"int", Value(UniqueId{7}), Value(std::int64_t{7})},
      {"int", Value(1e300), Value(std::numeric_limits<std::int64_t>::max())},
      {"float", Value(UniqueId{7}), std::nullopt},
      {"float", Value(" -1.5e3 "), Value(-1500.0)},
      {"float", Value(std::int64_t{4}), Value(4.0)},
      {"float", Value("x"), std::nullopt},
      {"bool", Value(" YES "), Value(true)},
      {"bool", Value(std::int64_t{1}), std::nullopt},
      {"date", Value("20240115"), Value(*make_date(2024, 1, 15))},
      {"date", Value(std::int64_t{20240115}), std::nullopt},
      {"date", Value(Timestamp{*make_date(2024, 1, 15), 3600, 0}), Value(*make_date(2024, 1, 15))},
      {"datetime", Value(*make_date(2024, 1, 15)), Value(Timestamp{*make_date(2024, 1, 15), 0, 0})},
      {"list", Value(ValueList{Value("a")}), Value(ValueList{Value("a")})},
      {"list", Value("a"), std::nullopt},
      {"string", Value(true), Value("true")},
  };
  for (const Case& c : cases) {
    VaultReport report;
    std::vector<Value> row = {Value("tasks/a"), c.given, Value::null()};
    const DeclaredTypes types = {{"priority", c.word}, {"empty", c.word}};
    // The row also holds an undeclared column and a null under a declared one; the null must stay
    // null and add no warning.
    apply_declared_types(row, {"concept_id", "priority", "empty"}, &types, "Task", "tasks/a.md", report);
    EXPECT_TRUE(row[2].is_null());
    if (c.want) {
      // The tag is compared as well as the value, so a 2.0 left in place of the integer 2 would
      // fail even if the two compare equal.
      EXPECT_TRUE(row[1] == *c.want && row[1].tag() == c.want->tag()) << c.word << " " << value_to_text(c.given);
      EXPECT_TRUE(report.warnings.empty()) << c.word;
    } else {
      EXPECT_TRUE(row[1] == c.given) << c.word;
      // ASSERT stops the test here on a wrong count, before warnings[0] is indexed.
      ASSERT_EQ(report.warnings.size(), 1u) << c.word;
      EXPECT_EQ(report.warnings[0], "`tasks/a.md`: Task.priority is declared `" + std::string(c.word) + "` but holds " +
                                        value_to_text(c.given) + " \u2014 left as written");
    }
  }
}

TEST(DeclaredTypes, BookkeepingWarnsForPairsNoNodeClaimed) {
  TypeBookkeeping left = build_type_bookkeeping({{"Person", {{"age", "int"}, {"born", "date"}}}});
  // Erasing a pair stands for a node that carries the property.
  left.erase({"Person", "born"});
  VaultReport report;
  warn_unmatched_types(left, report);
  EXPECT_EQ(report.warnings,
            std::vector<std::string>{
                "`vault.yaml` declares `types.Person.age`, but no note carries that label and property"});
  EXPECT_TRUE(left.empty());
}

}  // namespace
}  // namespace tessel::vault
