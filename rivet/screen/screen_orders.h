// The orders of the people lists a screen's overview and cohort drill print,
// and the two values they compute: a person's best repository score and
// stack depth. Every order is stable and compares its keys descending.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "rivet/screen/screen_records.h"

namespace tessel::rivet::screen {

using PersonRefs = std::vector<std::reference_wrapper<const PersonProfile>>;

// The greatest repo_score over the original repositories, 0.0 at least.
double best_repo_score(const PersonProfile& person);
std::uint64_t stack_depth(const PersonProfile& person);
// People qualifying for the quality list (best score at least 3.5), in order.
PersonRefs quality_people(const std::vector<PersonProfile>& people);

void order_by_max_stars_then_total(PersonRefs& people);
void order_by_keyword_hits_then_traction(PersonRefs& people);
void order_by_followers_then_stars(PersonRefs& people);
void order_by_best_repo_score(PersonRefs& people);
void order_by_stack_depth_then_total(PersonRefs& people);

}  // namespace tessel::rivet::screen
