// Pattern search inside a fetched element: matching lines of a text with
// their context, merged into groups, and the same over every string of a
// JSON value, each hit naming where it lies and the comment it belongs to.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "rivet/common/regex.h"

namespace tessel::rivet {

nlohmann::json grep_lines(const std::vector<std::string_view>& lines, const Regex& pattern, std::uint64_t context);
nlohmann::json grep_element(const nlohmann::json& value, const Regex& pattern, std::uint64_t context,
                            const std::string& path);

}  // namespace tessel::rivet
