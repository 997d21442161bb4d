// The code-hosting client: token lookup, REST GETs with a bounded retry loop,
// paginated list GETs, GraphQL POSTs, and the translation of every failure
// into a finished sentence for the agent. Nothing is raised: each operation
// returns a JSON value or a message text.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "datatypes/message_or.h"
#include "rivet/github/http_client.h"

namespace tessel::rivet {

// GITHUB_TOKEN, else GH_TOKEN (only when GITHUB_TOKEN is unset or not valid
// UTF-8); an empty value means no token. Read anew at every call.
std::optional<std::string> github_token();

// Pauses of the retry loop: 500, 1000, 2000 ms before the 2nd to 4th attempt.
struct RetryPolicy {
  int max_retries = 3;
  std::chrono::milliseconds first_delay{500};
  std::chrono::milliseconds max_delay{30000};
  std::function<void(std::chrono::milliseconds)> sleep;  // default: this thread sleeps
};
RetryPolicy& github_retry_policy();

// One REST GET with up to three retries (transport failures, 429 and 5xx):
// a response below 400, or the last failure.
HttpOutcome call_with_retry(const std::string& url);
// The three texts of a 403 (rate limit, missing permissions, forbidden);
// `rate_limit_text` differs between the REST reads and the issue search.
std::optional<std::string> forbidden_text(const HttpResponse& response, std::string_view rate_limit_text);
// "{URL}: status code {status}" and " (redirected from {URL})" when it was.
std::string status_description(const HttpResponse& response);
// RFC 3986 percent-encoding of everything but unreserved characters.
std::string percent_encode(std::string_view text);

MessageOr<nlohmann::json> github_get_json(std::string_view path_or_url);
MessageOr<std::vector<nlohmann::json>> github_get_paginated(std::string_view path, std::uint64_t head,
                                                            std::uint64_t tail);
MessageOr<nlohmann::json> github_graphql(std::string_view document, const nlohmann::json& variables);

std::optional<std::string> link_for_rel(std::string_view header, std::string_view rel);
// "owner/repo" of the directory's origin remote on the service's web host.
std::optional<std::string> git_remote_origin_url(const std::filesystem::path& dir);

// The error text for a name that is not two non-empty parts around one "/".
inline constexpr std::string_view kInvalidRepoNameText =
    "Invalid repo name. Use 'org/repo' format, e.g. 'numpy/numpy'.";
std::optional<std::string> validate_repo_name(std::string_view name);

// The repository of one tool call: the given name, else the server's default,
// else the origin of the process's working directory.
MessageOr<std::string> resolve_repo_name(const std::function<std::optional<std::string>()>& default_repo,
                                         const std::optional<std::string>& repo_name);

// Approximate compact JSON length, without writing the text.
std::uint64_t estimate_json_size(const nlohmann::json& value);

// Whether the code-hosting tools are offered, and the start-up text when not.
struct GithubToolsGate {
  bool enabled = false;
  std::optional<std::string> notice;
};
GithubToolsGate github_tools_gate(bool builtins_github);

}  // namespace tessel::rivet
