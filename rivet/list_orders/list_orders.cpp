/*
 * Sorts the framework's lists in place, and cuts text and directory listings into filtered
 * sequences. The order functions differ in their comparators but share stable sorting, and where
 * text decides they go through bytes_less. The preview order rests on the status-name test, which
 * also backs the rank and pair forms of the same rule. The two next() methods pull one item per
 * call, skip what is filtered out, and keep returning nullopt once their input has ended.
 */
#include "rivet/list_orders/list_orders.h"

#include <array>

namespace tessel::rivet {

void order_dir_entries_by_name(std::vector<std::filesystem::directory_entry>& entries) {
  // The raw bytes the platform reports, never converted to text.
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    // filename() makes a temporary path and native() refers into it, so the comparison must finish
    // within this expression; a view kept for later would dangle.
    return bytes_less(a.path().filename().native(), b.path().filename().native());
  });
}

void order_context_windows(std::vector<std::pair<std::uint64_t, std::uint64_t>>& windows) {
  // Windows with the same first line tie, whatever their last line: {0, 3} before {0, 2} stays
  // that way.
  std::stable_sort(windows.begin(), windows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
}

void order_element_ids(std::vector<std::reference_wrapper<const std::string>>& ids) {
  // The wrappers convert to string references for the comparison, and sorting moves the wrappers
  // alone, so the strings stay at their addresses.
  std::stable_sort(ids.begin(), ids.end(), [](const std::string& a, const std::string& b) { return bytes_less(a, b); });
}

void order_issue_refs(std::vector<IssueRef>& refs) {
  std::stable_sort(refs.begin(), refs.end(), [](const IssueRef& a, const IssueRef& b) {
    // The number decides only within one repository. Bytes are compared as they stand, so "Org/a"
    // comes before "org/a".
    if (a.repo != b.repo) return bytes_less(a.repo, b.repo);
    return a.number < b.number;
  });
}

void order_tags_newest_first(std::vector<std::reference_wrapper<const ParsedTag>>& tags) {
  auto newer = [](const ParsedTag& a, const ParsedTag& b) {
    const std::size_t shared = std::min(a.version.size(), b.version.size());
    for (std::size_t i = 0; i < shared; ++i) {
      // The first differing component decides: {1, 10} precedes {1, 9} because 10 > 9, though
      // "1.10" is the smaller text.
      if (a.version[i] != b.version[i]) return a.version[i] > b.version[i];
    }
    if (a.version.size() != b.version.size()) return a.version.size() > b.version.size();
    // Swapped arguments give descending names: for equal versions "1.2" comes before "01.2".
    return bytes_less(b.name, a.name);
  };
  std::stable_sort(tags.begin(), tags.end(), newer);
}

bool is_status_member_name(std::string_view name) {
  static constexpr std::array<std::string_view, 8> kStatusNames = {"coverage", "diagnostics", "error",   "errors",
                                                                   "status",   "summary",     "warning", "warnings"};
  // The match is exact and case-sensitive, so "Status" counts as an ordinary name.
  return std::find(kStatusNames.begin(), kStatusNames.end(), name) != kStatusNames.end();
}

int budget_key_rank(std::string_view name) { return is_status_member_name(name) ? 0 : 1; }

std::pair<bool, std::string_view> budget_key_order(std::string_view name) {
  // The flag is negated because false sorts before true, which puts status names first.
  return {!is_status_member_name(name), name};
}

void order_preview_members(std::vector<PreviewMember>& members) {
  std::stable_sort(members.begin(), members.end(), [](const PreviewMember& a, const PreviewMember& b) {
    return budget_key_order(a.first) < budget_key_order(b.first);
  });
}

namespace {

bool is_white_space_code_point(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes the well-formed sequence at `text[pos]`; returns its length, or 0
// when the bytes there are not one (such bytes are never white space).
std::size_t decode_utf8_at(std::string_view text, std::size_t pos, char32_t& out) {
  // Callers must pass pos < text.size(), since the lead byte is read unchecked. For E3 80 80 the
  // lead leaves 3, and two shifts by six bits give 0x3000.
  const auto b0 = static_cast<unsigned char>(text[pos]);
  std::size_t len = 0;
  char32_t cp = 0;
  if (b0 < 0x80) {
    out = b0;
    return 1;
  } else if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is refused here, before its missing bytes could be
  // read.
  if (pos + len > text.size()) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(text[pos + i]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  out = cp;
  return len;
}

}  // namespace

std::string_view trim_unicode_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    char32_t cp = 0;
    const std::size_t len = decode_utf8_at(text, begin, cp);
    // The length is tested first because cp is not set when decoding fails.
    if (len == 0 || !is_white_space_code_point(cp)) break;
    begin += len;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the lead byte of the last character.
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    char32_t cp = 0;
    const std::size_t len = decode_utf8_at(text, start, cp);
    // The decoded length must cover the whole step back. For a space followed by a stray 0x80 it
    // is 1 against a distance of 2, so trimming stops and keeps both bytes.
    if (len != end - start || !is_white_space_code_point(cp)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::optional<std::string> TrimmedNonemptyLines::next() {
  while (!done_) {
    std::string_view line;
    const std::size_t lf = rest_.find('\n');
    if (lf == std::string_view::npos) {
      // The last piece has no line feed. Setting done_ ends the sequence after it; for text ending
      // in a line feed this piece is empty and gets skipped.
      line = rest_;
      rest_ = {};
      done_ = true;
    } else {
      line = rest_.substr(0, lf);
      rest_.remove_prefix(lf + 1);
    }
    // A carriage return before the line feed is part of the line end; the
    // trim would drop it anyway, being white space.
    const std::string_view trimmed = trim_unicode_space(line);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::nullopt;
}

std::vector<std::string> collect_trimmed_nonempty_lines(std::string_view text) {
  std::vector<std::string> lines;
  auto seq = trimmed_nonempty_lines(text);
  while (auto line = seq.next()) lines.push_back(std::move(*line));
  return lines;
}

std::optional<std::filesystem::directory_entry> VisibleDirEntries::next() {
  const std::filesystem::directory_iterator end;
  while (it_ != end) {
    // The iterator advances at the start of the following call, not after returning an entry.
    // started_ keeps the first call from skipping the first entry.
    if (started_) {
      std::error_code ec;
      it_.increment(ec);
      // A listing that fails to advance cannot be resumed: it ends here.
      if (ec) it_ = end;
      if (it_ == end) break;
    }
    // Set before the name test, so that a hidden entry's continue moves on instead of looking at
    // the same entry again.
    started_ = true;
    const std::filesystem::directory_entry& entry = *it_;
    const std::string name = entry.path().filename().string();
    if (!name.empty() && name.front() == '.') continue;
    return entry;
  }
  return std::nullopt;
}

}  // namespace tessel::rivet
