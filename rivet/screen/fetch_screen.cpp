/*
 * Builds a complete screen in one pass. It settles the list of logins, fetches and classifies each
 * portfolio, marks adopters, and then spends a limited number of extra requests on the people who
 * look most promising. Shortlists are vectors of positions in screen.people, so that vector must
 * not be reordered or resized once the portfolio loop is done. The request total in the summary is
 * added up by formula along the way rather than measured. Scoring comes last, over everyone who
 * was kept.
 */
#include "rivet/screen/fetch_screen.h"

#include <fmt/format.h>

#include <algorithm>
#include <numeric>
#include <unordered_set>

#include "datatypes/unicode_chars.h"
#include "rivet/screen/adopters.h"
#include "rivet/screen/classify.h"
#include "rivet/screen/screen_fetches.h"
#include "rivet/screen/screen_orders.h"
#include "rivet/screen/seed_config.h"

namespace tessel::rivet::screen {

namespace {

constexpr std::size_t kEnrichmentShortlist = 15;
constexpr std::size_t kStarOrderTaken = 8;
constexpr std::size_t kFollowerShortlist = 20;
constexpr std::size_t kStackProbes = 5;
constexpr std::uint64_t kProbeLimit = 6;

// Takes the positions by value and returns them sorted, leaving the caller's list alone. The sort
// is stable, so people who compare equal stay in screening order.
template <class Less>
std::vector<std::size_t> sorted_positions(std::vector<std::size_t> positions, Less less) {
  std::stable_sort(positions.begin(), positions.end(), less);
  return positions;
}

}  // namespace

MessageOr<StargazerScreen> fetch_screen(const ScreenSeed& seed, const FetchConfig& given) {
  StargazerScreen screen;
  screen.config = given;
  // Both references point into the screen being returned, so keywords and stack derived below are
  // stored with the result and also steer the classification.
  FetchConfig& config = screen.config;
  FetchSummary& summary = screen.summary;
  const auto* repo_seed = std::get_if<RepoSeed>(&seed);
  summary.population_label = repo_seed ? "stargazers" : "users";

  std::string package;
  std::vector<std::string> logins;
  if (repo_seed) {
    // Derivation runs when either setting is missing, but each one is replaced only if it was
    // empty, so values given by the caller win.
    if (config.keywords.empty() || config.stack.empty()) {
      SeedConfig derived = derive_seed_config(repo_seed->full_name);
      summary.rest_requests += 2;
      if (config.keywords.empty() && !derived.keywords.empty()) {
        // The copy into config has to come before the move into the summary, which empties the
        // derived list.
        config.keywords = derived.keywords;
        summary.auto_keywords = std::move(derived.keywords);
      }
      if (config.stack.empty() && !derived.stack.empty()) {
        config.stack = derived.stack;
        summary.auto_stack = std::move(derived.stack);
      }
    }
    // The package name is the part after the last slash: "acme/widget" gives "widget". A name
    // without a slash is used whole, since npos + 1 wraps to 0.
    const std::string& name = repo_seed->full_name;
    package = name.substr(name.rfind('/') + 1);
    auto listed = list_stargazers(name);
    if (!listed.ok()) return fail_text(listed.message());
    logins = std::move(*listed);
    // Estimates the listing pages at 100 logins each, from the full list before the cap: 250
    // logins count as 3 requests.
    summary.rest_requests += logins.size() / 100 + 1;
  } else {
    logins = std::get<UsersSeed>(seed).logins;
  }

  // Must be recorded before the list is cut, because the partial check below compares it with the
  // number screened.
  summary.total_count = logins.size();
  if (config.max_stargazers && *config.max_stargazers < logins.size()) {
    logins.resize(static_cast<std::size_t>(*config.max_stargazers));
  }

  std::vector<PersonProfile>& people = screen.people;
  people.reserve(logins.size());
  bool rate_limited = false;
  for (const std::string& login : logins) {
    auto portfolio = fetch_portfolio(login, config);
    if (portfolio.ok()) {
      people.push_back(classify_person(login, std::move(portfolio->repos), portfolio->capped, config));
      continue;
    }
    // A rate limit is recognised only by its message text. It ends the loop, since later fetches
    // would probably fail too, and the people gathered so far still go through the remaining
    // steps.
    if (cypher::exec::to_lower_full(portfolio.message()).find("rate limit") != std::string::npos) {
      rate_limited = true;
      summary.partial = true;
      summary.partial_note =
          fmt::format("GitHub rate limit hit after {} of {} stargazers — retry later or set max_stargazers",
                      people.size(), logins.size());
      break;
    }
    // Any other failure keeps the person with an empty portfolio, so one bad account does not
    // shrink the screen.
    people.push_back(classify_person(login, {}, false, config));
  }
  summary.screened_count = people.size();
  summary.rest_requests += people.size();
  // Skipped after a rate limit, so that the more specific note written in the loop is not
  // overwritten.
  if (!rate_limited && summary.screened_count < summary.total_count) {
    summary.partial = true;
    summary.partial_note = fmt::format("screened {} most-recent of {} stargazers (max_stargazers cap)",
                                       summary.screened_count, summary.total_count);
  }

  if (repo_seed) {
    summary.rest_requests += 4;
    std::unordered_set<std::string> screened;
    for (const PersonProfile& p : people) screened.insert(p.login);
    const auto adopters = detect_adopters(package, screened);
    for (PersonProfile& p : people) {
      // The map is searched by lower-cased login, so the letter case of the listed login does not
      // matter.
      const auto hit = adopters.find(cypher::exec::to_lower_full(p.login));
      if (hit == adopters.end()) continue;
      p.adopter = true;
      p.adoption_evidence = hit->second;
    }
  }

  std::vector<std::size_t> flagged;
  for (std::size_t i = 0; i < people.size(); ++i) {
    if (people[i].adopter || people[i].on_domain || people[i].stack_match) flagged.push_back(i);
  }
  // Adopters come first, then on-domain people, then deeper stack use, then total stars. An
  // adopter with 3 stars therefore outranks a non-adopter with 5000.
  std::vector<std::size_t> enrichment = sorted_positions(flagged, [&](std::size_t a, std::size_t b) {
    const PersonProfile& x = people[a];
    const PersonProfile& y = people[b];
    if (x.adopter != y.adopter) return x.adopter;
    if (x.on_domain != y.on_domain) return x.on_domain;
    if (stack_depth(x) != stack_depth(y)) return stack_depth(x) > stack_depth(y);
    return x.total_stars > y.total_stars;
  });
  if (enrichment.size() > kEnrichmentShortlist) enrichment.resize(kEnrichmentShortlist);

  std::vector<std::size_t> all(people.size());
  std::iota(all.begin(), all.end(), std::size_t{0});
  const std::vector<std::size_t> star_order = sorted_positions(
      all, [&](std::size_t a, std::size_t b) { return people[a].total_stars > people[b].total_stars; });

  // Starts from the enrichment list and adds those of the 8 most starred people who are not in it
  // yet. With 15 enriched and 8 new ones, the 23 are cut to 20, and the cut falls on the least
  // starred additions.
  std::vector<std::size_t> follower_list = enrichment;
  for (std::size_t i = 0; i < star_order.size() && i < kStarOrderTaken; ++i) {
    if (std::find(follower_list.begin(), follower_list.end(), star_order[i]) == follower_list.end()) {
      follower_list.push_back(star_order[i]);
    }
  }
  if (follower_list.size() > kFollowerShortlist) follower_list.resize(kFollowerShortlist);
  for (std::size_t position : follower_list) {
    PersonProfile& p = people[position];
    if (p.followers) continue;
    p.followers = fetch_followers(p.login);
    summary.rest_requests += 1;
  }

  for (std::size_t position : enrichment) {
    auto contributions = fetch_contributions(people[position].login);
    summary.rest_requests += 1;
    // An empty answer leaves the field as it was.
    if (!contributions.empty()) people[position].contributions = std::move(contributions);
  }

  if (!config.stack.empty()) {
    std::vector<std::size_t> matches;
    for (std::size_t i = 0; i < people.size(); ++i) {
      if (people[i].stack_match) matches.push_back(i);
    }
    matches = sorted_positions(
        matches, [&](std::size_t a, std::size_t b) { return stack_depth(people[a]) > stack_depth(people[b]); });
    for (std::size_t i = 0; i < matches.size() && i < kStackProbes; ++i) {
      PersonProfile& p = people[matches[i]];
      p.colocated_repos = probe_stack_colocation(p, config.stack, kProbeLimit);
      // Adds the full probe limit for each person, whatever the probe reports, so this step adds
      // at most 5 × 6 = 30 to the total.
      summary.rest_requests += kProbeLimit;
    }
  }

  // Scores are percentiles among the people passed in, so this has to wait until the list is final
  // and the enrichment fields are filled.
  compute_scores(people);
  return screen;
}

}  // namespace tessel::rivet::screen
