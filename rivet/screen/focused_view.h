// The focused view of a screen: filter the people, rank the survivors by one
// score axis and show the first N with their four scores; the named presets;
// and the character-count shortener the views share.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "rivet/screen/screen_orders.h"
#include "rivet/screen/screen_records.h"

namespace tessel::rivet::screen {

enum class RankAxis { Relatedness, Popularity, Effort, Recency };

struct ViewSpec {
  std::optional<std::uint64_t> min_keywords;
  std::optional<std::string> active_since;
  bool adopters_only = false;
  bool stack_only = false;
  std::string heading;
  std::uint64_t top = 10;
  RankAxis rank_by = RankAxis::Relatedness;
};

// The axis a word names (lower-cased first), or none.
std::optional<RankAxis> parse_rank_axis(std::string_view word);
// outreach, peers, legends, intel, adopters (lower-cased first); none else.
std::optional<ViewSpec> preset_view_spec(std::string_view preset, std::uint64_t top);

PersonRefs select_focused(const std::vector<PersonProfile>& people, const ViewSpec& spec);
std::string render_focused_view(const std::vector<PersonProfile>& people, const ViewSpec& spec);

// At most n characters: a longer text keeps n - 1 and ends with "…".
std::string truncate_chars(std::string_view text, std::size_t n);

}  // namespace tessel::rivet::screen
