/*
 * Turns a tool call into one GET request and its answer into text of limited size. Arguments are
 * parsed into a struct, the repository is resolved, the path becomes a URL, and the JSON answer is
 * printed with indentation and cut. After parsing, failures come back as the returned text itself,
 * so a caller cannot tell them from an answer by type.
 */
#include "rivet/github/github_api.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "rivet/common/service_hosts.h"
#include "rivet/github/github_client.h"
#include "rivet/response_budget/json_measure.h"

namespace tessel::rivet {

using nlohmann::json;

// A missing path is an error, whereas null for either optional argument counts as absent. Unknown
// keys are ignored.
MessageOr<GithubApiArgs> parse_github_api_args(const json& arguments) {
  if (!arguments.is_object()) return fail_text("failed to deserialize parameters: expected an object");
  GithubApiArgs args;
  const auto path = arguments.find("path");
  if (path == arguments.end() || !path->is_string()) {
    return fail_text("failed to deserialize parameters: missing field `path`");
  }
  args.path = path->get<std::string>();
  if (const auto repo = arguments.find("repo_name"); repo != arguments.end() && !repo->is_null()) {
    if (!repo->is_string()) return fail_text("failed to deserialize parameters: repo_name: expected a string");
    args.repo_name = repo->get<std::string>();
  }
  if (const auto cap = arguments.find("truncate_at"); cap != arguments.end() && !cap->is_null()) {
    // Accepts signed storage too, as long as the value is not negative; otherwise the unsigned
    // read below would turn -1 into a huge limit.
    if (!cap->is_number_unsigned() && !(cap->is_number_integer() && cap->get<std::int64_t>() >= 0)) {
      return fail_text("failed to deserialize parameters: truncate_at: expected a non-negative integer");
    }
    args.truncate_at = cap->get<std::uint64_t>();
  }
  return args;
}

json github_api_schema() {
  return json{
      {"type", "object"},
      {"required", {"path"}},
      {"properties",
       {{"path",
         {{"type", "string"},
          {"description",
           "API path, with or without a leading slash. Repo-relative paths\n(e.g. \"pulls?state=open\", "
           "\"commits/abc\", \"branches\",\n\"compare/main...x\") are prefixed with /repos/<repo_name>/. "
           "Top-level\nresources (\"search/issues?q=...\", \"users/octocat\", \"repos/o/r\") pass\nthrough. A "
           "leading slash is accepted on either form — \"/repos/o/r\"\nand \"repos/o/r\" resolve "
           "identically."}}},
        {"repo_name",
         {{"type", {"string", "null"}}, {"description", "org/repo override; defaults to the active server repo."}}},
        {"truncate_at",
         {{"type", {"integer", "null"}},
          {"minimum", 0},
          {"description", "Truncate response body at N chars (default 80,000)."}}}}}};
}

// One leading slash is dropped before the prefixes are compared, so "/repos/o/r" and "repos/o/r"
// give the same URL. For repository o/r, "branches" becomes "repos/o/r/branches" under the API
// base.
std::string github_api_url(std::string_view repo, std::string_view path) {
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  for (std::string_view prefix : {"search/", "users/", "orgs/", "gists/", "rate_limit", "repos/"}) {
    if (path.substr(0, prefix.size()) == prefix) return fmt::format("{}/{}", service_hosts().api, path);
  }
  return fmt::format("{}/repos/{}/{}", service_hosts().api, repo, path);
}

std::string github_api_request(std::string_view repo, std::string_view path, std::uint64_t truncate_at) {
  // The repository is checked even when the path is a top-level one that does not use it.
  if (auto error = validate_repo_name(repo)) return *error;
  auto value = github_get_json(github_api_url(repo, path));
  if (!value.ok()) return value.message();
  // The replace handler substitutes invalid UTF-8, where the default one would throw.
  std::string text = value->dump(2, ' ', false, json::error_handler_t::replace);
  // Beyond this point the text is longer than the limit, so text[cut] is a valid read. If a
  // two-byte character fills bytes 9 and 10 and the limit is 10, byte 10 is a continuation byte
  // and the cut moves back to 9.
  if (text.size() <= truncate_at) return text;
  // Cut at the largest character boundary not above the limit.
  std::size_t cut = static_cast<std::size_t>(truncate_at);
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  // The note is added after the cut, so the result can exceed truncate_at by its length.
  return text + "\n\n... (truncated, refine your query)";
}

std::string github_api_tool(const GithubApiArgs& args,
                            const std::function<std::optional<std::string>()>& default_repo) {
  auto repo = resolve_repo_name(default_repo, args.repo_name);
  if (!repo.ok()) return repo.message();
  // The default limit is applied here, not in the parser, so truncate_at stays empty when the
  // caller gave none. An explicit 0 is kept and leaves just the note.
  return github_api_request(*repo, args.path, args.truncate_at.value_or(80000));
}

}  // namespace tessel::rivet
