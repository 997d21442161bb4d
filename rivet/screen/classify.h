// Judging one screened person from their portfolio: counts, star totals,
// languages, last push, relevance to the keywords, stack coverage and cohort;
// and the percentile score vectors of a whole screen.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rivet/screen/screen_records.h"

namespace tessel::rivet::screen {

// The token equals the keyword, or is the keyword followed by one "s".
bool keyword_matches(std::string_view keyword, std::string_view token);

struct RelevanceHit {
  std::vector<std::string> matched;  // keywords matched, in keyword order
  std::uint32_t weight = 0;
  std::reference_wrapper<const RepoSummary> repo;
};
// The hit of one original repository, or none when it matches no keyword.
std::optional<RelevanceHit> relevance_hit(const RepoSummary& repo, const std::vector<std::string>& keywords);

// A new profile with the classification filled in, the enrichment fields
// empty and every score 0.
PersonProfile classify_person(std::string login, std::vector<RepoSummary> portfolio, bool portfolio_capped,
                              const FetchConfig& config);

// Entry i is the percentile fraction of value i: 0 for the lowest, 1 for the
// highest, equal values sharing the mean of their sorted positions.
std::vector<double> percentile_ranks(const std::vector<double>& values);
// The four axes of every person, ranked within the given people.
void compute_scores(std::vector<PersonProfile>& people);

}  // namespace tessel::rivet::screen
