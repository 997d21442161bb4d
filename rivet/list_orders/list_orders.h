// Fixed orders of the lists the framework builds: directory listings, the tool
// list, search windows, cached element ids, issue references, release tags and
// preview members; and the two small sequences the workspace reads tag
// listings and owner directories through.
//
// Every order is a stable sort: elements equal on all keys keep their input
// order. Texts compare by their bytes as unsigned values, a prefix first.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "rivet/server/workspace/parsed_tag.h"

namespace tessel::rivet {

// std::string_view compares through char_traits<char>, which orders bytes as
// unsigned values with a prefix first: the byte order every list here uses.
inline bool bytes_less(std::string_view a, std::string_view b) { return a < b; }

// Entries of one directory level, by the raw bytes of their file names.
void order_dir_entries_by_name(std::vector<std::filesystem::directory_entry>& entries);

// Tool definitions by name; `name_of` reads the name of one definition.
template <class Tool, class NameOf>
void order_tools_by_name(std::vector<Tool>& tools, NameOf name_of) {
  std::stable_sort(tools.begin(), tools.end(), [&](const Tool& a, const Tool& b) {
    return bytes_less(std::string_view(name_of(a)), std::string_view(name_of(b)));
  });
}

// (first line, last line) windows by their first line only.
void order_context_windows(std::vector<std::pair<std::uint64_t, std::uint64_t>>& windows);

// References to the element ids of one cached thread, by id bytes.
void order_element_ids(std::vector<std::reference_wrapper<const std::string>>& ids);

struct IssueRef {
  std::string repo;  // owner/repo as found
  std::uint64_t number = 0;
  friend bool operator==(const IssueRef&, const IssueRef&) = default;
};
// By repository name in byte order, then by number.
void order_issue_refs(std::vector<IssueRef>& refs);

// Newest version first (components as unsigned numbers, more components
// first on a shared prefix), then the greater name first.
void order_tags_newest_first(std::vector<std::reference_wrapper<const ParsedTag>>& tags);

// The status names lead ("coverage", "diagnostics", "error", "errors",
// "status", "summary", "warning", "warnings"), each group in byte order.
bool is_status_member_name(std::string_view name);
// The rank form: 0 for a status name, 1 for every other name.
int budget_key_rank(std::string_view name);
// The pair form: (false for a status name, the name); pairs compare flag first.
std::pair<bool, std::string_view> budget_key_order(std::string_view name);

using PreviewMember = std::pair<std::string_view, const nlohmann::json*>;
void order_preview_members(std::vector<PreviewMember>& members);

// Lines of a text split at line feeds (a CR before the LF belongs to the line
// end), trimmed of Unicode white space, empty ones skipped.
class TrimmedNonemptyLines {
 public:
  explicit TrimmedNonemptyLines(std::string_view text) : rest_(text), done_(false) {}
  std::optional<std::string> next();

 private:
  std::string_view rest_;
  bool done_;
};
inline TrimmedNonemptyLines trimmed_nonempty_lines(std::string_view text) { return TrimmedNonemptyLines(text); }
std::vector<std::string> collect_trimmed_nonempty_lines(std::string_view text);
// Trims Unicode White_Space characters from both ends of a UTF-8 text.
std::string_view trim_unicode_space(std::string_view text);

// Entries of an open directory listing whose names do not begin with ".";
// entries the reader reports as errors are skipped. Once the listing ends the
// directory handle is released and every later step yields the end.
class VisibleDirEntries {
 public:
  explicit VisibleDirEntries(std::filesystem::directory_iterator listing) : it_(std::move(listing)) {}
  std::optional<std::filesystem::directory_entry> next();

 private:
  std::filesystem::directory_iterator it_;
  bool started_ = false;
};
inline VisibleDirEntries visible_dir_entries(std::filesystem::directory_iterator listing) {
  return VisibleDirEntries(std::move(listing));
}

}  // namespace tessel::rivet
