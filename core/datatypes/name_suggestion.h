// " Did you mean '{}'?" for a misspelt key: the accepted name closest to the
// key by optimal-string-alignment distance, when close enough.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tessel {

// Edit distance with insertions, deletions, substitutions and swaps of two
// adjacent characters (each costing 1), counted in characters.
std::size_t osa_distance(std::string_view a, std::string_view b);

// The suggestion text, or empty. A name qualifies when it differs from the
// key and lies within max(characters of key, 3) / 3; the nearest wins, the
// earliest on a tie.
std::string name_suggestion(std::string_view key, const std::vector<std::string_view>& accepted);

}  // namespace tessel
