/*
 * Turns a screen into a short ranked list. A ViewSpec, possibly built from a named preset, says
 * who may pass, which score axis decides the order and how many survive; select_focused applies it
 * and render_focused_view prints the result. The scores are read as already stored on each person,
 * so filtering does not rescale them. Selections hold references into the people vector, which
 * must outlive them.
 */
#include "rivet/screen/focused_view.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <compare>

#include "datatypes/unicode_chars.h"

namespace tessel::rivet::screen {

namespace {

namespace ut = cypher::exec;

double axis_value(const ScoreVector& scores, RankAxis axis) {
  switch (axis) {
    case RankAxis::Relatedness: return scores.relatedness;
    case RankAxis::Popularity: return scores.popularity;
    case RankAxis::Effort: return scores.effort;
    case RankAxis::Recency: return scores.recency;
  }
  return scores.relatedness;
}

// 100 times the fraction, an exact half to the even neighbour.
long percent(double fraction) { return std::lrint(fraction * 100.0); }

// Each condition that is set must hold, and an unset one lets everybody through.
bool passes(const PersonProfile& p, const ViewSpec& spec) {
  if (spec.min_keywords && keyword_hit_count(p) < *spec.min_keywords) return false;
  if (spec.adopters_only && !p.adopter) return false;
  if (spec.stack_only && !p.stack_match) return false;
  // Dates are compared as text, which works for year-first dates: "2024-12-31" fails against
  // "2025-01-01", while the same day passes. An empty last_push sorts before any real date and
  // fails.
  if (spec.active_since && std::string_view(p.last_push) < std::string_view(*spec.active_since)) return false;
  return true;
}

// Prefers the first on-domain repository, then top_repo, then the most starred original. The
// pointer refers into p, and it is null when no repository qualifies.
const RepoSummary* headline_repo(const PersonProfile& p) {
  if (!p.on_domain_repos.empty()) return &p.on_domain_repos.front();
  if (p.top_repo) return &*p.top_repo;
  const RepoSummary* best = nullptr;
  for (const RepoSummary& repo : p.portfolio) {
    // The >= lets a later repository replace an earlier one with equal stars.
    if (!repo.fork && (!best || repo.stargazers_count >= best->stargazers_count)) best = &repo;
  }
  return best;
}

bool is_legend(const PersonProfile& p) {
  // Reaching any one limit is enough, and an unknown follower count is taken as 0. The NOTABLE
  // section of the overview tests the same three limits, so both places must change together for
  // the labels to agree.
  return p.followers.value_or(0) >= 1000 || p.max_stars >= 1000 || p.total_stars >= 2500;
}

}  // namespace

std::optional<RankAxis> parse_rank_axis(std::string_view word) {
  const std::string lower = ut::to_lower_full(word);
  if (lower == "relatedness" || lower == "related" || lower == "relevance") return RankAxis::Relatedness;
  if (lower == "popularity" || lower == "popular" || lower == "reach") return RankAxis::Popularity;
  if (lower == "effort" || lower == "substance") return RankAxis::Effort;
  if (lower == "recency" || lower == "recent" || lower == "active") return RankAxis::Recency;
  return std::nullopt;
}

std::optional<ViewSpec> preset_view_spec(std::string_view preset, std::uint64_t top) {
  const std::string name = ut::to_lower_full(preset);
  ViewSpec spec;
  spec.top = top;
  // Popularity is the preset default; of the branches below, only "peers" replaces it. The filters
  // start unset, so "legends" lets everyone through and relies on ranking alone.
  spec.rank_by = RankAxis::Popularity;
  if (name == "outreach") {
    spec.heading = "OUTREACH (relevant + active, by reach)";
    spec.min_keywords = 2;
    spec.active_since = "2025-01-01";
  } else if (name == "peers") {
    spec.heading = "PEERS (build in your stack, by effort)";
    spec.active_since = "2025-01-01";
    spec.stack_only = true;
    spec.rank_by = RankAxis::Effort;
  } else if (name == "legends") {
    spec.heading = "LEGENDS (biggest reach, any domain)";
  } else if (name == "intel") {
    spec.heading = "INTEL (on-domain, by popularity)";
    spec.min_keywords = 1;
  } else if (name == "adopters") {
    spec.heading = "ADOPTERS (actual users)";
    spec.adopters_only = true;
  } else {
    return std::nullopt;
  }
  return spec;
}

PersonRefs select_focused(const std::vector<PersonProfile>& people, const ViewSpec& spec) {
  PersonRefs selected;
  for (const PersonProfile& p : people) {
    if (passes(p, spec)) selected.push_back(std::cref(p));
  }
  std::stable_sort(selected.begin(), selected.end(), [&](const PersonProfile& a, const PersonProfile& b) {
    // Greater values come first. strong_order gives doubles a total order, even with NaN, which
    // the sort needs to be well defined. Equal scores keep the order of people.
    return std::strong_order(axis_value(a.scores, spec.rank_by), axis_value(b.scores, spec.rank_by)) > 0;
  });
  // At least one person is kept even when top is 0.
  const std::size_t keep = static_cast<std::size_t>(std::max<std::uint64_t>(spec.top, 1));
  if (selected.size() > keep) selected.erase(selected.begin() + static_cast<std::ptrdiff_t>(keep), selected.end());
  return selected;
}

std::string render_focused_view(const std::vector<PersonProfile>& people, const ViewSpec& spec) {
  const PersonRefs selected = select_focused(people, spec);
  if (selected.empty()) {
    // The empty case gets its own message, which says how many people were considered and which
    // filters can be loosened.
    return fmt::format(
        "\n▶ {} — 0 of {} people passed the filter. Loosen it (lower min_keywords, earlier active_since, drop "
        "adopters_only/stack_only).\n  (matched filter: 0)\n",
        spec.heading, people.size());
  }
  std::string out = fmt::format(
      "\n▶ {} (top {}) — scores are 0–100 percentile ranks *within this set*, so they're relative, not comparable "
      "across calls:\n",
      spec.heading, spec.top);
  // Percentages are rounded with exact halves going to the even number, so a score of 0.125 prints
  // as 12 and 0.375 as 38.
  for (const PersonProfile& p : selected) {
    std::string flags;
    if (p.adopter) flags += " ✅adopter";
    if (is_legend(p)) flags += " 🏆legend";
    if (p.stack_match) flags += " ⚙stack";
    std::string headline;
    if (const RepoSummary* repo = headline_repo(p)) {
      headline = fmt::format("{} {}★ \"{}\"", repo->name, repo->stargazers_count,
                             truncate_chars(repo->description.value_or(""), 50));
    }
    out += fmt::format("  • {} [rel {} pop {} eff {} rec {}]{}{} · {}\n", p.login, percent(p.scores.relatedness),
                       percent(p.scores.popularity), percent(p.scores.effort), percent(p.scores.recency),
                       p.followers ? fmt::format(" · {} followers", *p.followers) : std::string(), flags, headline);
  }
  return out;
}

// Length is counted in characters, not bytes, and the cut falls at a character start, so a
// multi-byte character is not split. With n = 5, "abcdefg" becomes "abcd…". n should be at least
// 1, since one place is reserved for the ellipsis.
std::string truncate_chars(std::string_view text, std::size_t n) {
  if (ut::utf8_length(text) <= n) return std::string(text);
  std::string out(text.substr(0, ut::utf8_offset(text, n - 1)));
  out += "…";
  return out;
}

}  // namespace tessel::rivet::screen
