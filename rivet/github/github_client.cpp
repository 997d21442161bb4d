/*
 * Talks to the GitHub REST and GraphQL APIs and works out which repository a call is about. REST
 * reads go through one retry loop that builds a new request per attempt; the JSON and paginated
 * getters then turn its outcome into a value or an error text. GraphQL is sent once, without that
 * loop. The remaining functions parse Link headers and git remotes, check repository names,
 * estimate JSON sizes and decide whether the GitHub tools are offered.
 */
#include "rivet/github/github_client.h"

#include <fmt/format.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <thread>

#include "rivet/common/service_hosts.h"
#include "rivet/github/http_client.h"
#include "rivet/server/workspace/git_process.h"

namespace tessel::rivet {

using nlohmann::json;

// GH_TOKEN is consulted when GITHUB_TOKEN is unset or not valid UTF-8. An empty GITHUB_TOKEN
// counts as set, so it gives no token at all rather than falling back.
std::optional<std::string> github_token() {
  const char* primary = std::getenv("GITHUB_TOKEN");
  const char* chosen = primary;
  if (primary == nullptr || !is_valid_utf8(primary)) chosen = std::getenv("GH_TOKEN");
  if (chosen == nullptr || *chosen == '\0') return std::nullopt;
  return std::string(chosen);
}

// One mutable policy for the whole process: a change made through the reference affects later
// calls from anywhere, which is how tests replace the sleep.
RetryPolicy& github_retry_policy() {
  static RetryPolicy policy;
  return policy;
}

namespace {

std::string_view trim_blank(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

HttpRequest rest_get(std::string url) {
  HttpRequest request;
  request.url = std::move(url);
  request.headers = {{"Accept", "application/vnd.github+json"}, {"User-Agent", "rivet"}};
  request.bearer_token = github_token();
  return request;
}

// No response at all means the transport failed, which may pass, as may 429 and the 5xx range.
// Other statuses, including a 403 for a rate limit, go back to the caller at once.
bool retryable(const HttpOutcome& outcome) {
  if (!outcome.response) return true;
  const long s = outcome.response->status;
  return s == 429 || (s >= 500 && s <= 599);
}

}  // namespace

// Returns the last outcome whether it succeeded or not, so callers must check both for a missing
// response and for a status of 400 or more.
HttpOutcome call_with_retry(const std::string& url) {
  const RetryPolicy& policy = github_retry_policy();
  auto delay = policy.first_delay;
  for (int attempt = 0;; ++attempt) {
    HttpOutcome outcome = http_send(rest_get(url));  // the token is read for every attempt
    if (outcome.response && outcome.response->status < 400) return outcome;
    // The attempt count starts at 0, so max_retries of 3 allows four requests in total. This test
    // stands before the pause, so no time is spent waiting after the last one.
    if (!retryable(outcome) || attempt >= policy.max_retries) return outcome;
    if (policy.sleep) {
      policy.sleep(delay);
    } else {
      std::this_thread::sleep_for(delay);
    }
    // Doubles up to the cap: a first delay of 1 s with a maximum of 5 s gives pauses of 1, 2, 4,
    // 5, 5 s.
    delay = std::min(delay * 2, policy.max_delay);
  }
}

// Keeps the unreserved characters of URLs and encodes the rest byte by byte, so "a/b c" becomes
// "a%2Fb%20c" and a two-byte UTF-8 character becomes two escapes. A slash is encoded too, so whole
// paths must not be passed in.
std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    // Without the unsigned conversion, a byte above 127 could be negative and the shift below
    // would index outside kHex.
    const auto b = static_cast<unsigned char>(c);
    if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' || b == '.' ||
        b == '_' || b == '~') {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
    }
  }
  return out;
}

