/*
 * Turns one BootStatus into two texts. The status line is collected as a list of segments and
 * joined at the end, so each block decides whether it has something to report and none has to
 * handle separators between segments. The instructions notice looks at the source roots alone.
 * Neither function changes the status it is given, and nothing is kept between calls.
 */
#include "mcp-server/boot/boot_status.h"

namespace tessel::mcp {

namespace {

// The separator goes before each item but the first, so an empty list gives an empty string and
// {a, b} gives "a, b".
std::string joined_items(const std::vector<std::string>& items, const char* separator = ", ") {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? separator : "") + items[i];
  return out;
}

}  // namespace

// Mode and env are on each line; the other segments keep a fixed order and drop out when their
// fields are unset, empty or zero.
std::string boot_status_line(const BootStatus& status) {
  std::vector<std::string> segments;
  segments.push_back("mode: " + status.mode);
  segments.push_back(status.env_file ? "env: " + *status.env_file : std::string("env: (no .env found)"));
  if (status.manifest) segments.push_back("manifest: " + *status.manifest);
  if (status.graph_counts) {
    segments.push_back("graph: " + std::to_string(status.graph_counts->first) + " nodes, " +
                       std::to_string(status.graph_counts->second) + " edges");
  }
  // Codes without counts are left out, so advisories appear only on a line that also has the graph
  // segment.
  if (status.graph_counts && !status.advisory_codes.empty()) {
    segments.push_back("data advisories: " + joined_items(status.advisory_codes) + " (written by tessel " +
                       status.advisory_writer + "; see graph_overview)");
  }
  if (status.csv_http) segments.push_back("csv_http: " + *status.csv_http);
  // Keyed on failures: when all roots resolved there is no segment, whatever serving_roots holds.
  // With 2 serving and one failed it reads "2 root(s) serving, unresolved: ..."; with 0 serving it
  // reads "unavailable".
  if (!status.unresolved_roots.empty()) {
    const std::string list = joined_items(status.unresolved_roots);
    segments.push_back(status.serving_roots > 0 ? "source tools: " + std::to_string(status.serving_roots) +
                                                      " root(s) serving, unresolved: " + list
                                                : "source tools: unavailable (unresolved: " + list + ")");
  }
  if (status.producer_skills != 0) {
    std::string segment = "producer skills: " + std::to_string(status.producer_skills) + " served (" +
                          std::to_string(status.producer_skill_bytes) + " B)";
    // An unset optional omits this part, while a set zero prints "0 active", which keeps a missing
    // skill layer apart from one that serves none.
    if (status.producer_skills_served)
      segment += ", " + std::to_string(*status.producer_skills_served) + " active as owned:producer";
    segments.push_back(std::move(segment));
  }
  if (status.producer_recipes_new != 0 || status.producer_recipes_shadowed != 0) {
    std::string segment = "producer recipes: " + std::to_string(status.producer_recipes_new) + " served";
    if (status.producer_recipes_shadowed != 0) {
      segment += ", " + std::to_string(status.producer_recipes_shadowed) + " overridden by the graph or the manifest";
    }
    segments.push_back(std::move(segment));
  }
  // Warnings alone keep the segment: no valid skill and one bad one gives "0 served (0 B), 1
  // skipped: ...".
  if (status.graph_skills != 0 || !status.graph_skill_warnings.empty()) {
    std::string segment = "graph skills: " + std::to_string(status.graph_skills) + " served (" +
                          std::to_string(status.graph_skill_bytes) + " B)";
    if (status.graph_skills_served)
      segment += ", " + std::to_string(*status.graph_skills_served) + " active as owned:graph";
    if (!status.graph_skill_warnings.empty()) {
      segment += ", " + std::to_string(status.graph_skill_warnings.size()) +
                 " skipped: " + joined_items(status.graph_skill_warnings, "; ");
    }
    segments.push_back(std::move(segment));
  }
  if (status.graph_recipes_kept != 0 || status.graph_recipes_overridden != 0 || !status.graph_recipe_warnings.empty()) {
    std::string segment = "graph recipes: " + std::to_string(status.graph_recipes_kept) + " served";
    if (status.graph_recipes_overridden != 0) {
      segment += ", " + std::to_string(status.graph_recipes_overridden) + " overridden by the manifest";
    }
    if (!status.graph_recipe_warnings.empty()) {
      segment += ", " + std::to_string(status.graph_recipe_warnings.size()) +
                 " skipped: " + joined_items(status.graph_recipe_warnings, "; ");
    }
    segments.push_back(std::move(segment));
  }
  std::string line = "tessel-mcp-server: ";
  for (std::size_t i = 0; i < segments.size(); ++i) line += (i ? "; " : "") + segments[i];
  return line;
}

std::optional<std::string> with_source_tools_notice(std::optional<std::string> instructions, const BootStatus& status) {
  if (status.unresolved_roots.empty()) return instructions;
  const std::string list = joined_items(status.unresolved_roots);
  // Branches on the same serving_roots test as the status line, so the operator and the client are
  // told the same thing.
  const std::string notice =
      status.serving_roots > 0
          ? "NOTE: source tools (`read_source`, `grep`, `list_source`) serve " + std::to_string(status.serving_roots) +
                " of the declared source roots on this server — these did not resolve and are NOT searched: " + list +
                ". Results from those directories will be missing without any per-call warning."
          : "NOTE: source tools (`read_source`, `grep`, `list_source`) are unavailable on this server — no declared "
            "source root resolved: " +
                list +
                ". They remain listed but every call reports no active source root. The graph tools are unaffected: "
                "use `cypher_query` / `graph_overview`.";
  // Instructions of nothing but whitespace count as absent, so the notice does not start with
  // blank lines.
  if (!instructions || instructions->find_first_not_of(" \t\r\n") == std::string::npos) return notice;
  return *instructions + "\n\n" + notice;
}

}  // namespace tessel::mcp
