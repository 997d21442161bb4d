/*
 * Selects and sorts lists of references to people. Each order function reduces a person to a key
 * and hands it to one shared template, which puts larger keys first and leaves ties in their
 * incoming order. The lists own nothing, so the profiles must outlive them and their vector must
 * not reallocate meanwhile.
 */
#include "rivet/screen/screen_orders.h"

#include <algorithm>
#include <cmath>
#include <tuple>

#include "rivet/screen/repo_summary.h"

namespace tessel::rivet::screen {

namespace {

// Stars give at most 3.0, so whole points are needed as well: 20 stars pushed in 2025 make 4.0 and
// qualify, while the same stars pushed in 2024 make 3.0.
constexpr double kQualityFloor = 3.5;

// Sorts by a key tuple, larger tuples first, computing each key once.
template <class KeyOf>
void order_descending(PersonRefs& people, KeyOf key_of) {
  using Key = decltype(key_of(people.front().get()));
  std::vector<std::pair<Key, std::size_t>> keyed;
  keyed.reserve(people.size());
  for (std::size_t i = 0; i < people.size(); ++i) keyed.emplace_back(key_of(people[i].get()), i);
  // Only the keys are compared, not the indices, and the swapped operands give descending order
  // without losing stability.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return b.first < a.first; });
  PersonRefs sorted;
  sorted.reserve(people.size());
  for (const auto& entry : keyed) sorted.push_back(people[entry.second]);
  people = std::move(sorted);
}

}  // namespace

// The search starts at 0.0, so a person with only forks or negative scores gets 0.0.
double best_repo_score(const PersonProfile& person) {
  double best = 0.0;
  for (const RepoSummary& repo : person.portfolio) {
    if (repo.fork) continue;
    const double score = repo_score(repo);
    if (!std::isnan(score) && score > best) best = score;
  }
  return best;
}

std::uint64_t stack_depth(const PersonProfile& person) {
  std::uint64_t depth = 0;
  for (const auto& entry : person.stack_counts) depth += entry.second;
  return depth;
}

PersonRefs quality_people(const std::vector<PersonProfile>& people) {
  PersonRefs quality;
  for (const PersonProfile& person : people) {
    if (person.portfolio.empty()) continue;
    if (best_repo_score(person) >= kQualityFloor) quality.push_back(std::cref(person));
  }
  return quality;
}

void order_by_max_stars_then_total(PersonRefs& people) {
  if (people.empty()) return;
  order_descending(people, [](const PersonProfile& p) { return std::make_tuple(p.max_stars, p.total_stars); });
}

void order_by_keyword_hits_then_traction(PersonRefs& people) {
  if (people.empty()) return;
  order_descending(people, [](const PersonProfile& p) {
    // The first on-domain repository stands for the person's traction; it is read only after the
    // empty check.
    const std::uint64_t traction = p.on_domain_repos.empty() ? 0 : p.on_domain_repos.front().stargazers_count;
    return std::make_tuple(keyword_hit_count(p), traction, p.keyword_weight);
  });
}

void order_by_followers_then_stars(PersonRefs& people) {
  if (people.empty()) return;
  order_descending(people, [](const PersonProfile& p) {
    // An unknown follower count ranks as 0, after which stars decide.
    return std::make_tuple(p.followers.value_or(0), p.max_stars, p.total_stars);
  });
}

void order_by_best_repo_score(PersonRefs& people) {
  if (people.empty()) return;
  // Never NaN and never below 0.0, so the plain order is the total order.
  order_descending(people, [](const PersonProfile& p) { return best_repo_score(p); });
}

void order_by_stack_depth_then_total(PersonRefs& people) {
  if (people.empty()) return;
  order_descending(people, [](const PersonProfile& p) { return std::make_tuple(stack_depth(p), p.total_stars); });
}

}  // namespace tessel::rivet::screen
