/*
 * Searches text line by line and returns the hits as JSON, with neighbouring hits merged into one
 * block. For a JSON value the search walks down recursively, building a path on the way, and runs
 * the line search on the strings it reaches. On the way back up, hits inside a comment-like array
 * element receive that comment's author and id.
 */
#include "rivet/github/element_grep.h"

#include <nlohmann/json.hpp>

#include "rivet/common/text.h"

namespace tessel::rivet {

using nlohmann::json;

json grep_lines(const std::vector<std::string_view>& lines, const Regex& pattern, std::uint64_t context) {
  // numbers holds 1-based line numbers, while start and end are a 0-based half-open range. That is
  // why context_start adds 1 and context_end is end unchanged.
  struct Group {
    std::vector<std::uint64_t> numbers;
    std::uint64_t start = 0;
    std::uint64_t end = 0;
  };
  std::vector<Group> groups;
  const std::uint64_t n = lines.size();
  for (std::uint64_t i = 0; i < n; ++i) {
    if (!pattern.matches(lines[i])) continue;
    // Both bounds compare before they subtract or add, so a context as large as UINT64_MAX gives
    // the whole text instead of wrapping.
    const std::uint64_t start = i > context ? i - context : 0;
    const std::uint64_t end = context >= n - i ? n : i + 1 + context;
    // Ranges that overlap or just touch are merged: with context 0, hits at indexes 3 and 4 give
    // the ranges 3-4 and 4-5, hence one group. Comparing with the last group is enough because
    // starts never decrease.
    if (!groups.empty() && groups.back().end >= start) {
      groups.back().numbers.push_back(i + 1);
      groups.back().end = std::max(groups.back().end, end);
    } else {
      groups.push_back({{i + 1}, start, end});
    }
  }
  json hits = json::array();
  for (const Group& g : groups) {
    std::string content;
    for (std::uint64_t k = g.start; k < g.end; ++k) {
      if (k > g.start) content.push_back('\n');
      content.append(lines[k]);
    }
    hits.push_back(json{
        {"lines", g.numbers}, {"context_start", g.start + 1}, {"context_end", g.end}, {"content", std::move(content)}});
  }
  return hits;
}

namespace {

void search(const json& value, const Regex& pattern, std::uint64_t context, const std::string& path, json& hits) {
  if (value.is_string()) {
    std::string text = value.get<std::string>();
    std::string normalised;
    normalised.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
      // Drops a CR just before an LF, so that $ matches at the end of CRLF lines; a lone CR stays.
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
      normalised.push_back(text[i]);
    }
    json found = grep_lines(split_lines(normalised), pattern, context);
    for (json& hit : found) {
      hit["field"] = path;
      hits.push_back(std::move(hit));
    }
  } else if (value.is_array()) {
    for (std::size_t i = 0; i < value.size(); ++i) {
      const json& element = value[i];
      // The element's hits go into their own array first, so that the comment fields are added to
      // them and not to hits found earlier.
      json inner = json::array();
      search(element, pattern, context, path + "[" + std::to_string(i) + "]", inner);
      const bool comment_like = element.is_object() && element.contains("author") && element.contains("body");
      for (json& hit : inner) {
        if (comment_like) {
          hit["author"] = element["author"];
          for (const char* key : {"created_at", "author_association"}) {
            if (element.contains(key)) hit[key] = element[key];
          }
          if (element.contains("_index")) {
            const json& index = element["_index"];
            hit["comment_index"] = index;
            // An index that is negative or not an integer is still reported as it is, but gives
            // the id "comment_0".
            const bool whole =
                index.is_number_unsigned() || (index.is_number_integer() && index.get<std::int64_t>() >= 0);
            hit["element_id"] = "comment_" + std::to_string(whole ? index.get<std::uint64_t>() : 0);
          }
        }
        hits.push_back(std::move(hit));
      }
    }
  } else if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      // The first key stands without a dot, which gives paths like "comments[1].body".
      search(*it, pattern, context, path.empty() ? it.key() : path + "." + it.key(), hits);
    }
  }
}

}  // namespace

json grep_element(const json& value, const Regex& pattern, std::uint64_t context, const std::string& path) {
  json hits = json::array();
  search(value, pattern, context, path, hits);
  return hits;
}

}  // namespace tessel::rivet
