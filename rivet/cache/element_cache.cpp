/*
 * Keeps the collapsed pieces of fetched threads as dumped JSON strings and answers later calls
 * from them as text. cached_fetch is the way in: an element id goes straight to drill_down,
 * otherwise it lists what is stored or runs the caller's fetcher and splits the returned store
 * into entries by id. An oversized reply is merged in as one more element, which has to come after
 * the replacement because replacing clears the set. drill_down parses one entry again and picks a
 * view in the order grep, lines, comment summary, whole element. Errors come back in the same
 * string as results.
 */
#include "rivet/cache/element_cache.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <nlohmann/json.hpp>

#include "rivet/common/text.h"
#include "rivet/github/element_grep.h"
#include "rivet/github/github_client.h"
#include "rivet/list_orders/list_orders.h"
#include "rivet/response_budget/json_measure.h"

namespace tessel::rivet {

using nlohmann::json;

namespace {

// Both sizes count bytes: a reply of exactly 100000 is returned whole, one of 100001 is cut to at
// most 40000 plus a notice.
constexpr std::size_t kFetchTextLimit = 100000;
constexpr std::size_t kFetchTextKept = 40000;

// With the replace handler ill-formed UTF-8 is written as U+FFFD; the default strict handler would
// make dump throw.
std::string pretty(const json& value) { return value.dump(2, ' ', false, json::error_handler_t::replace); }

// The caller must have checked that every character is a digit, since c - '0' is taken as it is.
// The bound is tested before multiplying, so v never wraps: after 1844674407370955161 a 5 still
// fits and a 6 gives nullopt.
std::optional<std::uint64_t> read_u64(std::string_view digits) {
  std::uint64_t v = 0;
  for (const char c : digits) {
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// Works on a copy because drill_down still reads the content afterwards. A non-object becomes an
// empty object, so keys can be added to the result either way.
json without_content(const json& element) {
  json copy = element.is_object() ? element : json::object();
  copy.erase("content");
  return copy;
}

}  // namespace

// A key that an entry lacks becomes null, so the rows share one shape, and an entry without a
// string body gets an empty snippet.
json segment_comment_rows(const json& comments) {
  json rows = json::array();
  if (!comments.is_array()) return rows;
  for (const json& c : comments) {
    json row = json::object();
    for (const char* key : {"_index", "author", "author_association", "created_at"}) {
      row[key] = c.is_object() && c.contains(key) ? c[key] : json();
    }
    std::string snippet;
    if (c.is_object() && c.contains("body") && c["body"].is_string()) {
      const std::string& body = c["body"].get_ref<const std::string&>();
      std::size_t taken = 0;
      for (std::size_t i = 0; i < body.size() && taken < 80;) {
        const auto b = static_cast<unsigned char>(body[i]);
        // The length comes from the lead byte's high bits: 0xE2 >> 4 is 14, so three bytes. A
        // stray continuation byte counts as one.
        std::size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1;
        // A sequence cut off at the end of the body is shortened to what is left, which also keeps
        // the body[i + 1] test below in bounds.
        len = std::min(len, body.size() - i);
        // Control characters: C0, DEL and C1 (U+0080..U+009F, written C2 80..C2 9F).
        const bool control =
            b < 0x20 || b == 0x7F || (b == 0xC2 && len == 2 && static_cast<unsigned char>(body[i + 1]) <= 0x9F);
        if (!control) {
          snippet.append(body, i, len);
          // Only kept characters count, so dropped line feeds and tabs do not use up the 80.
          ++taken;
        }
        i += len;
      }
    }
    row["snippet"] = snippet;
    rows.push_back(std::move(row));
  }
  return rows;
}

void ElementCache::replace_elements(const std::string& repo, std::uint64_t number, std::string_view store_text) {
  const json store = json::parse(store_text, nullptr, false);
  // Text that is not a JSON object returns before the set is touched, so the earlier elements
  // survive.
  if (store.is_discarded() || !store.is_object()) return;
  auto& set = elements_[{repo, number}];
  set.clear();
  for (auto it = store.begin(); it != store.end(); ++it) {
    // Keys with a leading underscore are not elements. A store holding nothing else leaves an
    // empty set, and the next cached_fetch then fetches again instead of listing.
    if (!it.key().starts_with('_')) set[it.key()] = it->dump();
  }
}

// Unlike replace_elements this keeps the other ids and overwrites only those that the new store
// repeats.
void ElementCache::merge_elements(const std::string& repo, std::uint64_t number, std::string_view store_text) {
  const json store = json::parse(store_text, nullptr, false);
  if (store.is_discarded() || !store.is_object()) return;
  auto& set = elements_[{repo, number}];
  for (auto it = store.begin(); it != store.end(); ++it) {
    if (!it.key().starts_with('_')) set[it.key()] = it->dump();
  }
}

std::vector<std::string> ElementCache::available_element_ids(const std::string& repo, std::uint64_t number) const {
  std::vector<std::string> ids;
  const auto it = elements_.find({repo, number});
  if (it == elements_.end()) return ids;
  // The wrappers refer to the map's own keys, so ordering moves references and the strings are
  // copied once, in the loop after it.
  std::vector<std::reference_wrapper<const std::string>> refs;
  for (const auto& [id, _] : it->second) refs.emplace_back(id);
  order_element_ids(refs);
  for (const std::string& id : refs) ids.push_back(id);
  return ids;
}

std::string ElementCache::cached_fetch(const std::string& repo, std::uint64_t number,
                                       const std::optional<std::string>& element_id,
                                       const std::optional<std::string>& lines, const std::optional<std::string>& grep,
                                       std::uint64_t context, bool refresh, const ThreadFetcher& fetch_thread) {
  // With an element id the fetcher is never called, and refresh has no effect.
  if (element_id) return drill_down(repo, number, *element_id, lines, grep, context);
  if (auto error = validate_repo_name(repo)) return *error;
  if (!refresh) {
    const auto ids = available_element_ids(repo, number);
    if (!ids.empty()) {
      return fmt::format(
          "Cached {}#{} — {} elements available: {}\nUse element_id='...' to drill down, or refresh=True to re-fetch.",
          repo, number, ids.size(), fmt::join(ids, ", "));
    }
  }
  auto fetched = fetch_thread(repo, number);
  // An error leaves before anything is stored, so a failed refresh keeps the previous elements.
  if (auto* error = std::get_if<std::string>(&fetched)) return *error;
  ThreadFetch& result = std::get<ThreadFetch>(fetched);
  if (result.store_text) replace_elements(repo, number, *result.store_text);
  const std::string& text = result.text;
  if (text.size() <= kFetchTextLimit) return text;
  // Counts as split_lines does, so total_lines is also the last line a range can reach: "a\nb\n"
  // gives 3.
  const std::size_t line_total = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
  merge_elements(
      repo, number,
      json{{"overflow",
            {{"type", "overflow"}, {"total_chars", text.size()}, {"total_lines", line_total}, {"content", text}}}}
          .dump(-1, ' ', false, json::error_handler_t::replace));
  // The cut steps back to a character boundary: with a three-byte character at 39999, byte 40000
  // is a continuation byte and n becomes 39999.
  std::size_t n = std::min(kFetchTextKept, text.size());
  while (n > 0 && n < text.size() && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  std::string kept = text.substr(0, n);
  // Drops the partial last line. Without a line feed, or with the only one at position 0, the cut
  // stays as it is, so the kept part does not become empty.
  if (const std::size_t lf = kept.rfind('\n'); lf != std::string::npos && lf != 0) kept.resize(lf);
  return fmt::format(
      "{}\n\n... [{} chars, {} lines — truncated]\nUse element_id='overflow' with lines='N-M' or grep='pattern' to "
      "explore the full result.",
      kept, text.size(), line_total);
}

std::string ElementCache::drill_down(const std::string& repo, std::uint64_t number, const std::string& element_id,
                                     const std::optional<std::string>& lines, const std::optional<std::string>& grep,
                                     std::uint64_t context) {
  const auto entry = elements_.find({repo, number});
  const bool found = entry != elements_.end() && entry->second.count(element_id) != 0;
  if (!found) {
    const auto ids = available_element_ids(repo, number);
    std::string text = fmt::format("Element '{}' not found for {}#{}.", element_id, repo, number);
    if (ids.empty()) return text + "\nNo cached elements. Call fetch_issue first.";
    return text + fmt::format("\nAvailable: {}", fmt::join(ids, ", "));
  }
  const json element = json::parse(entry->second.at(element_id));
  // Content that is not a string is searched and paged by its JSON structure where possible; its
  // pretty form serves as the text for line ranges over an object.
  bool structured = false;
  std::string content_text;
  if (element.is_object() && element.contains("content")) {
    if (element["content"].is_string()) {
      content_text = element["content"].get<std::string>();
    } else {
      structured = true;
      content_text = pretty(element["content"]);
    }
  }
  // These are views into content_text, which must stay unchanged for the rest of the call.
  const auto text_lines = split_lines(content_text);

  if (grep) {
    // One compiled pattern is remembered per thread. A fresh entry pairs an empty pattern with a
    // Regex that has no code, hence the valid() test beside the comparison. A pattern that fails
    // to compile leaves the remembered one in place.
    auto& remembered = last_pattern_[{repo, number}];
    if (remembered.first != *grep || !remembered.second.valid()) {
      auto compiled = Regex::compile(*grep);
      if (!compiled.ok()) return fmt::format("Invalid grep pattern: {}", compiled.message());
      remembered = {*grep, *compiled};
    }
    const Regex& pattern = remembered.second;
    if (structured) {
      const json type = element.value("type", json());
      return pretty(json{{"element_id", element_id},
                         {"type", type.is_string() ? type : json("unknown")},
                         {"grep", *grep},
                         {"matches", grep_element(element["content"], pattern, context, "")}});
    }
    json answer = without_content(element);
    answer["grep"] = *grep;
    answer["matches"] = grep_lines(text_lines, pattern, context);
    return pretty(answer);
  }
  if (lines) {
    // Only the first dash splits, so "40-60-80" leaves "60-80" as the end and is refused by the
    // digit check.
    const std::size_t dash = lines->find('-');
    const std::string_view a = std::string_view(*lines).substr(0, dash);
    const std::string_view b =
        dash == std::string::npos ? std::string_view() : std::string_view(*lines).substr(dash + 1);
    auto digits = [](std::string_view s) {
      return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    if (dash == std::string::npos || !digits(a) || !digits(b)) {
      return fmt::format("Invalid lines format: '{}'. Use 'start-end', e.g. '40-60'.", *lines);
    }
    const std::uint64_t start = read_u64(a).value_or(1);
    // An end too large for 64 bits means no upper bound; the size caps it below.
    const std::uint64_t end = read_u64(b).value_or(UINT64_MAX);
    // Turns the 1-based start into an index, with 0 treated as 1: "0-5" begins at index 0 and
    // shows five lines, though the label repeats the 0.
    const std::uint64_t begin = std::max<std::uint64_t>(start, 1) - 1;
    json answer = without_content(element);
    if (structured && element["content"].is_array()) {
      const json& items = element["content"];
      // Arrays are paged by item, not by line: "40-60" of 45 items gives e = 45, six items and the
      // label "40-45".
      const std::uint64_t e = std::min<std::uint64_t>(end, items.size());
      json selected = json::array();
      for (std::uint64_t i = begin; i < e; ++i) selected.push_back(items[i]);  // empty when begin >= e
      answer["content"] = std::move(selected);
      answer["items_shown"] = fmt::format("{}-{}", start, e);
      answer["total_items"] = items.size();
      return pretty(answer);
    }
    const std::uint64_t e = std::min<std::uint64_t>(end, text_lines.size());
    std::string selected;
    for (std::uint64_t i = begin; i < e; ++i) {
      if (i > begin) selected.push_back('\n');
      selected.append(text_lines[i]);
    }
    answer["content"] = std::move(selected);
    answer["lines_shown"] = fmt::format("{}-{}", start, e);
    return pretty(answer);
  }
  // The is_object test must come first, because value() throws on any other JSON type.
  if (element.is_object() && element.value("type", json()) == "comment_segment" && element.contains("content") &&
      element["content"].is_array()) {
    return pretty(json{{"element_id", element_id},
                       {"type", "comment_segment"},
                       {"total_comments", element["content"].size()},
                       {"hint", "Use lines='1-20' to paginate, or grep='pattern' to search."},
                       {"comments", segment_comment_rows(element["content"])}});
  }
  return pretty(element);
}

}  // namespace tessel::rivet
