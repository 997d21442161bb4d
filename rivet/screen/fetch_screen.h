// Building one screen from scratch: who is screened, their portfolios,
// classification, adopters, a bounded enrichment of the most promising
// people, and everybody's scores.
#pragma once

#include "datatypes/message_or.h"
#include "rivet/screen/screen_records.h"

namespace tessel::rivet::screen {

// Fails only when the stargazer listing fails (its text, unchanged); every
// later failure leaves a smaller or less enriched screen.
MessageOr<StargazerScreen> fetch_screen(const ScreenSeed& seed, const FetchConfig& config);

}  // namespace tessel::rivet::screen
