/*
 * Turns one repository object of a listing into a RepoSummary, scores such a record, and maps
 * cohorts to their keys and texts. The parser goes through small typed readers that answer an
 * absent or wrongly typed member with a null pointer, 0 or false, so a malformed object yields
 * defaults. The score works from the finished record alone and compares its push date as text.
 * Cohort lookups in both directions share one table.
 */
#include "rivet/screen/repo_summary.h"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "datatypes/unicode_chars.h"

namespace tessel::rivet::screen {

namespace {

using nlohmann::json;

struct CohortTexts {
  std::string_view key;
  std::string_view label;
  std::string_view summary;
};

// Indexed by the numeric value of Cohort, so the rows must stay in enum order. That differs from
// kCohortDisplayOrder, which puts Dormant before Consumers.
constexpr std::array<CohortTexts, 6> kCohortTexts = {{
    {"established", "Established authors", "high-traction repos"},
    {"single", "Single-project devs", "one standout repo"},
    {"prolific", "Prolific builders", "many repos, low traction"},
    {"casual", "Casual devs", "a few modest repos"},
    {"consumers", "Consumers / lurkers", "mostly forks / no original work"},
    {"dormant", "Dormant", "no recent public pushes"},
}};

// The pointer refers into the object, so it holds only while that JSON value lives unchanged.
const std::string* string_member(const json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// A non-negative integer written without fraction or exponent that fits in
// 64 bits; nlohmann reads such a number as an unsigned integer.
std::uint64_t count_member(const json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end()) return 0;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  return 0;
}

bool bool_member(const json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

std::string first_ten_chars(const std::string& text) { return text.substr(0, cypher::exec::utf8_offset(text, 10)); }

}  // namespace

std::string_view cohort_key(Cohort cohort) { return kCohortTexts[static_cast<std::size_t>(cohort)].key; }
std::string_view cohort_label(Cohort cohort) { return kCohortTexts[static_cast<std::size_t>(cohort)].label; }
std::string_view cohort_summary(Cohort cohort) { return kCohortTexts[static_cast<std::size_t>(cohort)].summary; }

std::optional<Cohort> cohort_from_key(std::string_view key) {
  for (std::size_t i = 0; i < kCohortTexts.size(); ++i) {
    // The match is exact, letter case included: "Dormant" finds nothing.
    if (kCohortTexts[i].key == key) return static_cast<Cohort>(i);
  }
  return std::nullopt;
}

RepoSummary parse_repo_summary(const json& value) {
  RepoSummary repo;
  if (!value.is_object()) return repo;
  if (const auto* name = string_member(value, "name")) repo.name = *name;
  if (const auto* pushed = string_member(value, "pushed_at")) repo.pushed_at = first_ten_chars(*pushed);
  if (const auto* created = string_member(value, "created_at")) repo.created_at = first_ten_chars(*created);
  if (const auto topics = value.find("topics"); topics != value.end() && topics->is_array()) {
    for (const auto& topic : *topics) {
      if (topic.is_string()) repo.topics.push_back(topic.get<std::string>());
    }
  }
  if (const auto* language = string_member(value, "language")) repo.language = *language;
  if (const auto* description = string_member(value, "description")) {
    // A description of white space only stays unset; otherwise it would earn the point that
    // repo_score gives for a present one.
    const std::string_view trimmed = cypher::exec::trim_white(*description, true, true);
    if (!trimmed.empty()) repo.description = std::string(trimmed);
  }
  repo.stargazers_count = count_member(value, "stargazers_count");
  repo.forks_count = count_member(value, "forks_count");
  repo.size = count_member(value, "size");
  repo.fork = bool_member(value, "fork");
  repo.archived = bool_member(value, "archived");
  return repo;
}

// Adds ln(stars + 1), held at 3.0, to whole points for description, topics, recency and archiving.
// The cap is reached at 20 stars, since ln 21 is about 3.04.
double repo_score(const RepoSummary& repo) {
  const std::string_view pushed = repo.pushed_at;
  int recency = -2;
  // Dates in year-month-day form sort as text. "2026-01-01" extends "2026-01" and so compares
  // greater, while "2025-12-31" falls into the next band. An empty date passes no test and keeps
  // -2.
  if (pushed >= "2026-01") {
    recency = 2;
  } else if (pushed >= "2025-01") {
    recency = 1;
  } else if (pushed >= "2023-01") {
    recency = 0;
  }
  const int whole = (repo.description ? 1 : 0) + (repo.topics.empty() ? 0 : 1) + recency - (repo.archived ? 2 : 0);
  // The largest count saturates instead of wrapping to 0 stars.
  const std::uint64_t plus_one =
      repo.stargazers_count == UINT64_MAX ? repo.stargazers_count : repo.stargazers_count + 1;
  const double stars = std::min(std::log(static_cast<double>(plus_one)), 3.0);
  return stars + static_cast<double>(whole);
}

}  // namespace tessel::rivet::screen
