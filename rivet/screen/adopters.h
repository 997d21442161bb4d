// Finding the screened people who declare the seed package as a dependency:
// a code search per manifest kind, then a read of each candidate manifest.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace tessel::rivet::screen {

// Lower-cased login -> "{full name}/{path}: {declaring line}". Never fails;
// an empty package name searches nothing.
std::unordered_map<std::string, std::string> detect_adopters(std::string_view package,
                                                             const std::unordered_set<std::string>& logins);

// The first occurrence of the package in the lower-cased line, standing on
// its own (no letter, number, "-" or "_" on either side).
bool line_declares_package(std::string_view line_lower, std::string_view package_lower);

}  // namespace tessel::rivet::screen
