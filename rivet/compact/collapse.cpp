/*
 * Shortens thread texts in place and keeps the full content in an optional JSON store. Bodies and
 * comments over a byte limit first have their long code blocks and details sections folded, and
 * are cut only if the result is still too long. Review comments take another path and are rebuilt
 * as small preview entries. Ids for the entries made here come from one counter in the store, so
 * the order of calls decides the numbers. With a null store the text is shortened the same way,
 * but no id is shown and nothing is kept.
 */
#include "rivet/compact/collapse.h"

// Must come before pcre2.h, which uses it to map the plain pcre2_ names to the 8-bit functions.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <fmt/format.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

#include "rivet/common/text.h"
#include "rivet/list_orders/list_orders.h"
#include "rivet/response_budget/json_measure.h"

namespace tessel::rivet {

using nlohmann::json;

namespace {

// Owns the compiled pattern. If compilation fails, code stays null, and the functions using it
// check for that and fall back to leaving the text as it is or to an empty language.
struct CompiledPattern {
  pcre2_code* code = nullptr;
  explicit CompiledPattern(const char* pattern, std::uint32_t options) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    code =
        pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED, options, &error, &offset, nullptr);
  }
  ~CompiledPattern() { pcre2_code_free(code); }
};

// Fixed patterns, compiled once on first use and shared by all threads.
const CompiledPattern& summary_tag_pattern() {
  // PCRE2_MATCH_INVALID_UTF lets thread text with broken UTF-8 be searched instead of ending in a
  // match error.
  static const CompiledPattern p("</?summary[^>]*>", PCRE2_CASELESS | PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF);
  return p;
}
const CompiledPattern& code_fence_pattern() {
  static const CompiledPattern p("^```(\\w*)", PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF);
  return p;
}

// Made anew for each use because pcre2_match writes its offsets here, while the compiled pattern
// is only read and can be shared between threads.
struct MatchData {
  pcre2_match_data* data;
  explicit MatchData(const pcre2_code* code) : data(pcre2_match_data_create_from_pattern(code, nullptr)) {}
  ~MatchData() { pcre2_match_data_free(data); }
};

// Copies the text between matches and drops the tags themselves: "<summary>Logs</summary>" matches
// at 0 to 9 and again at 13 to 23, which leaves "Logs". Other tags inside the summary stay.
std::string remove_summary_tags(std::string_view text) {
  const auto& p = summary_tag_pattern();
  if (p.code == nullptr) return std::string(text);
  std::string out;
  MatchData md(p.code);
  PCRE2_SIZE start = 0;
  while (start <= text.size()) {
    const int rc =
        pcre2_match(p.code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), start, 0, md.data, nullptr);
    if (rc < 0) break;
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.data);
    out.append(text.substr(start, ov[0] - start));
    // Steps past an empty match so that the loop would still advance; the present pattern consumes
    // at least a whole tag.
    start = ov[1] > ov[0] ? ov[1] : ov[1] + 1;
    if (ov[1] == ov[0] && ov[0] < text.size()) out.push_back(text[ov[0]]);
  }
  if (start < text.size()) out.append(text.substr(start));
  return out;
}

std::string fence_language(std::string_view trimmed) {
  const auto& p = code_fence_pattern();
  if (p.code == nullptr) return "";
  MatchData md(p.code);
  // A result of 2 means that the whole match and group 1 are set; lower values cover no match and
  // errors. Group 1 is the word directly after the backticks, so "```py" gives "py" and "``` rust"
  // gives an empty string.
  if (pcre2_match(p.code, reinterpret_cast<PCRE2_SPTR>(trimmed.data()), trimmed.size(), 0, 0, md.data, nullptr) < 2) {
    return "";
  }
  const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.data);
  return std::string(trimmed.substr(ov[2], ov[3] - ov[2]));
}

// Only the text is lowered, so the prefix must be passed in lower case.
bool starts_with_ascii_nocase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

// Joins the half-open range [from, to) without a trailing newline; an empty range gives an empty
// string.
std::string join_lines(const std::vector<std::string_view>& lines, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) {
    if (i > from) out.push_back('\n');
    out.append(lines[i]);
  }
  return out;
}

