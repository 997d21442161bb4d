/*
 * Pins the exact text and decisions of the source tools: glob matching, ignore rules, source
 * formatting, reads confined to the roots, and grep. The glob, ignore-rule and formatting tests
 * work on in-memory strings, while the read and grep tests build a real directory through Tree and
 * pass its path as the only root. Most expectations compare whole output strings, so a change to a
 * header, separator or note has to be made here too. Where the tail of an error comes from
 * elsewhere, such as a regex or git message, just the prefix is checked.
 */
#include "rivet/server/source/source_tools.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "rivet/server/source/glob.h"
#include "rivet/server/workspace/git_process.h"

namespace tessel::rivet {
namespace {

namespace fs = std::filesystem;

// A scratch source root that lives as long as the test. The process id and test name keep
// concurrent runs apart, and the constructor clears the path first so leftovers under a reused id
// can't leak in. The destructor deletes the whole directory.
struct Tree {
  fs::path root;
  Tree() {
    root = fs::temp_directory_path() / ("rivet-src-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    fs::create_directories(root);
  }
  ~Tree() { fs::remove_all(root); }
  void write(const std::string& rel, const std::string& text) const {
    fs::create_directories((root / rel).parent_path());
    std::ofstream(root / rel) << text;
  }
  std::vector<std::string> roots() const { return {root.string()}; }
};

TEST(Glob, MatchesComponentsClassesAndAlternatives) {
  const std::vector<std::tuple<std::string, std::string, bool>> cases = {
      {"*.py", "a.py", true},       {"*.py", "d/a.py", false},    {"**/*.py", "d/e/a.py", true},
      {"**/*.py", "a.py", true},    {"src/**", "src/a/b", true},  {"a?c", "abc", true},
      {"a?c", "a/c", false},        {"[a-c]x", "bx", true},       {"[!a-c]x", "bx", false},
      {"*.{h,cpp}", "x.cpp", true}, {"*.{h,cpp}", "x.py", false}, {"\\*", "*", true},
  };
  for (const auto& [pattern, path, expected] : cases) {
    auto glob = Glob::compile(pattern);
    ASSERT_TRUE(glob.ok()) << pattern;
    EXPECT_EQ(glob->matches(path), expected) << pattern << " ~ " << path;
  }
  // Stars never make matching exponential, nor braces the pattern count.
  std::string stars;
  for (int i = 0; i < 30; ++i) stars += "*a";
  // The text has no "b", so the match must fail, and a backtracking matcher would first try a huge
  // number of ways to share 200 letters among 30 stars.
  EXPECT_FALSE(Glob::compile(stars + "b").value().matches(std::string(200, 'a')));
  EXPECT_FALSE(Glob::compile("**/**/**/**/**/**/**/**/x").value().matches(std::string(100, '/')));
  std::string braces;
  // Ten pairs would expand to 2^10 = 1024 patterns, which compile refuses.
  for (int i = 0; i < 10; ++i) braces += "{a,b}";
  EXPECT_EQ(Glob::compile(braces).message(), "too many alternatives in braces");
  EXPECT_FALSE(Glob::compile("[").ok());
  EXPECT_FALSE(Glob::compile("[!]").ok());  // the "]" right after "[!" is a member, so nothing closes it
  EXPECT_TRUE(Glob::compile("[]]").value().matches("]"));
  IgnoreRules unclosed;
  unclosed.add_line("[!]");
  // A rule that doesn't compile decides nothing: the answer is nullopt, neither ignored nor kept.
  EXPECT_EQ(unclosed.decide("/@", false), std::nullopt);
  EXPECT_FALSE(Glob::compile("{a,b").ok());
}

// decide has three answers: true for ignored, false for re-included by a "!" rule, nullopt when no
// rule applies. Order matters: "keep.log" matches "*.log" first, then "!keep.log" overrides it.
// The second argument says whether the path is a directory, so "out/" applies to out only when it
// is true.
TEST(IgnoreRules, LastRuleWinsWithNegationAnchorsAndDirectoryRules) {
  IgnoreRules rules;
  for (const char* line : {"# comment", "*.log", "!keep.log", "/build", "out/", "docs/*.tmp"}) rules.add_line(line);
  EXPECT_EQ(rules.decide("x.log", false), true);
  EXPECT_EQ(rules.decide("sub/x.log", false), true);
  EXPECT_EQ(rules.decide("keep.log", false), false);
  EXPECT_EQ(rules.decide("build", true), true);
  EXPECT_EQ(rules.decide("sub/build", true), std::nullopt);
  EXPECT_EQ(rules.decide("out", true), true);
  EXPECT_EQ(rules.decide("out", false), std::nullopt);
  EXPECT_EQ(rules.decide("docs/a.tmp", false), true);
}

TEST(FormatSourceText, RangesGrepWindowsAndTruncation) {
  const std::string three = "one\ntwo\r\nthree\n";
  // The final newline doesn't open a fourth line, and the carriage return of "two" is dropped.
  EXPECT_EQ(format_source_text("f", three, {}), "f  (3 lines)\none\ntwo\nthree");
  EXPECT_EQ(format_source_text("f", "", {}), "f  (0 lines)\n");
  EXPECT_EQ(format_source_text("f", three, {.start_line = 2}), "f  (lines 2-3 of 3)\ntwo\nthree");
  EXPECT_EQ(format_source_text("f", three, {.start_line = 5}), "f  (lines 5-3 of 3)\n");
  EXPECT_EQ(format_source_text("f", three, {.grep = "zzz", .max_chars = 1}), "f  (0 matches in 3 lines)");
  EXPECT_EQ(format_source_text("f", three, {.grep = "("}).rfind("Error: invalid grep pattern: ", 0), 0u);

  std::string twenty;
  for (int i = 1; i <= 20; ++i) twenty += "line" + std::to_string(i) + "\n";
  EXPECT_EQ(format_source_text("f", twenty, {.grep = "^line1[03]$", .grep_context = 1}),
            "f  (2 matches in 20 lines)\n     9: line9\n    10: line10\n    11: line11\n    12: line12\n"
            "    13: line13\n    14: line14");
  EXPECT_EQ(format_source_text("f", twenty, {.grep = "^line(2|20)$", .grep_context = 0, .max_matches = 5}),
            "f  (2 matches in 20 lines)\n     2: line2\n--\n    20: line20");
  // The cap limits what is shown, while the header still counts both matches.
  EXPECT_EQ(format_source_text("f", twenty, {.grep = "^line(2|20)$", .grep_context = 0, .max_matches = 1}),
            "f  (showing 1 of 2 matches in 20 lines)\n     2: line2");
  // The cut moves back to a character boundary; the note names the limit.
  EXPECT_EQ(format_source_text("f", "abc", {.max_chars = 10}), "f  (1 line\n\n[... truncated at 10 chars]");
  // The limit counts bytes and includes the header. Byte 9 falls inside the fifth two-byte
  // character, so four characters, 8 bytes, remain.
  EXPECT_EQ(format_source_text("\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", "x", {.max_chars = 9}),
            "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\n\n[... truncated at 9 chars]");
}

TEST(ReadSource, StaysInsideTheRootsAndNeverLetsARevisionActAsAnOption) {
  Tree t;
  t.write("a.txt", "hello\n");
  // This directory exists, so "../outside" below must be refused for leaving the root, not for
  // being missing. Both cases get the same error text.
  fs::create_directories(t.root.parent_path() / "outside");
  const auto roots = t.roots();
  EXPECT_EQ(read_source_at_rev("a.txt", roots, {}), "a.txt  (1 lines)\nhello");
  for (const char* path : {"../x", "../outside", "/etc/passwd", "missing.txt"}) {
    EXPECT_EQ(read_source_at_rev(path, roots, {}), std::string("Error: file not found or access denied: ") + path);
  }
  // The link itself sits in the root, but its target doesn't, so containment has to be judged on
  // the resolved path.
  fs::create_symlink("/etc/hostname", t.root / "link");
  EXPECT_EQ(read_source_at_rev("link", roots, {}), "Error: file not found or access denied: link");

  ASSERT_TRUE(run_git_at({"-C", t.root.string(), "init", "-q"}).output);
  run_git_at({"-C", t.root.string(), "-c", "user.email=a@b", "-c", "user.name=a", "add", "a.txt"});
  run_git_at({"-C", t.root.string(), "-c", "user.email=a@b", "-c", "user.name=a", "commit", "-qm", "one"});
  // The working copy now differs from the commit, so "hello" below can only come from the
  // revision.
  t.write("a.txt", "changed\n");
  EXPECT_EQ(read_source_at_rev("a.txt", roots, {.rev = "HEAD"}), "a.txt@HEAD  (1 lines)\nhello");
  EXPECT_EQ(read_source_at_rev("../a.txt", roots, {.rev = "HEAD"}), "Error: file not found or access denied: ../a.txt");
  // Were the first revision passed to git as an option, its output would land in this file, so its
  // absence is checked after the loop.
  const fs::path planted = t.root.parent_path() / ("planted-" + std::to_string(::getpid()));
  for (const std::string rev : {"--output=" + planted.string(), std::string(""), std::string("HEAD\n")}) {
    EXPECT_EQ(read_source_at_rev("a.txt", roots, {.rev = rev}).rfind("Error reading a.txt@", 0), 0u) << rev;
  }
  EXPECT_FALSE(fs::exists(planted));
  EXPECT_EQ(read_source_at_rev("a.txt", roots, {.rev = "nope"}).rfind("Error reading a.txt@nope: ", 0), 0u);
}

TEST(GrepSourceRoots, HonoursIgnoreFilesHiddenEntriesGlobsContextAndTheCap) {
  Tree t;
  t.write(".git/HEAD", "ref: refs/heads/main\n");
  t.write(".gitignore", "build/\n*.log\n");
  t.write("src/a.py", "x = 1\nneedle here\ny = 2\n");
  t.write("src/b.txt", "needle too\n");
  t.write("build/c.py", "needle ignored\n");
  t.write("d.log", "needle ignored\n");
  t.write(".hidden/e.py", "needle hidden\n");
  const auto roots = t.roots();
  // A glob without a slash applies at any depth here, unlike in Glob itself. Matched lines use ":"
  // around the number and context lines use "-".
  EXPECT_EQ(grep_source_roots(roots, {.pattern = "needle", .glob = "*.py", .context = 1}),
            "src/a.py-1-x = 1\nsrc/a.py:2:needle here\nsrc/a.py-3-y = 2");
  const std::string all = grep_source_roots(roots, {.pattern = "NEEDLE", .case_insensitive = true});
  EXPECT_NE(all.find("src/b.txt:1:needle too"), std::string::npos);
  EXPECT_EQ(all.find("ignored"), std::string::npos);
  EXPECT_EQ(all.find("hidden"), std::string::npos);
  // The position found must equal the total length minus the note's length, which proves the note
  // comes last without fixing which match is shown.
  EXPECT_EQ(grep_source_roots(roots, {.pattern = "needle", .max_results = 1})
                .rfind("\n\n(showing first 1 matches — pass max_results=None for all)"),
            grep_source_roots(roots, {.pattern = "needle", .max_results = 1}).size() -
                std::string("\n\n(showing first 1 matches — pass max_results=None for all)").size());
  EXPECT_EQ(grep_source_roots(roots, {.pattern = "absent"}), "No matches for pattern 'absent'.");
  EXPECT_EQ(grep_source_roots(roots, {.pattern = "("}).rfind("Error: invalid regex pattern: ", 0), 0u);
  EXPECT_EQ(grep_source_roots(roots, {.pattern = "x", .glob = "["}).rfind("Error: invalid glob pattern '[': ", 0), 0u);
}

}  // namespace
}  // namespace tessel::rivet
