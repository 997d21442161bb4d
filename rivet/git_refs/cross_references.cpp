/*
 * Finds the issues and pull requests that a text or a JSON record mentions. A text goes through
 * three patterns in turn (page URL, owner/repo#N, bare #N) and the captured pairs land in one
 * std::set, so a pair found several times counts once. A record is first reduced to views of its
 * body strings; their references are then merged with those of its timeline events. Both public
 * functions finish by turning the set into an ordered vector.
 */
#include "rivet/git_refs/cross_references.h"

#include <nlohmann/json.hpp>

#include <set>

#include "rivet/common/regex.h"
#include "rivet/common/service_hosts.h"

namespace tessel::rivet {

using nlohmann::json;

namespace {

// Puts a backslash before regex metacharacters so the host matches literally: "a.b" becomes
// "a\.b", where a plain dot would also accept "axb".
std::string escape_host(std::string_view host) {
  std::string out;
  for (const char c : host) {
    if (std::string_view(".^$|()[]{}*+?\\-/").find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// Compiled once on first use (the URL form with the web host of that moment)
// and shared read-only by all threads.
const Regex& url_pattern() {
  static const std::string host = service_hosts().web_host();
  static const Regex regex = *Regex::compile("https?://" + escape_host(host) +
                                             "/([A-Za-z0-9_.\\-]+/[A-Za-z0-9_.\\-]+)/(?:issues|pull)/(\\d+)");
  return regex;
}
const Regex& short_pattern() {
  static const Regex regex = *Regex::compile("([a-zA-Z0-9_.\\-]+/[a-zA-Z0-9_.\\-]+)#(\\d+)\\b");
  return regex;
}
// The lookbehind refuses a # after a letter, digit or slash, so the #3 of "other/lib#3" is not
// also counted for the caller's repository. The closing \b rejects "#12abc".
const Regex& bare_pattern() {
  static const Regex regex = *Regex::compile("(?<![a-zA-Z0-9/])#(\\d+)\\b");
  return regex;
}

std::optional<std::uint64_t> parse_number(std::string_view digits) {
  std::uint64_t value = 0;
  if (digits.empty()) return std::nullopt;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;  // digits of another script
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying, since unsigned arithmetic would wrap silently. At
    // 1844674407370955161 a further 5 still fits and gives UINT64_MAX; a further 6 returns
    // nullopt.
    if (value > (UINT64_MAX - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  return value;
}

// `bare_repo`: the repository of matches whose only group is the number.
void scan(const Regex& regex, std::string_view text, std::optional<std::string_view> bare_repo,
          std::set<std::pair<std::string, std::uint64_t>>& out) {
  std::size_t from = 0;
  RegexMatch m;
  while (from <= text.size()) {
    const auto outcome = regex.find(text, from, m);
    if (outcome != Regex::Outcome::Match) return;  // no more, or the engine gave up: keep what was found
    // Group 0 is the first capture, not the whole match: the number in the bare form, the
    // repository in the other two, whose number is group 1.
    const auto digits = m.groups.at(bare_repo ? 0 : 1);
    if (auto number = parse_number(digits.value_or(""))) {
      out.emplace(bare_repo ? std::string(*bare_repo) : std::string(m.groups.at(0).value_or("")), *number);
    }
    // After an empty match the search moves on by one, as it would otherwise find the same place
    // forever.
    from = m.end > m.begin ? m.end : m.end + 1;
  }
}

// Gathers the non-empty body strings of the record, its comments and reviews, their replies and
// inline comments, and the replies to those. The views point into the record, which must outlive
// them. Parts of an unexpected type are skipped.
void add_texts(const json& record, std::vector<std::string_view>& texts) {
  auto body_of = [&](const json& object) {
    if (!object.is_object()) return;
    const auto it = object.find("body");
    if (it != object.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
      texts.emplace_back(it->get_ref<const std::string&>());
    }
  };
  auto array_of = [](const json& object, const char* key) -> const json* {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    return it != object.end() && it->is_array() ? &*it : nullptr;
  };
  body_of(record);
  for (const char* list : {"comments", "reviews"}) {
    const json* elements = array_of(record, list);
    if (elements == nullptr) continue;
    for (const json& element : *elements) {
      if (!element.is_object()) continue;
      body_of(element);
      if (const json* replies = array_of(element, "replies")) {
        for (const json& r : *replies) body_of(r);
      }
      if (const json* inline_comments = array_of(element, "inline_comments")) {
        for (const json& c : *inline_comments) {
          body_of(c);
          if (const json* replies = array_of(c, "replies")) {
            for (const json& r : *replies) body_of(r);
          }
        }
      }
    }
  }
}

std::vector<IssueRef> ordered(const std::set<std::pair<std::string, std::uint64_t>>& found) {
  std::vector<IssueRef> refs;
  for (const auto& [repo, number] : found) refs.push_back({repo, number});
  order_issue_refs(refs);
  return refs;
}

}  // namespace

std::vector<IssueRef> references_in_text(std::string_view text, std::string_view repo) {
  std::set<std::pair<std::string, std::uint64_t>> found;
  if (text.empty()) return {};
  scan(url_pattern(), text, std::nullopt, found);
  scan(short_pattern(), text, std::nullopt, found);
  scan(bare_pattern(), text, repo, found);
  return ordered(found);
}

std::vector<IssueRef> collect_cross_references(const json& record, std::string_view repo) {
  std::set<std::pair<std::string, std::uint64_t>> found;
  std::vector<std::string_view> texts;
  add_texts(record, texts);
  for (std::string_view text : texts) {
    // The outer set removes pairs that occur in more than one text.
    for (auto& ref : references_in_text(text, repo)) found.emplace(std::move(ref.repo), ref.number);
  }
  if (record.is_object() && record.contains("referenced_by") && record["referenced_by"].is_array()) {
    for (const json& event : record["referenced_by"]) {
      if (!event.is_object() || event.value("event", json()) != "cross-reference") continue;
      const json number = event.value("source_number", json());
      // A number parsed from text is stored as unsigned when not negative, but one built in C++
      // from an int is stored as signed, so both kinds are accepted. A string such as "18" is
      // skipped.
      if (!number.is_number_unsigned() && !(number.is_number_integer() && number.get<std::int64_t>() >= 0)) continue;
      const json source = event.value("source_repo", json());
      // An event without a string source_repo refers to the caller's repository.
      found.emplace(source.is_string() ? source.get<std::string>() : std::string(repo), number.get<std::uint64_t>());
    }
  }
  return ordered(found);
}

}  // namespace tessel::rivet
