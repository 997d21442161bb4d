/*
 * Provides the list_source, read_source and grep tools over the configured source roots. Each
 * route couples a schema with a handler that decodes the arguments, asks for the current roots,
 * does the work as plain text and passes that text through finish_tool_text. Listing and
 * working-tree reads resolve a path to its canonical form and accept it only under a canonical
 * root, while a read at a revision checks the path's parts and asks git. Grep walks the roots one
 * after another with a stack of ignore rules and one match count shared by them all.
 */
#include "rivet/server/source/source_tools.h"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <utility>

#include <spdlog/spdlog.h>

#include "platform/file_system.h"
#include "rivet/server/arg_schema.h"
#include "rivet/server/builtin_tools.h"
#include "rivet/server/server_state.h"
#include "rivet/server/source/git_process.h"
#include "rivet/server/source/glob.h"
#include "rivet/server/source/line_regex.h"
#include "rivet/server/workspace/git_process.h"

namespace tessel::rivet {

namespace fs = std::filesystem;

namespace {

// Canonical form needs an existing path, so none also stands for a missing file. Symbolic links
// are resolved, which makes the later comparison with a root one of real locations.
std::optional<fs::path> canonical_or_none(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  if (ec) return std::nullopt;
  return c;
}

// Asked afresh on each tool call, so a change of roots takes effect at the next one. Without a
// provider the list is empty and the handlers answer that no root is active.
std::vector<std::string> current_roots(const RivetServerOptions& options) {
  return options.source_roots_provider ? options.source_roots_provider() : std::vector<std::string>{};
}

// The path shown for an entry: relative to the first root as given, or the
// full path when it lies elsewhere.
std::string display_path(const fs::path& entry, const std::string& first_root) {
  // Both attempts are purely lexical. An empty result means the two paths cannot be related, and a
  // leading ".." means the entry lies outside the root.
  const fs::path root = fs::path(first_root).lexically_normal();
  const fs::path rel = entry.lexically_relative(root);
  if (!rel.empty() && *rel.begin() != "..") return rel.generic_string();
  // Helps when the entry is canonical but the root was given in another form: with root "src" and
  // entry "/work/src/a.c" the first attempt yields nothing, and the canonical root "/work/src"
  // yields "a.c".
  if (auto canonical_root = canonical_or_none(first_root)) {
    const fs::path rel2 = entry.lexically_relative(*canonical_root);
    if (!rel2.empty() && *rel2.begin() != "..") return rel2.generic_string();
  }
  return entry.generic_string();
}

// Calls `visit` with each line of `content` (CR LF ends a line as LF does)
// until it returns false.
template <class Visit>
void for_each_source_line(std::string_view content, Visit&& visit) {
  std::size_t start = 0;
  // A final newline opens no further line: "a\nb\n" visits "a" and "b", and empty content visits
  // nothing.
  while (start < content.size()) {
    std::size_t nl = content.find('\n', start);
    const bool last = nl == std::string_view::npos;
    if (last) nl = content.size();
    std::string_view line = content.substr(start, nl - start);
    // Only a carriage return in front of a newline belongs to the line end; one that closes the
    // content without a newline stays in the line.
    if (!last && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!visit(line)) return;
    start = nl + 1;
  }
}

std::vector<std::string> source_lines(std::string_view content) {
  std::vector<std::string> lines;
  for_each_source_line(content, [&lines](std::string_view line) {
    lines.emplace_back(line);
    return true;
  });
  return lines;
}

// The limit is compared with the byte length. A cut inside a UTF-8 character moves back to its
// start: "aé" is three bytes, and a limit of 2 leaves "a". The notice is added after the cut, so
// the result can be longer than the limit. A zero `matches` leaves the match total out.
std::string truncate_chars(std::string text, std::optional<std::uint64_t> limit, std::uint64_t matches) {
  if (!limit || text.size() <= *limit) return text;
  std::size_t cut = static_cast<std::size_t>(*limit);
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  text += matches ? "\n\n[... truncated at " + std::to_string(*limit) + " chars — " + std::to_string(matches) +
                        " matches total]"
                  : "\n\n[... truncated at " + std::to_string(*limit) + " chars]";
  return text;
}

// Right-aligns to six columns: 42 gets four leading blanks, and a number of seven digits is kept
// whole.
std::string pad6(std::uint64_t n) {
  std::string s = std::to_string(n);
  return s.size() >= 6 ? s : std::string(6 - s.size(), ' ') + s;
}

std::string trim(std::string s) {
  const auto not_space = [](unsigned char c) { return !std::isspace(c); };
  s.erase(s.begin(), std::find_if(s.begin(), s.end(), not_space));
  // base() of the reverse hit is the position just after the last non-blank character. An
  // all-blank string is already empty here, and the erase removes nothing.
  s.erase(std::find_if(s.rbegin(), s.rend(), not_space).base(), s.end());
  return s;
}

std::string to_valid_utf8(const std::string& s) {
  // Replaces invalid bytes with U+FFFD.
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the sequence length; 0 marks a byte that cannot start a character. The
    // loop below then wants a continuation byte in each remaining place.
    std::size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    bool ok = len > 0 && i + len <= s.size();
    for (std::size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    if (ok) {
      out.append(s, i, len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      // Moves on by a single byte, so a good character behind a bad byte survives: 0xC3 followed
      // by "A" becomes U+FFFD and "A".
      ++i;
    }
  }
  return out;
}

// Text counts as valid when the repair changes nothing, so a U+FFFD already present does no harm.
bool valid_utf8_text(std::string_view s) { return to_valid_utf8(std::string(s)) == s; }

}  // namespace

std::string no_source_root_error(const std::string& prefix, const std::vector<std::string>& notes) {
  std::string out = prefix +
                    ": no active source root. Configure source_root in your manifest or activate one (e.g. via "
                    "repo_management in workspace mode).";
  for (const auto& note : notes) out += "\n" + note;
  return out;
}

// Compares whole components, so "/src2" does not lie under "/src", while a root lies under itself.
// Nothing is resolved here: ".." or a link would be compared as written, so callers pass canonical
// paths.
bool lies_under(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

std::optional<fs::path> resolve_source_file(const std::string& file_path, const std::vector<std::string>& roots) {
  std::vector<std::optional<fs::path>> canonical_roots;
  // A root that cannot be resolved keeps its place as none, because the loop below uses one index
  // for both lists.
  for (const auto& root : roots) canonical_roots.push_back(canonical_or_none(root));
  // Roots are tried in order and the first that contains the file wins. The test follows
  // resolution, so "../x" or a link leading out of the root is judged by where it really ends.
  for (std::size_t i = 0; i < roots.size(); ++i) {
    if (!canonical_roots[i]) continue;
    auto candidate = canonical_or_none(fs::path(roots[i]) / file_path);
    if (candidate && lies_under(*candidate, *canonical_roots[i])) return candidate;
  }
  // Last attempt: the path as given, absolute or relative to the working directory, still accepted
  // only under one of the roots.
  auto direct = canonical_or_none(file_path);
  if (!direct) return std::nullopt;
  for (const auto& root : canonical_roots) {
    if (root && lies_under(*direct, *root)) return direct;
  }
  return std::nullopt;
}

// Selects a range of lines first, then either prints it or greps within it. The header's total is
// that of the whole content, not of the range.
std::string format_source_text(const std::string& display, std::string_view content, const ReadSourceOptions& options) {
  const std::vector<std::string> lines = source_lines(content);
  const std::uint64_t total = lines.size();
  const bool ranged = options.start_line || options.end_line;
  std::uint64_t start = 1;
  std::uint64_t end = total;
  if (ranged) {
    // Lines count from one, so a start of 0 is raised to 1.
    start = std::max<std::uint64_t>(options.start_line.value_or(1), 1);
    // An end beyond the last line falls back to the total: with 10 lines, 8 to 99 reads 8 to 10. A
    // start beyond the end selects nothing.
    if (options.end_line && *options.end_line <= total) end = *options.end_line;
  }
  // Views into `lines`, which must stay unchanged until the text is built.
  std::vector<std::string_view> selected;
  for (std::uint64_t n = start; n <= end && n <= total; ++n) selected.push_back(lines[n - 1]);

  if (!options.grep) {
    std::string body;
    for (std::size_t i = 0; i < selected.size(); ++i) {
      if (i) body += '\n';
      body += selected[i];
    }
    std::string text = ranged ? display + "  (lines " + std::to_string(start) + "-" + std::to_string(end) + " of " +
                                    std::to_string(total) + ")\n" + body
                              : display + "  (" + std::to_string(total) + " lines)\n" + body;
    return truncate_chars(std::move(text), options.max_chars, 0);
  }
  auto regex = LineRegex::compile(*options.grep);
  if (!regex.ok()) return "Error: invalid grep pattern: " + regex.message();
  std::vector<std::size_t> hits;
  for (std::size_t i = 0; i < selected.size(); ++i) {
    if (regex->search(selected[i])) hits.push_back(i);
  }
  const std::uint64_t matches = hits.size();
  // The cap limits which hits are shown, while `matches` keeps the full count for the header. A
  // cap of 0 leaves the header alone.
  const std::uint64_t shown = options.max_matches ? std::min<std::uint64_t>(*options.max_matches, matches) : matches;
  const std::uint64_t context = options.grep_context.value_or(2);
  std::vector<std::pair<std::size_t, std::size_t>> windows;
  for (std::uint64_t k = 0; k < shown; ++k) {
    const std::size_t i = hits[k];
    const std::size_t lo = i >= context ? i - context : 0;
    // A hit exists only in a non-empty selection, so subtracting one from the size cannot wrap.
    const std::size_t hi = std::min<std::size_t>(i + context, selected.size() - 1);
    // Windows that touch or overlap are joined, so no line is printed twice. With context 2, hits
    // at 5 and 10 give 3-7 and 8-12, which join to 3-12; hits at 5 and 11 stay apart with "--"
    // between them.
    if (!windows.empty() && lo <= windows.back().second + 1) {
      windows.back().second = std::max(windows.back().second, hi);
    } else {
      windows.emplace_back(lo, hi);
    }
  }
  const std::string count = shown < matches
                                ? "showing " + std::to_string(shown) + " of " + std::to_string(matches) + " matches"
                                : std::to_string(matches) + " matches";
  std::string text = display + "  (" + count + " in " + std::to_string(total) + " lines)";
  if (windows.empty()) return text;
  std::string body;
  for (std::size_t w = 0; w < windows.size(); ++w) {
    if (w) body += "\n--";
    for (std::size_t i = windows[w].first; i <= windows[w].second; ++i) {
      if (!body.empty()) body += '\n';
      body += pad6(start + i) + ": " + std::string(selected[i]);
    }
  }
  return truncate_chars(text + "\n" + body, options.max_chars, matches);
}

// Without a revision the file is read from disk through resolve_source_file; with one, git
// supplies the content and the file need not exist in the working tree. Both ways end in
// format_source_text, so ranges, grep and caps work alike.
std::string read_source_at_rev(const std::string& file_path, const std::vector<std::string>& roots,
                               const ReadSourceOptions& options) {
  // One text for a missing file, a file outside the roots and a refused path, so the answer does
  // not tell them apart.
  const std::string denied = "Error: file not found or access denied: " + file_path;
  if (!options.rev) {
    auto resolved = resolve_source_file(file_path, roots);
    if (!resolved) return denied;
    std::error_code ec;
    if (!fs::is_regular_file(*resolved, ec)) return "Error reading file: Is a directory (os error 21)";
    std::ifstream in(*resolved, std::ios::binary);
    if (!in) return "Error reading file: " + std::string(std::strerror(errno));
    std::stringstream buffer;
    buffer << in.rdbuf();
    const std::string content = buffer.str();
    if (!valid_utf8_text(content)) return "Error reading file: stream did not contain valid UTF-8";
    return format_source_text(file_path, content, options);
  }
  // The path is not resolved on disk here, so it is judged by its form alone: an absolute path or
  // a ".." component is refused.
  const fs::path relative(file_path);
  if (relative.is_absolute() || file_path.starts_with("/")) return denied;
  for (const auto& part : relative) {
    if (part == "..") return denied;
  }
  // A revision that reads as an option would steer git: refused before git runs.
  if (auto bad = check_revision(*options.rev)) {
    return "Error reading " + file_path + "@" + *options.rev + ": " + *bad;
  }
  std::optional<std::string> repo;
  for (const auto& root : roots) {
    // Roots are probed in order, and the first that git reports as lying in a work tree serves the
    // read; the others are passed over.
    GitRun probe = run_git_at({"-C", root, "rev-parse", "--is-inside-work-tree"});
    // There is no output when git could not be started, so that is tested before the exit status
    // and the text.
    if (probe.output && probe.output->succeeded() && trim(probe.output->out) == "true") {
      repo = root;
      break;
    }
  }
  if (!repo) {
    return "Error: rev-aware read requires a git repository as the active source root, but the current root is not "
           "a git work tree.";
  }
  // After --end-of-options git takes no argument as an option. The last argument joins revision
  // and path, for example "v1.2:src/a.c".
  GitRun shown = run_git_at({"-C", *repo, "show", "--end-of-options", *options.rev + ":" + file_path});
  if (!shown.output) return "Error: failed to run git: " + shown.spawn_error.message();
  if (!shown.output->succeeded()) {
    std::string err = trim(to_valid_utf8(shown.output->err));
    // Drops git's own seven-character prefix, since the answer puts its own in front.
    if (err.starts_with("fatal: ")) err.erase(0, 7);
    return "Error reading " + file_path + "@" + *options.rev + ": " + err;
  }
  // Invalid bytes are replaced here, whereas a working-tree file that holds them is refused above.
  return format_source_text(file_path + "@" + *options.rev, to_valid_utf8(shown.output->out), options);
}

namespace {

// The ignore rules that apply inside one directory of the walk, innermost
// last.
struct IgnoreLayer {
  fs::path dir;
  IgnoreRules rules;
};

// Climbs from `dir` through its parents until a ".git" entry of any kind turns up. The file
// system's top is its own parent, which ends the climb. A relative path would run out of parents
// early, so the caller passes an absolute one.
bool inside_git_repository(const fs::path& dir) {
  std::error_code ec;
  for (fs::path p = dir; !p.empty(); p = p.parent_path()) {
    if (fs::exists(p / ".git", ec)) return true;
    if (p == p.parent_path()) break;
  }
  return false;
}

bool ignored(const std::vector<IgnoreLayer>& layers, const fs::path& entry, bool is_dir) {
  // Innermost directory first, and the first layer with an opinion settles it. A "!name" in a
  // nested ignore file therefore overrides a rule further out, and a path no layer mentions is
  // kept.
  for (auto it = layers.rbegin(); it != layers.rend(); ++it) {
    const std::string rel = entry.lexically_relative(it->dir).generic_string();
    if (auto verdict = it->rules.decide(rel, is_dir)) return *verdict;
  }
  return false;
}

// Carries the grep state across files and roots: the lines found, the match count and whether the
// cap was hit. The first three members are references, so the regex, request and filter must
// outlive the walk. It is filled by position in grep_source_roots, so the order of the fields
// matters.
struct GrepWalk {
  const LineRegex& regex;
  const GrepRequest& request;
  const std::optional<Glob>& filter;
  bool filter_negated = false;
  fs::path filter_root;
  std::string first_root;
  bool git = false;
  std::vector<std::string> out;
  std::uint64_t matched = 0;
  bool capped = false;

  bool cap_reached() const { return request.max_results && matched >= *request.max_results; }

  // Appends one file's matches to `out`, or nothing at all. The count and the lines are committed
  // together at the end, so an early return leaves the walk's state untouched.
  void search_file(const fs::path& file) {
    if (filter) {
      const std::string rel = file.lexically_relative(filter_root).generic_string();
      bool hit = filter->matches(rel);
      if (!hit && rel.find('/') != std::string::npos) {
        // A glob without "/" is also tried on the bare file name: "*.py" has to find "a/b.py",
        // although "*" does not cross a slash.
        hit = filter->matches(file.filename().generic_string()) && filter->pattern().find('/') == std::string::npos;
      }
      // With a negated filter the files that match are the ones left out.
      if (filter_negated ? hit : !hit) return;
    }
    auto read = platform::read_file(file.string());
    if (!read.ok()) return;
    const std::string& content = *read;
    // Most files hold no match: the lines are looked at in place first, and
    // only a file with a match is split into owned lines.
    bool any = false;
    for_each_source_line(content, [&](std::string_view line) {
      // Returning false at the first match ends the scan, so a long file is not read on for
      // nothing.
      if (!any && regex.search(line)) any = true;
      return !any;
    });
    if (!any) return;
    const std::vector<std::string> lines = source_lines(content);
    std::vector<bool> is_match(lines.size(), false);
    std::vector<bool> report(lines.size(), false);
    // Starts past the last index, which means that no line is cut off.
    std::uint64_t stop_after = lines.size();
    // Counts on from the total of earlier files, so the cap holds for the whole walk. It is a copy
    // because a file dropped further down must not use up any of the cap.
    std::uint64_t local = matched;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (!regex.search(lines[i])) continue;
      is_match[i] = true;
      const std::size_t lo = i >= request.context ? i - request.context : 0;
      const std::size_t hi = std::min<std::size_t>(i + request.context, lines.size() - 1);
      // Marks rather than appends, so overlapping contexts still print each line once.
      for (std::size_t k = lo; k <= hi; ++k) report[k] = true;
      ++local;
      // With 48 matches before this file and a cap of 50, its second match stops the search.
      if (request.max_results && local >= *request.max_results) {
        stop_after = i;  // nothing after the capping match, not even its context
        break;
      }
    }
    // Held back until every reported line has passed the UTF-8 test, as one bad line discards the
    // whole file. Lines that are not reported are not tested.
    std::vector<std::string> file_lines;
    const std::string shown = display_path(file, first_root);
    for (std::size_t i = 0; i < lines.size() && i <= stop_after; ++i) {
      if (!report[i]) continue;
      if (!valid_utf8_text(lines[i])) return;  // the file contributes nothing
      std::string text = lines[i];
      while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
      // A match reads "a.c:12:text" and a context line "a.c-11-text".
      const char sep = is_match[i] ? ':' : '-';
      file_lines.push_back(shown + sep + std::to_string(i + 1) + sep + text);
    }
    out.insert(out.end(), file_lines.begin(), file_lines.end());
    matched = local;
    if (cap_reached()) capped = true;
  }

  // Goes depth first through one directory. Its own ignore rules are on the stack while its
  // entries are handled and come off before it returns, so siblings do not see them.
  void walk(const fs::path& dir, std::vector<IgnoreLayer>& layers) {
    IgnoreLayer layer{dir, {}};
    std::error_code ec;
    // .gitignore counts only inside a git repository, .ignore anywhere. Both go into one layer
    // where the last matching rule wins, so .ignore can override .gitignore.
    if (git && fs::exists(dir / ".gitignore", ec)) layer.rules.add_file((dir / ".gitignore").string());
    if (fs::exists(dir / ".ignore", ec)) layer.rules.add_file((dir / ".ignore").string());
    if (fs::exists(dir / ".git" / "info" / "exclude", ec)) layer.rules.add_file((dir / ".git/info/exclude").string());
    // Noted before the move, since the layer must not be asked afterwards, and the pop at the end
    // has to mirror the push.
    const bool pushed = !layer.rules.empty();
    if (pushed) layers.push_back(std::move(layer));
    // Ends quietly when the directory cannot be read, and early once the cap is hit, which also
    // unwinds the outer levels.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end && !capped; it.increment(ec)) {
      const fs::path entry = it->path();
      // Skips hidden files and directories, ".git" among them.
      if (entry.filename().string().starts_with(".")) continue;
      // The entry's kind as the directory listing reports it (no stat of
      // its own); symbolic links are never followed.
      std::error_code kind_ec;
      if (it->is_symlink(kind_ec) || kind_ec) continue;
      const bool is_dir = it->is_directory(kind_ec);
      if (kind_ec) continue;
      // An ignored directory is not entered, so a rule deeper inside cannot bring its files back.
      if (ignored(layers, entry, is_dir)) continue;
      if (is_dir) {
        walk(entry, layers);
      } else if (it->is_regular_file(kind_ec) && !kind_ec) {
        search_file(entry);
      }
    }
    if (pushed) layers.pop_back();
  }
};

}  // namespace

// Needs at least one root, since front() is read below; the grep handler answers an empty list
// before calling.
std::string grep_source_roots(const std::vector<std::string>& roots, const GrepRequest& request) {
  auto regex = LineRegex::compile(request.pattern, request.case_insensitive);
  if (!regex.ok()) return "Error: invalid regex pattern: " + regex.message();
  std::optional<Glob> filter;
  bool negated = false;
  // An empty glob and "*" both mean every file, so no filter is built.
  if (request.glob && !request.glob->empty() && *request.glob != "*") {
    std::string glob = *request.glob;
    // The "!" is this tool's own negation and is taken off before compiling, as Glob would match
    // it literally.
    if (glob.starts_with("!")) {
      negated = true;
      glob.erase(0, 1);
    }
    auto compiled = Glob::compile(glob);
    if (!compiled.ok()) return "Error: invalid glob pattern '" + *request.glob + "': " + compiled.message();
    filter = std::move(*compiled);
  }
  std::string first = roots.front();
  if (first.starts_with("./")) first.erase(0, 2);
  GrepWalk walk{*regex, request, filter, negated, fs::path(first.empty() ? "." : first), roots.front()};
  for (const auto& root : roots) {
    // The cap spans all roots: once it is hit, the remaining ones are not walked.
    if (walk.capped) break;
    // Decided for each root, as one may lie in a repository and the next outside.
    walk.git = inside_git_repository(fs::absolute(root));
    // Each root starts with an empty stack, so the rules of one never reach another.
    std::vector<IgnoreLayer> layers;
    walk.walk(fs::path(root), layers);
  }
  if (walk.out.empty()) return "No matches for pattern '" + request.pattern + "'.";
  std::string text;
  for (std::size_t i = 0; i < walk.out.size(); ++i) {
    if (i) text += '\n';
    text += walk.out[i];
  }
  if (request.max_results && walk.matched >= *request.max_results) {
    text += "\n\n(showing first " + std::to_string(*request.max_results) + " matches — pass max_results=None for all)";
  }
  return text;
}

namespace {

struct ListRequest {
  std::string path = ".";
  std::uint64_t depth = 1;
  std::optional<std::string> glob;
  bool dirs_only = false;
};

// Builds an anchored regex for a whole name: "*.c" becomes "^.*\.c$". Regex signs with no glob
// meaning are escaped, while square brackets pass through, so "[a-c]" keeps its meaning.
std::string glob_to_name_pattern(const std::string& glob) {
  std::string out = "^";
  for (char c : glob) {
    if (c == '*') {
      out += ".*";
    } else if (c == '?') {
      out += '.';
    } else if (std::string_view("$()+.\\^|").find(c) != std::string_view::npos) {
      out += '\\';
      out += c;
    } else {
      out += c;
    }
  }
  return out + "$";
}

void walk_listing(const fs::path& dir, std::uint64_t level, const ListRequest& req,
                  const std::optional<LineRegex>& names, const std::string& first_root,
                  std::vector<std::string>& lines) {
  std::error_code ec;
  // Collected and sorted first, because directory iteration promises no order. Names compare byte
  // by byte, which puts "B" before "a".
  std::vector<fs::directory_entry> entries;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename().string() < b.path().filename().string(); });
  for (const auto& entry : entries) {
    std::error_code kind_ec;
    // The status of the entry itself, not of a link's target: a link to a directory is listed like
    // a file and not entered, so a link cycle cannot trap the recursion.
    const auto status = entry.symlink_status(kind_ec);
    const bool is_dir = !kind_ec && fs::is_directory(status);
    if (req.dirs_only && !is_dir) continue;
    // The name filter applies to files only. Directories stay listed, so deeper matches keep their
    // parents in the tree.
    if (names && !is_dir && !names->search(to_valid_utf8(entry.path().filename().string()))) continue;
    lines.push_back(std::string(level * 2, ' ') + display_path(entry.path(), first_root) + (is_dir ? "/" : ""));
    // `level` starts at 0: depth 1 lists one flat level, and depth 2 enters each directory once.
    if (is_dir && level + 1 < req.depth) walk_listing(entry.path(), level + 1, req, names, first_root, lines);
  }
}

