// The source tools: list_source (an indented tree), read_source (a file,
// a line range, the lines a pattern matches with context, or the file at a
// git revision) and grep (a pattern over every source root). Every failure a
// caller can cause is answered in the text; only undecodable arguments end
// the call with a protocol error.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "rivet/server/rivet_server.h"

namespace tessel::rivet {

struct ReadSourceOptions {
  std::optional<std::uint64_t> start_line;
  std::optional<std::uint64_t> end_line;
  std::optional<std::string> grep;
  std::optional<std::uint64_t> grep_context;
  std::optional<std::uint64_t> max_matches;
  std::optional<std::uint64_t> max_chars;
  std::optional<std::string> rev;
};

std::string no_source_root_error(const std::string& prefix, const std::vector<std::string>& notes);

// The canonical path of an existing file or directory under a root, tried
// root by root; none when the path leaves every root.
std::optional<std::filesystem::path> resolve_source_file(const std::string& file_path,
                                                         const std::vector<std::string>& roots);

// True when `path` lies, component by component, under `root` (both
// canonical).
bool lies_under(const std::filesystem::path& path, const std::filesystem::path& root);

std::string read_source_at_rev(const std::string& file_path, const std::vector<std::string>& roots,
                               const ReadSourceOptions& options);
std::string format_source_text(const std::string& display, std::string_view content, const ReadSourceOptions& options);

struct GrepRequest {
  std::string pattern;
  std::optional<std::uint64_t> max_results = 50;  // none: no cap
  std::optional<std::string> glob;
  std::uint64_t context = 0;
  bool case_insensitive = false;
};
std::string grep_source_roots(const std::vector<std::string>& roots, const GrepRequest& request);

ToolRoute list_source_route(const RivetServer& server);
ToolRoute read_source_route(const RivetServer& server);
ToolRoute grep_route(const RivetServer& server);

}  // namespace tessel::rivet