// Bytes of the form 10xxxxxx continue a UTF-8 character, so the cut moves back until it stands
// before a first byte. With "abcdéf" and limit 5, byte 5 is the second half of "é" and the cut
// moves to 4.
std::string cut_at_char_boundary(std::string_view text, std::uint64_t limit) {
  std::size_t cut = static_cast<std::size_t>(std::min<std::uint64_t>(limit, text.size()));
  while (cut > 0 && cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut));
}

// Counts newlines plus one, so an empty text is one line and a final newline adds one.
std::uint64_t line_count(std::string_view text) {
  return static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n')) + 1;
}

// A missing or non-string association counts as not a maintainer, which puts every comment in
// exactly one of the two truncation passes below.
bool is_maintainer(const json& comment) {
  if (!comment.is_object()) return false;
  const auto it = comment.find("author_association");
  if (it == comment.end() || !it->is_string()) return false;
  const std::string& a = it->get_ref<const std::string&>();
  return a == "COLLABORATOR" || a == "MEMBER" || a == "OWNER";
}

}  // namespace

// A store that is not yet an object, such as a default null value, is replaced by an empty one.
// Numbering begins at 1 when "_n" is absent or json_unsigned finds no value in it.
std::uint64_t next_element_number(json& store) {
  std::uint64_t n = 1;
  if (store.is_object()) {
    const auto it = store.find("_n");
    if (it != store.end()) {
      if (const auto counter = json_unsigned(*it)) n = *counter + 1;
    }
  } else {
    store = json::object();
  }
  store["_n"] = n;
  return n;
}

// Walks the lines once, either copying a line or replacing a whole section and jumping behind it.
// The lines are views into text, so text must outlive the loop; stored content is joined into
// strings of its own.
std::string collapse_code_blocks(std::string_view text, json* store) {
  if (text.empty()) return "";
  const std::vector<std::string_view> lines = split_lines(text);
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < lines.size()) {
    const std::string_view trimmed = trim_unicode_space(lines[i]);
    if (starts_with_ascii_nocase(trimmed, "<details")) {
      std::string summary;
      // Without a closing tag the section runs to the end of the text. The first closing tag ends
      // it, even if another section was opened inside.
      std::size_t e = lines.size();
      for (std::size_t j = i + 1; j < lines.size(); ++j) {
        const std::string_view t = trim_unicode_space(lines[j]);
        if (summary.empty() && starts_with_ascii_nocase(t, "<summary")) {
          summary = std::string(trim_unicode_space(remove_summary_tags(t)));
        }
        if (starts_with_ascii_nocase(t, "</details")) {
          e = j;
          break;
        }
      }
      // Counts the lines strictly between the opening and closing tags, including the summary
      // line.
      const std::size_t hidden = e - i - 1;
      // With three lines or fewer, control falls to the plain copy below, which writes just the
      // opening line. The inner lines are then scanned in turn, so a long code block among them
      // can still be folded.
      if (hidden > 3) {
        if (summary.empty()) summary = "collapsed section";
        if (store == nullptr) {
          out.push_back(fmt::format("[{} — {} lines hidden]", summary, hidden));
        } else {
          const std::string id = fmt::format("details_{}", next_element_number(*store));
          (*store)[id] = json{{"type", "details"},
                              {"summary", summary},
                              {"total_lines", hidden},
                              {"content", join_lines(lines, i + 1, e)}};
          out.push_back(fmt::format("[{} — {} lines hidden, id:{}]", summary, hidden, id));
        }
        i = e + 1;
        continue;
      }
    } else if (trimmed.substr(0, 3) == "```") {
      // Stays at lines.size() when the fence is never closed; the block then reaches the end of
      // the text and no closing line is written.
      std::size_t close = lines.size();
      for (std::size_t j = i + 1; j < lines.size(); ++j) {
        if (trim_unicode_space(lines[j]).substr(0, 3) == "```") {
          close = j;
          break;
        }
      }
      const std::size_t content = close - i - 1;
      const bool closed = close < lines.size();
      // A folded block has 11 content lines: five, the marker and five. That is below this
      // threshold, so folding a text again leaves its blocks and their ids unchanged.
      if (content <= 20) {
        for (std::size_t j = i; j < close + (closed ? 1 : 0); ++j) out.emplace_back(lines[j]);
      } else {
        if (store == nullptr) {
          out.emplace_back(lines[i]);
        } else {
          const std::string id = fmt::format("cb_{}", next_element_number(*store));
          (*store)[id] = json{{"type", "code_block"},
                              {"language", fence_language(trimmed)},
                              {"total_lines", content},
                              {"content", join_lines(lines, i + 1, close)}};
          // The original opening line is kept in front of the id, so the shortened block still
          // starts as a fence.
          out.push_back(fmt::format("{} [id:{}, {} lines]", lines[i], id, content));
        }
        // At least 21 content lines are present here, so the first five and the last five cannot
        // overlap. For 21 lines the marker reports 11 hidden.
        for (std::size_t j = i + 1; j < i + 6; ++j) out.emplace_back(lines[j]);
        out.push_back(fmt::format("  ... ({} lines hidden)", content - 10));
        for (std::size_t j = close - 5; j < close; ++j) out.emplace_back(lines[j]);
        if (closed) out.emplace_back(lines[close]);
      }
      // Goes behind the closing fence, which would otherwise be taken for the start of a new
      // block. For an open block this lands past the end and stops the loop.
      i = close + 1;
      continue;
    }
    out.emplace_back(lines[i]);
    ++i;
  }
  std::string joined;
  for (std::size_t k = 0; k < out.size(); ++k) {
    if (k > 0) joined.push_back('\n');
    joined += out[k];
  }
  return joined;
}

