// The github_api tool: a read-only GET of any REST endpoint, repository paths
// placed under the active repository, the answer pretty-printed and cut to a
// size limit.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "datatypes/message_or.h"

namespace tessel::rivet {

struct GithubApiArgs {
  std::string path;
  std::optional<std::string> repo_name;
  std::optional<std::uint64_t> truncate_at;
};

inline constexpr std::string_view kGithubApiDescription =
    "Read-only GET against the GitHub REST API. `path` may be a repo-relative endpoint (\"pulls?state=open\", "
    "\"commits/abc123\", \"branches\", \"compare/main...feature\") which is auto-prefixed with /repos/<repo_name>/, or "
    "a top-level resource (\"search/issues?q=...\", \"users/octocat\", \"repos/owner/name\") which passes through. A "
    "leading slash is optional and accepted on either form. Returns JSON, truncated at 80 KB by default.";

MessageOr<GithubApiArgs> parse_github_api_args(const nlohmann::json& arguments);
nlohmann::json github_api_schema();

// The URL the path names for the repository.
std::string github_api_url(std::string_view repo, std::string_view path);
std::string github_api_request(std::string_view repo, std::string_view path, std::uint64_t truncate_at);
// The tool handler: resolves the repository, then requests.
std::string github_api_tool(const GithubApiArgs& args, const std::function<std::optional<std::string>()>& default_repo);

}  // namespace tessel::rivet
