/*
 * Checks the list orders and the two sequences on small inputs chosen so that a slightly different
 * comparison would give a different result. Inputs are given out of order, or with ties, and the
 * whole resulting order is usually compared. The two directory tests work in their own folder
 * under the test temp directory and clear it first, so remains of an earlier run cannot change the
 * outcome.
 */
#include "rivet/list_orders/list_orders.h"

#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tessel::rivet {
namespace {

TEST(ListOrders, DirectoryEntriesByRawNameBytes) {
  const auto dir = std::filesystem::path(testing::TempDir()) / "rivet_order_dir";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  std::vector<std::filesystem::directory_entry> entries;
  // In byte order capitals come before '_' (0x5F), which comes before lower case, and the 0xC3
  // lead byte of the accented name sorts last as an unsigned value. With signed bytes it would
  // come first.
  for (const char* name : {"src", "a.txt", "_build", "README.md", "a", "\xc3\xa9.txt", "Makefile"}) {
    std::ofstream(dir / name) << "x";
    entries.emplace_back(dir / name);
  }
  order_dir_entries_by_name(entries);
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, (std::vector<std::string>{"Makefile", "README.md", "_build", "a", "a.txt", "src", "\xc3\xa9.txt"}));
  std::filesystem::remove_all(dir);
}

TEST(ListOrders, ToolsWindowsIdsAndReferences) {
  std::vector<std::string> tools = {"set_root_dir", "alpha",           "screen_stargazers",
                                    "Zeta",         "repo_management", "read_source"};
  // The reader returns a reference to the element itself, so the views made inside the comparison
  // stay valid.
  order_tools_by_name(tools, [](const std::string& t) -> const std::string& { return t; });
  EXPECT_EQ(tools, (std::vector<std::string>{"Zeta", "alpha", "read_source", "repo_management", "screen_stargazers",
                                             "set_root_dir"}));

  // The two windows starting at 0 must keep their input order; comparing last lines as well would
  // swap them.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> windows = {{5, 9}, {0, 3}, {0, 2}};
  order_context_windows(windows);
  EXPECT_EQ(windows, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 3}, {0, 2}, {5, 9}}));

  // Ids are compared as text, not by their numbers: "cb_10" precedes "cb_2" because '1' < '2'.
  const std::vector<std::string> ids = {"details_1", "cb_2", "patch_3", "cb_10"};
  std::vector<std::reference_wrapper<const std::string>> refs(ids.begin(), ids.end());
  order_element_ids(refs);
  EXPECT_EQ(refs[0].get(), "cb_10");
  EXPECT_EQ(refs[1].get(), "cb_2");
  EXPECT_EQ(&refs[3].get(), &ids[2]);  // moves references, never copies

  // 9 before 10 shows numeric comparison, and 1 << 63 must come last within "org/a"; read as
  // signed it would be negative and come first.
  std::vector<IssueRef> issues = {{"org/b", 2}, {"org/a", 1ULL << 63}, {"org/a", 10}, {"Org/a", 1}, {"org/a", 9}};
  order_issue_refs(issues);
  EXPECT_EQ(issues,
            (std::vector<IssueRef>{{"Org/a", 1}, {"org/a", 9}, {"org/a", 10}, {"org/a", 1ULL << 63}, {"org/b", 2}}));
}

// The references point into the by-value parameter, so the names are copied out before it is
// destroyed.
std::vector<std::string> order_tags(std::vector<ParsedTag> tags) {
  std::vector<std::reference_wrapper<const ParsedTag>> refs(tags.begin(), tags.end());
  order_tags_newest_first(refs);
  std::vector<std::string> names;
  for (const ParsedTag& t : refs) names.push_back(t.name);
  return names;
}

