/*
 * Makes the network requests of a screen and reduces each reply to the values the screen keeps.
 * The stargazer and portfolio listings report a failure as a message, while the follower,
 * co-location and contribution lookups turn it into nullopt, a lower count or an empty list, so a
 * failed enrichment leaves a gap instead of an error. Logins and owners are compared in lower
 * case. Raw files take a separate path that builds its own HTTP request instead of using the
 * GitHub client calls.
 */
#include "rivet/screen/screen_fetches.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "datatypes/text_util.h"
#include "datatypes/unicode_chars.h"
#include "rivet/common/service_hosts.h"
#include "rivet/github/github_client.h"
#include "rivet/github/http_client.h"
#include "rivet/screen/repo_summary.h"

namespace tessel::rivet::screen {

namespace {

using cypher::exec::to_lower_full;
using nlohmann::json;

constexpr std::size_t kMaxContributions = 6;
// 8 shifted left by 20 bits is 8,388,608 bytes, or 8 MiB.
constexpr std::size_t kRawFileCap = std::size_t{8} << 20;

constexpr std::string_view kContributionEvents[] = {"PushEvent", "IssuesEvent", "PullRequestEvent",
                                                    "CommitCommentEvent"};

// Without a slash, find gives npos and the whole text comes back.
std::string owner_of(std::string_view full_name) { return std::string(full_name.substr(0, full_name.find('/'))); }

}  // namespace

MessageOr<std::vector<std::string>> list_stargazers(std::string_view full_name) {
  // The name becomes part of the request path, so it is checked before a request is made.
  if (auto error = validate_repo_name(full_name)) return fail_text(*error);
  auto items = github_get_paginated(fmt::format("repos/{}/stargazers?per_page=100", full_name), 0, 0);
  if (!items.ok()) {
    // The refusal is recognised by the client's wording, so changing that message there would
    // silently drop the advice below.
    if (items.message().find("GitHub API forbidden") == std::string::npos) return fail_text(items.message());
    return fail_text(fmt::format(
        "{}\n\nListing stargazers over the REST API needs a classic token with the `repo` scope, or a fine-grained "
        "PAT granting Contents: Read and write on {} — GitHub gates the public star list behind `contents=write`. To "
        "avoid widening the token, seed the screen with `users=` instead: `gh api repos/{}/stargazers --paginate --jq "
        "'.[].login'` produces the login list, and `users=` seeding needs no repo permission. The only loss is the "
        "auto-derivation of keywords/stack from the seed repo — pass `keywords=`/`stack=` explicitly to replace it.",
        items.message(), full_name, full_name));
  }
  const std::string owner = to_lower_full(owner_of(full_name));
  std::vector<std::string> logins;
  for (const json& item : *items) {
    if (!item.is_object()) continue;
    const auto login = item.find("login");
    if (login == item.end() || !login->is_string()) continue;
    const auto& text = login->get_ref<const std::string&>();
    // The owner is dropped whatever the letter case, as "OWN" is for own/mypkg. The other logins
    // keep the spelling of the reply.
    if (to_lower_full(text) == owner) continue;
    logins.push_back(text);
  }
  // The service lists the oldest stargazer first.
  std::reverse(logins.begin(), logins.end());
  return logins;
}

MessageOr<Portfolio> fetch_portfolio(std::string_view login, const FetchConfig& config) {
  auto items = github_get_paginated(fmt::format("users/{}/repos?sort=pushed&per_page=100", login), 0, 0);
  if (!items.ok()) return fail_text(items.message());
  Portfolio portfolio;
  const std::uint64_t n = items->size();
  const std::uint64_t keep = std::min(n, config.portfolio_cap);
  portfolio.repos.reserve(keep);
  // An element that is no object still takes a slot, as a default record with an empty name.
  for (std::uint64_t i = 0; i < keep; ++i) portfolio.repos.push_back(parse_repo_summary((*items)[i]));
  // Reaching the cap is enough: with a cap of 100, a listing of 100 gives true and one of 99 gives
  // false.
  portfolio.capped = n >= config.portfolio_cap;
  return portfolio;
}

// An answer of nullopt means the count is unknown, which stays distinct from 0 followers.
std::optional<std::uint64_t> fetch_followers(std::string_view login) {
  auto user = github_get_json(fmt::format("users/{}", login));
  if (!user.ok() || !user->is_object()) return std::nullopt;
  const auto followers = user->find("followers");
  if (followers == user->end() || !followers->is_number_unsigned()) return std::nullopt;
  return followers->get<std::uint64_t>();
}

// Picks original repositories whose main language is one of the stack items, in portfolio order,
// and asks for the full language list of each. With a stack of Go and Java, a Go repository
// listing Go, Java and C counts, and one listing Go alone does not.
std::uint64_t probe_stack_colocation(const PersonProfile& person, const std::vector<std::string>& stack,
                                     std::uint64_t probe_limit) {
  if (probe_limit == 0 || stack.empty()) return 0;
  std::vector<std::string> wanted;
  for (const std::string& item : stack) wanted.push_back(to_lower_full(item));
  std::uint64_t count = 0;
  auto cursor = person.portfolio.begin();
  // A failed or empty reply uses up its attempt too, so at most probe_limit requests go out.
  for (std::uint64_t attempt = 0; attempt < probe_limit; ++attempt) {
    cursor = std::find_if(cursor, person.portfolio.end(), [&](const RepoSummary& repo) {
      return !repo.fork && repo.language && std::any_of(stack.begin(), stack.end(), [&](const std::string& item) {
        return iequals_ascii(*repo.language, item);
      });
    });
    if (cursor == person.portfolio.end()) break;
    // The cursor moves on before the request, so a continue below cannot pick the same repository
    // again.
    const RepoSummary& repo = *cursor++;
    auto languages = github_get_json(fmt::format("repos/{}/{}/languages", person.login, repo.name));
    if (!languages.ok() || !languages->is_object() || languages->empty()) continue;
    std::unordered_set<std::string> present;
    for (const auto& member : languages->items()) present.insert(to_lower_full(member.key()));
    if (std::all_of(wanted.begin(), wanted.end(), [&](const std::string& item) { return present.count(item) > 0; })) {
      ++count;
    }
  }
  return count;
}

std::vector<std::string> fetch_contributions(std::string_view login) {
  std::vector<std::string> names;
  auto events = github_get_json(fmt::format("users/{}/events/public?per_page=100", login));
  if (!events.ok() || !events->is_array()) return names;
  const std::string me = to_lower_full(login);
  for (const json& event : *events) {
    if (!event.is_object()) continue;
    const auto type = event.find("type");
    if (type == event.end() || !type->is_string()) continue;
    const auto& type_text = type->get_ref<const std::string&>();
    if (std::find(std::begin(kContributionEvents), std::end(kContributionEvents), type_text) ==
        std::end(kContributionEvents)) {
      continue;
    }
    const auto repo = event.find("repo");
    if (repo == event.end() || !repo->is_object()) continue;
    const auto name = repo->find("name");
    if (name == repo->end() || !name->is_string()) continue;
    const auto& full_name = name->get_ref<const std::string&>();
    if (to_lower_full(owner_of(full_name)) == me) continue;
    // Keeps the order of first appearance. Duplicates are found by exact text, letter case
    // included.
    if (std::find(names.begin(), names.end(), full_name) == names.end()) names.push_back(full_name);
  }
  if (names.size() > kMaxContributions) names.resize(kMaxContributions);
  return names;
}

std::string raw_file_url(std::string_view full_name, std::string_view path) {
  return fmt::format("{}/{}/HEAD/{}", service_hosts().raw, full_name, path);
}

RawFileResult raw_file_get(const std::string& url) {
  RawFileResult result;
  // The slash belongs to the prefix, so a longer host name that merely begins with the same text
  // does not match.
  const std::string raw_base = service_hosts().raw + "/";
  if (url.compare(0, raw_base.size(), raw_base) != 0) {
    result.error = fmt::format("{}: not on the raw-content host {}", url, service_hosts().raw);
    return result;
  }
  HttpRequest request;
  request.url = url;
  request.headers = {{"User-Agent", "rivet"}};
  request.suppress_accept = true;
  HttpSettings settings;
  settings.max_body_bytes = kRawFileCap;
  HttpOutcome outcome = http_send(request, settings);
  // One of error and body is filled in each branch. A status below 400 counts as success, so an
  // empty file gives a present, empty body, distinct from a failure.
  if (!outcome.response) {
    result.error = outcome.transport_error;
  } else if (outcome.response->status >= 400) {
    result.error = status_description(*outcome.response);
  } else {
    result.body = std::move(outcome.response->body);
  }
  return result;
}

}  // namespace tessel::rivet::screen
