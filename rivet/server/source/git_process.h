// The check every revision a caller names passes before git sees it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tessel::rivet {

// A revision must not read as an option or carry control characters; the
// refusal text, or none when it is usable.
std::optional<std::string> check_revision(std::string_view rev);

}  // namespace tessel::rivet
