/*
 * Turns four caller texts into one markdown entry and puts it into a report file on disk. Each
 * text is capped, stripped of active markup until nothing more comes off, and has its code fences
 * escaped, so that it can sit inside the entry's own fences. The file is then read whole, the
 * entry is inserted below its first paragraph, and the result is written to a temporary file that
 * is renamed over the target. A process-wide mutex covers the steps from reading to renaming, and
 * each failure returns a message instead of throwing it.
 */
#include "graph/recipes/bug_report.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "datatypes/utf8.h"

namespace tessel::recipes {
namespace {

constexpr std::size_t kLongReportText = 10000;
constexpr std::string_view kReportHeader = "# Tessel Bug Reports\n\n";

// The size test counts bytes but the cut counts characters, so 6000 two-byte characters (12000
// bytes) pass the test yet are kept whole. Continuation bytes (10xxxxxx) go with the byte before
// them, so the cut never splits a UTF-8 sequence.
std::string cap_length(std::string_view text) {
  if (text.size() <= kLongReportText) return std::string(text);
  std::size_t end = 0;
  for (std::size_t chars = 0; end < text.size() && chars < kLongReportText; ++chars) {
    ++end;
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
  }
  return std::string(text.substr(0, end));
}

bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Removes every "<", optional "/", a letter or "!", then anything up to and
// including the next ">".
std::string without_tags(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '<') {
      std::size_t j = i + 1;
      if (j < text.size() && text[j] == '/') ++j;
      if (j < text.size() && (ascii_letter(text[j]) || text[j] == '!')) {
        const std::size_t close = text.find('>', j + 1);
        // Without a closing ">" the "<" is ordinary text and stays, as it does in "a < b", where a
        // space follows it.
        if (close != std::string::npos) {
          i = close + 1;
          continue;
        }
      }
    }
    out += text[i++];
  }
  return out;
}

// Drops C0 controls other than tab, line feed and carriage return, DEL and
// the C1 controls (U+0080 to U+009F, two bytes each).
std::string without_controls(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7F) continue;
    // In UTF-8 the C1 controls are C2 80 to C2 9F; C2 A0 and above are printable characters or
    // spaces and stay.
    if (c == 0xC2 && i + 1 < text.size()) {
      const unsigned char next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) {
        ++i;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

std::string without_script_links(const std::string& text) {
  constexpr std::string_view kScheme = "javascript:";
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    bool match = i + kScheme.size() <= text.size();
    for (std::size_t k = 0; match && k < kScheme.size(); ++k) {
      char c = text[i + k];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      match = c == kScheme[k];
    }
    if (match) {
      i += kScheme.size();
    } else {
      out += text[i++];
    }
  }
  return out;
}

// Works from left to right in groups of three, so of four backticks the first three are escaped
// and the fourth stays as it is.
std::string escaped_fences(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text.compare(i, 3, "```") == 0) {
      out += "\\`\\`\\`";
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string os_message(int error) { return std::error_code(error, std::generic_category()).message(); }

// Reports into one file are composed and replaced one at a time.
std::mutex& report_file_mutex() {
  static std::mutex m;
  return m;
}

}  // namespace

std::string sanitize_report_text(std::string_view text) {
  std::string out = cap_length(text);
  // One removal can join the pieces of another ("<<b>script>", "javajavascript:script:"),
  // so the passes repeat until the text stays as it is.
  for (;;) {
    // Each pass can only shorten the text, so the loop ends. "<<b>script>" becomes "<script>" in
    // the first pass and empty in the second; the third finds no change.
    std::string next = without_script_links(without_controls(without_tags(out)));
    if (next == out) break;
    out = std::move(next);
  }
  // Fences come last because a removal can join backticks: "``<b>`" holds no run of three until
  // its tag is gone.
  return escaped_fences(out);
}

