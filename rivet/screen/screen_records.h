// The records a stargazer screen passes between its steps: one repository of
// a person's portfolio, the seed and settings of a fetch, a person's cohort,
// scores and profile, the fetch's summary and the cached screen.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tessel::rivet::screen {

// One repository of the per-user listing; see parse_repo_summary.
struct RepoSummary {
  std::string name;
  std::string pushed_at;   // YYYY-MM-DD, or empty
  std::string created_at;  // YYYY-MM-DD, or empty
  std::vector<std::string> topics;
  std::optional<std::string> language;
  std::optional<std::string> description;  // trimmed, never present and empty
  std::uint64_t stargazers_count = 0;
  std::uint64_t forks_count = 0;
  std::uint64_t size = 0;
  bool fork = false;
  bool archived = false;
};

struct RepoSeed {
  std::string full_name;  // "owner/name"
};
struct UsersSeed {
  std::vector<std::string> logins;  // as the caller wrote them
};
using ScreenSeed = std::variant<RepoSeed, UsersSeed>;

struct FetchConfig {
  std::optional<std::uint64_t> max_stargazers;
  std::vector<std::string> keywords;  // lower case; empty asks for derivation
  std::vector<std::string> stack;     // caller's letter case; empty asks for derivation
  std::uint64_t portfolio_cap = 100;
};

enum class Cohort : std::uint8_t { Established = 0, Single = 1, Prolific = 2, Casual = 3, Consumers = 4, Dormant = 5 };
inline constexpr std::array<Cohort, 6> kCohortDisplayOrder = {Cohort::Established, Cohort::Single,  Cohort::Prolific,
                                                              Cohort::Casual,      Cohort::Dormant, Cohort::Consumers};
std::string_view cohort_key(Cohort cohort);
std::string_view cohort_label(Cohort cohort);
std::string_view cohort_summary(Cohort cohort);
std::optional<Cohort> cohort_from_key(std::string_view key);

struct ScoreVector {
  double relatedness = 0.0;
  double popularity = 0.0;
  double effort = 0.0;
  double recency = 0.0;
};

struct PersonProfile {
  std::string login;
  std::vector<RepoSummary> portfolio;
  bool portfolio_capped = false;
  // Enrichment, filled by the fetch driver.
  std::optional<std::uint64_t> followers;
  std::optional<std::uint64_t> colocated_repos;
  std::vector<std::string> contributions;
  bool adopter = false;
  std::optional<std::string> adoption_evidence;
  // Classification.
  std::uint64_t repo_count = 0;
  std::uint64_t original_count = 0;
  std::uint64_t fork_count = 0;
  std::uint64_t max_stars = 0;
  std::uint64_t total_stars = 0;
  std::string last_push;
  std::vector<std::string> top_languages;
  std::optional<RepoSummary> top_repo;
  std::vector<RepoSummary> on_domain_repos;
  std::vector<std::string> matched_keywords;
  std::uint32_t keyword_weight = 0;
  bool on_domain = false;
  std::vector<std::pair<std::string, std::uint64_t>> stack_counts;
  bool stack_match = false;
  Cohort cohort = Cohort::Consumers;
  ScoreVector scores;
};

// Number of distinct keyword hits of the person's top on-domain repository.
inline std::size_t keyword_hit_count(const PersonProfile& person) { return person.matched_keywords.size(); }

struct FetchSummary {
  std::string population_label;
  std::optional<std::vector<std::string>> auto_keywords;
  std::optional<std::vector<std::string>> auto_stack;
  std::optional<std::string> partial_note;
  std::uint64_t total_count = 0;
  std::uint64_t screened_count = 0;
  std::uint64_t rest_requests = 0;
  bool partial = false;
};

struct StargazerScreen {
  FetchConfig config;
  std::vector<PersonProfile> people;
  FetchSummary summary;
};

}  // namespace tessel::rivet::screen
