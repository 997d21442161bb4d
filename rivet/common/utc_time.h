// UTC timestamps in whole seconds: "YYYY-MM-DDTHH:MM:SS", and the same with a
// trailing "Z" where the zone is written. Times before 1970 write the epoch.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessel::rivet {

std::string format_utc_timestamp(std::chrono::system_clock::time_point time);
std::string format_utc_timestamp_z(std::chrono::system_clock::time_point time);
// Seconds since the epoch from the first 19 bytes; none for a short text, a
// non-digit where a digit belongs or a time before the epoch.
std::optional<std::int64_t> parse_utc_timestamp(std::string_view text);

}  // namespace tessel::rivet
