/*
 * Turns a person's repositories into a profile and then ranks a group of profiles against each
 * other. classify_person works on one person: it separates forks from originals, derives star and
 * language figures, picks a cohort, and uses relevance_hit to find the repositories that match the
 * configured keywords. compute_scores needs those finished profiles, with followers filled in
 * where known, because its scores are percentile ranks within the group passed in.
 */
#include "rivet/screen/classify.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>

#include "datatypes/text_util.h"
#include "datatypes/unicode_chars.h"
#include "rivet/screen/seed_config.h"

namespace tessel::rivet::screen {

namespace {

bool any_token_matches(std::string_view keyword, const std::vector<std::string>& tokens) {
  return std::any_of(tokens.begin(), tokens.end(),
                     [&](const std::string& token) { return keyword_matches(keyword, token); });
}

// The first matching rule wins, so the order carries meaning. Someone with one 600-star repository
// is Established even if it also stands out, and a standout is Single even if the last push is
// old.
Cohort cohort_of(const PersonProfile& p, bool standout, std::uint64_t big_repos) {
  if (p.original_count == 0) return Cohort::Consumers;
  if (big_repos >= 2 || p.max_stars >= 500) return Cohort::Established;
  if (standout) return Cohort::Single;
  // Dates written year first sort as text in time order, so no parsing is needed. An empty date is
  // unknown and does not count as dormant.
  if (!p.last_push.empty() && std::string_view(p.last_push) < "2024-01-01") return Cohort::Dormant;
  if (p.original_count >= 6) return Cohort::Prolific;
  if (p.max_stars < 5 && p.fork_count > p.original_count) return Cohort::Consumers;
  return Cohort::Casual;
}

// The day number of a YYYY-MM-DD text: missing or unreadable pieces count 0.
double day_number(std::string_view text) {
  double parts[3] = {0, 0, 0};
  std::size_t start = 0;
  for (int i = 0; i < 3 && start <= text.size(); ++i) {
    const std::size_t dash = text.find('-', start);
    const std::string piece(text.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start));
    char* end = nullptr;
    const double value = piece.empty() ? 0.0 : std::strtod(piece.c_str(), &end);
    // The whole piece must be a number: "12x" counts as 0, and so do the words "inf" and "nan",
    // which strtod accepts.
    parts[i] = (!piece.empty() && end == piece.c_str() + piece.size() && std::isfinite(value)) ? value : 0.0;
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  // Months count as 31 days and years as 12 such months (372), which keeps dates in order without
  // a calendar. 2024-03-05 gives 752928 + 93 + 5 = 753026. Differences are not true day counts,
  // which does not matter for ranking.
  return parts[0] * 372 + parts[1] * 31 + parts[2];
}

}  // namespace

// Accepts the keyword itself or the keyword plus one "s". It works one way: "parser" matches the
// token "parsers", but "parsers" does not match "parser".
bool keyword_matches(std::string_view keyword, std::string_view token) {
  if (token == keyword) return true;
  return token.size() == keyword.size() + 1 && token.substr(0, keyword.size()) == keyword && token.back() == 's';
}

std::optional<RelevanceHit> relevance_hit(const RepoSummary& repo, const std::vector<std::string>& keywords) {
  if (keywords.empty()) return std::nullopt;
  const std::vector<std::string> name_tokens = word_set(repo.name);
  const std::vector<std::string> description_tokens = word_set(repo.description.value_or(""));
  std::vector<std::string> topic_tokens;
  for (const std::string& topic : repo.topics) {
    for (std::string& word : word_set(topic)) topic_tokens.push_back(std::move(word));
  }
  const std::string language = cypher::exec::to_lower_full(repo.language.value_or(""));
  // The hit refers to the repository and does not copy it, so the caller's repo must outlive the
  // result.
  RelevanceHit hit{{}, 0, std::cref(repo)};
  for (const std::string& keyword : keywords) {
    // Each source counts once per keyword, however many tokens match. A keyword found in the name
    // and equal to the language scores 3 + 1 = 4; the most one keyword can score is 9.
    const std::uint32_t weight =
        (any_token_matches(keyword, name_tokens) ? 3 : 0) + (any_token_matches(keyword, topic_tokens) ? 3 : 0) +
        (any_token_matches(keyword, description_tokens) ? 2 : 0) + (language == keyword ? 1 : 0);
    if (weight == 0) continue;
    hit.weight += weight;
    hit.matched.push_back(keyword);
  }
  if (hit.weight == 0) return std::nullopt;
  return hit;
}

PersonProfile classify_person(std::string login, std::vector<RepoSummary> portfolio, bool portfolio_capped,
                              const FetchConfig& config) {
  PersonProfile p;
  p.login = std::move(login);
  p.portfolio = std::move(portfolio);
  p.portfolio_capped = portfolio_capped;
  // These pointers lead into p.portfolio, so the portfolio must not be changed while they are in
  // use.
  std::vector<const RepoSummary*> originals;
  for (const RepoSummary& repo : p.portfolio) {
    if (!repo.fork) originals.push_back(&repo);
    // Forks count for the last push, unlike the star and language figures below, which look at
    // originals alone.
    if (std::string_view(repo.pushed_at) > std::string_view(p.last_push)) p.last_push = repo.pushed_at;
  }
  p.repo_count = p.portfolio.size();
  p.original_count = originals.size();
  p.fork_count = p.repo_count - p.original_count;
  std::map<std::string, std::uint64_t> language_counts;
  std::uint64_t big_repos = 0;
  for (const RepoSummary* repo : originals) {
    p.max_stars = std::max(p.max_stars, repo->stargazers_count);
    p.total_stars += repo->stargazers_count;
    if (repo->language) ++language_counts[*repo->language];
    if (repo->stargazers_count >= 50) ++big_repos;
  }
  std::vector<std::pair<std::string, std::uint64_t>> languages(language_counts.begin(), language_counts.end());
  // The map yields names in byte order; a stable sort by count keeps it.
  std::stable_sort(languages.begin(), languages.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  for (std::size_t i = 0; i < languages.size() && i < 3; ++i) p.top_languages.push_back(languages[i].first);

  std::vector<const RepoSummary*> by_stars = originals;
  std::stable_sort(by_stars.begin(), by_stars.end(), [](const RepoSummary* a, const RepoSummary* b) {
    return a->stargazers_count > b->stargazers_count;
  });
  bool standout = false;
  if (!by_stars.empty()) {
    const std::uint64_t leader = by_stars[0]->stargazers_count;
    const std::uint64_t runner_up = by_stars.size() > 1 ? by_stars[1]->stargazers_count : 0;
    if (leader >= 10) p.top_repo = *by_stars[0];
    // Caps the product at the largest value, as a wrapped one could make a small lead look like a
    // threefold one.
    const std::uint64_t three_times = runner_up > std::numeric_limits<std::uint64_t>::max() / 3
                                          ? std::numeric_limits<std::uint64_t>::max()
                                          : runner_up * 3;
    // With a runner-up at 10 stars, a leader at 30 stands out and one at 29 does not. A sole
    // repository has a runner-up of 0 and needs just the 25.
    standout = leader >= 25 && leader >= three_times;
  }
  p.cohort = cohort_of(p, standout, big_repos);

  std::vector<RelevanceHit> hits;
  for (const RepoSummary* repo : originals) {
    if (auto hit = relevance_hit(*repo, config.keywords)) hits.push_back(std::move(*hit));
  }
  std::stable_sort(hits.begin(), hits.end(), [](const RelevanceHit& a, const RelevanceHit& b) {
    // Breadth comes before weight: a repository matching two keywords for 4 points goes ahead of
    // one matching a single keyword for 9. Stars settle what is left.
    if (a.matched.size() != b.matched.size()) return a.matched.size() > b.matched.size();
    if (a.weight != b.weight) return a.weight > b.weight;
    return a.repo.get().stargazers_count > b.repo.get().stargazers_count;
  });
  for (const RelevanceHit& hit : hits) p.on_domain_repos.push_back(hit.repo.get());
  if (!hits.empty()) {
    // Keywords and weight come from the best repository, not from all hits together, so on_domain
    // needs two keywords matched within one repository.
    p.matched_keywords = hits.front().matched;
    p.keyword_weight = hits.front().weight;
  }
  p.on_domain = p.matched_keywords.size() >= 2;

  // An empty stack is no match. Otherwise each item needs at least one original in that language,
  // and the counts are recorded even after one item has failed.
  bool every_item = !config.stack.empty();
  for (const std::string& item : config.stack) {
    std::uint64_t count = 0;
    for (const RepoSummary* repo : originals) {
      if (repo->language && iequals_ascii(*repo->language, item)) ++count;
    }
    if (count == 0) every_item = false;
    p.stack_counts.emplace_back(item, count);
  }
  p.stack_match = every_item;
  return p;
}

// Ranks run from 0 for the lowest to 1 for the highest, and equal values share the mean of their
// positions. For {1, 5, 5, 9} the result is 0, 0.5, 0.5, 1. A single value ranks 1.
std::vector<double> percentile_ranks(const std::vector<double>& values) {
  const std::size_t n = values.size();
  std::vector<double> ranks(n, 1.0);
  if (n <= 1) return ranks;
  std::vector<std::size_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = i;
  // The IEEE total order: -NaN < -inf < ... < -0 < +0 < ... < +inf < +NaN.
  auto total_key = [](double v) {
    std::int64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    // Negative doubles grow as integers when they get further from zero, so flipping the lower 63
    // bits reverses them. Plain < would give the sort no consistent order if a NaN were present.
    return bits < 0 ? bits ^ std::numeric_limits<std::int64_t>::max() : bits;
  };
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return total_key(values[a]) < total_key(values[b]); });
  std::size_t a = 0;
  while (a < n) {
    // Ties are found with ==, so -0 and +0 share a rank although the sort separates them, while a
    // NaN equals nothing and stands alone.
    std::size_t b = a;
    while (b + 1 < n && values[order[b + 1]] == values[order[a]]) ++b;
    const double fraction = (static_cast<double>(a + b) / 2.0) / static_cast<double>(n - 1);
    for (std::size_t k = a; k <= b; ++k) ranks[order[k]] = fraction;
    a = b + 1;
  }
  return ranks;
}