// Reads an optional field; the decoder's message on a wrong type.
template <class T>
std::optional<std::string> read_opt(const Json& args, const char* name, std::optional<T>& out) {
  auto it = args.find(name);
  // A missing field and an explicit null look the same to the caller: `out` is left as it was and
  // there is no error.
  if (it == args.end() || it->is_null()) return std::nullopt;
  if constexpr (std::is_same_v<T, std::string>) {
    if (!it->is_string()) return "invalid type: " + std::string(it->type_name()) + ", expected a string";
    out = it->get<std::string>();
  } else {
    // Accepts a whole number of zero or more, whether stored signed or unsigned; -1 and 1.5 are
    // refused.
    if (!(it->is_number_unsigned() || (it->is_number_integer() && it->get<std::int64_t>() >= 0))) {
      return "invalid type: " + std::string(it->type_name()) + ", expected usize";
    }
    out = it->get<std::uint64_t>();
  }
  return std::nullopt;
}

// Unlike read_opt, a null is refused here, as it is not a string.
std::optional<std::string> read_required(const Json& args, const char* name, std::string& out) {
  auto it = args.find(name);
  if (it == args.end()) return "missing field `" + std::string(name) + "`";
  if (!it->is_string()) return "invalid type: " + std::string(it->type_name()) + ", expected a string";
  out = it->get<std::string>();
  return std::nullopt;
}