TEST(ListOrders, TagsNewestFirstByNumericVersionThenName) {
  // Second components 10, 9 and 2 decide here, so the extra component of 1.2.0 does not help it.
  EXPECT_EQ(order_tags({{"1.9", "", {1, 9}}, {"1.10", "", {1, 10}}, {"1.2.0", "", {1, 2, 0}}}),
            (std::vector<std::string>{"1.10", "1.9", "1.2.0"}));
  EXPECT_EQ(order_tags({{"1.2", "", {1, 2}}, {"1.2.0", "", {1, 2, 0}}}), (std::vector<std::string>{"1.2.0", "1.2"}));
  // Both names parse to {1, 2}, which leaves the name to decide: '1' is greater than '0', so "1.2"
  // leads.
  EXPECT_EQ(order_tags({{"01.2", "", {1, 2}}, {"1.2", "", {1, 2}}}), (std::vector<std::string>{"1.2", "01.2"}));
  // Equal components again fall back to the names, and "rc1" beats "beta" because 'r' > 'b'.
  EXPECT_EQ(order_tags({{"2.0-beta", "", {2, 0}, true}, {"2.0-rc1", "", {2, 0}, true}}),
            (std::vector<std::string>{"2.0-rc1", "2.0-beta"}));
  // By name "small" would lead, so this order can come only from the component, compared as
  // unsigned.
  EXPECT_EQ(order_tags({{"small", "", {1}}, {"huge", "", {(1ULL << 63) + 5}}}),
            (std::vector<std::string>{"huge", "small"}));
  EXPECT_EQ(order_tags({}), std::vector<std::string>{});
}

TEST(ListOrders, PreviewMembersPutStatusNamesFirst) {
  const nlohmann::json object = {{"b", 1},     {"status", 1},   {"a", 1},       {"errors", 1}, {"Status", 1},
                                 {"error", 1}, {"warnings", 1}, {"warning", 1}, {"summary", 1}};
  std::vector<PreviewMember> members;
  // Each member borrows its key and value from the object, which must therefore outlive the list.
  for (auto it = object.begin(); it != object.end(); ++it) members.emplace_back(it.key(), &it.value());
  order_preview_members(members);
  std::vector<std::string_view> names;
  for (const auto& m : members) names.push_back(m.first);
  // "Status" falls in the second group because of its capital, and leads it since 'S' sorts before
  // 'a'.
  EXPECT_EQ(names, (std::vector<std::string_view>{"error", "errors", "status", "summary", "warning", "warnings",
                                                  "Status", "a", "b"}));
  EXPECT_EQ(budget_key_rank("coverage"), 0);
  EXPECT_EQ(budget_key_rank("Coverage"), 1);
  // The flag outranks the name: "diagnostics" is the greater text, yet its pair is the smaller
  // one.
  EXPECT_LT(budget_key_order("diagnostics"), budget_key_order("a"));
}

TEST(ListOrders, TrimmedNonemptyLines) {
  // The blank line and the tab-only line vanish, while the last line counts although no line feed
  // ends it.
  EXPECT_EQ(collect_trimmed_nonempty_lines("1.0\r\n  1.1  \n\n\t\n2.0"),
            (std::vector<std::string>{"1.0", "1.1", "2.0"}));
  EXPECT_TRUE(collect_trimmed_nonempty_lines("").empty());
  EXPECT_TRUE(collect_trimmed_nonempty_lines(" \t\r\n \n").empty());
  // No-break space, ideographic space; a lone invalid byte is kept as text.
  EXPECT_EQ(collect_trimmed_nonempty_lines("\xc2\xa0\n\xe3\x80\x80\nv1\xe2\x80\x83\n\xff"),
            (std::vector<std::string>{"v1", "\xff"}));
  auto seq = trimmed_nonempty_lines("a");
  EXPECT_EQ(seq.next(), "a");
  // Asking again after the end must give nullopt each time, not restart or repeat the last line.
  EXPECT_EQ(seq.next(), std::nullopt);
  EXPECT_EQ(seq.next(), std::nullopt);
}

TEST(ListOrders, VisibleDirEntriesSkipHiddenNames) {
  const auto dir = std::filesystem::path(testing::TempDir()) / "rivet_visible_dir";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir / ".git");
  std::ofstream(dir / ".DS_Store") << "x";
  std::filesystem::create_directories(dir / "repo");
  // Listing order is unspecified, but "repo" is the one visible entry, so the first result is
  // still certain.
  auto seq = visible_dir_entries(std::filesystem::directory_iterator(dir));
  auto first = seq.next();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->path().filename(), "repo");
  EXPECT_EQ(seq.next(), std::nullopt);
  EXPECT_EQ(seq.next(), std::nullopt);

  // With only hidden entries left, a single call has to run through the whole listing to its end.
  std::filesystem::remove_all(dir / "repo");
  auto hidden_only = visible_dir_entries(std::filesystem::directory_iterator(dir));
  EXPECT_EQ(hidden_only.next(), std::nullopt);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tessel::rivet
