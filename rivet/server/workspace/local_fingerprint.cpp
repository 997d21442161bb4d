/*
 * Reduces a source tree to one short text for comparison, without opening its source files.
 * local_fingerprint hashes what walk_unignored_files lists; that function first gathers the rules
 * that hold before the walk starts, then descends, adding each directory's own rules on the way.
 * The order of the rule vector is its precedence: a later match overrides an earlier one, so rules
 * must be appended from the most general source to the most specific.
 */
#include "rivet/server/workspace/local_fingerprint.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include <fmt/format.h>

#include "datatypes/sip_hasher.h"
#include "rivet/server/workspace/git_process.h"

namespace tessel::rivet {

namespace fs = std::filesystem;

namespace {

// The return value says whether the class is closed, matched whether c belongs to it. For "[!a-c]"
// and 'b' the range hits, negation reverses it, and the result is true with matched false. On
// false the pattern is unchanged, so glob can read the '[' as a plain character.
bool glob_class(std::string_view& pattern, char c, bool& matched) {
  // pattern starts just after '['; on success it is advanced past ']'.
  std::size_t i = 0;
  bool negate = false;
  if (i < pattern.size() && (pattern[i] == '!' || pattern[i] == '^')) {
    negate = true;
    ++i;
  }
  bool hit = false;
  // A ']' in first place is a member, not the end: "[]a]" holds ']' and 'a'.
  bool first = true;
  while (i < pattern.size() && (first || pattern[i] != ']')) {
    first = false;
    char lo = pattern[i];
    if (lo == '\\' && i + 1 < pattern.size()) lo = pattern[++i];
    char hi = lo;
    // A '-' just before the closing bracket makes no range: "[a-]" takes 'a' here and '-' on the
    // next turn.
    if (i + 2 < pattern.size() && pattern[i + 1] == '-' && pattern[i + 2] != ']') {
      hi = pattern[i + 2];
      i += 2;
    }
    if (static_cast<unsigned char>(c) >= static_cast<unsigned char>(lo) &&
        static_cast<unsigned char>(c) <= static_cast<unsigned char>(hi)) {
      hit = true;
    }
    ++i;
  }
  if (i >= pattern.size()) return false;  // no closing bracket
  pattern.remove_prefix(i + 1);
  matched = hit != negate;
  return true;
}

// Consumes both texts from the front and recurses only at a star, trying its possible lengths in
// turn. The pattern must cover the whole path; leftover path text is a mismatch.
bool glob(std::string_view p, std::string_view t) {
  while (!p.empty()) {
    if (p.size() >= 2 && p[0] == '*' && p[1] == '*') {
      std::string_view rest = p.substr(2);
      if (!rest.empty() && rest.front() == '/') {
        rest.remove_prefix(1);
        if (glob(rest, t)) return true;  // zero directories
        for (std::size_t i = 0; i < t.size(); ++i) {
          if (t[i] == '/' && glob(rest, t.substr(i + 1))) return true;
        }
        return false;
      }
      for (std::size_t i = 0; i <= t.size(); ++i) {
        if (glob(rest, t.substr(i))) return true;
      }
      return false;
    }
    if (p[0] == '*') {
      for (std::size_t i = 0; i <= t.size(); ++i) {
        if (glob(p.substr(1), t.substr(i))) return true;
        if (i < t.size() && t[i] == '/') return false;
      }
      return false;
    }
    if (t.empty()) return false;
    if (p[0] == '?') {
      if (t[0] == '/') return false;
      p.remove_prefix(1);
      t.remove_prefix(1);
      continue;
    }
    if (p[0] == '[') {
      std::string_view rest = p.substr(1);
      bool matched = false;
      if (glob_class(rest, t[0], matched)) {
        if (!matched || t[0] == '/') return false;
        p = rest;
        t.remove_prefix(1);
        continue;
      }
    }
    if (p[0] == '\\' && p.size() > 1) p.remove_prefix(1);
    if (p[0] != t[0]) return false;
    p.remove_prefix(1);
    t.remove_prefix(1);
  }
  return t.empty();
}

struct IgnoreRule {
  std::string pattern;
  fs::path base;  // the directory of the file that holds it
  bool negate = false;
  bool dir_only = false;
  bool anchored = false;  // holds a "/" before its end: matched from base
};

void read_rules(const fs::path& file, const fs::path& base, std::vector<IgnoreRule>& rules) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Trailing spaces are dropped unless escaped.
    while (!line.empty() && line.back() == ' ' && !(line.size() >= 2 && line[line.size() - 2] == '\\')) line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    IgnoreRule rule;
    rule.base = base;
    if (line[0] == '!') {
      rule.negate = true;
      line.erase(0, 1);
    } else if (line[0] == '\\' && line.size() > 1 && (line[1] == '!' || line[1] == '#')) {
      line.erase(0, 1);
    }
    // The trailing slash goes before the search for other slashes, so "build/" stays unanchored
    // while "/build/" is bound to base.
    if (!line.empty() && line.back() == '/') {
      rule.dir_only = true;
      line.pop_back();
    }
    if (line.find('/') != std::string::npos) {
      rule.anchored = true;
      if (line[0] == '/') line.erase(0, 1);
    }
    if (line.empty()) continue;
    rule.pattern = std::move(line);
    rules.push_back(std::move(rule));
  }
}

