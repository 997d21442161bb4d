/*
 * Searches issues, pull requests and discussions in one repository and returns the hits as text.
 * The user's query gets GitHub search qualifiers appended, then goes to the REST search endpoint
 * or to GraphQL for discussions. A combined search runs three requests one after another and joins
 * their texts. It recognises an empty result by the opening words of the message, so those
 * wordings are part of the control flow. Failures also come back as text and are kept in the
 * joined answer.
 */
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "rivet/common/service_hosts.h"
#include "rivet/github/github_client.h"
#include "rivet/github/github_issues.h"
#include "rivet/response_budget/json_measure.h"

namespace tessel::rivet {

using nlohmann::json;

namespace {

std::string plural_s(std::size_t count) { return count == 1 ? "" : "s"; }

// Gives 0 for a non-object, a missing key or an unusable value, so callers can use 0 as "not
// there".
std::uint64_t non_negative(const json& object, const char* key) {
  if (!object.is_object()) return 0;
  const auto it = object.find(key);
  return it == object.end() ? 0 : json_unsigned(*it).value_or(0);
}

// The search result is a union type, so the fields sit in an inline fragment, and a node of
// another type comes back without them.
constexpr std::string_view kDiscussionSearchDocument =
    "query($q: String!, $first: Int!) {\n"
    "  search(type: DISCUSSION, query: $q, first: $first) {\n"
    "    discussionCount\n"
    "    nodes {\n"
    "      ... on Discussion {\n"
    "{}"
    "      }\n"
    "    }\n"
    "  }\n"
    "}";

// Works on the raw HTTP outcome so that rate limits, rejected queries and other failures each get
// their own message.
std::string search_issues(std::string_view repo, std::string_view query, std::string_view kind, std::string_view state,
                          const std::optional<std::string>& sort, std::uint64_t limit,
                          const std::optional<std::string>& labels) {
  const std::uint64_t n = std::min<std::uint64_t>(limit, 100);
  // The query and qualifiers are joined before encoding, so the blanks and colons between them
  // stay inside the q parameter.
  std::string url = fmt::format("{}/search/issues?q={}&per_page={}", service_hosts().api,
                                percent_encode(std::string(query) + search_qualifiers(repo, kind, state, labels)), n);
  if (sort) url += "&sort=" + percent_encode(*sort);
  const HttpOutcome outcome = call_with_retry(url);
  if (!outcome.response) return fmt::format("GitHub search error: {}", outcome.transport_error);
  const HttpResponse& response = *outcome.response;
  if (response.status >= 400) {
    // Asked first, because a refusal it recognises gets a more useful text than the bare status.
    // With no value the checks below decide.
    if (auto forbidden = forbidden_text(
            response, "GitHub API rate limit exceeded. Set GITHUB_TOKEN or GH_TOKEN for higher limits.")) {
      return *forbidden;
    }
    // Status 422 means GitHub rejected the query itself, so the body is shown to let the caller
    // correct it.
    if (response.status == 422) return fmt::format("GitHub search validation error: {}", response.body);
    return fmt::format("GitHub search error: {}", status_description(response));
  }
  json doc;
  try {
    doc = json::parse(response.body);
  } catch (const json::parse_error& e) {
    return fmt::format("JSON parse error: {}", e.what());
  }
  const std::uint64_t total = non_negative(doc, "total_count");
  // The contains check must come before the subscript, which on a mutable json object would insert
  // a missing key and on an array would throw.
  const json* items = doc.is_object() && doc.contains("items") ? &doc["items"] : nullptr;
  if (items == nullptr || !items->is_array() || items->empty()) {
    // github_search tests for the opening words "No results", so a change here must be made there
    // too.
    return fmt::format("No results for \"{}\" in {}.", query, repo);
  }
  // The first number counts this page and the second is GitHub's total, as in "1 result (of 9)".
  std::string out = fmt::format("{} result{} (of {}) for \"{}\" in {}:\n", items->size(), plural_s(items->size()),
                                total, query, repo);
  for (const json& item : *items) {
    out += (item.is_object() && item.contains("pull_request") ? mixed_pr_line(item) : format_issue_line(item)) + "\n";
  }
  return out;
}

// Takes no sort, so a sort given to github_search affects only the issue and pull request parts.
std::string search_discussions(std::string_view repo, std::string_view query, std::string_view state,
                               std::uint64_t limit, const std::optional<std::string>& labels) {
  const std::uint64_t n = std::min<std::uint64_t>(limit, 100);
  std::string document(kDiscussionSearchDocument);
  document.replace(document.find("{}"), 2, kDiscussionNodeFields);
  auto data = github_graphql(
      document, json{{"q", std::string(query) + search_qualifiers(repo, "discussion", state, labels)}, {"first", n}});
  if (!data.ok()) return data.message();
  const json* search = data->is_object() && data->contains("search") ? &(*data)["search"] : nullptr;
  const json* nodes =
      search != nullptr && search->is_object() && search->contains("nodes") ? &(*search)["nodes"] : nullptr;
  if (nodes == nullptr || !nodes->is_array() || nodes->empty()) {
    // The opening words "No discussion" are what github_search looks for to leave this part out.
    return fmt::format("No discussion results for \"{}\" in {}.", query, repo);
  }
  std::string out = fmt::format("{} discussion{} (of {}) for \"{}\" in {}:\n", nodes->size(), plural_s(nodes->size()),
                                non_negative(*search, "discussionCount"), query, repo);
  for (const json& node : *nodes) {
    // Nodes that matched no Discussion fragment have no number and would print as an empty "#0"
    // line.
    if (non_negative(node, "number") == 0) continue;
    out += discussion_line(node, false) + "\n";
  }
  return out;
}

}  // namespace

// The result starts with a blank so it can be appended straight to a query. A kind or state
// without a branch here, such as "all", adds nothing.
std::string search_qualifiers(std::string_view repo, std::string_view kind, std::string_view state,
                              const std::optional<std::string>& labels) {
  std::string out = fmt::format(" repo:{}", repo);
  if (kind == "pr") out += " type:pr";
  if (kind == "issue") out += " type:issue";
  if (state == "open") out += " state:open";
  if (state == "closed") out += " state:closed";
  if (labels) {
    std::string_view rest = *labels;
    while (true) {
      const std::size_t comma = rest.find(',');
      // Without a further comma the length is npos, which takes all that is left as the last
      // piece.
      std::string_view piece = rest.substr(0, comma);
      while (!piece.empty() && std::isspace(static_cast<unsigned char>(piece.front()))) piece.remove_prefix(1);
      while (!piece.empty() && std::isspace(static_cast<unsigned char>(piece.back()))) piece.remove_suffix(1);
      if (!piece.empty()) {
        // A label with an inner blank needs quotes, or the search would read its later words as
        // plain query terms.
        out += piece.find(' ') != std::string_view::npos ? fmt::format(" label:\"{}\"", piece)
                                                         : fmt::format(" label:{}", piece);
      }
      // Must leave before the next step: npos + 1 wraps to 0, so nothing would be removed and the
      // loop would never end.
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return out;
}

// Any kind other than the three named ones searches all of them. The limit applies to each
// request, so 20 can give up to 60 entries.
std::string github_search(std::string_view repo, std::string_view query, std::string_view kind, std::string_view state,
                          const std::optional<std::string>& sort, std::uint64_t limit,
                          const std::optional<std::string>& labels) {
  if (kind == "issue" || kind == "pr") return search_issues(repo, query, kind, state, sort, limit, labels);
  if (kind == "discussion") return search_discussions(repo, query, state, limit, labels);
  const std::string r1 = search_issues(repo, query, "issue", state, sort, limit, labels);
  const std::string r2 = search_issues(repo, query, "pr", state, sort, limit, labels);
  // Error texts do not start this way, so they count as content and a failed part stays visible
  // beside the results of the others.
  auto empty = [](const std::string& r) { return r.rfind("No results", 0) == 0; };
  std::string part;
  if (empty(r1) && empty(r2)) {
    // Both messages read the same here, since the text names only the query and the repo, so one
    // is enough.
    part = r1;
  } else if (empty(r1)) {
    part = r2;
  } else if (empty(r2)) {
    part = r1;
  } else {
    part = r1 + "\n\n" + r2;
  }
  const std::string r3 = search_discussions(repo, query, state, limit, labels);
  if (r3.rfind("No discussion", 0) == 0) return part;
  // Discussions replace an empty issue part rather than follow it, so "No results" is never
  // printed above actual hits.
  return empty(part) ? r3 : part + "\n\n" + r3;
}

}  // namespace tessel::rivet
