// The github_issues tool's LIST and SEARCH modes and its argument record: the
// recent items of a repository, or the matches of a query across issues,
// pull requests and discussions, as compact text lines.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "datatypes/message_or.h"

namespace tessel::rivet {

struct GithubIssuesArgs {
  std::optional<std::uint64_t> number;
  std::optional<std::string> repo_name;
  std::optional<std::string> query;
  std::string kind = "all";
  std::string state = "open";
  std::optional<std::string> sort;
  std::uint64_t limit = 20;
  std::optional<std::string> labels;
  std::optional<std::string> element_id;
  std::optional<std::string> lines;
  std::optional<std::string> grep;
  std::optional<std::uint64_t> context;
  bool refresh = false;
};

extern const std::string_view kGithubIssuesDescription;
// The fields asked for each discussion node by the list and the search
// documents (eight spaces deep in both).
extern const std::string_view kDiscussionNodeFields;
MessageOr<GithubIssuesArgs> parse_github_issues_args(const nlohmann::json& arguments);
nlohmann::json github_issues_schema();

std::string format_labels(const nlohmann::json& item);
std::string format_issue_line(const nlohmann::json& item);
std::string mixed_pr_line(const nlohmann::json& item);
// Search results carry no closed marker.
std::string discussion_line(const nlohmann::json& node, bool with_closed);
std::string github_list(std::string_view repo, std::string_view kind, std::string_view state, std::string_view sort,
                        std::uint64_t limit, const std::optional<std::string>& labels);

std::string search_qualifiers(std::string_view repo, std::string_view kind, std::string_view state,
                              const std::optional<std::string>& labels);
std::string github_search(std::string_view repo, std::string_view query, std::string_view kind, std::string_view state,
                          const std::optional<std::string>& sort, std::uint64_t limit,
                          const std::optional<std::string>& labels);

// SEARCH when a query is given, else LIST.
std::string github_issues_dispatch(std::string_view repo, const std::optional<std::string>& query,
                                   std::string_view kind, std::string_view state,
                                   const std::optional<std::string>& sort, std::uint64_t limit,
                                   const std::optional<std::string>& labels);

// The mode choice of one call before a FETCH: the resolved repository, or the
// text that answers the call. `fetch` runs a call that carries a number.
std::string github_issues_tool(
    const GithubIssuesArgs& args, const std::function<std::optional<std::string>()>& default_repo,
    const std::function<std::string(const std::string& repo, const GithubIssuesArgs&)>& fetch);

}  // namespace tessel::rivet
