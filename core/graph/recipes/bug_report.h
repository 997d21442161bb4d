// Bug reports about queries, kept newest first in a markdown file: four
// caller texts made inert (no markup tags, control characters, script links
// or code fences that could close the report's own), one time-stamped entry
// tagged with the library version, placed below the file's first paragraph.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tessel::recipes {

inline constexpr std::string_view kDefaultBugReportFile = "reported_bugs.md";

struct BugReportOutcome {
  bool ok = false;
  // "Bug report saved to {path}" or "Failed to write bug report: {reason}".
  std::string message;
};

// Over 10000 bytes a text keeps its first 10000 characters; markup tags,
// control characters (tab, line feed and carriage return stay) and
// "javascript:" are removed until none is left; then every run of three
// backticks is escaped.
std::string sanitize_report_text(std::string_view text);

// The new contents of a report file that held `old_contents`: the entry goes
// after the first paragraph (the title), ahead of the older entries.
std::string insert_bug_report_entry(std::string_view old_contents, std::string_view entry);

// Writes the report into `path` (default "reported_bugs.md"), replacing the
// file through a temporary name. An existing file that cannot be read, or is
// not UTF-8, is left as it is and reported as a failure.
BugReportOutcome file_bug_report(std::string_view query, std::string_view result, std::string_view expected,
                                 std::string_view description, const std::optional<std::string>& path);

}  // namespace tessel::recipes
