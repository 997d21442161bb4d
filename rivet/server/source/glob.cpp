/*
 * Matches paths against shell globs and decides which paths an ignore file covers. Glob::compile
 * refuses unclosed classes, then expands braces into a list of brace-free patterns; a path matches
 * when one of them matches it whole. The compile check, the brace expansion and the matcher share
 * class_end, so they agree on where a class stops. IgnoreRules strips the markers from each line,
 * compiles the rest as a Glob and keeps the rules in file order, which decide() depends on.
 */
#include "rivet/server/source/glob.h"

#include <fstream>
#include <utility>

namespace tessel::rivet {

namespace {

// The position just past the "]" that closes the class opening at `pi`, or
// npos when it is never closed ("[]x]" and "[!]x]" hold a literal "]").
std::size_t class_end(std::string_view p, std::size_t pi) {
  std::size_t i = pi + 1;
  if (i < p.size() && (p[i] == '!' || p[i] == '^')) ++i;
  bool first = true;
  while (i < p.size() && (p[i] != ']' || first)) {
    first = false;
    if (p[i] == '\\' && i + 1 < p.size()) ++i;
    ++i;
  }
  return i < p.size() ? i + 1 : std::string_view::npos;
}

// Braces multiply: {a,b}{c,d}... stops at this many expanded patterns.
constexpr std::size_t kMaxAlternatives = 64;

// Expands the first {a,b} group (recursively); false on an unclosed brace
// or too many alternatives.
bool expand_braces(const std::string& p, std::vector<std::string>& out, int depth = 0) {
  // Each group substituted adds one level of recursion, which bounds the stack.
  if (depth > 16) return false;
  std::size_t open = std::string::npos;
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (p[i] == '\\') {
      ++i;
      continue;
    }
    if (p[i] == '[') {
      const std::size_t close = class_end(p, i);
      // Steps over the class, so the brace in "[{]" stays literal; the loop's own increment then
      // moves past the "]".
      if (close != std::string_view::npos) i = close - 1;
      continue;
    }
    if (p[i] == '{') {
      open = i;
      break;
    }
  }
  if (open == std::string::npos) {
    if (out.size() >= kMaxAlternatives) return false;
    out.push_back(p);
    return true;
  }
  int level = 0;
  std::vector<std::string> parts;
  std::string current;
  std::size_t close = std::string::npos;
  for (std::size_t i = open + 1; i < p.size(); ++i) {
    const char c = p[i];
    if (c == '\\' && i + 1 < p.size()) {
      // The backslash is kept for the matcher, and the escaped character cannot split: "{a\,b,c}"
      // gives "a\,b" and "c".
      current += c;
      current += p[++i];
      continue;
    }
    // Commas inside a nested group stay in their part: "{a,{b,c}}" splits into "a" and "{b,c}",
    // and the recursion opens the second.
    if (c == '{') ++level;
    if (c == '}') {
      if (level == 0) {
        close = i;
        break;
      }
      --level;
    }
    if (c == ',' && level == 0) {
      parts.push_back(std::move(current));
      current.clear();
      continue;
    }
    current += c;
  }
  if (close == std::string::npos) return false;
  parts.push_back(std::move(current));
  for (const auto& part : parts) {
    // Each part is put back between prefix and suffix and expanded again: "x{a,b}{c,d}" becomes
    // "xa{c,d}" and "xb{c,d}", then xac, xad, xbc, xbd.
    if (!expand_braces(p.substr(0, open) + part + p.substr(close + 1), out, depth + 1)) return false;
  }
  return true;
}

// Needs a class that class_end has found closed; leaves `pi` just past its "]".
bool class_matches(std::string_view p, std::size_t& pi, char c) {
  // p[pi] == '['
  std::size_t i = pi + 1;
  bool negate = false;
  if (i < p.size() && (p[i] == '!' || p[i] == '^')) {
    negate = true;
    ++i;
  }
  bool matched = false;
  bool first = true;
  while (i < p.size() && (p[i] != ']' || first)) {
    first = false;
    char lo = p[i];
    if (lo == '\\' && i + 1 < p.size()) lo = p[++i];
    char hi = lo;
    // A "-" right before the closing "]" makes no range, so "[a-]" matches "a" or "-".
    if (i + 2 < p.size() && p[i + 1] == '-' && p[i + 2] != ']') {
      hi = p[i + 2];
      if (hi == '\\' && i + 3 < p.size()) hi = p[i + 3], ++i;
      i += 2;
    }
    if (c >= lo && c <= hi) matched = true;
    ++i;
  }
  pi = i + 1;  // past ']'
  return matched != negate;
}

// Whether `p` matches all of `s`, decided for every pair of positions from
// the ends backwards, so no pattern makes it worse than |p| x |s| steps.
bool glob_matches(std::string_view p, std::string_view s) {
  const std::size_t m = p.size();
  const std::size_t n = s.size();
  std::vector<char> dp((m + 1) * (n + 1), 0);
  // at(pi, si) holds whether the pattern from `pi` on matches the text from `si` on. Both loops
  // run downwards because a cell reads only cells further along.
  auto at = [&](std::size_t pi, std::size_t si) -> char& { return dp[pi * (n + 1) + si]; };
  at(m, n) = 1;
  for (std::size_t pi = m; pi-- > 0;) {
    const char c = p[pi];
    for (std::size_t si = n + 1; si-- > 0;) {
      bool v = false;
      if (c == '*') {
        if (pi + 1 < m && p[pi + 1] == '*') {
          const std::size_t next = pi + 2;
          v = at(next, si) || (next < m && p[next] == '/' && at(next + 1, si)) || (si < n && at(pi, si + 1));
        } else {
          v = at(pi + 1, si) || (si < n && s[si] != '/' && at(pi, si + 1));
        }
      } else if (si < n) {
        if (c == '?') {
          v = s[si] != '/' && at(pi + 1, si + 1);
        } else if (c == '[' && class_end(p, pi) != std::string_view::npos) {
          std::size_t end = pi;
          const bool in_class = class_matches(p, end, s[si]);
          v = s[si] != '/' && in_class && at(end, si + 1);
        } else if (c == '\\' && pi + 1 < m) {
          v = s[si] == p[pi + 1] && at(pi + 2, si + 1);
        } else {
          v = s[si] == c && at(pi + 1, si + 1);
        }
      }
      at(pi, si) = v ? 1 : 0;
    }
  }
  return at(0, 0) != 0;
}

}  // namespace

