/*
 * Checks the shell's text handling without running a shell: when input is complete, what Tab
 * offers, how scripts split, how CSV cells and headers turn into values and Cypher, and how the
 * bounded readers treat long lines. Most tests call one function with small literals and compare
 * the exact result. The file tests write real files, because the readers work on paths and
 * descriptors.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "cli/shell/csv_import.h"
#include "cli/shell/dot_commands.h"
#include "cli/shell/input_helper.h"
#include "cli/shell/shell_files.h"

namespace tessel::cli {
namespace {

// Balance and completeness are separate answers. A statement is complete when it is balanced and
// ends in ";", while a dot command or empty text needs no ";", and a dot command need not even be
// balanced.
TEST(ShellInput, BalanceAndCompleteness) {
  struct Case {
    const char* text;
    bool balanced;
    bool complete;
  };
  // Brackets inside quotes do not count, a backslash escapes the next character within quotes, and
  // a surplus closing bracket still counts as balanced.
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
  // Candidates keep their own fixed order: .schema comes before .save.
  EXPECT_EQ(complete_shell_word(vocabulary, ".s", 2).candidates, (V{".schema", ".save"}));
  // Matching respects letter case, so .Q does not offer .quit.
  EXPECT_TRUE(complete_shell_word(vocabulary, ".Q", 2).candidates.empty());
  // The word under the cursor is "n:P", not "P", and nothing in the vocabulary begins with that.
  EXPECT_TRUE(complete_shell_word(vocabulary, "MATCH (n) WHERE n:P", 19).candidates.empty());
  const Completion p = complete_shell_word(vocabulary, "MATCH P", 7);
  // The start is a byte offset: "MATCH " takes bytes 0 to 5.
  EXPECT_EQ(p.start, 6u);
  EXPECT_EQ(p.candidates, (V{"Person", "Place"}));
  EXPECT_EQ(complete_shell_word(vocabulary, "K", 1).candidates, (V{"KNOWS"}));
  // An empty word matches the whole vocabulary.
  EXPECT_EQ(complete_shell_word(vocabulary, "", 0).candidates, vocabulary);
  // A malformed sequence straddling the cursor never moves the word's start past it.
  const std::string malformed("\x03\x00\xC0``\xC4M", 7);
  // Cursor 3 lies right after the lone lead byte 0xC0. The explicit length 7 above keeps the NUL
  // byte from ending the string early.
  EXPECT_LE(complete_shell_word(vocabulary, malformed, 3).start, 3u);
}

TEST(ShellInput, ScriptSplitting) {
  using V = std::vector<std::string>;
  // A line end separates statements just as ";" does, and the separators are not kept.
  EXPECT_EQ(split_script_statements("MATCH (n) RETURN n\nRETURN 1\n"), (V{"MATCH (n) RETURN n", "RETURN 1"}));
  EXPECT_EQ(split_script_statements("RETURN ';'; RETURN 2"), (V{"RETURN ';'", "RETURN 2"}));
  // The escaped quote leaves the string open, so the first ";" belongs to it and only the second
  // one splits.
  EXPECT_EQ(split_script_statements("RETURN 'a\\';b'; x"), (V{"RETURN 'a\\';b'", "x"}));
  EXPECT_EQ(split_script_statements("// one\n  // two\r\n"), V{});
  EXPECT_EQ(split_script_statements(";;"), V{});
}

TEST(CsvImport, CellTypes) {
  struct Case {
    const char* cell;
    Value value;
  };
  // Signs and leading zeros are accepted for integers, and one too large for 64 bits becomes a
  // double. Booleans match in three spellings only: lower case, upper case and capitalized. Cells
  // are not trimmed, so " 1" stays text, as does "1e" with no exponent digits.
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
    // Comparing tags as well shows an integer that came back as a double, whatever == makes of 3
    // and 3.0.
    EXPECT_EQ(got.tag(), c.value.tag()) << c.cell;
    EXPECT_TRUE(got == c.value) << c.cell;
  }
  // NaN is unequal to itself, so it cannot stand in the table above.
  EXPECT_TRUE(std::isnan(std::get<double>(type_csv_cell("NaN").data())));
  EXPECT_TRUE(std::isinf(std::get<double>(type_csv_cell("-Infinity").data())));
}

TEST(CsvImport, ProjectionQuotesEveryName) {
  using V = std::vector<std::string>;
  // The id and title columns are stored under the fixed keys id and title; other columns keep
  // their names, and the header's order is kept.
  EXPECT_EQ(import_property_assignments({"name", "code", "city"}, "code", "name"),
            (V{"title: r.`name`", "id: r.`code`", "`city`: r.`city`"}));
  // The id wins over the title; letter case matters.
  EXPECT_EQ(import_property_assignments({"k", "K"}, "k", "k"), (V{"id: r.`k`", "`K`: r.`K`"}));
  // A hostile header stays one name: nothing of it becomes Cypher.
  const std::string hostile = "x`}) WITH 1 AS z MATCH (n) DETACH DELETE n //";
  // The backtick in the header is doubled, so the quoted name runs on to the final backtick.
  EXPECT_EQ(import_statement("T", import_property_assignments({hostile}, std::nullopt, std::nullopt)),
            "UNWIND $rows AS r CREATE (:`T` {`x``}) WITH 1 AS z MATCH (n) DETACH DELETE n //`: "
            "r.`x``}) WITH 1 AS z MATCH (n) DETACH DELETE n //`})");
  EXPECT_TRUE(is_plain_identifier("_a1"));
  EXPECT_FALSE(is_plain_identifier("1a"));
  EXPECT_FALSE(is_plain_identifier("first name"));
}

TEST(CsvImport, Reader) {
  // Covers a doubled quote, a comma and a line feed inside quotes, a "\r\n" ending, and a trailing
  // comma, which yields an empty last field.
  CsvReader reader("a,b\n\"x, \"\"y\"\"\",\"multi\nline\"\r\n3,\n");
  std::vector<std::string> record;
  std::string error;
  ASSERT_TRUE(reader.next(record, error));
  EXPECT_EQ(record, (std::vector<std::string>{"a", "b"}));
  ASSERT_TRUE(reader.next(record, error));
  EXPECT_EQ(record, (std::vector<std::string>{"x, \"y\"", "multi\nline"}));
  ASSERT_TRUE(reader.next(record, error));
  EXPECT_EQ(record, (std::vector<std::string>{"3", ""}));
  // At the end of the data next returns false with no error; the unclosed quote below returns
  // false with one.
  EXPECT_FALSE(reader.next(record, error));
  EXPECT_TRUE(error.empty());
  CsvReader broken("a\n\"open");
  ASSERT_TRUE(broken.next(record, error));
  EXPECT_FALSE(broken.next(record, error));
  EXPECT_FALSE(error.empty());
}

TEST(ShellFiles, ReadsRegularFilesWithEveryLineWithinTheBound) {
  // The process id in the name keeps test runs at the same time out of each other's files.
  const auto dir = std::filesystem::temp_directory_path() / ("shell_files_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto write = [&](const std::string& name, const std::string& text) {
    // Binary mode writes the bytes as given, without line-end translation, so the lengths below
    // hold.
    std::ofstream(dir / name, std::ios::binary) << text;
    return (dir / name).string();
  };
  // A line of exactly the bound, its line feed not counted, is read.
  EXPECT_EQ(read_shell_file(write("at", "1234\n12\n1234"), 4).value(), "1234\n12\n1234");
  const auto long_last = read_shell_file(write("last", "1234\n12345"), 4);
  ASSERT_FALSE(long_last.ok());
  EXPECT_EQ(long_last.message(), "line 2 is longer than 4 bytes");
  EXPECT_EQ(read_shell_file(write("first", "12345\n1"), 4).message(), "line 1 is longer than 4 bytes");
  // Longer than one read of the file, in the middle.
  const std::string big(200000, 'x');
  EXPECT_EQ(read_shell_file(write("mid", "a\n" + big + "\nb\n"), 199999).message(),
            "line 2 is longer than 199999 bytes");
  // The size is 2 bytes for "a\n", 200000 for the long line and 3 for "\nb\n".
  EXPECT_EQ(read_shell_file(write("mid2", "a\n" + big + "\nb\n"), 200000).value().size(), 200005u);
  EXPECT_EQ(read_shell_file("/dev/null").message(), "it is a character device, not a regular file");
  EXPECT_EQ(read_shell_file(dir.string()).message(), "it is a directory, not a regular file");
  EXPECT_FALSE(read_shell_file((dir / "missing").string()).ok());
  std::filesystem::remove_all(dir);
}

TEST(ShellFiles, BoundedLineReaderEndsAtALineOverTheBound) {
  // Puts the text in a temporary file and collects lines until next returns false, leaving the
  // reason in error.
  auto lines_of = [](const std::string& text, std::size_t bound, std::string& error) {
    std::FILE* in = std::tmpfile();
    std::fwrite(text.data(), 1, text.size(), in);
    // The reader uses the descriptor directly, so the stream's buffer must reach the file before
    // the offset is set back to 0.
    std::fflush(in);
    ::lseek(::fileno(in), 0, SEEK_SET);
    std::vector<std::string> out;
    BoundedLineReader reader(::fileno(in), bound);
    std::string line;
    while (reader.next(line, error)) out.push_back(line);
    std::fclose(in);
    return out;
  };
  std::string error;
  // "abc\r" is 4 bytes but passes a bound of 3, since the "\r" is not part of the line.
  EXPECT_EQ(lines_of("ab\r\nabc\r\n\nend", 3, error), (std::vector<std::string>{"ab", "abc", "", "end"}));
  EXPECT_EQ(error, "");
  EXPECT_EQ(lines_of(std::string("a\0c\n", 4), 3, error), (std::vector<std::string>{std::string("a\0c", 3)}));
  // Reading stops at the long line, so "never" is not returned.
  EXPECT_EQ(lines_of("ok\nabcd\nnever", 3, error), (std::vector<std::string>{"ok"}));
  EXPECT_EQ(error, "line 2 of standard input is longer than 3 bytes");
  // Neither the helper nor the reader clears an old message.
  error.clear();
  const std::string big = "a\n" + std::string(150000, 'x') + "\r\nb";  // lines across reads
  EXPECT_EQ(lines_of(big, 150000, error), (std::vector<std::string>{"a", std::string(150000, 'x'), "b"}));
  // Only "a" comes back: the 150000 bytes and their "\r" make 150001, over the 149999 + 1 that the
  // first check allows.
  EXPECT_EQ(lines_of(big, 149999, error).size(), 1u);
  EXPECT_EQ(error, "line 2 of standard input is longer than 149999 bytes");
}

}  // namespace
}  // namespace tessel::cli
