// The valid-time default's texts, as a load, a blueprint and the Python
// setter read them.
#include "graph/features/temporal/validity_persistence.h"

#include <gtest/gtest.h>

namespace tessel::temporal {
namespace {

// Each row runs through parse_valid_time_default once. The accepted rows cover mixed case, a tab
// and a leap day; among the refused ones, 30 February shows that the calendar is checked and not
// just the shape, and the blank row shows that trimming may leave nothing to quote.
TEST(ValidTimeDefaultText, ReadsTodayAllOrADateAndNamesTheTrimmedTextOtherwise) {
  using Kind = ValidTimeDefault::Kind;
  struct Case {
    const char* text;
    std::optional<Kind> kind;  // none: refused
    const char* shown;         // the date read, or the refusal
  } cases[] = {
      {"today", Kind::Today, ""},
      {" ALL\t", Kind::All, ""},
      {"ToDay", Kind::Today, ""},
      {"2024-02-29", Kind::Date, "2024-02-29"},
      {"  2024-03-01 ", Kind::Date, "2024-03-01"},
      {" 2024-02-30 ", std::nullopt, "valid-time default '2024-02-30' is not 'today', 'all' or a YYYY-MM-DD date"},
      {"2024-3-1", std::nullopt, "valid-time default '2024-3-1' is not 'today', 'all' or a YYYY-MM-DD date"},
      {"  ", std::nullopt, "valid-time default '' is not 'today', 'all' or a YYYY-MM-DD date"},
      {"yesterday", std::nullopt, "valid-time default 'yesterday' is not 'today', 'all' or a YYYY-MM-DD date"},
  };
  for (const Case& c : cases) {
    auto parsed = parse_valid_time_default(c.text);
    if (!c.kind) {
      // A failed ASSERT leaves the whole test, so later rows go unchecked; the streamed input text
      // tells which row it was.
      ASSERT_FALSE(parsed.ok()) << c.text;
      EXPECT_EQ(parsed.message(), c.shown) << c.text;
      continue;
    }
    ASSERT_TRUE(parsed.ok()) << c.text << ": " << parsed.message();
    EXPECT_EQ(parsed->kind, *c.kind) << c.text;
    // Formatting the date back compares it as text, and only date rows carry one.
    if (*c.kind == Kind::Date) EXPECT_EQ(format_date_text(parsed->date), c.shown) << c.text;
  }
}

}  // namespace
}  // namespace tessel::temporal