namespace {

std::string lower_ascii(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// Gives the text for a 403 and nullopt for other statuses, which lets callers go on to their own
// messages. The rate limit is looked for first, in the body and in any letter case, so it wins
// over the permissions header.
std::optional<std::string> forbidden_text(const HttpResponse& response, std::string_view rate_limit_text) {
  if (response.status != 403) return std::nullopt;
  if (lower_ascii(response.body).find("rate limit") != std::string::npos) return std::string(rate_limit_text);
  std::string permissions = response.header("x-accepted-github-permissions").value_or("");
  permissions = std::string(trim_blank(permissions));
  // A header that is missing or holds just blanks leads to the plain message below.
  if (!permissions.empty()) {
    return fmt::format(
        "GitHub API forbidden: {} (GitHub reports this endpoint requires x-accepted-github-permissions: {} — a "
        "fine-grained PAT must grant exactly those permissions, a classic token the matching scope)",
        response.body, permissions);
  }
  return fmt::format("GitHub API forbidden: {}", response.body);
}

std::string status_description(const HttpResponse& response) {
  std::string text = fmt::format("{}: status code {}", response.url, response.status);
  if (response.redirected_from) text += fmt::format(" (redirected from {})", *response.redirected_from);
  return text;
}

namespace {

constexpr std::string_view kRestRateLimitText =
    "GitHub API rate limit exceeded. Set GITHUB_TOKEN or GH_TOKEN env var for higher limits.";

// The getters report bad JSON as an error text with their own prefix, so the parser's exception is
// caught here.
MessageOr<json> parse_body(const std::string& body, std::string_view prefix) {
  try {
    return json::parse(body);
  } catch (const json::parse_error& e) {
    return fail_text(fmt::format("{}{}", prefix, e.what()));
  }
}

// Reads the page number from the query of a "last" link: "?per_page=100&page=7" gives 7. Keys are
// compared whole, so per_page is not mistaken for page.
std::optional<std::uint64_t> page_of_last(std::string_view url) {
  const std::size_t q = url.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view query = url.substr(q + 1);
  query = query.substr(0, query.find('?'));
  while (true) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const std::size_t eq = pair.find('=');
    if (eq != std::string_view::npos && pair.substr(0, eq) == "page") {
      std::string_view digits = pair.substr(eq + 1);
      // One leading plus sign is accepted, so "+7" reads as 7.
      if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
      std::uint64_t value = 0;
      bool ok = !digits.empty();
      for (const char c : digits) {
        if (c < '0' || c > '9' || value > (UINT64_MAX - static_cast<std::uint64_t>(c - '0')) / 10) {
          ok = false;
          break;
        }
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
      }
      // A page value that is empty, not numeric or too large does not end the search; a later page
      // parameter may still be used.
      if (ok) return value;
    }
    if (amp == std::string_view::npos) return std::nullopt;
    query.remove_prefix(amp + 1);
  }
}

}  // namespace

MessageOr<json> github_get_json(std::string_view path_or_url) {
  // Text that starts with "http" is taken as a full URL; anything else is appended to the API
  // base.
  const std::string url = path_or_url.substr(0, 4) == "http" ? std::string(path_or_url)
                                                             : service_hosts().api + "/" + std::string(path_or_url);
  const HttpOutcome outcome = call_with_retry(url);
  if (!outcome.response) return fail_text(fmt::format("GitHub API error: {}", outcome.transport_error));
  const HttpResponse& response = *outcome.response;
  if (response.status >= 400) {
    // Must come before the general message, which would otherwise hide the rate-limit and
    // permission hints of a 403.
    if (auto forbidden = forbidden_text(response, kRestRateLimitText)) return fail_text(*forbidden);
    if (response.status == 404) return fail_text(fmt::format("Not found: {}", path_or_url));
    return fail_text(fmt::format("GitHub API error ({}): {}", response.status, response.body));
  }
  return parse_body(response.body, "JSON parse error: ");
}

// Here head and tail count pages, not items. The front pages are read by following "next" links,
// then the tail pages are requested by number. An error on a front page fails the whole call and
// drops what was gathered.
MessageOr<std::vector<json>> github_get_paginated(std::string_view path, std::uint64_t head, std::uint64_t tail) {
  const std::string base = service_hosts().api + "/" + std::string(path);
  // Without head and tail all pages are read. With a tail alone the first page is still fetched,
  // because its Link header tells the number of the last one.
  const std::uint64_t front_budget = head > 0 ? head : (tail == 0 ? UINT64_MAX : 1);
  std::vector<json> items;
  std::string url = base;
  std::optional<std::uint64_t> last;
  for (std::uint64_t index = 0;; ++index) {
    const HttpOutcome outcome = call_with_retry(url);
    if (!outcome.response) return fail_text(fmt::format("GitHub API error: {}", outcome.transport_error));
    const HttpResponse& response = *outcome.response;
    if (response.status >= 400) {
      if (auto forbidden = forbidden_text(response, kRestRateLimitText)) return fail_text(*forbidden);
      return fail_text(fmt::format("GitHub API error: {}", status_description(response)));
    }
    const auto link = response.header("link");
    auto page = parse_body(response.body, "JSON parse error: ");
    if (!page.ok()) return fail_text(page.message());
    // A page that is valid JSON but no array adds no items, and its links are still followed.
    if (page->is_array()) {
      for (auto& element : *page) items.push_back(std::move(element));
    }
    // The last page is taken from the first response. Without a usable "last" link there, the tail
    // step is skipped.
    if (index == 0 && link) {
      if (const auto last_url = link_for_rel(*link, "last")) last = page_of_last(*last_url);
    }
    if (index + 1 == front_budget || !link) break;
    const auto next = link_for_rel(*link, "next");
    if (!next) break;
    url = *next;
  }
  if (tail > 0 && last) {
    // With 10 pages, head 2 and tail 3, gap_end is 7, so pages 8 to 10 are read and the marker is
    // added because 7 is above 2. With head 8 the start becomes 8, so page 8 is not read twice,
    // and there is no marker. The comparison with last keeps the subtraction from wrapping.
    const std::uint64_t gap_end = tail >= *last ? 0 : *last - tail;
    const std::uint64_t start = std::max(head, gap_end);
    if (start < *last) {
      // The path may already carry a query, and then the page number must be joined with "&".
      const char* separator = base.find('?') != std::string::npos ? "&" : "?";
      for (std::uint64_t p = start + 1; p <= *last; ++p) {
        const HttpOutcome outcome = call_with_retry(fmt::format("{}{}page={}", base, separator, p));
        // Unlike a front page, a tail page that fails or does not parse is left out and the others
        // are kept.
        if (!outcome.response || outcome.response->status >= 400) continue;
        json page = json::parse(outcome.response->body, nullptr, false);
        if (page.is_discarded()) continue;
        if (page.is_array()) {
          for (auto& element : page) items.push_back(std::move(element));
        }
      }
      // The marker is the last item, after the tail, not at the place of the gap. Callers must
      // recognise it by its key, as it is no API element.
      if (gap_end > head) items.push_back(json{{"_skipped_middle", true}});
    }
  }
  return items;
}

// Returns the "data" member alone. A token is required up front, so without one no request is
// made.
MessageOr<json> github_graphql(std::string_view document, const json& variables) {
  const auto token = github_token();
  if (!token) return fail_text("GitHub token required for Discussions (GraphQL API). Set GITHUB_TOKEN or GH_TOKEN.");
  HttpRequest request;
  request.method = "POST";
  request.url = service_hosts().api + "/graphql";
  request.headers = {{"User-Agent", "rivet"}, {"Content-Type", "application/json"}};
  request.suppress_accept = true;
  request.bearer_token = token;
  request.body = json{{"query", document}, {"variables", variables}}.dump();
  const HttpOutcome outcome = http_send(request);
  if (!outcome.response) return fail_text(fmt::format("GitHub GraphQL error: {}", outcome.transport_error));
  const HttpResponse& response = *outcome.response;
  if (response.status == 401) return fail_text("GitHub token is invalid or expired. Check GITHUB_TOKEN / GH_TOKEN.");
  if (response.status >= 400)
    return fail_text(fmt::format("GitHub GraphQL error ({}): {}", response.status, response.body));
  auto parsed = parse_body(response.body, "GraphQL JSON parse error: ");
  if (!parsed.ok()) return fail_text(parsed.message());
  const json& doc = *parsed;
  if (doc.is_object()) {
    // GraphQL can report errors in the body of a successful HTTP response. They are checked before
    // the data, so a partial answer that comes with errors counts as failed.
    const auto errors = doc.find("errors");
    if (errors != doc.end() && errors->is_array() && !errors->empty()) {
      const json& first = (*errors)[0];
      const bool has_message = first.is_object() && first.contains("message") && first["message"].is_string();
      return fail_text(fmt::format("GitHub GraphQL error: {}",
                                   has_message ? first["message"].get<std::string>() : "Unknown GraphQL error"));
    }
    // A "data" member that is null is returned as JSON null, not as an error.
    if (const auto data = doc.find("data"); data != doc.end()) return *data;
  }
  return fail_text("GitHub GraphQL: no 'data' in response");
}

// Walks the comma-separated parts of a Link header and returns the text between the angle brackets
// of the first part with the wanted rel. For "<A>; rel="next", <B>; rel="last"" and rel "last"
// this gives B.
std::optional<std::string> link_for_rel(std::string_view header, std::string_view rel) {
  const std::string needle = fmt::format("rel=\"{}\"", rel);
  while (true) {
    const std::size_t comma = header.find(',');
    const std::string_view part = header.substr(0, comma);
    if (part.find(needle) != std::string_view::npos) {
      const std::size_t open = part.find('<');
      if (open == std::string_view::npos) return std::nullopt;
      const std::size_t close = part.find('>', open + 1);
      if (close == std::string_view::npos) return std::nullopt;
      return std::string(part.substr(open + 1, close - open - 1));
    }
    if (comma == std::string_view::npos) return std::nullopt;
    header.remove_prefix(comma + 1);
  }
}

// Gives "owner/repo" when the origin remote lies on the configured web host, and nullopt when git
// fails, the host differs or the path has another shape.
std::optional<std::string> git_remote_origin_url(const std::filesystem::path& dir) {
  GitRun run = run_git_at({"remote", "get-url", "origin"}, dir);
  if (!run.output || !run.output->succeeded()) return std::nullopt;
  const std::string url = lossy_trimmed(run.output->out);
  const std::string host = service_hosts().web_host();
  std::string_view rest;
  if (url.rfind("git@" + host + ":", 0) == 0) {
    rest = std::string_view(url).substr(host.size() + 5);
  } else if (url.rfind("https://" + host + "/", 0) == 0) {
    rest = std::string_view(url).substr(host.size() + 9);
  } else if (url.rfind("http://" + host + "/", 0) == 0) {
    rest = std::string_view(url).substr(host.size() + 8);
  } else {
    return std::nullopt;
  }
  // Remotes may carry the suffix or not, and both must name the same repository: "o/r.git" becomes
  // "o/r".
  if (rest.size() > 4 && rest.substr(rest.size() - 4) == ".git") rest.remove_suffix(4);
  const std::size_t slash = rest.find('/');
  // Requires one slash with text on both sides, so "o/", "/r" and "o/r/s" are refused.
  if (slash == std::string_view::npos || slash == 0 || slash + 1 >= rest.size() ||
      rest.find('/', slash + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  return std::string(rest);
}

// The result is the error text, so nullopt means the name is valid. Callers that test it as a
// boolean must keep this sense in mind.
std::optional<std::string> validate_repo_name(std::string_view name) {
  const std::size_t slash = name.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == name.size() ||
      name.find('/', slash + 1) != std::string_view::npos) {
    return std::string(kInvalidRepoNameText);
  }
  return std::nullopt;
}

// The first source that gives a name decides: the argument, then the configured default, then the
// git remote of the working directory. A malformed argument or default is reported as an error
// rather than passed over for the next source.
MessageOr<std::string> resolve_repo_name(const std::function<std::optional<std::string>()>& default_repo,
                                         const std::optional<std::string>& repo_name) {
  auto checked = [](const std::string& name) -> MessageOr<std::string> {
    if (auto error = validate_repo_name(name)) return fail_text(*error);
    return name;
  };
  if (repo_name) return checked(*repo_name);
  if (default_repo) {
    if (auto name = default_repo()) return checked(*name);
  }
  if (auto origin = git_remote_origin_url(".")) {
    if (!validate_repo_name(*origin)) return *origin;
  }
  return fail_text(fmt::format(
      "No active repository. Pass `repo_name='org/repo'`, configure a default in the server, or run from a directory "
      "whose git remote points at {}.",
      service_hosts().web_host()));
}

// Estimates the length of the compact JSON text without serialising whole containers. Escapes are
// not counted, so a string with many of them comes out too small.
std::uint64_t estimate_json_size(const json& value) {
  switch (value.type()) {
    case json::value_t::null: return 4;
    case json::value_t::boolean: return value.get<bool>() ? 4 : 5;
    case json::value_t::string: return value.get_ref<const std::string&>().size() + 2;
    case json::value_t::array: {
      std::uint64_t n = 2;
      // Adds one for a comma after each element, the last included: [1,2] counts 6 where the text
      // has 5 bytes.
      for (const auto& element : value) n += estimate_json_size(element) + 1;
      return n;
    }
    case json::value_t::object: {
      std::uint64_t n = 2;
      // The 4 covers the two quotes of the key, the colon and a comma, so {"a":1} counts 8 for 7
      // bytes.
      for (auto it = value.begin(); it != value.end(); ++it) n += it.key().size() + estimate_json_size(*it) + 4;
      return n;
    }
    default: return value.dump().size();
  }
}

// The manifest setting is checked before the token, so a user who never enabled the tools is not
// told about a missing token.
GithubToolsGate github_tools_gate(bool builtins_github) {
  if (!builtins_github) {
    return {false,
            "GitHub tools disabled (default) — set `builtins.github: true` in the manifest to register github_issues "
            "/ github_api / screen_stargazers."};
  }
  if (!github_token()) {
    return {false,
            "`builtins.github: true` is set but no GitHub token is reachable — github_issues / github_api tools "
            "hidden from the agent. Set GITHUB_TOKEN (env or the manifest's env_file) and restart to enable them."};
  }
  return {true, std::nullopt};
}

}  // namespace tessel::rivet
