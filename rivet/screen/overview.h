// The overview report of a screen: header, adopters, the four lenses (or a
// focused view in their place), the cohort inventory and the drill footer.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rivet/screen/focused_view.h"
#include "rivet/screen/screen_records.h"

namespace tessel::rivet::screen {

enum class OverviewScale { Small, Medium, Large, Extreme };
OverviewScale overview_scale(std::size_t people);

std::string render_overview(std::string_view screen_key, const std::vector<PersonProfile>& people,
                            const FetchSummary& summary, const FetchConfig& config,
                            const std::optional<ViewSpec>& focus);

// Appends the COHORTS block and the footer.
void render_cohort_inventory(std::string& report, const std::vector<PersonProfile>& people, OverviewScale scale);

}  // namespace tessel::rivet::screen