// Relative slash path of `path` below `base`, or nullopt when not below it.
std::optional<std::string> relative_below(const fs::path& path, const fs::path& base) {
  const fs::path rel = path.lexically_relative(base);
  if (rel.empty() || *rel.begin() == "..") return std::nullopt;
  return rel.generic_string();
}

// Runs through the whole list because the last match decides: "*.log" followed by "!keep.log"
// ignores build.log but not keep.log.
bool ignored(const std::vector<IgnoreRule>& rules, const fs::path& path, bool is_dir) {
  bool result = false;
  for (const IgnoreRule& rule : rules) {
    if (rule.dir_only && !is_dir) continue;
    const auto rel = relative_below(path, rule.base);
    if (!rel) continue;
    bool hit = false;
    if (rule.anchored) {
      hit = glob(rule.pattern, *rel);
    } else {
      // An unanchored pattern sees the last component alone, so "*.o" works at every depth below
      // base.
      const std::size_t slash = rel->rfind('/');
      hit = glob(rule.pattern, slash == std::string::npos ? *rel : std::string_view(*rel).substr(slash + 1));
    }
    if (hit) result = !rule.negate;
  }
  return result;
}

void add_dir_rules(const fs::path& dir, std::vector<IgnoreRule>& rules) {
  read_rules(dir / ".gitignore", dir, rules);
  read_rules(dir / ".ignore", dir, rules);
}

std::vector<IgnoreRule> starting_rules(const fs::path& root) {
  std::vector<IgnoreRule> rules;
  // Global excludes.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && *xdg != '\0') {
    read_rules(fs::path(xdg) / "git" / "ignore", root, rules);
  } else if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    read_rules(fs::path(home) / ".config" / "git" / "ignore", root, rules);
  }
  // The repository holding the root: its exclude file, then the ignore files
  // of the directories from its top down to the root's parent.
  std::vector<fs::path> parents;
  std::error_code ec;
  for (fs::path dir = root; !dir.empty(); dir = dir.parent_path()) {
    if (dir != root) parents.push_back(dir);
    if (fs::exists(dir / ".git", ec)) {
      read_rules(dir / ".git" / "info" / "exclude", dir, rules);
      // Parents were collected going up; reversed, the nearer directory's rules come later and
      // win.
      std::reverse(parents.begin(), parents.end());
      for (const fs::path& parent : parents) add_dir_rules(parent, rules);
      break;
    }
    if (dir == dir.parent_path()) break;
  }
  return rules;
}

// Rules are taken by value so that those added in one subdirectory do not reach its siblings.
void walk(const fs::path& root, const fs::path& dir, std::vector<IgnoreRule> rules, std::vector<fs::path>& out) {
  add_dir_rules(dir, rules);
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
  // Sorted, so that the fingerprint does not depend on the order in which the
  // file system happens to list a directory.
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename().native() < b.path().filename().native(); });
  for (const auto& entry : entries) {
    const std::string name = entry.path().filename().native();
    if (name.empty() || name[0] == '.') continue;
    std::error_code type_ec;
    // This describes a link itself, so a link to a directory is listed like a file and not
    // entered, which keeps link cycles out of the walk.
    const fs::file_status own = entry.symlink_status(type_ec);
    if (type_ec) continue;
    const bool is_dir = fs::is_directory(own);
    // An ignored directory is not entered, so a negated rule further down cannot bring back a file
    // inside it.
    if (ignored(rules, entry.path(), is_dir)) continue;
    if (is_dir) {
      walk(root, entry.path(), rules, out);
    } else {
      out.push_back(entry.path().lexically_relative(root));
    }
  }
}

}  // namespace

bool ignore_glob_match(std::string_view pattern, std::string_view path) { return glob(pattern, path); }

std::vector<fs::path> walk_unignored_files(const fs::path& root) {
  std::vector<fs::path> out;
  walk(root, root, starting_rules(root), out);
  return out;
}

std::string local_fingerprint(const fs::path& root) {
  SipHasher hasher(1, 3);
  for (const fs::path& rel : walk_unignored_files(root)) {
    const fs::path path = root / rel;
    struct stat st {};
    // Drops files that vanished since the walk and links whose target is not a regular file.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;  // status follows links
    // The path includes the root, so the same tree elsewhere gives another result. The 0xFF byte,
    // which cannot occur in UTF-8, marks where the path ends and the numbers begin.
    hasher.write(lossy_utf8(path.native()));
    hasher.write(std::string_view("\xFF", 1));
    hasher.write_u64_le(st.st_mtime > 0 ? static_cast<std::uint64_t>(st.st_mtime) : 0);
    hasher.write_u64_le(static_cast<std::uint64_t>(st.st_size));
  }
  return fmt::format("local-{:016x}", hasher.finish());
}

}  // namespace tessel::rivet