// Folding runs whatever the size, so callers that want short texts untouched check the limit
// first. The limit covers the kept text only: the marker adds 14 bytes. The flag reports a cut,
// not a fold, so a text that fits after folding returns false.
ShortenedText shorten_text(std::string_view text, std::uint64_t limit, json* store) {
  if (text.empty()) return {};
  std::string collapsed = collapse_code_blocks(text, store);
  if (collapsed.size() <= limit) return {std::move(collapsed), false};
  return {cut_at_char_boundary(collapsed, limit) + "\xE2\x80\xA6[truncated]", true};
}

void truncate_body(json& thread, std::uint64_t limit, json* store) {
  if (!thread.is_object()) return;
  const auto body = thread.find("body");
  if (body == thread.end() || !body->is_string() || body->get_ref<const std::string&>().size() <= limit) return;
  ShortenedText shortened = shorten_text(body->get_ref<const std::string&>(), limit, store);
  *body = std::move(shortened.text);
  if (shortened.cut) thread["_body_truncated"] = true;
}

void truncate_comment(json& comment, std::uint64_t limit, json* store) {
  if (!comment.is_object()) return;
  // A comment is cut at most once. A second cut would store the shortened text as if it were the
  // original and replace the comment's id.
  if (const auto t = comment.find("_truncated"); t != comment.end() && t->is_boolean() && t->get<bool>()) return;
  const auto body = comment.find("body");
  if (body == comment.end() || !body->is_string() || body->get_ref<const std::string&>().size() <= limit) return;
  // Copied before the body is overwritten, since the store entry below needs the full text.
  const std::string original = body->get<std::string>();
  ShortenedText shortened = shorten_text(original, limit, store);
  *body = std::move(shortened.text);
  // A comment that fits after folding gets no entry of its own; its folded sections were already
  // stored by collapse_code_blocks.
  if (!shortened.cut) return;
  comment["_truncated"] = true;
  if (store == nullptr) return;
  // The digest keeps hidden comments under their positions ("comment_{i}");
  // a counter-numbered id never replaces such an entry.
  std::string id = fmt::format("comment_{}", next_element_number(*store));
  while (store->contains(id)) id = fmt::format("comment_{}", next_element_number(*store));
  const auto author = comment.find("author");
  (*store)[id] = json{{"type", "comment"},
                      {"author", author != comment.end() && author->is_string() ? author->get<std::string>() : ""},
                      {"total_lines", line_count(original)},
                      {"content", original}};
  comment["_element_id"] = id;
}

// Maintainers' comments have a pass of their own, so a caller can give them a different limit or
// shorten them at another stage than the rest.
void truncate_maintainer_comments(json& thread, std::uint64_t limit, json* store) {
  if (!thread.is_object() || !thread.contains("comments") || !thread["comments"].is_array()) return;
  for (json& c : thread["comments"]) {
    if (is_maintainer(c)) truncate_comment(c, limit, store);
  }
}

void truncate_other_comments(json& thread, std::uint64_t limit, json* store) {
  if (!thread.is_object() || !thread.contains("comments") || !thread["comments"].is_array()) return;
  for (json& c : thread["comments"]) {
    if (!is_maintainer(c)) truncate_comment(c, limit, store);
  }
}

