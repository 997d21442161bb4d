// Reading one repository of a person's listing, its traction score, and the
// fixed texts of the cohorts.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "rivet/screen/screen_records.h"

namespace tessel::rivet::screen {

// Never fails: a missing or malformed key gives the field's default.
RepoSummary parse_repo_summary(const nlohmann::json& value);
// From -4 (unstarred, bare, stale, archived) to 7.
double repo_score(const RepoSummary& repo);

}  // namespace tessel::rivet::screen
