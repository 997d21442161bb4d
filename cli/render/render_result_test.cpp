/*
 * Pins the exact text of each result form and of the helpers beneath them: table padding and caps,
 * CSV quoting, JSON with repeated columns or short rows, and the width taken from COLUMNS.
 */
#include "cli/render/render_result.h"

#include <gtest/gtest.h>

namespace tessel::cli {
namespace {

TEST(RenderResult, TableShapes) {
  EXPECT_EQ(render_result(RenderFormat::Table, {}, {}, std::nullopt), "(0 rows)");
  // Rows without columns still count in the footer.
  EXPECT_EQ(render_result(RenderFormat::Table, {}, {{}, {}}, std::nullopt), "(2 rows)");
  EXPECT_EQ(render_result(RenderFormat::Table, {"a"}, {}, std::nullopt), "a\n-\n(0 rows)");
  // A row longer than the columns shows its extra cell after " | " with no width;
  // a shorter one ends after its last cell.
  EXPECT_EQ(render_result(RenderFormat::Table, {"a", "b"}, {{Value(1), Value(2), Value(3)}, {Value(4)}}, std::nullopt),
            "a | b\n- | -\n1 | 2 | \n4\n(2 rows)");
}

TEST(RenderResult, CapCutsCellsAndLongHeaders) {
  // The table shows a string cell with its quotes, so 23 letters measure 25 characters. Cut to 20,
  // that leaves the opening quote, 18 letters and the ellipsis.
  const std::string long_text(23, 'x');
  const std::string rendered = render_result(RenderFormat::Table, {std::string(25, 'h')}, {{Value(long_text)}}, 20);
  EXPECT_EQ(rendered, std::string(19, 'h') + "\u2026\n" + std::string(20, '-') + "\n\"" + std::string(18, 'x') +
                          "\u2026\n(1 row)");
  // No rows: the header is never measured against the cap.
  EXPECT_EQ(render_result(RenderFormat::Table, {std::string(25, 'h')}, {}, 20),
            std::string(25, 'h') + "\n" + std::string(25, '-') + "\n(0 rows)");
}

TEST(RenderResult, CsvAndJsonEdges) {
  // The empty header line is only a line break, which the CSV form then drops.
  EXPECT_EQ(render_result(RenderFormat::Csv, {}, {}, std::nullopt), "");
  EXPECT_EQ(render_result(RenderFormat::Csv, {"a", "b"}, {}, std::nullopt), "a,b");
  EXPECT_EQ(render_result(RenderFormat::Json, {"a"}, {}, std::nullopt), "[]");
  // Repeated columns: the later value in the first place; a short row gives null.
  EXPECT_EQ(render_result(RenderFormat::Json, {"a", "b", "a"}, {{Value(1), Value(2), Value(3)}, {}}, std::nullopt),
            "[\n  {\n    \"a\": 3,\n    \"b\": 2\n  },\n  {\n    \"a\": null,\n    \"b\": null\n  }\n]");
  // One row without columns is an empty object, unlike the `[]` of no rows.
  EXPECT_EQ(render_result(RenderFormat::Json, {}, {{}}, std::nullopt), "[\n  {}\n]");
}

TEST(RenderResult, CellHelpers) {
  EXPECT_EQ(fit_cell("abcdef", 4), "abc\u2026");
  EXPECT_EQ(fit_cell("abcdef", 1), "a");
  EXPECT_EQ(fit_cell("abcdef", 0), "");
  EXPECT_EQ(fit_cell("abc", 3), "abc");
  EXPECT_EQ(fit_cell("\u00e9\u00e9\u00e9", 2), "\u00e9\u2026");  // characters, not bytes
  EXPECT_EQ(csv_field("a,b"), "\"a,b\"");
  // Two inner quotes are doubled and an outer pair is added.
  EXPECT_EQ(csv_field("say \"x\""), "\"say \"\"x\"\"\"");
  EXPECT_EQ(csv_field("line\nbreak"), "\"line\nbreak\"");
  EXPECT_EQ(csv_field(""), "");
}

TEST(RenderResult, MaxCellWidthFromColumns) {
  struct Case {
    const char* columns;
    std::optional<std::uint64_t> width;
  };
  // Surrounding whitespace is accepted, U+00A0 and U+3000 included, and so is a leading plus.
  // "-30" shows that malformed text takes the default of 60 and is not clamped up to 20.
  for (const Case& c : {Case{"100", 60}, Case{"5", 20}, Case{" +45 ", 45}, Case{"-30", 60}, Case{"abc", 60},
                        Case{"", 60}, Case{nullptr, 60}, Case{"99999999999999999999999", 60}, Case{"\t45\r\n", 45},
                        Case{"\u00a030\u3000", 30}, Case{"3\xff", 60}}) {
    EXPECT_EQ(max_cell_width_for(true, c.columns), c.width) << (c.columns ? c.columns : "(unset)");
  }
  // Without a terminal even a valid COLUMNS is ignored.
  EXPECT_EQ(max_cell_width_for(false, "30"), std::nullopt);
}

}  // namespace
}  // namespace tessel::cli