// Replaces each review's inline comments with entries holding line, path, preview and a replies
// count. n_lines is applied first and n_chars to what remains. The function can be run again with
// smaller limits.
void compact_review_comments(json& thread, std::uint64_t n_lines, std::uint64_t n_chars, json* store) {
  if (!thread.is_object() || !thread.contains("reviews") || !thread["reviews"].is_array()) return;
  for (json& review : thread["reviews"]) {
    if (!review.is_object()) continue;
    const auto inline_comments = review.find("inline_comments");
    if (inline_comments == review.end() || !inline_comments->is_array() || inline_comments->empty()) continue;
    const auto author = review.find("author");
    const std::string review_author = author != review.end() && author->is_string() ? author->get<std::string>() : "";
    // Built apart from the old array, which is still being read, and moved over it after the loop.
    json compacted = json::array();
    for (const json& entry : *inline_comments) {
      // An entry compacted before keeps its id and replies count; only its
      // preview gets shorter.
      if (entry.is_object() && entry.contains("preview") && !entry.contains("body")) {
        json shorter = entry;
        std::string text = entry["preview"].is_string() ? entry["preview"].get<std::string>() : "";
        // The dots of an earlier cut are taken off before measuring and put back once at the end.
        // "1\n2\n3..." with n_lines 2 becomes "1\n2...", not a text with dots in the middle or
        // doubled.
        const bool was_cut = text.size() >= 3 && text.compare(text.size() - 3, 3, "...") == 0;
        if (was_cut) text.resize(text.size() - 3);
        const std::vector<std::string_view> preview_lines = split_lines(text);
        const std::size_t keep_lines = static_cast<std::size_t>(std::min<std::uint64_t>(n_lines, preview_lines.size()));
        std::string kept = join_lines(preview_lines, 0, keep_lines);
        bool cut = was_cut || preview_lines.size() > n_lines;
        if (kept.size() > n_chars) {
          kept = std::string(std::string_view(kept).substr(0, utf8_skip_chars(kept, n_chars)));
          cut = true;
        }
        shorter["preview"] = cut ? kept + "..." : kept;
        compacted.push_back(std::move(shorter));
        continue;
      }
      // Gives null for a missing key and for an entry that is not an object; such an entry still
      // yields a compact one with empty path and preview, null line and 0 replies.
      auto field = [&](const char* key) -> const json* {
        if (!entry.is_object()) return nullptr;
        const auto it = entry.find(key);
        return it == entry.end() ? nullptr : &*it;
      };
      const json* body_v = field("body");
      const std::string body = body_v != nullptr && body_v->is_string() ? body_v->get<std::string>() : "";
      const std::vector<std::string_view> lines = split_lines(body);
      const std::size_t keep = static_cast<std::size_t>(std::min<std::uint64_t>(n_lines, lines.size()));
      const std::string joined = join_lines(lines, 0, keep);
      std::string preview;
      // The comparison is in bytes, while the cut counts characters so that none is split.
      if (joined.size() > n_chars) {
        preview = std::string(std::string_view(joined).substr(0, utf8_skip_chars(joined, n_chars))) + "...";
      } else if (lines.size() > n_lines) {
        preview = joined + "...";
      } else {
        preview = joined;
      }
      const json* path_v = field("path");
      const std::string path = path_v != nullptr && path_v->is_string() ? path_v->get<std::string>() : "";
      const json* line_v = field("line");
      const json line = line_v != nullptr ? *line_v : json();
      const json* replies_v = field("replies");
      json out{{"line", line},
               {"path", path},
               {"preview", preview},
               {"replies", replies_v != nullptr && replies_v->is_array() ? replies_v->size() : 0}};
      // The entry keeps the full body and the replies themselves, of which the compact form has
      // only the count.
      if (store != nullptr) {
        const std::string id = fmt::format("review_{}", next_element_number(*store));
        (*store)[id] = json{{"type", "review_comment"},
                            {"author", review_author},
                            {"path", path},
                            {"line", line},
                            {"total_lines", line_count(body)},
                            {"content", body},
                            {"replies", replies_v != nullptr ? *replies_v : json()}};
        out["_element_id"] = id;
      }
      compacted.push_back(std::move(out));
    }
    *inline_comments = std::move(compacted);
  }
}

}  // namespace tessel::rivet
