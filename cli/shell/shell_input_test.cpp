#include <gtest/gtest.h>

#include <cmath>

#include "cli/shell/csv_import.h"
#include "cli/shell/dot_commands.h"
#include "cli/shell/input_helper.h"

namespace tessel::cli {
namespace {

TEST(ShellInput, BalanceAndCompleteness) {
  struct Case {
    const char* text;
    bool balanced;
    bool complete;
  };
  const Case cases[] = {
      {"RETURN ')'", true, false},
      {"RETURN 'it\\'s'", true, false},
      {"RETURN 'a\\\\'", true, false},
      {"RETURN [1, 2", false, false},
      {"RETURN 1)", true, false},
      {"RETURN `a(;`", false, false},  // backticks are ordinary characters
      {"MATCH (n) RETURN n", true, false},
      {"MATCH (n) RETURN n;", true, true},
      {"RETURN '(';", true, true},
      {"RETURN (1;", false, false},
      {".save /tmp/a b", true, true},
      {"   .x (", false, true},
      {"", true, true},
      {"RETURN 'a;", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(input_is_balanced(c.text), c.balanced) << c.text;
    EXPECT_EQ(input_is_complete(c.text), c.complete) << c.text;
  }
}

TEST(ShellInput, Completion) {
  const std::vector<std::string> vocabulary = {"Person", "Place", "KNOWS"};
  using V = std::vector<std::string>;
  EXPECT_EQ(complete_shell_word(vocabulary, ".s", 2).candidates, (V{".schema", ".save"}));
  EXPECT_TRUE(complete_shell_word(vocabulary, ".Q", 2).candidates.empty());
  EXPECT_TRUE(complete_shell_word(vocabulary, "MATCH (n) WHERE n:P", 19).candidates.empty());
  const Completion p = complete_shell_word(vocabulary, "MATCH P", 7);
  EXPECT_EQ(p.start, 6u);
  EXPECT_EQ(p.candidates, (V{"Person", "Place"}));
  EXPECT_EQ(complete_shell_word(vocabulary, "K", 1).candidates, (V{"KNOWS"}));
  EXPECT_EQ(complete_shell_word(vocabulary, "", 0).candidates, vocabulary);
  // A malformed sequence straddling the cursor never moves the word's start past it.
  const std::string malformed("\x03\x00\xC0``\xC4M", 7);
  EXPECT_LE(complete_shell_word(vocabulary, malformed, 3).start, 3u);
}

TEST(ShellInput, ScriptSplitting) {
  using V = std::vector<std::string>;
  EXPECT_EQ(split_script_statements("MATCH (n) RETURN n\nRETURN 1\n"), (V{"MATCH (n) RETURN n", "RETURN 1"}));
  EXPECT_EQ(split_script_statements("RETURN ';'; RETURN 2"), (V{"RETURN ';'", "RETURN 2"}));
  EXPECT_EQ(split_script_statements("RETURN 'a\\';b'; x"), (V{"RETURN 'a\\';b'", "x"}));
  EXPECT_EQ(split_script_statements("// one\n  // two\r\n"), V{});
  EXPECT_EQ(split_script_statements(";;"), V{});
}

TEST(CsvImport, CellTypes) {
  struct Case {
    const char* cell;
    Value value;
  };
  const Case cases[] = {
      {"", Value()},
      {"3", Value(std::int64_t{3})},
      {"-0", Value(std::int64_t{0})},
      {"007", Value(std::int64_t{7})},
      {"+", Value("+")},
      {"3.0", Value(3.0)},
      {".5", Value(0.5)},
      {"5.", Value(5.0)},
      {"2E-4", Value(2e-4)},
      {"12345678901234567890", Value(12345678901234567890.0)},
      {"-9223372036854775808", Value(std::int64_t{INT64_MIN})},
      {"TRUE", Value(true)},
      {"True", Value(true)},
      {"false", Value(false)},
      {"tRUE", Value("tRUE")},
      {"yes", Value("yes")},
      {" 1", Value(" 1")},
      {"1e", Value("1e")},
  };
  for (const Case& c : cases) {
    const Value got = type_csv_cell(c.cell);
    EXPECT_EQ(got.tag(), c.value.tag()) << c.cell;
    EXPECT_TRUE(got == c.value) << c.cell;
  }
  EXPECT_TRUE(std::isnan(std::get<double>(type_csv_cell("NaN").data())));
  EXPECT_TRUE(std::isinf(std::get<double>(type_csv_cell("-Infinity").data())));
}

TEST(CsvImport, ProjectionQuotesEveryName) {
  using V = std::vector<std::string>;
  EXPECT_EQ(import_property_assignments({"name", "code", "city"}, "code", "name"),
            (V{"title: r.`name`", "id: r.`code`", "`city`: r.`city`"}));
  // The id wins over the title; letter case matters.
  EXPECT_EQ(import_property_assignments({"k", "K"}, "k", "k"), (V{"id: r.`k`", "`K`: r.`K`"}));
  // A hostile header stays one name: nothing of it becomes Cypher.
  const std::string hostile = "x`}) WITH 1 AS z MATCH (n) DETACH DELETE n //";
  EXPECT_EQ(import_statement("T", import_property_assignments({hostile}, std::nullopt, std::nullopt)),
            "UNWIND $rows AS r CREATE (:`T` {`x``}) WITH 1 AS z MATCH (n) DETACH DELETE n //`: "
            "r.`x``}) WITH 1 AS z MATCH (n) DETACH DELETE n //`})");
  EXPECT_TRUE(is_plain_identifier("_a1"));
  EXPECT_FALSE(is_plain_identifier("1a"));
  EXPECT_FALSE(is_plain_identifier("first name"));
}

TEST(CsvImport, Reader) {
  CsvReader reader("a,b\n\"x, \"\"y\"\"\",\"multi\nline\"\r\n3,\n");
  std::vector<std::string> record;
  std::string error;
  ASSERT_TRUE(reader.next(record, error));
  EXPECT_EQ(record, (std::vector<std::string>{"a", "b"}));
  ASSERT_TRUE(reader.next(record, error));
  EXPECT_EQ(record, (std::vector<std::string>{"x, \"y\"", "multi\nline"}));
  ASSERT_TRUE(reader.next(record, error));
  EXPECT_EQ(record, (std::vector<std::string>{"3", ""}));
  EXPECT_FALSE(reader.next(record, error));
  EXPECT_TRUE(error.empty());
  CsvReader broken("a\n\"open");
  ASSERT_TRUE(broken.next(record, error));
  EXPECT_FALSE(broken.next(record, error));
  EXPECT_FALSE(error.empty());
}

}  // namespace
}  // namespace tessel::cli
