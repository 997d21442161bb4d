// The drill views of a cached screen: one cohort, one person's portfolio, one
// repository and one README gist; and the one-line formatters the overview
// shares with them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "rivet/screen/screen_records.h"

namespace tessel::rivet::screen {

std::string render_cohort_list(Cohort cohort, const std::vector<PersonProfile>& people);
std::string render_portfolio(const PersonProfile& person);
std::string render_repo_profile(std::string_view login_as_typed, const RepoSummary& repo);
// The README's prose lines (no images, HTML or badges), at most 25 lines or
// about 1200 bytes; or an error text. Two requests.
struct ReadmeGist {
  bool ok = false;
  std::string text;  // the gist, or the error text
};
ReadmeGist fetch_readme_gist(std::string_view full_name);
// Keeps the README lines worth showing (the gist of a fetched body).
std::string readme_gist_of(std::string_view body);

std::string person_summary_line(const PersonProfile& person);
std::string repo_line(const RepoSummary& repo);
std::string contributes_suffix(const std::vector<std::string>& contributions);

}  // namespace tessel::rivet::screen
