/*
 * Turns a request for several git revisions into a list of names. A request is a count or an
 * explicit list; resolve_revs passes it to resolve_count or resolve_list, which run git in the
 * repository. For a count, tag names are split into prefix, version and pre-release flag, one
 * prefix family is chosen, and its newest tags are returned oldest first with HEAD at the end.
 * Both ways yield names rather than commit ids and drop repeats.
 */
#include "rivet/server/workspace/revisions.h"

#include <fmt/format.h>

#include <map>
#include <nlohmann/json.hpp>

#include "rivet/list_orders/list_orders.h"
#include "rivet/server/source/git_process.h"
#include "rivet/server/workspace/git_process.h"

namespace tessel::rivet {

using nlohmann::json;

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool starts_with_marker(std::string_view suffix) {
  // Only the beginning is compared, so "rc1" and "beta.2" pass. The suffix must already be lower
  // case.
  for (std::string_view marker : {"rc", "alpha", "beta", "dev", "pre", "preview"}) {
    if (suffix.substr(0, marker.size()) == marker) return true;
  }
  return false;
}

// Reads the version starting at `start`; false when a number overflows.
bool read_version(std::string_view name, std::size_t start, std::vector<std::uint64_t>& version, std::size_t& end) {
  // A dot is passed only when a digit follows: "1.2.x" gives {1, 2} with end at the second dot. On
  // overflow version stays partly filled and end is not set, so the caller must discard both.
  std::size_t pos = start;
  while (true) {
    std::uint64_t value = 0;
    while (pos < name.size() && is_digit(name[pos])) {
      const auto digit = static_cast<std::uint64_t>(name[pos] - '0');
      // Tested before multiplying, since the product could wrap. 1844674407370955161 followed by 5
      // gives exactly UINT64_MAX and passes; followed by 6 the limit drops to 1844674407370955160
      // and the number is refused.
      if (value > (UINT64_MAX - digit) / 10) return false;
      value = value * 10 + digit;
      ++pos;
    }
    version.push_back(value);
    if (pos + 1 < name.size() && name[pos] == '.' && is_digit(name[pos + 1])) {
      ++pos;
      continue;
    }
    end = pos;
    return true;
  }
}

}  // namespace

// Tries each run of digits from the left and accepts the first whose remainder is empty or a
// pre-release suffix. "v1.2.3-rc1" gives prefix "v", version {1, 2, 3} and prerelease. In
// "py3-v1.0" the 3 is followed by "-v1.0", no such suffix, so the search moves on and finds {1, 0}
// with prefix "py3-v".
std::optional<ReleaseTag> parse_release_tag(std::string_view name) {
  for (std::size_t start = 0; start < name.size(); ++start) {
    // Without the second test a rejected "12" would be tried again as "2".
    if (!is_digit(name[start]) || (start > 0 && is_digit(name[start - 1]))) continue;
    std::vector<std::uint64_t> version;
    std::size_t end = 0;
    if (!read_version(name, start, version, end)) continue;
    std::string_view rest = name.substr(end);
    bool prerelease = false;
    if (!rest.empty()) {
      if (rest.front() == '-' || rest.front() == '.' || rest.front() == '_') rest.remove_prefix(1);
      std::string suffix(rest);
      for (char& c : suffix) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      }
      // A lone separator, as in "1.0-", leaves an empty suffix and is rejected too.
      if (suffix.size() <= 1 || !starts_with_marker(suffix)) continue;
      prerelease = true;
    }
    return ReleaseTag{std::string(name), std::string(name.substr(0, start)), std::move(version), prerelease};
  }
  return std::nullopt;
}

// Names without a usable version are dropped, so the result may be empty; resolve_count then takes
// its fallback.
std::vector<ReleaseTag> parse_release_tags(const std::vector<std::string>& names) {
  std::vector<ReleaseTag> tags;
  for (const auto& name : names) {
    if (auto tag = parse_release_tag(name)) tags.push_back(std::move(*tag));
  }
  return tags;
}

