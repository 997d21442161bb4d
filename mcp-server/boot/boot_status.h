// What a freshly started server serves, in words: one status line on
// standard error for the operator, and the note appended to the server's
// instructions when declared source roots did not resolve.
#pragma once

#include <cstdint>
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
  // The active graph's data advisories: their codes, and the writer named by
  // the first.
  std::vector<std::string> advisory_codes;
  std::string advisory_writer;
  // The graph's own skills: valid ones and their body bytes, how many the
  // skill layer serves from the graph (none: no layer was built), and one
  // "<name>: <error>" line per skipped skill.
  std::size_t graph_skills = 0;
  std::size_t graph_skill_bytes = 0;
  std::optional<std::size_t> graph_skills_served;
  std::vector<std::string> graph_skill_warnings;
  // The producer's skills: given, their body bytes, and how many the skill
  // layer serves (none: no layer was built).
  std::size_t producer_skills = 0;
  std::size_t producer_skill_bytes = 0;
  std::optional<std::size_t> producer_skills_served;
  // The producer's recipe queries: served, and those the graph or the
  // manifest also has.
  std::size_t producer_recipes_new = 0;
  std::size_t producer_recipes_shadowed = 0;
  // The graph's own recipe queries: kept, replaced by the manifest's, and one
  // "<recipe>/<query>: <reason>" line per skipped query.
  std::size_t graph_recipes_kept = 0;
  std::size_t graph_recipes_overridden = 0;
  std::vector<std::string> graph_recipe_warnings;
};

// "tessel-mcp-server: mode: ...; env: ...; ..." without the line feed.
std::string boot_status_line(const BootStatus& status);

// The instructions with the unresolved-roots note merged in; unchanged when
// every declared root serves.
std::optional<std::string> with_source_tools_notice(std::optional<std::string> instructions, const BootStatus& status);

}  // namespace tessel::mcp
