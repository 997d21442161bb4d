// What a freshly started server serves, in words: one status line on
// standard error for the operator, and the note appended to the server's
// instructions when declared source roots did not resolve.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tessel::mcp {

struct BootStatus {
  std::string mode;  // "graph [<path>]", "source-root [<path>]", "bare"
  std::optional<std::string> env_file;
  std::optional<std::string> manifest;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> graph_counts;
  // The CSV side server: its base URL, or "disabled (<reason>)"; none when off.
  std::optional<std::string> csv_http;
  std::size_t serving_roots = 0;
  // "<declared> → <path>" of each declared root that did not resolve.
  std::vector<std::string> unresolved_roots;
};

// "tessel-mcp-server: mode: ...; env: ...; ..." without the line feed.
std::string boot_status_line(const BootStatus& status);

// The instructions with the unresolved-roots note merged in; unchanged when
// every declared root serves.
std::optional<std::string> with_source_tools_notice(std::optional<std::string> instructions, const BootStatus& status);

}  // namespace tessel::mcp