void compute_scores(std::vector<PersonProfile>& people) {
  if (people.empty()) return;
  std::vector<double> relatedness, popularity, effort, recency;
  for (const PersonProfile& p : people) {
    relatedness.push_back(static_cast<double>(p.keyword_weight));
    const std::uint64_t followers = p.followers.value_or(0);
    // Caps the sum at the maximum so that it cannot wrap to a small reach. Unknown followers count
    // as 0.
    const std::uint64_t reach = p.total_stars > UINT64_MAX - followers ? UINT64_MAX : p.total_stars + followers;
    popularity.push_back(std::log(static_cast<double>(reach) + 1.0));
    std::uint64_t size = 0;
    for (const RepoSummary& repo : p.portfolio) {
      if (!repo.fork) size += repo.size;
    }
    // The logarithm damps size so that one huge repository does not drown out the count: a total
    // size of 1000 adds about 6.9, and three originals add 3. The + 1 keeps an empty portfolio at
    // log 1 = 0.
    effort.push_back(std::log(static_cast<double>(size) + 1.0) + static_cast<double>(p.original_count));
    recency.push_back(day_number(p.last_push));
  }
  const auto r = percentile_ranks(relatedness), po = percentile_ranks(popularity), e = percentile_ranks(effort),
             re = percentile_ranks(recency);
  // The ranks follow the order of people, so the index ties each one back to its profile.
  for (std::size_t i = 0; i < people.size(); ++i) people[i].scores = {r[i], po[i], e[i], re[i]};
}

}  // namespace tessel::rivet::screen