MessageOr<Glob> Glob::compile(std::string_view pattern) {
  Glob g;
  g.pattern_ = std::string(pattern);
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '\\') {
      ++i;
    } else if (pattern[i] == '[' && class_end(pattern, i) == std::string_view::npos) {
      return fail_text("unclosed character class; missing ']'");
    }
  }
  if (!expand_braces(g.pattern_, g.alternatives_)) {
    return fail_text(g.alternatives_.size() >= kMaxAlternatives ? "too many alternatives in braces"
                                                                : "unclosed alternate group; missing '}'");
  }
  return g;
}

// A default-constructed Glob has no alternatives and matches nothing.
bool Glob::matches(std::string_view path) const {
  for (const auto& alt : alternatives_) {
    if (glob_matches(alt, path)) return true;
  }
  return false;
}

void IgnoreRules::add_file(const std::string& file) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) add_line(line);
}

void IgnoreRules::add_line(std::string_view line) {
  // The carriage return goes first, or it would hide the trailing blanks from the loop below.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  // Trailing blanks go unless escaped.
  while (!line.empty() && line.back() == ' ' && !(line.size() >= 2 && line[line.size() - 2] == '\\')) {
    line.remove_suffix(1);
  }
  if (line.empty() || line.front() == '#') return;
  Rule rule{Glob(), false, false, false};
  if (line.front() == '!') {
    rule.negate = true;
    line.remove_prefix(1);
  } else if (line.starts_with("\\!") || line.starts_with("\\#")) {
    line.remove_prefix(1);
  }
  // Removed before the search for "/" below, so "build/" matches a directory at any depth while
  // "a/b" and "/build" are anchored.
  if (!line.empty() && line.back() == '/') {
    rule.dir_only = true;
    line.remove_suffix(1);
  }
  if (line.empty()) return;
  if (line.front() == '/') {
    rule.anchored = true;
    line.remove_prefix(1);
  } else if (line.find('/') != std::string_view::npos) {
    rule.anchored = true;
  }
  auto glob = Glob::compile(line);
  // A line that does not compile adds no rule.
  if (!glob.ok()) return;
  rule.glob = std::move(*glob);
  rules_.push_back(std::move(rule));
}

std::optional<bool> IgnoreRules::decide(std::string_view path, bool is_dir) const {
  std::optional<bool> verdict;
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  for (const Rule& rule : rules_) {
    if (rule.dir_only && !is_dir) continue;
    const bool hit = rule.anchored ? rule.glob.matches(path) : rule.glob.matches(name);
    // No early exit, as the last matching rule wins: "*.log" followed by "!keep.log" leaves
    // keep.log not ignored.
    if (hit) verdict = !rule.negate;
  }
  return verdict;
}

}  // namespace tessel::rivet
