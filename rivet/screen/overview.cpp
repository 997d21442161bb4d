/*
 * Writes the top-level report of a screen into one string. After the header and the adopters come
 * either a focused view or the relevance, notable, quality and stack sections; the cohort
 * inventory and the drill hints close it. The number of people selects a scale, and the scale sets
 * how much detail the relevance section and the cohorts get. The sections append to the same
 * string, so call order is display order. They sort lists of references, never the people
 * themselves, and those references are valid only while the vector is.
 */
#include "rivet/screen/overview.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <unordered_set>

#include "datatypes/unicode_chars.h"
#include "rivet/screen/drill_views.h"
#include "rivet/screen/repo_summary.h"
#include "rivet/screen/screen_orders.h"
#include "rivet/screen/screen_text.h"

namespace tessel::rivet::screen {

namespace {

namespace ut = cypher::exec;

constexpr std::size_t kWeakShown = 10;
constexpr std::size_t kNotableShown = 6;
constexpr std::size_t kQualityShown = 5;
constexpr std::size_t kStackShown = 8;
constexpr std::size_t kStackExclusion = 20;
// Stands for "no limit" in the table below; it is reduced to the group size before use.
constexpr std::size_t kAll = SIZE_MAX;

// One row of display settings per scale. relevant_cap limits the bullets of the relevance section,
// and a detail limit of 0 drops that cohort's detail block while its line in the count table
// remains.
struct ScaleTexts {
  std::string_view name;
  std::string_view detail;
  std::size_t relevant_cap;
  // Detail limits in display order: established, single, prolific, casual, dormant, consumers.
  std::array<std::size_t, 6> detail_limits;
};

// Rows are picked by the numeric value of OverviewScale, so they must stay in the order of its
// enumerators. The six limits in each row must likewise follow kCohortDisplayOrder.
constexpr std::array<ScaleTexts, 4> kScales = {{
    {"Small", "full detail", 12, {kAll, kAll, 6, 3, 0, 0}},
    {"Medium", "standouts inline, rest sampled", 12, {8, 8, 4, 0, 0, 0}},
    {"Large", "standouts only, rest by count", 8, {5, 5, 0, 0, 0, 0}},
    {"Extreme", "statistics — drill cohorts", 5, {0, 0, 0, 0, 0, 0}},
}};

const ScaleTexts& scale_texts(OverviewScale scale) { return kScales[static_cast<std::size_t>(scale)]; }

std::string followers_suffix(const PersonProfile& p) {
  return p.followers ? fmt::format(" · {} followers", *p.followers) : std::string();
}

// Pads on the right to `width` characters; a longer text stays whole.
std::string pad_right(std::string_view text, std::size_t width) {
  // Width is counted in characters, because byte counts would misalign labels that contain
  // multi-byte text.
  std::string out(text);
  for (std::size_t n = ut::utf8_length(text); n < width; ++n) out += ' ';
  return out;
}

// The original with the greatest key, the later one in portfolio order on ties.
template <class Key>
const RepoSummary* best_original(const PersonProfile& p, Key key) {
  const RepoSummary* best = nullptr;
  for (const RepoSummary& repo : p.portfolio) {
    // Keys are compared only with <, and "not less than the best" is what makes a later equal
    // repository win. The result is null when the portfolio holds no original.
    if (!repo.fork && (!best || !(key(repo) < key(*best)))) best = &repo;
  }
  return best;
}

// The relevant list must already be sorted, and each person in it needs at least one entry in
// on_domain_repos, because front() is taken without a test. The heading shows the full count even
// when the cap hides some of the people.
void render_relevant(std::string& out, const std::vector<PersonProfile>& people, const PersonRefs& relevant,
                     const FetchConfig& config, std::size_t cap) {
  out += fmt::format(
      "\n★ MOST RELEVANT — on-domain repo per dev (≥2 keyword hits), ranked by `Nkw` then traction · keys=[{}] ({} "
      "devs):\n",
      join_items(config.keywords, ","), relevant.size());
  for (std::size_t i = 0; i < relevant.size() && i < cap; ++i) {
    const PersonProfile& p = relevant[i];
    const RepoSummary& r = p.on_domain_repos.front();
    std::string description;
    // Topics stand in when there is no description, and a fixed phrase when there are neither, so
    // the reader always gets some hint or is told there is none.
    if (r.description) {
      description = fmt::format("\"{}\"", truncate_chars(*r.description, 85));
    } else if (!r.topics.empty()) {
      description = fmt::format("topics:[{}]", join_items(r.topics, ",", 5));
    } else {
      description = "(no description)";
    }
    out += fmt::format("  • {}kw  {}/{} {}★ [{}] active {} — {} · matched: {}{}{}\n", keyword_hit_count(p), p.login,
                       r.name, r.stargazers_count, r.language ? *r.language : "—", r.pushed_at, description,
                       join_items(p.matched_keywords, ","), followers_suffix(p), contributes_suffix(p.contributions));
  }
  if (relevant.size() > cap) out += fmt::format("  …+{} more\n", relevant.size() - cap);
  std::vector<std::string> weak;
  for (const PersonProfile& p : people) {
    // Weak matches are people who have a matching repository but did not reach the on-domain mark.
    // They are collected from the whole screen and summarised in one line instead of getting
    // bullets.
    if (p.on_domain || p.on_domain_repos.empty()) continue;
    weak.push_back(
        fmt::format("{}/{}({})", p.login, p.on_domain_repos.front().name, join_items(p.matched_keywords, "/")));
  }
  if (!weak.empty()) {
    // The count covers all weak matches, while at most 10 are named; the ellipsis appears only
    // from the 11th on.
    out += fmt::format("  ~ weak 1-keyword matches ({}): {}{}\n", weak.size(), join_items(weak, ", ", kWeakShown),
                       weak.size() > kWeakShown ? ", …" : "");
  }
}

void render_notable(std::string& out, const std::vector<PersonProfile>& people) {
  PersonRefs notable;
  for (const PersonProfile& p : people) {
    // Either measure is enough: 50 stars on one repository or 200 followers. Followers are fetched
    // only for a shortlist, so an unknown count is treated as 0 and such a person must qualify by
    // stars.
    if (p.max_stars >= 50 || p.followers.value_or(0) >= 200) notable.push_back(std::cref(p));
  }
  if (notable.empty()) return;
  order_by_followers_then_stars(notable);
  out += "\n🏆 NOTABLE — biggest reach/traction (popularity lens):\n";
  for (std::size_t i = 0; i < notable.size() && i < kNotableShown; ++i) {
    const PersonProfile& p = notable[i];
    const RepoSummary* top = best_original(p, [](const RepoSummary& r) { return r.stargazers_count; });
    // These limits repeat is_legend of the focused view and have to stay equal to it.
    const bool legend = p.followers.value_or(0) >= 1000 || p.max_stars >= 1000 || p.total_stars >= 2500;
    // Someone can qualify through followers alone and own no original, so the top repository may
    // be null and is then left blank.
    out += fmt::format("  • {}{} — {}★ total · top: {}{}\n", p.login, followers_suffix(p), p.total_stars,
                       top ? fmt::format("{} {}★", top->name, top->stargazers_count) : std::string(),
                       legend ? " ⟵ LEGEND" : "");
  }
}

void render_quality(std::string& out, const std::vector<PersonProfile>& people) {
  PersonRefs quality = quality_people(people);
  if (quality.empty()) return;
  order_by_best_repo_score(quality);
  out += "\n✦ QUALITY — best-kept projects (maintained + topic-tagged + active):\n";
  for (std::size_t i = 0; i < quality.size() && i < kQualityShown; ++i) {
    const PersonProfile& p = quality[i];
    // The best project is chosen by repo_score rather than by stars, so it can differ from the one
    // shown under NOTABLE. The pointer is used without a null test, which relies on quality_people
    // returning only people with an original repository.
    const RepoSummary* best = best_original(p, [](const RepoSummary& r) { return repo_score(r); });
    std::string topics;
    if (!best->topics.empty()) topics = fmt::format(" [{}]", join_items(best->topics, ",", 3));
    out += fmt::format("  • {} — {} {}★ ({}) active {}{}\n", p.login, best->name, best->stargazers_count,
                       best->language ? *best->language : "—", best->pushed_at, topics);
  }
}

void render_stack(std::string& out, const std::vector<PersonProfile>& people, const PersonRefs& relevant,
                  const FetchConfig& config) {
  // Keeps the first 20 relevant people from being listed a second time here. That number is fixed
  // and separate from the relevance cap. The set stores views of the logins, which stay valid
  // because people outlives this call.
  std::unordered_set<std::string_view> excluded;
  for (std::size_t i = 0; i < relevant.size() && i < kStackExclusion; ++i) excluded.insert(relevant[i].get().login);
  PersonRefs candidates;
  for (const PersonProfile& p : people) {
    if (p.stack_match && !excluded.count(p.login)) candidates.push_back(std::cref(p));
  }
  if (candidates.empty()) return;
  order_by_stack_depth_then_total(candidates);
  out += fmt::format("\n⚙ STACK MATCH — builds in your stack ({}), ranked by depth · drill to confirm ({} devs):\n",
                     join_items(config.stack, "+"), candidates.size());
  for (std::size_t i = 0; i < candidates.size() && i < kStackShown; ++i) {
    const PersonProfile& p = candidates[i];
    std::vector<std::string> counts;
    for (const auto& [item, count] : p.stack_counts) counts.push_back(fmt::format("{} {}", count, item));
    std::string colocation;
    // An unset value means the person was not probed, and nothing is printed. A stored 0 is a real
    // finding and is reported as "none combine both".
    if (p.colocated_repos) {
      colocation = *p.colocated_repos == 0
                       ? std::string(" · none combine both")
                       : fmt::format(" · {} combine both (one project binding both, e.g. native extension bindings)",
                                     *p.colocated_repos);
    }
    out +=
        fmt::format("  • {} — {} ({} in-stack of {} repos){}{}{}\n", p.login, join_items(counts, " + "), stack_depth(p),
                    p.original_count, colocation, followers_suffix(p), contributes_suffix(p.contributions));
  }
  if (candidates.size() > kStackShown) out += fmt::format("  …+{} more\n", candidates.size() - kStackShown);
}

}  // namespace

// Upper bounds are inclusive: 40 people are still Small and 41 are Medium; 1000 are Large and 1001
// are Extreme.
OverviewScale overview_scale(std::size_t people) {
  if (people <= 40) return OverviewScale::Small;
  if (people <= 150) return OverviewScale::Medium;
  if (people <= 1000) return OverviewScale::Large;
  return OverviewScale::Extreme;
}

std::string render_overview(std::string_view screen_key, const std::vector<PersonProfile>& people,
                            const FetchSummary& summary, const FetchConfig& config,
                            const std::optional<ViewSpec>& focus) {
  const std::size_t n = people.size();
  const OverviewScale scale = overview_scale(n);
  const ScaleTexts& texts = scale_texts(scale);
  const std::string label = summary.population_label.empty() ? "people" : summary.population_label;
  // The "of" form is used only for a partial screen with a known total, for example "200 of 5000
  // stargazers". Otherwise just the number of people shown is given.
  const std::string count_text = summary.partial && summary.total_count != 0
                                     ? fmt::format("{} of {} {}", n, summary.total_count, label)
                                     : fmt::format("{} {}", n, label);
  std::string out = fmt::format("{} — {} · {} REST requests · 0 READMEs  [scale: {} → {}]\n", screen_key, count_text,
                                summary.rest_requests, texts.name, texts.detail);
  out += "(Leads are description+language signals — descriptions often overstate; drill to confirm.)\n";
  if (summary.auto_keywords)
    out += fmt::format("(auto-keywords from repo: {})\n", join_items(*summary.auto_keywords, ","));
  if (summary.auto_stack) out += fmt::format("(auto-stack from repo: {})\n", join_items(*summary.auto_stack, "+"));
  if (summary.partial_note) out += fmt::format("(partial: {})\n", *summary.partial_note);

  PersonRefs adopters;
  for (const PersonProfile& p : people) {
    if (p.adopter) adopters.push_back(std::cref(p));
  }
  // Adopter detection runs only for a repository seed, so for a plain list of users the "none
  // found" line would claim a check that was not made.
  if (adopters.empty()) {
    if (summary.population_label != "users") {
      out += "\n✅ ADOPTERS: none found — no screened stargazer's repo declares the package as a dependency.\n";
    }
  } else {
    out += fmt::format("\n✅ ADOPTERS — already depend on you ({}):\n", adopters.size());
    for (const PersonProfile& p : adopters) {
      out += fmt::format("  • {}{} — {}\n", p.login, followers_suffix(p),
                         p.adoption_evidence.value_or("(dependency declared)"));
    }
  }

  // A focused view replaces the four general sections, while the adopters above and the cohorts
  // below are printed in both cases.
  if (focus) {
    out += render_focused_view(people, *focus);
  } else {
    PersonRefs relevant;
    for (const PersonProfile& p : people) {
      if (p.on_domain) relevant.push_back(std::cref(p));
    }
    // Sorting has to come before both uses: render_relevant shows the leading entries, and
    // render_stack excludes the first 20 of the same order.
    order_by_keyword_hits_then_traction(relevant);
    // Without keywords there is nothing to be relevant to, so the section is left out entirely
    // instead of showing an empty heading. The stack section below is treated the same way.
    if (!config.keywords.empty()) render_relevant(out, people, relevant, config, texts.relevant_cap);
    render_notable(out, people);
    render_quality(out, people);
    if (!config.stack.empty()) render_stack(out, people, relevant, config);
  }
  render_cohort_inventory(out, people, scale);
  return out;
}

void render_cohort_inventory(std::string& out, const std::vector<PersonProfile>& people, OverviewScale scale) {
  // Leads are people on-domain or matching the stack. The detail blocks count them but do not list
  // them, to avoid repeating names.
  std::unordered_set<std::string_view> leads;
  for (const PersonProfile& p : people) {
    if (p.on_domain || p.stack_match) leads.insert(p.login);
  }
  out += "\nCOHORTS (drill 'cohort:<key>' for the full list):\n";
  std::array<PersonRefs, 6> groups;  // display order
  // One pass over the people per cohort keeps groups[g] aligned with kCohortDisplayOrder[g]. The
  // later loops use the same index for labels and detail limits, so the two arrays must have the
  // same length.
  for (std::size_t g = 0; g < kCohortDisplayOrder.size(); ++g) {
    for (const PersonProfile& p : people) {
      if (p.cohort == kCohortDisplayOrder[g]) groups[g].push_back(std::cref(p));
    }
    order_by_max_stars_then_total(groups[g]);
  }
  // Every non-empty cohort gets its count line first, whatever the scale, so large screens still
  // show the full distribution even when no details follow.
  for (std::size_t g = 0; g < groups.size(); ++g) {
    if (groups[g].empty()) continue;
    const Cohort cohort = kCohortDisplayOrder[g];
    out += fmt::format("  {} {:>3}  {} {}\n", pad_right(cohort_label(cohort), 20), groups[g].size(),
                       pad_right(fmt::format("cohort:{}", cohort_key(cohort)), 18), cohort_summary(cohort));
  }
  const ScaleTexts& texts = scale_texts(scale);
  for (std::size_t g = 0; g < groups.size(); ++g) {
    const PersonRefs& group = groups[g];
    if (group.empty()) continue;
    // Taking the smaller value turns the "no limit" marker into the group size. The result is 0
    // only when the scale hides this cohort, as empty groups were skipped above.
    const std::size_t limit = std::min(group.size(), texts.detail_limits[g]);
    if (limit == 0) continue;
    const Cohort cohort = kCohortDisplayOrder[g];
    PersonRefs rest;
    for (const PersonProfile& p : group) {
      if (!leads.count(p.login)) rest.push_back(std::cref(p));
    }
    const std::size_t lead_count = group.size() - rest.size();
    out += fmt::format("\n▍{} ({}):\n", cohort_label(cohort), group.size());
    // The limit applies after the leads are removed, so they do not use up places in the list.
    for (std::size_t i = 0; i < rest.size() && i < limit; ++i) {
      out += fmt::format("  • {}\n", person_summary_line(rest[i]));
    }
    // The tail accounts for everybody not listed. In a Medium screen, an established group of 30
    // with 5 leads leaves 25; 8 are listed and the tail reads "+17 more, 5 shown as leads above".
    // If all members are leads, there are no bullets and only the second part appears.
    std::string tail;
    if (rest.size() > limit) tail = fmt::format("+{} more", rest.size() - limit);
    if (lead_count > 0) {
      if (!tail.empty()) tail += ", ";
      tail += fmt::format("{} shown as leads above", lead_count);
    }
    if (!tail.empty()) out += fmt::format("  …{} — drill 'cohort:{}'\n", tail, cohort_key(cohort));
  }
  out +=
      "\nDRILL: 'user:<login>' → portfolio · 'user:<login>/repo:<name>' → repo · '…/readme' → README gist · "
      "'cohort:<name>' → full list\n";
}

}  // namespace tessel::rivet::screen