// A missing field keeps the default already in `out`; an explicit null is an error, as it is not a
// boolean.
std::optional<std::string> read_bool(const Json& args, const char* name, bool& out) {
  auto it = args.find(name);
  if (it == args.end()) return std::nullopt;
  if (!it->is_boolean()) return "invalid type: " + std::string(it->type_name()) + ", expected a boolean";
  out = it->get<bool>();
  return std::nullopt;
}

Json definition(std::string_view name, std::string_view description, Json schema) {
  return {{"name", name}, {"description", description}, {"inputSchema", std::move(schema)}};
}

}  // namespace

ToolRoute list_source_route(const RivetServer& server) {
  // Built on the first call and shared by later ones.
  static const Json schema =
      ArgSchema("ListSourceArgs")
          .field("path", FieldType::Text, "Subdirectory relative to the source root (default ``\".\"``).", false, ".")
          .field("depth", FieldType::Count, "Recursion depth (1 = flat ls; 2+ = tree).", false, 1)
          .field("glob", FieldType::OptionalText, "Glob filter for entry names.")
          .field("dirs_only", FieldType::Boolean, "Show only directories.", false, false)
          .build();
  ToolRoute route;
  route.definition = definition(
      "list_source",
      "List directory contents under the configured source root. `path` is resolved against the first source root "
      "(\".\" lists the root itself). `depth` controls recursion (1 = flat ls, 2+ = tree). `glob` filters entry "
      "names. `dirs_only=true` shows only directories.",
      schema);
  route.path_arguments = {"path"};
  // Held weakly, so the route does not keep the server's state alive. A call that arrives after
  // the state is gone gets an internal error.
  std::weak_ptr<RivetServer::State> weak = server.state();
  route.handler = [weak](const std::string& name, Json arguments, const RequestContext&) -> RpcAnswer {
    auto state = weak.lock();
    if (!state) return RpcAnswer::fail(internal_error("the server is gone"));
    // Arguments that are not an object count as an empty one, so the defaults apply.
    const Json args = arguments.is_object() ? arguments : Json::object();
    ListRequest req;
    std::optional<std::string> path;
    std::optional<std::uint64_t> depth;
    std::optional<std::string> err = read_opt(args, "path", path);
    // The first error stands, and the fields after it are not read.
    if (!err) err = read_opt(args, "depth", depth);
    if (!err) err = read_opt(args, "glob", req.glob);
    if (!err) err = read_bool(args, "dirs_only", req.dirs_only);
    if (err) return RpcAnswer::fail(undecodable_arguments(*err));
    if (path) req.path = *path;
    // A depth of 0 is raised to 1, so the listed directory itself is always shown.
    if (depth) req.depth = std::max<std::uint64_t>(*depth, 1);
    RivetServer server(state);
    const auto roots = current_roots(server.options());
    if (roots.empty()) {
      return RpcAnswer::ok(
          text_tool_result(no_source_root_error("Cannot list source", server.options().source_root_notes), false));
    }
    const std::string outside = "Error: path '" + req.path + "' resolves outside the configured source roots.";
    auto first = canonical_or_none(roots.front());
    // The path is resolved against the first root only, but the result may lie under any root.
    std::optional<fs::path> candidate = req.path == "." ? first : canonical_or_none(fs::path(roots.front()) / req.path);
    bool inside = false;
    if (first && candidate) {
      for (const auto& root : roots) {
        auto c = canonical_or_none(root);
        if (c && lies_under(*candidate, *c)) inside = true;
      }
    }
    // A path that does not exist has no canonical form and gets this same answer.
    if (!inside) return RpcAnswer::ok(text_tool_result(outside, false));
    // Holds the values in effect after defaults and the raised depth, not the raw arguments.
    Json hook_args = {{"path", req.path}, {"depth", req.depth}, {"dirs_only", req.dirs_only}};
    if (req.glob) hook_args["glob"] = *req.glob;
    std::string text;
    std::error_code ec;
    if (!fs::exists(*candidate, ec)) {
      text = "Error: path '" + candidate->string() + "' does not exist.";
    } else if (!fs::is_directory(*candidate, ec)) {
      text = "Error: path '" + candidate->string() + "' is not a directory.";
    } else {
      std::optional<LineRegex> names;
      if (req.glob) {
        auto compiled = LineRegex::compile(glob_to_name_pattern(*req.glob));
        if (compiled.ok()) {
          names = std::move(*compiled);
        } else {
          // A glob that does not compile is only logged, and the listing goes on unfiltered.
          spdlog::warn("ignoring invalid glob: {}", compiled.message());
        }
      }
      std::vector<std::string> lines;
      walk_listing(*candidate, 0, req, names, roots.front(), lines);
      if (lines.empty()) {
        text = "No entries in '" + candidate->string() + "'.";
      } else {
        for (std::size_t i = 0; i < lines.size(); ++i) text += (i ? "\n" : "") + lines[i];
      }
    }
    return RpcAnswer::ok(text_tool_result(finish_tool_text(server, name, hook_args, std::move(text)), false));
  };
  return route;
}

