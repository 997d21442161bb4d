/*
 * Turns GitHub issues, pull requests and discussions into one-line summaries and lists a
 * repository's newest or most recently updated ones. Issues and pull requests come from the REST
 * API and discussions from GraphQL, so the two shapes have separate date and label paths that meet
 * in shared helpers. The helpers accept missing or mistyped fields and supply a fallback, so one
 * odd item does not spoil a listing. Failures are returned as text in place of the listing. The
 * line formatters outside the anonymous namespaces also serve the search code.
 */
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "rivet/github/github_client.h"
#include "rivet/github/github_issues.h"
#include "rivet/response_budget/json_measure.h"

namespace tessel::rivet {

using nlohmann::json;

// This selection is spliced into both the list and the search document, and discussion_line reads
// these same names. A field removed here would silently vanish from the printed lines, because the
// lookups treat it as missing.
const std::string_view kDiscussionNodeFields =
    "        number\n"
    "        title\n"
    "        author { login }\n"
    "        createdAt\n"
    "        closed\n"
    "        comments { totalCount }\n"
    "        category { name }\n"
    "        labels(first: 5) { nodes { name } }\n"
    "        answer { id }\n";

namespace {

std::string plural(std::size_t count) { return count == 1 ? "" : "s"; }

// Looks up one key, or a key inside a nested object when b is given, and returns null instead of
// throwing when a step is missing or not an object. The pointer refers into item, so item must
// outlive it. A key holding JSON null gives a non-null pointer, so callers still have to check the
// type.
const json* member(const json& item, std::string_view a, std::string_view b = {}) {
  if (!item.is_object()) return nullptr;
  const auto it = item.find(std::string(a));
  if (it == item.end()) return nullptr;
  if (b.empty()) return &*it;
  if (!it->is_object()) return nullptr;
  const auto inner = it->find(std::string(b));
  return inner == it->end() ? nullptr : &*inner;
}

std::string text_of(const json* v) { return v != nullptr && v->is_string() ? v->get<std::string>() : ""; }

// A missing or unusable number becomes 0, which prints as "#0" in a line and hides the comment
// part.
std::uint64_t number_of(const json* v) { return v != nullptr ? json_unsigned(*v).value_or(0) : 0; }

// A null user is not an object, so the nested lookup fails and the fallback covers it just like an
// absent user.
std::string login_of(const json& item, std::string_view who) {
  const json* login = member(item, who, "login");
  return login != nullptr && login->is_string() ? login->get<std::string>() : "(deleted)";
}

// UTF-8 continuation bytes have the top bits 10, so a match on 0x80 under the mask 0xC0 means the
// index is inside a character. For example, 0xA9 gives 0x80 and is refused, as is an index at or
// past the end.
bool char_starts_at(const std::string& s, std::size_t i) {
  return i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80;
}

// Keeps the day part, so "2024-05-01T10:00:00Z" gives "2024-05-01". A text of ten bytes or fewer,
// or one where the cut would split a character, is returned whole.
std::string rest_date(const json& item) {
  const json* d = member(item, "created_at");
  if (d == nullptr || !d->is_string()) return "";
  const std::string s = d->get<std::string>();
  return s.size() > 10 && char_starts_at(s, 10) ? s.substr(0, 10) : s;
}

// Stricter than rest_date: a text shorter than ten bytes, or one that would be split inside a
// character, gives an empty date.
std::string graphql_date(const json& node) {
  const std::string s = text_of(member(node, "createdAt"));
  if (s.size() == 10) return s;
  return s.size() > 10 && char_starts_at(s, 10) ? s.substr(0, 10) : "";
}

std::string comments_field(const json* count) {
  const std::uint64_t n = number_of(count);
  return n > 0 ? fmt::format(", {} comment{}", n, plural(n)) : "";
}

// The result carries its own leading blank, so callers can append it directly after the number and
// an item without labels leaves no gap.
std::string labels_from(const json* labels) {
  std::string joined;
  if (labels != nullptr && labels->is_array()) {
    for (const json& label : *labels) {
      const json* name = member(label, "name");
      if (name == nullptr || !name->is_string()) continue;
      if (!joined.empty()) joined += ", ";
      joined += name->get<std::string>();
    }
  }
  return joined.empty() ? "" : " [" + joined + "]";
}

}  // namespace

std::string format_labels(const json& item) { return labels_from(member(item, "labels")); }

std::string format_issue_line(const json& item) {
  return fmt::format("  #{}{} {} — {} ({}{})", number_of(member(item, "number")), format_labels(item),
                     text_of(member(item, "title")), login_of(item, "user"), rest_date(item),
                     comments_field(member(item, "comments")));
}

// Used where issues and pull requests share one listing, so the [PR] mark is what tells them
// apart.
std::string mixed_pr_line(const json& item) {
  return fmt::format("  #{}{} [PR] {} — {} ({}{})", number_of(member(item, "number")), format_labels(item),
                     text_of(member(item, "title")), login_of(item, "user"), rest_date(item),
                     comments_field(member(item, "comments")));
}

// The markers keep the order category, labels, [answered], [closed]. Listings pass with_closed as
// true and searches pass false.
std::string discussion_line(const json& node, bool with_closed) {
  const std::string category = text_of(member(node, "category", "name"));
  // An unanswered discussion has a null answer, so the key being present is not enough to print
  // [answered].
  const json* answer = member(node, "answer");
  const json* closed = member(node, "closed");
  return fmt::format("  #{}{}{}{}{} {} — {} ({}{})", number_of(member(node, "number")),
                     category.empty() ? "" : " [" + category + "]", labels_from(member(node, "labels", "nodes")),
                     answer != nullptr && !answer->is_null() ? " [answered]" : "",
                     with_closed && closed != nullptr && closed->is_boolean() && closed->get<bool>() ? " [closed]" : "",
                     text_of(member(node, "title")), login_of(node, "author"), graphql_date(node),
                     comments_field(member(node, "comments", "totalCount")));
}

namespace {

// Used when only pull requests are listed, so it drops the [PR] mark and adds draft state and
// branches, as in "#12 [draft] Title — alice (2024-05-01) feature -> main". The arrow needs both
// branch names.
std::string pr_line(const json& item) {
  const json* draft = member(item, "draft");
  const std::string head = text_of(member(item, "head", "ref"));
  const std::string base = text_of(member(item, "base", "ref"));
  return fmt::format("  #{}{}{} {} — {} ({}{}){}", number_of(member(item, "number")), format_labels(item),
                     draft != nullptr && draft->is_boolean() && draft->get<bool>() ? " [draft]" : "",
                     text_of(member(item, "title")), login_of(item, "user"), rest_date(item),
                     comments_field(member(item, "comments")),
                     !head.empty() && !base.empty() ? fmt::format(" {} -> {}", head, base) : "");
}

// The two "{}" marks are filled by text replacement in order of appearance, first the sort field
// and then the node fields. fmt::format would not do, because it would read GraphQL's own braces
// as format fields.
constexpr std::string_view kDiscussionListDocument =
    "query($owner: String!, $repo: String!, $first: Int!, $states: [DiscussionState!]) {\n"
    "  repository(owner: $owner, name: $repo) {\n"
    "    discussions(first: $first, states: $states, orderBy: {field: {}, direction: DESC}) {\n"
    "      nodes {\n"
    "{}"
    "      }\n"
    "    }\n"
    "  }\n"
    "}";

// The repo goes in as given, so the slash in "o/r" remains a path separator.
std::string rest_list_path(std::string_view repo, std::string_view what, std::string_view state, std::string_view sort,
                           std::uint64_t n, const std::optional<std::string>& labels) {
  // Values are percent-encoded, so a label with blanks or a "&" cannot
  // change the request's other parameters.
  std::string path = fmt::format("repos/{}/{}?state={}&sort={}&direction=desc&per_page={}", repo, what,
                                 percent_encode(state), percent_encode(sort), n);
  if (labels && !labels->empty()) path += "&labels=" + percent_encode(*labels);
  return path;
}

}  // namespace

std::string github_list(std::string_view repo, std::string_view kind, std::string_view state, std::string_view sort,
                        std::uint64_t limit, const std::optional<std::string>& labels) {
  // GitHub serves at most 100 entries per page and only one page is requested, so a limit of 250
  // yields at most 100.
  const std::uint64_t n = std::min<std::uint64_t>(limit, 100);
  if (kind == "discussion") {
    // GraphQL wants owner and name as separate variables, while the REST path takes them joined,
    // so only this branch needs the slash.
    const std::size_t slash = repo.find('/');
    if (slash == std::string_view::npos) return fmt::format("Invalid repo format: {}", repo);
    std::string document(kDiscussionListDocument);
    // The sort field must be replaced first, since each find takes the first "{}" still left in
    // the document.
    document.replace(document.find("{}"), 2, sort == "updated" ? "UPDATED_AT" : "CREATED_AT");
    document.replace(document.find("{}"), 2, kDiscussionNodeFields);
    // Any state other than open or closed becomes JSON null, which applies no state filter.
    const json states = state == "open" ? json::array({"OPEN"}) : state == "closed" ? json::array({"CLOSED"}) : json();
    auto data = github_graphql(
        document,
        json{{"owner", repo.substr(0, slash)}, {"repo", repo.substr(slash + 1)}, {"first", n}, {"states", states}});
    if (!data.ok()) return data.message();
    const json* repository = member(*data, "repository");
    // The API can answer with a null repository. The nested lookup then gives null and ends in the
    // "No ... discussions" text.
    const json* nodes = repository != nullptr ? member(*repository, "discussions", "nodes") : nullptr;
    if (nodes == nullptr || !nodes->is_array() || nodes->empty()) {
      return fmt::format("No {} discussions in {}.", state, repo);
    }
    std::string out = fmt::format("{} discussion{} in {} ({}):\n", nodes->size(), plural(nodes->size()), repo, state);
    for (const json& node : *nodes) out += discussion_line(node, true) + "\n";
    return out;
  }
  const bool pulls = kind == "pr";
  auto value =
      github_get_json(rest_list_path(repo, pulls ? "pulls" : "issues", state, sort, n, pulls ? std::nullopt : labels));
  if (!value.ok()) return value.message();
  if (!value->is_array()) return "Unexpected response format.";
  // These pointers refer into the parsed reply, which stays alive and unchanged until the function
  // returns.
  std::vector<const json*> items;
  for (const json& item : *value) {
    // GitHub's issues endpoint also returns pull requests, marked by this key. They are dropped
    // after the page is fetched, so an issue list can hold fewer than n entries, or none at all.
    if (kind == "issue" && item.is_object() && item.contains("pull_request")) continue;
    items.push_back(&item);
  }
  const std::string noun = kind == "issue" ? "issue" : pulls ? "pull request" : "item";
  if (items.empty()) {
    return fmt::format("No {} {} in {}.", state,
                       kind == "issue" ? "issues"
                       : pulls         ? "pull requests"
                                       : "issues or pull requests",
                       repo);
  }
  std::string out = fmt::format("{} {}{} in {} ({}):\n", items.size(), noun, plural(items.size()), repo, state);
  for (const json* item : items) {
    if (pulls) {
      out += pr_line(*item);
    } else if (kind != "issue" && item->is_object() && item->contains("pull_request")) {
      out += mixed_pr_line(*item);
    } else {
      out += format_issue_line(*item);
    }
    out += "\n";
  }
  return out;
}

}  // namespace tessel::rivet