// A null means no request, which differs from a count of 0. An empty array is accepted here and
// refused later by resolve_list. Negative numbers, fractions and arrays with a non-string item
// reach the error at the end.
MessageOr<std::optional<RevsRequest>> revs_from_json(const json& value) {
  if (value.is_null()) return std::optional<RevsRequest>();
  // Must precede the signed branch: is_number_integer also holds for unsigned values, and one
  // above INT64_MAX would turn negative there.
  if (value.is_number_unsigned()) return std::optional<RevsRequest>(RevsCount{value.get<std::uint64_t>()});
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
    return std::optional<RevsRequest>(RevsCount{static_cast<std::uint64_t>(value.get<std::int64_t>())});
  }
  if (value.is_array()) {
    RevsList list;
    bool strings = true;
    for (const auto& item : value) {
      if (!item.is_string()) {
        strings = false;
        break;
      }
      list.push_back(item.get<std::string>());
    }
    if (strings) return std::optional<RevsRequest>(std::move(list));
  }
  return fail_text("data did not match any variant of untagged enum RevsRequest");
}

// Writes the shapes revs_from_json reads, a bare number or an array of strings, so the two must
// change together.
json revs_to_json(const RevsRequest& revs) {
  if (const auto* count = std::get_if<RevsCount>(&revs)) return count->n;
  return std::get<RevsList>(revs);
}

json revs_request_schema() {
  return json{
      {"description",
       "A revisions request carried by the activation tools. `Count(n)`\nresolves to the newest `n` **stable release** "
       "tags of the repo's\ndominant tag family (plus `HEAD`); `List(revs)` is an explicit set of\ngit revspecs used "
       "verbatim. The untagged deserialization maps a JSON\ninteger to `Count` and a JSON array of strings to `List`, "
       "so the tool\narg accepts `int | [str]`. Resolution happens at activate time — see\n`Workspace::resolve_revs`."},
      {"anyOf",
       {{{"type", "integer"},
         {"format", "uint"},
         {"minimum", 0},
         {"description",
          "Last `n` **stable** release tags of the repo's dominant tag family,\nordered oldest→newest with `HEAD` "
          "appended. Tags are classified\ninto `(prefix, version, is_prerelease)` and grouped by prefix; the\nfamily "
          "with the most stable tags wins, so on a repo with several\ntag families (e.g. `apache-arrow-*`, `go/v*`, "
          "`r-*`) the release\nline is chosen, not an unrelated package family. Prereleases (rc,\nalpha, beta, dev, "
          "pre, preview) and non-version tags (e.g.\n`r-universe-release`) are excluded. See "
          "`Workspace::resolve_revs`\nfor the full selection + fallback semantics."}},
        {{"type", "array"},
         {"items", {{"type", "string"}}},
         {"description", "Explicit git revspecs (tags, branches, or SHAs), used as given."}}}}};
}