std::string insert_bug_report_entry(std::string_view old_contents, std::string_view entry) {
  if (old_contents.empty()) return fmt::format("{}{}", kReportHeader, entry);
  const std::size_t p = old_contents.find("\n\n");
  // With no blank line there is no title paragraph to insert after, so a new header goes on top
  // and the old text follows the entry.
  if (p == std::string_view::npos) return fmt::format("{}{}{}", kReportHeader, entry, old_contents);
  return fmt::format("{}\n\n{}{}", old_contents.substr(0, p), entry, old_contents.substr(p + 2));
}

BugReportOutcome file_bug_report(std::string_view query, std::string_view result, std::string_view expected,
                                 std::string_view description, const std::optional<std::string>& path) {
  namespace fs = std::filesystem;
  const std::string file = path.value_or(std::string(kDefaultBugReportFile));
  const auto fail = [](const std::string& why) {
    return BugReportOutcome{false, "Failed to write bug report: " + why};
  };
  // Whole seconds keep a fraction out of the printed time.
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  const std::string entry = fmt::format(
      "---\n\n### Bug Report \xE2\x80\x94 {:%Y-%m-%d %H:%M:%S} UTC | Tessel v{}\n\n**Query:**\n```cypher\n{}\n```\n\n"
      "**Result:**\n```\n{}\n```\n\n**Expected:**\n```\n{}\n```\n\n**Description:**\n{}\n\n",
      now, TESSEL_VERSION, sanitize_report_text(query), sanitize_report_text(result), sanitize_report_text(expected),
      sanitize_report_text(description));

  // Held until the rename is done. Two threads that read the same old contents would otherwise
  // each write only their own entry, and the later rename would drop the other one.
  std::lock_guard lock(report_file_mutex());
  // A link to the report file is kept: the file it names is the one replaced.
  std::error_code ec;
  fs::path target = file;
  if (fs::is_symlink(fs::symlink_status(target, ec))) {
    // A link whose target does not exist fails here, so the report is refused and the link stays.
    const fs::path resolved = fs::canonical(target, ec);
    if (ec) return fail(ec.message());
    target = resolved;
  }
  std::string old_contents;
  const fs::file_status status = fs::status(target, ec);
  if (fs::exists(status)) {
    if (fs::is_directory(status)) return fail(os_message(EISDIR));
    // Streams report only that they failed, so errno is cleared first and read afterwards; if it
    // is still 0, a general error code stands in for it.
    errno = 0;
    std::ifstream in(target, std::ios::binary);
    if (!in) return fail(os_message(errno != 0 ? errno : EACCES));
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return fail(os_message(EIO));
    old_contents = text.str();
    if (!storage::utf8_valid(old_contents)) return fail(file + " is not UTF-8 text; it was left as it is");
  }
  const std::string contents = insert_bug_report_entry(old_contents, entry);

  static std::atomic<std::uint64_t> counter{0};
  fs::path temp = target;
  // The temporary file lies beside the target, so the rename stays within one directory. Process
  // id and counter keep its name apart from those of other calls and processes.
  temp += fmt::format(".tmp-{}-{}", ::getpid(), counter.fetch_add(1));
  {
    errno = 0;
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (!out) return fail(os_message(errno != 0 ? errno : EACCES));
    out << contents;
    // Closing flushes the buffer, so a write error such as a full disk may show only now; the
    // stream is tested after it.
    out.close();
    if (!out) {
      // Saved first, since removing the file may change errno.
      const int error = errno;
      fs::remove(temp, ec);
      return fail(os_message(error != 0 ? error : EIO));
    }
  }
  // The rename brings the temporary file's mode with it, so the old file's permissions are copied
  // over beforehand. A failure here does not stop the report.
  if (fs::exists(status)) fs::permissions(temp, status.permissions(), ec);
  fs::rename(temp, target, ec);
  if (ec) {
    // A separate code keeps the rename's error in ec for the message.
    std::error_code ignored;
    fs::remove(temp, ignored);
    return fail(ec.message());
  }
  return BugReportOutcome{true, "Bug report saved to " + file};
}

}  // namespace tessel::recipes