ToolRoute read_source_route(const RivetServer& server) {
  static const Json schema =
      ArgSchema("ReadSourceArgs")
          .field("file_path", FieldType::Text, "File path relative to the configured source root(s).", true)
          .field("start_line", FieldType::OptionalCount, "Start line (1-indexed). Defaults to start-of-file.")
          .field("end_line", FieldType::OptionalCount, "End line (1-indexed, inclusive). Defaults to end-of-file.")
          .field("grep", FieldType::OptionalText, "Regex pattern to filter lines. Returns matching lines plus context.")
          .field("grep_context", FieldType::OptionalCount, "Lines of context around each grep match (default 2).")
          .field("max_matches", FieldType::OptionalCount, "Cap the number of matches returned.")
          .field("max_chars", FieldType::OptionalCount, "Cap output size in characters.")
          .field("rev", FieldType::OptionalText,
                 "Read the file at this git revision (tag, branch, or commit SHA)\nvia `git show` instead of the "
                 "working tree. Requires the active\nsource root to be a git repository. All other options\n"
                 "(`start_line`/`grep`/`max_chars`/…) apply to the historical\ncontent unchanged.")
          .build();
  ToolRoute route;
  route.definition = definition(
      "read_source",
      "Read a file from the configured source root(s). Pass `start_line`/`end_line` to slice, `grep` to filter to "
      "matching lines, `max_chars` to cap output. Pass `rev` (a tag, branch, or commit SHA) to read the file's "
      "content at that git revision via `git show` instead of the working tree — useful for comparing a file across "
      "releases (requires a git repo source root). Path traversal attempts are rejected. Available only when source "
      "roots are configured.",
      schema);
  route.path_arguments = {"file_path"};
  std::weak_ptr<RivetServer::State> weak = server.state();
  route.handler = [weak](const std::string& name, Json arguments, const RequestContext&) -> RpcAnswer {
    auto state = weak.lock();
    if (!state) return RpcAnswer::fail(internal_error("the server is gone"));
    const Json args = arguments.is_object() ? arguments : Json::object();
    // The only required field; the options below stay empty when not given, and format_source_text
    // supplies their defaults.
    std::string file_path;
    ReadSourceOptions o;
    std::optional<std::string> err = read_required(args, "file_path", file_path);
    if (!err) err = read_opt(args, "start_line", o.start_line);
    if (!err) err = read_opt(args, "end_line", o.end_line);
    if (!err) err = read_opt(args, "grep", o.grep);
    if (!err) err = read_opt(args, "grep_context", o.grep_context);
    if (!err) err = read_opt(args, "max_matches", o.max_matches);
    if (!err) err = read_opt(args, "max_chars", o.max_chars);
    if (!err) err = read_opt(args, "rev", o.rev);
    if (err) return RpcAnswer::fail(undecodable_arguments(*err));
    RivetServer server(state);
    const auto roots = current_roots(server.options());
    if (roots.empty()) {
      return RpcAnswer::ok(
          text_tool_result(no_source_root_error("Cannot read source", server.options().source_root_notes), false));
    }
    Json hook_args = {{"file_path", file_path}};
    for (const char* key : {"start_line", "end_line", "grep", "grep_context", "max_matches", "max_chars", "rev"}) {
      // Passes on only the options the caller set, with the values as sent.
      if (args.contains(key) && !args[key].is_null()) hook_args[key] = args[key];
    }
    std::string text = read_source_at_rev(file_path, roots, o);
    // A read that failed (no such file, a path refused, a revision not
    // found) answers its "Error: " text as an error result.
    const bool failed = text.starts_with("Error: ");
    // `failed` was worked out above because the text is moved away here.
    return RpcAnswer::ok(text_tool_result(finish_tool_text(server, name, hook_args, std::move(text)), failed));
  };
  return route;
}