namespace {

// Compares text only, so two names for one commit both stay; the order of the rest is unchanged.
std::vector<std::string> dedupe_keep_first(std::vector<std::string> revs) {
  std::vector<std::string> out;
  for (auto& r : revs) {
    if (std::find(out.begin(), out.end(), r) == out.end()) out.push_back(std::move(r));
  }
  return out;
}

// Returns at most n tags plus HEAD. A count of 0 gives HEAD alone, yet a repository without tags
// is an error even then.
WorkspaceResult<std::vector<std::string>> resolve_count(const std::filesystem::path& root, std::uint64_t n) {
  GitRun run = run_git_at({"tag", "--sort=-v:refname"}, root);
  if (!run.output) return WorkspaceError::with_system("failed to spawn `git tag`", run.spawn_error);
  if (!run.output->succeeded()) {
    return WorkspaceError::of(fmt::format("cannot resolve revs: `git tag` failed in {} (is it a git repo?): {}",
                                          path_text(root), lossy_trimmed(run.output->err)));
  }
  const std::vector<std::string> names = collect_trimmed_nonempty_lines(lossy_utf8(run.output->out));
  if (names.empty()) {
    return WorkspaceError::of(fmt::format("revs={} requested but '{}' has no tags to resolve", n, path_text(root)));
  }
  std::vector<std::string> revs;
  const std::vector<ReleaseTag> parsed = parse_release_tags(names);
  if (parsed.empty()) {
    // No name holds a version, so git's own order, newest first, is used and then reversed: for n
    // = 2 and the listing c, b, a the result is b, c, HEAD. The minimum is taken in 64 bits, so a
    // huge n is capped before the cast.
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(n, names.size()));
    revs.assign(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(take));
    std::reverse(revs.begin(), revs.end());
  } else {
    // The families hold pointers into parsed, which must stay unchanged while they are in use.
    std::map<std::string, std::vector<const ReleaseTag*>> families;  // byte order of the family
    bool any_stable = false;
    for (const auto& tag : parsed) {
      families[tag.prefix].push_back(&tag);
      // Looks across all families: one stable tag anywhere means pre-releases stop counting, and a
      // family made only of them scores 0.
      any_stable |= !tag.prerelease;
    }
    const std::vector<const ReleaseTag*>* dominant = nullptr;
    std::size_t best = 0;
    // With three stable tags each under "go/v" and "v", "v" wins because it comes later in byte
    // order. Once a stable tag exists, the winner has at least one, so candidates cannot end up
    // empty.
    for (const auto& [family, tags] : families) {
      std::size_t score = 0;
      for (const ReleaseTag* t : tags) score += any_stable ? !t->prerelease : 1;
      if (dominant == nullptr || score >= best) {  // ties: the later family wins
        dominant = &tags;
        best = score;
      }
    }
    std::vector<std::reference_wrapper<const ParsedTag>> candidates;
    for (const ReleaseTag* t : *dominant) {
      if (!any_stable || !t->prerelease) candidates.emplace_back(*t);
    }
    order_tags_newest_first(candidates);
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(n, candidates.size()));
    // Goes back from the nth newest to the newest: v3, v2, v1 with n = 2 gives v2, v3.
    // Decrementing in the condition keeps the unsigned index in range, also when take is 0.
    for (std::size_t i = take; i-- > 0;) revs.push_back(candidates[i].get().name);
  }
  revs.emplace_back("HEAD");
  return dedupe_keep_first(std::move(revs));
}

// The first bad revision fails the whole request, and no partial list is returned.
WorkspaceResult<std::vector<std::string>> resolve_list(const std::filesystem::path& root, const RevsList& list) {
  if (list.empty()) return WorkspaceError::of("revs list is empty — pass at least one revision");
  for (const auto& rev : list) {
    // A revision is data, never an option of git: refused before it reaches
    // the command line, and marked as the end of options there.
    if (auto refusal = check_revision(rev)) return WorkspaceError::of(*refusal);
    // The "^{commit}" suffix makes git follow an annotated tag to its commit and fail for an
    // object that leads to none, such as a blob.
    GitRun run = run_git_at({"rev-parse", "--verify", "--quiet", "--end-of-options", rev + "^{commit}"}, root);
    if (!run.output) return WorkspaceError::with_system("failed to spawn `git rev-parse`", run.spawn_error);
    if (!run.output->succeeded()) {
      return WorkspaceError::of(fmt::format("revision '{}' does not exist in '{}'", rev, path_text(root)));
    }
  }
  return dedupe_keep_first(list);
}

}  // namespace

WorkspaceResult<std::vector<std::string>> resolve_revs(const std::filesystem::path& root, const RevsRequest& revs) {
  if (const auto* count = std::get_if<RevsCount>(&revs)) return resolve_count(root, count->n);
  return resolve_list(root, std::get<RevsList>(revs));
}

}  // namespace tessel::rivet
