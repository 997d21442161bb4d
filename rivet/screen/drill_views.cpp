/*
 * Formats parts of an already built screen as text: one cohort's members, one person's portfolio,
 * one repository, and a shortened README. The render functions read only the records they are
 * given, while fetch_readme_gist goes to the network and then hands the downloaded body to
 * readme_gist_of. repo_line is the shared building block: person_summary_line uses it for some
 * cohorts and render_portfolio for each bullet. Missing values become a dash or a short
 * placeholder, so the line layout stays the same.
 */
#include "rivet/screen/drill_views.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "datatypes/unicode_chars.h"
#include "rivet/common/text.h"
#include "rivet/github/github_client.h"
#include "rivet/screen/focused_view.h"
#include "rivet/screen/screen_fetches.h"
#include "rivet/screen/screen_orders.h"
#include "rivet/screen/screen_text.h"

namespace tessel::rivet::screen {

namespace {

namespace ut = cypher::exec;

constexpr std::string_view kAbsent = "—";
constexpr std::string_view kBadgeHost = "img.shields.io";
constexpr std::size_t kPortfolioShown = 30;
constexpr std::size_t kGistLines = 25;
constexpr std::size_t kGistBytes = 1200;

std::string or_absent(const std::string& text) { return text.empty() ? std::string(kAbsent) : text; }

// Blank lines are rejected first, which is what makes the front() call valid. A line is also
// dropped when it starts with an HTML tag or a Markdown image, or when it contains the badge host
// or the lower-case word "badge" anywhere, even inside ordinary prose.
bool skipped_readme_line(std::string_view line) {
  const std::string_view trimmed = ut::trim_white(line, true, true);
  if (trimmed.empty() || trimmed.front() == '<' || trimmed.substr(0, 2) == "![") return true;
  return trimmed.find(kBadgeHost) != std::string_view::npos || trimmed.find("badge") != std::string_view::npos;
}

}  // namespace

// The result carries its own leading separator and is empty when there is nothing to report, so
// callers can append it unconditionally.
std::string contributes_suffix(const std::vector<std::string>& contributions) {
  if (contributions.empty()) return {};
  return " · contributes: " + join_items(contributions, ", ", 3);
}

std::string repo_line(const RepoSummary& repo) {
  std::string topics;
  if (!repo.topics.empty()) topics = fmt::format(" [{}]", join_items(repo.topics, ",", 4));
  // A missing language prints as a dash and a missing description as an empty pair of quotes, so a
  // bare repository reads: widget 120★ (—) "".
  return fmt::format("{} {}★ ({}) \"{}\"{}", repo.name, repo.stargazers_count,
                     repo.language ? *repo.language : std::string(kAbsent),
                     repo.description ? truncate_chars(*repo.description, 70) : std::string(), topics);
}

std::string person_summary_line(const PersonProfile& p) {
  // These two cohorts are described by their top repository; the others are described by totals,
  // because no single repository stands for them.
  if (p.cohort == Cohort::Established || p.cohort == Cohort::Single) {
    return fmt::format("{} — {}", p.login, p.top_repo ? repo_line(*p.top_repo) : std::string(kAbsent));
  }
  // The "+" marks a count taken from a capped portfolio, so "30+ repos" means at least 30.
  return fmt::format("{} — {}{} repos · {} · active {} · {}★ max", p.login, p.original_count,
                     p.portfolio_capped ? "+" : "", or_absent(join_items(p.top_languages, "/")), p.last_push,
                     p.max_stars);
}

std::string render_cohort_list(Cohort cohort, const std::vector<PersonProfile>& people) {
  // Holds references into people rather than copies, so sorting leaves the caller's vector in its
  // order.
  PersonRefs members;
  for (const PersonProfile& p : people) {
    if (p.cohort == cohort) members.push_back(std::cref(p));
  }
  order_by_max_stars_then_total(members);
  std::string out = fmt::format("{} ({}) — {}\n\n", cohort_label(cohort), members.size(), cohort_summary(cohort));
  for (const PersonProfile& p : members) out += fmt::format("  • {}\n", person_summary_line(p));
  return out;
}

std::string render_portfolio(const PersonProfile& p) {
  std::string out = fmt::format("{} — {} · {} original repos ({} forks) · {}★ total · active {}\n  languages: {}\n\n",
                                p.login, cohort_label(p.cohort), p.original_count, p.fork_count, p.total_stars,
                                p.last_push, or_absent(join_items(p.top_languages, ", ")));
  std::vector<const RepoSummary*> originals;
  for (const RepoSummary& repo : p.portfolio) {
    if (!repo.fork) originals.push_back(&repo);
  }
  // More stars come first, and equal stars put the later pushed_at first by plain text comparison,
  // which follows time only while the timestamps share one sortable format. Full ties keep
  // portfolio order.
  std::stable_sort(originals.begin(), originals.end(), [](const RepoSummary* a, const RepoSummary* b) {
    if (a->stargazers_count != b->stargazers_count) return a->stargazers_count > b->stargazers_count;
    return std::string_view(a->pushed_at) > std::string_view(b->pushed_at);
  });
  for (std::size_t i = 0; i < originals.size() && i < kPortfolioShown; ++i) {
    const RepoSummary& repo = *originals[i];
    out += fmt::format("  • {}{}  (pushed {})\n", repo_line(repo), repo.archived ? " [archived]" : "", repo.pushed_at);
  }
  // Counts the originals left out: with 42 of them, 30 are listed and the line says 12 more.
  if (originals.size() > kPortfolioShown) {
    out += fmt::format("  …+{} more original repos\n", originals.size() - kPortfolioShown);
  }
  return out;
}

std::string render_repo_profile(std::string_view login_as_typed, const RepoSummary& repo) {
  // repo.name is passed twice, first for the title and last for the drill hint, so the arguments
  // must stay in the order of the placeholders.
  return fmt::format(
      "{}/{}\n  {}★ · {} forks · {} · pushed {} · created {}{}\n  topics: {}\n  {}\n\n  (drill '…/repo:{}/readme' for "
      "the README headline — 1 REST request)\n",
      login_as_typed, repo.name, repo.stargazers_count, repo.forks_count,
      repo.language ? *repo.language : std::string(kAbsent), repo.pushed_at, repo.created_at,
      repo.archived ? " · ARCHIVED" : "", or_absent(join_items(repo.topics, ", ")),
      repo.description.value_or("(no description)"), repo.name);
}

std::string readme_gist_of(std::string_view body) {
  // These are views into body, which must stay alive until the gist has been joined below.
  std::vector<std::string_view> kept;
  std::size_t bytes = 0;
  bool truncated = false;
  for (std::string_view line : split_lines(body)) {
    // Files with CRLF endings would otherwise carry a carriage return into the gist.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (skipped_readme_line(line)) continue;
    kept.push_back(line);
    bytes += line.size();
    // The limits are tested after the line is kept, so lines are never cut in the middle. With
    // 1190 bytes kept, a 40-byte line is still added, giving 1230, and then the loop stops.
    if (bytes > kGistBytes || kept.size() == kGistLines) {
      truncated = true;
      break;
    }
  }
  std::string gist;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) gist += '\n';
    gist += kept[i];
  }
  if (truncated) gist += gist.empty() ? "… (README truncated)" : "\n… (README truncated)";
  return gist;
}

ReadmeGist fetch_readme_gist(std::string_view full_name) {
  auto answer = github_get_json(fmt::format("repos/{}/readme", full_name));
  if (!answer.ok()) return {false, answer.message()};
  // A reply that is not a JSON object gets the end iterator here, and the next line turns it into
  // "no README found", as it does for a missing or non-string download_url.
  const auto url = answer->is_object() ? answer->find("download_url") : answer->end();
  if (!answer->is_object() || url == answer->end() || !url->is_string()) return {false, "no README found"};
  RawFileResult file = raw_file_get(url->get<std::string>());
  if (!file.body) {
    // The size failure is recognised by its wording alone, so this text must match the error that
    // raw_file_get produces.
    if (file.error.find("response larger than") != std::string::npos) {
      return {false, fmt::format("README decode error: {}", file.error)};
    }
    return {false, fmt::format("README fetch error: {}", file.error)};
  }
  if (!is_valid_utf8(*file.body)) return {false, "README decode error: the body is not valid UTF-8"};
  return {true, readme_gist_of(*file.body)};
}

}  // namespace tessel::rivet::screen
