// The requests of a screen: the stargazer listing, each person's portfolio,
// follower counts, stack co-location probes, contributions to other people's
// repositories, and plain GETs of raw files.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "datatypes/message_or.h"
#include "rivet/screen/screen_records.h"

namespace tessel::rivet::screen {

// Logins, newest stargazer first, without the owner; or an error text (a
// forbidden listing gives the advice to seed on users instead).
MessageOr<std::vector<std::string>> list_stargazers(std::string_view full_name);

struct Portfolio {
  std::vector<RepoSummary> repos;  // at most the cap, in listing order
  bool capped = false;
};
MessageOr<Portfolio> fetch_portfolio(std::string_view login, const FetchConfig& config);

std::optional<std::uint64_t> fetch_followers(std::string_view login);
// How many of the person's original repositories written in a stack language
// (at most `probe_limit` probed) hold every stack language.
std::uint64_t probe_stack_colocation(const PersonProfile& person, const std::vector<std::string>& stack,
                                     std::uint64_t probe_limit);
// Up to 6 "owner/name" of other owners' repositories named by the user's
// recent push, issue, pull-request and commit-comment events.
std::vector<std::string> fetch_contributions(std::string_view login);

// A plain GET (User-Agent only: no token, no retry) of a file on the service's
// raw-content host. A URL elsewhere is refused; bodies are capped.
struct RawFileResult {
  std::optional<std::string> body;
  std::string error;  // set when the request failed
};
RawFileResult raw_file_get(const std::string& url);
// "{raw host}/{full name}/HEAD/{path}".
std::string raw_file_url(std::string_view full_name, std::string_view path);

}  // namespace tessel::rivet::screen