ToolRoute grep_route(const RivetServer& server) {
  static const Json schema =
      ArgSchema("GrepArgs")
          .field("pattern", FieldType::Text, "Regex pattern (" + std::string(kRegexDialect) + " regex syntax).", true)
          .field("glob", FieldType::OptionalText, "File-name glob (e.g. ``\"*.py\"``). Defaults to all files.")
          .field("context", FieldType::Count, "Lines of context around each match (default 0).", false, 0)
          .field("max_results", FieldType::OptionalCount,
                 "Cap the number of matches (default 50; pass null/None for unlimited).")
          .field("case_insensitive", FieldType::Boolean, "Case-insensitive matching.", false, false)
          .build();
  ToolRoute route;
  route.definition = definition(
      "grep",
      "Search source files using a recursive directory walk that honours .gitignore. `pattern` is a regex (" +
          std::string(kRegexDialect) +
          " syntax). `glob` filters file paths (e.g. \"*.py\"). `context` adds N surrounding lines per match. Set "
          "`case_insensitive=true` for case-insensitive matching. `max_results` caps total matches (default 50).",
      schema);
  std::weak_ptr<RivetServer::State> weak = server.state();
  route.handler = [weak](const std::string& name, Json arguments, const RequestContext&) -> RpcAnswer {
    auto state = weak.lock();
    if (!state) return RpcAnswer::fail(internal_error("the server is gone"));
    const Json args = arguments.is_object() ? arguments : Json::object();
    GrepRequest req;
    std::optional<std::uint64_t> context;
    std::optional<std::uint64_t> max_results;
    std::optional<std::string> err = read_required(args, "pattern", req.pattern);
    if (!err) err = read_opt(args, "glob", req.glob);
    if (!err) err = read_opt(args, "context", context);
    if (!err) err = read_opt(args, "max_results", max_results);
    if (!err) err = read_bool(args, "case_insensitive", req.case_insensitive);
    if (err) return RpcAnswer::fail(undecodable_arguments(*err));
    req.context = context.value_or(0);
    // read_opt cannot tell null from absent, so the raw arguments are looked at again: absent
    // gives 50, 7 gives 7, and null lifts the cap.
    const bool explicit_null = args.contains("max_results") && args["max_results"].is_null();
    req.max_results = explicit_null ? std::nullopt : std::optional<std::uint64_t>(max_results.value_or(50));
    RivetServer server(state);
    const auto roots = current_roots(server.options());
    if (roots.empty()) {
      return RpcAnswer::ok(
          text_tool_result(no_source_root_error("Cannot grep", server.options().source_root_notes), false));
    }
    Json hook_args = {{"pattern", req.pattern}, {"context", req.context}, {"case_insensitive", req.case_insensitive}};
    if (req.glob) hook_args["glob"] = *req.glob;
    // Passed on as sent, so an explicit null stays visible and the default of 50 does not appear.
    if (args.contains("max_results")) hook_args["max_results"] = args["max_results"];
    std::string text = grep_source_roots(roots, req);
    return RpcAnswer::ok(text_tool_result(finish_tool_text(server, name, hook_args, std::move(text)), false));
  };
  return route;
}

}  // namespace tessel::rivet
