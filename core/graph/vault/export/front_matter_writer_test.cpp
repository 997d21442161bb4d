/*
 * Pins down the exact YAML text for front matter and checks that strings survive a trip through
 * the vault's reader. The first tests compare whole outputs or single scalars with literal text,
 * covering key order, quoting, escapes, number forms, empty containers and dotted keys. The last
 * one generates many strings, writes each as a value and parses it back, so it guards the
 * agreement between writer and reader and not a particular spelling. A change to the quoting rules
 * therefore has to satisfy both kinds of test.
 */
#include "graph/vault/export/front_matter_writer.h"

#include <gtest/gtest.h>

#include <limits>

#include "datatypes/prop_map.h"
#include "datatypes/utf8_append.h"
#include "graph/vault/yaml/yaml_values.h"

namespace tessel::vault::front_matter_writer_test {
namespace {

FrontMatterValue plain(Value v) { return FrontMatterValue{std::move(v)}; }

// Prints at depth 0, so top-level keys have no indent and the expected texts show the full layout.
std::string written(const FrontMatter& map) {
  std::string out;
  write_front_matter(map, 0, out);
  return out;
}

// The keys are inserted out of order on purpose for this check: the output has to come out sorted
// by key. It also shows a float keeping its ".0" and the list item "yes" gaining quotes while
// "Alpha" does not.
TEST(FrontMatterWriterTest, WritesANoteInKeyOrderWithNestingListsAndLinks) {
  FrontMatter map;
  insert_front_matter_path(map, "title", plain(Value("Plan: first steps")));
  insert_front_matter_path(map, "score", plain(Value(1.0)));
  insert_front_matter_path(map, "aliases", plain(Value(ValueList{Value("Alpha"), Value("yes")})));
  insert_front_matter_path(map, "meta.kind", plain(Value("book")));
  insert_front_matter_path(map, "related", FrontMatterValue{FrontMatterLinks{{"Other note"}}});
  EXPECT_EQ(written(map),
            "aliases:\n  - Alpha\n  - \"yes\"\nmeta:\n  kind: book\nrelated:\n  - \"[[Other note]]\"\n"
            "score: 1.0\ntitle: \"Plan: first steps\"\n");
}

// Checks both directions: texts that would change type or break the syntax must be quoted, and
// close look-alikes must stay bare, so quoting everything would fail too.
TEST(FrontMatterWriterTest, QuotesExactlyTheTextsAReaderWouldRetype) {
  for (const char* quoted : {"",
                             " a",
                             "a ",
                             "a: b",
                             "ends:",
                             "a #b",
                             "line\nfeed",
                             "-x",
                             "?x",
                             "[x",
                             "{x",
                             "#x",
                             "&x",
                             "*x",
                             "!x",
                             "|x",
                             ">x",
                             "'x",
                             "\"x",
                             "%x",
                             "@x",
                             "`x",
                             ",x",
                             "1",
                             "-7",
                             "+3",
                             "1e5",
                             ".5",
                             "5.",
                             "NaN",
                             "-Infinity",
                             ".nan",
                             ".NaN",
                             ".NAN",
                             ".Inf",
                             "-.INF",
                             "0x1F",
                             "0o7",
                             "on",
                             "off",
                             "yes",
                             "No",
                             "~",
                             "TRUE",
                             "null",
                             "2024-02-29",
                             "2024-01-01T00:00:00Z",
                             "2024-01-01 10:20:30+02:00",
                             "a\rb",
                             "tab\there",
                             "bell\x07",
                             "del\x7F",
                             "c1\xC2\x85",
                             "sep\xE2\x80\xA8",
                             "para\xE2\x80\xA9"})
    EXPECT_TRUE(needs_quoting(quoted)) << quoted;
  // Near misses: a colon or hash without the space, number styles the checks do not recognise,
  // other casings of the reserved words, a day that does not exist, and a date with a trailing
  // letter.
  for (const char* plain_text : {"a:b", "a#b", "0b101", "1_000", "12abc", "On", "OFF", "2023-02-29", "caf\xC3\xA9",
                                 "plain text", "x-1", "2024-02-29x"})
    EXPECT_FALSE(needs_quoting(plain_text)) << plain_text;
}

TEST(FrontMatterWriterTest, EscapesControlsAndSeparatorsInTheQuotedForm) {
  EXPECT_EQ(write_quoted_string(""), "\"\"");
  EXPECT_EQ(write_quoted_string("say \"hi\"\\ \n\t\r\b\f"), "\"say \\\"hi\\\"\\\\ \\n\\t\\r\\b\\f\"");
  // Control characters without a short escape take the four-digit form, with lower-case hex
  // digits.
  EXPECT_EQ(write_quoted_string("\x01\x1F\x7F"), "\"\\u0001\\u001f\\u007f\"");
  EXPECT_EQ(write_quoted_string("\xC2\x85\xE2\x80\xA8\xE2\x80\xA9\xEF\xBF\xBF"), "\"\\u0085\\u2028\\u2029\\uffff\"");
  // Ordinary characters outside ASCII are copied through unescaped, including one of four bytes.
  EXPECT_EQ(write_quoted_string("caf\xC3\xA9 \xF0\x9F\x99\x82"), "\"caf\xC3\xA9 \xF0\x9F\x99\x82\"");
  // A carriage return inside a text is enough to make render_scalar choose the quoted form.
  EXPECT_EQ(render_scalar(Value("a\rb")), "\"a\\rb\"");
}

TEST(FrontMatterWriterTest, RendersEveryScalarVariant) {
  struct Case {
    Value value;
    const char* text;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // Dates count days from 1970-01-01, so 19787 is 2024-03-05. The timestamps add seconds of the
  // day, and 37230 is 10 * 3600 + 20 * 60 + 30, or 10:20:30; the last field is nanoseconds,
  // printed as .250 for a quarter of a second.
  const std::vector<Case> cases = {
      {Value(UniqueId{7}), "7"},
      {Value(std::int64_t{-12}), "-12"},
      {Value(3.0), "3.0"},
      {Value(2.5), "2.5"},
      {Value(1e-7), "0.0000001"},
      {Value(1e21), "1000000000000000000000.0"},
      {Value(-0.0), "-0.0"},
      {Value(std::numeric_limits<double>::quiet_NaN()), ".nan"},
      {Value(inf), ".inf"},
      {Value(-inf), "-.inf"},
      {Value(true), "true"},
      {Value(Date{19787}), "2024-03-05"},
      {Value(Point{59.0, 10.5}), "POINT(10.5 59)"},
      {Value::null(), "null"},
      {Value(Timestamp{Date{19787}, 37230, 0}), "2024-03-05T10:20:30Z"},
      {Value(Timestamp{Date{19787}, 37230, 250'000'000}), "2024-03-05T10:20:30.250Z"},
      {Value(ValueList{Value(1), Value(2)}), "[1,2]"},
      {Value(Duration{1, 2, 3}), ""},
  };
  for (const Case& c : cases) {
    const std::string text = render_scalar(c.value);
    // For a duration only the surrounding quotes are checked; the empty text in its table entry is
    // not compared.
    if (c.value.tag() == ValueTag::Duration) {
      EXPECT_TRUE(text.starts_with("\"") && text.ends_with("\"")) << text;
    } else {
      EXPECT_EQ(text, c.text);
    }
  }
}

TEST(FrontMatterWriterTest, WritesEmptyAndNestedContainers) {
  FrontMatter map;
  // The key itself is a reserved word and must be quoted. Sorting uses the bare key, so it still
  // comes after "m".
  insert_front_matter_path(map, "yes", plain(Value(true)));
  insert_front_matter_path(map, "empty_list", plain(Value(ValueList{})));
  insert_front_matter_path(map, "empty_map", plain(Value(prop_map_from_entries({}))));
  SharedPropMap m = std::make_shared<PropMap>();
  // Key b appears twice with 1 and 3; the writer must sort the entries and keep the later one,
  // giving a: 2 and b: 3.
  m->entries = {{"b", Value(1)}, {"a", Value(2)}, {"b", Value(3)}};  // unsorted, as a caller may hand it
  insert_front_matter_path(map, "m", plain(Value(m)));
  // Lists inside a list are written as JSON on one line, where the string x has quotes that it
  // would not need as a plain item.
  insert_front_matter_path(map, "lists",
                           plain(Value(ValueList{Value(ValueList{Value(1), Value(2)}), Value(ValueList{Value("x")})})));
  EXPECT_EQ(written(map),
            "empty_list: []\nempty_map: {}\nlists:\n  - [1,2]\n  - [\"x\"]\nm:\n  a: 2\n  b: 3\n\"yes\": true\n");
}

TEST(FrontMatterWriterTest, DottedKeysNestButNeverOverwriteAMapping) {
  FrontMatter map;
  insert_front_matter_path(map, "a", plain(Value(1)));
  insert_front_matter_path(map, "a.b", plain(Value(2)));  // a is a value: the key stays whole
  insert_front_matter_path(map, "c.d", plain(Value(3)));
  insert_front_matter_path(map, "c", plain(Value(4)));  // a mapping made by dotted keys stays
  // A dot at the start or end does not split the key, so ".e" and "f." come out whole at the top
  // level.
  insert_front_matter_path(map, ".e", plain(Value(5)));
  insert_front_matter_path(map, "f.", plain(Value(6)));
  insert_front_matter_path(map, "g.h.i", plain(Value(7)));
  EXPECT_EQ(written(map), ".e: 5\na: 1\na.b: 2\nc:\n  d: 3\nf.: 6\ng:\n  h:\n    i: 7\n");
}

// Every text the writer emits reads back through the vault's YAML reader as
// the same string: controls, separators, indicators, numbers and dates.
TEST(FrontMatterWriterTest, EveryWrittenTextReadsBackUnchanged) {
  std::vector<std::string> texts = {"",       " ",           "a: b",    "#x",         "- x",  "1e5",
                                    "0x1F",   "2024-02-29",  "yes",     "~",          "null", "'quoted'",
                                    "\"dq\"", "back\\slash", "tab\tin", "line\nfeed", "a #b", "x:"};
  // Separators, the byte order mark, the replacement character, the non-characters, and two code
  // points beyond 0xFFFF that need four bytes in UTF-8.
  std::vector<char32_t> code_points = {0x2028, 0x2029, 0xFEFF, 0xFFFD, 0xFFFE, 0xFFFF, 0x10000, 0x1F642};
  // Starts at 1, leaving out the null character, and runs through 0x24F, which covers ASCII, the
  // C1 controls and accented Latin letters.
  for (char32_t c = 1; c < 0x250; ++c) code_points.push_back(c);
  for (char32_t c : code_points) {
    // The percent sign marks where the character goes: alone, between letters, after a leading
    // space and before a final colon. A character harmless in one place may need quotes in
    // another.
    for (const char* frame : {"%", "a%b", " %", "%:"}) {
      std::string text;
      for (const char* p = frame; *p != 0; ++p) {
        if (*p == '%')
          append_utf8_code_point(text, c);
        else
          text.push_back(*p);
      }
      texts.push_back(text);
    }
  }
  for (const std::string& text : texts) {
    const std::string yaml = "k: " + render_scalar(Value(text)) + "\n";
    auto back = yaml_text_to_value(yaml);
    // A fatal check, because the lines below dereference the parsed result; the YAML text is
    // printed with the error to show which string failed.
    ASSERT_TRUE(back.ok()) << yaml << back.error();
    const Value* v = prop_map_get(*back->as_map(), "k");
    ASSERT_NE(v, nullptr) << yaml;
    // Compares whole values and not just their text, so a string that came back as a number, date
    // or boolean fails here.
    EXPECT_EQ(*v, Value(text)) << yaml;
  }
}

}  // namespace
}  // namespace tessel::vault::front_matter_writer_test
